// client_bench.cpp: the runner's cost per helper call beside the bare cost of
// spawning the same process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/base/process.hpp"
#include "pkg/client/exec_client.hpp"

namespace {

using namespace tavrel;

std::string HelperPath() {
  if (const char* p = std::getenv("TAVREL_BENCH_HELPER")) return p;
#ifdef TAVREL_SVN_PATH
  return TAVREL_SVN_PATH;
#else
  return "";
#endif
}

// Spawn, collect, decode and check one "--version" receipt.
void BM_RunnerVersion(benchmark::State& state) {
  client::FeatureCache cache;
  client::ProcessBudget budget;
  client::Options o;
  o.NativeSVNPath = HelperPath();
  client::ExecClient c(o, &cache, &budget);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = c.NativeCommandInput(ctx, {}, std::chrono::seconds(30), std::nullopt, {"--version"});
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunnerVersion)->Unit(benchmark::kMicrosecond);

// The same process through base::Run alone.
void BM_SpawnOnly(benchmark::State& state) {
  base::ProcessSpec spec;
  spec.program = HelperPath();
  spec.args = {"--version"};
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    base::RunResult r = base::Run(ctx, spec);
    if (!r.Check()) state.SkipWithError("spawn failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SpawnOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
