// lifecycle_kill_e2e_test.cpp: a daemon process killed (SIGKILL) at a
// durable step of a lifecycle operation, and the next daemon that finishes
// it. The kill lands exactly at the step: the daemon is started with
// TAVREL_TEST_KILL_POINT naming it and kills itself there. After each restart
// the operation ends as if nothing had happened: no ticket is carried out
// twice on the server (its journal, registry, deleted folder and recovery
// archives say so), every file is still there with its bytes, and a working
// copy left behind is clean. A deletion whose answer never came is finished
// by the same daemon without a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/time.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/recoverykit/recoverykit.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd {

using provisioner::kDeletionResendEnv;
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
namespace lr = localrepo;
using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::kAnswerLimit;
using testing::daemon::kAttachLimit;
using testing::daemon::kServerID;
using testing::daemon::Tool;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

using Digests = std::map<std::string, std::string>;  // relative path -> SHA-256

class LifecycleKill : public testing::daemon::DaemonEndToEnd {
 protected:
  // The environment of a daemon that kills itself at point.
  static std::vector<std::string> Armed(std::string_view point) {
    return {std::string(runtime::kKillPointEnv) + "=" + std::string(point)};
  }
  // Starts a daemon that kills itself at point. Unless told otherwise, waits
  // until its contract socket answers; a daemon that meets its point while
  // it restores its operations may be gone before that.
  void StartArmed(std::string_view point, bool wait_for_socket = true) {
    const std::vector<std::string> env = Armed(point);
    if (!wait_for_socket) {
      ASSERT_NO_FATAL_FAILURE(Start(env));
      return;
    }
    ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
  }

  // Waits until the armed daemon has killed itself.
  void WaitKilled(std::string_view point) {
    ASSERT_TRUE(daemon_);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kAttachLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    if (!st) {
      daemon_->Kill();
      base::IgnoreError(daemon_->Wait(), "a killed daemon's status tells nothing");
      daemon_.reset();
      FAIL() << "the daemon never reached " << point << "\nlast answer: " << last_ << "\n" << Logs();
    }
    daemon_.reset();
    ASSERT_EQ(st->signal, SIGKILL) << "the daemon ended otherwise than at " << point << ": " << st->ToString() << "\n"
                                   << Logs();
  }

  // The SHA-256 of every file of folder, outside its Subversion and control
  // folders and but for the folder's own decoration.
  static Digests FileDigests(const fs::path& folder) {
    Digests out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec) && (name == ".svn" || name == ".tavrel")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it.depth() == 0 && name == "desktop.ini") continue;
      if (it->is_regular_file(ec))
        out[fs::relative(it->path(), folder).string()] = base::Sha256Hex(ReadFile(it->path()));
    }
    return out;
  }
  static Digests DigestsOf(const std::map<std::string, std::string>& files) {
    Digests out;
    for (const auto& [rel, text] : files) out[rel] = base::Sha256Hex(text);
    return out;
  }

  static std::string Trimmed(const base::RunResult& r) {
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    return std::string(base::TrimSpace(r.stdout_data));
  }
  static std::string RepositoryUUID(const fs::path& repo) { return Trimmed(Tool({"svnlook", "uuid", repo.string()})); }
  static std::string WorkingCopyUUID(const fs::path& wc) {
    return Trimmed(Tool({"svn", "info", "--show-item", "repos-uuid", wc.string()}));
  }

  // How many tickets of each type the server has answered: its journal
  // keeps one entry per operation and request identifier pair, so a ticket
  // sent again is still one.
  std::map<std::string, int> AnsweredTickets() const {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server_.state() / "journal", ec)) {
      if (e.path().extension() != ".json") continue;
      auto v = base::json::Decode(ReadFile(e.path()));
      EXPECT_TRUE(v.has_value()) << e.path() << ": " << v.error().Message();
      if (v) ++out[v->value("type", "")];
    }
    return out;
  }
  // The entries of a folder of the server's state, by name.
  std::vector<std::string> ServerEntries(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server_.state() / folder, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The daemon's lifecycle records, read while no daemon runs.
  std::shared_ptr<lr::Store> LifecycleStore() {
    EXPECT_FALSE(daemon_) << "the lifecycle file is the daemon's while it runs";
    auto store = lr::Store::Open(home_.state() / lr::kLifecycleFileName);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? *store : nullptr;
  }

  // Follows the operation until it reaches state; an operation that reports
  // a failure on the way fails at once.
  cv1::RepoLifecycleResult FollowTo(const std::string& operation_id, const std::string& state) {
    cv1::RepoLifecycleResult now;
    bool failed = false;
    EXPECT_TRUE(Eventually("the operation is " + state, kAttachLimit, [&] {
      auto r = Lifecycle(operation_id);
      if (!r) return false;
      now = *r;
      failed = now.State == "error" || now.State == "abandoned" || !now.LastError.empty();
      return now.State == state || failed;
    }));
    EXPECT_FALSE(failed) << last_ << "\n" << Logs();
    return now;
  }

  // A repository of a few files that the daemon created from its folder and
  // runs; the digests of its files.
  Digests Running(const std::string& name, Attached& repo) {
    const std::map<std::string, std::string> files = {
        {"readme.txt", "kept through every crash\n"},
        {"docs/notes.txt", std::string(5000, 'n') + "\n"},
        {"docs/deep/data.bin", std::string("\0\1\2binary\n", 10) + std::string(70000, 'd')},
    };
    CreateAndAttach(name, files, repo);
    return DigestsOf(files);
  }
};

