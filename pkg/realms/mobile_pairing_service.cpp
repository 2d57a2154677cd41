// mobile_pairing_service.cpp: a pairing token from the user's server, with
// the server's address and pinned host key.
#include "pkg/realms/mobile_pairing_service.hpp"

#include <optional>
#include <utility>

#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/provisioner/internal.hpp"
#include "pkg/provisioner/provisioner.hpp"

namespace tavrel::realms {

namespace v1 = control::v1;
namespace cv1 = contract::v1;

namespace {

// The largest known-hosts file read, as the SSH conversations read it.
constexpr size_t kPinnedHostsReadLimit = 4 << 20;

}  // namespace

namespace detail {

base::Result<std::string> readPinnedHostKey(const std::filesystem::path& path) {
  const std::string text = TAVREL_TRY(base::ReadFileLimited(path, kPinnedHostsReadLimit));
  // The same reader the control conversations pin the server with, so the
  // key handed to a phone is one this installation would accept.
  auto unusable = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("no usable host key entry in %s: %w", path.string(), cause));
  };
  base::Result<sshconv::KnownHosts> parsed = sshconv::KnownHosts::Parse(text, path.string());
  if (!parsed) return unusable(parsed.error());
  // A revoked key is the one key the server must not be trusted with.
  const std::optional<sshconv::KnownHosts::Key> key = parsed->FirstKey();
  if (!key) return unusable(base::Error::New("no host key entry"));
  std::string line = key->type + " " + base::json::Base64Encode(key->blob);
  return std::string(base::TrimSpace(line));
}

}  // namespace detail

base::Result<cv1::MobilePairingBeginResult> MobilePairingService::Begin(const base::Context& ctx,
                                                                        const std::string& server_id) {
  std::optional<clientprofile::Profile> found = provisioner_ ? provisioner_->Profile(server_id) : std::nullopt;
  if (!found) return base::Fail(base::Errorf("no activated profile for server %q", server_id));
  const clientprofile::Profile& profile = *found;

  std::shared_ptr<controlclient::Exchanger> client;
  if (control_) {
    client = TAVREL_TRY(control_(controlclient::Config{.Address = profile.Address,
                                                       .IdentityFile = profile.IdentityFile,
                                                       .KnownHosts = profile.KnownHosts,
                                                       .Port = profile.SSHPort,
                                                       .Timeout = kMobilePairingControlTimeout}));
  } else {
    client = TAVREL_TRY(provisioner::NewControlClient(profile, kMobilePairingControlTimeout));
  }

  const std::string operation_id = base::Uuid::NewRandom().String();
  const std::string request_id = base::Uuid::NewRandom().String();
  const v1::Ticket ticket = TAVREL_TRY(v1::NewTicket(operation_id, request_id, v1::kMobilePairing, profile.ClientID,
                                                     v1::EmptyPayload{}, ctx.GetClock()->WallNow()));
  const v1::Result result = TAVREL_TRY(client->Exchange(ctx, ticket));
  if (result.Status != v1::kStatusOK) {
    if (result.Error) return base::Fail(result.Error->Message);
    return base::Fail("mobile pairing request failed");
  }
  v1::MobilePairingResult paired;
  TAVREL_TRY(v1::DecodeResultPayload(result.Result, paired));

  cv1::MobilePairingBeginResult out;
  out.Token = std::move(paired.Token);
  out.ExpiresAt = std::move(paired.ExpiresAt);
  out.Address = profile.Address;
  out.HostPublicKey = TAVREL_TRY(detail::readPinnedHostKey(profile.KnownHosts));
  return out;
}

}  // namespace tavrel::realms
