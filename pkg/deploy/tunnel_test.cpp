// The activation tunnel against a real loopback SSH server with the tunnel
// account: the one question, the remote forward relayed to a stand-in
// endpoint, the record on standard input, and the wording of every failure.
// (The full activation with the real deploy endpoint is tested with the
// activation session.)
#include "pkg/deploy/tunnel.hpp"
#include "pkg/deploy/test_keys.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/deploy/state_files.hpp"
#include "pkg/deploy/tunnel_session.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

constexpr char kTunnelDeployID[] = "3f2b8c1a-9d4e-4b6f-8a7c-1e2d3c4b5a69";
constexpr char kCode[] = "731-552";

using testkeys::NewKey;

// A listening loopback socket on an ephemeral port.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int port = 0;
  ::close(ListenLoopback(port));
  return port;
}

// A stand-in for the deploy endpoint: answers each line with "pong:" and
// the line, on every connection, until stopped.
class EchoEndpoint {
 public:
  EchoEndpoint() {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoEndpoint() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return base::Sprintf("127.0.0.1:%d", port_); }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.fetch_add(1);
      std::string line;
      char ch;
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        if (::recv(c, &ch, 1, 0) != 1) break;
        if (ch != '\n') {
          line += ch;
          continue;
        }
        std::string reply = "pong:" + line + "\n";
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        line.clear();
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// What the server's tunnel command does while it runs.
enum class Command {
  kPing,        // one round trip through the forward, then exit 0
  kFail,        // 20 KiB on standard error, exit 3
  kWait,        // waits for the connection to go
  kNoEndpoint,  // the forward's connection is closed by the client
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_key_ = NewKey();
    helper_key_ = NewKey();
    reconnect_ = NewKey();
    remote_port_ = FreePort();
    auto pem = host_key_.EncodeOpenSSH("tunnel test host");
    ASSERT_THAT(pem, IsOk());
    sshserver::Options o;
    o.host_key_pem = *pem;
    sshconv::Wipe(*pem);
    o.keyboard_interactive.question = [this](const std::string& account) -> std::optional<std::string> {
      questions_.fetch_add(1);
      if (account != kTunnelAccount) return std::nullopt;
      std::lock_guard lock(mu_);
      return question_;
    };
    o.keyboard_interactive.check_with_question = [this](const std::string&, const std::string& question,
                                                        const std::string& answer) {
      std::lock_guard lock(mu_);
      if (reconnect_check_) return reconnect_check_(question, answer);
      return answer == kCode;
    };
    o.allow_forward = [this](const sshserver::Peer& peer, std::string_view address, int port) {
      return allow_forward_.load() && peer.account == kTunnelAccount && address == "127.0.0.1" && port == remote_port_;
    };
    o.exec = [this](const base::Context& ctx, const sshserver::ExecRequest& r, sshserver::Streams& io) {
      return RunCommand(ctx, r, io);
    };
    auto s = sshserver::Server::Start(std::move(o));
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    known_hosts_ = dir_ / "known_hosts";
    Pin(host_key_.AuthorizedKey());
  }

  void Pin(const std::string& key) {
    WriteFile(known_hosts_, base::Sprintf("[127.0.0.1]:%d %s\n", server_->port(), key));
  }

  int RunCommand(const base::Context& ctx, const sshserver::ExecRequest& r, sshserver::Streams& io) {
    if (r.command != kTunnelCommand) return 127;
    std::string input;
    char buf[4096];
    for (;;) {
      auto n = io.Read(std::span<char>(buf, sizeof buf));
      if (!n) return 255;
      if (*n == 0) break;
      input.append(buf, *n);
    }
    {
      std::lock_guard lock(mu_);
      record_ = input;
    }
    switch (command_) {
      case Command::kPing:
      case Command::kNoEndpoint: {
        // The worker's side: a connection to the forwarded port.
        auto fd = sshconv::DialTCP(ctx, "127.0.0.1", remote_port_, std::chrono::seconds(10));
        if (!fd) return 10;
        const std::string ping = "ping\n";
        if (::send(fd->get(), ping.data(), ping.size(), MSG_NOSIGNAL) < 0) return 11;
        std::string got;
        char c;
        while (got.size() < 64 && ::recv(fd->get(), &c, 1, 0) == 1) {
          got += c;
          if (c == '\n') break;
        }
        std::lock_guard lock(mu_);
        relayed_ = got;
        return 0;
      }
      case Command::kFail: {
        std::string noise;
        for (int i = 0; noise.size() < 20 * 1024; ++i) noise += base::Sprintf("diagnostic line %05d\n", i);
        base::IgnoreError(io.WriteError("  \n" + noise), "the test checks what arrived");
        return 3;
      }
      case Command::kWait: {
        base::IgnoreError(io.WriteError("waiting for the worker\n"), "the test checks what arrived");
        ctx.Done().WaitForever();
        return 0;
      }
    }
    return 1;
  }

