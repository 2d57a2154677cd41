// daemon_vozuv.hpp: the daemon's large-file transfer manager, wired into its
// contract server for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/whaleclient/manager.hpp"

namespace tavrel::cmd::detail {

// Test setting, read once as the daemon starts: the bytes per transfer
// window (1 to 1073741824), so that end-to-end tests see many windows in a
// small file. Anything else is ignored with a warning.
inline constexpr char kVozuvWindowEnv[] = "TAVREL_VOZUV_WINDOW_BYTES";
inline constexpr int64_t kVozuvMaxWindow = 1073741824;

// The window that value asks for; none for an unset variable. A value that
// is not a whole number in 1..kVozuvMaxWindow is none too, and logged.
std::optional<int64_t> vozuvWindowSetting(const char* value, const talk::Logger& log);

// The event a changed transfer record emits.
inline constexpr std::string_view kVozuvChangedEvent = "vozuv.changed";

// The manager on its default root and the contract service over it. The
// destructor unwires the service and destroys the manager, which cancels
// every transfer task and waits for it: this value must go before the
// contract server and the task lifetime the tasks run under.
class daemonVozuv {
 public:
  // Makes the manager over profiles; its spool is chosen among the
  // system's volumes, its tasks hold the contract server's operation
  // admission, every record change is emitted as "vozuv.changed", and the
  // contract service runs its transfers under daemon. Error: the manager's.
  [[nodiscard]] static base::Result<std::unique_ptr<daemonVozuv>> Open(
      ipcserver::Server& ipc, const std::vector<clientprofile::Profile>& profiles, const base::Context& daemon,
      const talk::Logger& log);
  ~daemonVozuv();
  daemonVozuv(const daemonVozuv&) = delete;
  daemonVozuv& operator=(const daemonVozuv&) = delete;

  // Starts again every transfer that was under way when the last daemon
  // ended, under daemon.
  [[nodiscard]] base::Status Resume(const base::Context& daemon) { return manager_->Resume(daemon); }

  // The manager for hooks that other services hold and may call after
  // the daemon's stop: expired once this value is gone.
  std::weak_ptr<whaleclient::Manager> manager() const { return manager_; }

 private:
  explicit daemonVozuv(ipcserver::Server& ipc) : ipc_(ipc) {}

  ipcserver::Server& ipc_;
  std::shared_ptr<whaleclient::Manager> manager_;
};

}  // namespace tavrel::cmd::detail
