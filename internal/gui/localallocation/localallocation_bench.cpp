// localallocation_bench.cpp: the meter's cost over 100,000 files in 1,000
// folders: the CPU time of one unpaced round beside a bare statx walk of the
// same tree (interleaved, medians), and the CPU share of the paced task over
// five seconds of its real pace.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/gui/localallocation/localallocation.hpp"
#include "internal/gui/localallocation/rounds.hpp"
#include "internal/testing/bare_walk.hpp"
#include "internal/testing/bench_tree.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::localallocation {
namespace {

using namespace std::chrono_literals;

// With 100 files in each, this gives the 100,000 files of the benchmark.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 7;

// A reading means something only as the difference between two calls on the same clock.
double cpuSeconds(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes a copy because it sorts. The list must not be empty; of 7 runs it returns index 3, the
// true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void makeTree(const std::filesystem::path& root) {
  for (const std::string& dir : testing::BenchFolders(kFolders)) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      // Sizes vary with f but repeat in each folder: file 0 has 200 bytes, file 92 has 200 + 8924
      // = 9124, and file 93 wraps round to 221.
      testing::WriteFile(root / dir / ("file-" + std::to_string(f) + ".txt"),
                         std::string(static_cast<size_t>(200 + (f * 97) % 9000), 'x'));
    }
  }
}

// One round of a fresh meter with no pacing and no cache: a full walk.
int64_t unpacedRound(const std::filesystem::path& root) {
  // A new Manager for each call, so there is no earlier record whose readings could be reused and
  // the walk is a full one.
  Manager m(ManagerOptions{.CachePath = {}, .Clock = nullptr, .Probe = nullptr, .Bounds = {.Pace = 0ns}});
  Rounds rounds(m, nullptr);
  m.Update({Root{.Server = "s", .Repo = "r", .Path = root.string(), .Hints = {}}}, false);
  rounds.Round(base::Context::Background());
  return m.Values().at("s").Bytes;
}

double pacedShare(const std::filesystem::path& root, std::chrono::seconds window) {
  Manager m(ManagerOptions{.CachePath = {}, .Clock = nullptr, .Probe = nullptr, .Bounds = {}});
  // Given before Run starts, so the first round already has the root.
  m.Update({Root{.Server = "s", .Repo = "r", .Path = root.string(), .Hints = {}}}, false);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  runtime::Lifetime life;
  // The process clock, because Run works on a task of its own and the calling thread's clock would
  // miss it.
  const double before = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  runtime::Go(runtime::WithLifetime(ctx, &life), "paced meter", [&m, ctx = ctx] { m.Run(ctx, nullptr); });
  base::IgnoreError(base::Context::Background().Sleep(window), "the window is the measurement");
  cancel();
  // Run uses m by reference, so its task must have ended before this function returns.
  life.Wait();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - before) / wall;
}

int run() {
  if (testing::SanitizedBuild()) std::printf("warning: sanitized build, figures are not meaningful\n");
  testing::TempDir tmp;
  const std::filesystem::path root = tmp / "tree";
  makeTree(root);
  // This walk and the round after it both read the whole tree before anything is timed, so neither
  // side pays for the first visit alone.
  const size_t entries = testing::BareWalk(root.c_str());
  const int64_t bytes = unpacedRound(root);
  std::printf("tree: %zu entries, %lld bytes allocated; load %s\n", entries, static_cast<long long>(bytes),
              testing::LoadAverage().c_str());
  std::vector<double> bare, meter;
  // The two walks alternate, so a drift in the machine's load falls on both. The thread clock
  // suffices here because both run on this thread.
  for (int i = 0; i < kRuns; ++i) {
    double t = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    testing::BareWalk(root.c_str());
    bare.push_back(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t);
    t = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    unpacedRound(root);
    meter.push_back(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t);
  }
  const double b = median(bare), m = median(meter);
  std::printf("unpaced round: %.1f ms CPU; bare statx walk: %.1f ms CPU; ratio %.2fx (medians of %d, interleaved)\n",
              m * 1e3, b * 1e3, m / b, kRuns);
  const double share = pacedShare(root, 5s);
  std::printf("paced: %.2f %% of one core over 5 s\n", share * 100);
  return 0;
}

}  // namespace
}  // namespace tavrel::localallocation

int main() { return tavrel::localallocation::run(); }
