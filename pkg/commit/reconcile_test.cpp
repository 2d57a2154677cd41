// reconcile_test.cpp: renames the attempt meets after a kill, against real repositories, the real
// client and the real helper: pairs whose source is no longer versioned and moves the helper
// recorded only halfway.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "internal/svntest/repo.hpp"
#include "internal/testing/scoped_env.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/transaction.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

class RenameRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"a.txt", "alpha\n"}, {"keep.txt", "kept\n"}, {"docs/old.txt", "old\n"}}));
    wc_ = repo_->dir() / "wc";
    ASSERT_TRUE(repo_->SvnOk({"checkout", repo_->url(), wc_.string()}));
    fs::create_directories(wc_ / ".tavrel" / "state");
    fs::create_directories(wc_ / ".tavrel" / "commit_cache");
    Start();
  }

  // A daemon's publication service on the working copy, with whatever the
  // commit cache holds: a start after a kill.
  void Start() {
    svc_ = std::make_unique<Service>();
    client::Options opts;
    opts.NativeSVNPath = HelperPath();
    svc_->Cli = client::New(opts);
    svc_->RepoURL = repo_->url();
    svc_->RequireSVNMetadata = true;
    // The daemon's durable commit: journaled, and settled after a kill.
    auto transaction = std::make_shared<CommitTransaction>();
    ServiceTestPeer(*svc_).delegates().recovery = transaction;
    transaction->Attach(NewServiceTransactionHost(*svc_));
    svc_->Attempter = NewPublicationAttempter(*svc_);
    svc_->BindWorkingCopy("repo1", wc_.string());
    svc_->setCachePath(Cache().string());
    ServiceTestPeer(*svc_).loadCache();
  }
  fs::path Cache() const { return wc_ / ".tavrel" / "commit_cache" / "cache.json"; }

  void Rename(const std::string& from, const std::string& to) {
    fs::create_directories((wc_ / to).parent_path());
    fs::rename(wc_ / from, wc_ / to);
    Report(to, from);
  }
  // What the scanner reports: the file at rel came from old_rel, identity proven.
  void Report(const std::string& rel, const std::string& old_rel) {
    watcher::Event e = MakeEvent(wc_.string(), rel, OpType::Renamed, old_rel);
    e.IdentityVerified = true;
    ServiceTestPeer(*svc_).acceptEvents(ctx_, {e});
  }
  base::Status Publish() { return ServiceTestPeer(*svc_).tryCommitMode(ctx_, wc_.string(), AttemptMode{true, false}); }
  std::shared_ptr<detail::stageItem> Item(const std::string& rel) {
    auto items = ServiceTestPeer(*svc_).stagingSnapshot();
    auto it = items.find(rel);
    return it == items.end() ? nullptr : it->second;
  }

  std::string Cat(const std::string& rel) {
    auto r = repo_->Svn({"cat", repo_->UrlOf(rel)});
    return r && r->ok() ? r->out : "<absent>";
  }
  // The paths a revision changed, as "A /c.txt (from /b.txt:2)" lines.
  std::string Changed(long rev) {
    auto r = repo_->SvnOk({"log", "-v", "-q", "-r", std::to_string(rev), repo_->url()});
    if (!r) return "";
    std::string out;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("   ", 0) == 0) out += line.substr(3) + "\n";
    }
    return out;
  }
  std::string Status(const std::string& rel) {
    auto r = repo_->SvnOk({"status", "--depth", "empty", (wc_ / rel).string()});
    return r && !r->out.empty() ? r->out.substr(0, 4) : "";
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_ = base::Context::Background();
};

