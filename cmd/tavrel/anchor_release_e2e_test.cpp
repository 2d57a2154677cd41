// The release of a downloaded file's local bytes in a virtual folder, with
// real processes only: tavrel-server on loopback, the daemon with the built
// Subversion and cloud-files helpers and filter. A release turns the file
// back into a placeholder whose bytes come from the server again; a refusal
// writes nothing; a daemon killed after any durable step of a release
// finishes it, or keeps the file's bytes, after its restart. Needs root and
// /dev/fuse; skips where mounting is refused.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {
namespace {

// Bytes that differ from block to block, so a misplaced block shows.
std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return out;
}

class AnchorRelease : public VirtualFolders {
 protected:
  void Ready(const std::map<std::string, std::string>& files) {
    std::string other_id;
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    files_ = files;
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id_, other_id, create, created));
    // The folder's helper connects before the working copy runs; until
    // then a release answers that the working copy is not running.
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
  }

  // Reads the file through the folder and waits until the daemon takes it
  // as a local file in sync: the only state a release accepts.
  void Download(const std::string& rel) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
    ASSERT_EQ(cat.stdout_data, files_.at(rel));
    base::json::Value last;
    ASSERT_TRUE(Eventually("the downloaded file turns local", kRunLimit,
                           [&] {
                             const auto states = FileStates({rel});
                             if (states.size() != 1) return false;
                             last = states[0];
                             return last.value("local", false) && last.value("in_sync", false);
                           }))
        << rel << ": " << base::json::Encode(last) << "\n"
        << Logs();
  }

  // The daemon gives a release a budget of its own, not the contract
  // client's 10 seconds, which a release on a loaded machine outlasts.
  base::Result<std::string> ReleaseOnce(const std::string& rel) {
    cv1::RepoAnchorReleasePayload p;
    p.ServerID = kServerID;
    p.RepoID = repo_id_;
    p.Path = rel;
    const auto saved = client_.timeout;
    client_.timeout = 600s;
    auto got = Call("repo.anchor_release", cv1::Marshal(p));
    client_.timeout = saved;
    return got;
  }
  // A release refused before anything was written because the working
  // copy or the local-intent lock is busy for a moment is asked for again,
  // as a caller of the contract does.
  base::Result<std::string> Release(const std::string& rel) {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      const size_t seen = Refusals();
      auto got = ReleaseOnce(rel);
      if (got || std::chrono::steady_clock::now() > until || Ended() || Refusals() == seen || !LastRefusalBusy()) {
        return got;
      }
      std::this_thread::sleep_for(250ms);
    }
  }
  size_t Refusals() const {
    const std::string logs = LogText();
    size_t n = 0;
    for (size_t at = logs.find(kRefused); at != std::string::npos; at = logs.find(kRefused, at + 1)) n++;
    return n;
  }
  bool LastRefusalBusy() const {
    const std::string logs = LogText();
    const size_t at = logs.rfind(kRefused);
    if (at == std::string::npos) return false;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    return line.ends_with("release writer refused before entering the operation: working copy writer is busy");
  }
  static constexpr std::string_view kRefused = "local file release refused: ";

  // The file is a placeholder again: not local, its bytes not on disk.
  bool Remote(const std::string& rel) {
    const auto states = FileStates({rel});
    if (states.size() != 1) return false;
    const base::json::Value& s = states[0];
    return s.value("ok", false) && s.value("placeholder", false) && !s.value("local", true) &&
           s.value("partial", false) && s.value("on_disk", int64_t{-1}) == 0;
  }
  bool Local(const std::string& rel) {
    const auto states = FileStates({rel});
    return states.size() == 1 && states[0].value("local", false);
  }

  fs::path Fence() const { return folder_ / ".tavrel" / "state" / "explorer-release.pending.json"; }
  fs::path Store() const { return home_.state() / "explorer-release"; }
  // The transaction folders of the store.
  std::vector<fs::path> Transactions() const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(Store(), ec)) return out;
    for (const auto& e : fs::directory_iterator(Store())) {
      if (e.is_directory() && e.path().filename().string().size() == 36) out.push_back(e.path());
    }
    return out;
  }

  // Blocks the kernel gives the file (du's figure) through the mount.
  int64_t DiskBytes(const std::string& rel) {
    struct stat st {};
    if (::stat((folder_ / rel).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_blocks) * 512;
  }

  std::string ReadThrough(const std::string& rel) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    EXPECT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
    return cat.stdout_data;
  }

  void Restart(const std::vector<std::string>& more = {}) { RestartUntilReady(repo_id_, more); }

  std::string repo_id_;
  std::map<std::string, std::string> files_;
};

