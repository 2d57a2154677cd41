// anchor_delete_bench.cpp: what an rm of a virtual folder's file costs the
// user, beside a plain Subversion delete on the same server in the same run,
// with real processes only.
//
// A user's server (tavrel-server) on loopback, a daemon enrolled with it,
// the repository "docs" seeded with --files files (100 by default) in one
// folder and served read-write as a virtual folder (the built tavrel-cfapi,
// the real tavrel-cloudfs); the server's second repository "other" holds
// the same files and is never served. For each file, in turn:
//
//   rm        `rm` of the never-downloaded placeholder through the mount,
//             from fork to exit: the filter ends the unlink once the
//             helper passes on the daemon's allow answer, so this is the
//             user's wait for it. A busy refusal is repeated as the user
//             would (the delete suite's rig, which also holds new scan
//             cycles back around the rm, unless --hold-scans=0 leaves the
//             scanner free as a user's daemon is), and the whole time
//             counts, repeats included; the repeats are counted, and the
//             refusal before each repeat is printed.
//   intent    from the rm's start to the moment the pending intent, the
//             last durable step before the allow answer, appears in the
//             anchor's state folder (seen through inotify): what the
//             daemon's decision takes, without the answer's road back.
//   retired   from the rm's start until the delete is retired: the server
//             commit made, the tree file without the file, no evidence.
//   svn rm    once the delete is retired, `svn rm -m` of the same file's
//             URL in "other" over svn+ssh through the same tavrel-server,
//             with the daemon's own key, known hosts and ssh-exec.
//
// A plain delete in "docs" itself would move the served repository's head
// under the anchor, and its tree refresh would then rewrite every
// placeholder while the rms run: the baseline uses the twin repository so
// that the rm figure is the delete's own.
//
// The figures mean something only from the optimised tree (`cmake --preset
// release`, build/release/cmd/tavrel/anchor_delete_bench; needs root and
// /dev/fuse, skips without them). The program is no CTest test.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_delete_e2e_test_support.hpp"
#include "internal/testing/measure_support.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::testsupport {
namespace {

int g_files = 100;
bool g_hold_scans = true;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using ::tavrel::testing::Median;
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The moments a file of one name appears in a folder (created or renamed
// into it), read through inotify as they happen.
class Appearances {
 public:
  Appearances(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return;
    task_.Start("appearance watch", [this, ctx = ctx_.first] { Run(ctx); });
  }
  ~Appearances() {
    ctx_.second();
    task_.Wait();
    if (fd_ >= 0) ::close(fd_);
  }
  Appearances(const Appearances&) = delete;
  Appearances& operator=(const Appearances&) = delete;

  // The first appearance at or after from, if one was seen.
  std::optional<Clock::time_point> After(Clock::time_point from) {
    std::lock_guard lock(mu_);
    for (const Clock::time_point at : seen_) {
      if (at >= from) return at;
    }
    return std::nullopt;
  }

 private:
  void Run(const base::Context& ctx) {
    alignas(struct inotify_event) char buf[16 * 1024];
    while (!ctx.IsDone()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto at = Clock::now();
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; got > 0 && off < got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        if (e->len > 0 && name_ == e->name) {
          std::lock_guard lock(mu_);
          seen_.push_back(at);
        }
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Clock::time_point> seen_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::Context::WithCancel(base::Context::Background());
  // Declared last: its task ends before the members it reads go.
  runtime::TaskGroup task_;
};

class AnchorDeleteBench : public AnchorDeleteRig {
 protected:
  // The environment svn reaches the server in as the daemon does: the
  // profile's key, known hosts and port, through the main program's own
  // ssh-exec.
  std::vector<std::string> TunnelEnvironment() {
    if (auto st = client::UseSSHTunnelProgram(TAVREL_BIN); !st) ADD_FAILURE() << st.error().Message();
    auto dir = clientprofile::ServerDir(ProfileRoot(), kServerID);
    EXPECT_TRUE(dir) << dir.error().Message();
    if (!dir) return {};
    auto profile = clientprofile::Load(*dir / clientprofile::kProfileFileName);
    EXPECT_TRUE(profile) << profile.error().Message();
    if (!profile) return {};
    auto env = client::PinnedSSHEnvironment(client::CurrentEnvironment(), profile->IdentityFile, profile->KnownHosts,
                                            static_cast<int>(profile->SSHPort), profile->Address);
    EXPECT_TRUE(env) << env.error().Message();
    return env ? *env : std::vector<std::string>{};
  }
  // `svn rm -m` of url; its seconds, fork to exit.
  base::Result<double> PlainDelete(const std::vector<std::string>& env, const std::string& url) {
    base::ProcessSpec spec;
    spec.program = "svn";
    spec.args = {"rm",           "-q", "--non-interactive", "--config-dir", (tmp_ / "svn-bench-config").string(), "-m",
                 "plain delete", url};
    spec.env = env;
    const auto from = Clock::now();
    auto r = base::Run(base::Context::Background(), spec, {});
    const double took = Seconds(Clock::now() - from);
    if (!r.err) return base::Fail(r.err.error());
    if (!r.exit.Success()) return base::Fail("svn rm: " + r.stderr_data);
    return took;
  }
  // The daemon's last refusal of a delete, as it logged it.
  std::string LastRefusal() const {
    const std::string logs = LogText();
    const size_t at = logs.rfind(kRefused);
    return at == std::string::npos ? std::string() : logs.substr(at, logs.find('\n', at) - at);
  }
};

struct Sample {
  double rm = 0;
  double intent = -1;  // not seen
  double retired = 0;
  double svn_rm = 0;
  int attempts = 0;
};

void PrintSummary(const std::vector<Sample>& samples) {
  std::vector<double> rm, intent, retired, svn_rm;
  int repeats = 0, repeated = 0;
  for (const Sample& s : samples) {
    rm.push_back(s.rm);
    if (s.intent >= 0) intent.push_back(s.intent);
    retired.push_back(s.retired);
    svn_rm.push_back(s.svn_rm);
    repeats += s.attempts - 1;
    repeated += s.attempts > 1 ? 1 : 0;
  }
  const double m = Median(rm), mx = Max(rm), pm = Median(svn_rm), pmx = Max(svn_rm);
  std::printf("rm to the allow answer, %zu files: median %.3f s, slowest %.3f s\n", samples.size(), m, mx);
  std::printf("  svn rm of the twin's URL over svn+ssh: median %.3f s, slowest %.3f s\n", pm, pmx);
  std::printf("  ratio: median %.2fx, slowest %.2fx\n", pm > 0 ? m / pm : 0.0, pmx > 0 ? mx / pmx : 0.0);
  std::printf("  goal: median within 2 s (%s), slowest within 8 s (%s)\n", m <= 2 ? "met" : "MISSED",
              mx <= 8 ? "met" : "MISSED");
  std::printf("  rm to the pending intent (seen %zu of %zu): median %.3f s, slowest %.3f s\n", intent.size(),
              samples.size(), Median(intent), Max(intent));
  std::printf("  rm to the delete retired: median %.3f s, slowest %.3f s\n", Median(retired), Max(retired));
  std::printf("  busy refusals repeated: %d, over %d of %zu files\n", repeats, repeated, samples.size());
}

TEST_F(AnchorDeleteBench, RmBesideAPlainSvnRm) {
  std::printf(
      "anchor_delete_bench: rm of %d placeholders beside svn rm, new scan cycles %s around each rm%s; load %s\n",
      g_files, g_hold_scans ? "held" : "not held",
      ::tavrel::testing::SanitizedBuild() ? "; SANITIZED BUILD: the figures mean nothing" : "",
      ::tavrel::testing::LoadAverage().c_str());
  std::fflush(stdout);
  std::map<std::string, std::string> files;
  std::vector<std::string> rels;
  for (int i = 0; i < g_files; i++) {
    rels.push_back(base::Sprintf("bench/f%03d.txt", i));
    files[rels.back()] = base::Sprintf("file %d\n%s", i, std::string(1000, 'd'));
  }
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  auto seeded = Tool({"svn", "import", "-q", "-m", "seed", SeedFolder().string(), URL(ServerRepository(other_id_))});
  ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;
  const std::vector<std::string> env = TunnelEnvironment();
  ASSERT_FALSE(env.empty());
  ASSERT_TRUE(Eventually("the twin's URL is known", kRunLimit, [&] { return Listed(other_id_).has_value(); }));
  const std::string twin = Listed(other_id_)->URL;
  ASSERT_TRUE(twin.starts_with("svn+ssh://")) << twin;
  const size_t commits_before = DeleteCommits().size();

  Appearances intents(State(), "remote-file-delete.pending.json");
  std::vector<Sample> samples;
  benchmark::RegisterBenchmark(
      "anchor_delete/rm_vs_svn_rm",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          const std::string& rel = rels[samples.size()];
          Sample s;
          removal trace;
          auto rm = g_hold_scans ? Remove(rel, &trace) : RemoveRepeatingBusy(rel, &trace);
          const auto from = trace.started;
          s.rm = Seconds(trace.ended - from);
          s.attempts = trace.runs;
          if (!rm.exit.Success()) {
            ADD_FAILURE() << rel << ": " << rm.stderr_data << "\n" << Logs();
            state.SkipWithError("the rm failed");
            break;
          }
          if (!Eventually(
                  "the delete is retired", kRunLimit, [&] { return Retired(rel); }, std::chrono::milliseconds(10))) {
            ADD_FAILURE() << rel << " is not retired: " << ::testing::PrintToString(Evidence()) << "\n" << Logs();
            state.SkipWithError("the delete was not retired");
            break;
          }
          s.retired = Seconds(Clock::now() - from);
          // Read once the delete is retired: the watch may see the intent
          // only after the rm has ended.
          if (auto at = intents.After(from)) s.intent = Seconds(*at - from);
          auto plain = PlainDelete(env, twin + "/" + rel);
          if (!plain) {
            ADD_FAILURE() << plain.error().Message();
            state.SkipWithError("the plain delete failed");
            break;
          }
          s.svn_rm = *plain;
          state.SetIterationTime(s.rm);
          samples.push_back(s);
          std::printf("%s: rm %.3f s (%d run%s), intent %.3f s, retired %.3f s; svn rm %.3f s\n", rel.c_str(), s.rm,
                      s.attempts, s.attempts == 1 ? "" : "s", s.intent, s.retired, s.svn_rm);
          if (s.attempts > 1) std::printf("  refused before: %s\n", LastRefusal().c_str());
          std::fflush(stdout);
        }
        std::vector<double> rm, svn_rm;
        for (const Sample& s : samples) {
          rm.push_back(s.rm);
          svn_rm.push_back(s.svn_rm);
        }
        state.counters["rm_median_s"] = Median(rm);
        state.counters["rm_max_s"] = Max(rm);
        state.counters["svn_rm_median_s"] = Median(svn_rm);
        state.counters["svn_rm_max_s"] = Max(svn_rm);
      })
      ->Iterations(g_files)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // A reporter of its own: the library's default one does not outlive a
  // first run in the same process.
  benchmark::ConsoleReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  ASSERT_EQ(samples.size(), static_cast<size_t>(g_files));
  PrintSummary(samples);
  std::printf("load average at the end: %s\n", ::tavrel::testing::LoadAverage().c_str());
  // Each rm was one server delete of exactly its file.
  const std::vector<deleteCommit> commits = DeleteCommits();
  ASSERT_EQ(commits.size(), commits_before + static_cast<size_t>(g_files));
  for (const deleteCommit& c : commits) {
    EXPECT_EQ(c.deleted.size(), 1u);
    EXPECT_TRUE(c.identified);
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--files=")) {
      tavrel::cmd::testsupport::g_files = std::atoi(std::string(a.substr(8)).c_str());
    } else if (a == "--hold-scans=0") {
      tavrel::cmd::testsupport::g_hold_scans = false;
    } else {
      std::fprintf(stderr, "usage: anchor_delete_bench [--files=N] [--hold-scans=0] [gtest and benchmark flags]\n");
      return 2;
    }
  }
  if (tavrel::cmd::testsupport::g_files < 1 || tavrel::cmd::testsupport::g_files > 1000) return 2;
  const int code = RUN_ALL_TESTS();
  benchmark::Shutdown();
  return code;
}
