/*
 * Sends control tickets to a server state as an enrolled client would and checks the decoded
 * answers against the listings, the stored share model and the files on disk. The fixture enrols
 * one client with a repository of its own. Its helpers wrap a payload in a new ticket, send it and
 * return either the result record or the error body. Tests build on the records that earlier
 * tickets in the same test left behind, so the order of the steps within a test matters. The
 * public-links test instead calls the answering function directly and feeds its answers to the
 * snapshot code of the client side.
 */
#include "cmd/tavrel-server/share_tickets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/share_model.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/publicstate/publicstate.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;
using test::kClient;
using test::kOther;
using test::kReached;

// Refusals adds this client to the realm of kClient with only a read grant, to show that the
// owner's realm, not the access level, decides who manages shares.
constexpr char kRealmMate[] = "3c3c3c3c-1111-4222-8333-444455556666";
// SetUp stores this as the server's identifier, and the binding that the public-links test expects
// must name the same one, or neither the comparison nor Apply would succeed.
constexpr char kShareServerID[] = "srv-shares";

// Leaves the password, the invitation members and IncludeState at their defaults, so a test sets
// just what it is about. The display name holds <, > and &, characters that JSON encoders may
// escape; the first test checks that they come back unchanged in a listing.
v1::PublicShareDeclaration Declaration(const std::string& repo_id, const std::string& slug) {
  v1::PublicShareDeclaration d;
  d.RepoID = repo_id;
  d.SourceRoot = "docs";
  d.Slug = slug;
  d.Objects = {{"abcdefghijklmnop0001", "docs/plan.pdf", "Plan <v2> & notes", 1234}};
  return d;
}

// The channel counterpart of Declaration. The repository goes into AuthorityRepoID, since the
// upload repository that receives the files is a separate one, made when the channel is created.
v1::UploadChannelDeclaration ChannelDeclaration(const std::string& repo_id, const std::string& slug) {
  v1::UploadChannelDeclaration d;
  d.AuthorityRepoID = repo_id;
  d.Slug = slug;
  d.Kind = "invoices";
  d.Recipients = {"anna@example.com"};
  return d;
}

// Holds what the tests share: a server state with one enrolled client, one repository owned by it,
// and the helpers that send tickets.
class ShareTicketsTest : public test::ControlFixture {
 protected:
  // An ASSERT that fails in the base SetUp returns from that function alone, so the check for a
  // fatal failure keeps this one from going on with a half-built state. The client is enrolled
  // before the repository is created because the repository names it as owner, and its realm is
  // read from the registry afterwards.
  void SetUp() override {
    ControlFixture::SetUp();
    if (HasFatalFailure()) return;
    test::EnrolOverLoopback(*state_, kClient);
    auto repo = state_->CreateRepository("docs", kClient);
    ASSERT_THAT(repo, IsOk());
    repo_id_ = repo->RepoID;
    auto reg = state_->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    realm_ = reg->FindClient(kClient)->RealmID;
    ASSERT_FALSE(realm_.empty());
    ASSERT_THAT(ConfigureReservation(*state_, {.ServerID = std::string(kShareServerID)}), IsOk());
  }

  // Sends a ticket and returns its "ok" result record, decoded strictly.
  template <class R, class P>
  R Ok(std::string_view type, const P& payload, const std::string& client = kClient) {
    // Each call makes a ticket with a new random identifier, so two calls with equal payloads are
    // two separate tickets. A test about repeated tickets must build one ticket and send its line
    // twice, without this helper.
    const auto t = Ticket(type, payload, base::Uuid::NewRandom().String(), client);
    const v1::Result r = Parse(t, SendAs(client, Line(t), kReached));
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the test goes on with a default record, and the error code and message are printed here.
    EXPECT_EQ(r.Status, "ok") << (r.Error ? r.Error->Code + " " + r.Error->Message : "");
    R rec;
    EXPECT_THAT(v1::DecodeResultPayload(r.Result, rec), IsOk()) << r.Result;
    return rec;
  }

  // Sends a ticket that must be refused; its error body.
  template <class P>
  v1::ErrorBody Refused(std::string_view type, const P& payload, const std::string& client = kClient) {
    const auto t = Ticket(type, payload, base::Uuid::NewRandom().String(), client);
    const v1::Result r = Parse(t, SendAs(client, Line(t), kReached));
    EXPECT_EQ(r.Status, "error") << r.Result;
    // If the ticket was unexpectedly accepted there is no error to return; the empty body then
    // makes the caller's comparison of the code fail instead of reading an empty optional.
    return r.Error.value_or(v1::ErrorBody{});
  }

