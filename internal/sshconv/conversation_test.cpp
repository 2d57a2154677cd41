// conversation_test.cpp: one conversation against the real OpenSSH server of the test rig.
#include "internal/sshconv/conversation.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/svntest/command.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using Clock = std::chrono::steady_clock;

// Gives each test its own SSH server with an ed25519 host key. A start that fails leaves server_
// null after recording the failure, which is why tests assert server_ before they use it.
class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = Start("ed25519"); }

  // Starts a further server and hands it to the caller, so a test can run one with another host
  // key type beside server_. With force_svnserve off, the shell commands the tests send are what
  // the server runs.
  std::unique_ptr<svntest::SshServer> Start(const std::string& host_key_type) {
    svntest::SshServerOptions o;
    o.svn_root = root_.path();
    o.force_svnserve = false;
    o.host_key_type = host_key_type;
    auto s = svntest::SshServer::Start(o);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    return std::make_unique<svntest::SshServer>(std::move(*s));
  }

  // Loads the rig's pin file, or the given text as the pin file.
  KnownHosts Pins(const std::string& text = "") {
    // An empty text selects the rig's file, so this helper cannot express an empty pin file. On a
    // load or parse error the test is marked failed and goes on with a default KnownHosts.
    auto kh = text.empty() ? KnownHosts::Load(server_->known_hosts()) : KnownHosts::Parse(text);
    EXPECT_TRUE(kh.has_value()) << kh.error().Message();
    return kh ? std::move(*kh) : KnownHosts();
  }

  // Loads the private key the rig holds for alice, the credential the successful logins here use.
  // A failed load is recorded and yields a default Identity, so the login that follows is not
  // meaningful.
  Identity Key() {
    auto id = LoadIdentity(server_->key("alice"));
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id ? std::move(*id) : Identity();
  }

  // The spec stores the addresses of pins and key, not copies. Both must be named objects that
  // outlive every Converse call made with the spec; a temporary passed here would leave a dangling
  // pointer.
  ConversationSpec Spec(const KnownHosts& pins, const Identity& key, std::string command) {
    ConversationSpec s;
    s.host = "127.0.0.1";
    s.port = server_->port();
    s.connect_timeout = std::chrono::seconds(10);
    s.handshake.user = server_->login_user();
    s.handshake.known_hosts = &pins;
    s.handshake.identity = &key;
    s.command = std::move(command);
    return s;
  }

  // The known_hosts form of a name with a port other than 22: the host in brackets, then the port.
  // It has to agree with what KnownHostsName yields for the same address, since Converse looks the
  // key up under that name by default.
  std::string Pinned() const { return base::Sprintf("[127.0.0.1]:%d", server_->port()); }

  TempDir root_;
  std::unique_ptr<svntest::SshServer> server_;
};

TEST_F(ConversationTest, PinnedKeyCarriesRequestAndReply) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  // cat ends only when its input ends, so the reply can complete only if Converse sends end of
  // input after the request. The last printf checks that the two output streams are kept apart.
  ConversationSpec spec = Spec(pins, key, "printf 'got:'; cat; printf oops >&2");
  spec.input = "one line\n";
  auto r = Converse(base::Context::Background(), spec);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << server_->Log();
  EXPECT_EQ(r->out, "got:one line\n");
  EXPECT_EQ(r->err, "oops");
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_THAT(ExitError(*r), IsOk());
}

// A refusal that never reads the request still reaches the caller with its
// words and exit status, though the request could not be written whole.
TEST_F(ConversationTest, AServerThatAnswersWithoutReadingTheRequestIsHeard) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  // The shell closes its own standard input before it exits, so nothing ever reads the request.
  // The words on standard error and status 1 are all the caller can learn from.
  ConversationSpec spec = Spec(pins, key, "printf 'too many requests' >&2; exec 0<&-; exit 1");
  // Far more than the channel's window, so the writer meets the close.
  spec.input = std::string(16 << 20, 'x');
  auto r = Converse(base::Context::Background(), spec);
  // A success is expected although the write may have failed: Converse holds that error back and
  // drops it once an exit status has arrived.
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << server_->Log();
  EXPECT_EQ(r->err, "too many requests");
  EXPECT_EQ(r->exit_status, 1);
}

