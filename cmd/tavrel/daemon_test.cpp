// daemon_test.cpp: the daemon as a process: its start, the contract channel
// the commands talk to, the orderly stops and their session records, a
// second daemon, and damaged state files.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testing/daemon/daemon_home.hpp"
#include "internal/testing/special_files.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class Daemon : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : children_) {
      if (!c.Ended()) c.Kill();
      base::IgnoreError(c.Wait(), "the test is over");
    }
  }

  base::ProcessSpec Spec(std::vector<std::string> args) const { return home_.Spec(std::move(args)); }
  // A daemon whose output goes to log.
  base::Child& StartDaemon(const std::string& log) {
    int fd = ::open((tmp_ / log).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    base::StdioSpec io{base::Stdio::Null(), base::Stdio::Fd(fd), base::Stdio::Fd(fd)};
    auto c = base::Child::Start(home_.DaemonSpec(), io);
    ::close(fd);
    EXPECT_TRUE(c) << c.error().Message();
    children_.push_back(std::move(*c));
    return children_.back();
  }
  base::RunResult Command(std::vector<std::string> args) const {
    return base::Run(base::Context::Background(), Spec(std::move(args)));
  }
  // Waits until a daemon answers `tavrel status`; gives up early when the
  // newest daemon has ended.
  bool Answers() {
    for (int i = 0; i < 300; ++i) {
      if (!children_.empty() && children_.back().Ended()) return false;
      base::RunResult r = Command({"status"});
      if (r.err && r.exit.exited && r.exit.code == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The exit code once the daemon ended within limit, or none.
  static std::optional<int> Ended(base::Child& c, std::chrono::seconds limit = 60s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto st = c.Wait(ctx);
    cancel();
    if (!st) return std::nullopt;
    return st->exited ? st->code : 128 + st->signal;
  }
  std::string Journal() const {
    const fs::path p = tmp_ / "data" / "tavrel" / "recent-activity.json";
    return fs::exists(p) ? ReadFile(p) : "";
  }
  std::string Log(const std::string& name) const { return ReadFile(tmp_ / name); }

  testing::daemon::DaemonHome home_;
  const TempDir& tmp_ = home_.dir();
  std::deque<base::Child> children_;  // references stay valid as daemons are added
};

// A shutdown asked over the contract ends the daemon with code 0 and records
// the session's start and its stop once each.
TEST_F(Daemon, ShutdownOverTheContractEndsItCleanly) {
  base::Child& d = StartDaemon("daemon.log");
  ASSERT_TRUE(Answers()) << Log("daemon.log");
  base::RunResult r = Command({"shutdown"});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_TRUE(r.exit.Success()) << r.stdout_data << r.stderr_data;
  EXPECT_EQ(Ended(d), std::optional<int>(0)) << Log("daemon.log");
  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "\"started\""), 1u) << journal;
  EXPECT_EQ(Count(journal, "\"stopping\""), 1u) << journal;
  EXPECT_NE(Log("daemon.log").find("no repositories configured in"), std::string::npos) << Log("daemon.log");
  EXPECT_FALSE(fs::exists(tmp_ / "run" / "tavrel.sock"));
}

// The terminate signal is an orderly stop too.
TEST_F(Daemon, TerminateSignalEndsItCleanly) {
  base::Child& d = StartDaemon("daemon.log");
  ASSERT_TRUE(Answers()) << Log("daemon.log");
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(Ended(d), std::optional<int>(0)) << Log("daemon.log");
  EXPECT_EQ(Count(Journal(), "\"stopping\""), 1u) << Journal();
}

// A second daemon would run scanners and publishers on the same working
// copies: while the first one listens it refuses to start.
TEST_F(Daemon, ASecondDaemonRefusesWhileTheFirstListens) {
  base::Child& first = StartDaemon("first.log");
  ASSERT_TRUE(Answers()) << Log("first.log");
  base::Child& second = StartDaemon("second.log");
  EXPECT_EQ(Ended(second), std::optional<int>(1)) << Log("second.log");
  EXPECT_NE(Log("second.log").find("tavrel daemon is already listening"), std::string::npos) << Log("second.log");
  // The first one is untouched.
  EXPECT_TRUE(Command({"status"}).exit.Success());
  EXPECT_FALSE(first.Ended());
}

// Damaged files that only hold recent state are moved aside; the daemon
// starts without them.
TEST_F(Daemon, DamagedRecentStateIsMovedAside) {
  const fs::path state = tmp_ / "data" / "tavrel";
  fs::create_directories(state / "servers");
  WriteFile(state / "recent-activity.json", "{not json");
  WriteFile(state / "servers" / "repo-pauses.json", "[1,2");
  base::Child& d = StartDaemon("daemon.log");
  ASSERT_TRUE(Answers()) << Log("daemon.log");
  size_t aside = 0;
  for (const fs::path& dir : {state, state / "servers"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) ++aside;
    }
  }
  EXPECT_EQ(aside, 2u) << Log("daemon.log");
  EXPECT_NE(Log("daemon.log").find("moved aside to"), std::string::npos) << Log("daemon.log");
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(Ended(d), std::optional<int>(0)) << Log("daemon.log");
}

// A configuration that cannot be read is fatal at once.
TEST_F(Daemon, UnreadableConfigurationIsFatal) {
  WriteFile(tmp_ / "config.json", "{");
  base::Child& d = StartDaemon("daemon.log");
  EXPECT_EQ(Ended(d), std::optional<int>(1));
  EXPECT_NE(Log("daemon.log").find("config: "), std::string::npos) << Log("daemon.log");
  EXPECT_EQ(Journal(), "");
}

// A configuration that is no regular file (a pipe nobody writes, a link to
// an endless device) ends the daemon at once with the reason, instead of
// holding it in the open or filling its memory.
TEST_F(Daemon, AConfigurationThatIsNoFileIsFatalAtOnce) {
  const fs::path config = home_.config();
  int n = 0;
  for (const testing::NotAFile& c : testing::NotFiles()) {
    fs::remove(config);
    c.make(config);
    const std::string log = "daemon-" + std::to_string(++n) + ".log";
    base::Child& d = StartDaemon(log);
    EXPECT_EQ(Ended(d, 30s), std::optional<int>(1)) << c.name << ": " << Log(log);
    EXPECT_NE(
        Log(log).find(base::Sprintf("config: cannot read %q: open %s: %s", config.native(), config.native(), c.why)),
        std::string::npos)
        << c.name << ": " << Log(log);
  }
  EXPECT_EQ(Journal(), "");
}

}  // namespace
}  // namespace tavrel::cmd
