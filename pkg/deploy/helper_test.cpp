// The local deploy endpoint over real loopback SSH: who may log in, what a
// session may ask, the request rules, the binding to one deployment, and the
// endpoint's life (close, context end).
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/test_keys.hpp"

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
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Starts the endpoint in-process and talks to it as an SSH client, with fakes in place of identity
// generation and the service access check. Start takes a config, records the chosen address and
// pins the published host key; Spec turns those into a conversation and Ask runs one and decodes
// the answer, so Start has to come before both. The fakes record the calls they get, which shows
// whether a request got past the endpoint's checks. Each Ask is a conversation of its own, so
// whatever carries over from one to the next is state held by the endpoint.
constexpr char kOpA[] = "11111111-2222-4333-8444-555555555555";
// Differs from kOpA only in its first group. Both parse as UUIDs, so a request refused for kOpB is
// refused for the mismatch and not for its form.
constexpr char kOpB[] = "99999999-2222-4333-8444-555555555555";

std::string Uuid() { return base::Uuid::NewRandom().String(); }

class FakeGenerator : public InstallationIdentityGenerator {
 public:
  // The call is recorded before the failure check, so a call that is told to fail still counts. A
  // set fail stays in force until the test resets it.
  base::Result<Identity> GenerateInstallationIdentity(std::string_view op, std::string_view client) override {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(op) + "/" + std::string(client));
    if (fail) return base::Fail(*fail);
    Identity id;
    id.OperationID = op;
    id.ClientID = client;
    id.State = "active";
    // The client ID closes the key line, so a test can see from the answer alone that the argument
    // arrived: "client-7" gives a line ending in "tavrel:client-7".
    id.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake tavrel:" + std::string(client);
    id.Fingerprint = "SHA256:fake";
    return id;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<base::Error> fail;
};

class FakeProver : public ServiceAccessProver {
 public:
  // Refuses empty identifiers, so an "ok" answer also shows that the endpoint passed both of them
  // on. The count goes up first and therefore includes failed calls.
  base::Status ProveServiceAccess(const base::Context&, std::string_view op, std::string_view client) override {
    calls.fetch_add(1);
    if (op.empty() || client.empty()) return base::Fail("empty identifiers");
    if (fail) return base::Fail(*fail);
    return base::Ok();
  }
  std::atomic<int> calls{0};
  std::optional<base::Error> fail;
};

using testkeys::NewKey;

// The default request ID is evaluated anew at every call, so requests differ unless a test passes
// its own ID to compare or to break. The other values go in unchecked, which is what lets tests
// send a bad action or operation ID.
std::string Request(std::string_view op, std::string_view client, std::string_view action,
                    std::string request_id = Uuid()) {
  return EncodeHelperRequest(HelperRequest{std::string(kHelperSchema), std::string(op), std::move(request_id),
                                           std::string(client), std::string(action)});
}

class HelperTest : public ::testing::Test {
 protected:
  // Prepares only the key and the fakes. The endpoint is not started here, because tests first
  // edit the config or replace ctx_.
  void SetUp() override {
    worker_ = NewKey();
    auto id = worker_.ToIdentity();
    ASSERT_THAT(id, IsOk());
    worker_id_ = std::move(*id);
    generator_ = std::make_shared<FakeGenerator>();
    prover_ = std::make_shared<FakeProver>();
  }

  // The smallest config that starts: no identifiers are set, so the endpoint begins unbound. The
  // fakes are shared with the fixture, so a test can change or inspect them while the endpoint
  // runs.
  HelperConfig Config() {
    HelperConfig c;
    c.WorkerKey = worker_.PublicBlob();
    c.Identity = generator_;
    c.Access = prover_;
    return c;
  }