  TunnelSpec Spec(const std::string& helper_address) {
    TunnelSpec s;
    s.RemotePort = remote_port_;
    s.HelperEndpoint.Address = helper_address;
    s.HelperEndpoint.HostPublicKey = helper_key_.AuthorizedKey();
    s.HelperEndpoint.HostFingerprint = helper_key_.Fingerprint();
    s.DeployRequestID = kTunnelDeployID;
    s.ReconnectPublicKey = reconnect_.AuthorizedKey();
    s.ServerProfile = ServerProfile{"server-1", base::Sprintf("127.0.0.1:%d", server_->port()), known_hosts_.string()};
    return s;
  }

  std::string Record() {
    std::lock_guard lock(mu_);
    return record_;
  }
  std::string Relayed() {
    std::lock_guard lock(mu_);
    return relayed_;
  }

  TempDir dir_;
  sshconv::Ed25519Key host_key_, helper_key_, reconnect_;
  int remote_port_ = 0;
  std::unique_ptr<sshserver::Server> server_;
  std::filesystem::path known_hosts_;
  std::atomic<int> questions_{0};
  std::atomic<bool> allow_forward_{true};
  Command command_ = Command::kPing;
  std::mutex mu_;
  std::string question_ = "One-time code: ";
  std::function<bool(const std::string&, const std::string&)> reconnect_check_;
  std::string record_;
  std::string relayed_;
};

TEST_F(TunnelTest, CodeLoginForwardsToTheEndpointAndSendsTheRecord) {
  EchoEndpoint endpoint;
  TunnelSpec spec = Spec(endpoint.Address());
  ASSERT_THAT(RunActivationTunnel(base::Context::Background(), spec, kCode), IsOk());
  EXPECT_EQ(Relayed(), "pong:ping\n");
  EXPECT_EQ(endpoint.connections(), 1);
  auto expected = EncodeTunnelSession(TunnelSession{std::string(kTunnelSessionSchema), kTunnelDeployID,
                                                    helper_key_.AuthorizedKey(), reconnect_.AuthorizedKey()});
  ASSERT_THAT(expected, IsOk());
  EXPECT_EQ(Record(), *expected);

  // The forward ended with the tunnel: nothing listens on the remote port.
  EXPECT_THAT(sshconv::DialTCP(base::Context::Background(), "127.0.0.1", remote_port_, std::chrono::seconds(2)),
              FailsContaining("dial tcp"));
}

TEST_F(TunnelTest, UnreachableEndpointClosesTheForwardedConnection) {
  command_ = Command::kNoEndpoint;
  TunnelSpec spec = Spec(base::Sprintf("127.0.0.1:%d", FreePort()));
  ASSERT_THAT(RunActivationTunnel(base::Context::Background(), spec, kCode), IsOk());
  EXPECT_EQ(Relayed(), "");
}

TEST_F(TunnelTest, CodeIsCheckedBeforeAnyConnection) {
  for (std::string code : {std::string(), std::string(1025, '7'), std::string("12\n34"), std::string("12\r34")}) {
    EXPECT_THAT(RunActivationTunnel(base::Context::Background(), Spec("127.0.0.1:1"), code),
                FailsWith("bootstrap OTP must contain 1..1024 bytes without newlines"));
  }
  EXPECT_EQ(questions_.load(), 0);
  // 1024 bytes is still a code (the server refuses it).
  EXPECT_THAT(RunActivationTunnel(base::Context::Background(), Spec("127.0.0.1:1"), std::string(1024, '7')),
              FailsContaining("Permission denied (keyboard-interactive)"));
}

