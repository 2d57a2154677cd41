// ipcserver_bench.cpp: one request's round trip through the contract server
// (framing, envelope decoding and checks, admission, a trivial handler, the
// answer) beside a bare line echo over a Unix socket, both on one open
// connection, and the client's one-connection-per-request call.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/contractwire/wire.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/socket_server.hpp"

namespace {

using namespace tavrel;
namespace cv1 = contract::v1;

// Worked out afresh at each call, so every read or write gets its own ten seconds rather than
// sharing one limit over the whole run.
contractwire::Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// The newline ends the request for the line reader at the other end. Both the server and the echo
// benchmark send this same text, so their times differ by the handling and not by the request's
// size.
std::string Line() {
  return cv1::EncodeRequest(cv1::Request{.protocol = std::string(cv1::kProtocol),
                                         .request_id = "bench",
                                         .client_id = "bench",
                                         .command = "system.status",
                                         .repo_id = "",
                                         .payload = "{}"}) +
         "\n";
}

// tmp comes before server because the socket path is formed from it, and the server is destroyed
// before its directory. Starting is left to each benchmark, which can then report a failure
// through its state.
struct Served {
  testing::TempDir tmp;
  ipcserver::SocketServer server;
  Served()
      : server(ipcserver::SocketOptions{
            .socket_path = tmp / "b.sock",
            .handler = [](const cv1::Request& r) { return cv1::OkResponse(r.request_id, "{}"); },
            .restart = {},
            .shutdown = {},
            .protect = {},
            .limits = {}}) {}
};

void BM_ServerRoundTrip(benchmark::State& state) {
  Served s;
  if (auto st = s.server.Start(base::Context::Background()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // Connected once, ahead of the timed loop, so connection setup stays out of the result;
  // BM_ClientCall measures that part.
  auto fd = contractwire::Dial(s.server.socket_path(), std::chrono::seconds(1));
  if (!fd) {
    state.SkipWithError(fd.error().Message().c_str());
    return;
  }
  contractwire::LineReader reader(fd->get(), 4096, 4 << 20);
  const std::string line = Line();
  for (auto _ : state) {
    if (!contractwire::WriteAll(fd->get(), line, Soon())) state.SkipWithError("write");
    auto answer = reader.Next(Soon());
    // A read can fail, or succeed without yielding a line, and either one means there was no
    // answer to time.
    if (!answer || !*answer) state.SkipWithError("read");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServerRoundTrip)->Unit(benchmark::kMicrosecond);

// The floor: the same line echoed by a thread over a socket pair.
void BM_BareEchoRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // Both descriptors are owned outside the thread and declared before it, so they stay open until
  // it has been joined.
  base::UniqueFd a(fds[0]), b(fds[1]);
  std::thread echo([&] {
    contractwire::LineReader r(b.get(), 4096, 4 << 20);
    for (;;) {
      // Without a deadline the echo waits as long as it takes for the next line; the shutdown
      // after the loop is what ends this read and lets the thread return.
      auto l = r.Next(std::nullopt);
      if (!l || !*l) return;
      if (!contractwire::WriteAll(b.get(), **l + "\n", Soon())) return;
    }
  });
  contractwire::LineReader reader(a.get(), 4096, 4 << 20);
  const std::string line = Line();
  for (auto _ : state) {
    if (!contractwire::WriteAll(a.get(), line, Soon())) state.SkipWithError("write");
    auto answer = reader.Next(Soon());
    if (!answer || !*answer) state.SkipWithError("read");
    benchmark::DoNotOptimize(answer);
  }
  ::shutdown(a.get(), SHUT_RDWR);
  // Must follow the shutdown, or it would wait forever on that read, and cannot be left out, since
  // destroying a joinable std::thread ends the process.
  echo.join();
}
BENCHMARK(BM_BareEchoRoundTrip)->Unit(benchmark::kMicrosecond);

// What a command-line command pays: connect, request, answer, close.
void BM_ClientCall(benchmark::State& state) {
  Served s;
  auto ctx = base::Context::Background();
  if (auto st = s.server.Start(ctx); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  ipcclient::Client c{.socket_path = s.server.socket_path(), .timeout = std::chrono::seconds(1), .client_id = "bench"};
  for (auto _ : state) {
    // The whole call is timed, connecting and closing included, so the gap to BM_ServerRoundTrip
    // shows the price of a new connection for each request.
    auto r = c.Call(ctx, "system.status", "", "{}");
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
