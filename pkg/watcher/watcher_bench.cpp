// watcher_bench.cpp: one full scan cycle over a large generated tree, beside two plain walks (nftw with
// a statx of each path, and one statx per entry through its open folder),
// and the first baseline of a smaller one.
//
// The tree: 100,000 files of 64 bytes in 5,000 folders (50 top folders of
// 99 subfolders each, 20 files per folder). The baseline tree: 10,000 files
// of 64 bytes in 500 folders and a wc.db written after them, as a checkout
// leaves them. The scanner runs as the daemon configures it (digests on,
// identities on).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/testing/bare_walk.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"
#include "pkg/watcher/scanner_impl.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::watcher {

class ScannerTestPeer {
 public:
  static detail::ScannerImpl& Impl(Scanner& s) { return *s.impl_; }
};

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 50;
constexpr int kSub = 99;  // 50 + 50 * 99 = 5,000 folders
constexpr int kFiles = 100'000;

Options DaemonOptions(const fs::path& wc, const std::shared_ptr<base::FakeClock>& clock) {
  Options o;
  o.WC = wc;
  o.StatePath = wc / ".tavrel" / "state" / "manifest.json";
  o.UseMD5 = true;
  o.RequireSVNMetadata = true;
  o.RequireRenameIdentity = true;
  o.DeletedDebounce = std::chrono::minutes(5);
  o.Clock = clock;
  return o;
}

void WriteSmall(const fs::path& p) {
  static const std::string content(64, 'x');
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
}

struct Tree {
  testing::TempDir tmp;
  fs::path wc;
  std::vector<fs::path> files;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<Scanner> scanner;

  Tree() : wc(tmp.path() / "wc") {
    fs::create_directories(wc / ".svn");
    fs::create_directories(wc / ".tavrel" / "state");
    std::vector<fs::path> dirs;
    for (int t = 0; t < kTop; ++t) {
      const fs::path top = wc / ("top" + std::to_string(t));
      fs::create_directories(top);
      dirs.push_back(top);
      for (int s = 0; s < kSub; ++s) {
        dirs.push_back(top / ("sub" + std::to_string(s)));
        fs::create_directories(dirs.back());
      }
    }
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(dirs[static_cast<size_t>(i) % dirs.size()] / ("file" + std::to_string(i) + ".dat"));
      WriteSmall(files.back());
    }
    scanner = *NewScanner(DaemonOptions(wc, clock));
    RunCycle();  // baseline
  }

  size_t RunCycle() {
    EventQueue q(1 << 20);
    ScannerTestPeer::Impl(*scanner).ScanCycle(base::Context::Background(clock), q);
    return q.Size();
  }
};

Tree& SharedTree() {
  // Built once for all benchmarks, and removed at exit: a tree of 100,000
  // files left in the temporary folder by every run adds up.
  static Tree tree;
  return tree;
}

// The daemon walks each copy once per scan period, long after its last walk
// and with other copies walked in between: what a cycle meets of its index
// and of the file system's records has left the processor's caches. Arg 1
// runs each cycle so, after a pass over a buffer larger than those caches.
void EvictCaches() {
  static std::vector<char> spill(128u << 20);
  for (size_t i = 0; i < spill.size(); i += 64) spill[i] = static_cast<char>(spill[i] + 1);
  benchmark::DoNotOptimize(spill.data());
}

// The thread's own processor time (user, system) in milliseconds: on a
// shared machine the wall time of a walk varies by a third from run to run,
// while the user time is nearly all the scanner's own work.
std::pair<double, double> ThreadTimes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  auto ms = [](const struct timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + tv.tv_usec / 1e3; };
  return {ms(ru.ru_utime), ms(ru.ru_stime)};
}

// Runs body once per iteration, after a pass over the spill buffer when the
// argument is 1, and counts its mean user and system time.
template <typename Body>
void TimedWalks(benchmark::State& state, Body&& body) {
  double user = 0, sys = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      EvictCaches();
      state.ResumeTiming();
    }
    const auto [u0, s0] = ThreadTimes();
    body();
    const auto [u1, s1] = ThreadTimes();
    user += u1 - u0;
    sys += s1 - s0;
  }
  state.counters["user_ms"] = user / static_cast<double>(state.iterations());
  state.counters["sys_ms"] = sys / static_cast<double>(state.iterations());
}

