// Repository creation (also from a dump archive, from the file manager's
// request and with the daemon stopped during its follow-up), attachment, a
// dump load and the retry of an attachment cut off, through the real
// controller, the real lifecycle adapters and the real view model, against
// the real daemon enrolled with the user's server on loopback, on the real
// clock but for the stopped daemon's follow-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/follow_up.hpp"
#include "internal/gui/actions/live_desk.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/process.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace tdaemon = ::tavrel::testing::daemon;
namespace cv1 = contract::v1;
using testing::Answers;
using testing::User;
using testing::Desk;
using testing::WaitUntil;

// All tests of the suite share one rig, with its server, its enrolled daemon and its temporary
// directory. What one test leaves behind is there for the next, so each test works with folder and
// repository names of its own, and a test that stops the server or the daemon has to start it
// again for those that follow. The rig is static because the suite's set-up runs before any test
// object exists.
class CreationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    // A failed start must not go on to the enrolment, which needs the rig running.
    ASSERT_FALSE(HasFatalFailure());
    rig_->EnrolFollowingEvery("2s", DaemonEnv());
  }
  // The daemon finds no cloud-files helper, even one built beside it, also
  // when a test starts it again.
  static std::vector<std::string> DaemonEnv() {
    // Reads the rig's temporary directory, so it may be called only once the rig exists. A test
    // that restarts the daemon has to pass this environment again, or the daemon would look for
    // the helper in its usual way.
    return {tdaemon::kTestLatencyEnv, "TAVREL_CFAPI=" + (rig_->tmp_ / "no-helper").string()};
  }
  static void TearDownTestSuite() {
    // The pointer is empty if the rig could not be constructed. The reset destroys the rig here,
    // while the test program still runs, and not among the static objects at exit.
    if (rig_) rig_->End();
    rig_.reset();
  }
  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
};

// The repository at folder that the view shows attached; empty when none.
std::string AttachedAt(const app::ViewModel& vm, const fs::path& folder) {
  // The paths are compared as text, with no look at the disk, so a caller passes the folder in its
  // canonical form wherever the temporary directory may lie behind a symbolic link. A repository
  // listed at the folder but not yet attached does not count, which lets callers poll with this
  // until the attachment is done.
  for (const auto& r : vm.Repos) {
    if (fs::path(r.LocalPath) == folder && r.Attached) return r.ID;
  }
  return {};
}

