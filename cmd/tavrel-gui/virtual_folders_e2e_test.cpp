// virtual_folders_e2e_test.cpp: the real tavrel-gui on a virtual display and
// a session bus of the test's own, against a real daemon with its cloud-files
// helper serving a ready virtual folder through tavrel-cloudfs, enrolled with
// tavrel-server on loopback: the virtual-folder switch of the main page's
// server panel and of the server settings window, clicked as a user would.
// While the folder is attached "off" is refused by both and the window's
// checkbox goes back; once it is detached the window switches off and on,
// then the panel does, and the daemon's saved value and the main page
// follow. A daemon without the helper offers the switch in neither page.
// Screenshots are kept in test-output/windows.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// catalogue's texts of the two refusals; each clicks what the host's
// "tavrel:test.go" event names. The state is sampled besides the mutations:
// a checkbox's checked state is no attribute.
std::string TestScript() {
  return R"JS((() => {
  const main = location.pathname === "/" || location.pathname === "/index.html";
  if (!main && location.pathname !== "/settings.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  let i18n = null;
  const texts = () => i18n ? { notConfirmed: i18n.t("virtualFolders.notConfirmed"), unavailable: i18n.t("virtualFolders.unavailable") } : null;
  const toasts = (selector) => [...document.querySelectorAll(selector)].map((el) => el.textContent);
  const state = () => {
    if (main) {
      const panels = [...document.querySelectorAll(".server-panel")].map((p) => {
        const b = p.querySelector("button[data-virtual-folders]");
        return { id: p.dataset.serverId, offered: b !== null, pressed: b ? b.getAttribute("aria-pressed") : "", disabled: b ? b.disabled : false };
      });
      return { page: "main", connection: document.getElementById("pulse")?.dataset.connection ?? "", panels, toasts: toasts("#toast-stack .toast"), texts: texts() };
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
  import(new URL("modules/i18n.js", location.href).href).then((m) => { i18n = m; schedule(); });
  document.addEventListener("securitypolicyviolation", (e) => host({ event: "tavrel:test.csp", data: { directive: e.violatedDirective } }));
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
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

// The real program against the rig's daemon, its switch following the test.
class GUIRun {
 public:
  GUIRun(const fs::path& socket, const fs::path& profile_root, const fs::path& tmp)
      : steps_(tmp / "steps"), reports_(tmp / "page-reports.jsonl"), out_(TAVREL_WINDOWS_E2E_OUTPUT), tmp_(tmp) {
    fs::create_directories(out_);
    const fs::path steps_file = tmp / "windows-steps.json";
    std::ofstream(steps_file) << base::json::Encode(Value{{"steps", {{{"follow", steps_.dir().string()}}}}});
    const fs::path script_file = tmp / "page-test.js";
    std::ofstream(script_file) << TestScript();
    gui_ = shell::testing::StartPageTestProgram(
        TAVREL_GUI_BIN, {"--socket", socket.string(), "--activation-state", profile_root.string()}, script_file,
        reports_.path(), out_ / "tavrel-gui-virtual-folders.log",
        {"XDG_DATA_HOME=" + (tmp / "gui-data").string(), "TAVREL_GUI_TEST_WINDOWS=" + steps_file.string()});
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
