// process_tree_test.cpp: no descendant of the helper outlives it.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tavrel::svnhelper
