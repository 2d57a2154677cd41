// The controller's loop, dispatch, operation keys, pause and window actions,
// driven through its intent queue with recording windows.
#include "internal/gui/actions/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/gui/actions/test_fakes.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

using testing::Calls;
using testing::FakeHistory;
using testing::FakeJournal;
using testing::FakeNotifier;
using testing::FakePrompter;
using testing::FakeSettings;

// Everything but the ID, owner and purpose is fixed, so a test can predict the rest: Repo("own",
// "realm-a") is shown as "own folder" and lies at /home/u/own. Ownership comes from comparing the
// owner with the server's realm, which View() sets to realm-a. An empty purpose makes a plain
// folder.
app::RepoViewModel Repo(std::string id, std::string owner, std::string purpose = {}) {
  app::RepoViewModel r;
  r.ID = std::move(id);
  r.DisplayName = r.ID + " folder";
  r.ServerID = "s1";
  r.OwnerRealmID = std::move(owner);
  r.Purpose = std::move(purpose);
  r.Attached = true;
  r.Access = "rw";
  r.LocalPath = "/home/u/" + r.ID;
  return r;
}

// One server of realm-a with an owned folder, a guest folder and a shelf.
app::ViewModel View() {
  app::ViewModel v;
  v.Connected = true;
  v.Capabilities = {{"repo.history", true}, {"repo.activity", true}, {"error.list", true}};
  app::ServerViewModel s;
  s.ID = "s1";
  s.DisplayName = "Biuro";
  s.RealmID = "realm-a";
  s.RealmAlias = "biuro";
  s.Address = "files.example:2222";
  v.Repos = {Repo("own", "realm-a"), Repo("guest", "realm-b"), Repo("shelf", "realm-a", "upload_shelf")};
  // The parent has to be set before the rows are copied into the server below, and the server has
  // to be complete before it is copied into the view. Afterwards v.Repos and v.Servers[0].Repos
  // are separate copies, so a test that changes one leaves the other as it was.
  v.Repos[2].ParentRepoID = "own";
  s.Repos = v.Repos;
  v.Servers = {s};
  return v;
}

tray::Intent Intent(std::string kind, std::string server = {}, std::string repo = {}) {
  tray::Intent i;
  i.Kind = std::move(kind);
  i.ServerID = std::move(server);
  i.RepoID = std::move(repo);
  return i;
}

// A controller over recording windows, its loop on a task of its own.
struct Rig {
  // The adjust hook runs after the recording fakes are filled in and before the configuration is
  // moved into the controller, so it can replace or clear any of them. Nothing runs until Start(),
  // which lets a test prepare windows and the view first, or call the controller directly without
  // a loop.
  explicit Rig(std::function<void(Config&)> adjust = nullptr) {
    Config cfg;
    cfg.Intents = intents;
    // The controller may ask for the view from its own tasks while the test replaces it with
    // SetView, so the callback returns a copy made under the same mutex.
    cfg.ViewModel = [this] {
      std::lock_guard lock(mu);
      return view;
    };
    cfg.SettingsBrowser = settings;
    cfg.JournalBrowser = journal;
    cfg.HistoryBrowser = history;
    cfg.Notifier = notifier;
    cfg.Prompter = prompter;
    // Besides recording the action, this counter is the barrier that Settle() waits on.
    cfg.Reconnect = [this] { reconnects.Add(true); };
    if (adjust) adjust(cfg);
    controller = std::make_unique<Controller>(std::move(cfg));
  }
  // Cancelling comes first, because Wait() would otherwise block on a loop that still has a live
  // context. Both must finish before the members are destroyed, since the loop and the callbacks
  // use the rig through this.
  ~Rig() {
    cancel();
    life.Wait();
  }
  // The log entry is written after Run has returned, so a test that waits for it knows the loop is
  // over and can then check what Run left behind.
  void Start() {
    runtime::Go(runtime::WithLifetime(ctx, &life), "action loop", [this] {
      controller->Run(ctx);
      log.Add("run returned");
    });
  }
  // A failed ASSERT leaves just this helper and not the test that called it. The same holds for
  // Settle and DrainPaused, so a test that loops around them has to check for fatal failures
  // itself.
  void Send(tray::Intent i) { ASSERT_TRUE(intents->Send(std::move(i))); }
  // Every intent sent before has been dispatched once this returns.
  void Settle() {
    // The count is read before the intent is sent, or a quick loop could record the reconnect
    // first and the wait would then ask for one too many. With 2 reconnects recorded, it waits for
    // the third. Dispatched does not mean finished: a dialog opened on a task may still be on its
    // way to its window, which is why tests also wait on that window's requests.
    const size_t before = reconnects.Size();
    Send(Intent("reconnect"));
    ASSERT_TRUE(reconnects.WaitFor(before + 1));
  }
  // A paused loop has taken every queued intent (and dropped it).
  void DrainPaused() {
    do {
      // The pause is asked for at least once, even with an empty queue, because an empty queue may
      // just mean that the loop has taken the last intent and is still handling it.
      ASSERT_TRUE(controller->PauseIfIdle(ctx));
    } while (intents->Size() > 0);
    // The loop answers only between two intents: the last one is done with.
    ASSERT_TRUE(controller->PauseIfIdle(ctx));
  }
  void SetView(app::ViewModel v) {
    std::lock_guard lock(mu);
    view = std::move(v);
  }

