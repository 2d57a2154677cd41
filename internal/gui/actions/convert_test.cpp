// Explorer detach, working-copy conversion, the Explorer shortcut and
// anchor repair through the controller's queue and the real adapters,
// against a daemon stand-in that answers each command from a script (the
// real daemon serves no conversion and reports no damage on demand). Each
// row gives the view, the clicks and the daemon's answers, and checks what
// the user was shown and what the daemon was asked, in order. The loop runs
// until its queue is closed, so a row ends only after every action task.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/folders.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {
namespace convert_cases {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using testing::Calls;
using testing::Replace;
using testing::WaitUntil;

// Clicks the scripted answers in order on every confirmation (declining
// once they are spent) and logs every window and notice the action shows.
class Clicks : public platform::Prompter, public platform::Notifier {
 public:
  // Logs the window before the hook runs and reads the click after it, so a view changed by
  // `on_confirm` is already in place when the action gets its answer. With no clicks left it
  // returns false, so a prompt a row did not foresee is declined and still shows up as an extra
  // line in the log.
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& r) override {
    log.Add(
        base::Sprintf("confirm %s|%s|%s|%s|%s", r.presentation_key, r.title, r.text, r.confirm_text, r.cancel_text));
    // Runs with `mu_` free: the hook is a row's own code and may edit the rig's view, and holding
    // the clicks' lock across it would tie two mutexes together for no gain.
    if (on_confirm) on_confirm();
    std::lock_guard lock(mu_);
    if (clicks_.empty()) return false;
    const bool click = clicks_.front();
    clicks_.pop_front();
    return click;
  }
  // No row here types text, so a text prompt is answered as cancelled and leaves no line in the
  // log.
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  // Each argument becomes `key=value;` in the container's own order. An info without arguments
  // therefore ends in a bare `|`, which the expected lines for conversions spell out.
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& r) override {
    std::string args;
    for (const auto& [k, v] : r.presentation_args) args += k + "=" + v + ";";
    log.Add(base::Sprintf("info %s|%s|%s|%s", r.presentation_key, r.title, r.text, args));
    return base::Ok();
  }
  base::Status Notify(const base::Context&, const platform::Notification& n) override {
    log.Add(base::Sprintf("notice %s|%s|%s|%s|%s", n.id, n.group, n.title, n.body, n.urgency));
    return base::Ok();
  }
  // Replaces the queue instead of adding to it, so clicks left over from an earlier script cannot
  // answer a later prompt.
  void Script(std::deque<bool> clicks) {
    std::lock_guard lock(mu_);
    clicks_ = std::move(clicks);
  }
  // Called as each confirmation opens, as the daemon may change the view
  // while the user reads.
  std::function<void()> on_confirm;
  // Prompts, infos and notices share this one log, which is what lets a row check their order
  // across kinds as well as their texts.
  Calls<std::string> log;

 private:
  std::mutex mu_;
  std::deque<bool> clicks_;
};

// Answers once with the action the user picks in the settings dialog.
class Dialog : public platform::SettingsBrowser {
 public:
  explicit Dialog(platform::SettingsDialogResult answer) : answer_(std::move(answer)) {}
  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context&,
                                                            const platform::SettingsDialogRequest&) override {
    // The exchange leaves a default result behind, so a second opening of the dialog gets an empty
    // action and cannot start the row's action again.
    return std::exchange(answer_, {});
  }

 private:
  platform::SettingsDialogResult answer_;
};

// The elevated repair command's outcomes, one per call, logged.
class Repairer : public AnchorRepairer {
 public:
  explicit Repairer(std::deque<std::pair<AnchorRepairOutcome, std::optional<base::Error>>> outcomes)
      : outcomes_(std::move(outcomes)) {}
  // Takes the next outcome from the front. The call is logged before the hook runs, so a hook that
  // counts the log sees the current repair included: during the first call the size is already 1.
  std::pair<AnchorRepairOutcome, std::optional<base::Error>> RepairAnchor(const base::Context&, const std::string& root,
                                                                          bool reattach_only) override {
    log.Add("repair " + root + (reattach_only ? " --reattach" : ""));
    // Called before the outcome is returned, so the damage can be gone from the view by the time
    // the action learns that the repair succeeded.
    if (on_repair) on_repair();
    std::lock_guard lock(mu_);
    // A call past the end of the script fails with an error of its own. The action then shows that
    // error to the user, so the row fails with a readable cause instead of reading an empty queue.
    if (outcomes_.empty()) return {AnchorRepairOutcome::kFailed, base::Error::New("no outcome scripted")};
    auto next = outcomes_.front();
    outcomes_.pop_front();
    return next;
  }
  std::function<void()> on_repair;
  Calls<std::string> log;

 private:
  std::mutex mu_;
  std::deque<std::pair<AnchorRepairOutcome, std::optional<base::Error>>> outcomes_;
};

// Records the progress calls of the actions in one log, so that starts and finishes can be
// compared as a sequence. `StartAction` returns true, so an action is not turned away here.
class Lifecycle : public ActionLifecycle {
 public:
  void AwaitActionProjection(std::string id) override { log.Add("await " + id); }
  void FinishAction(std::string id) override { log.Add("finish " + id); }
  bool StartAction(app::PendingAction action) override {
    log.Add("start " + action.ID + "|" + action.Label);
    return true;
  }
  Calls<std::string> log;
};

// A row's world: the daemon's scripted answers by command ("refuse" is the
// daemon's coded refusal, "silent" no answer at all), the folder of the
// repository "r1" (made in the row's temporary folder) and the view.
struct World {
  // Each command has its own queue, used up from the front; the order between different commands
  // is not scripted. Other strings than the coded words are sent as the payload of a successful
  // answer, with `{dir}` filled in.
  std::map<std::string, std::deque<std::string>> answers;
  // Applied on top of the rig's default view, so a row states only what differs from a connected
  // daemon with one attached, active repository.
  std::function<void(app::ViewModel&, const std::string& dir)> view;
};

// The view with each server's own list of its repositories, as the
// daemon's view holds both.
app::ViewModel Listed(app::ViewModel v) {
  // Rebuilds each server's list from the flat one, matching on `ServerID`. Rows can thus edit
  // `Repos` alone and both lists stay in agreement; anything already in a server's own list is
  // dropped.
  for (app::ServerViewModel& s : v.Servers) {
    s.Repos.clear();
    for (const app::RepoViewModel& r : v.Repos) {
      if (r.ServerID == s.ID) s.Repos.push_back(r);
    }
  }
  return v;
}