// A downloaded, unchanged file becomes a placeholder again: its bytes are
// gone from the disk, reading it brings the same bytes back from the
// server, and the release leaves no fence and no retained copy.
TEST_F(AnchorRelease, ADownloadedUnchangedFileBecomesAPlaceholderWithTheSameBytes) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"big.bin", Pattern(3 << 20, 'a')}, {"dir/note.txt", "a note\n"}}));
  ASSERT_NO_FATAL_FAILURE(Download("big.bin"));
  const std::string digest = base::Sha256Hex(files_.at("big.bin"));
  ASSERT_GT(DiskBytes("big.bin"), 1 << 20);

  auto released = Release("big.bin");
  ASSERT_TRUE(released) << released.error().Message() << "\n" << Logs();
  EXPECT_TRUE(Remote("big.bin")) << base::json::Encode(FileStates({"big.bin"})[0]);
  // What du counts: the bytes are gone, a block of the placeholder's own
  // metadata at most is left.
  EXPECT_LE(DiskBytes("big.bin"), 4096);
  EXPECT_FALSE(fs::exists(Fence()));
  const auto done = Transactions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(fs::exists(done[0] / "data.bin"));
  for (const char* name : {"00.json", "01.json", "02.json", "03.json", "04.json", "05.json", "base-verified.json"}) {
    EXPECT_TRUE(fs::exists(done[0] / name)) << name;
  }
  EXPECT_EQ(base::Sha256Hex(ReadThrough("big.bin")), digest);

  // The tree file names the released file at its revision.
  const std::string tree = ReadFile(folder_ / ".tavrel" / "anchor-tree.json");
  EXPECT_NE(tree.find("tavrel.remote/v1:1:" + std::to_string(3 << 20) + ":big.bin"), std::string::npos) << tree;
}

// What a release refuses it refuses before any record: no transaction
// folder, no fence.
TEST_F(AnchorRelease, RefusalsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"remote.txt", "never read\n"}, {"read.txt", "read once\n"}}));
  struct refusal {
    std::string path;
    std::string code;
    std::string part;
  };
  const std::vector<refusal> cases = {
      {"remote.txt", "HEAD-2015", "release writer refused before entering the operation"},
      {"missing.txt", "HEAD-2015", ""},
      {"dir/../read.txt", "HEAD-2002", ""},
      {".svn/entries", "HEAD-2002", ""},
  };
  for (const refusal& c : cases) {
    auto got = Release(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_NE(got.error().Message().find(c.code), std::string::npos) << c.path << ": " << got.error().Message();
    if (!c.part.empty()) {
      EXPECT_NE(LogText().find(c.part), std::string::npos) << c.path << "\n" << Logs();
    }
    EXPECT_TRUE(Transactions().empty()) << c.path;
    EXPECT_FALSE(fs::exists(Fence())) << c.path;
  }

  // An edited file waits for its publication; the release is asked for
  // before the publication's quiet period has passed.
  ASSERT_NO_FATAL_FAILURE(Download("read.txt"));
  WriteFile(folder_ / "read.txt", "edited, not published\n");
  auto got = Release("read.txt");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("HEAD-2015"), std::string::npos) << got.error().Message();
  EXPECT_TRUE(Transactions().empty());
  EXPECT_FALSE(fs::exists(Fence()));
  EXPECT_EQ(ReadFile(folder_ / "read.txt"), "edited, not published\n");
}

