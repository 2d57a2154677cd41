// actions_e2e_test.cpp: the real tavrel-gui on a virtual display and a
// session bus of the test's own, against a real daemon enrolled with the
// user's server on loopback, with its action controller: the tray's menu
// read over D-Bus offers the time machine once the daemon serves history,
// and its item opens the time-machine window; the journal item opens the
// page's journal; a folder's settings gesture opens the folder's settings.
// Screenshots are kept in test-output/actions.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/gui/shell/status_notifier_fake.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/daemon/two_installations.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
using base::json::Value;
using shell::testing::FakeWatcher;
using shell::testing::MenuItem;
using shell::testing::PageReports;
using shell::testing::TrayItem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

// Every page reports what it shows and whether it is visible, each time
// that changes, once a frame has been painted; a hidden window paints none,
// so its first report tells that it was shown. The main page also makes the
// gesture the host's "tavrel:test.go" event carries, through the page call
// its own buttons use, and reports the answer.
std::string TestScript() {
  const uint32_t trigger = PageMethodId("GUIService", "Trigger");
  return R"JS((() => {
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const page = location.pathname === "/index.html" ? "/" : location.pathname;
  const report = (kind, data) => host({ event: "tavrel:test." + kind, data: Object.assign({ page }, data) });
  let pending = false;
  let last = "";
  const view = () => {
    pending = false;
    const dialogs = document.getElementById("dialog-host");
    const state = { visibility: document.visibilityState, text: document.body.innerText.slice(0, 8000),
      dialogs: dialogs ? dialogs.innerText.slice(0, 4000) : "",
      actions: Array.from(document.querySelectorAll("button[data-action]")).map((b) => b.dataset.action) };
    const key = JSON.stringify(state);
    if (key === last) return;
    last = key;
    report("view", state);
  };
  const later = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(view));
  };
  new MutationObserver(later).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  document.addEventListener("visibilitychange", later);
  later();
  if (page !== "/") {
    import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
      const target = d.click ? document.querySelector(d.click) : null;
      if (target) target.click();
    }));
    return;
  }
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
    host({ call: )JS" +
         std::to_string(trigger) + R"JS(, args: [d.trigger] }).then((answer) => report("answer", { answer }),
      (e) => report("answer", { error: String(e) }));
  }));
})();)JS";
}

using ::tavrel::shell::testing::Screenshot;

// The test-only steps of the program: each waits for its file, then sends
// its window the test's event.
struct Steps {
  fs::path dir;
  Value steps = Value::array();
  int files = 0;
  std::string Emit(const std::string& window, Value data) {
    const std::string file = (dir / ("go-" + std::to_string(++files))).string();
    steps.push_back({{"await_file", file}});
    steps.push_back({{"emit", window}, {"event", "tavrel:test.go"}, {"data", std::move(data)}});
    return file;
  }
  // The main page makes the folder's settings gesture.
  std::string Settings(const std::string& server_id, const std::string& repo_id) {
    return Emit("tavrel-main", {{"trigger", {{"kind", "settings"}, {"server_id", server_id}, {"repo_id", repo_id}}}});
  }
};

void Go(const std::string& file) { std::ofstream(file) << "go\n"; }

// The real program against the installation's daemon, with the page script
// and the steps; its data folder in the test's folder.
base::Result<base::Child> StartGUI(const fs::path& socket, const fs::path& profiles, const fs::path& tmp,
                                   const fs::path& out, const Steps& steps, const fs::path& report_file) {
  const fs::path script_file = tmp / "page-test.js";
  std::ofstream(script_file) << TestScript();
  const fs::path steps_file = tmp / "steps.json";
  std::ofstream(steps_file) << base::json::Encode(Value{{"steps", steps.steps}});
  return shell::testing::StartPageTestProgram(
      TAVREL_GUI_BIN, {"--socket", socket.string(), "--activation-state", profiles.string()}, script_file, report_file,
      out / "tavrel-gui.log",
      {"XDG_DATA_HOME=" + (tmp / "gui-data").string(), "TAVREL_GUI_TEST_WINDOWS=" + steps_file.string()});
}

bool Has(const Value& actions, std::string_view action) {
  for (const Value& a : actions) {
    if (a == action) return true;
  }
  return false;
}

std::function<bool(const Value&)> Shows(const std::string& path, std::function<bool(const Value&)> also = nullptr) {
  return
      [path, also](const Value& d) { return d["page"] == path && d["visibility"] == "visible" && (!also || also(d)); };
}

class ActionsEndToEnd : public tdaemon::DaemonEndToEnd {};

// The first item labelled as one of labels, or null.
const MenuItem* ItemLabelled(const MenuItem& menu, std::initializer_list<std::string_view> labels) {
  for (const MenuItem& item : menu.children) {
    for (std::string_view l : labels) {
      if (item.label == l) return &item;
    }
  }
  return nullptr;
}

