#include "pkg/deploy/helper.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::deploy {
namespace {

constexpr std::string_view kDefaultListenAddr = "127.0.0.1:0";

// The type name a wire encoding starts with (a 32-bit length, then the
// name), or nothing when the encoding is too short to hold one.
std::optional<std::string_view> BlobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (n > blob.size() - 4) return std::nullopt;
  return blob.substr(4, n);
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback address in its mapped IPv6 form.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

struct ListenAddress {
  std::string host;
  int port = 0;
};

base::Result<ListenAddress> SplitListenAddress(std::string_view address) {
  sshconv::HostPort hp;
  if (!sshconv::SplitHostPort(address, hp)) {
    return base::Fail(base::Errorf("address %s: missing port in address", address));
  }
  int port = -1;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || ec != std::errc() || end != hp.port.data() + hp.port.size() || port < 0 || port > 65535) {
    return base::Fail(base::Errorf("address %s: invalid port", address));
  }
  return ListenAddress{hp.host, port};
}

}  // namespace

bool keysEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto ta = BlobType(a), tb = BlobType(b);
  return ta && tb && *ta == *tb && a == b;
}

base::Result<std::unique_ptr<Helper>> StartHelper(const base::Context& ctx, HelperConfig config) {
  if (!config.OperationID.empty()) {
    auto op = base::Uuid::Parse(config.OperationID);
    if (!op) return base::Fail(base::Errorf("operation_id must be UUID: %w", op.error()));
  }
  config.ClientID = std::string(base::TrimSpace(config.ClientID));
  if (config.OperationID.empty() != config.ClientID.empty()) {
    return base::Fail("deploy helper operation_id and client_id must be both bound or both empty");
  }
  if (config.WorkerKey.empty()) return base::Fail("deploy helper requires pinned worker public key");
  if (!config.Identity) return base::Fail("deploy helper requires identity generator");
  if (config.ListenAddr.empty()) config.ListenAddr = std::string(kDefaultListenAddr);
  auto listen = SplitListenAddress(config.ListenAddr);
  if (!listen) return base::Fail(base::Errorf("deploy helper listen address: %w", listen.error()));
  if (!IsLoopbackLiteral(listen->host)) return base::Fail("deploy helper may listen only on an IP loopback address");

  std::unique_ptr<Helper> h(new Helper());
  if (config.HostSigner.empty()) {
    h->generated_ = TAVREL_TRY(sshconv::Ed25519Key::Generate());
  }
  const sshconv::Ed25519Key& host_key = config.HostSigner.empty() ? h->generated_ : config.HostSigner;
  std::string pem = TAVREL_TRY(host_key.EncodeOpenSSH("tavrel-helper"));
  h->endpoint_.HostPublicKey = host_key.AuthorizedKey();
  h->endpoint_.HostFingerprint = host_key.Fingerprint();
  h->config_ = std::move(config);
  h->bound_operation_ = h->config_.OperationID;
  h->bound_client_ = h->config_.ClientID;

  sshserver::Options opts;
  opts.listen_host = listen->host;
  opts.port = listen->port;
  opts.host_key_pem = pem;
  sshconv::Wipe(pem);
  const std::string worker_key = h->config_.WorkerKey;
  opts.accept_key = [worker_key](const std::string& account, const std::string& public_key) {
    if (account != kHelperLogin) return false;
    auto entry = sshconv::ParseAuthorizedKey(public_key);
    return entry && keysEqual(entry->blob, worker_key);
  };
  opts.accept_exec = [](const sshserver::Peer&, std::string_view command) {
    return command.size() <= kMaxHelperCommandBytes && command == kHelperCommand;
  };
  opts.max_auth_attempts = 1;
  Helper* self = h.get();
  opts.exec = [self](const base::Context& session_ctx, const sshserver::ExecRequest&, sshserver::Streams& io) {
    return self->execute(session_ctx, io);
  };
  auto server = sshserver::Server::Start(std::move(opts));
  sshconv::Wipe(opts.host_key_pem);
  if (!server) return base::Fail(server.error());
  h->server_ = std::move(*server);
  h->endpoint_.Address = sshconv::DialAddress(listen->host, h->server_->port());

  // The owner's context bounds the endpoint's life: its end closes the
  // endpoint without any call by the owner.
  h->watcher_ = std::thread([self, ctx] {
    auto fired = base::Wait(ctx, {&self->done_});
    if (!fired) self->Close();
  });
  return h;
}

Helper::~Helper() {
  Close();
  if (watcher_.joinable()) watcher_.join();
}

void Helper::Close() {
  std::call_once(close_once_, [this] {
    if (server_) server_->Stop();
    generated_ = sshconv::Ed25519Key();
    done_.Fire();
  });
}

bool Helper::bindRequest(const std::string& operation_id, const std::string& client_id) {
  std::lock_guard lock(bind_mu_);
  if (bound_operation_.empty() && bound_client_.empty()) {
    bound_operation_ = operation_id;
    bound_client_ = client_id;
  }
  return bound_operation_ == operation_id && bound_client_ == client_id;
}

int Helper::execute(const base::Context& ctx, sshserver::Streams& io) {
  HelperResponse resp;
  resp.Schema = std::string(kHelperSchema);
  auto respond = [&](bool failed) {
    if (!io.Write(EncodeHelperResponse(resp))) return 1;
    return failed ? 1 : 0;
  };
  auto refuse = [&](const base::Error& err) {
    resp.Status = std::string(kHelperStatusError);
    resp.Error = err.Message();
    return respond(true);
  };

  // The worker closes its side after the object; at most the cap is read,
  // so a longer input ends in a decoding error.
  std::string input;
  char buf[16384];
  while (input.size() < kMaxHelperRequestBytes) {
    size_t want = std::min(sizeof buf, kMaxHelperRequestBytes - input.size());
    auto n = io.Read(std::span<char>(buf, want));
    if (!n) return 1;  // the connection is gone: nobody to answer
    if (*n == 0) break;
    input.append(buf, *n);
  }
  auto req = DecodeHelperRequest(input);
  if (!req) return refuse(req.error());
  if (auto st = ValidateHelperRequest(*req, config_.OperationID, config_.ClientID); !st) return refuse(st.error());

  resp.OperationID = req->OperationID;
  resp.RequestID = req->RequestID;
  if (!bindRequest(req->OperationID, req->ClientID)) {
    return refuse(base::Error::New("helper is already bound to another deployment"));
  }
  if (req->Action == kActionGenerateIdentity) {
    auto identity = config_.Identity->GenerateInstallationIdentity(req->OperationID, req->ClientID);
    if (!identity) return refuse(identity.error());
    resp.Status = std::string(kHelperStatusOK);
    resp.HasIdentity = true;
    resp.PublicKey = identity->PublicKey;
    resp.Fingerprint = identity->Fingerprint;
    return respond(false);
  }
  if (!config_.Access) return refuse(base::Error::New("service access prover is unavailable"));
  if (auto st = config_.Access->ProveServiceAccess(ctx, req->OperationID, req->ClientID); !st) {
    return refuse(st.error());
  }
  resp.Status = std::string(kHelperStatusOK);
  return respond(false);
}

}  // namespace tavrel::deploy
