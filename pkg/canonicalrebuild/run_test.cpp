// run_test.cpp: the rebuild run over a real repository: the swap, its refusals and rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/testing/result_matchers.hpp"
#include "internal/winlayer/file_lease.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/canonicalrebuild/fixture.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::canonicalrebuild {

using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;
using detail::canonicalInstalled;
using detail::canonicalPaths;

namespace {

using namespace tavrel::canonicalrebuild::testing;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

class CanonicalRunTest : public RebuildFixture {
 protected:
  // Every user file of the old working copy, by its digest.
  void SetUp() override {
    RebuildFixture::SetUp();
    before_ = UserFileDigests(wc_);
    ASSERT_FALSE(before_.empty());
  }

  // The old working copy is in place with its metadata enabled.
  void ExpectOriginalInPlace(const CanonicalRecoveryJob& job) {
    EXPECT_EQ(UserFileDigests(wc_), before_);
    EXPECT_TRUE(fs::is_directory(wc_ / ".tavrel"));
    EXPECT_FALSE(fs::exists(wc_ / canonicalPaths(job).disabled));
    EXPECT_FALSE(fs::exists(canonicalPaths(job).archive));
  }

  std::map<std::string, std::string> before_;
};

TEST_F(CanonicalRunTest, RebuildSwapsInTheServerCopyAndKeepsEveryLocalFileTwice) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  const CanonicalPaths paths = canonicalPaths(job);
  ASSERT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_), IsOk());
  EXPECT_EQ(ReceiptStage(), "done");

  // The new working copy is the server's HEAD plus the conflict-copy folder.
  EXPECT_EQ(ReadFile(wc_ / "a.txt"), "server a\n");
  EXPECT_FALSE(fs::exists(wc_ / "local.txt"));
  std::map<std::string, std::string> copies;
  for (const auto& [rel, digest] : UserFileDigests(wc_)) {
    const std::string prefix = paths.copies + "/";
    if (rel.starts_with(prefix)) copies[rel.substr(prefix.size())] = digest;
  }
  EXPECT_EQ(copies, before_);
  // The archive is the old working copy whole, metadata restored.
  EXPECT_EQ(UserFileDigests(paths.archive), before_);
  EXPECT_TRUE(fs::exists(fs::path(paths.archive) / ".tavrel/commit_cache/cache.json"));
  EXPECT_FALSE(fs::exists(paths.fresh));
  // What the new working copy carries over of the daemon's state.
  EXPECT_EQ(ReadFile(wc_ / ".tavrel/state/client.uuid"),
            ReadFile(fs::path(paths.archive) / ".tavrel/state/client.uuid"));
  EXPECT_EQ(ReadFile(wc_ / ".tavrel/logs/errors.jsonl"), "{\"k\":1}\n");
  EXPECT_FALSE(fs::exists(wc_ / ".tavrel/commit_cache"));
  EXPECT_THAT(ValidateWorkingCopyIdentity(wc_.string(), ExpectedWorkingCopyIdentity("srv1", "repo1", repo_->url())),
              IsOk());
  EXPECT_TRUE(fs::exists(wc_ / ".tavrel/state/working-copy.json"));
  EXPECT_TRUE(canonicalInstalled(wc_.string(), job));
  // The conflict copies show as one unversioned folder, the rest is clean.
  auto status = svn_->Status(ctx_, wc_.string(), {});
  ASSERT_THAT(status, IsOk());
  for (const auto& e : *status) {
    if (e.Path == "!kolizje" || e.Path == ".tavrel") {
      EXPECT_EQ(e.Item, "unversioned");
    } else {
      EXPECT_EQ(e.Item, "normal") << e.Path;
    }
  }
  // A finished receipt is left alone by every later start.
  EXPECT_THAT(ResumeCanonicalRecoveryAtStart(ctx_, cfg_, *svn_), IsOk());
  EXPECT_EQ(ReceiptStage(), "done");
}

