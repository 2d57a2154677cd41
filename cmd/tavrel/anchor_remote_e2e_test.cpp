// Commits made elsewhere reaching a connected virtual folder, end to end
// with real processes only: tavrel-server on loopback, a second plain
// working copy committing to the same repository, and the daemon with the
// built cloud-files helper and filter carrying the server's tree into the
// placeholders. Needs root and /dev/fuse; skips where mounting is refused.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cmd::testsupport {
namespace {

// The planning period the daemon is given: the production minute is never
// waited out here.
constexpr char kQuickRefresh[] = "TAVREL_TEST_TREE_REFRESH=200ms";

// What `ls -l` of one folder shows: each entry's name and size.
std::map<std::string, int64_t> LsSizes(const fs::path& folder) {
  auto ls = Tool({"ls", "-l", folder.string()});
  EXPECT_TRUE(ls.exit.Success()) << ls.stderr_data;
  std::map<std::string, int64_t> out;
  for (std::string_view line : base::SplitAt(ls.stdout_data, "\n")) {
    std::vector<std::string> fields;
    for (std::string_view f : base::SplitAt(line, " ")) {
      if (!f.empty()) fields.emplace_back(f);
    }
    if (fields.size() < 9 || fields[0] == "total") continue;
    out[fields.back()] = std::stoll(fields[4]);
  }
  return out;
}

class RemoteRefresh : public VirtualFolders {
 protected:
  std::vector<std::string> RefreshEnv() const {
    std::vector<std::string> env = Env();
    env.push_back(kQuickRefresh);
    return env;
  }

  void Ready(const std::map<std::string, std::string>& files) {
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    std::string other_id;
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id_, other_id, create, created, {kQuickRefresh}));
  }

  // A plain working copy of the same repository elsewhere.
  void CheckOutElsewhere() {
    elsewhere_ = tmp_ / "elsewhere";
    auto co = Tool({"svn", "checkout", "-q", URL(ServerRepository(repo_id_)), elsewhere_.string()});
    ASSERT_TRUE(co.exit.Success()) << co.stderr_data;
  }
  void CommitElsewhere(const std::string& message) {
    auto ci = Tool({"svn", "commit", "-q", "-m", message, elsewhere_.string()});
    ASSERT_TRUE(ci.exit.Success()) << ci.stderr_data;
  }
  void Svn(std::vector<std::string> args) {
    args.insert(args.begin(), "svn");
    auto run = Tool(args);
    ASSERT_TRUE(run.exit.Success()) << run.stderr_data;
  }

  void RestartDaemon() {
    std::string detail;
    ASSERT_NO_FATAL_FAILURE(StartDaemon(RefreshEnv()));
    ASSERT_TRUE(Eventually("the virtual folder is ready again", kAttachLimit,
                           [&] { return Phase(repo_id_, &detail) == "ready"; }))
        << Phase(repo_id_, &detail) << ": " << detail << "\n"
        << Logs();
  }

  std::string repo_id_;
  fs::path elsewhere_;
};

