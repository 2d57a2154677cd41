// Detach, delete and server detach run by the real controller over the real
// adapters, its view model from the real presentation runner, against the
// real daemon enrolled with the user's server on loopback. The user's
// clicks are answered through the prompt port; each step waits for the
// action's notification, then for the daemon's state.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/latest_view.hpp"
#include "internal/gui/actions/sharing_ports.hpp"
#include "internal/gui/actions/test_fakes.hpp"
#include "internal/gui/adapters/adapters.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/adapters/service.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace tdaemon = ::tavrel::testing::daemon;
using tdaemon::kServerID;
using testing::Calls;
using testing::FakeNotifier;

// Clicks the scripted answers, in order, on every confirmation and choice.
class Clicks : public platform::Prompter, public platform::ChoicePrompter {
 public:
  // The prompt counts as confirmed on the exact word "yes"; a spent script yields the empty string
  // and so refuses. Script({"yes"}) therefore confirms the first prompt and refuses a second one.
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& request) override {
    keys.Add(request.presentation_key);
    return next() == "yes";
  }
  base::Result<platform::ChoiceResult> ChooseOne(const base::Context&,
                                                 const platform::ChoiceRequest& request) override {
    keys.Add(request.presentation_key);
    // The same queue answers choices, so an answer is spent by whichever prompt opens next. An
    // empty value, scripted or from a spent queue, reads as a cancelled choice.
    std::string value = next();
    return platform::ChoiceResult{.value = value, .chosen = !value.empty()};
  }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& request) override {
    infos.Add(request.title + ": " + request.text);
    return base::Ok();
  }
  void Script(std::deque<std::string> answers) {
    std::lock_guard lock(mu_);
    // Replaces what is left of the previous script, so answers a step did not use cannot leak into
    // the next.
    answers_ = std::move(answers);
  }
  Calls<std::string> keys;
  Calls<std::string> infos;

 private:
  std::string next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return {};
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  std::mutex mu_;
  std::deque<std::string> answers_;
};

// Forwards the controller's lifecycle calls to the presentation runner. It holds a plain
// reference, so the App must outlive the controller that is given this object.
class RunnerLifecycle : public ActionLifecycle {
 public:
  explicit RunnerLifecycle(app::App& app) : app_(app) {}
  void AwaitActionProjection(std::string id) override { app_.AwaitActionProjection(std::move(id)); }
  void FinishAction(std::string id) override { app_.FinishAction(std::move(id)); }
  bool StartAction(app::PendingAction action) override { return app_.StartAction(std::move(action)); }

 private:
  app::App& app_;
};

// Joins the two server adapters in one object: Config receives a single ServerDetacher, so the
// forced drop has to be found on that same object.
class ServerPorts : public ServerDetacher, public ServerForceDropper {
 public:
  explicit ServerPorts(const adapters::ServiceClient& client) : detach_(client), drop_(client) {}
  base::Status DetachServer(const base::Context& ctx, const std::string& id) override {
    return detach_.DetachServer(ctx, id);
  }
  base::Status ForceDropServer(const base::Context& ctx, const std::string& id) override {
    return drop_.ForceDropServer(ctx, id);
  }

 private:
  adapters::ServerDetachAdapter detach_;
  adapters::ServerForceDropAdapter drop_;
};

