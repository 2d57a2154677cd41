// daemon.cpp: the daemon's start-up, composition and stop.
#include "cmd/tavrel/daemon.hpp"

#include <cstdio>

namespace tavrel::cmd {

int runDaemon(const std::vector<std::string>&) {
  std::fputs("tavrel: daemon not available\n", stderr);
  return 1;
}

}  // namespace tavrel::cmd