TEST_F(ConversationTest, HostKeyIsCheckedUnderTheGivenNameOnly) {
  ASSERT_TRUE(server_);
  const std::string real = server_->host_public_key();
  TempDir other;
  ASSERT_TRUE(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (other / "k").string()}));
  std::string other_pub = testing::ReadFile(other / "k.pub");
  // A public key file holds type, key and comment separated by spaces. The inner find locates the
  // space after the type, the outer one the space after the key, and the cut there drops the
  // comment: "ssh-ed25519 KEY me@host" becomes "ssh-ed25519 KEY".
  other_pub = other_pub.substr(0, other_pub.find(' ', other_pub.find(' ') + 1));
  // Each row pairs a pin file with the name to look up and the expected verdict. The right key
  // under another port or under the bare host counts as unknown, because the name must match in
  // full. A key both pinned and revoked is revoked. With an alias given, only the alias is looked
  // up, so a pin for the dialled address no longer helps.
  struct Case {
    std::string name;
    std::string pins;
    std::string pinned_name;  // empty: the dial address's name
    std::optional<HostKeyProblem> want;
  } cases[] = {
      {"pinned", Pinned() + " " + real + "\n", "", std::nullopt},
      {"unknown name", "[127.0.0.1]:1 " + real + "\n", "", HostKeyProblem::kUnknown},
      {"bare host is another name", "127.0.0.1 " + real + "\n", "", HostKeyProblem::kUnknown},
      {"changed", Pinned() + " " + other_pub + "\n", "", HostKeyProblem::kChanged},
      {"revoked", Pinned() + " " + real + "\n@revoked " + Pinned() + " " + real + "\n", "", HostKeyProblem::kRevoked},
      {"alias matches", "srv-alias " + real + "\n", "srv-alias", std::nullopt},
      {"alias ignores the dialled name", Pinned() + " " + real + "\n", "srv-alias", HostKeyProblem::kUnknown},
  };
  Identity key = Key();
  for (const auto& c : cases) {
    KnownHosts pins = Pins(c.pins);
    ConversationSpec spec = Spec(pins, key, "true");
    spec.handshake.pinned_name = c.pinned_name;
    auto r = Converse(base::Context::Background(), spec);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // base::As searches the causes for the host-key verdict, while the step below is read from the
    // outermost error, where StepError put it.
    const auto* hk = base::As<HostKeyFailure>(r.error());
    ASSERT_NE(hk, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(hk->problem, *c.want) << c.name;
    const auto* step = r.error().Payload<StepFailure>();
    ASSERT_NE(step, nullptr) << c.name;
    EXPECT_EQ(step->step, Step::kHandshake) << c.name;
    // A rejected key must not look like a network fault, or a caller that retries transport
    // failures would keep dialling a server it should refuse.
    EXPECT_FALSE(IsTransportFailure(r.error())) << c.name;
  }
}

