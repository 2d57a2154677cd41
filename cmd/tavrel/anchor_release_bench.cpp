// anchor_release_bench.cpp: what the release of one large file's local
// bytes in a virtual folder costs, beside one plain copy of the same file
// with its SHA-256, with real processes only.
//
// A user's server (tavrel-server) serves a fresh state folder on loopback; a
// daemon with a home of its own enrols with it, the repository is seeded in
// one revision with one file of --mib MiB (default 512) of pseudo-random
// bytes, and the daemon serves it as a virtual folder (the built
// tavrel-cfapi, the real tavrel-cloudfs). Each of --rounds rounds (default
// 3) reads the file through the folder, waits until the daemon takes it as
// a local file in sync, and then times, one right after the other:
//
//   release   `repo.anchor_release` of the file, from the request to its
//             answer: the daemon copies the bytes into the release store
//             while hashing them, proves them again before each effect,
//             has the helper revert the placeholder, tavrel-svn exclude the
//             path, the helper put the remote placeholder back, and deletes
//             the copy once the bound BASE proof holds.
//   plain     this program copies the same bytes from a local file of the
//             data folder's file system into a new file beside it, hashing
//             them on the way, and syncs the copy: the least a release that
//             keeps the bytes safe must do.
//
// Runs of tavrel-cfapi and tavrel-svn during the release are counted from
// the daemon's children, read from /proc every millisecond (a run shorter
// than that may be missed), and printed by verb with the time they were
// seen running. The figures mean something only from the
// optimised tree (`cmake --preset release`,
// build/release/cmd/tavrel/anchor_release_bench; needs root and /dev/fuse).
// The program is no CTest test.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "internal/testing/measure_support.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/split.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::testsupport {
namespace {

size_t g_mib = 512;
int g_rounds = 3;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using ::tavrel::testing::Median;

void WriteRandom(const fs::path& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, '\0');
  uint64_t state = 0x72656c65617365ULL;
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      std::memcpy(chunk.data() + i, &z, 8);
    }
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  ::close(fd);
}

