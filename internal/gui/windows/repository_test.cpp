// The folder window: its folder-settings view, its five lists, the key that
// lets a list open, and the records the page reads.
#include "internal/gui/windows/repository.hpp"

#include <gtest/gtest.h>

#include <future>

#include "internal/gui/windows/test_support.hpp"

namespace tavrel::windows {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::Eventually;
using testing::Presentation;
using testing::RecordingEmitter;

// A folder with five capability flags set; can_set_editing_policy, can_delete and the lock stay
// unset. Its settings view therefore offers five actions, and tests below count on
// delete_repository not being offered.
platform::SettingsFolder Folder(std::string id) {
  platform::SettingsFolder f;
  f.id = std::move(id);
  f.name = "Projekty";
  f.local_path = "/home/u/Projekty";
  f.state = "w synchronizacji";
  f.can_manage_grants = true;
  f.can_manage_public_shares = true;
  f.can_manage_upload_channels = true;
  f.can_review_quarantine = true;
  f.can_connect = true;
  return f;
}

// Three folders surround the focus so that a test can tell the focused repository from its
// neighbours. The focus and the server id are parameters because the refusal and replacement tests
// need unknown, blank or different ones.
platform::SettingsDialogRequest Request(std::string repo = "r1", std::string server = "s1") {
  platform::SettingsDialogRequest r;
  r.title = "Folder";
  r.focus_repo_id = repo;
  platform::SettingsServer s;
  s.id = std::move(server);
  s.name = "Dom";
  s.folders = {Folder("r0"), Folder("r1"), Folder("r2")};
  r.servers = {s};
  return r;
}

// Names s1 and, by default, r1, the context that Request() shows. A choice for another context is
// refused before its action is looked at, so a test that opens r2 has to pass it here.
RepositoryChoice Choice(std::string action, std::string repo = "r1") {
  RepositoryChoice c;
  c.Action = std::move(action);
  c.ServerID = "s1";
  c.RepoID = std::move(repo);
  return c;
}

// Member order matters. The clock must exist before the service built from it, and the service
// comes last so that it is destroyed before the emitter and the presentation it was attached to.
struct FolderRig {
  FolderRig() : clock(std::make_shared<base::FakeClock>()), service(clock) {
    service.AttachEmitter(&emitter);
    service.AttachPresentation(presentation.Show(), presentation.Hide());
  }
  base::Context Ctx() { return base::Context::Background(clock); }
  // Runs open on its own task and waits for its snapshot.
  template <class Fn>
  auto Opening(Fn open) {
    // Counted before the task starts. Counted afterwards, the snapshot might already be included,
    // and the wait would then be for an event that never comes.
    const size_t before = emitter.Events().size();
    // A Show call blocks until its presentation ends, so it needs its own thread while the test
    // makes the choice. The destructor of a future from std::async waits for the task, so a test
    // must end every presentation it opens or it hangs.
    auto f = std::async(std::launch::async, std::move(open));
    // The presentation is installed before its snapshot is emitted, so once the event has arrived
    // a choice finds the view active.
    EXPECT_TRUE(emitter.WaitFor(before + 1));
    return f;
  }
  auto Settings(platform::SettingsDialogRequest r = Request()) {
    // The request is captured by value because the task goes on running after this function and
    // its parameter are gone.
    return Opening([this, r] { return service.ShowSettings(Ctx(), r); });
  }