// The first tree file of a new folder is built from its seed record, and
// a commit made elsewhere then shows in the folder: a changed file with its
// new size, an added file, a removed file, an added folder. A tree file that
// is missing when the daemon starts is built again from the seed, and the
// folder converges on HEAD once more; a reprojection record is consumed.
TEST_F(RemoteRefresh, ACommitMadeElsewhereShowsInTheFolderAndTheTreeFileNamesItsRevision) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"keep.txt", "kept\n"},
                                 {"change.txt", "short\n"},
                                 {"gone.txt", "bye\n"},
                                 {"dir/inner.txt", std::string(3000, 'i')}}));
  ASSERT_TRUE(
      Eventually("the tree file is built from the seed", kRunLimit, [&] { return RemoteIdentitiesAt(folder_, 1); }))
      << base::json::Encode(TreeFile(folder_)) << "\n"
      << Logs();
  const std::map<std::string, int64_t> seeded = LsSizes(folder_);
  EXPECT_EQ(seeded.at("change.txt"), 6);
  EXPECT_TRUE(seeded.contains("gone.txt"));

  ASSERT_NO_FATAL_FAILURE(CheckOutElsewhere());
  const std::string longer = "a much longer text than before\n";
  WriteFile(elsewhere_ / "change.txt", longer);
  WriteFile(elsewhere_ / "new.txt", "brand new\n");
  fs::create_directories(elsewhere_ / "newdir");
  WriteFile(elsewhere_ / "newdir" / "deep.txt", std::string(5000, 'd'));
  ASSERT_NO_FATAL_FAILURE(Svn({"add", "-q", (elsewhere_ / "new.txt").string(), (elsewhere_ / "newdir").string()}));
  ASSERT_NO_FATAL_FAILURE(Svn({"rm", "-q", (elsewhere_ / "gone.txt").string()}));
  ASSERT_NO_FATAL_FAILURE(CommitElsewhere("elsewhere"));

  std::map<std::string, int64_t> now;
  auto shown = [&] {
    now = LsSizes(folder_);
    return now.contains("change.txt") && now.at("change.txt") == static_cast<int64_t>(longer.size()) &&
           now.contains("new.txt") && now.at("new.txt") == 10 && !now.contains("gone.txt") && now.contains("newdir") &&
           LsSizes(folder_ / "newdir").contains("deep.txt");
  };
  ASSERT_TRUE(Eventually("ls -l shows the commit made elsewhere", kRunLimit, shown))
      << base::json::Encode(base::json::Value(now)) << "\n"
      << Logs();
  ASSERT_TRUE(
      Eventually("the tree file names the new revision", kRunLimit, [&] { return RemoteIdentitiesAt(folder_, 2); }))
      << base::json::Encode(TreeFile(folder_)) << "\n"
      << Logs();
  EXPECT_EQ(now.at("keep.txt"), 5);
  // The new placeholders are the server's files at the new revision.
  for (const auto& [rel, text] : std::map<std::string, std::string>{
           {"change.txt", longer}, {"new.txt", "brand new\n"}, {"newdir/deep.txt", std::string(5000, 'd')}}) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << rel << ": " << cat.stderr_data << "\n" << Logs();
    EXPECT_TRUE(cat.stdout_data == text) << rel << ": " << cat.stdout_data.size() << " bytes read";
  }

  // Without a tree file at start the daemon builds it from the seed
  // record again and plans from there to HEAD.
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  fs::remove(folder_ / ".tavrel" / "anchor-tree.json");
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(Eventually("the missing tree file is built again and reaches HEAD", kRunLimit,
                         [&] { return RemoteIdentitiesAt(folder_, 2); }))
      << base::json::Encode(TreeFile(folder_)) << "\n"
      << Logs();
  const std::map<std::string, int64_t> after = LsSizes(folder_);
  EXPECT_EQ(after.at("change.txt"), static_cast<int64_t>(longer.size()));
  EXPECT_FALSE(after.contains("gone.txt"));

  // A reprojection record that a working-copy operation left (its entries
  // to be written afresh) is taken up although HEAD has not moved, and
  // emptied once its plan is applied. Last, since the record stays behind
  // for the working copy's recovery at the next start.
  base::json::Value reprojection = TreeFile(folder_);
  base::json::Value named = base::json::Value::array();
  for (const auto& n : reprojection["nodes"]) {
    if (n.value("Path", std::string()) == "new.txt") named.push_back(n);
  }
  ASSERT_EQ(named.size(), 1u);
  reprojection["nodes"] = named;
  reprojection["projection"] = "op-elsewhere:1";
  const fs::path record = folder_ / ".tavrel" / "anchor-reprojection.json";
  WriteFile(folder_ / ".tavrel" / "reprojection.tmp", base::json::Encode(reprojection));
  fs::rename(folder_ / ".tavrel" / "reprojection.tmp", record);
  ASSERT_TRUE(Eventually("the reprojection record is consumed", kRunLimit,
                         [&] {
                           auto doc = base::json::Decode(ReadFile(record));
                           return doc && doc->is_object() && !doc->contains("projection") &&
                                  (*doc)["nodes"].is_null() && (*doc)["revision"] == 2;
                         }))
      << ReadFile(record) << "\n"
      << Logs();
  EXPECT_TRUE(RemoteIdentitiesAt(folder_, 2));
}

