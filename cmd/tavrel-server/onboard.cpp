#include "cmd/tavrel-server/onboard.hpp"

#include <array>

#include "cmd/tavrel-server/cli.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/deploy/server_profile.hpp"

namespace tavrel::server {

namespace {

// A request line is at most the decoder's cap; one byte more tells a longer
// line apart.
constexpr size_t kMaxRequestLine = onboarding::kMaxRequestBytes + 1;

onboarding::OnboardResponse ResponseOf(const Enrolment& e, std::string_view request_id_as_sent) {
  return onboarding::OnboardResponse{.Schema = std::string(onboarding::kResponseSchema),
                                     .Status = "accepted",
                                     .OnboardingRequestID = std::string(request_id_as_sent),
                                     .WorkerPublicKey = e.WorkerPublicKey,
                                     .AssignedReversePort = static_cast<uint16_t>(e.AssignedReversePort)};
}

// A new enrolment: its worker key on disk first, so a record never names a
// key that is not there.
base::Result<Enrolment> NewEnrolment(const EnrolmentStore& store, const std::string& request_id) {
  Enrolment e;
  e.OnboardingRequestID = request_id;
  e.State = std::string(kEnrolmentAwaitingDelivery);
  e.OperationID = base::Uuid::NewRandom().String();
  e.ClientID = base::Uuid::NewRandom().String();
  e.AssignedReversePort = TAVREL_TRY(PickReversePort(TAVREL_TRY(store.List())));
  auto key = TAVREL_TRY(sshconv::Ed25519Key::Generate());
  std::string pem = TAVREL_TRY(key.EncodeOpenSSH("tavrel-server worker " + request_id));
  TAVREL_TRY(base::MakeDirs(store.state().enrolments_dir(), 0700));
  TAVREL_TRY(base::MakeDirs(store.WorkerKeyFile(request_id).parent_path(), 0700));
  auto written = base::CreateFileExclusive(store.WorkerKeyFile(request_id), pem, 0600);
  sshconv::Wipe(pem);
  TAVREL_TRY(written);
  e.WorkerPublicKey = key.AuthorizedKey();
  return e;
}

// The server's identifier is the one the first e-mail enrolment named when
// nobody set one; every later enrolment must name the same. Caller holds
// the lock.
base::Status AdoptServerID(const State& state, const std::string& named) {
  ReservationSettings settings = TAVREL_TRY(ReadReservationSettings(state));
  if (settings.ServerID.empty()) {
    settings.ServerID = named;
    return WriteReservationSettings(state, settings);
  }
  if (settings.ServerID != named)
    return base::Fail(base::Sprintf("this server is %q, not %q", settings.ServerID, named));
  return base::Ok();
}

}  // namespace

base::Result<onboarding::OnboardResponse> HandleOnboardRequest(const EnrolmentStore& store,
                                                               const onboarding::OnboardRequest& req) {
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("onboarding_request_id", req.OnboardingRequestID));
  const bool invitation = req.Schema == onboarding::kInvitationRequestSchema;
  std::string email;
  std::string token_hash;
  std::string realm;
  if (invitation) {
    token_hash = base::Sha256Hex(req.InvitationToken);
    realm = TAVREL_TRY(control::v1::CanonicalUUID("proposed_realm_id", req.ProposedRealmID));
  } else {
    email = TAVREL_TRY(onboarding::CanonicalEmail(req.Email));
  }
  const Settings settings = TAVREL_TRY(store.state().ReadSettings());

  std::string recipient;
  Enrolment e;
  {
    auto lock = TAVREL_TRY(store.state().Lock());
    auto existing = TAVREL_TRY(store.Read(id));
    if (invitation) {
      auto inv = TAVREL_TRY(store.ReadInvitation(token_hash));
      if (!inv) return base::Fail("invitation is not valid for this server");
      if (!inv->OnboardingRequestID.empty() && inv->OnboardingRequestID != id)
        return base::Fail("invitation was already used");
      recipient = inv->Email;
      if (inv->OnboardingRequestID.empty()) {
        inv->OnboardingRequestID = id;
        TAVREL_TRY(store.WriteInvitation(*inv));
      }
    } else {
      recipient = email;
      if (!req.ServerID.empty()) TAVREL_TRY(AdoptServerID(store.state(), req.ServerID));
    }
    if (existing) {
      const bool same =
          existing->Email == email && existing->InvitationTokenHash == token_hash && existing->ProposedRealmID == realm;
      if (!same) return base::Fail("onboarding request identifier belongs to another request");
      e = std::move(*existing);
      if (e.State != kEnrolmentAwaitingDelivery) return ResponseOf(e, req.OnboardingRequestID);
    } else {
      e = TAVREL_TRY(NewEnrolment(store, id));
      e.Email = email;
      e.InvitationTokenHash = token_hash;
      e.ProposedRealmID = realm;
    }
    TAVREL_TRY(store.Write(e));
  }