  std::shared_ptr<base::FakeClock> clock;
  RecordingEmitter emitter;
  Presentation presentation;
  RepositoryService service;
};

// One row for each rule of the share projection: a state that needs trimming and lower-casing, a
// state that is not active although can_resend is set, and an active share whose channel id is
// blank.
platform::PublicShareDialogRequest Shares(bool direct = false) {
  platform::PublicShareDialogRequest r;
  r.server_id = "s1";
  r.repo_id = "r1";
  r.repository_name = "Projekty";
  r.direct_entry = direct;
  r.shares = {{.can_resend = true, .channel_id = "c1", .state = " Aktywne", .recipients = "a@b"},
              {.can_resend = true, .channel_id = "c2", .state = "revoked", .recipients = "a@b"},
              {.channel_id = " ", .state = "active"}};
  return r;
}

TEST(RepositoryService, ARefusedRequestAnswersCloseAndLeavesTheWindowAlone) {
  FolderRig rig;
  platform::SettingsDialogRequest two = Request();
  two.servers.push_back(two.servers[0]);
  platform::SettingsDialogRequest blank_server = Request("r1", "  ");
  // Four ways to be refused: a focus found in no folder, an empty focus, more than one server, and
  // a server id made of blanks.
  const std::vector<platform::SettingsDialogRequest> refused = {Request("nowhere"), Request(""), two, blank_server};
  for (const auto& r : refused) {
    // Called on the test's own thread, without Opening, since a refusal must return at once. A
    // request that was wrongly accepted would block here.
    base::Result<platform::SettingsDialogResult> got = rig.service.ShowSettings(rig.Ctx(), r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->action, "close");
  }
  EXPECT_TRUE(rig.emitter.Events().empty());
  // Neither an event nor a show: the refusal comes before anything is presented, which is also why
  // the revision below is still 0.
  EXPECT_EQ(rig.presentation.Shows(), 0);
  // The start-up snapshot as the page reads it.
  EXPECT_EQ(base::json::Encode(rig.service.Snapshot().ToJson()),
            R"({"shelf_can_import":false,"revision":0,"mode":"","title":"","text":"","busy":false,)"
            R"("context":{"can_fold_inactive":false,"server_id":"","server_name":"","address":"","realm":"",)"
            R"("repo_id":"","name":"","local_path":"","state":"","access":"","editing":""},)"
            R"("actions":[],"shares":[],"grants":[],"uploads":[],"quarantine":[],"shelf":null})");
}

TEST(RepositoryService, TheSettingsProjectionOffersTheFlaggedActionsInOrder) {
  platform::SettingsDialogRequest r = Request();
  // A reference into the request, so the edits further down take effect at the next projection. No
  // service is involved in this test.
  platform::SettingsFolder& f = r.servers[0].folders[1];
  f.can_set_editing_policy = true;
  f.can_delete = true;
  f.lock_required = true;
  f.problem = platform::FolderProblem{.kind = "borrow_pending",
                                      .path = "a.txt",
                                      .remedy = "disable_editing_lock",
                                      .holder = "ola",
                                      .holder_since = "2026-01-01T00:00:00Z",
                                      .more = 2};
  std::optional<RepositorySnapshot> s = ProjectRepositorySettings(r);
  ASSERT_TRUE(s);
  std::vector<std::string> ids;
  for (const auto& a : s->Actions) ids.push_back(a.ID);
  // The order is part of what is checked, and the index lookups below rely on it: 4 is the editing
  // policy and 6 the deletion.
  EXPECT_EQ(ids, (std::vector<std::string>{"manage_grants", "public_shares", "upload_channels", "quarantine",
                                           "editing_policy", "connect_repositories", "delete_repository"}));
  // The row's direction follows lock_required. With locks required it offers to disable them,
  // which is the remedy the problem names, so the problem below gets this row's id as its
  // action_id.
  EXPECT_EQ(s->Actions[4], (RepositoryActionProjection{"editing_policy", "repoAction.disable_editing_lock.label",
                                                       "repoAction.disable_editing_lock.description", "warning"}));
  EXPECT_EQ(s->Actions[6].Tone, "danger");
  ASSERT_TRUE(s->Problem);
  EXPECT_EQ(base::json::Encode(s->Problem->ToJson()),
            R"({"kind":"borrow_pending","path":"a.txt","more":2,"holder":"ola","remedy":"disable_editing_lock",)"
            R"("action_id":"editing_policy"})");

  // Without locks required the row enables them and the problem has no button.
  f.lock_required = false;
  s = ProjectRepositorySettings(r);
  EXPECT_EQ(s->Actions[4].LabelKey, "repoAction.enable_editing_lock.label");
  // The remedy still says disable while the row now says enable. Linking them would give the
  // problem a button that does the opposite.
  EXPECT_EQ(s->Problem->ActionID, "");
  // A conversion error is the only problem shown.
  f.conversion_error = "brak miejsca";
  // The recovery path becomes the problem's path and the error its reason. The borrow_pending
  // problem is still set on the folder but no longer appears.
  f.conversion_recovery_path = "/kopia";
  s = ProjectRepositorySettings(r);
  EXPECT_EQ(base::json::Encode(s->Problem->ToJson()),
            R"({"kind":"conversion","path":"/kopia","reason":"brak miejsca","remedy":""})");
}

TEST(RepositoryService, ChooseActionRefusesInThePatternsOrderAndReturnsTheAction) {
  FolderRig rig;
  // Keeps the opening task inside its show callback. After the accepted choice the presentation
  // thus stays active, and the next choice meets the busy code; without the hold the task could
  // finish first and the answer would be the inactive one.
  rig.presentation.Hold();
  auto waiting = rig.Settings();
  EXPECT_EQ(rig.emitter.Events()[0].name, "tavrel:repository-snapshot");
  EXPECT_EQ(rig.emitter.Events()[0].data["context"]["repo_id"], "r1");
  struct Case {
    RepositoryChoice choice;
    std::string code;
  };
  RepositoryChoice no_server = Choice("quarantine");
  no_server.ServerID = "";
  // The first two name an offered action in a wrong or empty context, so the context is what
  // refuses them. The third has the right context but an action the folder's flags do not offer.
  const std::vector<Case> refused = {
      {Choice("quarantine", "r2"), "repository_context_changed"},
      {no_server, "repository_context_changed"},
      {Choice("delete_repository"), "repository_action_unavailable"},
  };
  for (const Case& c : refused) EXPECT_EQ(rig.service.ChooseAction(c.choice).code, c.code);
  // Each view has a presentation of its own. The folder view is waiting but the shares view is
  // not, so this is inactive although the context matches.
  EXPECT_EQ(rig.service.ChooseShare(Choice("create")).code, "public_shares_inactive");
  // Blanks around the action and the repository id are trimmed before comparison, and the result
  // below carries the trimmed values.
  RepositoryChoice spaced = Choice(" connect_repositories ");
  spaced.RepoID = " r1 ";
  EXPECT_TRUE(rig.service.ChooseAction(spaced).accepted);
  EXPECT_EQ(rig.service.ChooseAction(Choice("quarantine")).code, "repository_choice_busy");
  rig.presentation.Release();
  base::Result<platform::SettingsDialogResult> got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->action, "connect_repositories");
  EXPECT_EQ(got->repo_ids, std::vector<std::string>{"r1"});
  // Once get() has returned, the presentation has been taken out of its view, so the answer
  // changes from busy to inactive.
  EXPECT_EQ(rig.service.ChooseAction(Choice("quarantine")).code, "repository_settings_inactive");

