// local_allocation_e2e_test.cpp: the real tavrel-gui on a virtual display
// and a session bus of the test's own, against a real daemon enrolled with
// the user's server on loopback: the main page's gauge shows the measured
// room of an attached folder, and, started again once the folder holds a
// link, that the measurement is incomplete. Screenshots are kept in
// test-output/windows.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "internal/gui/localallocation/cache.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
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

// Only bounds a failure: on a loaded machine the web process's proxy may
// wait its two minutes for the accessibility registry before the page loads.
constexpr auto kLimit = 400s;

// The main page reports its allocation gauge, text and tooltip, whenever it
// changes, after a frame has been painted.
constexpr std::string_view kGaugeScript = R"JS((() => {
  if (location.pathname !== "/" && location.pathname !== "/index.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  let last = null;
  new MutationObserver(() => {
    const gauge = document.querySelector(".allocation-gauge");
    const data = gauge ? { text: gauge.textContent, title: gauge.getAttribute("title") || "" } : { text: "", title: "" };
    const key = JSON.stringify(data);
    if (key === last) return;
    last = key;
    requestAnimationFrame(() => requestAnimationFrame(() => host({ event: "tavrel:test.gauge", data })));
  }).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
})();)JS";

class LocalAllocationEndToEnd : public tdaemon::DaemonEndToEnd {
 protected:
  // The program with its main window shown, until the gauge passes want;
  // then a screenshot and a normal end.
  void ShowGauge(const std::string& run, const std::function<bool(const Value&)>& want, const fs::path& shot) {
    const fs::path steps = tmp_.path() / (run + "-steps.json");
    std::ofstream(steps) << base::json::Encode(Value{{"steps", Value::array({{{"show", "tavrel-main"}}})}});
    const fs::path script = tmp_.path() / "gauge.js";
    std::ofstream(script) << kGaugeScript;
    const fs::path report_file = tmp_.path() / (run + "-reports.jsonl");
    const fs::path out = fs::path(TAVREL_WINDOWS_E2E_OUTPUT);
    fs::create_directories(out);
    base::Result<base::Child> gui = shell::testing::StartPageTestProgram(
        TAVREL_GUI_BIN, {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()},
        script, report_file, tmp_.path() / ("tavrel-gui-" + run + ".log"),
        {"XDG_DATA_HOME=" + (tmp_.path() / "gui-data").string(), "TAVREL_GUI_TEST_WINDOWS=" + steps.string()});
    ASSERT_TRUE(gui.has_value()) << gui.error().Message();
    PageReports reports(report_file);
    const auto program_log = [&] {
      std::ifstream in(tmp_.path() / ("tavrel-gui-" + run + ".log"));
      return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto shown = reports.WaitFor(0, "gauge", kLimit, want);
    EXPECT_TRUE(shown.has_value()) << reports.Dump() << "\n" << program_log() << "\n" << Logs();
    if (shown) {
      EXPECT_TRUE(Screenshot(out / shot));
    }
    ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
    base::Result<base::ExitStatus> ended = gui->Wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->Success()) << "tavrel-gui ends cleanly\n" << program_log();
  }

  fs::path CacheFile() const { return ProfileRoot().parent_path() / "gui" / "local-allocation.json"; }
};

bool measuredAs(const Value& gauge, const std::string& state_text) {
  static const std::regex amount("^Local allocation: ≈ [0-9][0-9.,]* [A-Za-z]+");
  const std::string text = gauge.value("text", std::string());
  return std::regex_search(text, amount) && gauge.value("title", std::string()).find(state_text) != std::string::npos;
}

TEST_F(LocalAllocationEndToEnd, TheGaugeShowsAnAttachedFoldersRoomAndThenThatALinkLeftItIncomplete) {
  EnrolFollowingEvery("5s", {tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  tdaemon::Attached docs;
  CreateAndAttach("biuro", {{"index.html", "<h1>biuro</h1>\n"}, {"cennik/2027.txt", std::string(300000, 'c')}}, docs);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_NO_FATAL_FAILURE(ShowGauge(
      "measured", [](const Value& g) { return measuredAs(g, "Cached measurement"); }, "main-local-allocation.png"));
  const auto cached = localallocation::LoadCache(CacheFile());
  ASSERT_EQ(cached.size(), 1u) << "the first walk is saved";
  const localallocation::Value first = cached.begin()->second.Result;
  EXPECT_TRUE(first.Known);
  EXPECT_GT(first.Bytes, 300000);
  EXPECT_EQ(first.State, "ready");

  // A link is not followed: the next start's walk is incomplete, and the
  // gauge keeps the bytes it had.
  fs::create_symlink("index.html", docs.folder / "skrót.html");
  ASSERT_NO_FATAL_FAILURE(ShowGauge(
      "partial", [](const Value& g) { return measuredAs(g, "Incomplete measurement"); },
      "main-local-allocation-partial.png"));
  const auto after = localallocation::LoadCache(CacheFile());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.begin()->second.Result.State, "partial");
  EXPECT_EQ(after.begin()->second.Result.Bytes, first.Bytes);
}

}  // namespace
}  // namespace tavrel::gui
