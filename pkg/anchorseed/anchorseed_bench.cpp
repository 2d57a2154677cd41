// anchorseed_bench.cpp: seeding an anchor's placeholder tree beside a plain
// listing of the same revision, and the first walk through the new root
// beside the same walk of a plain folder.
//
// One repository of 100,000 small files in 2,000 folders one to three deep
// (TAVREL_BENCH_ITEMS sets the files, 50 a folder), or with
// TAVREL_BENCH_TREE=AxBxC A folders of B folders of C files each, loaded
// once per process from a generated dump. "listing" lists the revision's
// tree into a plan file through the real tavrel-svn. "seed" is seedTreeAt,
// its own listing included, into a fresh root that the real tavrel-cfapi
// registered with the real tavrel-cloudfs. "bare create" makes the same
// tree on the file system underneath the roots with mkdir, and open,
// ftruncate to its size and one setxattr of its identity a file, then one
// syncfs. Right after each seed, and timed apart from it, one walk like
// find's lstat's every entry through the new mount; "plain find" walks a
// plain folder of the same tree of empty files, made just before it. Each
// run reports its entries per second; at the end the medians of all runs
// and the ratios seed/bare create, seed/listing and first find
// mount/plain. TAVREL_BENCH_CFAPI and TAVREL_BENCH_CLOUDFS name other
// builds of the two programs, for a comparison between builds.
//
// Runs as root with /dev/fuse. Figures come from the optimised tree, with
// --benchmark_repetitions and --benchmark_enable_random_interleaving for
// medians of interleaved runs.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/bench_tree.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchorseed/testing/helper_home.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/client/exec_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace cf = tavrel::winlayer::cloudfiles;
namespace base = tavrel::base;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 50;
constexpr int64_t kRevision = 1;

int Files() {
  const char* v = std::getenv("TAVREL_BENCH_ITEMS");
  return std::max(kFilesPerFolder, v ? std::atoi(v) : 100000);
}

std::string Program(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return v && *v ? v : built;
}

// The repository's tree: folders each after its parent, and the files of
// each folder.
struct Tree {
  std::vector<std::string> dirs;
  std::vector<int> files;  // per folder

  Tree() {
    const char* shape = std::getenv("TAVREL_BENCH_TREE");
    int top = 0, mid = 0, leaf = 0;
    if (shape && std::sscanf(shape, "%dx%dx%d", &top, &mid, &leaf) == 3 && top > 0 && mid > 0 && leaf > 0) {
      for (int a = 0; a < top; a++) {
        const std::string outer = "a" + std::to_string(a);
        dirs.push_back(outer);
        files.push_back(0);
        for (int b = 0; b < mid; b++) {
          dirs.push_back(outer + "/b" + std::to_string(b));
          files.push_back(leaf);
        }
      }
      return;
    }
    dirs = tavrel::testing::BenchFolders(Files() / kFilesPerFolder);
    files.assign(dirs.size(), kFilesPerFolder);
  }

  std::string File(size_t dir, int i) const { return dirs[dir] + "/file-" + std::to_string(i) + ".txt"; }
  int64_t Entries() const {
    int64_t n = static_cast<int64_t>(dirs.size());
    for (int f : files) n += f;
    return n;
  }
};

// One revision adding the whole tree, each file a line of its own name.
std::string Dump(const Tree& tree) {
  const std::string props = "K 7\nsvn:log\nV 4\nbulk\nPROPS-END\n";
  const std::string empty = "PROPS-END\n";
  std::string out = "SVN-fs-dump-format-version: 2\n\nRevision-number: 1\n";
  out += base::Sprintf("Prop-content-length: %d\nContent-length: %d\n\n%s\n", props.size(), props.size(), props);
  for (const std::string& d : tree.dirs) {
    out += base::Sprintf("Node-path: %s\nNode-kind: dir\nNode-action: add\nProp-content-length: %d\n", d, empty.size());
    out += base::Sprintf("Content-length: %d\n\n%s\n\n", empty.size(), empty);
  }
  for (size_t d = 0; d < tree.dirs.size(); d++) {
    for (int i = 0; i < tree.files[d]; i++) {
      const std::string path = tree.File(d, i);
      const std::string text = path + "\n";
      out += base::Sprintf("Node-path: %s\nNode-kind: file\nNode-action: add\nProp-content-length: %d\n", path,
                           empty.size());
      out += base::Sprintf("Text-content-length: %d\nContent-length: %d\n\n%s%s\n\n", text.size(),
                           empty.size() + text.size(), empty, text);
    }
  }
  return out;
}

