// gestures_test.cpp: every admission rule of a gesture through the bridge's
// Trigger: the intent it queues, each refusal reason, a full queue, the
// pending actions of lock, unlock and release, and the display recovery.
// Views are handed to the change handling directly; no daemon is needed.
#include "cmd/tavrel-gui/gestures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::gui {

// Has to sit in the namespace of ActionAcceptance, outside the unnamed one below: GoogleTest finds
// PrintTo by argument-dependent lookup, which doesn't look into an unnamed namespace nested there.
// A failed comparison then prints the answer as the JSON the page would get.
void PrintTo(const ActionAcceptance& a, std::ostream* os) { *os << base::json::Encode(a.ToJson()); }

namespace {

using base::json::Value;
namespace cv1 = contract::v1;

// Records what the bridge registers and withdraws. A fake, because the
// presentation runner's state can be read only through a running session;
// a full runner queue is shown with the real runner below.
class RecordingActions final : public ActionLifecycle {
 public:
  // Returns false before recording anything once Refuse was called, so Started() lists just the
  // registrations that succeeded. The lock matters because one test calls Trigger from four
  // threads at once.
  bool StartAction(app::PendingAction action) override {
    std::lock_guard lock(mu_);
    if (refuse_) return false;
    started_.push_back(std::move(action));
    return true;
  }
  // Takes any id, known or not, and keeps the order of the calls; a test can thus see a withdrawal
  // that has no matching start.
  void FinishAction(std::string id) override {
    std::lock_guard lock(mu_);
    finished_.push_back(std::move(id));
  }
  // One-way: nothing sets refuse_ back, so a test that needs successful registrations makes them
  // before this call or uses another instance.
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Hands out a copy made under the lock, so the caller can index and compare it while gestures on
  // other threads still append.
  std::vector<app::PendingAction> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  // Guards the three members below; each method takes it for its whole body.
  std::mutex mu_;
  bool refuse_ = false;
  std::vector<app::PendingAction> started_;
  std::vector<std::string> finished_;
};

// Grants every capability the table relies on, so a refusal in a case comes from the one thing
// that case changes. withoutCap erases a single name from this map; a gesture that needs a new
// capability must have its name added here, or its admitted case would be refused.
std::map<std::string, bool, std::less<>> gestureCapabilities() {
  std::map<std::string, bool, std::less<>> caps;
  for (const char* name : {"repo.lock",
                           "repo.unlock",
                           "repo.publish",
                           "notice.ack",
                           "sync.pause",
                           "update.plan",
                           "update.apply",
                           "repo.history",
                           "system.restart",
                           "system.shutdown",
                           "repo.pause",
                           "mobile_pairing.begin",
                           "repo.reservation_list",
                           "repo.reservation_release",
                           "lock.release-request",
                           "lock.release-request-accept",
                           "lock.release-request-dismiss",
                           "repo.public_share_list",
                           "repo.public_share_create",
                           "repo.public_share_update",
                           "repo.public_share_revoke",
                           "repo.public_share_delete",
                           "repo.intent.resolve.v1",
                           "repo.commit_recovery.resolve.v1",
                           "repo.attach_intent",
                           "repo.attach_approve",
                           "repo.explorer_anchor",
                           "repo.lifecycle_repair",
                           "repo.recovery_dismiss",
                           "repo.detach",
                           "repo.detach_deleted_copy",
                           "repo.quarantine_list",
                           "repo.quarantine_hide",
                           "repo.quarantine_fetch"}) {
    caps[name] = true;
  }
  return caps;
}

// The realm and alias are parameters because they decide cases: a server with a realm but no
// alias, such as srv-c, makes a lock in its repository refused with "action_unavailable", while
// srv-a with both admits it.
app::ServerViewModel gestureServer(std::string id, std::string realm, std::string alias) {
  app::ServerViewModel s;
  s.ID = std::move(id);
  // Copies from the member, since the parameter id was moved from on the line above.
  s.DisplayName = s.ID;
  s.RealmID = std::move(realm);
  s.RealmAlias = std::move(alias);
  s.RepositoriesReady = true;
  s.ReservationsKnown = true;
  s.ReservationCount = 2;
  return s;
}

// A writable, active repository that isn't attached and has no local path; callers then change the
// one or two fields that make their record special.
app::RepoViewModel gestureRepo(std::string id, std::string server_id) {
  app::RepoViewModel r;
  r.ID = std::move(id);
  r.ServerID = std::move(server_id);
  r.DisplayName = r.ID;
  r.Access = "rw";
  r.State = "active";
  return r;
}

// Adds what the gestures on a local folder need: the attached flag and a path that isn't blank.
// The path is built from r.ID because id has been moved away by then; for "work" it ends in
// "/work".
app::RepoViewModel attachedRepo(std::string id, std::string server_id) {
  app::RepoViewModel r = gestureRepo(std::move(id), std::move(server_id));
  r.Attached = true;
  r.LocalPath = "/home/ada/" + r.ID;
  return r;
}

// One connected, refreshed view with a record for every gesture.
app::ViewModel gestureView() {
  // Cases reach into this view by position: Repos[0] is work, Repos[4] is gone, Repos[5] is trash,
  // and LockReleaseRequests[0] is lrr-1. New records go at the end of their list, or those cases
  // would change the wrong one.
  app::ViewModel v;
  v.Connected = true;
  v.DaemonState = "running";
  v.Capabilities = gestureCapabilities();
  // Three combinations of realm and alias: both, neither, and a realm alone. srv-a also has to
  // stay first, because pair_mobile_device names no server and its expected intent carries
  // "srv-a".
  v.Servers = {gestureServer("srv-a", "realm-1", "studio"), gestureServer("srv-b", "", ""),
               gestureServer("srv-c", "realm-3", "")};
  // Carries the conditions of several gestures at once: reservations for unlock, an uncertain
  // rename for resolve_intents, a commit recovery, an unportable name and anchor damage. A refusal
  // case removes one of them and leaves the rest in place.
  app::RepoViewModel work = attachedRepo("work", "srv-a");
  work.ReservationCount = 2;
  work.Pending.RenameUncertain = 1;
  work.CommitRecoveryRequired = true;
  work.UnportableNames = {cv1::UnportableName{.Path = "a:b.txt", .Kind = "reserved_rune"}};
  work.AnchorDamage = cv1::AnchorDamage{.Entries = 2};
  // Differs from work in its access, so that locking it is refused as read-only although it is
  // attached and on the same server.
  app::RepoViewModel read_only = attachedRepo("manual", "srv-a");
  read_only.Access = "r";
  app::RepoViewModel remote = gestureRepo("remote", "srv-b");
  remote.State = "unattached";
  // Still initializing, which gives attach_repository a reason of its own; remote, on the same
  // server but "unattached", is admitted.
  app::RepoViewModel starting = gestureRepo("starting", "srv-b");
  starting.State = "initializing";
  // Deleted on the server with a clean local copy kept. It isn't attached, yet detach_repository
  // is admitted for it and refused for the attached work; it also holds the operations that
  // retry_lifecycle, dismiss_recovery and download_recovery act on.
  app::RepoViewModel gone = gestureRepo("gone", "srv-a");
  gone.State = "deleted";
  gone.ServerDeleted = true;
  gone.LocalCopyPreserved = true;
  gone.LocalCopyStatus = "clean";
  gone.RecoveryAvailable = true;
  gone.RecoveryOperationID = "rec-1";
  gone.CanRetryLifecycle = true;
  gone.LifecycleOperationID = "life-1";
  // Its owner realm equals the realm of srv-a, its server. review_quarantine depends on that
  // match: the case that sets the owner to "realm-2" is refused.
  app::RepoViewModel trash = attachedRepo("trash", "srv-a");
  trash.Purpose = "upload_trash";
  trash.OwnerRealmID = "realm-1";
  app::RepoViewModel unclaimed = attachedRepo("unclaimed", "srv-c");
  // Attached and writable like work, but in the "storm" phase, for which publish is refused.
  app::RepoViewModel stormy = attachedRepo("stormy", "srv-b");
  stormy.ChangeStorm = cv1::ChangeStormStatus{.Phase = "storm"};
  v.Repos = {work, read_only, remote, starting, gone, trash, unclaimed, stormy};
  // Two reservations in the same repository: res-own can be released, res-other can't and is
  // therefore the one whose release may be requested. The tokens t-1 and t-2 tie them to lock
  // release requests, which name the lock they observed.
  v.Reservations = {
      app::Reservation{
          .ID = "res-own", .ServerID = "srv-a", .RepoID = "work", .Path = "a.txt", .Token = "t-1", .CanRelease = true},
      app::Reservation{.ID = "res-other", .ServerID = "srv-a", .RepoID = "work", .Path = "b.txt", .Token = "t-2"},
  };
  // A request seen from the holder's side, still pending and about the lock t-1 of res-own, so it
  // can be accepted or dismissed. As its role is "holder" and its lock another one, it doesn't
  // stand in the way of a request for res-other.
  v.LockReleaseRequests = {cv1::LockReleaseRequest{.RequestID = "lrr-1",
                                                   .ServerID = "srv-a",
                                                   .RepoID = "work",
                                                   .Path = "a.txt",
                                                   .ObservedLockID = "t-1",
                                                   .Role = "holder",
                                                   .State = "pending"}};
  // n-read is already acknowledged; acknowledging it again is refused, while n-1 is admitted.
  v.Notices = {app::NoticeViewModel{.ServerID = "srv-a", .ID = "n-1", .Title = "Maintenance"},
               app::NoticeViewModel{.ServerID = "srv-a", .ID = "n-read", .Acked = true}};
  // One share for each rule: ch-1 is plainly active, ch-2 is active but written with spaces and a
  // capital, ch-b belongs to another server, ch-off is revoked, and ch-old is active by its state
  // yet stale.
  v.PublicShares = {
      app::PublicShareViewModel{.ChannelID = "ch-1", .ServerID = "srv-a", .RepoID = "work", .State = "active"},
      app::PublicShareViewModel{.ChannelID = "ch-2", .ServerID = "srv-a", .RepoID = "work", .State = " Active "},
      app::PublicShareViewModel{.ChannelID = "ch-b", .ServerID = "srv-b", .RepoID = "remote", .State = "active"},
      app::PublicShareViewModel{.ChannelID = "ch-off", .ServerID = "srv-a", .RepoID = "work", .State = "revoked"},
      app::PublicShareViewModel{
          .Stale = true, .ChannelID = "ch-old", .ServerID = "srv-a", .RepoID = "work", .State = "active"},
  };
  // update_apply needs AvailableVersion: the case that clears it is refused although the state
  // still reads "available".
  v.Update = app::UpdateViewModel{.State = "available", .AvailableVersion = "2.1.0"};
  return v;
}

// The view's owner: a bridge whose runner is never run.
struct GestureBridge {
  // Attaches no intents queue; each test calls AttachActions itself, because some check what the
  // bridge answers before that. A test that wants to look at the registered actions passes its own
  // recorder and keeps a pointer to it.
  explicit GestureBridge(std::shared_ptr<ActionLifecycle> actions = std::make_shared<RecordingActions>()) {
    GUIServiceOptions options;
    options.Clock = clock;
    options.Actions = std::move(actions);
    // The socket path lies in the fresh temporary directory, where nothing listens; the views come
    // through Show instead.
    service = NewGUIServiceWithProjection(
        ipcclient::Client{.socket_path = tmp.path() / "none.sock", .client_id = "tavrel-gui"}, std::move(options));
  }
  // Takes the view by value and hands it on as a shared constant snapshot. Later edits to the
  // caller's copy don't reach the bridge, so changes have to be made before this call.
  void Show(app::ViewModel view) { service->OnChange(std::make_shared<const app::ViewModel>(std::move(view))); }
  // The test's consumer of the intents queue.
  std::vector<tray::Intent> Drain() {
    // Empties the queue without waiting and returns the intents in the order they were queued.
    // With nothing queued the result is empty, which is how the tests show that a refused gesture
    // left no intent.
    std::vector<tray::Intent> out;
    while (auto i = intents->TryReceive()) out.push_back(std::move(*i));
    return out;
  }

