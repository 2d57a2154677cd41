// head_browser_e2e_test.cpp: the server browser in the real tavrel-gui on a
// virtual display and a session bus of the test's own, against a real
// daemon serving a virtual folder through its cloud-files helper and
// tavrel-cloudfs, enrolled with tavrel-server on loopback. The main page's
// row opens the browser, which lists the repository's HEAD, previews a text
// file through the desktop's default handler (a viewer of the test's,
// registered the way any application is), and brings a placeholder here,
// held by the daemon while the test looks at the running action.
// Screenshots are kept in test-output/windows.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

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
using ::tavrel::shell::testing::Screenshot;
using namespace std::chrono_literals;

// Bounds a failure only; a download waits for the working copy to adopt it,
// which a loaded machine holds up.
constexpr auto kLimit = 300s;

// The main page reports its rows' browse buttons and the server browser its
// rows, busy text and toasts, whenever that changes, after a frame has been
// painted; each clicks what the host's "tavrel:test.go" event names.
std::string TestScript() {
  return R"JS((() => {
  const main = location.pathname === "/" || location.pathname === "/index.html";
  if (!main && location.pathname !== "/headbrowser.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const state = () => {
    if (main) {
      return { page: "main", browse: [...document.querySelectorAll('.folder-row button[data-action="browse_head"]')].map((b) => ({ repo: b.closest(".folder-row").dataset.repoId, disabled: b.disabled })) };
    }
    const rows = [...document.querySelectorAll("#entries .entry:not(.up)")].map((r) => ({
      name: r.dataset.name, availability: r.dataset.availability,
      actions: [...r.querySelectorAll(".row-actions button")].map((b) => b.dataset.action) }));
    return { page: "head", repo: document.getElementById("repo-name").textContent, busy: document.getElementById("busy-key").textContent,
             recover: !document.getElementById("recover-move").hidden,
             rows, toasts: [...document.querySelectorAll("#toasts > *")].map((el) => el.textContent) };
  };
  let last = "";
  let pending = false;
  const report = () => {
    pending = false;
    const text = JSON.stringify(state());
    if (text === last) return;
    last = text;
    host({ event: "tavrel:test.state", data: JSON.parse(text) });
  };
  const schedule = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(report));
  };
  new MutationObserver(schedule).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  setInterval(schedule, 100);
  document.addEventListener("securitypolicyviolation", (e) => host({ event: "tavrel:test.csp", data: { directive: e.violatedDirective } }));
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
    const target = document.querySelector(d.click);
    if (target) target.click();
  }));
})();)JS";
}

