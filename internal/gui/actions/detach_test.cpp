// Detach, delete and server detach through the controller's queue: each row
// gives the view, the answers a user clicks and what the ports say, and
// checks the prompts asked, the ports' requests, the projected action and
// the notifications. The loop runs until its queue is closed, so every row
// ends only after its action task has.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/sharing_ports.hpp"
#include "internal/gui/actions/test_fakes.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {
namespace detach_cases {

using testing::Calls;
using testing::FakeNotifier;

// Builds a daemon refusal: a ResponseError carrying code and message key, beneath an outer
// "repo.detach" layer. Recognising REPO-2013 thus has to work through the wrapping and not on the
// outermost error.
base::Error Refusal(std::string code, std::string key) {
  ipcclient::ResponseError re;
  re.body.code = std::move(code);
  re.body.message_key = std::move(key);
  re.body.severity = "ERROR";
  // The text is taken before re is moved away in the next statement; inside one call the order of
  // the two arguments would be unspecified.
  std::string text = re.Text();
  return base::Wrap(base::Error::WithPayload(std::move(re), std::move(text)), "repo.detach");
}

// Answers each confirmation with the next scripted click (refusing once
// the script is spent) and each choice with the scripted option; records
// every request's presentation key, and may change the view as a prompt
// opens, as the daemon may while the user reads.
class ClickingPrompter : public platform::Prompter {
 public:
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& request) override {
    // Recording runs on_prompt, so the view changes before the answer is returned, and the
    // controller's next look after the click sees the change. It also comes before mu_ is taken,
    // so the callback runs without that lock.
    record(request.presentation_key);
    confirms.Add(request);
    std::lock_guard lock(mu_);
    if (clicks_.empty()) return false;
    const bool click = clicks_.front();
    clicks_.pop_front();
    return click;
  }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& request) override {
    infos.Add(request);
    return base::Ok();
  }
  void Script(std::deque<bool> clicks) {
    std::lock_guard lock(mu_);
    clicks_ = std::move(clicks);
  }
  // Called without a lock on the thread that prompts, so it is to be set before the controller
  // runs.
  std::function<void()> on_prompt;
  Calls<std::string> keys;
  Calls<platform::ConfirmRequest> confirms;
  Calls<platform::InfoRequest> infos;

 protected:
  void record(const std::string& key) {
    keys.Add(key);
    if (on_prompt) on_prompt();
  }

 private:
  std::mutex mu_;
  std::deque<bool> clicks_;
};

// Adds the choice to the same object. Config takes one Prompter, so whether a choice can be
// offered depends on whether that object is a ChoicePrompter as well.
class ChoosingPrompter : public ClickingPrompter, public platform::ChoicePrompter {
 public:
  base::Result<platform::ChoiceResult> ChooseOne(const base::Context&,
                                                 const platform::ChoiceRequest& request) override {
    record(request.presentation_key);
    choices.Add(request);
    // An empty option stands for the user closing the choice, which is how the "choice cancelled"
    // row ends without a request.
    return platform::ChoiceResult{.value = choice, .chosen = !choice.empty()};
  }
  std::string choice;
  Calls<platform::ChoiceRequest> choices;
};

// The ports' requests as "call(args)" lines; each answers the next scripted
// failure, else success.
class Ports {
 public:
  // The request is recorded before the outcome is picked, so failed calls appear in sent too. An
  // empty optional in the script is a success that holds its place: {nullopt, error} lets the
  // first call pass and fails the second.
  base::Status Answer(std::string line) {
    sent.Add(std::move(line));
    std::lock_guard lock(mu_);
    if (failures_.empty()) return base::Ok();
    std::optional<base::Error> next = std::move(failures_.front());
    failures_.pop_front();
    if (!next) return base::Ok();
    return base::Fail(*next);
  }
  void Script(std::deque<std::optional<base::Error>> failures) {
    std::lock_guard lock(mu_);
    failures_ = std::move(failures);
  }
  Calls<std::string> sent;