TEST_F(ActionsEndToEnd, TheTrayAndAFoldersGestureOpenTheirWindowsThroughTheController) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Owned()) << watcher.Error();
  EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  tdaemon::Attached repo;
  CreateAndAttach("Biurko", {{"plan.txt", "first\n"}}, repo);
  ASSERT_FALSE(HasFatalFailure());
  WaitOwnerKnown(repo.repo_id);

  const fs::path out = fs::path(TAVREL_ACTIONS_E2E_OUTPUT);
  fs::create_directories(out);
  const fs::path report_file = tmp_.path() / "page-reports.jsonl";
  Steps steps{.dir = tmp_.path()};
  const std::string go = steps.Settings(tdaemon::kServerID, repo.repo_id);
  base::Result<base::Child> gui = StartGUI(client_.socket_path, ProfileRoot(), tmp_.path(), out, steps, report_file);
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports page(report_file);
  const auto logs = [&] {
    std::ifstream in(out / "tavrel-gui.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\npage:\n" + page.Dump();
  };
  const auto shows = [](const std::string& path, std::function<bool(const Value&)> also = nullptr) {
    return Shows(path, std::move(also));
  };

  std::optional<std::pair<std::string, std::string>> registered = watcher.Item(60s);
  ASSERT_TRUE(registered.has_value()) << "no tray item registered\n" << logs();
  TrayItem tray(registered->first, registered->second);
  ASSERT_TRUE(tray.Reads("IconName", "active", tdaemon::kAnswerLimit)) << logs();

  // The time machine's item shows once the live daemon serves history; the
  // gestures without an operation yet stay hidden.
  MenuItem menu;
  const MenuItem* time_machine = nullptr;
  tdaemon::WaitUntil(
      "", kLimit,
      [&] {
        menu = tray.Layout();
        time_machine = ItemLabelled(menu, {"Time machine…", "Wehikuł czasu…"});
        return time_machine != nullptr && time_machine->visible;
      },
      100ms, [] { return std::string(); }, [] { return std::string(); });
  ASSERT_NE(time_machine, nullptr) << logs();
  ASSERT_TRUE(time_machine->visible) << logs();
  const MenuItem* activate =
      ItemLabelled(menu, {"Activate client on a new server…", "Aktywuj klienta na nowym serwerze…"});
  if (activate != nullptr) {
    EXPECT_FALSE(activate->visible);
  }
  const int32_t time_machine_id = time_machine->id;
  const MenuItem* journal = ItemLabelled(menu, {"Journal", "Dziennik"});
  ASSERT_NE(journal, nullptr) << logs();
  const int32_t journal_id = journal->id;

  ASSERT_TRUE(tray.Click(time_machine_id));
  auto history = page.WaitFor(0, "view", kLimit, shows("/timemachine.html"));
  ASSERT_TRUE(history.has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "tray-time-machine.png")) << "no screenshot";

  ASSERT_TRUE(tray.Click(journal_id));
  auto opened = page.WaitFor(0, "view", kLimit, shows("/", [](const Value& d) {
                               const std::string dialogs = d["dialogs"];
                               return dialogs.find("Journal") != std::string::npos ||
                                      dialogs.find("Dziennik") != std::string::npos;
                             }));
  ASSERT_TRUE(opened.has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "tray-journal.png")) << "no screenshot";

  // The folder's settings gesture is accepted and opens its folder view.
  Go(go);
  auto answer = page.WaitFor(0, "answer", kLimit, [](const Value&) { return true; });
  ASSERT_TRUE(answer.has_value()) << logs();
  EXPECT_EQ(answer->second["answer"]["accepted"], true) << base::json::Encode(answer->second);
  auto folder = page.WaitFor(0, "view", kLimit, shows("/repository.html", [](const Value& d) {
                               return d["text"].get<std::string>().find("Biurko") != std::string::npos;
                             }));
  ASSERT_TRUE(folder.has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "settings-owned-folder.png")) << "no screenshot";

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << logs();
}

// A folder of the installation's own realm and one another realm granted
// it: the settings gesture of each opens its folder view with the actions
// the folder allows, the owner's only for the owned one; a row without an
// operation is refused in the open dialog, the history row opens the time
// machine.
class ActionsTwoRealms : public tdaemon::TwoInstallations {
 protected:
  void Join(tdaemon::Installation& i) {
    ASSERT_NO_FATAL_FAILURE(Start(i));
    ASSERT_NO_FATAL_FAILURE(Enrol(i));
    i.Stop();
    ASSERT_NO_FATAL_FAILURE(FollowEvery(i, "2s"));
    ASSERT_NO_FATAL_FAILURE(Start(i));
    ASSERT_NO_FATAL_FAILURE(WaitForView(i));
  }
};

