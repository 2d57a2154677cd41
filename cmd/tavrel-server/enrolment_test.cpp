// Enrolment on the user's server: the onboarding account's answers, the
// one-time code's delivery, the tunnel login and the worker that finishes an
// enrolment against a real deploy endpoint and a real proof login.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/cli.hpp"
#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/onboard.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/tunnel_session.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;

// Gives each test its own state folder and bootstrap key. Tests call the onboarding handler
// directly or start an SSH server on the same state in this process. What they expect is largely
// read back from the files, through store(), Outbox() and Recorded().
class EnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = State::Init(tmp_.path() / "state");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    state_.emplace(std::move(*st));
    auto key = sshconv::Ed25519Key::Generate();
    ASSERT_TRUE(key.has_value());
    bootstrap_ = std::move(*key);
    // Starts without a mail command, so codes land in the outbox, where Outbox() finds them.
    SetSettings({});
  }

  // Writes a whole new settings record from the key and the mail command; limits set earlier by
  // SetLimits do not carry over. The lock is held until the function returns.
  void SetSettings(std::vector<std::string> mail) {
    auto lock = state_->Lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_THAT(state_->WriteSettings({bootstrap_.AuthorizedKey(), std::move(mail)}), IsOk());
  }

  EnrolmentStore store() const { return EnrolmentStore(*state_); }

  // The settings with what the onboarding account takes changed.
  void SetLimits(const OnboardLimits& limits) {
    auto lock = state_->Lock();
    ASSERT_TRUE(lock.has_value());
    Settings settings = *state_->ReadSettings();
    settings.Onboard = limits;
    ASSERT_THAT(state_->WriteSettings(settings), IsOk());
  }

  // Marks an enrolment's code as used, as a bound tunnel session does.
  void Confirm(const std::string& id) {
    // A failed ASSERT here ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    auto lock = state_->Lock();
    ASSERT_TRUE(lock.has_value());
    auto e = store().Read(id);
    ASSERT_TRUE(e.has_value() && e->has_value());
    (*e)->State = std::string(kEnrolmentDeploying);
    (*e)->OneTimeCodeHash.clear();
    // State and code hash are all that changes. No deploy request or reconnect key is recorded,
    // but that suffices for Pending() to answer false, on which expiry depends.
    ASSERT_THAT(store().Write(**e), IsOk());
  }

  // Looks for the folder, not the record in it, so even a half-made enrolment would count as
  // recorded. id must be in canonical spelling.
  bool Recorded(const std::string& id) const { return fs::exists(state_->enrolments_dir() / id); }

  static onboarding::OnboardRequest EmailRequest(const std::string& email, const std::string& id) {
    return {.Schema = std::string(onboarding::kEmailRequestSchema), .Email = email, .OnboardingRequestID = id};
  }
  // Draws a new realm identifier on every call. A test that resends a request must therefore keep
  // the request object and not build it twice.
  static onboarding::OnboardRequest InvitationRequest(const std::string& token, const std::string& id) {
    return {.Schema = std::string(onboarding::kInvitationRequestSchema),
            .InvitationToken = token,
            .ProposedRealmID = base::Uuid::NewRandom().String(),
            .OnboardingRequestID = id};
  }

  // Message texts, oldest first: the file names begin with a zero-padded time, so sorting the
  // paths sorts by delivery. A missing folder counts as no messages.
  std::vector<std::string> Outbox() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(state_->outbox_dir(), ec)) return out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(state_->outbox_dir())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(testing::ReadFile(f));
    return out;
  }

  testing::TempDir tmp_;
  std::optional<State> state_;
  sshconv::Ed25519Key bootstrap_;
};

// Checks the range arithmetic on fixed texts first, then picks real ports with the range of the
// machine the test runs on.
TEST(ReversePorts, AreChosenBelowTheKernelsLocalRangeAndNotTwice) {
  // The kernel's local range, as /proc gives it, and the ports chosen from.
  struct Case {
    std::string range;
    std::pair<int, int> ports;
  };
  // 20000 leaves 10000 to 19999. 10500 would leave only 500 ports and 1024 none, so both give {0,
  // 0}. The last two texts have no number to read and fall back to 32768, hence 32767.
  for (const Case& c : std::vector<Case>{{"32768\t60999\n", {10000, 32767}},
                                         {"20000 65000", {10000, 19999}},
                                         {"10500\t60999\n", {0, 0}},
                                         {"1024\t65535\n", {0, 0}},
                                         {"", {10000, 32767}},
                                         {"garbage", {10000, 32767}}}) {
    EXPECT_EQ(ReversePortRange(c.range), c.ports) << c.range;
  }
  auto range = base::ReadFileLimited("/proc/sys/net/ipv4/ip_local_port_range", 64);
  ASSERT_TRUE(range) << range.error().Message();
  // from is 0 on a machine whose local range starts too low; the ports then come from the kernel
  // and the bounds below do not apply.
  const auto [from, to] = ReversePortRange(*range);
  std::vector<Enrolment> others;
  for (int i = 0; i < 20; i++) {
    auto port = PickReversePort(others);
    ASSERT_TRUE(port) << port.error().Message();
    if (from > 0) {
      EXPECT_GE(*port, from);
      EXPECT_LE(*port, to);
    }
    // The picked ports are not held open, so the list of earlier enrolments is what keeps a port
    // from being given twice.
    for (const Enrolment& e : others) EXPECT_NE(e.AssignedReversePort, *port);
    Enrolment e;
    e.AssignedReversePort = *port;
    others.push_back(e);
  }
}

