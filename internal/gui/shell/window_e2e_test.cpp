// The real tavrel-gui on a virtual display and a session bus of the test's
// own, against a real daemon enrolled with the user's server on loopback:
// its tray item read over D-Bus, its window opened from the tray's menu, its
// page reporting every Snapshot it shows through a test-only script.
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/gui/platform/notification_server_fake.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/gui/shell/status_notifier_fake.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::shell {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;
using testing::FakeWatcher;
using testing::MenuItem;
using testing::PageReports;
using testing::TrayItem;

// Polls cond every 100 ms until it holds; the limit only bounds a failure,
// which the caller's own assertion then words.
bool Poll(std::chrono::seconds limit, const std::function<bool()>& cond) {
  return tdaemon::WaitUntil(
      "", limit, cond, 100ms, [] { return std::string(); }, [] { return std::string(); });
}

const Value* RepoIn(const Value& snapshot, const std::string& id) {
  for (const Value& r : snapshot["repositories"]) {
    if (r["id"] == id) return &r;
  }
  return nullptr;
}

// The page's test script: reports each Snapshot the page got, with the
// page's text once rendered, and the window's visibility. Over the real page
// it only listens; without one it is the page (pulls, acknowledges).
std::string TestScript() {
  const uint32_t snapshot = gui::PageMethodId("GUIService", "Snapshot");
  const uint32_t ack = gui::PageMethodId("GUIService", "AcknowledgeSnapshot");
  return R"JS((() => {
  // The main window's page only: the program's other windows run it too.
  if (location.pathname !== "/" && location.pathname !== "/index.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const instance = Math.random().toString(36).slice(2);
  // The real page is a module; without one this script stands in for it.
  const own = document.querySelector('script[type="module"]') === null;
  const report = (kind, extra) => host({ event: "tavrel:test." + kind,
    data: Object.assign({ instance, own, visibility: document.visibilityState }, extra) });
  // What a region shows, as rendered (hidden parts say nothing).
  const region = (id) => { const el = document.getElementById(id); return el ? el.innerText : ""; };
  const digest = (s) => ({ revision: s.revision, connected: s.connected, stale: s.stale, icon_state: s.icon_state,
    repositories: (s.repositories || []).map((r) => ({ id: r.id, display_name: r.display_name,
      display_state: r.display_state, head_revision: r.head_revision, last_commit_at: r.last_commit_at || "" })),
    text: document.body ? document.body.innerText.slice(0, 20000) : "",
    side: region("side-column"), banners: region("banners"), dialogs: region("dialog-host") });
  // Reported once the page had a moment to render it.
  // Once the activity card lists an edit, the user opens the journal from it.
  let journalOpened = false;
  const openJournal = () => {
    const button = document.querySelector('#side-column [data-open="journal"]');
    if (own || journalOpened || !button || !region("side-column").includes("plan.txt")) return;
    journalOpened = true;
    button.click();
    // Reported once the dialog names the edit, or when the limit (only
    // bounding a failure) passed with whatever it shows.
    const until = Date.now() + 30000;
    const reportOnce = () => {
      const dialogs = region("dialog-host");
      if (dialogs.includes("plan.txt") || Date.now() > until) return report("journal", { dialogs });
      setTimeout(reportOnce, 50);
    };
    reportOnce();
  };
  const shown = (s) => {
    if (own) host({ call: )JS" +
         std::to_string(ack) + R"JS(, args: [s.revision] });
    setTimeout(() => { report("snapshot", digest(s)); openJournal(); }, 300);
  };
  if (own) {
    globalThis.__tavrelDeliver = (name, data) => {
      if (name === "tavrel:snapshot" && data) shown(data);
      return true;
    };
  } else {
    // The page's own runtime module: one more listener beside the page's.
    import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:snapshot", (data) => data && shown(data)),
      (e) => report("error", { message: String(e) }));
    // The user picks Polish in the page's language menu; the page reports
    // it to the host, whose tray follows.
    const choose = () => {
      const radio = document.querySelector('input[name="tavrel-language"][value="pl"]');
      if (!radio) return setTimeout(choose, 50);
      radio.checked = true;
      radio.dispatchEvent(new Event("change", { bubbles: true }));
      report("language", { chosen: "pl" });
    };
    choose();
  }
  document.addEventListener("visibilitychange", () => report("visibility", {}));
  document.addEventListener("securitypolicyviolation", (e) => report("csp", { directive: e.violatedDirective,
    blocked: e.blockedURI, sample: e.sample }));
  host({ call: )JS" +
         std::to_string(snapshot) +
         R"JS(, args: [] }).then(shown, (e) => report("error", { message: String(e) }));
  report("loaded", {});
})();)JS";
}

