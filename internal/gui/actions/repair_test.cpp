// Lifecycle repair and dump load through the controller's queue: each row
// gives the view, the user's click and the port's answer, and checks the
// prompt, the port's request, the projected action and the notification.
// The loop runs until its queue is closed, so a row ends after its task.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/test_fakes.hpp"

namespace tavrel::actions {
namespace {
namespace repair_cases {

using testing::Calls;
using testing::FakeNotifier;

// Clicks the scripted answer on every confirmation, and may change the view
// while the prompt is open.
class OneClick : public platform::Prompter {
 public:
  // Records the request before running the hook, so a row that edits the view mid-prompt still has
  // its prompt listed. The result is a success carrying the scripted click; a prompter that fails
  // is not covered here.
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& request) override {
    asked.Add(request);
    // Runs before the click is returned, so the edit lands after the controller has asked and
    // before it can act on the answer.
    if (on_prompt) on_prompt();
    return click;
  }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    // A text prompt is answered as cancelled with an empty value and is not recorded, so no row
    // can check for one.
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& request) override {
    // Keeps the title alone; RunCase compares just the number of dialogs.
    infos.Add(request.title);
    return base::Ok();
  }
  bool click = true;
  std::function<void()> on_prompt;
  Calls<platform::ConfirmRequest> asked;
  Calls<std::string> infos;
};

// One object plays both ports, so a row sees repair and dump-load calls in a single ordered list
// and scripts one failure for either.
class Ports : public RepositoryLifecycleRepairer, public RepositoryDumpLoader {
 public:
  base::Result<std::string> RepairRepositoryLifecycle(const base::Context&, const std::string& operation_id,
                                                      const std::string& server_id, const std::string& repo_id,
                                                      const std::string& strategy) override {
    // Recorded before the failure is considered, so a refused row still lists its request. The
    // arguments are joined in call order, for example "repair(op-7,s1,own,retry)".
    sent.Add("repair(" + operation_id + "," + server_id + "," + repo_id + "," + strategy + ")");
    if (failure) return base::Fail(*failure);
    return state;
  }
  base::Status LoadDump(const base::Context&, const std::string& server_id, const std::string& repo_id) override {
    sent.Add("load_dump(" + server_id + "," + repo_id + ")");
    if (failure) return base::Fail(*failure);
    return base::Ok();
  }
  // What a successful repair answers. The abandon rows expect a different notification body for
  // "attached" than for "remote".
  std::string state = "attached";
  std::optional<base::Error> failure;
  Calls<std::string> sent;
};

// Keeps started actions apart from the await and finish calls, so RunCase can take the action's
// generated ID from the first list and look for it in the second.
class Lifecycle : public ActionLifecycle {
 public:
  void AwaitActionProjection(std::string id) override { log.Add("await " + id); }
  void FinishAction(std::string id) override { log.Add("finish " + id); }
  bool StartAction(app::PendingAction action) override {
    started.Add(action);
    // Accepts the action whatever it is; a refused start is not covered by these rows.
    return true;
  }
  Calls<app::PendingAction> started;
  Calls<std::string> log;
};

// The starting point in which retry, abandon and dump load all go through. A row that expects a
// refusal changes one thing in it, so a default altered here can change what several rows prove.
app::ViewModel RepairView() {
  app::ViewModel v;
  v.Connected = true;
  v.Capabilities = {{"repo.lifecycle_repair", true}};
  app::ServerViewModel s;
  s.ID = "s1";
  s.RealmID = "realm-a";
  s.CanCreateRepositories = true;
  app::RepoViewModel r;
  r.ID = "own";
  r.DisplayName = "Projekty";
  r.ServerID = "s1";
  // The same realm as the server's RealmID, which makes the folder one the client owns.
  r.OwnerRealmID = "realm-a";
  r.Attached = true;
  r.LocalPath = "/home/u/own";
  r.LifecycleOperationID = "op-7";
  r.CanRetryLifecycle = true;
  r.CanAbandonLifecycle = true;
  v.Repos = {r};
  // The server is copied into the view last, so its repository list has to be filled before that.
  // Rows that alter the repository edit v.Repos[0], not this list.
  s.Repos = v.Repos;
  v.Servers = {s};
  return v;
}

// The defaults describe a user who agrees, a daemon that answers "attached", and no expected
// effects. A row therefore states what differs, and a row with no expectations demands silence.
// Rows use designated initializers, which C++ requires in declaration order, so moving a field
// here breaks them.
struct Case {
  const char* name;
  std::string kind;  // an intent kind, or "settings:<action>"
  app::ViewModel view = RepairView();
  bool click = true;
  std::string state = "attached";
  std::optional<base::Error> failure;
  // Edits the live view held by RunCase, not the row's own copy.
  std::function<void(app::ViewModel&)> while_prompted;
  // The presentation keys of the confirmations, in the order they were asked.
  std::vector<std::string> prompts;
  std::vector<std::string> requests;
  std::string expected_operation;  // of the projected action; empty: none
  // title, body, urgency of the one notification; empty title: none
  std::string title, body, urgency;
  size_t infos = 0;
};

// Builds fresh fakes and a controller for one row, feeds it one intent, lets the loop finish, then
// compares what the fakes recorded with the row.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  auto ports = std::make_shared<Ports>();
  ports->state = c.state;
  ports->failure = c.failure;
  auto prompter = std::make_shared<OneClick>();
  prompter->click = c.click;
  // Guards the view, which the controller reads through its callback while the prompt hook may be
  // changing it, possibly on another thread.
  std::mutex mu;
  app::ViewModel view = c.view;
  prompter->on_prompt = [&] {
    std::lock_guard lock(mu);
    if (c.while_prompted) c.while_prompted(view);
  };
  auto notifier = std::make_shared<FakeNotifier>();
  auto lifecycle = std::make_shared<Lifecycle>();
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  auto settings = std::make_shared<testing::FakeSettings>();
  Config cfg;
  cfg.Intents = intents;
  // Hands out a new copy on each call, so a controller that reads again after the prompt sees the
  // edit, while a copy taken earlier stays as it was.
  cfg.ViewModel = [&] {
    std::lock_guard lock(mu);
    return view;
  };
  cfg.Prompter = prompter;
  cfg.Notifier = notifier;
  cfg.Lifecycle = lifecycle;
  cfg.RepositoryRepairer = ports;
  cfg.RepositoryDumpLoader = ports;
  cfg.SettingsBrowser = settings;
  tray::Intent intent;
  intent.ServerID = "s1";
  intent.RepoID = "own";
  intent.Kind = c.kind;
  // The prefix is nine characters long, so "settings:load_dump" gives the action "load_dump". The
  // controller then receives a plain "settings" intent and learns the action from the dialog's
  // answer, which names the same server and repository.
  if (c.kind.starts_with("settings:")) {
    intent.Kind = "settings";
    settings->answer = {.action = c.kind.substr(9), .server_id = "s1", .repo_id = "own"};
    settings->window.Close();
  }
  ASSERT_TRUE(intents->Send(std::move(intent)));
  // Closed after the send and before Run, so the loop handles the one queued intent and then
  // returns instead of waiting for more.
  intents->Close();
  {
    // The configuration is moved away, but the local shared pointers keep the fakes alive, so
    // their records can be read after the controller is destroyed.
    Controller controller(std::move(cfg));
    controller.Run(base::Context::Background());
  }
  std::vector<std::string> prompts;
  for (const platform::ConfirmRequest& r : prompter->asked.Items()) prompts.push_back(r.presentation_key);
  EXPECT_EQ(prompts, c.prompts);
  EXPECT_EQ(ports->sent.Items(), c.requests);
  const std::vector<app::PendingAction> started = lifecycle->started.Items();
  if (c.expected_operation.empty()) {
    EXPECT_TRUE(started.empty());
  } else {
    // An assertion rather than an expectation, because the lines below index the first element and
    // must not run on an empty list.
    ASSERT_EQ(started.size(), 1u);
    // Retry and abandon share this kind; the strategy shows up in the port's request alone.
    EXPECT_EQ(started[0].Kind, "repair_repository_lifecycle");
    EXPECT_EQ(started[0].ExpectedLifecycleOperationID, c.expected_operation);
    // The whole log must be this one entry, so a "finish" call fails the row: a successful repair
    // is left waiting for its projection.
    EXPECT_EQ(lifecycle->log.Items(), std::vector<std::string>{"await " + started[0].ID});
  }
  const std::vector<platform::Notification> told = notifier->told.Items();
  if (c.title.empty()) {
    // The streamed title is evaluated when the expectation fails, which is when the list has a
    // first element, so indexing here does not touch an empty vector.
    EXPECT_TRUE(told.empty()) << told[0].title;
  } else {
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, c.title);
    EXPECT_EQ(told[0].body, c.body);
    EXPECT_EQ(told[0].urgency, c.urgency);
  }
  EXPECT_EQ(prompter->infos.Size(), c.infos);
}

