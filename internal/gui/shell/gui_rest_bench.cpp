// gui_rest_bench.cpp: what the desktop program costs while it sits in the
// tray beside a folder in step and after a user has used its window, for two
// builds of tavrel-gui side by side, with real processes only.
//
// A user's server (tavrel-server) serves a fresh state folder on loopback; a
// daemon with a home of its own enrols with it and creates and attaches one
// repository of one file, with the product's commit interval (30 s) and
// following the server at its default pace; the server's disk gauge stands
// still. Each run then starts one tavrel-gui on the daemon's socket, on a
// virtual display and a session bus (run under xvfb-run -a
// dbus-run-session), with a test-only script in its pages, and opens its
// main window from the tray's "Show panel" as a user
// would (a fake tray watcher on the bus takes the item). It measures:
//
//   first paint   from the program's start to the frame painted with the
//                 first Snapshot in the shown main window (wall times);
//   at rest       --rest-seconds (default 60) from the first paint, nothing
//                 done: the Snapshots made in that window per minute (the
//                 rise of the revision the page shows) and at its end the
//                 PSS of the program and every process below it (its web
//                 and network processes, their sandboxes and bus proxies);
//   in use        --use-seconds (default 60) of scripted use: every second
//                 the page's own controls open and close the journal, change
//                 the theme and the language and search the folder list, and
//                 every 10 s the bench changes the folder's file, which the
//                 daemon publishes; the Snapshots a minute in that window and
//                 the PSS at its end;
//   hidden        the window then closed to the tray for 15 s: the PSS.
//
//   gui_rest_bench --before=<tavrel-gui> [--after=<tavrel-gui>] [--rounds=N]
//                  [--rest-seconds=S] [--use-seconds=S] [--trace] [--smaps]
//
// Beside the figures it names every member of the Snapshot that changed at
// rest and how often (--trace: each change with its time); --smaps splits
// the PSS of each process at rest and hidden.
//
// --after defaults to this tree's tavrel-gui. The two alternate, the order
// reversed each round (before, after; after, before; ...; --rounds default
// 2), on the same daemon; each run has a fresh state folder for the program.
// The last lines give the medians of each variant and after / before. The
// figures mean something only from the optimised tree (`cmake --preset
// release`, build/release/internal/gui/shell/gui_rest_bench); the machine's
// load average is printed at the start and the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/gui/shell/status_notifier_fake.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/proc_parent.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::shell {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct Options {
  std::string before;
  std::string after = TAVREL_GUI_BIN;
  int rounds = 2;
  int rest_seconds = 60;
  int use_seconds = 60;
  bool trace = false;  // every change at rest, with its time
  bool smaps = false;  // each process's PSS at rest and hidden, split
};
Options g_options;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// How long the window stays hidden after use before the PSS is read.
constexpr int kHiddenSeconds = 15;

