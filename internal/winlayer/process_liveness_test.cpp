// process_liveness_test.cpp: liveness and start times of real processes.
#include "internal/winlayer/process_liveness.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavrel::winlayer {
namespace {

using namespace std::chrono_literals;

TEST(ProcessLivenessTest, OwnProcessAndPidOneAreAlive) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // EPERM for an unprivileged caller still means alive
}

TEST(ProcessLivenessTest, NonPositiveIdentifiersAreNotAlive) {
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_FALSE(ProcessStartTime(0).has_value());
}

TEST(ProcessLivenessTest, ReapedChildIsNotAlive) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_FALSE(ProcessStartTime(child).has_value());
}

TEST(ProcessLivenessTest, ChildStartTimeIsWhenItWasStarted) {
  auto before = std::chrono::system_clock::now();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto after = std::chrono::system_clock::now();
  auto started = ProcessStartTime(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(started.has_value());
  // Boot time is whole seconds and start times are clock ticks.
  EXPECT_GE(*started, before - 1500ms);
  EXPECT_LE(*started, after + 1500ms);
}

TEST(ProcessLivenessTest, OwnStartTimeIsInThePast) {
  auto started = ProcessStartTime(::getpid());
  ASSERT_TRUE(started.has_value());
  EXPECT_LE(*started, std::chrono::system_clock::now() + 1500ms);
  EXPECT_GE(*started, std::chrono::system_clock::now() - 10min);
}

// A group outlives its leader while a member lives, and ends with its last
// member even when nobody reaps that member's zombie.
TEST(ProcessLivenessTest, GroupLivesWhileAnyMemberRuns) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    pid_t member = ::fork();
    if (member == 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    ssize_t w = ::write(ready[1], &member, sizeof member);
    ::_exit(w == sizeof member ? 0 : 1);
  }
  ::close(ready[1]);
  pid_t member = 0;
  ASSERT_EQ(::read(ready[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(ready[0]);
  // The leader exits at once; its start is read before it is reaped.
  auto ticks = ProcessStartTicks(leader);
  ASSERT_TRUE(ticks.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(ProcessGroupMayLive(leader, *ticks));
  // The orphaned member's zombie is left to whoever adopted it.
  ::kill(member, SIGKILL);
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (ProcessGroupMayLive(leader, *ticks) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(ProcessGroupMayLive(leader, *ticks));
  EXPECT_FALSE(ProcessGroupMayLive(0, 0));
}

// The own process: alive with its own start, a newer process under the
// identifier with any other.
TEST(ProcessLivenessTest, LeaderWithAnotherStartIsAnotherGroup) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (::getpgid(child) != child && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  auto ticks = ProcessStartTicks(child);
  ASSERT_TRUE(ticks.has_value());
  EXPECT_TRUE(ProcessGroupMayLive(child, *ticks));
  EXPECT_FALSE(ProcessGroupMayLive(child, *ticks + 1));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessGroupMayLive(child, *ticks));
}

// Run in a child between fork and exec: exits 1 when the child holds a
// descriptor of a /proc stat file that would survive exec, else 0. Only
// async-signal-safe calls.
[[noreturn]] void ExitOnInheritableProcStat() {
  for (int fd = 0; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    for (int v = fd; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    int at = 14;
    while (n > 0) link[at++] = digits[--n];
    link[at] = '\0';
    char target[256];
    ssize_t len = ::readlink(link, target, sizeof target);
    if (len >= 10 && target[0] == '/' && target[1] == 'p' && target[2] == 'r' && target[3] == 'o' && target[4] == 'c' &&
        target[5] == '/' && target[len - 5] == '/' && target[len - 4] == 's' && target[len - 3] == 't' &&
        target[len - 2] == 'a' && target[len - 1] == 't') {
      ::_exit(1);
    }
  }
  ::_exit(0);
}

TEST(ProcessLivenessTest, ReadsLeaveNoDescriptorForAChildToInherit) {
  // A daemon starts helpers while other tasks check lock owners; a /proc file
  // open at that moment must not reach the helper.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)ProcessStartTime(::getpid());
  });
  int leaks = 0;
  for (int i = 0; i < 400 && leaks == 0; ++i) {
    pid_t child = ::fork();
    if (child == 0) ExitOnInheritableProcStat();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) ++leaks;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(leaks, 0);
}

}  // namespace
}  // namespace tavrel::winlayer
