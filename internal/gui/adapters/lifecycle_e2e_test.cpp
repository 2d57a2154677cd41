// The lifecycle adapters against the real daemon enrolled with the user's
// server on loopback: a folder is created, detached with its files, another
// repository attached and deleted from the server, all through the
// adapters; what the daemon refuses or does not serve comes back unchanged
// and worded by its catalogue; and on a virtual folder served by the real
// cloud-files helper and filter, the anchor is created and its Explorer
// shortcut read and changed, then changed back by the settings dialog's
// action in the real controller.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/test_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/daemon/virtual_folders.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::adapters {
namespace {

namespace fs = std::filesystem;
namespace tdaemon = testing::daemon;
using tdaemon::kServerID;

// Both cases of the suite share one daemon and one server, started once and kept in a static
// member. Whatever one case leaves behind is there for the other, so each names its own
// repositories or, in the case on refusals, an id that does not exist.
class LifecycleEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    // A fatal failure recorded inside Begin leaves only Begin, not this function. Without the
    // check, enrolment would go on against a daemon or server that did not come up.
    ASSERT_FALSE(HasFatalFailure());
    // Following the server every 2 s, a repository made there is offered
    // and its owner known within seconds.
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  }
  // Runs even when the setup stopped halfway, hence the null check. The rig is ended before it is
  // destroyed.
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
  }
  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
};

// The daemon's own refusal, as a plain call of the contract client sees it.
std::optional<errcat::Presentation> Refusal(const base::Error& err) {
  // Gives nullopt for an error that is not the daemon's response, such as one an adapter words
  // itself. Two nullopts compare equal, so the cases assert that a presentation is there before or
  // beside comparing two of them.
  if (const auto* re = base::As<ipcclient::ResponseError>(err)) return re->PresentationError();
  return std::nullopt;
}

// Drops the value and keeps the error as it is, so that adapter calls with different result types
// fit the one Call type of the table of refusals.
template <typename T>
base::Status Done(const base::Result<T>& r) {
  return r ? base::Ok() : base::Status(base::Fail(r.error()));
}

// Whether a refusal is the daemon's answer that the folder's writer is busy.
bool writerBusy(const base::Error& err) {
  // The telling phrase may stand in the message or in one of the presentation's details, so all of
  // them are joined into one text and searched together. An error that is not a daemon response is
  // judged by its message alone.
  std::string text = err.Message();
  if (const auto* re = base::As<ipcclient::ResponseError>(err)) {
    for (const auto& [name, value] : re->PresentationDetails().value_or(errcat::Details{})) text += "; " + value;
  }
  return text.find("working copy writer is busy") != std::string::npos;
}

