// window_figures.cpp: the figures of the desktop window (a measuring program,
// run in the optimised tree under xvfb-run and dbus-run-session): the time
// from start to the first painted Snapshot and the resting memory (the PSS
// of the program and every process below it), for tavrel-gui and for a bare
// WebKitGTK window of this program's own that loads the same page from the
// same scheme, its page calls answered with a fixed Snapshot.
//
//   window_figures <tavrel-gui> <initial Snapshot JSON> [runs]
//   window_figures --bare <initial Snapshot JSON>   (the bare window itself)
//
// And the folder list's figure in tavrel-gui's window: the re-render after one
// changed row of a thousand-folder Snapshot applied by keys, beside a rebuild
// of the whole list, by the measure the Chromium page test runs
// (frontend/test/list-figure-measure.mjs), medians of interleaved runs.
//
//   window_figures --list <tavrel-gui> <thousand-folder Snapshot JSON> [runs]
//
// And the page's start in WebKitGTK, as the Chromium page test measures it
// (frontend/test/first-paint-figure.test.mjs): from the navigation to the
// first frame painted with the thousand-folder Snapshot, the median of
// several loads of the page in the bare window, reloaded after each.
//
//   window_figures --first-paint <thousand-folder Snapshot JSON> [runs]
//
// And the time machine's start, as its Chromium page test measures it
// (frontend/test/timemachine-figure.test.mjs): from the navigation to the
// first frame painted with a thousand commits, beside the same page without
// data, loads of the two interleaved in the bare window. The answers file
// holds {"full":{call id: answer…},"bare":{…}} (the page test's
// figureAnswers(1000) and figureAnswers(0)).
//
//   window_figures --timemachine <answers JSON> [runs]
//
// And a secondary window's show: from the show request to the first frame
// painted with its presentation, cold (the window's first show) and warm
// (the shows after), for tavrel-gui's folder window opened through its port
// by the program's test-only switch, beside the bare window loading the same
// page from the same scheme, loaded hidden and shown and hidden again.
//
//   window_figures --show <tavrel-gui> [rounds]
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/shell/status_notifier_fake.hpp"
#include "internal/testing/proc_parent.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The page script of both windows: once the page has rendered its first
// Snapshot and the window is visible, two animation frames later (the frame
// that shows it has been painted) it reports the wall time.
constexpr const char* kPaintedScript = R"JS((() => {
  const post = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  let done = false;
  // The page marks the root with the revision of each Snapshot it rendered.
  const painted = () => {
    if (done || document.visibilityState !== "visible" || document.documentElement.dataset.revision === undefined) return;
    done = true;
    requestAnimationFrame(() => requestAnimationFrame(() =>
      post({ event: "tavrel:test.painted", data: { at: Date.now() } })));
  };
  new MutationObserver(painted).observe(document.documentElement, { attributes: true, attributeFilter: ["data-revision"] });
  document.addEventListener("visibilitychange", painted);
  painted();
})();)JS";

// The first-paint script, run before the page's modules: the time of the
// first frame after the root names a Snapshot's revision, counted from the
// navigation, as the Chromium page test takes it.
constexpr const char* kFirstPaintScript = R"JS((() => {
  const post = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const observer = new MutationObserver(() => {
    const revision = document.documentElement && document.documentElement.dataset.revision;
    if (!revision || revision === "0") return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => post({ event: "tavrel:test.first-paint", data: {
      ms: performance.now(), rows: document.querySelectorAll(".folder-row").length } }), 0));
  });
  observer.observe(document, { attributes: true, subtree: true, attributeFilter: ["data-revision"] });
})();)JS";

// The time machine's first-paint script: the first frame after its chart
// has bars or it says it has no repository.
constexpr const char* kTimeMachinePaintScript = R"JS((() => {
  const post = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const done = () => {
    const empty = document.getElementById("no-repositories");
    return document.querySelectorAll("#chart .tm-bar").length > 0 || (empty !== null && !empty.hidden);
  };
  const observer = new MutationObserver(() => {
    if (!done()) return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => post({ event: "tavrel:test.first-paint", data: {
      ms: performance.now(), rows: document.querySelectorAll("#chart .tm-bar").length } }), 0));
  });
  observer.observe(document, { attributes: true, childList: true, subtree: true });
})();)JS";