// Joins the real controller and client to the scripted user, clock and daemon for one row. Set the
// repairer, clicks and hooks before `Run`, then read `Shown`, `Sent`, `Projected` and `Waited`
// once it has returned. A fresh rig per row keeps logs and answers from leaking into the next.
class Rig {
 public:
  // Members are built in the order of their declaration, whatever this list says. The daemon's
  // handler reaches `answers_`, `mu_` and `sent_` through `this`, which is why these are declared
  // ahead of `daemon_`.
  explicit Rig(World world)
      : answers_(std::move(world.answers)),
        daemon_(tmp_.path() / "d.sock",
                ::tavrel::testing::standin::Answer([this](const cv1::Request& q) { return answer(q); })) {
    // Made before the row's view function runs, because a row may build on it: one makes a
    // symbolic link that points at this folder.
    fs::create_directories(dir_ + "/Projekt");
    view_.Connected = true;
    app::ServerViewModel server;
    server.ID = "s1";
    server.ClientRole = "rw";
    view_.Servers = {server};
    app::RepoViewModel r;
    r.ID = "r1";
    r.ServerID = "s1";
    r.DisplayName = "Projekt";
    r.Attached = true;
    r.Access = "rw";
    r.State = "active";
    r.LocalPath = dir_ + "/Projekt";
    view_.Repos = {r};
    // Runs last so that a row can override every default above. `mu_` is not needed yet, since no
    // controller runs before `Run` starts one.
    if (world.view) world.view(view_, dir_);
    client_ = std::make_unique<adapters::RepositoryContractClient>(ipcclient::Client{
        .socket_path = tmp_.path() / "d.sock", .timeout = std::chrono::seconds(30), .client_id = "tavrel-gui"});
    // Needs `client_` to exist, as the adapter is built on it. Conversion, shortcut and detach
    // requests all end up at the same socket and so in the same `sent_` log.
    relocate_ = std::make_shared<adapters::RepositoryRelocateAdapter>(*client_);
  }
  const std::string& dir() const { return dir_; }
  Clicks& clicks() { return *clicks_; }
  Repairer* repairer() { return repairer_.get(); }
  // Has to come before `Run`, which copies the pointer into the controller's configuration; a
  // repairer set afterwards would not be used.
  void SetRepairer(std::shared_ptr<Repairer> r) { repairer_ = std::move(r); }
  // Changes the view under the lock that the controller's view callback takes, so hooks can call
  // it from an action's thread while the loop is reading. The edit itself must not call back into
  // the rig's locked methods, because the mutex is not recursive.
  void EditView(const std::function<void(app::ViewModel&)>& edit) {
    std::lock_guard lock(mu_);
    edit(view_);
  }

  // Queues the intents and runs the loop until it is idle (nothing queued,
  // no action task), moving the clock while an action waits on it.
  void Run(const std::vector<tray::Intent>& intents, platform::SettingsDialogResult settings = {}) {
    Config cfg;
    cfg.Intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
    // Hands out a new copy on each call. An action that asks again after its prompt therefore sees
    // edits made meanwhile, while the copy it took earlier stays as the user saw it. The rows that
    // change the view during a prompt rely on this.
    cfg.ViewModel = [this] {
      std::lock_guard lock(mu_);
      return Listed(view_);
    };
    // The same object serves as prompter and notifier, so windows and notices land in one log in
    // the order they were shown.
    cfg.Prompter = clicks_;
    cfg.Notifier = clicks_;
    cfg.Lifecycle = lifecycle_;
    cfg.SettingsBrowser = std::make_shared<Dialog>(std::move(settings));
    cfg.RepositoryDetacher = std::make_shared<adapters::RepositoryDetachAdapter>(*client_);
    adapters::InstallRelocator(cfg, relocate_);
    // Stays null unless the row set a repairer.
    cfg.AnchorRepairer = repairer_;
    cfg.Refresh = [this] { refreshes.Add(true); };
    // Time passes for the actions only when the loop below advances this clock, so long waits cost
    // no real time and their length can be measured exactly.
    cfg.Clock = clock_;
    // Kept aside because `cfg` is moved into the controller on the next line, while the intents
    // are sent only after the loop has started.
    std::shared_ptr<IntentQueue> queue = cfg.Intents;
    Controller controller(std::move(cfg));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    runtime::Lifetime life;
    // The lambda holds its own copy of the context but refers to the controller on this stack
    // frame. `life` counts the loop, and through the context it lets the end of this function wait
    // for it.
    runtime::Go(runtime::WithLifetime(ctx, &life), "action loop", [&, ctx = ctx] { controller.Run(ctx); });
    // A refused send would mean that the row's click never reached the controller, and the later
    // comparisons would then fail for the wrong reason.
    for (const tray::Intent& i : intents) EXPECT_TRUE(queue->Send(i));
    // The loop answers between intents, so idle means every action ended.
    const auto until = std::chrono::steady_clock::now() + testing::kFailureBound;
    while (!controller.PauseIfIdle(ctx)) {
      // Measured on the real clock, as the fake one would never run out by itself. After the
      // failure the loop is still cancelled and waited for, so a hanging action is reported before
      // the shutdown.
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the actions did not end";
        break;
      }
      // Moves time only while something waits on it, in quarter seconds. A wait of 90 seconds
      // takes 360 such steps, and a row whose actions set no timer ends with the clock where it
      // began.
      if (clock_->PendingTimers() > 0) clock_->Advance(std::chrono::milliseconds(250));
      std::this_thread::yield();
    }
    // Cancel has to precede the wait, since the loop runs until its context ends. The wait in turn
    // has to precede the return, since the loop still uses the controller and the contexts
    // declared above.
    cancel();
    life.Wait();
  }
  // The temporary folder differs from run to run, so it is written back to `{dir}` and the
  // expected lines can be constants.
  std::vector<std::string> Shown() const { return strip(clicks_->log.Items()); }
  // Holds each request the daemon received, refused ones included, as the command, a space and the
  // payload with `{dir}` in place of the folder.
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Projected() const { return lifecycle_->log.Items(); }
  // Seconds the actions waited on the clock.
  int64_t Waited() const { return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - start_).count(); }
  Calls<bool> refreshes;

 private:
  std::vector<std::string> strip(std::vector<std::string> lines) const {
    for (std::string& line : lines) line = Replace(line, dir_, "{dir}");
    return lines;
  }
  std::string answer(const cv1::Request& q) {
    std::lock_guard lock(mu_);
    sent_.push_back(q.command + " " + Replace(q.payload, dir_, "{dir}"));
    // Indexing creates an empty queue for a command the row did not script. Such a request, like
    // one past the end of its script, gets a success line built from an empty string, and it is
    // still in `sent_` for the row to notice.
    std::deque<std::string>& queued = answers_[q.command];
    std::string next = queued.empty() ? std::string() : queued.front();
    if (!queued.empty()) queued.pop_front();
    if (next == "refuse") {
      // The code, message key and detail given here are the three parts that appear again in
      // `kRefusedBody`; change them together.
      return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, {.code = "REPO-2001",
                                                                   .severity = "ERROR",
                                                                   .hint = {},
                                                                   .message_key = "repo.create_failed",
                                                                   .details = {{"detail", "busy"}}})) +
             "\n";
    }
    // Puts the real folder back in, the reverse of what the log does. A scripted receipt can then
    // name `{dir}/Projekt` and still match the path the action sent or showed.
    return ::tavrel::testing::standin::OkLine(q, Replace(next, "{dir}", dir_));
  }

  ::tavrel::testing::TempDir tmp_;
  // Resolved once, so that a temporary path that itself runs through a link does not differ from
  // the same path after resolution. It must be declared after `tmp_`, from which it is computed.
  const std::string dir_ = fs::canonical(tmp_.path()).string();
  std::map<std::string, std::deque<std::string>> answers_;
  mutable std::mutex mu_;
  app::ViewModel view_;
  std::vector<std::string> sent_;
  ::tavrel::testing::standin::ScriptedDaemon daemon_;
  // Declared after `daemon_` and so destroyed before it: the client is gone by the time the
  // daemon's socket is taken down.
  std::unique_ptr<adapters::RepositoryContractClient> client_;
  std::shared_ptr<adapters::RepositoryRelocateAdapter> relocate_;
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  std::shared_ptr<Repairer> repairer_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Must follow `clock_`, whose first reading it keeps as the zero point for `Waited`.
  const base::Clock::TimePoint start_ = clock_->Now();
};

