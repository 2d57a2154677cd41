// repository_actions_e2e_test.cpp: the real tavrel-gui on a virtual display
// and a session bus of the test's own, against a real daemon enrolled with
// tavrel-server on loopback, its repository actions made from the pages'
// gestures and every question answered by a click: a folder becomes a
// repository and its row is attached; a move onto a taken name shows the
// daemon's refusal; during a move onto a free one the program is killed, and
// started again it shows the new path the daemon finished; a repository made
// on the server is attached into the folder picked for it; a folder detached
// keeps its files, one detached with its folder leaves it in the trash; a
// delete takes its two confirmations; the server detached, its panel goes;
// enrolled again and then unreachable, it is dropped from this computer
// alone once its detach is not confirmed, and its panel goes. Screenshots
// are kept in test-output/actions.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "cmd/tavrel-gui/folder_dialog_answer.hpp"
#include "cmd/tavrel-gui/gui_service.hpp"
#include "cmd/tavrel-gui/test_steps.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
using base::json::Value;
using shell::testing::PageReports;
using shell::testing::Screenshot;
using namespace std::chrono_literals;

constexpr auto kLimit = 180s;

// Every page reports what it shows each time that changes or it is shown
// again, once a frame has been painted: the main page its server panels, folder rows, toasts and
// progress overlay; the prompt its mode, title, text, field and choices.
// The host's "tavrel:test.go" event makes a gesture: on the main page
// through the page call its own buttons use (its answer reported), on the
// others a click of the named element, after the text field is filled or a
// choice checked as a user would.
std::string TestScript() {
  const uint32_t trigger = PageMethodId("GUIService", "Trigger");
  return R"JS((() => {
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const page = location.pathname === "/index.html" ? "/" : location.pathname;
  const report = (kind, data) => host({ event: "tavrel:test." + kind, data: Object.assign({ page }, data) });
  const text = (el) => (el ? el.innerText : "");
  const state = () => {
    // The main page's clock is left out: it changes every refresh.
    const s = { visibility: document.visibilityState, shown, text: page === "/" ? "" : document.body.innerText.slice(0, 6000),
      actions: Array.from(document.querySelectorAll("button[data-action]")).map((b) => b.dataset.action) };
    if (page === "/") {
      s.panels = Array.from(document.querySelectorAll(".server-panel")).map((p) => p.dataset.serverId);
      s.rows = Array.from(document.querySelectorAll(".folder-row")).map((r) => ({ id: r.dataset.repoId,
        state: r.dataset.state, source: text(r.querySelector(".folder-source")),
        actions: Array.from(r.querySelectorAll("button[data-action]")).map((b) => b.dataset.action) }));
      s.toasts = Array.from(document.querySelectorAll("#toast-stack .toast")).map((t) => t.innerText);
      s.progress = text(document.querySelector(".progress-overlay"));
    }
    if (page === "/prompt.html") {
      const line = document.getElementById("text-line");
      s.mode = document.body.dataset.mode;
      s.title = text(document.getElementById("title"));
      s.body = text(document.getElementById("body"));
      s.value = line && !line.hidden ? line.value : "";
      s.choices = Array.from(document.querySelectorAll('input[name="prompt-choice"]')).map((i) => i.value);
      s.ready = !document.getElementById("confirm").disabled;
    }
    return s;
  };
  // Counts the window's hides and shows: a window shown again with what it
  // showed before is reported again.
  let shown = 0;
  let pending = false;
  let last = "";
  const view = () => {
    pending = false;
    const s = state();
    const key = JSON.stringify(s);
    if (key === last) return;
    last = key;
    report("view", s);
  };
  const later = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(view));
  };
  new MutationObserver(later).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  // A hidden window paints no frame: its hiding is reported at once.
  document.addEventListener("visibilitychange", () => {
    shown += 1;
    if (document.visibilityState === "hidden") report("view", { visibility: "hidden", shown });
    later();
  });
  document.addEventListener("input", later, true);
  later();
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
    if (d.trigger) {
      host({ call: )JS" +
         std::to_string(trigger) + R"JS(, args: [d.trigger] }).then((answer) => report("answer", { answer }),
        (e) => report("answer", { error: String(e) }));
      return;
    }
    if (typeof d.value === "string") document.getElementById("text-line").value = d.value;
    if (d.check) {
      const choice = document.querySelector(d.check);
      if (choice) choice.checked = true;
    }
    const target = document.querySelector(d.click);
    report("clicked", { selector: d.click, found: target !== null });
    if (target) target.click();
  }));
})();)JS";
}