// The operation sent must be the one on show when the user clicked. If op-7 becomes op-8 during
// the prompt, the row expects the prompt but no request, no action and no notification.
TEST(LifecycleRepair, RetryAndAbandonGoOnlyForTheOperationTheUserSaw) {
  const Case cases[] = {
      {.name = "retry asks nothing",
       .kind = "retry_lifecycle",
       .requests = {"repair(op-7,s1,own,retry)"},
       .expected_operation = "op-7",
       .title = "Ponowienie działania uruchomione",
       .body = "Projekty",
       .urgency = "normal"},
      {.name = "retry from the settings dialog",
       .kind = "settings:retry_lifecycle",
       .requests = {"repair(op-7,s1,own,retry)"},
       .expected_operation = "op-7",
       .title = "Ponowienie działania uruchomione",
       .body = "Projekty",
       .urgency = "normal"},
      {.name = "retry without an error to retry",
       .kind = "retry_lifecycle",
       .view =
           [] {
             app::ViewModel v = RepairView();
             // The capability and the operation stay in place, so this flag alone has to stop the
             // retry.
             v.Repos[0].CanRetryLifecycle = false;
             return v;
           }()},
      {.name = "abandon re-adopting the copy",
       .kind = "settings:abandon_lifecycle",
       .prompts = {"confirm.abandonLocal"},
       .requests = {"repair(op-7,s1,own,abandon)"},
       .expected_operation = "op-7",
       .title = "Stara próba lokalna zakończona",
       .body = "Projekty — istniejąca kopia robocza została ponownie przyjęta",
       .urgency = "normal"},
      {.name = "abandon leaving the folder detached",
       .kind = "settings:abandon_lifecycle",
       .state = "remote",
       .prompts = {"confirm.abandonLocal"},
       .requests = {"repair(op-7,s1,own,abandon)"},
       .expected_operation = "op-7",
       .title = "Stara próba lokalna zakończona",
       .body = "Projekty — folder nie jest podłączony; repozytorium pozostaje na serwerze",
       .urgency = "normal"},
      {.name = "abandon refused",
       .kind = "settings:abandon_lifecycle",
       .click = false,
       .prompts = {"confirm.abandonLocal"}},
      {.name = "the operation replaced while the prompt was open",
       .kind = "settings:abandon_lifecycle",
       .while_prompted = [](app::ViewModel& v) { v.Repos[0].LifecycleOperationID = "op-8"; },
       .prompts = {"confirm.abandonLocal"}},
      {.name = "a blank label leaves only the ending",
       .kind = "settings:abandon_lifecycle",
       .view =
           [] {
             app::ViewModel v = RepairView();
             // A name of just "/" yields no usable label, so the expected body begins with the
             // repository's ID, "own", instead.
             v.Repos[0].DisplayName = "/";
             v.Repos[0].ID = "own";
             return v;
           }(),
       .prompts = {"confirm.abandonLocal"},
       .requests = {"repair(op-7,s1,own,abandon)"},
       .expected_operation = "op-7",
       .title = "Stara próba lokalna zakończona",
       .body = "own — istniejąca kopia robocza została ponownie przyjęta",
       .urgency = "normal"},
      {.name = "the daemon refuses the repair",
       .kind = "retry_lifecycle",
       .failure = base::Error::New("operation is running"),
       .requests = {"repair(op-7,s1,own,retry)"},
       .title = "Nie udało się naprawić lokalnego stanu folderu",
       .body = "operation is running",
       .urgency = "critical",
       .infos = 1},
      {.name = "no capability",
       .kind = "retry_lifecycle",
       .view =
           [] {
             app::ViewModel v = RepairView();
             // The repository's own flags still permit a retry, so the row shows that the missing
             // capability is enough to stop it without a prompt or a message.
             v.Capabilities.clear();
             return v;
           }()},
  };
  for (const Case& c : cases) RunCase(c);
}

