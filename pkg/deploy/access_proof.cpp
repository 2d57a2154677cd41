#include "pkg/deploy/access_proof.hpp"

#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/deploy/conversation_util.hpp"
#include "pkg/deploy/identity.hpp"
#include "pkg/deploy/key_files.hpp"

namespace tavrel::deploy {

base::Result<SSHAccessProver> NewServiceAccessProver(const ServerProfile& profile,
                                                     const std::filesystem::path& identity_root) {
  TAVREL_TRY(profile.Validate());
  const std::string known_hosts = CleanKnownHostsPath(profile.KnownHostsPath);
  if (!base::IsAbsPath(identity_root.native()) || !base::IsAbsPath(known_hosts)) {
    return base::Fail("service proof identity and known_hosts paths must be absolute");
  }
  if (auto pins = sshconv::KnownHosts::Load(known_hosts); !pins) {
    return base::Fail(base::Errorf("load service host pin: %w", pins.error()));
  }
  NormalizedAddress server = TAVREL_TRY(NormalizeServerAddress(profile.Address));
  SSHAccessProver p;
  p.Address = JoinHostPort(server.host, std::to_string(server.port));
  p.KnownHostsPath = known_hosts;
  p.IdentityRoot = base::CleanPath(identity_root.native());
  p.Timeout = kProofTimeout;
  return p;
}

base::Status SSHAccessProver::ProveServiceAccess(const base::Context& ctx, std::string_view operation_id,
                                                 std::string_view client_id) {
  const std::filesystem::path root(IdentityRoot);
  Identity identity = TAVREL_TRY(LoadIdentity(root / kIdentityStateFile));
  if (identity.OperationID != operation_id || identity.ClientID != client_id || identity.State != "active") {
    return base::Fail("installation identity does not match service proof");
  }

  sshconv::Identity key;
  {
    auto bytes = base::ReadFileLimited(root / kIdentityKeyFile, kMaxKeyFileBytes);
    if (!bytes) return base::Fail(bytes.error());
    auto parsed = sshconv::Ed25519Key::ParseOpenSSH(*bytes);
    sshconv::Wipe(*bytes);
    if (!parsed) return base::Fail("installation private key is not Ed25519");
    auto id = parsed->ToIdentity();
    if (!id) return base::Fail(base::Errorf("installation private key is not Ed25519: %w", id.error()));
    key = std::move(*id);
  }

  NormalizedAddress server = TAVREL_TRY(NormalizeServerAddress(Address));
  const std::string pinned_name = sshconv::KnownHostsName(server.host, server.port);

  sshconv::KnownHosts pins;
  const bool own_pin = KnownHostsPath.empty();
  if (!own_pin) {
    auto loaded = sshconv::KnownHosts::Load(KnownHostsPath);
    if (!loaded) return base::Fail(base::Errorf("load service host pin: %w", loaded.error()));
    pins = std::move(*loaded);
  } else {
    auto blob = sshconv::ParseBareEd25519(base::TrimSpace(HostPublicKey));
    if (!blob) return base::Fail("service host key pin is invalid");
    auto parsed = sshconv::KnownHosts::Parse(base::Sprintf("%s %s\n", pinned_name, sshconv::AuthorizedKeyOf(*blob)));
    if (!parsed) return base::Fail("service host key pin is invalid");
    pins = std::move(*parsed);
  }

  const base::Clock::Duration timeout = Timeout > base::Clock::Duration::zero() ? Timeout : kProofTimeout;
  sshconv::ConversationSpec spec;
  spec.host = server.host;
  spec.port = server.port;
  spec.connect_timeout = timeout;
  // One deadline, never cleared: the whole conversation must fit in it.
  spec.deadline = ctx.GetClock()->Now() + timeout;
  spec.handshake.user = std::string(kProofAccount);
  spec.handshake.known_hosts = &pins;
  spec.handshake.pinned_name = pinned_name;
  spec.handshake.identity = &key;
  spec.command = std::string(kProofCommand);
  spec.stderr_cap = 0;

  auto reply = sshconv::Converse(ctx, spec);
  if (!reply) {
    const base::Error& err = reply.error();
    const auto* step = base::As<sshconv::StepFailure>(err);
    const sshconv::Step which = step ? step->step : sshconv::Step::kReply;
    switch (which) {
      case sshconv::Step::kConnect:
        return base::Fail(base::Errorf("service proof connect: %w", detail::StepCause(err)));
      case sshconv::Step::kHandshake: {
        base::Error cause = detail::StepCause(err);
        if (own_pin && base::As<sshconv::HostKeyFailure>(cause)) {
          cause = base::Error::WithCauses("service host key mismatch", {cause});
        }
        return base::Fail(base::Errorf("service proof SSH: %w", cause));
      }
      case sshconv::Step::kSession: return base::Fail(detail::StepCause(err));
      default: return base::Fail(base::Errorf("service access proof: %w", detail::StepCause(err)));
    }
  }
  if (auto st = sshconv::ExitError(*reply); !st) {
    return base::Fail(base::Errorf("service access proof: %w", st.error()));
  }
  return base::Ok();
}

}  // namespace tavrel::deploy