TEST_F(EnrolmentTest, EmailRequestIsAnsweredOnceAndTheSameWhenResent) {
  const std::string id = base::Uuid::NewRandom().String();
  // The domain is given in mixed case. Only it is lower-cased when the address is made canonical;
  // the part before the @ keeps its capital, as the To line checked below shows. The resend
  // already uses that form.
  auto first = HandleOnboardRequest(store(), EmailRequest("Ann@Example.ORG", id));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Schema, onboarding::kResponseSchema);
  EXPECT_EQ(first->Status, "accepted");
  EXPECT_EQ(first->OnboardingRequestID, id);
  EXPECT_THAT(sshconv::ParseBareEd25519(first->WorkerPublicKey), IsOk());
  EXPECT_NE(first->AssignedReversePort, 0);

  // The identifier in another spelling is the same request.
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto again = HandleOnboardRequest(store(), EmailRequest("Ann@example.org", upper));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->WorkerPublicKey, first->WorkerPublicKey);
  EXPECT_EQ(again->AssignedReversePort, first->AssignedReversePort);
  // The answer repeats the identifier as the client spelled it, although the record was found
  // under its canonical form.
  EXPECT_EQ(again->OnboardingRequestID, upper);

  const auto mail = Outbox();
  ASSERT_EQ(mail.size(), 1u) << "a resent request sends no second code";
  EXPECT_THAT(mail[0], HasSubstr("To: Ann@example.org\n"));
  const std::string code = OneTimeCodeIn(mail[0]);
  ASSERT_EQ(code.size(), 12u);

  // Only the code's hash is kept, and the worker key file is private.
  const std::string record = testing::ReadFile(state_->enrolments_dir() / id / "enrolment.json");
  EXPECT_THAT(record, ::testing::Not(HasSubstr(code)));
  // The record must hold exactly what OneTimeCodeHash makes of the mailed code, or no typed answer
  // could match it.
  EXPECT_THAT(record, HasSubstr(OneTimeCodeHash(code)));
  // Masked with all so that a bit for group or others would show up as a difference: the mode must
  // be exactly 0600.
  EXPECT_EQ(fs::status(store().WorkerKeyFile(id)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto other = HandleOnboardRequest(store(), EmailRequest("bob@example.org", id));
  EXPECT_THAT(other, FailsWith("onboarding request identifier belongs to another request"));
}

// The road of a server set up without configure --server-id: the first
// e-mail enrolment names the server, later ones must name it the same, and
// a server whose identifier was set keeps it.
TEST_F(EnrolmentTest, AnEmailEnrolmentNamesTheServerOnceAndAnotherNameIsRefused) {
  const auto named = [](const std::string& email, const std::string& server_id) {
    onboarding::OnboardRequest req = EmailRequest(email, base::Uuid::NewRandom().String());
    req.ServerID = server_id;
    return req;
  };
  // Reads the identifier back from disk each time. It returns a value, where ASSERT cannot be
  // used, so a failed read is reported and counts as empty.
  const auto server_id = [&] {
    auto settings = ReadReservationSettings(*state_);
    EXPECT_THAT(settings, IsOk());
    return settings ? settings->ServerID : std::string();
  };
  ASSERT_EQ(server_id(), "");
  ASSERT_THAT(HandleOnboardRequest(store(), EmailRequest("old@example.org", base::Uuid::NewRandom().String())), IsOk());
  EXPECT_EQ(server_id(), "") << "a request that names no server changes nothing";

  // Kept in a variable to be sent twice: the second sending must pass although the server has its
  // name by then.
  const onboarding::OnboardRequest first = named("ann@example.org", "home");
  ASSERT_THAT(HandleOnboardRequest(store(), first), IsOk());
  EXPECT_EQ(server_id(), "home");
  EXPECT_THAT(HandleOnboardRequest(store(), first), IsOk()) << "the same request again";
  EXPECT_THAT(HandleOnboardRequest(store(), named("bob@example.org", "home")), IsOk());
  EXPECT_THAT(HandleOnboardRequest(store(), named("eve@example.org", "office")),
              FailsWith("this server is \"home\", not \"office\""));
  EXPECT_EQ(server_id(), "home");

  // An administrator's setting replaces the name learnt from the first enrolment; from here on
  // "home" is refused, though it was accepted before.
  ASSERT_THAT(ConfigureReservation(*state_, {.ServerID = "nas"}), IsOk());
  EXPECT_THAT(HandleOnboardRequest(store(), named("ann@example.org", "home")),
              FailsWith("this server is \"nas\", not \"home\""));
  EXPECT_THAT(HandleOnboardRequest(store(), named("ann@example.org", "nas")), IsOk());
}

TEST_F(EnrolmentTest, InvitationTokenIsSingleUse) {
  // The last argument is the e-mail address; left empty, the code goes to the outbox without a To
  // line, as the end of the test checks.
  auto text = IssueInvitation(store(), "home", "127.0.0.1:2222", "");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto inv = onboarding::DecodeInvitation(*text);
  ASSERT_TRUE(inv.has_value()) << inv.error().Message();
  EXPECT_EQ(inv->ServerID, "home");
  EXPECT_EQ(inv->KnownHost, "[127.0.0.1]:2222 " + *state_->HostPublicKey());
  // The token itself is not kept.
  for (const auto& e : fs::directory_iterator(state_->invitations_dir()))
    EXPECT_THAT(testing::ReadFile(e.path()), ::testing::Not(HasSubstr(inv->Token)));

  const std::string id = base::Uuid::NewRandom().String();
  const auto req = InvitationRequest(inv->Token, id);
  ASSERT_TRUE(HandleOnboardRequest(store(), req).has_value());
  // The token is bound to the identifier of its first request, so a resend with that identifier is
  // no second use.
  EXPECT_TRUE(HandleOnboardRequest(store(), req).has_value()) << "the same request again";

  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // The second token is well formed but its hash names no invitation file here, so it fails on the
  // lookup and not on its shape.
  const std::vector<Case> refused = {
      {"used by another request", inv->Token, "invitation was already used"},
      {"never issued", base::json::Base64UrlEncode(std::string(32, 'x')), "invitation is not valid for this server"},
  };
  for (const auto& c : refused) {
    // A fresh identifier matters here: with the first one the used token would be taken as a
    // resend.
    EXPECT_THAT(HandleOnboardRequest(store(), InvitationRequest(c.token, base::Uuid::NewRandom().String())),
                FailsWith(c.error))
        << c.name;
  }
  // Without an address the code goes to the outbox.
  const auto mail = Outbox();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], ::testing::Not(HasSubstr("To:")));
  EXPECT_EQ(OneTimeCodeIn(mail[0]).size(), 12u);
}