  v1::PublicShareResult CreateShare(const std::string& slug, bool include_state = false) {
    auto d = Declaration(repo_id_, slug);
    d.IncludeState = include_state;
    return Ok<v1::PublicShareResult>(v1::kCreatePublicShare, v1::CreatePublicSharePayload{d});
  }

  // Shows what a client of the owner's realm sees: revoked shares are included and deleted ones
  // are not. Use Model to look at deleted records.
  std::vector<v1::PublicShareSummary> List(bool invitations = false) {
    return Ok<v1::ListPublicSharesResult>(v1::kListPublicShares, v1::ListPublicSharesPayload{invitations, repo_id_})
        .Shares;
  }

  // Reads the stored records past the ticket layer, including deleted shares and the password
  // verifier. A failed read gives an empty model, so a FindShare on it finds nothing.
  ShareModel Model() {
    auto m = ReadShareModel(*state_);
    EXPECT_THAT(m, IsOk());
    return m ? *m : ShareModel{};
  }

  std::string repo_id_;
  std::string realm_;
};

// Takes one share through creation, two updates, revocation and deletion, while a second share,
// "drugi", stays untouched to show that the changes reach only the share they name.
TEST_F(ShareTicketsTest, ASharesLifeWithItsReceiptsAndListings) {
  const v1::PublicShareResult created = CreateShare("plany", true);
  EXPECT_EQ(created.State, "active");
  EXPECT_EQ(created.Slug, "plany");
  EXPECT_EQ(created.Alias, RealmAliasOf(*state_->ReadRegistry(), realm_));
  ASSERT_TRUE(created.StateReceipt);
  EXPECT_EQ(created.StateReceipt->RealmID, realm_);
  EXPECT_EQ(created.StateReceipt->RepoID, repo_id_);
  EXPECT_EQ(created.StateReceipt->RepoDisplayName, "docs");
  ASSERT_TRUE(created.StateReceipt->Share);
  EXPECT_EQ(created.StateReceipt->Share->ChannelID, created.ChannelID);
  EXPECT_THAT(created.StateReceipt->Share->PublicURL, HasSubstr("/" + created.Alias + "/plany"));

  // Without include_state, no receipt.
  EXPECT_FALSE(CreateShare("drugi").StateReceipt);
  // The listing is oldest first, so index 0 is "plany" and index 1 is "drugi"; the later checks of
  // List()[0] rely on this order.
  std::vector<v1::PublicShareSummary> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ChannelID, created.ChannelID);
  ASSERT_TRUE(listed[0].Objects && listed[0].Objects->size() == 1);
  EXPECT_EQ((*listed[0].Objects)[0].DisplayName, "Plan <v2> & notes");

  // An update with a verifier, and one that keeps it; invitations show only
  // in the listing that asks for them.
  auto d = Declaration(repo_id_, "plany-2");
  // The client sends a finished Argon2id verifier, not a password. Further down the test compares
  // the first 10 characters of the stored value, which are exactly "$argon2id$".
  d.PasswordHash = "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg";
  d.ManageInvitations = true;
  d.InvitationMessage = "Zapraszam";
  auto updated =
      Ok<v1::PublicShareResult>(v1::kUpdatePublicShare, v1::UpdatePublicSharePayload{created.ChannelID, false, d});
  EXPECT_EQ(updated.Slug, "plany-2");
  // The next update sends no hash but sets the flag to true, which keeps the stored verifier, so
  // the share must still be password protected. It also no longer manages invitations, and the
  // stored message "Zapraszam" must survive that: the receipt and the plain listing hide it, and
  // the listing that asks for invitations still shows it.
  d.PasswordHash.clear();
  d.ManageInvitations = false;
  d.InvitationMessage.clear();
  d.IncludeState = true;
  updated = Ok<v1::PublicShareResult>(v1::kUpdatePublicShare, v1::UpdatePublicSharePayload{created.ChannelID, true, d});
  ASSERT_TRUE(updated.StateReceipt && updated.StateReceipt->Share);
  EXPECT_TRUE(updated.StateReceipt->Share->PasswordProtected);
  EXPECT_TRUE(updated.StateReceipt->Share->InvitationMessage.empty());
  EXPECT_EQ(List(false)[0].InvitationMessage, "");
  auto with_invitations =
      Ok<v1::ListPublicSharesResult>(v1::kListPublicShares, v1::ListPublicSharesPayload{true, repo_id_});
  EXPECT_TRUE(with_invitations.CanManageInvitations);
  EXPECT_EQ(with_invitations.Shares[0].InvitationMessage, "Zapraszam");
  EXPECT_EQ(Model().FindShare(created.ChannelID)->PasswordVerifier.substr(0, 10), "$argon2id$");

  // Revoked, then deleted: the receipt of a deletion holds no share, and
  // the share leaves the listing but keeps its identifier.
  auto revoked =
      Ok<v1::PublicShareResult>(v1::kRevokePublicShare, v1::RevokePublicSharePayload{created.ChannelID, true});
  EXPECT_EQ(revoked.State, "revoked");
  ASSERT_TRUE(revoked.StateReceipt && revoked.StateReceipt->Share);
  EXPECT_EQ(revoked.StateReceipt->Share->State, "revoked");
  EXPECT_EQ(List()[0].State, "revoked");
  auto deleted =
      Ok<v1::PublicShareResult>(v1::kDeletePublicShare, v1::DeletePublicSharePayload{created.ChannelID, true});
  EXPECT_EQ(deleted.State, "deleted");
  ASSERT_TRUE(deleted.StateReceipt);
  // The receipt itself is present, with the realm and the repository, and only its share is empty.
  // Code that reads a receipt must therefore test both optionals, as the checks above do.
  EXPECT_FALSE(deleted.StateReceipt->Share);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(Model().FindShare(created.ChannelID)->State, "deleted");
  // The slug is free again.
  EXPECT_EQ(CreateShare("plany-2").State, "active");
}

