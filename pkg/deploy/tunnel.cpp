#include "pkg/deploy/tunnel.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "internal/processoutput/processoutput.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/deploy/state_files.hpp"
#include "pkg/deploy/tunnel_session.hpp"
#include "pkg/onboarding/onboarding.hpp"
#include "pkg/sshlink/link.hpp"

namespace tavrel::deploy {
namespace detail {
namespace {

using std::chrono::milliseconds;

constexpr auto kHelperDialTimeout = std::chrono::seconds(30);
// How often the forward acceptor and the relays look at their stop flags.
constexpr milliseconds kPollSlice{100};
// A cancel-tcpip-forward the server does not answer must not hold the
// teardown: the connection is closed right after it anyway.
constexpr auto kCancelForwardLimit = std::chrono::seconds(5);

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::optional<int> PortNumber(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// One forwarded connection relayed to the deploy endpoint: two copies, and
// both sides closed as soon as either copy ends.
void Relay(const base::Context& ctx, std::unique_ptr<sshconv::Channel> forwarded, const tunnelEndpoints& eps) {
  auto dialled = sshconv::DialTCP(ctx, eps.helper_host, eps.helper_port, kHelperDialTimeout);
  if (!dialled) return;  // the forwarded channel closes when it is destroyed
  const int fd = dialled->get();

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> stop{false};
  auto done = [&] {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  };
  std::thread to_helper([&] {
    while (!stop.load()) {
      auto chunk = forwarded->Read(64 << 10, kPollSlice);
      if (!chunk) break;
      std::string_view out = chunk->out;
      bool failed = false;
      while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = true;
          break;
        }
        out.remove_prefix(static_cast<size_t>(n));
      }
      if (failed || chunk->eof) break;
    }
    done();
  });
  std::thread from_helper([&] {
    char buf[32 << 10];
    while (!stop.load()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        base::IgnoreError(forwarded->CloseInput(), "the relay ends either way");
        break;
      }
      if (n < 0 || !forwarded->Write(std::string_view(buf, static_cast<size_t>(n)), &stop)) break;
    }
    done();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
  }
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);
  to_helper.join();
  from_helper.join();
}

// The forward acceptor: every connection the server forwards is relayed on
// a task of its own; all of them are joined before it returns.
class Forwarder {
 public:
  Forwarder(const base::Context& ctx, sshconv::Connection& conn, tunnelEndpoints eps)
      : conn_(conn), eps_(std::move(eps)) {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(ctx);
  }
  ~Forwarder() { Join(); }

