// proc_parent.hpp: a process's parent as /proc tells it (test-only), for the
// tests that walk or end the tree of processes a program started.
#pragma once

#include <sys/types.h>

#include <sstream>
#include <string>

#include "pkg/base/atomic_file.hpp"

namespace tavrel::testing {

// The parent of pid, or 0 once the process is gone (also when it goes
// between the open and the read, which then fails with ESRCH).
inline pid_t ParentOf(pid_t pid) {
  const std::string text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
  // The name in parentheses may hold anything: the fields after it count.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  pid_t parent = 0;
  std::istringstream rest(text.substr(end + 1));
  return rest >> state >> parent ? parent : 0;
}

}  // namespace tavrel::testing
