/*
 * Finishes an enrolment over an SSH tunnel session. A login proves itself by answering a nonce
 * question; ServeTunnel then reads one session record, binds it to the enrolment under the state's
 * lock, and drives a Worker that sends requests to the client's deploy endpoint through the
 * forwarded port. The stored enrolment is the meeting point: ServeTunnel writes ProofKey and lets
 * the lock go, RecordProof sets ProofSeen while the second request runs, and ServeTunnel reads it
 * back before it registers the client, creates its repository and marks the enrolment active.
 */
#include "cmd/tavrel-server/tunnel.hpp"

#include "cmd/tavrel-server/client_view.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "cmd/tavrel-server/server_util.hpp"
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/deploy/helper_protocol.hpp"
#include "pkg/deploy/tunnel_session.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuestionLead = "(tavrel-server: one-time code or reconnect answer) ";
constexpr size_t kMaxAnswer = 1024;
constexpr size_t kMaxSessionRecord = 16 << 10;
constexpr size_t kMaxHelperReply = 64 << 10;

// Reads to the end of input. The cap is checked after each chunk, so the text grows past it by at
// most one 4096-byte buffer before it is refused; input of exactly cap bytes is accepted.
base::Result<std::string> ReadAll(sshserver::Streams& io, size_t cap) {
  std::string in;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = TAVREL_TRY(io.Read(buf));
    if (n == 0) return in;
    in.append(buf.data(), n);
    if (in.size() > cap) return base::Fail("tunnel session record is too large");
  }
}

// Binds the session to the enrolment under the lock: a code is spent and
// binds the deploy request and reconnect key; a reconnect answer must come
// with the bound ones.
base::Result<Enrolment> BindSession(const EnrolmentStore& store, const TunnelLogin& login,
                                    const deploy::TunnelSession& session) {
  // Both values are parsed before the lock is taken, so malformed input fails without touching the
  // enrolment. The key is stored and compared in the form AuthorizedKeyOf rebuilds, not as the
  // client wrote it.
  const std::string deploy_id = TAVREL_TRY(control::v1::CanonicalUUID("deploy_request_id", session.DeployRequestID));
  const std::string reconnect_key =
      sshconv::AuthorizedKeyOf(TAVREL_TRY(sshconv::ParseBareEd25519(session.ReconnectPublicKey)));
  auto lock = TAVREL_TRY(store.state().Lock());
  auto found = TAVREL_TRY(store.Read(login.OnboardingRequestID));
  if (!found) return base::Fail("enrolment is unknown");
  Enrolment e = std::move(*found);
  if (!login.CodeHash.empty()) {
    // CheckTunnelAnswer matched the code without the lock, so state and hash are checked again
    // here: of two sessions that logged in with one code, the second finds the hash cleared and
    // fails.
    if (e.State != kEnrolmentAwaitingCode || e.OneTimeCodeHash != login.CodeHash)
      return base::Fail("one-time code was already used");
    e.OneTimeCodeHash.clear();
    e.DeployRequestID = deploy_id;
    e.ReconnectPublicKey = reconnect_key;
    e.State = std::string(kEnrolmentDeploying);
  } else if (e.DeployRequestID != deploy_id || e.ReconnectPublicKey != reconnect_key) {
    return base::Fail("tunnel session does not match the enrolment");
  }
  // A proof from an earlier run must not count for this one. ServeTunnel sets ProofKey again once
  // the endpoint has reported its key.
  e.ProofKey.clear();
  e.ProofSeen = false;
  TAVREL_TRY(store.Write(e));
  return e;
}

// Talks to the deploy endpoint of one enrolment. Prepare must succeed before Ask, which hands
// identity_ and known_hosts_ to the handshake. The enrolment is held by reference and must outlive
// the worker.
class Worker {
 public:
  Worker(const base::Context& ctx, const Enrolment& e, const WorkerTimeouts& timeouts)
      : ctx_(ctx), e_(e), timeouts_(timeouts) {}