  // Uses ctx_ as it stands at the time of the call. Host and port are read back from the endpoint
  // and not from the config, since with port 0 the system picks the port and only the endpoint
  // knows it.
  void Start(HelperConfig c) {
    auto h = StartHelper(ctx_, std::move(c));
    ASSERT_THAT(h, IsOk());
    helper_ = std::move(*h);
    sshconv::HostPort hp;
    ASSERT_TRUE(sshconv::SplitHostPort(helper_->Endpoint().Address, hp));
    host_ = hp.host;
    port_ = std::stoi(hp.port);
    // Builds a one-line known hosts list from the published key, so every later handshake also
    // checks that the endpoint really holds that key. The name goes through KnownHostsName here
    // and in the handshake made by hand further down, so the two agree.
    auto pins = sshconv::KnownHosts::Parse(
        base::Sprintf("%s %s\n", sshconv::KnownHostsName(host_, port_), helper_->Endpoint().HostPublicKey));
    ASSERT_THAT(pins, IsOk());
    pins_ = std::move(*pins);
  }

  // The spec keeps pointers to pins_ and to the identity, not copies, so both must outlive the
  // conversation. A null key stands for the worker's own.
  sshconv::ConversationSpec Spec(std::string input, const sshconv::Identity* key = nullptr,
                                 std::string user = std::string(kHelperLogin)) {
    sshconv::ConversationSpec s;
    s.host = host_;
    s.port = port_;
    s.connect_timeout = std::chrono::seconds(10);
    s.handshake.user = std::move(user);
    s.handshake.known_hosts = &pins_;
    s.handshake.identity = key ? key : &worker_id_;
    s.command = std::string(kHelperCommand);
    s.input = std::move(input);
    return s;
  }

  struct Answer {
    HelperResponse response;
    // Stays -1 when no exit status arrived, which sets that case apart from the 0 and 1 the tests
    // expect.
    int exit = -1;
  };
  // Returns a value, so it can only use EXPECT checks: the ASSERT macros need a void function.
  // After a failed conversation the caller gets a default answer with exit -1, and its own
  // comparisons then fail as well.
  Answer Ask(std::string input) {
    // The client runs on a background context, so cancelling ctx_ acts on the endpoint alone.
    auto r = sshconv::Converse(base::Context::Background(), Spec(std::move(input)));
    EXPECT_THAT(r, IsOk());
    Answer a;
    if (!r) return a;
    EXPECT_EQ(r->out.back(), '\n');
    auto resp = DecodeHelperResponse(r->out);
    EXPECT_THAT(resp, IsOk()) << r->out;
    if (resp) a.response = *resp;
    a.exit = r->exit_status.value_or(-1);
    return a;
  }

  base::Context ctx_ = base::Context::Background();
  sshconv::Ed25519Key worker_;
  sshconv::Identity worker_id_;
  std::shared_ptr<FakeGenerator> generator_;
  std::shared_ptr<FakeProver> prover_;
  // Members are destroyed in reverse order, so the endpoint goes before the fakes, the keys and
  // the context declared above it.
  std::unique_ptr<Helper> helper_;
  std::string host_;
  int port_ = 0;
  sshconv::KnownHosts pins_;
};

