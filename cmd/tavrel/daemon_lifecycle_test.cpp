// daemon_lifecycle_test.cpp: stop and restart requests under races, the
// successor as a real process, and the drain over a real contract server.
#include "cmd/tavrel/daemon_lifecycle.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/runtime/admission.hpp"

extern char** environ;

namespace tavrel::cmd::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

constexpr const char* kRestartDirEnv = "TAVREL_TEST_RESTART_DIR";
constexpr const char* kReplaceEnv = "TAVREL_TEST_RESTART_REPLACE";

void Put(const fs::path& path, const std::string& bytes) {
  if (auto st = base::WriteFileAtomic(path, bytes, {.mode = 0600}); !st) std::_Exit(3);
}

// When this binary runs as the test's first process or as its successor, it
// does that part and exits before GoogleTest sees the arguments.
//
// The first process (it finds no "first" file) starts its successor with
// restartCurrentProcess and exits at once. The successor waits until its
// parent has certainly gone, then writes what it was started with.
[[maybe_unused]] const bool kRestartRole = [] {
  const char* dir_env = std::getenv(kRestartDirEnv);
  if (dir_env == nullptr) return false;
  const fs::path dir = dir_env;
  const int first = ::open((dir / "first").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (first >= 0) {
    ::close(first);
    // A descriptor without close-on-exec that the successor must not get.
    const int leaked = ::open("/dev/null", O_RDONLY);
    Put(dir / "leaked-fd", std::to_string(leaked));
    if (const char* mode = std::getenv(kReplaceEnv)) {
      // A self-update: the running file is replaced under the same name,
      // either renamed over or first moved aside to a superseded copy that
      // keeps running (then /proc/self/exe names that copy).
      auto self = executablePath();
      if (!self) std::_Exit(4);
      std::error_code ec;
      fs::copy_file(*self, self->string() + ".new", ec);
      if (ec) std::_Exit(5);
      if (std::string_view(mode) == "supersede") fs::rename(*self, self->string() + ".superseded-1", ec);
      if (ec) std::_Exit(5);
      fs::rename(self->string() + ".new", *self, ec);
      if (ec) std::_Exit(6);
    }
    auto st = restartCurrentProcess();
    Put(dir / "restart-result", st ? "ok" : st.error().Message());
    std::_Exit(0);
  }
  std::this_thread::sleep_for(300ms);
  std::string report;
  auto args = processArguments();
  for (const std::string& a : args ? *args : std::vector<std::string>{}) report += "arg=" + a + "\n";
  report += "cwd=" + fs::current_path().string() + "\n";
  const char* extra = std::getenv("TAVREL_TEST_EXTRA");
  report += std::string("extra=") + (extra ? extra : "") + "\n";
  char in[64] = {};
  const ssize_t n = ::read(0, in, sizeof in - 1);
  report += "stdin=" + std::string(in, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  const int leaked = std::atoi(ReadFile(dir / "leaked-fd").c_str());
  report += std::string("leaked-fd-open=") + (::fcntl(leaked, F_GETFD) >= 0 ? "yes" : "no") + "\n";
  report += "pgid=" + std::to_string(::getpgid(0)) + "\n";
  auto exe = executablePath();
  report += "exe=" + (exe ? exe->string() : exe.error().Message()) + "\n";
  const std::string out = "successor on stdout\n";
  if (::write(1, out.data(), out.size()) < 0) std::_Exit(7);
  Put(dir / "successor", report);
  std::_Exit(0);
}();

TEST(DaemonLifecycle, TheFirstChangeWinsAndOnlyRequestsRecordAndCancel) {
  struct Case {
    const char* name;
    std::vector<int> calls;  // 0 Shutdown, 1 Restart, 2 MarkRestart
    int32_t action;
    std::vector<std::string> recorded;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"shutdown", {0}, kActionShutdown, {"stopping"}, true},
      {"restart", {1}, kActionRestart, {"restarting"}, true},
      {"mark restart", {2}, kActionRestart, {}, false},
      {"two restarts", {1, 1}, kActionRestart, {"restarting"}, true},
      {"shutdown then restart", {0, 1, 2}, kActionShutdown, {"stopping"}, true},
      {"restart then shutdown", {1, 0}, kActionRestart, {"restarting"}, true},
      {"mark restart then shutdown", {2, 0, 1}, kActionRestart, {}, false},
  };
  for (const Case& c : cases) {
    auto [root, cancel] = base::Context::WithCancel(base::Context::Background());
    daemonLifecycle lc(cancel);
    std::vector<std::string> recorded;
    lc.record = [&](std::string_view phase) { recorded.emplace_back(phase); };
    for (int call : c.calls) {
      if (call == 0) lc.Shutdown();
      if (call == 1) lc.Restart();
      if (call == 2) lc.MarkRestart();
    }
    EXPECT_EQ(lc.action.load(), c.action) << c.name;
    EXPECT_EQ(recorded, c.recorded) << c.name;
    EXPECT_EQ(root.IsDone(), c.cancelled) << c.name;
  }
}

TEST(DaemonLifecycle, WithoutRecorderAShutdownStillEndsTheRootContext) {
  auto [root, cancel] = base::Context::WithCancel(base::Context::Background());
  daemonLifecycle lc(cancel);
  lc.Shutdown();
  EXPECT_TRUE(root.IsDone());
  EXPECT_EQ(lc.action.load(), kActionShutdown);
}

TEST(DaemonLifecycle, RacingRequestsLetExactlyOneWin) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> cancels{0};
    std::mutex mu;
    std::vector<std::string> recorded;
    daemonLifecycle lc([&] { ++cancels; });
    lc.record = [&](std::string_view phase) {
      std::lock_guard lock(mu);
      recorded.emplace_back(phase);
    };
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (i % 3 == 0) lc.Shutdown();
        if (i % 3 == 1) lc.Restart();
        if (i % 3 == 2) lc.MarkRestart();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    const int32_t action = lc.action.load();
    ASSERT_NE(action, kActionRunning);
    if (recorded.empty()) {
      // MarkRestart won.
      EXPECT_EQ(action, kActionRestart);
      EXPECT_EQ(cancels.load(), 0);
    } else {
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(recorded[0], action == kActionShutdown ? "stopping" : "restarting");
      EXPECT_EQ(cancels.load(), 1);
    }
  }
}