// The show script of both windows, in the folder window's page: each time
// the page is visible with a repository shown, two animation frames later
// (the frame that shows it has been painted) it reports the wall time; it
// also reports when the hidden page has rendered, and when it is hidden.
constexpr const char* kShownScript = R"JS((() => {
  if (!location.pathname.endsWith("/repository.html")) return;
  const post = (event, data) => globalThis.webkit.messageHandlers.tavrel.postMessage({ event, data });
  // What is shown: the revision of the last snapshot event (none for the
  // snapshot the page pulled); reported once per visible period and revision,
  // since a hide and a show close together may never reach the page.
  let revision = "pulled";
  let reported = null;
  let rendered = false;
  const check = () => {
    const name = document.getElementById("name");
    if (!name || name.textContent === "") return;
    if (document.visibilityState !== "visible") {
      if (!rendered) post("tavrel:test.rendered", {});
      rendered = true;
      return;
    }
    if (reported === revision) return;
    reported = revision;
    requestAnimationFrame(() => requestAnimationFrame(() => post("tavrel:test.shown", { at: Date.now() })));
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") {
      reported = null;
      post("tavrel:test.hidden", {});
    }
    check();
  });
  new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:repository-snapshot", (s) => {
    revision = String(s && s.revision);
    // The page renders the event in its own handler, registered first.
    check();
  }));
  check();
  post("tavrel:test.loaded", {});
})();)JS";

// The folder view the bare window's page is given.
constexpr const char* kRepositorySnapshot =
    R"({"shelf_can_import":false,"revision":1,"mode":"actions","title":"Folder","text":"","busy":false,)"
    R"("context":{"can_fold_inactive":true,"server_id":"s1","server_name":"Dom","address":"dom.example","realm":"r",)"
    R"("repo_id":"r1","name":"Projekty","local_path":"/home/u/Projekty","state":"active","access":"rw","editing":""},)"
    R"("actions":[{"id":"public_shares","label_key":"repoAction.public_shares.label",)"
    R"("description_key":"repoAction.public_shares.description","tone":"primary"},)"
    R"({"id":"detach_folder","label_key":"repoAction.detach_folder.label",)"
    R"("description_key":"repoAction.detach_folder.description","tone":"warning"}],)"
    R"("shares":[],"grants":[],"uploads":[],"quarantine":null,"shelf":null})";

// --- the bare window ---------------------------------------------------------

std::string g_snapshot;

// The first-paint mode's loads: the times taken so far and how many to take.
struct FirstPaintLoads {
  WebKitWebView* view = nullptr;
  int runs = 0;
  std::vector<double> ms;
  int64_t rows = -1;
};
FirstPaintLoads* g_loads = nullptr;
// The time machine mode's answers ({"full":…,"bare":…}); the loads take
// them in turn, full first.
tavrel::base::json::Value* g_time_machine = nullptr;
std::vector<int64_t> g_time_machine_bars;

// The show mode's rounds: show the loaded window, wait for its painted
// frame, hide it, wait until the page knows, again.
struct ShowRounds {
  GtkWidget* window = nullptr;
  int rounds = 0;
  int64_t shown_at = 0;
  std::vector<int64_t> ms;
};
ShowRounds* g_shows = nullptr;