// Each row breaks one rule in a config that would otherwise start, so the error can be put down to
// that edit.
TEST_F(HelperTest, StartRefusesBadConfigurations) {
  const struct {
    const char* name;
    void (*edit)(HelperConfig&);
    // Matched as a substring. The two port rows give only the leading text, because the detail
    // after it comes from parsing the address.
    std::string error;
  } cases[] = {
      {"operation not a uuid",
       [](HelperConfig& c) {
         c.OperationID = "op";
         // A client is set so that the both-or-neither rule holds and the UUID check is the one
         // that fails.
         c.ClientID = "c";
       },
       "operation_id must be UUID: invalid UUID \"op\""},
      {"operation without client",
       [](HelperConfig& c) {
         c.OperationID = kOpA;
         // Two blanks count as no client at all, so the operation is left bound on its own.
         c.ClientID = "  ";
       },
       "deploy helper operation_id and client_id must be both bound or both empty"},
      {"client without operation", [](HelperConfig& c) { c.ClientID = "c"; },
       "deploy helper operation_id and client_id must be both bound or both empty"},
      {"no worker key", [](HelperConfig& c) { c.WorkerKey.clear(); },
       "deploy helper requires pinned worker public key"},
      {"no generator", [](HelperConfig& c) { c.Identity.reset(); }, "deploy helper requires identity generator"},
      {"no port", [](HelperConfig& c) { c.ListenAddr = "127.0.0.1"; }, "deploy helper listen address: "},
      {"bad port", [](HelperConfig& c) { c.ListenAddr = "127.0.0.1:http"; }, "deploy helper listen address: "},
      {"unspecified", [](HelperConfig& c) { c.ListenAddr = "0.0.0.0:0"; },
       "deploy helper may listen only on an IP loopback address"},
      {"host name", [](HelperConfig& c) { c.ListenAddr = "localhost:0"; },
       "deploy helper may listen only on an IP loopback address"},
      {"private address", [](HelperConfig& c) { c.ListenAddr = "10.0.0.1:0"; },
       "deploy helper may listen only on an IP loopback address"},
  };
  // "localhost:0" is among the refused addresses although the name usually leads to loopback: the
  // host has to be written as an IP address.
  for (const auto& c : cases) {
    HelperConfig config = Config();
    c.edit(config);
    EXPECT_THAT(StartHelper(ctx_, std::move(config)), FailsContaining(c.error)) << c.name;
  }
}

TEST_F(HelperTest, PublishesTheGivenHostKeyAndServesGenerateIdentity) {
  HelperConfig c = Config();
  c.HostSigner = NewKey();
  // Key and fingerprint are taken now because the config, and the signer in it, is moved into
  // Start below.
  const std::string host_key = c.HostSigner.AuthorizedKey();
  const std::string fingerprint = c.HostSigner.Fingerprint();
  c.ListenAddr = "127.0.0.1:0";
  Start(std::move(c));
  EXPECT_EQ(helper_->Endpoint().HostPublicKey, host_key);
  EXPECT_EQ(helper_->Endpoint().HostFingerprint, fingerprint);
  EXPECT_EQ(host_, "127.0.0.1");

  const std::string rid = Uuid();
  Answer a = Ask(Request(kOpA, "client-7", kActionGenerateIdentity, rid));
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.response.Status, "ok");
  EXPECT_EQ(a.response.OperationID, kOpA);
  EXPECT_EQ(a.response.RequestID, rid);
  EXPECT_TRUE(a.response.HasIdentity);
  EXPECT_EQ(a.response.PublicKey, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake tavrel:client-7");
  EXPECT_EQ(a.response.Fingerprint, "SHA256:fake");
  // Comparing the whole list also proves that one request led to exactly one call.
  EXPECT_EQ(generator_->calls, std::vector<std::string>{std::string(kOpA) + "/client-7"});

  // Another session of the same deployment proves access.
  a = Ask(Request(kOpA, "client-7", kActionProveServiceAccess));
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.response.Status, "ok");
  // A proof answers with a status only, so a client must not expect key fields in it.
  EXPECT_FALSE(a.response.HasIdentity);
  EXPECT_EQ(prover_->calls.load(), 1);
}