  auto again = rig.Settings();
  EXPECT_TRUE(rig.service.ChooseAction(Choice("quarantine")).accepted);
  // Only a connect choice was seen to fill repo_ids; the result of quarantine leaves the list
  // empty.
  EXPECT_TRUE(again.get()->repo_ids.empty());
}

// An offered row the controller cannot start is refused and the window
// stays open for another choice.
TEST(RepositoryService, AnOfferedActionWithoutAnOperationIsRefused) {
  FolderRig rig;
  platform::SettingsDialogRequest request = Request();
  // The folder's flag still offers quarantine; this list only says that it cannot be started.
  request.unavailable_actions = {"quarantine"};
  auto waiting = rig.Settings(request);
  EXPECT_EQ(rig.service.ChooseAction(Choice("quarantine")).code, kActionsUnavailable);
  // The page is not told in advance: the snapshot's JSON holds no trace of the list, and the
  // refusal code is the first it learns of it.
  EXPECT_EQ(base::json::Encode(rig.service.Snapshot().ToJson()).find("unavailable"), std::string::npos);
  // The refusal did not mark the presentation as resolved, otherwise this choice would be answered
  // as busy.
  EXPECT_TRUE(rig.service.ChooseAction(Choice("public_shares")).accepted);
  EXPECT_EQ(waiting.get()->action, "public_shares");
}

