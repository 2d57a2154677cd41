// instance_e2e_test.cpp: the real tavrel-gui on a virtual display and a
// session bus of the test's own, against a real daemon enrolled with the
// user's server on loopback: a second launch from another folder hands
// itself over before it touches any store and raises the running
// instance's window; a killed web process is journalled and the program
// restarts from its start-up path, one instance again, and shows the
// Snapshot, and after its successor is killed the next launch is the one
// running instance; the journal port opens the
// main page's journal dialog. The window after its recovery is kept in
// test-output/actions.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/gui/watchdog/watchdog.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/proc_parent.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
using base::json::Value;
using shell::testing::PageReports;
using namespace std::chrono_literals;

// Only bounds a failure: a loaded machine under the sanitizers is slow.
constexpr auto kLimit = 300s;

// The main page reports each Snapshot it shows (the one it holds at load,
// pulled once, then each one delivered) and each change of its visibility,
// with an identifier of its load.
std::string PageScript() {
  return R"JS((() => {
  if (location.pathname !== "/" && location.pathname !== "/index.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const load = Math.random().toString(36).slice(2);
  const report = (kind, extra) => host({ event: "tavrel:test." + kind,
    data: Object.assign({ load, visibility: document.visibilityState }, extra) });
  // A hidden window draws no frames: a visible one reports once painted.
  const painted = (fn) => document.visibilityState === "visible" ?
    requestAnimationFrame(() => requestAnimationFrame(fn)) : fn();
  const shown = (s) => s && painted(() =>
    report("snapshot", { repositories: (s.repositories || []).map((r) => r.display_name) }));
  // The journal dialog as the page opened it (the page's own listener runs
  // first).
  const journal = () => painted(() => {
    const host = document.getElementById("dialog-host");
    report("journal", { dialogs: host ? host.textContent : "" });
  });
  import(new URL("runtime.js", location.href).href).then((rt) => {
    rt.on("tavrel:snapshot", shown);
    rt.on("tavrel:open-journal", journal);
  }, (e) => report("error", { message: String(e) }));
  host({ call: )JS" +
         std::to_string(PageMethodId("GUIService", "Snapshot")) + R"JS(, args: [] }).then(shown,
    (e) => report("error", { message: String(e) }));
  document.addEventListener("visibilitychange", () => painted(() => report("visibility", {})));
})();)JS";
}

class InstanceEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    ASSERT_FALSE(HasFatalFailure());
    rig_->EnrolFollowingEvery("5s", {tdaemon::kTestLatencyEnv});
    ASSERT_FALSE(HasFatalFailure());
    repo_ = std::make_unique<tdaemon::Attached>();
    rig_->CreateAndAttach("Biuro", {{"plan.txt", "first\n"}}, *repo_);
  }
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
    repo_.reset();
  }

  void SetUp() override {
    // A short name: the web process's sandbox puts sockets in the runtime
    // folder, whose paths must fit a socket address.
    static int serial = 0;
    dir_ = rig_->tmp_ / ("case" + std::to_string(++serial));
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir_ / "page.js") << PageScript();
  }

  std::vector<std::string> Args() const {
    return {"--socket", rig_->GUIClient().socket_path.string(), "--activation-state", rig_->ProfileRoot().string()};
  }
  std::vector<std::string> Env() const {
    return {"XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()};
  }
  base::Result<base::Child> Launch(const std::string& name, const fs::path& cwd = {},
                                   const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = Env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    if (cwd.empty()) {
      return shell::testing::StartPageTestProgram(TAVREL_GUI_BIN, Args(), dir_ / "page.js", Reports(),
                                                  dir_ / (name + ".log"), env);
    }
    // A plain start from another folder, as a menu or a terminal does.
    const fs::path here = fs::current_path();
    fs::current_path(cwd);
    base::Result<base::Child> c = shell::testing::StartPageTestProgram(TAVREL_GUI_BIN, Args(), dir_ / "page.js",
                                                                       Reports(), dir_ / (name + ".log"), env);
    fs::current_path(here);
    return c;
  }
  fs::path Reports() const { return dir_ / "reports.jsonl"; }
  fs::path DisplayJournal() const { return dir_ / "runtime" / "tavrel-logs" / watchdog::kJournalName; }
  std::string Log(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".log"));
    return name + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  // For a page that never reported: whether the first program still runs
  // (and under which process ids) and what its display watchdog recorded.
  std::string Sides() const {
    std::string out = "\nprograms running:";
    for (pid_t pid : Programs()) out += " " + std::to_string(pid);
    std::ifstream in(DisplayJournal());
    return out + "\ndisplay journal:\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<Value> Journal() const {
    std::vector<Value> out;
    std::ifstream in(DisplayJournal());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      base::Result<Value> v = base::json::Decode(line);
      if (v) out.push_back(*v);
    }
    return out;
  }
  // The journal's first entry of that event passing pred, waited for.
  std::optional<Value> JournalEntry(const std::string& event, const std::function<bool(const Value&)>& pred) {
    std::optional<Value> found;
    rig_->Eventually("display journal " + event, kLimit, [&] {
      for (const Value& e : Journal()) {
        if (e["event"] == event && pred(e)) found = e;
        if (found) return true;
      }
      return false;
    });
    return found;
  }
  // The running processes of the program started by this case (by their
  // executable and the case's runtime folder in their environment); one
  // that ends during the walk is left out.
  std::vector<pid_t> Programs() const {
    std::vector<pid_t> out;
    const fs::path bin = fs::canonical(TAVREL_GUI_BIN);
    const std::string mine = std::string("XDG_RUNTIME_DIR=") + (dir_ / "runtime").string() + '\0';
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (fs::read_symlink(it->path() / "exe", link_ec) != bin || link_ec) continue;
      const std::string env = base::ReadFilePrefix(it->path() / "environ", 1 << 20).value_or("");
      if (env.find(mine) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }
  // Whether process holds a process descriptor of target.
  static bool HoldsProcessDescriptor(pid_t process, pid_t target) {
    std::error_code ec;
    const fs::path info = "/proc/" + std::to_string(process) + "/fdinfo";
    for (fs::directory_iterator it(info, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string text = base::ReadFilePrefix(it->path(), 4096).value_or("");
      if (text.find("\nPid:\t" + std::to_string(target) + "\n") != std::string::npos) return true;
    }
    return false;
  }

  static std::unique_ptr<tdaemon::DaemonRig> rig_;
  static std::unique_ptr<tdaemon::Attached> repo_;
  fs::path dir_;
};
std::unique_ptr<tdaemon::DaemonRig> InstanceEndToEnd::rig_;
std::unique_ptr<tdaemon::Attached> InstanceEndToEnd::repo_;

bool ShowsBiuro(const Value& d) {
  for (const Value& name : d["repositories"]) {
    if (name == "Biuro") return true;
  }
  return false;
}

TEST_F(InstanceEndToEnd, ASecondLaunchFromAnotherFolderOpensNoStoreExitsZeroAndRaisesTheRunningWindow) {
  base::Result<base::Child> first = Launch("first");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  PageReports page(Reports());
  auto shown = page.WaitFor(0, "snapshot", kLimit, ShowsBiuro);
  ASSERT_TRUE(shown.has_value()) << page.Dump() << Log("first") << Sides();
  EXPECT_EQ(shown->second["visibility"], "hidden") << "the program starts in the tray";
  // A leftover of a save in the running instance's projection mirror: a
  // launch that opened and pruned the store before handing over would
  // remove it (the running one prunes only at its start).
  const fs::path leftover =
      fs::path(base::CleanPath(rig_->ProfileRoot().string())).parent_path() / "projection-mirror" / ".mirror-left.tmp";
  fs::create_directories(leftover.parent_path());
  std::ofstream(leftover) << "{}";

  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  base::Result<base::Child> second = Launch("second", elsewhere);
  ASSERT_TRUE(second.has_value());
  base::Result<base::ExitStatus> handed = second->Wait();
  ASSERT_TRUE(handed.has_value());
  EXPECT_TRUE(handed->Success()) << handed->ToString() << "\n" << Log("second");
  EXPECT_TRUE(page.WaitFor(shown->first, "visibility", kLimit, [&](const Value& d) {
    return d["load"] == shown->second["load"] && d["visibility"] == "visible";
  })) << page.Dump();
  EXPECT_NE(Log("first").find("a second launch from \"" + elsewhere.string() + "\" with 5 arguments"),
            std::string::npos)
      << Log("first");
  EXPECT_EQ(Programs().size(), 1u) << "the second launch has ended";
  EXPECT_TRUE(fs::exists(leftover)) << "the second launch pruned the running instance's store";

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = first->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << Log("first");
}

TEST_F(InstanceEndToEnd, AKilledWebProcessIsJournalledAndTheProgramRestartsFromItsStartPath) {
  base::Result<base::Child> gui = Launch("before");
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports page(Reports());
  auto shown = page.WaitFor(0, "snapshot", kLimit, ShowsBiuro);
  ASSERT_TRUE(shown.has_value()) << page.Dump() << Log("before");
  ASSERT_TRUE(JournalEntry("watch_started", [&](const Value& e) { return e["pid"] == gui->pid(); }));

  // The web process, below bwrap's two processes when sandboxed.
  pid_t web = 0;
  for (pid_t pid : testing::DescendantsOf(gui->pid())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == watchdog::kBrowserName) web = pid;
  }
  ASSERT_NE(web, 0) << "no web process below the program";
  // Only a web process the watchdog has seen can be lost: it holds a
  // process descriptor of the one it tracks.
  ASSERT_TRUE(rig_->Eventually("the watchdog tracks the web process", kLimit,
                               [&] { return HoldsProcessDescriptor(gui->pid(), web); }));
  ASSERT_EQ(::kill(web, SIGKILL), 0);

  auto exit = JournalEntry("browser_exit", [&](const Value& e) {
    return e["pid"] == gui->pid() && e["detail"] == "browser_pid=" + std::to_string(web) + " cause=crashed";
  });
  EXPECT_TRUE(exit.has_value()) << base::json::Encode(Value(Journal())) << Log("before");
  ASSERT_TRUE(JournalEntry("recovery_requested", [&](const Value& e) { return e["pid"] == gui->pid(); }))
      << Log("before");
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << Log("before");

  // The successor: its own watch, its own page load with the Snapshot.
  auto started = JournalEntry("watch_started", [&](const Value& e) { return e["pid"] != gui->pid(); });
  ASSERT_TRUE(started.has_value()) << Log("before");
  const pid_t successor = started->at("pid").get<pid_t>();
  base::UniqueFd successor_fd(static_cast<int>(::syscall(SYS_pidfd_open, successor, 0)));
  ASSERT_TRUE(successor_fd) << "the successor runs";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(successor) + "/exe"), fs::canonical(TAVREL_GUI_BIN));
  auto again = page.WaitFor(shown->first + 1, "snapshot", kLimit,
                            [&](const Value& d) { return d["load"] != shown->second["load"] && ShowsBiuro(d); });
  ASSERT_TRUE(again.has_value()) << page.Dump();
  EXPECT_EQ(Programs(), std::vector<pid_t>{successor}) << "one running instance";

  // A launch raises the successor's window for the picture.
  base::Result<base::Child> raise = Launch("raise");
  ASSERT_TRUE(raise.has_value());
  base::Result<base::ExitStatus> raised = raise->Wait();
  ASSERT_TRUE(raised.has_value() && raised->Success()) << Log("raise");
  auto visible = page.WaitFor(again->first, "visibility", kLimit, [&](const Value& d) {
    return d["load"] == again->second["load"] && d["visibility"] == "visible";
  });
  ASSERT_TRUE(visible.has_value()) << page.Dump();
  const fs::path out = fs::path(TAVREL_ACTIONS_E2E_OUTPUT);
  fs::create_directories(out);
  EXPECT_TRUE(shell::testing::Screenshot(out / "window-after-recovery.png"));

  // A killed successor takes its guard with it: the next launch is the
  // one running instance, not a hand-over to a process that is gone.
  ASSERT_EQ(::kill(successor, SIGKILL), 0);
  pollfd p{.fd = successor_fd.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 1) << "the successor ends";
  base::Result<base::Child> after = Launch("after");
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  auto fresh = page.WaitFor(visible->first + 1, "snapshot", kLimit,
                            [&](const Value& d) { return d["load"] != again->second["load"] && ShowsBiuro(d); });
  ASSERT_TRUE(fresh.has_value()) << page.Dump() << Log("after");
  EXPECT_EQ(Programs(), std::vector<pid_t>{after->pid()}) << "one running instance";
  ASSERT_EQ(::kill(after->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> done = after->Wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->Success()) << Log("after");
}

