// historyexport_bench.cpp: what planning a large export costs.
//
// A tree of 30,000 paths: 1,500 folders three levels deep holding 28,500
// files, one file name in fifty colliding with a sibling by letter case and
// one in a hundred unportable, in the order a listing gives them. Each
// iteration plans the whole tree as the daemon does (case folded, the
// report's name reserved at the top).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/testing/bench_tree.hpp"
#include "pkg/historyexport/plan.hpp"

namespace tavrel::historyexport {
namespace {

std::vector<Node> Tree(int64_t paths) {
  std::vector<Node> nodes;
  nodes.reserve(static_cast<size_t>(paths));
  const int64_t folders = paths / 20;
  const std::vector<std::string> dirs = ::tavrel::testing::BenchFolders(folders);
  for (const std::string& path : dirs) nodes.push_back({path, "dir", -1});
  for (int64_t i = 0; static_cast<int64_t>(nodes.size()) < paths; ++i) {
    // The colliding name lands beside the one it collides with.
    const int64_t at = i % 50 == 1 ? i - 1 : i;
    const std::string& dir = dirs[static_cast<size_t>(at % folders)];
    std::string name = "Report-" + std::to_string(i / 50) + ".docx";
    if (i % 50 == 1) name = "REPORT-" + std::to_string(i / 50) + ".docx";
    if (i % 100 == 3) name = "draft:" + std::to_string(i) + ".txt";
    if (i % 50 != 0 && i % 50 != 1 && i % 100 != 3) name = "file-" + std::to_string(i) + ".bin";
    nodes.push_back({dir + "/" + name, "file", 1000 + i});
  }
  return nodes;
}

void BM_Build(benchmark::State& state) {
  const std::vector<Node> nodes = Tree(state.range(0));
  const Options opts{.FoldCase = true, .Reserved = {"tavrel-export.json"}};
  size_t files = 0, renamed = 0, skipped = 0;
  for (auto _ : state) {
    base::Result<Plan> p = Build(nodes, opts);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    files = p->Files.size();
    renamed = p->Renamed.size();
    skipped = p->Skipped.size();
    benchmark::DoNotOptimize(p->Files.data());
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["renamed"] = static_cast<double>(renamed);
  state.counters["skipped"] = static_cast<double>(skipped);
  state.counters["paths/s"] =
      benchmark::Counter(static_cast<double>(state.range(0) * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Build)->Arg(30'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::historyexport

BENCHMARK_MAIN();
