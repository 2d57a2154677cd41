// local_states_bench.cpp: a pass of a connected anchor's local states over
// a working copy of 20,000 local files, beside plain `svn status` of the
// same copy, bare and through the mount.
//
// One repository of TAVREL_BENCH_ITEMS files (default 20,000) in folders of
// 50, loaded from a generated dump and checked out once into a plain folder
// (the bare copy); the copy is then copied into a root that the real
// tavrel-cfapi registered with the real tavrel-cloudfs. The anchor manager
// runs its slices there as its observation loop does (turns of up to 8
// slices and about 500 ms, 250 ms between turns) through a real connected
// helper, with a contract server whose record of the repository reads the
// copy's status through the real tavrel-svn:
//
//   first pass   every file is an ordinary file the working copy holds
//                unchanged: each gets its state (state-set makes it a
//                placeholder with the local-file identity, in sync);
//   second pass  every file already shows its state: nothing is sent.
//
// Each pass counts its file-states runs and its status reads (at most one
// of each per 64 files) and its failed slices. "svn status bare" and "svn
// status mount" time the plain command over the whole copy. The program's
// last line gives each figure and the ratios pass / svn status mount. Runs
// as root with /dev/fuse; figures mean something only from the optimised
// tree (`cmake --preset release`).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/anchors/local_states.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace {

namespace fs = std::filesystem;
namespace cf = tavrel::winlayer::cloudfiles;
namespace ab = tavrel::anchorbridge;
namespace base = tavrel::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 50;

int Files() {
  const char* v = std::getenv("TAVREL_BENCH_ITEMS");
  return std::max(kFilesPerFolder, v ? std::atoi(v) : 20000);
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Folder(int d) { return base::Sprintf("part-%03d", d); }
std::string File(int d, int i) { return base::Sprintf("%s/file-%02d.txt", Folder(d), i); }

// One revision adding every folder and file, each file a line of its name.
std::string Dump(int folders) {
  const std::string props = "K 7\nsvn:log\nV 4\nbulk\nPROPS-END\n";
  const std::string empty = "PROPS-END\n";
  std::string out = "SVN-fs-dump-format-version: 2\n\nRevision-number: 1\n";
  out += base::Sprintf("Prop-content-length: %d\nContent-length: %d\n\n%s\n", props.size(), props.size(), props);
  for (int d = 0; d < folders; d++) {
    out += base::Sprintf("Node-path: %s\nNode-kind: dir\nNode-action: add\nProp-content-length: %d\n", Folder(d),
                         empty.size());
    out += base::Sprintf("Content-length: %d\n\n%s\n\n", empty.size(), empty);
    for (int i = 0; i < kFilesPerFolder; i++) {
      const std::string text = File(d, i) + "\n";
      out += base::Sprintf("Node-path: %s\nNode-kind: file\nNode-action: add\nProp-content-length: %d\n", File(d, i),
                           empty.size());
      out += base::Sprintf("Text-content-length: %d\nContent-length: %d\n\n%s%s\n\n", text.size(),
                           empty.size() + text.size(), empty, text);
    }
  }
  return out;
}

// The repository's record as a running instance serves it: only the local
// status, read through the real Subversion helper, each read counted.
class statusPort final : public tavrel::ipcserver::WorkingCopyPort {
 public:
  statusPort(std::shared_ptr<tavrel::client::Client> svn, std::string root)
      : svn_(std::move(svn)), root_(std::move(root)) {}
  base::Status WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                               const tavrel::ipcserver::LocalStatusConfirm& confirm) override {
    reads++;
    auto rows = svn_->Status(ctx, root_, paths);
    if (!rows) return base::Fail(rows.error());
    return confirm(*rows);
  }
  std::atomic<int64_t> reads{0};

 private:
  std::shared_ptr<tavrel::client::Client> svn_;
  std::string root_;
};