// The daemon's refusal as the action words it without a catalogue.
constexpr std::string_view kRefusedBody = "[REPO-2001 repo.create_failed]\n\nbusy";

// Explorer knows only a path, so the intent carries no server or repository. The controller has to
// find the repository in the view by that path, which is what the detach rows are about.
tray::Intent ExplorerDetach(std::string path) {
  tray::Intent i;
  i.Kind = "explorer_detach";
  i.Path = std::move(path);
  return i;
}

// The intent only opens the dialog; the action that then runs is the one the `Dialog` returns. The
// server is fixed because the rig's view has just `s1`.
tray::Intent SettingsOf(std::string repo) {
  tray::Intent i;
  i.Kind = "settings";
  i.ServerID = "s1";
  i.RepoID = std::move(repo);
  return i;
}

// Names the repository directly and opens no dialog, so the first window of a repair is its own
// confirmation.
tray::Intent RepairAnchor(std::string server, std::string repo) {
  tray::Intent i;
  i.Kind = "repair_anchor";
  i.ServerID = std::move(server);
  i.RepoID = std::move(repo);
  return i;
}

// Adds capabilities and leaves those already present, so view functions can be stacked. A row that
// needs one withdrawn erases it or clears the map.
void Advertise(app::ViewModel& v, std::initializer_list<std::string> caps) {
  for (const std::string& c : caps) v.Capabilities[c] = true;
}

// A reference into the vector: growing `Repos` can move the elements and leave it dangling, so
// copy what is needed before a `push_back`.
app::RepoViewModel& R1(app::ViewModel& v) { return v.Repos.front(); }

// Explorer detach.

constexpr std::string_view kDetachConfirm =
    "confirm explorer.detach|Odłącz folder od Tavrel|Projekt\n{dir}/Projekt\n\nSynchronizacja zostanie zatrzymana. "
    "Wszystkie pliki pozostaną na dysku, także nieopublikowane zmiany. Repozytorium i historia na serwerze pozostaną "
    "bez zmian. Usunięte zostaną tylko lokalne metadane .svn i .tavrel oraz ikona Tavrel.|Odłącz folder|Anuluj";
// Notice id and group are the same string and contain the repository's id. In every detach row
// that succeeds this is the last thing shown.
constexpr std::string_view kDetached =
    "notice repository-detach.r1|repository-detach.r1|Folder odłączony od Tavrel|"
    "Projekt|normal";
constexpr std::string_view kUnavailableText =
    "Wybierz zwykły folder do dodania albo dokładny korzeń podłączonego folderu do odłączenia. Punkty zaczepienia "
    "obsługuj w Tavrel. Aplikacja musi mieć aktualny stan demona i odpowiednie uprawnienia.";
// The request names the repository by its ids and carries no path, so it is the same whether
// Explorer gave the plain folder, a redundant separator or a link.
constexpr std::string_view kDetachRequest = R"(repo.detach {"server_id":"s1","repo_id":"r1"})";

// The refusal repeats the path just as Explorer gave it, not a cleaned or resolved form, both in
// the text and in the arguments. The relative path `Projekt` therefore comes back as `Projekt`.
std::string Unavailable(const std::string& path) {
  return "info explorer.unavailable|Działanie jest niedostępne|" + path + "\n" + std::string(kUnavailableText) +
         "|path=" + path + ";";
}

struct DetachCase {
  std::string name;
  std::function<void(app::ViewModel&, const std::string& dir)> view;
  // The path Explorer names, "{dir}" for the row's folder.
  std::string selected;
  // Rows that expect a refusal still script a yes. Were a prompt to open by mistake, it would be
  // accepted and the row would fail on both the windows and the requests.
  std::deque<bool> clicks;
  std::vector<std::string> shown;
  std::vector<std::string> sent;
};

