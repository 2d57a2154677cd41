// anchor_consent_e2e_test.cpp: the real tavrel-gui on a virtual display and
// a session bus of the test's own, with a fake notification server there,
// against a real daemon serving a virtual folder through its cloud-files
// helper and tavrel-cloudfs (skipped where mounting is refused): a program
// reading many placeholders trips the download guard's hold, the program
// gives one notification and asks in its prompt window, and "allow" lets the
// program's reads finish.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/tavrel-gui/test_steps.hpp"
#include "internal/gui/platform/notification_server_fake.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/testing/daemon/virtual_folders.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using base::json::Value;
using tdaemon::Tool;
using shell::testing::PageReports;
using namespace std::chrono_literals;

// The program's texts are English from its start, so that which comes first,
// the hold's question or the page's report of its language, does not change
// what is asked.
constexpr std::string_view kTitle = "Automatic download held";

// Only bounds a failure.
constexpr auto kLimit = 300s;

// The prompt page reports each question it shows; a step of the test
// clicks what it names, as the user would.
constexpr std::string_view kScript = R"JS((() => {
  if (location.pathname !== "/prompt.html") return;
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  let last = "";
  const look = () => {
    const title = document.getElementById("title")?.textContent || "";
    const body = document.getElementById("body")?.textContent || "";
    const options = [...document.querySelectorAll('input[name="prompt-choice"]')].map((i) => i.value);
    const key = JSON.stringify([title, body, options]);
    if (key === last || title === "") return;
    last = key;
    host({ event: "tavrel:test.prompt", data: { title, body, options } });
  };
  new MutationObserver(look).observe(document.documentElement,
                                     { subtree: true, childList: true, characterData: true, attributes: true });
  // The page's own scripts may have shown the question before this one
  // runs, and a question shown never changes again.
  look();
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
    document.querySelector(d.click)?.click();
  }));
})();)JS";

class AnchorConsentWindow : public tdaemon::VirtualFolderEndToEnd {};

TEST_F(AnchorConsentWindow, AHoldGivesOneNotificationAndAllowLetsTheReadsFinish) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 23; i++) files["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + "\n";
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created, {"TAVREL_CFAPI_FETCH_TRACE=1"}));
  ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());

  platform::fake::FakeNotificationServer notes({"body"});
  ASSERT_EQ(notes.Error(), "");
  const fs::path dir = tmp_ / "gui";
  const fs::path runtime = tmp_ / "rt";
  fs::create_directories(dir);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  testing::Steps steps(dir / "steps");
  const fs::path windows = dir / "windows.json";
  std::ofstream(windows) << base::json::Encode(Value{{"steps", Value::array({{{"follow", steps.dir().string()}}})}});
  std::ofstream(dir / "page.js") << kScript;
  base::Result<base::Child> gui = shell::testing::StartPageTestProgram(
      TAVREL_GUI_BIN, {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()},
      dir / "page.js", dir / "reports.jsonl", dir / "tavrel-gui.log",
      {"XDG_DATA_HOME=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
       "TAVREL_GUI_TEST_WINDOWS=" + windows.string(), "LANGUAGE=en", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports page(dir / "reports.jsonl");
  const auto log = [&] {
    std::ifstream in(dir / "tavrel-gui.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\npage:\n" + page.Dump();
  };

  // A program of its own (cat under another name) opens twenty files at
  // once; the next one is held.
  const fs::path reader = tmp_ / "bin" / "reader";
  fs::create_directories(reader.parent_path());
  fs::copy_file("/bin/cat", reader);
  const auto read = [&](int i) {
    return Tool({reader.string(), (folder_ / ("f" + std::to_string(i) + ".txt")).string()});
  };
  std::string script;
  for (int i = 0; i < 20; i++) {
    script +=
        "'" + reader.string() + "' '" + (folder_ / ("f" + std::to_string(i) + ".txt")).string() + "' > /dev/null &\n";
  }
  script += "wait\n";
  ASSERT_TRUE(Tool({"sh", "-c", script}).exit.Success());
  ASSERT_TRUE(Eventually("the twenty reads are traced", kLimit, [&] { return TracedServerReads() >= 20; }));
  const base::RunResult held = read(20);
  EXPECT_FALSE(held.exit.Success()) << "held";
  // Which side lost the hold: the daemon's status, the notifications the
  // program gave, the held read's own answer.
  const auto sides = [&] {
    std::string out = "held read: " + held.exit.ToString() + " " + held.stderr_data + "\nblocks:";
    if (auto st = Status(repo_id)) {
      for (const auto& b : st->AnchorDownloadBlocks)
        out += " " + b.ID + "/" + b.Program + "/" + std::to_string(b.Files);
    } else {
      out += " (no status)";
    }
    out += "\nnotifications:";
    for (const auto& s : notes.Shown()) out += " [" + s.summary + ": " + s.body + "]";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      // The virtual folder is not listed: the test's reads are what it shows.
      if (it->path() == folder_) it.disable_recursion_pending();
      const std::string name = it->path().filename().string();
      if (name == "gui-display.jsonl") {
        std::ifstream in(it->path());
        out += "\n" + it->path().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
      } else if (name.starts_with("daemon-") && name.ends_with(".log")) {
        // The folder's own lines: its sessions and the guard's holds.
        std::ifstream in(it->path());
        out += "\n" + name + " (anchor lines):";
        for (std::string line; std::getline(in, line);) {
          if (line.find("anchor") != std::string::npos) out += "\n" + line;
        }
      }
    }
    return out + "\n";
  };

  auto asked = page.WaitFor(0, "prompt", kLimit, [](const Value& d) { return d["title"] == kTitle; });
  ASSERT_TRUE(asked.has_value()) << sides() << log() << Logs();
  EXPECT_NE(asked->second["body"].get<std::string>().find("The program reader asked for 21 "), std::string::npos)
      << asked->second.dump();
  EXPECT_EQ(asked->second["options"], Value::array({"deny", "allow"}));
  const auto held_notes = [&] {
    int n = 0;
    for (const auto& s : notes.Shown()) n += s.summary == kTitle ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually("the hold's notification", kLimit, [&] { return held_notes() == 1; })) << log();
  for (const auto& s : notes.Shown()) {
    if (s.summary == kTitle) {
      EXPECT_EQ(s.body, "reader — docs");
    }
  }

  steps.Click("tavrel-prompt", R"(input[name="prompt-choice"][value="allow"])");
  steps.Click("tavrel-prompt", "#confirm");
  steps.End();
  ASSERT_TRUE(Eventually("the hold is lifted", kLimit,
                         [&] {
                           auto st = Status(repo_id);
                           return st && st->AnchorDownloadBlocks.empty();
                         }))
      << log() << Logs();
  for (int i : {20, 21, 22}) {
    auto again = read(i);
    EXPECT_TRUE(again.exit.Success()) << again.stderr_data;
    EXPECT_EQ(again.stdout_data, files.at("f" + std::to_string(i) + ".txt"));
  }
  EXPECT_EQ(held_notes(), 1) << "one notification for the hold";

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << log();
}

}  // namespace
}  // namespace tavrel::gui
