// The realm service against the real tavrel-server on 127.0.0.1: its own
// SSH control and reservation clients, the server's answers to the realm
// and share tickets, its settings of an older server, and its count of the
// tickets it answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/publicstate/publicstate.hpp"
#include "pkg/realms/alias_service.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::realms::detail {
namespace {

namespace v1 = control::v1;
namespace cv1 = contract::v1;
using ::testing::HasSubstr;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using publicshares::PublicShareMutation;
using publicshares::PublicShareMutationGate;
using publicshares::WithPublicShareReceipt;

// Configured on the server and put in the profile as well. The profile lookup in SetUp matches
// this exact id, so a call with another id finds no profile.
constexpr char kServerID[] = "srv-e2e";

// What the share cache would do with a receipt: take it.
class takingGate final : public PublicShareMutationGate {
 public:
  // Hands out epoch 1 with a release that does nothing. It cannot fail, so a mutation in these
  // tests is not stopped at the gate.
  base::Result<PublicShareMutation> beginMutation(const base::Context&, const std::string&) override {
    return PublicShareMutation(1, [] {});
  }
  // Answering true is what lets the service set the caller's receipt flag. Just the channel id is
  // kept, enough to match a receipt to the share that caused it.
  bool applyReceipt(const std::string&, const std::string&, uint64_t, const v1::PublicShareResult& r) override {
    std::lock_guard lock(mu);
    receipts.push_back(r.ChannelID);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> receipts;
};

class RealmServiceEndToEndTest : public ::testing::Test {
 protected:
  // The order matters: the client is registered before a repository is created for it, the realm
  // id is read from the state on disk, and the profile is filled in after Start with the port of
  // the running server.
  void SetUp() override {
    key_ = server_.InitWithClient(server::test::kClient);
    server_.Admin("configure", {"--server-id", kServerID});
    repo_ = server_.Admin("create-repo", {"docs", server::test::kClient});
    {
      // The inner block destroys the opened state before Start runs, so the test does not hold it
      // while the server works on the same directory.
      auto state = server::State::Open(server_.state());
      ASSERT_THAT(state, IsOk());
      auto reg = state->ReadRegistry();
      ASSERT_THAT(reg, IsOk());
      realm_ = reg->FindClient(server::test::kClient)->RealmID;
    }
    // A fatal assertion inside Start leaves just that function. The macro makes SetUp return too,
    // instead of building a profile for a server that is not running.
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    profile_ = clientprofile::Profile{.ServerID = kServerID,
                                      .Address = "127.0.0.1",
                                      .ClientID = server::test::kClient,
                                      .IdentityFile = key_.string(),
                                      .KnownHosts = server_.WriteKnownHosts(tmp_ / "known_hosts").string(),
                                      .SSHPort = server_.port()};
    // Neither a control nor a fetchLinks hook is given, so the calls go through the service's own
    // clients to the server.
    service_ = std::make_unique<RealmAliasService>(
        RealmAliasServiceOptions{.profiles = [this](const std::string& id) -> std::optional<clientprofile::Profile> {
                                   if (id != kServerID) return std::nullopt;
                                   return profile_;
                                 },
                                 .shareCache = gate_});
  }

  ::tavrel::testing::TempDir tmp_;
  // Built from tmp_.path(), so it must stay declared after tmp_. Members are destroyed in reverse,
  // which removes the server before its directory.
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_.path()};
  std::filesystem::path key_;
  std::string repo_, realm_;
  clientprofile::Profile profile_;
  std::shared_ptr<takingGate> gate_ = std::make_shared<takingGate>();
  // Declared after profile_ and gate_ and so destroyed before them. Its profile lookup captures
  // the fixture and reads profile_ on each call.
  std::unique_ptr<RealmAliasService> service_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RealmServiceEndToEndTest, TheRealmsOwnServicesAnswerThroughTheService) {
  RealmAliasService& s = *service_;
  // This view tells the service which realm the server holds. Without it the claim below would be
  // answered but not remembered, and the second ProjectAlias would still give an empty alias.
  EXPECT_EQ(s.ProjectAlias(kServerID, realm_, ""), "");
  auto claimed = s.Claim(ctx_, kServerID, " Team.Docs");
  ASSERT_THAT(claimed, IsOk());
  // The server's normalized spelling comes back: " Team.Docs" loses its leading space and its
  // capitals.
  EXPECT_EQ(*claimed, "team.docs");
  EXPECT_EQ(s.ProjectAlias(kServerID, realm_, ""), "team.docs");
  // Refused by this installation's own rules, so never sent.
  EXPECT_THAT(s.Claim(ctx_, kServerID, "x"), FailsContaining("CLAIM_REALM_ALIAS alias"));

  auto labels = s.Resolve(ctx_, kServerID, {realm_, "not-a-uuid"});
  ASSERT_THAT(labels, IsOk());
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{realm_, "team.docs"}}));
  // The label is cached by the call above, so this one sends no ticket. That is why
  // RESOLVE_OWNER_LABELS stands at 1 below.
  EXPECT_THAT(s.Resolve(ctx_, kServerID, {realm_}), IsOk());

  EXPECT_EQ(s.SetVisibility(ctx_, kServerID, "listed").value_or(""), "listed");
  EXPECT_THAT(s.ListRecipients(ctx_, kServerID, repo_), IsOk());

  // An empty expected version suits a blob that was not written before, so the write meets no
  // conflict.
  auto written = s.GUIBlob(ctx_, kServerID, cv1::Write{"", "{\"pane\":\"left\"}"});
  ASSERT_THAT(written, IsOk());
  EXPECT_FALSE(written->Conflict);
  auto read = s.GUIBlob(ctx_, kServerID, std::nullopt);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->Version, written->Version);
  EXPECT_EQ(read->Data, "{\"pane\":\"left\"}");
  EXPECT_EQ(read->RealmID, realm_);

  // The fallback is "?" because an empty policy is a valid answer: "free" comes back as "". A
  // fallback of "" would make a failed call look like success.
  EXPECT_EQ(s.SetEditingPolicy(ctx_, kServerID, repo_, "lock_required").value_or("?"), "lock_required");
  EXPECT_EQ(s.SetEditingPolicy(ctx_, kServerID, repo_, "free").value_or("?"), "");

  // A request about a lock that does not exist is the server's refusal.
  EXPECT_THAT(s.Request(ctx_, cv1::LockReleaseRequestPayload{kServerID, repo_, "a.txt", "opaquelocktoken:none"}),
              FailsContaining("server rejected identity request: "));

  // The locally refused alias "x" leaves the claims at 1, while the refused lock request still
  // counts, since the server handled it. The two policy changes give 2.
  EXPECT_EQ(server_.Admin("ticket-counts", {}),
            "CLAIM_REALM_ALIAS 1\nGET_GUI_BLOB 1\nLIST_GRANT_RECIPIENTS 1\nREQUEST_LOCK_RELEASE 1\n"
            "RESOLVE_OWNER_LABELS 1\nSET_GUI_BLOB 1\nSET_REALM_DIRECTORY_VISIBILITY 1\n"
            "SET_REPOSITORY_EDITING_POLICY 2");
}

