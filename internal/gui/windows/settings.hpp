// settings.hpp: the server settings window: one of the user's servers
// (name, address, realm, this installation's client identifier, the transfer
// time-out), the server actions the request allows, and the switch that
// turns virtual folders on or off for that server on this computer, which is
// the one thing this window asks the daemon itself.
//
// SettingsService follows the window session core with one session at a
// time and these differences: a replaced session is closed without being
// marked resolved, and the close is dropped when the user's choice is
// already there; a choice is tested for availability before busy; the
// snapshot's virtual-folder status changes without a new revision.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/app/view_model.hpp"
#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/session.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kSettingsSnapshotEvent = "tavrel:settings-snapshot";
inline constexpr std::string_view kSettingsInactive = "settings_inactive";
inline constexpr std::string_view kSettingsContextChanged = "settings_context_changed";
inline constexpr std::string_view kSettingsActionUnavailable = "settings_action_unavailable";
inline constexpr std::string_view kSettingsChoiceBusy = "settings_choice_busy";
inline constexpr std::string_view kVirtualFoldersUnavailable = "virtualFolders.unavailable";
inline constexpr std::string_view kVirtualFoldersNotConfirmed = "virtualFolders.notConfirmed";
inline constexpr std::string_view kVirtualFoldersCapability = "server.virtual_folders";
// A switch's own time limit, not tied to the page call.
inline constexpr std::chrono::seconds kVirtualFoldersLimit{10};

struct SettingsActionProjection {
  std::string ID;
  std::string LabelKey;
  std::string DescriptionKey;
  std::string Tone;  // "primary", "warning" or "danger"
  base::json::Value ToJson() const;
};

struct SettingsServerProjection {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string Realm;
  std::string ClientID;
  int64_t SessionTimeoutMin = 0;
  bool CanSetSessionTimeout = false;
  std::vector<SettingsActionProjection> Actions;
  base::json::Value ToJson() const;
};

// Keys in this order; virtual_folders and text_key left out when absent.
struct SettingsSnapshot {
  std::optional<contract::v1::VirtualFoldersStatus> VirtualFolders;
  std::string TextKey;
  uint64_t Revision = 0;
  std::string Title;
  std::string Text;
  SettingsServerProjection Server;
  // Offered actions the controller cannot start; never sent to the page.
  std::vector<std::string> Unavailable;
  base::json::Value ToJson() const;
};

// The projection of a request, or nullopt for one the window does not
// show (not exactly one server, a blank identifier). Rows: the wizard's
// server actions in its order, without "session_timeout", "pair_mobile" and
// the actions on folders.
std::optional<SettingsSnapshot> ProjectSettingsRequest(const platform::SettingsDialogRequest& request);

// What the window reads of the dashboard bridge. The host's bridge
// implements it; absent, the window offers no switch.
class SettingsDashboard {
 public:
  virtual ~SettingsDashboard() = default;
  // The current view model (null before the first).
  virtual app::ViewModelRef ViewModel() const = 0;
  struct ServerStatus {
    uint64_t Revision = 0;  // of the dashboard snapshot
    std::optional<contract::v1::VirtualFoldersStatus> VirtualFolders;
  };
  // The dashboard snapshot's revision and that server's status in it.
  virtual ServerStatus DashboardStatus(std::string_view server_id) const = 0;
  // Admission of a call on behalf of the display; false while the display
  // is being restored. Every admitted call is ended with EndDisplayCall.
  virtual bool BeginDisplayCall() = 0;
  virtual void EndDisplayCall() = 0;
  // Asks for a full refresh without waiting for it.
  virtual void RefreshNow() = 0;
};

// The daemon's "server.virtual_folders".
class VirtualFolderClient {
 public:
  virtual ~VirtualFolderClient() = default;
  [[nodiscard]] virtual base::Result<contract::v1::VirtualFoldersStatus> VirtualFolders(const base::Context& ctx,
                                                                                        const std::string& server_id,
                                                                                        bool enabled) = 0;
};

// Over the contract client, which outlives it.
class ContractVirtualFolders : public VirtualFolderClient {
 public:
  explicit ContractVirtualFolders(const ipcclient::Client& client) : client_(client) {}
  base::Result<contract::v1::VirtualFoldersStatus> VirtualFolders(const base::Context& ctx,
                                                                  const std::string& server_id, bool enabled) override;

 private:
  const ipcclient::Client& client_;
};

// The view model's virtual-folder state of a server when the switch may be
// offered: connected, fresh, the capability advertised, a status present and
// the server listed.
std::optional<contract::v1::VirtualFoldersStatus> OfferedVirtualFolders(const app::ViewModelRef& vm,
                                                                        std::string_view server_id);

class SettingsService : public platform::SettingsBrowser {
 public:
  // Either port may be null: the switch is then never offered or accepted.
  SettingsService(VirtualFolderClient* client, SettingsDashboard* dashboard,
                  std::shared_ptr<base::Clock> clock = nullptr);

  void AttachEmitter(Emitter* emitter) { sessions_.AttachEmitter(emitter); }
  void AttachPresentation(std::function<void()> show, std::function<void()> hide) {
    sessions_.AttachPresentation(std::move(show), std::move(hide));
  }

  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context& ctx,
                                                            const platform::SettingsDialogRequest& request) override;

  // The page's operations.
  SettingsSnapshot Snapshot() const { return sessions_.Current(); }
  Acceptance Choose(std::string action, std::string server_id);
  void Cancel();
  Acceptance VirtualFolders(bool enabled, uint64_t revision);
  // The main window's switch on a server card.
  Acceptance DashboardVirtualFolders(const std::string& server_id, bool enabled, uint64_t revision);
  std::vector<NamedPageMethod> PageMethods();

 private:
  Acceptance apply(const std::string& server_id, bool enabled, uint64_t revision, bool with_session);
  // Takes the one switch; false when one runs or a port is missing.
  bool takeSwitch(const std::function<bool(const SettingsSnapshot&)>& allowed);

  VirtualFolderClient* client_;
  SettingsDashboard* dashboard_;
  bool switching_ = false;  // under the core's state lock
  Sessions<SettingsSnapshot, platform::SettingsDialogResult> sessions_;
};

}  // namespace tavrel::windows
