// process_tree.cpp: process group and child subreaper in place of a
// kill-on-close job.
#include "native/tavrel-svn/process_tree.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/tavrel-svn/errors.hpp"

namespace tavrel::svnhelper {
namespace {

void KillGroupOnSignal(int sig) {
  // The helper dies of this signal anyway; take the group with it.
  kill(0, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads pid's parent and process group from /proc/<pid>/stat.
bool ReadStat(const char* pid, pid_t* ppid, pid_t* pgrp) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  char* p = nullptr;
  for (char* q = buf; *q; ++q)
    if (*q == ')') p = q;
  if (!p) return false;
  char state;
  int parent, group;
  if (std::sscanf(p + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
  *ppid = parent;
  *pgrp = group;
  return true;
}

// Sends SIGKILL to every process of our group and every child of ours;
// answers how many it found.
int KillOthers() {
  const pid_t self = getpid();
  const pid_t group = getpgrp();
  int found = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == self) continue;
    pid_t ppid = 0, pgrp = 0;
    if (!ReadStat(e->d_name, &ppid, &pgrp)) continue;
    if (pgrp == group || ppid == self) {
      ++found;
      kill(pid, SIGKILL);
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

svn_error_t* ProcessTreeError(int sys_errno) {
  return svn_error_createf(kProcessTreeCodeBase + sys_errno, nullptr, "cannot own native SVN process tree (Windows %lu)",
                           static_cast<unsigned long>(sys_errno));
}

svn_error_t* OwnProcessTree() {
  // A session leader already leads its group and may not change it.
  if (getpgrp() != getpid() && setpgid(0, 0) != 0) return ProcessTreeError(errno);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return ProcessTreeError(errno);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction sa = {};
    sa.sa_handler = KillGroupOnSignal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) return ProcessTreeError(errno);
  }
  return SVN_NO_ERROR;
}

void EndProcessTree() {
  // Killing a child reparents its own children to us (subreaper), so repeat
  // until nothing of ours is left.
  const timespec step = {0, 2 * 1000 * 1000};
  for (int round = 0; round < 2500; ++round) {
    const int found = KillOthers();
    bool children = false;
    while (true) {
      pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid > 0) continue;
      children = pid == 0;
      break;
    }
    if (found == 0 && !children) return;
    nanosleep(&step, nullptr);
  }
}

}  // namespace tavrel::svnhelper