TEST(RepositoryService, ASecondRequestClosesTheFirstAndClearsTheListKeys) {
  FolderRig rig;
  auto first = rig.Settings();
  // This pick sets the key that would let the public shares list open. The key outlives the view
  // it was made in, until another settings view opens.
  EXPECT_TRUE(rig.service.ChooseAction(Choice("public_shares")).accepted);
  EXPECT_EQ(first.get()->action, "public_shares");
  auto second = rig.Settings();
  auto third = rig.Settings(Request("r2"));
  // No choice was made in the second view. The third took its place and handed it the close
  // result.
  EXPECT_EQ(second.get()->action, "close");
  // One revision for each of the three presentations; neither the choice nor the replacement adds
  // one of its own.
  EXPECT_EQ(rig.service.Snapshot().Revision, 3u);
  EXPECT_EQ(rig.service.Snapshot().Context.RepoID, "r2");
  // The key set by the pick in the first view is gone.
  EXPECT_EQ(rig.service.ShowPublicShares(rig.Ctx(), Shares())->action, "close");
  // Ends the third view, whose task would otherwise keep the test waiting.
  rig.service.Cancel();
  EXPECT_EQ(third.get()->action, "close");
}

TEST(RepositoryService, TheEndOfTheCallersContextHidesAndRenameFollowsTheShownRepository) {
  FolderRig rig;
  auto [ctx, cancel] = base::Context::WithCancel(rig.Ctx());
  // The init capture gives the task its own copy of the context, while the rest is captured by
  // reference and outlives the task.
  auto waiting = rig.Opening([&, ctx = ctx] { return rig.service.ShowSettings(ctx, Request()); });
  cancel();
  // The end of the context comes back as an error, unlike a replacement or a Cancel, which give a
  // result with the action close.
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(rig.presentation.Hides(), 1);
  EXPECT_EQ(rig.service.ChooseAction(Choice("quarantine")).code, "repository_settings_inactive");

  rig.service.RenameContext("s1", "r2", "Inne");
  // r2 is among the request's folders but is not the one shown, so its new name causes no event
  // and no revision.
  EXPECT_EQ(rig.emitter.Events().size(), 1u);
  // The snapshot stays after the window was hidden, so a rename of r1 still edits it and sends it
  // out under a new revision, with the actions left as they were.
  rig.service.RenameContext("s1", "r1", "Moje");
  ASSERT_EQ(rig.emitter.Events().size(), 2u);
  const RepositorySnapshot s = rig.service.Snapshot();
  EXPECT_EQ(s.Revision, 2u);
  EXPECT_EQ(s.Context.Name, "Moje");
  EXPECT_EQ(s.Actions.size(), 5u);
}

