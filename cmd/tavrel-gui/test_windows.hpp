// test_windows.hpp: test-only: a switch of tavrel-gui that opens its windows
// through their ports, as the action controller will once it joins the
// program. Unset in use.
//
// TAVREL_GUI_TEST_WINDOWS names a JSON file: {"steps":[STEP…]}, run in order
// on one task of the application. STEP is one of
//   {"open":PORT,"request":{…}}   once the previous open's call returned (as
//                                 the controller opens a window after the
//                                 answer before), reports "tavrel:test.window-open"
//                                 {"step","port","at"} (wall milliseconds) and
//                                 calls the port on a task of its own; its
//                                 result goes to the test report as
//                                 "tavrel:test.window-result" {"step","port","result"|"error"}
//   {"await_file":PATH}           waits until the file exists (the test's go-ahead)
//   {"follow":DIR}                runs the steps the test writes as it goes, one
//                                 a file, DIR/1.json, DIR/2.json, …, each once it
//                                 exists (written whole, by a rename), until one
//                                 is {"end":true}; they are numbered as steps
//                                 after this one
//   {"emit":WINDOW,"event":NAME,"data":…}   sends a page event to a window
//   {"show":WINDOW}               shows a window (the main one, for its overlay)
//   {"progress":{…}}              opens a progress item; {"close_progress":N}
//                                 closes the Nth one opened
// PORT: "settings", "public_shares", "realm_grants", "upload_channels",
// "quarantine", "shelf", "confirm", "text", "info", "choice", and
// "pair_mobile" (request {"server_id":…}: the mobile pairing flow), and
// "history" (request {"server_id":…,"repo_id":…}: the time machine) and
// "journal" (the main page's journal dialog). Requests
// are the ports' records with their members' names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/gui/platform/ports.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::gui {

inline constexpr const char* kTestWindowsVariable = "TAVREL_GUI_TEST_WINDOWS";

// What the switch reaches: the ports of the windows, the windows' events
// and the report.
struct TestWindowPorts {
  platform::SettingsBrowser* settings = nullptr;
  platform::PublicShareBrowser* shares = nullptr;
  platform::RealmGrantBrowser* grants = nullptr;
  platform::UploadChannelBrowser* uploads = nullptr;
  platform::QuarantineBrowser* quarantine = nullptr;
  platform::ShelfBrowser* shelf = nullptr;
  platform::Prompter* prompter = nullptr;
  platform::ChoicePrompter* chooser = nullptr;
  platform::ProgressPresenter* progress = nullptr;
  platform::HistoryBrowser* history = nullptr;
  platform::JournalBrowser* journal = nullptr;
  // The mobile pairing flow (its PIN questions, server choice and code).
  std::function<base::Status(const base::Context& ctx, const std::string& server_id)> pair_mobile;
  std::function<void(std::string_view window, std::string_view event, const base::json::Value& data)> emit;
  std::function<void(std::string_view window)> show;
  std::function<void(std::string_view event, const base::json::Value& data)> report;
  // Starts fn on a task of the application (joined when it ends).
  std::function<void(std::string name, std::function<void(const base::Context&)> fn)> go;
};

// Runs the steps of the file at path; returns when they are done or ctx
// ended. A file that cannot be read is reported and runs nothing.
void RunTestWindows(const base::Context& ctx, const std::string& path, const TestWindowPorts& ports);

}  // namespace tavrel::gui
