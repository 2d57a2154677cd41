// virtual_folders_e2e_test.cpp: the real tavrel-gui on a virtual display and
// a session bus of the test's own, against a real daemon with its cloud-files
// helper serving a ready virtual folder through tavrel-cloudfs, enrolled with
// tavrel-server on loopback: the virtual-folder switch of the main page's
// server panel and of the server settings window, clicked as a user would.
// While the folder is attached "off" is refused by both and the window's
// checkbox goes back; once it is detached the window switches off and on,
// then the panel does, and the daemon's saved value and the main page
// follow. A repository offered on a server with virtual folders on becomes
// a virtual folder in the folder the user picks, served through the mount,
// and its side-pane shortcut, turned on and off in the folder's settings,
// adds and removes its bookmark line. A daemon without the helper offers
// the switch in neither page. Screenshots are kept in test-output/windows.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel-gui/folder_dialog_answer.hpp"
#include "cmd/tavrel-gui/gui_service.hpp"
#include "cmd/tavrel-gui/test_steps.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/testing/daemon/virtual_folders.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using base::json::Value;
using shell::testing::PageReports;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;
constexpr char kMainSwitch[] = "button[data-virtual-folders]";
constexpr char kSettingsSwitch[] = "#virtual-toggle";

// The main page and the settings page report what their switch shows
// whenever that changes, after a frame has been painted, with their
// catalogue's texts of the two refusals; the main page also its folder
// rows, progress overlay and pending actions, the folder's settings its
// actions, the prompt its question. Each clicks what the host's
// "tavrel:test.go" event names, or makes the gesture it carries. The state
// is sampled besides the mutations: a checkbox's checked state is no
// attribute.
std::string TestScript() {
  const uint32_t trigger = PageMethodId("GUIService", "Trigger");
  return R"JS((() => {
  const pages = { "/": "main", "/index.html": "main", "/settings.html": "settings", "/repository.html": "repository", "/prompt.html": "prompt" };
  const page = pages[location.pathname];
  if (!page) return;
  const main = page === "main";
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  let i18n = null;
  const texts = () => i18n ? { notConfirmed: i18n.t("virtualFolders.notConfirmed"), unavailable: i18n.t("virtualFolders.unavailable") } : null;
  const text = (el) => (el ? el.innerText : "");
  const toasts = (selector) => [...document.querySelectorAll(selector)].map((el) => el.textContent);
  const actions = (el) => [...el.querySelectorAll("button[data-action]")].map((b) => b.dataset.action);
  // Counts the window's hides and shows: a window shown again with what it
  // showed before is reported again.
  let shown = 0;
  const state = () => {
    if (main) {
      const panels = [...document.querySelectorAll(".server-panel")].map((p) => {
        const b = p.querySelector("button[data-virtual-folders]");
        return { id: p.dataset.serverId, offered: b !== null, pressed: b ? b.getAttribute("aria-pressed") : "", disabled: b ? b.disabled : false };
      });
      const rows = [...document.querySelectorAll(".folder-row")].map((r) => ({ id: r.dataset.repoId, state: r.dataset.state,
        source: text(r.querySelector(".folder-source")), actions: actions(r) }));
      return { page, connection: document.getElementById("pulse")?.dataset.connection ?? "", panels, rows,
        progress: text(document.querySelector(".progress-overlay")),
        pending: [...document.querySelectorAll(".pending-action")].map(text), toasts: toasts("#toast-stack .toast"), texts: texts() };
    }
    if (page === "repository") {
      return { page, visibility: document.visibilityState, shown, name: text(document.getElementById("name")), actions: actions(document) };
    }
    if (page === "prompt") {
      return { page, visibility: document.visibilityState, shown, mode: document.body.dataset.mode,
        title: text(document.getElementById("title")), ready: !document.getElementById("confirm").disabled };
    }
    const card = document.getElementById("virtual-card");
    const box = document.getElementById("virtual-toggle");
    return { page: "settings", name: document.getElementById("name")?.textContent ?? "", offered: !card.hidden, checked: box.checked, disabled: box.disabled, toasts: toasts("#toasts > *"), texts: texts() };
  };
  let last = "";
  let pending = false;
  const report = () => {
    pending = false;
    const s = state();
    const text = JSON.stringify(s);
    if (text === last) return;
    last = text;
    host({ event: "tavrel:test.switch", data: s });
  };
  const schedule = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(report));
  };
  new MutationObserver(schedule).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  setInterval(schedule, 100);
  // A hidden window paints no frame: its hiding is reported at once.
  document.addEventListener("visibilitychange", () => {
    shown += 1;
    if (document.visibilityState === "hidden") host({ event: "tavrel:test.switch", data: { page, visibility: "hidden", shown } });
    schedule();
  });
  import(new URL("modules/i18n.js", location.href).href).then((m) => { i18n = m; schedule(); });
  document.addEventListener("securitypolicyviolation", (e) => host({ event: "tavrel:test.csp", data: { directive: e.violatedDirective } }));
  // A gesture goes through the page call the page's own buttons use, its
  // answer reported; any other step clicks what it names.
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
    if (d.trigger) {
      host({ call: )JS" +
         std::to_string(trigger) +
         R"JS(, args: [d.trigger] }).then((answer) => host({ event: "tavrel:test.answer", data: { answer } }),
        (e) => host({ event: "tavrel:test.answer", data: { error: String(e) } }));
      return;
    }
    const target = document.querySelector(d.click);
    host({ event: "tavrel:test.clicked", data: { page: location.pathname, selector: d.click, found: target !== null, disabled: target ? target.disabled : null } });
    if (target) target.click();
  }));
})();)JS";
}