// One pass as find makes it: every folder read, every entry it names
// lstat'ed once. Returns the entries below the folder name (opened from
// at), or -1 on any failure.
int64_t Walk(int at, const char* name) {
  base::UniqueFd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  DIR* dir = fdopendir(fd.get());
  if (!dir) return -1;
  const int dir_fd = fd.Release();
  int64_t entries = 0;
  while (dirent* e = readdir(dir)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    struct stat st {};
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entries = -1;
      break;
    }
    entries++;
    if (S_ISDIR(st.st_mode)) {
      const int64_t below = Walk(dir_fd, e->d_name);
      if (below < 0) {
        entries = -1;
        break;
      }
      entries += below;
    }
  }
  closedir(dir);
  return entries;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

using ::tavrel::testing::Median;

// The service, the repository and the client, made once per process; each
// run adds a root or a plain folder of its own and removes it after.
struct Setup {
  tavrel::testing::TempDir dir{fs::path("/var/tmp")};
  tavrel::anchorseed::testing::HelperHome home{dir.path()};
  fs::path socket = dir / "run" / "tavrel" / "cloudfs.sock";
  cf::testing::ServiceProcess service;
  std::unique_ptr<cf::Platform> platform;
  std::unique_ptr<tavrel::svntest::Repo> repo;
  tavrel::client::FeatureCache cache;
  tavrel::client::ProcessBudget budget;
  std::shared_ptr<tavrel::client::ExecClient> svn;
  tavrel::anchorseed::Dependencies deps;
  Tree tree;
  int runs = 0;
  std::vector<std::string> roots;
  // Seconds of every run, by road.
  std::vector<double> listing, seed, bare, mount_find, plain_find;

