// daemon_detach.hpp: the server detach service as the daemon wires
// it into the contract server (server.detach and server.force_drop), over
// the lifecycle store, the client-profile root and the detachment records.
//
// The repository provisioner takes part in a removal: it holds the
// activated profiles, runs the detach of each attached repository, and
// forgets a removed server and stops its operations. The daemon reaches it
// through the hooks below, so that the service works before the provisioner
// is part of the daemon and the provisioner plugs in by filling them.
//
// Every removal goes to the supervisor loop's removal mailbox, which never
// makes the caller wait and never loses a removal, so the server's monitor
// and instances always stop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/detachment/detachment.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/serverdetach/detach.hpp"
#include "pkg/serverdetach/detachments.hpp"
#include "pkg/serverdetach/removal_mailbox.hpp"
#include "pkg/serverdetach/store.hpp"

namespace tavrel::serverdetach {

// The provisioner's part in a removal; each hook may be empty.
struct ServerDetachProvisionerHooks {
  // The activated client profile the provisioner holds for the server.
  // Empty: the profile stored for the server under the client-profile root.
  std::function<std::optional<clientprofile::Profile>(const std::string& server_id)> profile;
  // Runs the detach of one lifecycle operation to its end in the calling
  // task; the final record. Empty: "repository provisioner is unavailable".
  std::function<base::Result<localrepo::Record>(const base::Context& ctx, const std::string& operation_id)> detach;
  // Forgets the server's profile and cancels its running operations.
  // Empty: nothing to forget.
  std::function<void(const std::string& server_id)> removeProfile;
};

namespace detail {

// The provisioner of the detach over the hooks.
class hookDetachProvisioner final : public DetachProvisioner {
 public:
  hookDetachProvisioner(std::filesystem::path profile_root, ServerDetachProvisionerHooks hooks)
      : profile_root_(std::move(profile_root)), hooks_(std::move(hooks)) {}
  std::optional<clientprofile::Profile> Profile(const std::string& server_id) override;
  [[nodiscard]] base::Result<LifecycleRecord> Detach(const base::Context& ctx,
                                                     const std::string& operation_id) override;
  void RemoveProfile(const std::string& server_id) override;

 private:
  std::filesystem::path profile_root_;
  ServerDetachProvisionerHooks hooks_;
};

}  // namespace detail

struct DaemonServerDetachOptions {
  std::shared_ptr<localrepo::Store> lifecycle;  // required
  std::filesystem::path profileRoot;            // absolute
  detachment::Store* detachments = nullptr;     // may be absent
  ServerDetachProvisionerHooks provisioner;
  std::shared_ptr<RemovalMailbox> removals;  // may be absent
  // Empty: the SSH control exchange with the server.
  ServerDetachExchange exchange;
};

// The contract server's server detach and force-drop service.
class DaemonServerDetach final : public ipcserver::ServerDetachService, public ipcserver::ServerForceDropService {
 public:
  explicit DaemonServerDetach(DaemonServerDetachOptions options);
  DaemonServerDetach(const DaemonServerDetach&) = delete;
  DaemonServerDetach& operator=(const DaemonServerDetach&) = delete;

  [[nodiscard]] base::Status Detach(const base::Context& ctx, const std::string& server_id) override;
  [[nodiscard]] base::Status ForceDrop(const base::Context& ctx, const std::string& server_id) override;

 private:
  DetachLifecycleStore local_;
  detail::hookDetachProvisioner provisioner_;
  StoreDetachmentRecords records_;
  serverdetach::ServerDetachService service_;  // uses the three above
};

}  // namespace tavrel::serverdetach