  std::shared_ptr<IntentQueue> intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>();
  Calls<bool> reconnects;
  Calls<std::string> log;
  std::mutex mu;
  app::ViewModel view = View();
  std::unique_ptr<Controller> controller;
  // Members are initialised in the order they are declared, so this pair must stay above ctx and
  // cancel, which are copied from it.
  std::pair<base::Context, base::CancelFunc> scope = base::Context::WithCancel(base::Context::Background());
  base::Context ctx = scope.first;
  base::CancelFunc cancel = scope.second;
  runtime::Lifetime life;
};

TEST(ActionTables, EveryDispatchedKindIsAnIntentKindOfAnAdmittedLength) {
  // The set drops duplicates, so its size falls below the table's as soon as a kind is listed
  // twice.
  const std::set<std::string_view> known(IntentKinds().begin(), IntentKinds().end());
  EXPECT_EQ(known.size(), IntentKinds().size()) << "a kind is listed twice";
  for (std::string_view kind : IntentKinds()) {
    // These bounds and the gaps below describe the lengths of the present kinds; "journal" has 7
    // characters and "browse_history" has 14. A new kind with a length outside them fails here,
    // and the numbers must then change together with whatever relies on them.
    EXPECT_GE(kind.size(), 4u) << kind;
    EXPECT_LE(kind.size(), 23u) << kind;
    // No kind has these lengths, so an intent of one is never served.
    EXPECT_NE(kind.size(), 5u) << kind;
    EXPECT_NE(kind.size(), 21u) << kind;
    EXPECT_NE(kind.size(), 22u) << kind;
  }
  for (const std::string& kind : OperatedKinds()) EXPECT_TRUE(known.contains(kind)) << kind;
  // The whole set is compared, so a kind that gains or loses its operation fails here until this
  // list is changed too. The order of the entries is irrelevant, since the set sorts them.
  EXPECT_EQ(OperatedKinds(), (std::set<std::string, std::less<>>{
                                 "browse_history",
                                 "journal",
                                 "reconnect",
                                 "recoveries",
                                 "settings",
                                 "create_repository",
                                 "attach_repository",
                                 "locate_folder",
                                 "delete_repository",
                                 "detach_repository",
                                 "detach_server",
                                 "retry_lifecycle",
                                 "explorer_detach",
                                 "repair_anchor",
                                 "create_anchor",
                                 "explorer_add",
                             }));
}