  // Members are destroyed in reverse order, so the service goes first and the directory that holds
  // its socket path goes last.
  testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // Shared with the bridge by AttachActions: the bridge puts intents in, Drain takes them out of
  // the same queue.
  std::shared_ptr<IntentQueue> intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  std::unique_ptr<GUIService> service;
};

// Reason and Code stay empty for an accepted gesture, and the comparison covers both.
ActionAcceptance admitted() { return {.Accepted = true}; }
// A refusal by the view always has the code "action_unavailable" and puts the specific cause into
// Reason. The answers for a missing queue or a full one are the other way round: a code of their
// own and no reason, so tests spell those out without this helper.
ActionAcceptance refusal(std::string reason) { return {.Reason = std::move(reason), .Code = "action_unavailable"}; }

// Starts from an empty intent, so every field that fill doesn't set is expected to be empty as
// well. The check of fill is needed because calling an empty std::function throws.
tray::Intent queuedIntent(std::string kind, std::function<void(tray::Intent&)> fill = nullptr) {
  tray::Intent i;
  i.Kind = std::move(kind);
  if (fill) fill(i);
  return i;
}

// The table fills the fields by position, so their order is part of every row. change comes last
// with a default and can be left out; a refusal that needs a change must still write std::nullopt
// for queued in front of it.
struct GestureCase {
  std::string name;
  ActionRequest request;
  ActionAcceptance answer;
  std::optional<tray::Intent> queued;                     // the intent the consumer takes
  std::function<void(app::ViewModel&)> change = nullptr;  // applied to gestureView() first
};

// Prints the name of the case; without it GoogleTest would fall back to dumping the bytes of the
// struct.
void PrintTo(const GestureCase& c, std::ostream* os) { *os << c.name; }

class Gestures : public ::testing::TestWithParam<GestureCase> {};

// Each row gets its own bridge and recorder, so the action sequence starts anew and the ids
// expected in the table end in ":1". A refused row has to leave no trace: neither an intent nor a
// pending action.
TEST_P(Gestures, BecomeTheirIntentOrTheirRefusal) {
  const GestureCase& c = GetParam();
  auto actions = std::make_shared<RecordingActions>();
  GestureBridge b(actions);
  app::ViewModel view = gestureView();
  // Must run before Show, which passes on a copy of the view.
  if (c.change) c.change(view);
  b.Show(view);
  b.service->AttachActions(b.intents);

  EXPECT_EQ(b.service->Trigger(c.request), c.answer);
  std::vector<tray::Intent> drained = b.Drain();
  if (c.queued) {
    // Asserted, not merely expected, so that drained[0] is never read from an empty list.
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0], *c.queued);
  } else {
    EXPECT_TRUE(drained.empty());
  }
  // Only an admitted lock, unlock or release leaves a pending action.
  const std::string kind = NormalizeActionRequest(c.request).Kind;
  const bool registers = c.answer.Accepted && (kind == "lock" || kind == "unlock" || kind == "release_reservation");
  EXPECT_EQ(actions->Started().size(), registers ? 1u : 0u);
  // A pending action is withdrawn when the intents queue turns out to be full; here it has room
  // for the single gesture, so a withdrawal would be an error.
  EXPECT_TRUE(actions->Finished().empty());
}

