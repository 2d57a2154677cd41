// windows_e2e_test.cpp: the real tavrel-gui on a virtual display and a
// session bus of the test's own, against a real daemon enrolled with the
// user's server on loopback: its folder window in the folder view and each
// list, with the server's rows, and its prompt window, each opened through
// its port by the program's test-only switch as the action controller will,
// and answered through the page's own calls by a click; the main window's
// overlay while a progress item is open; the server settings window, the
// local PIN's question and the pairing window with the daemon's code; the
// time machine over a dated past, with an export through the real folder
// dialog. Screenshots are kept in test-output/windows.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-gui/folder_dialog_answer.hpp"
#include "internal/gui/shell/page_reports.hpp"
#include "internal/gui/shell/screenshot.hpp"
#include "internal/gui/windows/time_machine_test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/temp_dir.hpp"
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

// Every secondary page reports what it shows whenever it changes, after a
// frame has been painted, and clicks what the host's "tavrel:test.go" event
// names: the page's own buttons make the page's own calls.
std::string TestScript() {
  return R"JS((() => {
  if (location.pathname === "/" || location.pathname === "/index.html") {
    const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
    let last = null;
    new MutationObserver(() => {
      const overlay = document.querySelector(".progress-overlay");
      const text = overlay && !overlay.hidden ? overlay.innerText : "";
      if (text === last) return;
      last = text;
      requestAnimationFrame(() => requestAnimationFrame(() => host({ event: "tavrel:test.overlay", data: { text } })));
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    return;
  }
  const host = (m) => globalThis.webkit.messageHandlers.tavrel.postMessage(m);
  const report = (kind, data) => host({ event: "tavrel:test." + kind, data: Object.assign({ page: location.pathname }, data) });
  let pending = false;
  let last = "";
  const view = () => {
    pending = false;
    const text = document.body.innerText.slice(0, 8000);
    const state = JSON.stringify([document.body.dataset.mode, text]);
    if (state === last) return;
    last = state;
    report("view", { mode: document.body.dataset.mode || "", text });
  };
  new MutationObserver(() => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(view));
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  document.addEventListener("securitypolicyviolation", (e) => report("csp", { directive: e.violatedDirective }));
  import(new URL("runtime.js", location.href).href).then((rt) => rt.on("tavrel:test.go", (d) => {
    if (d.fill) {
      const field = document.querySelector(d.fill);
      if (field) field.value = d.value;
    }
    const target = document.querySelector(d.click);
    report("clicked", { selector: d.click, found: target !== null });
    if (target) target.click();
  }));
})();)JS";
}

using ::tavrel::shell::testing::Screenshot;

class WindowsEndToEnd : public tdaemon::DaemonEndToEnd {
 protected:
  // The steps file of the program's switch, one step a line of JSON.
  struct Steps {
    std::vector<Value> steps;
    int go = 0;
    fs::path dir;
    // Opens a port; then waits for the test's go-ahead before it clicks.
    void Open(const std::string& port, Value request) {
      steps.push_back({{"open", port}, {"request", std::move(request)}});
    }
    // The program waits for the file named n, then sends the click.
    std::string Click(const std::string& window, const std::string& selector) {
      const std::string file = (dir / ("go-" + std::to_string(++go))).string();
      steps.push_back({{"await_file", file}});
      steps.push_back({{"emit", window}, {"event", "tavrel:test.go"}, {"data", {{"click", selector}}}});
      return file;
    }
    // As Click, with a value put into a field first (a typed answer).
    std::string FillAndClick(const std::string& window, const std::string& field, const std::string& value,
                             const std::string& selector) {
      const std::string file = (dir / ("go-" + std::to_string(++go))).string();
      steps.push_back({{"await_file", file}});
      steps.push_back({{"emit", window},
                       {"event", "tavrel:test.go"},
                       {"data", {{"fill", field}, {"value", value}, {"click", selector}}}});
      return file;
    }
    std::string Await() {
      const std::string file = (dir / ("go-" + std::to_string(++go))).string();
      steps.push_back({{"await_file", file}});
      return file;
    }
  };
  static void Go(const std::string& file) { std::ofstream(file) << "go\n"; }

