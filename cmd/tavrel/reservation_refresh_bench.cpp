// reservation_refresh_bench.cpp: one state-lane refresh of a server with 200
// active repositories, against the real tavrel-server on 127.0.0.1 over SSH.
//
// Two forms: a current server read in paged batches (the coordinator keeps
// its results between refreshes, so unchanged ones travel as versions), and
// the same server answering as an older one without batches, read one
// repository at a time. Each iteration is one whole refresh; the counters
// give the reader calls of a refresh (server state, batch pages, single
// reads). The reservation client's own second try against an older server
// (a request without a member the server does not know) is one more
// exchange inside a call and is not counted separately.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/serve_child.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/reservationclient/reservationclient.hpp"
#include "pkg/statelane/reservation_projection.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {

using statelane::ReservationAutolockFetcher;
using statelane::ReservationAutolockStorageFetcher;
using statelane::ReservationBatchFetcher;
using statelane::ReservationFetcher;
using statelane::ReservationPagedBatchFetcher;
using statelane::ReservationProjectionCoordinator;
using statelane::ReservationProjectionTestAccess;
using statelane::ReservationServerStateFetcher;
using statelane::ReservationStateFetcher;
namespace {

namespace fs = std::filesystem;
namespace resv1 = reservation::v1;
using A = ReservationProjectionTestAccess;

constexpr int kRepos = 200;
constexpr char kServerID[] = "srv-bench";
constexpr char kClient[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// Every reader capability of the inner fetcher, each call counted.
class countingFetcher final : public ReservationFetcher,
                              public ReservationServerStateFetcher,
                              public ReservationStateFetcher,
                              public ReservationAutolockStorageFetcher,
                              public ReservationAutolockFetcher,
                              public ReservationBatchFetcher,
                              public ReservationPagedBatchFetcher {
 public:
  countingFetcher(std::shared_ptr<ReservationFetcher> inner, bool refuse_batches)
      : inner_(std::move(inner)), refuseBatches_(refuse_batches) {}
  std::atomic<int64_t> singles{0}, pages{0}, states{0};

  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& id) override {
    ++singles;
    return inner_->Fetch(ctx, id);
  }
  base::Result<resv1::Result> FetchServerState(const base::Context& ctx) override {
    ++states;
    return dynamic_cast<ReservationServerStateFetcher&>(*inner_).FetchServerState(ctx);
  }
  base::Result<resv1::Result> FetchState(const base::Context& ctx, const std::string& id) override {
    ++states;
    return dynamic_cast<ReservationStateFetcher&>(*inner_).FetchState(ctx, id);
  }
  base::Result<resv1::Result> FetchAutolockStorage(const base::Context& ctx, const std::string& id) override {
    ++singles;
    return dynamic_cast<ReservationAutolockStorageFetcher&>(*inner_).FetchAutolockStorage(ctx, id);
  }
  base::Result<resv1::Result> FetchAutolock(const base::Context& ctx, const std::string& id) override {
    ++singles;
    return dynamic_cast<ReservationAutolockFetcher&>(*inner_).FetchAutolock(ctx, id);
  }
  base::Result<resv1::BatchResponse> FetchBatch(const base::Context& ctx, const resv1::BatchRequest& r) override {
    // A server that knows every single record but no batches refuses them
    // as the reservation client reports it; nothing is sent.
    if (refuseBatches_) return base::Fail(reservationclient::ErrBatchUnsupported());
    ++pages;
    return dynamic_cast<ReservationBatchFetcher&>(*inner_).FetchBatch(ctx, r);
  }
  base::Result<resv1::BatchResponse> FetchPagedBatch(const base::Context& ctx, const resv1::BatchRequest& r) override {
    if (refuseBatches_) return base::Fail(reservationclient::ErrBatchUnsupported());
    ++pages;
    return dynamic_cast<ReservationPagedBatchFetcher&>(*inner_).FetchPagedBatch(ctx, r);
  }

 private:
  std::shared_ptr<ReservationFetcher> inner_;
  const bool refuseBatches_;
};

base::Status Check(const base::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
  return st;
}

// The server with its 200 repositories and the daemon's profile and view,
// made once for both benchmarks.
struct benchServer {
  ::tavrel::testing::TempDir tmp;
  std::optional<base::Child> serve;
  clientprofile::Profile profile;
  clientview::View view;
  std::optional<server::State> state;
  bool ok = false;

  benchServer() { ok = static_cast<bool>(Check(setUp(), "bench set-up")); }
  ~benchServer() {
    if (serve) {
      serve->Kill();
      base::IgnoreError(serve->Wait(), "a killed server's status tells nothing");
    }
  }

