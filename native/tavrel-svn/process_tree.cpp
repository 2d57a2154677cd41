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
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "native/tavrel-svn/errors.hpp"

namespace tavrel::svnhelper {
namespace {

void KillGroupOnSignal(int sig) {
  // The helper dies of this signal anyway; take the group with it.
  kill(0, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool ListChildren(const char* proc, pid_t pid, std::vector<pid_t>* out) {
  const std::string path = std::string(proc) + "/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(path.c_str());
  if (!tasks) return false;
  bool listed = false;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
    const std::string file = path + "/" + t->d_name + "/children";
    // A thread that ended meanwhile has no list any more.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    listed = true;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    const char* p = text.c_str();
    while (*p) {
      char* end = nullptr;
      const long child = std::strtol(p, &end, 10);
      if (end == p) break;
      if (child > 0) out->push_back(static_cast<pid_t>(child));
      p = end;
    }
  }
  closedir(tasks);
  return listed;
}

namespace {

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

// Without child lists: sends SIGKILL to every process of our group and every
// child of ours, found by reading every process; answers how many it found.
int KillByScan() {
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

// Sends SIGKILL to every descendant of ours: children first, then their
// children from the lists read before the kill. A process that forks after
// its list was read is reparented to us when it dies and found in the next
// round. Answers how many it found, or -1 when the kernel keeps no lists.
int KillDescendants() {
  std::vector<pid_t> pending;
  if (!ListChildren("/proc", getpid(), &pending)) return -1;
  int found = 0;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    ++found;
    // Read before the kill: once dead, its children move to us.
    (void)ListChildren("/proc", pid, &pending);
    kill(pid, SIGKILL);
  }
  return found;
}

}  // namespace

svn_error_t* ProcessTreeError(int sys_errno) {
  return svn_error_createf(kProcessTreeCodeBase + sys_errno, nullptr,
                           "cannot own native SVN process tree (Windows %lu)", static_cast<unsigned long>(sys_errno));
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

namespace {

bool HasChildren() {
  // Reaps the children that have ended; ECHILD says none is left.
  while (true) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    return pid == 0 || errno != ECHILD;
  }
}

}  // namespace

void EndProcessTree() {
  // As the subreaper, every living descendant has a chain of living parents
  // up to us: with no child left, nothing of ours is left, and no other
  // process needs to be looked at (the common case: the libraries started
  // nothing, or ended what they started).
  // Killing a child reparents its own children to us, so repeat until
  // nothing of ours is left.
  const timespec step = {0, 2 * 1000 * 1000};
  for (int round = 0; round < 2500; ++round) {
    if (!HasChildren()) return;
    if (KillDescendants() < 0) (void)KillByScan();
    nanosleep(&step, nullptr);
  }
}

}  // namespace tavrel::svnhelper
