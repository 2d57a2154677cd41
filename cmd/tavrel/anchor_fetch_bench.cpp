// anchor_fetch_bench.cpp: how long a program waits for the whole of a large
// file it opens in a virtual folder, beside the plain Subversion helper
// reading the same file, with real processes only.
//
// A user's server (tavrel-server) serves a fresh state folder on loopback; a
// daemon with a home of its own enrols with it, the repository is seeded in
// one revision with --files files (default 4) of 64 MiB of pseudo-random
// bytes (so that no compression on the way favours either side), and the
// daemon serves it as a virtual folder: the built tavrel-cfapi connected to
// the daemon, the real tavrel-cloudfs mounted on the folder. Every file is
// then a placeholder without local bytes. One Google Benchmark benchmark
// runs --files iterations; each takes the next file, used once, so neither
// the fetch cache nor a hydrated placeholder ever serves it:
//
//   filter    this program opens the placeholder, reads its first 10 bytes
//             (as `head -c 10` does), then the rest in 1 MiB reads until a
//             read returns 0; the time from the open to that read is the
//             iteration's (manual) time, the time to the first read's
//             return the first bytes' figure. On the way the filter
//             asks the helper, the helper sends a fetch line to the daemon,
//             the daemon reads the whole file at the bound revision with
//             tavrel-svn through its svn+ssh tunnel into a work folder, and
//             the helper transfers it into the placeholder. The bytes are
//             counted and their SHA-256 checked against the seed after the
//             clock stopped; then the program waits, untimed, until the
//             daemon has adopted the file into its working copy, so that
//             the adoption does not load the baseline.
//   tavrel-svn  the command the daemon runs for that read (`fetch-file
//             --url <url> --revision <r> --out <path>`), run by this
//             program with the helper the daemon selected (`tavrel
//             native-runtime` in the daemon's environment), the daemon's
//             environment and folder and its svn+ssh tunnel (`tavrel
//             ssh-exec` with the enrolment's key, known hosts, port and
//             host), into a fresh folder; timed from the start to the exit
//             of the process, the file checked the same way afterwards.
//
// The two alternate (filter, tavrel-svn, filter, ...) over the same files.
// The benchmark's time is the filter's; its counters and the program's own
// last lines give the median of each, their ratio (filter / tavrel-svn)
// and every pair. The server's repository files stay in the page cache
// throughout (just imported, read in turn by both sides), so both read
// from memory.
//
// The download guard lets one program start downloads of at most 20
// distinct files a minute, hence at most 20 files. The figures mean
// something only from the optimised tree (`cmake --preset release`,
// build/release/cmd/tavrel/anchor_fetch_bench; needs root and /dev/fuse,
// skips without them); the machine's load average is printed at the start
// and the end. The program is no CTest test: a sanitized run with
// --files=1 only shows that it runs to its end.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "internal/testing/measure_support.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/clientprofile/clientprofile.hpp"