// Creating the share a second time would be refused because its slug is taken, so an equal output
// can only be the journalled first answer. The clock moves on in between to show that the answer
// is still the stored one three minutes later.
TEST_F(ShareTicketsTest, AMutationSentAgainGetsItsFirstAnswerAndChangesNothingMore) {
  const auto t = Ticket(v1::kCreatePublicShare, v1::CreatePublicSharePayload{Declaration(repo_id_, "plany")});
  const test::Answer first = SendFrom(kReached, Line(t));
  ASSERT_EQ(Parse(t, first).Status, "ok");
  clock_->Advance(std::chrono::minutes(3));
  EXPECT_EQ(SendFrom(kReached, Line(t)).out, first.out);
  EXPECT_EQ(Model().Shares.size(), 1u);
}

TEST_F(ShareTicketsTest, Refusals) {
  // kOther: another realm that may read the repository; kRealmMate: a client of
  // the owner's realm; an administrator's repository nobody owns.
  AddClientWithKey(kOther, "bob");
  ASSERT_THAT(state_->GrantRepository(kOther, "docs", "r", clock_->WallNow()), IsOk());
  const test::KeyPair carol = test::MakeKey(tmp_.path(), "carol");
  // Passing realm_ puts the new client in the realm of kClient, whereas kOther, added without it,
  // stands outside that realm.
  ASSERT_THAT(state_->AddClient(kRealmMate, carol.public_line, realm_), IsOk());
  ASSERT_THAT(state_->GrantRepository(kRealmMate, "docs", "r", clock_->WallNow()), IsOk());
  auto orphan = state_->CreateRepository("orphan");
  ASSERT_THAT(orphan, IsOk());
  // The repository was created without an owner, so no realm owns it. Even the read and write
  // access granted here must not let kClient share it, which the row "nobody's repository"
  // expects.
  ASSERT_THAT(state_->GrantRepository(kClient, "orphan", "rw", clock_->WallNow()), IsOk());
  const std::string unknown_repo = base::Uuid::NewRandom().String();
  const std::string unknown_channel = base::Uuid::NewRandom().String();

  const v1::PublicShareResult share = CreateShare("plany");
  const v1::PublicShareResult revoked = CreateShare("stare");
  Ok<v1::PublicShareResult>(v1::kRevokePublicShare, v1::RevokePublicSharePayload{revoked.ChannelID, false});
  auto other_repo = state_->CreateRepository("other", kClient);
  ASSERT_THAT(other_repo, IsOk());

  // The ticket is sent by a callable, so nothing goes out while the table is built; the tickets
  // run one by one in the loop, and a failure there carries the row's name.
  struct Case {
    std::string name;
    std::function<v1::ErrorBody()> send;
    std::string code, detail;
  };
  // The returned lambda runs after this one has returned, so it copies the repository, slug and
  // client; references to these parameters would dangle by then.
  const auto create = [&](std::string repo, std::string slug, std::string client = kClient) {
    return [=, this] {
      return Refused(v1::kCreatePublicShare, v1::CreatePublicSharePayload{Declaration(repo, slug)}, client);
    };
  };
  // The slug "nowy" is used by no share or channel, so a taken slug cannot be the cause of a
  // refusal, and each row tests the rule it names.
  const auto update = [&](std::string channel, std::string repo) {
    return [=, this] {
      return Refused(v1::kUpdatePublicShare, v1::UpdatePublicSharePayload{channel, false, Declaration(repo, "nowy")});
    };
  };
  const Case cases[] = {
      {"another realm", create(repo_id_, "obcy", kOther), "SHARE-2001", ""},
      {"nobody's repository", create(orphan->RepoID, "sierota"), "SHARE-2001", ""},
      {"unknown repository", create(unknown_repo, "nic"), "SHARE-1002",
       "repository " + unknown_repo + " is not hosted here"},
      {"slug taken", create(repo_id_, "plany"), "SHARE-1002", "slug plany is taken"},
      {"slug taken by a revoked share", create(repo_id_, "stare"), "SHARE-1002", "slug stare is taken"},
      {"unknown share", update(unknown_channel, repo_id_), "SHARE-1002",
       "public share " + unknown_channel + " is not known"},
      {"revoked share", update(revoked.ChannelID, repo_id_), "SHARE-1002",
       "public share " + revoked.ChannelID + " is revoked"},
      {"another repository", update(share.ChannelID, other_repo->RepoID), "SHARE-1002",
       "public share " + share.ChannelID + " belongs to repository " + repo_id_},
      {"listing of another realm",
       [&] {
         // The client kOther may read this repository, so it is told that the listing is forbidden
         // and not that the repository is not hosted here.
         return Refused(v1::kListPublicShares, v1::ListPublicSharesPayload{false, repo_id_}, kOther);
       },
       "SHARE-2001", ""},
      {"revoke by another realm",
       [&] {
         // A revocation names only the share, not its repository. For a client of another realm
         // the answer is the same as for an identifier that does not exist.
         return Refused(v1::kRevokePublicShare, v1::RevokePublicSharePayload{share.ChannelID, false}, kOther);
       },
       "SHARE-1002", "public share " + share.ChannelID + " is not known"},
      {"channel of another realm",
       [&] {
         return Refused(v1::kCreateUploadChannel, v1::CreateUploadChannelPayload{ChannelDeclaration(repo_id_, "wpl")},
                        kOther);
       },
       "UPLOAD-2001", ""},
      {"channel slug taken by a share",
       [&] {
         // Shares and upload channels of a realm draw on one set of slugs, so the share "plany"
         // blocks a channel of that name.
         return Refused(v1::kCreateUploadChannel,
                        v1::CreateUploadChannelPayload{ChannelDeclaration(repo_id_, "plany")});
       },
       "UPLOAD-1002", "slug plany is taken"},
      {"unknown shelf", [&] { return Refused(v1::kListShelf, v1::ListShelfPayload{unknown_channel}); }, "UPLOAD-1002",
       "upload channel " + unknown_channel + " is not known"},
      {"unknown quarantined upload",
       [&] { return Refused(v1::kFetchQuarantine, v1::FetchQuarantinePayload{unknown_channel}); }, "UPLOAD-1002",
       "upload " + unknown_channel + " is not in quarantine"},
  };
  for (const Case& c : cases) {
    const v1::ErrorBody e = c.send();
    EXPECT_EQ(e.Code, c.code) << c.name;
    // A row that expects no detail has an empty string, which matches both a missing entry and an
    // empty one.
    const auto detail = e.Details.find("detail");
    EXPECT_EQ(detail == e.Details.end() ? "" : detail->second, c.detail) << c.name;
  }
  // Another client of the owner's realm manages the shares as their maker does.
  EXPECT_EQ(
      Ok<v1::ListPublicSharesResult>(v1::kListPublicShares, v1::ListPublicSharesPayload{false, repo_id_}, kRealmMate)
          .Shares.size(),
      2u);
  // This runs after the table because it changes the share "plany", which several rows need in its
  // active state. The listing before it counts 2: "plany" and the revoked "stare", with nothing
  // added by the refused tickets.
  EXPECT_EQ(Ok<v1::PublicShareResult>(v1::kRevokePublicShare, v1::RevokePublicSharePayload{share.ChannelID, false},
                                      kRealmMate)
                .State,
            "revoked");
}