  base::Status Prepare(const EnrolmentStore& store, const deploy::TunnelSession& session) {
    std::string pem = TAVREL_TRY(base::ReadFileLimited(store.WorkerKeyFile(e_.OnboardingRequestID), 64 << 10));
    auto key = sshconv::Ed25519Key::ParseOpenSSH(pem);
    // Wiped before the parse result is looked at, so the private key text does not stay behind on
    // the failing path either.
    sshconv::Wipe(pem);
    if (!key) return base::Fail(base::Errorf("worker key: %w", key.error()));
    identity_ = TAVREL_TRY(key->ToIdentity());
    const std::string pinned =
        sshconv::AuthorizedKeyOf(TAVREL_TRY(sshconv::ParseBareEd25519(session.HelperHostPublicKey)));
    // The pin is a one-line known-hosts text. Its host and port must be the ones Ask dials, or the
    // endpoint's key would not be found under that name.
    known_hosts_ = TAVREL_TRY(sshconv::KnownHosts::Parse(
        sshconv::KnownHostsName("127.0.0.1", e_.AssignedReversePort) + " " + pinned + "\n", "deploy endpoint pin"));
    return base::Ok();
  }

  // One deploy request and its answer; an answer with status "error" fails
  // with the endpoint's text.
  base::Result<deploy::HelperResponse> Ask(std::string_view action) {
    const deploy::HelperRequest req{.Schema = std::string(deploy::kHelperSchema),
                                    .OperationID = e_.OperationID,
                                    .RequestID = base::Uuid::NewRandom().String(),
                                    .ClientID = e_.ClientID,
                                    .Action = std::string(action)};
    // This limit spans the whole conversation, connecting included: with the defaults, a connect
    // that takes 25 of its 30 seconds leaves 35 of the 60 for the rest.
    auto [ctx, cancel] = base::Context::WithTimeout(ctx_, timeouts_.request);
    sshconv::ConversationSpec spec{
        .host = "127.0.0.1",
        .port = e_.AssignedReversePort,
        .connect_timeout = timeouts_.connect,
        .handshake = {.user = std::string(deploy::kHelperLogin), .known_hosts = &known_hosts_, .identity = &identity_},
        .command = std::string(deploy::kHelperCommand),
        .input = deploy::EncodeHelperRequest(req),
        .stdout_cap = kMaxHelperReply};
    auto reply = sshconv::Converse(ctx, spec);
    cancel();
    if (!reply) return base::Fail(base::Errorf("%s: deploy endpoint: %w", action, reply.error()));
    auto resp = deploy::DecodeHelperResponse(reply->out);
    if (!resp) return base::Fail(base::Errorf("%s: deploy endpoint answer: %w", action, resp.error()));
    // The answer's own status is looked at before the exit status, so the caller gets the
    // endpoint's text rather than a bare exit code.
    if (resp->Status != "ok") return base::Fail(base::Errorf("%s: deploy endpoint: %s", action, resp->Error));
    // RequestID is random for each call, so an answer that belongs to an earlier request of the
    // same operation is refused too.
    if (resp->OperationID != req.OperationID || resp->RequestID != req.RequestID)
      return base::Fail(base::Errorf("%s: deploy endpoint answered another request", action));
    // An "ok" in the answer is not enough; the helper command must also have ended well.
    if (auto st = sshconv::ExitError(*reply); !st)
      return base::Fail(base::Errorf("%s: deploy endpoint: %w", action, st.error()));
    return resp;
  }

 private:
  base::Context ctx_;
  const Enrolment& e_;
  WorkerTimeouts timeouts_;
  sshconv::Identity identity_;
  sshconv::KnownHosts known_hosts_;
};