bool Holds(const Value& list, std::string_view item) {
  for (const Value& v : list) {
    if (v.is_string() && v.get<std::string>().find(item) != std::string::npos) return true;
  }
  return false;
}

// The main page's row of the repository, null while none is drawn.
Value RowOf(const Value& d, const std::string& repo_id) {
  if (!d.contains("rows")) return nullptr;
  for (const Value& r : d["rows"]) {
    if (r["id"] == repo_id) return r;
  }
  return nullptr;
}

// The real program against the rig's daemon, following the test's steps;
// its folder picker opens at home.
class GUIRun {
 public:
  GUIRun(const fs::path& socket, const fs::path& profiles, const fs::path& tmp, const fs::path& home)
      : steps_(tmp / "steps"), reports_(tmp / "page-reports.jsonl"), out_(TAVREL_ACTIONS_E2E_OUTPUT) {
    fs::create_directories(out_);
    const fs::path steps_file = tmp / "windows-steps.json";
    std::ofstream(steps_file) << base::json::Encode(Value{{"steps", {{{"follow", steps_.dir().string()}}}}});
    const fs::path script_file = tmp / "page-test.js";
    std::ofstream(script_file) << TestScript();
    gui_ = shell::testing::StartPageTestProgram(
        TAVREL_GUI_BIN, {"--socket", socket.string(), "--activation-state", profiles.string()}, script_file,
        reports_.path(), out_ / "tavrel-gui-repository-actions.log",
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (tmp / "gui-data").string(),
         "XDG_CONFIG_HOME=" + (tmp / "gui-config").string(), "XDG_CACHE_HOME=" + (tmp / "gui-cache").string(),
         "XDG_STATE_HOME=" + (tmp / "gui-state").string(), "TAVREL_GUI_TEST_WINDOWS=" + steps_file.string()});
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
  base::Result<base::ExitStatus> Stop() {
    steps_.End();
    ::kill(gui_->pid(), SIGTERM);
    base::Result<base::ExitStatus> ended = gui_->Wait();
    gui_ = base::Fail("stopped");
    return ended;
  }
  // Ends the program as a crash would, its steps left unfinished.
  base::Result<base::ExitStatus> Kill() {
    ::kill(gui_->pid(), SIGKILL);
    base::Result<base::ExitStatus> ended = gui_->Wait();
    gui_ = base::Fail("killed");
    return ended;
  }
  gui::testing::Steps& steps() { return steps_; }
  fs::path Shot(const std::string& name) const { return out_ / name; }
  std::string Logs() {
    std::ifstream in(out_ / "tavrel-gui-repository-actions.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports_.Dump();
  }

  // The first view of page from report from on that passes pred.
  std::optional<std::pair<size_t, Value>> Shows(size_t from, const std::string& page,
                                                const std::function<bool(const Value&)>& pred) {
    return reports_.WaitFor(from, "view", kLimit, [&](const Value& d) { return d["page"] == page && pred(d); });
  }
  std::optional<std::pair<size_t, Value>> Main(size_t from, const std::function<bool(const Value&)>& pred) {
    return Shows(from, "/", pred);
  }
  // The next question of the prompt window from report from on, shown and
  // ready for an answer, whose text holds part.
  std::optional<std::pair<size_t, Value>> Question(size_t from, const std::string& mode, const std::string& part) {
    return Shows(from, "/prompt.html", [&](const Value& d) {
      return d["visibility"] == "visible" && d["mode"] == mode && d["ready"] == true &&
             (d["title"].get<std::string>() + "\n" + d["body"].get<std::string>()).find(part) != std::string::npos;
    });
  }

  std::optional<size_t> Gesture(const Value& trigger) {
    return gui::testing::AcceptedGesture(steps_, reports_, trigger, kLimit);
  }
  // Clicks selector in window.
  void Click(const std::string& window, const std::string& selector, Value extra = Value::object()) {
    extra["click"] = selector;
    steps_.Add({{"emit", window}, {"event", "tavrel:test.go"}, {"data", std::move(extra)}});
  }

 private:
  gui::testing::Steps steps_;
  PageReports reports_;
  fs::path out_;
  base::Result<base::Child> gui_ = base::Fail("not started");
};

class RepositoryActionsInTheWindow : public tdaemon::DaemonEndToEnd {};

TEST_F(RepositoryActionsInTheWindow, AFoldersLifeAndTheServersDetachRunFromThePagesGestures) {
  EnrolFollowingEvery("2s");
  ASSERT_FALSE(HasFatalFailure());
  // Two folders made repositories beforehand, for the two detaches.
  tdaemon::Attached keep, trashed;
  std::string keep_op, trashed_op;
  RequestCreate("Zostaje", {{"plan.txt", "plan\n"}}, keep, keep_op);
  RequestCreate("Kosz", {{"list.txt", "list\n"}}, trashed, trashed_op);
  ASSERT_FALSE(HasFatalFailure());
  FollowToAttached(keep_op, keep);
  FollowToAttached(trashed_op, trashed);
  ASSERT_FALSE(HasFatalFailure());
  WaitOwnerKnown(keep.repo_id);
  WaitOwnerKnown(trashed.repo_id);
  // A repository made on the server, offered while the first steps run.
  const std::string offered_id = server_.Admin("create-repo", {"Cennik", ClientID()});
  ASSERT_FALSE(offered_id.empty()) << Logs();
  // The folder the user makes a repository (the picker opens at it), and a
  // name already taken beside it.
  const fs::path desk = tmp_ / "desk";
  const fs::path project = desk / "Projekt";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) files["notatka-" + std::to_string(i) + ".txt"] = "notatka " + std::to_string(i) + "\n";
  Write(project, files);
  fs::create_directories(desk / "Zajety");