TEST_F(CreationEndToEnd, AFolderOfThreeHundredFilesBecomesARepositoryAndIsAttached) {
  const fs::path folder = rig_->tmp_ / "desk" / "Projekt";
  std::map<std::string, std::string> files;
  // Ten folders of thirty files each: file 3, 13, 23 and so on up to 293 go to docs/3.
  for (int i = 0; i < 300; ++i)
    files["docs/" + std::to_string(i % 10) + "/plik" + std::to_string(i) + ".txt"] = "treść\n";
  tdaemon::RepositoryReads::Write(folder, files);
  // The name is answered with an empty string, and the notice expected below carries the folder's
  // own last name, "Projekt".
  Desk desk(*rig_,
            {.picked = folder.string(), .name = "", .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  // The daemon's offer reaches the view some time after the enrolment, so the action is not
  // started before the view shows it.
  ASSERT_TRUE(desk.ViewShows([](const app::ViewModel& vm) {
    for (const auto& s : vm.Servers) {
      if (s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation()) return true;
    }
    return false;
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "create_repository"));
  const std::vector<std::string> log = desk.user->log.Items();
  // The whole line is compared, with its key, title, text and urgency, and it must occur exactly
  // once: a repeated notice fails the test as a missing one does.
  EXPECT_EQ(std::ranges::count(log, "notice repository-create.home|Repozytorium utworzone|Projekt|normal"), 1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // The daemon lists the folder attached, and the server holds it.
  std::string repo_id;
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    // Each poll overwrites the id, so after a successful wait it holds the one from the view that
    // satisfied the condition.
    repo_id = AttachedAt(vm, fs::canonical(folder));
    return !repo_id.empty();
  })) << rig_->Logs();
  // The view alone would repeat what the daemon says; the server's own list and the working copy
  // on disk confirm it from both ends.
  EXPECT_EQ(rig_->ServerRepositories().count(repo_id), 1u);
  EXPECT_TRUE(fs::exists(folder / ".svn"));
}

TEST_F(CreationEndToEnd, AnOfferedRepositoryIsAttachedIntoAPickedFolder) {
  // Made on the server for this client, the repository is offered to the daemon without having a
  // folder on this desktop.
  const std::string repo_id = rig_->server_.Admin("create-repo", {"Cennik", rig_->ClientID()});
  ASSERT_FALSE(repo_id.empty());
  // The folder does not exist yet and fs::canonical fails on a missing path, so the temporary
  // directory is resolved first and the rest appended.
  const fs::path folder = fs::canonical(rig_->tmp_.path()) / "desk" / "Cennik";
  Desk desk(*rig_,
            {.picked = folder.string(), .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    for (const auto& s : vm.Servers) {
      for (const auto& r : s.Repos) {
        // Attachment is asked for only when the repository is listed under the right server and
        // still has no folder.
        if (s.ID == tdaemon::kServerID && r.ID == repo_id && !r.Attached && r.DisplayState() == "unattached") {
          return true;
        }
      }
    }
    return false;
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "attach_repository", repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  // The key carries the repository's id here, where a creation's key has none, as no repository
  // exists when a creation begins.
  EXPECT_EQ(std::ranges::count(log, "notice repository-attach." + repo_id + "|Repozytorium połączone|Cennik|normal"), 1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // The view shows it once the daemon's event has been read.
  EXPECT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) { return AttachedAt(vm, folder) == repo_id; }))
      << rig_->Logs();
  EXPECT_TRUE(fs::exists(folder / ".svn"));
}

TEST_F(CreationEndToEnd, AMoveToAnotherFileSystemIsTheDaemonsRefusalAndTheFilesStay) {
  // The refusal needs a target on another file system than the temporary directory, and the shared
  // memory mount serves as one.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  tdaemon::Attached repo;
  rig_->CreateAndAttach("Umowy", {{"umowa.txt", "strony\n"}}, repo);
  ASSERT_FALSE(HasFatalFailure());
  ::tavrel::testing::TempDir elsewhere("/dev/shm");
  // The answers pick the new parent and the name separately, so the move's target is "Umowy"
  // inside the second temporary directory.
  Desk desk(*rig_, {.picked = elsewhere.path().string(),
                    .name = "Umowy",
                    .choice = {},
                    .archives = {},
                    .confirm = true,
                    .on_confirm = {},
                    .settings = {.action = "move_folder", .server_id = tdaemon::kServerID, .repo_id = repo.repo_id}});
  // The move is offered by the view model's own rule, which may hold later than the attachment
  // itself, so the test waits for that rule and not for the attached flag.
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    const auto r = std::ranges::find(vm.Repos, repo.repo_id, &app::RepoViewModel::ID);
    return r != vm.Repos.end() && vm.CanMoveRepository(*r);
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "settings", repo.repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  const std::string refused = "notice move-repository:" + std::string(tdaemon::kServerID) + ":" + repo.repo_id +
                              "|Nie udało się przenieść folderu|Umowy — ";
  // Only the start of the line and the daemon's phrase are matched, so the rest of the daemon's
  // message may change without breaking the test.
  EXPECT_EQ(std::ranges::count_if(log,
                                  [&](const std::string& line) {
                                    return line.starts_with(refused) &&
                                           line.find("cross-volume relocation is unavailable") != std::string::npos;
                                  }),
            1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // A refused move must leave both ends as they were: the file still in its first folder, and no
  // partly made folder at the target.
  EXPECT_TRUE(fs::exists(repo.folder / "umowa.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "Umowy"));
}

// A daemon that found no cloud-files helper does not serve virtual folders:
// the anchor action tells so and leaves the repository offered.
TEST_F(CreationEndToEnd, AnAnchorWithoutTheCloudFilesHelperIsReportedUnavailable) {
  const std::string repo_id = rig_->server_.Admin("create-repo", {"Plany", rig_->ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path parent = fs::canonical(rig_->tmp_.path()) / "desk";
  Desk desk(*rig_,
            {.picked = parent.string(), .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  // This wait shows that the repository is on offer before the anchor is tried, so a failure below
  // cannot come from a repository the view does not know.
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    for (const auto& s : vm.Servers) {
      for (const auto& r : s.Repos) {
        if (r.ID == repo_id && !r.Attached && r.DisplayState() == "unattached") return true;
      }
    }
    return false;
  })) << rig_->Logs();
  // The daemon refuses to switch virtual folders on and offers no anchors.
  cv1::VirtualFoldersPayload on;
  on.ServerID = tdaemon::kServerID;
  on.Enabled = true;
  // The contract is called directly first, to show the daemon's own refusal; its text is then read
  // from the rig's record of the last reply.
  EXPECT_FALSE(rig_->CallFor<cv1::VirtualFoldersStatus>("server.virtual_folders", cv1::Marshal(on)));
  EXPECT_NE(rig_->last().find("HEAD-2009 head.anchor_unavailable"), std::string::npos) << rig_->last();
  // Holds both for a capability the daemon leaves out and for one it lists as false.
  EXPECT_FALSE(followup::Advertises(desk.View(), "repo.explorer_anchor"));
  ASSERT_TRUE(desk.Run(*rig_, "create_anchor", repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  const std::string key = "create-anchor:" + std::string(tdaemon::kServerID) + ":" + repo_id;
  // The action ends with a different code from the direct call above: 2020 for the folder that is
  // unavailable, 2009 for the anchors not being served.
  EXPECT_EQ(std::ranges::count(log, "notice " + key +
                                        "|Nie można utworzyć punktu zaczepienia|Plany — [HEAD-2020 "
                                        "head.folder_unavailable]|critical"),
            1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // The failed action may leave neither a folder on disk nor an attachment in the daemon's list,
  // so the user can still attach the repository in the ordinary way.
  EXPECT_FALSE(fs::exists(parent / "Plany"));
  const auto listed = rig_->Listed(repo_id);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->Attached);
}

// The `svnadmin dump` of a repository of the user's own, made under work:
// two files in its first revision, a folder in its second.
std::string UsersDump(const fs::path& work) {
  // The repository and the tree imported into it lie side by side under work, so the import does
  // not pick up the repository's own files.
  const fs::path source = work / "repo";
  fs::create_directories(work / "tree" / "docs");
  // The function returns a value, so it cannot use the ASSERT macros, which need a void return. A
  // failed command is recorded and the function goes on; callers must check HasFailure afterwards,
  // as HasFatalFailure would miss it.
  EXPECT_TRUE(tdaemon::Tool({"svnadmin", "create", source.string()}).exit.Success());
  tdaemon::RepositoryReads::Write(work / "tree", {{"docs/umowa.txt", "umowa\n"}, {"cennik.txt", "cennik\n"}});
  EXPECT_TRUE(
      tdaemon::Tool({"svn", "import", "-q", "-m", "first", (work / "tree").string(), "file://" + source.string()})
          .exit.Success());
  // A folder made straight in the repository is a commit of its own, which gives revision 2. It
  // holds no files, so a check of file digests does not see it and the tests look for it
  // separately.
  EXPECT_TRUE(
      tdaemon::Tool({"svn", "mkdir", "-q", "-m", "second", "file://" + source.string() + "/plany"}).exit.Success());
  // The dump goes to standard output and is the function's result; the quiet flag keeps the
  // progress lines off standard error.
  auto dumped = tdaemon::Tool({"svnadmin", "dump", "-q", source.string()});
  EXPECT_TRUE(dumped.exit.Success()) << dumped.stderr_data;
  return dumped.stdout_data;
}

// An empty folder made a repository from an `svnadmin dump` archive: the
// content choice, the archive picked, its confirmation, and the daemon's
// creation followed until attached, with the dump's files and history.
TEST_F(CreationEndToEnd, AnEmptyFolderBecomesARepositoryFromADumpArchive) {
  const fs::path work = rig_->tmp_ / "archive-source";
  const fs::path dump = work / "projekt.dump";
  tdaemon::RepositoryReads::Write(work, {{"projekt.dump", UsersDump(work)}});
  // Tests for any failure, since those inside UsersDump are not fatal ones.
  ASSERT_FALSE(HasFailure());

  const fs::path folder = rig_->tmp_ / "desk" / "Archiwum";
  // The folder has to exist and be empty, the case in which the action asks where the content
  // should come from.
  fs::create_directories(folder);
  Desk desk(*rig_, {.picked = folder.string(),
                    .name = "Archiwum",
                    .choice = "archive",
                    .archives = {dump.string()},
                    .confirm = true,
                    .on_confirm = {}});
  // Two things have to arrive before the archive can be chosen: the daemon's capability for
  // creating from an archive and the server's offer of creation.
  ASSERT_TRUE(desk.ViewShows([](const app::ViewModel& vm) {
    return vm.HasCap("repo.create_archive") && std::ranges::any_of(vm.Servers, [](const app::ServerViewModel& s) {
             return s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation();
           });
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "create_repository"));
  const std::vector<std::string> log = desk.user->log.Items();
  // The question must be asked, and once only; its options and wording are left open.
  EXPECT_EQ(
      std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("choice select.createArchive|"); }), 1)
      << ::testing::PrintToString(log);
  // The confirmation has to end with the archive's path, so the user sees which file is about to
  // be loaded.
  EXPECT_EQ(std::ranges::count_if(log,
                                  [&](const std::string& l) {
                                    return l.starts_with("confirm dialog.createArchive|") && l.ends_with(dump.string());
                                  }),
            1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::ranges::count(log, "notice repository-create.home|Repozytorium utworzone|Archiwum|normal"), 1)
      << ::testing::PrintToString(log) << rig_->Logs();
  std::string repo_id;
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    repo_id = AttachedAt(vm, fs::canonical(folder));
    return !repo_id.empty();
  })) << rig_->Logs();
  EXPECT_EQ(::tavrel::testing::ReadFile(folder / "docs" / "umowa.txt"), "umowa\n");
  EXPECT_EQ(::tavrel::testing::ReadFile(folder / "cennik.txt"), "cennik\n");
  // This empty folder comes from the dump's second revision, so it shows that the load went past
  // the first one.
  EXPECT_TRUE(fs::is_directory(folder / "plany"));
  // The dump brings two revisions; more are allowed, as this test does not pin what the creation
  // itself may commit on top.
  EXPECT_GE(tdaemon::RepositoryReads::Youngest(rig_->ServerRepository(repo_id)), 2);
}

// A folder that holds only the dump archive the user copied into it is
// restored from it: the confirmation, the daemon's start, and then the
// folder holds the dump's files and history, the archive gone.
TEST_F(CreationEndToEnd, AFolderHoldingADumpArchiveIsRestoredFromIt) {
  const fs::path work = rig_->tmp_ / "restore-source";
  const std::string dump = UsersDump(work);
  ASSERT_FALSE(HasFailure());
  tdaemon::Attached repo;
  // The archive is at first an ordinary file of an ordinary attached repository, the only one in
  // its folder.
  rig_->CreateAndAttach("Odtworzony", {{"tavrel-archive.svndump", dump}}, repo);
  ASSERT_FALSE(HasFatalFailure());
  // The restore depends on the owner being known, which is settled after the attachment. The
  // daemon is asked here, and the view is waited for below, because it follows the daemon with a
  // delay.
  rig_->WaitOwnerKnown(repo.repo_id);
  ASSERT_FALSE(HasFatalFailure());
  Desk desk(*rig_, {.picked = {},
                    .name = {},
                    .choice = {},
                    .archives = {},
                    .confirm = true,
                    .on_confirm = {},
                    .settings = {.action = "load_dump", .server_id = tdaemon::kServerID, .repo_id = repo.repo_id}});
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    const auto r = std::ranges::find(vm.Repos, repo.repo_id, &app::RepoViewModel::ID);
    return r != vm.Repos.end() && r->Attached && !r->OwnerRealmID.empty();
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "settings", repo.repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  // The question must name both the repository and its folder, since the load replaces what that
  // folder holds.
  EXPECT_EQ(
      std::ranges::count_if(log,
                            [&](const std::string& l) {
                              return l.starts_with("confirm confirm.restoreArchive|Odtwórz z archiwum|Odtworzony\n" +
                                                   repo.folder.string() + "\n");
                            }),
      1)
      << ::testing::PrintToString(log);
  // This notice reports only that the load has begun, so the end of the restore is waited for
  // separately below.
  EXPECT_EQ(std::ranges::count(log, "notice repository-load-dump." + repo.repo_id +
                                        "|Odtwarzanie z archiwum rozpoczęte|Odtworzony|normal"),
            1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // Compared as a whole map, so an archive left in the folder would fail the test just as a
  // missing file would.
  const std::map<std::string, std::string> restored = {{"cennik.txt", base::Sha256Hex("cennik\n")},
                                                       {"docs/umowa.txt", base::Sha256Hex("umowa\n")}};
  // Matching files alone are not enough: the daemon must also list the folder as attached and be
  // done reconciling it.
  EXPECT_TRUE(rig_->Eventually("the folder is restored", tdaemon::kAttachLimit, [&] {
    auto s = rig_->Listed(repo.repo_id);
    return s && s->Attached && s->State != "reconciling" &&
           tdaemon::RepositoryReads::FileDigests(repo.folder) == restored;
  }));
  ASSERT_NO_FATAL_FAILURE(rig_->WaitRunning(repo.repo_id));
  // Checked once more after the daemon is running again, so that its first pass over the restored
  // folder is shown not to change anything.
  EXPECT_EQ(tdaemon::RepositoryReads::FileDigests(repo.folder), restored);
  EXPECT_TRUE(fs::is_directory(repo.folder / "plany"));
  // No status lines means nothing is modified, missing or unversioned in the working copy.
  EXPECT_EQ(tdaemon::RepositoryReads::StatusLines(repo.folder), std::vector<std::string>{});
  // Exactly the dump's two revisions: neither the commit that once held the archive nor a later
  // one may be counted on top.
  EXPECT_EQ(tdaemon::RepositoryReads::Youngest(rig_->ServerRepository(repo.repo_id)), 2);
}

// The server does not answer while a repository is attached into a new
// folder: the attachment stops with an error, and once the server answers
// again the daemon offers its retry. The retry asked for attaches the folder
// with every file of the repository, clean.
TEST_F(CreationEndToEnd, AnAttachmentTheServerCutOffIsRetriedAndTheFolderIsAttachedWhole) {
  tdaemon::Attached first;
  const std::map<std::string, std::string> files = {{"raport.txt", "raport\n"}, {"dane/q1.txt", "q1\n"}};
  rig_->CreateAndAttach("Raporty", files, first);
  ASSERT_FALSE(HasFatalFailure());
  // Detaching leaves the repository on the server with no folder here, which makes it eligible for
  // a new attachment.
  cv1::RepoDetachPayload detach;
  detach.ServerID = tdaemon::kServerID;
  detach.RepoID = first.repo_id;
  ASSERT_TRUE(rig_->Detach(detach)) << rig_->last();
  // A new folder under another name, so that whatever files turn up in it must have come from the
  // server and not from the first working copy.
  const fs::path folder = fs::canonical(rig_->tmp_.path()) / "desk" / "Raporty-kopia";
  Desk desk(*rig_,
            {.picked = folder.string(), .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    const auto r = std::ranges::find(vm.Repos, first.repo_id, &app::RepoViewModel::ID);
    return r != vm.Repos.end() && !r->Attached && r->DisplayState() == "unattached";
  })) << rig_->Logs();

  // The port is kept because the enrolled daemon knows the server by it; a server started on
  // another port would not be found again.
  const int port = rig_->server_.port();
  rig_->server_.Stop();
  tray::Intent attach;
  attach.Kind = "attach_repository";
  attach.ServerID = tdaemon::kServerID;
  attach.RepoID = first.repo_id;
  // The outcome is stored and not asserted at once. A failed assertion leaves the test
  // immediately, and the shared server would then stay stopped for the tests after this one, so
  // the server is started first.
  const bool failed = desk.Start(*rig_, attach, [](const std::string& l) {
    return l.find("|Pierwszy checkout nie powiódł się|Raporty — ") != std::string::npos && l.ends_with("|critical");
  });
  ASSERT_NO_FATAL_FAILURE(rig_->server_.Start(port));
  ASSERT_TRUE(failed) << ::testing::PrintToString(desk.user->log.Items());
  // The daemon offers the retry with the server's view, once the server
  // answers again.
  std::string operation_id;
  // The operation's id is taken from the same view that offers the retry, and an offer without an
  // id is waited out. The id is needed below to follow that very operation.
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    const auto r = std::ranges::find(vm.Repos, first.repo_id, &app::RepoViewModel::ID);
    if (r == vm.Repos.end() || !r->CanRetryLifecycle) return false;
    operation_id = r->LifecycleOperationID;
    return !operation_id.empty();
  })) << ::testing::PrintToString(desk.user->log.Items())
      << rig_->Logs();

  // The log still holds the notices of the failed attachment, so its length is noted and only the
  // lines added by the retry are examined.
  const size_t told = desk.user->log.Size();
  ASSERT_TRUE(desk.Run(*rig_, "retry_lifecycle", first.repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  const std::vector<std::string> retried(log.begin() + static_cast<std::ptrdiff_t>(told), log.end());
  // The notice says that the retry has started, not that it succeeded; the daemon's record of the
  // operation tells the end.
  EXPECT_EQ(std::ranges::count(retried, "notice repair-lifecycle:" + std::string(tdaemon::kServerID) + ":" +
                                            first.repo_id + "|Ponowienie działania uruchomione|Raporty|normal"),
            1)
      << ::testing::PrintToString(retried) << rig_->Logs();
  // An error ends the wait as well as success does, so a failed retry is reported with its reason
  // at once and not after the full limit.
  ASSERT_TRUE(rig_->Eventually("the retried attachment ends", tdaemon::kAttachLimit, [&] {
    auto r = rig_->Lifecycle(operation_id);
    return r && (r->State == "attached" || !r->LastError.empty());
  }));
  const auto done = rig_->Lifecycle(operation_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "attached") << done->LastError << rig_->Logs();
  ASSERT_NO_FATAL_FAILURE(rig_->WaitRunning(first.repo_id));
  // Built from the files the first folder was created with. The maps must be equal, so a file
  // missing from the new folder and a stray one both fail.
  std::map<std::string, std::string> want;
  for (const auto& [rel, text] : files) want[rel] = base::Sha256Hex(text);
  EXPECT_EQ(tdaemon::RepositoryReads::FileDigests(folder), want);
  EXPECT_EQ(tdaemon::RepositoryReads::StatusLines(folder), std::vector<std::string>{});
  // The view must also have dropped the finished operation, or it would go on presenting a
  // lifecycle that has ended.
  EXPECT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    const auto r = std::ranges::find(vm.Repos, first.repo_id, &app::RepoViewModel::ID);
    return r != vm.Repos.end() && r->Attached && r->LifecycleOperationID.empty();
  })) << rig_->Logs();
}