TEST_F(ShareTicketsTest, AnUploadChannelHasAnUploadRepositoryOfItsOwnInTheMakersView) {
  auto d = ChannelDeclaration(repo_id_, "faktury");
  d.ManageInvitations = true;
  d.InvitationMessage = "Prosze o faktury";
  const auto created = Ok<v1::UploadChannelResult>(v1::kCreateUploadChannel, v1::CreateUploadChannelPayload{d});
  EXPECT_EQ(created.State, "active");
  EXPECT_EQ(created.QuarantineSlug, kQuarantineSlug);
  EXPECT_EQ(created.UploadRepoURL, "svn+ssh://_tavrel-client@127.0.0.1/upload-" + created.ChannelID);
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  // The pointer leads into reg, which was read before the channel is revoked and deleted. The last
  // check uses the name found here to show that the repository is still on disk after the
  // deletion.
  const RepositoryRecord* upload = reg->FindRepository(created.UploadRepoID);
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->Purpose, "upload_shelf");
  EXPECT_EQ(upload->ParentRepoID, repo_id_);
  EXPECT_EQ(upload->Owner, kClient);
  // A Subversion repository has a file named "format" at its root, so this shows that a real
  // repository was made and not just a registry entry.
  EXPECT_TRUE(fs::exists(state_->repositories_root() / upload->Name / "format"));
  auto view = ClientViewOf(*reg, *reg->FindClient(kClient), "server", 1, clock_->WallNow());
  ASSERT_THAT(view, IsOk());
  bool listed = false;
  for (const auto& r : view->Repositories) {
    if (r.RepoID != created.UploadRepoID) continue;
    listed = true;
    EXPECT_EQ(r.Purpose, "upload_shelf");
    EXPECT_EQ(r.ParentRepoID, repo_id_);
    EXPECT_EQ(r.Access, "r") << "only outside senders deliver to a shelf";
  }
  // Without this the checks in the loop would pass unnoticed if the view did not list the upload
  // repository at all.
  EXPECT_TRUE(listed);

  auto listing =
      Ok<v1::ListUploadChannelsResult>(v1::kListUploadChannels, v1::ListUploadChannelsPayload{true, repo_id_});
  ASSERT_EQ(listing.Channels.size(), 1u);
  EXPECT_EQ(listing.Channels[0].InvitationMessage, "Prosze o faktury");
  EXPECT_EQ(listing.Channels[0].UploadRepoID, created.UploadRepoID);
  EXPECT_TRUE(listing.CanManageInvitations);

  d.Slug = "rachunki";
  const auto updated =
      Ok<v1::UploadChannelResult>(v1::kUpdateUploadChannel, v1::UpdateUploadChannelPayload{created.ChannelID, d});
  EXPECT_EQ(updated.Slug, "rachunki");
  EXPECT_EQ(updated.UploadRepoID, created.UploadRepoID);
  EXPECT_EQ(
      Ok<v1::UploadChannelResult>(v1::kRevokeUploadChannel, v1::RevokeUploadChannelPayload{created.ChannelID}).State,
      "revoked");
  EXPECT_EQ(
      Ok<v1::UploadChannelResult>(v1::kDeleteUploadChannel, v1::DeleteUploadChannelPayload{created.ChannelID}).State,
      "deleted");
  EXPECT_TRUE(Ok<v1::ListUploadChannelsResult>(v1::kListUploadChannels, v1::ListUploadChannelsPayload{false, repo_id_})
                  .Channels.empty());
  // What was delivered stays.
  EXPECT_TRUE(fs::exists(state_->repositories_root() / upload->Name / "format"));
}