  const fs::path run_dir = tmp_ / "first-run";
  fs::create_directories(run_dir);
  auto gui = std::make_unique<GUIRun>(client_.socket_path, ProfileRoot(), run_dir, project);
  std::string why;
  ASSERT_TRUE(gui->Started(&why)) << why;
  const auto logs = [&] { return gui->Logs() + "\n" + Logs(); };
  gui->steps().Add({{"show", "tavrel-main"}});
  auto listed = gui->Main(0, [&](const Value& d) {
    return d["visibility"] == "visible" && !RowOf(d, keep.repo_id).is_null() && !RowOf(d, trashed.repo_id).is_null();
  });
  ASSERT_TRUE(listed.has_value()) << logs();

  // Creation: the server's settings, "add a folder", the folder the picker
  // shows, the suggested name, the confirmation.
  // The dialog's actions are those of the view it opened on: one opened
  // while the program was refreshing its view (a loaded machine) offers
  // none that needs the daemon, and is closed and opened again, as a user
  // would.
  std::optional<std::pair<size_t, Value>> settings;
  for (int opened = 0; opened < 5 && !settings; ++opened) {
    std::optional<size_t> at = gui->Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}});
    ASSERT_TRUE(at.has_value()) << logs();
    auto shown = gui->Shows(*at, "/settings.html", [](const Value& d) {
      return d["visibility"] == "visible" && Holds(d["actions"], "detach_server");
    });
    ASSERT_TRUE(shown.has_value()) << logs();
    if (Holds(shown->second["actions"], "add_folder")) {
      settings = std::move(shown);
      break;
    }
    gui->Click("tavrel-settings", "#done");
    ASSERT_TRUE(gui->Shows(shown->first + 1, "/settings.html", [](const Value& d) {
      return d["visibility"] == "hidden";
    })) << logs();
  }
  ASSERT_TRUE(settings.has_value()) << logs();
  gui->Click("tavrel-settings", R"(button[data-action="add_folder"])");
  ASSERT_TRUE(gui::testing::SelectShownFolder(
      {"Choose a folder for the new Tavrel repository", "Wybierz folder dla nowego repozytorium"}, kLimit))
      << logs();
  auto named = gui->Question(settings->first, "text", "");
  ASSERT_TRUE(named.has_value()) << logs();
  EXPECT_EQ(named->second["value"], "Projekt") << logs();
  gui->Click("tavrel-prompt", "#confirm");
  auto confirm = gui->Question(named->first + 1, "confirm", project.string());
  ASSERT_TRUE(confirm.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("create-prompt.png")));
  gui->Click("tavrel-prompt", "#confirm");
  // The overlay stays from the request until the folder has settled; it is
  // kept once the prompt has gone from in front of it.
  auto progress = gui->Main(confirm->first + 1, [&](const Value& d) {
    return d["progress"].get<std::string>().find("Projekt") != std::string::npos;
  });
  ASSERT_TRUE(progress.has_value()) << logs();
  ASSERT_TRUE(gui->Shows(confirm->first + 1, "/prompt.html", [](const Value& d) {
    return d["visibility"] == "hidden";
  })) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("create-progress.png")));
  // The progress may end while the program's own view still has the folder
  // unattached (settled, to its icon) though the daemon has attached it; a
  // folder window opened then keeps what it was opened with. Its row's pause
  // tells that the program's view has it attached.
  std::string created_id;
  auto attached = gui->Main(progress->first, [&](const Value& d) {
    for (const Value& r : d["rows"]) {
      if (r["source"].get<std::string>().starts_with(project.string()) && r["state"] != "busy" &&
          r["state"] != "initializing" && Holds(r["actions"], "pause_repository") &&
          d["progress"].get<std::string>().empty()) {
        created_id = r["id"];
        return true;
      }
    }
    return false;
  });
  ASSERT_TRUE(attached.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("create-attached.png")));
  {
    auto listed_now = Listed(created_id);
    ASSERT_TRUE(listed_now.has_value()) << logs();
    EXPECT_TRUE(listed_now->Attached);
    EXPECT_EQ(fs::path(listed_now->LocalPath), project);
  }
  EXPECT_TRUE(fs::is_directory(project / ".svn"));
  EXPECT_EQ(ServerRepositories().count(created_id), 1u);
  WaitOwnerKnown(created_id);
  ASSERT_FALSE(HasFatalFailure());

  // A move onto a name taken beside it: the daemon's refusal is shown and
  // the files stay. Then onto a free name: the row shows the new path.
  const auto move = [&](size_t from, const std::string& name) -> std::optional<size_t> {
    std::optional<size_t> opened =
        gui->Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}, {"repo_id", created_id}});
    if (!opened) return std::nullopt;
    auto folder = gui->Shows(std::max(from, *opened), "/repository.html", [](const Value& d) {
      return d["visibility"] == "visible" && Holds(d["actions"], "move_folder");
    });
    if (!folder) return std::nullopt;
    gui->Click("tavrel-repository", R"(button[data-action="move_folder"])");
    if (!gui::testing::SelectShownFolder({"Choose the parent folder", "Wybierz folder nadrzędny"}, kLimit)) {
      return std::nullopt;
    }
    auto asked = gui->Question(folder->first, "text", "");
    if (!asked) return std::nullopt;
    gui->Click("tavrel-prompt", "#confirm", {{"value", name}});
    auto sure = gui->Question(asked->first + 1, "confirm", (desk / name).string());
    if (!sure) return std::nullopt;
    gui->Click("tavrel-prompt", "#confirm");
    return sure->first + 1;
  };
  std::optional<size_t> at = move(attached->first, "Zajety");
  ASSERT_TRUE(at.has_value()) << logs();
  // The refusal is told on the page and asked to be acknowledged, in the
  // daemon's words both.
  auto refused = gui->Main(*at, [](const Value& d) { return Holds(d["toasts"], "move destination must not exist"); });
  ASSERT_TRUE(refused.has_value()) << logs();
  auto told = gui->Question(*at, "info", "move destination must not exist");
  ASSERT_TRUE(told.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("move-refused.png")));
  gui->Click("tavrel-prompt", "#confirm");
  EXPECT_EQ(::tavrel::testing::ReadFile(project / "notatka-3.txt"), "notatka 3\n");
  EXPECT_TRUE(fs::is_empty(desk / "Zajety"));

  // Onto a free name, the program killed once the daemon has the move: the
  // daemon finishes it, and the program started again shows the new path.
  const fs::path moved = desk / "Przeniesiony";
  at = move(std::max(refused->first, told->first) + 1, "Przeniesiony");
  ASSERT_TRUE(at.has_value()) << logs();
  ASSERT_TRUE(Eventually("the daemon has the move", tdaemon::kRunLimit, [&] {
    auto s = Listed(created_id);
    return s && (s->State == "relocating" || fs::path(s->LocalPath) == moved);
  })) << logs();
  ASSERT_TRUE(gui->Kill().has_value());
  EXPECT_TRUE(Eventually("the daemon finishes the move", tdaemon::kRunLimit, [&] {
    auto s = Listed(created_id);
    return s && s->Attached && s->State != "relocating" && fs::path(s->LocalPath) == moved;
  })) << Logs();
  const fs::path second_dir = tmp_ / "second-run";
  fs::create_directories(second_dir);
  gui = std::make_unique<GUIRun>(client_.socket_path, ProfileRoot(), second_dir, desk);
  ASSERT_TRUE(gui->Started(&why)) << why;
  gui->steps().Add({{"show", "tavrel-main"}});
  auto relocated = gui->Main(0, [&](const Value& d) {
    const Value row = RowOf(d, created_id);
    return !row.is_null() && row["source"].get<std::string>().starts_with(moved.string());
  });
  ASSERT_TRUE(relocated.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("move-done.png")));
  EXPECT_FALSE(fs::exists(project));
  EXPECT_EQ(::tavrel::testing::ReadFile(moved / "notatka-3.txt"), "notatka 3\n");

  // The offered repository's row gives its attach; a new folder named in
  // the picker (which opens at home, desk) is taken and the row turns
  // attached there.
  const fs::path joined = desk / "cennik";
  auto offered = gui->Main(relocated->first, [&](const Value& d) {
    const Value row = RowOf(d, offered_id);
    return !row.is_null() && row["state"] == "unattached" && Holds(row["actions"], "attach_repository");
  });
  ASSERT_TRUE(offered.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("attach-offered.png")));
  at = gui->Gesture({{"kind", "attach_repository"}, {"server_id", tdaemon::kServerID}, {"repo_id", offered_id}});
  ASSERT_TRUE(at.has_value()) << logs();
  ASSERT_TRUE(gui::testing::SelectNewFolder(
      {"Choose or create a local folder for the repository", "Wybierz lub utwórz lokalny folder dla repozytorium"},
      "cennik", kLimit))
      << logs();
  auto connected = gui->Main(*at, [&](const Value& d) {
    const Value row = RowOf(d, offered_id);
    return !row.is_null() && row["source"].get<std::string>().starts_with(joined.string()) &&
           row["state"] != "unattached" && row["state"] != "busy" && row["state"] != "initializing" &&
           !Holds(row["actions"], "attach_repository") && d["progress"].get<std::string>().empty();
  });
  ASSERT_TRUE(connected.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("attach-attached.png")));
  {
    auto listed_now = Listed(offered_id);
    ASSERT_TRUE(listed_now.has_value()) << logs();
    EXPECT_TRUE(listed_now->Attached);
    EXPECT_EQ(fs::path(listed_now->LocalPath), joined);
  }
  EXPECT_TRUE(fs::is_directory(joined / ".svn"));

  // The folder's settings, then its detach: kept or deleted as chosen.
  const auto detach = [&](size_t from, const std::string& repo_id, const std::string& choice) -> std::optional<size_t> {
    std::optional<size_t> opened =
        gui->Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}, {"repo_id", repo_id}});
    if (!opened) return std::nullopt;
    auto folder = gui->Shows(std::max(from, *opened), "/repository.html", [](const Value& d) {
      return d["visibility"] == "visible" && Holds(d["actions"], "detach_folder");
    });
    if (!folder) return std::nullopt;
    gui->Click("tavrel-repository", R"(button[data-action="detach_folder"])");
    auto asked = gui->Shows(folder->first, "/prompt.html", [](const Value& d) {
      return d["visibility"] == "visible" && d["mode"] == "select" && d["ready"] == true &&
             Holds(d["choices"], "delete");
    });
    if (!asked) return std::nullopt;
    gui->Click("tavrel-prompt", "#confirm", {{"check", "input[value=\"" + choice + "\"]"}});
    return asked->first + 1;
  };
  at = detach(connected->first, keep.repo_id, "keep");
  ASSERT_TRUE(at.has_value()) << logs();
  EXPECT_TRUE(Eventually("the folder is detached", tdaemon::kRunLimit, [&] {
    auto s = Listed(keep.repo_id);
    return s && !s->Attached && !fs::exists(keep.folder / ".svn");
  })) << logs();
  EXPECT_EQ(::tavrel::testing::ReadFile(keep.folder / "plan.txt"), "plan\n");

  at = detach(*at, trashed.repo_id, "delete");
  ASSERT_TRUE(at.has_value()) << logs();
  const fs::path bin = tmp_ / "data" / "Trash";
  const std::string trashed_name = trashed.folder.filename().string();
  EXPECT_TRUE(Eventually("the folder is in the trash", tdaemon::kRunLimit, [&] {
    return !fs::exists(trashed.folder) && fs::exists(bin / "info" / (trashed_name + ".trashinfo"));
  })) << logs();
  EXPECT_EQ(::tavrel::testing::ReadFile(bin / "files" / trashed_name / "list.txt"), "list\n");

  // The delete of the moved repository: two confirmations, then it is gone
  // from the server and its files stay.
  std::optional<size_t> opened =
      gui->Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}, {"repo_id", created_id}});
  ASSERT_TRUE(opened.has_value()) << logs();
  auto folder = gui->Shows(std::max(*at, *opened), "/repository.html", [](const Value& d) {
    return d["visibility"] == "visible" && Holds(d["actions"], "delete_repository");
  });
  ASSERT_TRUE(folder.has_value()) << logs();
  gui->Click("tavrel-repository", R"(button[data-action="delete_repository"])");
  auto first = gui->Question(folder->first, "confirm", moved.string());
  ASSERT_TRUE(first.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("delete-first.png")));
  const std::string first_title = first->second["title"];
  gui->Click("tavrel-prompt", "#confirm");
  auto final_ask = gui->Shows(first->first + 1, "/prompt.html", [&](const Value& d) {
    return d["visibility"] == "visible" && d["mode"] == "confirm" && d["ready"] == true && d["title"] != first_title;
  });
  ASSERT_TRUE(final_ask.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("delete-final.png")));
  gui->Click("tavrel-prompt", "#confirm");
  EXPECT_TRUE(Eventually("the repository is gone from the server", tdaemon::kRunLimit, [&] {
    return ServerRepositories().count(created_id) == 0;
  })) << logs();
  EXPECT_EQ(::tavrel::testing::ReadFile(moved / "notatka-3.txt"), "notatka 3\n");

  // The server detached from its settings: its panel goes.
  opened = gui->Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}});
  ASSERT_TRUE(opened.has_value()) << logs();
  settings = gui->Shows(*opened, "/settings.html", [](const Value& d) {
    return d["visibility"] == "visible" && Holds(d["actions"], "detach_server");
  });
  ASSERT_TRUE(settings.has_value()) << logs();
  gui->Click("tavrel-settings", R"(button[data-action="detach_server"])");
  auto ask = gui->Question(settings->first, "confirm", "");
  ASSERT_TRUE(ask.has_value()) << logs();
  gui->Click("tavrel-prompt", "#confirm");
  auto gone = gui->Main(ask->first + 1,
                        [](const Value& d) { return d.contains("panels") && !Holds(d["panels"], tdaemon::kServerID); });
  ASSERT_TRUE(gone.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("server-detached.png")));
  EXPECT_FALSE(fs::exists(ProfileFile()));
  EXPECT_EQ(::tavrel::testing::ReadFile(keep.folder / "plan.txt"), "plan\n");

  // Enrolled again, its panel is back; then the server stops answering. Its
  // detach is not confirmed, the drop from this computer alone is offered
  // with the reason and taken, and the panel goes again.
  ASSERT_NO_FATAL_FAILURE(Installation::Enrol(server_, address_, known_hosts_));
  auto back = gui->Main(gone->first + 1,
                        [](const Value& d) { return d.contains("panels") && Holds(d["panels"], tdaemon::kServerID); });
  ASSERT_TRUE(back.has_value()) << logs();
  server_.Stop();
  opened = gui->Gesture({{"kind", "settings"}, {"server_id", tdaemon::kServerID}});
  ASSERT_TRUE(opened.has_value()) << logs();
  settings = gui->Shows(std::max(back->first, *opened), "/settings.html", [](const Value& d) {
    return d["visibility"] == "visible" && Holds(d["actions"], "detach_server");
  });
  ASSERT_TRUE(settings.has_value()) << logs();
  gui->Click("tavrel-settings", R"(button[data-action="detach_server"])");
  ask = gui->Question(settings->first, "confirm", "");
  ASSERT_TRUE(ask.has_value()) << logs();
  gui->Click("tavrel-prompt", "#confirm");
  auto offer = gui->Question(ask->first + 1, "confirm", "Reason: ");
  ASSERT_TRUE(offer.has_value()) << logs();
  EXPECT_EQ(offer->second["title"], "The server did not confirm the detach") << logs();
  EXPECT_NE(offer->second["body"].get<std::string>().find("Reason: The server could not be reached"), std::string::npos)
      << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("server-force-drop.png")));
  gui->Click("tavrel-prompt", "#confirm");
  gone = gui->Main(offer->first + 1,
                   [](const Value& d) { return d.contains("panels") && !Holds(d["panels"], tdaemon::kServerID); });
  ASSERT_TRUE(gone.has_value()) << logs();
  EXPECT_TRUE(Screenshot(gui->Shot("server-dropped.png")));
  EXPECT_FALSE(fs::exists(ProfileFile()));

  base::Result<base::ExitStatus> ended = gui->Stop();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << logs();
}

}  // namespace
}  // namespace tavrel::gui
