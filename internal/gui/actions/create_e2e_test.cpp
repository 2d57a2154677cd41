// Repository creation through the real controller, the real creation
// adapter and the real view model, against the real daemon enrolled with
// the user's server on loopback, on the real clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace tdaemon = ::tavrel::testing::daemon;
using testing::Answers;
using testing::User;
using testing::WaitUntil;

// One DaemonRig serves the whole suite: it is started before the first test and ended after the
// last, so tests added here share its daemon and server and see what earlier ones left there.
class CreationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    // A fatal assertion inside Begin only returns from Begin. This check stops the set-up there,
    // so no enrolment is tried on a rig that did not start.
    ASSERT_FALSE(HasFatalFailure());
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  }
  static void TearDownTestSuite() {
    // The suite's tear-down also runs after a failed set-up, hence the null check.
    if (rig_) rig_->End();
    rig_.reset();
  }
  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
};

// The desktop program's view of the daemon, as its runner keeps it.
class LiveView {
 public:
  explicit LiveView(ipcclient::Client client) {
    // The app calls OnChange from its own thread, while the test and the controller read through
    // Now(); mu_ guards latest_ between them.
    app_ = app::App::New({.Client = std::move(client),
                          .OnChange =
                              [this](app::ViewModelRef vm) {
                                std::lock_guard lock(mu_);
                                latest_ = std::move(vm);
                              },
                          .Clock = nullptr,
                          .Backoff = nullptr,
                          .Debounce = {},
                          .Periodic = std::chrono::seconds(-1),
                          .Mirror = nullptr,
                          .OfflineActivations = {}});
    // Started in the constructor's body, when mu_, latest_ and ctx_ already exist for Run and its
    // callback.
    thread_ = std::thread([this] { app_->Run(ctx_); });
  }
  ~LiveView() {
    // Cancel comes before join, as Run works until its context ends. Joining here also keeps the
    // callback from reaching members that are being destroyed.
    cancel_();
    thread_.join();
  }
  app::ViewModel Now() const {
    std::lock_guard lock(mu_);
    // Hands out a copy, so a caller keeps a steady snapshot; before the first change it is a
    // default view model.
    return latest_ ? *latest_ : app::ViewModel{};
  }

 private:
  mutable std::mutex mu_;
  app::ViewModelRef latest_;
  std::unique_ptr<app::App> app_;
  // Members are initialised in declaration order: scope_ must stand before ctx_ and cancel_, which
  // are copied from it.
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  std::thread thread_;
};

TEST_F(CreationEndToEnd, AFolderOfThreeHundredFilesBecomesARepositoryAndIsAttached) {
  const fs::path folder = rig_->tmp_ / "desk" / "Projekt";
  std::map<std::string, std::string> files;
  // Spreads the files over ten folders, 30 in each: i = 137 gives docs/7/plik137.txt.
  for (int i = 0; i < 300; ++i)
    files["docs/" + std::to_string(i % 10) + "/plik" + std::to_string(i) + ".txt"] = "treść\n";
  tdaemon::RepositoryReads::Write(folder, files);

  LiveView view(rig_->GUIClient());
  ASSERT_TRUE(WaitUntil([&] {
    const app::ViewModel vm = view.Now();
    if (!vm.Connected || vm.Stale) return false;
    for (const auto& s : vm.Servers) {
      if (s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation()) return true;
    }
    return false;
  })) << rig_->Logs();

  const adapters::RepositoryContractClient client(rig_->GUIClient());
  auto user = std::make_shared<User>();
  // The name is left blank, and the notice expected below shows that the folder's own name,
  // Projekt, is used.
  user->Answer(
      {.picked = folder.string(), .name = "", .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  Config cfg;
  cfg.Intents = intents;
  // Holds a reference to view, which is declared before the controller and so outlives it.
  cfg.ViewModel = [&view] { return view.Now(); };
  cfg.Prompter = user;
  cfg.FolderPicker = user;
  cfg.Picker = user;
  cfg.Notifier = user;
  cfg.Progress = user;
  cfg.RepositoryCreator = std::make_shared<adapters::RepositoryCreateAdapter>(client);
  cfg.CreationStatusPollInterval = std::chrono::milliseconds(500);
  Controller controller(std::move(cfg));
  runtime::Lifetime life;
  const auto scope = base::Context::WithCancel(base::Context::Background());
  const base::Context ctx = scope.first;
  runtime::Go(runtime::WithLifetime(ctx, &life), "action loop", [&controller, ctx] { controller.Run(ctx); });

  tray::Intent create;
  create.Kind = "create_repository";
  create.ServerID = tdaemon::kServerID;
  ASSERT_TRUE(intents->Send(std::move(create)));
  const std::string attached = "notice repository-create.home|Repozytorium utworzone|Projekt|normal";
  EXPECT_TRUE(rig_->Eventually("the creation is followed to its end", tdaemon::kRunLimit,
                               [&] { return !user->log.Items().empty() && controller.RunningTasks() == 0; }));
  // Cancelling lets Run return; waiting for it means that the log is read after the loop has
  // stopped.
  scope.second();
  life.Wait();
  const std::vector<std::string> log = user->log.Items();
  EXPECT_EQ(std::ranges::count(log, attached), 1) << ::testing::PrintToString(log) << rig_->Logs();

  // The daemon lists the folder attached, and the server holds it.
  std::string repo_id;
  for (const auto& r : view.Now().Repos) {
    // canonical() resolves links in the temporary path, so that both sides name the folder the
    // same way.
    if (fs::path(r.LocalPath) == fs::canonical(folder) && r.Attached) repo_id = r.ID;
  }
  ASSERT_FALSE(repo_id.empty()) << rig_->Logs();
  EXPECT_EQ(rig_->ServerRepositories().count(repo_id), 1u);
  EXPECT_TRUE(fs::exists(folder / ".svn"));
}

}  // namespace
}  // namespace tavrel::actions