// What one pass took and asked for.
struct Pass {
  double seconds = 0;
  int64_t turns = 0, failures = 0, fileStates = 0, statusReads = 0;
  std::string error;
};

struct Setup {
  tavrel::testing::TempDir dir{fs::path("/var/tmp")};
  std::vector<std::unique_ptr<tavrel::testing::ScopedEnv>> env;
  fs::path socket = dir.path() / "run" / "tavrel" / "cloudfs.sock";
  cf::testing::ServiceProcess service;
  std::unique_ptr<cf::Platform> platform;
  std::unique_ptr<tavrel::svntest::Repo> repo;
  tavrel::client::FeatureCache cache;
  tavrel::client::ProcessBudget budget;
  std::shared_ptr<tavrel::client::ExecClient> svn;
  std::unique_ptr<tavrel::ipcserver::Server> contract;
  std::shared_ptr<tavrel::localrepo::Store> lifecycle;
  std::shared_ptr<statusPort> port;
  std::atomic<int64_t> fileStates{0};
  std::unique_ptr<tavrel::anchors::anchorManager> manager;
  tavrel::localrepo::Record record;
  fs::path bare;
  int files = Files();
  std::vector<Pass> passes;
  double statusBare = 0, statusMount = 0;

  base::Status Start() {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) return base::Fail(why);
    if (::geteuid() != 0) return base::Fail("mounting a filter needs root");
    const fs::path home = dir.path() / "home";
    for (const auto& [k, v] :
         std::vector<std::pair<const char*, fs::path>>{{"XDG_RUNTIME_DIR", dir.path() / "run"},
                                                       {"XDG_DATA_HOME", home / "data"},
                                                       {"XDG_CONFIG_HOME", home / "config"},
                                                       {"XDG_CACHE_HOME", home / "cache"},
                                                       {"TAVREL_SHELL_NOTIFY_LOG", home / "notify.log"},
                                                       {"TAVREL_REGISTRY_MACHINE", home / "HKLM.json"}}) {
      env.push_back(std::make_unique<tavrel::testing::ScopedEnv>(k, v.string()));
    }
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    TAVREL_TRY(service.Start(TAVREL_CLOUDFS_BIN, dir.path() / "state", socket, {"--fetch-timeout-ms", "20000"}));
    platform = std::make_unique<cf::Platform>(socket);

    repo = std::make_unique<tavrel::svntest::Repo>(TAVREL_TRY(tavrel::svntest::Repo::Create()));
    tavrel::svntest::CommandOptions load;
    load.stdin_data = Dump(files / kFilesPerFolder);
    load.timeout = 30min;
    TAVREL_TRY(tavrel::svntest::RunCommandOk({"svnadmin", "load", "-q", repo->path().string()}, load));
    bare = dir.path() / "bare";
    tavrel::svntest::CommandOptions slow;
    slow.timeout = 30min;
    TAVREL_TRY(tavrel::svntest::RunCommandOk({"svn", "checkout", "-q", repo->url(), bare.string()}, slow));

    tavrel::client::Options o;
    o.NativeSVNPath = TAVREL_SVN_PATH;
    svn = std::make_shared<tavrel::client::ExecClient>(std::move(o), &cache, &budget);

    lifecycle = TAVREL_TRY(tavrel::localrepo::Store::Open(dir.path() / "repository-lifecycle.json"));
    const std::string root = (dir.path() / "anchor").string();
    fs::create_directories(root);
    // The lifecycle names a server's repository; only the local status is
    // read here, from the copy checked out of the file:// one.
    const std::string url = "svn+ssh://bench.invalid/repo";
    auto begun = TAVREL_TRY(lifecycle->BeginAnchorAttach("srv", "repo", root, false));
    TAVREL_TRY(lifecycle->ApproveAttach(begun.OperationID, "srv", "repo", url, "rw"));
    record = TAVREL_TRY(lifecycle->MarkAttached(begun.OperationID, "repo"));

