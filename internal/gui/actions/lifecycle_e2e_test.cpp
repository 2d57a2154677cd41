// Repository creation and attachment through the real controller, the real
// lifecycle adapters and the real view model, against the real daemon
// enrolled with the user's server on loopback, on the real clock.
#include <gtest/gtest.h>

#include <filesystem>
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

class CreationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    ASSERT_FALSE(HasFatalFailure());
    // The daemon finds no cloud-files helper, even one built beside it.
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv, "TAVREL_CFAPI=" + (rig_->tmp_ / "no-helper").string()});
  }
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
  }
  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
};

// The repository at folder that the view shows attached; empty when none.
std::string AttachedAt(const app::ViewModel& vm, const fs::path& folder) {
  for (const auto& r : vm.Repos) {
    if (fs::path(r.LocalPath) == folder && r.Attached) return r.ID;
  }
  return {};
}

TEST_F(CreationEndToEnd, AFolderOfThreeHundredFilesBecomesARepositoryAndIsAttached) {
  const fs::path folder = rig_->tmp_ / "desk" / "Projekt";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i)
    files["docs/" + std::to_string(i % 10) + "/plik" + std::to_string(i) + ".txt"] = "treść\n";
  tdaemon::RepositoryReads::Write(folder, files);
  Desk desk(*rig_,
            {.picked = folder.string(), .name = "", .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  ASSERT_TRUE(desk.ViewShows([](const app::ViewModel& vm) {
    for (const auto& s : vm.Servers) {
      if (s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation()) return true;
    }
    return false;
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "create_repository"));
  const std::vector<std::string> log = desk.user->log.Items();
  EXPECT_EQ(std::ranges::count(log, "notice repository-create.home|Repozytorium utworzone|Projekt|normal"), 1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // The daemon lists the folder attached, and the server holds it.
  std::string repo_id;
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    repo_id = AttachedAt(vm, fs::canonical(folder));
    return !repo_id.empty();
  })) << rig_->Logs();
  EXPECT_EQ(rig_->ServerRepositories().count(repo_id), 1u);
  EXPECT_TRUE(fs::exists(folder / ".svn"));
}

TEST_F(CreationEndToEnd, AnOfferedRepositoryIsAttachedIntoAPickedFolder) {
  const std::string repo_id = rig_->server_.Admin("create-repo", {"Cennik", rig_->ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path folder = fs::canonical(rig_->tmp_.path()) / "desk" / "Cennik";
  Desk desk(*rig_,
            {.picked = folder.string(), .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    for (const auto& s : vm.Servers) {
      for (const auto& r : s.Repos) {
        if (s.ID == tdaemon::kServerID && r.ID == repo_id && !r.Attached && r.DisplayState() == "unattached") {
          return true;
        }
      }
    }
    return false;
  })) << rig_->Logs();
  ASSERT_TRUE(desk.Run(*rig_, "attach_repository", repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  EXPECT_EQ(std::ranges::count(log, "notice repository-attach." + repo_id + "|Repozytorium połączone|Cennik|normal"), 1)
      << ::testing::PrintToString(log) << rig_->Logs();
  // The view shows it once the daemon's event has been read.
  EXPECT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) { return AttachedAt(vm, folder) == repo_id; }))
      << rig_->Logs();
  EXPECT_TRUE(fs::exists(folder / ".svn"));
}

TEST_F(CreationEndToEnd, AMoveToAnotherFileSystemIsTheDaemonsRefusalAndTheFilesStay) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  tdaemon::Attached repo;
  rig_->CreateAndAttach("Umowy", {{"umowa.txt", "strony\n"}}, repo);
  ASSERT_FALSE(HasFatalFailure());
  ::tavrel::testing::TempDir elsewhere("/dev/shm");
  Desk desk(*rig_, {.picked = elsewhere.path().string(),
                    .name = "Umowy",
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
  const std::vector<std::string> log = desk.user->log.Items();
  const std::string refused = "notice move-repository:" + std::string(tdaemon::kServerID) + ":" + repo.repo_id +
                              "|Nie udało się przenieść folderu|Umowy — ";
  EXPECT_EQ(std::ranges::count_if(log,
                                  [&](const std::string& line) {
                                    return line.starts_with(refused) &&
                                           line.find("cross-volume relocation is unavailable") != std::string::npos;
                                  }),
            1)
      << ::testing::PrintToString(log) << rig_->Logs();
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
  EXPECT_FALSE(rig_->CallFor<cv1::VirtualFoldersStatus>("server.virtual_folders", cv1::Marshal(on)));
  EXPECT_NE(rig_->last().find("HEAD-2009 head.anchor_unavailable"), std::string::npos) << rig_->last();
  EXPECT_FALSE(followup::Advertises(desk.View(), "repo.explorer_anchor"));
  ASSERT_TRUE(desk.Run(*rig_, "create_anchor", repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  const std::string key = "create-anchor:" + std::string(tdaemon::kServerID) + ":" + repo_id;
  EXPECT_EQ(std::ranges::count(log, "notice " + key +
                                        "|Nie można utworzyć punktu zaczepienia|Plany — [HEAD-2020 "
                                        "head.folder_unavailable]|critical"),
            1)
      << ::testing::PrintToString(log) << rig_->Logs();
  EXPECT_FALSE(fs::exists(parent / "Plany"));
  const auto listed = rig_->Listed(repo_id);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->Attached);
}

}  // namespace
}  // namespace tavrel::actions
