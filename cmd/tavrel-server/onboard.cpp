#include "cmd/tavrel-server/onboard.hpp"

#include <array>

#include "cmd/tavrel-server/cli.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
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
// key that is not there (a key without its record is swept away).
base::Result<Enrolment> NewEnrolment(const EnrolmentStore& store, const std::string& request_id,
                                     const std::vector<Enrolment>& others) {
  Enrolment e;
  e.OnboardingRequestID = request_id;
  e.State = std::string(kEnrolmentAwaitingDelivery);
  e.OperationID = base::Uuid::NewRandom().String();
  e.ClientID = base::Uuid::NewRandom().String();
  e.AssignedReversePort = TAVREL_TRY(PickReversePort(others));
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

// Room for one more e-mail enrolment of source among those that remain.
base::Status CheckPendingRoom(const std::vector<Enrolment>& all, std::string_view source, const OnboardLimits& limits) {
  int64_t pending = 0;
  int64_t mine = 0;
  for (const Enrolment& e : all) {
    if (!e.Pending() || !e.InvitationTokenHash.empty()) continue;
    ++pending;
    if (e.Source == source) ++mine;
  }
  if (mine >= limits.SourcePending)
    return base::Fail("too many enrolments from this address wait for their one-time code; try again later");
  if (pending >= limits.Pending) return base::Fail("too many enrolments wait for their one-time code; try again later");
  return base::Ok();
}

// What a request asks for, its identifiers in canonical form.
struct AskedFor {
  std::string id;
  bool invitation = false;
  std::string email;
  std::string token_hash;
  std::string realm;
};

base::Result<AskedFor> AskedForOf(const onboarding::OnboardRequest& req) {
  AskedFor a;
  a.id = TAVREL_TRY(control::v1::CanonicalUUID("onboarding_request_id", req.OnboardingRequestID));
  a.invitation = req.Schema == onboarding::kInvitationRequestSchema;
  if (a.invitation) {
    a.token_hash = base::Sha256Hex(req.InvitationToken);
    a.realm = TAVREL_TRY(control::v1::CanonicalUUID("proposed_realm_id", req.ProposedRealmID));
  } else {
    a.email = TAVREL_TRY(onboarding::CanonicalEmail(req.Email));
  }
  return a;
}

// The enrolment a request stands for, and where its code goes.
struct Taken {
  Enrolment e;
  std::string recipient;
};

// Under the lock: sweeps, checks the request against the invitation or
// the server's name, and finds or makes its enrolment.
base::Result<Taken> TakeRequest(const EnrolmentStore& store, const onboarding::OnboardRequest& req, const AskedFor& a,
                                const Settings& settings, const OnboardCaller& caller) {
  auto lock = TAVREL_TRY(store.state().Lock());
  const std::vector<Enrolment> remaining = TAVREL_TRY(SweepEnrolments(store, settings, *caller.clock));
  std::optional<Enrolment> existing;
  for (const Enrolment& e : remaining)
    if (e.OnboardingRequestID == a.id) existing = e;
  Taken t;
  if (a.invitation) {
    auto inv = TAVREL_TRY(store.ReadInvitation(a.token_hash));
    if (!inv) return base::Fail("invitation is not valid for this server");
    if (!inv->OnboardingRequestID.empty() && inv->OnboardingRequestID != a.id)
      return base::Fail("invitation was already used");
    t.recipient = inv->Email;
    if (inv->OnboardingRequestID.empty()) {
      inv->OnboardingRequestID = a.id;
      TAVREL_TRY(store.WriteInvitation(*inv));
    }
  } else {
    t.recipient = a.email;
    if (!existing) TAVREL_TRY(CheckPendingRoom(remaining, caller.source, settings.Onboard));
    if (!req.ServerID.empty()) TAVREL_TRY(AdoptServerID(store.state(), req.ServerID));
  }
  if (existing) {
    const bool same = existing->Email == a.email && existing->InvitationTokenHash == a.token_hash &&
                      existing->ProposedRealmID == a.realm;
    if (!same) return base::Fail("onboarding request identifier belongs to another request");
    t.e = std::move(*existing);
    if (t.e.State != kEnrolmentAwaitingDelivery) return t;
  } else {
    t.e = TAVREL_TRY(NewEnrolment(store, a.id, remaining));
    t.e.Email = a.email;
    t.e.InvitationTokenHash = a.token_hash;
    t.e.ProposedRealmID = a.realm;
    t.e.Source = caller.source;
    t.e.CreatedAt = base::FormatRFC3339Nano(OnboardWallNow(settings, *caller.clock));
  }
  TAVREL_TRY(store.Write(t.e));
  return t;
}

// Sends a new code for an enrolment awaiting its delivery and records it as
// out. The code goes out without the lock held: a mail command may take its
// time. A code whose delivery failed is replaced on the next try. Answers
// the enrolment as it stands afterwards.
base::Result<Enrolment> DeliverCode(const EnrolmentStore& store, const Settings& settings, const std::string& id,
                                    const std::string& recipient) {
  std::string code = TAVREL_TRY(NewOneTimeCode());
  const std::string code_hash = OneTimeCodeHash(code);
  Enrolment e;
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
  return e;
}

}  // namespace

base::Clock::TimePoint OnboardNow(const Settings& settings, base::Clock& clock) {
  return clock.Now() + std::chrono::seconds(settings.OnboardClockOffsetSeconds);
}

base::WallTime OnboardWallNow(const Settings& settings, base::Clock& clock) {
  return clock.WallNow() + std::chrono::seconds(settings.OnboardClockOffsetSeconds);
}

base::Result<std::vector<Enrolment>> SweepEnrolments(const EnrolmentStore& store, const Settings& settings,
                                                     base::Clock& clock) {
  return store.Sweep(OnboardWallNow(settings, clock), settings.Onboard.Lifetime);
}

base::Result<onboarding::OnboardResponse> HandleOnboardRequest(const EnrolmentStore& store,
                                                               const onboarding::OnboardRequest& req,
                                                               const OnboardCaller& caller) {
  const AskedFor asked = TAVREL_TRY(AskedForOf(req));
  const Settings settings = TAVREL_TRY(store.state().ReadSettings());
  Taken taken = TAVREL_TRY(TakeRequest(store, req, asked, settings, caller));
  if (taken.e.State != kEnrolmentAwaitingDelivery) return ResponseOf(taken.e, req.OnboardingRequestID);
  const Enrolment e = TAVREL_TRY(DeliverCode(store, settings, asked.id, taken.recipient));
  if (e.State == kEnrolmentAwaitingDelivery) return base::Fail("one-time code was not delivered");
  return ResponseOf(e, req.OnboardingRequestID);
}

int ServeOnboard(const EnrolmentStore& store, sshserver::Streams& io, const OnboardCaller& caller,
                 OnboardRateLimiter& limiter) {
  const auto refuse = [&](const std::string& message) { return detail::Refuse(io, message); };
  // Judged before anything of the request is read, so that a refused one
  // costs no more than its login.
  auto settings = store.state().ReadSettings();
  if (!settings) return refuse(settings.error().Message());
  if (auto admitted = limiter.Admit(caller.source, OnboardNow(*settings, *caller.clock), settings->Onboard); !admitted)
    return refuse(admitted.error().Message());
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
  auto resp = HandleOnboardRequest(store, *req, caller);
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