// Calls StartHelper directly, since Start would turn a machine without IPv6 loopback into a
// failure where a skip is wanted.
TEST_F(HelperTest, ListensOnTheIPv6Loopback) {
  HelperConfig c = Config();
  c.ListenAddr = "[::1]:0";
  auto h = StartHelper(ctx_, std::move(c));
  // Only an error that mentions "bind" is taken as missing IPv6. Any other start error falls
  // through to the assertion and fails the test.
  if (!h && h.error().Message().find("bind") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_THAT(h, IsOk());
  EXPECT_TRUE((*h)->Endpoint().Address.starts_with("[::1]:")) << (*h)->Endpoint().Address;
  EXPECT_TRUE((*h)->Endpoint().HostFingerprint.starts_with("SHA256:"));
}

// One endpoint serves all rows. None of them may reach the generator, which the last check
// confirms.
TEST_F(HelperTest, RequestFailuresAreAnsweredWithStatusError) {
  Start(Config());
  std::string extra = Request(kOpA, "c", kActionGenerateIdentity);
  // Goes in just before the closing brace, as {"a":1} would become {"a":1,"debug":true}. The JSON
  // stays well formed, so the extra key is the only thing wrong.
  extra.insert(extra.size() - 1, ",\"debug\":true");
  const std::string good = Request(kOpA, "c", kActionGenerateIdentity);
  // The row over the cap puts more blanks than the cap allows in front of a good request. What is
  // read within the cap is then blank, which is why it gets the same error as empty input.
  const struct {
    const char* name;
    std::string input;
    std::string error;
    // False in each row: a request that fails decoding or validation is answered without its
    // identifiers, unlike one whose action fails later.
    bool echoes_ids;
  } cases[] = {
      {"unknown key", extra, "unknown member \"debug\"", false},
      {"two objects", good + good, "helper request contains trailing JSON", false},
      {"empty input", "", "json: unexpected end of JSON input", false},
      {"over the cap", std::string(kMaxHelperRequestBytes + 10, ' ') + good, "json: unexpected end of JSON input",
       false},
      {"other action", Request(kOpA, "c", "format_disk"), "unsupported helper action \"format_disk\"", false},
      {"bad request id", Request(kOpA, "c", kActionGenerateIdentity, "nope"), "request_id must be UUID", false},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.input);
    EXPECT_EQ(a.exit, 1) << c.name;
    EXPECT_EQ(a.response.Status, "error") << c.name;
    EXPECT_NE(a.response.Error.find(c.error), std::string::npos) << c.name << ": " << a.response.Error;
    EXPECT_EQ(a.response.OperationID.empty(), !c.echoes_ids) << c.name;
    EXPECT_EQ(a.response.RequestID.empty(), !c.echoes_ids) << c.name;
  }
  EXPECT_TRUE(generator_->calls.empty());
}

TEST_F(HelperTest, ActionErrorsKeepTheEndpointServing) {
  HelperConfig c = Config();
  // The endpoint starts without a prover, though it refuses to start without a generator. The lack
  // shows only when a request asks for the proof.
  c.Access.reset();
  Start(std::move(c));
  Answer a = Ask(Request(kOpA, "c", kActionProveServiceAccess));
  EXPECT_EQ(a.exit, 1);
  EXPECT_EQ(a.response.Error, "service access prover is unavailable");
  // The request itself was valid, so its operation ID is echoed even though the action failed.
  EXPECT_EQ(a.response.OperationID, kOpA);

  // Takes effect on the running endpoint, because the config holds the same generator object. All
  // requests here use the same operation and client, so the binding never gets in the way.
  generator_->fail = base::Error::New("installation identity belongs to another deploy operation");
  a = Ask(Request(kOpA, "c", kActionGenerateIdentity));
  EXPECT_EQ(a.exit, 1);
  EXPECT_EQ(a.response.Error, "installation identity belongs to another deploy operation");
  EXPECT_FALSE(a.response.HasIdentity);

  generator_->fail.reset();
  a = Ask(Request(kOpA, "c", kActionGenerateIdentity));
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.response.Status, "ok");
}