// A plan larger than one batch goes out over several turns; a daemon killed
// between them keeps the old tree file (the receipt is written only for a
// whole plan), and after its restart plans again and converges.
TEST_F(RemoteRefresh, ADaemonKilledMidPlanKeepsTheOldTreeFileAndConvergesAfterItsRestart) {
  std::map<std::string, std::string> files;
  std::vector<std::string> rels;
  for (int i = 0; i < 300; i++) {
    const std::string rel = "many/f" + std::to_string(1000 + i) + ".txt";
    files[rel] = "one\n";
    rels.push_back(rel);
  }
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  ASSERT_TRUE(Eventually("the tree file is built from the seed", kRunLimit, [&] {
    return RemoteIdentitiesAt(folder_, 1);
  })) << Logs();

  // Every entry's identity names the revision, so a commit of one file
  // makes a plan of every entry.
  ASSERT_NO_FATAL_FAILURE(CheckOutElsewhere());
  WriteFile(elsewhere_ / "many" / "f1299.txt", "changed at the end\n");
  ASSERT_NO_FATAL_FAILURE(CommitElsewhere("one more"));

  const std::string r2 = "tavrel.remote/v1:2:";
  auto applied = [&] {
    // The helper answers at most 64 paths at once.
    int n = 0;
    for (size_t from = 0; from < rels.size(); from += 64) {
      const std::vector<std::string> part(rels.begin() + from, rels.begin() + std::min(from + 64, rels.size()));
      for (const base::json::Value& st : FileStates(part)) {
        if (st.value("identity", std::string()).starts_with(r2)) n++;
      }
    }
    return n;
  };
  int seen = 0;
  ASSERT_TRUE(Eventually(
      "the first batches are applied", kRunLimit,
      [&] {
        seen = applied();
        return seen > 0;
      },
      std::chrono::milliseconds(50)))
      << Logs();
  ASSERT_LT(seen, static_cast<int>(rels.size())) << "the whole plan went out before the kill";
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  EXPECT_TRUE(RemoteIdentitiesAt(folder_, 1)) << "the tree file was rewritten before the plan ended";

  // How many turns it takes depends on the daemon's own work in the
  // working copy meanwhile (a busy batch waits for the next turn), so only
  // convergence is asserted.
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(Eventually("the folder converges on HEAD", kRunLimit, [&] { return RemoteIdentitiesAt(folder_, 2); }))
      << Logs();
  EXPECT_EQ(applied(), static_cast<int>(rels.size()));
  EXPECT_EQ(LsSizes(folder_ / "many").at("f1299.txt"), 19);
  auto cat = Tool({"cat", (folder_ / "many" / "f1299.txt").string()});
  ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
  EXPECT_EQ(cat.stdout_data, "changed at the end\n");
}

// A program that opens the folder's files over and over while plans rewrite
// every one of them: the first plan after the seed, then the plan of a
// commit made elsewhere. A rewrite holds its file only against a program
// that had it open first; a program's open that comes during a rewrite
// waits for it.
class PlanOpens : public RemoteRefresh {
 protected:
  static std::string Rel(int i) { return "many/f" + std::to_string(1000 + i) + ".txt"; }
  // The bytes of file i at revision 1 and 2, of other sizes.
  static std::string Bytes(int i, int revision) {
    return std::string(static_cast<size_t>(200 + i + revision * 1000), static_cast<char>('a' + revision)) + "\n";
  }

  // Opens every file in turn until run ends; every sixth round reads the
  // watched files whole. Returns what went wrong.
  std::vector<std::string> OpenUntil(const base::Context& run, int files, const std::vector<int>& watched,
                                     const std::set<int>& written, std::atomic<int>& rounds) {
    std::vector<std::string> faults;
    while (!run.IsDone() && faults.size() < 20) {
      for (int i = 0; i < files; i++) {
        const fs::path path = folder_ / Rel(i);
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) faults.push_back(Rel(i) + ": open: " + std::strerror(errno));
      }
      // A round every few tens of milliseconds, as a busy program opens
      // files: a loop with no pause holds every file open so often that
      // the plan's exclusive opens stay refused for minutes. The pause
      // ends at once when the test stops the program.
      if (!run.Sleep(std::chrono::milliseconds(30))) break;
      if (rounds++ % 6 != 0) continue;
      for (int i : watched) {
        if (written.contains(i)) continue;
        auto cat = Tool({"cat", (folder_ / Rel(i)).string()});
        if (!cat.exit.Success()) {
          faults.push_back(Rel(i) + ": cat: " + cat.stderr_data);
        } else if (cat.stdout_data != Bytes(i, 1) && cat.stdout_data != Bytes(i, 2)) {
          faults.push_back(Rel(i) + ": " + std::to_string(cat.stdout_data.size()) + " bytes of no revision");
        }
      }
    }
    return faults;
  }
};

