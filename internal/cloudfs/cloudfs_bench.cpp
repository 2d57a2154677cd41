// cloudfs_bench.cpp: the filter beside the bare folder doing the same work:
// sequential reads of a local 256 MiB file, stat of 100,000 items, the
// readings of 10,000 quiet placeholders' records, `find` of the tree and
// `svn status` of a working copy of 10,000 files, and the
// first `find` and `svn status` right after a mount as interleaved whole
// runs beside the bare folder.
//
// The filter is mounted in this process over one of two folders with the
// same content; each benchmark has a bare and a filter variant (argument 0
// and 1). Runs as root (or where the user may mount FUSE).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/cloudfs/filesystem.hpp"
#include "internal/cloudfs/usn.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::cloudfs::Filesystem;
using tavrel::cloudfs::UsnCounter;

constexpr size_t kBigFile = 256u << 20;
constexpr int kFilesPerFolder = 1000;
// TAVREL_BENCH_ITEMS sets the number of items to stat (default 100,000),
// TAVREL_BENCH_WC_FILES the files of the working copy (default 10,000).
int WcFiles() {
  const char* v = std::getenv("TAVREL_BENCH_WC_FILES");
  return std::max(1, v ? std::atoi(v) : 10000);
}

// Runs a shell command, bounded in time; the benchmark cannot go on
// without it.
void Shell(const std::string& cmd) {
  std::string bounded = "timeout 900 sh -c '" + cmd + "' >/dev/null 2>&1";
  if (std::system(bounded.c_str()) != 0) {
    std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// A working copy of WcFiles() small files in folders of 100, checked out of
// a new repository at repo and committed once.
void CommittedWorkingCopy(const fs::path& repo, const fs::path& wc) {
  Shell("svnadmin create " + repo.string() + " && svn checkout -q file://" + repo.string() + " " + wc.string());
  for (int d = 0; d < (WcFiles() + 99) / 100; d++) {
    fs::path sub = wc / ("p" + std::to_string(d));
    fs::create_directories(sub);
    for (int i = 0; i < 100 && d * 100 + i < WcFiles(); i++) {
      FILE* out = std::fopen((sub / ("file" + std::to_string(i) + ".txt")).c_str(), "w");
      std::fprintf(out, "line %d of %d\n", i, d);
      std::fclose(out);
    }
  }
  Shell("cd " + wc.string() + " && svn add -q --force . && svn commit -q -m files");
}

int Folders() {
  const char* v = std::getenv("TAVREL_BENCH_ITEMS");
  int items = v ? std::atoi(v) : 100000;
  return std::max(1, items / kFilesPerFolder);
}

struct Setup;
Setup& Shared();

struct Setup {
  tavrel::testing::TempDir dir{fs::path("/var/tmp")};
  std::unique_ptr<UsnCounter> usn;
  std::unique_ptr<Filesystem> filter;
  std::string folder[2];

  Setup() {
    for (int which = 0; which < 2; which++) {
      fs::path f = dir / (which == 0 ? "bare" : "root");
      fs::create_directories(f);
      folder[which] = f.string();
      std::string block(1 << 20, 'b');
      FILE* out = std::fopen((f / "big.bin").c_str(), "w");
      for (size_t i = 0; i < kBigFile / block.size(); i++) std::fwrite(block.data(), 1, block.size(), out);
      std::fclose(out);
      for (int d = 0; d < Folders(); d++) {
        fs::path sub = f / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int i = 0; i < kFilesPerFolder; i++) {
          int fd = open((sub / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
          close(fd);
        }
      }
    }
    // One working copy, committed once, then copied into the root before
    // the filter covers it.
    fs::path repo = dir / "repo";
    fs::path wc = fs::path(folder[0]) / "wc";
    CommittedWorkingCopy(repo, wc);
    Shell("cp -a " + wc.string() + " " + folder[1] + "/wc");
    usn = std::move(*UsnCounter::Open(dir / "usn"));
    Remount();
  }

  // A fresh mount knows no item: its first pass looks every one up.
  void Remount() {
    filter.reset();
    tavrel::cloudfs::FilesystemOptions o;
    o.root = folder[1];
    o.usn = usn.get();
    auto m = Filesystem::Mount(o);
    if (!m) {
      std::fprintf(stderr, "mount: %s\n", m.error().Message().c_str());
      std::exit(1);
    }
    filter = std::move(*m);
  }
};

Setup* g_setup = nullptr;

Setup& Shared() {
  if (!g_setup) g_setup = new Setup();
  return *g_setup;
}

// Before each pass of a "first" benchmark the filter is mounted afresh
// (the bare folder's names stay cached, as it just made them).
void FreshMount(benchmark::State& state) {
  if (state.range(0) == 0) return;
  state.PauseTiming();
  Shared().Remount();
  state.ResumeTiming();
}

size_t ReadAll(const std::string& path, std::string& buf) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// Warm: the file was read once before the timed reads (a "first"
// benchmark run in between may have mounted the filter afresh).
void BM_SequentialRead(benchmark::State& state) {
  const std::string path = Shared().folder[state.range(0)] + "/big.bin";
  std::string buf(1 << 20, '\0');
  ReadAll(path, buf);
  for (auto _ : state) {
    if (ReadAll(path, buf) != kBigFile) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
  state.SetLabel(state.range(0) == 0 ? "bare" : "filter");
}
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first pass has the filter look every item up (the bare folder's
// names are cached already, as it just made them); later passes are
// answered from the kernel's caches, which the filter lets keep names and
// attributes.
void BM_Stat100k(benchmark::State& state) {
  const std::string base = Shared().folder[state.range(0)];
  std::vector<std::string> paths;
  for (int d = 0; d < Folders(); d++) {
    for (int i = 0; i < kFilesPerFolder; i++) {
      paths.push_back(base + "/d" + std::to_string(d) + "/f" + std::to_string(i));
    }
  }
  const bool first = state.range(1) != 0;
  auto pass = [&] {
    struct stat st;
    for (const auto& p : paths) {
      if (lstat(p.c_str(), &st) != 0) state.SkipWithError("stat failed");
    }
  };
  if (!first) pass();  // warm: after one untimed pass
  for (auto _ : state) {
    if (first) FreshMount(state);
    pass();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  state.SetLabel(state.range(0) == 0 ? "bare" : "filter");
}
BENCHMARK(BM_Stat100k)
    ->Name("BM_Stat100k_first")
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Stat100k)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// `svn status` of the whole working copy (every file stat'ed and the
// working copy's database read).
void BM_SvnStatus(benchmark::State& state) {
  const std::string wc = Shared().folder[state.range(0)] + "/wc";
  const std::string cmd = "svn status " + wc + " >/dev/null 2>&1";
  const bool first = state.range(1) != 0;
  if (!first && std::system(cmd.c_str()) != 0) state.SkipWithError("svn status failed");  // warm
  for (auto _ : state) {
    if (first) FreshMount(state);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("svn status failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * WcFiles());
  state.SetLabel(state.range(0) == 0 ? "bare" : "filter");
}
BENCHMARK(BM_SvnStatus)
    ->Name("BM_SvnStatus_first")
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SvnStatus)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kPlaceholders = 10000;

// The placeholders the reading below reads, made once through the filter
// (and as many empty files in the bare folder), once every record has
// settled: only then does the filter keep what it reads of it.
std::vector<std::string> QuietItems(int which) {
  static bool made = false;
  Setup& s = Shared();
  if (!made) {
    fs::create_directories(fs::path(s.folder[0]) / "ph");
    fs::create_directories(fs::path(s.folder[1]) / "ph");
    std::vector<tavrel::cloudfs::PlaceholderItem> items;
    for (int i = 0; i < kPlaceholders; i++) {
      const std::string name = "p" + std::to_string(i);
      items.push_back({.name = name,
                       .identity = "tavrel.remote/v1:7:" + std::to_string(i) + ":ph/" + name,
                       .size = 1000,
                       .in_sync = true});
      int fd = open((fs::path(s.folder[0]) / "ph" / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      close(fd);
    }
    if (auto made_all = s.filter->CreatePlaceholders("ph", items); !made_all) {
      std::fprintf(stderr, "placeholders: %s\n", made_all.error().Message().c_str());
      std::exit(1);
    }
    for (timespec start{}, now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0;) {
      if (start.tv_sec == 0) start = now;
      if (now.tv_sec > start.tv_sec + 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    made = true;
  }
  std::vector<std::string> out;
  for (int i = 0; i < kPlaceholders; i++) {
    out.push_back(which == 0 ? s.folder[0] + "/ph/p" + std::to_string(i) : "ph/p" + std::to_string(i));
  }
  return out;
}

// What the provider's state readings cost while nothing changes: the
// filter's reading of 10,000 placeholders' records (as "file-states" and
// "tree-states" ask for them, without the socket), beside an lstat of as
// many files in the bare folder. Warm: after one untimed pass.
void BM_QuietInfo10k(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::vector<std::string> items = QuietItems(which);
  Filesystem& filter = *Shared().filter;
  auto pass = [&] {
    for (const auto& item : items) {
      if (which == 0) {
        struct stat st;
        if (lstat(item.c_str(), &st) != 0) state.SkipWithError("stat failed");
      } else if (auto info = filter.Info(item); !info || !info->in_sync) {
        state.SkipWithError("info failed");
      }
    }
  };
  pass();
  for (auto _ : state) pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
  state.SetLabel(which == 0 ? "bare lstat" : "filter info");
}
BENCHMARK(BM_QuietInfo10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `find` of the whole tree right after a mount: every folder listed and
// every item it names looked up once.
void BM_FindFirst(benchmark::State& state) {
  const std::string cmd = "find " + Shared().folder[state.range(0)] + " >/dev/null 2>&1";
  for (auto _ : state) {
    FreshMount(state);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetLabel(state.range(0) == 0 ? "bare" : "filter");
}
BENCHMARK(BM_FindFirst)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sources of the interleaved first runs: a tree of Folders() folders of
// kFilesPerFolder empty files, and a committed working copy of WcFiles().
struct FirstRunSource {
  tavrel::testing::TempDir dir{fs::path("/var/tmp")};
  fs::path tree = dir / "tree";
  fs::path wc = dir / "wc";
  int64_t entries = 0;

  FirstRunSource() {
    for (int d = 0; d < Folders(); d++) {
      fs::path sub = tree / ("d" + std::to_string(d));
      fs::create_directories(sub);
      entries++;
      for (int i = 0; i < kFilesPerFolder; i++, entries++) {
        int fd = open((sub / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        close(fd);
      }
    }
    fs::path repo = dir / "repo";
    CommittedWorkingCopy(repo, wc);
  }
};

std::unique_ptr<FirstRunSource> g_sources;

FirstRunSource& Sources() {
  if (!g_sources) g_sources = std::make_unique<FirstRunSource>();
  return *g_sources;
}

int Rounds() {
  const char* v = std::getenv("TAVREL_BENCH_ROUNDS");
  return std::max(1, v ? std::atoi(v) : 5);
}

using ::tavrel::testing::Median;

// One timed run of a command: its wall time and the CPU time of the
// processes it ran (user and system, the kernel's work for it included).
struct Timed {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double ChildCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// command with {} replaced by folder, timed; its output goes nowhere.
Timed TimedRun(const std::string& command, const std::string& folder) {
  std::string cmd = command;
  cmd.replace(cmd.find("{}"), 2, folder);
  cmd += " >/dev/null 2>&1";
  const double cpu_before = ChildCpuMs();
  auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  Timed t;
  t.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  t.cpu_ms = ChildCpuMs() - cpu_before;
  return t;
}

// The first run of a command right after a mount, beside the same command
// in the bare folder, as whole runs interleaved: every round copies the
// source twice afresh, mounts the filter over one copy and runs the command
// in both, the bare folder first in even rounds. Both copies were just
// written, so the backing folder's names are as warm as the bare ones: what
// differs is the filter. The counters are medians over the rounds; the
// command's own CPU time beside its wall time shows what the kernel's work
// for it through the mount costs apart from waiting for the filter.
void FirstAfterMount(benchmark::State& state, const fs::path& source, const std::string& command) {
  std::vector<double> bare, filter, bare_cpu, filter_cpu;
  auto run = [&](const fs::path& folder, std::vector<double>& wall, std::vector<double>& cpu) {
    Timed t = TimedRun(command, folder.string());
    wall.push_back(t.wall_ms);
    cpu.push_back(t.cpu_ms);
  };
  for (auto _ : state) {
    for (int round = 0; round < Rounds(); round++) {
      tavrel::testing::TempDir work{fs::path("/var/tmp")};
      const fs::path plain = work / "bare", root = work / "root";
      Shell("cp -a " + source.string() + " " + plain.string() + " && cp -a " + source.string() + " " + root.string());
      auto usn = UsnCounter::Open(work / "usn");
      tavrel::cloudfs::FilesystemOptions o;
      o.root = root;
      o.usn = usn->get();
      auto mounted = Filesystem::Mount(o);
      if (!mounted) {
        std::fprintf(stderr, "mount: %s\n", mounted.error().Message().c_str());
        std::exit(1);
      }
      if (round % 2 == 0) run(plain, bare, bare_cpu);
      run(root, filter, filter_cpu);
      if (round % 2 != 0) run(plain, bare, bare_cpu);
      (*mounted)->Stop();
    }
  }
  const double b = Median(bare), f = Median(filter);
  state.counters["bare_ms"] = b;
  state.counters["filter_ms"] = f;
  state.counters["ratio"] = b > 0 ? f / b : 0;
  state.counters["bare_cpu_ms"] = Median(bare_cpu);
  state.counters["filter_cpu_ms"] = Median(filter_cpu);
  state.counters["rounds"] = static_cast<double>(bare.size());
}

// `find -printf '%s'`: every entry listed and stat'ed.
void BM_FirstFindStat(benchmark::State& state) {
  state.counters["entries"] = static_cast<double>(Sources().entries);
  FirstAfterMount(state, Sources().tree, "find {} -printf '%s\\n'");
}
BENCHMARK(BM_FirstFindStat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain `find`: every folder listed, no entry stat'ed; what the listing's
// attributes cost a walk that does not need them.
void BM_FirstFindPlain(benchmark::State& state) {
  state.counters["entries"] = static_cast<double>(Sources().entries);
  FirstAfterMount(state, Sources().tree, "find {}");
}
BENCHMARK(BM_FirstFindPlain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `svn status` of the working copy.
void BM_FirstSvnStatus(benchmark::State& state) {
  state.counters["files"] = WcFiles();
  FirstAfterMount(state, Sources().wc, "svn status {}");
}
BENCHMARK(BM_FirstSvnStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Unmount and remove the folders (the filter stops before they go).
  if (g_setup) g_setup->filter.reset();
  delete g_setup;
  g_sources.reset();
  return 0;
}