  base::Status Start() {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) return base::Fail(why);
    if (::geteuid() != 0) return base::Fail("mounting a filter needs root");
    for (const char* d : {"run", "roots", "plain", "plans"}) fs::create_directories(dir / d);
    fs::permissions(dir / "run", fs::perms::owner_all);
    TAVREL_TRY(service.Start(Program("TAVREL_BENCH_CLOUDFS", TAVREL_CLOUDFS_BIN), dir / "state", socket,
                             {"--fetch-timeout-ms", "20000"}));
    platform = std::make_unique<cf::Platform>(socket);
    repo = std::make_unique<tavrel::svntest::Repo>(TAVREL_TRY(tavrel::svntest::Repo::Create()));
    tavrel::svntest::CommandOptions load;
    load.stdin_data = Dump(tree);
    load.timeout = std::chrono::minutes(30);
    TAVREL_TRY(tavrel::svntest::RunCommandOk({"svnadmin", "load", "-q", repo->path().string()}, load));
    tavrel::client::Options o;
    o.NativeSVNPath = TAVREL_SVN_PATH;
    svn = std::make_shared<tavrel::client::ExecClient>(std::move(o), &cache, &budget);
    deps = home.Deps(Program("TAVREL_BENCH_CFAPI", TAVREL_CFAPI_BIN), svn, platform.get());
    return base::Ok();
  }

  ~Setup() {
    platform.reset();
    service.Stop();
    for (const std::string& root : roots) {
      base::IgnoreError(tavrel::cloudfs::ClearStaleMounts(root), "the folder goes with the benchmark");
    }
  }

  // A fresh folder registered as a sync root of this product by the helper.
  base::Result<tavrel::localrepo::Record> NewRoot(const base::Context& ctx) {
    tavrel::localrepo::Record r;
    r.OperationID = "op-bench";
    r.ServerID = "srv";
    r.RepoID = "repo";
    r.RepoURL = repo->url();
    r.LocalPath = (dir / "roots" / ("root-" + std::to_string(runs++))).string();
    r.Anchor = true;
    fs::create_directories(r.LocalPath);
    roots.push_back(r.LocalPath);
    const auto reg = TAVREL_TRY(deps.call(ctx, "", {"register", "--root", r.LocalPath, "--identity", "srv\x1frepo"}));
    if (!reg.ok) return base::Fail(base::Sprintf("register: %s %s", reg.error, reg.hresult));
    fs::create_directories(fs::path(r.LocalPath) / ".tavrel");
    return r;
  }

  // Takes the root off the service (its mount goes) and removes it.
  base::Status DropRoot(const base::Context& ctx, const std::string& root) {
    const auto gone = TAVREL_TRY(deps.call(ctx, "", {"unregister", "--root", root}));
    if (!gone.ok) return base::Fail(base::Sprintf("unregister: %s %s", gone.error, gone.hresult));
    std::error_code ec;
    fs::remove_all(root, ec);
    return base::Ok();
  }

  // The plain counterpart of a seeded root: the same folders and files,
  // empty, and the seed record's folder.
  base::Result<std::string> NewPlain() {
    const fs::path top = dir / "plain" / ("plain-" + std::to_string(runs++));
    fs::create_directories(top / ".tavrel");
    for (size_t d = 0; d < tree.dirs.size(); d++) {
      fs::create_directories(top / tree.dirs[d]);
      for (int i = 0; i < tree.files[d]; i++) {
        const fs::path p = top / tree.File(d, i);
        base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) return base::Fail(base::Sprintf("create %s", p.string()));
      }
    }
    return top.string();
  }

  // The bare work of a seed on the file system underneath the roots: each
  // folder made, each file made at its size with its identity, one sync.
  // The seconds it took.
  base::Result<double> BareCreate() {
    const fs::path top = dir / "plain" / ("bare-" + std::to_string(runs++));
    const auto start = Clock::now();
    if (::mkdir(top.c_str(), 0755) != 0) return base::Fail(base::Sprintf("mkdir %s", top.string()));
    for (size_t d = 0; d < tree.dirs.size(); d++) {
      const fs::path folder = top / tree.dirs[d];
      if (::mkdir(folder.c_str(), 0755) != 0) return base::Fail(base::Sprintf("mkdir %s", folder.string()));
      for (int i = 0; i < tree.files[d]; i++) {
        const std::string rel = tree.File(d, i);
        const fs::path p = top / rel;
        base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(rel.size() + 1)) != 0 ||
            ::fsetxattr(fd.get(), "user.tavrel.identity", rel.data(), rel.size(), 0) != 0) {
          return base::Fail(base::Sprintf("create %s", p.string()));
        }
      }
    }
    base::UniqueFd at(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at || ::syncfs(at.get()) != 0) return base::Fail(base::Sprintf("syncfs %s", top.string()));
    const double took = Seconds(start);
    std::error_code ec;
    fs::remove_all(top, ec);
    return took;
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