 private:
  std::mutex mu_;
  std::deque<std::optional<base::Error>> failures_;
};

// Offers the basic port alone, without a way to trash the folder. One method serves detach and
// delete, told apart by the flag: true is recorded as "delete(s1,own)", false as "detach(s1,own)".
class PlainDetacher : public RepositoryDetacher {
 public:
  explicit PlainDetacher(Ports& ports) : ports_(ports) {}
  base::Status DetachRepository(const base::Context&, const std::string& server_id, const std::string& repo_id,
                                bool delete_repository) override {
    return ports_.Answer((delete_repository ? "delete(" : "detach(") + server_id + "," + repo_id + ")");
  }

 protected:
  Ports& ports_;
};

// Adds the port that removes the local folder. Its calls go to the same Ports, so they share the
// order and the scripted failures; with the flag set the line reads "trash(s1,own,discard)".
class TrashingDetacher : public PlainDetacher, public LocalFolderDetacher {
 public:
  using PlainDetacher::PlainDetacher;
  base::Status DetachRepositoryDeletingLocal(const base::Context&, const std::string& server_id,
                                             const std::string& repo_id, bool discard_unpublished) override {
    return ports_.Answer("trash(" + server_id + "," + repo_id + (discard_unpublished ? ",discard)" : ")"));
  }
};

class Lifecycle : public ActionLifecycle {
 public:
  void AwaitActionProjection(std::string id) override { log.Add("await " + id); }
  void FinishAction(std::string id) override { log.Add("finish " + id); }
  bool StartAction(app::PendingAction action) override {
    started.Add(action);
    log.Add("start " + action.ID);
    return true;
  }
  Calls<app::PendingAction> started;
  Calls<std::string> log;
};

// An attached repository with write access, from which the cases depart by a few fields. The owner
// matters against the server's RealmID: the same realm may delete the repository, another may not.
app::RepoViewModel Repo(std::string id, std::string owner) {
  app::RepoViewModel r;
  r.ID = std::move(id);
  r.DisplayName = "  ";  // named by its identifier
  r.ServerID = "s1";
  r.OwnerRealmID = std::move(owner);
  r.Attached = true;
  r.Access = "rw";
  r.LocalPath = "/home/u/" + r.ID;
  return r;
}

// The common starting point: connected, the three repository capabilities granted, and one server
// in realm-a. "own" belongs to that realm and "guest" to realm-b, so the two differ in whether
// deletion is offered.
app::ViewModel View() {
  app::ViewModel v;
  v.Connected = true;
  v.Capabilities = {{"repo.detach", true}, {"repo.delete", true}, {"repo.detach_deleted_copy", true}};
  app::ServerViewModel s;
  s.ID = "s1";
  s.RealmID = "realm-a";
  s.CanCreateRepositories = true;
  v.Repos = {Repo("own", "realm-a"), Repo("guest", "realm-b")};
  v.Repos[0].DisplayName = "Projekty";
  // Copied after the rename, so both lists agree at the start. A case that edits v.Repos later
  // leaves this copy as it was.
  s.Repos = v.Repos;
  v.Servers = {s};
  return v;
}

// The orphan: deleted on the server, its copy kept and cleaned.
app::ViewModel OrphanView() {
  app::ViewModel v = View();
  // The three flags go together: no longer attached, gone from the server, local copy still there.
  // Detaching then asks confirm.detachOrphan in place of the folder choice, and deleting asks
  // nothing.
  v.Repos[0].Attached = false;
  v.Repos[0].ServerDeleted = true;
  v.Repos[0].LocalCopyPreserved = true;
  return v;
}

struct Outcome {
  std::vector<std::string> prompts;   // presentation keys, in order
  std::vector<std::string> requests;  // the ports' calls, in order
  std::string pending_kind;           // empty: none registered
  std::vector<std::string> lifecycle;
  std::vector<platform::Notification> told;
  size_t infos = 0;
};

