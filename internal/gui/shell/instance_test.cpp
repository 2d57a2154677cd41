// The successor's wait on real processes and a fake clock, and the guard on
// the test's own session bus, held by this program run again as a child.
#include "internal/gui/shell/instance.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/executable.hpp"
#include "pkg/base/process.hpp"

// Real child processes play the predecessor, while the time limit runs on a fake clock, so a
// fifteen second wait costs no such delay. Await blocks its caller, so a helper thread watches for
// the pending timer and then either advances the clock or closes the child's input. The guard test
// runs this same binary again with GuardHolder selected, and passes it the identifier and data
// folder through the environment.
extern char** environ;

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHolderID = "TAVREL_SHELL_TEST_HOLDER_ID";

// A process that runs until its standard input closes.
base::Child Running() {
  base::Result<base::Child> c = base::Child::Start({.program = "/bin/cat"}, {.in = base::Stdio::Pipe()});
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A pending timer shows that Await has fixed its deadline. Advancing the clock before that would
// move the deadline along with it, and the wait would not end.
void WaitPending(base::FakeClock& clock, size_t n) {
  while (clock.PendingTimers() != n) std::this_thread::yield();
}

TEST(Predecessor, TheVariableIsReadOnceAndBadValuesAreRefused) {
  base::Child running = Running();
  base::Child ended = Running();
  ended.Kill();
  // Reaping matters here: until then the killed process remains as a zombie and its id can still
  // be opened.
  ASSERT_TRUE(ended.Wait().has_value());
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
    bool waits = false;
  } cases[] = {
      {"abc", R"(TAVREL_GUI_REPLACES_PID="abc" is not a process id)"},
      {"0", R"(TAVREL_GUI_REPLACES_PID="0" is not a process id)"},
      {"-5", R"(TAVREL_GUI_REPLACES_PID="-5" is not a process id)"},
      {"12x", R"(TAVREL_GUI_REPLACES_PID="12x" is not a process id)"},
      {"", ""},
      {std::to_string(ended.pid()), ""},
      {std::to_string(running.pid()), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(std::string(kReplacesPIDVariable).c_str(), c.value.c_str(), 1);
    base::Result<Predecessor> got = Predecessor::FromEnvironment();
    // An empty value is left out because FromEnvironment returns before it removes the variable.
    if (!c.value.empty()) {
      EXPECT_EQ(std::getenv(std::string(kReplacesPIDVariable).c_str()), nullptr) << "removed once read";
    }
    ::unsetenv(std::string(kReplacesPIDVariable).c_str());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Running(), c.waits);
    base::FakeClock clock;
    // The running case is not awaited, since nothing advances this clock or ends the child, and
    // Await would block.
    if (!c.waits) {
      EXPECT_TRUE(got->Await(clock)) << "nothing to wait for, at once";
    }
  }
}

TEST(Predecessor, TheWaitEndsWithThePredecessorOrAfterFifteenSecondsOnTheClock) {
  base::FakeClock clock;
  base::Child old = Running();
  Predecessor p = Predecessor::Of(old.pid());
  std::jthread timer([&] {
    WaitPending(clock, 1);
    clock.Advance(15s);
  });
  base::Status late = p.Await(clock);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(),
            "the replaced client (pid " + std::to_string(old.pid()) + ") is still running after 15s");
  // Running out of time leaves the descriptor open, so the same predecessor can be awaited again
  // below.
  EXPECT_TRUE(p.Running());
  timer.join();

  std::jthread ender([&] {
    WaitPending(clock, 1);
    // The clock stands still this time, so only the exit of the child can end the wait.
    old.stdin_pipe().Reset();
  });
  EXPECT_TRUE(p.Await(clock)) << "the predecessor ended first";
  // The child has not been reaped yet, but its descriptor is readable from the exit on.
  EXPECT_FALSE(p.Running());
  ender.join();
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the wait's timer is stopped";
}

TEST(Restart, TheSuccessorKeepsItsArgumentsButAnExplorerRequest) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> successor;
  } cases[] = {
      {{"/opt/tavrel-gui", "--explorer-add", "/home/u/docs"}, {}},
      {{"/opt/tavrel-gui", "--socket", "/run/t.sock", "--devtools"}, {"--socket", "/run/t.sock", "--devtools"}},
      {{"/opt/tavrel-gui", "--explorer-release", "a", "--explorer-detach", "b", "--explorer-download", "c",
        "--activation-state", "/s"},
       {"--activation-state", "/s"}},
      {{"/opt/tavrel-gui", "--explorer-release"}, {}},
      {{"/opt/tavrel-gui"}, {}},
  };
  // In the case that ends with a bare "--explorer-release", the index goes from 1 to 2 for the
  // missing value and to 3 by the loop, past the size of 2, so nothing is kept.
  for (const Case& c : cases) EXPECT_EQ(SuccessorArguments(c.args), c.successor);
}