TEST_F(CanonicalRunTest, AnEmptyWorkingCopyGetsAnEmptyConflictFolder) {
  for (const char* rel : {"a.txt", "local.txt"}) fs::remove(wc_ / rel);
  fs::remove_all(wc_ / "new");
  fs::remove_all(wc_ / "dir");
  const CanonicalRecoveryJob job = PlanAndAccept();
  ASSERT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_), IsOk());
  EXPECT_EQ(ReceiptStage(), "done");
  EXPECT_TRUE(fs::is_empty(wc_ / canonicalPaths(job).copies));
}

TEST_F(CanonicalRunTest, ChangesBetweenAcceptanceAndRunEndFailedWithTheOriginalInPlace) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"server commit",
       [&] {
         ASSERT_TRUE(repo_->Commit({{"late.txt", "late\n"}}));
       },
       "canonical checkout revision changed; request a new plan"},
      {"local edit", [&] { WriteFile(wc_ / "local.txt", "edited after acceptance\n"); },
       "local data changed during checkout; original WC preserved"},
      {"server tree holds the conflict folder",
       [&] {
         ASSERT_TRUE(repo_->Commit({{"!kolizje/x", "x"}}));
       },
       "mkdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (std::string(c.name) == "server tree holds the conflict folder") {
      c.change();
      ASSERT_TRUE(repo_->SvnOk({"update", wc_.string()}));
      head_ = repo_->Youngest().value_or(-1);
      before_ = UserFileDigests(wc_);
    }
    const CanonicalRecoveryJob job = PlanAndAccept();
    if (std::string(c.name) != "server tree holds the conflict folder") c.change();
    if (std::string(c.name) == "local edit") before_ = UserFileDigests(wc_);
    EXPECT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_), FailsContaining(c.error));
    EXPECT_EQ(ReceiptStage(), "failed");
    ExpectOriginalInPlace(job);
  }
}

// The instance's stop before the run saves its publication queue again:
// the daemon's bookkeeping changed, the user's files did not, and the run
// goes on (it refused every try before); the files are all kept.
TEST_F(CanonicalRunTest, AQueueSavedAgainBeforeTheRunStillRebuilds) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  tavrel::testing::WriteFile(wc_ / ".tavrel" / "commit_cache" / "cache.json",
                             R"([{"Rel":"a.txt","LastSeen":"later"},{"Rel":"local.txt"}])");
  ASSERT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_), IsOk());
  EXPECT_EQ(ReceiptStage(), "done");
  EXPECT_EQ(UserFileDigests(wc_ / canonicalPaths(job).copies), before_);
}

TEST_F(CanonicalRunTest, HeadMovingAfterPreparationStopsBeforeTheSwap) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  CanonicalRunOptions opts;
  opts.checkpoint = [&](std::string_view point) {
    if (point == "prepared") {
      ASSERT_TRUE(repo_->Commit({{"late.txt", "late\n"}}));
    }
  };
  EXPECT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_, opts),
              FailsWith("server changed while preserving local copies; original WC preserved"));
  EXPECT_EQ(ReceiptStage(), "failed");
  ExpectOriginalInPlace(job);
  EXPECT_TRUE(fs::exists(canonicalPaths(job).fresh));  // never removed by the run
}

TEST_F(CanonicalRunTest, AFailedSwapPutsTheOriginalBack) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  CanonicalRunOptions opts;
  opts.install_rename = [](const std::string& from, const std::string&) -> base::Status {
    return base::Fail(base::ErrnoError("rename", from, EBUSY));
  };
  EXPECT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_, opts), FailsContaining("Device or resource busy"));
  EXPECT_EQ(ReceiptStage(), "failed");
  ExpectOriginalInPlace(job);
}

TEST_F(CanonicalRunTest, AStagingCheckoutOfAnotherJobIsNotInstalled) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  // The receipt says prepared, but the staging folder carries no marker.
  CanonicalRecoveryJob prepared = job;
  prepared.Stage = kStagePrepared;
  ASSERT_THAT(WriteCanonicalJSON(CanonicalJobPath(wc_.string()), prepared), IsOk());
  ASSERT_TRUE(repo_->SvnOk({"checkout", repo_->url(), canonicalPaths(job).fresh}));
  EXPECT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_),
              FailsWith("canonical staging marker is absent or foreign"));
  EXPECT_EQ(ReceiptStage(), "failed");
  ExpectOriginalInPlace(job);
}

