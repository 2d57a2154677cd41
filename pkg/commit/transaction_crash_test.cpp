// transaction_crash_test.cpp: the publication killed at each durable write of the durable commit, then restarted.
//
// The publication runs in a child process (this test binary in its child
// mode) over a real repository; the child stops at the chosen point and is
// killed with SIGKILL there. A service started afresh over the same working
// copy must settle the commit from the journal and the repository log: one
// revision carries the change, no duplicate, nothing staged is lost.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "internal/svntest/repo.hpp"
#include "internal/testing/crash_child.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/commit/transaction_fixture.hpp"

extern char** environ;

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;
using namespace std::chrono_literals;

constexpr const char* kEnvWC = "TAVREL_CRASH_WC";
constexpr const char* kEnvURL = "TAVREL_CRASH_URL";
constexpr const char* kEnvPoint = "TAVREL_CRASH_POINT";
constexpr const char* kEnvReached = "TAVREL_CRASH_REACHED";

// Where the child stops.
constexpr const char* kJournalWritten = "journal";  // the intent is on disk, the helper not started
constexpr const char* kHelperStarted = "helper";    // the helper is inside the repository's commit
constexpr const char* kReceiptRead = "receipt";     // the commit landed, its receipt is in memory
constexpr const char* kCompletionSaved = "finish";  // the cache and head are saved, the intent not done

std::unique_ptr<Service> NewService(const fs::path& wc, const std::string& url,
                                    const std::shared_ptr<client::Client>& cli) {
  auto s = std::make_unique<Service>();
  s->Cli = cli;
  s->RepoURL = url;
  s->RequireSVNMetadata = true;
  s->ErrSink = errmap::NewSink(errmap::AppendFileWriter(errmap::LogPath(wc)), "commit:repo1");
  auto tx = std::make_shared<CommitTransaction>();
  ServiceTestPeer(*s).delegates().recovery = tx;
  tx->Attach(NewServiceTransactionHost(*s));
  s->Attempter = NewPublicationAttempter(*s);
  s->BindWorkingCopy("repo1", wc.string());
  return s;
}

client::Options HelperOptions() {
  client::Options o;
  o.NativeSVNPath = HelperPath();
  return o;
}

[[noreturn]] void StopHere(const std::string& reached) {
  WriteFile(reached, "reached\n");
  for (;;) ::pause();
}

// The child mode: publishes x.txt and stops at the point it is told.
TEST(TransactionCrashChild, DISABLED_PublishAndStop) {
  const char* wc = std::getenv(kEnvWC);
  const char* url = std::getenv(kEnvURL);
  const char* point = std::getenv(kEnvPoint);
  const char* reached = std::getenv(kEnvReached);
  if (!wc || !url || !point || !reached) GTEST_SKIP() << "child mode of the crash tests";
  auto faults = std::make_shared<FaultClient>(client::New(HelperOptions()));
  std::unique_ptr<Service> svc = NewService(wc, url, faults);
  const std::string at = point;
  if (at == kJournalWritten) {
    faults->commit = [&](const FaultClient::RealCommit&) -> client::CommitOutcome { StopHere(reached); };
  } else if (at == kReceiptRead) {
    faults->commit = [&](const FaultClient::RealCommit& real) -> client::CommitOutcome {
      client::CommitOutcome o = real();
      if (o.Err) StopHere(reached);
      return o;
    };
  } else if (at == kCompletionSaved) {
    ObserverOf(*svc).OnPathsPublished = [&](const std::vector<std::string>&) { StopHere(reached); };
  }
  ASSERT_TRUE(ServiceTestPeer(*svc).restoreStartup(base::Context::Background(), wc));
  ServiceTestPeer(*svc).acceptEvents(base::Context::Background(), {MakeEvent(wc, "x.txt", OpType::Added)});
  auto st = ServiceTestPeer(*svc).tryCommitMode(base::Context::Background(), wc, AttemptMode{true, false});
  FAIL() << "the publication ran to its end: " << (st ? "ok" : st.error().Message());
}

class TransactionCrashFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"keep.txt", "kept\n"}}));
    wc_ = repo_->dir() / "wc";
    ASSERT_TRUE(repo_->SvnOk({"checkout", repo_->url(), wc_.string()}));
    fs::create_directories(wc_ / ".tavrel" / "state");
    fs::create_directories(wc_ / ".tavrel" / "commit_cache");
    WriteFile(wc_ / "x.txt", "the one change\n");
    reached_ = repo_->dir() / "reached";
  }
  void TearDown() override {
    // The hook of a killed helper is ended by its own process id.
    if (repo_ && fs::exists(repo_->dir() / "hook.pid")) {
      const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(repo_->dir() / "hook.pid")));
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  // Runs the child until it reports the point, then kills it.
  void RunChildAndKill(const std::string& point) {
    auto child = tavrel::testing::RunSelfUntilReached(
        "TransactionCrashChild.DISABLED_PublishAndStop",
        {std::string(kEnvWC) + "=" + wc_.string(), std::string(kEnvURL) + "=" + repo_->url(),
         std::string(kEnvPoint) + "=" + point, std::string(kEnvReached) + "=" + reached_.string()},
        reached_, repo_->dir() / "child.log");
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(child->reached) << "the child never reached " << point << ":\n" << child->log;
    EXPECT_FALSE(child->exited) << child->log;
  }

  // Every revision carrying a commit identifier, by identifier.
  std::map<std::string, std::vector<int64_t>> Marked() {
    std::map<std::string, std::vector<int64_t>> out;
    auto r = repo_->SvnOk({"log", "--xml", "--with-revprop", "tavrel:commit-id", repo_->url()});
    if (!r) return out;
    static const std::regex kEntry(
        R"re(<logentry\s+revision="(\d+)">\s*<revprops>\s*<property\s+name="tavrel:commit-id">([^<]+)</property>)re");
    for (std::sregex_iterator it(r->out.begin(), r->out.end(), kEntry), end; it != end; ++it) {
      out[(*it)[2].str()].push_back(std::stoll((*it)[1].str()));
    }
    return out;
  }

  // Attempts until nothing is staged: then the change stands in exactly one
  // revision, r2, under one identifier, and nothing is left unresolved.
  void SettlesAsOneCommit(Service& svc) {
    const base::Context ctx = base::Context::Background();
    for (int i = 0; i < 3 && ServiceTestPeer(svc).stagingLen() > 0; ++i) {
      ASSERT_THAT(ServiceTestPeer(svc).tryCommitMode(ctx, wc_.string(), AttemptMode{true, false}), IsOk());
    }
    EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);
    EXPECT_FALSE(HasUnresolvedCommit(wc_));
    EXPECT_EQ(repo_->Youngest().value_or(0), 2);
    const auto marked = Marked();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked.begin()->second, std::vector<int64_t>{2});
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  fs::path reached_;
};

class TransactionCrash : public TransactionCrashFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(TransactionCrash, RestartSettlesTheCommitFromTheJournalAndTheLog) {
  const std::string point = GetParam();
  if (point == kHelperStarted) {
    // The repository's commit waits in its hook until the helper is killed.
    ASSERT_TRUE(repo_->InstallHook("pre-commit", "#!/bin/sh\necho $$ > '" + (repo_->dir() / "hook.pid").string() +
                                                     "'\n/usr/bin/touch '" + reached_.string() +
                                                     "'\nexec /bin/sleep 60\n"));
  }
  ASSERT_NO_FATAL_FAILURE(RunChildAndKill(point));
  ASSERT_TRUE(HasUnresolvedCommit(wc_)) << "killed at " << point;
  if (point == kHelperStarted) {
    const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(repo_->dir() / "hook.pid")));
    ::kill(pid, SIGKILL);
    fs::remove(repo_->dir() / "hook.pid");
    ASSERT_TRUE(repo_->InstallHook("pre-commit", "#!/bin/sh\nexit 0\n"));
  }
  EXPECT_EQ(repo_->Youngest().value_or(0), point == kReceiptRead || point == kCompletionSaved ? 2 : 1);

  // The restart.
  auto faults = std::make_shared<FaultClient>(client::New(HelperOptions()));
  std::unique_ptr<Service> svc = NewService(wc_, repo_->url(), faults);
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(ServiceTestPeer(*svc).restoreStartup(ctx, wc_.string()));
  ASSERT_NO_FATAL_FAILURE(SettlesAsOneCommit(*svc));
  auto cat = repo_->SvnOk({"cat", repo_->UrlOf("x.txt")});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "the one change\n");
  EXPECT_EQ(ReadFile(wc_ / ".tavrel" / "state" / "head.rev"), "2\n");
  // Settled for good: nothing more goes out.
  ASSERT_THAT(ServiceTestPeer(*svc).tryCommitMode(ctx, wc_.string(), AttemptMode{true, false}), IsOk());
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  // Only the helper killed inside the library leaves Subversion's lock.
  EXPECT_EQ(faults->cleanups.load(), point == kHelperStarted ? 1 : 0);
}

