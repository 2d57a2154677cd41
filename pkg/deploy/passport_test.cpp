// passport_test.cpp: the onboard passport and the two begin steps, with the
// server's part played by submit functions that record what they were sent.
#include "pkg/deploy/passport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/deploy/state_files.hpp"
#include "pkg/deploy/test_keys.hpp"
#include "pkg/deploy/writers.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using testkeys::ModeOf;

// Fixed 32-byte seeds give the same keys on every run. Worker key, host key and the conflicting
// host key further down use different fill bytes, so a mix-up of keys would show.
const std::string kPassportWorkerKey = sshconv::Ed25519Key::FromSeed(std::string(32, '\x42')).value().AuthorizedKey();
// The known_hosts form of an address with a port, matching the ServerAddress that InvitationText
// puts in the invitation.
const std::string kHostLine =
    "[127.0.0.1]:2222 " + sshconv::Ed25519Key::FromSeed(std::string(32, '\x43')).value().AuthorizedKey();

// One submitted request. The e-mail path leaves token and realm empty, and the invitation path
// leaves email empty.
struct Sent {
  std::string email;
  std::string token;
  std::string realm;
  std::string request_id;
};

// A server that accepts every request (or fails each one with fail).
struct FakeServer {
  std::vector<Sent> sent;
  // While set, every request fails with this text, but only after it was recorded, so tests can
  // compare the identifiers of failed attempts with later ones.
  std::optional<std::string> fail;
  // The blanks and the newline around the key check that the accepted passport stores it trimmed.
  std::string worker_key = "  " + kPassportWorkerKey + " \n";
  uint16_t port = 41234;

  base::Result<onboarding::OnboardResponse> Answer(std::string_view request_id) {
    if (fail) return base::Fail(*fail);
    return onboarding::OnboardResponse{.Schema = std::string(onboarding::kResponseSchema),
                                       .Status = "accepted",
                                       .OnboardingRequestID = std::string(request_id),
                                       .WorkerPublicKey = worker_key,
                                       .AssignedReversePort = port};
  }
  // The returned function refers to this object and does not copy it. A test can therefore change
  // fail, worker_key or port between calls, and the server must outlive the function.
  SubmitOnboardingFunc Email() {
    return [this](const base::Context&, const ServerProfile&, std::string_view email, std::string_view id) {
      sent.push_back({.email = std::string(email), .request_id = std::string(id)});
      return Answer(id);
    };
  }
  SubmitInvitationFunc Invitation() {
    return [this](const base::Context&, const ServerProfile&, std::string_view token, std::string_view realm,
                  std::string_view id) {
      sent.push_back({.token = std::string(token), .realm = std::string(realm), .request_id = std::string(id)});
      return Answer(id);
    };
  }
};

// A token made of 32 equal bytes. Another fill character gives another token and so another hash,
// which the begin step treats as a new invitation.
std::string Token(char fill) { return base::json::Base64UrlEncode(std::string(32, fill)); }

// The defaults describe one server, "home". Tests change the identifier to get separate state
// folders, or the host line to provoke a conflict with the pin.
std::string InvitationText(const std::string& token, const std::string& server_id = "home",
                           const std::string& known_host = kHostLine) {
  return onboarding::EncodeInvitation({.Schema = std::string(onboarding::kInvitationSchema),
                                       .Token = token,
                                       .ServerID = server_id,
                                       .ServerAddress = "127.0.0.1:2222",
                                       .KnownHost = known_host});
}

class PassportTest : public ::testing::Test {
 protected:
  // The "/./" in the path is deliberate: it shows that the passport stores the cleaned path and
  // that the uncleaned profile still matches it.
  ServerProfile Profile(std::string id = "home") const {
    return {
        .ID = std::move(id), .Address = "srv.example:2222", .KnownHostsPath = (tmp_ / "pins/./known_hosts").string()};
  }
  // The folder is not created here, so the begin steps have to create it, and a test can tell from
  // its absence that nothing was written.
  std::filesystem::path Root() const { return tmp_ / "state"; }
  std::filesystem::path Passport(std::string_view id = "home") const {
    return Root() / std::string(id) / "onboard.json";
  }