TEST_F(ConversationTest, ServerWithoutEd25519HostKeyFails) {
  auto rsa = Start("rsa");
  ASSERT_TRUE(rsa);
  KnownHosts pins = Pins();  // any pins: the exchange fails before they are read
  Identity key = Key();
  ConversationSpec spec = Spec(pins, key, "true");
  // Only the port moves to the RSA server. The user and the pins still come from server_, which
  // does not matter because the key exchange fails before either is used.
  spec.port = rsa->port();
  auto r = Converse(base::Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  const auto* hk = base::As<HostKeyFailure>(r.error());
  ASSERT_NE(hk, nullptr) << r.error().Message();
  EXPECT_EQ(hk->problem, HostKeyProblem::kNoCommonAlgorithm);
}

// Reads from fd until buf holds at least n bytes.
bool ReadAtLeast(int fd, std::string& buf, size_t n) {
  char chunk[4096];
  while (buf.size() < n) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// What an SSH server sends before it hears the client's offer: its version
// line and its own key exchange offer (the first binary packet, in the
// clear), as the server at port sends them to a client that sent its line.
std::string Greeting(int port) {
  auto fd = DialTCP(base::Context::Background(), "127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(fd.has_value()) << fd.error().Message();
  if (!fd) return "";
  const std::string line = "SSH-2.0-tavrel_test\r\n";
  EXPECT_EQ(::send(fd->get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string buf;
  // Reads until the first newline, which ends the server's version line. Part of the binary packet
  // may already be in buf by then, so the steps below work by offset and not by read.
  while (buf.find('\n') == std::string::npos) {
    if (!ReadAtLeast(fd->get(), buf, buf.size() + 1)) return "";
  }
  const size_t packet = buf.find('\n') + 1;
  if (!ReadAtLeast(fd->get(), buf, packet + 4)) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data() + packet);
  // An SSH packet starts with its length as four big-endian bytes, which do not count themselves.
  // Bytes 00 00 04 3c give 4 * 256 + 60 = 1084, so the packet takes 1088 bytes in all. No MAC
  // follows, since no keys exist yet. The length is taken before the next read because appending
  // may move buf's storage and leave b dangling.
  const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
  if (!ReadAtLeast(fd->get(), buf, packet + 4 + length)) return "";
  // Cuts off whatever came after the first packet, so the replay holds exactly the version line
  // and the offer.
  return buf.substr(0, packet + 4 + length);
}

// The server's offer usually follows its version line in a later read; under
// load both arrive in one, and the client sees the offer while its own is
// still unsent. A real server cannot be made to send them together on
// demand, so a listener replays what the RSA-only server sent, in one write.
TEST_F(ConversationTest, OfferArrivingWithTheVersionLineStillNamesTheHostKeyAlgorithm) {
  auto rsa = Start("rsa");
  ASSERT_TRUE(rsa);
  const std::string greeting = Greeting(rsa->port());
  ASSERT_FALSE(greeting.empty()) << rsa->Log();

  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname then writes the
  // chosen port back into addr for the dial below.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::atomic<int> greeted{0};  // 1 once it is sent whole, -1 when it cannot be
  // Plays the server for a single client: accepts it, sends the whole greeting with one send, then
  // only listens. greeted is set on failure too, since the test would otherwise wait on it
  // forever.
  std::jthread server([&] {
    base::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const bool whole = peer.valid() && ::send(peer.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL) ==
                                           static_cast<ssize_t>(greeting.size());
    greeted = whole ? 1 : -1;
    greeted.notify_all();
    std::string rest;
    // Reads and ignores the client's bytes until it disconnects. Closing at once with unread data
    // could reset the connection and cost the client the greeting it has not read yet. If accept
    // failed, recv fails on the invalid descriptor and the loop ends immediately.
    while (ReadAtLeast(peer.get(), rest, rest.size() + 1)) {
    }
  });
  // Wakes the server's accept should the dial fail.
  struct Unblock {
    int fd;
    // unblock is declared after server and so is destroyed before the jthread joins. Without the
    // shutdown, a test that returns before any client connected would hang in that join, with the
    // thread still in accept.
    ~Unblock() { ::shutdown(fd, SHUT_RDWR); }
  } unblock{listener.get()};

  // Dials by hand instead of through Converse, because the test has to pause between the connect
  // and the handshake.
  auto conn =
      Connection::Dial(base::Context::Background(), "127.0.0.1", ntohs(addr.sin_port), std::chrono::seconds(10));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // Blocks while greeted is 0. The handshake therefore starts only after version line and offer
  // have both been sent, which is the arrival order under test.
  greeted.wait(0);
  ASSERT_EQ(greeted.load(), 1);
  auto& clock = *base::Clock::Real();
  // The replaying peer never answers the client, so a handshake that missed the mismatch would
  // wait for good. Closing the connection after 30 seconds turns that into a failed test.
  base::Timer bound = (*conn)->CloseAt(clock, clock.Now() + std::chrono::seconds(30));
  KnownHosts pins = Pins();
  Identity key = Key();
  HandshakeOptions opts;
  opts.user = server_->login_user();
  opts.known_hosts = &pins;
  opts.pinned_name = Pinned();
  opts.identity = &key;
  auto st = (*conn)->Handshake(opts);
  ASSERT_FALSE(st.has_value());
  const auto* hk = base::As<HostKeyFailure>(st.error());
  ASSERT_NE(hk, nullptr) << st.error().Message();
  EXPECT_EQ(hk->problem, HostKeyProblem::kNoCommonAlgorithm);
}

TEST_F(ConversationTest, UnknownClientKeyIsRefusedAfterTheHostKeyPassed) {
  ASSERT_TRUE(server_);
  TempDir other;
  ASSERT_TRUE(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (other / "k").string()}));
  // A freshly made key the server was never told about, so the login has to fail while everything
  // before it succeeds.
  auto stranger = LoadIdentity(other / "k");
  ASSERT_TRUE(stranger.has_value());
  KnownHosts pins = Pins();
  auto r = Converse(base::Context::Background(), Spec(pins, *stranger, "true"));
  ASSERT_FALSE(r.has_value());
  // AuthRefused, and not a host-key failure, shows that the server's key was accepted first: the
  // pins are the rig's own and only the client's key is wrong.
  const auto* refused = base::As<AuthRefused>(r.error());
  ASSERT_NE(refused, nullptr) << r.error().Message();
  EXPECT_EQ(refused->method, "publickey");
  EXPECT_NE(r.error().Message().find("unable to authenticate"), std::string::npos);
  EXPECT_FALSE(IsTransportFailure(r.error()));
}

TEST_F(ConversationTest, ReplyCapIsExactAndOneMoreByteFailsWithoutWaitingForExit) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  // Exactly as many bytes as the cap allows: Converse asks for one more, gets end of output
  // instead, and the reply passes.
  ConversationSpec at_cap = Spec(pins, key, "head -c 100000 /dev/zero");
  at_cap.stdout_cap = 100000;
  auto ok = Converse(base::Context::Background(), at_cap);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->out.size(), 100000u);

  // The command keeps running after the extra byte; the call must not wait.
  ConversationSpec over = Spec(pins, key, "head -c 100001 /dev/zero; sleep 30");
  over.stdout_cap = 100000;
  auto began = Clock::now();
  auto r = Converse(base::Context::Background(), over);
  // Waiting for the command to exit would take at least its 30 seconds of sleep, so a limit of 10
  // tells the two behaviours apart with room for a slow machine.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  ASSERT_FALSE(r.has_value());
  const auto* big = base::As<ReplyTooLarge>(r.error());
  ASSERT_NE(big, nullptr) << r.error().Message();
  EXPECT_EQ(big->cap, 100000u);
  EXPECT_EQ(r.error().Payload<StepFailure>()->step, Step::kReply);
}