TEST_F(LifecycleEndToEnd, AFolderIsCreatedDetachedWithItsFilesAndAnotherAttachedAndDeleted) {
  const base::Context ctx = base::Context::Background();
  const RepositoryContractClient client(rig_->GUIClient());

  // Created from a folder: the operation the daemon named is the one that
  // attaches it.
  tdaemon::Attached made;
  // Only the folder is set here. The repository's id is not known until the operation has been
  // followed, and the waits and the detach below take it from this record.
  made.folder = rig_->tmp_ / "desk" / "Oferta";
  // This file is the witness for the end of the detach: its disappearance is what shows that the
  // local files were deleted.
  tdaemon::RepositoryReads::Write(made.folder, {{"cennik.txt", "10 zl\n"}});
  RepositoryCreateAdapter creator(client);
  base::Result<std::string> created = creator.CreateRepository(ctx, kServerID, "Oferta", made.folder.string());
  ASSERT_TRUE(created) << created.error().Message();
  // The operation may have got anywhere by now, so no particular state is expected, only that the
  // daemon knows the id it handed out and reports some state for it.
  base::Result<actions::LifecycleStatus> fault = creator.CreationFault(ctx, *created);
  ASSERT_TRUE(fault) << fault.error().Message();
  EXPECT_FALSE(fault->state.empty());
  ASSERT_NO_FATAL_FAILURE(rig_->FollowToAttached(*created, made));
  ASSERT_NO_FATAL_FAILURE(rig_->WaitRunning(made.repo_id));

  // Detached with its files: the daemon confirms "detached".
  // Background work after an attach (the scanner's baseline, a state
  // refresh) takes the folder's writer for a moment and the detach never
  // waits for it: the user asks again, as here.
  RepositoryDetachAdapter detacher(client);
  // Declared outside the lambda so that the last answer survives the polling and can be judged and
  // printed afterwards.
  base::Status gone = base::Ok();
  // Polling ends on success and equally on any refusal other than the busy writer. A lasting
  // refusal therefore ends the wait at once and is reported by the next assertion with its own
  // text, instead of using up the whole limit and hiding the reason.
  ASSERT_TRUE(rig_->Eventually("the detach is taken", tdaemon::kRunLimit, [&] {
    gone = detacher.DetachRepositoryDeletingLocal(ctx, kServerID, made.repo_id, true);
    return gone || !writerBusy(gone.error());
  }));
  ASSERT_TRUE(gone) << gone.error().Message();
  // Acceptance of the detach is not taken as proof. The daemon's list must show the repository as
  // detached and the file must be gone from the disk, and since the two may not happen together,
  // they are polled as one condition.
  EXPECT_TRUE(rig_->Eventually("the folder is detached and its files gone", tdaemon::kRunLimit, [&] {
    auto s = rig_->Listed(made.repo_id);
    return s && !s->Attached && !fs::exists(made.folder / "cennik.txt");
  }));

  // A repository made on the server is attached through intent and
  // approval, then deleted from the server.
  const std::string repo_id = rig_->server_.Admin("create-repo", {"Cennik", rig_->ClientID()});
  ASSERT_FALSE(repo_id.empty());
  // The repository was made behind the daemon's back, so it has to turn up in the daemon's list
  // first, not attached and with write access, before an attach can be asked for.
  ASSERT_TRUE(rig_->Eventually("the daemon offers the repository", tdaemon::kRunLimit, [&] {
    auto s = rig_->Listed(repo_id);
    return s && !s->Attached && s->Access == "rw";
  }));
  tdaemon::Attached attached;
  attached.folder = rig_->tmp_ / "desk" / "Cennik";
  RepositoryAttachAdapter attacher(client);
  // One call covers two commands, the intent and its approval. The id it returns is that of the
  // approved operation, which is the one to follow.
  base::Result<std::string> approved = attacher.AttachRepository(ctx, kServerID, repo_id, attached.folder.string());
  ASSERT_TRUE(approved) << approved.error().Message();
  ASSERT_TRUE(attacher.AttachmentStatus(ctx, *approved));
  ASSERT_NO_FATAL_FAILURE(rig_->FollowToAttached(*approved, attached));
  // The id was filled in by following the operation, so this ties the operation that ended to the
  // repository that was asked for.
  EXPECT_EQ(attached.repo_id, repo_id);
  ASSERT_NO_FATAL_FAILURE(rig_->WaitRunning(repo_id));
  // The deletion below is asked for only after the daemon knows the owner, which reaches it by
  // following the server and not with the attach itself.
  ASSERT_NO_FATAL_FAILURE(rig_->WaitOwnerKnown(repo_id));
  // The last argument chooses the command: true sends repo.delete, which removes the repository
  // from the server, while false sends repo.detach and leaves it there.
  base::Status deleted = detacher.DetachRepository(ctx, kServerID, repo_id, true);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // Checked in the server's own list, so the daemon's word for the deletion is not the only
  // evidence.
  EXPECT_EQ(rig_->ServerRepositories().count(repo_id), 0u);
}