// Returns a filler that keeps its own copies of both texts, since it runs long after the arguments
// are gone. It serves directly as the fill of queuedIntent, or is called inside another filler
// that sets further fields, as in intentRepo("work", "srv-a")(i).
auto intentRepo(std::string repo, std::string server) {
  return [repo, server](tray::Intent& i) {
    i.RepoID = repo;
    i.ServerID = server;
  };
}

// Leaves all records in the view, so a refusal shows that the connection itself is judged. Some
// gestures are still admitted: activate, settings, open_folder, download_recovery,
// rename_unportable, and repair_anchor when there is damage.
const auto viewOffline = [](app::ViewModel& v) { v.Connected = false; };
// Connected stays true, which keeps "action_stale" apart from "action_disconnected".
const auto viewStale = [](app::ViewModel& v) { v.Stale = true; };
// Removes the name instead of setting it to false: a capability that is absent counts as not
// granted. Most gestures then answer "action_capability_unavailable", but pause_sync answers the
// plain "action_unavailable".
auto withoutCap(std::string cap) {
  return [cap](app::ViewModel& v) { v.Capabilities.erase(cap); };
}

// One row for each rule, as name, request, answer, expected intent and change of the view. The
// name becomes the end of the test's name, so GoogleTest requires it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Gestures,
    ::testing::ValuesIn(std::vector<GestureCase>{
        // The first group: decided on the request's own identifiers.
        {"ActivateAlways", {.Kind = "activate"}, admitted(), queuedIntent("activate"), viewOffline},
        {"SettingsWhileDisconnected",
         {.Kind = "settings", .RepoID = "work", .ServerID = "srv-a"},
         admitted(),
         queuedIntent("settings", intentRepo("work", "srv-a")),
         viewOffline},
        {"SettingsOfARepositoryOfAnotherServer",
         {.Kind = "settings", .RepoID = "work", .ServerID = "srv-b"},
         refusal("action_unavailable"),
         std::nullopt},
        {"SettingsOfAnUnknownServer",
         {.Kind = "settings", .ServerID = "srv-x"},
         refusal("action_unavailable"),
         std::nullopt},
        {"AckNotice",
         {.Kind = "ack_notice", .NoticeID = "n-1"},
         admitted(),
         queuedIntent("ack_notice", [](tray::Intent& i) { i.NoticeID = "n-1"; })},
        {"AckNoticeAlreadyRead",
         {.Kind = "ack_notice", .NoticeID = "n-read"},
         refusal("action_unavailable"),
         std::nullopt},
        {"AckNoticeWithoutTheCapability",
         {.Kind = "ack_notice", .NoticeID = "n-1"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("notice.ack")},
        {"PauseSync", {.Kind = "pause_sync"}, admitted(), queuedIntent("pause_sync")},
        {"PauseSyncWithoutTheCapabilityIsMerelyUnavailable",
         {.Kind = "pause_sync"},
         refusal("action_unavailable"),
         std::nullopt,
         withoutCap("sync.pause")},
        {"ResumeSyncDisconnected", {.Kind = "resume_sync"}, refusal("action_disconnected"), std::nullopt, viewOffline},
        {"UpdatePlan", {.Kind = "update_plan"}, admitted(), queuedIntent("update_plan")},
        {"UpdateApplyWithoutAnOffer",
         {.Kind = "update_apply"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.Update->AvailableVersion.clear(); }},
        {"BrowseShelfWithoutAShelf",
         {.Kind = "browse_shelf", .RepoID = "work", .ServerID = "srv-a"},
         refusal("action_unavailable"),
         std::nullopt},
        {"BrowseHistoryOfTheWholeProgram", {.Kind = "browse_history"}, admitted(), queuedIntent("browse_history")},
        {"BrowseHistoryOfARepositoryOfAnotherServer",
         {.Kind = "browse_history", .RepoID = "work", .ServerID = "srv-b"},
         refusal("action_unavailable"),
         std::nullopt},
        {"BrowseHistoryWithoutTheCapability",
         {.Kind = "browse_history"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("repo.history")},
        {"RestartStale", {.Kind = "restart_tavrel"}, refusal("action_stale"), std::nullopt, viewStale},
        {"Restart", {.Kind = "restart_tavrel"}, admitted(), queuedIntent("restart_tavrel")},
        {"ShutdownWithoutTheCapability",
         {.Kind = "shutdown_tavrel"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("system.shutdown")},
        {"PauseRepository",
         {.Kind = "pause_repository", .RepoID = "work", .ServerID = "srv-a"},
         admitted(),
         queuedIntent("pause_repository", intentRepo("work", "srv-a"))},
        {"PauseRepositoryNamedOnAnotherServer",
         {.Kind = "resume_repository", .RepoID = "work", .ServerID = "srv-b"},
         refusal("action_unavailable"),
         std::nullopt},
        {"PairMobile",
         {.Kind = "pair_mobile_device"},
         admitted(),
         queuedIntent("pair_mobile_device", [](tray::Intent& i) { i.ServerID = "srv-a"; })},
        {"PairMobileWithoutAServer",
         {.Kind = "pair_mobile_device"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.Servers.clear(); }},
        {"ReleaseOwnReservation",
         {.Kind = "release_reservation", .ReservationID = " res-own "},
         admitted(),
         queuedIntent("release_reservation",
                      [](tray::Intent& i) {
                        // The request said " res-own " with spaces; the intent has to carry the
                        // trimmed id.
                        i.ReservationID = "res-own";
                        // The kind, a colon and the sequence number. The first gesture admitted by
                        // a new bridge has number 1.
                        i.ActionID = "release_reservation:1";
                      })},
        {"ReleaseSomeoneElsesReservation",
         {.Kind = "release_reservation", .ReservationID = "res-other"},
         refusal("action_unavailable"),
         std::nullopt},
        {"ReleaseWithoutTheListing",
         {.Kind = "release_reservation", .ReservationID = "res-own"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("repo.reservation_list")},
        {"RequestLockRelease",
         {.Kind = "request_lock_release", .ReservationID = "res-other"},
         admitted(),
         queuedIntent("request_lock_release", [](tray::Intent& i) { i.ReservationID = "res-other"; })},
        {"RequestLockReleaseWhileOneIsPending",
         {.Kind = "request_lock_release", .ReservationID = "res-other"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) {
           // Matches res-other in server, repository, path and observed lock t-2, with the user as
           // requester. While such a request is pending, a second one for the same reservation is
           // refused.
           v.LockReleaseRequests.push_back({.RequestID = "mine",
                                            .ServerID = "srv-a",
                                            .RepoID = "work",
                                            .Path = "b.txt",
                                            .ObservedLockID = "t-2",
                                            .Role = "requester",
                                            .State = "pending"});
         }},
        {"RequestLockReleaseAgainOnceTheEarlierExpired",
         {.Kind = "request_lock_release", .ReservationID = "res-other"},
         admitted(),
         queuedIntent("request_lock_release", [](tray::Intent& i) { i.ReservationID = "res-other"; }),
         [](app::ViewModel& v) {
           // The same request as in the case before except for its state: once "expired" it no
           // longer blocks a new one.
           v.LockReleaseRequests.push_back({.RequestID = "mine",
                                            .ServerID = "srv-a",
                                            .RepoID = "work",
                                            .Path = "b.txt",
                                            .ObservedLockID = "t-2",
                                            .Role = "requester",
                                            .State = "expired"});
         }},
        {"AcceptLockRelease",
         {.Kind = "accept_lock_release", .LockReleaseRequestID = "lrr-1"},
         admitted(),
         queuedIntent("accept_lock_release", [](tray::Intent& i) { i.LockReleaseRequestID = "lrr-1"; })},
        {"DismissLockReleaseDecided",
         {.Kind = "dismiss_lock_release", .LockReleaseRequestID = "lrr-1"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.LockReleaseRequests[0].State = "accepted"; }},
        {"DismissLockReleaseWithoutTheCapability",
         {.Kind = "dismiss_lock_release", .LockReleaseRequestID = "lrr-1"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("lock.release-request-dismiss")},
        {"ManagePublicShares",
         {.Kind = "manage_public_shares", .RepoID = "work", .ServerID = "srv-a", .ChannelID = "ch-off"},
         admitted(),
         queuedIntent("manage_public_shares",
                      [](tray::Intent& i) {
                        intentRepo("work", "srv-a")(i);
                        // ch-off is revoked, yet managing it is allowed; only revoking demands an
                        // active share. The stale ch-old is refused in the next row although its
                        // state reads active.
                        i.ChannelID = "ch-off";
                      })},
        {"ManageAStaleShare",
         {.Kind = "manage_public_shares", .RepoID = "work", .ServerID = "srv-a", .ChannelID = "ch-old"},
         refusal("action_unavailable"),
         std::nullopt},
        {"RevokeAnInactiveShare",
         {.Kind = "revoke_public_share", .RepoID = "work", .ServerID = "srv-a", .ChannelID = "ch-off"},
         refusal("action_unavailable"),
         std::nullopt},
        {"RevokeAShareActiveInAnotherCase",
         {.Kind = "revoke_public_share", .RepoID = "work", .ServerID = "srv-a", .ChannelID = "ch-2"},
         admitted(),
         queuedIntent("revoke_public_share",
                      [](tray::Intent& i) {
                        intentRepo("work", "srv-a")(i);
                        // The state of ch-2 is " Active ", so the admission shows that spaces and
                        // capitals don't count when the state is compared.
                        i.ChannelID = "ch-2";
                      })},
        {"RevokeSharesCleansTheList",
         {.Kind = "revoke_public_shares", .ServerID = "srv-a", .ChannelIDs = {"ch-1", " ", " ch-1 ", "ch-2"}},
         admitted(),
         queuedIntent("revoke_public_shares",
                      [](tray::Intent& i) {
                        i.ServerID = "srv-a";
                        // From {"ch-1", " ", " ch-1 ", "ch-2"} the blank entry is dropped, " ch-1
                        // " is trimmed and then dropped as a repeat, and the first occurrences
                        // keep their order. When nothing is left, as for {" "}, the gesture is
                        // refused. One share that is inactive or on another server refuses the
                        // whole list.
                        i.ChannelIDs = {"ch-1", "ch-2"};
                      })},
        {"RevokeSharesEmptyAfterCleaning",
         {.Kind = "revoke_public_shares", .ServerID = "srv-a", .ChannelIDs = {" "}},
         refusal("action_unavailable"),
         std::nullopt},
        {"RevokeSharesOfAnotherServer",
         {.Kind = "revoke_public_shares", .ServerID = "srv-a", .ChannelIDs = {"ch-1", "ch-b"}},
         refusal("action_unavailable"),
         std::nullopt},
        {"RevokeSharesOneInactive",
         {.Kind = "revoke_public_shares", .ServerID = "srv-a", .ChannelIDs = {"ch-1", "ch-off"}},
         refusal("action_unavailable"),
         std::nullopt},
        {"RevokeSharesWithoutTheCapability",
         {.Kind = "revoke_public_shares", .ServerID = "srv-a", .ChannelIDs = {"ch-1"}},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("repo.public_share_delete")},
        {"ResolveIntents",
         {.Kind = "resolve_intents", .RepoID = "work", .ServerID = "srv-a"},
         admitted(),
         queuedIntent("resolve_intents", intentRepo("work", "srv-a"))},
        {"ResolveIntentsWithoutUncertainRenames",
         {.Kind = "resolve_intents", .RepoID = "work", .ServerID = "srv-a"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.Repos[0].Pending = {}; }},
        {"ResolveCommitRecovery",
         {.Kind = "resolve_commit_recovery", .RepoID = "work", .ServerID = "srv-a"},
         admitted(),
         queuedIntent("resolve_commit_recovery", intentRepo("work", "srv-a"))},
        {"ResolveCommitRecoveryOfAMissingRepository",
         {.Kind = "resolve_commit_recovery", .RepoID = "nowhere", .ServerID = "srv-a"},
         refusal("action_repository_missing"),
         std::nullopt},
        // The second group: about the first repository with the id.
        {"LockTrimmed",
         {.Kind = " lock ", .RepoID = " work "},
         admitted(),
         queuedIntent("lock",
                      [](tray::Intent& i) {
                        // The intents of lock, unlock, publish and open_folder carry the
                        // repository without its server; most other repository gestures carry
                        // both, which is why those rows use intentRepo.
                        i.RepoID = "work";
                        i.ActionID = "lock:1";
                      })},
        {"LockDisconnected",
         {.Kind = "lock", .RepoID = "work"},
         refusal("action_disconnected"),
         std::nullopt,
         viewOffline},
        {"LockMissingRepository",
         {.Kind = "lock", .RepoID = "nowhere"},
         refusal("action_repository_missing"),
         std::nullopt},
        {"LockUnattached", {.Kind = "lock", .RepoID = "remote"}, refusal("action_not_attached"), std::nullopt},
        {"LockBlankLocalPath",
         {.Kind = "lock", .RepoID = "work"},
         refusal("action_not_attached"),
         std::nullopt,
         [](app::ViewModel& v) { v.Repos[0].LocalPath = "  "; }},
        {"LockReadOnly", {.Kind = "lock", .RepoID = "manual"}, refusal("action_read_only"), std::nullopt},
        {"LockWithoutTheCapability",
         {.Kind = "lock", .RepoID = "work"},
         refusal("action_capability_unavailable"),
         std::nullopt,
         withoutCap("repo.lock")},
        {"LockInARealmWithoutItsAlias",
         {.Kind = "lock", .RepoID = "unclaimed"},
         refusal("action_unavailable"),
         std::nullopt},
        {"Unlock",
         {.Kind = "unlock", .RepoID = "work"},
         admitted(),
         queuedIntent("unlock",
                      [](tray::Intent& i) {
                        i.RepoID = "work";
                        // Unlike release_reservation, unlock names no reservation. It needs the
                        // repository to have some: with a count of 0 the next row is refused.
                        i.ActionID = "unlock:1";
                      })},
        {"UnlockWithoutReservations",
         {.Kind = "unlock", .RepoID = "work"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.Repos[0].ReservationCount = 0; }},
        {"Publish",
         {.Kind = "publish", .RepoID = "work"},
         admitted(),
         queuedIntent("publish", [](tray::Intent& i) { i.RepoID = "work"; })},
        {"PublishInAChangeStorm", {.Kind = "publish", .RepoID = "stormy"}, refusal("action_unavailable"), std::nullopt},
        {"OpenFolderWhileDisconnected",
         {.Kind = "open_folder", .RepoID = "work"},
         admitted(),
         queuedIntent("open_folder", [](tray::Intent& i) { i.RepoID = "work"; }),
         viewOffline},
        {"OpenFolderOfARemoteRepositoryWhileDisconnected",
         {.Kind = "open_folder", .RepoID = "remote"},
         refusal("action_not_attached"),
         std::nullopt,
         viewOffline},
        {"CreateAnchor",
         {.Kind = "create_anchor", .RepoID = "remote"},
         admitted(),
         queuedIntent("create_anchor", intentRepo("remote", "srv-b"))},
        {"CreateAnchorWhereTheServerHasNoVirtualFolders",
         {.Kind = "create_anchor", .RepoID = "remote"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.VirtualFolders = cv1::VirtualFoldersStatus{.Enabled = true}; }},
        {"RepairAnchorWhileDisconnected",
         {.Kind = "repair_anchor", .RepoID = "work"},
         admitted(),
         queuedIntent("repair_anchor", intentRepo("work", "srv-a")),
         viewOffline},
        {"RepairAnUndamagedAnchorWhileDisconnected",
         {.Kind = "repair_anchor", .RepoID = "work"},
         refusal("action_disconnected"),
         std::nullopt,
         [](app::ViewModel& v) {
           // Both changes are needed. Offline with damage present the repair is admitted, as the
           // row above shows; only without damage does the missing connection become the reason.
           v.Connected = false;
           v.Repos[0].AnchorDamage.reset();
         }},
        {"RepairAnchor",
         {.Kind = "repair_anchor", .RepoID = "work"},
         admitted(),
         queuedIntent("repair_anchor", intentRepo("work", "srv-a"))},
        {"RetryLifecycle",
         {.Kind = "retry_lifecycle", .RepoID = "gone"},
         admitted(),
         queuedIntent("retry_lifecycle", intentRepo("gone", "srv-a"))},
        {"DismissRecovery",
         {.Kind = "dismiss_recovery", .RepoID = "gone"},
         admitted(),
         queuedIntent("dismiss_recovery",
                      [](tray::Intent& i) {
                        intentRepo("gone", "srv-a")(i);
                        // The page can't send this id, as ActionRequest has no field for it; it
                        // comes from the view's record of the repository, and so does the server.
                        i.RecoveryOperationID = "rec-1";
                      })},
        {"DownloadRecoveryWhileDisconnected",
         {.Kind = "download_recovery", .RepoID = "gone"},
         admitted(),
         queuedIntent("download_recovery",
                      [](tray::Intent& i) {
                        intentRepo("gone", "srv-a")(i);
                        i.RecoveryOperationID = "rec-1";
                      }),
         viewOffline},
        {"DownloadRecoveryWithoutAnOperationNeverSaysDisconnected",
         {.Kind = "download_recovery", .RepoID = "gone"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) {
           // Even offline the answer is "action_unavailable": for download_recovery the missing
           // operation decides, not the connection, because with an operation the same gesture is
           // admitted offline.
           v.Connected = false;
           v.Repos[4].RecoveryOperationID.clear();
         }},
        {"AttachRepository",
         {.Kind = "attach_repository", .RepoID = "remote"},
         admitted(),
         queuedIntent("attach_repository", intentRepo("remote", "srv-b"))},
        {"AttachRepositoryStillInitialising",
         {.Kind = "attach_repository", .RepoID = "starting"},
         refusal("action_repository_initializing"),
         std::nullopt},
        {"DetachDeletedCopy",
         {.Kind = "detach_repository", .RepoID = "gone"},
         admitted(),
         queuedIntent("detach_repository", intentRepo("gone", "srv-a"))},
        {"DetachAnAttachedRepository",
         {.Kind = "detach_repository", .RepoID = "work"},
         refusal("action_unavailable"),
         std::nullopt},
        {"RenameUnportableWhileDisconnected",
         {.Kind = "rename_unportable", .RepoID = "work", .Path = " a:b.txt "},
         admitted(),
         queuedIntent("rename_unportable",
                      [](tray::Intent& i) {
                        intentRepo("work", "srv-a")(i);
                        // The path is trimmed and then has to be one of the view's
                        // UnportableNames; "fine.txt" isn't listed there and is refused in the
                        // next row.
                        i.Path = "a:b.txt";
                      }),
         viewOffline},
        {"RenameAPortableName",
         {.Kind = "rename_unportable", .RepoID = "work", .Path = "fine.txt"},
         refusal("action_unavailable"),
         std::nullopt},
        {"ReviewQuarantine",
         {.Kind = "review_quarantine", .RepoID = "trash"},
         admitted(),
         queuedIntent("review_quarantine", intentRepo("trash", "srv-a"))},
        {"ReviewQuarantineOfAnotherRealm",
         {.Kind = "review_quarantine", .RepoID = "trash"},
         refusal("action_unavailable"),
         std::nullopt,
         [](app::ViewModel& v) { v.Repos[5].OwnerRealmID = "realm-2"; }},
        {"AnExplorerKindIsNoGesture",
         {.Kind = "explorer_add", .Path = "/home/ada"},
         refusal("action_unavailable"),
         std::nullopt},
        {"AnUnknownKind", {.Kind = "format_disk"}, refusal("action_unavailable"), std::nullopt},
    }),
    [](const ::testing::TestParamInfo<GestureCase>& info) { return info.param.name; });

// Even activate, which is admitted in any view once a queue is attached, is turned away here. The
// answer has a code and no reason, because the cause isn't the view.
TEST(Trigger, WithoutAnIntentsQueueEveryGestureIsUnavailableAndNothingIsRegistered) {
  auto actions = std::make_shared<RecordingActions>();
  GestureBridge b(actions);
  b.Show(gestureView());
  for (const char* kind : {"activate", "lock", "restart_tavrel"}) {
    EXPECT_EQ(b.service->Trigger({.Kind = kind, .RepoID = "work"}), (ActionAcceptance{.Code = "actions_unavailable"}))
        << kind;
  }
  EXPECT_TRUE(actions->Started().empty());
}

TEST(Trigger, AKindNoOperationServesIsRefusedAsBeforeTheControllerWithoutAPendingAction) {
  auto actions = std::make_shared<RecordingActions>();
  GestureBridge b(actions);
  b.Show(gestureView());
  // The second argument tells which kinds the consumer serves. A kind it denies is answered as if
  // no queue were attached.
  b.service->AttachActions(b.intents, [](std::string_view kind) { return kind == "activate"; });
  // The view itself would admit this lock, so the answer can come only from the predicate. It also
  // comes before registration: the recorder stays empty.
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), (ActionAcceptance{.Code = "actions_unavailable"}));
  EXPECT_EQ(b.service->Trigger({.Kind = "activate"}), admitted());
  EXPECT_TRUE(actions->Started().empty());
  std::vector<tray::Intent> drained = b.Drain();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].Kind, "activate");
}