// A move of the working copy to a new folder, killed right after the
// rename: the next daemon finds the copy in the new folder only, renames
// nothing and completes the move there.
TEST_F(LifecycleKill, RelocationKilledAfterTheRenameCompletesInTheNewFolder) {
  ASSERT_NO_FATAL_FAILURE(StartArmed(runtime::kKillRelocationRenamed));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  Digests before;
  ASSERT_NO_FATAL_FAILURE(before = Running("Moving", repo));
  const int64_t head = HeadRevision(repo.server_repo);
  const std::map<std::string, int> tickets = AnsweredTickets();

  const fs::path target = tmp_ / "desk" / "Moved";
  cv1::RepoRelocatePayload move;
  move.ServerID = kServerID;
  move.RepoID = repo.repo_id;
  move.NewLocalPath = target.string();
  move.MoveExisting = true;
  auto begun = CallFor<cv1::RepoLifecycleResult>("repo.relocate", cv1::Marshal(move));
  ASSERT_TRUE(begun) << last_ << "\n" << Logs();
  ASSERT_NO_FATAL_FAILURE(WaitKilled(runtime::kKillRelocationRenamed));
  ASSERT_FALSE(fs::exists(repo.folder));
  ASSERT_TRUE(fs::is_directory(target / ".svn"));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const cv1::RepoLifecycleResult done = FollowTo(begun->OperationID, "attached");
  EXPECT_EQ(fs::weakly_canonical(done.LocalPath), fs::weakly_canonical(target));
  EXPECT_EQ(done.PendingLocalPath, "");
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));

  EXPECT_FALSE(fs::exists(repo.folder));
  EXPECT_EQ(FileDigests(target), before);
  EXPECT_EQ(StatusLines(target), std::vector<std::string>{});
  // A move is the computer's business only.
  EXPECT_EQ(HeadRevision(repo.server_repo), head);
  EXPECT_EQ(AnsweredTickets(), tickets);
  EXPECT_EQ(Logs().find("relocation failed"), std::string::npos) << Logs();
}

// A deletion whose first exchange the server ends with a failure and no
// answer (its delete fault): the command fails and the record stays
// "deleting"; the fault is removed, and the same daemon, never restarted,
// sends the ticket again on its own back-off; the server answers the repeat
// with the deletion it journalled, made once.
TEST_F(LifecycleKill, ADeletionWhoseAnswerNeverCameIsSentAgainWithoutARestart) {
  // The view that names the owner comes within seconds of the creation; the
  // back-off's first wait is short.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("5s", {std::string(kDeletionResendEnv) + "=200ms"}));
  Attached repo;
  Digests before;
  ASSERT_NO_FATAL_FAILURE(before = Running("Doomed", repo));
  ASSERT_NO_FATAL_FAILURE(WaitOwnerKnown(repo.repo_id));
  server_.Admin("configure", {"--control-fault", "DELETE_REPOSITORY"});
  const int pid = daemon_->pid();

  auto answer =
      Call("repo.delete", R"({"server_id":")" + std::string(kServerID) + R"(","repo_id":")" + repo.repo_id + "\"}");
  ASSERT_FALSE(answer.has_value()) << "the server's fault did not reach the deletion: " << last_;
  EXPECT_NE(last_.find(": error"), std::string::npos) << last_;
  EXPECT_EQ(AnsweredTickets()["DELETE_REPOSITORY"], 1) << "the answer was journalled, not sent";
  server_.Admin("configure", {"--control-fault", ""});

  // The record is read from the daemon's file: opening it writes nothing.
  std::string operation_id;
  {
    auto store = lr::Store::Open(home_.state() / lr::kLifecycleFileName);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    for (const lr::Record& r : (*store)->List()) {
      if (r.RepoID == repo.repo_id && r.DeleteRepository) operation_id = r.OperationID;
    }
  }
  ASSERT_FALSE(operation_id.empty()) << "no lifecycle record of the deletion";

  cv1::RepoLifecycleResult now;
  ASSERT_TRUE(Eventually("the deletion finishes without a restart", kAttachLimit,
                         [&] {
                           auto r = Lifecycle(operation_id);
                           if (r) now = *r;
                           return r && r->State == "deleted";
                         }))
      << last_ << "\n"
      << Logs();
  EXPECT_FALSE(daemon_->Ended());
  EXPECT_EQ(daemon_->pid(), pid);
  EXPECT_TRUE(now.ServerDeleteCompleted);
  EXPECT_TRUE(now.LocalCleanupCompleted);
  EXPECT_TRUE(now.RecoveryPrepared);
  EXPECT_EQ(now.LastError, "");
  EXPECT_FALSE(ServerRepositories().contains(repo.repo_id));
  EXPECT_EQ(ServerEntries("deleted"), std::vector<std::string>{repo.repo_id});
  EXPECT_EQ(AnsweredTickets()["DELETE_REPOSITORY"], 1);
  EXPECT_FALSE(fs::exists(repo.folder / ".svn"));
  EXPECT_EQ(FileDigests(repo.folder), before);
}

