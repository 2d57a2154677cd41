// activity_bench.cpp: what journaling a mass change costs.
//
// A scan that finds many new files at once makes the publication service
// journal each of them twice ("detected", then "pending"), and all of them
// stay in the journal: one repository's pending entries are one group, and a
// group has no size limit. A rewrite of the whole file per Record would make
// the work grow with the square of the number of files; a large journal
// appends a Record to its side log instead, and RecordBatch rewrites once per
// batch, so both grow linearly.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/activity/journal.hpp"

namespace tavrel::activity {
namespace {

std::vector<Entry> MassChange(int64_t n, std::string_view stage) {
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Entry e;
    e.RepoID = "a1b2c3d4-repo";
    e.Path = "projects/2024/batch-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat";
    e.Kind = std::string(kKindAdded);
    e.Stage = std::string(stage);
    e.Size = 4096 + i;
    out.push_back(std::move(e));
  }
  return out;
}

// Runs one mass change into a fresh journal, handing the journal `per_call`
// entries at a time (1: one Record per entry).
void Run(benchmark::State& state, int64_t per_call) {
  const int64_t n = state.range(0);
  const std::vector<Entry> detected = MassChange(n, kStageDetected);
  const std::vector<Entry> pending = MassChange(n, kStagePending);
  uint64_t file_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<tavrel::testing::TempDir>();
    auto j = *Open(dir->path() / "recent-activity.json", 20);
    state.ResumeTiming();
    for (int64_t i = 0; i < n; i += per_call) {
      const size_t len = static_cast<size_t>(std::min(per_call, n - i));
      if (per_call == 1) {
        if (!j->Record(detected[i]) || !j->Record(pending[i])) state.SkipWithError("record failed");
      } else {
        for (const base::Status& st : j->RecordBatch(std::span(detected).subspan(i, len))) {
          if (!st) state.SkipWithError("record failed");
        }
        for (const base::Status& st : j->RecordBatch(std::span(pending).subspan(i, len))) {
          if (!st) state.SkipWithError("record failed");
        }
      }
    }
    state.PauseTiming();
    file_bytes = std::filesystem::file_size(dir->path() / "recent-activity.json");
    j.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
  state.counters["events"] = static_cast<double>(n);
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
}

// One Record per event, as the publication service journals each event.
void BM_RecordEach(benchmark::State& state) { Run(state, 1); }
BENCHMARK(BM_RecordEach)->Arg(1000)->Arg(2000)->Arg(4000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// One batch per intake group of 64 events.
void BM_RecordBatchOf64(benchmark::State& state) { Run(state, 64); }
BENCHMARK(BM_RecordBatchOf64)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Complexity(benchmark::oNSquared)
    ->Unit(benchmark::kMillisecond);

// The whole scan's events in one batch per stage.
void BM_RecordBatchWholeScan(benchmark::State& state) { Run(state, state.range(0)); }
BENCHMARK(BM_RecordBatchWholeScan)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::activity

BENCHMARK_MAIN();