// Registers the client of an enrolment with its proven key; registering it
// again with the same key is nothing.
base::Status RegisterClient(const State& state, const Enrolment& e, const std::string& key) {
  // Gives true when the client is active with this key and false when it has no record. Another
  // key or a deactivated client is an error, so a resumed enrolment can neither swap the key nor
  // revive the client.
  const auto same = [&]() -> base::Result<bool> {
    const Registry reg = TAVREL_TRY(state.ReadRegistry());
    const ClientRecord* c = reg.FindClient(e.ClientID);
    if (!c) return false;
    if (c->PublicKey != key) return base::Fail(base::Errorf("client %s is registered with another key", e.ClientID));
    if (c->State != kClientActive) return base::Fail(base::Errorf("client %s was deactivated", e.ClientID));
    return true;
  };
  if (TAVREL_TRY(same())) return base::Ok();
  // An invitation names the realm the client joins; an e-mail enrolment
  // makes a realm of its own.
  if (auto st = state.AddClient(e.ClientID, key, e.ProposedRealmID); !st) {
    // Another session of the same enrolment may have registered it first.
    if (TAVREL_TRY(same())) return base::Ok();
    return st;
  }
  return base::Ok();
}

}  // namespace

// The caller has to keep the nonce beside the text: CheckTunnelAnswer needs the same 32 bytes to
// verify a signed answer.
base::Result<TunnelQuestion> NewTunnelQuestion() {
  TunnelQuestion q;
  q.nonce.assign(32, '\0');
  TAVREL_TRY(sshconv::SecureRandom(std::span(reinterpret_cast<unsigned char*>(q.nonce.data()), q.nonce.size())));
  q.text = onboarding::ReconnectChallenge(q.nonce, kQuestionLead);
  return q;
}

// A wrong or malformed answer gives an empty optional; an error means that the enrolments could
// not be listed. Nothing is written here, so the code is still unspent after the login.
base::Result<std::optional<TunnelLogin>> CheckTunnelAnswer(const EnrolmentStore& store, std::string_view nonce,
                                                           std::string_view answer) {
  if (answer.empty() || answer.size() > kMaxAnswer) return std::optional<TunnelLogin>();
  const std::vector<Enrolment> all = TAVREL_TRY(store.List());
  // The prefix alone settles the kind: an answer that starts with it is judged as a reconnect
  // answer and does not fall through to the code comparison.
  if (answer.starts_with("TAVREL-R1.")) {
    auto resp = onboarding::DecodeReconnectResponse(answer);
    if (!resp) return std::optional<TunnelLogin>();
    auto id = control::v1::CanonicalUUID("deploy_request_id", resp->DeployRequestID);
    if (!id) return std::optional<TunnelLogin>();
    for (const Enrolment& e : all) {
      if (e.DeployRequestID != *id || e.ReconnectPublicKey.empty()) continue;
      auto blob = sshconv::ParseBareEd25519(e.ReconnectPublicKey);
      if (!blob) continue;
      // The signed message is built from this connection's nonce, so a signature recorded on
      // another connection does not verify.
      if (sshconv::VerifyEd25519(*blob, onboarding::ReconnectMessage(nonce, resp->DeployRequestID),
                                 resp->SignatureBlob)) {
        // The empty CodeHash sends BindSession into the branch that demands the deploy request and
        // reconnect key already bound.
        return std::optional<TunnelLogin>(TunnelLogin{e.OnboardingRequestID, ""});
      }
    }
    return std::optional<TunnelLogin>();
  }
  // The hash travels in the login, so BindSession can compare it again under the lock before it
  // spends the code.
  const std::string hash = OneTimeCodeHash(answer);
  for (const Enrolment& e : all) {
    if (e.State == kEnrolmentAwaitingCode && !e.OneTimeCodeHash.empty() && e.OneTimeCodeHash == hash)
      return std::optional<TunnelLogin>(TunnelLogin{e.OnboardingRequestID, hash});
  }
  return std::optional<TunnelLogin>();
}