  TempDir tmp_;
  FakeServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PassportTest, EmailBeginIsSentOnceAndThenReturnsTheAcceptedPassport) {
  auto first = BeginOnboarding(ctx_, Root(), Profile(), "  Ala@Example.ORG ", server_.Email());
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(server_.sent.size(), 1u);
  // Canonicalising trims the blanks and lowers the domain only; the capital in the part before the
  // @ stays.
  EXPECT_EQ(server_.sent[0].email, "Ala@example.org");
  EXPECT_EQ(server_.sent[0].request_id, first->OnboardingRequestID);
  EXPECT_EQ(first->State, "accepted");
  EXPECT_EQ(first->WorkerPublicKey, kPassportWorkerKey);
  EXPECT_EQ(first->RemotePort, 41234);
  EXPECT_EQ(first->KnownHostsPath, (tmp_ / "pins/known_hosts").string());
  // The whole text is compared, which fixes key order, indentation and the final newline, and
  // shows that the empty invitation members are left out.
  EXPECT_EQ(ReadFile(Passport()),
            "{\n  \"schema\": \"tavrel.onboard-passport/v1\",\n  \"state\": \"accepted\",\n"
            "  \"email\": \"Ala@example.org\",\n  \"onboarding_request_id\": \"" +
                first->OnboardingRequestID + "\",\n  \"worker_public_key\": \"" + kPassportWorkerKey +
                "\",\n  \"remote_port\": 41234,\n  \"server_id\": \"home\",\n"
                "  \"server_address\": \"srv.example:2222\",\n  \"known_hosts_path\": \"" +
                (tmp_ / "pins/known_hosts").string() + "\"\n}\n");
  EXPECT_EQ(ModeOf(Passport()), 0600u);

  // The address as first typed matches the canonical one; nothing is sent.
  auto again = BeginOnboarding(ctx_, Root(), Profile(), "Ala@EXAMPLE.org", server_.Email());
  // The stored passport is already accepted, so the same request identifier comes back without a
  // second submission.
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->OnboardingRequestID, first->OnboardingRequestID);
  EXPECT_EQ(server_.sent.size(), 1u);

  // The case of the part before the @ counts, so this is a different address.
  EXPECT_THAT(BeginOnboarding(ctx_, Root(), Profile(), "ala@example.org", server_.Email()),
              FailsWith("onboard passport belongs to another delivery address"));
  // The identifier is unchanged, so the same passport file is found; it is the port in the
  // address, 2200 instead of 2222, that no longer matches.
  ServerProfile moved = Profile();
  moved.Address = "srv.example:2200";
  EXPECT_THAT(BeginOnboarding(ctx_, Root(), moved, "Ala@example.org", server_.Email()),
              FailsWith("onboard passport belongs to another server profile"));
  EXPECT_THAT(LoadOnboardPassport(Root(), moved), FailsWith("onboard passport belongs to another server profile"));
  EXPECT_EQ(LoadOnboardPassport(Root(), Profile()).value().State, "accepted");
  // Still one request: the refused calls ended before submitting.
  EXPECT_EQ(server_.sent.size(), 1u);
}