TEST_F(EnrolmentTest, MailCommandCarriesTheCodeAndAFailedDeliveryIsRetried) {
  const fs::path sent = tmp_.path() / "sent.eml";
  // false exits with a failure, so delivery fails after the enrolment was accepted; the record
  // stays behind in the stage that lets a resend try again.
  SetSettings({"false"});
  const std::string id = base::Uuid::NewRandom().String();
  EXPECT_THAT(HandleOnboardRequest(store(), EmailRequest("ann@example.org", id)),
              FailsContaining("mail command failed"));
  EXPECT_TRUE(Outbox().empty());

  // tee copies its standard input to the file, which captures the message just as a mail program
  // would get it.
  SetSettings({"tee", sent.string()});
  auto resp = HandleOnboardRequest(store(), EmailRequest("ann@example.org", id));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const std::string message = testing::ReadFile(sent);
  EXPECT_THAT(message, HasSubstr("To: ann@example.org\n"));
  EXPECT_EQ(OneTimeCodeIn(message).size(), 12u);
  EXPECT_TRUE(Outbox().empty());
}

// The onboarding account over a real SSH login.
TEST_F(EnrolmentTest, OnboardAccountTakesOnlyTheBootstrapKey) {
  auto config = std::make_shared<const ServerConfig>(ServerConfig{.state = *state_});
  sshserver::Options opts;
  opts.host_key_file = state_->host_key_file().string();
  ServeAccounts(opts, config);
  auto server = sshserver::Server::Start(std::move(opts));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const int port = (*server)->port();
  auto pins = sshconv::KnownHosts::Parse(*KnownHostsLine("127.0.0.1", port, *state_->HostPublicKey()) + "\n");
  ASSERT_TRUE(pins.has_value());

  auto other = sshconv::Ed25519Key::Generate();
  ASSERT_TRUE(other.has_value());
  const std::string id = base::Uuid::NewRandom().String();
  // Runs one whole login with the given key and sends the request as the command's input. EXPECT
  // is used because a lambda that returns a value cannot use ASSERT.
  const auto converse = [&](const sshconv::Ed25519Key& key) {
    auto identity = key.ToIdentity();
    EXPECT_TRUE(identity.has_value());
    sshconv::ConversationSpec spec{
        .host = "127.0.0.1",
        .port = port,
        .connect_timeout = std::chrono::seconds(10),
        .handshake = {.user = std::string(kOnboardAccount), .known_hosts = &*pins, .identity = &*identity},
        .command = std::string(kOnboardCommand),
        .input = onboarding::EncodeOnboardRequest(EmailRequest("ann@example.org", id)) + "\n"};
    return sshconv::Converse(base::Context::Background(), spec);
  };

  auto reply = converse(bootstrap_);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->exit_status, 0) << reply->err;
  EXPECT_THAT(reply->out, ::testing::EndsWith("\n"));
  EXPECT_THAT(reply->out, HasSubstr("\"status\":\"accepted\""));
  EXPECT_THAT(reply->out, HasSubstr(id));

  // The login itself fails, so the command with the request is not run.
  EXPECT_THAT(converse(*other), FailsContaining("handshake"));

  // The bootstrap key opens nothing else, even when a client holds it.
  ASSERT_THAT(state_->AddClient(base::Uuid::NewRandom().String(), bootstrap_.AuthorizedKey()), IsOk());
  // The key check is asked directly, without a login. The bootstrap key is now registered as a
  // client's, yet the client and data accounts must still refuse it.
  const auto check = MakeKeyCheck(config);
  EXPECT_FALSE(check(std::string(kClientAccount), bootstrap_.AuthorizedKey()));
  EXPECT_FALSE(check(std::string(kDataAccount), bootstrap_.AuthorizedKey()));
  EXPECT_FALSE(check(std::string(kOnboardAccount), other->AuthorizedKey()));
  EXPECT_TRUE(check(std::string(kOnboardAccount), bootstrap_.AuthorizedKey()));
}

// What the onboarding account keeps is bounded: an e-mail enrolment over
// its source's or everybody's cap of those waiting for their code is
// refused and leaves nothing; an invitation, a resent request and a
// confirmed enrolment are not held to it.
TEST_F(EnrolmentTest, EnrolmentsWaitingForTheirCodeAreCappedPerSourceAndOverall) {
  // With these caps the steps go: a has two waiting and its third is refused by the source cap; b
  // adds one, which makes three in all, so c is refused by the overall cap though it has none
  // itself.
  OnboardLimits limits;
  limits.SourcePending = 2;
  limits.Pending = 3;
  SetLimits(limits);
  const OnboardCaller a{.source = "192.0.2.1"};
  const OnboardCaller b{.source = "192.0.2.2"};
  const OnboardCaller c{.source = "192.0.2.3"};
  const auto request = [&](const OnboardCaller& from, const std::string& id) {
    return HandleOnboardRequest(store(), EmailRequest("ann@example.org", id), from);
  };
  const std::string first = base::Uuid::NewRandom().String();
  ASSERT_THAT(request(a, first), IsOk());
  ASSERT_THAT(request(a, base::Uuid::NewRandom().String()), IsOk());
  const std::string third = base::Uuid::NewRandom().String();
  EXPECT_THAT(request(a, third),
              FailsWith("too many enrolments from this address wait for their one-time code; try again later"));
  EXPECT_FALSE(Recorded(third));
  EXPECT_EQ(Outbox().size(), 2u) << "no code for a refused request";
  // a is at its cap here, so this passes only if a known identifier is recognised before the caps
  // are applied.
  EXPECT_THAT(request(a, first), IsOk()) << "a resent request is no new enrolment";

  ASSERT_THAT(request(b, base::Uuid::NewRandom().String()), IsOk());
  const std::string over = base::Uuid::NewRandom().String();
  EXPECT_THAT(request(c, over), FailsWith("too many enrolments wait for their one-time code; try again later"));
  EXPECT_FALSE(Recorded(over));
  auto inv = onboarding::DecodeInvitation(*IssueInvitation(store(), "home", "127.0.0.1:2222", ""));
  ASSERT_THAT(inv, IsOk());
  EXPECT_THAT(HandleOnboardRequest(store(), InvitationRequest(inv->Token, base::Uuid::NewRandom().String()), c), IsOk())
      << "an invitation an administrator issued is not refused for an e-mail flood";

  // A used code makes room again.
  ASSERT_NO_FATAL_FAILURE(Confirm(first));
  // a is back to one waiting. Overall two e-mail enrolments wait, one of a's and one of b's; the
  // invitation's does not count, or there would already be three and this request would be
  // refused.
  EXPECT_THAT(request(a, third), IsOk());
  // Two from a, one from b, one for the invitation and the one just taken; refused and resent
  // requests sent none.
  EXPECT_EQ(Outbox().size(), 5u);
}