TEST_F(ConversationTest, ErrorStreamBeyondItsCapKeepsItsBeginningAndCompletes) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  // Three million bytes are far beyond the cap of 1000. Converse must go on reading and dropping
  // them, because a command blocked on a full error stream would never reach its echo.
  ConversationSpec spec = Spec(pins, key, "printf first >&2; head -c 3000000 /dev/zero >&2; echo done");
  spec.stderr_cap = 1000;
  auto r = Converse(base::Context::Background(), spec);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "done\n");
  // The kept part is the five bytes of "first" and 995 of the zeros behind them.
  ASSERT_EQ(r->err.size(), 1000u);
  EXPECT_EQ(r->err.substr(0, 5), "first");
  EXPECT_EQ(r->exit_status, 0);
}

TEST_F(ConversationTest, NonZeroExitIsARemoteFailure) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  auto r = Converse(base::Context::Background(), Spec(pins, key, "echo partial; echo why >&2; exit 3"));
  // A non-zero status is still a complete reply, so Converse succeeds with both streams intact;
  // only ExitError below turns status 3 into an error.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, "partial\n");
  EXPECT_EQ(r->err, "why\n");
  auto st = ExitError(*r);
  ASSERT_FALSE(st.has_value());
  const auto* exit = base::As<RemoteExit>(st.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 3);
  EXPECT_FALSE(IsTransportFailure(st.error()));
}

