// anchor_batch_bench.cpp: what a virtual folder's folder actions cost, each
// beside its plain baseline in the same run, with real processes only.
//
// A user's server (tavrel-server) on loopback, a daemon enrolled with it,
// one repository seeded in one revision and served as a virtual folder
// (the built tavrel-cfapi, the real tavrel-cloudfs). Timed:
//
//   plan      `repo.anchor_plan` of a folder of --plan-files files (19,999
//             by default: with the folder itself the most one plan takes),
//             from the request to its answer: the listing through
//             tavrel-svn, the helper's states 64 files a run, two hashes.
//   listing   the same folder listed by this program through tavrel-svn
//             (the client the daemon uses, HistoryListTree), alone.
//   batch     `repo.anchor_batch` downloading a folder of --batch-files
//             small files (1,000 by default) after its plan.
//   export    `svn export` of that folder through the same svn+ssh tunnel
//             the daemon uses (its profile's key, known hosts and port, the
//             main program's ssh-exec), and from the server's repository
//             on disk (file://), which flatters the baseline.
//
// Runs of tavrel-cfapi and tavrel-svn that the daemon starts during the
// plan and the batch, and the SSH tunnels those tavrel-svn runs start, are
// counted from its children, read from /proc every millisecond (a run
// shorter than that may be missed); the batch's are given per verb with
// the time they were seen alive. The figures mean
// something only from the optimised tree (`cmake --preset release`,
// build/release/cmd/tavrel/anchor_batch_bench; needs root and /dev/fuse).
// The program is no CTest test.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "internal/testing/measure_support.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/split.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/reads/head_service.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::testsupport {
namespace {

int g_plan_files = 19999;
int g_batch_files = 1000;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The daemon's new children that run tavrel-cfapi or tavrel-svn, and the
// SSH tunnels (the main program's ssh-exec) that a tavrel-svn run starts,
// sampled until stopped: each run's verb and how long it was seen alive.
class Runs {
 public:
  struct run {
    std::string name, verb;
    Clock::time_point first, last;
  };
  explicit Runs(pid_t daemon) : daemon_(daemon) {
    std::map<std::string, run> ignored;
    Scan(ignored, Clock::now(), true);
    task_.Start("run counter", [this, ctx = ctx_.first] {
      do {
        std::lock_guard lock(mu_);
        Scan(seen_, Clock::now(), false);
      } while (ctx.Sleep(std::chrono::milliseconds(1)));
    });
  }
  ~Runs() { Stop(); }
  void Stop() {
    ctx_.second();
    task_.Wait();
  }
  std::map<std::string, int> Counts() {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& [pid, r] : seen_) out[r.name]++;
    return out;
  }
  // Runs and seconds alive per program and verb.
  std::map<std::string, std::pair<int, double>> Verbs() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::pair<int, double>> out;
    for (const auto& [pid, r] : seen_) {
      auto& [n, s] = out[r.name + " " + r.verb];
      n++;
      s += Seconds(r.last - r.first);
    }
    return out;
  }

 private:
  static std::vector<std::string> Children(const std::string& pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
      const auto children = base::ReadFilePrefix(task.path() / "children", 1 << 16, base::FileLinks::kFollow);
      if (!children) continue;
      for (std::string_view piece : base::SplitAt(*children, " ")) {
        if (!piece.empty()) out.emplace_back(piece);
      }
    }
    return out;
  }
  static std::string Verb(const std::string& pid) {
    const auto cmdline = base::ReadFilePrefix("/proc/" + pid + "/cmdline", 1 << 16, base::FileLinks::kFollow);
    if (!cmdline) return "";
    std::vector<std::string_view> args = base::SplitAt(*cmdline, std::string_view("\0", 1));
    std::string verb = args.size() > 1 ? std::string(args[1]) : "";
    if (std::ranges::find(args, "--adopt-batch") != args.end()) verb += " --adopt-batch";
    return verb;
  }
  // A process as pid and start time: pids come round again within a run.
  static std::string Key(const std::string& pid) {
    const auto stat = base::ReadFilePrefix("/proc/" + pid + "/stat", 4096, base::FileLinks::kFollow);
    if (!stat) return "";
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return "";
    std::vector<std::string_view> fields = base::SplitAt(std::string_view(*stat).substr(close + 2), " ");
    return fields.size() > 19 ? pid + ":" + std::string(fields[19]) : "";
  }
  void Note(std::map<std::string, run>& into, const std::string& process, const std::string& name,
            Clock::time_point now, bool before) {
    const std::string pid = Key(process);
    if (pid.empty()) return;
    if (before) {
      before_.insert(pid);
      return;
    }
    if (before_.contains(pid)) return;
    auto it = into.find(pid);
    if (it == into.end()) {
      const std::string verb = Verb(process);
      if (verb.empty()) return;  // not yet past its exec
      it = into.emplace(pid, run{name, verb, now, now}).first;
    }
    it->second.last = now;
  }
  void Scan(std::map<std::string, run>& into, Clock::time_point now, bool before) {
    for (const std::string& pid : Children(std::to_string(daemon_))) {
      std::error_code lc;
      const std::string name = fs::read_symlink("/proc/" + pid + "/exe", lc).filename().string();
      if (name != "tavrel-cfapi" && name != "tavrel-svn") continue;
      Note(into, pid, name, now, before);
      if (name != "tavrel-svn") continue;
      for (const std::string& tunnel : Children(pid)) {
        const std::string what = fs::read_symlink("/proc/" + tunnel + "/exe", lc).filename().string();
        if (what == "tavrel" || what == "ssh") Note(into, tunnel, "ssh", now, before);
      }
    }
  }
  pid_t daemon_;
  std::mutex mu_;
  std::set<std::string> before_;
  std::map<std::string, run> seen_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::Context::WithCancel(base::Context::Background());
  runtime::TaskGroup task_;  // declared last: ends before what it reads
};