TEST_F(RealmServiceEndToEndTest, ShareReceiptsFollowTheServersPublicLinksAnswers) {
  RealmAliasService& s = *service_;
  // An accepted fetch is the proof that the server knows public links. Without it the creation
  // below would ask for no receipt and the flag would stay false.
  ASSERT_THAT(s.FetchPublicLinks(ctx_, kServerID, publicstate::Snapshot{}.Request()), IsOk());

  cv1::PublicShareDeclaration d;
  d.RepoID = repo_;
  d.SourceRoot = ".";
  d.Slug = "plany";
  d.ObjectMap = std::vector<cv1::PublicShareObject>{};
  auto [ctx, flag] = WithPublicShareReceipt(ctx_);
  auto created = s.CreatePublicShare(ctx, kServerID, d);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->State, "active");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(gate_->receipts, std::vector<std::string>{created->ChannelID});

  auto listed = s.ListPublicShares(ctx_, kServerID, repo_);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ChannelID, created->ChannelID);

  cv1::UploadChannelDeclaration ch;
  ch.AuthorityRepoID = repo_;
  ch.Slug = "faktury";
  ch.Recipients = std::vector<std::string>{"anna@example.com"};
  auto channel = s.CreateUploadChannel(ctx_, kServerID, ch);
  ASSERT_THAT(channel, IsOk());
  EXPECT_EQ(channel->State, "active");
  EXPECT_THAT(s.ListShelf(ctx_, kServerID, channel->ChannelID), IsOk());
  EXPECT_THAT(s.ListQuarantine(ctx_, kServerID), IsOk());

  // The same server, now answering as an older one: each listing with
  // invitations takes exactly two tickets, and the public-links state is
  // unknown, which ends the proof: the next mutation asks for no receipt.
  server_.Admin("configure", {"--share-compat", "no-invitations,no-public-links"});
  auto channels = s.ListUploadChannels(ctx_, kServerID, repo_);
  ASSERT_THAT(channels, IsOk());
  ASSERT_TRUE(channels->Channels.has_value());
  EXPECT_EQ(channels->Channels->size(), 1u);
  auto shares = s.ListPublicSharesWithInvitations(ctx_, kServerID, repo_);
  ASSERT_THAT(shares, IsOk());
  // The retry goes out without the invitation option, so its answer grants no right to manage
  // invitations.
  EXPECT_FALSE(shares->CanManageInvitations);
  ASSERT_TRUE(shares->Shares.has_value());
  EXPECT_EQ(shares->Shares->size(), 1u);
  auto unsupported = s.FetchPublicLinks(ctx_, kServerID, publicstate::Snapshot{}.Request());
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(base::Is(unsupported.error(), reservationclient::ErrPublicLinksUnsupported()));
  auto [revoke_ctx, revoke_flag] = WithPublicShareReceipt(ctx_);
  auto revoked = s.RevokePublicShare(revoke_ctx, kServerID, created->ChannelID);
  ASSERT_THAT(revoked, IsOk());
  EXPECT_EQ(revoked->State, "revoked");
  EXPECT_FALSE(revoke_flag->load());
  // Still the single receipt from the creation: the revocation succeeded without handing one to
  // the gate.
  EXPECT_EQ(gate_->receipts.size(), 1u);

  const std::string counts = server_.Admin("ticket-counts", {});
  // One comes from ListPublicShares and one from the retried listing; the attempt refused for its
  // unknown option adds nothing. The newline in the pattern keeps 2 from matching 20.
  EXPECT_THAT(counts, HasSubstr("LIST_PUBLIC_SHARES 2\n"));
  EXPECT_THAT(counts, HasSubstr("LIST_UPLOAD_CHANNELS 1\n"));
}

}  // namespace
}  // namespace tavrel::realms::detail