TEST(RepositoryService, AListOpensOnlyWhenTheUserAskedForItHere) {
  FolderRig rig;
  // Not picked in this window: closed at once.
  EXPECT_EQ(rig.service.ShowPublicShares(rig.Ctx(), Shares())->action, "close");
  EXPECT_TRUE(rig.emitter.Events().empty());
  // A direct entry opens it with the window closed.
  auto direct = rig.Opening([&] { return rig.service.ShowPublicShares(rig.Ctx(), Shares(true)); });
  const RepositorySnapshot s = rig.service.Snapshot();
  EXPECT_EQ(s.Mode, "shares");
  ASSERT_EQ(s.Shares.size(), 3u);
  // " Aktywne" is active; another state offers only delete, and a blank
  // channel not even that.
  EXPECT_TRUE(s.Shares[0].CanResend && s.Shares[0].CanEdit && s.Shares[0].CanRevoke && s.Shares[0].CanDelete);
  // The request allowed resending for c2, but the revoked state overrides that flag.
  EXPECT_FALSE(s.Shares[1].CanResend || s.Shares[1].CanEdit || s.Shares[1].CanRevoke);
  EXPECT_TRUE(s.Shares[1].CanDelete);
  EXPECT_FALSE(s.Shares[2].CanDelete);

  struct Case {
    std::string action;
    std::string channel;
  };
  // Each case breaks a different rule: create with a channel named, edit on a revoked share, a
  // channel not in the list, and an unknown action. None of them resolves the presentation, so the
  // revoke that follows is still accepted.
  const std::vector<Case> unavailable = {{"create", "c1"}, {"edit", "c2"}, {"resend", "nope"}, {"fly", "c1"}};
  for (const Case& c : unavailable) {
    RepositoryChoice choice = Choice(c.action);
    choice.ChannelID = c.channel;
    EXPECT_EQ(rig.service.ChooseShare(choice).code, "public_share_action_unavailable") << c.action;
  }
  RepositoryChoice revoke = Choice("revoke");
  revoke.ChannelID = "c1";
  EXPECT_TRUE(rig.service.ChooseShare(revoke).accepted);
  base::Result<platform::PublicShareDialogResult> got = direct.get();
  EXPECT_EQ(got->action, "revoke");
  EXPECT_EQ(got->channel_id, "c1");
  // The accepted choice lets the refreshed list open; Cancel closes the road.
  auto refreshed = rig.Opening([&] { return rig.service.ShowPublicShares(rig.Ctx(), Shares()); });
  rig.service.Cancel();
  EXPECT_EQ(refreshed.get()->action, "close");
  EXPECT_EQ(rig.service.ShowPublicShares(rig.Ctx(), Shares())->action, "close");
}

TEST(RepositoryService, GrantsAndUploadsFollowTheShownRepository) {
  FolderRig rig;
  auto settings = rig.Settings();
  EXPECT_TRUE(rig.service.ChooseAction(Choice("manage_grants")).accepted);
  EXPECT_EQ(settings.get()->action, "manage_grants");
  // Recipients with blank realms only: refused, and the key goes.
  platform::RealmGrantDialogRequest blank_realms;
  blank_realms.recipients = {{.realm_id = " "}};
  EXPECT_EQ(rig.service.ShowRealmGrants(rig.Ctx(), blank_realms)->action, "close");
  platform::RealmGrantDialogRequest grants;
  grants.recipients = {{.realm_id = " k1 ", .alias = "Kowalscy", .access = "r", .state = "active"}};
  // This request is valid and would have opened with the key from the pick above. It closes
  // because the refused request before it used the key up, so the settings view has to be opened
  // and picked from again.
  EXPECT_EQ(rig.service.ShowRealmGrants(rig.Ctx(), grants)->action, "close");

  settings = rig.Settings();
  EXPECT_TRUE(rig.service.ChooseAction(Choice("manage_grants")).accepted);
  EXPECT_EQ(settings.get()->action, "manage_grants");
  // The request names no server or repository; the list keeps the context of the settings view,
  // which is why choices for r1 are accepted.
  auto shown = rig.Opening([&] { return rig.service.ShowRealmGrants(rig.Ctx(), grants); });
  const RealmGrantProjection g = rig.service.Snapshot().Grants.at(0);
  EXPECT_EQ(g.RealmID, "k1");
  // The realm already has access r, so granting read is not offered, while granting write and
  // revoking are.
  EXPECT_FALSE(g.CanRead);
  EXPECT_TRUE(g.CanWrite && g.CanRevoke);
  RepositoryChoice read = Choice("grant_read");
  read.RealmID = "k1";
  EXPECT_EQ(rig.service.ChooseGrant(read).code, "realm_grant_action_unavailable");
  // The refused read left the list waiting, so the same record can be sent again with another
  // action.
  read.Action = "grant_write";
  EXPECT_TRUE(rig.service.ChooseGrant(read).accepted);
  EXPECT_EQ(shown.get()->realm_id, "k1");

  // A direct entry of upload channels takes the window to its repository.
  platform::UploadChannelDialogRequest uploads;
  uploads.direct_entry = true;
  uploads.server_id = "s1";
  uploads.repo_id = "r2";
  uploads.channels = {{.channel_id = "u1", .state = "active"}, {.channel_id = "u2", .state = "closed"}};
  auto listed = rig.Opening([&] { return rig.service.ShowUploadChannels(rig.Ctx(), uploads); });
  const RepositorySnapshot s = rig.service.Snapshot();
  EXPECT_EQ(s.Context.RepoID, "r2");
  EXPECT_FALSE(s.Uploads[0].CanResend);  // invitations are not managed here
  EXPECT_TRUE(s.Uploads[1].CanDelete);
  // The window now shows r2, so the choice must name it; the default r1 would be refused as a
  // changed context. Browsing works on a closed channel too.
  RepositoryChoice browse = Choice("browse", "r2");
  browse.ChannelID = "u2";
  EXPECT_TRUE(rig.service.ChooseUpload(browse).accepted);
  EXPECT_EQ(listed.get()->action, "browse");
}

