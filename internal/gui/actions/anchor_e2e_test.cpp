// Explorer anchor creation through the real controller, the real attachment
// adapter and the real view model, against the real daemon with the built
// cloud-files helper (which starts the real tavrel-cloudfs) and the user's
// server on loopback, on the real clock. Needs root and /dev/fuse; skips
// where mounting is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/gui/actions/follow_up.hpp"
#include "internal/gui/actions/live_desk.hpp"
#include "internal/testing/daemon/virtual_folders.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace tdaemon = ::tavrel::testing::daemon;
namespace cf = winlayer::cloudfiles;
using testing::Desk;

// Drives one anchor creation from a seeded server repository to a mounted folder whose contents
// can be read. The fixture supplies the daemon, the server and the folder switch, while Desk
// answers the picker with a prepared parent and records the notices. Each stage waits for the one
// before it, since the action quietly does nothing until the view offers the repository.
class AnchorEndToEnd : public tdaemon::VirtualFolderEndToEnd {};

TEST_F(AnchorEndToEnd, AnOfferedRepositoryBecomesAMountedVirtualFolderInThePickedParent) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", Env()));
  const std::string repo_id = server_.Admin("create-repo", {"Plany", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  Write(SeedFolder(), {{"readme.txt", "plan\n"}, {"docs/a.txt", "abc\n"}});
  auto seeded =
      tdaemon::Tool({"svn", "import", "-q", "-m", "seed", SeedFolder().string(), URL(ServerRepository(repo_id))});
  ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;
  ASSERT_TRUE(SwitchVirtualFolders(true)) << last_ << "\n" << Logs();

  // The canonical form resolves symbolic links, so the folder can be compared as text with the
  // notice and the mount.
  const fs::path parent = fs::canonical(tmp_.path()) / "desk";
  fs::create_directories(parent);
  // "Plany" holds no forbidden characters, so AnchorFolderName leaves it as it is and the expected
  // path is a plain join.
  folder_ = parent / "Plany";
  Desk desk(*this,
            {.picked = parent.string(), .name = {}, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  // Both conditions mirror what the controller checks before calling the daemon: the advertised
  // capability and a repository still unattached.
  ASSERT_TRUE(desk.ViewShows([&](const app::ViewModel& vm) {
    if (!followup::Advertises(vm, "repo.explorer_anchor")) return false;
    for (const auto& s : vm.Servers) {
      for (const auto& r : s.Repos) {
        if (r.ID == repo_id && !r.Attached && r.DisplayState() == "unattached") return true;
      }
    }
    return false;
  })) << Logs();
  ASSERT_TRUE(desk.Run(*this, "create_anchor", repo_id));
  const std::vector<std::string> log = desk.user->log.Items();
  // Exactly one of each notice is expected, so a repeated announcement fails as surely as a
  // missing one.
  EXPECT_EQ(std::ranges::count(log, "notice repository-attach." + repo_id + "|Repozytorium połączone|Plany|normal"), 1)
      << ::testing::PrintToString(log) << Logs();
  EXPECT_EQ(std::ranges::count(log, "notice repository-anchor." + repo_id +
                                        "|Utworzono punkt zaczepienia w Eksploratorze|Plany — " + folder_.string() +
                                        "|normal"),
            1)
      << ::testing::PrintToString(log) << Logs();
  std::string detail;
  // The notices do not stand for readiness, so the phase is polled separately; its detail is kept
  // for the failure message.
  EXPECT_TRUE(Eventually("the virtual folder is ready", tdaemon::kAttachLimit,
                         [&] { return Phase(repo_id, &detail) == "ready"; }))
      << Phase(repo_id, &detail) << ": " << detail << "\n"
      << Logs();
  EXPECT_TRUE(cf::testing::MountedAt(folder_.string()));
  // The seeded files show that the mount presents this repository's content and not just an empty
  // folder.
  EXPECT_TRUE(fs::exists(folder_ / "readme.txt"));
  EXPECT_TRUE(fs::is_directory(folder_ / "docs"));
}

}  // namespace
}  // namespace tavrel::actions