  // Starts the real program with the switch's steps and the page script;
  // its own data folder (the PIN store) lies in the test's folder.
  base::Result<base::Child> StartGUI(const Steps& steps, const fs::path& out, const fs::path& report_file,
                                     std::vector<std::string> env = {}) {
    const fs::path steps_file = tmp_.path() / "windows-steps.json";
    std::ofstream(steps_file) << base::json::Encode(Value{{"steps", steps.steps}});
    const fs::path script_file = tmp_.path() / "page-test.js";
    std::ofstream(script_file) << TestScript();
    return shell::testing::StartPageTestProgram(
        TAVREL_GUI_BIN, {"--socket", client_.socket_path.string(), "--activation-state", ProfileRoot().string()},
        script_file, report_file, out / "tavrel-gui.log", [&] {
          env.push_back("XDG_DATA_HOME=" + (tmp_.path() / "gui-data").string());
          env.push_back("TAVREL_GUI_TEST_WINDOWS=" + steps_file.string());
          return env;
        }());
  }
};

TEST_F(WindowsEndToEnd, TheFolderWindowItsListsThePromptAndTheOverlayInTheRealProgram) {
  EnrolFollowingEvery("5s", {tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  tdaemon::Attached docs;
  CreateAndAttach("biuro", {{"index.html", "<h1>biuro</h1>\n"}}, docs);
  ASSERT_FALSE(HasFatalFailure());
  WaitOwnerKnown(docs.repo_id);
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = tdaemon::kServerID;
  claim.Alias = "biuro";
  ASSERT_TRUE(CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim))) << last_;
  // A share and an upload channel of the server, listed as the controller would.
  cv1::PublicShareCreatePayload share;
  share.ServerID = tdaemon::kServerID;
  share.PublicShareDeclaration.RepoID = docs.repo_id;
  share.PublicShareDeclaration.SourceRoot = ".";
  share.PublicShareDeclaration.Slug = "cennik";
  cv1::PublicShareObject page;
  page.PublicID = "pagecennik0000000000000000";
  page.RepoPath = "index.html";
  page.DisplayName = "index.html";
  share.PublicShareDeclaration.ObjectMap = std::vector<cv1::PublicShareObject>{page};
  auto made_share = CallFor<cv1::PublicShareResult>("repo.public_share_create", cv1::Marshal(share));
  ASSERT_TRUE(made_share) << last_;
  cv1::UploadChannelCreatePayload channel;
  channel.ServerID = tdaemon::kServerID;
  channel.UploadChannelDeclaration.AuthorityRepoID = docs.repo_id;
  channel.UploadChannelDeclaration.Slug = "faktury";
  channel.UploadChannelDeclaration.Recipients = std::vector<std::string>{"ksiegowa@example.com"};
  auto made_channel =
      CallFor<cv1::UploadChannelResult>("repo.upload_channel_create", cv1::Marshal(channel), docs.repo_id);
  ASSERT_TRUE(made_channel) << last_;
  ::tavrel::testing::WriteFile(tmp_ / "outside" / "faktura 12.pdf", "%PDF-1.4\n");
  server_.Admin("shelf-add", {made_channel->ChannelID, (tmp_ / "outside" / "faktura 12.pdf").string()});
  cv1::ShelfListPayload shelf_ask;
  shelf_ask.ServerID = tdaemon::kServerID;
  shelf_ask.ChannelID = made_channel->ChannelID;
  std::optional<cv1::ShelfListResult> items;
  ASSERT_TRUE(Eventually("the shelf lists the upload", kLimit, [&] {
    items = CallFor<cv1::ShelfListResult>("repo.shelf_list", cv1::Marshal(shelf_ask));
    return items && items->Items && items->Items->size() == 1;
  })) << last_;
  std::optional<cv1::RepoSummary> listed = Listed(docs.repo_id);
  ASSERT_TRUE(listed) << last_;

  const fs::path out = fs::path(TAVREL_WINDOWS_E2E_OUTPUT);
  fs::create_directories(out);
  Steps steps;
  steps.dir = tmp_.path();
  const Value context = {{"server_id", tdaemon::kServerID}, {"repo_id", docs.repo_id}, {"repository_name", "biuro"}};
  // The folder view; the user picks the public shares.
  steps.Open("settings", {{"title", "Folder"},
                          {"focus_repo_id", docs.repo_id},
                          {"servers",
                           {{{"id", tdaemon::kServerID},
                             {"name", "Dom"},
                             {"folders",
                              {{{"id", docs.repo_id},
                                {"name", listed->DisplayName},
                                {"local_path", listed->LocalPath},
                                {"state", listed->State},
                                {"access", listed->Access},
                                {"can_manage_public_shares", true},
                                {"can_manage_upload_channels", true},
                                {"can_review_quarantine", true},
                                {"can_manage_grants", true}}}}}}}});
  const std::string go_shares = steps.Click("tavrel-repository", R"(button[data-action="public_shares"])");
  Value shares = context;
  shares["shares"] = Value::array({{{"channel_id", made_share->ChannelID},
                                    {"address", "biuro/cennik"},
                                    {"state", "active"},
                                    {"source_root", "."},
                                    {"recipients", ""},
                                    {"password", "none"}}});
  steps.Open("public_shares", shares);
  const std::string go_revoke = steps.Click("tavrel-repository", "#shares-list .row-actions button:nth-child(2)");
  Value uploads = context;
  uploads["direct_entry"] = true;
  uploads["channels"] = Value::array({{{"channel_id", made_channel->ChannelID},
                                       {"address", "biuro/faktury"},
                                       {"state", "active"},
                                       {"recipients", "ksiegowa@example.com"}}});
  steps.Open("upload_channels", uploads);
  const std::string go_browse = steps.Click("tavrel-repository", "#uploads-list .row-actions button:nth-child(1)");
  Value shelf = context;
  shelf["channel_id"] = made_channel->ChannelID;
  shelf["shelf_name"] = "faktury";
  shelf["items"] = Value::array({{{"upload_id", items->Items->front().UploadID},
                                  {"repo_path", items->Items->front().RepoPath},
                                  {"original_name", items->Items->front().OriginalName},
                                  {"size", items->Items->front().Size},
                                  {"accepted_at", items->Items->front().AcceptedAt}}});
  steps.Open("shelf", shelf);
  const std::string go_fetch = steps.Click("tavrel-repository", "#shelf-list .row-actions button:nth-child(1)");
  Value quarantine = context;
  quarantine["direct_entry"] = true;
  quarantine["items"] =
      Value::array({{{"upload_id", "q-1"}, {"original_name", "skan.pdf"}, {"size", 2048}, {"remaining_hours", 12}}});
  steps.Open("quarantine", quarantine);
  const std::string go_close = steps.Click("tavrel-repository", "#done");
  // A choice in the prompt window, and a long wait on the main window.
  steps.Open("choice",
             {{"title", "Kanał aktualizacji"},
              {"text", "Wybierz kanał."},
              {"options", {{{"value", "stable"}, {"label", "Stabilny"}}, {{"value", "beta"}, {"label", "Beta"}}}},
              {"default_value", "beta"}});
  const std::string go_choose = steps.Click("tavrel-prompt", "#confirm");
  steps.steps.push_back({{"show", "tavrel-main"}});
  steps.steps.push_back({{"progress", {{"title", "Tworzenie repozytorium"}, {"text", "biuro"}}}});
  const std::string go_unprogress = steps.Await();
  steps.steps.push_back({{"close_progress", 1}});

  const fs::path report_file = tmp_.path() / "page-reports.jsonl";
  base::Result<base::Child> gui = StartGUI(steps, out, report_file);
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports reports(report_file);
  const auto logs = [&] {
    std::ifstream in(out / "tavrel-gui.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports.Dump();
  };
  const auto viewed = [&](size_t from, const std::string& mode, const std::string& text) {
    return reports.WaitFor(from, "view", kLimit, [&](const Value& d) {
      return d["page"] == "/repository.html" && d["mode"] == mode &&
             d["text"].get<std::string>().find(text) != std::string::npos;
    });
  };
  const auto result = [&](int step) {
    return reports.WaitFor(0, "window-result", kLimit, [&](const Value& d) { return d["step"] == step; });
  };

  struct View {
    std::string mode, text, go, shot;
    int step;  // the step whose result the click gives
    std::string action;
  };
  const std::vector<View> views = {
      {"actions", "biuro", go_shares, "folder.png", 1, "public_shares"},
      {"shares", "biuro/cennik", go_revoke, "shares.png", 4, "revoke"},
      {"uploads", "biuro/faktury", go_browse, "uploads.png", 7, "browse"},
      {"shelf", "faktura 12.pdf", go_fetch, "shelf.png", 10, "fetch"},
      {"quarantine", "skan.pdf", go_close, "quarantine.png", 13, "close"},
  };
  size_t from = 0;
  for (const View& v : views) {
    auto seen = viewed(from, v.mode, v.text);
    ASSERT_TRUE(seen.has_value()) << v.mode << "\n" << logs();
    from = seen->first;
    EXPECT_TRUE(Screenshot(out / v.shot)) << v.shot;
    Go(v.go);
    auto answered = result(v.step);
    ASSERT_TRUE(answered.has_value()) << v.mode << "\n" << logs();
    EXPECT_EQ(answered->second["result"]["action"], v.action) << answered->second.dump();
  }

  // The prompt: its question shown, answered by the page's confirm button.
  auto asked = reports.WaitFor(0, "view", kLimit, [](const Value& d) {
    return d["page"] == "/prompt.html" && d["text"].get<std::string>().find("Kanał aktualizacji") != std::string::npos;
  });
  ASSERT_TRUE(asked.has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "prompt.png"));
  Go(go_choose);
  auto chosen = result(16);
  ASSERT_TRUE(chosen.has_value()) << logs();
  EXPECT_EQ(chosen->second["result"], (Value{{"value", "beta"}, {"chosen", true}}));

  // The overlay covers the main window while the item is open, and goes.
  auto covered = reports.WaitFor(0, "overlay", kLimit, [](const Value& d) {
    return d["text"].get<std::string>().find("Tworzenie repozytorium") != std::string::npos;
  });
  ASSERT_TRUE(covered.has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "overlay.png"));
  Go(go_unprogress);
  EXPECT_TRUE(reports.WaitFor(covered->first, "overlay", kLimit, [](const Value& d) { return d["text"] == ""; }))
      << logs();
  EXPECT_TRUE(reports.All("csp").empty()) << reports.Dump();

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
}

