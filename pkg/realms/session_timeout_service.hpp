// session_timeout_service.hpp: the contract server's session time-out
// service (server.set_session_timeout): stores a server's time-out in its
// client profile, then tells the provisioner and the supervisor loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/statelane/server_monitor.hpp"

namespace tavrel::provisioner {
class DaemonProvisioner;
}  // namespace tavrel::provisioner

namespace tavrel::realms {

namespace detail {

// Told a stored profile whose time-out changed, under the caller's context;
// a failure is the caller's failure.
using sessionTimeoutChange = std::function<base::Status(const base::Context& ctx, const clientprofile::Profile&)>;

}  // namespace detail

class SessionTimeoutService final : public ipcserver::SessionTimeoutService {
 public:
  // root: the client-profile root (absolute). provisioner and onChange may
  // be absent.
  SessionTimeoutService(std::filesystem::path root, std::shared_ptr<provisioner::DaemonProvisioner> provisioner,
                        detail::sessionTimeoutChange onChange)
      : root_(std::move(root)), provisioner_(std::move(provisioner)), onChange_(std::move(onChange)) {}

  // Normalises the minutes (0 is 30; "session timeout must be between 1 and
  // 1440 minutes" outside 0..1440), stores them in the server's
  // client-profile.json, hands the profile to the provisioner and then to
  // onChange; the minutes in force. A failed load or store changes nothing
  // anywhere; a failed onChange leaves the time-out stored and with the
  // provisioner, in force from the daemon's next start.
  [[nodiscard]] base::Result<int64_t> SetSessionTimeout(const base::Context& ctx, const std::string& server_id,
                                                        int64_t minutes) override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<provisioner::DaemonProvisioner> provisioner_;
  detail::sessionTimeoutChange onChange_;
};

// The daemon's change callback: puts the profile on the supervisor loop's
// queue, waiting while it is full. It gives up quietly when daemon ends
// (the stored time-out applies at the next start), and with "repository
// supervisor did not take the session timeout change: %w" when ctx ends
// first, so a caller's budget bounds the wait.
detail::sessionTimeoutChange QueueSessionTimeoutChange(
    base::Context daemon, std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> queue);

}  // namespace tavrel::realms