// An enrolment whose code was never used within its lifetime goes, at the
// next request, with its record, worker key, outbox message and reverse
// port (kept only in the record); its code no longer logs in and its
// invitation may be used again. A
// confirmed enrolment stays.
TEST_F(EnrolmentTest, AnEnrolmentUnusedForItsLifetimeGoesWithEverythingItMade) {
  auto clock = std::make_shared<base::FakeClock>();
  const OnboardCaller caller{.source = "192.0.2.7", .clock = clock};
  const std::string mailed = base::Uuid::NewRandom().String();
  ASSERT_THAT(HandleOnboardRequest(store(), EmailRequest("ann@example.org", mailed), caller), IsOk());
  auto inv = onboarding::DecodeInvitation(*IssueInvitation(store(), "home", "127.0.0.1:2222", ""));
  ASSERT_THAT(inv, IsOk());
  const std::string invited = base::Uuid::NewRandom().String();
  ASSERT_THAT(HandleOnboardRequest(store(), InvitationRequest(inv->Token, invited), caller), IsOk());
  const std::string confirmed = base::Uuid::NewRandom().String();
  ASSERT_THAT(HandleOnboardRequest(store(), EmailRequest("bob@example.org", confirmed), caller), IsOk());
  ASSERT_NO_FATAL_FAILURE(Confirm(confirmed));
  ASSERT_EQ(Outbox().size(), 3u);
  // The oldest message is that of the mailed request, whose code is tried again after it has
  // expired.
  const std::string code = OneTimeCodeIn(Outbox()[0]);

  // No timer runs the expiry in this test: a new request is what triggers the sweep, so each step
  // of the clock is followed by one.
  const auto next = [&] {
    return HandleOnboardRequest(store(), EmailRequest("eve@example.org", base::Uuid::NewRandom().String()), caller);
  };
  // One second short of the lifetime nothing may go; the next second reaches it exactly, and Sweep
  // counts the end itself as expired.
  clock->Advance(kOnboardLifetime - std::chrono::seconds(1));
  ASSERT_THAT(next(), IsOk());
  EXPECT_TRUE(Recorded(mailed) && Recorded(invited)) << "within its lifetime";

  clock->Advance(std::chrono::seconds(1));
  ASSERT_THAT(next(), IsOk());
  EXPECT_FALSE(Recorded(mailed));
  EXPECT_FALSE(Recorded(invited));
  // As old as the other two, but no longer pending.
  EXPECT_TRUE(Recorded(confirmed));
  for (const std::string& message : Outbox()) {
    EXPECT_THAT(message, ::testing::Not(HasSubstr(mailed)));
    EXPECT_THAT(message, ::testing::Not(HasSubstr(invited)));
  }
  // Three messages at the start and two later make five, less the two removed.
  EXPECT_EQ(Outbox().size(), 3u) << "the confirmed one's and the two later requests' messages";
  auto q = NewTunnelQuestion();
  ASSERT_THAT(q, IsOk());
  // A refused answer is a successful call with an empty result; an error would mean the check
  // itself failed.
  auto login = CheckTunnelAnswer(store(), q->nonce, code);
  ASSERT_THAT(login, IsOk());
  EXPECT_FALSE(login->has_value()) << "an expired code logs in no more";
  // A new identifier uses the old token: removing the enrolment has cleared the binding in the
  // invitation's record.
  EXPECT_THAT(HandleOnboardRequest(store(), InvitationRequest(inv->Token, base::Uuid::NewRandom().String()), caller),
              IsOk())
      << "the invitation of an expired enrolment may be used again";
}

// A request killed between its worker key and its record, or a removal
// killed halfway, leaves no half enrolment behind: the next request clears
// it, and the killed request sent again is taken.
TEST_F(EnrolmentTest, WhatAKilledRequestLeftIsClearedAndTheRequestTakenAgain) {
  // key_only is the state of a request killed before its record was written, removal that of a
  // deletion killed after its rename. Both are built by hand.
  const std::string id = base::Uuid::NewRandom().String();
  const fs::path key_only = state_->enrolments_dir() / id;
  const fs::path removal = state_->enrolments_dir() / (".removed-" + base::Uuid::NewRandom().String());
  fs::create_directories(key_only);
  fs::create_directories(removal);
  testing::WriteFile(key_only / "worker_ed25519", "left by a killed request\n");
  testing::WriteFile(removal / "enrolment.json", "{}\n");

  // The sweep must clear the folder of this very identifier first; otherwise the old worker key
  // would still be there when the new one is to be created exclusively.
  auto resp = HandleOnboardRequest(store(), EmailRequest("ann@example.org", id));
  ASSERT_THAT(resp, IsOk());
  EXPECT_FALSE(fs::exists(removal));
  EXPECT_NE(testing::ReadFile(store().WorkerKeyFile(id)), "left by a killed request\n");
  EXPECT_THAT(sshconv::ParseBareEd25519(resp->WorkerPublicKey), IsOk());
}