// The server settings window of the enrolled server, then mobile pairing:
// the PIN set through the prompt window, the server chosen, and the code in
// the pairing window, each answered by the page's own buttons.
TEST_F(WindowsEndToEnd, TheSettingsPinAndPairingWindowsInTheRealProgram) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const fs::path out = fs::path(TAVREL_WINDOWS_E2E_OUTPUT);
  fs::create_directories(out);
  Steps steps;
  steps.dir = tmp_.path();
  steps.Open("settings", {{"title", "Serwer"},
                          {"servers",
                           {{{"id", tdaemon::kServerID},
                             {"name", "Dom"},
                             {"address", "127.0.0.1"},
                             {"realm", "biuro"},
                             {"client_id", "cli-1"},
                             {"session_timeout_min", 45},
                             {"can_set_session_timeout", true},
                             {"can_claim_realm_alias", true}}}}});
  const std::string go_detach = steps.Click("tavrel-settings", R"(button[data-action="detach_server"])");
  steps.Open("pair_mobile", {{"server_id", tdaemon::kServerID}});
  const std::string go_pin = steps.FillAndClick("tavrel-prompt", "#text-line", "2468", "#confirm");
  const std::string go_server = steps.Click("tavrel-prompt", "#confirm");
  const std::string go_done = steps.Click("tavrel-pairing", "#done");

  const fs::path report_file = tmp_.path() / "page-reports.jsonl";
  base::Result<base::Child> gui = StartGUI(steps, out, report_file);
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports reports(report_file);
  const auto logs = [&] {
    std::ifstream in(out / "tavrel-gui.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports.Dump();
  };
  const auto shown = [&](const std::string& page, const std::string& text) {
    return reports.WaitFor(0, "view", kLimit, [&](const Value& d) {
      return d["page"] == page && d["text"].get<std::string>().find(text) != std::string::npos;
    });
  };
  const auto result = [&](int step) {
    return reports.WaitFor(0, "window-result", kLimit, [&](const Value& d) { return d["step"] == step; });
  };

  ASSERT_TRUE(shown("/settings.html", "cli-1").has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "settings.png"));
  Go(go_detach);
  auto chosen = result(1);
  ASSERT_TRUE(chosen.has_value()) << logs();
  EXPECT_EQ(chosen->second["result"]["action"], "detach_server") << chosen->second.dump();

  // The PIN asked for the first time, then the server, then the code.
  ASSERT_TRUE(shown("/prompt.html", "PIN").has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "pin.png"));
  Go(go_pin);
  ASSERT_TRUE(shown("/prompt.html", "QR").has_value()) << logs();
  Go(go_server);
  ASSERT_TRUE(shown("/pairing.html", "127.0.0.1").has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "pairing.png"));
  Go(go_done);
  auto paired = result(4);
  ASSERT_TRUE(paired.has_value()) << logs();
  EXPECT_TRUE(paired->second.contains("result")) << paired->second.dump();
  EXPECT_TRUE(fs::exists(tmp_.path() / "gui-data" / "tavrel" / "localpin" / "pin.json"));
  EXPECT_TRUE(reports.All("csp").empty()) << reports.Dump();

  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
}

