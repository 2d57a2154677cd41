// kill_point.cpp: see kill_point.hpp.
#include "pkg/runtime/kill_point.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pkg/base/split.hpp"

namespace tavrel::runtime {

// Compares a step's name with environment text cached at the first call, then kills the process
// there or keeps it waiting on a file. Changing the variables later has no effect.
void KillPoint(std::string_view name) {
  static const std::string armed = [] {
    const char* v = std::getenv(kKillPointEnv);
    return v == nullptr ? std::string() : std::string(v);
  }();
  if (armed.empty() || armed != name) return;
  // SIGKILL can be neither caught nor blocked: the process ends here.
  ::kill(::getpid(), SIGKILL);
}

base::Status HoldPoint(const base::Context& ctx, std::string_view name) {
  static const std::string armed = [] {
    const char* v = std::getenv(kHoldPointEnv);
    return v == nullptr ? std::string() : std::string(v);
  }();
  if (armed.empty()) return base::Ok();
  std::string file;
  for (std::string_view entry : base::SplitFields(armed, ';')) {
    // The "=" must follow the name directly, so "scan.walk" does not match "scan.walker=f", and
    // the size test skips an entry with no file. For "scan.walk=f", entry[9] is "=" and the file
    // is "f".
    if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=') {
      file = std::string(entry.substr(name.size() + 1));
      break;
    }
  }
  if (file.empty()) return base::Ok();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return base::Ok();
  const std::string held = file + ".held";
  if (const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  // Looks again every 20 ms until the file is gone.
  while (::lstat(file.c_str(), &st) == 0) {
    if (auto slept = ctx.Sleep(std::chrono::milliseconds(20)); !slept) return slept;
  }
  return base::Ok();
}

}  // namespace tavrel::runtime