// A deploy endpoint standing in for the installation: its identity is a key
// made here, and its proof logs in to the server's client account with it.
struct FakeInstallation : deploy::InstallationIdentityGenerator, deploy::ServiceAccessProver {
  // The same key is reported as the identity and used for the proof login, so the server can match
  // the two.
  sshconv::Ed25519Key key;
  int server_port = 0;
  std::string host_key;
  base::Result<deploy::Identity> GenerateInstallationIdentity(std::string_view operation_id,
                                                              std::string_view client_id) override {
    return deploy::Identity{.Schema = std::string(deploy::kIdentitySchema),
                            .OperationID = std::string(operation_id),
                            .ClientID = std::string(client_id),
                            .State = "active",
                            .PublicKey = key.AuthorizedKey(),
                            .Fingerprint = key.Fingerprint()};
  }
  // Logs in to the running server over SSH as the client account, so the proof can succeed only
  // while that server is up and has the reported key recorded.
  base::Status ProveServiceAccess(const base::Context& ctx, std::string_view, std::string_view) override {
    auto pins = TAVREL_TRY(sshconv::KnownHosts::Parse(TAVREL_TRY(KnownHostsLine("127.0.0.1", server_port, host_key))));
    auto identity = TAVREL_TRY(key.ToIdentity());
    sshconv::ConversationSpec spec{
        .host = "127.0.0.1",
        .port = server_port,
        .connect_timeout = std::chrono::seconds(10),
        .handshake = {.user = std::string(kClientAccount), .known_hosts = &pins, .identity = &identity},
        .command = std::string(kProofCommand)};
    auto reply = TAVREL_TRY(sshconv::Converse(ctx, spec));
    return sshconv::ExitError(reply);
  }
};

// Calls the tunnel functions directly, without an SSH tunnel: question, answer, binding and worker
// run one after another here. The proof login is real, which is what the server is started for.
TEST_F(EnrolmentTest, TunnelWorkerFinishesTheEnrolmentAndAResumeRunsItAgain) {
  auto config = std::make_shared<const ServerConfig>(ServerConfig{.state = *state_});
  sshserver::Options opts;
  opts.host_key_file = state_->host_key_file().string();
  ServeAccounts(opts, config);
  auto server = sshserver::Server::Start(std::move(opts));
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  const std::string id = base::Uuid::NewRandom().String();
  auto resp = HandleOnboardRequest(store(), EmailRequest("ann@example.org", id));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const std::string code = OneTimeCodeIn(Outbox().at(0));

  auto installation = std::make_shared<FakeInstallation>();
  installation->key = std::move(*sshconv::Ed25519Key::Generate());
  installation->server_port = (*server)->port();
  installation->host_key = *state_->HostPublicKey();
  // The endpoint listens where the forward would end: the assigned port.
  deploy::HelperConfig hc;
  hc.ListenAddr = "127.0.0.1:" + std::to_string(resp->AssignedReversePort);
  hc.WorkerKey = *sshconv::ParseBareEd25519(resp->WorkerPublicKey);
  hc.Identity = installation;
  hc.Access = installation;
  auto helper = deploy::StartHelper(base::Context::Background(), std::move(hc));
  ASSERT_TRUE(helper.has_value()) << helper.error().Message();

  auto reconnect = sshconv::Ed25519Key::Generate();
  ASSERT_TRUE(reconnect.has_value());
  const std::string deploy_id = base::Uuid::NewRandom().String();
  const std::string record = *deploy::EncodeTunnelSession({.Schema = std::string(deploy::kTunnelSessionSchema),
                                                           .DeployRequestID = deploy_id,
                                                           .HelperHostPublicKey = (*helper)->Endpoint().HostPublicKey,
                                                           .ReconnectPublicKey = reconnect->AuthorizedKey()});

  auto q = NewTunnelQuestion();
  ASSERT_TRUE(q.has_value());
  EXPECT_THAT(onboarding::ParseReconnectChallenge(q->text), IsOk());
  // A wrong code of the right length is no error; it yields no login.
  auto wrong = CheckTunnelAnswer(store(), q->nonce, "AAAAAAAAAAAA");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->has_value());
  // Checking an answer does not spend the code. login stays usable until ServeTunnel binds a
  // session to it, and the replay below relies on that.
  auto login = CheckTunnelAnswer(store(), q->nonce, code);
  ASSERT_TRUE(login.has_value() && login->has_value());
  EXPECT_EQ(*ForwardPortOf(store(), **login), resp->AssignedReversePort);

  test::MemoryStreams io(record);
  const std::string reached = "127.0.0.1:" + std::to_string((*server)->port());
  // reached is the address the installation used; it ends up as the client's address, checked
  // further down.
  ASSERT_EQ(ServeTunnel(base::Context::Background(), store(), **login, io, {}, reached), 0) << io.err();

  auto e = store().Read(id);
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_EQ((*e)->State, kEnrolmentActive);
  EXPECT_EQ((*e)->DeployRequestID, deploy_id);
  const Registry reg = *state_->ReadRegistry();
  const ClientRecord* client = reg.FindClient((*e)->ClientID);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->PublicKey, installation->key.AuthorizedKey());
  EXPECT_EQ(client->State, kClientActive);
  // The service repository checks out at the client's service URL, for this
  // client only.
  const auto svn = [&](const fs::path& pub, std::vector<std::string> args) {
    // svn runs the program in SVN_SSH where it would start ssh. Here that is a local program which
    // gets the state folder, the account and the public key file of whoever is to be logged in.
    const std::string tunnel = std::string(TAVREL_SERVER_EXEC_LOCAL) + " " + state_->dir().string() + " " +
                               std::string(kClientAccount) + " " + pub.string();
    std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                     (tmp_ / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return svntest::RunCommand(argv, {.cwd = tmp_.path(), .env = {"SVN_SSH=" + tunnel}});
  };
  const fs::path installation_pub = tmp_ / "installation.pub";
  testing::WriteFile(installation_pub, installation->key.AuthorizedKey() + "\n");
  const std::string service_url = "svn+ssh://_tavrel-client@127.0.0.1/clients/" + (*e)->ClientID + "/";
  auto checkout = svn(installation_pub, {"checkout", service_url, (tmp_ / "service-wc").string()});
  ASSERT_TRUE(checkout.has_value());
  ASSERT_EQ(checkout->exit_code, 0) << checkout->err;
  // Its view is there from the start, as the client's reader takes it.
  auto view = clientview::Load(tmp_ / "service-wc" / "view.json");
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->ClientID, (*e)->ClientID);
  EXPECT_EQ(view->RealmID, client->RealmID);
  // A client's first view is generation 1 and lists no repositories, as none has been given to it
  // yet.
  EXPECT_EQ(view->Generation, 1);
  EXPECT_TRUE(view->Repositories.empty());
  EXPECT_EQ(client->Address, reached);
  // bob is a registered client too, so the refusal comes from the rights on the repository and not
  // from an unknown key.
  const auto bob = test::MakeKey(tmp_.path(), "bob");
  ASSERT_THAT(state_->AddClient(base::Uuid::NewRandom().String(), bob.public_line), IsOk());
  auto foreign_read = svn(bob.public_file, {"cat", service_url + "view.json"});
  ASSERT_TRUE(foreign_read.has_value());
  EXPECT_NE(foreign_read->exit_code, 0);
  EXPECT_THAT(foreign_read->err, HasSubstr("Authorization failed"));

  // The code is spent; the same login presented again binds nothing.
  auto spent = CheckTunnelAnswer(store(), q->nonce, code);
  ASSERT_TRUE(spent.has_value());
  EXPECT_FALSE(spent->has_value());
  test::MemoryStreams replay(record);
  // login was obtained while the code was still good. Binding checks the record again, so a login
  // held back cannot use the code a second time.
  EXPECT_EQ(ServeTunnel(base::Context::Background(), store(), **login, replay), 1);
  EXPECT_THAT(replay.err(), HasSubstr("one-time code was already used"));

  // A resume answers a fresh nonce with the reconnect key.
  auto q2 = NewTunnelQuestion();
  ASSERT_TRUE(q2.has_value());
  // The answer is bound to the question's nonce; the first question's nonce must therefore reject
  // it and the second accept it.
  auto answer = onboarding::EncodeReconnectResponse(q2->text, deploy_id, &*reconnect);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  auto stale = CheckTunnelAnswer(store(), q->nonce, *answer);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value()) << "an answer to another nonce";
  auto resumed = CheckTunnelAnswer(store(), q2->nonce, *answer);
  ASSERT_TRUE(resumed.has_value() && resumed->has_value());
  test::MemoryStreams again(record);
  EXPECT_EQ(ServeTunnel(base::Context::Background(), store(), **resumed, again, {}, reached), 0) << again.err();
  // Nothing changed for the client, so its view stays at its generation.
  auto updated = svn(installation_pub, {"update", (tmp_ / "service-wc").string()});
  ASSERT_TRUE(updated.has_value());
  ASSERT_EQ(updated->exit_code, 0) << updated->err;
  auto resumed_view = clientview::Load(tmp_ / "service-wc" / "view.json");
  ASSERT_THAT(resumed_view, IsOk());
  EXPECT_EQ(resumed_view->Generation, 1);

  // A resume must present the bound reconnect key.
  auto other = sshconv::Ed25519Key::Generate();
  test::MemoryStreams foreign(*deploy::EncodeTunnelSession({.Schema = std::string(deploy::kTunnelSessionSchema),
                                                            .DeployRequestID = deploy_id,
                                                            .HelperHostPublicKey = (*helper)->Endpoint().HostPublicKey,
                                                            .ReconnectPublicKey = other->AuthorizedKey()}));
  // The login is a valid resume; it is the session record, with a reconnect key other than the
  // bound one, that makes this fail.
  EXPECT_EQ(ServeTunnel(base::Context::Background(), store(), **resumed, foreign), 1);
  EXPECT_THAT(foreign.err(), HasSubstr("tunnel session does not match the enrolment"));
  (*helper)->Close();
}