// A desktop entry for plain text whose program copies the file it is given,
// made the default handler in the program's own configuration folder.
void RegisterViewer(const fs::path& data_home, const fs::path& config_home, const fs::path& viewed) {
  fs::create_directories(data_home / "applications");
  fs::create_directories(config_home);
  const fs::path script = data_home / "tavrel-test-viewer.sh";
  std::ofstream(script) << "#!/bin/sh\ncp \"$1\" " << viewed.string() << ".part && mv " << viewed.string() << ".part "
                        << viewed.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(data_home / "applications" / "tavrel-test-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << script.string()
      << " %f\nMimeType=text/plain;\nNoDisplay=true\n";
  std::ofstream(config_home / "mimeapps.list") << "[Default Applications]\ntext/plain=tavrel-test-viewer.desktop\n";
}

using gui::testing::Steps;

// The pixels of the server browser's window, which the program centres on
// the display at its size of 1040 × 760; empty when they cannot be read.
std::string BrowserPixels() {
  if (!gdk_init_check(nullptr, nullptr)) return {};
  GdkWindow* root = gdk_get_default_root_window();
  const int w = std::min(1040, gdk_window_get_width(root));
  const int h = std::min(760, gdk_window_get_height(root));
  GdkPixbuf* area = gdk_pixbuf_get_from_window(root, (gdk_window_get_width(root) - w) / 2,
                                               (gdk_window_get_height(root) - h) / 2, w, h);
  if (area == nullptr) return {};
  guint length = 0;
  const guint8* pixels = gdk_pixbuf_get_pixels_with_length(area, &length);
  std::string out(reinterpret_cast<const char*>(pixels), length);
  g_object_unref(area);
  return out;
}

// A screenshot once the browser's window shows something else than before:
// the page reports a painted frame, which the display may show a moment
// later.
bool ShotOfChange(const fs::path& file, const std::string& before) {
  const auto changed = [&] {
    const std::string now = BrowserPixels();
    return !now.empty() && now != before;
  };
  const auto none = [] { return std::string(); };
  return tdaemon::WaitUntil("the browser's window shows its change", kLimit, changed, 50ms, none, none) &&
         Screenshot(file);
}

class HeadBrowserWindow : public tdaemon::VirtualFolderEndToEnd {
 protected:
  fs::path Hold() const { return tmp_ / "hold-head-write"; }
};

Value Row(const Value& d, const std::string& name) {
  if (!d.contains("rows")) return nullptr;
  for (const Value& r : d["rows"]) {
    if (r["name"] == name) return r;
  }
  return nullptr;
}

TEST_F(HeadBrowserWindow, ListsPreviewsAndBringsAFileHere) {
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({{"a.txt", "hello"}, {"dir/b.txt", "bee"}, {"notes.txt", "the notes"}}, repo_id,
                                      other_id, create, created,
                                      {std::string("TAVREL_TEST_HOLD_POINT=head.write=") + Hold().string()}));
  ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());

  const fs::path gui_tmp = tmp_ / "gui";
  const fs::path out = TAVREL_WINDOWS_E2E_OUTPUT;
  fs::create_directories(out);
  fs::create_directories(gui_tmp);
  const fs::path viewed = gui_tmp / "viewed.txt";
  RegisterViewer(gui_tmp / "gui-data", gui_tmp / "gui-config", viewed);
  Steps steps(gui_tmp / "steps");
  PageReports reports(gui_tmp / "page-reports.jsonl");
  const fs::path steps_file = gui_tmp / "windows-steps.json";
  std::ofstream(steps_file) << base::json::Encode(Value{{"steps", {{{"follow", steps.dir().string()}}}}});
  const fs::path script_file = gui_tmp / "page-test.js";
  std::ofstream(script_file) << TestScript();
  const fs::path log = out / "tavrel-gui-head-browser.log";
  base::Result<base::Child> gui = shell::testing::StartPageTestProgram(
      TAVREL_GUI_BIN, {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()},
      script_file, reports.path(), log,
      {"XDG_DATA_HOME=" + (gui_tmp / "gui-data").string(), "XDG_CONFIG_HOME=" + (gui_tmp / "gui-config").string(),
       "TAVREL_GUI_TEST_WINDOWS=" + steps_file.string()});
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  const auto logs = [&] {
    std::ifstream in(log);
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports.Dump();
  };
  const auto seen = [&](size_t from, const std::function<bool(const Value&)>& pred) {
    return reports.WaitFor(from, "state", kLimit, pred);
  };

  // The main page's row opens the browser.
  steps.Add({{"show", "tavrel-main"}});
  auto row = seen(0, [&](const Value& d) {
    if (d["page"] != "main") return false;
    for (const Value& b : d["browse"]) {
      if (b["repo"] == repo_id && b["disabled"] == false) return true;
    }
    return false;
  });
  ASSERT_TRUE(row) << logs();
  steps.Click("tavrel-main", ".folder-row[data-repo-id=\"" + repo_id + "\"] button[data-action=\"browse_head\"]");
  const auto head_is = [](const std::function<bool(const Value&)>& pred) {
    return [pred](const Value& d) { return d["page"] == "head" && pred(d); };
  };
  auto listed = seen(row->first, head_is([](const Value& d) {
                       return Row(d, "a.txt").is_object() && Row(d, "dir").is_object() &&
                              Row(d, "notes.txt").is_object() && d["busy"] == "";
                     }));
  ASSERT_TRUE(listed) << logs();
  EXPECT_EQ(listed->second["repo"], "docs") << listed->second.dump();
  EXPECT_EQ(Row(listed->second, "a.txt")["availability"], "remote") << listed->second.dump();
  EXPECT_EQ(Row(listed->second, "a.txt")["actions"], Value::parse(R"(["preview","materialize"])"))
      << listed->second.dump();
  // Folder batches but no moves on this daemon: a folder of the virtual
  // folder is brought here or released whole, and no move is there to
  // recover.
  EXPECT_EQ(Row(listed->second, "dir")["actions"], Value::parse(R"(["open","materialize","release"])"))
      << listed->second.dump();
  EXPECT_EQ(listed->second["recover"], false) << listed->second.dump();
  EXPECT_TRUE(Screenshot(out / "head-browser-list.png"));

  // A preview reaches the desktop's handler with the server's text.
  steps.Click("tavrel-headbrowser", ".entry[data-name=\"notes.txt\"] button[data-action=\"preview\"]");
  std::string text;
  EXPECT_TRUE(tdaemon::WaitUntil(
      "the viewer has the server's text", kLimit,
      [&] {
        std::ifstream in(viewed);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text == "the notes";
      },
      50ms, [&] { return Ended() ? Who() : std::string(); }, [&] { return text; }));
  ASSERT_EQ(text, "the notes") << logs();
  auto previewed = seen(listed->first, head_is([](const Value& d) { return d["busy"] == "" && d["toasts"].empty(); }));
  ASSERT_TRUE(previewed) << logs();
  EXPECT_TRUE(Screenshot(out / "head-browser-preview.png"));

  // Bringing a placeholder here runs, held by the daemon, until released.
  const std::string idle = BrowserPixels();
  std::ofstream(Hold()) << "held";
  steps.Click("tavrel-headbrowser", ".entry[data-name=\"a.txt\"] button[data-action=\"materialize\"]");
  auto running = seen(previewed->first, head_is([](const Value& d) { return d["busy"] != ""; }));
  ASSERT_TRUE(running) << logs();
  EXPECT_TRUE(ShotOfChange(out / "head-browser-running.png", idle));
  const std::string busy = BrowserPixels();
  fs::remove(Hold());
  auto here =
      seen(running->first, head_is([](const Value& d) {
             return d["busy"] == "" && Row(d, "a.txt").is_object() && Row(d, "a.txt")["availability"] == "local";
           }));
  ASSERT_TRUE(here) << logs() << "\n" << Logs();
  EXPECT_TRUE(here->second["toasts"].empty()) << here->second.dump();
  EXPECT_EQ(tavrel::testing::ReadFile(folder_ / "a.txt"), "hello");
  EXPECT_TRUE(ShotOfChange(out / "head-browser-brought.png", busy));
  EXPECT_TRUE(reports.All("csp").empty()) << reports.Dump();

  steps.End();
  ::kill(gui->pid(), SIGTERM);
  base::IgnoreError(gui->Wait(), "the program ends with the test");
}

}  // namespace
}  // namespace tavrel::gui