// A deletion killed twice: once the server's deletion is recorded, and once
// the server has answered the recovery preparation while the kit is still a
// draft. The third daemon neither deletes again nor prepares a second
// recovery; the kit it finishes carries the key the server installed, and
// its archive holds every file.
TEST_F(LifecycleKill, DeletionKilledAfterTheServerStepsFinishesWithOneDeletionAndOneKit) {
  // Only the owner realm may delete: the repository is this realm's once the
  // server's next client view has named its owner, within seconds of the
  // creation.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", Armed(runtime::kKillServerDeleteRecorded)));
  Attached repo;
  Digests before;
  ASSERT_NO_FATAL_FAILURE(before = Running("Doomed", repo));
  ASSERT_NO_FATAL_FAILURE(WaitOwnerKnown(repo.repo_id));
  // The command runs the deletion while it answers, so the daemon dies
  // before its answer; the operation is read back from the lifecycle file.
  auto answer =
      Call("repo.delete", R"({"server_id":")" + std::string(kServerID) + R"(","repo_id":")" + repo.repo_id + "\"}");
  ASSERT_FALSE(answer.has_value()) << "the daemon answered instead of dying: " << last_;
  ASSERT_EQ(last_.find(": error"), std::string::npos) << last_;
  ASSERT_NO_FATAL_FAILURE(WaitKilled(runtime::kKillServerDeleteRecorded));
  std::string operation_id;
  {
    std::shared_ptr<lr::Store> store = LifecycleStore();
    ASSERT_TRUE(store);
    for (const lr::Record& r : store->List()) {
      if (r.RepoID == repo.repo_id && r.DeleteRepository) operation_id = r.OperationID;
    }
    ASSERT_FALSE(operation_id.empty()) << "no lifecycle record of the deletion";
  }
  EXPECT_FALSE(ServerRepositories().contains(repo.repo_id));
  EXPECT_EQ(ServerEntries("deleted"), std::vector<std::string>{repo.repo_id});
  EXPECT_EQ(AnsweredTickets()["DELETE_REPOSITORY"], 1);
  {
    std::shared_ptr<lr::Store> store = LifecycleStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->Get(operation_id)->ServerDeleteCompleted);
  }

  ASSERT_NO_FATAL_FAILURE(StartArmed(runtime::kKillRecoveryAnswered, /*wait_for_socket=*/false));
  ASSERT_NO_FATAL_FAILURE(WaitKilled(runtime::kKillRecoveryAnswered));
  ASSERT_EQ(AnsweredTickets()["PREPARE_REPOSITORY_RECOVERY"], 1);

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const cv1::RepoLifecycleResult done = FollowTo(operation_id, "deleted");
  EXPECT_TRUE(done.ServerDeleteCompleted);
  EXPECT_TRUE(done.LocalCleanupCompleted);
  EXPECT_TRUE(done.RecoveryPrepared);
  ASSERT_FALSE(done.RecoveryKitPath.empty()) << last_;

  std::map<std::string, int> tickets = AnsweredTickets();
  EXPECT_EQ(tickets["DELETE_REPOSITORY"], 1);
  EXPECT_EQ(tickets["PREPARE_REPOSITORY_RECOVERY"], 1);
  EXPECT_EQ(ServerEntries("deleted"), std::vector<std::string>{repo.repo_id});
  std::vector<std::string> recoveries = ServerEntries("recovery");
  std::erase_if(recoveries, [](const std::string& n) { return n.starts_with("."); });
  EXPECT_EQ(recoveries.size(), 1u) << ::testing::PrintToString(recoveries);

  // The folder keeps the user's files and loses the metadata.
  EXPECT_FALSE(fs::exists(repo.folder / ".svn"));
  EXPECT_FALSE(fs::exists(repo.folder / ".tavrel"));
  EXPECT_EQ(FileDigests(repo.folder), before);

  // The final kit opens the server's archive with the key of the draft that
  // survived both kills, and the archive holds every file.
  const base::WallTime now = base::Clock::Real()->WallNow();
  auto kit = recoverykit::Load(done.RecoveryKitPath, now);
  ASSERT_TRUE(kit.has_value()) << kit.error().Message();
  std::vector<std::string> archives;
  const fs::path downloaded = tmp_ / "downloaded";
  auto fetched = recoverykit::Download(base::Context::Background(), downloaded, now, *kit, archives);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(archives.size(), 1u);
  const fs::path restored = tmp_ / "restored";
  ASSERT_TRUE(Tool({"svnadmin", "create", restored.string()}).exit.Success());
  auto loaded = Tool({"svnadmin", "load", "-q", "-F", archives.front(), restored.string()});
  ASSERT_TRUE(loaded.exit.Success()) << loaded.stderr_data;
  const fs::path exported = tmp_ / "exported";
  ASSERT_TRUE(Tool({"svn", "export", "-q", URL(restored), exported.string()}).exit.Success());
  EXPECT_EQ(FileDigests(exported), before);

  // The daemon finds the same kit in its registry and brings the archive
  // back through its contract.
  cv1::RecoveryDownloadPayload ask;
  ask.OperationID = kit->OperationID;
  ask.OutputRoot = (tmp_ / "through-the-daemon").string();
  auto through = CallFor<cv1::RecoveryDownloadResult>("recovery.download", cv1::Marshal(ask));
  ASSERT_TRUE(through) << last_ << "\n" << Logs();
  ASSERT_TRUE(through->Paths.has_value());
  ASSERT_EQ(through->Paths->size(), 1u);
  EXPECT_EQ(ReadFile(through->Paths->front()), ReadFile(archives.front()));
}

