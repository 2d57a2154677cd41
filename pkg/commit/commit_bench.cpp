// commit_bench.cpp: cost of a mass change (20,000 events in one scan) through intake and the run loop.
#include <benchmark/benchmark.h>

#include <thread>

#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using namespace tavrel::commit::testing;

constexpr int kEvents = 20000;

struct Setup {
  tavrel::testing::TempDir tmp;
  fs::path wc = MakeWorkingCopy(tmp.path());
  std::unique_ptr<Service> svc = std::make_unique<Service>();
  std::shared_ptr<activity::Journal> journal;
  Setup() {
    journal = *activity::Open(tmp.path() / "data" / "recent-activity.json", 20);
    svc->RequireSVNMetadata = true;
    svc->Activity = journal;
    svc->BindWorkingCopy("repo1", wc.string());
    svc->setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  }
};

std::vector<watcher::Event> MassChange(const fs::path& wc, int n = kEvents) {
  std::vector<watcher::Event> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(MakeEvent(wc, "dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt", OpType::Added));
  }
  return out;
}

// Intake alone, in the run loop's groups of 64; first arg 1 lets groups join
// their saves while more events wait, 0 saves after every group; second arg
// is the number of events (the joined form should grow linearly with it).
void BM_IntakeGroups(benchmark::State& state) {
  const bool joined = state.range(0) != 0;
  int64_t saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s;
    auto events = MassChange(s.wc, static_cast<int>(state.range(1)));
    const base::Context ctx = base::Context::Background();
    state.ResumeTiming();
    for (size_t at = 0; at < events.size(); at += 64) {
      size_t end = std::min(events.size(), at + 64);
      std::vector<watcher::Event> group(events.begin() + at, events.begin() + end);
      ServiceTestPeer(*s.svc).acceptEvents(ctx, group, joined && end < events.size());
    }
    saves = ServiceTestPeer(*s.svc).cacheSaveCount();
    state.PauseTiming();
    s.svc.reset();
    state.ResumeTiming();
  }
  state.counters["cache_saves"] = static_cast<double>(saves);
}
BENCHMARK(BM_IntakeGroups)
    ->Args({1, 10000})
    ->Args({1, kEvents})
    ->Args({1, 40000})
    ->Args({0, kEvents})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The whole road: a scanner-sized queue fed by a producer, the run loop
// taking and saving, and the stop.
void BM_MassChangeRun(benchmark::State& state) {
  int64_t saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s;
    auto events = MassChange(s.wc);
    auto queue = std::make_shared<watcher::EventQueue>(1024);
    ScannerOf(*s.svc).SyncHeld = [] { return true; };  // keep the drain out of the measurement
    state.ResumeTiming();
    std::thread producer([&] {
      for (auto& e : events) queue->Send(e);
      queue->Close();
    });
    s.svc->Run(base::Context::Background(), "repo1", s.wc.string(), queue);
    producer.join();
    saves = ServiceTestPeer(*s.svc).cacheSaveCount();
    if (ServiceTestPeer(*s.svc).stagingLen() != kEvents) state.SkipWithError("not every event was staged");
    state.PauseTiming();
    s.svc.reset();
    state.ResumeTiming();
  }
  state.counters["cache_saves"] = static_cast<double>(saves);
}
BENCHMARK(BM_MassChangeRun)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tavrel::commit

BENCHMARK_MAIN();