TEST_F(CanonicalRunTest, ACompletedSwapWhoseArchiveWasRemovedIsDoneWithAWarning) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  ASSERT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_), IsOk());
  for (const char* stage : {kStageArchived, kStageInstalled}) {
    SCOPED_TRACE(stage);
    CanonicalRecoveryJob back = job;
    back.Stage = stage;
    ASSERT_THAT(WriteCanonicalJSON(CanonicalJobPath(wc_.string()), back), IsOk());
    fs::remove_all(canonicalPaths(job).archive);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    talk::SetOutputForTest(pipe_fds[1]);
    auto st = ResumeCanonicalRecoveryAtStart(ctx_, cfg_, *svn_);
    talk::SetOutputForTest(-1);
    ::close(pipe_fds[1]);
    std::string logged(4096, '\0');
    logged.resize(std::max<ssize_t>(0, ::read(pipe_fds[0], logged.data(), logged.size())));
    ::close(pipe_fds[0]);
    EXPECT_THAT(st, IsOk());
    EXPECT_EQ(ReceiptStage(), "done");
    EXPECT_NE(logged.find("archive " + canonicalPaths(job).archive + " is missing"), std::string::npos) << logged;
    EXPECT_TRUE(canonicalInstalled(wc_.string(), job));
  }
}

// A copy of the recovery lock's descriptor in a child that has not yet
// executed its program (forked by another thread while the acceptance held
// the lock) keeps the lease a moment after the acceptance let go: the run
// waits for it and rebuilds, where it was refused before while the next
// start of the instance finished the rebuild unannounced.
TEST_F(CanonicalRunTest, TheRunWaitsForARecoveryLockThatIsLetGo) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  auto holder = winlayer::OpenFileLease(CanonicalJobPath(wc_.string()) + ".lock", winlayer::LeaseMode::kExclusive);
  ASSERT_THAT(holder, IsOk());
  std::vector<std::string> points;
  CanonicalRunOptions opts;
  opts.checkpoint = [&](std::string_view point) {
    points.emplace_back(point);
    if (point == "lock busy") holder = base::UniqueFd();  // the child executes its program
  };
  ASSERT_THAT(RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_, opts), IsOk());
  EXPECT_EQ(points.front(), "lock busy");
  EXPECT_EQ(std::count(points.begin(), points.end(), "lock busy"), 1);
  EXPECT_EQ(ReceiptStage(), "done");
  EXPECT_TRUE(canonicalInstalled(wc_.string(), job));
}

TEST_F(CanonicalRunTest, TheRunnerStopsAndRestartsTheInstanceWhateverTheOutcome) {
  struct Control : RepositoryInstanceControl {
    std::vector<std::string> calls;
    base::Status Stop(const base::Context&, const config::Repo& r) override {
      calls.push_back("stop " + r.ID);
      return base::Ok();
    }
    base::Status Start(const base::Context&, const config::Repo& r) override {
      calls.push_back("start " + r.ID);
      return base::Fail("start refused");
    }
  };
  auto control = std::make_shared<Control>();
  auto runner = CanonicalRecoveryLifecycle(
      ctx_, control, [&](const base::Context&, const config::Repo&, client::Client&) -> base::Status {
        control->calls.push_back("recover");
        return base::Fail("rebuild failed");
      });
  auto st = runner(ctx_, cfg_, *svn_);
  EXPECT_THAT(st, FailsContaining("rebuild failed"));
  EXPECT_THAT(st, FailsContaining("start refused"));
  EXPECT_EQ(control->calls, (std::vector<std::string>{"stop repo1", "recover", "start repo1"}));
  auto none = CanonicalRecoveryLifecycle(ctx_, nullptr, {});
  EXPECT_THAT(none(ctx_, cfg_, *svn_), FailsWith("repository attachment lifecycle is unavailable"));
}

}  // namespace
}  // namespace tavrel::canonicalrebuild