// A key decides which actions exclude one another, so its exact text matters, including whether
// colons or dots join it. Two operations with the same key share one slot: managing upload
// channels and browsing a shelf both give "upload-channels.s1.r1", so for one folder they cannot
// run side by side.
TEST(ActionTables, OperationKeysJoinTheirIdentifiersAsEachActionNamesThem) {
  using S = StartOperation;
  // Every identifier is filled in, so a key that picks up one too many is caught: opening a folder
  // must give "open:r1" although a server is present as well. The settings rows cover the opposite
  // case, where empty parts vanish together with their separator.
  const KeyParts p{
      .server = "s1", .repository = "r1", .channel = "c1", .operation = "op1", .reservation = "res1", .request = "q1"};
  const struct {
    S op;
    KeyParts parts;
    std::string key;
  } cases[] = {
      {S::kJournal, p, "journal"},
      {S::kSettings, {}, "settings"},
      {S::kSettings, {.server = "s1"}, "settings:s1"},
      {S::kSettings, p, "settings:s1:r1"},
      {S::kRecoverySettings, p, "recoveries"},
      {S::kRecoveryDownload, p, "recovery-download:op1"},
      {S::kRecoveryDismiss, p, "recovery-dismiss:op1"},
      {S::kRealmRemoval, p, "remove-realm:s1"},
      {S::kRepairRepositoryLifecycle, p, "repair-lifecycle:s1:r1"},
      {S::kLocateRepository, p, "locate-repository:s1:r1"},
      {S::kMoveRepository, p, "move-repository:s1:r1"},
      {S::kConnectRepositories, p, "connect-repositories:s1"},
      {S::kCreateAnchor, p, "create-anchor:s1:r1"},
      {S::kDetachServer, p, "detach-server:s1"},
      {S::kDetachRepositoryMode, p, "detach:s1:r1"},
      {S::kLoadDump, p, "load-dump:s1:r1"},
      {S::kManageRealmGrants, p, "realm-grants.s1.r1"},
      {S::kManagePublicShares, p, "public-shares.s1.r1"},
      {S::kRevokePublicShare, p, "public-share-revoke.s1.c1"},
      {S::kRevokePublicShares, p, "public-shares-revoke.s1"},
      {S::kManageUploadChannels, p, "upload-channels.s1.r1"},
      {S::kBrowseShelf, p, "upload-channels.s1.r1"},
      {S::kReviewQuarantine, p, "quarantine.s1.r1"},
      {S::kSetRealmVisibility, p, "realm-visibility.s1"},
      {S::kSetSessionTimeout, p, "session-timeout.s1"},
      {S::kSetRealmBranding, p, "realm-branding.s1"},
      {S::kRealmAlias, p, "realm-alias:s1"},
      {S::kSetEditingPolicy, p, "editing-policy.s1.r1"},
      {S::kStackLifecycle, p, "stack-lifecycle"},
      {S::kUpdate, p, "update"},
      {S::kActivation, p, "activate"},
      {S::kCreateRepositoryAt, p, "create-repository:s1"},
      {S::kPairMobileDevice, p, "pair-mobile:s1"},
      {S::kOpenFolder, p, "open:r1"},
      {S::kLockUnlock, p, "mutate:r1"},
      {S::kReservations, p, "reservations"},
      {S::kReservationRelease, p, "release-reservation:res1"},
      {S::kLockReleaseRequest, p, "request-lock-release:res1"},
      {S::kLockReleaseDecision, p, "decide-lock-release:q1"},
      {S::kRepairAnchor, p, "repair-anchor:s1:r1"},
      {S::kExplorerAdd, p, "explorer-add"},
      {S::kExplorerDetach, p, "explorer-detach"},
      {S::kExplorerShortcut, p, "explorer-shortcut.s1.r1"},
      {S::kResolveCommitRecovery, p, "resolve-commit-recovery:s1:r1"},
      {S::kResolveIntents, p, "resolve-intents:s1:r1"},
      {S::kRepoPause, p, "repo-pause:s1:r1"},
      {S::kSyncPause, p, "sync-pause"},
      {S::kWCConversion, p, "wc-conversion:s1:r1"},
  };
  for (const auto& c : cases) EXPECT_EQ(OperationKey(c.op, c.parts), c.key);
}