using ::tavrel::shell::testing::Screenshot;

class WindowEndToEnd : public tdaemon::DaemonEndToEnd {};

TEST_F(WindowEndToEnd, TheTrayAndThePageFollowTheDaemon) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Owned()) << watcher.Error();
  EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  tdaemon::Attached repo;
  CreateAndAttach("Desk", {{"plan.txt", "first\n"}}, repo);
  ASSERT_FALSE(HasFatalFailure());
  // The program starts while the daemon is down, so the tray starts
  // disconnected and must follow the daemon's arrival.
  StopDaemon();

  const fs::path out = fs::path(TAVREL_WINDOW_E2E_OUTPUT);
  fs::create_directories(out);
  const fs::path report_file = tmp_.path() / "page-reports.jsonl";
  const fs::path script_file = tmp_.path() / "page-test.js";
  std::ofstream(script_file) << TestScript();
  base::Result<base::Child> gui = shell::testing::StartPageTestProgram(
      TAVREL_GUI_BIN, {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()},
      script_file, report_file, out / "tavrel-gui.log");
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports page(report_file);
  const auto logs = [&] {
    std::ifstream in(out / "tavrel-gui.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\npage:\n" + page.Dump();
  };

  std::optional<std::pair<std::string, std::string>> registered = watcher.Item(60s);
  ASSERT_TRUE(registered.has_value()) << "no tray item registered\n" << logs();
  TrayItem tray(registered->first, registered->second);
  EXPECT_TRUE(tray.Reads("IconName", "disconnected", 60s)) << logs();
  EXPECT_FALSE(tray.Text("IconThemePath").empty());
  EXPECT_TRUE(fs::exists(fs::path(tray.Text("IconThemePath")) / "active.png"));

  // The menu: the status line, then show, journal, refresh; the gesture
  // items and the announcements hidden.
  MenuItem menu = tray.LayoutWith(10, 60s);
  ASSERT_GE(menu.children.size(), 10u) << logs();
  const std::vector<MenuItem>& items = menu.children;
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[1].type, "separator");
  struct Shown {
    size_t at;
    bool visible;
    std::string key;
  };
  // The labels are the host's texts: English until the page reports its
  // language, then the page's choice.
  const Shown shown[] = {{2, true, "tray.show"},
                         {3, true, "journal.title"},
                         {4, false, "tray.announcements"},
                         {5, true, "tray.refresh"},
                         {6, false, "tray.activate"},
                         {7, false, "tray.timeMachine"},
                         {9, false, ""}};
  const std::map<std::string, std::vector<std::string>> texts = {
      {"tray.show", {"Show panel", "Pokaż panel"}},
      {"journal.title", {"Journal", "Dziennik"}},
      {"tray.refresh", {"Refresh status", "Odśwież stan"}},
  };
  for (const Shown& s : shown) {
    EXPECT_EQ(items[s.at].visible, s.visible) << "item " << s.at << " " << items[s.at].label;
    if (texts.contains(s.key)) {
      const auto& options = texts.at(s.key);
      EXPECT_NE(std::find(options.begin(), options.end(), items[s.at].label), options.end()) << items[s.at].label;
    }
  }
  const int32_t show_id = items[2].id;

  // The page is loaded hidden; it pulled the Snapshot of a session not yet connected.
  auto first = page.WaitFor(0, "snapshot", 60s, [](const Value&) { return true; });
  ASSERT_TRUE(first.has_value()) << logs();
  EXPECT_EQ(first->second["visibility"], "hidden");
  const std::string instance = first->second["instance"];

  StartDaemon({tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(tray.Reads("IconName", "active", tdaemon::kAnswerLimit)) << logs();
  // The status line settles on the live summary in the language the user
  // chose in the page, and the title carries it after the product's name.
  const std::vector<std::string> summaries = {"Połączono · Repozytoria: 1 · Blokady: 0"};
  std::string status;
  Poll(tdaemon::kAnswerLimit, [&] {
    status = tray.Label(0);
    return std::find(summaries.begin(), summaries.end(), status) != summaries.end();
  });
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), status), summaries.end()) << status << "\n" << logs();
  EXPECT_EQ(tray.Text("Title"), "Tavrel — " + status);
  EXPECT_EQ(tray.LayoutWith(3, 60s).children.at(2).label, "Pokaż panel");

  ASSERT_TRUE(tray.Click(show_id));
  EXPECT_TRUE(page.WaitFor(0, "visibility", 60s, [](const Value& d) { return d["visibility"] == "visible"; }))
      << logs();

  auto live = page.WaitFor(0, "snapshot", tdaemon::kAnswerLimit, [&](const Value& d) {
    const Value* r = RepoIn(d, repo.repo_id);
    return d["connected"] == true && d["stale"] == false && r != nullptr && (*r)["display_state"] == "active" &&
           (*r)["head_revision"].get<int64_t>() > 0;
  });
  ASSERT_TRUE(live.has_value()) << logs();
  const Value row = *RepoIn(live->second, repo.repo_id);
  if (live->second["own"] == false) {
    // The real page: the row names the folder.
    EXPECT_NE(live->second["text"].get<std::string>().find(row["display_name"].get<std::string>()), std::string::npos)
        << live->second["text"];
  }

  // An edit is published; its commit reaches the row by event, without a reload.
  const int64_t head = row["head_revision"];
  tdaemon::RepositoryReads::Write(repo.folder, {{"plan.txt", "second\n"}});
  auto committed = page.WaitFor(live->first + 1, "snapshot", tdaemon::kPublishLimit, [&](const Value& d) {
    const Value* r = RepoIn(d, repo.repo_id);
    return r != nullptr && (*r)["head_revision"].get<int64_t>() > head;
  });
  ASSERT_TRUE(committed.has_value()) << logs();
  EXPECT_EQ(committed->second["instance"], instance) << "the page was loaded again";
  // The program serves its own page, which the cards, banners and dialogs
  // below are part of.
  EXPECT_EQ(committed->second["own"], false);
  if (committed->second["own"] == false) {
    // The activity card lists the edit, and the journal the user opens from
    // it names the file.
    EXPECT_TRUE(page.WaitFor(committed->first, "snapshot", tdaemon::kAnswerLimit, [](const Value& d) {
      return d["side"].get<std::string>().find("plan.txt") != std::string::npos;
    })) << logs();
    auto journal = page.WaitFor(0, "journal", tdaemon::kAnswerLimit, [](const Value&) { return true; });
    ASSERT_TRUE(journal.has_value()) << logs();
    const std::string dialogs = journal->second["dialogs"];
    EXPECT_NE(dialogs.find("Dziennik"), std::string::npos) << dialogs;
    EXPECT_NE(dialogs.find("plan.txt"), std::string::npos) << dialogs;
    // Synchronisation paused at the daemon shows as its banner, and goes
    // with the pause.
    ASSERT_TRUE(Call("sync.pause", R"({"paused":true})").has_value()) << last();
    auto paused = page.WaitFor(committed->first, "snapshot", tdaemon::kAnswerLimit, [](const Value& d) {
      return d["banners"].get<std::string>().find("Synchronizacja wstrzymana") != std::string::npos;
    });
    EXPECT_TRUE(paused.has_value()) << logs();
    ASSERT_TRUE(Call("sync.pause", R"({"paused":false})").has_value()) << last();
    EXPECT_TRUE(page.WaitFor(paused ? paused->first + 1 : 0, "snapshot", tdaemon::kAnswerLimit, [](const Value& d) {
      return d["banners"].get<std::string>().find("Synchronizacja wstrzymana") == std::string::npos;
    })) << logs();
  }
  EXPECT_TRUE(Screenshot(out / "window.png")) << "no screenshot";

  StopDaemon();
  EXPECT_TRUE(tray.Reads("IconName", "disconnected", 60s)) << logs();
  EXPECT_TRUE(page.WaitFor(committed->first + 1, "snapshot", 60s, [](const Value& d) {
    return d["connected"] == false;
  })) << logs();
  StartDaemon({tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(tray.Reads("IconName", "active", tdaemon::kAnswerLimit)) << logs();

  // Nothing the page did ran into its content security policy.
  EXPECT_FALSE(page.WaitFor(0, "csp", 0s, [](const Value&) { return true; }).has_value()) << page.Dump();

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << logs();
}

// Files another working copy commits are told once, as received; what the
// daemon had already received when the program started is not news, nor is
// it after the daemon comes back. The notification server is a fake: CI has
// no desktop that would own it.
TEST_F(WindowEndToEnd, FilesCommittedElsewhereAreToldOnceAsReceived) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Owned()) << watcher.Error();
  platform::fake::FakeNotificationServer notes({"body"});
  ASSERT_EQ(notes.Error(), "");
  EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  tdaemon::Attached repo;
  CreateAndAttach("Desk", {{"plan.txt", "first\n"}}, repo);
  ASSERT_FALSE(HasFatalFailure());

  // A second working copy of the same repository commits before the
  // program starts, and the daemon brings that in.
  const fs::path other = tmp_.path() / "other";
  auto co = tdaemon::Tool({"svn", "checkout", "-q", tdaemon::RepositoryReads::URL(repo.server_repo), other.string()});
  ASSERT_TRUE(co.exit.Success()) << co.stderr_data;
  const auto commit = [&](const std::string& name) {
    tdaemon::RepositoryReads::Write(other, {{name, "from the other copy\n"}});
    ASSERT_TRUE(tdaemon::Tool({"svn", "add", "-q", (other / name).string()}).exit.Success());
    auto ci = tdaemon::Tool({"svn", "commit", "-q", "-m", name, other.string()});
    ASSERT_TRUE(ci.exit.Success()) << ci.stderr_data;
  };
  ASSERT_NO_FATAL_FAILURE(commit("before.txt"));
  const auto arrived = [&](const std::string& name) {
    return Poll(tdaemon::kPublishLimit, [&] { return fs::exists(repo.folder / name); });
  };
  ASSERT_TRUE(arrived("before.txt"));

  const fs::path out = fs::path(TAVREL_WINDOW_E2E_OUTPUT);
  fs::create_directories(out);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("NO_AT_BRIDGE=1");
  const int log = ::open((out / "tavrel-gui-notify.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  base::Result<base::Child> gui = base::Child::Start(
      {.program = TAVREL_GUI_BIN,
       .args = {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()},
       .env = env},
      {.in = base::Stdio::Null(), .out = base::Stdio::Fd(log), .err = base::Stdio::Fd(log)});
  ::close(log);
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  const auto logs = [&] {
    std::ifstream in(out / "tavrel-gui-notify.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto received = [&] {
    std::vector<platform::fake::ShownNotification> out;
    for (const auto& n : notes.Shown()) {
      if (n.urgency == 0) out.push_back(n);
    }
    return out;
  };
  std::optional<std::pair<std::string, std::string>> registered = watcher.Item(60s);
  ASSERT_TRUE(registered.has_value()) << "no tray item registered\n" << logs();
  TrayItem tray(registered->first, registered->second);
  // The title follows the state: the product's name, then the status line
  // of the live daemon.
  const auto title_follows = [&] {
    std::string title, status;
    const bool follows = Poll(tdaemon::kAnswerLimit, [&] {
      title = tray.Text("Title");
      status = tray.Label(0);
      return tray.Text("IconName") == "active" && title == "Tavrel — " + status;
    });
    return follows ? std::string() : "title " + title + " status " + status;
  };
  EXPECT_EQ(title_follows(), "") << logs();

  ASSERT_NO_FATAL_FAILURE(commit("after.txt"));
  std::vector<platform::fake::ShownNotification> told;
  Poll(tdaemon::kPublishLimit, [&] {
    told = received();
    return !told.empty();
  });
  ASSERT_EQ(told.size(), 1U) << logs();
  const std::vector<std::string> titles = {"Tavrel — changes received from the server",
                                           "Tavrel — pobrano zmiany z serwera"};
  EXPECT_NE(std::find(titles.begin(), titles.end(), told[0].summary), titles.end()) << told[0].summary;
  EXPECT_TRUE(told[0].body.ends_with(" — after.txt")) << told[0].body;
  EXPECT_EQ(told[0].desktop_entry, "com.selvurno.Tavrel");

  // The daemon goes and comes back: the title follows, and the memory of
  // what was told holds.
  StopDaemon();
  EXPECT_TRUE(tray.Reads("IconName", "disconnected", 60s)) << logs();
  EXPECT_TRUE(tray.Text("Title").starts_with("Tavrel — ")) << tray.Text("Title");
  StartDaemon({tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(title_follows(), "") << logs();
  told = received();
  ASSERT_EQ(told.size(), 1U) << logs();
  for (const auto& n : notes.Shown()) EXPECT_EQ(n.body.find("before.txt"), std::string::npos) << n.body;

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << logs();
}

// The command line: an unknown option and a request for the usage end with
// code 2 and the usage on standard error, before any window exists.
TEST(TavrelGuiCommandLine, ErrorsAndHelpEndWithCodeTwo) {
  const std::vector<std::vector<std::string>> cases = {{"--no-such-option"}, {"-h"}, {"--socket"}};
  for (const auto& args : cases) {
    base::Result<base::Child> gui = base::Child::Start({.program = TAVREL_GUI_BIN, .args = args},
                                                       {.in = base::Stdio::Null(), .out = base::Stdio::Null()});
    ASSERT_TRUE(gui.has_value()) << gui.error().Message();
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(gui->stderr_pipe().get(), buf, sizeof buf)) > 0;) err.append(buf, n);
    base::Result<base::ExitStatus> ended = gui->Wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited && ended->code == 2) << args[0] << ": " << ended->ToString();
    EXPECT_NE(err.find("Usage of tavrel-gui:"), std::string::npos) << args[0] << ": " << err;
    EXPECT_NE(err.find("-activation-state"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tavrel::shell