TEST_F(ShareTicketsTest, QuarantineListsHidesFetchesAndPurgesAndTheShelfListsCommittedUploads) {
  const fs::path file = tmp_ / "faktura.pdf";
  // The length is given because the content has a zero byte: 8 characters of "%PDF-1.7", the zero
  // and 6 of "binary" make 15. Built from the literal alone, the string would end after 8, and the
  // test would not show that binary data comes through whole.
  testing::WriteFile(file, std::string("%PDF-1.7\0binary", 15));
  auto id = AddQuarantineUpload(*state_, kClient, file, "faktura.pdf", "clean", 2, clock_->WallNow());
  ASSERT_THAT(id, IsOk());
  auto second = AddQuarantineUpload(*state_, kClient, file, "druga.pdf", "", 48, clock_->WallNow());
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(AddQuarantineUpload(*state_, kClient, file, "", "", 2, clock_->WallNow()),
              FailsWith("original name is invalid"));

  auto listed = Ok<v1::ListQuarantineResult>(v1::kListQuarantine, v1::EmptyPayload{});
  ASSERT_EQ(listed.Items.size(), 2u);
  EXPECT_EQ(listed.Items[0].UploadID, *id);
  EXPECT_EQ(listed.Items[0].Size, 15);
  EXPECT_EQ(listed.Items[0].AVVerdict, "clean");
  EXPECT_EQ(listed.Items[0].RemainingHours, 2);
  // Another realm sees nothing of it.
  AddClientWithKey(kOther, "bob");
  EXPECT_TRUE(Ok<v1::ListQuarantineResult>(v1::kListQuarantine, v1::EmptyPayload{}, kOther).Items.empty());
  // The other realm gets the code used for an upload that is not in quarantine, not one saying
  // that access is forbidden.
  EXPECT_EQ(Refused(v1::kFetchQuarantine, v1::FetchQuarantinePayload{*id}, kOther).Code, "UPLOAD-1002");

  auto fetched = Ok<v1::FetchQuarantineResult>(v1::kFetchQuarantine, v1::FetchQuarantinePayload{*id});
  EXPECT_EQ(fetched.Payload, std::string("%PDF-1.7\0binary", 15));
  EXPECT_EQ(fetched.OriginalName, "faktura.pdf");
  EXPECT_EQ(Ok<v1::HideQuarantineResult>(v1::kHideQuarantine, v1::HideQuarantinePayload{*second}).UploadID, *second);
  listed = Ok<v1::ListQuarantineResult>(v1::kListQuarantine, v1::EmptyPayload{});
  ASSERT_EQ(listed.Items.size(), 1u);
  EXPECT_EQ(listed.Items[0].UploadID, *id);

  // Past its two hours the first one is purged: listed as such, its bytes gone.
  clock_->Advance(std::chrono::minutes(90));
  // After 90 of the 120 minutes, 30 are left and the listing says 1, so a part of an hour is
  // rounded up and an upload that can still be fetched does not show 0.
  EXPECT_EQ(Ok<v1::ListQuarantineResult>(v1::kListQuarantine, v1::EmptyPayload{}).Items[0].RemainingHours, 1);
  // This brings the total to 121 minutes, just past the two hours. The second upload is not among
  // the purged ones: it was hidden, and its 48 hours are far from over.
  clock_->Advance(std::chrono::minutes(31));
  listed = Ok<v1::ListQuarantineResult>(v1::kListQuarantine, v1::EmptyPayload{});
  EXPECT_TRUE(listed.Items.empty());
  ASSERT_EQ(listed.Purged.size(), 1u);
  EXPECT_EQ(listed.Purged[0].UploadID, *id);
  EXPECT_FALSE(fs::exists(QuarantinePayloadFile(*state_, *id)));
  EXPECT_EQ(Refused(v1::kFetchQuarantine, v1::FetchQuarantinePayload{*id}).Code, "UPLOAD-1002");

  // The shelf: an accepted upload committed into the channel's repository.
  const auto channel = Ok<v1::UploadChannelResult>(
      v1::kCreateUploadChannel, v1::CreateUploadChannelPayload{ChannelDeclaration(repo_id_, "wplywy")});
  auto shelved = AddShelfUpload(*state_, channel.ChannelID, file, "faktura.pdf", clock_->WallNow());
  ASSERT_THAT(shelved, IsOk());
  EXPECT_THAT(AddShelfUpload(*state_, channel.ChannelID, file, "faktura.pdf", clock_->WallNow()),
              FailsWith("faktura.pdf is already on the shelf"));
  EXPECT_THAT(AddShelfUpload(*state_, channel.ChannelID, file, "../x", clock_->WallNow()),
              FailsWith("original name is invalid"));
  const auto shelf = Ok<v1::ListShelfResult>(v1::kListShelf, v1::ListShelfPayload{channel.ChannelID});
  ASSERT_EQ(shelf.Items.size(), 1u);
  EXPECT_EQ(shelf.Items[0].UploadID, *shelved);
  EXPECT_EQ(shelf.Items[0].RepoPath, "faktura.pdf");
  // A new Subversion repository stands at revision 0, so the first committed upload is revision 1;
  // creating the channel commits nothing of its own.
  EXPECT_EQ(shelf.Items[0].Revision, 1);
  EXPECT_EQ(shelf.Items[0].SHA256, base::Sha256Hex(std::string("%PDF-1.7\0binary", 15)));
  // Reads the file with svnlook straight from the repository, which proves that the upload was
  // committed and not merely recorded in the model.
  auto committed = svntest::RunCommandOk(
      {"svnlook", "cat", (state_->repositories_root() / ("upload-" + channel.ChannelID)).string(), "faktura.pdf"});
  ASSERT_THAT(committed, IsOk());
  EXPECT_EQ(committed->out, std::string("%PDF-1.7\0binary", 15));
}