// The plain baseline: copy with SHA-256 on the way, then fsync.
std::string CopyAndHash(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_TRUE(in >= 0 && out >= 0);
  base::Sha256Stream digest;
  std::string buf(32768, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    EXPECT_EQ(::write(out, buf.data(), static_cast<size_t>(n)), n);
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
  return digest.HexDigest();
}

// The daemon's children whose program is tavrel-cfapi or tavrel-svn, by
// pid, with the first word of their arguments and how long each was seen
// running, sampled until stopped.
class ChildCounter {
 public:
  struct Run {
    std::string name;
    std::string verb;
    Clock::time_point first, last;
  };
  // The runs of one program and verb: how many, and their time together.
  struct Total {
    int runs = 0;
    double seconds = 0;
  };

  // The children running already (the connected helper) are not counted.
  explicit ChildCounter(pid_t daemon) : daemon_(daemon) {
    Scan(before_);
    task_.Start("child counter", [this, ctx = ctx_.first] { Sample(ctx); });
  }
  ~ChildCounter() { Stop(); }
  void Stop() {
    ctx_.second();
    task_.Wait();
  }
  std::map<std::string, int> Counts() {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& [pid, run] : seen_) out[run.name]++;
    return out;
  }
  // By "program verb".
  std::map<std::string, Total> Totals() {
    std::lock_guard lock(mu_);
    std::map<std::string, Total> out;
    for (const auto& [pid, run] : seen_) {
      Total& t = out[run.name + " " + run.verb];
      t.runs++;
      t.seconds += Seconds(run.last - run.first);
    }
    return out;
  }

 private:
  void Sample(const base::Context& ctx) {
    do {
      std::map<std::string, Run> now;
      {
        std::lock_guard lock(mu_);
        now = seen_;
      }
      Scan(now);
      std::lock_guard lock(mu_);
      seen_ = std::move(now);
    } while (ctx.Sleep(std::chrono::milliseconds(1)));
  }
  void Scan(std::map<std::string, Run>& into) {
    std::error_code ec;
    const Clock::time_point at = Clock::now();
    for (const auto& task : fs::directory_iterator(base::Sprintf("/proc/%d/task", daemon_), ec)) {
      const std::string children = ReadChildren(task.path() / "children");
      for (std::string_view piece : base::SplitAt(children, " ")) {
        const std::string pid(piece);
        if (pid.empty() || before_.contains(pid)) continue;
        // A child that has ended (a zombie) has no program left to name.
        const std::string name = fs::path(ReadLink("/proc/" + pid + "/exe")).filename().string();
        if (name != "tavrel-cfapi" && name != "tavrel-svn") continue;
        auto it = into.find(pid);
        if (it != into.end()) {
          it->second.last = at;
          continue;
        }
        into[pid] = Run{name, Verb(pid), at, at};
      }
    }
  }
  // The first argument after the program's name.
  static std::string Verb(const std::string& pid) {
    const std::string args = ReadChildren("/proc/" + pid + "/cmdline");
    const size_t end = args.find('\0');
    if (end == std::string::npos) return "?";
    const size_t next = args.find('\0', end + 1);
    return args.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
  }
  static std::string ReadChildren(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  static std::string ReadLink(const std::string& p) {
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  pid_t daemon_;
  std::mutex mu_;
  std::map<std::string, Run> before_;
  std::map<std::string, Run> seen_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::Context::WithCancel(base::Context::Background());
  // Declared last: its task ends before the members it reads go.
  runtime::TaskGroup task_;
};

class AnchorReleaseBench : public VirtualFolders {
 protected:
  // Whether the daemon's last refused release was refused only because the
  // working copy or the local-intent lock was busy, before anything was
  // written.
  bool BusyRefusal() const {
    const std::string logs = LogText();
    const size_t at = logs.rfind("local file release refused: ");
    if (at == std::string::npos) return false;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    return line.ends_with("release writer refused before entering the operation: working copy writer is busy");
  }

  // One `repo.anchor_release` of large.bin, timed, with the helper runs it
  // took. A release refused at once because the working copy is busy for a
  // moment is asked for again; only the last is timed.
  bool ReleaseOnce(const std::string& repo_id, double& took, std::map<std::string, int>& counted,
                   std::map<std::string, ChildCounter::Total>& totals) {
    cv1::RepoAnchorReleasePayload p;
    p.ServerID = kServerID;
    p.RepoID = repo_id;
    p.Path = "large.bin";
    base::Result<std::string> got = base::Fail("not asked");
    for (int attempt = 0; attempt < 40; ++attempt) {
      ChildCounter counter(daemon_->pid());
      const auto from = Clock::now();
      got = Call("repo.anchor_release", cv1::Marshal(p));
      took = Seconds(Clock::now() - from);
      counter.Stop();
      counted = counter.Counts();
      totals = counter.Totals();
      if (got || !BusyRefusal()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!got) ADD_FAILURE() << got.error().Message() << "\n" << Logs();
    return static_cast<bool>(got);
  }
};

TEST_F(AnchorReleaseBench, ReleaseBesideAPlainCopyWithItsDigest) {
  const size_t bytes = g_mib << 20;
  std::printf("anchor_release_bench: one file of %zu MiB%s\n", g_mib,
              ::tavrel::testing::SanitizedBuild() ? "; SANITIZED BUILD: the figures mean nothing" : "");
  std::printf("load average at the start: %s\n", ::tavrel::testing::LoadAverage().c_str());
  fs::create_directories(SeedFolder());
  ASSERT_NO_FATAL_FAILURE(WriteRandom(SeedFolder() / "large.bin", bytes));
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({}, repo_id, other_id, create, created));
  const fs::path file = folder_ / "large.bin";
  const std::string digest = [&] {
    const fs::path plain = home_.state() / "seed-copy.bin";
    std::string d = CopyAndHash(SeedFolder() / "large.bin", plain);
    fs::remove(plain);
    return d;
  }();
  // Reading the file through the folder brings its bytes back; the
  // release is measured only on a file the daemon takes as local and in sync.
  const auto make_local = [&] {
    auto cat = Tool({"sha256sum", file.string()});
    ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data;
    ASSERT_TRUE(cat.stdout_data.starts_with(digest));
    ASSERT_TRUE(Eventually("the read file turns local", kRunLimit, [&] {
      const auto st = FileStates({"large.bin"});
      return st.size() == 1 && st[0].value("local", false) && st[0].value("in_sync", false);
    })) << Logs();
  };

  std::vector<double> release_s, plain_s;
  std::vector<std::map<std::string, int>> runs;
  std::vector<std::map<std::string, ChildCounter::Total>> helper_time;
  benchmark::RegisterBenchmark("AnchorRelease/release_vs_plain_copy",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   for (int round = 0; round < g_rounds; ++round) {
                                     make_local();
                                     if (::testing::Test::HasFatalFailure()) break;
                                     double took = 0;
                                     std::map<std::string, int> counted;
                                     std::map<std::string, ChildCounter::Total> totals;
                                     if (!ReleaseOnce(repo_id, took, counted, totals)) {
                                       state.SkipWithError("the release failed");
                                       break;
                                     }
                                     release_s.push_back(took);
                                     runs.push_back(std::move(counted));
                                     helper_time.push_back(std::move(totals));
                                     // The plain copy right after each release, so that both meet the
                                     // same load.
                                     const fs::path copy = home_.state() / "plain-copy.bin";
                                     const auto plain_from = Clock::now();
                                     const std::string hex = CopyAndHash(SeedFolder() / "large.bin", copy);
                                     plain_s.push_back(Seconds(Clock::now() - plain_from));
                                     fs::remove(copy);
                                     EXPECT_EQ(hex, digest);
                                   }
                                   state.SetIterationTime(release_s.empty() ? 0 : Median(release_s));
                                 }
                                 if (release_s.empty()) return;
                                 state.counters["release_s"] = Median(release_s);
                                 state.counters["plain_copy_sha256_s"] = Median(plain_s);
                                 state.counters["ratio"] = Median(release_s) / Median(plain_s);
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::ClearRegisteredBenchmarks();

  for (size_t i = 0; i < release_s.size(); ++i) {
    std::printf("round %zu: release %.3f s, plain copy with SHA-256 %.3f s, tavrel-cfapi %d, tavrel-svn %d\n", i + 1,
                release_s[i], plain_s[i], runs[i]["tavrel-cfapi"], runs[i]["tavrel-svn"]);
    for (const auto& [what, total] : helper_time[i]) {
      std::printf("  %-36s %2d runs, %.3f s seen running\n", what.c_str(), total.runs, total.seconds);
    }
  }
  ASSERT_FALSE(release_s.empty());
  std::printf(
      "release of %zu MiB: median %.3f s; plain copy with SHA-256: median %.3f s; ratio %.2fx (goal: within 4x)\n",
      g_mib, Median(release_s), Median(plain_s), Median(release_s) / Median(plain_s));
  std::printf("load average at the end: %s\n", ::tavrel::testing::LoadAverage().c_str());
  ASSERT_NO_FATAL_FAILURE(make_local());
}

}  // namespace
}  // namespace tavrel::cmd::testsupport

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--mib=")) {
      tavrel::cmd::testsupport::g_mib = static_cast<size_t>(std::atoi(std::string(a.substr(6)).c_str()));
      continue;
    }
    if (a.starts_with("--rounds=")) {
      tavrel::cmd::testsupport::g_rounds = std::atoi(std::string(a.substr(9)).c_str());
      continue;
    }
    std::fprintf(stderr, "usage: anchor_release_bench [--mib=N] [--rounds=N] [gtest and benchmark flags]\n");
    return 2;
  }
  if (tavrel::cmd::testsupport::g_mib < 1 || tavrel::cmd::testsupport::g_rounds < 1) return 2;
  const int code = RUN_ALL_TESTS();
  benchmark::Shutdown();
  return code;
}