// The main page's script. It reports the first frame painted with a
// Snapshot once the window is shown, every revision the page renders, and
// the ends of the rest and of the use it then scripts.
std::string PageScript(int rest_seconds, int use_seconds) {
  return "(() => {\nconst restMs = " + std::to_string(rest_seconds * 1000) +
         ";\nconst useMs = " + std::to_string(use_seconds * 1000) +
         ";\nconst hiddenMs = " + std::to_string(kHiddenSeconds * 1000) + ";\n" + R"JS(
  if (location.pathname !== "/" && location.pathname !== "/index.html") return;
  const post = (event, data) => globalThis.webkit.messageHandlers.tavrel.postMessage({ event: "tavrel:test." + event,
    data });
  const root = document.documentElement;
  const revision = () => Number(root.dataset.revision || 0);
  let painted = false;
  const steps = [
    () => document.querySelector('#side-column [data-open="journal"]')?.click(),
    () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })),
    () => document.querySelector('[data-theme-choice="dark"]')?.click(),
    () => {
      const radio = document.querySelector('input[name="tavrel-language"][value="pl"]');
      if (!radio) return;
      radio.checked = true;
      radio.dispatchEvent(new Event("change", { bubbles: true }));
    },
    () => {
      const search = document.getElementById("repo-search");
      if (!search) return;
      search.value = "Desk";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    },
    () => {
      const search = document.getElementById("repo-search");
      if (!search) return;
      search.value = "";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    },
    () => document.querySelector('[data-theme-choice="light"]')?.click(),
    () => {
      const radio = document.querySelector('input[name="tavrel-language"][value="en"]');
      if (!radio) return;
      radio.checked = true;
      radio.dispatchEvent(new Event("change", { bubbles: true }));
    },
    () => document.querySelector('[data-theme-choice="system"]')?.click(),
  ];
  const use = () => {
    post("use-start", { at: Date.now(), revision: revision() });
    const end = Date.now() + useMs;
    let step = 0;
    const next = () => {
      if (Date.now() >= end) {
        post("use-end", { at: Date.now(), revision: revision() });
        // Then to the tray, as a user closes the window after use; the PSS
        // is read again once it has been hidden a while.
        setTimeout(() => {
          globalThis.webkit.messageHandlers.tavrel.postMessage({ window: "hide", args: [] });
          setTimeout(() => post("hidden-end", { at: Date.now() }), hiddenMs);
        }, 1000);
        return;
      }
      try { steps[step++ % steps.length](); } catch (e) { post("error", { message: String(e) }); }
      setTimeout(next, 1000);
    };
    next();
  };
  const paint = () => {
    if (painted || document.visibilityState !== "visible" || root.dataset.revision === undefined) return;
    painted = true;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      post("painted", { at: Date.now(), revision: revision() });
      setTimeout(() => {
        post("rest-end", { at: Date.now(), revision: revision() });
        // The PSS at rest is read before the use starts.
        setTimeout(use, 1000);
      }, restMs);
    }));
  };
  // Each Snapshot the page renders, pulled from the host, so that the bench
  // can name what changed between two of them at rest.
  const pull = () => globalThis.webkit.messageHandlers.tavrel.postMessage({ call: 1886500514, args: [] })
    .then((snapshot) => post("snapshot", { at: Date.now(), snapshot }), () => {});
  new MutationObserver(() => {
    post("revision", { at: Date.now(), revision: revision() });
    pull();
    paint();
  }).observe(root, { attributes: true, attributeFilter: ["data-revision"] });
  document.addEventListener("visibilitychange", paint);
  paint();
})();)JS";
}