// The publication killed while its commit sits in the repository's hook: the
// hook, in the helper's process group, outlives the killed helper, so the
// commit may still land. The restarted service holds as long as the group
// runs, whatever the log says; once the group ended it settles: by the
// landed revision when the commit arrived after the first look (param true),
// by one new commit of the kept queue when it never did.
class TransactionHeldHelper : public TransactionCrashFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TransactionHeldHelper, HoldsWhileTheHelpersGroupRunsThenSettlesOnce) {
  const bool lands = GetParam();
  ASSERT_TRUE(repo_->InstallHook("pre-commit", "#!/bin/sh\necho $$ > '" + (repo_->dir() / "hook.pid").string() +
                                                   "'\n/usr/bin/touch '" + reached_.string() +
                                                   "'\nexec /bin/sleep 600\n"));
  ASSERT_NO_FATAL_FAILURE(RunChildAndKill(kHelperStarted));
  ASSERT_TRUE(repo_->InstallHook("pre-commit", "#!/bin/sh\nexit 0\n"));
  const pid_t hook = static_cast<pid_t>(std::stol(ReadFile(repo_->dir() / "hook.pid")));
  auto intent = base::json::Decode(ReadFile(wc_ / ".tavrel" / "commit_cache" / "transaction.json"));
  ASSERT_TRUE(intent);
  const std::string id = (*intent)["id"].get<std::string>();
  ASSERT_GT((*intent)["helper_pid"].get<int64_t>(), 0) << "the helper's start is recorded before it commits";
  EXPECT_EQ(::getpgid(hook), static_cast<pid_t>((*intent)["helper_pid"].get<int64_t>()));

  auto faults = std::make_shared<FaultClient>(client::New(HelperOptions()));
  std::unique_ptr<Service> svc = NewService(wc_, repo_->url(), faults);
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(ServiceTestPeer(*svc).restoreStartup(ctx, wc_.string()));
  auto held = ServiceTestPeer(*svc).tryCommitMode(ctx, wc_.string(), AttemptMode{true, false});
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().Message().find("may still be running"), std::string::npos) << held.error().Message();
  EXPECT_TRUE(HasUnresolvedCommit(wc_));
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);
  EXPECT_EQ(faults->commits.load(), 0) << "nothing is sent while the first commit may still land";

  if (lands) {
    // What the held commit would have made: the same file under its marker.
    const fs::path other = repo_->dir() / "other";
    ASSERT_TRUE(repo_->Checkout(other));
    WriteFile(other / "x.txt", "the one change\n");
    ASSERT_TRUE(repo_->SvnOk({"add", (other / "x.txt").string()}));
    ASSERT_TRUE(repo_->SvnOk(
        {"commit", "-m", "landed late", "--with-revprop", "tavrel:commit-id=" + id, (other / "x.txt").string()}));
  }
  ::kill(hook, SIGKILL);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (::getpgid(hook) >= 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  fs::remove(repo_->dir() / "hook.pid");

  ASSERT_NO_FATAL_FAILURE(SettlesAsOneCommit(*svc));
  const auto marked = Marked();
  if (lands) {
    EXPECT_EQ(marked.begin()->first, id);
  }
  if (lands) {
    EXPECT_EQ(faults->commits.load(), 0) << "the landed commit is settled, not sent again";
  }
  auto cat = repo_->SvnOk({"cat", repo_->UrlOf("x.txt")});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "the one change\n");
}

INSTANTIATE_TEST_SUITE_P(LateOrNever, TransactionHeldHelper, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CommitLandsAfterTheFirstLook" : "CommitNeverLands");
                         });

INSTANTIATE_TEST_SUITE_P(EveryDurableWrite, TransactionCrash,
                         ::testing::Values(kJournalWritten, kHelperStarted, kReceiptRead, kCompletionSaved),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tavrel::commit
