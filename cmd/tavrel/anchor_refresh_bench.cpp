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
//             nothing changes: the CPU seconds of every process of the
//             installation (utime+stime of the daemon, its helpers and the
//             filter, and of those that ended meanwhile) and the daemon's
//             listings, beside a second installation enrolled with the same
//             server that attaches the same repository as an ordinary
//             working copy of the same files, measured over the same window
//             at the same time. (The daemon refuses to switch virtual
//             folders off while the folder is attached, so the baseline is
//             another installation, not the same one later.) The window
//             begins after --warm-up-seconds (default 120), whose figures
//             are printed apart: right after its first plan the served
//             folder still settles (the first look at every placeholder's
//             state, the folders' first round, the scanner's first walk
//             of the new files), which is not a folder at rest.
//
// The planning period is the product's minute unless --refresh=<duration>
// sets the test setting. Both installations publish, poll and scan at the
// test rig's pace (a 2 s commit interval, so a scan every second) unless
// --commit-interval=<duration> gives another, such as the product's 30s.
// The figures mean something only from the optimised tree (`cmake --preset
// release`, build/release/cmd/tavrel/anchor_refresh_bench; needs root and
// /dev/fuse, skips without them).
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
  int warm_up_seconds = 120;
  std::string refresh;          // empty: the product's period
  std::string commit_interval;  // empty: the test rig's
};
Options g_options;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using ::tavrel::testing::Median;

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
      // A task that ends while its list is read leaves a list cut short.
      for (std::string_view c : base::SplitAt(Slurp(t.path() / "children"), " ")) {
        pid_t child = 0;
        const auto [end, err] = std::from_chars(c.data(), c.data() + c.size(), child);
        if (err == std::errc() && end == c.data() + c.size() && child > 0) Visit(child);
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

// The CPU seconds of every process of an installation: those whose
// environment names its runtime folder. Each counts its own time and that
// of the children it reaped (utime+stime+cutime+cstime), so the difference
// of two readings holds the processes that ended between them as well.
double InstallationCPUSeconds(const fs::path& runtime) {
  const std::string mark = "XDG_RUNTIME_DIR=" + runtime.string();
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    bool ours = false;
    for (std::string_view v : base::SplitAt(Slurp(e.path() / "environ"), std::string_view("\0", 1))) {
      if (v == mark) {
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    const std::string stat = Slurp(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
    std::vector<std::string> f;
    for (std::string_view x : base::SplitAt(std::string_view(stat).substr(close + 2), " ")) f.emplace_back(x);
    // After the name: utime, stime, cutime and cstime are fields 14 to 17.
    if (f.size() < 15) continue;
    long long ticks = 0;
    for (size_t i = 11; i <= 14; i++) ticks += std::atoll(f[i].c_str());
    total += static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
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
    std::vector<std::string> more;
    if (!g_options.refresh.empty()) more.push_back("TAVREL_TEST_TREE_REFRESH=" + g_options.refresh);
    if (!g_options.commit_interval.empty()) more.push_back("TAVREL_TEST_COMMIT_INTERVAL=" + g_options.commit_interval);
    return more;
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

  void TearDown() override {
    plain_.Stop();
    plain_.KillLeftovers();
    VirtualFolders::TearDown();
  }

  // The second installation: enrolled with the same server, following it
  // as often as the served one, granted the repository and attached to it
  // as an ordinary working copy (a full checkout of the same files).
  void AttachPlain() {
    auto until = [&](const std::string& what, std::chrono::seconds limit, const std::function<bool()>& cond) {
      return WaitUntil(
          what, limit, cond, std::chrono::milliseconds(250),
          [&] { return plain_.Ended() ? std::string("the plain daemon") : std::string(); },
          [&] { return plain_.last() + "\n" + plain_.Logs(); });
    };
    auto start = [&] {
      plain_.Start(More());
      return until("the plain daemon answers", kRunLimit, [&] { return plain_.Answers(); });
    };
    ASSERT_TRUE(start());
    ASSERT_NO_FATAL_FAILURE(plain_.Enrol(server_, address_, known_hosts_));
    ASSERT_TRUE(until("the plain daemon has the client view", kRunLimit, [&] { return plain_.HasClientView(); }));
    plain_.Stop();
    ASSERT_NO_FATAL_FAILURE(plain_.FollowEvery("2s"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(until("the plain daemon has the client view", kRunLimit, [&] { return plain_.HasClientView(); }));
    server_.Admin("grant", {plain_.ClientID(), "docs", "rw"});
    ASSERT_TRUE(until("the plain daemon offers the repository", kRunLimit, [&] {
      auto s = plain_.Listed(repo_id_);
      return s && !s->Attached && s->Access == "rw";
    }));
    plain_folder_ = plain_.dir() / "desk" / "docs";
    cv1::RepoAttachIntentPayload intent;
    intent.ServerID = kServerID;
    intent.RepoID = repo_id_;
    intent.LocalPath = plain_folder_.string();
    auto intended = plain_.CallFor<cv1::RepoLifecycleResult>("repo.attach_intent", cv1::Marshal(intent));
    ASSERT_TRUE(intended) << plain_.last();
    cv1::RepoAttachApprovePayload approve;
    approve.OperationID = intended->OperationID;
    approve.ServerID = kServerID;
    approve.RepoID = repo_id_;
    ASSERT_TRUE(until("the plain attachment is approved", kRunLimit, [&] {
      return plain_.CallFor<cv1::RepoLifecycleResult>("repo.attach_approve", cv1::Marshal(approve)).has_value();
    }));
    bool broken = false;
    ASSERT_TRUE(until("the plain copy is attached", std::chrono::seconds(3600), [&] {
      auto r = plain_.Lifecycle(intended->OperationID);
      if (!r) return false;
      broken = r->State == "error" || r->State == "abandoned" || !r->LastError.empty();
      return r->State == "attached" || broken;
    }));
    ASSERT_FALSE(broken) << plain_.last();
    ASSERT_TRUE(until("the plain copy runs", kRunLimit, [&] {
      auto s = plain_.Listed(repo_id_);
      auto st = plain_.CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id_);
      return s && s->Attached && st && st->State == "active" && st->Connectivity == "online";
    }));
  }

  std::string repo_id_;
  Installation plain_{"plain"};
  fs::path plain_folder_;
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
  std::printf("anchor_refresh_bench: quiet, %d files, %d s windows, period %s, commit interval %s%s; load %s\n",
              g_options.files, g_options.quiet_seconds, g_options.refresh.empty() ? "60s" : g_options.refresh.c_str(),
              g_options.commit_interval.empty() ? "2s" : g_options.commit_interval.c_str(),
              ::tavrel::testing::SanitizedBuild() ? "; SANITIZED BUILD: the figures mean nothing" : "",
              ::tavrel::testing::LoadAverage().c_str());
  std::fflush(stdout);
  ASSERT_NO_FATAL_FAILURE(Ready(g_options.files, true));
  const auto attaching = Clock::now();
  ASSERT_NO_FATAL_FAILURE(AttachPlain());
  std::printf("the same %d files checked out by the second installation in %.0f s\n", g_options.files,
              Seconds(Clock::now() - attaching));
  std::fflush(stdout);
  if (g_options.warm_up_seconds > 0) {
    const double served_from = InstallationCPUSeconds(home_.runtime());
    const double unserved_from = InstallationCPUSeconds(plain_.home().runtime());
    std::this_thread::sleep_for(std::chrono::seconds(g_options.warm_up_seconds));
    const double s = InstallationCPUSeconds(home_.runtime()) - served_from;
    const double u = InstallationCPUSeconds(plain_.home().runtime()) - unserved_from;
    std::printf("warm-up %d s: CPU served %.2f s, unserved %.2f s, ratio %.2fx\n", g_options.warm_up_seconds, s, u,
                u > 0 ? s / u : 0.0);
    std::fflush(stdout);
  }
  double served = 0, unserved = 0;
  size_t served_listings = 0, unserved_listings = 0;
  const fs::path tree_file = folder_ / ".tavrel" / "anchor-tree.json";
  benchmark::RegisterBenchmark("anchor_refresh/quiet_served_vs_unserved",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   ListingSampler served_sampler(Daemon()), unserved_sampler(plain_.DaemonPid());
                                   const std::string tree_before = Slurp(tree_file);
                                   struct stat st_before {};
                                   ::stat(tree_file.c_str(), &st_before);
                                   const double served_from = InstallationCPUSeconds(home_.runtime());
                                   const double unserved_from = InstallationCPUSeconds(plain_.home().runtime());
                                   for (int s = 1; s <= g_options.quiet_seconds; s++) {
                                     std::this_thread::sleep_for(std::chrono::seconds(1));
                                     if (s % 60 == 0 && s != g_options.quiet_seconds) {
                                       std::printf("  %4d s: CPU served %.2f s, unserved %.2f s; listings %zu / %zu\n",
                                                   s, InstallationCPUSeconds(home_.runtime()) - served_from,
                                                   InstallationCPUSeconds(plain_.home().runtime()) - unserved_from,
                                                   served_sampler.Count(), unserved_sampler.Count());
                                       std::fflush(stdout);
                                     }
                                   }
                                   served = InstallationCPUSeconds(home_.runtime()) - served_from;
                                   unserved = InstallationCPUSeconds(plain_.home().runtime()) - unserved_from;
                                   served_listings = served_sampler.Count();
                                   unserved_listings = unserved_sampler.Count();
                                   state.SetIterationTime(served);
                                   struct stat st_after {};
                                   ::stat(tree_file.c_str(), &st_after);
                                   std::printf("  tree file %s\n",
                                               st_after.st_ino == st_before.st_ino && Slurp(tree_file) == tree_before
                                                   ? "not rewritten"
                                                   : "REWRITTEN");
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
      "quiet %d files, %d s: CPU of the installation served %.2f s (listings %zu), unserved %.2f s (listings %zu), "
      "ratio %.2fx; load %s\n",
      g_options.files, g_options.quiet_seconds, served, served_listings, unserved, unserved_listings,
      unserved > 0 ? served / unserved : 0.0, ::tavrel::testing::LoadAverage().c_str());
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
        num("--quiet-seconds=", g_options.quiet_seconds) || num("--warm-up-seconds=", g_options.warm_up_seconds)) {
      continue;
    }
    if (a.starts_with("--commit-interval=")) {
      g_options.commit_interval = std::string(a.substr(18));
      continue;
    }
    if (a.starts_with("--refresh=")) {
      g_options.refresh = std::string(a.substr(10));
      continue;
    }
    std::fprintf(
        stderr,
        "usage: anchor_refresh_bench [--small=N] [--files=N] [--commits=N] [--quiet-seconds=S] [--warm-up-seconds=S] "
        "[--refresh=DURATION] [--commit-interval=DURATION] [gtest and benchmark flags]\n");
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
