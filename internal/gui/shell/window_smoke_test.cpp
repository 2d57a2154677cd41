// The pages' smoke set in the real window: tavrel-gui itself, WebKitGTK
// rather than the page tests' Chromium, without a daemon (the page then
// holds the session's disconnected Snapshot and the test script delivers
// its own Snapshots through the page's runtime, as the host would). It
// checks what only the real web view can say: its Polish plural rules,
// number and date forms and collation as the page renders them, and the
// page's preferences kept in the shell's web storage across a restart; and
// which of a user's folders under /var/tmp the program can start with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/status_notifier_fake.hpp"
#include "internal/testing/proc_parent.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::PageReports;
using namespace std::chrono_literals;

// Only bounds a failure: a web process under the sanitizers on two cores
// is slow to start.
constexpr auto kLimit = 120s;

// The page's test script. Once the page has rendered the host's first
// Snapshot it reports its language and theme; in the "choose" run it then
// picks Polish and the dark theme with the page's own controls and shows
// each case's Snapshot, reporting what the folder list rendered.
std::string SmokeScript(std::string_view phase, const Value& base, const Value& cases) {
  return "(() => {\nconst phase = " + base::json::Encode(Value(std::string(phase))) +
         ";\nconst base = " + base::json::Encode(base) + ";\nconst cases = " + base::json::Encode(cases) + ";\n" +
         R"JS(
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const report = (kind, data) => host({ event: "tavrel:test." + kind, data });
  document.addEventListener("securitypolicyviolation", (e) => report("csp", { directive: e.violatedDirective,
    blocked: e.blockedURI, sample: e.sample }));
  const root = document.documentElement;
  const text = (selector) => {
    const el = document.querySelector(selector);
    return el ? el.textContent.trim() : null;
  };
  const texts = (selector) => [...document.querySelectorAll(selector)].map((el) => el.textContent.trim());
  const until = (pred) => new Promise((resolve) => {
    const step = () => (pred() ? resolve() : setTimeout(step, 20));
    step();
  });
  const preferences = () => ({ lang: root.lang, language: root.dataset.languagePreference || "",
    theme: root.dataset.themePreference || "", system_theme: root.dataset.systemTheme || "",
    title: text("#hero h1"), pulse_label: text("#pulse-label") });
  // Each case's folders are copies of the fixture's attached folder, all
  // committed a minute ago, so that only their names order them.
  const snapshotOf = (c, revision) => {
    const template = base.repositories.find((r) => r.attached && !r.purpose);
    const at = new Date(Date.now() - 60000).toISOString();
    const repositories = c.folders.map((f, i) => ({ ...template, id: template.id + "-" + i, display_name: f.name,
      own_name: "", last_commit_at: at, working_copy_size_known: true, working_copy_bytes: f.bytes }));
    return { ...base, revision, connected: c.connected, stale: false, last_refresh: c.last_refresh,
      repositories, notices: [], errors: [] };
  };
  const run = async () => {
    await until(() => root.dataset.revision !== undefined);
    report("preferences", preferences());
    if (phase !== "choose") return;
    const radio = document.querySelector('input[name="tavrel-language"][value="pl"]');
    radio.checked = true;
    radio.dispatchEvent(new Event("change", { bubbles: true }));
    document.querySelector('[data-theme-choice="dark"]').click();
    report("chosen", preferences());
    // Above any revision of the host's own, so that the page never takes
    // the host's next Snapshot for a newer one.
    let revision = 1e9;
    for (const c of cases) {
      revision += 1;
      const shown = String(revision);
      globalThis.__tavrelDeliver("tavrel:snapshot", snapshotOf(c, revision));
      await until(() => root.dataset.revision === shown);
      report("folders", { folders: c.folders.length, server_count: text("#folder-list .server-count"),
        pulse_label: text("#pulse-label"), names: texts("#folder-list .folder-row .folder-name"),
        sizes: texts("#folder-list .folder-row .folder-size"),
        offline: document.getElementById("offline-card").hidden ? null : text("#offline-copy") });
    }
    report("done", {});
  };
  run().catch((e) => report("error", { message: String((e && e.stack) || e) }));
})();)JS";
}

Value ReadJson(const fs::path& file) {
  base::Result<Value> v = base::json::Decode(tavrel::testing::ReadFile(file));
  EXPECT_TRUE(v.has_value()) << file;
  return v ? *v : Value();
}