  base::Status setUp() {
    const fs::path dir = tmp.path() / "state";
    state.emplace(TAVREL_TRY(server::State::Init(dir)));
    const fs::path key = tmp.path() / "id_ed25519";
    TAVREL_TRY(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}));
    const std::string public_key = TAVREL_TRY(base::ReadFileLimited(key.string() + ".pub", 16 << 10));
    TAVREL_TRY(state->AddClient(kClient, base::TrimSpace(public_key)));
    TAVREL_TRY(server::ConfigureReservation(*state, {.ServerID = std::string(kServerID)}));
    for (int i = 0; i < kRepos; ++i) TAVREL_TRY(state->CreateRepository("repo-" + std::to_string(i), kClient));
    server::Enrolment e;
    e.ClientID = kClient;
    TAVREL_TRY(server::EnsureServiceRepository(*state, e));
    {
      auto lock = TAVREL_TRY(state->Lock());
      const base::WallTime now = base::Clock::Real()->WallNow();
      TAVREL_TRY(state->NoteClientAddress(kClient, "127.0.0.1:22", now));
      TAVREL_TRY(server::PublishClientView(*state, kClient, now));
    }
    server::test::ServeChild served = TAVREL_TRY(server::test::StartServe(TAVREL_SERVER_BIN, dir, tmp.path() / "port"));
    const int port = served.port;
    serve.emplace(std::move(served.child));
    auto host = TAVREL_TRY(
        svntest::RunCommandOk({TAVREL_SERVER_BIN, "known-host", dir.string(), "127.0.0.1", std::to_string(port)}));
    const fs::path known_hosts = tmp.path() / "known_hosts";
    ::tavrel::testing::WriteFile(known_hosts, std::string(base::TrimSpace(host.out)) + "\n");
    auto text = TAVREL_TRY(
        svntest::RunCommandOk({"svnlook", "cat", (dir / "repositories" / "clients" / kClient).string(), "view.json"}));
    view = TAVREL_TRY(clientview::Decode(text.out));
    profile = clientprofile::Profile{.ServerID = kServerID,
                                     .Address = "127.0.0.1",
                                     .ClientID = kClient,
                                     .IdentityFile = key.string(),
                                     .KnownHosts = known_hosts.string(),
                                     .SSHPort = port,
                                     .CachePath = (tmp.path() / "cache" / "client-view.json").string()};
    return base::Ok();
  }
};

benchServer& Server() {
  static benchServer s;
  return s;
}

void RunRefreshes(benchmark::State& bench, const std::string& compat, bool refuse_batches) {
  talk::SetLevel(talk::Level::kError);
  benchServer& s = Server();
  if (!s.ok) {
    bench.SkipWithError("the server could not be set up");
    return;
  }
  if (!Check(server::ConfigureReservation(*s.state, {.Compat = compat}), "configure")) {
    bench.SkipWithError("the server could not be configured");
    return;
  }
  const base::Context ctx = base::Context::Background();
  auto lane = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx, nullptr);
  std::shared_ptr<countingFetcher> counter;
  auto make = lane->newClient;
  lane->newClient = [&](const clientprofile::Profile& p) -> base::Result<std::shared_ptr<ReservationFetcher>> {
    counter = std::make_shared<countingFetcher>(TAVREL_TRY(make(p)), refuse_batches);
    return std::shared_ptr<ReservationFetcher>(counter);
  };
  A::setProfile(*lane, s.profile);
  A::setView(*lane, kServerID, s.view);
  int64_t singles = 0, pages = 0, states = 0, fetched = 0;
  for (auto _ : bench) {
    lane->refresh(ctx, kServerID);
    singles += counter->singles;
    pages += counter->pages;
    states += counter->states;
    for (const clientview::Repository& r : s.view.Repositories)
      fetched += A::record(*lane, {kServerID, r.RepoID}).offline ? 0 : 1;
  }
  const auto n = static_cast<double>(bench.iterations());
  bench.counters["single_reads"] = static_cast<double>(singles) / n;
  bench.counters["batch_pages"] = static_cast<double>(pages) / n;
  bench.counters["server_state_reads"] = static_cast<double>(states) / n;
  bench.counters["exchanges"] = static_cast<double>(singles + pages + states) / n;
  bench.counters["repositories_current"] = static_cast<double>(fetched) / n;
  lane->Close();
}

void BM_RefreshInBatches(benchmark::State& bench) { RunRefreshes(bench, "", false); }
// Every repository read on its own from a server that answers the current
// records but no batches.
void BM_RefreshSingleReads(benchmark::State& bench) { RunRefreshes(bench, "", true); }
// The oldest server: no batches and no records with path ownership, so
// every read is refused after its exchange.
void BM_RefreshOlderServerSingleReads(benchmark::State& bench) { RunRefreshes(bench, "no-batch", false); }

BENCHMARK(BM_RefreshInBatches)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefreshSingleReads)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RefreshOlderServerSingleReads)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tavrel::cmd

BENCHMARK_MAIN();
