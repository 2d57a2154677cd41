// anchor_refresh_bench.cpp: what it costs to carry commits made elsewhere
// into a virtual folder, with real processes only, each figure beside a
// plain baseline of the same run.
//
// A user's server (tavrel-server) serves a fresh state folder on loopback; a
// daemon with a home of its own enrols with it and serves a repository as a
// virtual folder (the built tavrel-cfapi and the real tavrel-cloudfs).
//
//   commit_to_listing  a folder of --small files (default 100); --commits
//             times (default 3) a plain working copy elsewhere commits a
//             new size of one file, and the time from the commit's end to
//             `ls -l` of the folder showing the new size is the iteration's
//             (manual) time; beside it the time of `svn update` in a second
//             plain checkout, run right after the same commit. Its costs:
//             the server listings the daemon ran (its tavrel-svn processes
//             with "list-tree" on their command line, sampled every 10 ms,
//             a lower bound) and the tree-set commands the plan sent (the
//             changes between the tree file before and its receipt after,
//             the daemon's own record of what it applied).
//   quiet     a folder of --files files (default 20,000) once its first
//             plan is applied, for --quiet-seconds (default 600) in which
//             nothing changes: the daemon's own CPU seconds (utime+stime)
//             and its listings, beside the same daemon with the same copy
//             unserved (the server's virtual folders switched off) for a
//             window of the same length. The daemon refuses that switch
//             while the folder is attached ("detach this server's virtual
//             folders first"), so today only the served window's figures
//             come out; the baseline needs another unserved copy.
//
// The planning period is the product's minute unless --refresh=<duration>
// sets the test setting. The figures mean something only from the optimised
// tree (`cmake --preset release`, build/release/cmd/tavrel/
// anchor_refresh_bench; needs root and /dev/fuse, skips without them).
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "internal/testing/measure_support.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/split.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::testsupport {
namespace {

struct Options {
  int small = 100;
  int files = 20000;
  int commits = 3;
  int quiet_seconds = 600;
  std::string refresh;  // empty: the product's period
};
Options g_options;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The whole of a file, empty when it cannot be read (a process of /proc
// that ended meanwhile).
std::string Slurp(const fs::path& p) { return base::ReadFilePrefix(p, SIZE_MAX).value_or(""); }

// The daemon's descendants, sampled every 10 ms: the distinct processes
// whose command line holds "list-tree" (a lower bound: a shorter one may be
// missed).
class ListingSampler {
 public:
  explicit ListingSampler(pid_t daemon) : daemon_(daemon) {
    task_.Start("listing sampler", [this, ctx = ctx_.first] { Run(ctx); });
  }
  ~ListingSampler() {
    ctx_.second();
    task_.Wait();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  void Visit(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string cmd = Slurp(base + "/cmdline");
    if (cmd.find("list-tree") != std::string::npos) {
      std::lock_guard lock(mu_);
      seen_.insert(pid);
    }
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(base + "/task", ec)) {
      for (std::string_view c : base::SplitAt(Slurp(t.path() / "children"), " ")) {
        if (!c.empty()) Visit(static_cast<pid_t>(std::stol(std::string(c))));
      }
    }
  }
  void Run(const base::Context& ctx) {
    do {
      Visit(daemon_);
    } while (ctx.Sleep(std::chrono::milliseconds(10)));
  }
  pid_t daemon_;
  std::mutex mu_;
  std::set<pid_t> seen_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::Context::WithCancel(base::Context::Background());
  // Declared last: its task ends before the members it reads go.
  runtime::TaskGroup task_;
};

// utime + stime of a process, in seconds.
double CPUSeconds(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  for (std::string_view x : base::SplitAt(std::string_view(stat).substr(close + 2), " ")) f.emplace_back(x);
  // Fields after the name start at the state (field 3): utime is 14, stime 15.
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<anchortree::AnchorRemoteTree> Tree(const fs::path& folder) {
  auto t = anchortree::DecodeAnchorRemoteTree(Slurp(folder / ".tavrel" / "anchor-tree.json"));
  if (!t) return std::nullopt;
  return *t;
}

bool SettledAt(const fs::path& folder, int64_t revision) {
  const auto t = Tree(folder);
  if (!t || t->Revision != revision) return false;
  const std::string prefix = "tavrel.remote/v1:" + std::to_string(revision) + ":";
  for (const auto& n : t->Nodes) {
    if (!n.Identity.starts_with(prefix)) return false;
  }
  return true;
}

std::optional<int64_t> ListedSize(const fs::path& folder, const std::string& name) {
  auto ls = Tool({"ls", "-l", folder.string()});
  for (std::string_view line : base::SplitAt(ls.stdout_data, "\n")) {
    std::vector<std::string> f;
    for (std::string_view x : base::SplitAt(line, " ")) {
      if (!x.empty()) f.emplace_back(x);
    }
    if (f.size() >= 9 && f.back() == name) return std::stoll(f[4]);
  }
  return std::nullopt;
}

class AnchorRefresh : public VirtualFolders {
 protected:
  std::vector<std::string> More() const {
    if (g_options.refresh.empty()) return {};
    return {"TAVREL_TEST_TREE_REFRESH=" + g_options.refresh};
  }
  // Files of the folder under test: in "tree/d000" (where commit_to_listing
  // changes one), or all in the root. A folder's placeholder takes tree-set
  // only while nothing holds it open, and the daemon's own scanner walks a
  // large tree all the time, holding each folder of its walk: the quiet
  // folder is flat, so that its first plan (every entry) is not dropped.
  void Ready(int files, bool flat) {
    const fs::path dir = flat ? SeedFolder() : SeedFolder() / "tree" / "d000";
    fs::create_directories(dir);
    for (int i = 0; i < files; i++) WriteFile(dir / base::Sprintf("f%05d.txt", i), base::Sprintf("file %d\n", i));
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    std::string other_id;
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor({}, repo_id_, other_id, create, created, More()));
    const auto from = Clock::now();
    ASSERT_TRUE(Eventually(
        "the first plan is applied", std::chrono::seconds(3600), [&] { return SettledAt(folder_, 1); },
        std::chrono::seconds(1)))
        << Logs();
    std::printf("%d files served; first plan applied in %.0f s\n", files, Seconds(Clock::now() - from));
    std::fflush(stdout);
  }
  pid_t Daemon() const { return daemon_->pid(); }
  std::string repo_id_;
};

TEST_F(AnchorRefresh, CommitToListing) {
  std::printf("anchor_refresh_bench: commit to listing, %d files, period %s%s; load %s\n", g_options.small,
              g_options.refresh.empty() ? "60s" : g_options.refresh.c_str(),
              ::tavrel::testing::SanitizedBuild() ? "; SANITIZED BUILD: the figures mean nothing" : "",
              ::tavrel::testing::LoadAverage().c_str());
  ASSERT_NO_FATAL_FAILURE(Ready(g_options.small, false));
  const fs::path mine = tmp_ / "elsewhere", plain = tmp_ / "plain";
  for (const fs::path& wc : {mine, plain}) {
    auto co = Tool({"svn", "checkout", "-q", URL(ServerRepository(repo_id_)), wc.string()});
    ASSERT_TRUE(co.exit.Success()) << co.stderr_data;
  }
  std::vector<double> ours, theirs, listings, treesets;
  int64_t revision = 1;
  size_t seen_log = 0;
  constexpr std::string_view kDeferred = "remote tree refresh deferred";
  ListingSampler sampler(Daemon());
  benchmark::RegisterBenchmark(
      "anchor_refresh/commit_to_ls_vs_svn_update",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          const auto before = Tree(folder_);
          const size_t listed_before = sampler.Count();
          const std::string text(static_cast<size_t>(100 + 37 * (revision + 1)), 'x');
          WriteFile(mine / "tree" / "d000" / "f00000.txt", text);
          auto ci = Tool({"svn", "commit", "-q", "-m", "elsewhere", mine.string()});
          if (!ci.exit.Success()) {
            state.SkipWithError("the commit elsewhere failed");
            break;
          }
          revision++;
          const auto from = Clock::now();
          auto up = Tool({"svn", "update", "-q", plain.string()});
          const double svn_up = Seconds(Clock::now() - from);
          if (!up.exit.Success() || ReadFile(plain / "tree" / "d000" / "f00000.txt") != text) {
            state.SkipWithError("svn update failed");
            break;
          }
          while (ListedSize(folder_ / "tree" / "d000", "f00000.txt") != static_cast<int64_t>(text.size())) {
            if (Seconds(Clock::now() - from) > 600) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          const double shown = Seconds(Clock::now() - from);
          state.SetIterationTime(shown);
          if (!Eventually("the receipt names the revision", kRunLimit, [&] { return SettledAt(folder_, revision); })) {
            state.SkipWithError("the plan was not applied");
            break;
          }
          const auto after = Tree(folder_);
          ours.push_back(shown);
          theirs.push_back(svn_up);
          listings.push_back(static_cast<double>(sampler.Count() - listed_before));
          treesets.push_back(
              before && after ? static_cast<double>(anchortree::AnchorTreeChanges(before->Nodes, after->Nodes).size())
                              : -1);
          // The plans the daemon dropped meanwhile, as its log tells them.
          std::string deferred;
          const std::string logs = LogText();
          for (size_t at = logs.find(kDeferred, seen_log); at != std::string::npos; at = logs.find(kDeferred, at + 1)) {
            deferred += "\n    " + logs.substr(at, std::min(logs.find('\n', at), at + 300) - at);
          }
          seen_log = logs.size();
          std::printf("commit r%lld: ls -l after %.3f s (svn update %.3f s), listings %.0f, tree-set %.0f%s\n",
                      static_cast<long long>(revision), shown, svn_up, listings.back(), treesets.back(),
                      deferred.c_str());
          std::fflush(stdout);
        }
        if (ours.empty()) return;
        state.counters["ls_median_s"] = Median(ours);
        state.counters["svn_update_median_s"] = Median(theirs);
        state.counters["ratio"] = Median(theirs) > 0 ? Median(ours) / Median(theirs) : 0;
        state.counters["listings_median"] = Median(listings);
        state.counters["tree_set_median"] = Median(treesets);
      })
      ->Iterations(g_options.commits)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // A reporter of its own: the library's default one does not outlive a
  // first run in the same process.
  benchmark::ConsoleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  ASSERT_EQ(ours.size(), static_cast<size_t>(g_options.commits)) << Logs();
  std::printf("commit to ls -l, median of %zu: %.3f s; svn update %.3f s; ratio %.1fx; listings %.0f, tree-set %.0f\n",
              ours.size(), Median(ours), Median(theirs), Median(theirs) > 0 ? Median(ours) / Median(theirs) : 0.0,
              Median(listings), Median(treesets));
}

TEST_F(AnchorRefresh, Quiet) {
  std::printf("anchor_refresh_bench: quiet, %d files, %d s windows, period %s%s; load %s\n", g_options.files,
              g_options.quiet_seconds, g_options.refresh.empty() ? "60s" : g_options.refresh.c_str(),
              ::tavrel::testing::SanitizedBuild() ? "; SANITIZED BUILD: the figures mean nothing" : "",
              ::tavrel::testing::LoadAverage().c_str());
  std::fflush(stdout);
  ASSERT_NO_FATAL_FAILURE(Ready(g_options.files, true));
  double served = 0, unserved = 0;
  size_t served_listings = 0, unserved_listings = 0;
  auto window = [&](const char* what, double& cpu, size_t& listings) {
    ListingSampler sampler(Daemon());
    const std::string tree_before = Slurp(folder_ / ".tavrel" / "anchor-tree.json");
    struct stat st_before {};
    ::stat((folder_ / ".tavrel" / "anchor-tree.json").c_str(), &st_before);
    const double from = CPUSeconds(Daemon());
    for (int s = 1; s <= g_options.quiet_seconds; s++) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (s % 60 == 0 || s == g_options.quiet_seconds) {
        std::printf("  %s %4d s: daemon CPU %.2f s, listings %zu\n", what, s, CPUSeconds(Daemon()) - from,
                    sampler.Count());
        std::fflush(stdout);
      }
    }
    cpu = CPUSeconds(Daemon()) - from;
    listings = sampler.Count();
    struct stat st_after {};
    ::stat((folder_ / ".tavrel" / "anchor-tree.json").c_str(), &st_after);
    std::printf("  %s: tree file %s\n", what,
                st_after.st_ino == st_before.st_ino && Slurp(folder_ / ".tavrel" / "anchor-tree.json") == tree_before
                    ? "not rewritten"
                    : "REWRITTEN");
  };
  benchmark::RegisterBenchmark(
      "anchor_refresh/quiet_served_vs_unserved",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          window("served", served, served_listings);
          state.SetIterationTime(served);
          cv1::VirtualFoldersPayload off;
          off.ServerID = kServerID;
          off.Enabled = false;
          // The switch takes the local-intent lock without waiting; an
          // observer may hold it for a moment.
          if (!Eventually("virtual folders are switched off", kRunLimit, [&] {
                return CallFor<cv1::VirtualFoldersStatus>("server.virtual_folders", cv1::Marshal(off)).has_value();
              })) {
            std::printf("switching off: %s\n", last_.c_str());
            state.SkipWithError("virtual folders could not be switched off");
            break;
          }
          if (!Eventually("the helper has ended", kRunLimit, [&] { return ConnectedHelper() <= 0; })) {
            state.SkipWithError("the folder is still served");
            break;
          }
          window("unserved", unserved, unserved_listings);
        }
        state.counters["served_cpu_s"] = served;
        state.counters["unserved_cpu_s"] = unserved;
        state.counters["ratio"] = unserved > 0 ? served / unserved : 0;
        state.counters["served_listings"] = static_cast<double>(served_listings);
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // A reporter of its own: the library's default one does not outlive a
  // first run in the same process.
  benchmark::ConsoleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  std::printf(
      "quiet %d files, %d s: daemon CPU served %.2f s (listings %zu), unserved %.2f s (listings %zu), ratio "
      "%.2fx\n",
      g_options.files, g_options.quiet_seconds, served, served_listings, unserved, unserved_listings,
      unserved > 0 ? served / unserved : 0.0);
  EXPECT_EQ(served_listings, 0u);
}

}  // namespace
}  // namespace tavrel::cmd::testsupport

int main(int argc, char** argv) {
  using tavrel::cmd::testsupport::g_options;
  testing::InitGoogleTest(&argc, argv);
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto num = [&](std::string_view flag, int& out) {
      if (!a.starts_with(flag)) return false;
      out = std::atoi(std::string(a.substr(flag.size())).c_str());
      return true;
    };
    if (num("--small=", g_options.small) || num("--files=", g_options.files) || num("--commits=", g_options.commits) ||
        num("--quiet-seconds=", g_options.quiet_seconds)) {
      continue;
    }
    if (a.starts_with("--refresh=")) {
      g_options.refresh = std::string(a.substr(10));
      continue;
    }
    std::fprintf(stderr,
                 "usage: anchor_refresh_bench [--small=N] [--files=N] [--commits=N] [--quiet-seconds=S] "
                 "[--refresh=DURATION] [gtest and benchmark flags]\n");
    return 2;
  }
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string asan = current != nullptr ? current : "";
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=64:detect_leaks=0";
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  const int code = RUN_ALL_TESTS();
  benchmark::Shutdown();
  return code;
}