// The summed proportional set size in MiB.
double FamilyPssMiB(pid_t root) {
  int64_t kib_total = 0;
  for (pid_t pid : ::tavrel::testing::FamilyOf(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (rollup >> key) {
      if (key == "Pss:") {
        int64_t kib = 0;
        rollup >> kib;
        kib_total += kib;
        break;
      }
      rollup.ignore(1 << 10, '\n');
    }
  }
  return static_cast<double>(kib_total) / 1024.0;
}

// Each process of the family with its PSS split as smaps_rollup gives it
// (anonymous, file-backed, shared memory), in MiB.
void PrintFamilySmaps(pid_t root, const char* when) {
  for (pid_t pid : ::tavrel::testing::FamilyOf(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::map<std::string, int64_t> kib;
    std::string key;
    while (rollup >> key) {
      if (key == "Pss:" || key == "Pss_Anon:" || key == "Pss_File:" || key == "Pss_Shmem:") rollup >> kib[key];
      rollup.ignore(1 << 10, '\n');
    }
    const auto mib = [&](const char* k) { return static_cast<double>(kib[k]) / 1024.0; };
    std::printf("  %s %-24s pid %6d PSS %6.1f MiB (anonymous %6.1f, file %6.1f, shared %5.1f)\n", when, name.c_str(),
                pid, mib("Pss:"), mib("Pss_Anon:"), mib("Pss_File:"), mib("Pss_Shmem:"));
  }
}

struct Figures {
  // What differed between two Snapshots the page got at rest: each member's
  // path and the times it changed.
  std::map<std::string, int> rest_changes;
  double paint_ms = -1;
  double rest_pss = 0;
  double rest_per_minute = 0;
  // The same from kSettleMs after the first paint on: what the program
  // tells once after its start (the first readings, reservations and
  // shares) has arrived by then.
  double settled_per_minute = 0;
  double use_pss = 0;
  double use_per_minute = 0;
  double hidden_pss = 0;
};

using ::tavrel::testing::Median;

constexpr int64_t kSettleMs = 90'000;

class GuiRest : public tdaemon::DaemonEndToEnd {
 protected:
  // The last report of kind in the program's report file, if any.
  std::optional<Value> Report(const fs::path& file, std::string_view kind) {
    std::optional<Value> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::Decode(line);
      if (v && (*v)["event"] == "tavrel:test." + std::string(kind)) found = (*v)["data"];
    }
    return found;
  }

  // Waits for a report of kind; the limit only bounds a failure.
  std::optional<Value> WaitReport(const fs::path& file, std::string_view kind, std::chrono::seconds limit) {
    std::optional<Value> got;
    EXPECT_TRUE(Eventually(
        "the page reports " + std::string(kind), limit,
        [&] {
          got = Report(file, kind);
          return got.has_value();
        },
        20ms));
    return got;
  }

  // The page's revision at the page's time at: the last report at or before
  // it, with that time.
  std::optional<Value> RevisionAt(const fs::path& file, int64_t at) {
    std::optional<Value> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::Decode(line, {.max_bytes = 16 << 20});
      if (!v || (*v)["event"] != "tavrel:test.revision" || (*v)["data"]["at"].get<int64_t>() > at) continue;
      found = Value::object({{"at", at}, {"revision", (*v)["data"]["revision"]}});
    }
    return found;
  }

  // The members that differ between two successive Snapshots the page
  // pulled in [from, to] (the page's clock), with the times each did.
  std::map<std::string, int> RestChanges(const fs::path& file, int64_t from, int64_t to) {
    std::map<std::string, int> changes;
    std::optional<Value> previous;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::Decode(line, {.max_bytes = 16 << 20});
      if (!v || (*v)["event"] != "tavrel:test.snapshot") continue;
      const int64_t at = (*v)["data"]["at"].get<int64_t>();
      Value snapshot = (*v)["data"]["snapshot"];
      if (at < from || at > to) {
        if (at < from) previous = std::move(snapshot);
        continue;
      }
      if (previous) {
        for (const Value& op : Value::diff(*previous, snapshot)) {
          ++changes[op["path"].get<std::string>()];
          if (g_options.trace) {
            std::printf("    +%.1f s %s %s\n", static_cast<double>(at - from) / 1000.0,
                        op["path"].get<std::string>().c_str(),
                        base::json::Encode(op.value("value", Value())).substr(0, 200).c_str());
          }
        }
      }
      previous = std::move(snapshot);
    }
    return changes;
  }

  // The main window opened from the tray's "Show panel".
  void ShowFromTray(testing::FakeWatcher& watcher) {
    auto item = watcher.Item(60s);
    ASSERT_TRUE(item.has_value()) << "no tray item";
    testing::TrayItem tray(item->first, item->second);
    const testing::MenuItem menu = tray.LayoutWith(3, 60s);
    ASSERT_GE(menu.children.size(), 3u) << "no tray menu";
    ASSERT_TRUE(tray.Click(menu.children[2].id));
  }

  Figures Measure(const std::string& program, const fs::path& dir, const tdaemon::Attached& repo, int& edits) {
    Figures f;
    fs::remove_all(dir);
    fs::create_directories(dir / "state" / "servers");
    const fs::path reports = dir / "report.jsonl";
    std::ofstream(dir / "page-test.js") << PageScript(g_options.rest_seconds, g_options.use_seconds);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TAVREL_GUI_TEST_SCRIPT=" + (dir / "page-test.js").string());
    env.push_back("TAVREL_GUI_TEST_REPORT=" + reports.string());
    env.push_back("NO_AT_BRIDGE=1");
    testing::FakeWatcher watcher;
    EXPECT_TRUE(watcher.Owned()) << watcher.Error();
    const int64_t start = NowMs();
    auto child = base::Child::Start(
        {.program = program,
         .args = {"--socket", client_.socket_path.string(), "--activation-state", (dir / "state" / "servers").string()},
         .env = env},
        {.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    if (!child) return f;
    const auto stop = [&] {
      ::kill(child->pid(), SIGTERM);
      base::IgnoreError(child->Wait(), "a measured run's end does not matter");
    };
    ShowFromTray(watcher);
    if (HasFatalFailure()) {
      stop();
      return f;
    }
    const auto painted = WaitReport(reports, "painted", 120s);
    const auto rest_end = WaitReport(reports, "rest-end", std::chrono::seconds(g_options.rest_seconds + 120));
    if (!painted || !rest_end) {
      stop();
      return f;
    }
    f.rest_pss = FamilyPssMiB(child->pid());
    if (g_options.smaps) PrintFamilySmaps(child->pid(), "at rest");
    f.paint_ms = static_cast<double>((*painted)["at"].get<int64_t>() - start);
    const auto per_minute = [](const Value& from, const Value& to) {
      const double minutes = static_cast<double>(to["at"].get<int64_t>() - from["at"].get<int64_t>()) / 60000.0;
      return static_cast<double>(to["revision"].get<int64_t>() - from["revision"].get<int64_t>()) / minutes;
    };
    f.rest_per_minute = per_minute(*painted, *rest_end);
    if (auto settled = RevisionAt(reports, (*painted)["at"].get<int64_t>() + kSettleMs);
        settled && g_options.rest_seconds * 1000 > kSettleMs) {
      f.settled_per_minute = per_minute(*settled, *rest_end);
    }
    f.rest_changes = RestChanges(reports, (*painted)["at"].get<int64_t>(), (*rest_end)["at"].get<int64_t>());
    // The folder changes every 10 s of the use, published by the daemon.
    const auto use_start = WaitReport(reports, "use-start", 60s);
    for (auto next = std::chrono::steady_clock::now(); use_start && !Report(reports, "use-end");) {
      if (std::chrono::steady_clock::now() >= next) {
        tdaemon::RepositoryReads::Write(repo.folder, {{"plan.txt", "edit " + std::to_string(++edits) + "\n"}});
        next += 10s;
      }
      std::this_thread::sleep_for(50ms);
    }
    const auto use_end = WaitReport(reports, "use-end", 60s);
    if (use_start && use_end) {
      f.use_pss = FamilyPssMiB(child->pid());
      f.use_per_minute = per_minute(*use_start, *use_end);
      if (WaitReport(reports, "hidden-end", std::chrono::seconds(kHiddenSeconds + 60))) {
        f.hidden_pss = FamilyPssMiB(child->pid());
        if (g_options.smaps) PrintFamilySmaps(child->pid(), "hidden");
      }
    }
    if (auto error = Report(reports, "error")) std::printf("  page error: %s\n", base::json::Encode(*error).c_str());
    stop();
    return f;
  }
};

TEST_F(GuiRest, AtRestAndAfterUse) {
  ASSERT_FALSE(g_options.before.empty()) << "--before=<tavrel-gui> is required";
  std::printf("load average at the start: %s\n", ::tavrel::testing::LoadAverage().c_str());
  // The server measures a disk whose free space stands still: this
  // machine's moves with whatever else runs on it, and a server gauge that
  // moves by a percent is rightly news.
  server_.Admin("configure", {"--storage-capacity", "1000000000000:400000000000"});
  ASSERT_NO_FATAL_FAILURE(StartDaemon({tdaemon::kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  tdaemon::Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Desk", {{"plan.txt", "first\n"}}, repo));

  struct Variant {
    std::string name;
    std::string program;
    std::vector<Figures> runs;
  };
  std::vector<Variant> variants = {{"before", g_options.before, {}}, {"after", g_options.after, {}}};
  int edits = 0;
  for (int round = 0; round < g_options.rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Variant& v = variants[static_cast<size_t>(round % 2 == 0 ? k : 1 - k)];
      const Figures f = Measure(v.program, tmp_ / ("gui-" + v.name + "-" + std::to_string(round)), repo, edits);
      ASSERT_FALSE(HasFatalFailure());
      std::printf(
          "round %d %-6s first paint %.0f ms, at rest %.1f MiB and %.1f Snapshots a minute (%.1f after 90 s), "
          "after use %.1f MiB, in use %.1f Snapshots a minute, hidden after use %.1f MiB\n",
          round + 1, v.name.c_str(), f.paint_ms, f.rest_pss, f.rest_per_minute, f.settled_per_minute, f.use_pss,
          f.use_per_minute, f.hidden_pss);
      for (const auto& [path, times] : f.rest_changes)
        std::printf("  at rest %s changed %d times\n", path.c_str(), times);
      std::fflush(stdout);
      v.runs.push_back(f);
    }
  }

  const auto median = [](const Variant& v, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : v.runs) values.push_back(f.*field);
    return Median(values);
  };
  struct Row {
    const char* name;
    double Figures::*field;
    const char* unit;
  };
  const Row rows[] = {{"first paint", &Figures::paint_ms, "ms"},
                      {"PSS at rest", &Figures::rest_pss, "MiB"},
                      {"Snapshots a minute at rest", &Figures::rest_per_minute, ""},
                      {"  of them after 90 s", &Figures::settled_per_minute, ""},
                      {"PSS after use", &Figures::use_pss, "MiB"},
                      {"Snapshots a minute in use", &Figures::use_per_minute, ""},
                      {"PSS hidden after use", &Figures::hidden_pss, "MiB"}};
  std::printf("medians of %d rounds (rest %d s, use %d s): before | after | after / before\n", g_options.rounds,
              g_options.rest_seconds, g_options.use_seconds);
  for (const Row& r : rows) {
    const double before = median(variants[0], r.field);
    const double after = median(variants[1], r.field);
    std::printf("  %-27s %9.1f %-3s | %9.1f %-3s | %.2f\n", r.name, before, r.unit, after, r.unit,
                before > 0 ? after / before : 0.0);
  }
  std::printf("load average at the end: %s\n", ::tavrel::testing::LoadAverage().c_str());
  std::fflush(stdout);
}

// "--name=N" into out; false when arg is not that option.
bool IntOption(std::string_view arg, std::string_view name, int& out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  out = std::atoi(std::string(arg.substr(name.size() + 1)).c_str());
  return true;
}

bool TextOption(std::string_view arg, std::string_view name, std::string& out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  out = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace
}  // namespace tavrel::shell

int main(int argc, char** argv) {
  using tavrel::shell::g_options;
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (tavrel::shell::TextOption(a, "--before", g_options.before) ||
        tavrel::shell::TextOption(a, "--after", g_options.after) ||
        tavrel::shell::IntOption(a, "--rounds", g_options.rounds) ||
        tavrel::shell::IntOption(a, "--rest-seconds", g_options.rest_seconds) ||
        tavrel::shell::IntOption(a, "--use-seconds", g_options.use_seconds)) {
      continue;
    }
    if (a == "--trace" || a == "--smaps") {
      (a == "--trace" ? g_options.trace : g_options.smaps) = true;
      continue;
    }
    std::fprintf(stderr,
                 "usage: gui_rest_bench --before=<tavrel-gui> [--after=<tavrel-gui>] [--rounds=N] "
                 "[--rest-seconds=S] [--use-seconds=S] [--trace] [--smaps]\n");
    return 2;
  }
  if (g_options.before.empty() || g_options.rounds < 1 || g_options.rest_seconds < 1 || g_options.use_seconds < 1) {
    std::fprintf(stderr, "gui_rest_bench: --before is required and every count must be positive\n");
    return 2;
  }
  // The product's commit interval (the daemon home of the tests would
  // otherwise cut it to its own).
  setenv("TAVREL_TEST_COMMIT_INTERVAL", "30s", 1);
  return RUN_ALL_TESTS();
}