// One run of the real tavrel-gui on a state folder of the test's own: no
// daemon listens on its socket. The web context's data folder is
// <state>/../gui/webview, the same for every run on that folder. Each entry
// of session replaces the variable it names ("NAME=value") or removes it
// ("NAME").
class GuiRun {
 public:
  GuiRun(const fs::path& dir, std::string_view name, const std::string& script,
         const std::vector<std::string>& session = {})
      : reports_(dir / (std::string(name) + ".jsonl")) {
    const fs::path script_file = dir / (std::string(name) + ".js");
    log_file_ = dir / (std::string(name) + ".log");
    std::ofstream(script_file) << script;
    std::vector<std::string> env;
    // The system's language and zone are fixed, so that the page's choice
    // is what makes it Polish and its dates read the same everywhere.
    std::vector<std::string> fixed = {"LANGUAGE=en", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TZ=UTC"};
    fixed.insert(fixed.end(), session.begin(), session.end());
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (std::none_of(fixed.begin(), fixed.end(),
                       [&](const std::string& f) { return name_of(f) == name_of(entry); })) {
        env.push_back(entry);
      }
    }
    std::copy_if(fixed.begin(), fixed.end(), std::back_inserter(env),
                 [](const std::string& f) { return f.find('=') != std::string::npos; });
    env.push_back("TAVREL_GUI_TEST_SCRIPT=" + script_file.string());
    env.push_back("TAVREL_GUI_TEST_REPORT=" + reports_.path().string());
    env.push_back("NO_AT_BRIDGE=1");
    const int log = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(log, 0);
    child_ = base::Child::Start({.program = TAVREL_GUI_BIN,
                                 .args = {"--socket", (dir / "no-daemon.sock").string(), "--activation-state",
                                          (dir / "state" / "servers").string()},
                                 .env = env},
                                {.in = base::Stdio::Null(), .out = base::Stdio::Fd(log), .err = base::Stdio::Fd(log)});
    if (log >= 0) ::close(log);
    EXPECT_TRUE(child_.has_value()) << child_.error().Message();
  }
  PageReports& reports() { return reports_; }
  pid_t Pid() const { return child_ ? child_->pid() : 0; }
  std::string Logs() {
    std::ifstream in(log_file_);
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\npage:\n" + reports_.Dump();
  }
  Value Wait(std::string_view kind) {
    auto got = reports_.WaitFor(0, kind, kLimit, [](const Value&) { return true; });
    EXPECT_TRUE(got.has_value()) << "no " << kind << " report\n" << Logs();
    return got ? got->second : Value();
  }
  // How the program ended on its own, within the limit that bounds a
  // failure (past it, the program is ended and the limit's error returned).
  base::Result<base::ExitStatus> Ended() {
    if (!child_) return base::Fail(child_.error());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLimit);
    base::Result<base::ExitStatus> ended = child_->Wait(ctx);
    cancel();
    return ended;
  }
  // Ends the program as the session would, and expects a clean end.
  void Stop() {
    if (!child_) return;
    ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
    base::Result<base::ExitStatus> ended = child_->Wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->Success()) << ended->ToString() << "\n" << Logs();
  }

 private:
  PageReports reports_;
  fs::path log_file_;
  base::Result<base::Child> child_ = base::Fail("not started");
};

struct Folder {
  std::string name;
  int64_t bytes;
  std::string size;  // the size column in Polish
};

// The five Polish names in an order of no rule, each with a size whose
// Polish form differs from the English one (decimal comma; no grouping of
// four digits); then fillers that sort after them.
const std::vector<Folder>& Folders() {
  static const std::vector<Folder> folders = [] {
    std::vector<Folder> f = {
        {"Maków", 1536, "1,5 KB"},     {"Łódź", 1048000, "1023 KB"}, {"Lwów", 5905580032, "5,5 GB"},
        {"Lublin", 2621440, "2,5 MB"}, {"Lodz", 999, "999 B"},
    };
    for (int i = static_cast<int>(f.size()) + 1; i <= 25; ++i) {
      f.push_back({"Nowy Targ " + std::string(i < 10 ? "0" : "") + std::to_string(i), 0, "0 B"});
    }
    return f;
  }();
  return folders;
}

// Polish collation puts Ł after every L (where a root collation would take
// "Łódź" for a "Lodz" with marks, right after it).
const std::vector<std::string> kPolishOrder = {"Lodz", "Lublin", "Lwów", "Łódź", "Maków"};