// A creation from a dump archive killed once the server's load is recorded:
// the next daemon sends no second load and checks the loaded generation out.
TEST_F(LifecycleKill, ArchiveCreationKilledAfterTheLoadChecksTheLoadedGenerationOut) {
  ASSERT_NO_FATAL_FAILURE(StartArmed(runtime::kKillArchiveLoaded));
  ASSERT_NO_FATAL_FAILURE(Enrol());

  // A dump of two revisions made elsewhere.
  const fs::path source = tmp_ / "source";
  ASSERT_TRUE(Tool({"svnadmin", "create", source.string()}).exit.Success());
  const std::map<std::string, std::string> first = {{"readme.txt", "from the archive\n"},
                                                    {"docs/a.txt", std::string(70000, 'a')}};
  Write(tmp_ / "first", first);
  ASSERT_TRUE(Tool({"svn", "import", "-q", "-m", "first", (tmp_ / "first").string(), URL(source)}).exit.Success());
  WriteFile(tmp_ / "second" / "b.txt", "second\n");
  ASSERT_TRUE(
      Tool({"svn", "import", "-q", "-m", "second", (tmp_ / "second").string(), URL(source) + "/later"}).exit.Success());
  std::map<std::string, std::string> files = first;
  files["later/b.txt"] = "second\n";
  auto dumped = Tool({"svnadmin", "dump", "-q", source.string()});
  ASSERT_TRUE(dumped.exit.Success()) << dumped.stderr_data;
  const fs::path dump = tmp_ / "history.svndump";
  WriteFile(dump, dumped.stdout_data);

  const std::map<std::string, std::string> repositories = ServerRepositories();
  Attached repo;
  repo.folder = tmp_ / "desk" / "History";
  cv1::RepoCreateRequestPayload req;
  req.ServerID = kServerID;
  req.DisplayName = "History";
  req.LocalPath = repo.folder.string();
  req.ArchivePath = dump.string();
  auto created = CallFor<cv1::RepoLifecycleResult>("repo.create_request", cv1::Marshal(req));
  ASSERT_TRUE(created) << last_ << "\n" << Logs();
  ASSERT_NO_FATAL_FAILURE(WaitKilled(runtime::kKillArchiveLoaded));
  ASSERT_EQ(AnsweredTickets()["LOAD_REPOSITORY_DUMP"], 1);
  ASSERT_EQ(ServerRepositories().size(), repositories.size() + 1);
  std::string repo_id;
  for (const auto& [id, name] : ServerRepositories()) {
    if (!repositories.contains(id)) repo_id = id;
  }
  repo.server_repo = ServerRepository(repo_id);
  const std::string loaded = RepositoryUUID(repo.server_repo);
  EXPECT_NE(loaded, RepositoryUUID(source));
  EXPECT_FALSE(fs::exists(repo.folder / ".svn"));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(FollowToAttached(created->OperationID, repo));
  EXPECT_EQ(repo.repo_id, repo_id);
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id));

  EXPECT_EQ(AnsweredTickets()["LOAD_REPOSITORY_DUMP"], 1);
  EXPECT_EQ(ServerRepositories().size(), repositories.size() + 1);
  EXPECT_EQ(RepositoryUUID(repo.server_repo), loaded);
  EXPECT_EQ(WorkingCopyUUID(repo.folder), loaded);
  EXPECT_EQ(Youngest(repo.server_repo), 2);
  EXPECT_EQ(FileDigests(repo.folder), DigestsOf(files));
  EXPECT_EQ(StatusLines(repo.folder), std::vector<std::string>{});
}