// Shows the starting state between attaching the queue and the first OnChange. The repository is
// unknown too at that point, but the connection is judged first, so the reason isn't
// "action_repository_missing".
TEST(Trigger, BeforeAnyViewTheGestureIsJudgedDisconnected) {
  GestureBridge b;
  b.service->AttachActions(b.intents);
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), refusal("action_disconnected"));
  EXPECT_EQ(b.service->Trigger({.Kind = "activate"}), admitted());
}

// A number is used up when the view admits a gesture, whether or not the queue then has room. A
// refusal uses none: the lock of the read-only repository falls between lock:1 and lock:2 and
// leaves no gap.
TEST(Trigger, TheSequenceGrowsWithEveryAdmittedGestureAlsoABusyOne) {
  auto actions = std::make_shared<RecordingActions>();
  GestureBridge b(actions);
  b.Show(gestureView());
  b.service->AttachActions(b.intents);
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), admitted());
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "manual"}), refusal("action_read_only"));
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), admitted());
  std::vector<tray::Intent> drained = b.Drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].ActionID, "lock:1");
  EXPECT_EQ(drained[1].ActionID, "lock:2");

  // A full queue: the activation takes step 3, the lock after it step 4.
  for (size_t i = 0; i < kIntentQueueCapacity; ++i) ASSERT_TRUE(b.intents->Send(tray::Intent{.Kind = "activate"}));
  EXPECT_EQ(b.service->Trigger({.Kind = "activate"}), (ActionAcceptance{.Code = "action_queue_busy"}));
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), (ActionAcceptance{.Code = "action_queue_busy"}));
  // The busy lock's pending action was withdrawn again: the dashboard shows
  // no pending lock.
  EXPECT_EQ(actions->Finished(), std::vector<std::string>{"lock:4"});
  b.Drain();
  // Works again as soon as the consumer has made room. The two busy gestures took 3 and 4, so this
  // one is 5.
  EXPECT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), admitted());
  // at(0) throws on an empty list and so fails the test, where [0] would be undefined behaviour.
  EXPECT_EQ(b.Drain().at(0).ActionID, "lock:5");
}