TEST(WindowSmoke, PolishFormsInWebKitAndPreferencesSurviveARestart) {
  tavrel::testing::TempDir tmp;
  fs::create_directories(tmp / "state" / "servers");
  const Value base = ReadJson(fs::path(TAVREL_GUI_FIXTURES) / "snapshot-connected.json");
  ASSERT_FALSE(HasFailure());

  struct Case {
    size_t folders;
    std::string server_count;  // the panel's count of folders
    std::string pulse_label;   // the header's word beside the number
  };
  // Polish plural categories: one (1), few (2-4, 22-24, ...), many (5-21, 25, ...).
  const std::vector<Case> cases = {{1, "1 folder", "folder"},
                                   {2, "2 foldery", "foldery"},
                                   {5, "5 folderów", "folderów"},
                                   {22, "22 foldery", "foldery"},
                                   {25, "25 folderów", "folderów"}};
  Value script_cases = Value::array();
  for (const Case& c : cases) {
    Value folders = Value::array();
    for (size_t i = 0; i < c.folders; ++i) {
      folders.push_back(Value{{"name", Folders()[i].name}, {"bytes", Folders()[i].bytes}});
    }
    script_cases.push_back(Value{{"folders", folders}, {"connected", true}, {"last_refresh", ""}});
  }
  // A disconnected Snapshot shows its last known state's date.
  Value lone = Value::array();
  lone.push_back(Value{{"name", "Lublin"}, {"bytes", 0}});
  script_cases.push_back(Value{{"folders", lone}, {"connected", false}, {"last_refresh", "2026-03-05T14:07:00Z"}});

  {
    GuiRun first(tmp.path(), "first", SmokeScript("choose", base, script_cases));
    const Value before = first.Wait("preferences");
    EXPECT_EQ(before["lang"], "en") << before;
    EXPECT_EQ(before["language"], "system") << before;
    EXPECT_EQ(before["theme"], "system") << before;
    EXPECT_EQ(before["title"], "No saved state.") << before;
    const Value chosen = first.Wait("chosen");
    EXPECT_EQ(chosen["lang"], "pl") << chosen;
    EXPECT_EQ(chosen["theme"], "dark") << chosen;
    EXPECT_EQ(chosen["system_theme"], "dark") << chosen;
    first.Wait("done");
    ASSERT_FALSE(HasFailure()) << first.Logs();

    const std::vector<Value> shown = first.reports().All("folders");
    ASSERT_EQ(shown.size(), cases.size() + 1) << first.Logs();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const Value& got = shown[i];
      EXPECT_EQ(got["server_count"], c.server_count) << got;
      EXPECT_EQ(got["pulse_label"], c.pulse_label) << got;
      // The rendered order: the Polish names in Polish order, the fillers after.
      std::vector<std::string> want;
      for (const std::string& name : kPolishOrder) {
        for (size_t k = 0; k < c.folders; ++k) {
          if (Folders()[k].name == name) want.push_back(name);
        }
      }
      for (size_t k = kPolishOrder.size(); k < c.folders; ++k) want.push_back(Folders()[k].name);
      EXPECT_EQ(got["names"].get<std::vector<std::string>>(), want) << c.folders << " folders";
      ASSERT_EQ(got["sizes"].size(), got["names"].size()) << got;
      for (size_t k = 0; k < got["names"].size(); ++k) {
        const auto folder = std::find_if(Folders().begin(), Folders().end(),
                                         [&](const Folder& f) { return f.name == got["names"][k].get<std::string>(); });
        ASSERT_NE(folder, Folders().end()) << got["names"][k];
        EXPECT_EQ(got["sizes"][k], folder->size) << folder->name;
      }
      EXPECT_TRUE(got["offline"].is_null()) << got;
    }
    EXPECT_EQ(shown.back()["offline"], "Ostatni znany stan z 05.03.2026, 14:07.") << shown.back();
    EXPECT_TRUE(first.reports().All("error").empty()) << first.Logs();
    EXPECT_TRUE(first.reports().All("csp").empty()) << first.Logs();
    first.Stop();
  }

  // Started again on the same folder, the page comes back in Polish and
  // dark before anything is chosen.
  GuiRun again(tmp.path(), "again", SmokeScript("return", base, Value::array()));
  const Value back = again.Wait("preferences");
  EXPECT_EQ(back["lang"], "pl") << back;
  EXPECT_EQ(back["language"], "pl") << back;
  EXPECT_EQ(back["theme"], "dark") << back;
  EXPECT_EQ(back["system_theme"], "dark") << back;
  EXPECT_EQ(back["title"], "Brak zapisanego stanu.") << back;
  // No folder: zero takes the "many" form.
  EXPECT_EQ(back["pulse_label"], "folderów") << back;
  EXPECT_TRUE(again.reports().All("error").empty()) << again.Logs();
  again.Stop();
}