class AnchorBatchBench : public VirtualFolders {
 protected:
  // Asked again while the folder is busy for a moment with the daemon's
  // own work; only the last attempt is timed.
  base::Result<std::string> Timed(std::string_view command, const std::string& payload, double& seconds,
                                  std::map<std::string, int>& runs,
                                  std::map<std::string, std::pair<int, double>>* verbs = nullptr) {
    client_.timeout = 3600s;
    base::Result<std::string> got = base::Fail("not asked");
    for (int attempt = 0; attempt < 40; ++attempt) {
      Runs counter(daemon_->pid());
      const auto from = Clock::now();
      got = Call(command, payload);
      seconds = Seconds(Clock::now() - from);
      counter.Stop();
      runs = counter.Counts();
      if (verbs != nullptr) *verbs = counter.Verbs();
      if (got || got.error().Message().find("HEAD-2018") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return got;
  }
  // `svn export` of the batch's folder over svn+ssh as the daemon reaches
  // the server: the profile's key, known hosts and port, through the main
  // program's own ssh-exec.
  void TunnelExport(double& seconds) {
    ASSERT_TRUE(client::UseSSHTunnelProgram(TAVREL_BIN));
    auto dir = clientprofile::ServerDir(ProfileRoot(), kServerID);
    ASSERT_TRUE(dir) << dir.error().Message();
    auto profile = clientprofile::Load(*dir / clientprofile::kProfileFileName);
    ASSERT_TRUE(profile) << profile.error().Message();
    auto env = client::PinnedSSHEnvironment(client::CurrentEnvironment(), profile->IdentityFile, profile->KnownHosts,
                                            static_cast<int>(profile->SSHPort), profile->Address);
    ASSERT_TRUE(env) << env.error().Message();
    base::ProcessSpec spec;
    spec.program = "svn";
    spec.args = {"export",
                 "-q",
                 "--non-interactive",
                 "--config-dir",
                 (tmp_ / "svn-bench-config").string(),
                 Listed(repo_id_)->URL + "/small",
                 (tmp_ / "exported-through-tunnel").string()};
    spec.env = *env;
    const auto from = Clock::now();
    auto r = base::Run(base::Context::Background(), spec, {});
    seconds = Seconds(Clock::now() - from);
    ASSERT_TRUE(r.err) << r.err.error().Message();
    ASSERT_TRUE(r.exit.Success()) << r.stderr_data;
  }

  std::string repo_id_;
};

TEST_F(AnchorBatchBench, PlanBesideAListingAndBatchBesideAnExport) {
  std::printf("anchor_batch_bench: plan of %d files, batch of %d files%s\n", g_plan_files, g_batch_files,
              ::tavrel::testing::SanitizedBuild() ? "; SANITIZED BUILD: the figures mean nothing" : "");
  std::printf("load average at the start: %s\n", ::tavrel::testing::LoadAverage().c_str());
  for (int i = 0; i < g_plan_files; i++) WriteFile(SeedFolder() / base::Sprintf("wide/f%05d.txt", i), "w\n");
  for (int i = 0; i < g_batch_files; i++) {
    WriteFile(SeedFolder() / base::Sprintf("small/d%02d/f%04d.txt", i % 20, i), base::Sprintf("small file %d\n", i));
  }
  std::string other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  // The placeholders keep the identities they were seeded with for the
  // whole run: a first plan of the remote tree refresh would name every
  // entry anew, changing the state of every file under a batch.
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({}, repo_id_, other_id, create, created, {"TAVREL_TEST_TREE_REFRESH=24h"}));
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
  const std::string url = URL(ServerRepository(repo_id_));

  double plan_s = 0, list_s = 0, batch_s = 0, export_s = 0, tunnel_export_s = 0;
  std::map<std::string, int> plan_runs, batch_runs;
  std::map<std::string, std::pair<int, double>> batch_verbs;
  benchmark::RegisterBenchmark(
      "AnchorBatch/plan_vs_listing",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          cv1::RepoAnchorPlanPayload p{.ServerID = kServerID, .RepoID = repo_id_, .Path = "wide", .Action = "download"};
          auto got = Timed("repo.anchor_plan", cv1::Marshal(p), plan_s, plan_runs);
          if (!got) {
            ADD_FAILURE() << got.error().Message() << "\n" << Logs();
            state.SkipWithError("the plan failed");
            break;
          }
          auto svn = reads::ProfileSVN(ProfileRoot(), (fs::path(TAVREL_BIN).parent_path() / "tavrel-svn").string(),
                                       kServerID, "svn:bench:");
          ASSERT_TRUE(svn) << svn.error().Message();
          const fs::path listing = tmp_ / "listing.jsonl";
          fs::remove(listing);
          auto ctx = base::Context::Background();
          const auto from = Clock::now();
          auto head = (*svn)->Revision(ctx, Listed(repo_id_)->URL);
          ASSERT_TRUE(head);
          auto listed = (*svn)->HistoryListTree(ctx, Listed(repo_id_)->URL + "/wide", *head, listing.string());
          list_s = Seconds(Clock::now() - from);
          ASSERT_TRUE(listed) << listed.error().Message();
          state.SetIterationTime(plan_s);
        }
        state.counters["plan_s"] = plan_s;
        state.counters["listing_s"] = list_s;
        state.counters["ratio"] = list_s > 0 ? plan_s / list_s : 0;
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "AnchorBatch/batch_vs_export",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          cv1::RepoAnchorPlanPayload p{
              .ServerID = kServerID, .RepoID = repo_id_, .Path = "small", .Action = "download"};
          double ignored = 0;
          std::map<std::string, int> unused;
          auto plan_text = Timed("repo.anchor_plan", cv1::Marshal(p), ignored, unused);
          ASSERT_TRUE(plan_text) << plan_text.error().Message();
          auto plan = cv1::Unmarshal<cv1::RepoAnchorPlan>(*plan_text);
          ASSERT_TRUE(plan);
          cv1::RepoAnchorBatchPayload b{.RepoAnchorPlanPayload = p, .Fingerprint = plan->Fingerprint};
          auto got = Timed("repo.anchor_batch", cv1::Marshal(b), batch_s, batch_runs, &batch_verbs);
          if (!got || got->find("\"attached\"") == std::string::npos) {
            ADD_FAILURE() << (got ? *got : got.error().Message()) << "\n" << Logs();
            state.SkipWithError("the batch failed");
            break;
          }
          const auto from = Clock::now();
          auto exported = Tool({"svn", "export", "-q", url + "/small", (tmp_ / "exported").string()});
          export_s = Seconds(Clock::now() - from);
          ASSERT_TRUE(exported.exit.Success()) << exported.stderr_data;
          ASSERT_NO_FATAL_FAILURE(TunnelExport(tunnel_export_s));
          state.SetIterationTime(batch_s);
        }
        state.counters["batch_s"] = batch_s;
        state.counters["export_s"] = export_s;
        state.counters["tunnel_export_s"] = tunnel_export_s;
        state.counters["ratio"] = export_s > 0 ? batch_s / export_s : 0;
        state.counters["tunnel_ratio"] = tunnel_export_s > 0 ? batch_s / tunnel_export_s : 0;
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::ClearRegisteredBenchmarks();