// A file the server holds a lock on and a file another program holds open
// for writing are refused before the retained copy, its record or the
// fence exist, and their bytes stay local; once given back, each goes.
TEST_F(AnchorRelease, AReservedOrOpenFileIsRefusedBeforeAnyRecord) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"reserved.txt", "reserved by someone\n"}, {"open.txt", "held open by sh\n"}}));
  const std::string server = URL(ServerRepository(repo_id_));
  cf::Platform platform(home_.runtime() / "tavrel" / "cloudfs.sock");
  std::optional<base::Child> holder;
  struct row {
    std::string rel;
    std::string refusal;  // in the daemon's log
    std::function<void()> take;
    std::function<void()> give_back;
  };
  const std::vector<row> rows = {
      {"reserved.txt", "release refuses a reserved file",
       [&] {
         auto locked = Tool({"svn", "lock", "-q", "-m", "kept", server + "/reserved.txt"});
         ASSERT_TRUE(locked.exit.Success()) << locked.stderr_data;
       },
       [&] {
         auto unlocked = Tool({"svn", "unlock", "-q", "--force", server + "/reserved.txt"});
         ASSERT_TRUE(unlocked.exit.Success()) << unlocked.stderr_data;
       }},
      {"open.txt", "source is open",
       [&] {
         const fs::path marker = tmp_ / "holder-opened";
         auto child =
             base::Child::Start({.program = "/bin/sh",
                                 .args = {"-c", "exec 3>>\"$0\" && : > \"$1\" && exec sleep 600",
                                          (folder_ / "open.txt").string(), marker.string()}},
                                {.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
         ASSERT_TRUE(child) << child.error().Message();
         holder = std::move(*child);
         ASSERT_TRUE(Eventually(
             "the writer holds the file open", kRunLimit, [&] { return fs::exists(marker); }, 10ms));
       },
       [&] {
         holder->Kill();
         base::IgnoreError(holder->Wait(), "a killed holder's status tells nothing");
         holder.reset();
         // The kernel hands the filter the writer's close after the process
         // has ended; until then the file still counts as open.
         ASSERT_TRUE(Eventually("the file is open nowhere", kRunLimit, [&] {
           std::unique_ptr<cf::ProtectedHandle> probe;
           return platform.OpenFileShared((folder_ / "open.txt").string(), cf::kAccessRead, 0, &probe) == cf::kS_OK &&
                  probe->Close() == cf::kS_OK;
         }));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rel);
    ASSERT_NO_FATAL_FAILURE(Download(r.rel));
    ASSERT_NO_FATAL_FAILURE(r.take());
    const std::vector<fs::path> done = Transactions();  // the releases of earlier rows
    auto got = Release(r.rel);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("HEAD-2015"), std::string::npos) << got.error().Message();
    EXPECT_NE(LogText().find(r.refusal), std::string::npos) << Logs();
    EXPECT_EQ(Transactions(), done);
    EXPECT_FALSE(fs::exists(Fence()));
    EXPECT_TRUE(Local(r.rel)) << base::json::Encode(FileStates({r.rel})[0]);
    EXPECT_GE(DiskBytes(r.rel), static_cast<int64_t>(files_.at(r.rel).size()));

    ASSERT_NO_FATAL_FAILURE(r.give_back());
    auto released = Release(r.rel);
    if (!released) {
      // On a loaded machine a step after the fence can fail for a moment
      // (a helper's answer outlasting the bridge's wait); the recovery of
      // the fenced release finishes it. A refusal before any record would
      // leave no transaction.
      ASSERT_GT(Transactions().size(), done.size()) << released.error().Message() << "\n" << Logs();
      ASSERT_TRUE(Eventually("the recovery finishes the release", kRunLimit, [&] { return !fs::exists(Fence()); }))
          << released.error().Message() << "\n"
          << Logs();
    }
    EXPECT_TRUE(Remote(r.rel)) << base::json::Encode(FileStates({r.rel})[0]);
    EXPECT_FALSE(fs::exists(Fence()));
    EXPECT_EQ(ReadThrough(r.rel), files_.at(r.rel));
    for (const fs::path& t : Transactions()) EXPECT_FALSE(fs::exists(t / "data.bin")) << t;
  }
}

// A daemon killed right after each durable step of a release finishes it
// after its restart, or keeps the file local with its bytes: never a state
// in which the bytes are nowhere.
TEST_F(AnchorRelease, EveryKillPointResumesWithoutLosingBytes) {
  const std::vector<std::string_view> points = {
      runtime::kKillReleaseRetained,         runtime::kKillReleaseFenced,
      runtime::kKillReleasePrepareRequested, runtime::kKillReleaseExcludeRequested,
      runtime::kKillReleaseRestoreRequested, runtime::kKillReleaseRetirementIntent,
      runtime::kKillReleaseCopyRemoved,
  };
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < points.size(); ++i) {
    files["f" + std::to_string(i) + ".bin"] = Pattern(200000 + i * 1000, static_cast<char>('A' + i));
  }
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string rel = "f" + std::to_string(i) + ".bin";
    const std::string point(points[i]);
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    ASSERT_NO_FATAL_FAILURE(Restart({"TAVREL_TEST_KILL_POINT=" + point}));
    ASSERT_NO_FATAL_FAILURE(Download(rel));
    auto got = Release(rel);
    EXPECT_FALSE(got) << "the release outlived its kill point";
    for (int waited = 0; !Ended() && waited < 600; ++waited) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Ended()) << "the daemon was not killed at " << point << "\n" << Logs();
    KillLeftovers();

    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(Eventually("the release is settled", kRunLimit, [&] { return !fs::exists(Fence()); })) << Logs();
    ASSERT_TRUE(Eventually("the file is a placeholder or local", kRunLimit, [&] { return Remote(rel) || Local(rel); }))
        << base::json::Encode(FileStates({rel})[0]) << "\n"
        << Logs();
    EXPECT_EQ(base::Sha256Hex(ReadThrough(rel)), base::Sha256Hex(files.at(rel)));
    auto server = Tool({"svn", "cat", URL(ServerRepository(repo_id_)) + "/" + rel});
    ASSERT_TRUE(server.exit.Success()) << server.stderr_data;
    EXPECT_EQ(base::Sha256Hex(server.stdout_data), base::Sha256Hex(files.at(rel)));
    // A copy left behind still holds the bytes its first record names.
    for (const fs::path& t : Transactions()) {
      if (!fs::exists(t / "data.bin")) continue;
      auto first = base::json::Decode(ReadFile(t / "00.json"));
      ASSERT_TRUE(first) << t;
      EXPECT_EQ(base::Sha256Hex(ReadFile(t / "data.bin")), first->value("SHA256", std::string())) << t;
    }
  }
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