TEST_F(ShareTicketsTest, AnOlderServerRefusesInvitationListingsAsItsStrictDecoderWould) {
  ASSERT_THAT(ConfigureShares(*state_, {.Compat = std::string(kCompatNoInvitations)}), IsOk());
  for (const auto& t : {Ticket(v1::kListPublicShares, v1::ListPublicSharesPayload{true, repo_id_}),
                        Ticket(v1::kListUploadChannels, v1::ListUploadChannelsPayload{true, repo_id_})}) {
    const test::Answer a = SendFrom(kReached, Line(t));
    EXPECT_EQ(a.code, 1) << t.Type;
    EXPECT_EQ(a.out, "");
    EXPECT_THAT(a.err, HasSubstr("json: unknown field \"include_invitations\"")) << t.Type;
    // Nothing was journalled: the same ticket is answered once the server
    // knows the key.
    ASSERT_THAT(ConfigureShares(*state_, {.Compat = ""}), IsOk());
    // Sends the very same ticket, identifier included. Had the failure been journalled, it would
    // come back here instead of an "ok" answer.
    EXPECT_EQ(Parse(t, SendFrom(kReached, Line(t))).Status, "ok");
    // Puts the setting back for the second ticket type, and for the plain listing after the loop,
    // which has to work under it too.
    ASSERT_THAT(ConfigureShares(*state_, {.Compat = std::string(kCompatNoInvitations)}), IsOk());
  }
  // The listings without the key still work.
  EXPECT_TRUE(List(false).empty());
  EXPECT_THAT(ConfigureShares(*state_, {.Compat = "newest"}), FailsWith("share compat \"newest\" is invalid"));
  EXPECT_THAT(ConfigureShares(*state_, {.Pause = "LIST_EVERYTHING=/tmp/x"}),
              FailsWith("ticket type \"LIST_EVERYTHING\" is unknown"));
}

