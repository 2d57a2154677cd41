// snapshot_bench.cpp: the bridge's change pipeline for a thousand
// repositories (change handling, projection, the page's JSON text) beside a
// plain dump of the same Snapshot's JSON, already built.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cmd/tavrel-gui/fixtures/fixture_views.hpp"
#include "cmd/tavrel-gui/gui_service.hpp"

namespace tavrel::gui {
namespace {

// The shell's end: the event's data as the text a page is handed.
class TextEmitter final : public SnapshotEmitter {
 public:
  bool Emit(std::string_view, const base::json::Value& data) override {
    text_ = base::json::Encode(data);
    benchmark::DoNotOptimize(text_.data());
    return false;
  }
  std::string text_;
};

void BM_ChangePipelineOfAThousandRepositories(benchmark::State& bench) {
  auto view = std::make_shared<const app::ViewModel>(fixtures::ManyRepositories(1000, 4));
  auto service = NewGUIServiceWithProjection(
      ipcclient::Client{.socket_path = std::filesystem::temp_directory_path() / "tavrel-bench-none.sock"});
  TextEmitter page;
  service->AttachEmitter(&page);
  uint64_t revision = 0;
  for (auto _ : bench) {
    service->OnChange(view);
    // The page acknowledges at once, so that every change is emitted.
    service->AcknowledgeSnapshot(++revision);
  }
  bench.counters["bytes"] = static_cast<double>(page.text_.size());
}
BENCHMARK(BM_ChangePipelineOfAThousandRepositories)->Unit(benchmark::kMillisecond);

// The pipeline's two parts on their own: the projection, and the JSON tree.
void BM_ProjectionOfAThousandRepositories(benchmark::State& bench) {
  app::ViewModel view = fixtures::ManyRepositories(1000, 4);
  for (auto _ : bench) {
    Snapshot s = ProjectViewModelAt(fixtures::FixtureNow(), {}, view);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ProjectionOfAThousandRepositories)->Unit(benchmark::kMillisecond);

void BM_JSONTreeOfTheSameSnapshot(benchmark::State& bench) {
  app::ViewModel view = fixtures::ManyRepositories(1000, 4);
  Snapshot s = fixtures::FixtureSnapshot(&view);
  for (auto _ : bench) {
    base::json::Value v = s.ToJson();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_JSONTreeOfTheSameSnapshot)->Unit(benchmark::kMillisecond);

void BM_PlainDumpOfTheSameSnapshot(benchmark::State& bench) {
  app::ViewModel view = fixtures::ManyRepositories(1000, 4);
  base::json::Value json = fixtures::FixtureSnapshot(&view).ToJson();
  std::string text;
  for (auto _ : bench) {
    text = json.dump();
    benchmark::DoNotOptimize(text.data());
  }
  bench.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PlainDumpOfTheSameSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::gui