    contract = std::make_unique<tavrel::ipcserver::Server>(dir.path() / "d.sock");
    TAVREL_TRY(contract->Start(base::Context::Background()));
    auto state = contract->RegisterRepoAccess("repo", url, root, "srv", "rw");
    port = std::make_shared<statusPort>(svn, root);
    state->SetWorkingCopyPort(port);

    tavrel::anchors::managerOptions mo;
    mo.helper = TAVREL_CFAPI_BIN;
    mo.contract = contract.get();
    mo.lifecycle = lifecycle;
    mo.platform = platform.get();
    tavrel::anchors::anchorPorts ports;
    ports.traceVerb = [this](const std::vector<std::string>& args, ab::verbOptions&) -> std::function<void()> {
      if (!args.empty() && args[0] == "file-states") fileStates++;
      return [] {};
    };
    manager = std::make_unique<tavrel::anchors::anchorManager>(std::move(mo), std::move(ports));

    // The root, registered and mounted, then given the copy.
    auto reg = TAVREL_TRY(
        manager->call(base::Context::Background(), "", {"register", "--root", root, "--identity", "srv\x1frepo"}));
    if (!reg.ok) return base::Fail(base::Sprintf("register: %s %s", reg.error, reg.hresult));
    TAVREL_TRY(tavrel::svntest::RunCommandOk({"cp", "-a", bare.string() + "/.", root}, slow));
    return base::Ok();
  }

  ~Setup() {
    manager.reset();
    if (contract) contract->Stop();
    platform.reset();
    service.Stop();
    base::IgnoreError(tavrel::cloudfs::ClearStaleMounts(record.LocalPath), "the folder goes with the benchmark");
  }

  // One whole pass, turn after turn as the observation loop makes them.
  Pass RunPass(const base::Context& session, ab::anchorBridge& bridge) {
    Pass p;
    const int64_t states0 = fileStates.load(), reads0 = port->reads.load();
    std::string cursor;
    const auto start = Clock::now();
    for (;;) {
      bool failed = false;
      const bool more = tavrel::anchors::anchorLocalStateTurn(session, cursor, [&](const base::Context& batch) {
        base::Status done = manager->refreshLocalStatesDuring(batch, session, bridge, cursor, record);
        if (!done) {
          failed = true;
          p.error = done.error().Message();
        }
        return done;
      });
      p.turns++;
      if (failed) p.failures++;
      if (session.IsDone()) {
        p.error = "the session ended";
        break;
      }
      if (!more && !failed) break;
      if (Seconds(start) > 600) {
        p.error = "no end after 10 minutes: " + p.error;
        break;
      }
      if (!session.Sleep(250ms)) break;
    }
    p.seconds = Seconds(start);
    p.fileStates = fileStates.load() - states0;
    p.statusReads = port->reads.load() - reads0;
    return p;
  }
};

Setup* g_setup = nullptr;
std::string g_setup_error;

Setup* Shared() {
  if (!g_setup && g_setup_error.empty()) {
    g_setup = new Setup();
    if (auto st = g_setup->Start(); !st) {
      g_setup_error = st.error().Message();
      delete g_setup;
      g_setup = nullptr;
    }
  }
  return g_setup;
}

// The session's port: once the helper is connected, two passes.
class passesPort final : public ab::SessionPort {
 public:
  explicit passesPort(Setup& s) : s_(s) {}
  void OnConnected(const base::Context&) override { connected_.Fire(); }
  void Observe(const base::Context& session, ab::anchorBridge& bridge) override {
    if (!base::Wait(session, {&connected_})) return;
    for (int i = 0; i < 2 && !session.IsDone(); i++) s_.passes.push_back(s_.RunPass(session, bridge));
    finished.Fire();
  }
  base::Signal finished;

 private:
  Setup& s_;
  base::Signal connected_;
};