namespace tavrel::cmd::testsupport {
namespace {

constexpr int kMaxFiles = 20;  // the download guard's distinct files per program and minute
constexpr size_t kFileBytes = size_t{64} << 20;
constexpr size_t kReadBytes = size_t{1} << 20;
constexpr size_t kFirstBytes = 10;

struct Options {
  int files = 4;
};
Options g_options;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using ::tavrel::testing::Median;

// n bytes of splitmix64 output from seed: incompressible, and cheap enough
// that 64 MiB take a fraction of a second.
std::string RandomBytes(uint64_t seed, size_t n) {
  std::string out(n, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

// One seeded file: its path in the repository and the SHA-256 of its bytes.
struct SeedFile {
  std::string rel;
  std::string sha256;
};

// One timed read: its seconds, or why it failed.
struct Timed {
  double seconds = 0;
  double first = 0;     // through the filter: from the open to its first 10 bytes
  std::string failure;  // empty: the read gave the seeded bytes
};

class AnchorFetch : public VirtualFolders {
 protected:
  // Writes the files into the folder ReadyAnchor imports, one at a time so
  // that no more than one is ever held in memory.
  std::vector<SeedFile> Seed(int files) {
    std::vector<SeedFile> out;
    for (int i = 0; i < files; ++i) {
      SeedFile f{.rel = base::Sprintf("large-%02d.bin", i), .sha256 = ""};
      const std::string bytes = RandomBytes(0x74617672656CULL + static_cast<uint64_t>(i), kFileBytes);
      f.sha256 = base::Sha256Hex(bytes);
      WriteFile(SeedFolder() / f.rel, bytes);
      out.push_back(std::move(f));
    }
    return out;
  }

  // The daemon's environment: the installation's and the virtual folders'.
  std::vector<std::string> DaemonEnv() const {
    std::vector<std::string> env = home_.Env();
    const std::vector<std::string> more = Env();
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // The Subversion helper the daemon runs, as its own selection names it in
  // its environment ("" when it names none).
  std::string DaemonHelper() {
    base::ProcessSpec spec = home_.Spec({"native-runtime"});
    spec.env = DaemonEnv();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    base::RunResult r = base::Run(ctx, spec);
    cancel();
    EXPECT_TRUE(r.Check()) << "tavrel native-runtime: " << r.stderr_data;
    return std::string(base::TrimSpace(r.stdout_data));
  }

  // The helper's environment as the daemon gives it for this server's
  // reads: its own, with the svn+ssh tunnel built from the enrolment as the
  // daemon builds it ("tavrel ssh-exec" since tavrel is the tunnel program).
  std::vector<std::string> HelperEnv() {
    auto profile = clientprofile::Load(ProfileFile());
    EXPECT_TRUE(profile.has_value()) << profile.error().Message();
    if (!profile) return {};
    if (auto st = client::UseSSHTunnelProgram(fs::canonical(TAVREL_BIN).string()); !st) {
      ADD_FAILURE() << st.error().Message();
      return {};
    }
    const std::string tunnel = client::BuildSSHCommand(profile->IdentityFile, profile->KnownHosts,
                                                       static_cast<int>(profile->SSHPort), profile->Address);
    EXPECT_FALSE(tunnel.empty()) << "the enrolment gives no tunnel";
    return client::SvnProcessEnvironment(DaemonEnv(), tunnel);
  }

  // Opens the placeholder of f, reads its first 10 bytes as `head -c 10`
  // does, then the rest to its end in 1 MiB reads into buffer (kFileBytes +
  // kReadBytes, touched beforehand so that no page fault of ours is timed);
  // the seconds from the open to the first read's return and to the read
  // that returned 0.
  Timed ReadThroughFilter(const SeedFile& f, std::string& buffer) {
    Timed out;
    const fs::path path = folder_ / f.rel;
    size_t got = 0;
    const auto from = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.failure = base::Sprintf("open %s: %s", path.string(), std::strerror(errno));
      return out;
    }
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data() + got, got == 0 ? kFirstBytes : kReadBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.failure = base::Sprintf("read %s at %d: %s", path.string(), got, std::strerror(errno));
        break;
      }
      if (n == 0) break;
      if (got == 0) out.first = Seconds(Clock::now() - from);
      got += static_cast<size_t>(n);
      if (got > kFileBytes) {
        out.failure = base::Sprintf("%s holds more than %d bytes", path.string(), kFileBytes);
        break;
      }
    }
    out.seconds = Seconds(Clock::now() - from);
    ::close(fd);
    if (!out.failure.empty()) return out;
    if (got != kFileBytes) {
      out.failure = base::Sprintf("%s gave %d bytes, not %d", path.string(), got, kFileBytes);
    } else if (base::Sha256Hex(std::string_view(buffer.data(), got)) != f.sha256) {
      out.failure = base::Sprintf("%s gave other bytes than were seeded", path.string());
    }
    return out;
  }

  // Waits until the daemon has adopted f: versioned and clean in its
  // working copy.
  ::testing::AssertionResult Adopted(const SeedFile& f) {
    return Eventually(
        "the read file is adopted", kRunLimit,
        [&] {
          auto st = Tool({"svn", "status", "-v", (folder_ / f.rel).string()});
          return st.exit.Success() && st.stdout_data.starts_with(" ");
        },
        std::chrono::milliseconds(100));
  }

  // The daemon's command for a read of f at revision, run as the daemon
  // runs it into a fresh folder; the seconds from the start to the exit.
  Timed ReadWithHelper(const SeedFile& f, const std::string& helper, const std::vector<std::string>& env,
                       const std::string& url, int64_t revision, int run) {
    Timed out;
    const fs::path folder = tmp_ / "plain" / base::Sprintf("read-%02d", run);
    fs::create_directories(folder);
    const fs::path target = folder / f.rel;
    base::ProcessSpec spec;
    spec.program = helper;
    // The repository's files need no escaping in a URL (letters, digits,
    // '-' and '.').
    spec.args = {"fetch-file", "--url",        url + "/" + f.rel, "--revision", std::to_string(revision),
                 "--out",      target.string()};
    spec.env = env;
    spec.cwd = tmp_.path();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(20));
    const auto from = Clock::now();
    base::RunResult r = base::Run(ctx, spec);
    out.seconds = Seconds(Clock::now() - from);
    cancel();
    if (!r.Check()) {
      out.failure = "tavrel-svn fetch-file: " + r.Check().error().Message() + "\n" + r.stderr_data;
    } else if (auto receipt = base::json::Decode(base::TrimSpace(r.stdout_data));
               !receipt || !receipt->is_object() || receipt->value("bytes", int64_t{-1}) != int64_t{kFileBytes} ||
               receipt->value("revision", int64_t{-1}) != revision) {
      out.failure = "tavrel-svn fetch-file answered " + r.stdout_data;
    } else if (std::error_code ec; fs::file_size(target, ec) != kFileBytes || ec) {
      out.failure = base::Sprintf("%s is not of %d bytes", target.string(), kFileBytes);
    } else if (base::Sha256Hex(ReadFile(target)) != f.sha256) {
      out.failure = base::Sprintf("%s holds other bytes than were seeded", target.string());
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return out;
  }
};

TEST_F(AnchorFetch, OpenToLastByteBesideThePlainHelper) {
  const int files = g_options.files;
  const bool sanitized = ::tavrel::testing::SanitizedBuild();
  std::printf("anchor_fetch_bench: %d files of %zu MiB, one revision%s\n", files, kFileBytes >> 20,
              sanitized ? "; SANITIZED BUILD: the figures mean nothing" : "");
  std::printf("load average at the start: %s (%ld cores online)\n", ::tavrel::testing::LoadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);

  // --- setting up ---
  const auto setup_from = Clock::now();
  const std::vector<SeedFile> seeds = Seed(files);
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({}, repo_id, other_id, create, created));
  auto seed_record = base::json::Decode(ReadFile(folder_ / ".tavrel" / "anchor-seed.json"));
  ASSERT_TRUE(seed_record.has_value() && seed_record->is_object());
  const int64_t revision = seed_record->value("revision", int64_t{0});
  ASSERT_GT(revision, 0);
  ASSERT_EQ(HeadRevision(ServerRepository(repo_id)), revision) << "the seed is not one revision";
  const std::optional<cv1::RepoSummary> listed = Listed(repo_id);
  ASSERT_TRUE(listed.has_value()) << last_;
  const std::string url = listed->URL;
  ASSERT_TRUE(url.starts_with("svn+ssh://")) << url;
  const std::string helper = DaemonHelper();
  ASSERT_TRUE(fs::path(helper).is_absolute()) << "the daemon runs no Subversion helper: \"" << helper << "\"";
  const std::vector<std::string> env = HelperEnv();
  ASSERT_FALSE(env.empty());