TEST_F(HelperTest, FirstValidRequestBindsTheEndpoint) {
  Start(Config());
  // An invalid request binds nothing.
  EXPECT_EQ(Ask(Request("not-a-uuid", "c-1", kActionGenerateIdentity)).exit, 1);
  // This request binds the endpoint to kOpA and "c-1"; the checks below depend on it having gone
  // through.
  EXPECT_EQ(Ask(Request(kOpA, "c-1", kActionGenerateIdentity)).exit, 0);
  const std::string rid = Uuid();
  // Each pair changes one half of the binding, which shows that a different operation or a
  // different client is enough for a refusal.
  for (auto [op, client] : {std::pair{kOpB, "c-1"}, std::pair{kOpA, "c-2"}}) {
    Answer a = Ask(Request(op, client, kActionGenerateIdentity, rid));
    EXPECT_EQ(a.exit, 1);
    EXPECT_EQ(a.response.Error, "helper is already bound to another deployment");
    // The echoed identifiers are those of the refused request, not those the endpoint is bound to.
    EXPECT_EQ(a.response.OperationID, op);
    EXPECT_EQ(a.response.RequestID, rid);
  }
  EXPECT_EQ(generator_->calls.size(), 1u);
  // The binding covers operation and client but not the action, so the same pair may go on to ask
  // for a proof.
  EXPECT_EQ(Ask(Request(kOpA, "c-1", kActionProveServiceAccess)).exit, 0);
}

TEST_F(HelperTest, ConfiguredIdentifiersBindFromTheStart) {
  HelperConfig c = Config();
  c.OperationID = kOpA;
  // The blanks are trimmed when the endpoint starts: the last request sends plain "c-1" and is
  // accepted.
  c.ClientID = " c-1 ";
  Start(std::move(c));
  Answer a = Ask(Request(kOpB, "c-1", kActionGenerateIdentity));
  EXPECT_EQ(a.response.Error, "operation_id does not match active tunnel");
  // A mismatch with configured identifiers is answered without echoing any, whereas a conflict
  // with a binding made by an earlier request does echo them.
  EXPECT_TRUE(a.response.OperationID.empty());
  a = Ask(Request(kOpA, "c-2", kActionGenerateIdentity));
  EXPECT_EQ(a.response.Error, "client_id does not match active tunnel");
  EXPECT_EQ(Ask(Request(kOpA, "c-1", kActionGenerateIdentity)).exit, 0);
}

TEST_F(HelperTest, OnlyTheWorkerKeyUnderTheWorkerLoginGetsIn) {
  Start(Config());
  sshconv::Ed25519Key other = NewKey();
  auto other_id = other.ToIdentity();
  ASSERT_THAT(other_id, IsOk());
  // Key and login are varied separately and then together, so neither one alone is enough to get
  // in.
  const struct {
    const char* name;
    const sshconv::Identity* key;
    std::string user;
  } cases[] = {
      {"other key", &*other_id, std::string(kHelperLogin)},
      {"other login", &worker_id_, "root"},
      {"other login, other key", &*other_id, "_tavrel-client"},
  };
  for (const auto& c : cases) {
    auto r = sshconv::Converse(base::Context::Background(),
                               Spec(Request(kOpA, "c", kActionGenerateIdentity), c.key, c.user));
    ASSERT_FALSE(r.has_value()) << c.name;
    // Asks for this error type because a failed connection or a host key mismatch would also leave
    // no result, without proving anything about the login.
    EXPECT_TRUE(base::As<sshconv::AuthRefused>(r.error()) != nullptr) << c.name << ": " << r.error().Message();
  }
  EXPECT_TRUE(generator_->calls.empty());
  // Refused logins neither stop the endpoint nor bind it.
  EXPECT_EQ(Ask(Request(kOpA, "c", kActionGenerateIdentity)).exit, 0);
}