TEST_F(PassportTest, AFailedSubmitLeavesThePassportPendingForTheSameRequest) {
  server_.fail = "bootstrap SSH connect: dial tcp: i/o timeout";
  EXPECT_THAT(BeginOnboarding(ctx_, Root(), Profile(), "a@b.c", server_.Email()),
              FailsWith("bootstrap SSH connect: dial tcp: i/o timeout"));
  // Kept to show below that a rejected answer does not change a single byte of the file.
  const std::string pending = ReadFile(Passport());
  EXPECT_NE(pending.find("\"state\": \"pending\""), std::string::npos);

  // An answer whose worker key carries a comment passes the exchange but
  // not the passport: still pending.
  server_.fail.reset();
  // Trimming removes only the blanks at the ends, so the comment remains and the check for a bare
  // key refuses it.
  server_.worker_key = kPassportWorkerKey + " worker@server";
  EXPECT_THAT(BeginOnboarding(ctx_, Root(), Profile(), "a@b.c", server_.Email()),
              FailsWith("accepted onboard passport contains an invalid worker key"));
  EXPECT_EQ(ReadFile(Passport()), pending);

  server_.worker_key = kPassportWorkerKey;
  auto accepted = BeginOnboarding(ctx_, Root(), Profile(), "a@b.c", server_.Email());
  ASSERT_THAT(accepted, IsOk());
  // Three attempts were recorded: the timeout, the answer with the bad key and the accepted one.
  // All carry the identifier drawn in the first.
  ASSERT_EQ(server_.sent.size(), 3u);
  EXPECT_EQ(server_.sent[0].request_id, server_.sent[2].request_id);
  EXPECT_EQ(server_.sent[1].request_id, server_.sent[2].request_id);
}

TEST_F(PassportTest, BeginStepsRefuseAnIdentifierWithSurroundingBlanks) {
  // The last value ends in a no-break space in UTF-8 (bytes C2 A0), so the check has to trim
  // Unicode blanks and not just ASCII ones.
  for (const std::string& id : {std::string(" home"), std::string("home "), std::string("home\xc2\xa0")}) {
    EXPECT_THAT(BeginOnboarding(ctx_, Root(), Profile(id), "a@b.c", server_.Email()),
                FailsWith("server profile ID is invalid"))
        << id;
  }
  // BeginInvitation takes its identifier from the decoded invitation and has a check of its own,
  // so it is tested separately.
  EXPECT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('a'), "home\xc2\xa0"), server_.Invitation()),
              FailsWith("server profile ID is invalid"));
  // The refusals come before any folder is made, even the state root.
  EXPECT_FALSE(std::filesystem::exists(Root()));
  EXPECT_TRUE(server_.sent.empty());
}

TEST_F(PassportTest, InvitationPinsTheHostKeyAndKeepsOnlyTheTokenHash) {
  const std::string token = Token('a');
  auto begun = BeginInvitation(ctx_, Root(), InvitationText(token), server_.Invitation());
  ASSERT_THAT(begun, IsOk());
  const auto folder = Root() / "home";
  EXPECT_EQ(begun->profile.ID, "home");
  EXPECT_EQ(begun->profile.Address, "127.0.0.1:2222");
  EXPECT_EQ(begun->profile.KnownHostsPath, (folder / "known_hosts").string());
  // The pinned file is the invitation's line plus one newline, the exact text that later
  // invitations are compared with.
  EXPECT_EQ(ReadFile(folder / "known_hosts"), kHostLine + "\n");
  EXPECT_EQ(ModeOf(folder / "known_hosts"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  ASSERT_EQ(server_.sent.size(), 1u);
  EXPECT_EQ(server_.sent[0].token, token);
  EXPECT_EQ(server_.sent[0].realm, begun->passport.ProposedRealmID);
  EXPECT_EQ(server_.sent[0].request_id, begun->passport.OnboardingRequestID);
  // Version 4 is the random kind of UUID. The next check makes sure that realm and request do not
  // share one value.
  EXPECT_EQ(base::Uuid::Parse(begun->passport.ProposedRealmID).value().Version(), 4);
  EXPECT_NE(begun->passport.ProposedRealmID, begun->passport.OnboardingRequestID);

  const OnboardPassport& p = begun->passport;
  EXPECT_EQ(p.State, "accepted");
  EXPECT_TRUE(p.InvitationToken.empty());
  EXPECT_EQ(p.InvitationTokenHash, base::Sha256Hex(token));
  // The stored file is searched as well as the returned passport, since the token could be gone
  // from one and remain in the other.
  const std::string stored = ReadFile(folder / "onboard.json");
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find("\"invitation_token_hash\": \"" + base::Sha256Hex(token) + "\""), std::string::npos);

  // The same invitation again: the accepted passport, nothing sent.
  auto again = BeginInvitation(ctx_, Root(), InvitationText(token), server_.Invitation());
  // The token is no longer stored, so this match can only come from its hash.
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->passport.OnboardingRequestID, p.OnboardingRequestID);
  EXPECT_EQ(server_.sent.size(), 1u);

  // An accepted invitation without a client profile is still waiting for activation and is
  // therefore listed.
  auto listed = PendingInvitationActivations(Root());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].KnownHostsPath, begun->profile.KnownHostsPath);
}

