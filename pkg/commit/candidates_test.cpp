// candidates_test.cpp: candidate waits, batch limits, the size-adaptive interval and the path helpers.
#include <gtest/gtest.h>

#include "pkg/base/clock.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::pendingEntry;
using detail::stageItem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

pendingEntry PendingEntry(const fs::path& wc, const std::string& rel, OpType op, int64_t size, bool dir = false) {
  auto it = std::make_shared<stageItem>();
  it->Rel = rel;
  it->Abs = (wc / rel).string();
  it->Op = op;
  it->IsDir = dir;
  if (dir) {
    fs::create_directories(it->Abs);
  } else if (op != OpType::Deleted) {
    fs::create_directories(fs::path(it->Abs).parent_path());
    std::FILE* f = std::fopen(it->Abs.c_str(), "wb");
    if (f) {
      if (size > 0) {
        std::fseek(f, size - 1, SEEK_SET);
        std::fputc(0, f);
      }
      std::fclose(f);
    }
  }
  return {it, 0};
}

std::vector<std::string> Rels(const std::vector<pendingEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.item->Rel);
  return out;
}

TEST(SelectBatch, LimitsWithoutLookAhead) {
  tavrel::testing::TempDir tmp;
  const fs::path wc = tmp.path();
  struct Case {
    std::string name;
    std::vector<pendingEntry> in;
    int files;
    int64_t bytes;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"file limit, dirs free",
       {PendingEntry(wc, "a", OpType::Added, 1), PendingEntry(wc, "ad", OpType::Added, 0, true),
        PendingEntry(wc, "b", OpType::Added, 1), PendingEntry(wc, "c", OpType::Added, 1)},
       2,
       1 << 20,
       {"a", "ad", "b"}},
      {"big first file alone",
       {PendingEntry(wc, "big", OpType::Added, 600), PendingEntry(wc, "small", OpType::Added, 1)},
       10,
       512,
       {"big"}},
      {"big after small waits",
       {PendingEntry(wc, "s0", OpType::Added, 1), PendingEntry(wc, "s1", OpType::Added, 600)},
       10,
       512,
       {"s0"}},
      {"deletion counts a file",
       {PendingEntry(wc, "d1", OpType::Deleted, 0), PendingEntry(wc, "d2", OpType::Deleted, 0)},
       1,
       512,
       {"d1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Rels(detail::selectBatch(c.in, c.files, c.bytes)), c.want) << c.name;
}

TEST(BlocksUpdate, MissingUnignoredFilesHoldUpdates) {
  const std::string wc = "/w/wc";
  EXPECT_FALSE(BlocksUpdate(wc, {}));
  EXPECT_TRUE(BlocksUpdate(wc, {{"docs\\a.txt", "missing", "", false}}));
  EXPECT_FALSE(BlocksUpdate(wc, {{"docs/a.tmp", "missing", "", false}}));
  EXPECT_FALSE(BlocksUpdate(wc, {{"docs/a.txt", "modified", "", false}}));
  EXPECT_TRUE(BlocksUpdate(wc, {{"/elsewhere/a.txt", "missing", "", false}}));
  EXPECT_FALSE(BlocksUpdate(wc, {{"/w/wc/x/Thumbs.db", "missing", "", false}}));
}

TEST(PathHelpers, ParentsAndAncestors) {
  EXPECT_EQ(detail::parentPaths(" /a/b/c/ "), (std::vector<std::string>{"a/b", "a"}));
  EXPECT_TRUE(detail::parentPaths("a").empty());
  EXPECT_TRUE(detail::hasUnversionedAncestor("a/b/c", {{"a", "unversioned"}}));
  EXPECT_FALSE(detail::hasUnversionedAncestor("a/b", {{"a/b", "unversioned"}}));
}

TEST(CommittedRevision, ReadsOnlyTheCommitsOwnReceipt) {
  EXPECT_EQ(detail::committedRevision(R"({"author":"a","ok":true,"revision":17})"), 17);
  EXPECT_EQ(detail::committedRevision("Sending a\nTransmitting file data .done\nCommitted revision 42.\n"), 42);
  EXPECT_EQ(detail::committedRevision(""), 0);
  EXPECT_EQ(detail::committedRevision(R"({"ok":true})"), 0);
  EXPECT_EQ(detail::committedRevision("Committed revision x."), 0);
}

// The waits of each operation, on a fake clock.
TEST(Candidates, WaitsByOperation) {
  tavrel::testing::TempDir tmp;
  const fs::path wc = MakeWorkingCopy(tmp.path());
  auto clock = std::make_shared<base::FakeClock>();
  Service svc;
  svc.Clock = clock;
  svc.Rules.NewLatency = 300s;
  svc.Rules.ModifiedQuiet = 120s;
  svc.Rules.ModifiedMaxWait = 300s;
  svc.Rules.RenamedQuiet = 60s;
  svc.Rules.BacklogFlushBytes = 1 << 30;
  svc.BindWorkingCopy("repo1", wc.string());
  WriteFile(wc / "new.txt", "n");
  WriteFile(wc / "mod.txt", "m");
  WriteFile(wc / "gone.txt", "g");
  const base::Context ctx = base::Context::Background(clock);
  ServiceTestPeer(svc).acceptEvents(
      ctx, {MakeEvent(wc.string(), "new.txt", OpType::Added), MakeEvent(wc.string(), "mod.txt", OpType::Modified),
            MakeEvent(wc.string(), "gone.txt", OpType::Added), MakeEvent(wc.string(), "del.txt", OpType::Deleted)});
  fs::remove(wc / "gone.txt");
  PublicationAttempter a(svc);
  auto pick = [&](bool force) {
    std::vector<std::string> out;
    for (auto& e : a.candidatesLocked(clock->WallNow(), force)) out.push_back(e.item->Rel);
    return out;
  };
  EXPECT_EQ(pick(false), std::vector<std::string>{"del.txt"});
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 3);  // the vanished addition left at once
  clock->Advance(130s);
  EXPECT_EQ(pick(false), (std::vector<std::string>{"del.txt", "mod.txt"}));
  EXPECT_EQ(pick(true), (std::vector<std::string>{"del.txt", "mod.txt", "new.txt"}));
  clock->Advance(200s);
  EXPECT_EQ(pick(false), (std::vector<std::string>{"del.txt", "mod.txt", "new.txt"}));
}

TEST(SizeTiers, LargeBatchesWaitAfterACommit) {
  tavrel::testing::TempDir tmp;
  const fs::path wc = tmp.path();
  auto clock = std::make_shared<base::FakeClock>();
  Service svc;
  svc.Clock = clock;
  svc.Rules.SizeTiers = {{10 << 20, Duration::zero()}, {0, std::chrono::minutes(10)}};
  PublicationAttempter a(svc);
  std::vector<pendingEntry> small = {PendingEntry(wc, "s", OpType::Added, 5 << 20)};
  std::vector<pendingEntry> large = {PendingEntry(wc, "l", OpType::Added, 50 << 20)};
  EXPECT_FALSE(a.sizeTierWaits(large, clock->WallNow()));  // no commit yet in this process
  a.lastCommit = clock->WallNow();
  EXPECT_FALSE(a.sizeTierWaits(small, clock->WallNow()));
  EXPECT_TRUE(a.sizeTierWaits(large, clock->WallNow() + std::chrono::minutes(9)));
  EXPECT_FALSE(a.sizeTierWaits(large, clock->WallNow() + std::chrono::minutes(10)));
}

}  // namespace
}  // namespace tavrel::commit
