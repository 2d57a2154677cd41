// daemon_bench.cpp: the daemon's resident memory at rest and the wall time of one idle scan cycle.
//
// The tree: 10 repositories over file://, each imported in one revision from
// 10,000 files of 64 bytes in 100 folders (100 files per folder), and a
// working copy checked out from each. The daemon's supervisor loop runs all
// ten read-write, with the settings a config.json without optional members
// gives them (scan every 15 s, commit window and update poll 30 s), a host
// gate of 3, the repository mutex, an activity journal and a contract server
// that is not listening.
//
// Once every repository is active, every scanner has its baseline and each
// has run a few idle cycles, the counters give VmRSS before the loop started
// and at rest, and the growth per repository. Each iteration is then one idle
// scan of one working copy as the running daemon's scanner timed it (its
// "scan done in" line, millisecond resolution), taken in the order the ten
// scanners finish them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tavrel/supervisor_loop.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/activity/entry.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/config/config.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {

using detail::runDynamicSupervisedRepositories;
using detail::supervisorLoopInputs;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRepos = 10;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;  // 10,000 files per repository
constexpr int kSettleCycles = 3;      // idle cycles of every scanner before "at rest"
constexpr char kServer[] = "home";
constexpr auto kSvnTimeout = std::chrono::minutes(10);
constexpr auto kStartLimit = std::chrono::minutes(10);

std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  if (fs::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// VmRSS of this process in bytes, or -1 when /proc does not say.
double ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return -1;
}

std::string RepoID(int i) {
  char id[8];
  std::snprintf(id, sizeof id, "r%02d", i);
  return id;
}

// One repository with its imported tree and a checkout of it.
struct Checkout {
  svntest::Repo repo;
  fs::path wc;
  std::string error;  // empty when the repository and its working copy are ready

  explicit Checkout(svntest::Repo r) : repo(std::move(r)) {}

  void Build() {
    const fs::path tree = repo.dir() / "tree";
    const std::string content = std::string(56, 'x') + "content\n";
    for (int d = 0; d < kFolders; ++d) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "d%03d", d);
      fs::create_directories(tree / folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", f);
        std::ofstream(tree / folder / name, std::ios::binary) << content;
      }
    }
    svntest::SvnOptions opts;
    opts.timeout = kSvnTimeout;
    if (auto r = repo.SvnOk({"import", "-q", "-m", "tree", tree.string(), repo.url()}, opts); !r) {
      error = r.error().Message();
      return;
    }
    fs::remove_all(tree);
    const fs::path dest = repo.dir() / "wc";
    if (auto r = repo.SvnOk({"checkout", "-q", repo.url(), dest.string()}, opts); !r) {
      error = r.error().Message();
      return;
    }
    wc = fs::canonical(dest);
  }
};

// Reads the process's log lines from a pipe and keeps what the scanners
// report: which have their baseline, and the times of their idle cycles.
class ScanLog {
 public:
  ScanLog() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    // The scanners time every cycle but report an unchanged one only when
    // debugging.
    ::setenv("TAVREL_LOG", "debug", 1);
    talk::SetLevel(talk::Level::kDebug);
    talk::SetOutputForTest(fds_[1]);
    reader_ = std::thread([this] { Read(); });
  }
  ~ScanLog() {
    talk::SetOutputForTest(-1);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    talk::SetLevel(talk::Level::kInfo);
  }
  ScanLog(const ScanLog&) = delete;
  ScanLog& operator=(const ScanLog&) = delete;

  // True once every scope listed has its baseline and at least cycles idle
  // cycles after the cycle that made it.
  bool Settled(const std::vector<std::string>& ids, int cycles) {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      auto it = scopes_.find(id);
      if (it == scopes_.end() || !it->second.baseline || it->second.idle < cycles) return false;
    }
    return true;
  }
  size_t Samples() {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  // The n-th idle cycle's time in seconds, waiting up to limit for it.
  std::optional<double> Sample(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return samples_.size() > n; })) return std::nullopt;
    return samples_[n];
  }

 private:
  struct Scope {
    bool baseline = false;
    int scans_after_baseline = 0;  // the first is the baseline's own cycle
    int idle = 0;
  };

  void Read() {
    std::string pending;
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
  }

  void Line(std::string_view line) {
    const size_t at = line.find(" watch:");
    if (at == std::string_view::npos) return;
    const size_t id_start = at + 7;
    const size_t id_end = line.find(':', id_start);
    if (id_end == std::string_view::npos) return;
    const std::string id(line.substr(id_start, id_end - id_start));
    const bool baseline = line.find("baseline complete", id_end) != std::string_view::npos;
    const size_t done = line.find("scan done in ", id_end);
    if (!baseline && done == std::string_view::npos) return;

    std::lock_guard lock(mu_);
    Scope& s = scopes_[id];
    if (baseline) {
      s.baseline = true;
      return;
    }
    if (!s.baseline || ++s.scans_after_baseline < 2) return;
    if (line.find("(A=0 M=0 D=0)", done) == std::string_view::npos) return;
    const std::string_view rest = line.substr(done + 13);
    auto took = base::ParseDuration(rest.substr(0, rest.find(' ')));
    if (!took) return;
    ++s.idle;
    samples_.push_back(std::chrono::duration<double>(*took).count());
    cv_.notify_all();
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Scope> scopes_;
  std::vector<double> samples_;
};

