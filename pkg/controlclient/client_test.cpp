/*
 * Exercises the SSH-backed Client in two stages: building it from key and pin files on disk, then
 * exchanging tickets with a real server process on loopback. The construction tests need no
 * server, because Client::New reports bad settings without dialling. The fixture registers one
 * client, creates a repository, starts the server and writes its pins; tests then build a Client
 * from those and send it fresh tickets. A successful deactivation uses up the registered key, so a
 * test that also needs a live client must send that ticket last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/controlclient/deletion.hpp"

namespace tavrel::controlclient {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// SetUp registers this identifier and passes it to create-repo, and RandomTicket stamps it into
// its tickets, so key, repository and tickets all refer to one client.
constexpr const char* kLoopbackClient = "7d1c2b9e-3f4a-4e6b-9c8d-0a1b2c3d4e5f";

// Writes the private key to file and the public half to file + ".pub", which callers read to build
// pins. The -N argument hands over the passphrase, so ssh-keygen does not stop to ask for one; it
// would also ask before overwriting, so each call needs an unused path. A failure is recorded but
// not fatal, and the path is returned regardless.
fs::path KeyGen(const fs::path& file, const std::string& type) {
  auto made = svntest::RunCommandOk({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", file.string()});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
  return file;
}

template <class P>
v1::Ticket RandomTicket(std::string_view type, const P& payload) {
  // Operation and request identifiers are both new on every call, so two calls never give a
  // resend. A test of resending has to keep the ticket and pass the same object again.
  const std::string op = base::Uuid::NewRandom().String();
  auto t = v1::NewTicket(op, base::Uuid::NewRandom().String(), type, kLoopbackClient, payload,
                         base::Clock::Real()->WallNow());
  EXPECT_THAT(t, IsOk());
  return t ? *t : v1::Ticket{};
}

// Compares two answers to one ticket. CompletedAt is part of the comparison because a stored
// answer repeats its time, whereas work done again could report a later one.
void ExpectSameResult(const v1::Result& a, const v1::Result& b) {
  EXPECT_EQ(a.Schema, b.Schema);
  EXPECT_EQ(a.OperationID, b.OperationID);
  EXPECT_EQ(a.RequestID, b.RequestID);
  EXPECT_EQ(a.Type, b.Type);
  EXPECT_EQ(a.Status, b.Status);
  EXPECT_EQ(a.CompletedAt, b.CompletedAt);
  EXPECT_EQ(a.Result, b.Result);
  // Only the presence of an error is compared, not its code or message.
  EXPECT_EQ(a.Error.has_value(), b.Error.has_value());
}

TEST(ClientNew, RefusesBadConfigurationsBeforeAnyTraffic) {
  tavrel::testing::TempDir tmp;
  const fs::path ed = KeyGen(tmp.path() / "ed", "ed25519");
  const fs::path rsa = KeyGen(tmp.path() / "rsa", "rsa");
  const fs::path ecdsa = KeyGen(tmp.path() / "ecdsa", "ecdsa");
  tavrel::testing::WriteFile(tmp.path() / "garbage", "not a key at all");
  const fs::path pins = tmp.path() / "known_hosts";
  // A well-formed pin line (bracketed host and port, then the public key), so rows that use this
  // file fail on their identity, address or port and not on the pins.
  tavrel::testing::WriteFile(pins, "[127.0.0.1]:2222 " + tavrel::testing::ReadFile(ed.string() + ".pub"));
  tavrel::testing::WriteFile(tmp.path() / "bad_pins", "this line is not a known-hosts line\n");
  const std::string missing = (tmp.path() / "missing").string();

  struct Case {
    std::string address, identity, known_hosts;
    // Wide enough to carry 65536 unchanged to the range check; a 16-bit port would wrap it to 0.
    int64_t port;
    std::string error;
  };
  // Each row breaks the check it names while the earlier ones pass. The port and address rows also
  // name a missing identity file, so getting their own error instead of "read control identity: "
  // proves that those checks run before the file is opened. The pin rows use the good Ed25519 key,
  // since pins are loaded last.
  const std::vector<Case> cases = {
      // The paths are checked before the (missing) identity is read.
      {"127.0.0.1", missing, "known_hosts", 22, "control client identity and known_hosts must be absolute"},
      {"127.0.0.1", "id_ed25519", pins.string(), 22, "control client identity and known_hosts must be absolute"},
      {"127.0.0.1", missing, pins.string(), 0, "control client SSH port is invalid"},
      {"127.0.0.1", missing, pins.string(), 65536, "control client SSH port is invalid"},
      {"  ", missing, pins.string(), 22, "control client server address is invalid"},
      {"[]:22", missing, pins.string(), 22, "control client server address is invalid"},
      {"nas example", missing, pins.string(), 22, "control client server address is invalid"},
      {"127.0.0.1", missing, pins.string(), 22, "read control identity: "},
      {"127.0.0.1", rsa.string(), pins.string(), 22, "control identity must be Ed25519"},
      {"127.0.0.1", ecdsa.string(), pins.string(), 22, "control identity must be Ed25519"},
      {"127.0.0.1", (tmp.path() / "garbage").string(), pins.string(), 22, "control identity must be Ed25519"},
      {"127.0.0.1", ed.string(), missing, 22, "load control host pin: "},
      {"127.0.0.1", ed.string(), (tmp.path() / "bad_pins").string(), 22, "load control host pin: "},
  };
  for (const auto& c : cases) {
    auto client = Client::New(
        {.Address = c.address, .IdentityFile = c.identity, .KnownHosts = c.known_hosts, .Port = c.port, .Timeout = {}});
    ASSERT_FALSE(client.has_value()) << c.address << " " << c.identity << " " << c.port;
    // A prefix match, because the errors ending in a colon go on with the text of the underlying
    // failure.
    EXPECT_THAT(client.error().Message(), StartsWith(c.error)) << c.address << " " << c.identity;
  }
}

TEST(ClientNew, DialsTheProfilePortAndDefaultsTheTimeout) {
  tavrel::testing::TempDir tmp;
  const fs::path ed = KeyGen(tmp.path() / "ed", "ed25519");
  const fs::path pins = tmp.path() / "known_hosts";
  tavrel::testing::WriteFile(pins, "");
  struct Case {
    std::string address;
    int64_t port;
    base::Duration timeout;
    std::string dial;
    base::Duration effective;
  };
  const std::vector<Case> cases = {
      {"[fe80::1]:2222", 22, {}, "[fe80::1]:22", std::chrono::seconds(30)},
      {" nas.example.org:2200 ", 2222, std::chrono::seconds(-5), "nas.example.org:2222", std::chrono::seconds(30)},
      {"[10.0.0.7]", 65535, kLongExchangeTimeout, "10.0.0.7:65535", kLongExchangeTimeout},
  };
  for (const auto& c : cases) {
    auto client = Client::New({.Address = c.address,
                               .IdentityFile = ed.string(),
                               .KnownHosts = pins.string(),
                               .Port = c.port,
                               .Timeout = c.timeout});
    ASSERT_THAT(client, IsOk()) << c.address;
    EXPECT_EQ(client->address(), c.dial);
    EXPECT_EQ(client->timeout(), c.effective);
  }
}

// The real tavrel-server program on loopback, with this client registered.
class LoopbackControl : public ::testing::Test {
 protected:
  // InitWithClient yields the key that MakeClient signs in with, and create-repo yields the
  // identifier that the deletion test names in its ticket.
  void SetUp() override {
    key_ = server_.InitWithClient(kLoopbackClient);
    repo_id_ = server_.Admin("create-repo", {"docs", kLoopbackClient});
    // A fatal failure inside Start makes SetUp return here, and googletest then skips the test
    // body instead of running it against a dead server.
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    pins_ = server_.WriteKnownHosts(tmp_.path() / "known_hosts");
  }

  // ASSERT macros need a function returning void, and there is no Client to hand back when New
  // fails, so the failure is recorded and the whole test program aborts.
  Client MakeClient(const fs::path& pins) {
    auto c = Client::New({.Address = "127.0.0.1",
                          .IdentityFile = key_.string(),
                          .KnownHosts = pins.string(),
                          .Port = server_.port(),
                          .Timeout = std::chrono::seconds(15)});
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      std::abort();
    }
    return std::move(*c);
  }

  // Declared before server_, whose initializer uses its path. Members are destroyed in reverse
  // order, so the server object also goes before the directory it works in.
  tavrel::testing::TempDir tmp_;
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_.path()};
  fs::path key_, pins_;
  std::string repo_id_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(LoopbackControl, DeactivationIsAnsweredAgainOnAResendAndTheClientIsRefusedAfterwards) {
  Client client = MakeClient(pins_);
  // Kept in a variable because the resend below must carry the same identifiers.
  const v1::Ticket ticket = RandomTicket(v1::kClientDeactivate, v1::EmptyPayload{});
  auto first = client.Exchange(ctx_, ticket);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Status, v1::kStatusOK);
  EXPECT_EQ(first->OperationID, ticket.OperationID);
  v1::ClientDeactivateResult revision;
  ASSERT_THAT(v1::DecodeResultPayload(first->Result, revision), IsOk());
  EXPECT_GT(revision.ServiceRevision, 0);

  // A resend of the very ticket that deactivated the key is answered from
  // the server's journal, so a deactivation whose answer was lost can
  // finish; anything new is refused as from a key the server no longer
  // takes.
  auto resent = client.Exchange(ctx_, ticket);
  ASSERT_THAT(resent, IsOk());
  EXPECT_EQ(resent->Status, v1::kStatusOK);
  // New identifiers make this a new request, not a repeat, so the journal has no answer for it.
  auto refused = client.Exchange(ctx_, RandomTicket(v1::kClientDeactivate, v1::EmptyPayload{}));
  ASSERT_FALSE(refused.has_value());
  // Matched by identity and then by text: the message is the sentinel's own, a colon, and the
  // detail that came back. The refusal must not count as an interruption, or a resuming caller
  // would go on resending to a server that has already answered.
  EXPECT_TRUE(base::Is(refused.error(), ErrIdentityRefused())) << refused.error().Message();
  EXPECT_THAT(refused.error().Message(), StartsWith("control identity refused by pinned server: "));
  EXPECT_THAT(refused.error().Message(), HasSubstr("proof does not match one live staged or active client"));
  EXPECT_FALSE(interruptedControlTransport(refused.error()));
}

TEST_F(LoopbackControl, AWrongPinIsAHandshakeFailureNotARefusal) {
  const fs::path other = KeyGen(tmp_.path() / "impostor", "ed25519");
  const std::string impostor = tavrel::testing::ReadFile(other.string() + ".pub");
  const std::string real = tavrel::testing::ReadFile(pins_);
  const std::string name = "[127.0.0.1]:" + std::to_string(server_.port());
  struct Case {
    std::string what, pins;
  };
  // "changed" pins another key under this server's name. "unknown" pins only port 1, so no entry
  // covers this server. "revoked" lists the real key twice, once marked and once plain, so the
  // revocation has to win over a matching entry.
  const std::vector<Case> cases = {
      {"changed", name + " " + impostor},
      {"unknown", "[127.0.0.1]:1 " + impostor},
      {"revoked", "@revoked " + real + real},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp_.path() / ("pins-" + c.what);
    tavrel::testing::WriteFile(file, c.pins);
    // Building succeeds for all three files, because New only loads the pins; the mismatch shows
    // once the server presents its key.
    Client client = MakeClient(file);
    // A deactivation is a telling probe: had one got through under a wrong pin, the closing
    // exchange with the right pin would be refused.
    auto r = client.Exchange(ctx_, RandomTicket(v1::kClientDeactivate, v1::EmptyPayload{}));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_THAT(r.error().Message(), StartsWith("repository control SSH handshake: ")) << c.what;
    EXPECT_FALSE(base::Is(r.error(), ErrIdentityRefused())) << c.what;
    EXPECT_FALSE(interruptedControlTransport(r.error())) << c.what;
    // The pins file must come out byte for byte as it went in: a failed handshake may not learn or
    // replace a host key.
    EXPECT_EQ(tavrel::testing::ReadFile(file), c.pins) << c.what;
  }
  // The installation is still active: the right pin gets an answer.
  EXPECT_THAT(MakeClient(pins_).Exchange(ctx_, RandomTicket(v1::kClientDeactivate, v1::EmptyPayload{})), IsOk());
}

TEST_F(LoopbackControl, AStoppedServerIsAnInterruptedTransport) {
  Client client = MakeClient(pins_);
  // The client is built first, since that needs no connection. The exchange then fails on
  // connecting, which counts as an interruption because no answer arrived.
  server_.Stop();
  auto r = client.Exchange(ctx_, RandomTicket(v1::kClientDeactivate, v1::EmptyPayload{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("connect repository control: "));
  EXPECT_TRUE(interruptedControlTransport(r.error()));
}

TEST_F(LoopbackControl, DeletionIsResentUntilTheRestartedServerAnswers) {
  Client client = MakeClient(pins_);
  const v1::Ticket ticket = RandomTicket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{.RepoID = repo_id_});
  // The client keeps the port it was built with, so the restarted server has to listen on the same
  // one.
  const int port = server_.port();
  server_.Stop();
  int pauses = 0;
  // Stands in for the pause between attempts: the first attempt finds no server, this call brings
  // it back, and the second is answered, hence exactly one pause.
  auto restart = [&](const base::Context&, base::Duration) -> base::Status {
    ++pauses;
    server_.Start(port);
    return base::Ok();
  };
  auto r = resumeRepositoryDeletion(ctx_, &client, ticket, restart);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(r->Status, v1::kStatusOK);
  EXPECT_FALSE(fs::exists(server_.state() / "repositories" / "docs"));

  // The same ticket again is the same answer, not a second deletion.
  auto again = ResumeRepositoryDeletion(ctx_, &client, ticket);
  ASSERT_THAT(again, IsOk());
  ExpectSameResult(*again, *r);

  // A repository the server does not host is an answer, not a retry.
  auto foreign = ResumeRepositoryDeletion(
      ctx_, &client,
      RandomTicket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{.RepoID = base::Uuid::NewRandom().String()}));
  ASSERT_THAT(foreign, IsOk());
  // validateDeletionTarget lets a status other than "ok" through, so the server's refusal reaches
  // the caller as a result and not as a failed call.
  EXPECT_EQ(foreign->Status, v1::kStatusError);
  ASSERT_TRUE(foreign->Error.has_value());
  EXPECT_EQ(foreign->Error->Code, "REPO-2024");
}

TEST_F(LoopbackControl, SubversionWorksThroughTheTunnelProgram) {
  // Has to come before BuildSSHCommand, whose command should then run this program; the check for
  // "ssh-exec" below confirms it.
  ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
  const std::string tunnel = client::BuildSSHCommand(key_.string(), pins_.string(), server_.port(), "127.0.0.1");
  ASSERT_THAT(tunnel, HasSubstr("ssh-exec"));
  const fs::path wc = tmp_.path() / "wc";
  // Runs svn with its own configuration directory and no credential cache, so the user's settings
  // cannot sway the test. Subversion takes the command for svn+ssh URLs from SVN_SSH.
  auto svn = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                     (tmp_.path() / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return svntest::RunCommandOk(argv, {.cwd = tmp_.path(), .env = {"SVN_SSH=" + tunnel}});
  };
  // The URL carries no port; the tunnel command supplies it, along with the key and the pins.
  const std::string url = "svn+ssh://_tavrel-client@127.0.0.1/docs";
  ASSERT_THAT(svn({"checkout", url, wc.string()}), IsOk());
  tavrel::testing::WriteFile(wc / "notes.txt", "first line\n");
  ASSERT_THAT(svn({"add", (wc / "notes.txt").string()}), IsOk());
  auto commit = svn({"commit", "-m", "first", wc.string()});
  ASSERT_THAT(commit, IsOk());
  EXPECT_THAT(commit->out, HasSubstr("Committed revision 1."));

  // Reading by URL fetches the file from the server and not from the working copy.
  auto cat = svn({"cat", url + "/notes.txt"});
  ASSERT_THAT(cat, IsOk());
  EXPECT_EQ(cat->out, "first line\n");
  // svnlook opens the repository directory itself, bypassing the tunnel, and so confirms that the
  // commit landed in the server's own storage.
  auto youngest = svntest::RunCommandOk({"svnlook", "youngest", (server_.state() / "repositories" / "docs").string()});
  ASSERT_THAT(youngest, IsOk());
  EXPECT_EQ(youngest->out, "1\n");
}

}  // namespace
}  // namespace tavrel::controlclient