// The defaults describe a detach of "own" from the common view. An expectation a row leaves out is
// empty and is still compared, so "disconnected" demands no prompt, request, notification or
// projected action. Designated initialisers must follow the order of the fields, so moving a field
// means reordering the rows.
struct Case {
  const char* name;
  std::string kind = "detach_repository";
  std::string repo = "own";
  app::ViewModel view = View();
  bool choices = true;  // the prompter offers choices and the detacher the trash
  std::deque<bool> clicks;
  std::string choice;
  std::deque<std::optional<base::Error>> failures;
  // Runs at each prompt, so with two confirmations it is applied twice and should set values
  // outright, not accumulate them.
  std::function<void(app::ViewModel&)> while_prompted;
  std::vector<std::string> prompts;
  std::vector<std::string> requests;
  std::vector<std::pair<std::string, std::string>> told;  // title, urgency
  std::string pending_kind;
  std::vector<std::string> lifecycle;  // "start", "await" or "finish", in order
};

// Runs one intent until the loop and its action task have ended.
Outcome RunDetach(const Case& c, std::function<void(Config&)> adjust = nullptr) {
  // The controller reaches these locals through references, in the ports and the lambdas; they are
  // declared outside its block and so outlive it.
  Ports ports;
  ports.Script(c.failures);
  std::shared_ptr<ClickingPrompter> prompter =
      c.choices ? std::make_shared<ChoosingPrompter>() : std::make_shared<ClickingPrompter>();
  if (auto* chooser = dynamic_cast<ChoosingPrompter*>(prompter.get())) chooser->choice = c.choice;
  prompter->Script(c.clicks);
  std::mutex mu;
  // The run's own copy of the view: prompts change it and the controller reads it, both under mu,
  // while the case stays untouched.
  app::ViewModel view = c.view;
  prompter->on_prompt = [&] {
    std::lock_guard lock(mu);
    if (c.while_prompted) c.while_prompted(view);
  };
  auto notifier = std::make_shared<FakeNotifier>();
  auto lifecycle = std::make_shared<Lifecycle>();
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  Config cfg;
  cfg.Intents = intents;
  cfg.ViewModel = [&] {
    std::lock_guard lock(mu);
    return view;
  };
  cfg.Prompter = prompter;
  cfg.Notifier = notifier;
  cfg.Lifecycle = lifecycle;
  // One flag drives both sides: choices go with the detacher that can trash, plain confirmations
  // with the one that cannot.
  if (c.choices) {
    cfg.RepositoryDetacher = std::make_shared<TrashingDetacher>(ports);
  } else {
    cfg.RepositoryDetacher = std::make_shared<PlainDetacher>(ports);
  }
  if (adjust) adjust(cfg);
  tray::Intent intent;
  intent.Kind = c.kind;
  intent.ServerID = "s1";
  intent.RepoID = c.repo;
  EXPECT_TRUE(intents->Send(std::move(intent)));
  // The intent is already queued when the queue closes, so Run handles it and then returns; left
  // open, Run would keep waiting for more.
  intents->Close();
  {
    Controller controller(std::move(cfg));
    controller.Run(base::Context::Background());
  }
  Outcome out{.prompts = prompter->keys.Items(),
              .requests = ports.sent.Items(),
              .pending_kind = {},
              .lifecycle = {},
              .told = notifier->told.Items(),
              .infos = prompter->infos.Size()};
  if (lifecycle->started.Size() > 0) out.pending_kind = lifecycle->started.Items()[0].Kind;
  // "await " and an identifier becomes "await"; the identifier itself is not part of the
  // expectation.
  for (const std::string& line : lifecycle->log.Items()) out.lifecycle.push_back(line.substr(0, line.find(' ')));
  return out;
}