// The pointer leads into vm.Repos and lives no longer than the view passed in; null means the view
// does not list the repository.
const app::RepoViewModel* RepoOf(const app::ViewModel& vm, const std::string& id) {
  for (const auto& r : vm.Repos) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// The daemon rig is shared by the suite, while runner, controller, notifier and clicks are new for
// each test. Counts of notifications and prompts thus start at zero, but repositories and the
// server's state carry over from test to test.
class DetachEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    ASSERT_FALSE(HasFatalFailure());
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
    ASSERT_FALSE(HasFatalFailure());
  }
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
  }

  void SetUp() override {
    app::Config runner;
    runner.Client = rig_->GUIClient();
    // Each view the runner publishes replaces the one in view_, which both the controller's
    // ViewModel and the tests' waits read.
    runner.OnChange = [this](app::ViewModelRef vm) { view_.Set(std::move(vm)); };
    app_ = app::App::New(std::move(runner));
    runtime::Go(runtime::WithLifetime(ctx_, &life_), "presentation runner", [this] { app_->Run(ctx_); });

    Config cfg;
    cfg.Intents = intents_;
    cfg.ViewModel = [this] { return view_.Get(); };
    cfg.Prompter = clicks_;
    cfg.Notifier = notifier_;
    cfg.Lifecycle = std::make_shared<RunnerLifecycle>(*app_);
    cfg.Refresh = [this] { app_->Refresh(); };
    // The repository ports are put into cfg here, so this has to come before cfg is moved into the
    // controller.
    repositories_.Install(cfg);
    // Aliasing an empty shared_ptr gives a pointer that owns nothing. The object stays a fixture
    // member, and controller_ is declared after server_ports_, so the controller is destroyed
    // first.
    cfg.ServerDetacher = std::shared_ptr<ServerDetacher>(std::shared_ptr<void>(), &server_ports_);
    controller_ = std::make_unique<Controller>(std::move(cfg));
    runtime::Go(runtime::WithLifetime(ctx_, &life_), "action loop", [this] { controller_->Run(ctx_); });
  }
  void TearDown() override {
    // Cancel first, or Wait would not return: both loops run until ctx_ ends. They use fixture
    // members through this, so they must be finished before the members are destroyed.
    cancel_();
    life_.Wait();
  }

  // Sends the intent and waits for its n-th notification in all.
  platform::Notification Act(std::string kind, std::string repo, size_t n) {
    tray::Intent i;
    i.Kind = std::move(kind);
    i.ServerID = kServerID;
    i.RepoID = std::move(repo);
    EXPECT_TRUE(intents_->Send(std::move(i)));
    // n counts from the start of the test, since the notifier keeps what it was told: a third
    // action waits with 3.
    EXPECT_TRUE(notifier_->told.WaitFor(n));
    const std::vector<platform::Notification> told = notifier_->told.Items();
    // If the wait ran out, an empty notification comes back, so the caller's title check fails
    // instead of the index running past the end.
    return told.size() >= n ? told[n - 1] : platform::Notification{};
  }
  // Waits until the runner's view shows the repository attached and owned.
  void WaitAttached(const std::string& repo_id) {
    // A disconnected or stale view may still list the repository, so it does not count. The
    // owner's realm is awaited too because the delete is offered by ownership.
    ASSERT_TRUE(view_.WaitFor([&](const app::ViewModel& v) {
      const app::RepoViewModel* r = RepoOf(v, repo_id);
      return v.Connected && !v.Stale && r != nullptr && r->Attached && !r->OwnerRealmID.empty() &&
             v.HasCap("repo.detach");
    })) << repo_id;
  }

  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
  // Members are initialised in declaration order: scope_ has to come before ctx_ and cancel_,
  // which copy its two halves.
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  runtime::Lifetime life_;
  testing::LatestView view_{tdaemon::kRunLimit};
  std::unique_ptr<app::App> app_;
  std::shared_ptr<IntentQueue> intents_ = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  // These initialisers call rig_ while the fixture is being constructed, which works because
  // SetUpTestSuite runs before the first fixture. server_ports_ likewise needs service_ above it.
  adapters::LifecycleAdapters repositories_{rig_->GUIClient()};
  adapters::ServiceClient service_{rig_->GUIClient()};
  ServerPorts server_ports_{service_};
  std::unique_ptr<Controller> controller_;
};

