// main.cpp: tavrel-cloudfs, the per-user cloud-files filter service.
//
//   tavrel-cloudfs [--state DIR] [--socket PATH] [--fetch-timeout-ms N] [--ask-timeout-ms N]
//                  [--provider-wait-ms N] [--break-wait-ms N]
//
// Serves every registered sync root until SIGTERM or SIGINT.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/cloudfs/protocol.hpp"
#include "internal/cloudfs/service.hpp"
#include "internal/winlayer/user_dirs.hpp"

namespace {

// Accepts only a whole positive decimal number: "250" gives 250 ms, while "", "0", "-5", "250ms"
// and a value too large for long long return false and leave out unchanged, so the option keeps
// its default.
bool ParseMs(std::string_view text, std::chrono::milliseconds& out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return false;
  out = std::chrono::milliseconds(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before Service::Start, because new threads inherit the mask: a stop signal then stays
  // pending for sigwait below instead of killing the process by its default action.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tavrel::cloudfs::ServiceOptions opts;
  opts.state_dir = tavrel::winlayer::DataHome() / "tavrel" / "cloudfs";
  opts.socket = tavrel::winlayer::RuntimeDir() / tavrel::cloudfs::kSocketFolder / tavrel::cloudfs::kSocketName;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // Every option takes a value, so a lone last argument ends here with status 2, before its name
    // is looked at.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tavrel-cloudfs: %s needs a value\n", argv[i]);
      return 2;
    }
    std::string_view v = argv[++i];
    bool ok = true;
    if (a == "--state") {
      opts.state_dir = std::string(v);
    } else if (a == "--socket") {
      opts.socket = std::string(v);
    } else if (a == "--fetch-timeout-ms") {
      ok = ParseMs(v, opts.fetch_timeout);
    } else if (a == "--ask-timeout-ms") {
      ok = ParseMs(v, opts.ask_timeout);
    } else if (a == "--provider-wait-ms") {
      ok = ParseMs(v, opts.provider_wait);
    } else if (a == "--break-wait-ms") {
      ok = ParseMs(v, opts.break_wait);
    } else {
      ok = false;
    }
    // Reached by an unknown option as well as by a refused number; the message names the option,
    // not its value.
    if (!ok) {
      std::fprintf(stderr, "tavrel-cloudfs: bad argument %s\n", std::string(a).c_str());
      return 2;
    }
  }
  // Checked after the loop, so that --socket can replace the default path first.
  if (!opts.socket.is_absolute()) {
    std::fprintf(stderr, "tavrel-cloudfs: XDG_RUNTIME_DIR is not set and --socket is not given\n");
    return 2;
  }
  auto service = tavrel::cloudfs::Service::Start(opts);
  if (!service) {
    std::fprintf(stderr, "tavrel-cloudfs: %s\n", service.error().Message().c_str());
    return 1;
  }
  int sig = 0;
  // A signal that came while the service was starting is still pending and ends the wait at once.
  while (sigwait(&stop, &sig) != 0) {
  }
  (*service)->Stop();
  return 0;
}