// A folder the file manager hands over, put into the queue as the request
// runner does: the server chosen, the creation named and confirmed as any,
// and followed until attached. A folder inside the user's own working copy,
// which the file manager's checks do not look above, is refused by the
// daemon in its words.
TEST_F(CreationEndToEnd, AFolderTheFileManagerAddsBecomesARepositoryAndOneInsideAWorkingCopyIsRefused) {
  const fs::path folder = fs::canonical(rig_->tmp_.path()) / "desk" / "Oferta";
  tdaemon::RepositoryReads::Write(folder, {{"cennik.txt", "10 zł\n"}, {"wzory/umowa.txt", "umowa\n"}});
  // No folder is picked here, as the path comes with the request; the choice answers the question
  // of which server should take the folder.
  Desk desk(
      *rig_,
      {.picked = {}, .name = "", .choice = tdaemon::kServerID, .archives = {}, .confirm = true, .on_confirm = {}});
  ASSERT_TRUE(desk.ViewShows([](const app::ViewModel& vm) {
    return std::ranges::any_of(vm.Servers, [](const app::ServerViewModel& s) {
      return s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation();
    });
  })) << rig_->Logs();
  // The intent carries a path but no server, which is why the controller has to ask for one.
  const auto add = [&](const fs::path& path) {
    tray::Intent i;
    i.Kind = "explorer_add";
    i.Path = path.string();
    return desk.Run(*rig_, std::move(i));
  };
  ASSERT_TRUE(add(folder));
  std::vector<std::string> log = desk.user->log.Items();
  // The expected text stops inside the list of options, after the first one's id, so the label
  // shown for the server is not pinned.
  const std::string choice = "choice explorer.server|Dodaj do Tavrel|" + folder.string() + "|[home:";
  EXPECT_EQ(std::ranges::count_if(log, [&](const std::string& l) { return l.starts_with(choice); }), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::ranges::count(log, "notice repository-create.home|Repozytorium utworzone|Oferta|normal"), 1)
      << ::testing::PrintToString(log) << rig_->Logs();
  std::string repo_id;
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    repo_id = AttachedAt(vm, folder);
    return !repo_id.empty();
  })) << rig_->Logs();
  // With an empty name answered, the repository on the server bears the folder's own name.
  EXPECT_EQ(rig_->ServerRepositories().at(repo_id), "Oferta");
  EXPECT_TRUE(fs::is_directory(folder / ".svn"));

  const fs::path own = rig_->tmp_ / "own-repo";
  // Resolved to its canonical form because the daemon quotes the working copy's root in its
  // refusal, and the text is compared below.
  const fs::path checkout = fs::canonical(rig_->tmp_.path()) / "moja-kopia";
  ASSERT_TRUE(tdaemon::Tool({"svnadmin", "create", own.string()}).exit.Success());
  ASSERT_TRUE(tdaemon::Tool({"svn", "checkout", "-q", "file://" + own.string(), checkout.string()}).exit.Success());
  // The folder itself has no ".svn" entry; that lies one level up in the checkout.
  // RefuseNewRepositoryFolder looks only for an entry directly in the folder, so the request gets
  // past it and reaches the daemon.
  const fs::path inner = checkout / "Wewnatrz";
  tdaemon::RepositoryReads::Write(inner, {{"notatka.txt", "notatka\n"}});
  // Both counts are taken before the second request: the number of repositories to show that none
  // was added, and the log's length to separate the new lines from those of the first request.
  const size_t held = rig_->ServerRepositories().size();
  const size_t told = log.size();
  ASSERT_TRUE(add(inner));
  log = desk.user->log.Items();
  const std::vector<std::string> refused(log.begin() + static_cast<std::ptrdiff_t>(told), log.end());
  const std::string refusal = "notice repository-create|Nie można utworzyć repozytorium|";
  EXPECT_EQ(std::ranges::count_if(refused,
                                  [&](const std::string& l) {
                                    return l.starts_with(refusal) &&
                                           l.find("inside an existing Subversion working copy rooted at \"" +
                                                  checkout.string() + "\"") != std::string::npos &&
                                           l.ends_with("|critical");
                                  }),
            1)
      << ::testing::PrintToString(refused);
  // The refusal must come without side effects: no new repository on the server, no working copy
  // in the folder, and the user's note unchanged.
  EXPECT_EQ(rig_->ServerRepositories().size(), held);
  EXPECT_FALSE(fs::exists(inner / ".svn"));
  EXPECT_EQ(::tavrel::testing::ReadFile(inner / "notatka.txt"), "notatka\n");
}