TEST_F(DetachEndToEnd, DetachKeepsTheFilesTheTrashTakesTheFolderAndDeleteEndsTheServersCopy) {
  tdaemon::Attached keep, trashed, deleted;
  rig_->CreateAndAttach("Zostaje", {{"plan.txt", "plan\n"}}, keep);
  rig_->CreateAndAttach("Kosz", {{"list.txt", "list\n"}}, trashed);
  rig_->CreateAndAttach("Usuwane", {{"stare.txt", "stare\n"}}, deleted);
  ASSERT_FALSE(HasFatalFailure());
  // The controller decides from the runner's view, so each repository must have arrived there
  // before an intent names it.
  for (const auto* a : {&keep, &trashed, &deleted}) ASSERT_NO_FATAL_FAILURE(WaitAttached(a->repo_id));

  // Detach, the folder kept: its files stay, the metadata goes.
  clicks_->Script({"keep"});
  platform::Notification told = Act("detach_repository", keep.repo_id, 1);
  EXPECT_EQ(told.title, "Folder odłączony od Tavrel");
  EXPECT_EQ(told.urgency, "normal");
  // The listing and the disk are polled, so the test does not depend on their changing before the
  // notification.
  EXPECT_TRUE(rig_->Eventually("the folder is detached", tdaemon::kRunLimit, [&] {
    auto s = rig_->Listed(keep.repo_id);
    return s && !s->Attached && !fs::exists(keep.folder / ".svn");
  }));
  EXPECT_EQ(::tavrel::testing::ReadFile(keep.folder / "plan.txt"), "plan\n");

  // Detach, the folder deleted: it is in the trash with its record.
  clicks_->Script({"delete"});
  told = Act("detach_repository", trashed.repo_id, 2);
  EXPECT_EQ(told.title, "Folder odłączony od Tavrel i przeniesiony do Kosza");
  // The layout is the freedesktop trash: a folder named X goes to files/X and its record to
  // info/X.trashinfo.
  const fs::path bin = rig_->tmp_ / "data" / "Trash";
  const std::string name = trashed.folder.filename().string();
  EXPECT_TRUE(rig_->Eventually("the folder is in the trash", tdaemon::kRunLimit, [&] {
    return !fs::exists(trashed.folder) && fs::exists(bin / "info" / (name + ".trashinfo"));
  }));
  EXPECT_EQ(::tavrel::testing::ReadFile(bin / "files" / name / "list.txt"), "list\n");
  const std::string info = ::tavrel::testing::ReadFile(bin / "info" / (name + ".trashinfo"));
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=")) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;

  // Delete: two confirmations, the repository goes from the server.
  clicks_->Script({"yes", "yes"});
  told = Act("delete_repository", deleted.repo_id, 3);
  EXPECT_EQ(told.title, "Repozytorium trwale odłączone") << told.body;
  EXPECT_EQ(rig_->ServerRepositories().count(deleted.repo_id), 0u);
  EXPECT_TRUE(fs::exists(deleted.folder / "stare.txt"));

  // One choice per detach and two confirmations for the delete, in that order; an extra or missing
  // prompt would break the comparison.
  EXPECT_EQ(clicks_->keys.Items(), (std::vector<std::string>{"select.detachFolder", "select.detachFolder",
                                                             "confirm.deleteAttached", "confirm.deleteFinal"}));
  EXPECT_EQ(clicks_->infos.Size(), 0u);
}