  // After the server agreed to forward.
  void Start() {
    listening_ = true;
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Stops accepting and tells the server the forward is over.
  void CloseListener() {
    if (stopped_.exchange(true) || !listening_ || conn_.IsClosed()) return;
    base::Timer limit = conn_.CloseAt(*ctx_.GetClock(), ctx_.GetClock()->Now() + kCancelForwardLimit);
    base::IgnoreError(conn_.CancelForward("127.0.0.1", eps_.remote_port), "the connection closes next");
    limit.Stop();
  }
  // After the connection was closed: every relay has ended on it.
  void Join() {
    stopped_.store(true);
    cancel_();
    if (acceptor_.joinable()) acceptor_.join();
    for (RelayTask& r : relays_) r.thread.join();
    relays_.clear();
  }

 private:
  void Accept() {
    while (!stopped_.load()) {
      auto ch = conn_.AcceptForward(kPollSlice);
      if (!ch) return;  // the connection is gone
      if (!*ch) continue;
      if (stopped_.load()) return;
      Reap();
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, done, forwarded = std::move(*ch)]() mutable {
        Relay(ctx_, std::move(forwarded), eps_);
        done->store(true);
      });
      relays_.push_back(RelayTask{std::move(t), std::move(done)});
    }
  }
  // Joins the relays that have ended, so a long tunnel keeps no finished
  // threads around.
  void Reap() {
    relays_.remove_if([](RelayTask& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
  }

  sshconv::Connection& conn_;
  const tunnelEndpoints eps_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  bool listening_ = false;
  std::thread acceptor_;
  struct RelayTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<RelayTask> relays_;  // the acceptor's, then Join's
};

}  // namespace

size_t boundedDiagnostic::Write(std::string_view bytes) {
  if (kept_.size() < limit_) kept_.append(bytes.substr(0, limit_ - kept_.size()));
  return bytes.size();
}

std::string boundedDiagnostic::String() const { return std::string(base::TrimSpace(processoutput::Text(kept_))); }

base::Result<tunnelEndpoints> resolveTunnel(const TunnelSpec& spec) {
  TAVREL_TRY(spec.ServerProfile.Validate());
  TunnelSession session{std::string(kTunnelSessionSchema), spec.DeployRequestID, spec.HelperEndpoint.HostPublicKey,
                        spec.ReconnectPublicKey};
  TAVREL_TRY(session.Validate());
  if (spec.RemotePort < 1 || spec.RemotePort > 65535) return base::Fail("bootstrap remote port is outside 1..65535");

  tunnelEndpoints eps;
  sshconv::HostPort helper;
  if (!sshconv::SplitHostPort(spec.HelperEndpoint.Address, helper)) {
    return base::Fail(base::Errorf("helper endpoint: %w",
                                   base::Errorf("address %s: missing port in address", spec.HelperEndpoint.Address)));
  }
  if (!IsLoopbackLiteral(helper.host)) return base::Fail("reverse tunnel destination must be loopback");
  auto helper_port = PortNumber(helper.port);
  if (!helper_port) return base::Fail("helper endpoint port is invalid");
  eps.helper = spec.HelperEndpoint.Address;
  eps.helper_host = helper.host;
  eps.helper_port = *helper_port;

  eps.knownHosts = CleanKnownHostsPath(spec.ServerProfile.KnownHostsPath);
  if (!base::IsAbsPath(eps.knownHosts)) return base::Fail("pinned known_hosts path must be absolute");

  NormalizedAddress server = TAVREL_TRY(NormalizeServerAddress(spec.ServerProfile.Address));
  eps.host = server.host;
  eps.port = std::to_string(server.port);
  eps.port_number = server.port;
  eps.server = JoinHostPort(eps.host, eps.port);
  eps.remote_port = spec.RemotePort;
  eps.remote = base::Sprintf("127.0.0.1:%d", spec.RemotePort);
  return eps;
}

sshconv::KbdResponder oneQuestion(tunnelAnswer answer) {
  struct State {
    std::mutex mu;
    bool answered = false;
  };
  auto state = std::make_shared<State>();
  return [state, answer = std::move(answer)](
             const std::vector<std::string>& questions) -> base::Result<std::vector<std::string>> {
    std::lock_guard lock(state->mu);
    if (questions.empty()) return std::vector<std::string>();
    if (questions.size() > 1 || state->answered) return base::Fail("Permission denied (keyboard-interactive).");
    state->answered = true;
    std::string text = TAVREL_TRY(answer(questions.front()));
    return std::vector<std::string>{std::move(text)};
  };
}

base::Error handshakeError(const tunnelEndpoints& endpoints, const base::Error& err) {
  if (const auto* hk = base::As<sshconv::HostKeyFailure>(err)) {
    switch (hk->problem) {
      case sshconv::HostKeyProblem::kUnknown:
        return base::Errorf(
            "No ED25519 host key is known for %s and you have requested strict checking. Host key verification "
            "failed: %w",
            endpoints.host, err);
      case sshconv::HostKeyProblem::kChanged:
      case sshconv::HostKeyProblem::kRevoked:
        return base::Errorf("REMOTE HOST IDENTIFICATION HAS CHANGED for %s. Host key verification failed: %w",
                            endpoints.host, err);
      default: break;
    }
  }
  if (err.Message().find("unable to authenticate") != std::string::npos) {
    return base::Errorf("%s: Permission denied (keyboard-interactive): %w", endpoints.host, err);
  }
  return err;
}

base::Error tunnelCommandError(std::string_view label, const base::Error& err, std::string_view diagnostic) {
  if (!diagnostic.empty()) return base::Errorf("%s: %w: %s", label, err, diagnostic);
  return base::Errorf("%s: %w", label, err);
}

base::Status runSSHTunnel(const base::Context& ctx, std::string_view label, const TunnelSpec& spec,
                          const tunnelAnswer& answer) {
  tunnelEndpoints eps = TAVREL_TRY(resolveTunnel(spec));
  std::string record =
      TAVREL_TRY(EncodeTunnelSession(TunnelSession{std::string(kTunnelSessionSchema), spec.DeployRequestID,
                                                   spec.HelperEndpoint.HostPublicKey, spec.ReconnectPublicKey}));
  auto pins = sshconv::KnownHosts::Load(eps.knownHosts);
  if (!pins) return base::Fail(base::Errorf("%s: pinned known_hosts: %w", label, pins.error()));

  sshconv::HandshakeOptions hs;
  hs.user = std::string(kTunnelAccount);
  hs.known_hosts = &*pins;
  hs.pinned_name = sshconv::KnownHostsName(eps.host, eps.port_number);
  hs.kbd_responder = oneQuestion(answer);

  auto dialled = sshconv::Connection::Dial(ctx, eps.host, eps.port_number, kTunnelDialTimeout);
  if (!dialled) {
    return base::Fail(tunnelCommandError(
        label, base::Errorf("ssh: connect to host %s port %s: %w", eps.host, eps.port, dialled.error()), ""));
  }
  std::unique_ptr<sshconv::Connection> conn = std::move(*dialled);
  {
    // The handshake has 30 seconds; the context may end it sooner.
    base::Timer deadline = conn->CloseAt(*ctx.GetClock(), ctx.GetClock()->Now() + kTunnelDialTimeout);
    base::Subscription watch = conn->CloseWhen(ctx.Done());
    if (auto st = conn->Handshake(hs); !st) {
      conn->Close();
      base::Error err = handshakeError(eps, st.error());
      if (ctx.IsDone()) err = base::Errorf("%w: %w", ctx.Err().error(), err);
      return base::Fail(tunnelCommandError(label, err, ""));
    }
    deadline.Stop();
  }

  std::unique_ptr<sshlink::Link> link =
      sshlink::Link::Watch(ctx, sshlink::TargetOf(*conn), kTunnelAliveInterval, kTunnelAliveMisses, eps.host);
  Forwarder forwarder(ctx, *conn, eps);
  std::unique_ptr<sshconv::Channel> channel;
  // Teardown in this order on every way out: the session channel, the
  // forward, the keep-alive link, the connection; then the relays, which
  // end with the connection, are joined before it is destroyed.
  auto teardown = [&] {
    channel.reset();
    forwarder.CloseListener();
    link->Stop();
    conn->Close();
    forwarder.Join();
    link.reset();
  };
  auto fail = [&](const base::Error& err, std::string_view diagnostic = {}) {
    base::Error result = tunnelCommandError(label, err, diagnostic);
    teardown();
    return base::Fail(result);
  };

  if (auto st = conn->ListenForward("127.0.0.1", eps.remote_port); !st) {
    return fail(base::Errorf("Error: remote port forwarding failed for listen port %d: %w", eps.remote_port,
                             link->Cause(st.error())));
  }
  forwarder.Start();

  auto opened = conn->OpenSession();
  if (!opened) return fail(link->Cause(opened.error()));
  channel = std::move(*opened);

  boundedDiagnostic diagnostic(kTunnelDiagnosticLimit);
  auto run = [&]() -> base::Result<std::optional<int>> {
    TAVREL_TRY(channel->Exec(kTunnelCommand));
    TAVREL_TRY(channel->Write(record));
    TAVREL_TRY(channel->CloseInput());
    while (true) {
      auto chunk = TAVREL_TRY(channel->Read(64 << 10, milliseconds(200)));
      diagnostic.Write(chunk.err);  // standard output is not read by anyone
      if (chunk.eof) break;
    }
    return channel->Exit();
  };
  auto status = run();
  if (status && *status == std::optional<int>(0)) {
    teardown();
    return base::Ok();
  }
  base::Error err = !status                ? status.error()
                    : !status->has_value() ? base::Error::New("remote command exited without exit status")
                                           : base::Errorf("exit status %d", **status);
  if (auto cause = link->RecordedCause()) err = *cause;
  return fail(err, diagnostic.String());
}

}  // namespace detail

