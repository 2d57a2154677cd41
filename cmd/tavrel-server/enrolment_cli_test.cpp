// The enrolment settings and invitations of the command line, and the
// program's onboarding account as LoopbackServer serves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/onboard.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::IsOk;

using test::Server;

// Walks one state folder through init, configure and invite, reading the stored settings back
// after each change; the table at the end checks exit codes, 2 for a malformed command line and 1
// for a value that is refused.
TEST(EnrolmentCliTest, SettingsAndInvitations) {
  testing::TempDir tmp;
  const std::string state = (tmp / "state").string();
  const auto bootstrap = test::MakeKey(tmp.path(), "bootstrap");
  const fs::path sent = tmp / "sent";
  auto init = Server({"init", state, "--bootstrap-public-key", bootstrap.public_file.string(), "--mail-command",
                      "tee " + sent.string()});
  ASSERT_THAT(init, IsOk());
  ASSERT_EQ(init->exit_code, 0) << init->err;
  // init prints the server's host key; it is kept here and compared with the known-host line of
  // the invitation below.
  const std::string host_key(base::TrimSpace(init->out));

  auto opened = State::Open(state);
  ASSERT_THAT(opened, IsOk());
  auto settings = opened->ReadSettings();
  ASSERT_THAT(settings, IsOk());
  EXPECT_EQ(settings->BootstrapPublicKey, *NormalizeEd25519Key(bootstrap.public_line));
  // The command is stored split at the blank, as program and argument, so nothing needs to split
  // it again when a code is mailed.
  EXPECT_EQ(settings->MailCommand, (std::vector<std::string>{"tee", sent.string()}));

  // An empty mail command returns to the outbox; the key stays.
  auto configured = Server({"configure", state, "--mail-command", ""});
  ASSERT_THAT(configured, IsOk());
  EXPECT_EQ(configured->exit_code, 0) << configured->err;
  // The earlier copy in settings does not follow the file, so it is read again after configure.
  settings = opened->ReadSettings();
  EXPECT_TRUE(settings->MailCommand.empty());
  EXPECT_FALSE(settings->BootstrapPublicKey.empty());

  auto invite = Server({"invite", state, "--server-id", "home", "--address", "192.168.1.5:2222"});
  ASSERT_THAT(invite, IsOk());
  ASSERT_EQ(invite->exit_code, 0) << invite->err;
  EXPECT_THAT(invite->out, ::testing::StartsWith("tavrel-invite:v1:"));
  auto decoded = onboarding::DecodeInvitation(invite->out);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->ServerID, "home");
  EXPECT_EQ(decoded->ServerAddress, "192.168.1.5:2222");
  // Port 2222 is not the SSH default, so the host stands in brackets with the port after them, as
  // known_hosts files write it.
  EXPECT_EQ(decoded->KnownHost, "[192.168.1.5]:2222 " + host_key);

  // A well-formed key of the wrong type shows that the type is what gets refused, not a broken
  // file.
  const fs::path rsa = tmp / "rsa";
  ASSERT_THAT(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa.string()}),
              IsOk());
  test::ExpectAdminAnswers({
      {{"configure", state, "--bootstrap-public-key", rsa.string() + ".pub"},
       1,
       "bootstrap public key: public key must be one ssh-ed25519 key line"},
      {{"configure", state, "--listen", "x"}, 2, "unknown option --listen"},
      {{"configure", state, "--mail-command"}, 2, "option --mail-command needs a value"},
      {{"configure", state, "--onboard-limits", "pending=10,speed=2"}, 1, "unknown onboard limit \"speed\""},
      {{"configure", state, "--onboard-limits", "pending=0"},
       1,
       "onboard limit \"pending\" must be a positive whole number"},
      {{"configure", state, "--onboard-clock-offset", "soon"},
       1,
       "onboard clock offset \"soon\" is not a number of seconds"},
      {{"invite", state, "--server-id", "home"}, 2, "invite needs --server-id ID and --address ADDRESS"},
      {{"invite", state, "--server-id", "home", "--address", "h", "--email", "not mail"},
       1,
       "email must be a plain mailbox address"},
      {{"invite", state, "--server-id", "a/b", "--address", "h"}, 1, "onboarding invitation is invalid"},
      {{"invite", state, "--server-id", "home", "--address", "h:0"}, 1, "server port is invalid"},
  });
}

// The program's onboarding account, reached as an installation reaches it.
TEST(EnrolmentCliTest, LoopbackServerServesTheOnboardingAccount) {
  testing::TempDir tmp;
  // Runs the built server program, not handlers inside the test, so the order counts: the state is
  // made and the bootstrap key set before Start.
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  server.Admin("init", {});
  auto bootstrap = sshconv::Ed25519Key::Generate();
  ASSERT_THAT(bootstrap, IsOk());
  server.UseBootstrapKey(bootstrap->AuthorizedKey());
  server.Start();
  auto pins = sshconv::KnownHosts::Parse(server.KnownHostsLine() + "\n");
  ASSERT_THAT(pins, IsOk());
  auto identity = bootstrap->ToIdentity();
  ASSERT_THAT(identity, IsOk());

  const auto onboard = [&](const onboarding::OnboardRequest& req) {
    return test::OnboardOverSsh(server, *pins, *identity, req);
  };
  const std::string id = base::Uuid::NewRandom().String();
  auto reply = onboard(
      {.Schema = std::string(onboarding::kEmailRequestSchema), .Email = "ann@example.org", .OnboardingRequestID = id});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->exit_status, 0) << reply->err;
  // The match has no blank after the colon, so it also holds the reply to compact JSON.
  EXPECT_THAT(reply->out, HasSubstr("\"onboarding_request_id\":\"" + id + "\""));
  // One accepted request has sent one code of twelve characters, the length NewOneTimeCode makes.
  ASSERT_EQ(server.OneTimeCodes().size(), 1u);
  EXPECT_EQ(server.OneTimeCodes()[0].size(), 12u);

  auto inv = onboarding::DecodeInvitation(server.Invite("home"));
  ASSERT_THAT(inv, IsOk());
  // The invitation must pin the same host key line a client would use to reach this server.
  EXPECT_EQ(inv->KnownHost, server.KnownHostsLine());
  reply = onboard({.Schema = std::string(onboarding::kInvitationRequestSchema),
                   .InvitationToken = inv->Token,
                   .ProposedRealmID = base::Uuid::NewRandom().String(),
                   .OnboardingRequestID = base::Uuid::NewRandom().String()});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->exit_status, 0) << reply->err;
  // The count includes the e-mail request's code, so the invitation has added exactly one.
  EXPECT_EQ(server.OneTimeCodes().size(), 2u);

  // A refused request is a line on the error stream and exit status 1.
  reply = onboard(
      {.Schema = std::string(onboarding::kEmailRequestSchema), .Email = "bob@example.org", .OnboardingRequestID = id});
  // The SSH conversation itself succeeds; the refusal shows only in the exit status and error
  // text. The identifier is that of the first request, but the address differs, so it does not
  // count as a resend.
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->exit_status, 1);
  EXPECT_THAT(reply->err, HasSubstr("onboarding request identifier belongs to another request"));
  EXPECT_EQ(reply->out, "");
}

}  // namespace
}  // namespace tavrel::server
