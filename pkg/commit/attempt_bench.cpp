// attempt_bench.cpp: one publication of 100 new files against svn add + svn commit of the same files.
#include <benchmark/benchmark.h>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;

constexpr int kFiles = 100;

// Each round gets its own folder, so files from one iteration never collide with those of another:
// round 1 yields r1/f0.txt to r1/f99.txt, round 2 starts at r2/f0.txt.
std::vector<std::string> Names(int round) {
  std::vector<std::string> out;
  for (int i = 0; i < kFiles; ++i) out.push_back("r" + std::to_string(round) + "/f" + std::to_string(i) + ".txt");
  return out;
}

// Members are destroyed in reverse order, so the SSH server goes before the repository whose root
// it serves. Keep repo declared ahead of ssh.
struct Rig {
  std::unique_ptr<svntest::Repo> repo;
  std::optional<svntest::SshServer> ssh;
  std::string url;
  std::vector<std::string> env;
  client::Options opts;
  // The failure of the seed commit; a benchmark over a repository without it
  // would measure nothing it claims to.
  std::string setupError;
  explicit Rig(bool over_ssh) {
    repo = std::make_unique<svntest::Repo>(std::move(*svntest::Repo::Create()));
    // A constructor has no return value to carry the failure, so it is kept as text and CheckOut
    // turns it into a skip.
    if (auto seeded = repo->Commit({{"seed.txt", "seed\n"}}); !seeded) {
      setupError = "seed commit: " + seeded.error().Message();
    }
    url = repo->url();
    if (over_ssh) {
      ssh.emplace(std::move(*svntest::SshServer::Start({.svn_root = repo->served_root()})));
      url = ssh->Url(repo->name());
      // The identity is given twice: env is for the svn command line, opts for the service's own
      // client. Both use alice's key, so the two benchmarks connect as the same user.
      env = {ssh->SvnSshEnv("alice")};
      opts.SSHIdentityFile = ssh->key("alice").string();
      opts.SSHKnownHosts = ssh->known_hosts().string();
      opts.SSHPort = ssh->port();
      opts.SSHHostName = "127.0.0.1";
    }
  }
};

// Checks out the rig's repository into wc; false (the benchmark skipped with
// the reason) when the rig or the checkout failed.
bool CheckOut(benchmark::State& state, Rig& rig, const fs::path& wc) {
  std::string why = rig.setupError;
  if (why.empty()) {
    if (auto co = rig.repo->SvnOk({"checkout", rig.url, wc.string()}, {.env = rig.env}); !co) {
      why = "checkout: " + co.error().Message();
    }
  }
  if (why.empty()) return true;
  state.SkipWithError(why.c_str());
  return false;
}

// Only the publication attempt is timed. Setup runs before the loop, and writing the files and
// accepting their events happen while the clock is paused.
void BM_ServicePublish(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const fs::path wc = rig.repo->dir() / "wc-service";
  if (!CheckOut(state, rig, wc)) return;
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");
  Service svc;
  rig.opts.NativeSVNPath = TAVREL_SVN_PATH;
  svc.Cli = client::New(rig.opts);
  svc.RepoURL = rig.url;
  svc.Attempter = NewPublicationAttempter(svc);
  svc.BindWorkingCopy("bench", wc.string());
  svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  const base::Context ctx = base::Context::Background();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<watcher::Event> events;
    ++round;
    // The new folder is reported ahead of its files, with the directory flag set, which makes 101
    // events a round: one folder and 100 files.
    events.push_back(testing::MakeEvent(wc.string(), "r" + std::to_string(round), OpType::Added, "", true));
    for (const std::string& rel : Names(round)) {
      WriteFile(wc / rel, rel);
      events.push_back(testing::MakeEvent(wc.string(), rel, OpType::Added));
    }
    ServiceTestPeer(svc).acceptEvents(ctx, events);
    state.ResumeTiming();
    // The first flag forces the attempt and the second says it does not continue an earlier batch.
    auto st = ServiceTestPeer(svc).tryCommitMode(ctx, wc.string(), AttemptMode{true, false});
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
  }
}

void BM_CommandLine(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const fs::path wc = rig.repo->dir() / "wc-cli";
  if (!CheckOut(state, rig, wc)) return;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (const std::string& rel : Names(round)) WriteFile(wc / rel, rel);
    state.ResumeTiming();
    // svn add descends into a folder, so naming r1 alone schedules it and its 100 files. Both this
    // call and the commit are inside the timed part.
    auto add = rig.repo->Svn({"add", "r" + std::to_string(round)}, {.cwd = wc, .env = rig.env});
    auto ci =
        rig.repo->Svn({"commit", "-m", "bench"}, {.cwd = wc, .env = rig.env, .timeout = std::chrono::seconds(60)});
    if (!add || !ci || !ci->ok()) {
      const std::string why = "svn add/commit failed: " + (ci ? ci->err : std::string(add ? "" : "add"));
      state.SkipWithError(why.c_str());
      break;
    }
  }
}

// Arg 0 uses the repository's own URL and 1 goes through SSH. The fixed count gives both
// benchmarks the same load, 5 rounds or 500 files, each run on a fresh Rig.
BENCHMARK(BM_ServicePublish)->Arg(0)->Arg(1)->ArgName("ssh")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CommandLine)->Arg(0)->Arg(1)->ArgName("ssh")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tavrel::commit

BENCHMARK_MAIN();