// Compares whole lists, so an extra prompt, a repeated request or a changed order fails the row.
// The trace names the row in the message.
void Check(const Case& c, const Outcome& got) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.prompts, c.prompts);
  EXPECT_EQ(got.requests, c.requests);
  EXPECT_EQ(got.pending_kind, c.pending_kind);
  EXPECT_EQ(got.lifecycle, c.lifecycle);
  std::vector<std::pair<std::string, std::string>> told;
  for (const platform::Notification& n : got.told) told.emplace_back(n.title, n.urgency);
  EXPECT_EQ(told, c.told);
  // A failure is a notification alone, never an information prompt.
  EXPECT_EQ(got.infos, 0u);
}

TEST(RepositoryDetach, PromptsRequestsAndWordsFollowTheModeAndTheView) {
  // A projected action that succeeds is started and then awaited in the view; one that fails or is
  // given up after a request is started and then finished.
  const std::vector<std::string> done = {"start", "await"};
  const std::vector<std::string> undone = {"start", "finish"};
  // The row with discarded changes shows the longest road: the choice "delete" sends
  // trash(s1,own), the script answers REPO-2013, the click true confirms
  // confirm.detachUnpublished, and trash(s1,own,discard) finds the script spent and succeeds. With
  // REPO-2001 the same first call gives the critical notification and no second prompt.
  const Case cases[] = {
      {.name = "kept folder, chosen from two options",
       .clicks = {},
       .choice = "keep",
       .prompts = {"select.detachFolder"},
       .requests = {"detach(s1,own)"},
       .told = {{"Folder odłączony od Tavrel", "normal"}},
       .pending_kind = "detach_repository",
       .lifecycle = done},
      {.name = "no choice to offer: the plain confirmation, the folder kept",
       .choices = false,
       .clicks = {true},
       .prompts = {"confirm.detachFolder"},
       .requests = {"detach(s1,own)"},
       .told = {{"Folder odłączony od Tavrel", "normal"}},
       .pending_kind = "detach_repository",
       .lifecycle = done},
      {.name = "folder to the trash",
       .choice = "delete",
       .prompts = {"select.detachFolder"},
       .requests = {"trash(s1,own)"},
       .told = {{"Folder odłączony od Tavrel i przeniesiony do Kosza", "normal"}},
       .pending_kind = "detach_repository",
       .lifecycle = done},
      {.name = "unpublished changes discarded on a second click",
       .clicks = {true},
       .choice = "delete",
       .failures = {Refusal("REPO-2013", "repo.detach_unpublished_changes")},
       .prompts = {"select.detachFolder", "confirm.detachUnpublished"},
       .requests = {"trash(s1,own)", "trash(s1,own,discard)"},
       .told = {{"Folder odłączony od Tavrel i przeniesiony do Kosza", "normal"}},
       .pending_kind = "detach_repository",
       .lifecycle = done},
      {.name = "unpublished changes kept: nothing shown, the projection finished",
       .clicks = {false},
       .choice = "delete",
       .failures = {Refusal("REPO-2013", "repo.detach_unpublished_changes")},
       .prompts = {"select.detachFolder", "confirm.detachUnpublished"},
       .requests = {"trash(s1,own)"},
       .pending_kind = "detach_repository",
       .lifecycle = undone},
      {.name = "another refusal of the trash is the failure notification",
       .choice = "delete",
       .failures = {Refusal("REPO-2001", "repo.busy")},
       .prompts = {"select.detachFolder"},
       .requests = {"trash(s1,own)"},
       .told = {{"Działanie wymaga dokończenia", "critical"}},
       .pending_kind = "detach_repository",
       .lifecycle = undone},
      {.name = "choice cancelled", .choice = "", .prompts = {"select.detachFolder"}},
      {.name = "detach failed",
       .choice = "keep",
       .failures = {base::Error::New("daemon went away")},
       .prompts = {"select.detachFolder"},
       .requests = {"detach(s1,own)"},
       .told = {{"Działanie wymaga dokończenia", "critical"}},
       .pending_kind = "detach_repository",
       .lifecycle = undone},
      {.name = "delete after both confirmations",
       .kind = "delete_repository",
       .clicks = {true, true},
       .prompts = {"confirm.deleteAttached", "confirm.deleteFinal"},
       .requests = {"delete(s1,own)"},
       .told = {{"Repozytorium trwale odłączone", "normal"}},
       .pending_kind = "delete_repository",
       .lifecycle = done},
      {.name = "delete refused at the final confirmation",
       .kind = "delete_repository",
       .clicks = {true, false},
       .prompts = {"confirm.deleteAttached", "confirm.deleteFinal"}},
      {.name = "delete of a repository another realm owns", .kind = "delete_repository", .repo = "guest"},
      {.name = "delete of the orphan", .kind = "delete_repository", .view = OrphanView(), .clicks = {true, true}},
      {.name = "orphan detach",
       .view = OrphanView(),
       .clicks = {true},
       .prompts = {"confirm.detachOrphan"},
       .requests = {"detach(s1,own)"},
       .told = {{"Folder odłączony od Tavrel", "normal"}},
       .pending_kind = "detach_repository",
       .lifecycle = done},
      {.name = "attachment required",
       .view =
           [] {
             app::ViewModel v = View();
             // The policy alone closes the road: the repository is attached and the choice "keep"
             // is ready, yet no prompt opens.
             v.Repos[0].AttachmentPolicy = "required";
             return v;
           }(),
       .choice = "keep"},
      {.name = "disconnected",
       .view =
           [] {
             app::ViewModel v = View();
             v.Connected = false;
             return v;
           }(),
       .choice = "keep"},
      {.name = "folder moved while the prompt was open",
       .choice = "keep",
       .while_prompted = [](app::ViewModel& v) { v.Repos[0].LocalPath = "/home/u/elsewhere"; },
       .prompts = {"select.detachFolder"}},
      {.name = "server deleted the repository while the delete was confirmed",
       .kind = "delete_repository",
       .clicks = {true, true},
       .while_prompted =
           [](app::ViewModel& v) {
             // This runs at the first confirmation already, yet the second is still asked: the
             // view is looked at again after the last answer, and the delete is then dropped
             // without a request or a notification. The row with the moved folder holds the detach
             // to the same rule: the path asked about must still be the path.
             v.Repos[0].ServerDeleted = true;
             v.Repos[0].LocalCopyPreserved = true;
           },
       .prompts = {"confirm.deleteAttached", "confirm.deleteFinal"}},
  };
  for (const Case& c : cases) Check(c, RunDetach(c));
}

