// process_liveness_test.cpp: liveness and start times of real processes.
#include "internal/winlayer/process_liveness.hpp"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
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

}  // namespace
}  // namespace tavrel::winlayer
