// The realm, sharing and service adapters against the real daemon enrolled
// with the user's server on loopback: what it serves is echoed back through
// the adapters, what it refuses comes back unchanged and worded by its
// catalogue; and a grant to the realm of a second installation.
#include <gtest/gtest.h>

#include "internal/gui/adapters/realm.hpp"
#include "internal/gui/adapters/service.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/daemon/two_installations.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::adapters {
namespace {

namespace tdaemon = testing::daemon;

// One daemon rig serves every test of this suite: it is started, enrolled and given one folder
// once, so what a test leaves behind is what the next one meets. The test of served commands
// therefore ends with visibility hidden, the editing policy and both pauses off, and its share and
// upload channel deleted.
class SharingEndToEnd : public ::testing::Test {
 protected:
  // Each step needs the one before it: the folder needs an enrolled daemon, and the final wait
  // needs the repo_id that CreateAndAttach puts into docs_. A fatal assertion inside a rig method
  // returns from that method alone, so HasFatalFailure is asked after the steps to keep the next
  // one from running on a half-built rig.
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    ASSERT_FALSE(HasFatalFailure());
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
    ASSERT_FALSE(HasFatalFailure());
    rig_->CreateAndAttach("Oferta", {{"index.html", "<h1>oferta</h1>\n"}}, docs_);
    ASSERT_FALSE(HasFatalFailure());
    rig_->WaitOwnerKnown(docs_.repo_id);
  }
  // The null check covers a setup that never got as far as making the rig. The reset destroys the
  // rig here, while the test program is still running, and not among the static objects at exit.
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
  }
  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
  static inline tdaemon::Attached docs_;
};

// Turns success and failure into one string, so that a comparison with "ok" prints the error's
// message when it fails.
std::string outcome(const base::Status& st) { return st ? std::string("ok") : st.error().Message(); }

