// The realm tickets against a real state folder: answers as the control
// client validates them, the views committed to the clients' service
// repositories, svnserve's rules and the journal.
#include "cmd/tavrel-server/realm_tickets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/tavrel-server/realm_test_support.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/ticket_counts.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {
namespace {

namespace v1 = control::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::IsOk;
using test::kClient;
using test::kOther;

// A third client beside kClient, which belongs to alice_realm_, and kOther, which belongs to
// bob_realm_. The grant test adds it to bob_realm_ once a grant already exists, so its access can
// come from nothing but its realm.
constexpr char kLater[] = "2c9a7e41-5d3b-4f60-9a8e-7b6c5d4e3f21";

using RealmTicketsTest = test::RealmFixture;

// The claims build on each other: a refused claim must leave the alias with its holder, and the
// same claim must succeed once that holder has moved on, so the order of the tickets matters.
TEST_F(RealmTicketsTest, AliasesAreUniqueAndNameTheRealmsInViewsAndLabels) {
  EXPECT_EQ(Ok<v1::ClaimRealmAliasResult>(kClient, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{" Team-A "}).Alias,
            "team-a");
  EXPECT_EQ(test::CommittedViewOf(*state_, kClient).RealmAlias, "team-a");
  // "TEAM-A" differs in case from what kClient sent and has no spaces around it, yet both
  // normalize to "team-a"; the refusal shows that uniqueness is judged on the canonical form.
  Refused(kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"TEAM-A"}, "REALM-1001", "realm.alias_rejected");
  EXPECT_EQ(Ok<v1::ClaimRealmAliasResult>(kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"team-b"}).Alias,
            "team-b");

  // Labels are the aliases of known realms, keyed as asked; the rest is
  // left out.
  const std::string unknown = base::Uuid::NewRandom().String();
  // The unknown identifier stands between two known ones, so a lookup that stopped at the first
  // miss would lose alice_realm_.
  const auto labels = Ok<v1::ResolveOwnerLabelsResult>(
      kClient, v1::kResolveOwnerLabels, v1::ResolveOwnerLabelsPayload{{bob_realm_, unknown, alice_realm_}});
  EXPECT_THAT(labels.Labels, UnorderedElementsAre(Pair(bob_realm_, "team-b"), Pair(alice_realm_, "team-a")));

  // A realm that moves to another alias frees its old one.
  EXPECT_EQ(Ok<v1::ClaimRealmAliasResult>(kClient, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"alpha"}).Alias,
            "alpha");
  // The alias refused to kOther above is granted now because kClient's move to "alpha" released
  // it; swapping these two claims would bring the refusal back.
  EXPECT_EQ(Ok<v1::ClaimRealmAliasResult>(kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"team-a"}).Alias,
            "team-a");
  EXPECT_EQ(test::CommittedViewOf(*state_, kClient).RealmAlias, "alpha");
  EXPECT_EQ(test::CommittedViewOf(*state_, kOther).RealmAlias, "team-a");
}