TEST_F(InstanceEndToEnd, TheJournalPortOpensTheMainPagesJournalDialog) {
  // The port is called once the page has loaded, as a gesture would be.
  const fs::path steps = dir_ / "steps.json";
  const fs::path go = dir_ / "go";
  std::ofstream(steps) << base::json::Encode(
      Value{{"steps", Value::array({{{"await_file", go.string()}}, {{"open", "journal"}}})}});
  base::Result<base::Child> gui = Launch("journal", {}, {"TAVREL_GUI_TEST_WINDOWS=" + steps.string()});
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports page(Reports());
  ASSERT_TRUE(page.WaitFor(0, "snapshot", kLimit, ShowsBiuro)) << page.Dump() << Log("journal");
  std::ofstream(go) << "go";
  auto result = page.WaitFor(0, "window-result", kLimit, [](const Value&) { return true; });
  ASSERT_TRUE(result.has_value()) << page.Dump() << Log("journal");
  EXPECT_EQ(result->second["port"], "journal");
  EXPECT_TRUE(result->second.contains("result")) << result->second.dump();
  auto shown = page.WaitFor(0, "journal", kLimit, [](const Value&) { return true; });
  ASSERT_TRUE(shown.has_value()) << page.Dump();
  const std::string dialogs = shown->second["dialogs"];
  EXPECT_NE(dialogs.find("Journal"), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("Tavrel started"), std::string::npos) << "the journal's rows\n" << dialogs;
  EXPECT_TRUE(page.WaitFor(0, "visibility", kLimit, [](const Value& d) { return d["visibility"] == "visible"; }))
      << page.Dump();

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << Log("journal");
}

}  // namespace
}  // namespace tavrel::gui