TEST_F(PlanOpens, AProgramOpeningFilesWhileThePlanRewritesThemNeverFailsAndNoWriteIsLost) {
  constexpr int kFiles = 40;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kFiles; i++) files[Rel(i)] = Bytes(i, 1);
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  // A file kept open from the start, as a viewer keeps one: the plan goes on
  // with the other files meanwhile and rewrites this one once it is let go.
  // Held open, it cannot be rewritten, so an identity still plain now says
  // the open came first.
  const int kept_open = 1;
  base::UniqueFd kept_fd(::open((folder_ / Rel(kept_open)).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept_fd) << std::strerror(errno);
  const std::string r1 = "tavrel.remote/v1:1:";
  auto identity = [&](int i) { return FileStates({Rel(i)}).at(0).value("identity", std::string()); };
  const bool kept_first = !identity(kept_open).starts_with(r1);

  // The program starts while the first plan rewrites the seed's entries.
  const std::pair<base::Context, base::CancelFunc> made = base::Context::WithCancel(base::Context::Background());
  const base::Context& run = made.first;
  const base::CancelFunc& stop = made.second;
  std::atomic<int> rounds{0};
  const std::vector<int> watched = {3, 11, 19, 27, 39};
  const int mine = 0;  // written by the user meanwhile, left alone by the commit
  std::vector<std::string> faults;
  std::thread program([&] { faults = OpenUntil(run, kFiles, watched, {mine}, rounds); });
  base::ScopeExit end([&] {
    stop();
    program.join();
  });
  const std::string user_bytes = "the user's own words\n";
  WriteFile(folder_ / Rel(mine), user_bytes);
  // The watched files the program read whole keep their bytes, as a
  // downloaded file does, and with them their identity.
  std::vector<std::string> others;
  for (int i = 0; i < kFiles; i++) {
    if (i != mine && i != kept_open && std::ranges::find(watched, i) == watched.end()) others.push_back(Rel(i));
  }
  ASSERT_TRUE(Eventually("the plan rewrites every file not kept open", kRunLimit, [&] {
    return std::ranges::all_of(FileStates(others), [&](const base::json::Value& st) {
      return st.value("identity", std::string()).starts_with(r1);
    });
  })) << Logs();
  if (kept_first) {
    EXPECT_FALSE(identity(kept_open).starts_with(r1));
    EXPECT_FALSE(RemoteIdentitiesAt(folder_, 1)) << "the plan ended before the file kept open was rewritten";
  }
  kept_fd.Reset();
  ASSERT_TRUE(Eventually("the first plan is applied", kRunLimit, [&] { return RemoteIdentitiesAt(folder_, 1); }))
      << Logs();

  ASSERT_NO_FATAL_FAILURE(CheckOutElsewhere());
  for (int i = 0; i < kFiles; i++) {
    if (i != mine) WriteFile(elsewhere_ / Rel(i), Bytes(i, 2));
  }
  ASSERT_NO_FATAL_FAILURE(CommitElsewhere("every file"));
  // The user's file may be published meanwhile: a later revision is HEAD.
  auto converged = [&] {
    const int64_t at = TreeFile(folder_).value("revision", int64_t{-1});
    return at >= 2 && RemoteIdentitiesAt(folder_, at);
  };
  ASSERT_TRUE(Eventually("the plan of the commit reaches every file", kRunLimit, converged)) << Logs();
  const int before = rounds;
  ASSERT_TRUE(Eventually("the program opens every file once more", kRunLimit, [&] { return rounds > before + 1; }));
  stop();
  program.join();
  end.Release();
  EXPECT_GT(rounds, 2);
  std::string listed;
  for (const std::string& f : faults) listed += f + "\n";
  EXPECT_TRUE(faults.empty()) << listed << Logs();

  // Every placeholder without local bytes carries its new identity (one the
  // program read whole keeps its bytes, as a downloaded file does); the
  // watched ones still read as one revision whole. Reading every file would
  // meet the download guard's limit of files a program may fetch at once.
  const std::set<std::string> kept = [&] {
    std::set<std::string> out{Rel(mine)};
    for (int i : watched) out.insert(Rel(i));
    return out;
  }();
  const std::string prefix = "tavrel.remote/v1:" + std::to_string(TreeFile(folder_).value("revision", -1)) + ":";
  for (int from = 0; from < kFiles; from += 64) {
    std::vector<std::string> part;
    for (int i = from; i < std::min(from + 64, kFiles); i++) part.push_back(Rel(i));
    const std::vector<base::json::Value> states = FileStates(part);
    ASSERT_EQ(states.size(), part.size());
    for (size_t k = 0; k < part.size(); k++) {
      if (kept.contains(part[k])) continue;
      EXPECT_TRUE(states[k].value("identity", std::string()).starts_with(prefix)) << part[k] << ": " << states[k];
    }
  }
  for (int i : watched) {
    auto cat = Tool({"cat", (folder_ / Rel(i)).string()});
    ASSERT_TRUE(cat.exit.Success()) << Rel(i) << ": " << cat.stderr_data << "\n" << Logs();
    EXPECT_TRUE(cat.stdout_data == Bytes(i, 1) || cat.stdout_data == Bytes(i, 2))
        << Rel(i) << ": " << cat.stdout_data.size() << " bytes";
  }
  EXPECT_EQ(ReadFile(folder_ / Rel(mine)), user_bytes);
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