TEST_F(TunnelTest, FailuresCarryTheLabelAndOpenSSHWording) {
  EchoEndpoint endpoint;
  const std::string host = "127.0.0.1";
  // A refused code.
  EXPECT_THAT(
      RunActivationTunnel(base::Context::Background(), Spec(endpoint.Address()), "000-000"),
      FailsContaining("bootstrap SSH tunnel: 127.0.0.1: Permission denied (keyboard-interactive): ssh: handshake "
                      "failed: ssh: unable to authenticate"));

  // A refused forward.
  allow_forward_ = false;
  EXPECT_THAT(
      RunActivationTunnel(base::Context::Background(), Spec(endpoint.Address()), kCode),
      FailsContaining(base::Sprintf("bootstrap SSH tunnel: Error: remote port forwarding failed for listen port "
                                    "%d: tcpip-forward refused",
                                    remote_port_)));
  allow_forward_ = true;

  // Host keys: not listed, listed with another key.
  WriteFile(known_hosts_, base::Sprintf("[127.0.0.1]:1 %s\n", host_key_.AuthorizedKey()));
  auto st = RunActivationTunnel(base::Context::Background(), Spec(endpoint.Address()), kCode);
  EXPECT_THAT(st, FailsContaining("bootstrap SSH tunnel: No ED25519 host key is known for 127.0.0.1 and you have "
                                  "requested strict checking. Host key verification failed: ssh: handshake failed: "
                                  "knownhosts: key is unknown"));
  Pin(NewKey().AuthorizedKey());
  EXPECT_THAT(RunActivationTunnel(base::Context::Background(), Spec(endpoint.Address()), kCode),
              FailsContaining("bootstrap SSH tunnel: REMOTE HOST IDENTIFICATION HAS CHANGED for 127.0.0.1. Host key "
                              "verification failed: "));
  std::filesystem::remove(known_hosts_);
  EXPECT_THAT(RunActivationTunnel(base::Context::Background(), Spec(endpoint.Address()), kCode),
              FailsContaining("bootstrap SSH tunnel: pinned known_hosts: "));
  Pin(host_key_.AuthorizedKey());

  // Nobody listens at the server's address.
  TunnelSpec spec = Spec(endpoint.Address());
  const int closed = FreePort();
  spec.ServerProfile.Address = base::Sprintf("127.0.0.1:%d", closed);
  EXPECT_THAT(
      RunActivationTunnel(base::Context::Background(), spec, kCode),
      FailsContaining(base::Sprintf("bootstrap SSH tunnel: ssh: connect to host 127.0.0.1 port %d: dial tcp", closed)));
  EXPECT_EQ(endpoint.connections(), 0);
}

TEST_F(TunnelTest, FailedCommandReportsItsStatusAndTheFirst16KiBOfStandardError) {
  command_ = Command::kFail;
  EchoEndpoint endpoint;
  auto st = RunActivationTunnel(base::Context::Background(), Spec(endpoint.Address()), kCode);
  ASSERT_FALSE(st.has_value());
  std::string noise = "  \n";
  for (int i = 0; noise.size() < 20 * 1024; ++i) noise += base::Sprintf("diagnostic line %05d\n", i);
  const std::string kept(base::TrimSpace(std::string_view(noise).substr(0, 16384)));
  EXPECT_EQ(st.error().Message(), "bootstrap SSH tunnel: exit status 3: " + kept);
}