// Each row asks the daemon twice for the same thing, once through the plain client and once
// through the adapter, and the two refusals must be equal. The expected text is thus the daemon's
// own and is not written down here.
TEST_F(LifecycleEndToEnd, RefusalsAndCommandsNotServedPassThroughUnchanged) {
  const base::Context ctx = base::Context::Background();
  const ipcclient::Client raw = rig_->GUIClient();
  const RepositoryContractClient client(raw);
  const std::string none = "no-such-repo";
  const cv1::RepoDetachPayload detach{.ServerID = kServerID, .RepoID = none};
  using Call = std::function<base::Status()>;
  // The payload and the envelope's repository must be what the row's adapter sends. If they
  // differed, the two calls would be different requests and their refusals could differ for that
  // reason alone. The status row has an empty repository because it is found by its operation, and
  // the plan rows have an empty payload because the envelope says everything.
  const struct {
    const char* name;
    std::string command;
    std::string repo;
    std::string payload;
    Call adapter;
  } refused[] = {
      {"status of an operation nobody started", "repo.lifecycle_status", "",
       cv1::Marshal(cv1::RepoLifecycleStatusPayload{.OperationID = "op-none"}),
       [&] { return Done(RepositoryCreateAdapter(client).CreationStatus(ctx, "op-none")); }},
      {"attachment of a repository nobody has", "repo.attach_intent", none,
       cv1::Marshal(cv1::RepoAttachIntentPayload{.ServerID = kServerID, .RepoID = none, .LocalPath = "/tmp/x"}),
       [&] { return Done(RepositoryAttachAdapter(client).AttachRepository(ctx, kServerID, none, "/tmp/x")); }},
      {"anchor without the cloud-files helper", "repo.anchor_create", none,
       cv1::Marshal(cv1::RepoAnchorCreatePayload{.ServerID = kServerID, .RepoID = none, .LocalPath = "/tmp/x"}),
       [&] { return Done(RepositoryAttachAdapter(client).CreateAnchor(ctx, kServerID, none, "/tmp/x")); }},
      {"locate of a repository nobody has", "repo.locate", none,
       cv1::Marshal(cv1::RepoLocatePayload{.ServerID = kServerID, .RepoID = none, .ExistingLocalPath = "/tmp/x"}),
       [&] { return Done(RepositoryLocateAdapter(client).LocateRepository(ctx, kServerID, none, "/tmp/x")); }},
      {"relocation of a repository nobody has", "repo.relocate", none,
       cv1::Marshal(cv1::RepoRelocatePayload{
           .ServerID = kServerID, .RepoID = none, .NewLocalPath = "/tmp/x", .MoveExisting = true}),
       [&] { return Done(RepositoryRelocateAdapter(client).RelocateRepository(ctx, kServerID, none, "/tmp/x")); }},
      {"conversion, which this daemon does not serve", "repo.wc_conversion", none,
       cv1::Marshal(
           cv1::WCConversionPayload{.ServerID = kServerID, .RepoID = none, .Action = "begin", .SourcePath = "/tmp/x"}),
       [&] {
         return Done(RepositoryRelocateAdapter(client).WCConversion(
             ctx, {.server_id = kServerID, .repo_id = none, .action = "begin", .source_path = "/tmp/x"}));
       }},
      {"shortcut without the cloud-files helper", "repo.explorer_shortcut", none,
       cv1::Marshal(cv1::RepoExplorerShortcutPayload{.ServerID = kServerID, .RepoID = none}),
       [&] {
         // No value for the visibility and an empty attachment id make this a read, which matches
         // the payload above with neither field set.
         return Done(RepositoryRelocateAdapter(client).ExplorerShortcut(ctx, kServerID, none, std::nullopt, ""));
       }},
      {"detach of a repository nobody has", "repo.detach", none, cv1::Marshal(detach),
       [&] { return RepositoryDetachAdapter(client).DetachRepository(ctx, kServerID, none, false); }},
      {"deletion of a repository nobody has", "repo.delete", none, cv1::Marshal(detach),
       [&] { return RepositoryDetachAdapter(client).DetachRepository(ctx, kServerID, none, true); }},
      {"dump load of a repository nobody has", "repo.load_dump", none,
       cv1::Marshal(cv1::RepoLoadDumpPayload{.ServerID = kServerID, .RepoID = none, .ApplyCurrentIgnorePolicy = true}),
       [&] { return RepositoryDumpLoadAdapter(client).LoadDump(ctx, kServerID, none); }},
      {"intent plan of a repository nobody has", "repo.intent.plan", none, "",
       [&] { return Done(IntentResolverAdapter(client).PlanIntents(ctx, none)); }},
      {"intent decision in a repository nobody has", "repo.intent.apply", none,
       cv1::Marshal(cv1::IntentApplyPayload{.PlanID = "p-1", .Choice = "keep_local"}),
       [&] { return IntentResolverAdapter(client).ApplyIntents(ctx, none, "p-1", "keep_local"); }},
      {"held commits of a repository nobody has", "repo.commit_recovery.plan", none, "",
       [&] { return Done(IntentResolverAdapter(client).PlanCommitRecovery(ctx, none)); }},
      {"held-commit decision in a repository nobody has", "repo.commit_recovery.apply", none,
       cv1::Marshal(cv1::CommitRecoveryApplyPayload{.PlanID = "p-1", .Choice = "discard"}),
       [&] { return IntentResolverAdapter(client).ApplyCommitRecovery(ctx, none, "p-1", "discard"); }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    base::Result<cv1::RawJSON> direct = raw.Call(ctx, row.command, row.repo, row.payload);
    // A row proves something only while the daemon refuses its command. If the daemon began to
    // serve one, such as the conversion, the row would stop here and name the command.
    ASSERT_FALSE(direct) << "the daemon served " << row.command;
    const std::optional<errcat::Presentation> expected = Refusal(direct.error());
    // The refusal has to be the daemon's. With a transport error on both sides, two empty
    // presentations would compare equal below and the row would pass without a refusal.
    ASSERT_TRUE(expected) << direct.error().Message();
    base::Status got = row.adapter();
    ASSERT_FALSE(got);
    EXPECT_EQ(Refusal(got.error()), expected) << got.error().Message();
    EXPECT_EQ(got.error().Message(), direct.error().Message());
    // The code and key must also be a pair known to the catalogue, otherwise the refusal would
    // have no wording to show.
    EXPECT_NE(errcat::ByPair(expected->Code, expected->Key), nullptr)
        << expected->Code.str() << " " << expected->Key.str();
  }
}

// The settings dialog answered once with the shortcut action of one
// repository, and "yes" clicked on its confirmation.
class ShortcutClicks : public platform::SettingsBrowser, public platform::Prompter {
 public:
  explicit ShortcutClicks(std::string repo_id) : repo_id_(std::move(repo_id)) {}
  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context&,
                                                            const platform::SettingsDialogRequest&) override {
    // The exchange hands out the action once and leaves an empty one behind. Were the dialog shown
    // again, it would answer with no action, so the shortcut could not be turned a second time.
    return platform::SettingsDialogResult{
        .action = std::exchange(action_, ""), .server_id = std::string(kServerID), .repo_id = repo_id_};
  }
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& r) override {
    // The key is kept so that the case can tell which question was asked, to show or to hide, and
    // how many times.
    keys.Add(r.presentation_key);
    return true;
  }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest&) override { return base::Ok(); }
  actions::testing::Calls<std::string> keys;

 private:
  std::string repo_id_;
  std::string action_ = "explorer_shortcut";
};

