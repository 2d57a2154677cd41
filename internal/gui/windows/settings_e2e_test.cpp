// settings_e2e_test.cpp: the server settings window over a real daemon
// enrolled with the user's server on loopback: with its cloud-files helper
// the daemon advertises the virtual-folder switch and the window turns it on
// and off through "server.virtual_folders"; without the helper the window
// offers no switch.
#include <gtest/gtest.h>

#include <future>

#include "internal/gui/windows/settings.hpp"
#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/result_matchers.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
using base::json::Value;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::daemon::kServerID;

// The dashboard as the bridge would show it, read from the daemon's own
// answers at every call: its capabilities and its virtual-folder status.
// (The bridge's assembly of a view model is tested where it lives.)
class DaemonDashboard : public SettingsDashboard {
 public:
  explicit DaemonDashboard(ipcclient::Client client) : client_(std::move(client)) {}
  app::ViewModelRef ViewModel() const override {
    const base::Context ctx = base::Context::Background();
    auto hello = client_.Hello(ctx);
    auto status = client_.SystemStatus(ctx);
    auto vm = std::make_shared<app::ViewModel>();
    vm->Connected = hello && status;
    if (hello && hello->Capabilities) {
      for (const std::string& c : *hello->Capabilities) vm->Capabilities[c] = true;
    }
    if (status) vm->VirtualFolders = status->VirtualFolders;
    vm->Servers.push_back(app::ServerViewModel{.ID = kServerID});
    return vm;
  }
  ServerStatus DashboardStatus(std::string_view server_id) const override {
    return {.Revision = 1, .VirtualFolders = OfferedVirtualFolders(ViewModel(), server_id)};
  }
  bool BeginDisplayCall() override { return true; }
  void EndDisplayCall() override {}
  void RefreshNow() override { ++refreshes; }
  int refreshes = 0;

 private:
  ipcclient::Client client_;
};

platform::SettingsDialogRequest Request() {
  platform::SettingsServer s;
  s.id = kServerID;
  s.name = "Dom";
  s.address = "127.0.0.1";
  s.realm = "biuro";
  s.client_id = "cli-1";
  s.session_timeout_min = 45;
  s.can_set_session_timeout = true;
  platform::SettingsDialogRequest r;
  r.title = "Serwer";
  r.servers = {s};
  return r;
}

class SettingsEndToEnd : public ::tavrel::testing::daemon::DaemonEndToEnd {
 protected:
  // The daemon's saved preference of the server.
  std::optional<bool> Saved() {
    auto status = GUIClient().SystemStatus(base::Context::Background());
    if (!status || !status->VirtualFolders) return std::nullopt;
    const auto& per = status->VirtualFolders->Servers;
    const auto it = per.find(kServerID);
    return it != per.end() && it->second;
  }
};

TEST_F(SettingsEndToEnd, WithTheHelperTheWindowTurnsVirtualFoldersOnAndOff) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({std::string("TAVREL_CFAPI=") + TAVREL_CFAPI_BIN}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const ipcclient::Client client = GUIClient();
  DaemonDashboard dashboard(client);
  ContractVirtualFolders daemon(client);
  SettingsService service(&daemon, &dashboard);
  testing::RecordingEmitter emitter;
  service.AttachEmitter(&emitter);
  const base::Context ctx = base::Context::Background();

  auto shown = std::async(std::launch::async, [&] { return service.ShowSettings(ctx, Request()); });
  ASSERT_TRUE(emitter.WaitFor(1, 30s));
  const SettingsSnapshot first = service.Snapshot();
  ASSERT_TRUE(first.VirtualFolders.has_value());
  EXPECT_EQ(base::json::Encode(cv1::ToJSON(*first.VirtualFolders)),
            "{\"server_id\":\"" + std::string(kServerID) + "\",\"enabled\":false}");
  EXPECT_EQ(Saved(), std::optional<bool>(false));

  ASSERT_TRUE(service.VirtualFolders(true, first.Revision).accepted);
  EXPECT_EQ(Saved(), std::optional<bool>(true));
  // The same revision shows the new state, and a following switch with it
  // is accepted.
  const SettingsSnapshot on = service.Snapshot();
  EXPECT_EQ(on.Revision, first.Revision);
  ASSERT_TRUE(on.VirtualFolders.has_value());
  EXPECT_TRUE(on.VirtualFolders->Enabled);
  ASSERT_TRUE(emitter.WaitFor(2));
  EXPECT_EQ(emitter.Events()[1].data["virtual_folders"]["enabled"], true);
  EXPECT_EQ(service.VirtualFolders(false, first.Revision + 1).code, kVirtualFoldersUnavailable);
  ASSERT_TRUE(service.VirtualFolders(false, first.Revision).accepted);
  EXPECT_EQ(Saved(), std::optional<bool>(false));
  EXPECT_EQ(dashboard.refreshes, 2);

  // The main window's switch waits while the settings window has a session.
  EXPECT_EQ(service.DashboardVirtualFolders(kServerID, true, 1).code, kVirtualFoldersUnavailable);
  service.Cancel();
  auto result = shown.get();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->action, "close");
  EXPECT_EQ(service.DashboardVirtualFolders(kServerID, false, 1).code, kVirtualFoldersUnavailable);  // unchanged
  ASSERT_TRUE(service.DashboardVirtualFolders(kServerID, true, 1).accepted);
  EXPECT_EQ(Saved(), std::optional<bool>(true));
}

TEST_F(SettingsEndToEnd, WithoutTheHelperNoSwitchIsOffered) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"TAVREL_CFAPI=/nonexistent/tavrel-cfapi"}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const ipcclient::Client client = GUIClient();
  DaemonDashboard dashboard(client);
  ContractVirtualFolders daemon(client);
  SettingsService service(&daemon, &dashboard);
  testing::RecordingEmitter emitter;
  service.AttachEmitter(&emitter);
  const base::Context ctx = base::Context::Background();

  auto shown = std::async(std::launch::async, [&] { return service.ShowSettings(ctx, Request()); });
  ASSERT_TRUE(emitter.WaitFor(1, 30s));
  const Value page = emitter.Events()[0].data;
  EXPECT_FALSE(page.contains("virtual_folders")) << page.dump();
  EXPECT_EQ(page["server"]["session_timeout_min"], 45);
  EXPECT_EQ(service.VirtualFolders(true, page["revision"].get<uint64_t>()).code, kVirtualFoldersUnavailable);
  // The time-out is chosen by its own control; the rows are the server's.
  ASSERT_TRUE(service.Choose("session_timeout", kServerID).accepted);
  auto result = shown.get();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->action, "session_timeout");
  EXPECT_EQ(result->server_id, kServerID);
}

}  // namespace
}  // namespace tavrel::windows