// a.txt -> b.txt is published as a move; b.txt -> c.txt is recorded in the
// working copy but its commit fails. After the restart the scanner, whose
// saved baseline still names a.txt, reports c.txt as renamed from a.txt:
// the recorded pair b.txt -> c.txt is what gets published.
TEST_F(RenameRecovery, AReportNamingAnOlderSourceKeepsTheRecordedMove) {
  Rename("a.txt", "b.txt");
  ASSERT_TRUE(Publish());
  ASSERT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(Cat("b.txt"), "alpha\n");
  EXPECT_EQ(Cat("a.txt"), "<absent>");

  Rename("b.txt", "c.txt");
  {
    // The repository cannot be reached: the move is recorded, the commit
    // never starts (as when the daemon is killed between the two).
    const fs::path away = repo_->path().string() + ".away";
    fs::rename(repo_->path(), away);
    auto failed = Publish();
    fs::rename(away, repo_->path());
    ASSERT_FALSE(failed);
  }
  ASSERT_TRUE(Item("c.txt"));
  ASSERT_TRUE(Item("c.txt")->MoveScheduled);
  EXPECT_EQ(Status("b.txt"), "D   ");

  Start();
  Report("c.txt", "a.txt");
  ASSERT_TRUE(Item("c.txt"));
  EXPECT_EQ(Item("c.txt")->OldRel, "b.txt");
  EXPECT_TRUE(Item("c.txt")->MoveScheduled);
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(repo_->Youngest().value_or(0), 3);
  EXPECT_EQ(Cat("c.txt"), "alpha\n");
  EXPECT_EQ(Cat("b.txt"), "<absent>");
  EXPECT_EQ(Changed(3), "D /b.txt\nA /c.txt (from /b.txt:2)\n");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  // Nothing is left to publish a second time.
  ASSERT_TRUE(Publish());
  EXPECT_EQ(repo_->Youngest().value_or(0), 3);
}

// A staged rename, unrecorded, whose origin a later report replaced: the
// file's former path still leaves the repository.
TEST_F(RenameRecovery, AReplacedOriginIsStillRemoved) {
  Rename("a.txt", "b.txt");
  ASSERT_TRUE(Publish());
  Rename("b.txt", "c.txt");
  Start();
  Report("c.txt", "a.txt");
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Cat("c.txt"), "alpha\n");
  EXPECT_EQ(Cat("b.txt"), "<absent>");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
}

// Pairs a cache already holds whose source Subversion no longer has: none
// holds publication, and each change reaches HEAD once.
TEST_F(RenameRecovery, PairsWithASourceThatIsNotVersioned) {
  // a.txt -> b.txt committed; the cache still pairs b.txt with a.txt (saved
  // before the commit and restored after it). b.txt is changed since.
  fs::rename(wc_ / "a.txt", wc_ / "b.txt");
  ASSERT_TRUE(repo_->SvnOk({"delete", "-q", "--keep-local", (wc_ / "a.txt").string()}));
  ASSERT_TRUE(repo_->SvnOk({"add", "-q", (wc_ / "b.txt").string()}));
  ASSERT_TRUE(repo_->SvnOk({"commit", "-q", "-m", "by hand", wc_.string()}));
  WriteFile(wc_ / "b.txt", "beta\n");
  // A new file paired with a source that was never versioned.
  WriteFile(wc_ / "docs" / "new.txt", "new\n");
  // A committed file paired with a source that was never versioned.
  WriteFile(Cache(), R"([
  {"rel": "b.txt", "abs": "/x", "old_rel": "a.txt", "rename_verified": true, "move_scheduled": true,
   "op": "renamed", "first_seen": "2024-01-01T00:00:00Z"},
  {"rel": "docs/new.txt", "abs": "/x", "old_rel": "docs/never.txt", "rename_verified": true, "op": "renamed",
   "first_seen": "2024-01-01T00:00:00Z"},
  {"rel": "keep.txt", "abs": "/x", "old_rel": "gone.txt", "rename_verified": true, "op": "renamed",
   "first_seen": "2024-01-01T00:00:00Z"}
])");
  Start();
  const long before = repo_->Youngest().value_or(0);
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(repo_->Youngest().value_or(0), before + 1);
  EXPECT_EQ(Cat("b.txt"), "beta\n");
  EXPECT_EQ(Cat("docs/new.txt"), "new\n");
  EXPECT_EQ(Cat("keep.txt"), "kept\n");
  EXPECT_EQ(Changed(before + 1), "M /b.txt\nA /docs/new.txt\n");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
}