// A folder moved to another parent and back through the settings' move
// while a program keeps writing into it by its first path: every file the
// program wrote, and every file it held, is there at the end with its
// digest.
TEST_F(CreationEndToEnd, AFolderMovedAwayAndBackWhileAProgramWritesIntoItLosesNoFile) {
  tdaemon::Attached repo;
  std::map<std::string, std::string> files;
  // Forty files in four folders of ten: file 7 goes to akta/3 as a7.txt, since 7 % 4 is 3.
  for (int i = 0; i < 40; ++i)
    files["akta/" + std::to_string(i % 4) + "/a" + std::to_string(i) + ".txt"] = "akt " + std::to_string(i) + "\n";
  rig_->CreateAndAttach("Ruchomy", files, repo);
  ASSERT_FALSE(HasFatalFailure());
  const std::map<std::string, std::string> held = tdaemon::RepositoryReads::FileDigests(repo.folder);
  const fs::path away = rig_->tmp_ / "inny";
  fs::create_directories(away);
  // The log and the stop file lie outside the folder, so the moves do not carry them off and the
  // program can reach both throughout.
  const fs::path log = rig_->tmp_ / "writer.log";
  const fs::path stop = rig_->tmp_ / "writer.stop";
  // Each file is logged once it is written whole; a write while the folder
  // is away fails and is not. The program's pause is its own pace, as a
  // user's program writes, so that the moves meet it mid-stream; nothing
  // waits on it: the test waits for what the log and the view show.
  const std::string script =
      "i=0; while [ ! -e \"$3\" ]; do i=$((i+1)); if printf 'w %s\\n' \"$i\" > \"$1/w-$i.txt\" "
      "2>/dev/null; then echo \"$i\" >> \"$2\"; fi; sleep 0.02; done";
  // The word after the script becomes $0, so the folder is $1, the log $2 and the stop file $3.
  base::Result<base::Child> writer = base::Child::Start(
      {.program = "/bin/sh", .args = {"-c", script, "writer", repo.folder.string(), log.string(), stop.string()}});
  ASSERT_TRUE(writer.has_value()) << writer.error().Message();
  // Reads the log afresh on each call, so successive calls show how far the program has come.
  const auto written = [&] {
    std::vector<int> out;
    std::ifstream in(log);
    for (int n = 0; in >> n;) out.push_back(n);
    return out;
  };
  // Five logged files show that the program is well under way before the first move begins.
  ASSERT_TRUE(rig_->Eventually("the program writes", tdaemon::kRunLimit, [&] { return written().size() >= 5; }));

  // Each move gets a desk of its own, since the picked parent is part of the desk's answers. An
  // assertion failing in here leaves only this function, so the caller checks for fatal failures
  // after each move.
  const auto move = [&](const fs::path& parent) {
    Desk desk(*rig_, {.picked = parent.string(),
                      .name = "Ruchomy",
                      .choice = {},
                      .archives = {},
                      .confirm = true,
                      .on_confirm = {},
                      .settings = {.action = "move_folder", .server_id = tdaemon::kServerID, .repo_id = repo.repo_id}});
    ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
      const auto r = std::ranges::find(vm.Repos, repo.repo_id, &app::RepoViewModel::ID);
      return r != vm.Repos.end() && vm.CanMoveRepository(*r);
    })) << rig_->Logs();
    ASSERT_TRUE(desk.Run(*rig_, "settings", repo.repo_id));
    const std::vector<std::string> told = desk.user->log.Items();
    EXPECT_TRUE(std::ranges::any_of(
        told, [](const std::string& l) { return l.find("|Folder przeniesiony|") != std::string::npos; }))
        << ::testing::PrintToString(told) << rig_->Logs();
    // The notice comes from the action, the view from the daemon's events; the second move must
    // not start until the view has the folder at its new place.
    EXPECT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
      return AttachedAt(vm, parent / "Ruchomy") == repo.repo_id;
    })) << rig_->Logs();
  };
  move(away);
  ASSERT_FALSE(HasFatalFailure());
  // The folder returns to its first path, the one the program has been writing to all along, so
  // its writes can succeed again.
  move(repo.folder.parent_path());
  ASSERT_FALSE(HasFatalFailure());
  // A growing log after this point shows that the program reaches the folder again at its old
  // path, and not merely that it is still running.
  const size_t before_stop = written().size();
  ASSERT_TRUE(rig_->Eventually("the program writes after the moves", tdaemon::kRunLimit,
                               [&] { return written().size() > before_stop; }));
  { std::ofstream(stop) << "stop\n"; }
  // The program looks for the stop file between two writes, so once it has ended no file is half
  // written and the digests below are final.
  ASSERT_TRUE(writer->Wait().has_value());

  const std::map<std::string, std::string> now = tdaemon::RepositoryReads::FileDigests(repo.folder);
  // A missing file is compared as the word "lost", which no digest equals, so the failure names
  // the path and says what happened to it.
  for (const auto& [path, digest] : held) EXPECT_EQ(now.count(path) ? now.at(path) : "lost", digest) << path;
  // Only logged numbers are checked: 7 in the log requires w-7.txt with the text "w 7" and a line
  // end. A number whose write failed while the folder was away is not in the log and is not
  // expected.
  for (int n : written()) {
    const std::string name = "w-" + std::to_string(n) + ".txt";
    EXPECT_EQ(now.count(name) ? now.at(name) : "lost", base::Sha256Hex("w " + std::to_string(n) + "\n")) << name;
  }
  // The move back must leave nothing behind in the other parent, not even an empty folder.
  EXPECT_FALSE(fs::exists(away / "Ruchomy"));
}