// Starts this test binary as the first process of a restart in dir, with
// its own process group, the given standard input and output files and
// working folder; answers its exit code.
int RunFirst(const fs::path& dir, const fs::path& cwd, const std::vector<std::string>& args, const char* replace,
             const fs::path& program, pid_t* first_pid = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRestartDirEnv) + "=" + dir.string());
  env.push_back("TAVREL_TEST_EXTRA=42");
  if (replace) env.push_back(std::string(kReplaceEnv) + "=" + replace);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  std::vector<std::string> owned = args;
  std::vector<char*> argv{prog.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "stdin").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return -1;
  if (first_pid) *first_pid = pid;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reaps the orphaned successor (this process is the subreaper of its
// children's orphans) and answers its exit code, or -1 when none ended.
int ReapSuccessor() {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

struct Restart : ::testing::Test {
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(Restart, TheSuccessorGetsArgumentsEnvironmentFolderAndStreamsAndOutlivesItsParent) {
  TempDir dir;
  TempDir cwd;
  WriteFile(dir / "stdin", "typed line");
  const std::vector<std::string> args = {"--gtest_filter=-*", "a b", "", "--config", "x.json"};
  pid_t first = -1;
  ASSERT_EQ(RunFirst(dir.path(), cwd.path(), args, nullptr, fs::read_symlink("/proc/self/exe"), &first), 0);
  EXPECT_EQ(ReadFile(dir / "restart-result"), "ok");
  // The first process has exited; its successor finishes on its own.
  ASSERT_EQ(ReapSuccessor(), 0);
  const std::string report = ReadFile(dir / "successor");
  EXPECT_EQ(report.substr(0, report.find("cwd=")), "arg=--gtest_filter=-*\narg=a b\narg=\narg=--config\narg=x.json\n");
  EXPECT_NE(report.find("cwd=" + fs::canonical(cwd.path()).string() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("extra=42\n"), std::string::npos) << report;
  EXPECT_NE(report.find("stdin=typed line\n"), std::string::npos) << report;
  EXPECT_NE(report.find("leaked-fd-open=no\n"), std::string::npos) << report;
  // The successor stays in the first process's group (whose leader it was).
  EXPECT_NE(report.find("pgid=" + std::to_string(first) + "\n"), std::string::npos) << report;
  EXPECT_EQ(ReadFile(dir / "stdout"), "successor on stdout\n");
}

TEST_F(Restart, AReplacedExecutableIsStartedFromItsPath) {
  // Renamed over, and moved aside to a superseded copy that keeps running
  // (as the installer does): either way the successor is what stands at the
  // path the process was started from.
  for (const char* mode : {"rename", "supersede"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    TempDir cwd;
    TempDir bin;
    WriteFile(dir / "stdin", "");
    const fs::path copy = bin / "tavrel-copy";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    fs::permissions(copy, fs::perms::owner_all);
    ASSERT_EQ(RunFirst(dir.path(), cwd.path(), {"--gtest_filter=-*"}, mode, copy), 0);
    EXPECT_EQ(ReadFile(dir / "restart-result"), "ok");
    ASSERT_EQ(ReapSuccessor(), 0);
    const std::string report = ReadFile(dir / "successor");
    EXPECT_NE(report.find("exe=" + fs::canonical(copy).string() + "\n"), std::string::npos) << report;
  }
}

TEST(ProcessArguments, AreThisProcesssArgumentsAfterTheProgram) {
  auto args = processArguments();
  ASSERT_THAT(args, IsOk());
  const std::string cmdline = ReadFile("/proc/self/cmdline");
  size_t count = 0;
  for (char c : cmdline) count += c == '\0';
  EXPECT_EQ(args->size() + 1, count);
}

struct AdmissionQuiesce : ::testing::Test {
  TempDir tmp;
  base::Context ctx = base::Context::Background();
  ipcserver::Server server{tmp / "s.sock"};
  ipcclient::Client client = ipcserver::testsupport::ClientOf(tmp / "s.sock");

  void SetUp() override { ASSERT_THAT(server.Start(ctx), IsOk()); }
  void TearDown() override { server.Stop(); }
  // The error code of a request that is not always admitted ("" when it
  // was answered without error).
  std::string Refusal() {
    auto resp = client.Exchange(ctx, "repo.status", "");
    EXPECT_THAT(resp, IsOk());
    if (!resp || !resp->error) return "";
    return resp->error->code;
  }
};

TEST_F(AdmissionQuiesce, AnOperationHeldPastTheDeadlineReopensBothAdmissions) {
  auto held = server.OperationAdmission().Enter();
  ASSERT_THAT(held, IsOk());
  const auto start = std::chrono::steady_clock::now();
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, 100ms);
  auto resume = quiesceMemory(short_ctx, server);
  cancel();
  ASSERT_FALSE(resume);
  EXPECT_TRUE(base::Is(resume.error(), base::ErrDeadlineExceeded())) << resume.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Requests and operations are admitted again.
  EXPECT_NE(Refusal(), "SYSTEM-0002");
  EXPECT_THAT(server.OperationAdmission().Enter(), IsOk());
  (*held)();
}

TEST_F(AdmissionQuiesce, ClosesBothUntilResumedAndOperationsWaitMeanwhile) {
  auto resume = quiesceMemory(ctx, server);
  ASSERT_THAT(resume, IsOk());
  EXPECT_EQ(Refusal(), "SYSTEM-0002");
  auto hello = client.Exchange(ctx, "system.hello", "");
  ASSERT_THAT(hello, IsOk());
  EXPECT_EQ(hello->status, "ok");
  auto refused = server.OperationAdmission().Enter();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), runtime::ErrQuiescing()));

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto r = server.OperationAdmission().EnterContext(ctx);
    EXPECT_THAT(r, IsOk());
    entered = true;
    if (r) (*r)();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(entered.load());
  (*resume)();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_NE(Refusal(), "SYSTEM-0002");
  // A second drain after the resume works like the first.
  auto again = quiesceMemory(ctx, server);
  ASSERT_THAT(again, IsOk());
  (*again)();
}

}  // namespace
}  // namespace tavrel::cmd::detail