TEST(ActionLoop, OneDialogPerKeyWhileOtherKeysOpenTheirOwn) {
  Rig rig;
  app::ViewModel v = View();
  // The copy keeps the first server's display name and changes just the ID, so the second dialog's
  // title still reads "Biuro" while its key differs.
  app::ServerViewModel second = v.Servers[0];
  second.ID = "s2";
  second.Repos.clear();
  v.Servers.push_back(second);
  rig.SetView(v);
  rig.Start();
  // The fake window is left open, so the first dialog's task goes on holding the key
  // "settings:s1:own" when the same intent arrives again.
  rig.Send(Intent("settings", "s1", "own"));
  rig.Send(Intent("settings", "s1", "own"));
  rig.Settle();
  ASSERT_TRUE(rig.settings->requests.WaitFor(1));
  EXPECT_EQ(rig.settings->requests.Size(), 1u);
  // Another server's dialog opens beside the first one.
  rig.Send(Intent("settings", "s2"));
  ASSERT_TRUE(rig.settings->requests.WaitFor(2));
  EXPECT_EQ(rig.settings->requests.Items()[1].title, "Tavrel — Biuro");
  // One task for "settings:s1:own" and one for "settings:s2". A third would mean that the repeated
  // intent had got past the taken key.
  EXPECT_EQ(rig.controller->RunningTasks(), 2);
}

TEST(ActionLoop, KindsWithoutAnExactRowAreIgnored) {
  Rig rig;
  rig.Start();
  // Near misses of real kinds: wrong case, a trailing space or newline, a cut-off word, an added
  // suffix and the empty string. They show that a kind is matched whole, without trimming or
  // prefixes. "detach_server" is an operated kind, but with this rig's configuration it must open
  // no window and start no counted task either.
  for (const char* kind : {"Settings", "settings ", "journal\n", "jour", "browse_history_x", "detach_server", ""}) {
    rig.Send(Intent(kind, "s1"));
  }
  rig.Settle();
  EXPECT_EQ(rig.settings->requests.Size(), 0u);
  EXPECT_EQ(rig.journal->requests.Size(), 0u);
  EXPECT_EQ(rig.notifier->told.Size(), 0u);
  EXPECT_EQ(rig.controller->RunningTasks(), 0);
}

TEST(ActionLoop, PauseWaitsForIdleThenDropsIntentsUntilResumed) {
  Rig rig;
  rig.Start();
  rig.Send(Intent("settings", "s1"));
  ASSERT_TRUE(rig.settings->requests.WaitFor(1));
  // An open dialog is a running action: no pause.
  EXPECT_FALSE(rig.controller->PauseIfIdle(rig.ctx));
  // The window stays closed from here on, so the dialog's task can end. The journal that follows
  // is opened and closed the same way before a pause is tried again.
  rig.settings->window.Close();
  rig.Send(Intent("journal"));
  ASSERT_TRUE(rig.journal->requests.WaitFor(1));
  rig.journal->window.Close();
  ASSERT_TRUE(rig.journal->returned.WaitFor(1));
  // The counted tasks end right after their windows return; until then
  // each request is refused.
  for (int refused = 0; !rig.controller->PauseIfIdle(rig.ctx); ++refused) ASSERT_LT(refused, 1'000'000);
  EXPECT_TRUE(rig.controller->Paused());
  rig.Send(Intent("journal"));
  rig.Send(Intent("reconnect"));
  // Without draining, the zero counts below could just mean that the loop had not reached the
  // intents yet. After it, they prove that the intents were dropped and not kept for later.
  rig.DrainPaused();
  EXPECT_EQ(rig.journal->requests.Size(), 1u);
  EXPECT_EQ(rig.reconnects.Size(), 0u);
  // A display recovery that stopped after its pause resumes the loop, or
  // not even the Quit item would work.
  rig.controller->Resume();
  // The journal intent sent during the pause is not replayed, so the second recorded request
  // belongs to this one.
  rig.Send(Intent("journal"));
  ASSERT_TRUE(rig.journal->requests.WaitFor(2));
}

TEST(ActionLoop, APauseWhoseContextEndsBeforeTheLoopTakesItAnswersFalseAndLeavesNoRequest) {
  Rig rig;
  // The loop has not started, so nobody can take the request, and the context has already ended,
  // so the call has nothing to wait for and must give up at once.
  auto [ended, end] = base::Context::WithCancel(rig.ctx);
  end();
  EXPECT_FALSE(rig.controller->PauseIfIdle(ended));
  rig.Start();
  // A request left behind by the abandoned call would pause the loop as soon as it started, and
  // this journal would be dropped instead of opened.
  rig.Send(Intent("journal"));
  ASSERT_TRUE(rig.journal->requests.WaitFor(1));
  EXPECT_FALSE(rig.controller->Paused());
}