// A reconcile after a dump load, asked for through the contract and killed
// once the server has answered the load, then again between the two renames
// of its swap: the next daemon puts the working copy back, sends the same
// load (answered from the server's journal, not carried out again), swaps
// the fresh checkout in and leaves the previous copy in the recycle bin.
TEST_F(LifecycleKill, ReconcileKilledAfterTheLoadAndHalfwayThroughTheSwapFinishesIt) {
  ASSERT_NO_FATAL_FAILURE(StartArmed(runtime::kKillReconcileLoaded));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  Digests before;
  ASSERT_NO_FATAL_FAILURE(before = Running("Rebuilt", repo));
  const std::string original = RepositoryUUID(repo.server_repo);

  cv1::RepoLoadDumpPayload load;
  load.ServerID = kServerID;
  load.RepoID = repo.repo_id;
  auto begun = LifecycleCall("repo.load_dump", cv1::Marshal(load));
  ASSERT_TRUE(begun) << last_ << "\n" << Logs();
  const std::string operation_id = begun->OperationID;
  ASSERT_NO_FATAL_FAILURE(WaitKilled(runtime::kKillReconcileLoaded));
  ASSERT_EQ(AnsweredTickets()["LOAD_REPOSITORY_DUMP"], 1);
  // The folders of the swap are named after the reconcile's control
  // operation, which only the lifecycle record names.
  std::string reconcile_id, local_path;
  {
    std::shared_ptr<lr::Store> store = LifecycleStore();
    ASSERT_TRUE(store);
    const std::optional<lr::Record> rec = store->Get(operation_id);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->State, lr::kStateReconciling);
    reconcile_id = rec->ReconcileOperationID;
    local_path = rec->LocalPath;
  }
  const fs::path fresh = local_path + ".tavrel-reconcile-" + reconcile_id + "-new";
  const fs::path aside = local_path + ".tavrel-reconcile-" + reconcile_id + "-old";
  const std::string loaded = RepositoryUUID(repo.server_repo);
  ASSERT_NE(loaded, original);
  EXPECT_EQ(WorkingCopyUUID(repo.folder), original);

  ASSERT_NO_FATAL_FAILURE(StartArmed(runtime::kKillReconcileSwapHalfway, /*wait_for_socket=*/false));
  ASSERT_NO_FATAL_FAILURE(WaitKilled(runtime::kKillReconcileSwapHalfway));
  ASSERT_FALSE(fs::exists(repo.folder));
  ASSERT_EQ(FileDigests(aside), before);
  ASSERT_TRUE(fs::is_directory(fresh / ".svn"));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const cv1::RepoLifecycleResult done = FollowTo(operation_id, "attached");
  EXPECT_EQ(done.LocalPath, local_path);
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));

  EXPECT_EQ(AnsweredTickets()["LOAD_REPOSITORY_DUMP"], 1);
  EXPECT_EQ(RepositoryUUID(repo.server_repo), loaded);
  EXPECT_EQ(WorkingCopyUUID(repo.folder), loaded);
  EXPECT_EQ(FileDigests(repo.folder), before);
  EXPECT_EQ(StatusLines(repo.folder), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(aside));
  // The previous copy is in the recycle bin of the installation's user.
  EXPECT_EQ(FileDigests(tmp_ / "data" / "Trash" / "files" / aside.filename()), before);
}

}  // namespace
}  // namespace tavrel::cmd
