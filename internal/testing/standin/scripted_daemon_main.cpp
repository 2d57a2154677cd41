// scripted_daemon_main.cpp: the entry of tavrel-scripted-daemon, the
// scripted daemon as a program of its own, for tests that point a real
// client program at it (test-only).
//
//   tavrel-scripted-daemon -socket PATH -script FILE [-ready FILE]
//
// It listens on PATH, plays FILE (see script.hpp) to every connection, each
// on a thread of its own, writes "ready" to the ready file once it listens,
// and ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/testing/standin/script.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/flags.hpp"

namespace standin = ::tavrel::testing::standin;

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the stop signals reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string socket_path;
  std::string script_path;
  std::string ready_path;
  tavrel::base::FlagSet flags("tavrel-scripted-daemon");
  flags.String("socket", &socket_path, "the socket to listen on");
  flags.String("script", &script_path, "the script to play (JSON)");
  flags.String("ready", &ready_path, "a file written once listening");
  const auto outcome = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!outcome.ok || socket_path.empty() || script_path.empty()) {
    std::fputs(flags.Report(outcome).c_str(), stderr);
    return 2;
  }

  auto text = tavrel::base::ReadFileLimited(script_path, 1 << 20);
  if (!text) {
    std::fprintf(stderr, "tavrel-scripted-daemon: %s\n", text.error().Message().c_str());
    return 1;
  }
  auto rules = standin::ParseScript(*text);
  if (!rules) {
    std::fprintf(stderr, "tavrel-scripted-daemon: %s: %s\n", script_path.c_str(), rules.error().Message().c_str());
    return 1;
  }
  standin::Playbook playbook(std::move(*rules));
  {
    standin::ScriptedDaemon daemon(socket_path, playbook.Script(), {.read_request = true, .concurrent = true});
    if (!ready_path.empty()) {
      if (auto st = tavrel::base::WriteFileAtomic(ready_path, "ready\n"); !st) {
        std::fprintf(stderr, "tavrel-scripted-daemon: %s\n", st.error().Message().c_str());
        return 1;
      }
    }
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
  }
  return 0;
}