// The enrolment is read afresh; one that has vanished since the login gives port 0, not an error.
base::Result<int> ForwardPortOf(const EnrolmentStore& store, const TunnelLogin& login) {
  auto e = TAVREL_TRY(store.Read(login.OnboardingRequestID));
  return e ? e->AssignedReversePort : 0;
}

int ServeTunnel(const base::Context& ctx, const EnrolmentStore& store, const TunnelLogin& login, sshserver::Streams& io,
                const WorkerTimeouts& timeouts, std::string_view local_address,
                const std::shared_ptr<base::Clock>& clock) {
  // The record has no length or end mark here, so the client must close its input before anything
  // is bound.
  auto input = ReadAll(io, kMaxSessionRecord);
  if (!input) return detail::Refuse(io, input.error().Message());
  auto session = deploy::DecodeTunnelSession(*input);
  if (!session) return detail::Refuse(io, session.error().Message());
  auto bound = BindSession(store, login, *session);
  if (!bound) return detail::Refuse(io, bound.error().Message());
  const Enrolment& e = *bound;

  // The lambda lets any step leave early with its error, and all of them end in the one refusal
  // below.
  auto done = [&]() -> base::Status {
    Worker worker(ctx, e, timeouts);
    TAVREL_TRY(worker.Prepare(store, *session));
    const deploy::HelperResponse made = TAVREL_TRY(worker.Ask(deploy::kActionGenerateIdentity));
    if (!made.HasIdentity) return base::Fail("generate_identity: deploy endpoint reported no identity");
    const std::string key = TAVREL_TRY_WRAP(NormalizeEd25519Key(made.PublicKey), "generate_identity");
    {
      // A key belongs to one client. The check comes before the proof key is stored, and the
      // client's own key passes it, so a resume can go on.
      const Registry reg = TAVREL_TRY(store.state().ReadRegistry());
      if (const ClientRecord* other = reg.FindClientByKey(key); other && other->ClientID != e.ClientID)
        return base::Fail(base::Errorf("installation key is already registered for client %s", other->ClientID));
      // Held only to the end of this block. RecordProof takes the same lock while the next request
      // runs, so keeping it would hold up the very proof that request waits for.
      auto lock = TAVREL_TRY(store.state().Lock());
      // Read again under the lock, since e is a copy from before the request and writing it back
      // could undo changes made meanwhile.
      auto current = TAVREL_TRY(store.Read(e.OnboardingRequestID));
      if (!current) return base::Fail("enrolment is unknown");
      current->ProofKey = key;
      current->ProofSeen = false;
      TAVREL_TRY(store.Write(*current));
    }
    TAVREL_TRY(worker.Ask(deploy::kActionProveServiceAccess));
    // The endpoint's "ok" is only its word. What counts is that this server recorded a login, and
    // for the key reported in this run.
    auto proven = TAVREL_TRY(store.Read(e.OnboardingRequestID));
    if (!proven || !proven->ProofSeen || proven->ProofKey != key)
      return base::Fail("prove_service_access: the installation key did not log in for its proof");
    // Client and repository come first, because the view published below goes into that
    // repository.
    TAVREL_TRY(RegisterClient(store.state(), *proven, key));
    TAVREL_TRY(EnsureServiceRepository(store.state(), *proven));
    auto lock = TAVREL_TRY(store.state().Lock());
    auto current = TAVREL_TRY(store.Read(e.OnboardingRequestID));
    if (!current) return base::Fail("enrolment is unknown");
    // The view is there before the enrolment reports success, so the
    // client's first checkout of its service folder finds it.
    const base::WallTime now = (clock ? clock : base::Clock::Real())->WallNow();
    TAVREL_TRY(store.state().NoteClientAddress(current->ClientID, local_address, now));
    TAVREL_TRY(PublishClientView(store.state(), current->ClientID, now));
    current->State = std::string(kEnrolmentActive);
    // Cleared in the same write that sets the state, so EnrolmentAwaitingProof no longer finds
    // this key until a resume stores it anew.
    current->ProofKey.clear();
    current->ProofSeen = false;
    return store.Write(*current);
  }();
  if (!done) return detail::Refuse(io, done.error().Message());
  return 0;
}