TEST_F(PassportTest, AnotherHostKeyInTheInvitationIsRefusedBeforeAnyPassport) {
  ASSERT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('a')), server_.Invitation()), IsOk());
  const std::string passport = ReadFile(Passport());
  const std::string other =
      "[127.0.0.1]:2222 " + sshconv::Ed25519Key::FromSeed(std::string(32, '\x44')).value().AuthorizedKey();
  // The token is new as well, so without the earlier pin check this call would have reset the
  // first attempt and replaced its passport.
  EXPECT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('b'), "home", other), server_.Invitation()),
              FailsWith("invitation conflicts with the pinned server host key"));
  EXPECT_EQ(ReadFile(Passport()), passport);
  EXPECT_EQ(ReadFile(Root() / "home/known_hosts"), kHostLine + "\n");
}

TEST_F(PassportTest, ANewInvitationClearsTheSupersededAttemptUnlessActivated) {
  ASSERT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('a')), server_.Invitation()), IsOk());
  const auto folder = Root() / "home";
  // The real preparation steps create the activation record, the reconnect key and the helper host
  // key, so the reset is tested on the files that an activation leaves behind.
  const ActivationSession session = PrepareActivationSession(folder).value();
  ASSERT_THAT(PrepareReconnectIdentity(folder, session.DeployRequestID), IsOk());
  ASSERT_THAT(PrepareHelperHostSigner(folder, session.DeployRequestID), IsOk());
  // A file inside the identity folder makes the reset prove that it removes folders with their
  // contents.
  WriteFile(folder / "identity/identity.json", "{}");
  const OnboardPassport old =
      LoadOnboardPassport(
          Root(), ServerProfile{.ID = "home", .Address = "127.0.0.1:2222", .KnownHostsPath = (folder / "known_hosts")})
          .value();

  // With a client profile the server is activated: nothing changes.
  WriteFile(folder / "client-profile.json", "{}");
  const std::string passport = ReadFile(folder / "onboard.json");
  EXPECT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('b')), server_.Invitation()),
              FailsWith("server is already activated; detach it before using another invitation"));
  EXPECT_EQ(ReadFile(folder / "onboard.json"), passport);
  EXPECT_TRUE(std::filesystem::exists(folder / session.DeployRequestID / "reconnect_ed25519"));
  EXPECT_EQ(PendingInvitationActivations(Root()).value().size(), 0u);

  // Without the profile file the same invitation is now accepted, which shows that the refusal
  // left nothing behind that blocks it.
  std::filesystem::remove(folder / "client-profile.json");
  auto renewed = BeginInvitation(ctx_, Root(), InvitationText(Token('b')), server_.Invitation());
  ASSERT_THAT(renewed, IsOk());
  // The folder named by the deploy request identifier is in the list too; the reset can find it
  // only by reading activation.json before deleting it.
  for (const std::string& name : {std::string("identity"), std::string("activation.json"),
                                  std::string("helper_host_ed25519"), session.DeployRequestID}) {
    EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  }
  // The pin outlives the reset, because the new invitation carries the same host key and was
  // checked against it.
  EXPECT_TRUE(std::filesystem::exists(folder / "known_hosts"));
  EXPECT_NE(renewed->passport.ProposedRealmID, old.ProposedRealmID);
  EXPECT_NE(renewed->passport.OnboardingRequestID, old.OnboardingRequestID);
  EXPECT_EQ(renewed->passport.InvitationTokenHash, base::Sha256Hex(Token('b')));
  // Two requests, not three: the refused attempt on the activated server was never sent.
  ASSERT_EQ(server_.sent.size(), 2u);
  EXPECT_EQ(server_.sent[1].token, Token('b'));
}