using ::tavrel::shell::testing::Screenshot;

bool Has(const Value& list, const std::string& text) {
  for (const Value& v : list) {
    if (v.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

using gui::testing::Steps;

// The server settings request of the enrolled server, as the controller
// would hand it on.
Value SettingsRequest() {
  return {{"title", "Serwer"},
          {"servers",
           {{{"id", tdaemon::kServerID},
             {"name", "Dom"},
             {"address", "127.0.0.1"},
             {"realm", "biuro"},
             {"client_id", "cli-1"},
             {"session_timeout_min", 45},
             {"can_set_session_timeout", true}}}}};
}

// The real program against the rig's daemon, its switch following the test;
// given a home, its folder picker opens there.
class GUIRun {
 public:
  GUIRun(const fs::path& socket, const fs::path& profile_root, const fs::path& tmp, const fs::path& home = {})
      : steps_(tmp / "steps"), reports_(tmp / "page-reports.jsonl"), out_(TAVREL_WINDOWS_E2E_OUTPUT), tmp_(tmp) {
    fs::create_directories(out_);
    const fs::path steps_file = tmp / "windows-steps.json";
    std::ofstream(steps_file) << base::json::Encode(Value{{"steps", {{{"follow", steps_.dir().string()}}}}});
    const fs::path script_file = tmp / "page-test.js";
    std::ofstream(script_file) << TestScript();
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (tmp / "gui-data").string(),
                                    "TAVREL_GUI_TEST_WINDOWS=" + steps_file.string()};
    if (!home.empty()) {
      env.insert(env.end(),
                 {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (tmp / "gui-config").string(),
                  "XDG_CACHE_HOME=" + (tmp / "gui-cache").string(), "XDG_STATE_HOME=" + (tmp / "gui-state").string()});
    }
    gui_ = shell::testing::StartPageTestProgram(
        TAVREL_GUI_BIN, {"--socket", socket.string(), "--activation-state", profile_root.string()}, script_file,
        reports_.path(), out_ / "tavrel-gui-virtual-folders.log", env);
  }
  ~GUIRun() {
    if (!gui_) return;
    steps_.End();
    ::kill(gui_->pid(), SIGTERM);
    base::IgnoreError(gui_->Wait(), "the program ends with the test");
  }

  bool Started(std::string* why) const {
    if (!gui_) *why = gui_.error().Message();
    return gui_.has_value();
  }
  Steps& steps() { return steps_; }
  PageReports& reports() { return reports_; }
  fs::path Shot(const std::string& name) const { return out_ / name; }

  std::string Logs() {
    std::ifstream in(out_ / "tavrel-gui-virtual-folders.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports_.Dump();
  }

  // The first state of page passing pred from the moment of report from on.
  // A page reports only a change, so its state at that moment is its last
  // report up to it.
  std::optional<std::pair<size_t, Value>> Seen(size_t from, const std::string& page,
                                               const std::function<bool(const Value&)>& pred) {
    return reports_.WaitFor(StateAt(from, page), "switch", kLimit,
                            [&](const Value& d) { return d["page"] == page && pred(d); });
  }

  // The index of page's last report up to from (from when it has none),
  // counted as the reports are: the lines that decode.
  size_t StateAt(size_t from, const std::string& page) {
    std::ifstream in(reports_.path());
    std::string line;
    size_t at = from;
    for (size_t i = 0; i <= from && std::getline(in, line);) {
      base::Result<Value> v = base::json::Decode(line);
      if (!v) continue;
      if ((*v)["event"] == "tavrel:test.switch" && v->value("data", Value::object()).value("page", "") == page) at = i;
      ++i;
    }
    return at;
  }

  // The main page's switch of the server, null while none is drawn.
  static Value Panel(const Value& d) {
    if (!d.contains("panels")) return nullptr;
    for (const Value& p : d["panels"]) {
      if (p["id"] == tdaemon::kServerID) return p;
    }
    return nullptr;
  }

  std::optional<size_t> Gesture(const Value& trigger) {
    return gui::testing::AcceptedGesture(steps_, reports_, trigger, kLimit);
  }

  // Clicks the page's switch until the answer is not the refusal of a click
  // that crossed a newer Snapshot ("unavailable"), as a user would click
  // again: the report that answers is returned, nullopt when none came.
  std::optional<std::pair<size_t, Value>> ClickUntilAnswered(size_t from, const std::string& page,
                                                             const std::function<bool(const Value&)>& answered) {
    const std::string window = page == "main" ? "tavrel-main" : "tavrel-settings";
    const std::string selector = page == "main" ? kMainSwitch : kSettingsSwitch;
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Clicked only once the switch is free and shows no refusal.
      auto free = Seen(from, page, [&](const Value& d) {
        const Value s = page == "main" ? Panel(d) : d;
        return s.is_object() && s["offered"] == true && s["disabled"] == false && d["toasts"].empty() &&
               d["texts"].is_object();
      });
      if (!free) return std::nullopt;
      steps_.Click(window, selector);
      auto got = Seen(free->first, page, [&](const Value& d) {
        return answered(d) || (d["texts"].is_object() && Has(d["toasts"], d["texts"]["unavailable"]));
      });
      if (!got || answered(got->second)) return got;
      from = got->first;
    }
    return std::nullopt;
  }

 private:
  Steps steps_;
  PageReports reports_;
  fs::path out_;
  fs::path tmp_;
  base::Result<base::Child> gui_ = base::Fail("not started");
};

// A refusal shows the catalogue's text of "virtualFolders.notConfirmed".
bool RefusedAsNotConfirmed(const Value& d) {
  return d["texts"].is_object() && Has(d["toasts"], d["texts"]["notConfirmed"]);
}

class VirtualFolderSwitch : public tdaemon::VirtualFolderEndToEnd {
 protected:
  // The daemon's saved preference of the server.
  std::optional<bool> Saved() {
    auto status = GUIClient().SystemStatus(base::Context::Background());
    if (!status || !status->VirtualFolders) return std::nullopt;
    const auto& per = status->VirtualFolders->Servers;
    const auto it = per.find(tdaemon::kServerID);
    return it != per.end() && it->second;
  }
};

TEST_F(VirtualFolderSwitch, BothPagesSwitchTheServerOnlyOnceItsFolderIsDetached) {
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({{"a.txt", "a\n"}}, repo_id, other_id, create, created));
  ASSERT_EQ(Saved(), std::optional<bool>(true));

  GUIRun gui(client_.socket_path, ProfileRoot(), tmp_.path() / "gui");
  std::string why;
  ASSERT_TRUE(gui.Started(&why)) << why;
  gui.steps().Add({{"show", "tavrel-main"}});
  const auto main_is = [&](const std::string& pressed) {
    return [pressed](const Value& d) {
      const Value p = GUIRun::Panel(d);
      return p.is_object() && p["offered"] == true && p["pressed"] == pressed && p["disabled"] == false;
    };
  };

  // Attached: the panel's "off" is refused with the catalogue's text.
  auto on = gui.Seen(0, "main", main_is("true"));
  ASSERT_TRUE(on) << gui.Logs();
  EXPECT_TRUE(Screenshot(gui.Shot("main-virtual-folders.png")));
  auto refused = gui.ClickUntilAnswered(on->first, "main", RefusedAsNotConfirmed);
  ASSERT_TRUE(refused) << gui.Logs();
  EXPECT_TRUE(Screenshot(gui.Shot("main-virtual-folders-refused.png")));
  EXPECT_EQ(Saved(), std::optional<bool>(true));
  EXPECT_TRUE(main_is("true")(refused->second)) << refused->second.dump();

  // The settings window refuses it too, and its checkbox goes back.
  gui.steps().Add({{"open", "settings"}, {"request", SettingsRequest()}});
  const auto settings_is = [](bool checked) {
    return [checked](const Value& d) {
      return d["name"] == "Dom" && d["offered"] == true && d["checked"] == checked && d["disabled"] == false;
    };
  };
  auto shown = gui.Seen(0, "settings", settings_is(true));
  ASSERT_TRUE(shown) << gui.Logs();
  EXPECT_TRUE(Screenshot(gui.Shot("settings-virtual-folders.png")));
  auto back = gui.ClickUntilAnswered(shown->first, "settings", RefusedAsNotConfirmed);
  ASSERT_TRUE(back) << gui.Logs();
  auto checked_again = gui.Seen(back->first, "settings", settings_is(true));
  ASSERT_TRUE(checked_again) << gui.Logs();
  EXPECT_TRUE(Screenshot(gui.Shot("settings-virtual-folders-refused.png")));
  EXPECT_EQ(Saved(), std::optional<bool>(true));

  // Detached, the window switches off and on.
  cv1::RepoDetachPayload detach{.ServerID = tdaemon::kServerID, .RepoID = repo_id};
  ASSERT_TRUE(Detach(detach)) << last_ << "\n" << Logs();
  ASSERT_TRUE(Eventually("the folder is detached and no longer mounted", tdaemon::kRunLimit, [&] {
    auto s = Listed(repo_id);
    return s && !s->Attached && !winlayer::cloudfiles::testing::MountedAt(folder_.string());
  })) << last_;
  auto off = gui.ClickUntilAnswered(checked_again->first, "settings", settings_is(false));
  ASSERT_TRUE(off) << gui.Logs();
  EXPECT_TRUE(Screenshot(gui.Shot("settings-virtual-folders-off.png")));
  EXPECT_EQ(Saved(), std::optional<bool>(false));
  // The main page behind the window follows with its next Snapshot.
  EXPECT_TRUE(gui.Seen(off->first, "main", main_is("false"))) << gui.Logs();
  auto on_again = gui.ClickUntilAnswered(off->first, "settings", settings_is(true));
  ASSERT_TRUE(on_again) << gui.Logs();
  EXPECT_EQ(Saved(), std::optional<bool>(true));
  auto main_on = gui.Seen(on_again->first, "main", main_is("true"));
  ASSERT_TRUE(main_on) << gui.Logs();
  gui.steps().Click("tavrel-settings", "#done");
  auto closed =
      gui.reports().WaitFor(0, "window-result", kLimit, [](const Value& d) { return d["port"] == "settings"; });
  ASSERT_TRUE(closed) << gui.Logs();
  EXPECT_EQ(closed->second.value("result", Value::object()).value("action", std::string()), "close")
      << closed->second.dump();

  // Then the panel: off, shown by the next Snapshot, and on again.
  auto panel_off = gui.ClickUntilAnswered(main_on->first, "main", main_is("false"));
  ASSERT_TRUE(panel_off) << gui.Logs();
  EXPECT_TRUE(Screenshot(gui.Shot("main-virtual-folders-off.png")));
  EXPECT_EQ(Saved(), std::optional<bool>(false));
  auto panel_on_again = gui.ClickUntilAnswered(panel_off->first, "main", main_is("true"));
  ASSERT_TRUE(panel_on_again) << gui.Logs();
  EXPECT_EQ(Saved(), std::optional<bool>(true));
  EXPECT_TRUE(gui.reports().All("csp").empty()) << gui.reports().Dump();
}

// The main page's row of the repository, null while none is drawn.
Value RowOf(const Value& d, const std::string& repo_id) {
  if (!d.contains("rows")) return nullptr;
  for (const Value& r : d["rows"]) {
    if (r["id"] == repo_id) return r;
  }
  return nullptr;
}

// Whether the text holds one of the catalogue's forms of it, the English
// one or the Polish one the program falls back to.
bool Either(const std::string& text, const std::vector<std::string>& forms) {
  for (const std::string& f : forms) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

class VirtualFolderInTheWindow : public tdaemon::VirtualFolderEndToEnd {};

TEST_F(VirtualFolderInTheWindow, AnOfferedRepositoryBecomesAVirtualFolderAndItsShortcutAddsAndRemovesItsBookmark) {
  // The user's bookmarks hold a line of their own, which stays as it is.
  const fs::path config = tmp_ / "xdg-config";
  const fs::path bookmarks = config / "gtk-3.0" / "bookmarks";
  const std::string theirs = "file:///home/someone/Music Music\nfile:///srv/projekty\n";
  ::tavrel::testing::WriteFile(bookmarks, theirs);
  const std::map<std::string, std::string> files = {{"a.txt", "a\n"}, {"plan.txt", "plan\n"}};
  std::string repo_id, other_id;
  ASSERT_NO_FATAL_FAILURE(OfferVirtualFolders(files, repo_id, other_id, {"XDG_CONFIG_HOME=" + config.string()}));
  // The picker opens at home: a name with a blank and a letter beyond
  // ASCII, which the bookmark's URI escapes.
  const fs::path home = tmp_ / "Mój pulpit";
  fs::create_directories(home);
  folder_ = home / "docs";

  GUIRun gui(client_.socket_path, ProfileRoot(), tmp_.path() / "gui", home);
  std::string why;
  ASSERT_TRUE(gui.Started(&why)) << why;
  const auto logs = [&] { return gui.Logs() + "\n" + Logs(); };
  gui.steps().Add({{"show", "tavrel-main"}});

  // The row's cloud button: the folder the picker shows, then the daemon's
  // creation followed until the row is attached there and the action is
  // no longer pending.
  auto offered = gui.Seen(0, "main", [&](const Value& d) {
    const Value row = RowOf(d, repo_id);
    return !row.is_null() && row["state"] == "unattached" && Has(row["actions"], "create_anchor");
  });
  ASSERT_TRUE(offered) << logs();
  std::optional<size_t> at =
      gui.Gesture({{"kind", "create_anchor"}, {"server_id", tdaemon::kServerID}, {"repo_id", repo_id}});
  ASSERT_TRUE(at.has_value()) << logs();
  ASSERT_TRUE(gui::testing::SelectShownFolder(
      {"Choose the folder in which the anchor", "Wybierz folder, w którym powstanie punkt zaczepienia"}, kLimit))
      << logs();
  auto attached = gui.Seen(*at, "main", [&](const Value& d) {
    const Value row = RowOf(d, repo_id);
    return !row.is_null() && row["source"].get<std::string>().starts_with(folder_.string()) &&
           row["state"] != "unattached" && row["state"] != "busy" && row["state"] != "initializing" &&
           !Has(row["actions"], "create_anchor") && d["progress"].get<std::string>().empty() && d["pending"].empty();
  });
  ASSERT_TRUE(attached) << logs();
  EXPECT_TRUE(Screenshot(gui.Shot("anchor-attached.png")));
  EXPECT_TRUE(gui.Seen(*at, "main", [](const Value& d) {
    for (const Value& t : d["toasts"]) {
      if (Either(t, {"Anchor created in the file manager", "Utworzono punkt zaczepienia w Eksploratorze"})) return true;
    }
    return false;
  })) << logs();
  {
    auto listed = Listed(repo_id);
    ASSERT_TRUE(listed.has_value()) << logs();
    EXPECT_TRUE(listed->Attached);
    EXPECT_EQ(fs::path(listed->LocalPath), folder_);
  }
  std::string detail;
  ASSERT_TRUE(Eventually("the virtual folder is ready", tdaemon::kAttachLimit,
                         [&] { return Phase(repo_id, &detail) == "ready"; }))
      << Phase(repo_id, &detail) << ": " << detail;
  ASSERT_TRUE(winlayer::cloudfiles::testing::MountedAt(folder_.string()));
  // Served through the mount: the repository's files are listed there as
  // placeholders, none of them fetched. The first plan after the
  // connection may be rewriting them meanwhile.
  std::set<std::string> names;
  EXPECT_TRUE(Eventually("the files are listed as placeholders", tdaemon::kRunLimit, [&] {
    names.clear();
    for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
    const std::vector<Value> states = FileStates({"a.txt", "plan.txt"});
    return names.contains("a.txt") && names.contains("plan.txt") && states.size() == 2 &&
           std::ranges::all_of(states, [](const Value& st) {
             return st.value("placeholder", false) && !st.value("local", true) && st.value("on_disk", int64_t{-1}) == 0;
           });
  })) << ::testing::PrintToString(names);
  EXPECT_EQ(::tavrel::testing::ReadFile(bookmarks), theirs);

  // The folder's settings give the shortcut; each change is confirmed in
  // the prompt, and the line is the root's URI, a blank and the name the
  // shell shows.
  const std::string root = tmp_.path().string();
  ASSERT_EQ(root.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/-._"),
            std::string::npos)
      << root << " would be escaped";
  const std::string ours = "file://" + root + "/M%C3%B3j%20pulpit/docs Tavrel \xE2\x80\x94 docs\n";
  // The settings' actions are those of the view they opened on: opened
  // while the program was refreshing its view (a loaded machine) they offer
  // none that needs the daemon, and are closed and opened again, as a user
  // would.
  const auto shortcut = [&](size_t from, const std::vector<std::string>& question) -> std::optional<size_t> {
    std::optional<std::pair<size_t, Value>> shown;
    for (int opened = 0; opened < 5 && !shown; ++opened) {
      std::optional<size_t> at =
          gui.Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}, {"repo_id", repo_id}});
      if (!at) return std::nullopt;
      auto drawn = gui.Seen(std::max(from, *at), "repository",
                            [](const Value& d) { return d["visibility"] == "visible" && d["name"] == "docs"; });
      if (!drawn) return std::nullopt;
      if (Has(drawn->second["actions"], "explorer_shortcut")) {
        shown = std::move(drawn);
        break;
      }
      gui.steps().Click("tavrel-repository", "#done");
      auto closed =
          gui.Seen(drawn->first + 1, "repository", [](const Value& d) { return d["visibility"] == "hidden"; });
      if (!closed) return std::nullopt;
      from = closed->first;
    }
    if (!shown) return std::nullopt;
    gui.steps().Click("tavrel-repository", R"(button[data-action="explorer_shortcut"])");
    auto asked = gui.Seen(shown->first, "prompt", [&](const Value& d) {
      return d["visibility"] == "visible" && d["mode"] == "confirm" && d["ready"] == true &&
             Either(d["title"].get<std::string>(), question);
    });
    if (!asked) return std::nullopt;
    gui.steps().Click("tavrel-prompt", "#confirm");
    return asked->first + 1;
  };
  at = shortcut(attached->first, {"Show the shortcut", "Pokazać skrót"});
  ASSERT_TRUE(at.has_value()) << logs();
  EXPECT_TRUE(Eventually("the bookmark line is there", tdaemon::kRunLimit,
                         [&] { return ::tavrel::testing::ReadFile(bookmarks) == theirs + ours; }))
      << ::tavrel::testing::ReadFile(bookmarks) << "\n"
      << logs();
  // The bookmark is written before the action's call ends, and a status
  // asked while that call still holds the folder lock is refused as busy:
  // the status is asked until it answers.
  EXPECT_TRUE(Eventually("the shortcut shows", tdaemon::kRunLimit, [&] {
    const std::optional<cv1::RepoExplorerShortcutStatus> s = Shortcut(repo_id);
    return s && s->Visible;
  })) << last_;

  at = shortcut(*at, {"Hide the shortcut", "Ukryć skrót"});
  ASSERT_TRUE(at.has_value()) << logs();
  EXPECT_TRUE(Eventually("the bookmark line is gone", tdaemon::kRunLimit,
                         [&] { return ::tavrel::testing::ReadFile(bookmarks) == theirs; }))
      << ::tavrel::testing::ReadFile(bookmarks) << "\n"
      << logs();
  EXPECT_TRUE(Eventually("the shortcut is hidden", tdaemon::kRunLimit, [&] {
    const std::optional<cv1::RepoExplorerShortcutStatus> s = Shortcut(repo_id);
    return s && !s->Visible;
  })) << last_;
  EXPECT_TRUE(gui.reports().All("csp").empty()) << gui.reports().Dump();
}

