// kill_point.cpp: see kill_point.hpp.
#include "pkg/runtime/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tavrel::runtime {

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
  if (armed.size() <= name.size() + 1 || !armed.starts_with(name) || armed[name.size()] != '=') return base::Ok();
  const std::string file = armed.substr(name.size() + 1);
  struct stat st {};
  while (::lstat(file.c_str(), &st) == 0) {
    if (auto slept = ctx.Sleep(std::chrono::milliseconds(20)); !slept) return slept;
  }
  return base::Ok();
}

}  // namespace tavrel::runtime