TEST_F(ActionsTwoRealms, AnOwnedAndAGuestFoldersSettingsShowTheActionsEachAllows) {
  for (tdaemon::Installation* i : {&a_, &b_}) ASSERT_NO_FATAL_FAILURE(Join(*i));
  std::string shared_id;
  ASSERT_NO_FATAL_FAILURE(Create(a_, "Plany", {{"doc.txt", "plan\n"}}, shared_id));
  cv1::RepoGrantAccessPayload grant;
  grant.ServerID = tdaemon::kServerID;
  grant.RepoID = shared_id;
  grant.RecipientRealmID = RealmID(b_);
  grant.Access = "rw";
  ASSERT_TRUE(a_.CallFor<cv1::RealmGrantResult>("repo.grant_access", cv1::Marshal(grant))) << a_.last();
  ASSERT_NO_FATAL_FAILURE(Attach(b_, shared_id, b_.dir() / "desk" / "Plany"));
  std::string own_id;
  ASSERT_NO_FATAL_FAILURE(Create(b_, "Wlasne", {{"notes.txt", "notes\n"}}, own_id));

  const fs::path out = fs::path(TAVREL_ACTIONS_E2E_OUTPUT);
  fs::create_directories(out);
  const fs::path report_file = tmp_.path() / "page-reports.jsonl";
  Steps steps{.dir = tmp_.path()};
  // The main window shown, its page reports what it lists.
  steps.steps.push_back({{"show", "tavrel-main"}});
  const std::string go_guest = steps.Settings(tdaemon::kServerID, shared_id);
  const std::string go_close = steps.Emit("tavrel-repository", {{"click", "#done"}});
  const std::string go_own = steps.Settings(tdaemon::kServerID, own_id);
  const std::string go_shares = steps.Emit("tavrel-repository", {{"click", R"(button[data-action="public_shares"])"}});
  const std::string go_history =
      steps.Emit("tavrel-repository", {{"click", R"(button[data-action="browse_history"])"}});
  base::Result<base::Child> gui =
      StartGUI(b_.GUIClient().socket_path, b_.ProfileRoot(), tmp_.path(), out, steps, report_file);
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports page(report_file);
  const auto logs = [&] { return "page:\n" + page.Dump() + "\n" + Logs(); };

  // The gestures are judged on the view the page shows: once it lists both
  // folders, both are the program's.
  ASSERT_TRUE(page.WaitFor(0, "view", 120s,
                           Shows("/",
                                 [](const Value& d) {
                                   const std::string text = d["text"];
                                   return text.find("Wlasne") != std::string::npos &&
                                          text.find("Plany") != std::string::npos;
                                 })))
      << logs();
  Go(go_guest);
  auto answer = page.WaitFor(0, "answer", 120s, [](const Value&) { return true; });
  ASSERT_TRUE(answer.has_value()) << logs();
  EXPECT_EQ(answer->second["answer"]["accepted"], true) << base::json::Encode(answer->second);
  auto guest =
      page.WaitFor(0, "view", 120s, Shows("/repository.html", [](const Value& d) {
                     return d["text"].get<std::string>().find("Plany") != std::string::npos && !d["actions"].empty();
                   }));
  ASSERT_TRUE(guest.has_value()) << logs();
  EXPECT_TRUE(Has(guest->second["actions"], "detach_folder")) << base::json::Encode(guest->second["actions"]);
  EXPECT_TRUE(Has(guest->second["actions"], "move_folder")) << base::json::Encode(guest->second["actions"]);
  for (const char* action : {"public_shares", "delete_repository", "browse_history", "manage_grants", "upload_channels",
                             "editing_policy", "load_dump"}) {
    EXPECT_FALSE(Has(guest->second["actions"], action)) << action;
  }
  EXPECT_TRUE(Screenshot(out / "settings-guest.png")) << "no screenshot";

  Go(go_close);
  Go(go_own);
  auto owned =
      page.WaitFor(guest->first + 1, "view", 120s, Shows("/repository.html", [](const Value& d) {
                     return d["text"].get<std::string>().find("Wlasne") != std::string::npos && !d["actions"].empty();
                   }));
  ASSERT_TRUE(owned.has_value()) << logs();
  for (const char* action : {"manage_grants", "public_shares", "upload_channels", "browse_history", "editing_policy",
                             "move_folder", "detach_folder", "delete_repository", "load_dump"}) {
    EXPECT_TRUE(Has(owned->second["actions"], action)) << action << " " << base::json::Encode(owned->second["actions"]);
  }
  // The request's text and the folder's facts in the language shown, not
  // their Polish fallbacks.
  const std::string owned_text = owned->second["text"];
  EXPECT_NE(owned_text.find("These actions concern only this folder."), std::string::npos) << owned_text;
  EXPECT_EQ(owned_text.find("Działania dotyczą"), std::string::npos) << owned_text;
  EXPECT_EQ(owned_text.find("swobodna"), std::string::npos) << owned_text;
  EXPECT_TRUE(Screenshot(out / "settings-owned.png")) << "no screenshot";

  // A row without an operation yet is refused and the dialog stays open; the
  // history row starts the time machine through the controller.
  Go(go_shares);
  auto refused = page.WaitFor(
      owned->first + 1, "view", 120s, Shows("/repository.html", [](const Value& d) {
        return d["text"].get<std::string>().find("System actions are unavailable in this build.") != std::string::npos;
      }));
  ASSERT_TRUE(refused.has_value()) << logs();
  Go(go_history);
  ASSERT_TRUE(page.WaitFor(refused->first + 1, "view", 120s, Shows("/timemachine.html")).has_value()) << logs();

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << logs();
}

}  // namespace
}  // namespace tavrel::gui
