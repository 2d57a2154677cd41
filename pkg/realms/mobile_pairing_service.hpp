// mobile_pairing_service.hpp: the daemon's mobile pairing service
// (mobile_pairing.begin): a pairing token the user's server issues, with
// what a phone needs to reach that server and trust its host key.
//
// Nothing is kept: each call asks the server for a fresh token with one
// control ticket and reads the host key this installation pinned at
// enrolment from the server's known-hosts file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::provisioner {
class DaemonProvisioner;
}  // namespace tavrel::provisioner

namespace tavrel::realms {

// The budget of the pairing ticket's control client; the contract
// handler's shorter budget, carried by the context, bounds the exchange.
inline constexpr base::Duration kMobilePairingControlTimeout = std::chrono::seconds(30);

namespace detail {

// Builds the control client of one ticket.
using mobilePairingControlBuilder =
    std::function<base::Result<std::shared_ptr<controlclient::Exchanger>>(const controlclient::Config&)>;

// The pinned host key of a known-hosts file in the one-line form of
// authorized-keys files: the key type, one space and the key in base64,
// without comment or line end. The key is that of the first entry that is
// not revoked (blank and comment lines skipped, whatever host names the
// entry lists). Errors: the read error unchanged; "no usable host key entry
// in %s: %w" with the path when the file holds no such entry or does not
// parse.
[[nodiscard]] base::Result<std::string> readPinnedHostKey(const std::filesystem::path& path);

}  // namespace detail

class MobilePairingService final : public ipcserver::MobilePairingService {
 public:
  // provisioner holds the activated client profiles. control builds the
  // control client; empty: the SSH client of the profile.
  explicit MobilePairingService(std::shared_ptr<provisioner::DaemonProvisioner> provisioner,
                                detail::mobilePairingControlBuilder control = {})
      : provisioner_(std::move(provisioner)), control_(std::move(control)) {}

  // One MOBILE_PAIRING ticket to the server of the activated profile: the
  // server's token and expiry as it wrote them, the profile's address and
  // the pinned host key. Errors: "no activated profile for server %q"; the
  // control client's, the exchange's and the result decoding's errors
  // unchanged; a refusal as the server's error message, or "mobile pairing
  // request failed" without one; readPinnedHostKey's.
  [[nodiscard]] base::Result<contract::v1::MobilePairingBeginResult> Begin(const base::Context& ctx,
                                                                           const std::string& server_id) override;

 private:
  std::shared_ptr<provisioner::DaemonProvisioner> provisioner_;
  detail::mobilePairingControlBuilder control_;
};

}  // namespace tavrel::realms