// The rows fall into three groups: spellings that lead to the one repository, paths that lead to
// none or to two, and views in which the repository may not be detached. Outside the first group
// the user gets the same refusal text, except for the declined prompt, and the daemon is asked
// nothing.
TEST(ExplorerDetach, TheOneRepositoryOfTheFolderIsDetachedKeepingItsFilesAndEveryDoubtIsRefused) {
  const auto detachable = [](app::ViewModel& v, const std::string&) { Advertise(v, {"repo.detach"}); };
  // Builds a row that is detachable apart from one change, so a refusal can come only from that
  // change. Both functions are captured by value because the result is stored in the table and
  // outlives this call.
  const auto also = [&](std::function<void(app::ViewModel&, const std::string&)> more) {
    return [detachable, more](app::ViewModel& v, const std::string& dir) {
      detachable(v, dir);
      more(v, dir);
    };
  };
  // The daemon's answer for a finished detach, scripted for every row. In the refused rows it
  // stays in the queue, so a request sent by mistake would succeed visibly.
  const std::string detached = R"({"operation_id":"op-d","server_id":"s1","state":"detached"})";
  const std::vector<DetachCase> cases = {
      {"the exact folder, confirmed",
       detachable,
       "{dir}/Projekt",
       {true},
       {std::string(kDetachConfirm), std::string(kDetached)},
       {std::string(kDetachRequest)}},
      {"a trailing separator and a redundant one name the same folder",
       detachable,
       "{dir}//Projekt/",
       {true},
       {std::string(kDetachConfirm), std::string(kDetached)},
       {std::string(kDetachRequest)}},
      {"a link to the folder names the folder; the detach expects the path the view holds",
       also(
           [](app::ViewModel&, const std::string& dir) { fs::create_directory_symlink(dir + "/Projekt", dir + "/L"); }),
       "{dir}/L",
       {true},
       {std::string(kDetachConfirm), std::string(kDetached)},
       {std::string(kDetachRequest)}},
      {"declined: nothing is asked of the daemon",
       detachable,
       "{dir}/Projekt",
       {false},
       {std::string(kDetachConfirm)},
       {}},
      {"the folder's letter-case variant is another folder on this desktop",
       also([](app::ViewModel&, const std::string& dir) { fs::create_directory(dir + "/projekt"); }),
       "{dir}/projekt",
       {true},
       {Unavailable("{dir}/projekt")},
       {}},
      {"two repositories claim the folder, one by a letter-case variant",
       also([](app::ViewModel& v, const std::string& dir) {
         // The second folder is made on disk as well, so the refusal cannot be put down to a
         // missing folder. The selected path matches `r1` letter for letter, yet the near match of
         // `r2` is enough doubt to refuse.
         fs::create_directory(dir + "/projekt");
         // A copy, taken before the `push_back` that may move the original. It inherits everything
         // that makes `r1` detachable and differs only in its id and path.
         app::RepoViewModel twin = R1(v);
         twin.ID = "r2";
         twin.LocalPath = dir + "/projekt";
         v.Repos.push_back(twin);
       }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"no repository's folder", detachable, "{dir}", {true}, {Unavailable("{dir}")}, {}},
      {"a file",
       also([](app::ViewModel&, const std::string& dir) { ::tavrel::testing::WriteFile(dir + "/f", "x"); }),
       "{dir}/f",
       {true},
       {Unavailable("{dir}/f")},
       {}},
      {"a folder that is gone", detachable, "{dir}/Brak", {true}, {Unavailable("{dir}/Brak")}, {}},
      {"a relative path", detachable, "Projekt", {true}, {Unavailable("Projekt")}, {}},
      {"the daemon is not connected",
       also([](app::ViewModel& v, const std::string&) { v.Connected = false; }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"the view is stale",
       also([](app::ViewModel& v, const std::string&) { v.Stale = true; }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"the daemon does not detach",
       [](app::ViewModel&, const std::string&) {},
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"not attached",
       also([](app::ViewModel& v, const std::string&) { R1(v).Attached = false; }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"sparse",
       also([](app::ViewModel& v, const std::string&) { R1(v).Sparse = true; }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"an upload shelf",
       also([](app::ViewModel& v, const std::string&) { R1(v).Purpose = "upload_shelf"; }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
      {"attachment required",
       also([](app::ViewModel& v, const std::string&) { R1(v).AttachmentPolicy = "required"; }),
       "{dir}/Projekt",
       {true},
       {Unavailable("{dir}/Projekt")},
       {}},
  };
  for (const DetachCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.answers = {{"repo.detach", {detached}}}, .view = c.view});
    rig.clicks().Script(c.clicks);
    // The placeholder can be filled in only now, because the folder exists once the rig has been
    // built.
    rig.Run({ExplorerDetach(Replace(c.selected, "{dir}", rig.dir()))});
    EXPECT_EQ(rig.Shown(), c.shown);
    EXPECT_EQ(rig.Sent(), c.sent);
  }
}

// Working-copy conversion, started from the settings dialog.

platform::SettingsDialogResult Picked(std::string action) {
  // The dialog's answer names server and repository itself, apart from the ids in the intent that
  // opened it.
  platform::SettingsDialogResult r;
  r.action = std::move(action);
  r.server_id = "s1";
  r.repo_id = "r1";
  return r;
}

// A view in which every conversion action of r1 is allowed: virtual folders
// on for its server, the daemon's status for its folder.
void Convertible(app::ViewModel& v, const std::string& dir) {
  // The capability, the server's virtual-folder switch and a status with `CanBegin` are all needed
  // before a conversion is offered. `SourcePath` equals the repository's `LocalPath`; a row that
  // makes them differ expects no prompt at all.
  Advertise(v, {"repo.wc_conversion"});
  v.VirtualFolders = cv1::VirtualFoldersStatus{.ServerID = "s1", .Enabled = true, .Servers = {{"s1", true}}};
  R1(v).Conversion = cv1::WCConversionStatus{
      .OperationID = "", .ServerID = "s1", .RepoID = "r1", .SourcePath = dir + "/Projekt", .CanBegin = true};
}

// A conversion interrupted in mid-course: it has an operation to refer to, so it may be resumed or
// rolled back but not begun anew. Retry and rollback are later requested by this `op-7`, and a
// receipt must carry the same id.
void Stopped(app::ViewModel& v, const std::string& dir) {
  Convertible(v, dir);
  R1(v).Conversion->OperationID = "op-7";
  R1(v).Conversion->Phase = "swap";
  R1(v).Conversion->Error = "przerwane";
  R1(v).Conversion->CanBegin = false;
  R1(v).Conversion->CanRetry = true;
  R1(v).Conversion->CanRollback = true;
}

// The daemon's receipt with only the parts the rows vary left open. The remaining fields describe
// a conversion that is running and offers no further action. The source defaults to the row's
// folder, and `Rig::answer` fills in its `{dir}`.
std::string Receipt(std::string_view operation, std::string_view source = "{dir}/Projekt") {
  return base::Sprintf(R"({"operation_id":"%s","server_id":"s1","repo_id":"r1","source_path":"%s","running":true,)"
                       R"("can_begin":false,"can_retry":false,"can_rollback":false,"counters_known":false,"done":0,)"
                       R"("total":0})",
                       operation, source);
}

constexpr std::string_view kConversionBody = "Projekt\n{dir}/Projekt\n\n";
constexpr std::string_view kBegin =
    "Tavrel poczeka na publikację zmian, zachowa pliki ignorowane i zamieni tę kopię na folder wirtualny w tej samej "
    "lokalizacji. Po weryfikacji usunie starą kopię. Zamknij programy korzystające z folderu. Repozytorium na "
    "serwerze nie zmieni się.";
constexpr std::string_view kRetry =
    "Wznowić tę samą konwersję od zapisanego etapu? Tavrel ponownie sprawdzi warunki. Nie usuwaj samodzielnie "
    "ścieżki odzysku.";
constexpr std::string_view kRollback =
    "Przywrócić starą kopię roboczą? Nowy punkt wraz z ewentualnymi nowymi plikami zostanie zachowany osobno. "
    "Wycofanie jest możliwe tylko przed rozpoczęciem sprzątania starej kopii.";
constexpr std::string_view kNotConfirmed = "Nie potwierdzono przyjęcia dyspozycji. Odśwież stan przed ponowieniem.";
// Built from the action, the server and the repository, and used as both the id and the group of
// the conversion notices.
constexpr std::string_view kConversionKey = "wc-conversion:s1:r1";

// The presentation key is empty for conversions, hence the space directly before the first bar.
// The three actions share the title, the buttons and the opening lines that name the folder; only
// `body` tells them apart.
std::string AskConversion(std::string_view body) {
  return "confirm |Konwersja folderu|" + std::string(kConversionBody) + std::string(body) + "|Potwierdź|Anuluj";
}

// A failure is told twice with the same body: first as a critical notice, then as a window. The
// order in the returned list is the order checked.
std::vector<std::string> NotAccepted(std::string body) {
  return {base::Sprintf("notice %s|%s|Konwersja folderu|%s|critical", kConversionKey, kConversionKey, body),
          "info |Konwersja folderu|" + body + "|"};
}

// The prompt the user confirmed, then the notice that its acceptance was not
// confirmed.
std::vector<std::string> AskedButUnconfirmed(std::string_view ask) {
  std::vector<std::string> out = {AskConversion(ask)};
  for (std::string& l : NotAccepted(std::string(kNotConfirmed))) out.push_back(std::move(l));
  return out;
}

std::string Accepted() {
  return base::Sprintf("notice %s|%s|Dyspozycja konwersji przyjęta|Projekt\n{dir}/Projekt|normal", kConversionKey,
                       kConversionKey);
}

// Leaves out a field whose argument is empty, as the real request does. Begin gives
// `"action":"begin","source_path":"{dir}/Projekt"` and no operation; retry gives
// `"action":"retry","operation_id":"op-7"` and no path.
std::string ConversionRequest(std::string_view action, std::string_view source, std::string_view operation) {
  std::string payload = base::Sprintf(R"({"server_id":"s1","repo_id":"r1","action":"%s")", action);
  if (!source.empty()) payload += base::Sprintf(R"(,"source_path":"%s")", source);
  if (!operation.empty()) payload += base::Sprintf(R"(,"operation_id":"%s")", operation);
  return "repo.wc_conversion " + payload + "}";
}

struct ConversionCase {
  std::string name;
  std::string action;
  std::function<void(app::ViewModel&, const std::string& dir)> view;
  std::deque<std::string> answers;
  std::deque<bool> clicks;
  // Changes the view as the confirmation opens.
  std::function<void(app::ViewModel&)> meanwhile;
  std::vector<std::string> shown;
  std::vector<std::string> sent;
  // True in the rows that send a request, whatever the answer was, because after a doubtful answer
  // the view is what has to be brought up to date. Rows that stop earlier expect no refresh.
  bool refreshed = false;
};

// Three kinds of rows: a request whose receipt is accepted or doubted, a prompt after which the
// view no longer matches what the user saw, and a view that does not allow the action and so shows
// nothing. A doubted receipt is reported as unconfirmed, not as a failed conversion, since the
// daemon may well have started it.
TEST(WCConversion, TheDaemonIsAskedOnlyForTheFolderAndConversionTheUserSawAndItsReceiptMustEchoTheRequest) {
  // Applies the base view first and the change second; the other way round, the base would
  // overwrite the change.
  const auto with = [](auto base, std::function<void(app::ViewModel&)> more) {
    return [base, more](app::ViewModel& v, const std::string& dir) {
      base(v, dir);
      more(v);
    };
  };
  const std::string begin = ConversionRequest("begin", "{dir}/Projekt", "");
  const std::string retry = ConversionRequest("retry", "", "op-7");
  const std::string rollback = ConversionRequest("rollback", "", "op-7");
  // Unlike a receipt that does not match, a coded refusal adds the daemon's own words below the
  // standing text.
  const std::string refused_body = std::string(kNotConfirmed) + "\n" + std::string(kRefusedBody);
  const std::vector<ConversionCase> cases = {
      {"begun",
       "convert_folder",
       Convertible,
       {Receipt("op-9")},
       {true},
       {},
       {AskConversion(kBegin), Accepted()},
       {begin},
       true},
      {"resumed: no folder is sent, yet the receipt names it",
       "retry_conversion",
       Stopped,
       {Receipt("op-7")},
       {true},
       {},
       {AskConversion(kRetry), Accepted()},
       {retry},
       true},
      {"rolled back",
       "rollback_conversion",
       Stopped,
       {Receipt("op-7")},
       {true},
       {},
       {AskConversion(kRollback), Accepted()},
       {rollback},
       true},
      {"declined", "convert_folder", Convertible, {}, {false}, {}, {AskConversion(kBegin)}, {}, false},
      {"a receipt without an operation",
       "convert_folder",
       Convertible,
       {Receipt("")},
       {true},
       {},
       AskedButUnconfirmed(kBegin),
       {begin},
       true},
      {"a receipt for another folder",
       "retry_conversion",
       Stopped,
       {Receipt("op-7", "{dir}/Inny")},
       {true},
       {},
       AskedButUnconfirmed(kRetry),
       {retry},
       true},
      {"no receipt at all",
       "convert_folder",
       Convertible,
       {"null"},
       {true},
       {},
       AskedButUnconfirmed(kBegin),
       {begin},
       true},
      {"refused by the daemon: its words follow",
       "convert_folder",
       Convertible,
       {"refuse"},
       {true},
       {},
       [&] {
         // Put together in place because the body differs from the one `AskedButUnconfirmed` uses;
         // the prompt still comes first, followed by the notice and the window.
         std::vector<std::string> out = {AskConversion(kBegin)};
         for (std::string& l : NotAccepted(refused_body)) out.push_back(std::move(l));
         return out;
       }(),
       {begin},
       true},
      {"the conversion changed while the prompt was open",
       "retry_conversion",
       Stopped,
       {},
       {true},
       [](app::ViewModel& v) { R1(v).Conversion->OperationID = "op-8"; },
       {AskConversion(kRetry)},
       {},
       false},
      {"the folder moved while the prompt was open",
       "convert_folder",
       Convertible,
       {},
       {true},
       [](app::ViewModel& v) {
         // Folder and status move together, so the new view would allow a conversion by itself.
         // What stops the action is the difference from the folder named in the prompt, and a
         // check of the new view alone would miss that.
         R1(v).LocalPath += "2";
         R1(v).Conversion->SourcePath = R1(v).LocalPath;
       },
       {AskConversion(kBegin)},
       {},
       false},
      {"virtual folders are off for the server",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { v.VirtualFolders->Servers["s1"] = false; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"sparse",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { R1(v).Sparse = true; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"busy",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { R1(v).State = "baselining"; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"an upload shelf",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { R1(v).Purpose = "upload_shelf"; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"deleted on the server",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { R1(v).ServerDeleted = true; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"the status is of another folder",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { R1(v).Conversion->SourcePath += "-old"; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"not advertised",
       "convert_folder",
       with(Convertible, [](app::ViewModel& v) { v.Capabilities.erase("repo.wc_conversion"); }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"resumed while running",
       "retry_conversion",
       with(Stopped, [](app::ViewModel& v) { R1(v).Conversion->Running = true; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"rolled back while running",
       "rollback_conversion",
       with(Stopped, [](app::ViewModel& v) { R1(v).Conversion->Running = true; }),
       {},
       {true},
       {},
       {},
       {},
       false},
      {"rolled back once the clean-up began",
       "rollback_conversion",
       with(Stopped, [](app::ViewModel& v) { R1(v).Conversion->CanRollback = false; }),
       {},
       {true},
       {},
       {},
       {},
       false},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.answers = {{"repo.wc_conversion", c.answers}}, .view = c.view});
    rig.clicks().Script(c.clicks);
    // The hook refers to the row and the rig, both of which outlive `Run`. It fires between the
    // showing of the prompt and the yes, the moment at which a real view could change under the
    // user.
    if (c.meanwhile) rig.clicks().on_confirm = [&] { rig.EditView(c.meanwhile); };
    rig.Run({SettingsOf("r1")}, Picked(c.action));
    EXPECT_EQ(rig.Shown(), c.shown);
    EXPECT_EQ(rig.Sent(), c.sent);
    // Checks whether a refresh was asked for, not how many times.
    EXPECT_EQ(rig.refreshes.Size() > 0, c.refreshed);
  }
}

// Checks the flags sent to the dialog against the same views that the action rows use, so a button
// cannot be offered for an action that would then do nothing, nor be missing for one that would
// run.
TEST(WCConversion, TheSettingsDialogOffersEachActionExactlyWhenTheActionWouldRun) {
  struct Offer {
    std::string name;
    std::function<void(app::ViewModel&, const std::string& dir)> view;
    // The flags expected for begin, retry and rollback, in the order in which the rows list them.
    bool begin, retry, rollback;
  };
  const std::vector<Offer> offers = {
      {"a plain copy", Convertible, true, false, false},
      {"a stopped conversion", Stopped, false, true, true},
      {"running",
       [](app::ViewModel& v, const std::string& d) {
         Stopped(v, d);
         // `CanRetry` and `CanRollback` stay true from `Stopped`, so `Running` alone has to
         // withhold both.
         R1(v).Conversion->Running = true;
       },
       false, false, false},
      {"the daemon does not convert",
       [](app::ViewModel& v, const std::string& d) {
         Stopped(v, d);
         // The status still allows retry and rollback; only the missing capability takes them
         // away.
         v.Capabilities.clear();
       },
       false, false, false},
  };
  for (const Offer& o : offers) {
    SCOPED_TRACE(o.name);
    ::tavrel::testing::TempDir tmp;
    app::ViewModel v;
    v.Connected = true;
    app::ServerViewModel server;
    server.ID = "s1";
    v.Servers = {server};
    app::RepoViewModel r;
    r.ID = "r1";
    r.ServerID = "s1";
    r.Attached = true;
    r.State = "active";
    // The folder is named but not created: the offer is worked out from the view, without looking
    // at the disk.
    r.LocalPath = tmp.path().string() + "/Projekt";
    v.Repos = {r};
    o.view(v, tmp.path().string());
    // An empty configuration is enough, because the request is computed from the view passed in
    // and no loop, daemon or prompt takes part.
    Controller controller(Config{});
    auto [request, any] = controller.SettingsDialogRequest("s1", "", Listed(v));
    // These three stop the row on failure, since the lines after them index the first server and
    // its first folder.
    ASSERT_TRUE(any);
    ASSERT_EQ(request.servers.size(), 1u);
    ASSERT_EQ(request.servers[0].folders.size(), 1u);
    const platform::SettingsFolder& f = request.servers[0].folders[0];
    EXPECT_EQ(f.can_convert, o.begin);
    EXPECT_EQ(f.can_retry_conversion, o.retry);
    EXPECT_EQ(f.can_rollback_conversion, o.rollback);
    // An action that cannot run now is expressed by its flag being false. It must not also be
    // listed as unavailable, even in the rows where all three flags are off.
    for (std::string_view a : {"convert_folder", "retry_conversion", "rollback_conversion", "explorer_shortcut"}) {
      EXPECT_EQ(std::ranges::count(request.unavailable_actions, a), 0) << a;
    }
  }
}

// The Explorer shortcut, started from the settings dialog.

constexpr std::string_view kShortcutKey = "explorer-shortcut.s1.r1";

// The daemon's answer to both the read and the change. `wc_id` names the copy the preference
// belongs to, and the change request has to carry back the one that was read.
std::string Preference(bool visible, std::string_view wc = "wc-1") {
  return base::Sprintf(R"({"server_id":"s1","repo_id":"r1","visible":%s,"wc_id":"%s"})", visible ? "true" : "false",
                       wc);
}

// Without `visible` this is the read, `{"server_id":"s1","repo_id":"r1"}`. The change adds both
// fields, for example `"visible":false,"wc_id":"wc-1"`, which ties it to the copy whose preference
// the user was shown.
std::string ShortcutRequest(std::optional<bool> visible, std::string_view wc) {
  std::string payload = R"({"server_id":"s1","repo_id":"r1")";
  if (visible) payload += base::Sprintf(R"(,"visible":%s)", *visible ? "true" : "false");
  if (!wc.empty()) payload += base::Sprintf(R"(,"wc_id":"%s")", wc);
  return "repo.explorer_shortcut " + payload + "}";
}

std::string ShortcutNotice(std::string_view title, std::string_view body, std::string_view urgency) {
  return base::Sprintf("notice %s|%s|%s|%s|%s", kShortcutKey, kShortcutKey, title, body, urgency);
}

void Shortcutted(app::ViewModel& v, const std::string&) {
  Advertise(v, {"repo.explorer_shortcut"});
  // Only the presence of the flag lets the action start. Its value stays true even in the row
  // where a hidden shortcut becomes visible: the direction comes from what the daemon answers to
  // the read.
  R1(v).ExplorerShortcut = true;
}

struct ShortcutCase {
  std::string name;
  std::function<void(app::ViewModel&, const std::string& dir)> view;
  // The first answer is for the read and the second for the change; a declined prompt uses only
  // the first.
  std::deque<std::string> answers;
  std::deque<bool> clicks;
  std::vector<std::string> shown;
  std::vector<std::string> sent;
};

// The action reads the preference, asks about the opposite value, sends that value with the
// `wc_id` it read, and believes the change only if the answer carries the new value. Reading
// `true` thus leads to the hide prompt, a request with `false`, and success only on an answer of
// `false`.
TEST(ExplorerShortcut, TheChangeGoesToTheCopyWhosePreferenceWasShownAndOnlyItsEchoConfirmsIt) {
  const std::string hide_ask =
      "confirm confirm.hideExplorerShortcut|Ukryć skrót w panelu Eksploratora?|Folder „Projekt” zniknie z lewego "
      "panelu Eksploratora. Folder wirtualny pozostaje aktywny, pliki i synchronizacja bez zmian.|Zastosuj|Anuluj";
  const std::string show_ask =
      "confirm confirm.showExplorerShortcut|Pokazać skrót w panelu Eksploratora?|Folder „Projekt” będzie widoczny w "
      "lewym panelu Eksploratora. Dotyczy to tylko tej kopii na tym komputerze.|Zastosuj|Anuluj";
  const std::string changed = ShortcutNotice(
      "Ustawienie skrótu zapisane",
      "Dotyczy tylko wybranego folderu na tym komputerze. Pliki i synchronizacja pozostają bez zmian.", "normal");
  // One text for an answer that kept the old value and for a refused change. The daemon's error is
  // left out here, whereas a refused read shows it, because then nothing had been changed yet.
  const std::string not_confirmed =
      ShortcutNotice("Nie udało się zmienić skrótu",
                     "Zmiana nie została potwierdzona. Otwórz ustawienia folderu i sprawdź ponownie.", "critical");
  const std::string read = ShortcutRequest(std::nullopt, "");
  const auto with = [](std::function<void(app::ViewModel&)> more) {
    return [more](app::ViewModel& v, const std::string& dir) {
      Shortcutted(v, dir);
      more(v);
    };
  };
  const std::vector<ShortcutCase> cases = {
      {"visible becomes hidden",
       Shortcutted,
       {Preference(true), Preference(false)},
       {true},
       {hide_ask, changed},
       {read, ShortcutRequest(false, "wc-1")}},
      {"hidden becomes visible",
       Shortcutted,
       {Preference(false), Preference(true)},
       {true},
       {show_ask, changed},
       {read, ShortcutRequest(true, "wc-1")}},
      {"declined: only the read", Shortcutted, {Preference(true)}, {false}, {hide_ask}, {read}},
      {"an answer with the old value",
       Shortcutted,
       {Preference(true), Preference(true)},
       {true},
       {hide_ask, not_confirmed},
       {read, ShortcutRequest(false, "wc-1")}},
      {"the change refused: the error is not shown",
       Shortcutted,
       {Preference(true), "refuse"},
       {true},
       {hide_ask, not_confirmed},
       {read, ShortcutRequest(false, "wc-1")}},
      {"the read refused: its error is",
       Shortcutted,
       {"refuse"},
       {true},
       {ShortcutNotice("Nie udało się zmienić skrótu", kRefusedBody, "critical")},
       {read}},
      {"no flag in the view", with([](app::ViewModel& v) { R1(v).ExplorerShortcut.reset(); }), {}, {true}, {}, {}},
      {"not attached", with([](app::ViewModel& v) { R1(v).Attached = false; }), {}, {true}, {}, {}},
      {"no name", with([](app::ViewModel& v) { R1(v).DisplayName.clear(); }), {}, {true}, {}, {}},
      {"not advertised", with([](app::ViewModel& v) { v.Capabilities.clear(); }), {}, {true}, {}, {}},
      {"disconnected", with([](app::ViewModel& v) { v.Connected = false; }), {}, {true}, {}, {}},
  };
  for (const ShortcutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.answers = {{"repo.explorer_shortcut", c.answers}}, .view = c.view});
    rig.clicks().Script(c.clicks);
    rig.Run({SettingsOf("r1")}, Picked("explorer_shortcut"));
    EXPECT_EQ(rig.Shown(), c.shown);
    EXPECT_EQ(rig.Sent(), c.sent);
    // Unlike a conversion, a change of the shortcut asks for no refresh of the view, not even when
    // it succeeds.
    EXPECT_EQ(rig.refreshes.Size(), 0u);
  }
}

// Anchor repair, with the damage in the view and the elevated command's
// outcomes scripted.

using Outcome = std::pair<AnchorRepairOutcome, std::optional<base::Error>>;

// Three entries, the number that returns in the prompt's text and as `count=3` in the arguments.
void Damaged(app::ViewModel& v, const std::string&) { R1(v).AnchorDamage = cv1::AnchorDamage{.Entries = 3}; }

struct AnchorCase {
  std::string name;
  std::function<void(app::ViewModel&, const std::string& dir)> view;
  std::deque<Outcome> outcomes;
  std::deque<bool> clicks;
  // The damage leaves the view once this many repairs ran; never when 0.
  size_t heals_after = 1;
  std::vector<std::string> shown;
  // The elevated calls in order, where `--reattach` marks those that only switch the cloud files
  // back on and remove nothing.
  std::vector<std::string> repairs;
  // Whether the action was announced as running. That happens only after the first confirmation is
  // accepted, so a declined prompt and a view without a repairable folder leave the lifecycle
  // untouched.
  bool projected = true;
  // Seconds the success waited for the damage to leave, at least.
  int64_t settled = 0;
};

// One full repair comes first. If it leaves the cloud files off, up to three reattaches follow,
// each behind its own prompt. Four such outcomes in a row give one `ask`, three `offer` prompts
// and the closing `detached` window. Success is told once the damage has left the view, or after a
// bounded wait if it stays.
TEST(AnchorRepair, TheRepairAsksTwiceAtMostThreeReattachesAndTellsTheOutcomeOnceTheDamageLeft) {
  // The volume depends on where the temporary folder lies, so the expected texts carry this mark
  // until the rig exists and `VolumeOf` can be asked.
  const std::string vol = "{vol}";
  // The arguments in the order in which the log prints them; the outcome windows below all end
  // with this string.
  const std::string args = "count=3;name=Projekt;path={dir}/Projekt;volume={vol};";
  const std::string ask =
      "confirm confirm.repairAnchor|Windows nie odczytuje części plików w tym folderze|Tavrel usunie 3 nieczytelnych "
      "wpisów z folderu {dir}/Projekt. Windows na chwilę wyłączy pliki w chmurze na całym dysku {vol}. Potrzebne są "
      "uprawnienia administratora; bez zgody nic nie zostanie zmienione.|Napraw — Windows poprosi o zgodę|Nie teraz";
  const std::string offer =
      "confirm confirm.repairAnchorReattach|Pliki w chmurze na dysku {vol} są nadal wyłączone|Windows nie włączył ich "
      "z powrotem. Niepobrane pliki na tym dysku nie otworzą się, dopóki tego nie przywrócisz. Wystarczy ponowić albo "
      "uruchomić komputer ponownie.|Włącz ponownie — Windows poprosi o zgodę|Zamknij";
  const std::string done =
      "info info.repairAnchorDone|Folder Projekt jest naprawiony|Nieczytelne wpisy zostały usunięte, a pliki w "
      "chmurze na dysku {vol} są znowu włączone. Tavrel połączy foldery wirtualne i odtworzy usunięte wpisy w ciągu "
      "około minuty.|" +
      args;
  const std::string no_rights =
      "info info.repairAnchorNoRights|Brak uprawnień do operacji|Windows nie przyznał uprawnień administratora. Nic "
      "nie zostało zmienione: nieczytelne pliki w folderze Projekt nadal się nie otworzą, pozostałe działają.|" +
      args;
  const std::string incomplete =
      "info info.repairAnchorIncomplete|Część wpisów została|Nie wszystkie nieczytelne wpisy w folderze Projekt dały "
      "się usunąć. Pliki w chmurze na dysku {vol} są włączone.|" +
      args;
  const std::string detached =
      "info info.repairAnchorDetached|Pliki w chmurze na dysku {vol} są nadal wyłączone|Uruchom komputer ponownie "
      "albo ponów naprawę folderu Projekt.|" +
      args;
  const std::string unchanged =
      "info info.repairAnchorUnchanged|Nie udało się naprawić folderu|Nic nie zostało usunięte z folderu Projekt. "
      "Pliki w chmurze na dysku {vol} są włączone.|" +
      args;
  const std::string failed_body = "Projekt — nie wystartowało";
  const std::string repair = "repair {dir}/Projekt";
  const std::string reattach = "repair {dir}/Projekt --reattach";
  const Outcome ok{AnchorRepairOutcome::kRepaired, std::nullopt};
  const Outcome off{AnchorRepairOutcome::kDetached, std::nullopt};
  // After the full repair this means that nothing was changed and ends in `no_rights`. After a
  // reattach the cloud files are still off, so the same outcome leads to another `offer`.
  const Outcome refused{AnchorRepairOutcome::kDeclined, std::nullopt};
  const auto with = [](std::function<void(app::ViewModel&)> more) {
    return [more](app::ViewModel& v, const std::string& dir) {
      Damaged(v, dir);
      more(v);
    };
  };
  const std::vector<AnchorCase> cases = {
      {"repaired; the damage leaves at once", Damaged, {ok}, {true}, 1, {ask, done}, {repair}},
      {"repaired; the damage stays, so the outcome comes after the settle",
       Damaged,
       {ok},
       {true},
       0,
       {ask, done},
       {repair},
       true,
       90},
      {"declined", Damaged, {}, {false}, 1, {ask}, {}, false},
      {"no rights for the repair", Damaged, {refused}, {true}, 1, {ask, no_rights}, {repair}},
      {"some entries stay",
       Damaged,
       {{AnchorRepairOutcome::kPartial, std::nullopt}},
       {true},
       1,
       {ask, incomplete},
       {repair}},
      {"unchanged", Damaged, {{AnchorRepairOutcome::kFailed, std::nullopt}}, {true}, 1, {ask, unchanged}, {repair}},
      {"still off after three reattaches",
       Damaged,
       {off, off, off, off},
       {true, true, true, true},
       1,
       {ask, offer, offer, offer, detached},
       {repair, reattach, reattach, reattach}},
      {"rights refused for a reattach count as still off",
       Damaged,
       {off, refused, ok},
       {true, true, true},
       1,
       {ask, offer, offer, done},
       {repair, reattach, reattach}},
      {"the reattach declined ends it", Damaged, {off}, {true, false}, 1, {ask, offer}, {repair}},
      {"the command did not start",
       Damaged,
       {{AnchorRepairOutcome::kFailed, base::Error::New("nie wystartowało")}},
       {true},
       1,
       {ask,
        base::Sprintf("notice repair-anchor:s1:r1|repair-anchor:s1:r1|Nie udało się naprawić folderu|%s|critical",
                      failed_body),
        "info |Nie udało się naprawić folderu|" + failed_body + "|"},
       {repair}},
      {"the daemon is away: the repair needs it not",
       with([](app::ViewModel& v) { v.Connected = false; }),
       {ok},
       {true},
       1,
       {ask, done},
       {repair}},
      {"no damage", with([](app::ViewModel& v) { R1(v).AnchorDamage->Entries = 0; }), {}, {true}, 1, {}, {}, false},
      {"not attached", with([](app::ViewModel& v) { R1(v).Attached = false; }), {}, {true}, 1, {}, {}, false},
      {"a relative folder", with([](app::ViewModel& v) { R1(v).LocalPath = "Projekt"; }), {}, {true}, 1, {}, {}, false},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon has no answers scripted because a repair must not ask it for anything, which the
    // last check of the loop confirms.
    Rig rig({.answers = {}, .view = c.view});
    auto repairer = std::make_shared<Repairer>(c.outcomes);
    rig.SetRepairer(repairer);
    // Captures the repairer by reference: a copy of the shared pointer inside its own hook would
    // keep the object alive forever. The local outlives `Run`, the only place where the hook
    // fires.
    repairer->on_repair = [&rig, &repairer, heals = c.heals_after] {
      // The current call is already in the log, so with `heals` at 1 the damage leaves during the
      // first repair. With 0 it never leaves, and the action has to wait out its limit.
      if (heals != 0 && repairer->log.Size() >= heals) {
        rig.EditView([](app::ViewModel& v) { R1(v).AnchorDamage.reset(); });
      }
    };
    rig.clicks().Script(c.clicks);
    rig.Run({RepairAnchor("s1", "r1")});
    std::vector<std::string> expected;
    for (const std::string& line : c.shown) expected.push_back(Replace(line, vol, VolumeOf(rig.dir() + "/Projekt")));
    EXPECT_EQ(rig.Shown(), expected);
    std::vector<std::string> repairs;
    for (const std::string& line : repairer->log.Items()) repairs.push_back(Replace(line, rig.dir(), "{dir}"));
    EXPECT_EQ(repairs, c.repairs);
    const std::vector<std::string> projected = rig.Projected();
    if (c.projected) {
      // Exactly one start and one finish, whatever the outcome and however many reattaches lay in
      // between: the whole sequence is a single action with a single id.
      EXPECT_EQ(projected, (std::vector<std::string>{"start repair_anchor:1|Naprawianie folderu wirtualnego",
                                                     "finish repair_anchor:1"}));
    } else {
      EXPECT_TRUE(projected.empty());
    }
    // A lower bound, because the clock moves in steps and may pass the moment at which the action
    // stops waiting.
    EXPECT_GE(rig.Waited(), c.settled);
    if (c.settled == 0) {
      // The other rows must not sit through the full wait. This catches an action that tells its
      // outcome correctly but goes on waiting after the damage has left.
      EXPECT_LT(rig.Waited(), 90);
    }
    EXPECT_TRUE(rig.Sent().empty());
  }
}

// The user says yes, so it is the changed folder and not the answer that ends the action. The
// consent was given for the path in the prompt and must not be carried over to another one.
TEST(AnchorRepair, TheFolderChangedWhileThePromptWasOpenEndsIt) {
  Rig rig({.answers = {}, .view = Damaged});
  // No outcome is scripted because no call is expected; one that came anyway would be logged and
  // would fail the check below.
  auto repairer = std::make_shared<Repairer>(std::deque<Outcome>{});
  rig.SetRepairer(repairer);
  rig.clicks().Script({true});
  rig.clicks().on_confirm = [&] { rig.EditView([](app::ViewModel& v) { R1(v).LocalPath += "2"; }); };
  rig.Run({RepairAnchor("s1", "r1")});
  // Only the prompt itself: the action ends without a further window or notice.
  EXPECT_EQ(rig.Shown().size(), 1u);
  EXPECT_EQ(repairer->log.Size(), 0u);
  // The comparison with the folder in the prompt comes before the action is announced, so no
  // progress entry appears.
  EXPECT_TRUE(rig.Projected().empty());
}

}  // namespace convert_cases
}  // namespace
}  // namespace tavrel::actions