// The requests name a repository or a reservation only; the pending action has to complete them
// from the view. For res-own both the repository and the server are found through the reservation.
TEST(Trigger, PendingActionsCarryTheirLabelRepositoryAndBaseline) {
  auto actions = std::make_shared<RecordingActions>();
  GestureBridge b(actions);
  // Read once up front; the test never moves the clock, so all three actions are expected to have
  // this start time.
  const base::WallTime now = b.clock->WallNow();
  b.Show(gestureView());
  b.service->AttachActions(b.intents);
  ASSERT_EQ(b.service->Trigger({.Kind = "lock", .RepoID = "work"}), admitted());
  ASSERT_EQ(b.service->Trigger({.Kind = "unlock", .RepoID = "work"}), admitted());
  ASSERT_EQ(b.service->Trigger({.Kind = "release_reservation", .ReservationID = "res-own"}), admitted());
  ASSERT_EQ(b.service->Trigger({.Kind = "publish", .RepoID = "work"}), admitted());
  std::vector<app::PendingAction> started = actions->Started();
  ASSERT_EQ(started.size(), 3u);  // publish registers nothing
  // The delta is the change in reservations the gesture is to bring about: 1 for a lock, -1 for an
  // unlock or a release. The baseline is the count at the time of the gesture, and stays 2 for all
  // three because no new view is shown in between.
  auto expected = [&](std::string id, std::string kind, std::string label, int64_t delta) {
    app::PendingAction a;
    a.ID = std::move(id);
    a.Kind = std::move(kind);
    a.RepoID = "work";
    a.ServerID = "srv-a";
    a.Label = std::move(label);
    a.StartedAt = now;
    a.ReservationDelta = delta;
    a.BaselineReservations = 2;
    a.BaselineReservationsKnown = true;
    return a;
  };
  // No presentation language is set: the fallbacks.
  EXPECT_EQ(started[0], expected("lock:1", "lock", "Zakładanie blokady", 1));
  // Unlock and release_reservation share one fallback label; their Kind and id tell them apart.
  EXPECT_EQ(started[1], expected("unlock:2", "unlock", "Zwalnianie blokady", -1));
  EXPECT_EQ(started[2], expected("release_reservation:3", "release_reservation", "Zwalnianie blokady", -1));
  // publish is missing from the pending actions but not from the queue.
  EXPECT_EQ(b.Drain().size(), 4u);
}