// The file manager names the folder through a link: the one repository whose
// folder it is is detached, every file kept, with the Explorer form's one
// confirmation; a file it names is refused with the unavailable prompt. The
// daemon does not serve the working-copy conversion, so the settings dialog
// offers none.
TEST_F(DetachEndToEnd, AFolderTheFileManagerNamesIsDetachedKeepingItsFilesAndAFileIsRefused) {
  tdaemon::Attached named;
  rig_->CreateAndAttach("Eksplorator", {{"notatki.txt", "notatki\n"}}, named);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(WaitAttached(named.repo_id));
  const app::ViewModel before = view_.Get();
  EXPECT_FALSE(before.HasCap("repo.wc_conversion"));
  auto [request, any] = controller_->SettingsDialogRequest(kServerID, "", before);
  ASSERT_TRUE(any);
  for (const platform::SettingsServer& server : request.servers) {
    for (const platform::SettingsFolder& folder : server.folders) {
      EXPECT_FALSE(folder.can_convert || folder.can_retry_conversion || folder.can_rollback_conversion) << folder.id;
    }
  }

  const fs::path link = rig_->tmp_ / "named-through-link";
  fs::create_directory_symlink(named.folder, link);
  const std::string file = (named.folder / "notatki.txt").string();
  tray::Intent refused;
  // An explorer intent carries a path and no server or repository identifier, so the controller
  // must find the repository from the path.
  refused.Kind = "explorer_detach";
  refused.Path = file;
  ASSERT_TRUE(intents_->Send(refused));
  // The refusal is awaited on infos, as it sends no notification. No answer is scripted yet, so a
  // confirmation asked here by mistake would be refused.
  ASSERT_TRUE(clicks_->infos.WaitFor(1));
  EXPECT_TRUE(clicks_->infos.Items()[0].starts_with("Działanie jest niedostępne: " + file + "\n"))
      << clicks_->infos.Items()[0];

  clicks_->Script({"yes"});
  tray::Intent named_request;
  named_request.Kind = "explorer_detach";
  // The trailing slash and the link both make the text differ from the attached folder's path; the
  // match must see through both.
  named_request.Path = link.string() + "/";
  ASSERT_TRUE(intents_->Send(named_request));
  ASSERT_TRUE(notifier_->told.WaitFor(1));
  EXPECT_EQ(notifier_->told.Items()[0].title, "Folder odłączony od Tavrel");
  EXPECT_TRUE(rig_->Eventually("the folder is detached", tdaemon::kRunLimit, [&] {
    auto s = rig_->Listed(named.repo_id);
    return s && !s->Attached && !fs::exists(named.folder / ".svn");
  }));
  EXPECT_EQ(::tavrel::testing::ReadFile(named.folder / "notatki.txt"), "notatki\n");
  EXPECT_EQ(clicks_->keys.Items(), (std::vector<std::string>{"explorer.detach"}));
  EXPECT_EQ(clicks_->infos.Size(), 1u);
}

// The server stops answering: the detach fails and the forced drop is
// offered and confirmed. (A second enrolment of the same installation is not
// what the rig offers, so the confirmed road runs on the ports' table.)
TEST_F(DetachEndToEnd, AServerThatDoesNotConfirmIsDroppedFromThisComputer) {
  ASSERT_TRUE(view_.WaitFor([](const app::ViewModel& v) {
    return v.Connected && !v.Stale && v.CanDetachServer() && v.CanForceDropServer() &&
           std::ranges::any_of(v.Servers, [](const app::ServerViewModel& s) { return s.ID == kServerID; });
  }));
  // The stopped server and the dropped profile stay so for the shared rig, so tests that need
  // either belong above this one; googletest runs them in declaration order unless shuffled.
  rig_->server_.Stop();
  // The first answer confirms the detach, the second the forced drop offered after it fails.
  clicks_->Script({"yes", "yes"});
  const platform::Notification told = Act("detach_server", kServerID, 1);
  EXPECT_EQ(told.title, "Serwer usunięty z tego komputera") << told.body;
  EXPECT_EQ(told.body, "Lokalne dane pozostały na dysku; klucz na serwerze nie został odwołany");
  EXPECT_EQ(clicks_->keys.Items(), (std::vector<std::string>{"dialog.detachServer", "dialog.forceDropServer"}));
  EXPECT_TRUE(view_.WaitFor([](const app::ViewModel& v) {
    return std::ranges::none_of(v.Servers, [](const app::ServerViewModel& s) { return s.ID == kServerID; });
  }));
  EXPECT_FALSE(fs::exists(rig_->ProfileFile()));
  EXPECT_EQ(clicks_->infos.Size(), 0u);
}

}  // namespace
}  // namespace tavrel::actions