  // Every file a placeholder of its size with no byte on disk.
  std::vector<std::string> rels;
  for (const SeedFile& f : seeds) rels.push_back(f.rel);
  const std::vector<base::json::Value> states = FileStates(rels);
  ASSERT_EQ(states.size(), rels.size());
  for (size_t i = 0; i < rels.size(); ++i) {
    ASSERT_TRUE(states[i].value("placeholder", false)) << rels[i] << " " << base::json::Encode(states[i]);
    ASSERT_EQ(states[i].value("on_disk", int64_t{-1}), 0) << rels[i] << " " << base::json::Encode(states[i]);
    ASSERT_EQ(states[i].value("size", int64_t{-1}), int64_t{kFileBytes}) << rels[i];
  }
  std::printf("set up in %.0f s: r%lld of %s, helper %s\n", Seconds(Clock::now() - setup_from),
              static_cast<long long>(revision), url.c_str(), helper.c_str());
  std::fflush(stdout);

  // --- the runs ---
  std::string buffer(kFileBytes + kReadBytes, '\1');
  std::vector<double> filter, first, plain;
  size_t next = 0;
  benchmark::RegisterBenchmark(
      base::Sprintf("anchor_fetch/open_to_last_byte_%dMiB_vs_tavrel_svn", kFileBytes >> 20).c_str(),
      [&](benchmark::State& state) {
        for (auto _ : state) {
          if (next >= seeds.size()) {
            state.SkipWithError("every placeholder has been read already (one run of --files iterations)");
            break;
          }
          const int run = static_cast<int>(next);
          const SeedFile& f = seeds[next++];
          const Timed ours = ReadThroughFilter(f, buffer);
          if (!ours.failure.empty()) {
            ADD_FAILURE() << ours.failure << "\n" << Logs();
            state.SkipWithError("a read through the filter failed");
            break;
          }
          state.SetIterationTime(ours.seconds);
          filter.push_back(ours.seconds);
          first.push_back(ours.first);
          if (!Adopted(f)) {
            ADD_FAILURE() << f.rel << " was not adopted\n" << Logs();
            state.SkipWithError("a read file was not adopted");
            break;
          }
          const Timed theirs = ReadWithHelper(f, helper, env, url, revision, run);
          if (!theirs.failure.empty()) {
            ADD_FAILURE() << theirs.failure;
            state.SkipWithError("a read with tavrel-svn failed");
            break;
          }
          plain.push_back(theirs.seconds);
        }
        if (filter.empty() || plain.size() != filter.size()) return;
        const double ours = Median(filter);
        const double theirs = Median(plain);
        state.counters["filter_median_ms"] = ours * 1000;
        state.counters["tavrel_svn_median_ms"] = theirs * 1000;
        state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
        state.counters["first_10_bytes_median_ms"] = Median(first) * 1000;
        state.SetBytesProcessed(static_cast<int64_t>(filter.size() * kFileBytes));
      })
      ->Iterations(files)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::ClearRegisteredBenchmarks();