// Covers the other place that can be full. The registration comes first, so when it fails no
// intent is offered, although the intents queue is empty and would take it. The page gets the same
// code for both.
TEST(Trigger, AFullRunnerQueueRefusesTheGestureAndQueuesNoIntent) {
  auto actions = std::make_shared<RecordingActions>();
  GestureBridge b(actions);
  b.Show(gestureView());
  b.service->AttachActions(b.intents);
  actions->Refuse();
  EXPECT_EQ(b.service->Trigger({.Kind = "unlock", .RepoID = "work"}), (ActionAcceptance{.Code = "action_queue_busy"}));
  EXPECT_TRUE(b.Drain().empty());
  // Gestures without a pending action do not need the runner.
  EXPECT_EQ(b.service->Trigger({.Kind = "publish", .RepoID = "work"}), admitted());
}

// Repeats the busy answer without the recorder: no Actions option is given, so the bridge
// registers with its own runner.
TEST(Trigger, TheRealRunnersFullQueueAnswersBusy) {
  // The bridge's own runner, never run: its queue fills with the starts.
  testing::TempDir tmp;
  auto service = NewGUIServiceWithProjection(ipcclient::Client{.socket_path = tmp.path() / "none.sock"});
  service->OnChange(std::make_shared<const app::ViewModel>(gestureView()));
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  service->AttachActions(intents);
  size_t accepted_locks = 0;
  ActionAcceptance last;
  // The bound is inclusive to allow one attempt more than the runner's queue holds; that last
  // attempt is the one expected to be refused and to end the loop.
  for (size_t i = 0; i <= app::kQueueCapacity; ++i) {
    last = service->Trigger({.Kind = "lock", .RepoID = "work"});
    if (!last.Accepted) break;
    ++accepted_locks;
    // Emptied after each lock, as otherwise the 32 places of the intents queue could run out first
    // and give the same busy code for a different cause.
    while (intents->TryReceive()) {
    }
  }
  // Exactly the capacity is accepted, so the view handed over by OnChange above took up no place
  // in this queue.
  EXPECT_EQ(accepted_locks, app::kQueueCapacity);
  EXPECT_EQ(last, (ActionAcceptance{.Code = "action_queue_busy"}));
  EXPECT_EQ(intents->Size(), 0u);
}

