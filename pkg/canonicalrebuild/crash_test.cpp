// crash_test.cpp: the rebuild killed at every point between its effects, then resumed.
//
// The run goes on in a child process (this test binary in its child mode)
// that stops at the named point and is killed there with SIGKILL. A start
// afterwards resumes from what is on disk. Whatever the point, every file the
// user had before survives, proven by its SHA-256: after "done" in the new
// working copy's conflict-copy folder and in the archive, after "failed" in
// the old working copy, which is back in place with its metadata.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/process.hpp"
#include "pkg/canonicalrebuild/fixture.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"

extern char** environ;

namespace tavrel::canonicalrebuild {

using detail::canonicalPaths;

namespace {

using namespace tavrel::canonicalrebuild::testing;
using namespace std::chrono_literals;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

constexpr const char* kEnvWC = "TAVREL_REBUILD_CRASH_WC";
constexpr const char* kEnvURL = "TAVREL_REBUILD_CRASH_URL";
constexpr const char* kEnvPoint = "TAVREL_REBUILD_CRASH_POINT";
constexpr const char* kEnvReached = "TAVREL_REBUILD_CRASH_REACHED";

config::Repo Settings(const std::string& wc, const std::string& url) {
  config::Repo r;
  r.ID = "repo1";
  r.ServerID = "srv1";
  r.RepoURL = url;
  r.LocalPath = wc;
  r.Access = "rw";
  return r;
}

// The child mode: runs the accepted rebuild and stops at the point it is told.
TEST(CanonicalRebuildCrashChild, DISABLED_RunAndStop) {
  const char* wc = std::getenv(kEnvWC);
  const char* url = std::getenv(kEnvURL);
  const char* point = std::getenv(kEnvPoint);
  const char* reached = std::getenv(kEnvReached);
  if (!wc || !url || !point || !reached) GTEST_SKIP() << "child mode of the crash tests";
  auto svn = client::New(client::Options{});
  CanonicalRunOptions opts;
  const std::string at = point;
  opts.checkpoint = [&](std::string_view p) {
    if (p != at) return;
    WriteFile(reached, "reached\n");
    for (;;) ::pause();
  };
  auto st = RecoverCanonicalWorkingCopy(base::Context::Background(), Settings(wc, url), *svn, opts);
  FAIL() << "the run went past " << at << ": " << (st ? "ok" : st.error().Message());
}

struct CrashCase {
  const char* point;
  const char* outcome;  // what the resumed run ends with
};

class CanonicalRebuildCrash : public RebuildFixture, public ::testing::WithParamInterface<CrashCase> {
 protected:
  void RunChildAndKill(const std::string& point) {
    const fs::path reached = repo_->dir() / "reached";
    auto child = tavrel::testing::RunSelfUntilReached(
        "CanonicalRebuildCrashChild.DISABLED_RunAndStop",
        {std::string(kEnvWC) + "=" + wc_.string(), std::string(kEnvURL) + "=" + repo_->url(),
         std::string(kEnvPoint) + "=" + point, std::string(kEnvReached) + "=" + reached.string()},
        reached, repo_->dir() / "child.log");
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(child->reached) << "the child never reached " << point << ":\n" << child->log;
    EXPECT_FALSE(child->exited) << child->log;
  }
};

TEST_P(CanonicalRebuildCrash, ResumingAfterAKillLosesNoLocalFile) {
  const CrashCase c = GetParam();
  const auto before = UserFileDigests(wc_);
  const CanonicalRecoveryJob job = PlanAndAccept();
  const CanonicalPaths paths = canonicalPaths(job);
  ASSERT_NO_FATAL_FAILURE(RunChildAndKill(c.point));

  // The next start of the repository finishes (or gives up on) the job.
  auto st = ResumeCanonicalRecoveryAtStart(ctx_, cfg_, *svn_);
  ASSERT_EQ(ReceiptStage(), c.outcome) << (st ? "ok" : st.error().Message());
  if (std::string(c.outcome) == "done") {
    ASSERT_THAT(st, IsOk());
    std::map<std::string, std::string> copies;
    for (const auto& [rel, digest] : UserFileDigests(wc_)) {
      if (rel.starts_with(paths.copies + "/")) copies[rel.substr(paths.copies.size() + 1)] = digest;
    }
    EXPECT_EQ(copies, before);
    EXPECT_EQ(UserFileDigests(paths.archive), before);
    EXPECT_TRUE(fs::is_directory(fs::path(paths.archive) / ".tavrel"));
    EXPECT_FALSE(fs::exists(fs::path(paths.archive) / paths.disabled));
    EXPECT_EQ(ReadFile(wc_ / "a.txt"), "server a\n");
  } else {
    EXPECT_FALSE(st);
    EXPECT_EQ(UserFileDigests(wc_), before);
    EXPECT_TRUE(fs::is_directory(wc_ / ".tavrel"));
    EXPECT_FALSE(fs::exists(wc_ / paths.disabled));
    EXPECT_FALSE(fs::exists(paths.archive));
  }
  // Settled for good: the next start changes nothing.
  EXPECT_THAT(ResumeCanonicalRecoveryAtStart(ctx_, cfg_, *svn_), IsOk());
  EXPECT_EQ(ReceiptStage(), c.outcome);
}

// Each stage saved, and each effect whose stage is not saved yet. A kill in
// the middle of the preparation leaves a staging folder the run cannot trust:
// it gives up and keeps everything.
INSTANTIATE_TEST_SUITE_P(EveryStageBoundary, CanonicalRebuildCrash,
                         ::testing::Values(CrashCase{"start", "done"}, CrashCase{"checked-out", "failed"},
                                           CrashCase{"copied", "failed"}, CrashCase{"prepared", "done"},
                                           CrashCase{"metadata-disabled", "done"}, CrashCase{"disabled", "done"},
                                           CrashCase{"moved", "done"}, CrashCase{"archived", "done"},
                                           CrashCase{"swapped", "done"}, CrashCase{"installed", "done"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = info.param.point;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tavrel::canonicalrebuild
