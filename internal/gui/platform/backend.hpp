// backend.hpp: the desktop back end on Linux: notifications through
// org.freedesktop.Notifications on the session bus, folders and files
// opened with GIO's default handler, and the autostart entry as an XDG
// desktop entry in $XDG_CONFIG_HOME/autostart.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "pkg/base/clock.hpp"

using GDBusConnection = struct _GDBusConnection;

namespace tavrel::platform {

struct LinuxBackendOptions {
  // The GtkApplication's identifier, also the name of its desktop entry
  // ("com.selvurno.Tavrel"); sent as the notifications' "desktop-entry".
  std::string application_id;
  std::shared_ptr<base::Clock> clock;  // null: the real clock
  // Where autostart entries live; empty: $XDG_CONFIG_HOME/autostart
  // (an absolute XDG_CONFIG_HOME, else ~/.config), read at every call.
  std::filesystem::path autostart_folder;
};

// Spacing of notifications of one group.
inline constexpr std::chrono::seconds kNotificationInterval{2};

class LinuxBackend final : public Backend {
 public:
  explicit LinuxBackend(LinuxBackendOptions options);
  LinuxBackend(const LinuxBackend&) = delete;
  LinuxBackend& operator=(const LinuxBackend&) = delete;

  // Shows one notification. A title blank after trimming is refused; a
  // notification of a group (its Group, else its ID) within the interval
  // after the group's last one is dropped with success; a later one
  // replaces the group's last notification on screen. A failed one frees
  // its group at once.
  base::Status Notify(const base::Context& ctx, const Notification& notification) override;

  // Opens an absolute path (a folder, or a file) with the default handler
  // of its type; the handler is started, not waited for.
  base::Status OpenFolder(const base::Context& ctx, std::string_view path) override;

  // The entry <ID>.desktop: Enabled when it exists, Current when its Exec
  // value is byte for byte the one SetAutostart writes for these settings.
  base::Result<AutostartState> AutostartStatus(const base::Context& ctx, const AutostartSpec& spec) override;
  // Writes (atomically) or removes the entry; removing a missing one succeeds.
  base::Status SetAutostart(const base::Context& ctx, const AutostartSpec& spec, bool enabled) override;

 private:
  struct Group {
    bool sent = false;  // lastSent is set
    base::Clock::TimePoint last_sent{};
    uint32_t last_id = 0;  // the server's id of the group's last notification, 0 for none
  };
  // Admits a group's notification (and stamps it) or refuses it; the key's
  // last id, 0 when none, for replacing.
  std::optional<uint32_t> Reserve(const std::string& key);
  void Release(const std::string& key);
  void Remember(const std::string& key, uint32_t id);
  // Whether the server renders markup in bodies; asked once.
  base::Result<bool> BodyMarkup(const base::Context& ctx, GDBusConnection* bus);
  std::filesystem::path AutostartFolder() const;

  const LinuxBackendOptions options_;
  std::shared_ptr<base::Clock> clock_;

  // Lock order: caps_mu_ and groups_mu_ are never held together; neither is
  // held while a program runs, groups_mu_ never during a bus call.
  std::mutex caps_mu_;
  std::optional<bool> body_markup_;  // guarded by caps_mu_, held across the one GetCapabilities call
  std::mutex groups_mu_;
  std::unordered_map<std::string, Group> groups_;  // guarded by groups_mu_
};

// The Exec value of a desktop entry running executable (cleaned) with
// args, each quoted by the Desktop Entry rules where needed ("%" as "%%"),
// then escaped as a key file's string value. A program whose path holds "%"
// is run through /bin/sh, the one form GIO starts.
std::string DesktopExecLine(std::string_view executable, const std::vector<std::string>& args);

}  // namespace tavrel::platform