TEST_F(ShareTicketsTest, APausedListingIsAnsweredAsItWasComputedWhileAMutationGoesThrough) {
  CreateShare("plany");
  const fs::path pause = tmp_ / "pause";
  testing::WriteFile(pause, "");
  ASSERT_THAT(ConfigureShares(*state_, {.Pause = "LIST_PUBLIC_SHARES=" + pause.string()}), IsOk());
  const auto listing = Ticket(v1::kListPublicShares, v1::ListPublicSharesPayload{false, repo_id_});
  // The launch policy forces a separate thread. A deferred call would start only at held.get(),
  // and the marker awaited below would never appear.
  auto held = std::async(std::launch::async, [&] { return SendFrom(kReached, Line(listing)); });
  const fs::path marker = pause.string() + std::string(kPauseHeldSuffix);
  // Waits up to 500 times 10 ms, about 5 seconds, for the marker that the server leaves once it
  // holds the answer. Only then is it certain that the listing was computed before the next share
  // is created.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  // The state's lock is free while the answer waits.
  CreateShare("drugi");
  fs::remove(pause);
  v1::ListPublicSharesResult first;
  ASSERT_THAT(v1::DecodeResultPayload(Parse(listing, held.get()).Result, first), IsOk());
  // The held answer lists one share although two exist when it is released: it is delivered as
  // computed, while the new listing below counts both.
  EXPECT_EQ(first.Shares.size(), 1u);
  EXPECT_EQ(List().size(), 2u);
}