// Each page reports where it was loaded from, once its document is parsed.
constexpr std::string_view kPageScript = R"JS((() => {
  globalThis.webkit.messageHandlers.tavrel.postMessage({ event: "tavrel:test.page",
    data: { path: location.pathname } });
})();)JS";

// Every window loads its page at the start, the hidden ones too; one web
// process serves them all.
TEST(WindowSmoke, EveryWindowsPageRunsInOneWebProcess) {
  tavrel::testing::TempDir tmp;
  fs::create_directories(tmp / "state" / "servers");
  GuiRun run(tmp.path(), "pages", std::string(kPageScript));
  for (const std::string page :
       {"/", "/settings.html", "/pairing.html", "/repository.html", "/prompt.html", "/timemachine.html"}) {
    EXPECT_TRUE(run.reports().WaitFor(0, "page", kLimit, [&](const Value& d) { return d["path"] == page; }))
        << page << "\n"
        << run.Logs();
  }
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> web;
  std::string names;
  for (const pid_t pid : tavrel::testing::DescendantsOf(run.Pid())) {
    // A process that ends meanwhile (WebKit's own helpers come and go) has
    // no name left.
    const std::string name = tavrel::testing::NameOf(pid);
    names += " " + std::to_string(pid) + ":" + name;
    // The kernel keeps 15 bytes of a name.
    if (name.starts_with("WebKitWebProces")) web.push_back(name);
  }
  EXPECT_EQ(web.size(), 1u) << "below tavrel-gui:" << names;
  run.Stop();
  // WebKit took every view as it was asked for.
  EXPECT_EQ(run.Logs().find("CRITICAL"), std::string::npos) << run.Logs();
}

// A panel that refuses the tray item's first registration, as one still
// starting up may, gets the item all the same: the program registers it
// again.
TEST(WindowSmoke, ThePanelGetsTheTrayItemAfterRefusingItsFirstRegistration) {
  testing::FakeWatcher watcher(1);
  ASSERT_TRUE(watcher.Owned()) << watcher.Error();
  tavrel::testing::TempDir tmp;
  fs::create_directories(tmp / "state" / "servers");
  GuiRun run(tmp.path(), "tray", std::string(kPageScript));
  EXPECT_TRUE(watcher.Item(kLimit).has_value()) << run.Logs();
  EXPECT_EQ(watcher.Refused(), 1);
  run.Stop();
}

// A user's folders under /var/tmp. The web view's data folder there is
// the program's to use: the window opens. WebKit's sandbox cannot hold a
// runtime folder there (XDG_RUNTIME_DIR, else the cache folder, which a home
// under /var/tmp brings along): the program ends on its own, saying which
// folder, where WebKit would end it with a trap and no word.
TEST(WindowSmoke, UnderVarTmpTheWindowOpensOrTheProgramNamesTheFolderItCannotUse) {
  tavrel::testing::TempDir elsewhere;
  tavrel::testing::TempDir var_tmp("/var/tmp");
  struct Case {
    std::string name;
    std::vector<std::string> session;
    fs::path refused;  // empty: the window opens
  };
  const fs::path home = var_tmp / "home" / "ann";
  const std::vector<Case> cases = {
      {"data", {"XDG_RUNTIME_DIR=" + (elsewhere / "run").string(), "XDG_DATA_HOME=" + (var_tmp / "data").string()}, {}},
      {"runtime", {"XDG_RUNTIME_DIR=" + (var_tmp / "run").string()}, var_tmp / "run"},
      {"home", {"HOME=" + home.string(), "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME"}, home / ".cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = var_tmp / c.name;
    fs::create_directories(dir / "state" / "servers");
    fs::create_directories(elsewhere / "run");
    fs::create_directories(home / ".cache");
    fs::create_directories(var_tmp / "run");
    GuiRun run(dir, c.name, SmokeScript("return", Value::object(), Value::array()), c.session);
    if (c.refused.empty()) {
      EXPECT_EQ(run.Wait("preferences")["lang"], "en");
      run.Stop();
      continue;
    }
    base::Result<base::ExitStatus> ended = run.Ended();
    ASSERT_TRUE(ended.has_value()) << ended.error().Message() << "\n" << run.Logs();
    EXPECT_TRUE(ended->exited) << ended->ToString() << "\n" << run.Logs();
    EXPECT_NE(ended->code, 0) << run.Logs();
    EXPECT_NE(run.Logs().find("\"" + c.refused.string() + "\""), std::string::npos) << run.Logs();
  }
}

}  // namespace
}  // namespace tavrel::shell
