// stage_bench.cpp: what staging and installing a large bundle costs.
//
// The daemon's memory watchdog restarts it at a fifth of the machine's
// memory (pkg/memoryguard), so staging must not hold the bundle: it reads
// the cached file once, unpacking while it hashes. This program stages a
// bundle of about 256 MiB of incompressible program files and prints the
// peak private memory of the stage beside the peak of only reading the same
// file into memory (the plain baseline) and beside the watchdog's levels;
// then the time of installing the staged files into an empty installation
// folder beside `cp` of the same files, each the median of five
// alternating runs, and the peak private memory of the installer's plan and
// installation as the update service calls them. Run from the release
// preset.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/testing/measure_support.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/random.hpp"
#include "pkg/clientupdate/installer.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;
using namespace tavrel::clientupdate;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

// Samples this process's private memory until stopped and keeps the peak.
class peakSampler {
 public:
  peakSampler() {
    tasks_.Start("private memory sampler", [this] {
      while (!stop_.load()) {
        if (auto s = memoryguard::ReadSample()) peak_.store(std::max<uint64_t>(peak_.load(), s->PrivateBytes));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  uint64_t Stop() {
    stop_.store(true);
    tasks_.Wait();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  runtime::TaskGroup tasks_;
};

uint64_t PrivateNow() { return memoryguard::ReadSample().value_or(memoryguard::Sample{}).PrivateBytes; }

void WriteRandom(const fs::path& p, int64_t bytes) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  while (bytes > 0) {
    const std::string chunk = *base::RandomBytes(static_cast<size_t>(std::min(bytes, kMiB)));
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    bytes -= static_cast<int64_t>(chunk.size());
  }
  std::fclose(f);
  ::chmod(p.c_str(), 0755);
}

class noFetch final : public ArtifactFetcher {
 public:
  base::Result<std::string> Cat(const base::Context&, std::string_view) override {
    return base::Fail("the bench's bundle is in the cache");
  }
};

using ::tavrel::testing::Median;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  tavrel::testing::TempDir tmp;
  const fs::path tree = tmp / "tree";
  WriteRandom(tree / "bin/tavrel", 100 * kMiB);
  WriteRandom(tree / "bin/tavrel-gui", 80 * kMiB);
  WriteRandom(tree / "bin/tavrel-launch", 20 * kMiB);
  WriteRandom(tree / "bin/tavrel-cfapi", 56 * kMiB);
  tavrel::testing::WriteFile(tree / "VERSION", "9.9.9\n");
  tavrel::testing::WriteFile(tree / "SHA256SUMS", "sums\n");
  tavrel::testing::WriteFile(tree / "autostart/start-tavrel.sh", "#!/bin/sh\n");
  tavrel::testing::WriteFile(tree / "autostart/tavrel.desktop", "[Desktop Entry]\n");
  const fs::path stage = tmp / "stage";
  fs::create_directories(stage / "downloads");
  const fs::path packed = tmp / "bundle.tar.gz";
  tavrel::testing::RunTool(
      {"/usr/bin/tar", "-czf", packed.string(), "-C", tree.string(), "VERSION", "SHA256SUMS", "bin", "autostart"},
      nullptr, std::chrono::seconds(600));
  base::Sha256Stream hash;
  {
    std::FILE* f = std::fopen(packed.c_str(), "rb");
    std::string buf(kMiB, '\0');
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) hash.Update(std::string_view(buf.data(), n));
    std::fclose(f);
  }
  Resolved release;
  release.ManifestPath = "desktop/manifest.json";
  release.Artifacts = {
      Artifact{"bundle.tar.gz", hash.HexDigest(), static_cast<int64_t>(fs::file_size(packed)), "bundle"}};
  fs::rename(packed, stage / "downloads" / (release.Artifacts[0].SHA256 + ".tar.gz"));

  DirectoryInstaller installer;
  installer.Stager.Fetcher = std::make_unique<noFetch>();
  installer.Stager.Root = stage.string();

  // The plain baseline: the cached bundle read whole into memory.
  uint64_t whole_peak = 0;
  {
    const uint64_t before = PrivateNow();
    peakSampler sampler;
    auto bytes = base::ReadFileLimited(stage / "downloads" / (release.Artifacts[0].SHA256 + ".tar.gz"), 600 * kMiB);
    if (!bytes) return std::printf("read: %s\n", bytes.error().Message().c_str()), 1;
    whole_peak = sampler.Stop() - before;
  }
  memoryguard::ReleaseFreeHeap();

  const uint64_t before = PrivateNow();
  peakSampler sampler;
  const auto t0 = Clock::now();
  auto staged = installer.Stager.Stage(base::Context::Background(), release);
  const auto staging = Clock::now() - t0;
  const uint64_t stage_peak = sampler.Stop() - before;
  if (!staged) return std::printf("stage: %s\n", staged.error().Message().c_str()), 1;

  const uint64_t total = memoryguard::ReadSample().value_or(memoryguard::Sample{}).TotalBytes;
  const auto [warning, critical] = memoryguard::Thresholds(total);
  std::printf("bundle: %.1f MiB compressed, %.1f s to verify and stage\n",
              static_cast<double>(release.Artifacts[0].Size) / kMiB, Seconds(staging));
  std::printf("peak private memory while staging: %.1f MiB\n", static_cast<double>(stage_peak) / kMiB);
  std::printf("peak private memory reading the bundle whole (baseline): %.1f MiB\n",
              static_cast<double>(whole_peak) / kMiB);
  std::printf("ratio staging / baseline: %.4f\n", static_cast<double>(stage_peak) / static_cast<double>(whole_peak));
  std::printf(
      "watchdog levels on this machine (%.0f MiB): warning %.0f MiB, critical %.0f MiB; staging peak is %.4f of "
      "the critical level\n",
      static_cast<double>(total) / kMiB, static_cast<double>(warning) / kMiB, static_cast<double>(critical) / kMiB,
      static_cast<double>(stage_peak) / static_cast<double>(critical));

  // What the update service asks of the installer: a plan (which stages and
  // checks the bundle) and an installation (which stages it again and swaps
  // the files in), each under the sampler.
  {
    const fs::path install = tmp / "install-service";
    fs::create_directories(install);
    installer.Paths = {install.string(), ""};
    memoryguard::ReleaseFreeHeap();
    const uint64_t plan_before = PrivateNow();
    peakSampler plan_sampler;
    auto planned = installer.Plan(base::Context::Background(), release);
    const uint64_t plan_peak = plan_sampler.Stop() - plan_before;
    if (!planned) return std::printf("plan: %s\n", planned.error().Message().c_str()), 1;
    memoryguard::ReleaseFreeHeap();
    const uint64_t apply_before = PrivateNow();
    peakSampler apply_sampler;
    if (auto st = installer.Apply(base::Context::Background(), release); !st)
      return std::printf("apply: %s\n", st.error().Message().c_str()), 1;
    const uint64_t apply_peak = apply_sampler.Stop() - apply_before;
    std::printf(
        "peak private memory of a plan: %.1f MiB; of an installation: %.1f MiB; %.4f and %.4f of the "
        "critical level\n",
        static_cast<double>(plan_peak) / kMiB, static_cast<double>(apply_peak) / kMiB,
        static_cast<double>(plan_peak) / static_cast<double>(critical),
        static_cast<double>(apply_peak) / static_cast<double>(critical));
    fs::remove_all(install);
  }

  std::vector<double> apply_s, cp_s;
  for (int round = 0; round < 5; ++round) {
    const fs::path install = tmp / ("install" + std::to_string(round));
    fs::create_directories(install);
    installer.Paths = {install.string(), ""};
    const auto a0 = Clock::now();
    if (auto st = installer.ApplyStaged(staged->Root()); !st)
      return std::printf("apply: %s\n", st.error().Message().c_str()), 1;
    apply_s.push_back(Seconds(Clock::now() - a0));

    const fs::path copy = tmp / ("copy" + std::to_string(round));
    fs::create_directories(copy);
    std::vector<std::string> argv = {"/bin/cp"};
    for (const char* f : {"bin/tavrel", "bin/tavrel-gui", "autostart/start-tavrel.sh", "bin/tavrel-launch",
                          "autostart/tavrel.desktop", "bin/tavrel-cfapi"}) {
      argv.push_back((staged->Root() / f).string());
    }
    argv.push_back(copy.string());
    const auto c0 = Clock::now();
    tavrel::testing::RunTool(argv, nullptr, std::chrono::seconds(600));
    tavrel::testing::RunTool(
        {"/bin/sync", "-f", copy.string()});  // the installer syncs what it writes; cp alone does not
    cp_s.push_back(Seconds(Clock::now() - c0));
    fs::remove_all(install);
    fs::remove_all(copy);
  }
  std::printf("apply of the staged files: %.3f s; cp of the same files and a sync: %.3f s; ratio %.2f\n",
              Median(apply_s), Median(cp_s), Median(apply_s) / Median(cp_s));
  return 0;
}