// Follows one grant through its whole life (given, inherited by a later client, raised, revoked)
// and checks the committed views and svnserve's rules along the way, since a change that reached
// just one of them would leave clients with a wrong picture.
TEST_F(RealmTicketsTest, AGrantReachesSvnserveAndTheViewsOfEveryClientOfTheRealmUntilRevoked) {
  // Without this empty start, the "docs:r" expected below would not prove that the grant put it
  // there.
  ASSERT_THAT(ViewRepos(kOther), IsEmpty());
  const auto granted =
      Ok<v1::RealmGrantResult>(kClient, v1::kGrantAccess, v1::GrantAccessPayload{docs_, bob_realm_, "r"});
  EXPECT_EQ(granted.State, "active");
  EXPECT_EQ(granted.Access, "r");
  EXPECT_THAT(ViewRepos(kOther), ElementsAre("docs:r"));
  // The line break is part of the match: " = r\n" cannot be found in a line that ends in " =
  // rw\n", so too wide an access fails here.
  EXPECT_THAT(DocsRules(), HasSubstr(std::string(kOther) + " = r\n"));
  auto listed = Svn(bob_, {"ls", "svn+ssh://localhost/docs"});
  // IsOk says that the svn command ran; whether access was given shows in its exit code. After the
  // revoke the command still runs, but must end with a code other than zero.
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->exit_code, 0) << listed->err;

  // A client of that realm enrolled afterwards has it too; raising the
  // grant raises both.
  const test::KeyPair carol = test::MakeKey(tmp_.path(), "carol");
  ASSERT_THAT(state_->AddClient(kLater, carol.public_line, bob_realm_), IsOk());
  // A fatal assertion inside a helper returns from that helper alone; the wrapper makes the test
  // itself stop, so the view of a client that failed to enrol is not read.
  ASSERT_NO_FATAL_FAILURE(test::EnrolOverLoopback(*state_, kLater));
  EXPECT_THAT(ViewRepos(kLater), ElementsAre("docs:r"));
  // A second grant to the same realm replaces the access of the first, with no revoke needed in
  // between.
  Ok<v1::RealmGrantResult>(kClient, v1::kGrantAccess, v1::GrantAccessPayload{docs_, bob_realm_, "rw"});
  EXPECT_THAT(ViewRepos(kOther), ElementsAre("docs:rw"));
  EXPECT_THAT(ViewRepos(kLater), ElementsAre("docs:rw"));
  EXPECT_THAT(DocsRules(), HasSubstr(std::string(kLater) + " = rw\n"));

  // The owner's list shows the recipient, hidden as it is, because it
  // holds a grant; the realm-wide list shows listed realms only.
  Ok<v1::ClaimRealmAliasResult>(kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"bobs"});
  auto recipients =
      Ok<v1::ListGrantRecipientsResult>(kClient, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{docs_});
  ASSERT_EQ(recipients.Recipients.size(), 1u);
  EXPECT_EQ(recipients.Recipients[0].RealmID, bob_realm_);
  EXPECT_EQ(recipients.Recipients[0].Access, "rw");
  // The realm has an alias by now, so a missing alias cannot explain the empty list: it is left
  // out because it was never made listed.
  EXPECT_THAT(
      Ok<v1::ListGrantRecipientsResult>(kClient, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{}).Recipients,
      IsEmpty());

  // Read directly before the revoke, because the alias claim above publishes views as well; the
  // rise checked below then belongs to the revoke.
  const int64_t before = test::CommittedViewOf(*state_, kOther).Generation;
  const auto revoked = Ok<v1::RealmGrantResult>(kClient, v1::kRevokeAccess, v1::RevokeAccessPayload{docs_, bob_realm_});
  EXPECT_EQ(revoked.State, "revoked");
  EXPECT_EQ(revoked.Access, "");
  EXPECT_THAT(ViewRepos(kOther), IsEmpty());
  EXPECT_THAT(ViewRepos(kLater), IsEmpty());
  EXPECT_GT(test::CommittedViewOf(*state_, kOther).Generation, before);
  // The client's identifier must be gone from the rules altogether, not merely stand there with
  // less access.
  EXPECT_THAT(DocsRules(), ::testing::Not(HasSubstr(kOther)));
  listed = Svn(bob_, {"ls", "svn+ssh://localhost/docs"});
  ASSERT_THAT(listed, IsOk());
  EXPECT_NE(listed->exit_code, 0);
  recipients =
      Ok<v1::ListGrantRecipientsResult>(kClient, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{docs_});
  // The grant's record outlives the revoke: the unlisted realm stays in the owner's list, now with
  // the state "revoked".
  ASSERT_EQ(recipients.Recipients.size(), 1u);
  EXPECT_EQ(recipients.Recipients[0].State, "revoked");
}

TEST_F(RealmTicketsTest, OnlyTheOwnerRealmGrantsAndNeverToItself) {
  // With "rw" already granted, the refusals kOther gets below come from not owning the repository,
  // not from lacking access to it.
  Ok<v1::RealmGrantResult>(kClient, v1::kGrantAccess, v1::GrantAccessPayload{docs_, bob_realm_, "rw"});
  struct Case {
    std::string name, client;
    v1::GrantAccessPayload grant;
    std::string code, message;
  };
  // Each case breaks one rule and keeps the others. An unhosted repository is answered exactly
  // like one the caller's realm does not own, while a bad recipient named by the real owner gets
  // the other code.
  const std::vector<Case> cases = {
      {"a recipient may not pass it on", kOther, {docs_, alice_realm_, "r"}, "GRANT-2001", "realm.grants_forbidden"},
      {"nor grant what is not hosted",
       kClient,
       {base::Uuid::NewRandom().String(), bob_realm_, "r"},
       "GRANT-2001",
       "realm.grants_forbidden"},
      {"to itself", kClient, {docs_, alice_realm_, "r"}, "GRANT-1002", "realm.grant_rejected"},
      {"to an unknown realm",
       kClient,
       {docs_, base::Uuid::NewRandom().String(), "r"},
       "GRANT-1002",
       "realm.grant_rejected"},
  };
  for (const Case& c : cases) {
    // Refused is shared by the cases, so a failure inside it would not tell which one was running;
    // the trace adds the name.
    SCOPED_TRACE(c.name);
    Refused(c.client, v1::kGrantAccess, c.grant, c.code, c.message);
  }
  Refused(kOther, v1::kRevokeAccess, v1::RevokeAccessPayload{docs_, bob_realm_}, "GRANT-2001",
          "realm.grants_forbidden");
  Refused(kOther, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{docs_}, "GRANT-2001",
          "realm.grants_forbidden");
  // The refused tickets, among them a revoke of this very grant, must have left it as it was.
  EXPECT_THAT(ViewRepos(kOther), ElementsAre("docs:rw"));

  // The editing policy is the owner realm's as well, even for a client that
  // may write the repository.
  Refused(kOther, v1::kSetRepositoryEditingPolicy, v1::SetRepositoryEditingPolicyPayload{docs_, "lock_required"},
          "POLICY-2001", "repo.editing_policy_forbidden");
  EXPECT_EQ(Ok<v1::SetRepositoryEditingPolicyResult>(kClient, v1::kSetRepositoryEditingPolicy,
                                                     v1::SetRepositoryEditingPolicyPayload{docs_, "lock_required"})
                .Policy,
            "lock_required");
  // The owner's change must reach the recipient's view too, although the recipient may not make
  // it.
  EXPECT_EQ(test::CommittedViewOf(*state_, kOther).Repositories.at(0).EditingPolicy, "lock_required");
  EXPECT_EQ(Ok<v1::SetRepositoryEditingPolicyResult>(kClient, v1::kSetRepositoryEditingPolicy,
                                                     v1::SetRepositoryEditingPolicyPayload{docs_, "free"})
                .Policy,
            "");
  EXPECT_EQ(test::CommittedViewOf(*state_, kClient).Repositories.at(0).EditingPolicy, "");
}