TEST(RepositoryService, TheShelfStandsBesideTheOtherViewsAndStays) {
  FolderRig rig;
  auto settings = rig.Settings();
  platform::ShelfDialogRequest shelf;
  shelf.channel_id = "u1";
  shelf.shelf_name = "Od klientów";
  // Covers the label's fallbacks: the first item has no original name and takes its repository
  // path, the second has blanks for both and takes its upload id. 1025 bytes is one more than 1 KB
  // and rounds up to 2 KB.
  shelf.items = {{.upload_id = "p1", .repo_path = "in/a.pdf", .size = 1025},
                 {.upload_id = "p2", .repo_path = " ", .original_name = " "}};
  auto [ctx, cancel] = base::Context::WithCancel(rig.Ctx());
  auto shown = rig.Opening([&, ctx = ctx] { return rig.service.ShowShelf(ctx, shelf); });
  const RepositorySnapshot s = rig.service.Snapshot();
  EXPECT_EQ(s.Mode, "shelf");
  EXPECT_EQ(s.Context.RepoID, "r1");
  EXPECT_EQ(s.Shelf[0].OriginalName, "in/a.pdf");
  EXPECT_EQ(s.Shelf[0].SizeLabel, "2 KB");
  EXPECT_EQ(s.Shelf[1].OriginalName, "p2");
  // The waiting folder view now faces the shelf.
  EXPECT_EQ(rig.service.ChooseAction(Choice("quarantine")).code, "repository_action_unavailable");

  struct Case {
    std::string action, channel, upload, code;
  };
  // Besides the missing import, the cases are a refresh that names an item, a fetch from another
  // channel, and a fetch of an unknown item. Only the last has the right action and channel, so
  // only it gets the item's own code.
  const std::vector<Case> refused = {
      {"import_all", "u1", "", "shelf_action_unavailable"},  // no import here
      {"refresh", "u1", "p1", "shelf_action_unavailable"},  {"fetch", "u9", "p1", "shelf_action_unavailable"},
      {"import", "u1", "p1", "shelf_action_unavailable"},   {"fetch", "u1", "p9", "shelf_item_unavailable"},
  };
  for (const Case& c : refused) {
    RepositoryChoice choice = Choice(c.action);
    choice.ChannelID = c.channel;
    choice.UploadID = c.upload;
    EXPECT_EQ(rig.service.ChooseShelf(choice).code, c.code) << c.action;
  }
  cancel();
  EXPECT_FALSE(shown.get());
  // The end of the shelf leaves the window open, because the folder view beneath it is still
  // waiting. The snapshot stays on the shelf as well.
  EXPECT_EQ(rig.presentation.Hides(), 0);
  EXPECT_EQ(rig.service.Snapshot().Mode, "shelf");
  RepositoryChoice refresh = Choice("refresh");
  refresh.ChannelID = "u1";
  // The channel is right and no item is named, but no shelf presentation waits any more. That gets
  // the same code as an action not offered.
  EXPECT_EQ(rig.service.ChooseShelf(refresh).code, "shelf_action_unavailable");
  // The folder view still waits for its own end.
  EXPECT_EQ(settings.wait_for(0s), std::future_status::timeout);
  rig.service.Cancel();
  EXPECT_EQ(settings.get()->action, "close");
}

