// main.cpp: the entry of tavrel-server.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tavrel-server/cli.hpp"
#include "cmd/tavrel-server/passport_tickets.hpp"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the stop signals reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The repositories' hooks run this very program.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) tavrel::server::SetServerProgram(self);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto write = [](FILE* f) {
    return [f](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), f);
      std::fflush(f);
    };
  };
  return tavrel::server::RunCommandLine(args, write(stdout), write(stderr), [&] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
  });
}