// No row names an expected operation, so a dump load must not start a projected action. A refusal
// by the daemon gives a critical notification without the info dialog that a failed repair also
// shows.
TEST(DumpLoad, OnlyAnOwnedAttachedFolderIsRestoredAndOnlyItsStartIsReported) {
  const auto guest = [] {
    app::ViewModel v = RepairView();
    // The folder remains owned and attached; the role alone must stop the load before the user is
    // asked.
    v.Servers[0].ClientRole = "ro";
    return v;
  };
  const Case cases[] = {
      {.name = "started",
       .kind = "settings:load_dump",
       .prompts = {"confirm.restoreArchive"},
       .requests = {"load_dump(s1,own)"},
       .title = "Odtwarzanie z archiwum rozpoczęte",
       .body = "Projekty",
       .urgency = "normal"},
      {.name = "refused by the user",
       .kind = "settings:load_dump",
       .click = false,
       .prompts = {"confirm.restoreArchive"}},
      {.name = "read-only server", .kind = "settings:load_dump", .view = guest()},
      {.name = "detached while the prompt was open",
       .kind = "settings:load_dump",
       .while_prompted = [](app::ViewModel& v) { v.Repos[0].Attached = false; },
       .prompts = {"confirm.restoreArchive"}},
      {.name = "the daemon refuses",
       .kind = "settings:load_dump",
       .failure = base::Error::New("no archive in the folder"),
       .prompts = {"confirm.restoreArchive"},
       .requests = {"load_dump(s1,own)"},
       .title = "Nie udało się rozpocząć odtwarzania z archiwum",
       .body = "no archive in the folder",
       .urgency = "critical"},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace repair_cases
}  // namespace
}  // namespace tavrel::actions
