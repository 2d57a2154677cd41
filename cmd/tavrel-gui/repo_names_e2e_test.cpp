// repo_names_e2e_test.cpp: a repository renamed on this computer, over the
// real daemon and the user's server on loopback: the name shows in the
// Snapshot, a new bridge over the same file (the program started again)
// shows it too, and neither the daemon nor the server ever hears of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/gui/reponames/store.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
using base::json::Value;
using ::tavrel::testing::IsOk;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr uint32_t kRename = PageMethodId("GUIService", "RenameRepository");
constexpr uint32_t kNaming = PageMethodId("GUIService", "RepositoryNaming");

// A copy of the repository's row, or null.
Value shownRow(const Value& snapshot, const std::string& repo_id) {
  for (const Value& row : snapshot["repositories"]) {
    if (row["id"] == repo_id) return row;
  }
  return nullptr;
}

// One run of the desktop program's bridge over the daemon, with the names'
// file opened as the program opens it.
class ProgramRun {
 public:
  ProgramRun(ipcclient::Client client, const std::filesystem::path& activation_state)
      : service_(NewGUIServiceWithProjection(std::move(client), {.Periodic = -1s})), calls_(*service_) {
    reponames::Opened names = reponames::Store::Open(reponames::PathBeside(activation_state));
    EXPECT_THAT(names.status, IsOk());
    service_->AttachRepoNames(std::move(names.store), nullptr);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    run_ = std::thread([this, ctx = ctx] { EXPECT_THAT(service_->Run(ctx), IsOk()); });
  }
  ~ProgramRun() {
    cancel_();
    run_.join();
  }
  const PageCalls& calls() const { return calls_; }
  Value Snapshot() const { return *calls_.Dispatch(PageMethodId("GUIService", "Snapshot"), Value::array()); }

 private:
  std::unique_ptr<GUIService> service_;
  PageCalls calls_;
  std::function<void()> cancel_;
  std::thread run_;
};

TEST(RepoNamesEndToEnd, ANameOfThisComputerShowsSurvivesARestartAndNeverReachesTheDaemon) {
  tdaemon::DaemonRig rig;
  rig.Begin();
  base::ScopeExit end([&] { rig.End(); });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  tdaemon::Attached repo;
  rig.CreateAndAttach("Desk", {{"plan.txt", "first\n"}}, repo);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::filesystem::path activation_state = rig.ProfileRoot();

  {
    ProgramRun program(rig.GUIClient(), activation_state);
    // The page's rename form opens only on a repository it was shown.
    ASSERT_TRUE(rig.Eventually("the repository in the Snapshot", kLimit, [&] {
      const Value row = shownRow(program.Snapshot(), repo.repo_id);
      return !row.is_null() && row["display_name"] == "Desk";
    }));
    auto renamed = program.calls().Dispatch(kRename, Value::array({"", repo.repo_id, "x"}));
    EXPECT_FALSE(renamed);
    const Value row = shownRow(program.Snapshot(), repo.repo_id);
    renamed = program.calls().Dispatch(kRename, Value::array({row["server_id"], repo.repo_id, "  Biuro w domu "}));
    ASSERT_THAT(renamed, IsOk());
    EXPECT_EQ((*renamed)["name"], "Biuro w domu");
    EXPECT_EQ((*renamed)["own_name"], "Desk");
    EXPECT_EQ((*renamed)["custom"], true);
    const Value shown = shownRow(program.Snapshot(), repo.repo_id);
    EXPECT_EQ(shown["display_name"], "Biuro w domu");
    EXPECT_EQ(shown["own_name"], "Desk");

    // Later views of the daemon keep the name while the folder changes.
    std::ofstream(repo.folder / "plan.txt", std::ios::binary | std::ios::trunc) << "second\n";
    const int64_t before = shown["local_revision"].get<int64_t>();
    ASSERT_TRUE(rig.Eventually("the edit published", kLimit, [&] {
      const Value r = shownRow(program.Snapshot(), repo.repo_id);
      return !r.is_null() && r["local_revision"].get<int64_t>() > before && r["pending_files"] == 0;
    }));
    EXPECT_EQ(shownRow(program.Snapshot(), repo.repo_id)["display_name"], "Biuro w domu");
  }

  // The program started again over the same file.
  {
    ProgramRun program(rig.GUIClient(), activation_state);
    ASSERT_TRUE(rig.Eventually("the name after the restart", kLimit, [&] {
      const Value row = shownRow(program.Snapshot(), repo.repo_id);
      return !row.is_null() && row["display_name"] == "Biuro w domu" && row["own_name"] == "Desk";
    }));
    const Value row = shownRow(program.Snapshot(), repo.repo_id);
    auto naming = program.calls().Dispatch(kNaming, Value::array({row["server_id"], repo.repo_id}));
    ASSERT_THAT(naming, IsOk());
    EXPECT_EQ((*naming)["custom"], true);
  }

  // The daemon and the server keep the repository's own name.
  auto listed = rig.Listed(repo.repo_id);
  ASSERT_TRUE(listed) << rig.last();
  EXPECT_EQ(listed->DisplayName, "Desk");
  EXPECT_EQ(rig.ServerRepositories()[repo.repo_id], "Desk");
  EXPECT_EQ(rig.LogText().find("Biuro w domu"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::gui