class NoCloudFilesHelper : public tdaemon::DaemonEndToEnd {};

TEST_F(NoCloudFilesHelper, NeitherPageOffersTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"TAVREL_CFAPI=/nonexistent/tavrel-cfapi"}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  GUIRun gui(client_.socket_path, ProfileRoot(), tmp_.path() / "gui");
  std::string why;
  ASSERT_TRUE(gui.Started(&why)) << why;
  gui.steps().Add({{"show", "tavrel-main"}});
  // The server's panel of a connected page, drawn without a switch.
  auto main = gui.Seen(0, "main", [](const Value& d) {
    return d["connection"] == "online" && GUIRun::Panel(d).is_object() && d["texts"].is_object();
  });
  ASSERT_TRUE(main) << gui.Logs();
  EXPECT_EQ(GUIRun::Panel(main->second)["offered"], false) << main->second.dump();
  EXPECT_TRUE(Screenshot(gui.Shot("main-no-virtual-folders.png")));
  gui.steps().Add({{"open", "settings"}, {"request", SettingsRequest()}});
  auto settings = gui.Seen(0, "settings", [](const Value& d) { return d["name"] == "Dom"; });
  ASSERT_TRUE(settings) << gui.Logs();
  EXPECT_EQ(settings->second["offered"], false) << settings->second.dump();
  EXPECT_TRUE(Screenshot(gui.Shot("settings-no-virtual-folders.png")));
  // Every later report of either page still shows none.
  for (const Value& d : gui.reports().All("switch")) {
    const Value p = GUIRun::Panel(d);
    if (d["page"] == "settings") {
      EXPECT_EQ(d["offered"], false) << d.dump();
    }
    if (p.is_object()) {
      EXPECT_EQ(p["offered"], false) << d.dump();
    }
  }
  gui.steps().Click("tavrel-settings", "#done");
  EXPECT_TRUE(gui.reports().WaitFor(0, "window-result", kLimit, [](const Value& d) { return d["port"] == "settings"; }))
      << gui.Logs();
}

}  // namespace
}  // namespace tavrel::gui