// The installation's side of the tunnel, over libssh on one thread: one
// keyboard-interactive answer, a remote forward of the assigned port relayed
// to the deploy endpoint, and "tavrel tunnel-v1" with the session record.
struct TunnelRun {
  std::string question;
  // These stay at their defaults when a run stops early, so a test can tell how far it got; -1
  // means no exit status arrived.
  bool logged_in = false;
  bool forwarded = false;
  int exit_status = -1;
  std::string err;
};

// Takes "host:port" with a numeric IPv4 host and splits at the last colon. The caller owns the
// descriptor; -1 means the connection was not made.
int ConnectTcp(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One thread drives everything: after login, forward and command are set up, a loop passes bytes
// between the forwarded connections and the endpoint until the command ends. answer gets the
// server's question, which a reconnect answer has to be computed from.
TunnelRun RunTunnel(int server_port, const std::function<std::string(const std::string&)>& answer, int forward_port,
                    const std::string& helper_address, const std::string& record) {
  TunnelRun run;
  ssh_session s = ssh_new();
  long timeout = 10;
  bool no_config = false;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &server_port);
  ssh_options_set(s, SSH_OPTIONS_USER, std::string(kTunnelAccount).c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // Keeps libssh from reading the SSH configuration of the person running the test.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  struct Relay {
    ssh_channel ch;
    int fd;
    // Each direction ends by itself, as one side may finish sending and still wait for the reply.
    bool to_endpoint_done = false;
    bool from_endpoint_done = false;
  };
  std::vector<Relay> relays;
  ssh_channel exec = nullptr;
  // A lambda, so that any step that fails can return and still reach the cleanup at the end.
  [&] {
    if (ssh_connect(s) != SSH_OK) return;
    if (ssh_userauth_kbdint(s, nullptr, nullptr) != SSH_AUTH_INFO || ssh_userauth_kbdint_getnprompts(s) != 1) return;
    char echo = 0;
    run.question = ssh_userauth_kbdint_getprompt(s, 0, &echo);
    ssh_userauth_kbdint_setanswer(s, 0, answer(run.question).c_str());
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    // After the answer a server may send a further round with no prompts, which must be
    // acknowledged before the result comes.
    while (rc == SSH_AUTH_INFO && ssh_userauth_kbdint_getnprompts(s) == 0)
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    run.logged_in = rc == SSH_AUTH_SUCCESS;
    if (!run.logged_in) return;
    // The forward has to stand before the command starts, since the worker behind the command
    // reaches the endpoint through it.
    run.forwarded = ssh_channel_listen_forward(s, "127.0.0.1", forward_port, nullptr) == SSH_OK;
    if (!run.forwarded) return;
    exec = ssh_channel_new(s);
    if (ssh_channel_open_session(exec) != SSH_OK || ssh_channel_request_exec(exec, "tavrel tunnel-v1") != SSH_OK)
      return;
    ssh_channel_write(exec, record.data(), static_cast<uint32_t>(record.size()));
    // The end of input tells the command that the record is complete.
    ssh_channel_send_eof(exec);
    char buf[16 << 10];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int dest = 0;
      char* origin = nullptr;
      int origin_port = 0;
      // Waits at most 10 milliseconds for a new connection, which also paces the loop.
      if (ssh_channel fwd = ssh_channel_open_forward_port(s, 10, &dest, &origin, &origin_port)) {
        relays.push_back({fwd, ConnectTcp(helper_address)});
      }
      ssh_string_free_char(origin);
      for (Relay& r : relays) {
        // A connection the endpoint did not accept is skipped but stays in the list, so that its
        // channel is freed at the end.
        if (r.fd < 0) continue;
        for (int n; !r.to_endpoint_done && (n = ssh_channel_read_nonblocking(r.ch, buf, sizeof buf, 0)) > 0;) {
          EXPECT_EQ(::write(r.fd, buf, static_cast<size_t>(n)), n);
        }
        // End of input is passed on only after the data before it was written; closing just the
        // sending side leaves the endpoint free to answer.
        if (!r.to_endpoint_done && ssh_channel_is_eof(r.ch)) {
          ::shutdown(r.fd, SHUT_WR);
          r.to_endpoint_done = true;
        }
        // A zero timeout keeps one quiet connection from holding up the others and the command.
        pollfd p{r.fd, POLLIN, 0};
        while (!r.from_endpoint_done && ::poll(&p, 1, 0) == 1) {
          const ssize_t n = ::read(r.fd, buf, sizeof buf);
          // Zero is the endpoint's end of data, a negative value a failed read; both end this
          // direction.
          if (n <= 0) {
            ssh_channel_send_eof(r.ch);
            r.from_endpoint_done = true;
            break;
          }
          ssh_channel_write(r.ch, buf, static_cast<uint32_t>(n));
        }
      }
      for (int n; (n = ssh_channel_read_nonblocking(exec, buf, sizeof buf, 1)) > 0;) run.err.append(buf, n);
      // Standard output is of no interest but must be read away, since ssh_channel_is_eof stays
      // false while unread data is left.
      while (ssh_channel_read_nonblocking(exec, buf, sizeof buf, 0) > 0) {
      }
      if (ssh_channel_is_eof(exec)) {
        run.exit_status = ssh_channel_get_exit_status(exec);
        return;
      }
    }
  }();
  for (Relay& r : relays) {
    if (r.fd >= 0) ::close(r.fd);
    ssh_channel_free(r.ch);
  }
  if (exec) ssh_channel_free(exec);
  ssh_disconnect(s);
  ssh_free(s);
  return run;
}

