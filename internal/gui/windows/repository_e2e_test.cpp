// repository_e2e_test.cpp: the folder window over what a real daemon and the
// user's server on loopback answer for an attached repository. The requests
// are made from the daemon's answers the way the action controller makes
// them; the window is driven through its page calls, as its page drives it:
// the folder view, the pick of a list, the list with the server's rows, a
// row's choice, and the refreshed list that the choice lets open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "internal/gui/windows/repository.hpp"
#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::windows {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using base::json::Value;
using namespace std::chrono_literals;
using ::tavrel::testing::daemon::Attached;
using ::tavrel::testing::daemon::kServerID;

// Drives a single RepositoryService through one long session in which each list builds on what
// earlier steps left behind. The steps share a shape: a request is built from the daemon's answer,
// Opening starts the blocking presentation on a second task, Shown reads the snapshot, and Page or
// PageCancel gives the answer that lets the future's get() return. The window itself changes
// nothing on the server, so the test carries out the revocation it picked before it opens the
// refreshed list. Channel ids and the service's memory of the last accepted choice pass from step
// to step, so the steps can't be reordered freely.
constexpr auto kViewLimit = 120s;

// The recipients as the list shows them: one text.
std::string joined(const std::vector<std::string>& items) {
  // The separator goes in front of each item but the first, so {"a", "b"} gives "a, b" and an
  // empty list gives an empty text. The projection reads such a blank text as no recipients and
  // then offers no resend.
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Adds the window to the daemon fixture. The service runs in the test process, while the daemon
// and server behind CallFor are the real ones.
class FolderWindowEndToEnd : public ::tavrel::testing::daemon::DaemonEndToEnd {
 protected:
  // The base fixture comes up first. The emitter has to be attached before the first presentation,
  // because Opening learns from the emitter's events that a snapshot went out.
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    service_.AttachEmitter(&emitter_);
    // Keyed by method name, so the tests call the service by the same names as the page. A name
    // that isn't registered makes at() throw, which fails the test.
    for (NamedPageMethod& m : service_.PageMethods()) page_[m.method] = std::move(m.call);
  }

  // A page call with one record, as the page sends it.
  Value Page(const std::string& method, const Value& record) {
    // A refused choice is still a successful call: its answer carries a "code" for the test to
    // compare. The expectation here fails just when the call itself returns an error, and the null
    // value then lets the caller's own comparison fail too.
    base::Result<Value> got = page_.at(method)(Value::array({record}));
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    return got ? *got : Value();
  }
  // Reads the current snapshot by a page call instead of from the recorded event. It is meaningful
  // once Opening has returned.
  Value Shown() { return *page_.at("Snapshot")(Value::array()); }
  void PageCancel() { EXPECT_TRUE(page_.at("Cancel")(Value::array())); }

  // Runs a presentation on its own task and waits until its snapshot went out.
  template <class Fn>
  auto Opening(Fn open) {
    // The count is taken before the task starts. Taken afterwards, it could already include the
    // new snapshot, and the wait would then be for an event that doesn't come.
    const size_t before = emitter_.Events().size();
    // The presentation blocks until the page answers, so it needs its own task while the test
    // thread plays the page. What the callable captures by reference has to live until the future
    // is finished.
    auto f = std::async(std::launch::async, std::move(open));
    // Requests built inside the callable are built on the other task, so the 30 seconds cover the
    // daemon's answer as well as the presentation.
    EXPECT_TRUE(emitter_.WaitFor(before + 1, 30s));
    return f;
  }

  // The folder-settings request of the repository, from the daemon's listing.
  platform::SettingsDialogRequest SettingsOf(const Attached& repo) {
    std::optional<cv1::RepoSummary> listed = Listed(repo.repo_id);
    EXPECT_TRUE(listed) << last_;
    platform::SettingsServer server;
    server.id = kServerID;
    server.name = "Dom";
    platform::SettingsFolder folder;
    folder.id = repo.repo_id;
    // A failed expectation doesn't stop this helper, so a repository missing from the listing
    // leaves these texts empty instead of reading an empty optional.
    folder.name = listed ? listed->DisplayName : "";
    folder.local_path = listed ? listed->LocalPath : "";
    folder.state = listed ? listed->State : "";
    folder.access = listed ? listed->Access : "";
    // The owner realm manages all four lists.
    folder.can_manage_public_shares = true;
    folder.can_manage_upload_channels = true;
    folder.can_review_quarantine = true;
    folder.can_manage_grants = true;
    server.folders = {folder};
    platform::SettingsDialogRequest r;
    r.title = "Folder";
    // The focus names the one folder in the request, which is the folder the view is expected to
    // open on.
    r.focus_repo_id = repo.repo_id;
    r.servers = {server};
    return r;
  }

  platform::PublicShareDialogRequest SharesOf(const Attached& repo) {
    cv1::PublicShareListPayload p;
    p.ServerID = kServerID;
    p.RepoID = repo.repo_id;
    auto listed = CallFor<cv1::PublicShareListResult>("repo.public_share_list", cv1::Marshal(p), repo.repo_id);
    EXPECT_TRUE(listed) << last_;
    platform::PublicShareDialogRequest r;
    r.server_id = kServerID;
    r.repo_id = repo.repo_id;
    r.repository_name = "biuro";
    // A failed call or an absent list gives a request without rows. The caller's check on the
    // number of shares then reports it.
    if (!listed || !listed->Shares) return r;
    for (const cv1::PublicShareSummary& s : *listed->Shares) {
      platform::PublicShareSummary row;
      row.public_url = s.PublicURL;
      row.channel_id = s.ChannelID;
      // Alias and slug form one address: alias "biuro" with slug "cennik" reads "biuro/cennik".
      row.address = s.Alias + "/" + s.Slug;
      row.state = s.State;
      row.source_root = s.SourceRoot;
      row.recipients = joined(s.Recipients);
      row.password = s.PasswordProtected ? "set" : "none";
      // The server's answer holds this right once for the whole list, so each row gets the same
      // value. The projection still demands an active state and recipients before it offers a
      // resend.
      row.can_resend = listed->CanManageInvitations;
      r.shares.push_back(std::move(row));
    }
    return r;
  }

  // Publishes the repository's index.html under the given slug and returns the new channel's id,
  // or an empty text after a failed call.
  std::string CreateShare(const Attached& repo, const std::string& slug) {
    cv1::PublicShareCreatePayload p;
    p.ServerID = kServerID;
    p.PublicShareDeclaration.RepoID = repo.repo_id;
    p.PublicShareDeclaration.SourceRoot = ".";
    p.PublicShareDeclaration.Slug = slug;
    cv1::PublicShareObject page;
    // The id is derived from the slug, so two slugs give two ids; "cennik" gives "pagecennik"
    // followed by sixteen zeros.
    page.PublicID = "page" + slug + "0000000000000000";
    page.RepoPath = "index.html";
    page.DisplayName = "index.html";
    p.PublicShareDeclaration.ObjectMap = std::vector<cv1::PublicShareObject>{page};
    auto made = CallFor<cv1::PublicShareResult>("repo.public_share_create", cv1::Marshal(p));
    EXPECT_TRUE(made) << last_;
    return made ? made->ChannelID : "";
  }

  // The fields that each choice carries. Callers add channel_id or upload_id for a choice that
  // concerns a row.
  Value ChoiceOf(const Attached& repo, const std::string& action) {
    return Value{{"action", action}, {"server_id", kServerID}, {"repo_id", repo.repo_id}};
  }

  // Declared before the service that is given its address, so it is destroyed after the service.
  // The page calls come last and go first.
  testing::RecordingEmitter emitter_;
  RepositoryService service_;
  std::map<std::string, PageMethod> page_;
};