  std::printf("plan of %d files: %.3f s; listing through tavrel-svn: %.3f s; ratio %.2fx (goal: within 3x)\n",
              g_plan_files, plan_s, list_s, list_s > 0 ? plan_s / list_s : 0.0);
  std::printf("  runs during the plan: tavrel-cfapi %d, tavrel-svn %d\n", plan_runs["tavrel-cfapi"],
              plan_runs["tavrel-svn"]);
  std::printf(
      "batch download of %d files: %.3f s; svn export through the tunnel: %.3f s; ratio %.2fx (goal: within "
      "2x)\n",
      g_batch_files, batch_s, tunnel_export_s, tunnel_export_s > 0 ? batch_s / tunnel_export_s : 0.0);
  std::printf("  svn export from the repository on disk: %.3f s; ratio %.2fx\n", export_s,
              export_s > 0 ? batch_s / export_s : 0.0);
  std::printf("  runs during the batch: tavrel-cfapi %d, tavrel-svn %d, SSH tunnels %d\n", batch_runs["tavrel-cfapi"],
              batch_runs["tavrel-svn"], batch_runs["ssh"]);
  for (const auto& [verb, seen] : batch_verbs) {
    std::printf("    %-36s %5d runs, %8.3f s alive in all\n", verb.c_str(), seen.first, seen.second);
  }
  std::printf("load average at the end: %s\n", ::tavrel::testing::LoadAverage().c_str());
}

}  // namespace
}  // namespace tavrel::cmd::testsupport

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--plan-files=")) {
      tavrel::cmd::testsupport::g_plan_files = std::atoi(std::string(a.substr(13)).c_str());
    } else if (a.starts_with("--batch-files=")) {
      tavrel::cmd::testsupport::g_batch_files = std::atoi(std::string(a.substr(14)).c_str());
    } else {
      std::fprintf(stderr, "usage: anchor_batch_bench [--plan-files=N] [--batch-files=N] [gtest/benchmark flags]\n");
      return 2;
    }
  }
  if (tavrel::cmd::testsupport::g_plan_files < 1 || tavrel::cmd::testsupport::g_batch_files < 1) return 2;
  const int code = RUN_ALL_TESTS();
  benchmark::Shutdown();
  return code;
}