base::Status RunActivationTunnel(const base::Context& ctx, const TunnelSpec& spec, std::string_view code) {
  if (code.empty() || code.size() > kMaxOneTimeCodeBytes || code.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("bootstrap OTP must contain 1..1024 bytes without newlines");
  }
  // A copy of our own, wiped on the way out whatever happens.
  struct Wiped {
    std::string bytes;
    ~Wiped() { sshconv::Wipe(bytes); }
  } otp{std::string(code)};
  return detail::runSSHTunnel(ctx, kBootstrapTunnelLabel, spec,
                              [&otp](std::string_view) -> base::Result<std::string> { return otp.bytes; });
}

base::Status RunReconnectTunnel(const base::Context& ctx, const TunnelSpec& spec,
                                const std::filesystem::path& key_path) {
  sshconv::Ed25519Key signer = TAVREL_TRY(LoadReconnectSigner(key_path));
  auto bound = sshconv::ParseAuthorizedKey(base::TrimSpace(spec.ReconnectPublicKey));
  if (!bound || bound->blob != signer.PublicBlob()) {
    return base::Fail("reconnect private key does not match tunnel binding");
  }
  const std::string deploy_request_id = spec.DeployRequestID;
  return detail::runSSHTunnel(ctx, kReconnectTunnelLabel, spec,
                              [&signer, &deploy_request_id](std::string_view question) {
                                return onboarding::EncodeReconnectResponse(question, deploy_request_id, &signer);
                              });
}

}  // namespace tavrel::deploy
