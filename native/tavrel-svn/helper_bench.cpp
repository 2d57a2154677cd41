// helper_bench.cpp: the helper beside the stock svn client doing the same
// work: peak memory of status over a large working copy, and the fixed cost
// of one call.
//
// Each benchmark runs both programs in every iteration and reports, besides
// the time of the helper, counters for both and their ratio (helper / svn).
// TAVREL_BENCH_FILES sets the size of the large working copy (default
// 100,000 files in folders of 1,000), TAVREL_BENCH_WC names an existing one
// instead, TAVREL_BENCH_HELPER another helper. The peak memory of a child
// is its rusage maximum, which also covers the image it was forked from:
// the benchmark process stays far below the figures it reports.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavrel::svntest::RunCommandOk;

std::string HelperPath() {
  if (const char* p = std::getenv("TAVREL_BENCH_HELPER")) return p;
  return TAVREL_SVN_BIN;
}

// One finished run of a program: its wall time and peak resident memory.
struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs argv with standard output and error on /dev/null and collects the
// child's own rusage.
Run Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  return run;
}

std::string SvnPath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "svn";
    if (fs::exists(p)) return p.string();
  }
  return "svn";
}

// A dump of one revision that adds files files of six bytes each, in folders
// of a thousand.
void WriteDump(const fs::path& path, int files) {
  std::ofstream out(path, std::ios::binary);
  out << "SVN-fs-dump-format-version: 2\n\n";
  const std::string props = "K 7\nsvn:log\nV 4\nbulk\nPROPS-END\n";
  out << "Revision-number: 1\nProp-content-length: " << props.size() << "\nContent-length: " << props.size() << "\n\n"
      << props << "\n";
  const std::string empty = "PROPS-END\n";
  char name[64];
  for (int i = 0; i < files; ++i) {
    if (i % 1000 == 0) {
      std::snprintf(name, sizeof name, "d%03d", i / 1000);
      out << "Node-path: " << name << "\nNode-kind: dir\nNode-action: add\nProp-content-length: " << empty.size()
          << "\nContent-length: " << empty.size() << "\n\n"
          << empty << "\n\n";
    }
    std::snprintf(name, sizeof name, "d%03d/f%06d.txt", i / 1000, i);
    out << "Node-path: " << name << "\nNode-kind: file\nNode-action: add\nProp-content-length: " << empty.size()
        << "\nText-content-length: 6\nContent-length: " << empty.size() + 6 << "\n\n"
        << empty << "hello\n\n\n";
  }
}

// A repository and its working copy, made once per benchmark process.
struct WorkingCopy {
  std::unique_ptr<tavrel::testing::TempDir> dir;
  fs::path wc;
  bool ok = false;
};

WorkingCopy MakeWorkingCopy(int files) {
  WorkingCopy w;
  w.dir = std::make_unique<tavrel::testing::TempDir>();
  const fs::path repo = w.dir->path() / "repo";
  w.wc = w.dir->path() / "wc";
  tavrel::svntest::CommandOptions slow;
  slow.timeout = std::chrono::minutes(30);
  if (!RunCommandOk({"svnadmin", "create", repo.string()}, slow)) return w;
  const fs::path dump = w.dir->path() / "files.dump";
  WriteDump(dump, files);
  slow.cwd = w.dir->path();
  if (!RunCommandOk({"sh", "-c", "svnadmin load -q repo < files.dump"}, slow)) return w;
  fs::remove(dump);
  if (!RunCommandOk({"svn", "checkout", "-q", "file://" + repo.string(), w.wc.string()}, slow)) return w;
  w.ok = true;
  return w;
}

int LargeFiles() {
  if (const char* n = std::getenv("TAVREL_BENCH_FILES")) return std::max(1, std::atoi(n));
  return 100000;
}

const WorkingCopy& Large() {
  static const WorkingCopy w = [] {
    // Making 100,000 files takes minutes; an existing working copy can stand in.
    if (const char* existing = std::getenv("TAVREL_BENCH_WC")) {
      WorkingCopy given;
      given.wc = existing;
      given.ok = fs::exists(given.wc / ".svn" / "wc.db");
      return given;
    }
    return MakeWorkingCopy(LargeFiles());
  }();
  return w;
}

const WorkingCopy& Small() {
  static const WorkingCopy w = MakeWorkingCopy(1);
  return w;
}

// Runs the helper's and svn's commands once per iteration and reports the
// helper's time as the iteration time, with both programs' figures beside.
void Compare(benchmark::State& state, const WorkingCopy& w, const std::vector<std::string>& helper,
             const std::vector<std::string>& svn) {
  if (!w.ok) {
    state.SkipWithError("cannot make the working copy");
    return;
  }
  double helper_s = 0, svn_s = 0, helper_mib = 0, svn_mib = 0;
  // The fastest run of each: the least disturbed by the rest of the machine.
  double helper_min = 1e9, svn_min = 1e9;
  for (auto _ : state) {
    const Run h = Spawn(helper);
    state.PauseTiming();
    const Run s = Spawn(svn);
    state.ResumeTiming();
    if (!h.ok || !s.ok) {
      state.SkipWithError(h.ok ? "svn failed" : "helper failed");
      return;
    }
    helper_s += h.seconds;
    svn_s += s.seconds;
    helper_min = std::min(helper_min, h.seconds);
    svn_min = std::min(svn_min, s.seconds);
    helper_mib = std::max(helper_mib, h.peak_mib);
    svn_mib = std::max(svn_mib, s.peak_mib);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["helper_ms"] = helper_s * 1000 / n;
  state.counters["svn_ms"] = svn_s * 1000 / n;
  state.counters["time_ratio"] = svn_s > 0 ? helper_s / svn_s : 0;
  state.counters["helper_min_ms"] = helper_min * 1000;
  state.counters["svn_min_ms"] = svn_min * 1000;
  state.counters["min_ratio"] = svn_min > 0 ? helper_min / svn_min : 0;
  state.counters["helper_peak_MiB"] = helper_mib;
  state.counters["svn_peak_MiB"] = svn_mib;
  state.counters["peak_ratio"] = svn_mib > 0 ? helper_mib / svn_mib : 0;
}

// status of every entry of the large working copy: the receipt against
// `svn status -v --no-ignore`, which prints one line per entry as well.
void BM_StatusLargeWorkingCopy(benchmark::State& state) {
  const WorkingCopy& w = Large();
  Compare(state, w, {HelperPath(), "status", "--inspect-wc", w.wc.string()},
          {SvnPath(), "status", "-v", "--no-ignore", w.wc.string()});
}
BENCHMARK(BM_StatusLargeWorkingCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The fixed cost of one call: start, one trivial answer, exit.
void BM_FixedCostVersion(benchmark::State& state) {
  Compare(state, Small(), {HelperPath(), "--version"}, {SvnPath(), "--version", "--quiet"});
}
BENCHMARK(BM_FixedCostVersion)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

// The fixed cost of one call that opens a working copy: the status of one
// file of a one-file working copy.
void BM_FixedCostStatusOneFile(benchmark::State& state) {
  const WorkingCopy& w = Small();
  Compare(state, w, {HelperPath(), "status", "--inspect-wc", w.wc.string(), "d000/f000000.txt"},
          {SvnPath(), "status", "-v", "--no-ignore", (w.wc / "d000/f000000.txt").string()});
}
BENCHMARK(BM_FixedCostStatusOneFile)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