// One virtual folder for the suite's one case.
class LifecycleVirtualFolder : public tdaemon::VirtualFolderEndToEnd {};

// The starting visibility is read, not assumed, and everything after it is relative to it. If the
// shortcut starts visible, the first change hides it, the stale request to show it is refused and
// it stays hidden, and the dialog then asks confirm.showExplorerShortcut and it is visible again,
// as at the start.
TEST_F(LifecycleVirtualFolder, TheAnchorIsCreatedAndItsShortcutReadAndChangedOnlyForTheAttachmentSeen) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", Env()));
  const std::string repo_id = server_.Admin("create-repo", {"docs", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  Write(SeedFolder(), {{"plan.txt", "plan\n"}});
  // The content is imported straight into the server's repository before the anchor exists, so the
  // virtual folder has something to be filled from.
  auto seeded =
      tdaemon::Tool({"svn", "import", "-q", "-m", "seed", SeedFolder().string(), URL(ServerRepository(repo_id))});
  ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;
  ASSERT_TRUE(Eventually("the daemon offers the repository", tdaemon::kRunLimit, [&] {
    auto s = Listed(repo_id);
    return s && !s->Attached && s->Access == "rw";
  }));
  ASSERT_TRUE(SwitchVirtualFolders(true)) << last_;

  const base::Context ctx = base::Context::Background();
  const RepositoryContractClient client(GUIClient());
  folder_ = tmp_ / "desk" / "docs";
  fs::create_directories(folder_);
  RepositoryAttachAdapter anchors(client);
  // A placeholder failure, so that the variable holds a result before the first attempt and the
  // message of the assertion has an error to read.
  base::Result<std::string> operation = base::Fail(base::Error::New("not asked"));
  // The switch reaches the anchor manager after its answer: until then the
  // daemon refuses the anchor.
  ASSERT_TRUE(Eventually("the anchor is asked for", tdaemon::kRunLimit, [&] {
    // Any refusal is asked again here, not just one known kind, until the limit runs out. The last
    // refusal is then the one printed.
    operation = anchors.CreateAnchor(ctx, kServerID, repo_id, folder_.string());
    return operation.has_value();
  })) << operation.error().Message();
  EXPECT_FALSE(operation->empty());
  // An accepted anchor is only the start of the operation. The shortcut is read once the folder
  // has reached its ready phase.
  ASSERT_TRUE(Eventually("the virtual folder is ready", tdaemon::kAttachLimit, [&] {
    return Phase(repo_id) == "ready";
  })) << Phase(repo_id);

  RepositoryRelocateAdapter shortcuts(client);
  base::Result<actions::ExplorerShortcutPreference> now =
      shortcuts.ExplorerShortcut(ctx, kServerID, repo_id, std::nullopt, "");
  ASSERT_TRUE(now) << now.error().Message();
  // The change below must name the attachment it was meant for, and this id is the only thing that
  // identifies it.
  ASSERT_FALSE(now->wc_id.empty());
  base::Result<actions::ExplorerShortcutPreference> changed =
      shortcuts.ExplorerShortcut(ctx, kServerID, repo_id, !now->visible, now->wc_id);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, (actions::ExplorerShortcutPreference{.visible = !now->visible, .wc_id = now->wc_id}));
  // Compares the bookmark itself with the answer, so an adapter or daemon that merely echoed the
  // request would not pass.
  EXPECT_EQ(Bookmarked(), changed->visible);

  // A change meant for an attachment that is no longer there is the
  // daemon's refusal, passed on unchanged.
  cv1::RepoExplorerShortcutPayload stale{
      .ServerID = kServerID, .RepoID = repo_id, .Visible = now->visible, .WCID = "wc-stale"};
  // The stale request asks for the opposite of the present setting. Had it been carried out, the
  // bookmark would have turned, which the last check of this block would show.
  base::Result<cv1::RawJSON> direct = GUIClient().Call(ctx, "repo.explorer_shortcut", repo_id, cv1::Marshal(stale));
  ASSERT_FALSE(direct);
  base::Result<actions::ExplorerShortcutPreference> refused =
      shortcuts.ExplorerShortcut(ctx, kServerID, repo_id, now->visible, "wc-stale");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), direct.error().Message());
  ASSERT_TRUE(Refusal(refused.error()));
  EXPECT_EQ(Refusal(refused.error()), Refusal(direct.error()));
  EXPECT_EQ(Bookmarked(), changed->visible);

  // The settings dialog's action, in the real controller over the real
  // presentation runner, turns the shortcut back after its confirmation.
  std::mutex mu;
  std::condition_variable cv;
  // Written by the runner's callback and read by this thread and the controller, so each access
  // below takes the mutex.
  app::ViewModelRef latest;
  auto runner = app::App::New({.Client = GUIClient(), .OnChange = [&](app::ViewModelRef vm) {
                                 std::lock_guard lock(mu);
                                 latest = std::move(vm);
                                 cv.notify_all();
                               }});
  auto [scope, stop] = base::Context::WithCancel(base::Context::Background());
  // Both background tasks are started under this lifetime, which lets the end of the case wait for
  // them.
  runtime::Lifetime life;
  runtime::Go(runtime::WithLifetime(scope, &life), "presentation runner", [&, scope = scope] { runner->Run(scope); });
  {
    std::unique_lock lock(mu);
    // The controller acts on this view model, so it is not started until the model is current:
    // connected, not stale, offering the shortcut command and already showing the value set above.
    // With an older model it could ask for the wrong direction.
    ASSERT_TRUE(cv.wait_for(lock, tdaemon::kRunLimit, [&] {
      return latest && latest->Connected && !latest->Stale && latest->HasCap("repo.explorer_shortcut") &&
             std::ranges::any_of(latest->Repos, [&](const app::RepoViewModel& r) {
               return r.ID == repo_id && r.Attached && r.ExplorerShortcut == changed->visible;
             });
    }));
  }
  auto user = std::make_shared<ShortcutClicks>(repo_id);
  auto told = std::make_shared<actions::testing::FakeNotifier>();
  auto intents = std::make_shared<actions::IntentQueue>(actions::kIntentQueueCapacity);
  actions::Config cfg;
  cfg.Intents = intents;
  // Hands out a copy made under the lock, so the controller works on a model that the runner's
  // next change cannot alter. Before the first change it would get an empty one.
  cfg.ViewModel = [&] {
    std::lock_guard lock(mu);
    return latest ? *latest : app::ViewModel{};
  };
  cfg.Prompter = user;
  // The same object serves as dialog and prompter, so its one click and the confirmation that
  // follows belong to the same user.
  cfg.SettingsBrowser = user;
  cfg.Notifier = told;
  InstallRelocator(cfg, std::make_shared<RepositoryRelocateAdapter>(client));
  // The configuration is moved away, but the queue, the user and the notifier are shared pointers
  // also held here, so the case can still send to them and read from them.
  actions::Controller controller(std::move(cfg));
  runtime::Go(runtime::WithLifetime(scope, &life), "action loop", [&, scope = scope] { controller.Run(scope); });
  tray::Intent settings;
  settings.Kind = "settings";
  settings.ServerID = kServerID;
  settings.RepoID = repo_id;
  ASSERT_TRUE(intents->Send(settings));
  // The notice comes at the end of the action, so waiting for it is what makes the checks below
  // see a finished change.
  ASSERT_TRUE(told->told.WaitFor(1));
  EXPECT_EQ(told->told.Items()[0].title, "Ustawienie skrótu zapisane") << told->told.Items()[0].body;
  EXPECT_EQ(told->told.Items()[0].urgency, "normal");
  // The question follows from the value before the click: a visible shortcut is asked to be
  // hidden, a hidden one to be shown. Comparing the whole list also proves that it was asked
  // exactly once.
  EXPECT_EQ(user->keys.Items(), (std::vector<std::string>{changed->visible ? "confirm.hideExplorerShortcut"
                                                                           : "confirm.showExplorerShortcut"}));
  EXPECT_EQ(Bookmarked(), now->visible);
  // Cancel first, then wait. Both tasks use the mutex, the model and the controller by reference,
  // so they must have ended before these locals go out of scope.
  stop();
  life.Wait();
}

}  // namespace
}  // namespace tavrel::adapters