// A new file's addition was scheduled but never committed (the daemon was
// killed between the two), then the file was renamed: nothing of the source
// ever reached the repository, so the destination is published as new and
// the source's withdrawn addition leaves nothing behind.
TEST_F(RenameRecovery, ARenamedFileWhoseAdditionWasNeverCommittedIsPublishedAsNew) {
  WriteFile(wc_ / "fresh.txt", "fresh\n");
  ASSERT_TRUE(repo_->SvnOk({"add", "-q", (wc_ / "fresh.txt").string()}));
  Rename("fresh.txt", "docs/renamed.txt");
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(Cat("docs/renamed.txt"), "fresh\n");
  EXPECT_EQ(Cat("fresh.txt"), "<absent>");
  EXPECT_EQ(Changed(2), "A /docs/renamed.txt\n");
  EXPECT_EQ(Status("fresh.txt"), "");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
}

// A new folder's addition was scheduled but never committed, then its
// committed parent was renamed: the parent's deletion takes the new folder
// along, and Subversion, which then no longer knows it, must not be asked to
// delete or commit it by itself (it refused every attempt, and nothing of
// the copy was ever published again).
TEST_F(RenameRecovery, AFolderRenamedWithANeverCommittedFolderInsideIsPublished) {
  WriteFile(wc_ / "docs" / "sub" / "f.txt", "fresh\n");
  ASSERT_TRUE(repo_->SvnOk({"add", "-q", (wc_ / "docs" / "sub").string()}));
  fs::rename(wc_ / "docs", wc_ / "moved");
  std::vector<watcher::Event> events;
  for (const char* dir : {"docs", "docs/sub"})
    events.push_back(MakeEvent(wc_.string(), dir, OpType::Deleted, "", true));
  for (const char* file : {"docs/old.txt", "docs/sub/f.txt"}) {
    events.push_back(MakeEvent(wc_.string(), file, OpType::Deleted));
  }
  for (const char* dir : {"moved", "moved/sub"})
    events.push_back(MakeEvent(wc_.string(), dir, OpType::Added, "", true));
  for (const char* file : {"moved/old.txt", "moved/sub/f.txt"}) {
    events.push_back(MakeEvent(wc_.string(), file, OpType::Added));
  }
  ServiceTestPeer(*svc_).acceptEvents(ctx_, events);
  for (int attempt = 0; attempt < 3 && ServiceTestPeer(*svc_).stagingLen() > 0; ++attempt) {
    auto st = Publish();
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(Cat("docs/old.txt"), "<absent>");
  EXPECT_EQ(Cat("moved/old.txt"), "old\n");
  EXPECT_EQ(Cat("moved/sub/f.txt"), "fresh\n");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
}

// The helper is killed inside record-move, between the library's copy of
// the source and the source's deletion: the destination is a copy, the
// source is missing and not scheduled. The next attempt completes the move.
TEST_F(RenameRecovery, AMoveTheHelperRecordedHalfwayIsCompleted) {
#ifndef TAVREL_WCEXT_TESTHOOKS
  GTEST_SKIP() << "the helper's crash points are not part of this build";
#else
  Rename("a.txt", "docs/a.txt");
  {
    // The attempt's own call, killed: the daemon went with it before the
    // queue learnt of the move.
    tavrel::testing::ScopedEnv preload("LD_PRELOAD", TAVREL_WCEXT_TESTHOOKS);
    tavrel::testing::ScopedEnv kill("TAVREL_WCEXT_TEST_KILL", "move-delete:" + (wc_ / "a.txt").string());
    auto* mover = client::Offering(svc_->Cli.get(), client::Operation::kMetadataMoves);
    ASSERT_TRUE(mover);
    ASSERT_FALSE(mover->RecordMove(ctx_, wc_.string(), "a.txt", "docs/a.txt"));
  }
  EXPECT_EQ(Status("docs/a.txt").substr(0, 4), "A  +");
  EXPECT_EQ(Status("a.txt").substr(0, 1), "!");
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);

  Start();
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(Cat("docs/a.txt"), "alpha\n");
  EXPECT_EQ(Cat("a.txt"), "<absent>");
  EXPECT_EQ(Changed(2), "D /a.txt\nA /docs/a.txt (from /a.txt:1)\n");
  EXPECT_EQ(ReadFile(wc_ / "docs" / "a.txt"), "alpha\n");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
#endif
}

}  // namespace
}  // namespace tavrel::commit