TEST(Restart, TheSuccessorStartsWithTheReplacedProcessIdAndNoOlderOne) {
  testing::TempDir tmp;
  const fs::path out = tmp.path() / "env";
  ::setenv(std::string(kReplacesPIDVariable).c_str(), "1", 1);
  // The successor cannot be waited for, so the file is the signal. It is written under another
  // name and then moved, so once it exists its content is complete.
  ASSERT_TRUE(StartSuccessor("/bin/sh",
                             {"-c", "env > " + out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string()}));
  ::unsetenv(std::string(kReplacesPIDVariable).c_str());
  while (!fs::exists(out)) std::this_thread::yield();
  const std::string env = base::ReadFileLimited(out, 1 << 20).value_or("");
  // Matching from newline to newline compares the whole entry, so a longer id that merely starts
  // with this one does not pass.
  EXPECT_NE(env.find("\nTAVREL_GUI_REPLACES_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos) << env;
  // The value 1 set above stands for an entry left by an earlier restart, which must not reach the
  // successor.
  EXPECT_EQ(env.find("TAVREL_GUI_REPLACES_PID=1\n"), std::string::npos);
  EXPECT_FALSE(StartSuccessor("tavrel-gui", {}).has_value()) << "only an absolute path";
}

// Child side: holds the guard of the given identifier, its loop running,
// until its standard input closes.
TEST(GuardHolder, DISABLED_Holds) {
  base::Result<std::unique_ptr<Application>> app = Application::Create(
      {.id = std::getenv(kHolderID),
       .resource_prefix = "/x",
       .data_folder = std::getenv("TAVREL_SHELL_TEST_DATA"),
       .calls = [](uint32_t, const base::json::Value&) -> base::Result<base::json::Value> { return {}; }});
  ASSERT_TRUE(app.has_value());
  base::Result<bool> held = (*app)->Claim({});
  ASSERT_TRUE(held.has_value() && *held);
  std::fputs("holding\n", stdout);
  // Standard output is a pipe here and therefore buffered; without the flush the parent would keep
  // waiting for the line.
  std::fflush(stdout);
  // The holder answers the bus from its loop, as the program does.
  base::Status run = (*app)->Run([](Application& a, const base::Context&) {
    a.Go("stdin", [&a](const base::Context&) {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      // Reached when the parent closes the pipe and read returns 0. Quit lets Run return, and the
      // process can then end and give up the guard.
      a.Quit();
    });
  });
  EXPECT_TRUE(run.has_value());
}

class Guard : public ::testing::Test {
 protected:
  // The process id keeps test runs on one bus apart. The holder has another process id, so it is
  // given this string instead of building its own.
  std::string id_ = "org.tavrel.GuardTest" + std::to_string(::getpid());
  testing::TempDir tmp_;

  base::Child Holder() {
    base::Result<std::filesystem::path> self = base::ExecutablePath();
    EXPECT_TRUE(self.has_value());
    // Both flags are needed: the filter selects the holder's test, and the second lets it run
    // although it is disabled.
    base::Result<base::Child> c =
        base::Child::Start({.program = *self,
                            .args = {"--gtest_filter=GuardHolder.DISABLED_Holds", "--gtest_also_run_disabled_tests"},
                            .env = Env()},
                           {.in = base::Stdio::Pipe(), .out = base::Stdio::Pipe(), .err = base::Stdio::Inherit()});
    EXPECT_TRUE(c.has_value());
    // The holder says so once it holds the guard.
    std::string seen;
    // The test framework prints lines of its own first, so the text is searched rather than
    // compared. If the child exits early, read returns 0 and the check after the loop fails
    // instead of hanging.
    char ch;
    while (seen.find("holding\n") == std::string::npos && ::read(c->stdout_pipe().get(), &ch, 1) == 1) seen += ch;
    EXPECT_NE(seen.find("holding\n"), std::string::npos) << seen;
    return std::move(*c);
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kHolderID) + "=" + id_);
    env.push_back("TAVREL_SHELL_TEST_DATA=" + (tmp_.path() / "holder").string());
    return env;
  }
  // ClaimAfter may call this twice, so each call creates a new application. The lambda holds the
  // fixture's pointer and must not outlive it.
  std::function<base::Result<std::unique_ptr<Application>>()> Maker() {
    return [this] {
      return Application::Create(
          {.id = id_,
           .resource_prefix = "/x",
           .data_folder = tmp_.path() / "successor",
           .calls = [](uint32_t, const base::json::Value&) -> base::Result<base::json::Value> { return {}; }});
    };
  }
};

// One case: this process may hold the guard once (GTK's registration of a
// second holding application in one process fails).
TEST_F(Guard, ALaunchBesideAnInstanceHandsOverButASuccessorWaitsForItsPredecessorToTakeTheGuard) {
  base::Child old = Holder();
  base::FakeClock clock;
  {
    // With no descriptor Running is false, so ClaimAfter returns after its first claim.
    Predecessor none;
    base::Result<Claimed> beside = ClaimAfter(none, clock, Maker(), {"tavrel-gui"});
    ASSERT_TRUE(beside.has_value()) << beside.error().Message();
    EXPECT_FALSE(beside->holder) << "an instance not being replaced keeps the guard";
    EXPECT_EQ(clock.PendingTimers(), 0u) << "no wait";
  }

  Predecessor p = Predecessor::Of(old.pid());
  std::jthread driver([&] {
    WaitPending(clock, 1);
    clock.Advance(15s);  // the first wait runs out
    // The first timer has fired and no longer counts, so the one pending now belongs to the wait
    // inside ClaimAfter.
    WaitPending(clock, 1);
    old.stdin_pipe().Reset();  // the old instance ends during the second
  });
  // This wait must fail first, so that ClaimAfter meets a predecessor that still holds the guard
  // and takes its second path.
  ASSERT_FALSE(p.Await(clock).has_value());
  base::Result<Claimed> claimed = ClaimAfter(p, clock, Maker(), {"tavrel-gui"});
  driver.join();
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_TRUE(claimed->holder) << "the guard taken once the old instance had gone";
  ASSERT_TRUE(old.Wait().has_value());
}

}  // namespace
}  // namespace tavrel::shell
