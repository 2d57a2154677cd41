// reservation_bench.cpp: what the batch digests cost beside the encoding and
// the hashing they are made of. A page's versions are recomputed for every
// entry the client reuses from its cache, and the scope once per batch read
// over the whole client view.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/reservation/v1/codec.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1 {
namespace {

const std::string kBenchScope(64, 'e');

std::string Id(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// An active v3 result with 64 locks and 256 owned paths.
Result BigResult(int n) {
  Result r;
  r.Schema = std::string(kSchemaV3);
  r.RepoID = Id(n);
  r.RepositoryState = "active";
  r.Reservations.emplace();
  for (int i = 0; i < 64; ++i) {
    r.Reservations->push_back({.OwnerRealmID = Id(9000),
                               .Path = base::Sprintf("projects/2026/plan-%d.docx", i),
                               .Token = base::Sprintf("opaquelocktoken:%s", Id(i)),
                               .OwnerID = "ann",
                               .Comment = "tavrel.edit-passport/v1 {\"holder\":\"ann & bob\"}",
                               .CreatedAt = "2026-03-01T10:00:00Z"});
  }
  pathownership::Snapshot s{.RepositoryUUID = Id(8000), .Revision = 1000};
  s.Entries.emplace();
  for (int i = 0; i < 256; ++i) {
    s.Entries->push_back(
        {.Path = base::Sprintf("projects/2026/file-%d.txt", i),
         .Object = {.ID = std::string(64, 'a'), .CreatedRevision = 1 + i, .FirstCommitter = "ann", .Kind = "file"},
         .OwnerRealmID = Id(9000)});
  }
  r.PathOwnership = std::move(s);
  r.AsOf = base::ParseRFC3339("2026-03-01T10:00:00.25+01:00").value();
  r.Generation = "g-1";
  return r;
}

std::vector<Result> FullPage() {
  std::vector<Result> page;
  for (size_t i = 0; i < BatchSize; ++i) page.push_back(BigResult(static_cast<int>(i) + 1));
  return page;
}

std::string VersionText(const Result& r) {
  Result content = r;
  content.AsOf.reset();
  content.Generation.clear();
  return "{\"Scope\":\"" + kBenchScope + "\",\"Result\":" + Encode(content) + "}";
}

void BM_BatchVersionPage(benchmark::State& state) {
  const std::vector<Result> page = FullPage();
  for (auto _ : state) {
    for (const Result& r : page) benchmark::DoNotOptimize(BatchVersion(kBenchScope, r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(VersionText(page[0]).size()) *
                          static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_BatchVersionPage);

// The canonical encoding alone, and the shared encoder without the short
// control escapes, of the same results.
void BM_EncodePage(benchmark::State& state) {
  const std::vector<Result> page = FullPage();
  for (auto _ : state) {
    for (const Result& r : page) benchmark::DoNotOptimize(Encode(r));
  }
}
BENCHMARK(BM_EncodePage);

void BM_SharedEncoderPage(benchmark::State& state) {
  const std::vector<Result> page = FullPage();
  for (auto _ : state) {
    for (const Result& r : page) benchmark::DoNotOptimize(base::json::Encode(codec::ToJSON(r)));
  }
}
BENCHMARK(BM_SharedEncoderPage);

void BM_Sha256Page(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const Result& r : FullPage()) texts.push_back(VersionText(r));
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(base::Sha256Hex(t));
  }
}
BENCHMARK(BM_Sha256Page);

clientview::View BigView() {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Home server";
  v.ClientID = Id(7000);
  v.RealmID = Id(9000);
  v.Generation = 12;
  v.GeneratedAt = base::ParseRFC3339("2026-03-01T08:00:00+01:00").value();
  v.ClientRole = "normal";
  for (int i = 1; i <= static_cast<int>(BatchMaxRepositories); ++i) {
    v.Repositories.push_back({.RepoID = Id(i),
                              .DisplayName = base::Sprintf("Project %d <shared>", i),
                              .URL = base::Sprintf("svn+ssh://_tavrel-client@example.net/repos/%d", i),
                              .Access = "rw",
                              .State = "active",
                              .OwnerRealmID = Id(9000),
                              .MetadataDigest = std::string(64, 'd')});
  }
  return v;
}

void BM_BatchScope4096(benchmark::State& state) {
  const clientview::View v = BigView();
  for (auto _ : state) benchmark::DoNotOptimize(BatchScope("srv-home", v).value());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(clientview::Encode(v, clientview::Layout::kCompact).value().size()));
}
BENCHMARK(BM_BatchScope4096)->Unit(benchmark::kMillisecond);

void BM_ViewEncode4096(benchmark::State& state) {
  const clientview::View v = BigView();
  for (auto _ : state) benchmark::DoNotOptimize(clientview::Encode(v, clientview::Layout::kCompact).value());
}
BENCHMARK(BM_ViewEncode4096)->Unit(benchmark::kMillisecond);

void BM_Sha256View4096(benchmark::State& state) {
  const std::string text =
      "{\"Server\":\"srv-home\",\"View\":" + clientview::Encode(BigView(), clientview::Layout::kCompact).value() + "}";
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256Hex(text));
}
BENCHMARK(BM_Sha256View4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::reservation::v1

BENCHMARK_MAIN();