// Runs the controller by hand, not through RunDetach, because it needs the full confirmation
// requests and a Config without Lifecycle.
TEST(RepositoryDetach, PromptTextsNameTheFolderAndTheSuccessNamesItByItsIdentifierWhenBlank) {
  Case c{.name = "delete", .kind = "delete_repository", .repo = "own", .clicks = {true, true}};
  // A space and a tab count as blank, so the prompts and the notification fall back to the
  // identifier "own".
  c.view.Repos[0].DisplayName = " \t";
  std::vector<platform::ConfirmRequest> asked;
  Ports ports;
  auto prompter = std::make_shared<ClickingPrompter>();
  prompter->Script({true, true});
  auto notifier = std::make_shared<FakeNotifier>();
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  Config cfg;
  cfg.Intents = intents;
  cfg.ViewModel = [view = c.view] { return view; };
  cfg.Prompter = prompter;
  cfg.Notifier = notifier;
  cfg.RepositoryDetacher = std::make_shared<PlainDetacher>(ports);
  std::vector<std::string> refreshes;
  cfg.Refresh = [&] { refreshes.emplace_back("refresh"); };
  tray::Intent intent;
  intent.Kind = "delete_repository";
  intent.ServerID = "s1";
  intent.RepoID = "own";
  ASSERT_TRUE(intents->Send(std::move(intent)));
  intents->Close();
  {
    Controller controller(std::move(cfg));
    controller.Run(base::Context::Background());
  }
  asked = prompter->confirms.Items();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Usuń repozytorium");
  EXPECT_EQ(asked[0].text,
            "own\n\nRepozytorium zostanie usunięte z serwera, a folder lokalny odłączony. Dane lokalne w "
            "/home/u/own pozostaną, ale synchronizacja i historia serwerowa przestaną być dostępne.");
  EXPECT_EQ(asked[0].presentation_args, (platform::StringMap{{"name", "own"}, {"path", "/home/u/own"}}));
  EXPECT_EQ(asked[0].confirm_text, "Przejdź dalej");
  EXPECT_EQ(asked[1].title, "Ostateczne potwierdzenie");
  EXPECT_TRUE(asked[1].text.ends_with("trwale usunąć repozytorium „own”?")) << asked[1].text;
  EXPECT_EQ(asked[1].confirm_text, "Usuń repozytorium");
  EXPECT_EQ(asked[1].cancel_text, "Nie usuwaj");
  ASSERT_EQ(notifier->told.Size(), 1u);
  const platform::Notification told = notifier->told.Items()[0];
  EXPECT_EQ(told.id, "repository-detach.own");
  EXPECT_EQ(told.group, "repository-detach.own");
  EXPECT_EQ(told.body, "own");
  // Without a presentation runner the success asks for a refresh.
  EXPECT_EQ(refreshes.size(), 1u);
}