base::Result<std::optional<Enrolment>> EnrolmentAwaitingProof(const EnrolmentStore& store,
                                                              std::string_view public_key) {
  // ProofKey was stored through the same normalisation, so the two compare as plain strings. A key
  // that cannot be normalised matches nothing and is no error.
  auto key = NormalizeEd25519Key(public_key);
  if (!key) return std::optional<Enrolment>();
  for (Enrolment& e : TAVREL_TRY(store.List())) {
    // A resume proves the key again after the enrolment became active.
    const bool bound = e.State == kEnrolmentDeploying || e.State == kEnrolmentActive;
    if (bound && !e.ProofKey.empty() && e.ProofKey == *key) return std::optional<Enrolment>(std::move(e));
  }
  return std::optional<Enrolment>();
}

base::Status RecordProof(const EnrolmentStore& store, std::string_view public_key) {
  auto lock = TAVREL_TRY(store.state().Lock());
  // The search runs inside the lock, so the enrolment that is changed and written back is the
  // current one.
  auto e = TAVREL_TRY(EnrolmentAwaitingProof(store, public_key));
  if (!e) return base::Fail("no enrolment awaits a proof of this key");
  e->ProofSeen = true;
  return store.Write(*e);
}

base::Status EnsureServiceRepository(const State& state, const Enrolment& e) {
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("client_id", e.ClientID));
  const fs::path root = state.service_repositories_root();
  const fs::path target = root / id;
  std::error_code ec;
  // symlink_status does not follow links, so anything under the target name, even a dangling link,
  // counts as present and is left alone.
  if (fs::exists(fs::symlink_status(target, ec))) return base::Ok();
  // A format file marks the root as a Subversion repository itself, and client repositories must
  // not be made inside one.
  if (fs::exists(root / "format", ec))
    return base::Fail(base::Errorf("repository %q already exists", root.filename().string()));
  TAVREL_TRY(base::MakeDirs(root, 0700));
  // Made aside and renamed in, so svnserve never serves half a repository.
  const fs::path scratch = root / (".create-" + TAVREL_TRY(base::RandomHex()));
  auto made = [&]() -> base::Status {
    TAVREL_TRY(base::MakeDirs(scratch, 0700));
    const fs::path repo = scratch / "repo";
    TAVREL_TRY(RunTool({"svnadmin", "create", repo.string()}));
    // Only this client reads or writes its service repository.
    TAVREL_TRY(base::WriteFileAtomic(repo / "conf" / "svnserve.conf",
                                     "[general]\nanon-access = none\nauth-access = write\nauthz-db = authz\n",
                                     {.mode = 0600}));
    TAVREL_TRY(base::WriteFileAtomic(repo / "conf" / "authz", "[/]\n" + id + " = rw\n", {.mode = 0600}));
    // POSIX rename does not replace a directory that has entries, so a repository that appeared
    // meanwhile is kept and shows up here as a failure.
    if (::rename(repo.c_str(), target.c_str()) != 0) {
      // Saved at once, because the file system call below may change errno.
      const int err = errno;
      // Another session of the same enrolment made it first.
      if (fs::exists(target / "format", ec)) return base::Ok();
      return base::Fail(base::ErrnoError("rename", target.string(), err));
    }
    // Syncing the parent directory makes the new name last through a crash.
    return base::SyncDir(root);
  }();
  // Runs after success and failure alike. A creation error is reported first, and a failed
  // clean-up only when the creation went well.
  const auto cleaned = detail::RemoveAll(scratch);
  TAVREL_TRY(made);
  return cleaned;
}

}  // namespace tavrel::server