// Works on the connection by hand, since several commands have to be tried on one and the same
// session channel.
TEST_F(HelperTest, OtherCommandsAndForwardingAreRefusedAndTheSessionStaysOpen) {
  Start(Config());
  auto conn = sshconv::Connection::Dial(base::Context::Background(), host_, port_, std::chrono::seconds(10));
  ASSERT_THAT(conn, IsOk());
  sshconv::HandshakeOptions hs;
  hs.user = std::string(kHelperLogin);
  hs.known_hosts = &pins_;
  // Must be the name under which Start pinned the host key, port included, or the handshake finds
  // no matching entry.
  hs.pinned_name = sshconv::KnownHostsName(host_, port_);
  hs.identity = &worker_id_;
  ASSERT_THAT((*conn)->Handshake(hs), IsOk());
  // The worker gets no forwarding of its own.
  EXPECT_THAT((*conn)->ListenForward("127.0.0.1", 40000), FailsContaining("tcpip-forward refused"));
  auto ch = (*conn)->OpenSession();
  ASSERT_THAT(ch, IsOk());
  // Near misses: a trailing blank, another version, and the right command followed by 2000 more
  // characters. The command has to match as a whole, not by its beginning.
  for (std::string command : {std::string("sh"), std::string("tavrel-deploy/v1 "), std::string("tavrel-deploy/v2"),
                              std::string(kHelperCommand) + std::string(2000, 'x')}) {
    EXPECT_THAT((*ch)->Exec(command), FailsContaining("exec request refused")) << command.substr(0, 40);
  }
  // Goes out on the channel that has just had four refusals, so a refused command must not close
  // it.
  ASSERT_THAT((*ch)->Exec(kHelperCommand), IsOk());
  ASSERT_THAT((*ch)->Write(Request(kOpA, "c", kActionGenerateIdentity)), IsOk());
  ASSERT_THAT((*ch)->CloseInput(), IsOk());
  std::string out;
  for (;;) {
    auto chunk = (*ch)->Read(65536, std::chrono::milliseconds(50));
    ASSERT_THAT(chunk, IsOk());
    out += chunk->out;
    // Only eof ends the loop. A read may come back after 50 ms with nothing in it while the answer
    // is still on its way.
    if (chunk->eof) break;
  }
  auto exit = (*ch)->Exit();
  ASSERT_THAT(exit, IsOk());
  // Compared as an optional, so a missing exit status fails the check and is not mistaken for 0.
  EXPECT_EQ(*exit, std::optional<int>(0));
  auto resp = DecodeHelperResponse(out);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, "ok");
}

// Whether a TCP listener could be bound on the loopback port again.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT. On Linux a
  // socket that is still listening makes it fail all the same, and that is the case to detect.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST_F(HelperTest, CloseStopsEverythingAndIsIdempotent) {
  Start(Config());
  EXPECT_EQ(Ask(Request(kOpA, "c", kActionGenerateIdentity)).exit, 0);
  EXPECT_FALSE(helper_->Done().Fired());
  helper_->Close();
  // Checked without waiting: by the time Close returns, Done has fired and the port is free.
  EXPECT_TRUE(helper_->Done().Fired());
  EXPECT_TRUE(PortFree(port_));
  // A second Close must return quietly, without hanging or crashing.
  helper_->Close();
  auto r = sshconv::Converse(base::Context::Background(), Spec(Request(kOpA, "c", kActionGenerateIdentity)));
  EXPECT_FALSE(r.has_value());
}

TEST_F(HelperTest, ContextEndClosesTheEndpoint) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Has to happen before Start, which hands ctx_ to the endpoint.
  ctx_ = ctx;
  Start(Config());
  EXPECT_EQ(Ask(Request(kOpA, "c", kActionGenerateIdentity)).exit, 0);
  cancel();
  // Cancelling does not wait for the shutdown, so the test waits on Done for up to 20 seconds. It
  // needs a fresh context for that, as the endpoint's own is already cancelled.
  auto [wait_ctx, wait_cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  EXPECT_THAT(base::Wait(wait_ctx, {&helper_->Done()}), IsOk());
  wait_cancel();
  EXPECT_TRUE(PortFree(port_));
}

}  // namespace
}  // namespace tavrel::deploy