// Server detach: the detach and, when it fails, the forced drop.

class ServerPorts : public ServerDetacher, public ServerForceDropper {
 public:
  // Both calls draw on one script and one list, so {unreachable, error} fails first the detach and
  // then the drop, and {unreachable} lets the drop succeed.
  explicit ServerPorts(Ports& ports) : ports_(ports) {}
  base::Status DetachServer(const base::Context&, const std::string& server_id) override {
    return ports_.Answer("server.detach(" + server_id + ")");
  }
  base::Status ForceDropServer(const base::Context&, const std::string& server_id) override {
    return ports_.Answer("server.force_drop(" + server_id + ")");
  }

 private:
  Ports& ports_;
};

// The detach without ServerForceDropper: a row uses it to show that a granted capability is not
// enough when the port itself cannot drop.
class DetachOnly : public ServerDetacher {
 public:
  explicit DetachOnly(Ports& ports) : ports_(ports) {}
  base::Status DetachServer(const base::Context&, const std::string& server_id) override {
    return ports_.Answer("server.detach(" + server_id + ")");
  }

 private:
  Ports& ports_;
};

// Counts the closing callbacks as well as the items shown. The callback holds this, so the
// presenter must live until the last one has been called.
class RecordingProgress : public platform::ProgressPresenter {
 public:
  base::Result<platform::CloseProgress> ShowProgress(const base::Context&,
                                                     const platform::ProgressRequest& request) override {
    shown.Add(request);
    return platform::CloseProgress([this] { closed.Add(true); });
  }
  Calls<platform::ProgressRequest> shown;
  Calls<bool> closed;
};

