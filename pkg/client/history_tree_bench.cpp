// history_tree_bench.cpp: walking the plan of a tree at the inventory limit
// (250,000 lines), beside the same walk that decodes each line into a whole
// JSON value and looks its members up, as the walk once did.
//
// The plan holds 12,500 folders one to three levels deep and the files spread
// over them, one JSON object a line, as the helper's listing writes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testing/bench_tree.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/history_tree.hpp"

namespace tavrel::client {
namespace {

constexpr int64_t kEntries = 250000;

struct Plan {
  tavrel::testing::TempDir dir;
  std::string file = (dir / "plan.jsonl").string();

  Plan() {
    const int64_t folders = kEntries / 20;
    const std::vector<std::string> dirs = ::tavrel::testing::BenchFolders(folders);
    std::string text;
    for (const std::string& d : dirs) text += "{\"path\":\"" + d + "\",\"kind\":\"dir\",\"size\":null}\n";
    for (int64_t i = 0; i < kEntries - folders; ++i) {
      text += "{\"path\":\"" + dirs[static_cast<size_t>(i % folders)] + "/file-" + std::to_string(i) +
              ".bin\",\"kind\":\"file\",\"size\":" + std::to_string(1000 + i) + "}\n";
    }
    std::ofstream(file, std::ios::binary) << text;
  }
};

const Plan& SharedPlan() {
  static const Plan plan;
  return plan;
}

// The path rule of the walk, so that both roads check the same things.
bool SafePath(std::string_view p) {
  if (p.empty() || !base::ValidUTF8(p) || p.front() == '/') return false;
  for (unsigned char ch : p) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    if (s.empty() || s == "." || s == "..") return false;
    i = j + 1;
  }
  return true;
}

// One line decoded into a whole value, its members found in it.
base::Result<HistoryTreeNode> DecodedNode(const std::string& line) {
  base::json::DecodeOptions o;
  o.max_bytes = kHistoryPlanMaxLine;
  o.reject_duplicate_keys = true;
  auto v = base::json::Decode(line, o);
  if (v && !v->is_object()) v = base::Fail("json: plan line is not an object");
  if (!v) return base::Fail(base::Errorf("native SVN: invalid plan line: %w", v.error()));
  auto find = [&](const char* key) -> const base::json::Value* {
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  const base::json::Value* path = find("path");
  if (path == nullptr || !path->is_string() || !SafePath(path->get<std::string>())) {
    return base::Fail(base::Errorf("native SVN: unsafe plan path %q", line));
  }
  HistoryTreeNode node;
  node.Path = path->get<std::string>();
  const base::json::Value* kind = find("kind");
  const base::json::Value* size = find("size");
  const bool has_size = size != nullptr && !size->is_null();
  std::string k = kind && kind->is_string() ? kind->get<std::string>() : std::string();
  if (k == "dir" && !has_size) {
    node.Kind = "dir";
    return node;
  }
  if (k == "file" && has_size && size->is_number_integer() && size->get<int64_t>() >= 0) {
    node.Kind = "file";
    node.Size = size->get<int64_t>();
    return node;
  }
  return base::Fail(base::Errorf("native SVN: plan entry %q has kind %q and size %v", node.Path, k,
                                 has_size ? size->dump() : "<nil>"));
}

void BM_PlanWalkDecodingEachLine(benchmark::State& state) {
  const Plan& plan = SharedPlan();
  for (auto _ : state) {
    std::ifstream in(plan.file, std::ios::binary);
    std::string line;
    int64_t bytes = 0, nodes = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto n = DecodedNode(line);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
      bytes += n->Size;
      ++nodes;
    }
    if (nodes != kEntries) state.SkipWithError("short walk");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PlanWalkDecodingEachLine)->Unit(benchmark::kMillisecond);

void BM_PlanWalk(benchmark::State& state) {
  const Plan& plan = SharedPlan();
  for (auto _ : state) {
    int64_t bytes = 0, nodes = 0;
    base::Status st = EachHistoryTreeNode(plan.file, [&](const HistoryTreeNode& n) {
      bytes += n.Size;
      ++nodes;
      return base::Ok();
    });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (nodes != kEntries) state.SkipWithError("short walk");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PlanWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::client

BENCHMARK_MAIN();