TEST_F(TunnelTest, ContextDeadlineEndsARunningTunnel) {
  command_ = Command::kWait;
  EchoEndpoint endpoint;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  auto st = RunActivationTunnel(ctx, Spec(endpoint.Address()), kCode);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("bootstrap SSH tunnel: ")) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(TunnelTest, ReconnectAnswersTheChallengeWithTheReconnectKey) {
  TempDir state;
  auto identity = PrepareReconnectIdentity(state.path(), kTunnelDeployID);
  ASSERT_THAT(identity, IsOk());
  auto signer = LoadReconnectSigner(identity->PrivateKeyPath);
  ASSERT_THAT(signer, IsOk());
  const std::string nonce(32, '\x5a');
  const std::string blob = signer->PublicBlob();
  {
    std::lock_guard lock(mu_);
    question_ = onboarding::ReconnectChallenge(nonce);
    reconnect_check_ = [nonce, blob](const std::string&, const std::string& answer) {
      auto resp = onboarding::DecodeReconnectResponse(answer);
      return resp && resp->DeployRequestID == kTunnelDeployID &&
             sshconv::VerifyEd25519(blob, onboarding::ReconnectMessage(nonce, kTunnelDeployID), resp->SignatureBlob);
    };
  }
  EchoEndpoint endpoint;
  TunnelSpec spec = Spec(endpoint.Address());
  spec.ReconnectPublicKey = identity->PublicKey;
  ASSERT_THAT(RunReconnectTunnel(base::Context::Background(), spec, identity->PrivateKeyPath), IsOk());
  EXPECT_EQ(Relayed(), "pong:ping\n");

  // Another key than the one the tunnel is bound to: refused before connecting.
  const int asked = questions_.load();
  spec.ReconnectPublicKey = NewKey().AuthorizedKey();
  EXPECT_THAT(RunReconnectTunnel(base::Context::Background(), spec, identity->PrivateKeyPath),
              FailsWith("reconnect private key does not match tunnel binding"));
  EXPECT_EQ(questions_.load(), asked);

  // A question that is no reconnect challenge aborts the login.
  {
    std::lock_guard lock(mu_);
    question_ = "One-time code: ";
  }
  spec.ReconnectPublicKey = identity->PublicKey;
  EXPECT_THAT(RunReconnectTunnel(base::Context::Background(), spec, identity->PrivateKeyPath),
              FailsContaining("reconnect SSH tunnel: "));
}

TEST(TunnelResolveTest, EndpointsAndRefusals) {
  TempDir dir;
  WriteFile(dir / "known_hosts", "");
  auto helper = sshconv::Ed25519Key::Generate();
  auto reconnect = sshconv::Ed25519Key::Generate();
  ASSERT_THAT(helper, IsOk());
  ASSERT_THAT(reconnect, IsOk());
  auto base_spec = [&] {
    TunnelSpec s;
    s.RemotePort = 40123;
    s.HelperEndpoint.Address = "127.0.0.1:5555";
    s.HelperEndpoint.HostPublicKey = helper->AuthorizedKey();
    s.DeployRequestID = kTunnelDeployID;
    s.ReconnectPublicKey = reconnect->AuthorizedKey();
    s.ServerProfile = ServerProfile{"server-1", "example.org", (dir / "known_hosts").string()};
    return s;
  };
  auto eps = detail::resolveTunnel(base_spec());
  ASSERT_THAT(eps, IsOk());
  EXPECT_EQ(eps->server, "example.org:22");
  EXPECT_EQ(eps->remote, "127.0.0.1:40123");
  EXPECT_EQ(eps->helper, "127.0.0.1:5555");
  EXPECT_EQ(eps->knownHosts, (dir / "known_hosts").string());

  const struct {
    const char* name;
    void (*edit)(TunnelSpec&);
    std::string error;  // empty: accepted
    std::string server;
  } cases[] = {
      {"bare IPv6 server", [](TunnelSpec& s) { s.ServerProfile.Address = "::1"; }, "", "[::1]:22"},
      {"IPv6 server with port", [](TunnelSpec& s) { s.ServerProfile.Address = "[::1]:2022"; }, "", "[::1]:2022"},
      {"IPv6 loopback endpoint", [](TunnelSpec& s) { s.HelperEndpoint.Address = "[::1]:5555"; }, "", "example.org:22"},
      {"bad profile", [](TunnelSpec& s) { s.ServerProfile.KnownHostsPath = "known_hosts"; },
       "server known_hosts path must be absolute", ""},
      {"bad record", [](TunnelSpec& s) { s.DeployRequestID = "x"; }, "deploy_request_id must be a UUID", ""},
      {"endpoint key with comment", [](TunnelSpec& s) { s.HelperEndpoint.HostPublicKey += " helper"; },
       "helper_host_public_key must be one bare ssh-ed25519 key", ""},
      {"port 0", [](TunnelSpec& s) { s.RemotePort = 0; }, "bootstrap remote port is outside 1..65535", ""},
      {"port 65536", [](TunnelSpec& s) { s.RemotePort = 65536; }, "bootstrap remote port is outside 1..65535", ""},
      {"endpoint without port", [](TunnelSpec& s) { s.HelperEndpoint.Address = "127.0.0.1"; }, "helper endpoint: ", ""},
      {"endpoint by name", [](TunnelSpec& s) { s.HelperEndpoint.Address = "localhost:5555"; },
       "reverse tunnel destination must be loopback", ""},
      {"endpoint elsewhere", [](TunnelSpec& s) { s.HelperEndpoint.Address = "192.168.1.2:5555"; },
       "reverse tunnel destination must be loopback", ""},
      {"endpoint port 0", [](TunnelSpec& s) { s.HelperEndpoint.Address = "127.0.0.1:0"; },
       "helper endpoint port is invalid", ""},
  };
  for (const auto& c : cases) {
    TunnelSpec s = base_spec();
    c.edit(s);
    auto r = detail::resolveTunnel(s);
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(r->server, c.server) << c.name;
    } else {
      EXPECT_THAT(r, FailsContaining(c.error)) << c.name;
    }
  }
}