// BeginDisplayRecovery asks the given function whether it may start. On false nothing changes and
// gestures go on being admitted; on true the bridge counts as recovering and turns gestures away.
TEST(Trigger, ADisplayRecoveryWaitsForAGestureInFlightAndThenRefusesEveryGesture) {
  GestureBridge b;
  b.Show(gestureView());
  b.service->AttachActions(b.intents);
  EXPECT_FALSE(b.service->BeginDisplayRecovery([] { return false; }));  // the controller is busy
  EXPECT_FALSE(b.service->RecoveringDisplay());
  EXPECT_EQ(b.service->Trigger({.Kind = "activate"}), admitted());

  EXPECT_TRUE(b.service->BeginDisplayRecovery([] { return true; }));
  EXPECT_TRUE(b.service->RecoveringDisplay());
  // Takes out the activation admitted above; otherwise the check for an empty queue at the end
  // would find that one.
  b.Drain();
  // The queue is still attached, yet the answer is the same as with none, and activate gets no
  // exception.
  EXPECT_EQ(b.service->Trigger({.Kind = "activate"}), (ActionAcceptance{.Code = "actions_unavailable"}));
  EXPECT_TRUE(b.Drain().empty());
}

// Fails if two threads can read the same sequence number, since both would then build the same id.
TEST(Trigger, ConcurrentGesturesGetDistinctActionIDs) {
  GestureBridge b;
  b.Show(gestureView());
  b.service->AttachActions(b.intents);
  // 4 times 8 is 32, equal to kIntentQueueCapacity. With a higher product and nobody draining,
  // some Trigger calls would be answered busy and fail the expectation in the threads.
  constexpr int kThreads = 4, kEach = 8;  // together exactly the queue's room
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&b] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(b.service->Trigger({.Kind = "lock", .RepoID = "work"}).Accepted);
    });
  }
  // All threads have to be finished before the queue is drained, or late intents would be missed;
  // joining also keeps b alive for as long as they refer to it.
  for (auto& t : threads) t.join();
  // A set drops repeats, so its size reaches 32 only if all the ids differ.
  std::set<std::string> ids;
  for (const auto& i : b.Drain()) ids.insert(i.ActionID);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  // Numbers start at 1 and a new bridge has admitted nothing before, so 32 admitted locks end at
  // 32.
  EXPECT_TRUE(ids.contains("lock:32"));
}

