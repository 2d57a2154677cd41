// update_card_e2e_test.cpp: the update card of the real tavrel-gui, started
// from the daemon's installation folder on a virtual display and a session
// bus of the test's own, against the real daemon, enrolled with the user's
// server on loopback, whose distribution repository (svnserve on loopback)
// holds a signed release of this tree's programs one patch version up. The
// card offers the release while the program's badge names the running one,
// offers only the restart once it is installed, and goes once the daemon
// runs the new release; the program started again from the folder is the
// new release's. Every run of the program must end cleanly: a sanitizer's
// report fails the test. Screenshots are kept in test-output/update.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/testing/daemon/self_update.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using base::json::Value;
using shell::testing::PageReports;
using shell::testing::Screenshot;
using namespace std::chrono_literals;

// Bounds a failure only: on a machine loaded past its cores, a start of the
// sanitized program took over two minutes to paint its page.
constexpr auto kLimit = 300s;

// The main page reports what its top bar's badge and its update card show,
// with whether its last Snapshot was connected, each time that changes and
// after a frame has been painted; it clicks what the host's "tavrel:test.go"
// event names.
std::string TestScript() {
  return R"JS((() => {
  if (location.pathname !== "/" && location.pathname !== "/index.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  let connected = null;
  let pending = false;
  let last = "";
  const view = () => {
    pending = false;
    const pill = document.getElementById("version-pill");
    const card = document.querySelector('[data-card="update"]');
    const shown = card !== null && !card.hidden;
    const data = {
      connected,
      badge: pill ? pill.innerText.trim() : "",
      card: shown,
      text: shown ? card.innerText : "",
      actions: shown ? [...card.querySelectorAll("button[data-action]")].map((b) => b.dataset.action) : [],
    };
    const state = JSON.stringify(data);
    if (state === last) return;
    last = state;
    host({ event: "tavrel:test.update", data });
  };
  const later = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(view));
  };
  new MutationObserver(later).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  // The newest Snapshot counts: one delivered before the listener was
  // added is read back once it is.
  let revision = -1;
  const seen = (s) => {
    if (!s || Number(s.revision) < revision) return;
    revision = Number(s.revision);
    connected = s.connected === true;
    later();
  };
  Promise.all([import(new URL("runtime.js", location.href).href),
               import(new URL("modules/bindings.js", location.href).href)]).then(([rt, bindings]) => {
    rt.on("tavrel:snapshot", seen);
    bindings.GUIService.Snapshot().then(seen);
    // A button that is disabled (a refresh on its way) is pressed once it
    // is enabled again, as a user would.
    rt.on("tavrel:test.go", (d) => {
      const press = () => {
        const target = document.querySelector(d.click);
        if (target && target.disabled) return requestAnimationFrame(press);
        host({ event: "tavrel:test.clicked", data: { selector: d.click, found: target !== null } });
        if (target) target.click();
      };
      press();
    });
  });
})();)JS";
}

class UpdateCardEndToEnd : public tdaemon::SelfUpdateEndToEnd {
 protected:
  // One run of the program from the installation folder, its main window
  // shown; go, when given, names the file whose appearance lets the program
  // tell the page to press its refresh button.
  struct Run {
    base::Child child;
    fs::path log;
    PageReports reports;
    std::string Logs() {
      std::ifstream in(log);
      return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports.Dump();
    }
  };
  std::optional<Run> StartGUI(const std::string& name, const fs::path& go = {}) {
    std::vector<Value> steps = {{{"show", "tavrel-main"}}};
    if (!go.empty()) {
      steps.push_back({{"await_file", go.string()}});
      steps.push_back({{"emit", "tavrel-main"}, {"event", "tavrel:test.go"}, {"data", {{"click", "#refresh"}}}});
    }
    const fs::path steps_file = tmp_.path() / (name + "-steps.json");
    std::ofstream(steps_file) << base::json::Encode(Value{{"steps", steps}});
    const fs::path script_file = tmp_.path() / "page-test.js";
    std::ofstream(script_file) << TestScript();
    const fs::path report_file = tmp_.path() / (name + "-reports.jsonl");
    const fs::path log = out_ / (name + ".log");
    base::Result<base::Child> child = shell::testing::StartPageTestProgram(
        install_ / "tavrel-gui",
        {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()}, script_file,
        report_file, log,
        {"XDG_DATA_HOME=" + (tmp_.path() / "gui-data").string(), "TAVREL_GUI_TEST_WINDOWS=" + steps_file.string()});
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    if (!child) return std::nullopt;
    return Run{.child = std::move(*child), .log = log, .reports = PageReports(report_file)};
  }