TEST(ServerDetach, ADetachThatFailsOffersTheForcedDropWhenTheDaemonCanDoIt) {
  const base::Error unreachable = base::Error::New("server unreachable");
  // The forced drop is offered here when three things hold: the detach failed, the daemon
  // advertises server.force_drop and the port implements it. The defaults grant the last two, and
  // one row takes away each. A row's first failure goes to the detach and the second to the drop.
  const struct {
    const char* name;
    bool force_drop_advertised = true;
    bool dropper = true;
    std::deque<bool> clicks;
    std::deque<std::optional<base::Error>> failures;
    std::vector<std::string> prompts;
    std::vector<std::string> requests;
    std::vector<std::string> progress;
    std::vector<std::string> told;  // titles
    // A failed server detach or drop is told twice, by notification and by an information prompt,
    // unlike a repository detach, which has the notification alone. Declining the offered drop
    // shows neither.
    size_t infos = 0;
    // Counts one when the server is gone, detached or dropped, and zero otherwise.
    size_t refreshes = 0;
  } cases[] = {
      {.name = "confirmed at once",
       .clicks = {true},
       .prompts = {"dialog.detachServer"},
       .requests = {"server.detach(s1)"},
       .progress = {"progress.detachServer"},
       .told = {"Serwer odłączony od Tavrel"},
       .refreshes = 1},
      {.name = "refused", .clicks = {false}, .prompts = {"dialog.detachServer"}},
      {.name = "unreachable, forced drop confirmed",
       .clicks = {true, true},
       .failures = {unreachable},
       .prompts = {"dialog.detachServer", "dialog.forceDropServer"},
       .requests = {"server.detach(s1)", "server.force_drop(s1)"},
       .progress = {"progress.detachServer", "progress.forceDropServer"},
       .told = {"Serwer usunięty z tego komputera"},
       .refreshes = 1},
      {.name = "unreachable, forced drop refused",
       .clicks = {true, false},
       .failures = {unreachable},
       .prompts = {"dialog.detachServer", "dialog.forceDropServer"},
       .requests = {"server.detach(s1)"},
       .progress = {"progress.detachServer"}},
      {.name = "unreachable, forced drop failed",
       .clicks = {true, true},
       .failures = {unreachable, base::Error::New("profile busy")},
       .prompts = {"dialog.detachServer", "dialog.forceDropServer"},
       .requests = {"server.detach(s1)", "server.force_drop(s1)"},
       .progress = {"progress.detachServer", "progress.forceDropServer"},
       .told = {"Nie udało się usunąć serwera z tego komputera"},
       .infos = 1},
      {.name = "unreachable, the daemon cannot force a drop",
       .force_drop_advertised = false,
       .clicks = {true, true},
       .failures = {unreachable},
       .prompts = {"dialog.detachServer"},
       .requests = {"server.detach(s1)"},
       .progress = {"progress.detachServer"},
       .told = {"Nie udało się odłączyć serwera"},
       .infos = 1},
      {.name = "unreachable, the port cannot force a drop",
       .dropper = false,
       .clicks = {true, true},
       .failures = {unreachable},
       .prompts = {"dialog.detachServer"},
       .requests = {"server.detach(s1)"},
       .progress = {"progress.detachServer"},
       .told = {"Nie udało się odłączyć serwera"},
       .infos = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ports ports;
    ports.Script(c.failures);
    auto prompter = std::make_shared<ClickingPrompter>();
    prompter->Script(c.clicks);
    auto notifier = std::make_shared<FakeNotifier>();
    auto progress = std::make_shared<RecordingProgress>();
    auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
    app::ViewModel view;
    view.Connected = true;
    view.Capabilities = {{"server.detach", true}, {"server.force_drop", c.force_drop_advertised}};
    app::ServerViewModel server;
    server.ID = "s1";
    server.DisplayName = " ";  // named by its identifier
    view.Servers = {server};
    size_t refreshes = 0;
    Config cfg;
    cfg.Intents = intents;
    cfg.ViewModel = [view] { return view; };
    cfg.Prompter = prompter;
    cfg.Notifier = notifier;
    cfg.Progress = progress;
    cfg.Refresh = [&refreshes] { ++refreshes; };
    if (c.dropper) {
      cfg.ServerDetacher = std::make_shared<ServerPorts>(ports);
    } else {
      cfg.ServerDetacher = std::make_shared<DetachOnly>(ports);
    }
    tray::Intent intent;
    intent.Kind = "detach_server";
    intent.ServerID = "s1";
    ASSERT_TRUE(intents->Send(std::move(intent)));
    intents->Close();
    {
      Controller controller(std::move(cfg));
      controller.Run(base::Context::Background());
    }
    EXPECT_EQ(prompter->keys.Items(), c.prompts);
    EXPECT_EQ(ports.sent.Items(), c.requests);
    std::vector<std::string> shown;
    for (const platform::ProgressRequest& p : progress->shown.Items()) {
      shown.push_back(p.presentation_key);
      EXPECT_EQ(p.presentation_args, (platform::StringMap{{"name", "s1"}}));
      EXPECT_TRUE(p.text.starts_with("„s1” — ")) << p.text;
    }
    EXPECT_EQ(shown, c.progress);
    // Progress must close on failure as well as on success: with a failed detach followed by a
    // drop, two are shown and two closed.
    EXPECT_EQ(progress->closed.Size(), shown.size()) << "every progress item is closed";
    std::vector<std::string> titles;
    for (const platform::Notification& n : notifier->told.Items()) {
      titles.push_back(n.title);
      EXPECT_EQ(n.group, "server-detach.s1");
    }
    EXPECT_EQ(titles, c.told);
    EXPECT_EQ(prompter->infos.Size(), c.infos);
    EXPECT_EQ(refreshes, c.refreshes);
    const std::vector<platform::ConfirmRequest> asked = prompter->confirms.Items();
    // Two confirmations mean that the drop was offered. It must carry the reason of the failed
    // detach, both as an argument and at the head of the text.
    if (asked.size() == 2) {
      EXPECT_EQ(asked[1].presentation_args, (platform::StringMap{{"reason", "server unreachable"}}));
      EXPECT_TRUE(asked[1].text.starts_with("Powód: server unreachable\n\n")) << asked[1].text;
    }
  }
}

TEST(ServerDetach, EndingTheControllerWhileTheDetachWaitsReportsNothingAndOffersNothing) {
  // A port whose detach hangs until its context ends. It implements the forced drop too, so that
  // the drop is withheld because of the cancellation and not for lack of a port.
  struct Waiting : ServerDetacher, ServerForceDropper {
    base::Status DetachServer(const base::Context& ctx, const std::string&) override {
      entered.Add(true);
      // Answers only when the request is cancelled, as a silent server's does.
      base::Signal never = base::Signal::Never();
      // The signal never fires, so Wait is expected to come back with the context's error. That
      // error is passed on as the detach's result; the other branch would show an unexpected wake.
      base::Result<size_t> woke = base::Wait(ctx, {&never});
      if (woke) return base::Fail(base::Error::New("woken without an end"));
      return base::Fail(woke.error());
    }
    base::Status ForceDropServer(const base::Context&, const std::string&) override {
      drops.Add(true);
      return base::Ok();
    }
    Calls<bool> entered;
    Calls<bool> drops;
  };
  auto port = std::make_shared<Waiting>();
  auto prompter = std::make_shared<ClickingPrompter>();
  // Both answers agree, so a forced drop offered by mistake would be confirmed and land in drops.
  prompter->Script({true, true});
  auto notifier = std::make_shared<FakeNotifier>();
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  app::ViewModel view;
  view.Connected = true;
  view.Capabilities = {{"server.detach", true}, {"server.force_drop", true}};
  Config cfg;
  cfg.Intents = intents;
  cfg.ViewModel = [view] { return view; };
  cfg.Prompter = prompter;
  cfg.Notifier = notifier;
  cfg.ServerDetacher = port;
  tray::Intent intent;
  intent.Kind = "detach_server";
  intent.ServerID = "s1";
  // The queue is left open here: the loop is to end by cancellation, not by running out of
  // intents.
  ASSERT_TRUE(intents->Send(std::move(intent)));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Controller controller(std::move(cfg));
  runtime::Lifetime life;
  runtime::Go(runtime::WithLifetime(ctx, &life), "action loop", [&controller, ctx] { controller.Run(ctx); });
  // Cancelling before the detach has been entered would end the loop earlier, and the checks below
  // would not concern a waiting request.
  ASSERT_TRUE(port->entered.WaitFor(1));
  cancel();
  life.Wait();
  // The one prompt is the detach's own; the cancelled request is neither followed by an offered
  // drop nor reported as a failure.
  EXPECT_EQ(prompter->keys.Items(), std::vector<std::string>{"dialog.detachServer"});
  EXPECT_EQ(port->drops.Size(), 0u);
  EXPECT_EQ(notifier->told.Size(), 0u);
  EXPECT_EQ(prompter->infos.Size(), 0u);
}

}  // namespace detach_cases
}  // namespace
}  // namespace tavrel::actions