TEST_F(ConversationTest, CommandKilledBySignalLeavesNoExitStatusButKeepsTheReply) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  // The shell kills itself with a signal it cannot catch, after its output is written, so the
  // server has no exit status to report.
  auto r = Converse(base::Context::Background(), Spec(pins, key, "printf complete; kill -KILL $$"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "complete");
  EXPECT_FALSE(r->exit_status.has_value());
  // Empty because the connection itself stayed up; this is what separates a killed command from a
  // link that broke after the reply.
  EXPECT_FALSE(r->lost_after_reply.has_value());
  auto st = ExitError(*r);
  ASSERT_FALSE(st.has_value());
  // ExitError does not look at exit_signal, so a killed command reads as a transport failure here,
  // while ExitReport below gives a RemoteExit for the same reply.
  const auto* t = base::As<TransportFailure>(st.error());
  ASSERT_NE(t, nullptr) << st.error().Message();
  EXPECT_EQ(t->kind, TransportKind::kNoExitStatus);

  // OpenSSH names the signal; ExitReport makes that the command's answer.
  ASSERT_TRUE(r->exit_signal.has_value());
  EXPECT_EQ(r->exit_signal->name, "KILL");
  auto report = ExitReport(*r);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().Message(), "remote command ended by signal KILL");
  const auto* exit = base::As<RemoteExit>(report.error());
  ASSERT_NE(exit, nullptr);
  // There is no real status to give, so -1 stands in and the signal's name carries the meaning.
  EXPECT_EQ(exit->status, -1);
  EXPECT_EQ(exit->signal, "KILL");
  EXPECT_FALSE(IsTransportFailure(report.error()));
}

TEST_F(ConversationTest, EndOfContextOrDeadlineDuringTheReplyEndsTheCallPromptly) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  {
    // The command would run for 30 seconds and the cancel comes after half a second, normally
    // while Converse is reading the reply. The jthread joins at the end of this block, before ctx
    // and cancel go away.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel();
    });
    auto began = Clock::now();
    auto r = Converse(ctx, Spec(pins, key, "echo started; sleep 30"));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsTransportFailure(r.error())) << r.error().Message();
    // The closed socket alone would yield only a transport error; this text is there because
    // WithContext saw that ctx had ended.
    EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos) << r.error().Message();
  }
  {
    ConversationSpec spec = Spec(pins, key, "sleep 30");
    // This time the context never ends and only the timer shuts the connection, so the error is
    // checked for its kind and not for a context's reason.
    spec.deadline = base::Clock::Real()->Now() + std::chrono::milliseconds(800);
    auto began = Clock::now();
    auto r = Converse(base::Context::Background(), spec);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsTransportFailure(r.error())) << r.error().Message();
  }
}

// The daemon talks to its servers all day: a connection must give back every
// descriptor it took, also when its handshake was refused.
TEST_F(ConversationTest, ConnectionsLeaveNoDescriptorBehind) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  // Listing the directory opens a descriptor of its own, which is counted as well. It is there in
  // both counts, so it cancels out in the comparison.
  auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Taken after the server, the pins and the key are set up, so whatever those hold open belongs
  // to the baseline.
  const size_t before = open_fds();
  for (int i = 0; i < 3; ++i) {
    ConversationSpec spec = Spec(pins, key, "cat");
    spec.input = "x";
    auto r = Converse(base::Context::Background(), spec);
    ASSERT_THAT(r, IsOk());
  }
  ConversationSpec refused = Spec(pins, key, "cat");
  // An unknown user makes the handshake fail on an open connection, so the early return of
  // Converse has to release the same descriptors as a full run.
  refused.handshake.user = "nobody-here";
  EXPECT_FALSE(Converse(base::Context::Background(), refused).has_value());
  EXPECT_EQ(open_fds(), before);
}

TEST_F(ConversationTest, ConnectFailureIsATransportFailure) {
  ASSERT_TRUE(server_);
  KnownHosts pins = Pins();
  Identity key = Key();
  ConversationSpec spec = Spec(pins, key, "true");
  // The spec was built first because Spec reads the port and the user from server_, which is null
  // from here on.
  server_.reset();
  // A port that is bound but not listening refuses every connection, and
  // stays ours while the test runs: a freed port could be taken at once by
  // another server on the machine.
  base::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds to a port the kernel picks, and listen is deliberately not called. The address is read
  // back below and replaces the stopped server's port in the spec.
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  spec.port = ntohs(addr.sin_port);
  auto r = Converse(base::Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTransportFailure(r.error())) << r.error().Message();
  // The refusal comes from the dial itself, so the outermost error names the connect step and no
  // handshake was tried.
  EXPECT_EQ(r.error().Payload<StepFailure>()->step, Step::kConnect);
}

}  // namespace
}  // namespace tavrel::sshconv