  // The code goes out without the lock held: a mail command may take its
  // time. A code whose delivery failed is replaced on the next try.
  std::string code = TAVREL_TRY(NewOneTimeCode());
  const std::string code_hash = OneTimeCodeHash(code);
  auto delivered = [&]() -> base::Status {
    {
      auto lock = TAVREL_TRY(store.state().Lock());
      auto current = TAVREL_TRY(store.Read(id));
      if (!current) return base::Fail("enrolment record vanished");
      e = std::move(*current);
      if (e.State != kEnrolmentAwaitingDelivery) return base::Ok();
      e.OneTimeCodeHash = code_hash;
      TAVREL_TRY(store.Write(e));
    }
    TAVREL_TRY(DeliverOneTimeCode(store.state(), settings, recipient, id, code));
    auto lock = TAVREL_TRY(store.state().Lock());
    auto current = TAVREL_TRY(store.Read(id));
    if (!current) return base::Fail("enrolment record vanished");
    e = std::move(*current);
    if (e.State == kEnrolmentAwaitingDelivery && e.OneTimeCodeHash == code_hash) {
      e.State = std::string(kEnrolmentAwaitingCode);
      TAVREL_TRY(store.Write(e));
    }
    return base::Ok();
  }();
  sshconv::Wipe(code);
  TAVREL_TRY(delivered);
  if (e.State == kEnrolmentAwaitingDelivery) return base::Fail("one-time code was not delivered");
  return ResponseOf(e, req.OnboardingRequestID);
}

int ServeOnboard(const EnrolmentStore& store, sshserver::Streams& io) {
  const auto refuse = [&](const std::string& message) {
    base::IgnoreError(io.WriteError("tavrel-server: " + message + "\n"), "the exit status already tells the refusal");
    return 1;
  };
  std::string line;
  std::array<char, 4096> buf;
  while (line.size() < kMaxRequestLine && line.find('\n') == std::string::npos) {
    auto n = io.Read(std::span<char>(buf.data(), std::min(buf.size(), kMaxRequestLine - line.size())));
    if (!n) return refuse(n.error().Message());
    if (*n == 0) break;
    line.append(buf.data(), *n);
  }
  if (const size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  auto req = onboarding::DecodeOnboardRequest(line);
  if (!req) return refuse(req.error().Message());
  auto resp = HandleOnboardRequest(store, *req);
  if (!resp) return refuse(resp.error().Message());
  if (auto st = io.Write(onboarding::EncodeOnboardResponse(*resp) + "\n"); !st) return 1;
  return 0;
}

base::Result<std::string> IssueInvitation(const EnrolmentStore& store, std::string_view server_id,
                                          std::string_view address, std::string_view email) {
  const deploy::NormalizedAddress addr = TAVREL_TRY(deploy::NormalizeServerAddress(address));
  std::string canonical_email;
  if (!email.empty()) canonical_email = TAVREL_TRY(onboarding::CanonicalEmail(email));
  const std::string host_key = TAVREL_TRY(store.state().HostPublicKey());
  onboarding::Invitation inv{.Schema = std::string(onboarding::kInvitationSchema),
                             .Token = "",
                             .ServerID = std::string(server_id),
                             .ServerAddress = std::string(base::TrimSpace(address)),
                             .KnownHost = TAVREL_TRY(KnownHostsLine(addr.host, addr.port, host_key))};
  std::string raw(32, '\0');
  TAVREL_TRY(sshconv::SecureRandom(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size())));
  inv.Token = base::json::Base64UrlEncode(raw);
  sshconv::Wipe(raw);
  auto issued = [&]() -> base::Result<std::string> {
    TAVREL_TRY(inv.Validate());
    auto lock = TAVREL_TRY(store.state().Lock());
    TAVREL_TRY(store.WriteInvitation({.TokenHash = base::Sha256Hex(inv.Token),
                                      .ServerID = inv.ServerID,
                                      .ServerAddress = inv.ServerAddress,
                                      .Email = canonical_email,
                                      .OnboardingRequestID = ""}));
    return onboarding::EncodeInvitation(inv);
  }();
  sshconv::Wipe(inv.Token);
  return issued;
}

}  // namespace tavrel::server