// Blob, branding and visibility are each changed by one realm and then looked at from the other,
// to show that no realm's setting leaks into its neighbour's.
TEST_F(RealmTicketsTest, TheInterfaceBlobIsVersionedPerRealmAndAStaleWriteIsAConflict) {
  auto blob = Ok<guiblob::State>(kClient, v1::kGetGUIBlob, v1::EmptyPayload{});
  EXPECT_EQ(blob.RealmID, alice_realm_);
  EXPECT_EQ(blob.Version, "");
  // An empty expected version means that none is stored yet, which the read above confirmed, so
  // this write is accepted and gets the first version.
  const auto first = Ok<guiblob::State>(kClient, v1::kSetGUIBlob, guiblob::Write{"", "{\"tab\":1}"});
  ASSERT_THAT(guiblob::Validate(first), IsOk());
  EXPECT_FALSE(first.Conflict);
  ASSERT_FALSE(first.Version.empty());

  // A writer that has not seen the first write changes nothing.
  const auto stale = Ok<guiblob::State>(kClient, v1::kSetGUIBlob, guiblob::Write{"", "{\"tab\":2}"});
  // A conflict is an ordinary answer, not a refusal: it carries the stored version and data, which
  // is what a writer needs to try again, as the next write does with first.Version.
  EXPECT_TRUE(stale.Conflict);
  EXPECT_EQ(stale.Version, first.Version);
  EXPECT_EQ(stale.Data, "{\"tab\":1}");

  const auto second = Ok<guiblob::State>(kClient, v1::kSetGUIBlob, guiblob::Write{first.Version, "{\"tab\":3}"});
  EXPECT_FALSE(second.Conflict);
  EXPECT_NE(second.Version, first.Version);
  blob = Ok<guiblob::State>(kClient, v1::kGetGUIBlob, v1::EmptyPayload{});
  EXPECT_EQ(blob.Version, second.Version);
  EXPECT_EQ(blob.Data, "{\"tab\":3}");
  // first.Version was current once but has been replaced by the second write, so naming it now
  // conflicts just as the empty version did.
  EXPECT_TRUE(Ok<guiblob::State>(kClient, v1::kSetGUIBlob, guiblob::Write{first.Version, "{}"}).Conflict);
  // Another realm has a blob of its own.
  EXPECT_EQ(Ok<guiblob::State>(kOther, v1::kGetGUIBlob, v1::EmptyPayload{}).Version, "");

  // Branding and visibility are kept per realm too; never set, the default.
  EXPECT_EQ(
      Ok<v1::RealmPublicBrandingResult>(kClient, v1::kGetRealmPublicBranding, v1::EmptyPayload{}).Branding.LeadingColor,
      "#FF6A00");
  const realmbranding::Branding teal{"#008080", "", ""};
  Ok<v1::RealmPublicBrandingResult>(kClient, v1::kSetRealmPublicBranding, v1::RealmPublicBrandingPayload{teal});
  EXPECT_EQ(
      Ok<v1::RealmPublicBrandingResult>(kClient, v1::kGetRealmPublicBranding, v1::EmptyPayload{}).Branding.LeadingColor,
      "#008080");
  EXPECT_EQ(
      Ok<v1::RealmPublicBrandingResult>(kOther, v1::kGetRealmPublicBranding, v1::EmptyPayload{}).Branding.LeadingColor,
      "#FF6A00");
  Ok<v1::ClaimRealmAliasResult>(kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"bobs"});
  // An alias alone does not put a realm in the directory; the same request finds it after the
  // visibility changes to "listed".
  EXPECT_THAT(
      Ok<v1::ListGrantRecipientsResult>(kClient, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{}).Recipients,
      IsEmpty());
  EXPECT_EQ(Ok<v1::SetRealmDirectoryVisibilityResult>(kOther, v1::kSetRealmDirectoryVisibility,
                                                      v1::SetRealmDirectoryVisibilityPayload{"listed"})
                .Visibility,
            "listed");
  const auto listed =
      Ok<v1::ListGrantRecipientsResult>(kClient, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{});
  ASSERT_EQ(listed.Recipients.size(), 1u);
  EXPECT_EQ(listed.Recipients[0].Alias, "bobs");
  // The request named no repository, so there is no grant whose state could be reported.
  EXPECT_EQ(listed.Recipients[0].State, "");
  // A realm never lists itself.
  EXPECT_THAT(
      Ok<v1::ListGrantRecipientsResult>(kOther, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{}).Recipients,
      IsEmpty());
}