TEST_F(FolderWindowEndToEnd, TheFolderViewItsListsAndTheirChoicesOverTheDaemonsAnswers) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("5s", {::tavrel::testing::daemon::kTestLatencyEnv}));
  Attached docs;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("biuro", {{"index.html", "<h1>biuro</h1>\n"}}, docs));
  ASSERT_NO_FATAL_FAILURE(WaitOwnerKnown(docs.repo_id));
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = kServerID;
  claim.Alias = "biuro";
  // The alias is claimed before any share or channel exists, since their addresses are put
  // together from alias and slug.
  ASSERT_TRUE(CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim))) << last_;
  SettingsBrowserRouter router(service_, nullptr);
  const base::Context ctx = base::Context::Background();

  // The folder view shows the daemon's facts; the user picks the shares.
  auto settings = Opening([&] { return router.ShowSettings(ctx, SettingsOf(docs)); });
  Value shown = Shown();
  EXPECT_EQ(shown["mode"], "actions");
  EXPECT_EQ(shown["context"]["repo_id"], docs.repo_id);
  EXPECT_EQ(shown["context"]["name"], "biuro");
  // Both paths are brought to canonical form, so two spellings of the same folder compare equal.
  EXPECT_EQ(fs::weakly_canonical(shown["context"]["local_path"].get<std::string>()), fs::weakly_canonical(docs.folder));
  // SharesOf doesn't ask for a direct entry, so the share list further down opens on the strength
  // of this pick.
  EXPECT_EQ(Page("ChooseAction", ChoiceOf(docs, "public_shares")), (Value{{"accepted", true}}));
  EXPECT_EQ(settings.get()->action, "public_shares");

  // The controller creates a share and lists the server's shares.
  const std::string channel = CreateShare(docs, "cennik");
  ASSERT_FALSE(channel.empty());
  auto shares = Opening([&] { return service_.ShowPublicShares(ctx, SharesOf(docs)); });
  shown = Shown();
  ASSERT_EQ(shown["mode"], "shares");
  ASSERT_EQ(shown["shares"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["shares"][0]["channel_id"], channel);
  EXPECT_EQ(shown["shares"][0]["can_revoke"], true) << shown["shares"][0].dump();
  // Kept in a variable because the same record is sent again after the revocation, when it has to
  // be refused.
  Value revoke = ChoiceOf(docs, "revoke");
  revoke["channel_id"] = channel;
  EXPECT_EQ(Page("ChooseShare", revoke), (Value{{"accepted", true}}));
  base::Result<platform::PublicShareDialogResult> chosen = shares.get();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->action, "revoke");
  EXPECT_EQ(chosen->channel_id, channel);

  // The choice carried out, the refreshed list opens with the server's state.
  cv1::PublicShareChannelPayload gone;
  gone.ServerID = kServerID;
  gone.RepoID = docs.repo_id;
  gone.ChannelID = channel;
  ASSERT_TRUE(CallFor<cv1::PublicShareResult>("repo.public_share_revoke", cv1::Marshal(gone), docs.repo_id)) << last_;
  // This opens without a new pick in the folder view: the accepted ChooseShare stored the
  // repository's key again.
  auto refreshed = Opening([&] { return service_.ShowPublicShares(ctx, SharesOf(docs)); });
  shown = Shown();
  ASSERT_EQ(shown["shares"].size(), 1u);
  // Revoking is tied to an active state, while deleting asks just for a channel id, so the revoked
  // row loses the first and keeps the second.
  EXPECT_EQ(shown["shares"][0]["can_revoke"], false) << shown["shares"][0].dump();
  EXPECT_EQ(shown["shares"][0]["can_delete"], true);
  // A refusal doesn't end the presentation, so the future is still waiting and PageCancel has to
  // finish it.
  EXPECT_EQ(Page("ChooseShare", revoke)["code"], "public_share_action_unavailable");
  PageCancel();
  EXPECT_EQ(refreshed.get()->action, "close");

  // An upload channel opened by a direct entry, its shelf with the server's item.
  cv1::UploadChannelCreatePayload make;
  make.ServerID = kServerID;
  make.UploadChannelDeclaration.AuthorityRepoID = docs.repo_id;
  make.UploadChannelDeclaration.Slug = "faktury";
  make.UploadChannelDeclaration.Recipients = std::vector<std::string>{"ksiegowa@example.com"};
  auto made = CallFor<cv1::UploadChannelResult>("repo.upload_channel_create", cv1::Marshal(make), docs.repo_id);
  ASSERT_TRUE(made) << last_;
  cv1::UploadChannelListPayload ask;
  ask.ServerID = kServerID;
  ask.RepoID = docs.repo_id;
  auto channels = CallFor<cv1::UploadChannelListResult>("repo.upload_channel_list", cv1::Marshal(ask), docs.repo_id);
  ASSERT_TRUE(channels && channels->Channels) << last_;
  platform::UploadChannelDialogRequest uploads;
  // The direct entry sets the window's repository and the key itself, so no pick of the upload
  // list comes before it.
  uploads.direct_entry = true;
  uploads.server_id = kServerID;
  uploads.repo_id = docs.repo_id;
  uploads.repository_name = "biuro";
  uploads.can_manage_invitations = channels->CanManageInvitations;
  for (const cv1::UploadChannelSummary& c : *channels->Channels) {
    uploads.channels.push_back({.channel_id = c.ChannelID,
                                .address = c.Alias + "/" + c.Slug,
                                .state = c.State,
                                .recipients = c.Recipients ? joined(*c.Recipients) : ""});
  }
  auto listed = Opening([&] { return service_.ShowUploadChannels(ctx, uploads); });
  shown = Shown();
  ASSERT_EQ(shown["mode"], "uploads");
  ASSERT_EQ(shown["uploads"].size(), 1u);
  EXPECT_EQ(shown["uploads"][0]["channel_id"], made->ChannelID);
  Value browse = ChoiceOf(docs, "browse");
  browse["channel_id"] = made->ChannelID;
  // Browsing needs a listed row but no particular state, unlike edit, resend and revoke.
  EXPECT_EQ(Page("ChooseUpload", browse), (Value{{"accepted", true}}));
  EXPECT_EQ(listed.get()->action, "browse");

  ::tavrel::testing::WriteFile(tmp_ / "outside" / "faktura 12.pdf", "%PDF-1.4\n");
  server_.Admin("shelf-add", {made->ChannelID, (tmp_ / "outside" / "faktura 12.pdf").string()});
  cv1::ShelfListPayload shelf_ask;
  shelf_ask.ServerID = kServerID;
  shelf_ask.ChannelID = made->ChannelID;
  // Declared outside the polling lambda, so the answer that met the condition is still there to
  // build the shelf request from.
  std::optional<cv1::ShelfListResult> items;
  ASSERT_TRUE(Eventually("the shelf lists the upload", kViewLimit, [&] {
    items = CallFor<cv1::ShelfListResult>("repo.shelf_list", cv1::Marshal(shelf_ask));
    return items && items->Items && items->Items->size() == 1;
  })) << last_;
  platform::ShelfDialogRequest shelf;
  shelf.server_id = kServerID;
  shelf.repo_id = docs.repo_id;
  shelf.channel_id = made->ChannelID;
  shelf.shelf_name = "faktury";
  for (const cv1::ShelfItem& i : *items->Items) {
    shelf.items.push_back({.upload_id = i.UploadID,
                           .repo_path = i.RepoPath,
                           .original_name = i.OriginalName,
                           .size = i.Size,
                           .revision = i.Revision,
                           .accepted_at = i.AcceptedAt});
  }
  auto on_shelf = Opening([&] { return service_.ShowShelf(ctx, shelf); });
  shown = Shown();
  ASSERT_EQ(shown["mode"], "shelf");
  ASSERT_EQ(shown["shelf"].size(), 1u);
  EXPECT_EQ(shown["shelf"][0]["original_name"], "faktura 12.pdf");
  // The file written above is "%PDF-1.4" and a line feed, nine bytes, so the label stays in plain
  // bytes.
  EXPECT_EQ(shown["shelf"][0]["size_label"], "9 B");
  Value fetch = ChoiceOf(docs, "fetch");
  fetch["channel_id"] = made->ChannelID;
  // The unknown id goes first. It is refused with a code of its own and leaves the shelf open, so
  // the valid choice after it reaches the same presentation.
  fetch["upload_id"] = "not-there";
  EXPECT_EQ(Page("ChooseShelf", fetch)["code"], "shelf_item_unavailable");
  fetch["upload_id"] = items->Items->front().UploadID;
  EXPECT_EQ(Page("ChooseShelf", fetch), (Value{{"accepted", true}}));
  EXPECT_EQ(on_shelf.get()->upload_id, items->Items->front().UploadID);

  // The quarantine of the server, opened directly; nothing waits in it.
  cv1::QuarantineListPayload q;
  q.ServerID = kServerID;
  auto quarantined = CallFor<cv1::QuarantineListResult>("repo.quarantine_list", cv1::Marshal(q));
  ASSERT_TRUE(quarantined) << last_;
  platform::QuarantineDialogRequest review;
  review.direct_entry = true;
  review.server_id = kServerID;
  review.repo_id = docs.repo_id;
  if (quarantined->Items) {
    for (const cv1::QuarantineItem& i : *quarantined->Items) {
      review.items.push_back({.upload_id = i.UploadID, .original_name = i.OriginalName, .size = i.Size});
    }
  }
  auto in_review = Opening([&] { return service_.ShowQuarantine(ctx, review); });
  EXPECT_EQ(Shown()["mode"], "quarantine");
  // An empty quarantine still opens as a list, so the size is compared with the request instead of
  // with a fixed number.
  EXPECT_EQ(Shown()["quarantine"].size(), review.items.size());
  PageCancel();
  EXPECT_EQ(in_review.get()->action, "close");

  // Grants: without another realm to grant to, the list is refused at once.
  cv1::RealmGrantRecipientsPayload g;
  g.ServerID = kServerID;
  g.RepoID = docs.repo_id;
  auto recipients = CallFor<cv1::RealmGrantRecipientsResult>("realm.grant_recipients", cv1::Marshal(g), docs.repo_id);
  ASSERT_TRUE(recipients) << last_;
  // Called without Opening, because it returns before any snapshot goes out and a wait for one
  // would time out. Nothing in this test picked the grants, and the request holds no recipients;
  // either is enough for "close".
  EXPECT_EQ(service_.ShowRealmGrants(ctx, {})->action, "close");
}

}  // namespace
}  // namespace tavrel::windows
