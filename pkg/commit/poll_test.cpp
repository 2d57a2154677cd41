// poll_test.cpp: update polling and conflict reconciliation over two checkouts of one real repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/update_conflicts.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

std::string Helper() {
#ifdef TAVREL_SVN_PATH
  if (fs::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// The stamp of the pass folder as the reconciliation computes it now.
std::string StampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return conflictStamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

struct Harness {
  svntest::Repo repo;
  fs::path wc;
  fs::path other;
  std::shared_ptr<activity::Journal> journal;
  std::vector<std::string> errors;  // structured error lines
  std::vector<std::pair<std::string, base::json::Value>> events;
  std::vector<int> conflicts;
  std::vector<int64_t> heads;
  Service svc;
};

TEST(Poll, PullsTheOtherCheckoutsCommitAndSettlesAConflictWithTheServersText) {
  if (Helper().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  Harness h{std::move(*made)};
  ASSERT_TRUE(h.repo.Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}));
  h.wc = h.repo.dir() / "wc";
  h.other = h.repo.dir() / "other";
  ASSERT_TRUE(h.repo.Checkout(h.wc));
  ASSERT_TRUE(h.repo.Checkout(h.other, "bob"));
  fs::create_directories(h.wc / ".tavrel" / "state");
  fs::create_directories(h.wc / ".tavrel" / "commit_cache");
  auto journal = activity::Open(h.repo.dir() / "data" / "recent-activity.json", 20);
  ASSERT_TRUE(journal);
  h.journal = *journal;

  LogCapture log;
  Service& svc = h.svc;
  client::Options o;
  o.NativeSVNPath = Helper();
  svc.Cli = client::New(o);
  svc.RepoURL = h.repo.url();
  svc.RequireSVNMetadata = true;
  svc.Activity = h.journal;
  svc.ErrSink = std::make_shared<errmap::Sink>(
      [&](std::string_view line) {
        h.errors.emplace_back(line);
        return base::Ok();
      },
      "commit:repo1");
  svc.Emit = [&](const std::string& type, const base::json::Value& payload) { h.events.emplace_back(type, payload); };
  svc.OnConflicts = [&](int n) { h.conflicts.push_back(n); };
  svc.OnHeadRevision = [&](int64_t r) { h.heads.push_back(r); };
  svc.BindWorkingCopy("repo1", h.wc.string());
  svc.setCachePath((h.wc / ".tavrel" / "commit_cache" / "cache.json").string());
  const fs::path head_file = h.wc / ".tavrel" / "state" / "head.rev";
  const auto ctx = base::Context::Background();

  // Nothing to pull: the local revision is recorded, no sync is reported.
  svc.pollOnce(ctx, h.wc.string(), head_file);
  EXPECT_EQ(ReadFile(head_file), "1\n");
  EXPECT_EQ(h.heads, std::vector<int64_t>{1});
  EXPECT_TRUE(h.events.empty());

  // The other checkout commits; the poll pulls it.
  WriteFile(h.other / "a.txt", "one from bob\n");
  ASSERT_TRUE(h.repo.SvnOk({"commit", "-m", "bob edits", h.other.string()}, {.user = "bob"}));
  svc.pollOnce(ctx, h.wc.string(), head_file);
  EXPECT_EQ(ReadFile(h.wc / "a.txt"), "one from bob\n");
  EXPECT_EQ(ReadFile(head_file), "2\n");
  ASSERT_FALSE(h.events.empty()) << log.Text();
  EXPECT_EQ(h.events.back().first, "sync.completed");
  EXPECT_EQ(h.events.back().second.dump(), R"({"revision":2})");
  bool received = false;
  for (const auto& e : h.journal->List()) {
    if (e.Path == "a.txt") received = e.Stage == "received" && e.Revision == 2;
  }
  EXPECT_TRUE(received) << log.Text();
  EXPECT_EQ(h.conflicts, std::vector<int>{0});

  // The scanner then sees the pulled file change: it is clean, so no echo
  // of the server's own change is staged for publication.
  svc.acceptEvents(ctx, {MakeEvent(h.wc.string(), "a.txt", OpType::Modified)});
  EXPECT_EQ(svc.stagingLen(), 0);

  // A local edit meets a conflicting commit of the other checkout.
  WriteFile(h.wc / "docs" / "b.txt", "mine\n");
  ASSERT_TRUE(h.repo.SvnOk({"update", h.other.string()}, {.user = "bob"}));
  WriteFile(h.other / "docs" / "b.txt", "theirs\n");
  ASSERT_TRUE(h.repo.SvnOk({"commit", "-m", "bob again", h.other.string()}, {.user = "bob"}));
  const std::string stamp = StampNow();
  svc.pollOnce(ctx, h.wc.string(), head_file);
  EXPECT_EQ(ReadFile(h.wc / "docs" / "b.txt"), "theirs\n") << log.Text();
  const fs::path pass = h.wc / "!kolizje" / (stamp + "_lokalne");
  ASSERT_TRUE(fs::exists(pass / "docs" / "b.txt")) << log.Text();
  EXPECT_EQ(ReadFile(pass / "docs" / "b.txt"), "mine\n");
  EXPECT_EQ(ReadFile(pass / "docs" / "b.txt.meta"),
            "{\n  \"orig_rel\": \"docs/b.txt\",\n  \"saved_as\": \"docs/b.txt\",\n  \"timestamp\": \"" + stamp +
                "\",\n  \"size\": 5,\n  \"type\": \"lokalne\"\n}");
  struct stat st;
  ASSERT_EQ(::stat((pass / "docs" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.conflicts.back(), 0);
  auto status = svc.Cli->Status(ctx, h.wc.string(), {"docs/b.txt"});
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_FALSE(status->front().Conflicted);
  EXPECT_EQ(status->front().Item, "normal");
  ASSERT_FALSE(h.errors.empty());
  EXPECT_NE(h.errors.back().find("\"code\":\"RECON-3002\""), std::string::npos) << h.errors.back();
  EXPECT_NE(h.errors.back().find("1 conflict(s) resolved (HEAD wins) — local copies in !kolizje"), std::string::npos)
      << h.errors.back();
  EXPECT_EQ(ReadFile(head_file), "3\n");
  EXPECT_TRUE(log.Contains("reconcile: docs/b.txt — server version accepted, local copy saved to !kolizje/" + stamp +
                           "_lokalne"))
      << log.Text();
}

TEST(ParseConflicts, ReceiptsAndCommandLineText) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"schema":"tavrel.native-svn/v1","ok":true,"conflicts":[],"changes":[]})", {}},
      {R"({"schema":"tavrel.native-svn/v1","ok":true,"conflicts":["b/x.txt","a.txt"],"changes":[]})",
       {"b/x.txt", "a.txt"}},
      {"U    a.txt\nC    one.txt\n   C two.txt\nC    one.txt\nC\t\nUpdated to revision 4.\n", {"one.txt", "two.txt"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConflicts(c.output), c.want) << c.output;
}

TEST(SaveConflictCopy, NeverOverwritesACopy) {
  tavrel::testing::TempDir dir;
  WriteFile(dir.path() / "src", "local bytes");
  const std::string pass = (dir.path() / "!kolizje" / "2024.01.02@03.04_lokalne").string();
  ASSERT_TRUE(saveConflictCopy((dir.path() / "src").string(), "a/b.txt", pass, "2024.01.02@03.04"));
  EXPECT_EQ(ReadFile(fs::path(pass) / "a" / "b.txt"), "local bytes");
  WriteFile(dir.path() / "src", "second");
  EXPECT_FALSE(saveConflictCopy((dir.path() / "src").string(), "a/b.txt", pass, "2024.01.02@03.04"));
  EXPECT_EQ(ReadFile(fs::path(pass) / "a" / "b.txt"), "local bytes");
}

// A client that reports one text conflict whose local version is mine.
class ConflictClient : public FakeClient, public client::ConflictReader {
 public:
  std::string mine;
  base::Result<std::vector<client::ConflictDetail>> ConflictDetails(const base::Context&, const std::string&,
                                                                    const std::string&) override {
    return std::vector<client::ConflictDetail>{{"text", "", mine, ""}};
  }
};

TEST(ReconcileUpdateConflicts, AnUnsafeConflictedPathNeverBuildsACopyPath) {
  tavrel::testing::TempDir dir;
  const fs::path wc = MakeWorkingCopy(dir.path());
  WriteFile(wc / "m.txt", "local");
  auto cli = std::make_shared<ConflictClient>();
  cli->mine = "m.txt";
  LogCapture log;
  Service svc;
  svc.Cli = cli;
  std::vector<int> left;
  svc.OnConflicts = [&](int n) { left.push_back(n); };
  svc.BindWorkingCopy("r", wc.string());
  // Three levels up from the pass folder is the working copy's parent.
  svc.ReconcileUpdateConflicts(base::Context::Background(), wc.string(), "C    ../../../escape.txt\n");
  EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(wc / "!kolizje"));
  EXPECT_TRUE(log.Contains("reconcile: unsafe conflict copy for ../../../escape.txt")) << log.Text();
  EXPECT_EQ(left, std::vector<int>{1});
}

}  // namespace
}  // namespace tavrel::commit