void BM_Listing(benchmark::State& state) {
  Setup* s = Shared();
  if (!s) return state.SkipWithError(("setup: " + g_setup_error).c_str());
  const base::Context ctx = base::Context::Background();
  int64_t entries = 0;
  for (auto _ : state) {
    const fs::path plan = s->dir / "plans" / ("plan-" + std::to_string(s->runs++) + ".jsonl");
    const auto start = Clock::now();
    auto listed = s->svn->HistoryListTree(ctx, s->repo->url(), kRevision, plan.string());
    const double took = Seconds(start);
    if (!listed) return state.SkipWithError(listed.error().Message().c_str());
    state.SetIterationTime(took);
    s->listing.push_back(took);
    entries = listed->Dirs + listed->Files;
    std::error_code ec;
    fs::remove(plan, ec);
  }
  state.SetItemsProcessed(state.iterations() * entries);
  state.SetLabel("listing");
}
BENCHMARK(BM_Listing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The seed's time is the iteration's; the first find through the root
// follows it untimed and comes as counters.
void BM_Seed(benchmark::State& state) {
  Setup* s = Shared();
  if (!s) return state.SkipWithError(("setup: " + g_setup_error).c_str());
  const base::Context ctx = base::Context::Background();
  int64_t found = 0;
  double find = 0;
  for (auto _ : state) {
    auto record = s->NewRoot(ctx);
    if (!record) return state.SkipWithError(record.error().Message().c_str());
    const auto start = Clock::now();
    auto st = tavrel::anchorseed::seedTreeAt(s->deps, ctx, *s->svn, kRevision, *record);
    const double took = Seconds(start);
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    const auto walk = Clock::now();
    found = Walk(AT_FDCWD, record->LocalPath.c_str());
    find = Seconds(walk);
    if (found < 0) return state.SkipWithError(("walk " + record->LocalPath).c_str());
    if (auto dropped = s->DropRoot(ctx, record->LocalPath); !dropped) {
      return state.SkipWithError(dropped.error().Message().c_str());
    }
    state.SetIterationTime(took);
    s->seed.push_back(took);
    s->mount_find.push_back(find);
  }
  state.SetItemsProcessed(state.iterations() * s->tree.Entries());
  state.counters["find_ms"] = find * 1000;
  state.counters["find_items_per_second"] = find > 0 ? static_cast<double>(found) / find : 0;
  state.SetLabel("seed, then first find through the mount");
}
BENCHMARK(BM_Seed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_BareCreate(benchmark::State& state) {
  Setup* s = Shared();
  if (!s) return state.SkipWithError(("setup: " + g_setup_error).c_str());
  for (auto _ : state) {
    auto took = s->BareCreate();
    if (!took) return state.SkipWithError(took.error().Message().c_str());
    state.SetIterationTime(*took);
    s->bare.push_back(*took);
  }
  state.SetItemsProcessed(state.iterations() * s->tree.Entries());
  state.SetLabel("bare create of the same tree, one syncfs");
}
BENCHMARK(BM_BareCreate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PlainFind(benchmark::State& state) {
  Setup* s = Shared();
  if (!s) return state.SkipWithError(("setup: " + g_setup_error).c_str());
  int64_t found = 0;
  for (auto _ : state) {
    auto top = s->NewPlain();
    if (!top) return state.SkipWithError(top.error().Message().c_str());
    const auto start = Clock::now();
    found = Walk(AT_FDCWD, top->c_str());
    const double took = Seconds(start);
    std::error_code ec;
    fs::remove_all(*top, ec);
    if (found < 0) return state.SkipWithError(("walk " + *top).c_str());
    state.SetIterationTime(took);
    s->plain_find.push_back(took);
  }
  state.SetItemsProcessed(state.iterations() * found);
  state.SetLabel("first find of a plain folder");
}
BENCHMARK(BM_PlainFind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void PrintMedians(const Setup& s) {
  const double listing = Median(s.listing), seed = Median(s.seed), bare = Median(s.bare);
  const double mount = Median(s.mount_find), plain = Median(s.plain_find);
  std::printf(
      "medians of %zu runs, %lld entries: seed %.1f ms, bare create %.1f ms (seed/bare %.2f); listing %.1f ms "
      "(seed/listing %.2f); first find mount %.1f ms, plain %.1f ms (mount/plain %.2f)\n",
      s.seed.size(), static_cast<long long>(s.tree.Entries()), seed * 1000, bare * 1000, bare > 0 ? seed / bare : 0,
      listing * 1000, listing > 0 ? seed / listing : 0, mount * 1000, plain * 1000, plain > 0 ? mount / plain : 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_setup) PrintMedians(*g_setup);
  delete g_setup;
  if (!g_setup_error.empty()) {
    std::fprintf(stderr, "setup failed: %s\n", g_setup_error.c_str());
    return 1;
  }
  return 0;
}
