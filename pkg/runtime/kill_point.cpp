// kill_point.cpp: see kill_point.hpp.
#include "pkg/runtime/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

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

}  // namespace tavrel::runtime
