// tavrel-passport-probe (test-only): one passport step of an installation
// in a process of its own, so that the fence suite can kill it with
// TAVREL_TEST_KILL_POINT at a durable step of an intent and resume the
// store it left behind.
//
//   tavrel-passport-probe acquire|heartbeat --store FILE --wc DIR
//       --client ID --repo ID --identity KEY --known-hosts FILE --port N
//       --helper TAVREL_SVN --tunnel TAVREL --instance ID
//       [--path FILE --realm ID] [--clock-offset SECONDS]
//
// acquire takes a passport for --path on behalf of --realm; heartbeat runs
// one heartbeat pass (renewals, and the resumption of unfinished intents).
// Prints "ok" or the failure's text on one line; exits 0 on success, 1 on a
// failure of the step, 2 on a usage error.
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/passport_fence_support.hpp"
#include "pkg/base/context.hpp"
#include "pkg/client/ssh.hpp"

namespace {

using tavrel::server::test::FencedInstallation;

int Usage(std::string_view why) {
  std::fprintf(stderr, "tavrel-passport-probe: %.*s\n", static_cast<int>(why.size()), why.data());
  return 2;
}

int Report(const tavrel::base::Status& st) {
  if (st) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("%s\n", st.error().Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = tavrel::base;
  if (argc < 2) return Usage("missing command");
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage(std::string("option needs a value: ") + argv[i]);
    opts[argv[i]] = argv[i + 1];
  }
  auto need = [&](const char* key) -> const std::string& {
    static const std::string none;
    auto it = opts.find(key);
    return it == opts.end() ? none : it->second;
  };
  for (const char* key : {"--store", "--wc", "--client", "--repo", "--identity", "--known-hosts", "--port", "--helper",
                          "--tunnel", "--instance"}) {
    if (need(key).empty()) return Usage(std::string("missing ") + key);
  }
  auto number = [](const std::string& s, long long& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  long long port = 0, offset = 0;
  if (!number(need("--port"), port)) return Usage("bad --port");
  if (!need("--clock-offset").empty() && !number(need("--clock-offset"), offset)) return Usage("bad --clock-offset");

  if (auto st = tavrel::client::UseSSHTunnelProgram(need("--tunnel")); !st) return Report(st);
  FencedInstallation in{.ClientID = need("--client"),
                        .RepoID = need("--repo"),
                        .Identity = need("--identity"),
                        .KnownHosts = need("--known-hosts"),
                        .Port = static_cast<int>(port),
                        .Helper = need("--helper"),
                        .WC = need("--wc"),
                        .Store = need("--store"),
                        .Instance = need("--instance"),
                        .ClockOffset = std::chrono::seconds(offset)};
  auto transport = tavrel::server::test::NewFencedControl(in);
  if (!transport) return Report(base::Fail(transport.error()));
  auto manager = tavrel::server::test::OpenFencedManager(in, *transport);
  if (!manager) return Report(base::Fail(manager.error()));
  const base::Context ctx = base::Context::Background();
  if (command == "acquire") {
    if (need("--path").empty()) return Usage("acquire needs --path");
    return Report((*manager)->Acquire(ctx, {need("--path")}, need("--realm")).Err);
  }
  if (command == "heartbeat") return Report((*manager)->Heartbeat(ctx));
  return Usage("unknown command " + command);
}
