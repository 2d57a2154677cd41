// removal_service.hpp: the removal of this installation's realm from a
// server, behind a recovery kit, and the recoveries such removals left.
//
// Begin writes a draft kit (a fresh key pair and the pinned endpoint) into
// the folder the user chose and asks the server to remove the realm; the
// server mails a one-time code. Confirm detaches the server's working copies,
// sends the code, binds the server's manifest to the kit, records it in the
// recovery registry and forgets the server's profile. The pending kit file
// is the only local trace of a begun removal: both tickets derive their
// request identifiers from the operation identifier, so a repeated
// confirmation is the same ticket to the server. A kit holds its private key
// in the clear, so neither step writes one into, or below, a folder this
// installation keeps in step with a repository.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/recoverykit/recoverykit.hpp"
#include "pkg/serverdetach/daemon_detach.hpp"

namespace tavrel::realms {

// The request identifier suffixes of the two steps.
inline constexpr std::string_view kRealmRemoveRequestSuffix = ":realm-remove-request";
inline constexpr std::string_view kRealmRemoveConfirmSuffix = ":realm-remove-confirm";

namespace detail {

// The lifecycle store as the removal sees it.
class realmLocalStore {
 public:
  virtual ~realmLocalStore() = default;
  // Every record, by operation identifier ascending.
  virtual std::vector<localrepo::Record> List() const = 0;
  [[nodiscard]] virtual base::Result<localrepo::Record> BeginDetach(const std::string& server_id,
                                                                    const std::string& repo_id,
                                                                    bool delete_repository) = 0;
};

}  // namespace detail

// The store itself behind the interface.
std::shared_ptr<detail::realmLocalStore> NewRealmLocalStore(std::shared_ptr<localrepo::Store> store);

namespace detail {

// The control client of one removal step for a profile.
using realmRemovalTransportFunc =
    std::function<base::Result<std::shared_ptr<controlclient::Exchanger>>(const clientprofile::Profile&)>;

// Walks the lifecycle records of the server: an attached repository is
// detached (files kept) through the provisioner, detached and deleted ones
// are skipped, any other state stops the walk with "repository %s has
// unfinished lifecycle state %q". Copies detached before a failure stay
// detached.
[[nodiscard]] base::Status detachRealmWorkingCopies(const base::Context& ctx, realmLocalStore& local,
                                                    const serverdetach::ServerDetachProvisionerHooks& provisioner,
                                                    const std::string& server_id);

}  // namespace detail

struct RealmRemovalOptions {
  std::shared_ptr<detail::realmLocalStore> local;  // required
  // profile, detach and removeProfile; removeProfile also tells the
  // supervisor loop that the server is gone.
  serverdetach::ServerDetachProvisionerHooks provisioner;
  std::filesystem::path profileRoot;   // absolute
  std::filesystem::path registryRoot;  // absolute: "recovery" beside the profile root
  // Empty: RealmRemovalTransport.
  detail::realmRemovalTransportFunc transport;
};

class RealmRemovalClientService final : public ipcserver::RealmRemovalService {
 public:
  explicit RealmRemovalClientService(RealmRemovalOptions options);

  [[nodiscard]] base::Result<contract::v1::RealmRemoveBeginResult> Begin(
      const base::Context& ctx, const std::string& server_id, const std::string& realm_id,
      const contract::v1::RealmRemoveBeginPayload& p) override;
  // The code in p is read once and never copied into anything that outlives
  // the call but the ticket, which is wiped after the exchange.
  [[nodiscard]] base::Result<contract::v1::RealmRemoveConfirmResult> Confirm(
      const base::Context& ctx, const contract::v1::RealmRemoveConfirmPayload& p) override;
  [[nodiscard]] base::Result<contract::v1::RecoveryDownloadResult> Download(
      const base::Context& ctx, const contract::v1::RecoveryDownloadPayload& p) override;
  [[nodiscard]] base::Result<std::vector<contract::v1::RecoveryStatus>> List(const base::Context& ctx) override;

 private:
  [[nodiscard]] base::Result<clientprofile::Profile> activeProfile(const std::string& server_id) const;
  [[nodiscard]] base::Result<std::shared_ptr<controlclient::Exchanger>> transport(
      const clientprofile::Profile& profile) const;
  bool dismissed(const std::string& operation_id) const;

  RealmRemovalOptions options_;
  // The registry's receipts for List, which the contract server's status
  // asks for on every call.
  recoverykit::RegistryReader recoveries_;
};

}  // namespace tavrel::realms