  ASSERT_EQ(filter.size(), static_cast<size_t>(files)) << "not every file was read through the filter";
  ASSERT_EQ(plain.size(), filter.size()) << "not every file was read with tavrel-svn";
  std::string runs;
  for (size_t i = 0; i < filter.size(); ++i) {
    runs += base::Sprintf("%s%.3f/%.3f/%.3f", i == 0 ? "" : " ", first[i], filter[i], plain[i]);
  }
  std::printf("runs, first 10 bytes/last byte/tavrel-svn s: %s\n", runs.c_str());
  const double ours = Median(filter);
  const double theirs = Median(plain);
  std::printf("open to last byte of %zu MiB, median of %d: filter %.3f s, tavrel-svn %.3f s, ratio %.2fx\n",
              kFileBytes >> 20, files, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  std::printf("open to first 10 bytes, median of %d: %.3f s, ratio to tavrel-svn %.2fx\n", files, Median(first),
              theirs > 0 ? Median(first) / theirs : 0.0);
  std::printf("slowest: first 10 bytes %.3f s, last byte %.3f s, tavrel-svn %.3f s\n",
              *std::max_element(first.begin(), first.end()), *std::max_element(filter.begin(), filter.end()),
              *std::max_element(plain.begin(), plain.end()));
  std::printf("load average at the end: %s\n", ::tavrel::testing::LoadAverage().c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace tavrel::cmd::testsupport

int main(int argc, char** argv) {
  using tavrel::cmd::testsupport::g_options;
  using tavrel::cmd::testsupport::kMaxFiles;
  testing::InitGoogleTest(&argc, argv);
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--files=")) {
      g_options.files = std::atoi(std::string(a.substr(8)).c_str());
      continue;
    }
    std::fprintf(stderr, "usage: anchor_fetch_bench [--files=1..%d] [gtest and benchmark flags]\n", kMaxFiles);
    return 2;
  }
  if (g_options.files < 1 || g_options.files > kMaxFiles) {
    std::fprintf(stderr,
                 "anchor_fetch_bench: --files must be 1 to %d (the download guard lets one program start "
                 "downloads of at most %d distinct files a minute)\n",
                 kMaxFiles, kMaxFiles);
    return 2;
  }
  // As every test program does for the sanitized programs it starts: no leak
  // check at their exit, a smaller quarantine of freed memory.
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string asan = current != nullptr ? current : "";
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=64:detect_leaks=0";
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  const int code = RUN_ALL_TESTS();
  benchmark::Shutdown();
  return code;
}
