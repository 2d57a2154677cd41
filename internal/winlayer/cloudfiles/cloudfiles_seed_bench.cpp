// cloudfiles_seed_bench.cpp: seeding a sync root with placeholders through
// the platform (one CreatePlaceholders call a folder, against the real
// tavrel-cloudfs) beside the bare work on a plain folder: the same tree
// made with create, truncate and one setxattr an item, and one syncfs.
//
// TAVREL_BENCH_SEED_ITEMS sets the files (default 100,000), 50 a folder.
// Runs as root (or where the user may mount FUSE). Figures come from the
// optimised tree, with --benchmark_repetitions and
// --benchmark_enable_random_interleaving for medians of interleaved runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace cf = tavrel::winlayer::cloudfiles;

constexpr int kFilesPerFolder = 50;

// atoi turns text that is no number into 0, and the floor of 50 then still leaves one full folder.
int Items() {
  const char* v = std::getenv("TAVREL_BENCH_SEED_ITEMS");
  return std::max(kFilesPerFolder, v ? std::atoi(v) : 100000);
}

// The default of 100,000 files gives 100,000 / 50 = 2,000 folders.
int Folders() { return Items() / kFilesPerFolder; }

// Identity(3, 7) gives "tavrel.remote/v1:1:4096:d3/f7". Both seeders use it, so an item carries
// the same bytes either way; the 4096 repeats the file size they set and has to change with it.
std::string Identity(int folder, int file) {
  return "tavrel.remote/v1:1:4096:d" + std::to_string(folder) + "/f" + std::to_string(file);
}

// Never returns, so the code after each check can rely on the step having worked.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "setup failed: %s\n", what.c_str());
  std::exit(1);
}

// Holds what both variants share. The bare tree and the sync root lie in one temporary folder, and
// dir is declared first so that it is destroyed last.
struct Setup {
  tavrel::testing::TempDir dir{fs::path("/var/tmp")};
  cf::testing::ServiceProcess service;
  std::unique_ptr<cf::Platform> platform;
  std::string bare, root;
  // Counts over both variants and all repetitions, so no tree name comes twice; mkdir in SeedBare
  // would fail on a repeated one.
  int runs = 0;

  Setup() {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) Die(why);
    bare = (dir / "bare").string();
    root = (dir / "root").string();
    fs::create_directories(bare);
    fs::create_directories(root);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path socket = dir / "run" / "tavrel" / "cloudfs.sock";
    // Start returns once the socket answers, so the registration below already finds a running
    // service.
    if (auto st = service.Start(TAVREL_CLOUDFS_BIN, dir / "state", socket); !st) Die(st.error().Message());
    platform = std::make_unique<cf::Platform>(socket);
    if (platform->RegisterSyncRoot(root, {"bench", "Tavrel", "1"}) != cf::kS_OK) Die("register " + root);
  }

  // The client goes first, then the service, then any mount left at root. All of it happens before
  // the members are destroyed, so the temporary folder is removed without a filter on top.
  ~Setup() {
    platform.reset();
    service.Stop();
    tavrel::base::IgnoreError(tavrel::cloudfs::ClearStaleMounts(root), "the folder goes with the benchmark");
  }
};

Setup* g_setup = nullptr;

// Built by the first benchmark that asks, so a run whose filter picks none starts no service.
// There is no lock: calls come from one thread.
Setup& Shared() {
  if (!g_setup) g_setup = new Setup();
  return *g_setup;
}

// Each run seeds a tree of its own beside the earlier ones.
void SeedBare(const std::string& top) {
  if (mkdir(top.c_str(), 0755) != 0) Die("mkdir " + top);
  for (int d = 0; d < Folders(); d++) {
    const std::string folder = top + "/d" + std::to_string(d);
    if (mkdir(folder.c_str(), 0755) != 0) Die("mkdir " + folder);
    for (int i = 0; i < kFilesPerFolder; i++) {
      const std::string path = folder + "/f" + std::to_string(i);
      // O_EXCL makes a leftover file an error instead of quietly timing an open of it.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      // ftruncate sets the size without writing data, so the file is a hole of 4096 bytes, as
      // there is no content to compare.
      if (fd < 0 || ftruncate(fd, 4096) != 0) Die("create " + path);
      const std::string id = Identity(d, i);
      if (fsetxattr(fd, "user.tavrel.identity", id.data(), id.size(), 0) != 0) Die("setxattr " + path);
      close(fd);
    }
  }
  // syncfs takes any descriptor on the file system and flushes all of it, so one call covers the
  // whole tree and its cost is part of the measured time.
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) Die("syncfs " + top);
  close(fd);
}

// Works from the top down, since each call needs its parent folder to exist. With the defaults
// that is 1 call for the top, 1 for all folders and 2,000 for the files.
void SeedPlatform(cf::Platform& platform, const std::string& parent, const std::string& name) {
  std::vector<cf::PlaceholderCreateInfo> top(1);
  top[0].relative_name = name;
  top[0].identity = "tavrel.remote/v1:1:0:" + name;
  top[0].directory = true;
  top[0].mode = 0755;
  if (platform.CreatePlaceholders(parent, top) != cf::kS_OK) Die("create " + name);
  const std::string base = parent + "/" + name;
  std::vector<cf::PlaceholderCreateInfo> folders(static_cast<size_t>(Folders()));
  for (int d = 0; d < Folders(); d++) {
    auto& f = folders[static_cast<size_t>(d)];
    f.relative_name = "d" + std::to_string(d);
    f.identity = "tavrel.remote/v1:1:0:d" + std::to_string(d);
    f.directory = true;
    f.mode = 0755;
  }
  if (platform.CreatePlaceholders(base, folders) != cf::kS_OK) Die("create folders in " + base);
  for (int d = 0; d < Folders(); d++) {
    std::vector<cf::PlaceholderCreateInfo> files(kFilesPerFolder);
    for (int i = 0; i < kFilesPerFolder; i++) {
      auto& f = files[static_cast<size_t>(i)];
      f.relative_name = "f" + std::to_string(i);
      f.identity = Identity(d, i);
      f.size = 4096;
      f.mode = 0640;
    }
    const std::string folder = base + "/d" + std::to_string(d);
    if (platform.CreatePlaceholders(folder, files) != cf::kS_OK) Die("create files in " + folder);
  }
}

void BM_Seed(benchmark::State& state) {
  // Fetched before the loop, so starting the service and registering the root stay out of the
  // timing.
  Setup& s = Shared();
  for (auto _ : state) {
    const std::string name = "run" + std::to_string(s.runs++);
    if (state.range(0) == 0) {
      SeedBare(s.bare + "/" + name);
    } else {
      SeedPlatform(*s.platform, s.root, name);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Items());
  state.SetLabel(state.range(0) == 0 ? "bare" : "platform");
}
// One iteration seeds one whole tree; repetitions give the samples. Real time is needed because
// the service works in another process, whose CPU time is not counted here.
BENCHMARK(BM_Seed)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Nothing else destroys the shared setup, so this is what stops the service; it is a null
  // pointer, and harmless, when no benchmark ran.
  delete g_setup;
  return 0;
}