TEST(TunnelQuestionTest, OneQuestionPerConnection) {
  int asked = 0;
  auto answer = [&](std::string_view q) -> base::Result<std::string> {
    ++asked;
    return "answer to " + std::string(q);
  };
  using Prompts = std::vector<std::vector<std::string>>;
  const struct {
    const char* name;
    Prompts prompts;
    std::vector<std::string> last;  // the answers to the last prompt, when it succeeds
    bool last_fails;
  } cases[] = {
      {"no questions", {{}}, {}, false},
      {"one question", {{}, {"Code: "}}, {"answer to Code: "}, false},
      {"two questions at once", {{"a", "b"}}, {}, true},
      {"a second question", {{"Code: "}, {}, {"Code: "}}, {}, true},
  };
  for (const auto& c : cases) {
    auto responder = detail::oneQuestion(answer);
    base::Result<std::vector<std::string>> r = std::vector<std::string>();
    for (const auto& p : c.prompts) r = responder(p);
    if (c.last_fails) {
      EXPECT_THAT(r, FailsWith("Permission denied (keyboard-interactive).")) << c.name;
    } else {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(*r, c.last) << c.name;
    }
  }
  EXPECT_EQ(asked, 2);  // "one question" and the first prompt of "a second question"

  auto failing = detail::oneQuestion(
      [](std::string_view) -> base::Result<std::string> { return base::Fail("invalid reconnect challenge"); });
  EXPECT_THAT(failing({"q"}), FailsWith("invalid reconnect challenge"));
}

TEST(TunnelDiagnosticTest, KeepsTheFirstBytesAndNeverFails) {
  detail::boundedDiagnostic d(8);
  EXPECT_EQ(d.Write("  abc"), 5u);
  EXPECT_EQ(d.Write("defghij"), 7u);
  EXPECT_EQ(d.Write("more"), 4u);
  EXPECT_EQ(d.String(), "abcdef");
  detail::boundedDiagnostic invalid(16);
  EXPECT_EQ(invalid.Write("\n ok \xff\xfe\n"), 8u);
  EXPECT_FALSE(invalid.String().empty());
  EXPECT_TRUE(base::ValidUTF8(invalid.String()));
  EXPECT_EQ(detail::tunnelCommandError("label", base::Error::New("exit status 1"), "").Message(),
            "label: exit status 1");
  EXPECT_EQ(detail::tunnelCommandError("label", base::Error::New("exit status 1"), "why").Message(),
            "label: exit status 1: why");
}

}  // namespace
}  // namespace tavrel::deploy
