// proc_parent.hpp: a process's parent as /proc tells it (test-only), for the
// tests that walk or end the tree of processes a program started.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The kernel's name of pid (at most 15 bytes), or "" once it is gone.
inline std::string NameOf(pid_t pid) {
  const std::string text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return text.substr(open + 1, close - open - 1);
}

// Every process below root (not root itself); one that ends during the walk
// is left out or kept as it was seen.
inline std::vector<pid_t> DescendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    children[ParentOf(pid)].push_back(pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      next.push_back(c);
    }
  }
  return out;
}

// root and every process below it.
inline std::set<pid_t> FamilyOf(pid_t root) {
  const std::vector<pid_t> below = DescendantsOf(root);
  std::set<pid_t> family(below.begin(), below.end());
  family.insert(root);
  return family;
}

}  // namespace tavrel::testing
