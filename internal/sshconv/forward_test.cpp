// The client side of keyboard-interactive prompts and of remote port
// forwarding, against the project's own SSH server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using std::chrono::milliseconds;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = Ed25519Key::Generate();
    ASSERT_THAT(host, IsOk());
    forward_port_ = FreePort();
    sshserver::Options o;
    o.host_key_pem = *host->EncodeOpenSSH("forward test");
    o.keyboard_interactive.question = [](const std::string& account) -> std::optional<std::string> {
      if (account != "tunnel") return std::nullopt;
      return "Code: ";
    };
    o.keyboard_interactive.check = [](const std::string&, const std::string& answer) { return answer == "42"; };
    o.allow_forward = [this](const sshserver::Peer&, std::string_view address, int port) {
      return address == "127.0.0.1" && port == forward_port_;
    };
    // The command is the far end of the forward: it connects, sends its
    // line, and reports what came back before the client's end of input.
    o.exec = [this](const base::Context& ctx, const sshserver::ExecRequest&, sshserver::Streams& io) {
      char c;
      auto n = io.Read(std::span<char>(&c, 1));  // the client says when its forward is ready
      if (!n || *n == 0) return 2;
      auto fd = DialTCP(ctx, "127.0.0.1", forward_port_, std::chrono::seconds(5));
      if (!fd) return 3;
      const std::string hello = "from the server\n";
      if (::send(fd->get(), hello.data(), hello.size(), MSG_NOSIGNAL) < 0) return 4;
      std::string got;
      char buf[256];
      for (;;) {
        ssize_t r = ::recv(fd->get(), buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      std::lock_guard lock(mu_);
      received_ = got;
      return 0;
    };
    auto s = sshserver::Server::Start(std::move(o));
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    auto pins = KnownHosts::Parse(base::Sprintf("[127.0.0.1]:%d %s\n", server_->port(), host->AuthorizedKey()));
    ASSERT_THAT(pins, IsOk());
    pins_ = std::move(*pins);
  }

  std::unique_ptr<Connection> Dial() {
    auto c = Connection::Dial(base::Context::Background(), "127.0.0.1", server_->port(), std::chrono::seconds(5));
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : nullptr;
  }
  HandshakeOptions Options(KbdResponder responder) {
    HandshakeOptions hs;
    hs.user = "tunnel";
    hs.known_hosts = &pins_;
    hs.pinned_name = KnownHostsName("127.0.0.1", server_->port());
    hs.kbd_responder = std::move(responder);
    return hs;
  }
  static KbdResponder Answer(std::string answer, std::vector<std::vector<std::string>>* seen = nullptr) {
    return [answer, seen](const std::vector<std::string>& questions) -> base::Result<std::vector<std::string>> {
      if (seen) seen->push_back(questions);
      return std::vector<std::string>(questions.size(), answer);
    };
  }

  int forward_port_ = 0;
  std::unique_ptr<sshserver::Server> server_;
  KnownHosts pins_;
  std::mutex mu_;
  std::string received_;
};

TEST_F(ForwardTest, ResponderAnswersThePromptsItIsShown) {
  std::vector<std::vector<std::string>> seen;
  auto c = Dial();
  ASSERT_THAT(c->Handshake(Options(Answer("42", &seen))), IsOk());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::vector<std::string>{"Code: "});

  c = Dial();
  auto st = c->Handshake(Options(Answer("41")));
  EXPECT_THAT(st, FailsContaining("ssh: handshake failed: ssh: unable to authenticate, attempted methods "
                                  "[keyboard-interactive]"));

  c = Dial();
  st = c->Handshake(Options([](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return base::Fail("Permission denied (keyboard-interactive).");
  }));
  EXPECT_THAT(st, FailsWith("ssh: handshake failed: Permission denied (keyboard-interactive)."));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(base::As<AuthRefused>(st.error()), nullptr);

  HandshakeOptions two = Options(Answer("42"));
  two.kbd_answer = "42";
  EXPECT_THAT(Dial()->Handshake(two), FailsContaining("exactly one credential is required"));
}

// A connection cut while its handshake is under way (a stop's cancellation,
// a deadline) ends the handshake at once, also when the cut comes just
// before the client sends its next message: the library then fails that
// send and lets go of the socket, and must not wait for an answer on it.
TEST_F(ForwardTest, HandshakeCutBeforeItsNextMessageEndsAtOnce) {
  auto c = Dial();
  Connection* conn = c.get();
  const auto began = std::chrono::steady_clock::now();
  auto st =
      c->Handshake(Options([conn](const std::vector<std::string>& questions) -> base::Result<std::vector<std::string>> {
        conn->Close();
        return std::vector<std::string>(questions.size(), "42");
      }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsTransportFailure(st.error())) << st.error().Message();
}

TEST_F(ForwardTest, ForwardedConnectionCarriesBytesBothWaysAndEndOfInput) {
  auto c = Dial();
  ASSERT_THAT(c->Handshake(Options(Answer("42"))), IsOk());
  EXPECT_THAT(c->ListenForward("127.0.0.1", forward_port_ + 1 == 65536 ? 1 : forward_port_ + 1),
              FailsContaining("tcpip-forward refused"));
  ASSERT_THAT(c->ListenForward("127.0.0.1", forward_port_), IsOk());
  auto none = c->AcceptForward(milliseconds(50));
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, nullptr);

  auto session = c->OpenSession();
  ASSERT_THAT(session, IsOk());
  ASSERT_THAT((*session)->Exec("relay"), IsOk());
  ASSERT_THAT((*session)->Write("go"), IsOk());

  std::unique_ptr<Channel> forwarded;
  for (int i = 0; i < 100 && !forwarded; ++i) {
    auto ch = c->AcceptForward(milliseconds(100));
    ASSERT_THAT(ch, IsOk());
    forwarded = std::move(*ch);
  }
  ASSERT_NE(forwarded, nullptr);
  std::string got;
  while (got.find('\n') == std::string::npos) {
    auto chunk = forwarded->Read(1024, milliseconds(100));
    ASSERT_THAT(chunk, IsOk());
    ASSERT_FALSE(chunk->eof);
    got += chunk->out;
  }
  EXPECT_EQ(got, "from the server\n");
  ASSERT_THAT(forwarded->Write("from the client"), IsOk());
  ASSERT_THAT(forwarded->CloseInput(), IsOk());

  for (;;) {
    auto chunk = (*session)->Read(1024, milliseconds(100));
    ASSERT_THAT(chunk, IsOk());
    if (chunk->eof) break;
  }
  auto exit = (*session)->Exit();
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(*exit, std::optional<int>(0));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(received_, "from the client");
  }
  forwarded.reset();

  ASSERT_THAT(c->CancelForward("127.0.0.1", forward_port_), IsOk());
  EXPECT_THAT(DialTCP(base::Context::Background(), "127.0.0.1", forward_port_, std::chrono::seconds(2)),
              FailsContaining("dial tcp"));
  session->reset();
  c->Close();
  EXPECT_FALSE(c->AcceptForward(milliseconds(10)).has_value());
  EXPECT_FALSE(c->ListenForward("127.0.0.1", forward_port_).has_value());
}

}  // namespace
}  // namespace tavrel::sshconv