// Drops the value so that calls with a result fit the same table as calls with a bare status. The
// error is handed on as it is, which lets refusalOf still find the daemon's response in it.
template <typename T>
base::Status statusOfResult(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The daemon's own refusal, as a plain call of the contract client sees it.
std::optional<errcat::Presentation> refusalOf(const base::Error& err) {
  // An error that holds no ResponseError, such as an adapter's own text, gives nullopt. Callers
  // assert that there is a refusal before they read its key.
  if (const auto* re = base::As<ipcclient::ResponseError>(err)) return re->PresentationError();
  return std::nullopt;
}

// The refusal's message with its details, for a failure's message.
std::string refusalText(const base::Error& err) {
  std::string text = err.Message();
  if (const auto* re = base::As<ipcclient::ResponseError>(err)) {
    // Absent details become an empty set and add nothing. A detail "path" with the value "a"
    // appends "; path: a" to the message.
    for (const auto& [name, value] : re->PresentationDetails().value_or(errcat::Details{})) {
      text += "; " + name + ": " + value;
    }
  }
  return text;
}

// Runs each object through its life in order: create, list, change, revoke, delete. The
// identifiers come out of the listings, so ASSERT is used where a later step needs the answer and
// EXPECT where the test can go on.
TEST_F(SharingEndToEnd, ServedCommandsAreEchoedThroughTheAdapters) {
  ASSERT_TRUE(rig_) << "the suite's rig did not start";
  const base::Context ctx = base::Context::Background();
  const SharingClient sharing(rig_->GUIClient());
  const ServiceClient service(rig_->GUIClient());
  const std::string home = tdaemon::kServerID;
  const std::string repo = docs_.repo_id;

  std::vector<std::string> told;
  RealmBrandingAdapter branding(sharing, [&](const std::string& server, const realmbranding::Branding& b) {
    told.push_back(server + " " + b.LeadingColor);
  });
  base::Result<realmbranding::Branding> set =
      branding.SetPublicBranding(ctx, home, {.LeadingColor = "#12AB34", .LogoMediaType = "", .LogoBase64 = ""});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->LeadingColor, "#12AB34");
  base::Result<realmbranding::Branding> got = branding.PublicBranding(ctx, home);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->LeadingColor, "#12AB34");
  // The callback runs for the set and for the read alike, hence two equal entries in the order of
  // the calls.
  EXPECT_EQ(told, (std::vector<std::string>{home + " #12AB34", home + " #12AB34"}));

  RealmGrantAdapter grants(sharing);
  EXPECT_EQ(outcome(grants.SetVisibility(ctx, home, "listed")), "ok");
  EXPECT_EQ(outcome(grants.SetVisibility(ctx, home, "hidden")), "ok");
  // The daemon takes a policy in from the server's view with a new instance
  // of the folder, which answers no publication until it is up; each change
  // is waited for, so that none of them lands on a later case.
  const auto takenIn = [&](bool lock_required) {
    // A missing status counts as "not yet", so the wait goes on until the limit. Comparing two
    // booleans lets one lambda wait in both directions: for true the policy must be lock_required,
    // for false a status with anything else will do.
    return rig_->Eventually("the daemon takes the editing policy in", tdaemon::kRunLimit, [&] {
      std::optional<cv1::RepoStatus> s = rig_->Status(repo);
      return s && (s->EditingPolicy == "lock_required") == lock_required;
    });
  };
  // The result is the policy now in force and not a mere success, so it is compared with the
  // boolean that was asked for.
  EXPECT_EQ(grants.SetEditingPolicy(ctx, home, repo, true), true);
  ASSERT_TRUE(takenIn(true)) << rig_->last();
  EXPECT_EQ(grants.SetEditingPolicy(ctx, home, repo, false), false);
  ASSERT_TRUE(takenIn(false)) << rig_->last();

  // A public share through its whole life.
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = home;
  claim.Alias = "oferta";
  ASSERT_TRUE(rig_->CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim))) << rig_->last();
  actions::PublicShareDeclaration share;
  share.repo_id = repo;
  share.source_root = ".";
  share.slug = "cennik";
  // The object goes out without a public_id, because the daemon has not given it one yet. The
  // update below has to fill it in from the listing.
  share.objects = {{.public_id = "", .repo_path = "index.html", .display_name = "index.html", .size = std::nullopt}};
  // Creation goes through the service client, while listing, update, revoke and delete go through
  // the sharing client. It returns a status alone, so the new share's identifier has to be read
  // from the list.
  ASSERT_EQ(outcome(PublicShareAdapter(service).CreatePublicShare(ctx, home, share)), "ok");
  PublicShareChannelAdapter shares(sharing);
  base::Result<std::vector<actions::PublicShareSummary>> listed = shares.ListPublicShares(ctx, home, repo);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  const std::string share_id = listed->front().channel_id;
  EXPECT_EQ(listed->front().slug, "cennik");
  EXPECT_EQ(listed->front().state, "active");
  share.slug = "cennik-2027";
  // The update names the object by the identifier found in the listing. at(0) throws if the share
  // was listed without objects, where an index would read past the end.
  share.objects.front().public_id = listed->front().objects.at(0).public_id;
  EXPECT_EQ(outcome(shares.UpdatePublicShare(ctx, home, share_id, share)), "ok");
  EXPECT_EQ(outcome(shares.RevokePublicShare(ctx, home, repo, share_id)), "ok");
  EXPECT_EQ(outcome(shares.DeletePublicShare(ctx, home, repo, share_id)), "ok");

  // An upload channel through its whole life, its shelf read while it lives.
  UploadChannelAdapter channels(sharing);
  // The same declaration is used for the creation, for the comparison of the recipients and for
  // the update, so the update asks for nothing different from what is already there.
  const actions::UploadChannelDeclaration inbox{
      .authority_repo_id = repo, .slug = "wrzutnia", .recipients = {"klient@example.com"}};
  ASSERT_EQ(outcome(channels.CreateUploadChannel(ctx, home, inbox)), "ok");
  base::Result<actions::UploadChannelList> open = channels.ListUploadChannels(ctx, home, repo);
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_EQ(open->channels.size(), 1u);
  const std::string channel_id = open->channels.front().channel_id;
  EXPECT_EQ(open->channels.front().recipients, inbox.recipients);
  // Read after the creation and before the revoke. Nothing was uploaded, so the items are empty,
  // yet the answer must still name the channel that was asked for.
  base::Result<actions::ShelfList> shelf = ShelfAdapter(sharing).ListShelf(ctx, home, channel_id);
  ASSERT_TRUE(shelf) << shelf.error().Message();
  EXPECT_EQ(shelf->channel_id, channel_id);
  EXPECT_TRUE(shelf->items.empty());
  EXPECT_EQ(outcome(channels.UpdateUploadChannel(ctx, home, channel_id, inbox)), "ok");
  EXPECT_EQ(outcome(channels.RevokeUploadChannel(ctx, home, repo, channel_id)), "ok");
  EXPECT_EQ(outcome(channels.DeleteUploadChannel(ctx, home, repo, channel_id)), "ok");

  // No upload and no reservation was made in this suite. Both lists must come back as successful
  // empty answers and not as errors.
  base::Result<actions::QuarantineList> quarantine = QuarantineAdapter(sharing).ListQuarantine(ctx, home);
  ASSERT_TRUE(quarantine) << quarantine.error().Message();
  EXPECT_TRUE(quarantine->items.empty());
  base::Result<std::vector<actions::Reservation>> reservations =
      ReservationAdapter(service).ListReservations(ctx, home);
  ASSERT_TRUE(reservations) << reservations.error().Message();
  EXPECT_TRUE(reservations->empty());

  // The pauses reach the folder's state.
  ShoutAdapter shouts(&service);
  // The status is read once, without waiting as for the policy: the pause must show as soon as the
  // call has returned.
  ASSERT_EQ(outcome(shouts.RepoPause(ctx, home, repo, true)), "ok");
  std::optional<cv1::RepoStatus> status = rig_->Status(repo);
  ASSERT_TRUE(status) << rig_->last();
  EXPECT_TRUE(status->SyncPause.Paused);
  ASSERT_EQ(outcome(shouts.RepoPause(ctx, home, repo, false)), "ok");
  status = rig_->Status(repo);
  ASSERT_TRUE(status) << rig_->last();
  EXPECT_FALSE(status->SyncPause.Paused);
  // This pause names no server and no repository. It is lifted at once, so that neither the draft
  // below nor a later test runs under it.
  EXPECT_EQ(outcome(shouts.SyncPause(ctx, true)), "ok");
  EXPECT_EQ(outcome(shouts.SyncPause(ctx, false)), "ok");
  EXPECT_EQ(outcome(shouts.AckNotice(ctx, "no-such-notice")), "ok");

  // An announcement's draft is held and let go; a publication inside it
  // with nothing to publish is the daemon's refusal.
  base::Result<actions::ShoutDraft> draft = shouts.BeginDraft(ctx, repo);
  ASSERT_TRUE(draft) << draft.error().Message();
  // The draft's own context is passed here and not the test's, since that is what ties the
  // publication to the draft being held.
  base::Result<int64_t> published = shouts.Publish(draft->ctx, repo, "nic nowego");
  ASSERT_FALSE(published);
  ASSERT_TRUE(refusalOf(published.error())) << published.error().Message();
  EXPECT_EQ(refusalOf(published.error())->Key.str(), "shout.nothing_to_publish") << refusalText(published.error());
  draft->stop();
}