  // Ends the program as the session does and expects a clean end.
  static void End(Run& run) {
    ASSERT_EQ(::kill(run.child.pid(), SIGTERM), 0);
    base::Result<base::ExitStatus> ended = run.child.Wait();
    ASSERT_TRUE(ended.has_value()) << ended.error().Message();
    EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << run.Logs();
  }

  static bool Has(const Value& actions, const std::string& action) {
    for (const Value& a : actions) {
      if (a == action) return true;
    }
    return false;
  }

  const fs::path out_ = fs::path(TAVREL_UPDATE_E2E_OUTPUT);
};

TEST_F(UpdateCardEndToEnd, TheCardOffersTheReleaseThenTheRestartAndGoesOnceItRuns) {
  fs::create_directories(out_);
  ASSERT_NO_FATAL_FAILURE(Publish(releasegen::MakeRelease(NextSpec(NextEntries()), *key_)));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  ASSERT_NO_FATAL_FAILURE(WaitDownloaded());
  const std::string current = HelloVersion();
  ASSERT_NE(current, tdaemon::kNextVersion);

  const fs::path go = tmp_.path() / "go-refresh";
  std::optional<Run> first = StartGUI("tavrel-gui", go);
  ASSERT_TRUE(first.has_value());
  Run& gui = *first;

  // The release is offered, with its install button, beside the running
  // version's badge.
  auto offered = gui.reports.WaitFor(0, "update", kLimit, [&](const Value& d) {
    return d["connected"] == true && d["card"] == true && Has(d["actions"], "update_apply");
  });
  ASSERT_TRUE(offered.has_value()) << gui.Logs();
  EXPECT_EQ(offered->second["badge"], current) << offered->second.dump();
  EXPECT_NE(offered->second["text"].get<std::string>().find(tdaemon::kNextVersion), std::string::npos)
      << offered->second.dump();
  EXPECT_TRUE(Screenshot(out_ / "update-available.png"));

  // Installed: once the user refreshes, the card offers only the restart.
  auto applied = PatientCallFor<cv1::UpdateApplyResult>("update.apply", "{}");
  ASSERT_TRUE(applied) << last();
  EXPECT_EQ(applied->InstalledVersion, tdaemon::kNextVersion);
  std::ofstream(go) << "go\n";
  auto restart = gui.reports.WaitFor(offered->first, "update", kLimit, [](const Value& d) {
    return d["card"] == true && d["actions"] == Value::array({"restart_tavrel"});
  });
  ASSERT_TRUE(restart.has_value()) << gui.Logs();
  EXPECT_EQ(restart->second["badge"], current) << restart->second.dump();
  EXPECT_TRUE(Screenshot(out_ / "update-restart.png"));

  // The daemon restarts into the release; once the program is connected
  // to it again, the card is gone.
  ASSERT_TRUE(Call("system.restart", "{}")) << last();
  ASSERT_NO_FATAL_FAILURE(WaitRestartedInto(tdaemon::kNextVersion));
  auto gone = gui.reports.WaitFor(restart->first, "update", kLimit,
                                  [](const Value& d) { return d["connected"] == true && d["card"] == false; });
  ASSERT_TRUE(gone.has_value()) << gui.Logs();
  ASSERT_NO_FATAL_FAILURE(End(gui));

  // Started again from the folder, the program is the release's.
  std::optional<Run> second = StartGUI("tavrel-gui-next");
  ASSERT_TRUE(second.has_value());
  auto next = second->reports.WaitFor(0, "update", kLimit, [](const Value& d) {
    return d["connected"] == true && d["badge"] == tdaemon::kNextVersion;
  });
  ASSERT_TRUE(next.has_value()) << second->Logs();
  EXPECT_EQ(next->second["card"], false) << next->second.dump();
  EXPECT_TRUE(Screenshot(out_ / "update-applied.png"));
  ASSERT_NO_FATAL_FAILURE(End(*second));
}

}  // namespace
}  // namespace tavrel::gui