void ShowBareWindow() {
  g_idle_add(
      [](gpointer) -> gboolean {
        g_shows->shown_at = NowMs();
        gtk_widget_show_all(g_shows->window);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void OnShowMessage(const std::string& msg) {
  if (msg.find("\"tavrel:test.rendered\"") != std::string::npos) return ShowBareWindow();
  if (msg.find("\"tavrel:test.hidden\"") != std::string::npos) {
    if (static_cast<int>(g_shows->ms.size()) < g_shows->rounds) ShowBareWindow();
    return;
  }
  if (msg.find("\"tavrel:test.shown\"") == std::string::npos) return;
  auto v = tavrel::base::json::Decode(msg);
  if (v && v->contains("data")) g_shows->ms.push_back((*v)["data"]["at"].get<int64_t>() - g_shows->shown_at);
  g_idle_add(
      [](gpointer) -> gboolean {
        if (static_cast<int>(g_shows->ms.size()) < g_shows->rounds) {
          gtk_widget_hide(g_shows->window);
        } else {
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void ServeBare(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = g_resources_lookup_data(("/tavrel/app" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) bytes = g_bytes_new_static("", 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  const bool js = path.ends_with(".js");
  webkit_uri_scheme_response_set_content_type(response, js                       ? "text/javascript"
                                                        : path.ends_with(".css") ? "text/css"
                                                                                 : "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'self'; script-src 'self'");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean BareMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(value, 0);
  const std::string msg = text != nullptr ? text : "";
  g_free(text);
  if (msg.find("\"tavrel:test.painted\"") != std::string::npos) {
    std::printf("painted %s\n", msg.c_str());
    std::fflush(stdout);
  }
  if (g_loads != nullptr && msg.find("\"tavrel:test.first-paint\"") != std::string::npos) {
    auto v = tavrel::base::json::Decode(msg);
    if (v && v->contains("data")) {
      g_loads->ms.push_back((*v)["data"]["ms"].get<double>());
      g_loads->rows = (*v)["data"]["rows"].get<int64_t>();
      g_time_machine_bars.push_back(g_loads->rows);
    }
    // The next load starts once this message is answered.
    if (static_cast<int>(g_loads->ms.size()) < g_loads->runs) {
      g_idle_add(
          [](gpointer) -> gboolean {
            webkit_web_view_reload_bypass_cache(g_loads->view);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    } else {
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  }
  if (g_shows != nullptr) OnShowMessage(msg);
  // The page's first call is Snapshot (the dashboard's or the folder
  // window's); every other call and event gets null.
  JSCContext* ctx = jsc_value_get_context(value);
  if (g_time_machine != nullptr && g_loads != nullptr) {
    const auto call = tavrel::base::json::Decode(msg);
    const char* variant = g_loads->ms.size() % 2 == 0 ? "full" : "bare";
    const std::string id = call && call->contains("call") ? std::to_string((*call)["call"].get<int64_t>()) : "";
    const auto& answers = (*g_time_machine)[variant];
    const std::string text = answers.contains(id) ? tavrel::base::json::Encode(answers[id]) : "null";
    JSCValue* answer = jsc_value_new_from_json(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  const bool snapshot = msg.find("\"call\":1886500514") != std::string::npos;
  const bool folder = msg.find("\"call\":2799497533") != std::string::npos;
  JSCValue* answer = snapshot ? jsc_value_new_from_json(ctx, g_snapshot.c_str())
                     : folder ? jsc_value_new_from_json(ctx, kRepositorySnapshot)
                              : jsc_value_new_null(ctx);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// The bare window's view: the app scheme served by ServeBare, secure and
// with CORS as the program registers it, and one measuring script.
GtkWidget* BareView(const char* script, WebKitUserScriptInjectionTime at) {
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "tavrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(web), "tavrel");
  webkit_web_context_register_uri_scheme(web, "tavrel", ServeBare, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, at, nullptr, nullptr));
  g_signal_connect(content, "script-message-with-reply-received::tavrel", G_CALLBACK(BareMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavrel", nullptr);
  return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
}

// runs > 0: the first-paint mode, which reloads the page until it has that
// many times and prints their median.
int RunBare(const char* snapshot_file, int runs = 0) {
  std::ifstream in(snapshot_file);
  g_snapshot.assign(std::istreambuf_iterator<char>(in), {});
  gtk_init(nullptr, nullptr);
  GtkWidget* view = runs > 0 ? BareView(kFirstPaintScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START)
                             : BareView(kPaintedScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  FirstPaintLoads loads{.view = WEBKIT_WEB_VIEW(view), .runs = runs};
  if (runs > 0) g_loads = &loads;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavrel://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  if (runs <= 0) return 0;
  g_loads = nullptr;
  std::vector<double> sorted = loads.ms;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) return 1;
  std::printf("page load to first paint with %lld folders in WebKitGTK: median %.0f ms (%d loads;",
              static_cast<long long>(loads.rows), sorted[sorted.size() / 2], static_cast<int>(loads.ms.size()));
  for (size_t i = 0; i < loads.ms.size(); ++i) std::printf("%s %.0f", i == 0 ? "" : ",", loads.ms[i]);
  std::printf(" ms)\n");
  return 0;
}

// The time machine's loads in the bare window: runs of each variant,
// interleaved; prints both medians and their ratio.
int RunTimeMachine(const char* answers_file, int runs) {
  std::ifstream in(answers_file);
  auto answers =
      tavrel::base::json::Decode(std::string(std::istreambuf_iterator<char>(in), {}), {.max_bytes = 64 << 20});
  if (!answers || !answers->contains("full") || !answers->contains("bare")) {
    std::fprintf(stderr, "%s: not an answers file\n", answers_file);
    return 2;
  }
  g_time_machine = &*answers;
  gtk_init(nullptr, nullptr);
  GtkWidget* view = BareView(kTimeMachinePaintScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 880);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  FirstPaintLoads loads{.view = WEBKIT_WEB_VIEW(view), .runs = 2 * runs};
  g_loads = &loads;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavrel://app/timemachine.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_loads = nullptr;
  g_time_machine = nullptr;
  std::vector<double> full;
  std::vector<double> bare;
  for (size_t i = 0; i < loads.ms.size(); ++i) (i % 2 == 0 ? full : bare).push_back(loads.ms[i]);
  if (full.empty() || bare.empty()) return 1;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "time machine first paint in WebKitGTK %u.%u.%u: %lld bars median %.0f ms, without data %.0f ms, "
      "ratio %.2f (%zu loads each:",
      webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
      static_cast<long long>(g_time_machine_bars.empty() ? -1 : g_time_machine_bars[0]), median(full), median(bare),
      median(full) / std::max(1.0, median(bare)), full.size());
  for (double ms : full) std::printf(" %.0f", ms);
  std::printf(" /");
  for (double ms : bare) std::printf(" %.0f", ms);
  std::printf(")\n");
  return 0;
}

// The show mode's bare window: repository.html loaded hidden, then shown and
// hidden rounds times; prints each show's milliseconds to its painted frame.
int RunBareShow(int rounds) {
  gtk_init(nullptr, nullptr);
  GtkWidget* view = BareView(kShownScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  ShowRounds shows{.window = window, .rounds = rounds};
  g_shows = &shows;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavrel://app/repository.html");
  gtk_main();
  g_shows = nullptr;
  for (int64_t ms : shows.ms) std::printf("show %lld\n", static_cast<long long>(ms));
  return 0;
}

// --- measuring ---------------------------------------------------------------

// The summed proportional set size in KiB.
int64_t FamilyPss(pid_t root) {
  int64_t total = 0;
  for (pid_t pid : ::tavrel::testing::FamilyOf(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    int64_t kib = 0;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> kib >> unit;
        total += kib;
        break;
      }
      rollup.ignore(1 << 10, '\n');
    }
  }
  return total;
}

struct Figure {
  int64_t painted_ms = -1;
  int64_t pss_kib = 0;
};

// Waits for a "painted" report in file; the wall time it carries.
int64_t WaitPainted(const std::function<std::string()>& read, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = read();
    const size_t at = text.find("\"at\":");
    if (at != std::string::npos) return std::stoll(text.substr(at + 5));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// tavrel-gui on a state folder of its own and no daemon, the given test
// script in its pages, its main window opened at once from the tray's "Show
// panel" as a user would.
struct Started {
  std::unique_ptr<tavrel::shell::testing::FakeWatcher> watcher;
  std::optional<tavrel::base::Child> child;
  int64_t start_ms = 0;
};

Started StartShown(const fs::path& program, const fs::path& dir, std::string_view script) {
  namespace sn = tavrel::shell::testing;
  fs::remove_all(dir);
  fs::create_directories(dir / "state" / "servers");
  std::ofstream(dir / "page-test.js") << script;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("TAVREL_GUI_TEST_SCRIPT=" + (dir / "page-test.js").string());
  env.push_back("TAVREL_GUI_TEST_REPORT=" + (dir / "report.jsonl").string());
  Started s;
  s.watcher = std::make_unique<sn::FakeWatcher>();
  s.start_ms = NowMs();
  auto child = tavrel::base::Child::Start(
      {.program = program,
       .args = {"--socket", (dir / "no-daemon.sock").string(), "--activation-state",
                (dir / "state" / "servers").string()},
       .env = env},
      {.in = tavrel::base::Stdio::Null(), .out = tavrel::base::Stdio::Null(), .err = tavrel::base::Stdio::Null()});
  if (!child) return s;
  s.child.emplace(std::move(*child));
  // The main window starts hidden.
  if (auto item = s.watcher->Item(60s)) {
    sn::TrayItem tray(item->first, item->second);
    sn::MenuItem menu = tray.Layout();
    for (int i = 0; i < 100 && menu.children.size() < 3; ++i) {
      std::this_thread::sleep_for(10ms);
      menu = tray.Layout();
    }
    if (menu.children.size() >= 3) tray.Click(menu.children[2].id);
  }
  return s;
}

void Stop(Started& s) {
  if (!s.child) return;
  kill(s.child->pid(), SIGTERM);
  tavrel::base::IgnoreError(s.child->Wait(), "a measured run's end does not matter");
}

Figure MeasureProgram(const fs::path& program, const fs::path& dir) {
  Started s = StartShown(program, dir, kPaintedScript);
  Figure f;
  if (!s.child) return f;
  const int64_t painted = WaitPainted([&] { return ReadFile(dir / "report.jsonl"); }, 120s);
  if (painted > 0) f.painted_ms = painted - s.start_ms;
  std::this_thread::sleep_for(5s);  // at rest
  f.pss_kib = FamilyPss(s.child->pid());
  Stop(s);
  return f;
}

Figure MeasureBare(const fs::path& self, const fs::path& snapshot, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int64_t start = NowMs();
  auto child = tavrel::base::Child::Start(
      {.program = self, .args = {"--bare", snapshot.string()}},
      {.in = tavrel::base::Stdio::Null(), .out = tavrel::base::Stdio::Pipe(), .err = tavrel::base::Stdio::Null()});
  Figure f;
  if (!child) return f;
  std::string out;
  const int64_t painted = WaitPainted(
      [&] {
        char buf[4096];
        const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        return out;
      },
      120s);
  if (painted > 0) f.painted_ms = painted - start;
  std::this_thread::sleep_for(5s);
  f.pss_kib = FamilyPss(child->pid());
  kill(child->pid(), SIGTERM);
  tavrel::base::IgnoreError(child->Wait(), "a measured run's end does not matter");
  return f;
}

// The measure's module as a classic script: its one export made a plain
// declaration.
std::string MeasureScript(const std::string& snapshot, int runs) {
  std::string measure = ReadFile(TAVREL_LIST_FIGURE_MEASURE);
  const std::string exported = "export async function measureListFigure(";
  const size_t at = measure.find(exported);
  if (at == std::string::npos) return {};
  measure.erase(at, std::string_view("export ").size());
  return measure + "\n(() => {\n  const snapshot = " + snapshot + ";\n  const runs = " + std::to_string(runs) + ";\n" +
         R"JS(  const post = (data) => globalThis.webkit.messageHandlers.tavrel.postMessage(
    { event: "tavrel:test.list-figure", data });
  // Measured in the shown window once the page has rendered its own first
  // Snapshot, so that the page's start does not fall into the runs.
  const go = () => {
    if (document.visibilityState !== "visible" || document.documentElement.dataset.revision === undefined) {
      setTimeout(go, 50);
      return;
    }
    measureListFigure({ snapshot, runs }).then(post, (e) => post({ error: String((e && e.stack) || e) }));
  };
  go();
})();
)JS";
}

int ListFigure(const fs::path& program, const fs::path& snapshot_file, int runs) {
  const std::string script = MeasureScript(ReadFile(snapshot_file), runs);
  if (script.empty()) {
    std::fprintf(stderr, "%s: no measureListFigure export\n", TAVREL_LIST_FIGURE_MEASURE);
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("tavrel-list-figure-" + std::to_string(getpid()));
  Started s = StartShown(program, dir, script);
  std::optional<tavrel::base::json::Value> figure;
  for (const auto end = std::chrono::steady_clock::now() + 300s;
       !figure && s.child && !s.child->Ended() && std::chrono::steady_clock::now() < end;) {
    std::ifstream in(dir / "report.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = tavrel::base::json::Decode(line);
      if (v && (*v)["event"] == "tavrel:test.list-figure") figure = (*v)["data"];
    }
    if (!figure) std::this_thread::sleep_for(50ms);
  }
  Stop(s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!figure || !figure->contains("rows")) {
    std::fprintf(stderr, "no figure: %s\n", figure ? tavrel::base::json::Encode(*figure).c_str() : "no report");
    return 1;
  }
  const double keyed = (*figure)["keyedMs"].get<double>();
  const double rebuilt = (*figure)["rebuiltMs"].get<double>();
  std::printf(
      "# WebKitGTK %u.%u.%u: folder list of %lld rows, one row changed: keyed %.1f ms, whole rebuild %.1f ms, "
      "ratio %.2f (medians of %d interleaved runs)%s\n",
      webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
      static_cast<long long>((*figure)["rows"].get<int64_t>()), keyed, rebuilt, rebuilt / keyed, runs,
      (*figure)["kept"] == true ? "" : "; the keyed list lost its first row's element");
  return (*figure)["kept"] == true ? 0 : 1;
}

struct ShowFigure {
  std::vector<int64_t> ms;  // the first is the cold show
};

int64_t Median(std::vector<int64_t> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// tavrel-gui's folder window opened rounds times through its port by the
// program's test-only switch, each presentation closed by its Done button.
ShowFigure MeasureProgramShows(const fs::path& program, const fs::path& dir, int rounds) {
  fs::remove_all(dir);
  fs::create_directories(dir / "state" / "servers");
  std::ofstream(dir / "page-test.js") << kShownScript;
  const std::string request =
      R"({"title":"Folder","focus_repo_id":"r1","servers":[{"id":"s1","name":"Dom","folders":[{"id":"r1","name":"Projekty",)"
      R"("local_path":"/home/u/Projekty","state":"active","access":"rw","can_manage_public_shares":true,"can_detach":true}]}]})";
  // The first show comes once the page has loaded, hidden, as the bare
  // window's first show does.
  const std::string loaded = (dir / "go-0").string();
  std::string steps = R"({"steps":[{"await_file":")" + loaded + R"("})";
  for (int i = 1; i <= rounds; ++i) {
    const std::string go = (dir / ("go-" + std::to_string(i))).string();
    steps += R"(,{"open":"settings","request":)" + request + R"(},{"await_file":")" + go +
             R"("},{"emit":"tavrel-repository","event":"tavrel:test.go","data":{"click":"#done"}})";
  }
  steps += "]}";
  std::ofstream(dir / "steps.json") << steps;
  // The Done button's click, sent by the host's event.
  std::ofstream(dir / "page-test.js", std::ios::app)
      << R"JS(;import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go",
        (d) => document.querySelector(d.click)?.click()));)JS";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("TAVREL_GUI_TEST_SCRIPT=" + (dir / "page-test.js").string());
  env.push_back("TAVREL_GUI_TEST_REPORT=" + (dir / "report.jsonl").string());
  env.push_back("TAVREL_GUI_TEST_WINDOWS=" + (dir / "steps.json").string());
  auto child = tavrel::base::Child::Start(
      {.program = program,
       .args = {"--socket", (dir / "no-daemon.sock").string(), "--activation-state",
                (dir / "state" / "servers").string()},
       .env = env},
      {.in = tavrel::base::Stdio::Null(), .out = tavrel::base::Stdio::Null(), .err = tavrel::base::Stdio::Null()});
  ShowFigure f;
  if (!child) return f;
  for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (ReadFile(dir / "report.jsonl").find("\"tavrel:test.loaded\"") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  std::ofstream(loaded) << "go\n";
  for (int i = 1; i <= rounds; ++i) {
    std::vector<int64_t> opened;
    std::vector<int64_t> shown;
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         static_cast<int>(shown.size()) < i && std::chrono::steady_clock::now() < end;) {
      opened.clear();
      shown.clear();
      std::ifstream in(dir / "report.jsonl");
      for (std::string line; std::getline(in, line);) {
        auto v = tavrel::base::json::Decode(line);
        if (!v) continue;
        if ((*v)["event"] == "tavrel:test.window-open") opened.push_back((*v)["data"]["at"].get<int64_t>());
        if ((*v)["event"] == "tavrel:test.shown") shown.push_back((*v)["data"]["at"].get<int64_t>());
      }
      if (static_cast<int>(shown.size()) < i) std::this_thread::sleep_for(10ms);
    }
    if (static_cast<int>(shown.size()) < i || static_cast<int>(opened.size()) < i) {
      std::fprintf(stderr, "round %d not shown; the program's reports:\n%s\n", i,
                   ReadFile(dir / "report.jsonl").c_str());
      break;
    }
    f.ms.push_back(shown[i - 1] - opened[i - 1]);
    std::ofstream(dir / ("go-" + std::to_string(i))) << "go\n";
  }
  kill(child->pid(), SIGTERM);
  tavrel::base::IgnoreError(child->Wait(), "a measured run's end does not matter");
  return f;
}

ShowFigure MeasureBareShows(const fs::path& self, int rounds) {
  auto child = tavrel::base::Child::Start(
      {.program = self, .args = {"--bare-show", std::to_string(rounds)}},
      {.in = tavrel::base::Stdio::Null(), .out = tavrel::base::Stdio::Pipe(), .err = tavrel::base::Stdio::Null()});
  ShowFigure f;
  if (!child) return f;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  tavrel::base::IgnoreError(child->Wait(), "the bare window ends by itself");
  std::istringstream lines(out);
  for (std::string word; lines >> word;) {
    if (word != "show") continue;
    int64_t ms = 0;
    lines >> ms;
    f.ms.push_back(ms);
  }
  return f;
}

int ShowFigures(const fs::path& program, int rounds) {
  const fs::path work = fs::temp_directory_path() / ("tavrel-show-figures-" + std::to_string(getpid()));
  const ShowFigure gui = MeasureProgramShows(program, work / "gui", rounds);
  const ShowFigure bare = MeasureBareShows(fs::read_symlink("/proc/self/exe"), rounds);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (gui.ms.size() < 2 || bare.ms.size() < 2) {
    std::fprintf(stderr, "no figure: %zu program shows, %zu bare shows\n", gui.ms.size(), bare.ms.size());
    return 1;
  }
  const int64_t gui_warm = Median({gui.ms.begin() + 1, gui.ms.end()});
  const int64_t bare_warm = Median({bare.ms.begin() + 1, bare.ms.end()});
  std::printf("# WebKitGTK %u.%u.%u: the folder window's show request to its first painted presentation\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  std::printf("%-34s %10s %22s\n", "window", "cold (ms)", "warm, median (ms)");
  std::printf("%-34s %10lld %22lld\n", "tavrel-gui folder window", static_cast<long long>(gui.ms[0]),
              static_cast<long long>(gui_warm));
  std::printf("%-34s %10lld %22lld\n", "bare WebKitGTK window, same page", static_cast<long long>(bare.ms[0]),
              static_cast<long long>(bare_warm));
  std::printf("ratio (tavrel-gui / bare): cold %.2f, warm %.2f (%d rounds each)\n",
              static_cast<double>(gui.ms[0]) / std::max<int64_t>(1, bare.ms[0]),
              static_cast<double>(gui_warm) / std::max<int64_t>(1, bare_warm), rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare-show") return RunBareShow(std::max(2, std::atoi(argv[2])));
  if (argc >= 3 && std::string_view(argv[1]) == "--show") {
    return ShowFigures(argv[2], argc > 3 ? std::max(2, std::atoi(argv[3])) : 9);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--bare") return RunBare(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "--first-paint") {
    return RunBare(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 9);
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--timemachine") {
    return RunTimeMachine(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 9);
  }
  if (argc >= 4 && std::string_view(argv[1]) == "--list") {
    return ListFigure(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 15);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <tavrel-gui> <initial Snapshot JSON> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path work = fs::temp_directory_path() / ("tavrel-window-figures-" + std::to_string(getpid()));
  std::printf("%-22s %18s %18s\n", "window", "first paint (ms)", "resting PSS (MiB)");
  for (int i = 0; i < runs; ++i) {
    const Figure gui = MeasureProgram(argv[1], work / "gui");
    const Figure bare = MeasureBare(fs::read_symlink("/proc/self/exe"), argv[2], work / "bare");
    std::printf("%-22s %18lld %18.1f\n", "tavrel-gui", static_cast<long long>(gui.painted_ms), gui.pss_kib / 1024.0);
    std::printf("%-22s %18lld %18.1f\n", "bare WebKitGTK window", static_cast<long long>(bare.painted_ms),
                bare.pss_kib / 1024.0);
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