TEST(ActionLoop, RunReturnsAfterTheActionsItsEndCancelledWithoutReportingThem) {
  Rig rig;
  rig.Start();
  // Neither window is closed by the test, so both actions can end through the cancelled context
  // alone.
  rig.Send(Intent("settings", "s1"));
  ASSERT_TRUE(rig.settings->requests.WaitFor(1));
  rig.Send(Intent("journal"));
  ASSERT_TRUE(rig.journal->requests.WaitFor(1));
  rig.cancel();
  ASSERT_TRUE(rig.log.WaitFor(1));
  // These are checked without waiting: once Run has returned, its actions must already be over.
  // That the windows ended by cancellation is no failure, so the user is told nothing.
  EXPECT_EQ(rig.journal->returned.Size(), 1u);
  EXPECT_EQ(rig.controller->RunningTasks(), 0);
  EXPECT_EQ(rig.notifier->told.Size(), 0u);
}

TEST(ActionLoop, RunEndsWhenTheQueueIsClosed) {
  Rig rig;
  rig.Start();
  // The context is still live here, so the closed queue alone has to end the loop.
  rig.intents->Close();
  ASSERT_TRUE(rig.log.WaitFor(1));
}

TEST(JournalAction, OpensOnEitherCapabilityEvenDisconnectedAndOnceAtATime) {
  const struct {
    const char* name;
    std::map<std::string, bool, std::less<>> caps;
    bool connected;
    bool opens;
  } cases[] = {
      {"error list only", {{"error.list", true}}, true, true},
      {"activity only, disconnected", {{"repo.activity", true}}, false, true},
      {"neither", {{"repo.history", true}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    app::ViewModel v = View();
    // The map is replaced and not added to, because View() already grants both capabilities that
    // open the journal and would hide the difference between the cases.
    v.Capabilities = c.caps;
    v.Connected = c.connected;
    rig.SetView(v);
    rig.Start();
    rig.Send(Intent("journal"));
    rig.Send(Intent("journal"));
    rig.Settle();
    // The second journal found the key taken and started no task.
    EXPECT_EQ(rig.controller->RunningTasks(), c.opens ? 1 : 0);
    // The task is counted at dispatch but reaches its window later, so the request has to be
    // waited for even after Settle().
    if (c.opens) {
      ASSERT_TRUE(rig.journal->requests.WaitFor(1));
    }
    EXPECT_EQ(rig.journal->requests.Size(), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_EQ(rig.journal->requests.Items()[0].title, "Dziennik Tavrel");
      // Closed, the key is free for the next journal.
      rig.journal->window.Close();
      // A returned window does not yet mean a finished task. The loop below settles until no task
      // is counted; a journal sent earlier could be refused as a duplicate and the wait for the
      // second request would fail.
      ASSERT_TRUE(rig.journal->returned.WaitFor(1));
      while (rig.controller->RunningTasks() > 0) rig.Settle();
      rig.Send(Intent("journal"));
      ASSERT_TRUE(rig.journal->requests.WaitFor(2));
    }
  }
}

TEST(JournalAction, AFailingWindowIsNotifiedWithoutAPrompt) {
  Rig rig;
  // Set before the loop starts, so the first opening returns at once with this error.
  rig.journal->window.FailWith(base::Error::New("no display"));
  rig.journal->window.Close();
  rig.Start();
  rig.Send(Intent("journal"));
  ASSERT_TRUE(rig.notifier->told.WaitFor(1));
  const platform::Notification n = rig.notifier->told.Items()[0];
  // The notification's ID and group are both the operation key, here "journal".
  EXPECT_EQ(n.id, "journal");
  EXPECT_EQ(n.group, "journal");
  EXPECT_EQ(n.title, "Nie udało się otworzyć dziennika");
  EXPECT_EQ(n.body, "no display");
  EXPECT_EQ(n.urgency, "critical");
  EXPECT_EQ(rig.prompter->infos.Size(), 0u);
}

// The four refusals have separate causes: a folder owned by another realm, a folder with a
// purpose, an ID missing from the view, and a view marked stale. An intent without a folder is
// allowed and passes its empty ID on to the window.
TEST(HistoryAction, OpensOnlyOwnedPlainFoldersAndTellsWhyNot) {
  const struct {
    const char* name;
    std::string repo;
    bool stale;
    bool opens;
  } cases[] = {
      {"owned folder", "own", false, true},     {"no folder named", "", false, true},
      {"guest folder", "guest", false, false},  {"upload shelf", "shelf", false, false},
      {"unknown folder", "gone", false, false}, {"stale view", "own", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    app::ViewModel v = View();
    v.Stale = c.stale;
    rig.SetView(v);
    rig.Start();
    rig.Send(Intent("browse_history", "s1", c.repo));
    rig.Settle();
    if (c.opens) {
      // The requests are checked right after Settle(), with no wait of their own. This relies on
      // the history window being asked for during dispatch, unlike the journal, which opens on a
      // counted task.
      ASSERT_EQ(rig.history->requests.Size(), 1u);
      EXPECT_EQ(rig.history->requests.Items()[0].repo_id, c.repo);
      EXPECT_EQ(rig.notifier->told.Size(), 0u);
      continue;
    }
    EXPECT_EQ(rig.history->requests.Size(), 0u);
    ASSERT_EQ(rig.notifier->told.Size(), 1u);
    const platform::Notification n = rig.notifier->told.Items()[0];
    // The group joins server and folder with dots, so the guest folder gives "history.s1.guest"
    // and refusals for different folders stay apart.
    EXPECT_EQ(n.group, "history.s1." + c.repo);
    EXPECT_EQ(n.title, "Wehikuł czasu jest niedostępny");
    // A refusal is told with normal urgency; a window that fails to open is told as critical, as
    // the next test shows.
    EXPECT_EQ(n.urgency, "normal");
  }
}

TEST(HistoryAction, ARefusingWindowIsReportedWithItsOwnText) {
  Rig rig;
  // Wrap puts its context in front of the cause, and the prompt must show the two joined as "open:
  // repository is not offered by the time machine".
  rig.history->failure = base::Wrap(base::Error::New("repository is not offered by the time machine"), "open");
  rig.Start();
  rig.Send(Intent("browse_history", "s1", "own"));
  rig.Settle();
  ASSERT_EQ(rig.notifier->told.Size(), 1u);
  EXPECT_EQ(rig.notifier->told.Items()[0].urgency, "critical");
  EXPECT_EQ(rig.notifier->told.Items()[0].title, "Nie udało się otworzyć Wehikułu czasu");
  // This failure is both notified and shown in a prompt, whereas a failing journal window is
  // notified alone.
  ASSERT_EQ(rig.prompter->infos.Size(), 1u);
  EXPECT_EQ(rig.prompter->infos.Items()[0].text, "open: repository is not offered by the time machine");
}

TEST(SettingsAction, TheDialogsChoiceStartsItsActionAndAFailureIsNotified) {
  Rig rig;
  // The answer is stored and the window closed before the loop starts, so the dialog returns at
  // once with this choice. The controller must then start the chosen action from the dialog's own
  // task, which is why the history request is waited for.
  rig.settings->answer = {.action = "browse_history", .server_id = "s1", .repo_id = "own"};
  rig.settings->window.Close();
  rig.Start();
  rig.Send(Intent("settings", "s1", "own"));
  ASSERT_TRUE(rig.history->requests.WaitFor(1));
  EXPECT_EQ(rig.history->requests.Items()[0].repo_id, "own");
  // The request names for the window every dialog action but those started.
  const std::vector<std::string> refused = rig.settings->requests.Items()[0].unavailable_actions;
  const char* started_actions[] = {"browse_history", "add_folder", "connect_repositories", "move_folder",
                                   "locate_folder", "detach_folder", "delete_repository", "detach_server",
                                   "retry_lifecycle", "abandon_lifecycle", "load_dump",
                                   // Working-copy conversion and the Explorer shortcut.
                                   "convert_folder", "retry_conversion", "rollback_conversion", "explorer_shortcut"};
  // Together the refused and the started actions must make up the whole table. With 15 started
  // here, the refused list has to hold all the others, so a new settings action fails this sum
  // until it is placed on one side.
  EXPECT_EQ(refused.size() + std::size(started_actions), Controller::SettingsActions().size());
  for (const char* started : started_actions) {
    EXPECT_EQ(std::ranges::count(refused, started), 0) << started;
  }
  EXPECT_EQ(std::ranges::count(refused, "public_shares"), 1);

  // A choice without an operation starts nothing and tells nothing.
  Rig idle;
  idle.settings->answer = {.action = "public_shares", .server_id = "s1", .repo_id = "own"};
  idle.settings->window.Close();
  idle.Start();
  // The same dialog opens again only once the first dialog's task, and the
  // start it made, is over.
  while (idle.settings->requests.Size() < 2) {
    // While the first dialog's key is taken, repeated intents are refused, so the loop goes on
    // until a second request is recorded. By then the first choice has been dealt with, and the
    // zero counts below mean something.
    idle.Send(Intent("settings", "s1", "own"));
    // A failure inside Settle() leaves that helper alone. Without this check the loop would go on
    // sending intents after a broken step.
    ASSERT_NO_FATAL_FAILURE(idle.Settle());
  }
  EXPECT_EQ(idle.history->requests.Size(), 0u);
  EXPECT_EQ(idle.notifier->told.Size(), 0u);

  Rig failing;
  failing.settings->window.FailWith(base::Error::New("window gone"));
  failing.settings->window.Close();
  failing.Start();
  failing.Send(Intent("settings", "s1"));
  ASSERT_TRUE(failing.notifier->told.WaitFor(1));
  // No folder was named, so the key, and with it the notification's ID, stops at the server.
  EXPECT_EQ(failing.notifier->told.Items()[0].id, "settings:s1");
  EXPECT_EQ(failing.notifier->told.Items()[0].title, "Nie udało się otworzyć okna Tavrel");
}

TEST(SettingsAction, AShelfsSettingsOpenNoDialog) {
  Rig rig;
  rig.Start();
  // The shelf exists in the view and belongs to the server's realm, so its purpose is what keeps
  // the dialog from opening.
  rig.Send(Intent("settings", "s1", "shelf"));
  rig.Settle();
  EXPECT_EQ(rig.settings->requests.Size(), 0u);
}

TEST(SettingsRequest, RowsFollowOwnershipAndTheDaemonsCapabilities) {
  Rig rig;
  app::ViewModel v = View();
  v.Capabilities["repo.detach"] = true;
  v.Capabilities["repo.delete"] = true;
  v.Capabilities["repo.set_editing_policy"] = true;
  v.Servers[0].CanCreateRepositories = true;
  // The request is built directly, without starting the loop. The second value says whether there
  // is anything to show; the empty folder ID asks for the whole server.
  auto [request, any] = rig.controller->SettingsDialogRequest("s1", "", v);
  ASSERT_TRUE(any);
  ASSERT_EQ(request.servers.size(), 1u);
  const platform::SettingsServer& s = request.servers[0];
  EXPECT_EQ(s.address, "files.example");
  // View() sets no timeout for the server, so 30 is what the row shows in that case.
  EXPECT_EQ(s.session_timeout_min, 30);
  EXPECT_TRUE(s.can_add_folder);
  // The shelf gets a row in the server's list too, although a settings intent for it opens no
  // dialog. The rows keep the order of the view, which the indexes below rely on.
  ASSERT_EQ(s.folders.size(), 3u);
  const platform::SettingsFolder& own = s.folders[0];
  const platform::SettingsFolder& guest = s.folders[1];
  EXPECT_TRUE(own.can_browse_history && own.can_delete && own.can_detach && own.can_set_editing_policy &&
              own.can_load_dump);
  // The guest folder belongs to realm-b and the server to realm-a, so actions reserved for the
  // owner are off even though the daemon offers them. Detaching needs no ownership and stays on.
  EXPECT_FALSE(guest.can_browse_history || guest.can_delete || guest.can_set_editing_policy || guest.can_load_dump);
  EXPECT_TRUE(guest.can_detach);
  // The key is "access." followed by the folder's access mode, here "rw".
  EXPECT_EQ(own.access_key, "access.rw");

  // Offline, only the flags that do not ask the daemon stay.
  v.Connected = false;
  auto [offline, shown] = rig.controller->SettingsDialogRequest("s1", "own", v);
  ASSERT_TRUE(shown);
  ASSERT_EQ(offline.servers.at(0).folders.size(), 1u);
  const platform::SettingsFolder& f = offline.servers[0].folders[0];
  // Detaching was allowed for this folder a moment ago, so the lost connection alone switches it
  // off. Naming a folder also narrows the request to one row and puts the folder in the title.
  EXPECT_FALSE(f.can_browse_history || f.can_delete || f.can_detach);
  EXPECT_TRUE(f.can_load_dump);
  EXPECT_EQ(offline.title, "Folder — own folder");
  EXPECT_EQ(offline.text_key, "view.folder");
  EXPECT_EQ(offline.focus_repo_id, "own");
}

TEST(SettingsRequest, APendingAttachmentShowsItsFolderConnectingAndThePendingText) {
  Rig rig;
  app::ViewModel v = View();
  // Just the server's copy of the row is changed; v.Repos still shows the folder attached. The
  // pending state must therefore be judged by the server's own rows.
  v.Servers[0].Repos[1].Attached = false;
  rig.controller->SetPendingAttachment("s1", "guest", "/home/u/chosen", "op-1");
  auto [request, any] = rig.controller->SettingsDialogRequest("s1", "", v);
  ASSERT_TRUE(any);
  const platform::SettingsFolder& f = request.servers.at(0).folders.at(1);
  // The path chosen for the pending attachment replaces the row's /home/u/guest until the daemon
  // shows the folder attached.
  EXPECT_EQ(f.local_path, "/home/u/chosen");
  EXPECT_EQ(f.state_key, "repoState.connecting");
  EXPECT_FALSE(f.can_connect);
  EXPECT_EQ(request.text_key, "view.serverPending");
  // Attached in the view, the entry goes at the next reading.
  v.Servers[0].Repos[1].Attached = true;
  EXPECT_TRUE(rig.controller->PendingAttachments("s1", v).empty());
  // Reading the pending attachments also removes those that are done. Detaching the folder again
  // must not bring the entry back, so the list stays empty.
  v.Servers[0].Repos[1].Attached = false;
  EXPECT_TRUE(rig.controller->PendingAttachments("s1", v).empty());
}

TEST(SettingsRequest, UnknownServersShowOnlyRecoveriesAndUnknownFoldersNothing) {
  Rig rig;
  app::ViewModel v = View();
  // With no such server and no recoveries there is nothing to show, so the second value is false.
  EXPECT_FALSE(rig.controller->SettingsDialogRequest("nowhere", "", v).second);
  v.Recoveries.push_back({.OperationID = "op",
                          .ServerID = "s9",
                          .ServerName = "Old",
                          .KitPath = "/kit",
                          .AdminContact = "",
                          .ArchiveCount = 1,
                          .DownloadUntil = "2027-01-09",
                          .AdminGraceUntil = "2027-02-01",
                          .CanDownload = false});
  // The recovery belongs to "s9" and not to the server asked for, yet it is enough to make the
  // request worth showing.
  auto [request, any] = rig.controller->SettingsDialogRequest("nowhere", "", v);
  ASSERT_TRUE(any);
  EXPECT_TRUE(request.servers.empty());
  ASSERT_EQ(request.recoveries.size(), 1u);
  // Downloading is not possible here, so the status gives the administrator's deadline,
  // 2027-02-01, and not the download deadline of 2027-01-09.
  EXPECT_EQ(request.recoveries[0].status, "Odzyskiwanie repozytoriów: administrator serwera do 2027-02-01");
  // A known server with an unknown folder yields nothing, even though the view now holds a
  // recovery.
  EXPECT_FALSE(rig.controller->SettingsDialogRequest("s1", "gone", v).second);
}

TEST(SettingsRequest, ServerHostsDropTheirPorts) {
  // A single colon starts a port, and so does a colon after a closing bracket. A bare IPv6 address
  // such as 2001:db8::1 has several colons and must stay whole. Surrounding spaces are trimmed,
  // and an empty address stays empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" files.example:2222 ", "files.example"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"files.example", "files.example"},
      {"", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(SettingsServerHost(address), host) << address;
}

}  // namespace
}  // namespace tavrel::actions