// The program's onboarding account over SSH from 127.0.0.1: a flood is
// refused once the address's bucket is empty, with nothing made for the
// refused requests; once its window passed (the settings' clock offset) a
// request is taken again; and enrolments that expired while the server was
// away are gone when it starts, their codes refused at the tunnel account.
TEST(OnboardingAccount, RefusesAFloodTakesRequestsAgainAfterTheWindowAndForgetsExpiredEnrolments) {
  testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  server.Admin("init", {});
  auto bootstrap = sshconv::Ed25519Key::Generate();
  ASSERT_THAT(bootstrap, IsOk());
  server.UseBootstrapKey(bootstrap->AuthorizedKey());
  // The default ten a minute, over an hour: however slow the logins, the
  // bucket does not fill again while the test floods it.
  server.Admin("configure", {"--onboard-limits", "source_window_seconds=3600"});
  server.Start();
  auto pins = sshconv::KnownHosts::Parse(server.KnownHostsLine() + "\n");
  ASSERT_THAT(pins, IsOk());
  auto identity = bootstrap->ToIdentity();
  ASSERT_THAT(identity, IsOk());
  const auto onboard = [&](const std::string& id) {
    return test::OnboardOverSsh(server, *pins, *identity,
                                {.Schema = std::string(onboarding::kEmailRequestSchema),
                                 .Email = "ann@example.org",
                                 .OnboardingRequestID = id});
  };
  const fs::path enrolments = server.state() / "enrolments";
  const auto folders = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(enrolments)) ++n;
    return n;
  };

  for (int i = 0; i < kOnboardSourceRequests; ++i) {
    auto reply = onboard(base::Uuid::NewRandom().String());
    ASSERT_THAT(reply, IsOk());
    ASSERT_EQ(reply->exit_status, 0) << i << ": " << reply->err;
  }
  // Kept, because the same identifier is sent again later and must then be taken as a new request.
  const std::string refused = base::Uuid::NewRandom().String();
  auto reply = onboard(refused);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->exit_status, 1);
  EXPECT_THAT(reply->err,
              ::testing::StartsWith("tavrel-server: too many onboarding requests from this address; try again in "));
  EXPECT_EQ(reply->out, "");
  EXPECT_FALSE(fs::exists(enrolments / refused));
  EXPECT_EQ(folders(), static_cast<size_t>(kOnboardSourceRequests)) << "a record, key and port per request taken";
  EXPECT_EQ(server.OneTimeCodes().size(), static_cast<size_t>(kOnboardSourceRequests)) << "a mail per request taken";

  // A tenth of the window later one more is taken, and only one.
  server.Admin("configure", {"--onboard-clock-offset", "360"});
  // 360 seconds are a tenth of the 3600-second window, so a bucket of ten has regained one
  // request. The server was not restarted, so it must pick the new offset up from the settings.
  reply = onboard(refused);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->exit_status, 0) << reply->err;
  reply = onboard(base::Uuid::NewRandom().String());
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->exit_status, 1) << reply->out;
  const std::vector<std::string> codes = server.OneTimeCodes();
  ASSERT_EQ(codes.size(), static_cast<size_t>(kOnboardSourceRequests + 1));
  const auto logs_in = [&](const std::string& code) {
    return RunTunnel(
               server.port(), [&](const std::string&) { return code; }, 0, "", "")
        .logged_in;
  };
  EXPECT_TRUE(logs_in(codes.back())) << "a code in its lifetime logs in";

  server.Stop();
  // The newest enrolment was made at offset 360, so this brings even that one to the end of its
  // lifetime; the earlier ones are past it.
  server.Admin("configure", {"--onboard-clock-offset", std::to_string(360 + kOnboardLifetime.count())});
  server.Start(server.port());
  // No request was sent since the start, so the server itself must have swept the folder.
  EXPECT_EQ(folders(), 0u);
  EXPECT_TRUE(server.Outbox().empty());
  EXPECT_FALSE(logs_in(codes.back()));
}