void BM_ScanCycleUnchanged(benchmark::State& state) {
  Tree& t = SharedTree();
  size_t events = 0;
  TimedWalks(state, [&] { events += t.RunCycle(); });
  state.counters["events"] = static_cast<double>(events);
  state.counters["md5_done"] = ScannerTestPeer::Impl(*t.scanner).last_counters.md5_done;
}
BENCHMARK(BM_ScanCycleUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanCycleOnePercentModified(benchmark::State& state) {
  Tree& t = SharedTree();
  static int64_t round = 0;  // never repeats a round across runs of the benchmark
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // 1,000 files get new content and a new time.
    for (size_t i = static_cast<size_t>(round) % 100; i < t.files.size(); i += 100) {
      const std::string content = "changed " + std::to_string(round);
      int fd = ::open(t.files[i].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) std::abort();
      struct timespec ts[2] = {{1'600'000'000 + round, 0}, {1'600'000'000 + round, 0}};
      ::futimens(fd, ts);
      ::close(fd);
    }
    state.ResumeTiming();
    events += t.RunCycle();
  }
  state.counters["events_per_cycle"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["md5_done"] = ScannerTestPeer::Impl(*t.scanner).last_counters.md5_done;
}
BENCHMARK(BM_ScanCycleOnePercentModified)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new scanner without a manifest and its first cycle, the baseline.
void BM_BaselineTenThousandFiles(benchmark::State& state) {
  static testing::TempDir tmp;
  const fs::path wc = tmp.path() / "wc";
  if (!fs::exists(wc)) {
    fs::create_directories(wc / ".svn");
    fs::create_directories(wc / ".tavrel" / "state");
    for (int d = 0; d < 500; ++d) {
      const fs::path dir = wc / ("dir" + std::to_string(d / 20)) / ("sub" + std::to_string(d % 20));
      fs::create_directories(dir);
      for (int f = 0; f < 20; ++f) WriteSmall(dir / ("file" + std::to_string(f) + ".dat"));
    }
    WriteSmall(wc / ".svn" / "wc.db");
  }
  auto clock = std::make_shared<base::FakeClock>();
  size_t entries = 0;
  int md5_done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(wc / ".tavrel" / "state" / "manifest.json");
    state.ResumeTiming();
    std::shared_ptr<Scanner> s = *NewScanner(DaemonOptions(wc, clock));
    EventQueue q(1 << 20);
    ScannerTestPeer::Impl(*s).ScanCycle(base::Context::Background(clock), q);
    md5_done = ScannerTestPeer::Impl(*s).last_counters.md5_done;
    std::lock_guard lock(ScannerTestPeer::Impl(*s).mu);
    entries = ScannerTestPeer::Impl(*s).cur.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["md5_done"] = md5_done;
}
BENCHMARK(BM_BaselineTenThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// A publication of one file acknowledged into the manifest of the large
// tree: the manifest as the scanner writes it (arg 0), and the same entries
// written compactly (arg 1), which the JSON parser has to read.
void BM_AcknowledgeOneFile(benchmark::State& state) {
  Tree& t = SharedTree();
  const fs::path manifest = ScannerTestPeer::Impl(*t.scanner).state_path;
  const std::string rel = fs::relative(t.files.front(), t.wc).string();
  std::string compact;
  if (state.range(0) == 1) {
    base::Result<std::string> bytes = base::ReadFileLimited(manifest, SIZE_MAX);
    base::Result<base::json::Value> v = bytes ? base::json::Decode(*bytes, {.max_bytes = SIZE_MAX})
                                              : base::Result<base::json::Value>(base::Fail(bytes.error()));
    if (!v) std::abort();
    compact = base::json::Encode(*v);
  }
  for (auto _ : state) {
    if (!compact.empty()) {
      state.PauseTiming();
      if (!base::WriteFileAtomic(manifest, compact, {})) std::abort();
      state.ResumeTiming();
    }
    base::Result<PublicationSnapshot> snap = t.scanner->CapturePublication({rel});
    if (!snap || !t.scanner->AcknowledgePublication(&*snap)) std::abort();
  }
}
BENCHMARK(BM_AcknowledgeOneFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The checkpoint's work on the large tree: the manifest's bytes made from
// the index (arg 0), and the whole checkpoint, those bytes written as the
// scanner writes its manifest (arg 1).
void BM_ManifestOfTheLargeTree(benchmark::State& state) {
  Tree& t = SharedTree();
  detail::ScannerImpl& s = ScannerTestPeer::Impl(*t.scanner);
  size_t bytes = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      const std::string text = detail::ManifestBytes(s.cur);
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    } else if (!t.scanner->SaveState(s.state_path)) {
      std::abort();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ManifestOfTheLargeTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a walk of an unchanged tree asks of its index, without the file
// system: each known path looked up in the order the walk meets it (a
// folder's children right after it), its entry compared and marked met.
// The index against the ordered map of paths it replaced (arg 1: after a
// pass over a buffer larger than the caches, as a daemon's walk meets it).
std::vector<std::string> WalkOrderPaths() {
  // Each folder's names in byte order, as the walk reads them.
  auto sorted = [](const std::string& stem, int n, const std::string& ext) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(stem + std::to_string(i) + ext);
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> out;
  for (const std::string& top : sorted("top", kTop, "")) {
    out.push_back(top);
    for (const std::string& sub : sorted("sub", kSub, "")) {
      out.push_back(top + "/" + sub);
      for (const std::string& f : sorted("file", kFiles / (kTop * (kSub + 1)), ".dat")) {
        out.push_back(top + "/" + sub + "/" + f);
      }
    }
  }
  return out;
}

template <typename Map>
void BM_IndexPass(benchmark::State& state) {
  const std::vector<std::string> paths = WalkOrderPaths();
  Map idx;
  for (const std::string& p : paths) idx.try_emplace(p, detail::Meta{.MtimeSec = 1'600'000'000, .Size = 64});
  uint32_t mark = 0;
  size_t met = 0;
  TimedWalks(state, [&] {
    ++mark;
    met = 0;
    if constexpr (std::is_same_v<Map, detail::Index>) {
      size_t hint = 0;
      for (const std::string& p : paths) {
        detail::Meta* m = idx.Lookup(p, hint);
        if (m == nullptr || m->WalkMark == mark) continue;
        if (m->Size == 64 && m->MtimeSec == 1'600'000'000) ++met;
        m->WalkMark = mark;
      }
    } else {
      auto next = idx.begin();
      for (const std::string& p : paths) {
        auto it = next != idx.end() && next->first == p ? next : idx.find(p);
        if (it == idx.end()) continue;
        next = std::next(it);
        if (it->second.WalkMark == mark) continue;
        if (it->second.Size == 64 && it->second.MtimeSec == 1'600'000'000) ++met;
        it->second.WalkMark = mark;
      }
    }
  });
  state.counters["met"] = static_cast<double>(met);
}
BENCHMARK_TEMPLATE(BM_IndexPass, std::map<std::string, detail::Meta>)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_IndexPass, detail::Index)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t g_entries = 0;
int Visit(const char* path, const struct stat*, int, struct FTW*) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) ++g_entries;
  return 0;
}

void BM_PlainNftwStatxWalk(benchmark::State& state) {
  Tree& t = SharedTree();
  for (auto _ : state) {
    g_entries = 0;
    ::nftw(t.wc.c_str(), Visit, 64, FTW_PHYS);
  }
  state.counters["entries"] = static_cast<double>(g_entries);
}
BENCHMARK(BM_PlainNftwStatxWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tighter baseline: one statx per entry through its open folder, as the
// daemon's own cost benchmark holds the running daemon against.
void BM_PlainOpenatStatxWalk(benchmark::State& state) {
  Tree& t = SharedTree();
  size_t entries = 0;
  TimedWalks(state, [&] { entries = testing::BareWalk(t.wc.c_str()); });
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_PlainOpenatStatxWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrel::watcher

BENCHMARK_MAIN();