// TrayGestures returns something that tests false until a queue is attached, so it has to be asked
// again after AttachActions.
TEST(Trigger, TheTrayAsksForItsKindAloneOnceAQueueIsAttached) {
  GestureBridge b;
  b.Show(gestureView());
  EXPECT_FALSE(b.service->TrayGestures()) << "without a queue the tray offers no gesture";
  b.service->AttachActions(b.intents);
  auto tray = b.service->TrayGestures();
  // Asserted before the loop, because calling an empty function would throw.
  ASSERT_TRUE(tray);
  for (const char* kind : {"activate", "browse_history", "restart_tavrel", "shutdown_tavrel"}) tray(kind);
  std::vector<tray::Intent> drained = b.Drain();
  ASSERT_EQ(drained.size(), 4u);
  // queuedIntent without a filler expects all other fields to be empty, which shows that the kind
  // is all that reaches the queue.
  EXPECT_EQ(drained[0], queuedIntent("activate"));
  EXPECT_EQ(drained[1], queuedIntent("browse_history"));
  EXPECT_EQ(drained[2], queuedIntent("restart_tavrel"));
  EXPECT_EQ(drained[3], queuedIntent("shutdown_tavrel"));
}

// The null path reads as empty, so the parsed request equals one that never names a path, and
// writing it back leaves the member out.
TEST(ActionRequestJson, ReadsThePagesRequestAndRefusesWhatItCannotMean) {
  auto q = ActionRequest::FromJson(base::json::Decode(R"({"kind":"revoke_public_shares","server_id":"s",)"
                                                      R"("channel_ids":["a","b"],"path":null})")
                                       .value());
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(*q, (ActionRequest{.Kind = "revoke_public_shares", .ServerID = "s", .ChannelIDs = {"a", "b"}}));
  EXPECT_EQ(base::json::Encode(q->ToJson()),
            R"({"kind":"revoke_public_shares","server_id":"s","channel_ids":["a","b"]})");
  // All five are valid JSON, so decoding succeeds and the refusal comes from FromJson: not an
  // object, a kind that is a number, a channel list that is a string, a list element that is a
  // number, and the unknown member "repo".
  for (const char* bad : {R"([])", R"({"kind":1})", R"({"kind":"lock","channel_ids":"a"})",
                          R"({"kind":"lock","channel_ids":[1]})", R"({"kind":"lock","repo":"x"})"}) {
    EXPECT_FALSE(ActionRequest::FromJson(base::json::Decode(bad).value())) << bad;
  }
  EXPECT_EQ(base::json::Encode(ActionAcceptance{.Accepted = true}.ToJson()), R"({"accepted":true})");
  // "accepted" is written even when false, whereas an empty reason or code is left out, as the
  // accepted answer above shows.
  EXPECT_EQ(base::json::Encode(refusal("action_stale").ToJson()),
            R"({"reason":"action_stale","accepted":false,"code":"action_unavailable"})");
}

TEST(PageCalls, TriggerIsCalledByItsIdentifierWithOneRequest) {
  // Pins the number computed from the two names. A page calls by this number alone, so renaming
  // the service or the method would change it and break callers that still use the old one.
  EXPECT_EQ(PageMethodId("GUIService", "Trigger"), 2848325702u);
  GestureBridge b;
  b.Show(gestureView());
  b.service->AttachActions(b.intents);
  PageCalls calls(*b.service);
  // The arguments are a list with the request as its single element; the empty list further down
  // is what a call without a request looks like.
  auto args = base::json::Decode(R"([{"kind":"publish","repo_id":"work"}])").value();
  auto answer = calls.Dispatch(2848325702u, args);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(base::json::Encode(*answer), R"({"accepted":true})");
  EXPECT_EQ(b.Drain().size(), 1u);
  auto missing = calls.Dispatch(2848325702u, Value::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Trigger: one action request is required");
  // FromJson's refusal comes back from Dispatch as an error with the method's name in front. A
  // malformed call is thus told apart from a gesture the view refuses, for which Trigger returns
  // an ordinary answer.
  auto wrong = calls.Dispatch(2848325702u, base::json::Decode(R"([{"kind":7}])").value());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Trigger: an action request's kind must be a string");
}

}  // namespace
}  // namespace tavrel::gui
