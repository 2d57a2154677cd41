// anchortree_bench.cpp: what the anchor tree file and its changes cost at
// the inventory limit, beside plain nlohmann parsing and dumping of the
// same bytes.
//
// A tree of 250,000 entries (the budget's limit): 12,500 folders three
// levels deep holding the files, in walk order, with remote identities.
// Save is the guarded save by rename of the daemon, load its strict load
// (pinned open, size cap, unknown and repeated members refused, binding
// check, node validation); the baselines parse and dump the same document
// with nlohmann alone. The changes compare two such trees that differ in
// one file in a hundred (changed, removed or added).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/testing/bench_tree.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/anchortree/tree_file.hpp"

namespace tavrel::anchortree::detail {
namespace {

namespace fs = std::filesystem;

std::vector<AnchorRemoteNode> Tree(int64_t entries, int64_t revision) {
  std::vector<AnchorRemoteNode> nodes;
  nodes.reserve(static_cast<size_t>(entries));
  const int64_t folders = std::max<int64_t>(entries / 20, 3);
  const std::vector<std::string> dirs = ::tavrel::testing::BenchFolders(folders);
  for (const auto& d : dirs) nodes.push_back({d, "dir", -1, *AnchorRemoteIdentity(d, revision, 0)});
  for (int64_t i = 0; static_cast<int64_t>(nodes.size()) < entries; ++i) {
    const std::string path = dirs[static_cast<size_t>(i % folders)] + "/file-" + std::to_string(i) + ".bin";
    nodes.push_back({path, "file", 1000 + i, *AnchorRemoteIdentity(path, revision, 1000 + i)});
  }
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return AnchorWalkBefore(a.Path, b.Path); });
  return nodes;
}

struct Anchor {
  tavrel::testing::TempDir dir;
  winlayer::cloudfiles::Platform platform{dir / "no-service.sock"};
  localrepo::Record record;
  AnchorRemoteTree tree;

  explicit Anchor(int64_t entries) {
    fs::create_directories(dir / "anchor" / ".tavrel");
    record.OperationID = "op-bench";
    record.RepoURL = "svn+ssh://_tavrel-client@127.0.0.1/docs";
    record.LocalPath = (dir / "anchor").string();
    auto g = anchorguard::GuardAnchorReleaseDirectories(platform, record.LocalPath, record.LocalPath);
    tree = {"", std::string(kTreeSchema), record.OperationID, record.RepoURL, g->back().info.ID(), 7, Tree(entries, 7)};
  }
};

void BM_Save(benchmark::State& state) {
  Anchor a(state.range(0));
  for (auto _ : state) {
    if (auto st = SaveAnchorRemoteTree(a.platform, a.record, a.tree); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(AnchorTreeFilePath(a.record)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Load(benchmark::State& state) {
  Anchor a(state.range(0));
  if (auto st = SaveAnchorRemoteTree(a.platform, a.record, a.tree); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto t = LoadAnchorRemoteTree(a.platform, a.tree.Root, a.record);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->Nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The baselines: the same bytes through nlohmann alone.
void BM_PlainParse(benchmark::State& state) {
  Anchor a(state.range(0));
  const std::string bytes = *EncodeAnchorRemoteTree(a.tree);
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainDump(benchmark::State& state) {
  Anchor a(state.range(0));
  const nlohmann::json v = nlohmann::json::parse(*EncodeAnchorRemoteTree(a.tree));
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Changes(benchmark::State& state) {
  const std::vector<AnchorRemoteNode> baseline = Tree(state.range(0), 7);
  std::vector<AnchorRemoteNode> target;
  target.reserve(baseline.size());
  for (size_t i = 0; i < baseline.size(); ++i) {
    AnchorRemoteNode n = baseline[i];
    if (n.Kind == "file" && i % 300 == 1) continue;  // removed
    if (n.Kind == "file" && i % 300 == 2) n.Identity = *AnchorRemoteIdentity(n.Path, 8, ++n.Size);
    target.push_back(std::move(n));
    if (baseline[i].Kind == "file" && i % 300 == 3) {
      const std::string path = baseline[i].Path + ".new";
      target.push_back({path, "file", 1, *AnchorRemoteIdentity(path, 8, 1)});
    }
  }
  size_t changes = 0;
  for (auto _ : state) {
    auto c = AnchorTreeChanges(baseline, target);
    changes = c.size();
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Save)->Arg(1000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(1000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->Arg(1000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDump)->Arg(1000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Changes)->Arg(1000)->Arg(250000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::anchortree::detail

BENCHMARK_MAIN();
