// transaction_bench.cpp: one publication of 100 new files on the durable road beside the plain road (file://).
//
// Both roads run the same attempt; the durable one adds the head query, the
// busy marker, the intent writes and their fsyncs, and nothing else.
#include <benchmark/benchmark.h>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/transaction.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;

// Times publication through a real Service and a local repository, with the benchmark argument
// choosing the road. Repository, checkout and service are built once per run and shared by its
// iterations, so revisions accumulate. Each iteration stages a new batch while the timer is
// paused, then times a single tryCommitMode call.
constexpr int kFiles = 100;

void BM_Publication(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  auto repo = std::make_unique<svntest::Repo>(std::move(*svntest::Repo::Create()));
  (void)repo->Commit({{"seed.txt", "seed\n"}});
  const fs::path wc = repo->dir() / "wc";
  (void)repo->SvnOk({"checkout", repo->url(), wc.string()});
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");
  Service svc;
  client::Options opts;
  opts.NativeSVNPath = TAVREL_SVN_PATH;
  svc.Cli = client::New(opts);
  svc.RepoURL = repo->url();
  svc.RequireSVNMetadata = true;
  // The host is attached before the first attempt, since the transaction reaches the service only
  // through it.
  if (durable) {
    auto tx = std::make_shared<CommitTransaction>();
    ServiceTestPeer(svc).delegates().recovery = tx;
    tx->Attach(NewServiceTransactionHost(svc));
  }
  svc.Attempter = NewPublicationAttempter(svc);
  svc.BindWorkingCopy("bench", wc.string());
  svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  const base::Context ctx = base::Context::Background();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory name keeps each batch pure additions: round 1 stages r1 and r1/f0.txt to
    // r1/f99.txt, 101 events in all.
    ++round;
    const std::string dir = "r" + std::to_string(round);
    std::vector<watcher::Event> events = {testing::MakeEvent(wc.string(), dir, OpType::Added, "", true)};
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = dir + "/f" + std::to_string(i) + ".txt";
      WriteFile(wc / rel, rel);
      events.push_back(testing::MakeEvent(wc.string(), rel, OpType::Added));
    }
    ServiceTestPeer(svc).acceptEvents(ctx, events);
    state.ResumeTiming();
    auto st = ServiceTestPeer(svc).tryCommitMode(ctx, wc.string(), AttemptMode{true, false});
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    // An ok status alone does not prove the batch went out; leftover entries would also enlarge
    // the next round's batch.
    if (ServiceTestPeer(svc).stagingLen() != 0) {
      state.SkipWithError("the publication left staged changes");
      break;
    }
  }
}

// The fixed count gives both roads the same five batches.
BENCHMARK(BM_Publication)->Arg(0)->Arg(1)->ArgName("durable")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tavrel::commit

BENCHMARK_MAIN();