// Sends each request twice, first as a plain call and then through the adapter, and compares the
// two refusals. A row fits only if its refusal does not depend on whether the request was tried
// before.
TEST_F(SharingEndToEnd, RefusalsPassThroughUnchanged) {
  ASSERT_TRUE(rig_) << "the suite's rig did not start";
  const base::Context ctx = base::Context::Background();
  const ipcclient::Client raw = rig_->GUIClient();
  const SharingClient sharing(raw);
  const ServiceClient service(raw);
  const std::string home = tdaemon::kServerID;
  const std::string repo = docs_.repo_id;
  // A random identifier is well formed but belongs to no share, so the refusal concerns the
  // missing share and not the form of its name.
  const std::string stranger = base::Uuid::NewRandom().String();
  // Revoking an identifier that names no realm at all is refused; an
  // unknown realm's revoke is a no-op the daemon serves.
  const std::string no_realm = "no-such-realm";
  using Call = std::function<base::Status()>;
  // The payloads are written by hand so that the plain call does not lean on the adapters' own
  // encoding. A new row must say the same thing twice, in the payload and in the adapter's
  // arguments, or the two refusals may differ for that reason alone.
  const struct {
    const char* name;
    std::string command;
    std::string repo;
    std::string payload;
    Call adapter;
  } rows[] = {
      {"revoke of a grant nobody has", "repo.revoke_access", repo,
       R"({"server_id":"home","repo_id":")" + repo + R"(","recipient_realm_id":")" + no_realm + R"("})",
       [&] { return RealmGrantAdapter(sharing).Revoke(ctx, home, repo, no_realm); }},
      {"revoke of a share nobody made", "repo.public_share_revoke", repo,
       R"({"server_id":"home","repo_id":")" + repo + R"(","channel_id":")" + stranger + R"("})",
       [&] { return PublicShareChannelAdapter(sharing).RevokePublicShare(ctx, home, repo, stranger); }},
      {"channel without recipients", "repo.upload_channel_create", repo,
       R"({"server_id":"home","authority_repo_id":")" + repo + R"(","slug":"pusta","recipients":null})",
       [&] {
         // The recipients are left out of the declaration, which the plain payload writes as null.
         return UploadChannelAdapter(sharing).CreateUploadChannel(ctx, home,
                                                                  {.authority_repo_id = repo, .slug = "pusta"});
       }},
      {"hide of an upload nobody sent", "repo.quarantine_hide", "", R"({"server_id":"home","upload_id":"nope"})",
       [&] { return QuarantineAdapter(sharing).HideQuarantine(ctx, home, "nope"); }},
      {"fetch of an upload nobody sent", "repo.quarantine_fetch", "", R"({"server_id":"home","upload_id":"nope"})",
       [&] { return statusOfResult(QuarantineAdapter(sharing).FetchQuarantine(ctx, home, "nope")); }},
      {"shelf of a channel nobody opened", "repo.shelf_list", "", R"({"server_id":"home","channel_id":"nope"})",
       [&] { return statusOfResult(ShelfAdapter(sharing).ListShelf(ctx, home, "nope")); }},
      {"import from a channel nobody opened", "repo.shelf_fetch", repo,
       R"({"destination_folder":"/nowhere","server_id":"home","repo_id":")" + repo +
           R"(","channel_id":"nope","upload_id":"nope"})",
       [&] {
         // The empty local_path has no counterpart in the plain payload, and the destination
         // folder is an argument of its own.
         return statusOfResult(ShelfAdapter(sharing).ShelfImport(
             ctx, {.server_id = home, .repo_id = repo, .channel_id = "nope", .upload_id = "nope", .local_path = ""},
             "/nowhere"));
       }},
      {"status of an operation nobody started", "repo.lifecycle_status", "", R"({"operation_id":"nope"})",
       [&] { return statusOfResult(ShelfAdapter(sharing).ShelfFetchStatus(ctx, "nope")); }},
      {"publication of nothing", "repo.publish", repo, R"({"comment":"nic"})",
       [&] { return statusOfResult(ShoutAdapter(&service).Publish(ctx, repo, "nic")); }},
      {"release of a reservation nobody holds", "repo.reservation_release", repo,
       R"({"server_id":"home","repo_id":")" + repo + R"(","path":"index.html","expected_token":"nope"})",
       [&] {
         return ReservationAdapter(service).ReleaseReservation(
             ctx, {.server_id = home, .repo_id = repo, .path = "index.html", .expected_token = "nope"});
       }},
      {"rename to a name other systems cannot hold", "repo.rename_unportable", repo,
       R"({"server_id":"home","repo_id":")" + repo + R"(","path":"nope","new_name":"x"})",
       [&] { return UnportableRenameAdapter(&service).RenameUnportable(ctx, home, repo, "nope", "x"); }},
      {"confirmation of a removal nobody began", "realm.remove_confirm", "",
       R"({"server_id":"home","operation_id":"op-none","recovery_kit_path":"/nowhere/kit.json","otp":"123456"})",
       [&] {
         return statusOfResult(RealmRemovalAdapter(sharing).ConfirmRealmRemoval(
             ctx, home, "op-none", cv1::Secret("123456"), "/nowhere/kit.json"));
       }},
      {"download of archives nobody kept", "recovery.download", "",
       R"({"operation_id":"op-none","output_root":"/nowhere"})",
       [&] { return statusOfResult(RecoveryDownloadAdapter(sharing).DownloadRecovery(ctx, "op-none", "/nowhere")); }},
      {"forced removal of a server nobody added", "server.force_drop", "", R"({"server_id":"no-such-server"})",
       [&] { return ServerForceDropAdapter(service).ForceDropServer(ctx, "no-such-server"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<cv1::RawJSON> direct = raw.Call(ctx, row.command, row.repo, row.payload);
    ASSERT_FALSE(direct) << "the daemon served " << row.command;
    const std::optional<errcat::Presentation> expected = refusalOf(direct.error());
    // This must be an ASSERT: with a failure that is no refusal, both sides of the comparison
    // below could be nullopt and count as equal.
    ASSERT_TRUE(expected) << direct.error().Message();
    base::Status adapted = row.adapter();
    ASSERT_FALSE(adapted);
    // The presentation and the message are compared separately, so an adapter that keeps the
    // refusal but puts words of its own around the message still fails.
    EXPECT_EQ(refusalOf(adapted.error()), expected) << adapted.error().Message();
    EXPECT_EQ(adapted.error().Message(), direct.error().Message());
    // Matters for the removal's confirmation, the one row that sends such a code; the other rows
    // pass it trivially.
    EXPECT_EQ(adapted.error().Message().find("123456"), std::string::npos) << "a one-time code in an error";
    // The code and key together must be found in the catalogue, otherwise there would be no entry
    // to word this refusal from.
    EXPECT_NE(errcat::ByPair(expected->Code, expected->Key), nullptr)
        << expected->Code.str() << " " << expected->Key.str();
  }
}

// Here a_ is the owner who grants and b_ the guest who receives. The test itself starts and enrols
// both.
class GrantEndToEnd : public tdaemon::TwoInstallations {};

TEST_F(GrantEndToEnd, AGrantToAGuestRealmIsEchoedListedAndRevoked) {
  // Start and Enrol report through fatal assertions of their own, which end only themselves; the
  // macro stops the test as well. Both must be enrolled before the guest's realm can be asked for.
  for (tdaemon::Installation* i : {&a_, &b_}) {
    ASSERT_NO_FATAL_FAILURE(Start(*i));
    ASSERT_NO_FATAL_FAILURE(Enrol(*i));
  }
  const std::string guest = RealmID(b_);
  ASSERT_FALSE(guest.empty());
  // The guest's realm stands in the directory under its alias.
  const base::Context ctx = base::Context::Background();
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = tdaemon::kServerID;
  claim.Alias = "bob-studio";
  ASSERT_TRUE(b_.CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim))) << b_.last();
  ASSERT_EQ(outcome(RealmGrantAdapter(SharingClient(b_.GUIClient())).SetVisibility(ctx, tdaemon::kServerID, "listed")),
            "ok");
  std::string repo_id;
  ASSERT_NO_FATAL_FAILURE(Create(a_, "plany", {{"doc.txt", "plan\n"}}, repo_id));
  const SharingClient owner(a_.GUIClient());
  RealmGrantAdapter grants(owner);
  ASSERT_EQ(outcome(grants.Grant(ctx, tdaemon::kServerID, repo_id, guest, "r")), "ok");
  base::Result<std::vector<actions::RealmGrantRecipient>> listed =
      grants.ListRecipients(ctx, tdaemon::kServerID, repo_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  // The guest is looked up by its realm, so neither its place in the list nor other recipients
  // matter. The iterator points into the listing, which has to stay alive as long as it is used.
  const auto it = std::find_if(listed->begin(), listed->end(),
                               [&](const actions::RealmGrantRecipient& r) { return r.realm_id == guest; });
  ASSERT_NE(it, listed->end()) << a_.last() << "\n" << Logs();
  EXPECT_EQ(it->access, "r");
  EXPECT_EQ(it->state, "active");
  EXPECT_EQ(outcome(grants.Revoke(ctx, tdaemon::kServerID, repo_id, guest)), "ok");
  // Access other than read or read-write is the daemon's refusal, unchanged.
  base::Status odd = grants.Grant(ctx, tdaemon::kServerID, repo_id, guest, "admin");
  ASSERT_FALSE(odd);
  ASSERT_TRUE(refusalOf(odd.error())) << odd.error().Message();
  EXPECT_EQ(refusalOf(odd.error())->Key.str(), "proto.invalid_payload");
}

}  // namespace
}  // namespace tavrel::adapters