void BM_LocalStatePasses(benchmark::State& state) {
  Setup* s = Shared();
  if (!s) return state.SkipWithError(("setup: " + g_setup_error).c_str());
  for (auto _ : state) {
    auto [session, end] = base::Context::WithCancel(base::Context::Background());
    auto bridge = std::make_shared<ab::anchorBridge>();
    bridge->root = s->record.LocalPath;
    auto owned = std::make_unique<passesPort>(*s);
    passesPort* port = owned.get();
    bridge->port = std::move(owned);
    std::string served;
    // The helper dies with the thread that started it: this one serves it.
    tavrel::runtime::TaskGroup helper;
    helper.Start("benchmark helper session", [&, session = session] {
      auto streams = ab::startAnchorHelper(session, TAVREL_CFAPI_BIN, s->record.LocalPath);
      if (!streams) {
        served = streams.error().Message();
        port->finished.Fire();
        return;
      }
      base::Status ended = bridge->serve(session, *streams);
      if (!ended) served = ended.error().Message();
      port->finished.Fire();
    });
    port->finished.WaitForever();
    end();
    helper.Wait();
    if (s->passes.size() < 2) return state.SkipWithError(("session: " + served).c_str());
    for (const Pass& p : s->passes) {
      if (!p.error.empty() && p.failures == 0) return state.SkipWithError(p.error.c_str());
    }
    state.SetIterationTime(s->passes[0].seconds);
  }
  state.counters["first_pass_s"] = s->passes[0].seconds;
  state.counters["second_pass_s"] = s->passes[1].seconds;
  state.SetItemsProcessed(state.iterations() * s->files);
  state.SetLabel("first pass (every file gets its state), then a second");
}
BENCHMARK(BM_LocalStatePasses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Plain svn status over the whole copy, bare and through the mount.
void BM_SvnStatus(benchmark::State& state) {
  Setup* s = Shared();
  if (!s) return state.SkipWithError(("setup: " + g_setup_error).c_str());
  const bool mount = state.range(0) == 1;
  const std::string where = mount ? s->record.LocalPath : s->bare.string();
  for (auto _ : state) {
    tavrel::svntest::CommandOptions o;
    o.timeout = 30min;
    const auto start = Clock::now();
    auto st = tavrel::svntest::RunCommandOk({"svn", "status", where}, o);
    const double took = Seconds(start);
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    state.SetIterationTime(took);
    (mount ? s->statusMount : s->statusBare) = took;
  }
  state.SetItemsProcessed(state.iterations() * s->files);
  state.SetLabel(mount ? "svn status mount" : "svn status bare");
}
BENCHMARK(BM_SvnStatus)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void PrintFigures(const Setup& s) {
  for (size_t i = 0; i < s.passes.size(); i++) {
    const Pass& p = s.passes[i];
    const double per64 = static_cast<double>(s.files) / 64.0;
    std::printf(
        "pass %zu over %d files: %.2f s in %lld turns, %lld failed slices, %lld file-states (%.2f per 64 files), "
        "%lld status reads (%.2f per 64 files); pass / svn status mount %.1f%s%s\n",
        i + 1, s.files, p.seconds, static_cast<long long>(p.turns), static_cast<long long>(p.failures),
        static_cast<long long>(p.fileStates), static_cast<double>(p.fileStates) / per64,
        static_cast<long long>(p.statusReads), static_cast<double>(p.statusReads) / per64,
        s.statusMount > 0 ? p.seconds / s.statusMount : 0, p.error.empty() ? "" : "; last failure: ", p.error.c_str());
  }
  std::printf("svn status: bare %.2f s, mount %.2f s (mount / bare %.2f)\n", s.statusBare, s.statusMount,
              s.statusBare > 0 ? s.statusMount / s.statusBare : 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_setup) PrintFigures(*g_setup);
  delete g_setup;
  if (!g_setup_error.empty()) {
    std::fprintf(stderr, "setup failed: %s\n", g_setup_error.c_str());
    return 1;
  }
  return 0;
}