// The daemon stops once it has taken a creation: the follow-up, on the
// controller's clock, tells after its limit that the outcome is unconfirmed
// and names the operation; the daemon started again finishes the creation
// and the next view shows the folder attached.
TEST_F(CreationEndToEnd, ADaemonStoppedDuringTheFollowUpLeavesTheCreationUnconfirmedThenTheViewShowsIt) {
  const fs::path folder = rig_->tmp_ / "desk" / "Zatrzymany";
  tdaemon::RepositoryReads::Write(folder, {{"a.txt", "a\n"}, {"b/c.txt", "c\n"}});
  // With a clock the test moves by hand, the follow-up's limit of two minutes passes without being
  // waited for.
  auto clock = std::make_shared<base::FakeClock>();
  Desk desk(*rig_,
            {.picked = folder.string(), .name = "", .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}},
            clock, std::chrono::minutes(2));
  ASSERT_TRUE(desk.ViewShows([](const app::ViewModel& vm) {
    return std::ranges::any_of(vm.Servers, [](const app::ServerViewModel& s) {
      return s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation();
    });
  })) << rig_->Logs();
  // The text ends right before the operation's id, so the same string serves to recognise the line
  // and to find where the id begins.
  const std::string started = "notice repository-create.home|Tworzenie repozytorium rozpoczęte|Zatrzymany — operacja ";
  // Waits for the notice of the start and not for the end of the action, because the daemon has to
  // be stopped while the follow-up is still going on.
  ASSERT_TRUE(desk.Start(*rig_, "create_repository", [&](const std::string& l) { return l.starts_with(started); }))
      << ::testing::PrintToString(desk.user->log.Items());
  std::string operation_id;
  for (const std::string& line : desk.user->log.Items()) {
    if (line.starts_with(started))
      operation_id = line.substr(started.size(), line.find('|', started.size()) - started.size());
  }
  ASSERT_FALSE(operation_id.empty());
  // The daemon has accepted the creation by now, since it has given the operation an id; what it
  // cannot do any more is report the outcome.
  rig_->StopDaemon();
  ASSERT_TRUE(desk.RunOutOnClock(*rig_, *clock, std::chrono::seconds(30)));
  const std::vector<std::string> log = desk.user->log.Items();
  // The id is part of the expected text, so the user is told which operation remains open.
  const std::string unconfirmed =
      "notice repository-create.home|Status tworzenia repozytorium jest nieznany|Zatrzymany"
      " — nie udało się potwierdzić końcowego wyniku operacji " +
      operation_id;
  EXPECT_EQ(std::ranges::count_if(log, [&](const std::string& l) { return l.starts_with(unconfirmed); }), 1)
      << ::testing::PrintToString(log);
  EXPECT_TRUE(std::ranges::any_of(log, [](const std::string& l) { return l.ends_with("|critical"); }));
  // With the outcome unknown, the action must not claim at any point that the repository was
  // created.
  EXPECT_FALSE(std::ranges::any_of(
      log, [](const std::string& l) { return l.find("Repozytorium utworzone") != std::string::npos; }));

  // Started with the same environment as at the enrolment, so the daemon again finds no helper.
  ASSERT_NO_FATAL_FAILURE(rig_->StartDaemon(DaemonEnv()));
  // Nothing is asked of the controller again: the daemon takes up the creation by itself, and the
  // desk's view is enough to show the folder attached.
  EXPECT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) { return !AttachedAt(vm, fs::canonical(folder)).empty(); }))
      << rig_->Logs();
  EXPECT_TRUE(fs::exists(folder / ".svn"));
}

}  // namespace
}  // namespace tavrel::actions