// --- the time machine ---------------------------------------------------------------

// The time machine over a repository with a past on fixed dates: the chart
// of those dates, a bar's commits, a step back to the state at the bar's
// end, and an export of that state into the folder picked in the real
// folder dialog, whose files equal `svn export` of that revision.
TEST_F(WindowsEndToEnd, TheTimeMachineShowsTheDatedPastAndExportsAnEarlierState) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s"));
  const std::string repo_id = server_.Admin("create-repo", {"chronik", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path repo = ServerRepository(repo_id);
  auto history = windows::testing::BuildDatedHistory(repo, URL(repo), tmp_.path());
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  WaitOwnerKnown(repo_id);
  ASSERT_FALSE(HasFatalFailure());

  const fs::path out = fs::path(TAVREL_WINDOWS_E2E_OUTPUT);
  fs::create_directories(out);
  const fs::path home = tmp_.path() / "gui-home";
  fs::create_directories(home);
  // The steps follow the test: the window is opened once the program's
  // dashboard offers the repository, which it learns with its first
  // refreshes; each click once the page shows what it clicks.
  const fs::path follow = tmp_.path() / "follow";
  fs::create_directories(follow);
  Steps steps;
  steps.dir = tmp_.path();
  steps.steps.push_back({{"follow", follow.string()}});
  int written = 0;
  const auto step = [&](const Value& v) {
    ++written;
    const fs::path file = follow / (std::to_string(written) + ".json");
    EXPECT_TRUE(base::WriteFileAtomic(file, base::json::Encode(v)).has_value()) << file;
    return written + 1;  // the follow step is the first
  };
  const auto click = [&](const std::string& selector) {
    step({{"emit", "tavrel-timemachine"}, {"event", "tavrel:test.go"}, {"data", {{"click", selector}}}});
  };
  const fs::path report_file = tmp_.path() / "page-reports.jsonl";
  base::Result<base::Child> gui = StartGUI(steps, out, report_file, {"HOME=" + home.string()});
  ASSERT_TRUE(gui.has_value()) << gui.error().Message();
  PageReports reports(report_file);
  const auto logs = [&] {
    std::ifstream in(out / "tavrel-gui.log");
    return "tavrel-gui:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\nreports:\n" + reports.Dump();
  };
  const auto shown = [&](const std::string& mode, const std::string& text) {
    return reports.WaitFor(0, "view", kLimit, [&](const Value& d) {
      return d["page"] == "/timemachine.html" && d["mode"] == mode &&
             d["text"].get<std::string>().find(text) != std::string::npos;
    });
  };
  const Value open = {{"open", "history"}, {"request", {{"server_id", tdaemon::kServerID}, {"repo_id", repo_id}}}};
  const auto opened_by = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    const int n = step(open);
    auto answer = reports.WaitFor(0, "window-result", kLimit, [&](const Value& d) { return d["step"] == n; });
    ASSERT_TRUE(answer.has_value()) << logs();
    if (!answer->second.contains("error")) break;
    ASSERT_EQ(answer->second["error"], "repository is not offered by the time machine") << logs();
    ASSERT_LT(std::chrono::steady_clock::now(), opened_by) << "the dashboard never offered it\n" << logs();
    // Paces a bounded poll: no event tells the test that the bridge has
    // taken the daemon's list.
    std::this_thread::sleep_for(250ms);
  }
  // The present, then the first day's bar: its save of 09:00 (UTC here).
  // The chart once the daemon's index holds the past.
  const std::string head = "r" + std::to_string(history->head) + " chart";
  ASSERT_TRUE(shown(head, "").has_value()) << logs();
  click("#chart .tm-bar");  // the earliest: r1 alone
  ASSERT_TRUE(shown(head, "09:00:00").has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "timemachine-chart.png"));
  // The state at that bar's end: r1, the first save.
  click("#state-at-end");
  ASSERT_TRUE(shown("r1 chart", "09:00:00").has_value()) << logs();
  click("#download-state");
  ASSERT_TRUE(testing::SelectShownFolder({"Wybierz folder", "Choose the folder"}, kLimit)) << logs();
  ASSERT_TRUE(shown("export-planned", home.string()).has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "timemachine-export.png"));
  click("#dialog-confirm");
  auto done = shown("export-complete", home.string());
  ASSERT_TRUE(done.has_value()) << logs();
  EXPECT_TRUE(Screenshot(out / "timemachine-export-complete.png"));
  EXPECT_TRUE(reports.All("csp").empty()) << reports.Dump();

  // One new folder in the picked one, holding r1 as svn export gives it but
  // the name this drive cannot hold.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.is_directory() && !e.path().filename().string().starts_with(".")) made.push_back(e.path());
  }
  ASSERT_EQ(made.size(), 1u) << logs();
  const fs::path plain = tmp_.path() / "svn-export-r1";
  auto exported = tdaemon::Tool({"svn", "export", "-q", "-r", "1", URL(repo), plain.string()});
  ASSERT_TRUE(exported.exit.Success()) << exported.stderr_data;
  const auto files = [](const fs::path& root) {
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) got[fs::relative(e.path(), root).string()] = ::tavrel::testing::ReadFile(e.path());
    }
    return got;
  };
  std::map<std::string, std::string> want = files(plain);
  want.erase(std::string(windows::testing::kHostileName));
  std::map<std::string, std::string> have = files(made[0]);
  have.erase("tavrel-export.json");
  EXPECT_EQ(have, want);

  step({{"end", true}});
  ASSERT_EQ(::kill(gui->pid(), SIGTERM), 0);
  base::Result<base::ExitStatus> ended = gui->Wait();
  ASSERT_TRUE(ended.has_value());
}

}  // namespace
}  // namespace tavrel::gui
