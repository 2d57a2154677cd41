// process_tree_test.cpp: no descendant of the helper outlives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testing/temp_dir.hpp"

#include <svn_error.h>

#include "native/tavrel-svn/process_tree.hpp"

namespace tavrel::svnhelper {
namespace {

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// Runs body in a forked child that owns its process tree and ends it, and
// answers the pids the body reported through a pipe.
std::vector<pid_t> InOwnedTree(void (*body)(int report_fd)) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t helper = fork();
  if (helper == 0) {
    close(fds[0]);
    svn_error_t* err = OwnProcessTree();
    if (err) _exit(2);
    body(fds[1]);
    close(fds[1]);
    EndProcessTree();
    _exit(0);
  }
  close(fds[1]);
  std::vector<pid_t> pids;
  pid_t pid;
  while (read(fds[0], &pid, sizeof pid) == sizeof pid) pids.push_back(pid);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return pids;
}

void SpawnOrphanAndNewSession(int report_fd) {
  // An orphaned grandchild (its parent exits at once) and a child that left
  // for its own session and group: both still belong to the helper.
  pid_t middle = fork();
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      pid_t self = getpid();
      (void)!write(report_fd, &self, sizeof self);
      pause();
      _exit(0);
    }
    _exit(0);
  }
  waitpid(middle, nullptr, 0);
  pid_t escaped = fork();
  if (escaped == 0) {
    setsid();
    pid_t self = getpid();
    (void)!write(report_fd, &self, sizeof self);
    pause();
    _exit(0);
  }
  usleep(50 * 1000);
}

TEST(ProcessTree, EndKillsAndReapsEveryDescendant) {
  std::vector<pid_t> pids = InOwnedTree(SpawnOrphanAndNewSession);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST(ProcessTree, HelperLeadsItsOwnGroup) {
  std::vector<pid_t> pids = InOwnedTree([](int fd) {
    pid_t group = getpgrp() == getpid() ? 1 : 0;
    (void)!write(fd, &group, sizeof group);
  });
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(pids[0], 1);
}

// The read calls this process has made so far, as the kernel counts them.
long ReadCalls() {
  const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  long calls = -1;
  if (const char* at = std::strstr(buf, "syscr:")) std::sscanf(at, "syscr: %ld", &calls);
  return calls;
}

// The exit step of a helper whose libraries started nothing (or ended what
// they started) looks at no other process, however many the machine runs.
TEST(ProcessTree, EndWithoutChildrenReadsNothingOfOtherProcesses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t helper = fork();
  if (helper == 0) {
    close(fds[0]);
    if (OwnProcessTree()) _exit(2);
    // One child that ended and waits to be reaped: the exit step reaps it.
    pid_t done = fork();
    if (done == 0) _exit(0);
    // Wait until it has ended, leaving it unreaped: a sleep is not enough on
    // a loaded machine.
    siginfo_t info{};
    if (waitid(P_PID, done, &info, WEXITED | WNOWAIT) != 0) _exit(4);
    const long before = ReadCalls();
    EndProcessTree();
    const long after = ReadCalls();
    const long reads = before < 0 || after < 0 ? -1 : after - before;
    const bool reaped = waitpid(done, nullptr, WNOHANG) < 0;
    (void)!write(fds[1], &reads, sizeof reads);
    _exit(reaped ? 0 : 3);
  }
  close(fds[1]);
  long reads = -2;
  ASSERT_EQ(read(fds[0], &reads, sizeof reads), static_cast<ssize_t>(sizeof reads));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The first counter read itself is the only one in between.
  EXPECT_GE(reads, 0);
  EXPECT_LE(reads, 1);
}

// Where the kernel keeps child lists, every thread of a process has one;
// a thread that ended meanwhile has none.
TEST(ProcessTree, ChildListsOfEveryThreadAreRead) {
  ::tavrel::testing::TempDir proc;
  ::tavrel::testing::WriteFile(proc / "40/task/40/children", "41 42 ");
  ::tavrel::testing::WriteFile(proc / "40/task/43/children", "44 ");
  std::filesystem::create_directories(proc / "40/task/45");
  ::tavrel::testing::WriteFile(proc / "40/task/46/children", "");
  std::filesystem::create_directories(proc / "50/task/50");
  std::vector<pid_t> children;
  EXPECT_TRUE(ListChildren(proc.path().c_str(), 40, &children));
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<pid_t>{41, 42, 44}));
  // No list at all: a kernel that keeps none, or a process that is gone.
  children.clear();
  EXPECT_FALSE(ListChildren(proc.path().c_str(), 50, &children));
  EXPECT_FALSE(ListChildren(proc.path().c_str(), 60, &children));
  EXPECT_TRUE(children.empty());
}

}  // namespace
}  // namespace tavrel::svnhelper