TEST(RepositoryService, QuarantineRowsAndSizeLabels) {
  // Sizes round up within a unit chosen from the byte count before rounding. So 1048575 bytes is
  // below 1 MB and becomes 1024 KB, while one byte more gives 1 MB and two more give 2 MB.
  const std::vector<std::pair<int64_t, std::string>> labels = {
      {0, "0 B"},           {1023, "1023 B"},  {1024, "1 KB"},    {1025, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1 MB"}, {1048577, "2 MB"},
  };
  for (const auto& [n, want] : labels) EXPECT_EQ(QuarantineSizeLabel(n), want) << n;

  FolderRig rig;
  platform::QuarantineDialogRequest q;
  q.direct_entry = true;
  q.server_id = "s1";
  q.repo_id = "r1";
  // The id is trimmed first, and the blank name then falls back to the trimmed id, so both read q1
  // in the record.
  q.items = {{.upload_id = " q1 ", .original_name = " ", .size = 10, .remaining_hours = 5}};
  auto shown = rig.Opening([&] { return rig.service.ShowQuarantine(rig.Ctx(), q); });
  EXPECT_EQ(base::json::Encode(rig.service.Snapshot().ToJson()["quarantine"]),
            R"([{"upload_id":"q1","original_name":"q1","size":10,"size_label":"10 B","remaining_hours":5}])");
  // Outside the shelf view the field is null and not an empty array, which lets the page tell no
  // shelf from an empty one.
  EXPECT_EQ(rig.service.Snapshot().ToJson()["shelf"], Value(nullptr));
  RepositoryChoice hide = Choice("hide");
  hide.UploadID = "q1";
  EXPECT_TRUE(rig.service.ChooseQuarantine(hide).accepted);
  EXPECT_EQ(shown.get()->upload_id, "q1");
}

TEST(RealmGrantBrowserAdapter, TheVisibilityQuestionAnswersOnlyItsTwoValues) {
  auto clock = std::make_shared<base::FakeClock>();
  RepositoryService repository(clock);
  // Without a prompt service there is no one to ask, so the adapter answers close at once instead
  // of waiting.
  EXPECT_EQ(
      RealmGrantBrowserAdapter(repository, nullptr).ShowRealmVisibility(base::Context::Background(clock), {})->action,
      "close");
  PromptService prompt(clock);
  RecordingEmitter emitter;
  prompt.AttachEmitter(&emitter);
  RealmGrantBrowserAdapter adapter(repository, &prompt);
  // The first answer is trimmed before it is compared. The second is a valid value but not
  // confirmed, so it counts as close.
  for (const auto& [answer, confirmed, want] : std::vector<std::tuple<std::string, bool, std::string>>{
           {" hidden ", true, "hidden"}, {"listed", false, "close"}}) {
    // The emitter is shared by both rounds, so each must wait for one event more than it started
    // with.
    const size_t before = emitter.Events().size();
    auto asked = std::async(std::launch::async, [&] {
      return adapter.ShowRealmVisibility(base::Context::Background(clock), {.realm_name = "Kowalscy"});
    });
    ASSERT_TRUE(emitter.WaitFor(before + 1));
    const PromptSnapshot s = prompt.Snapshot();
    EXPECT_EQ(s.PresentationKey, "select.visibility");
    EXPECT_EQ(s.PresentationArgs.at("name"), "Kowalscy");
    EXPECT_FALSE(s.Radio);
    // The answer carries the revision of the snapshot it belongs to. An unconfirmed answer is
    // accepted too; turning it into close is left to the adapter.
    EXPECT_TRUE(prompt.Resolve({s.Revision, confirmed, answer}).accepted);
    EXPECT_EQ(asked.get()->action, want);
  }
}

}  // namespace
}  // namespace tavrel::windows