// The record Load makes of an entry that names only its identifier, URL and
// local path; Load insists on a commit interval, given here as the 30 s its
// consumers take when none is set.
config::Repo RepoRecord(const std::string& id, const Checkout& c) {
  config::Repo r;
  r.ServerID = kServer;
  r.ID = id;
  r.RepoURL = c.repo.url();
  r.LocalPath = c.wc.string();
  r.Access = "rw";
  r.WatchInterval = base::Duration::zero();
  r.CommitInterval = 30s;
  r.PollInterval = base::Duration::zero();
  return r;
}

bool AllActive(ipcserver::Server& ipc, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    std::shared_ptr<ipcserver::RepoState> st = ipc.RepoState(kServer, id);
    if (!st || st->Snapshot().State != "active") return false;
  }
  return true;
}

void BM_TenRepositoriesAtRest(benchmark::State& state) {
  {
    nativesvn::NativeSettings settings;
    settings.explicit_helper = HelperPath();
    nativesvn::ConfigureNativeSVN(std::move(settings));
  }

  std::vector<std::unique_ptr<Checkout>> checkouts;
  for (int i = 0; i < kRepos; ++i) {
    auto made = svntest::Repo::Create();
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
    checkouts.push_back(std::make_unique<Checkout>(std::move(*made)));
  }
  {
    std::vector<std::thread> builders;
    for (auto& c : checkouts) builders.emplace_back([&c] { c->Build(); });
    for (std::thread& t : builders) t.join();
  }
  for (auto& c : checkouts) {
    if (!c->error.empty()) {
      state.SkipWithError(c->error.c_str());
      return;
    }
  }

  ScanLog log;
  tavrel::testing::TempDir data;
  ipcserver::Server ipc(data / "daemon.sock");
  auto journal = activity::Open(data / std::string(activity::kFileName), activity::kDefaultGroupLimit);
  if (!journal) {
    state.SkipWithError(journal.error().Message().c_str());
    return;
  }
  std::vector<std::string> ids;
  supervisorLoopInputs in;
  for (int i = 0; i < kRepos; ++i) {
    ids.push_back(RepoID(i));
    in.repos.push_back(RepoRecord(ids.back(), *checkouts[static_cast<size_t>(i)]));
  }
  in.ipc = &ipc;
  in.gate = runtime::NewHostGate(3);
  in.mutex = runtime::NewRepoMutex();
  in.activityJournal = *journal;

  const double rss_before = ResidentBytes();
  runtime::Lifetime lifetime(&ipc.OperationAdmission());
  auto [work_parent, stop_work] = base::Context::WithCancel(base::Context::Background());
  const base::Context work = runtime::WithLifetime(work_parent, &lifetime);
  base::Status loop_result = base::Ok();
  std::thread loop([&] { loop_result = runDynamicSupervisedRepositories(work, in); });
  const auto stop = [&] {
    stop_work();
    loop.join();
    lifetime.Wait();
  };

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!(AllActive(ipc, ids) && log.Settled(ids, kSettleCycles))) {
    if (std::chrono::steady_clock::now() > deadline || work.IsDone()) {
      stop();
      state.SkipWithError("the repositories did not all become active with a baseline and idle cycles");
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  const double rss_at_rest = ResidentBytes();

  size_t next = log.Samples();
  double slowest = 0;
  double fastest = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    // Two scan periods: every scanner runs at least one cycle in that time.
    std::optional<double> took = log.Sample(next++, 30s);
    if (!took) {
      state.SkipWithError("no idle cycle was reported");
      break;
    }
    slowest = std::max(slowest, *took);
    fastest = std::min(fastest, *took);
    state.SetIterationTime(*took);
  }
  stop();
  if (!loop_result) state.SkipWithError(loop_result.error().Message().c_str());

  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["rss_before_MiB"] = rss_before / kMiB;
  state.counters["rss_at_rest_MiB"] = rss_at_rest / kMiB;
  state.counters["rss_per_repo_MiB"] = (rss_at_rest - rss_before) / kMiB / kRepos;
  state.counters["fastest_idle_cycle_ms"] = slowest > 0 ? fastest * 1000.0 : 0.0;
  state.counters["slowest_idle_cycle_ms"] = slowest * 1000.0;
}
BENCHMARK(BM_TenRepositoriesAtRest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace tavrel::cmd

BENCHMARK_MAIN();