// The same road as the direct test above, but through libssh: login, forward and tunnel command
// run over one SSH connection, and the worker reaches the endpoint by way of the forward.
TEST_F(EnrolmentTest, TunnelAccountOverRealSshRunsTheWorkerThroughTheForward) {
  auto config = std::make_shared<const ServerConfig>(ServerConfig{.state = *state_});
  sshserver::Options opts;
  opts.host_key_file = state_->host_key_file().string();
  ServeAccounts(opts, config);
  auto server = sshserver::Server::Start(std::move(opts));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const int port = (*server)->port();

  auto resp = HandleOnboardRequest(store(), EmailRequest("ann@example.org", base::Uuid::NewRandom().String()));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const std::string code = OneTimeCodeIn(Outbox().at(0));

  auto installation = std::make_shared<FakeInstallation>();
  installation->key = std::move(*sshconv::Ed25519Key::Generate());
  installation->server_port = port;
  installation->host_key = *state_->HostPublicKey();
  // No listen address is set, so the endpoint is not placed at the assigned port; RunTunnel
  // connects that port to the address the endpoint reports.
  deploy::HelperConfig hc;
  hc.WorkerKey = *sshconv::ParseBareEd25519(resp->WorkerPublicKey);
  hc.Identity = installation;
  hc.Access = installation;
  auto helper = deploy::StartHelper(base::Context::Background(), std::move(hc));
  ASSERT_TRUE(helper.has_value()) << helper.error().Message();
  auto reconnect = sshconv::Ed25519Key::Generate();
  const std::string deploy_id = base::Uuid::NewRandom().String();
  const std::string record = *deploy::EncodeTunnelSession({.Schema = std::string(deploy::kTunnelSessionSchema),
                                                           .DeployRequestID = deploy_id,
                                                           .HelperHostPublicKey = (*helper)->Endpoint().HostPublicKey,
                                                           .ReconnectPublicKey = reconnect->AuthorizedKey()});
  const auto with_code = [&](const std::string&) { return code; };
  const std::string helper_address = (*helper)->Endpoint().Address;

  // Only the enrolment's own port may be forwarded.
  const int other_port = resp->AssignedReversePort == 65535 ? 65534 : resp->AssignedReversePort + 1;
  // This login takes the right code but binds nothing, so the same code still works for the real
  // run below.
  TunnelRun refused = RunTunnel(port, with_code, other_port, helper_address, record);
  EXPECT_TRUE(refused.logged_in);
  EXPECT_FALSE(refused.forwarded);
  TunnelRun wrong = RunTunnel(
      port, [](const std::string&) { return "AAAAAAAAAAAA"; }, resp->AssignedReversePort, helper_address, record);
  EXPECT_FALSE(wrong.logged_in);

  TunnelRun first = RunTunnel(port, with_code, resp->AssignedReversePort, helper_address, record);
  EXPECT_THAT(onboarding::ParseReconnectChallenge(first.question), IsOk()) << first.question;
  ASSERT_TRUE(first.logged_in && first.forwarded);
  EXPECT_EQ(first.exit_status, 0) << first.err;
  const Registry reg = *state_->ReadRegistry();
  // The client is found by the installation's key, which shows that the worker reached the
  // endpoint and registered what it reported.
  ASSERT_NE(reg.FindClientByKey(installation->key.AuthorizedKey()), nullptr);

  // The code is spent; the reconnect key answers instead, once the server
  // has closed the first connection's forward.
  const std::string forward_address = "127.0.0.1:" + std::to_string(resp->AssignedReversePort);
  // Tries to connect until the port refuses, at most 200 times with 20 milliseconds between, about
  // four seconds. While the old listener is up, the resumed session's forward could not take the
  // port.
  for (int i = 0, fd; i < 200 && (fd = ConnectTcp(forward_address)) >= 0; ++i) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A spent code fails at the login already, before any forward or command.
  EXPECT_FALSE(RunTunnel(port, with_code, resp->AssignedReversePort, helper_address, record).logged_in);
  TunnelRun resumed = RunTunnel(
      port,
      [&](const std::string& question) {
        // The reconnect answer is made from the question of this very login, as its nonce is new
        // each time.
        return *onboarding::EncodeReconnectResponse(question, deploy_id, &*reconnect);
      },
      resp->AssignedReversePort, helper_address, record);
  ASSERT_TRUE(resumed.logged_in && resumed.forwarded);
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  (*helper)->Close();
}

}  // namespace
}  // namespace tavrel::server