// Plays the installation's side with the real snapshot code: request, answer, Apply, then a new
// request from the resulting snapshot, so that server and client are tested against each other.
TEST_F(ShareTicketsTest, PublicLinksStateAnswersTheInstallationAccepts) {
  const publicstate::Binding binding{kShareServerID, kClient, realm_};
  const v1::PublicShareResult a = CreateShare("plany");
  const v1::PublicShareResult b = CreateShare("drugi");
  Ok<v1::PublicShareResult>(v1::kRevokePublicShare, v1::RevokePublicSharePayload{b.ChannelID, false});
  const v1::PublicShareResult gone = CreateShare("usuniety");
  Ok<v1::PublicShareResult>(v1::kDeletePublicShare, v1::DeletePublicSharePayload{gone.ChannelID, false});

  // Encodes the request for a held snapshot, asks the server and parses the answer with the
  // client's parser. On failure it returns an empty response, which the callers' checks then
  // reject.
  const auto exchange = [&](const publicstate::Snapshot& held) -> publicstate::Response {
    const publicstate::Request req = held.Request();
    auto text = AnswerPublicLinksState(*state_, kClient, publicstate::Encode(req));
    EXPECT_THAT(text, IsOk());
    if (!text) return {};
    EXPECT_TRUE(text->ends_with("\n"));
    auto resp = publicstate::ParseResponse(*text);
    EXPECT_THAT(resp, IsOk());
    return resp ? *resp : publicstate::Response{};
  };

  // First, nothing known: every current share is a change.
  publicstate::Snapshot none;
  const publicstate::Response first = exchange(none);
  EXPECT_EQ(first.Binding, binding);
  // The base identifies the known map that the answer builds on; with nothing known this is the
  // SHA-256 of the empty JSON object "{}".
  EXPECT_EQ(first.Base, base::Sha256Hex("{}"));
  ASSERT_TRUE(first.Versions);
  // Of three shares created, the revoked one still counts and the deleted one does not, which
  // leaves 2.
  EXPECT_EQ(first.Versions->size(), 2u);
  EXPECT_EQ(first.Changes.size(), 2u);
  auto snapshot = none.Apply(none.Request(), first, binding);
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_EQ(snapshot->Items.at(a.ChannelID).RepoDisplayName, "docs");
  EXPECT_EQ(snapshot->Items.at(b.ChannelID).Share.State, "revoked");

  // Then with the known versions: only what changed since.
  const v1::PublicShareResult c = CreateShare("trzeci");
  auto d = Declaration(repo_id_, "plany-nowe");
  Ok<v1::PublicShareResult>(v1::kUpdatePublicShare, v1::UpdatePublicSharePayload{a.ChannelID, false, d});
  const publicstate::Response second = exchange(*snapshot);
  // The versions cover the whole state, here 3 shares, while the changes hold just the 2 that the
  // known map does not match: the updated one and the new one. The revoked share is unchanged and
  // appears in the versions alone.
  EXPECT_EQ(second.Versions->size(), 3u);
  std::vector<std::string> changed;
  for (const auto& item : second.Changes) changed.push_back(item.Share.ChannelID);
  // Share identifiers are made by the server, so their order cannot be foreseen; sorting both
  // sides compares the sets without fixing an order for the changes.
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> want = {a.ChannelID, c.ChannelID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(changed, want);
  auto next = snapshot->Apply(snapshot->Request(), second, binding);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->Items.at(a.ChannelID).Share.Slug, "plany-nowe");
  // The third item is the revoked share, which was not sent again: Apply carried it over from the
  // earlier snapshot.
  EXPECT_EQ(next->Items.size(), 3u);

  // Nothing changed: no changes at all, and the snapshot stands.
  const publicstate::Response third = exchange(*next);
  EXPECT_TRUE(third.Changes.empty());
  EXPECT_THAT(next->Apply(next->Request(), third, binding), IsOk());

  // A receipt's share is what the state lists for it.
  d.IncludeState = true;
  // The receipt is taken before the next exchange, so both describe the share after this update.
  // Equal versions mean that a client can put the receipt's share into its snapshot and still
  // agree with the server.
  auto receipt = Ok<v1::PublicShareResult>(v1::kUpdatePublicShare, v1::UpdatePublicSharePayload{a.ChannelID, false, d});
  ASSERT_TRUE(receipt.StateReceipt && receipt.StateReceipt->Share);
  const publicstate::Item from_receipt{receipt.StateReceipt->RepoDisplayName, *receipt.StateReceipt->Share};
  const publicstate::Response fourth = exchange(*next);
  EXPECT_EQ(fourth.Versions->at(a.ChannelID), publicstate::itemVersion(binding, from_receipt));

  // Refusals: a member this server does not know, and the older server.
  EXPECT_THAT(AnswerPublicLinksState(*state_, kClient, R"({"schema":"tavrel.public-links-state/v1","since":1})"),
              FailsContaining("json: unknown field"));
  // The same empty request was answered at the start of the test, so the refusal comes from this
  // setting alone.
  ASSERT_THAT(ConfigureShares(*state_, {.Compat = std::string(kCompatNoPublicLinks)}), IsOk());
  EXPECT_THAT(AnswerPublicLinksState(*state_, kClient, publicstate::Encode(none.Request())),
              FailsWith("reservation request schema mismatch"));
}

TEST_F(ShareTicketsTest, TheModelReadsBackAndRefusesAnUnknownMember) {
  CreateShare("plany");
  const ShareModel m = Model();
  ASSERT_EQ(m.Shares.size(), 1u);
  // The test writes the model itself here, outside any ticket, so it takes the state's lock, and
  // keeps it until the test ends. The share is created before that, since handling a ticket needs
  // the lock too.
  auto lock = state_->Lock();
  ASSERT_THAT(lock, IsOk());
  ASSERT_THAT(WriteShareModel(*state_, m), IsOk());
  // The mask keeps the nine permission bits, and the result must be read and write for the owner
  // only, since the file holds password verifiers.
  EXPECT_EQ(fs::status(state_->dir() / "shares.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = testing::ReadFile(state_->dir() / "shares.json");
  // Cuts the text at its last closing brace and adds a member before closing it again, so {"a":1}
  // would become {"a":1,"extra":1}. The file stays well-formed JSON, and only the unknown member
  // can make the read fail.
  testing::WriteFile(state_->dir() / "shares.json", text.substr(0, text.rfind('}')) + ",\"extra\":1}");
  EXPECT_THAT(ReadShareModel(*state_), FailsContaining("json: unknown field \"extra\""));
}

}  // namespace
}  // namespace tavrel::server