TEST_F(PassportTest, APendingPassportWithOnlyTheTokenGetsItsHash) {
  // The failing server keeps the passport pending, so that the token is still in the file when the
  // hash is taken out.
  server_.fail = "offline";
  EXPECT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('a')), server_.Invitation()), FailsWith("offline"));
  auto value = base::json::Decode(ReadFile(Passport())).value();
  value.erase("invitation_token_hash");
  WriteFile(Passport(), EncodeIndentedJSON(value));

  // The submission fails again, yet the hash is in the file afterwards, so it must have been
  // written before the request went out.
  EXPECT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('a')), server_.Invitation()), FailsWith("offline"));
  const auto reread = base::json::Decode(ReadFile(Passport())).value();
  EXPECT_EQ(reread["invitation_token_hash"], base::Sha256Hex(Token('a')));
  EXPECT_EQ(reread["invitation_token"], Token('a'));
  ASSERT_EQ(server_.sent.size(), 2u);
  // Adding the hash rewrites the file but keeps both identifiers, so the server sees the same
  // request twice.
  EXPECT_EQ(server_.sent[0].request_id, server_.sent[1].request_id);
  EXPECT_EQ(server_.sent[0].realm, server_.sent[1].realm);
}

TEST_F(PassportTest, InvitationWithARelativeStateRootWritesNothing) {
  const auto cwd = std::filesystem::current_path();
  // The relative root is resolved inside the temporary folder, so a stray write would land there
  // and be noticed. The old working folder is restored before the first check.
  std::filesystem::current_path(tmp_.path());
  auto begun = BeginInvitation(ctx_, "state", InvitationText(Token('a')), server_.Invitation());
  std::filesystem::current_path(cwd);
  // The message names known_hosts because its path, built from the relative root, is the first
  // thing refused.
  EXPECT_THAT(begun, FailsWith("server known_hosts path must be absolute"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "state/home"));
  EXPECT_TRUE(server_.sent.empty());
}

