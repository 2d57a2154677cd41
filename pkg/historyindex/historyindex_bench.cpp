// historyindex_bench.cpp: what a density question costs on a large index.
//
// The index holds 100,000 revisions, one every 10 minutes (almost two years),
// each changing 1 to 8 paths out of a working set of 20,000, every 25th an
// announcement: the file a busy repository's first indexing leaves. Each
// question reads the whole file, so its cost grows with the revisions; the
// widths are the narrowest and widest the client asks for, and the bucket
// limit the command sets (5000) applies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/historyindex/index.hpp"
#include "pkg/historyindex/test_support.hpp"

namespace tavrel::historyindex {
namespace {

constexpr int64_t kRevisions = 100'000;

Commit Busy(int64_t rev) {
  Commit c;
  c.Revision = rev;
  c.Date = base::FormatRFC3339(base::WallTime(std::chrono::seconds(1'700'000'000 + rev * 600)));
  c.Shout = rev % 25 == 0;
  const int64_t n = 1 + (rev * 7919) % 8;
  for (int64_t i = 0; i < n; ++i) {
    c.Paths.push_back("trunk/src/module-" + std::to_string((rev + i * 131) % 200) + "/file-" +
                      std::to_string((rev * 31 + i) % 100) + ".cpp");
  }
  return c;
}

struct Fixture {
  tavrel::testing::TempDir dir;
  std::unique_ptr<Index> index;
  int64_t file_bytes = 0;
};

Fixture& Indexed() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->index = std::make_unique<Index>(fx->dir.path(), 1000);
    testsupport::FakeSource src(kRevisions);
    src.SetCommit(Busy);
    Extension x = fx->index->Extend(base::Context::Background(), testsupport::kKey, src, 1000);
    if (!x.Err || x.Indexed != kRevisions) std::abort();
    fx->file_bytes =
        static_cast<int64_t>(std::filesystem::file_size(fx->dir / (std::string(testsupport::kKey) + ".ndjson")));
    return fx;
  }();
  return *f;
}

void BM_Aggregate(benchmark::State& state) {
  Fixture& f = Indexed();
  const Query q{.BucketSeconds = state.range(0) * 3600, .OffsetSeconds = 7200, .Limit = 5000};
  int64_t buckets = 0;
  for (auto _ : state) {
    base::Result<Result> r = f.index->Aggregate(testsupport::kKey, q);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    buckets = static_cast<int64_t>(r->Buckets.size());
    benchmark::DoNotOptimize(r->Buckets.data());
  }
  state.counters["buckets"] = static_cast<double>(buckets);
  state.counters["file_MiB"] = static_cast<double>(f.file_bytes) / (1 << 20);
  state.counters["revisions/s"] =
      benchmark::Counter(static_cast<double>(kRevisions * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Aggregate)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::historyindex

BENCHMARK_MAIN();