TEST_F(RealmTicketsTest, AResendGetsTheFirstAnswerAndFinishesAChangeCutShort) {
  // While the ticket type is named here, sending such a ticket ends with code 1 and no output, and
  // no view shows the grant; this stands in for a server stopped midway.
  ASSERT_THAT(state_->WriteSettings({.ControlFaults = {std::string(v1::kGrantAccess)}}), IsOk());
  // Built once and sent three times: a resend is the same ticket again, whereas a new one would
  // count as a new request.
  const auto t = Ticket(v1::kGrantAccess, v1::GrantAccessPayload{docs_, bob_realm_, "r"});
  const test::Answer cut = Send(Line(t));
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_THAT(ViewRepos(kOther), IsEmpty());

  ASSERT_THAT(state_->WriteSettings({}), IsOk());
  const test::Answer first = Send(Line(t));
  ASSERT_EQ(Parse(t, first).Status, "ok");
  EXPECT_THAT(ViewRepos(kOther), ElementsAre("docs:r"));
  // Revoked meanwhile, the grant's resend answers as before and grants
  // nothing again.
  Ok<v1::RealmGrantResult>(kClient, v1::kRevokeAccess, v1::RevokeAccessPayload{docs_, bob_realm_});
  // The raw output is compared, so the repeated answer must equal the first to the byte; the empty
  // view below shows that replaying it did not undo the revoke.
  EXPECT_EQ(Send(Line(t)).out, first.out);
  EXPECT_THAT(ViewRepos(kOther), IsEmpty());

  // The journal counts each answered ticket once.
  auto counts = CountAnsweredTickets(*state_);
  ASSERT_THAT(counts, IsOk());
  // The grant was sent three times (cut short, completed, repeated after the revoke) and still
  // counts as 1.
  EXPECT_EQ(counts->at(std::string(v1::kGrantAccess)), 1);
  EXPECT_EQ(counts->at(std::string(v1::kRevokeAccess)), 1);
  EXPECT_EQ(FormatTicketCounts(*counts), "GRANT_ACCESS 1\nREVOKE_ACCESS 1\n");
  auto cli = test::Server({"ticket-counts", state_->dir().string()});
  ASSERT_THAT(cli, IsOk());
  EXPECT_EQ(cli->out, "GRANT_ACCESS 1\nREVOKE_ACCESS 1\n");
}

// Deleting a repository must also end its grants, or recipients would keep seeing one that no
// longer exists.
TEST_F(RealmTicketsTest, ADeletedRepositoryLeavesTheViewsOfItsRecipients) {
  Ok<v1::RealmGrantResult>(kClient, v1::kGrantAccess, v1::GrantAccessPayload{docs_, bob_realm_, "r"});
  ASSERT_THAT(ViewRepos(kOther), ElementsAre("docs:r"));
  Ok<v1::DeleteRepositoryResult>(kClient, v1::kDeleteRepository, v1::DeleteRepositoryPayload{docs_});
  EXPECT_THAT(ViewRepos(kOther), IsEmpty());
  // "[docs:/]" heads the repository's root section in Subversion's access file; the whole section
  // has to go, not just the recipient's line in it.
  EXPECT_THAT(Authz(), ::testing::Not(HasSubstr("[docs:/]")));
}

}  // namespace
}  // namespace tavrel::server