TEST_F(PassportTest, ValidationRefusesInconsistentPassports) {
  // A valid accepted e-mail passport without a port. The invitation variant is derived from it,
  // and both must pass before the cases below mean anything.
  const OnboardPassport email{.Schema = "tavrel.onboard-passport/v1",
                              .State = "accepted",
                              .Email = "a@b.c",
                              .OnboardingRequestID = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                              .WorkerPublicKey = kPassportWorkerKey,
                              .ServerID = "home",
                              .ServerAddress = "srv.example",
                              .KnownHostsPath = "/pins/known_hosts"};
  ASSERT_THAT(email.Validate(), IsOk());
  OnboardPassport invitation = email;
  invitation.Email.clear();
  invitation.InvitationTokenHash = base::Sha256Hex(Token('a'));
  invitation.ProposedRealmID = "7b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e";
  invitation.RemotePort = 40000;
  ASSERT_THAT(invitation.Validate(), IsOk());

  struct Case {
    OnboardPassport passport;
    std::string error;
  };
  // The passport is taken by value, so each case changes its own copy and the two valid originals
  // stay intact.
  auto with = [](OnboardPassport p, auto change) {
    change(p);
    return p;
  };
  const Case cases[] = {
      {with(email, [](auto& p) { p.Schema = "tavrel.onboard-passport/v2"; }), "unsupported onboard passport schema"},
      {with(email, [](auto& p) { p.Email = "a@@b"; }), "email must be a plain mailbox address"},
      {with(email, [](auto& p) { p.ProposedRealmID = "7b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e"; }),
       "email onboard passport contains invitation state"},
      {with(invitation, [](auto& p) { p.ProposedRealmID = "realm"; }),
       "onboard passport proposed realm ID must be UUID"},
      {with(invitation, [](auto& p) { p.InvitationToken = Token('a'); }),
       "accepted invitation passport retains a capability"},
      {with(invitation,
            [](auto& p) {
              // The worker key is cleared so that the missing token is the only thing wrong: a
              // pending invitation has to hold a valid one.
              p.State = "pending";
              p.WorkerPublicKey.clear();
            }),
       "onboarding invitation is invalid"},
      {with(invitation, [](auto& p) { p.InvitationTokenHash[0] = 'G'; }), "invitation passport token hash is invalid"},
      {with(email, [](auto& p) { p.OnboardingRequestID = "1"; }), "onboard passport request ID must be UUID"},
      {with(email, [](auto& p) { p.KnownHostsPath = "pins"; }),
       "onboard passport server profile: server known_hosts path must be absolute"},
      {with(email, [](auto& p) { p.ServerAddress = "srv.example:0"; }),
       "onboard passport server profile: server port is invalid"},
      {with(email, [](auto& p) { p.State = "done"; }), "onboard passport state is invalid"},
      {with(email, [](auto& p) { p.State = "pending"; }), "pending onboard passport contains a worker key"},
      {with(invitation, [](auto& p) { p.RemotePort = 0; }),
       "accepted onboard passport contains an invalid remote port"},
      {with(invitation, [](auto& p) { p.RemotePort = 65536; }),
       "accepted onboard passport contains an invalid remote port"},
      {with(email, [](auto& p) { p.WorkerPublicKey += " comment"; }),
       "accepted onboard passport contains an invalid worker key"},
      {with(email, [](auto& p) { p.WorkerPublicKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC"; }),
       "accepted onboard passport contains an invalid worker key"},
  };
  // Validate reports the first failure it meets, so each case must break one rule without tripping
  // an earlier check.
  for (const Case& c : cases) {
    EXPECT_THAT(c.passport.Validate(), FailsWith(c.error)) << c.error;
  }
  // An accepted e-mail passport's port is not checked.
  EXPECT_THAT(with(email, [](auto& p) { p.RemotePort = 0; }).Validate(), IsOk());
}

TEST_F(PassportTest, PendingInvitationListingKeepsOnlyAcceptedInvitationsWithoutProfile) {
  EXPECT_THAT(PendingInvitationActivations("state"), FailsWith("activation state root must be absolute"));
  // The root does not exist yet; that gives an empty list and no error.
  EXPECT_THAT(PendingInvitationActivations(Root()), IsOk());
  EXPECT_TRUE(PendingInvitationActivations(Root()).value().empty());

  // "zeta" is enrolled before "alpha", so the expected order can only come from sorting.
  ASSERT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('a'), "zeta"), server_.Invitation()), IsOk());
  ASSERT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('b'), "alpha"), server_.Invitation()), IsOk());
  ASSERT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('c'), "done"), server_.Invitation()), IsOk());
  // From here on come the entries that must be left out: an activated server, an e-mail passport,
  // a pending invitation, a folder without a passport and a plain file.
  WriteFile(Root() / "done/client-profile.json", "{}");
  ASSERT_THAT(BeginOnboarding(ctx_, Root(), Profile("mail"), "a@b.c", server_.Email()), IsOk());
  server_.fail = "offline";
  EXPECT_THAT(BeginInvitation(ctx_, Root(), InvitationText(Token('d'), "waiting"), server_.Invitation()),
              FailsWith("offline"));
  std::filesystem::create_directories(Root() / "empty");
  WriteFile(Root() / "stray-file", "x");

  auto listed = PendingInvitationActivations(Root());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> ids;
  for (const auto& p : *listed) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));

  // An unknown member makes the passport undecodable, and this one folder fails the listing even
  // though the valid ones are still there.
  WriteFile(Root() / "broken/onboard.json", "{\"schema\":\"tavrel.onboard-passport/v1\",\"colour\":1}");
  EXPECT_THAT(PendingInvitationActivations(Root()), FailsContaining("decode onboard passport: json: unknown member"));
}

}  // namespace
}  // namespace tavrel::deploy
