/*
 * Drives the reservation projection through its fetch choice, view comparison, profile and view
 * updates, refreshes, snapshots and the overlay of local working-copy facts. Most tests build a
 * reservationLaneRig, plant cached records through Access, call one coordinator method and then
 * read records, epochs, refresh counts or snapshots back. Order matters throughout: a changed view
 * or transport profile invalidates or drops records, so a record planted too early would not
 * survive to the step under test. Time moves only when a test advances the rig's clock, while
 * tasks run on their own, so tests wait for a pending timer or a refresh count before the next
 * step. The fixtures add a running contract server with an event subscriber, and a real Subversion
 * working copy.
 */
#include "pkg/statelane/reservation_projection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/passport/comment.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"

namespace tavrel::statelane::detail {

using repoinstances::PassportManager;
using repoinstances::PassportView;
namespace {
namespace lane_projection_test {

using namespace lanetest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using Access = ReservationProjectionTestAccess;
using Key = reposupervisor::Key;

// The three readers form an inheritance chain, so the last one offers the two simpler reads as
// well. Each override records its own name, which shows the read that was chosen; a second read on
// the same object would overwrite the first.
TEST(ReservationFetch, ASingleReadAsksForTheRichestRecordTheReaderOffers) {
  struct plain : ReservationFetcher {
    std::string asked;
    base::Result<resv1::Result> Fetch(const base::Context&, const std::string& id) override {
      asked = "fetch " + id;
      return resv1::Result{};
    }
  };
  // Inheriting from plain keeps the ordinary Fetch available, so choosing the autolock read here
  // is a real preference and not the lack of an alternative.
  struct autolock : plain, ReservationAutolockFetcher {
    base::Result<resv1::Result> FetchAutolock(const base::Context&, const std::string& id) override {
      asked = "autolock " + id;
      return resv1::Result{};
    }
  };
  // Offers three reads at once; the expected answer is the one that this last level adds.
  struct storage : autolock, ReservationAutolockStorageFetcher {
    base::Result<resv1::Result> FetchAutolockStorage(const base::Context&, const std::string& id) override {
      asked = "storage " + id;
      return resv1::Result{};
    }
  };
  const base::Context ctx = base::Context::Background();
  plain p;
  autolock a;
  storage s;
  EXPECT_THAT(fetchReservationProjection(ctx, p, "r"), IsOk());
  EXPECT_THAT(fetchReservationProjection(ctx, a, "r"), IsOk());
  EXPECT_THAT(fetchReservationProjection(ctx, s, "r"), IsOk());
  EXPECT_EQ(p.asked, "fetch r");
  EXPECT_EQ(a.asked, "autolock r");
  EXPECT_EQ(s.asked, "storage r");
}

// Starts from one fully filled view and changes a single aspect per case, so a wrong verdict
// points at one field. The comparison decides whether a new view invalidates cached answers, which
// is why a mere new generation time has to compare as equal.
TEST(ReservationViewEquality, EveryFieldCountsExceptTheGenerationTime) {
  clientview::View base = laneView({laneViewRepo("r1"), laneViewRepo("r2", "disabled")});
  // The optional parts are filled in here because the cases dereference them. Left empty, the
  // capability case would write through an absent value instead of changing one.
  base.Capabilities = clientview::Capabilities{.CanCreateRepositories = true};
  base.ActiveOperations = std::vector<std::string>{R"({"op":1})"};
  base.LockReleaseRequests = {
      {.RequestID = "q1",
       .RepoID = "r1",
       .Path = "a.txt",
       .Role = "holder",
       .State = "pending",
       .ExpiresAt = base::ZonedTime{.time = base::WallTime(std::chrono::seconds(1'772'400'000))}}};

  struct Case {
    const char* name;
    // Works in place on a fresh copy of the base view, so changes do not pile up from case to
    // case.
    std::function<void(clientview::View&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"nothing", [](clientview::View&) {}, true},
      {"generated_at", [](clientview::View& v) { v.GeneratedAt->time += 1h; }, true},
      {"generated_at absent", [](clientview::View& v) { v.GeneratedAt.reset(); }, true},
      {"generation", [](clientview::View& v) { v.Generation++; }, false},
      {"display name", [](clientview::View& v) { v.ServerDisplayName = "Other"; }, false},
      {"role", [](clientview::View& v) { v.ClientRole = "ro"; }, false},
      {"capability", [](clientview::View& v) { v.Capabilities->CanCreateRepositories = false; }, false},
      {"capabilities absent", [](clientview::View& v) { v.Capabilities.reset(); }, false},
      {"active operations", [](clientview::View& v) { v.ActiveOperations->push_back("2"); }, false},
      {"repository state", [](clientview::View& v) { v.Repositories[1].State = "active"; }, false},
      {"repository editing policy", [](clientview::View& v) { v.Repositories[0].EditingPolicy = "lock_required"; },
       false},
      {"repository order", [](clientview::View& v) { std::swap(v.Repositories[0], v.Repositories[1]); }, false},
      {"repository added", [](clientview::View& v) { v.Repositories.push_back(laneViewRepo("r3")); }, false},
      {"request state", [](clientview::View& v) { v.LockReleaseRequests[0].State = "accepted"; }, false},
      {"request expiry", [](clientview::View& v) { v.LockReleaseRequests[0].ExpiresAt->time += 1s; }, false},
      {"request expiry offset",
       [](clientview::View& v) {
         // The instant stays the same; only the offset, 3600 seconds or one hour, and the Z marker
         // change. That alone has to make the views differ, so times are compared as written and
         // not just as points in time.
         v.LockReleaseRequests[0].ExpiresAt->offset_seconds = 3600;
         v.LockReleaseRequests[0].ExpiresAt->utc_z = false;
       },
       false},
  };
  for (const Case& c : cases) {
    clientview::View other = base;
    c.change(other);
    // Both argument orders are tried, since a field that is absent on one side only must count the
    // same whichever view comes first.
    EXPECT_EQ(sameReservationView(base, other), c.same) << c.name;
    EXPECT_EQ(sameReservationView(other, base), c.same) << c.name;
  }
}

// Each case plants one record for each of two servers and two legacy deadlines, then registers a
// changed profile. A change to how the server is reached must drop what the old connection taught;
// a change of name, interval, timeout or service path must keep it.
TEST(ReservationLaneProfile, OnlyATransportIdentityChangeStartsANewEpoch) {
  struct Case {
    const char* name;
    std::function<void(clientprofile::Profile&)> change;
    // The one expected value behind the checks below: true means epoch 1 with record and deadlines
    // gone, false means epoch 0 with them kept.
    bool newEpoch;
  };
  const std::vector<Case> cases = {
      {"same profile again", [](clientprofile::Profile&) {}, false},
      {"display name", [](clientprofile::Profile& p) { p.DisplayName = "Renamed"; }, false},
      {"poll interval", [](clientprofile::Profile& p) { p.PollInterval = 5min; }, false},
      {"session timeout", [](clientprofile::Profile& p) { p.SessionTimeout = 10min; }, false},
      {"service working copy", [](clientprofile::Profile& p) { p.ServiceWC = "/svc/other"; }, false},
      {"client id", [](clientprofile::Profile& p) { p.ClientID = "9d4f6c1e-3b2a-4c5d-8e9f-102132435465"; }, true},
      {"address", [](clientprofile::Profile& p) { p.Address = "127.0.0.2"; }, true},
      {"ssh port", [](clientprofile::Profile& p) { p.SSHPort = 2223; }, true},
      {"identity file", [](clientprofile::Profile& p) { p.IdentityFile = "/keys/other"; }, true},
      {"known hosts", [](clientprofile::Profile& p) { p.KnownHosts = "/keys/other_hosts"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, because the epoch counts up and would otherwise carry over from the case
    // before.
    reservationLaneRig rig;
    auto& lane = *rig.lane;
    lane.UpdateProfile(laneProfile());
    lane.UpdateProfile(laneProfile("other"));
    Access::setRecord(lane, kR1, laneRecord("r1"));
    Access::setRecord(lane, Key{"other", "r1"}, laneRecord("r1"));
    // Both deadlines lie five minutes ahead and the clock is not advanced, so if they are missing
    // later they were dropped and did not run out.
    Access::setLegacyUntil(lane, "srv", rig.clock->WallNow() + 5min, rig.clock->WallNow() + 5min);
    // First registration leaves the epoch at 0, so a 1 further down comes from the changed profile
    // alone.
    EXPECT_EQ(Access::profileEpoch(lane, "srv"), 0u);

    clientprofile::Profile changed = laneProfile();
    c.change(changed);
    lane.UpdateProfile(changed);

    // The new profile is stored in both kinds of case, also when the epoch stays as it was.
    EXPECT_EQ(lane.Profile("srv"), changed);
    EXPECT_EQ(Access::profileEpoch(lane, "srv"), c.newEpoch ? 1u : 0u);
    EXPECT_EQ(Access::hasRecord(lane, kR1), !c.newEpoch);
    EXPECT_EQ(Access::batchLegacyUntil(lane, "srv").has_value(), !c.newEpoch);
    EXPECT_EQ(Access::pagedLegacyUntil(lane, "srv").has_value(), !c.newEpoch);
    // Another server's answers are never touched.
    EXPECT_TRUE(Access::hasRecord(lane, Key{"other", "r1"}));
    EXPECT_EQ(Access::profileEpoch(lane, "other"), 0u);
  }
}

// Follows one polling task through three waits: 10 seconds, then 30 seconds checked at 29 and 30,
// then 30 seconds while paused. The pending timer count stands for the task itself, as an idle
// task holds exactly one timer.
TEST(ReservationLanePolling, OneTaskPerServerPollsAfterEachIntervalReadAfresh) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  clientprofile::Profile p = laneProfile();
  p.PollInterval = 10s;
  lane.UpdateProfile(p);
  // Advancing the clock can only fire a timer that is already pending, so the test first waits
  // until the task has armed its own.
  ASSERT_TRUE(laneEventually([&] { return rig.clock->PendingTimers() == 1; }));
  // Registering again starts no second task; a poll interval of zero means
  // 30 seconds, from the next wait on.
  p.PollInterval = 0s;
  lane.UpdateProfile(p);
  // A real pause, since the absence of a second task cannot be waited for; it gives a wrongly
  // started one time to arm its timer.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.clock->PendingTimers(), 1u);
  // No poll at start.
  EXPECT_EQ(rig.Refreshes(), 0u);

  // The wait already under way still ends after its 10 seconds, although the stored interval has
  // changed meanwhile.
  rig.clock->Advance(10s);
  ASSERT_TRUE(rig.WaitRefreshes(1));
  // The refresh's own time-out timer has gone once it returned; the poll
  // timer is armed again, now for 30 seconds.
  ASSERT_TRUE(laneEventually([&] { return rig.clock->PendingTimers() == 1; }));
  // One second short of the 30: the timer must still be pending and the count still 1. The single
  // second that follows completes the wait and brings the second refresh.
  rig.clock->Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.clock->PendingTimers(), 1u);
  EXPECT_EQ(rig.Refreshes(), 1u);
  rig.clock->Advance(1s);
  ASSERT_TRUE(rig.WaitRefreshes(2));

  // A poll of a paused server asks for nothing, but the task keeps going.
  lane.pauseRemoved("srv");
  ASSERT_TRUE(laneEventually([&] { return rig.clock->PendingTimers() == 1; }));
  rig.clock->Advance(30s);
  // The advance has used up the earlier timer, so a pending one now shows that the task went round
  // its loop again without asking the server.
  ASSERT_TRUE(laneEventually([&] { return rig.clock->PendingTimers() == 1; }));
  EXPECT_EQ(rig.Refreshes(), 2u);
  // Resume needs no new registration of the profile: the task outlived the pause, and its next
  // wait leads to the third refresh.
  EXPECT_TRUE(lane.Resume("srv"));
  rig.clock->Advance(30s);
  EXPECT_TRUE(rig.WaitRefreshes(3));
}

// The first view of a server counts as changed. Records are planted beforehand so that this one
// update has to deal with repositories it lists, one it does not list and one of another server.
TEST(ReservationLaneView, AChangedViewInvalidatesDropsRemovedRepositoriesAndSchedules) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  Access::setRecord(lane, kR1, laneRecord("r1"));
  Access::setRecord(lane, kR2, laneRecord("r2"));
  cachedReservationResult gone = laneRecord("gone");
  // Marked offline to show that a failed record is dropped just like a good one once its
  // repository leaves the view.
  gone.offline = true;
  Access::setRecord(lane, Key{"srv", "gone"}, gone);
  Access::setRecord(lane, Key{"other", "gone"}, laneRecord("gone"));

  lane.UpdateView("srv", laneView({laneViewRepo("r1"), laneViewRepo("r2", "disabled")}));

  for (const Key& k : {kR1, kR2}) {
    cachedReservationResult r = Access::record(lane, k);
    EXPECT_TRUE(r.invalidated) << k.String();
    EXPECT_TRUE(r.present) << k.String();
    // Invalidation keeps the old answer present but also raises the mutation epoch.
    EXPECT_GT(Access::mutationEpoch(lane, k), 0u) << k.String();
  }
  // Whatever its state, a repository the view no longer names loses its
  // answer; another server's repository of the same name keeps it.
  EXPECT_FALSE(Access::hasRecord(lane, Key{"srv", "gone"}));
  EXPECT_TRUE(Access::hasRecord(lane, Key{"other", "gone"}));
  EXPECT_FALSE(Access::record(lane, Key{"other", "gone"}).invalidated);
  // Two repositories were invalidated, yet one refresh runs: scheduling is done per server and not
  // per repository.
  EXPECT_EQ(rig.SettledRefreshes(), std::vector<std::string>{"srv"});
}

// Separates two effects of a view update. Storing the view and wiring repositories to the contract
// server happen even for an equal view; invalidating and scheduling happen only for a changed one.
TEST(ReservationLaneView, AViewThatDiffersOnlyInItsGenerationTimeIsStoredAndWiredButChangesNothing) {
  tavrel::testing::TempDir tmp;
  ipcserver::Server ipc(tmp / "d.sock");
  reservationLaneRig rig(&ipc);
  auto& lane = *rig.lane;
  clientview::View first = laneView({laneViewRepo("r1")});
  lane.UpdateView("srv", first);
  ASSERT_EQ(rig.SettledRefreshes().size(), 1u);

  Access::setRecord(lane, kR1, laneRecord("r1", {laneRow("a.txt", "t1")}));
  // Read after the first view and the planted record, so the later comparison covers the second
  // view alone.
  const uint64_t epoch = Access::mutationEpoch(lane, kR1);
  // The contract server learns of the repository only after the first view:
  // the next view wires it.
  auto state = ipc.RegisterRepoAccess("r1", "svn+ssh://127.0.0.1/r1", "", "srv", "rw");
  ASSERT_NE(state, nullptr);
  // Until the lane is wired to it, the registered repository can only answer that its reservations
  // are unknown.
  EXPECT_TRUE(state->ListReservations(rig.ctx())->Unknown);

  clientview::View again = first;
  again.GeneratedAt->time += 1h;
  lane.UpdateView("srv", again);

  EXPECT_FALSE(Access::record(lane, kR1).invalidated);
  EXPECT_EQ(Access::mutationEpoch(lane, kR1), epoch);
  EXPECT_EQ(rig.SettledRefreshes().size(), 1u);
  ASSERT_TRUE(Access::view(lane, "srv").has_value());
  EXPECT_EQ(Access::view(lane, "srv")->GeneratedAt->time, again.GeneratedAt->time);
  // The same call now reaches the lane's cached record and returns its row t1, which shows that
  // the second view did the wiring.
  auto listed = state->ListReservations(rig.ctx());
  ASSERT_THAT(listed, IsOk());
  EXPECT_FALSE(listed->Unknown);
  ASSERT_EQ(listed->Reservations.size(), 1u);
  EXPECT_EQ(listed->Reservations[0].Token, "t1");
}

// Uses one view three times. It counts as changed at first, again after the SSH port moves the
// profile epoch, and no longer once it has been taken in under that epoch.
TEST(ReservationLaneView, AfterATransportChangeEvenAnEqualViewCountsAsChanged) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  const clientview::View view = laneView({laneViewRepo("r1")});
  lane.UpdateProfile(laneProfile());
  lane.UpdateView("srv", view);
  ASSERT_TRUE(rig.WaitRefreshes(1));

  clientprofile::Profile moved = laneProfile();
  moved.SSHPort = 2223;
  lane.UpdateProfile(moved);
  // Planted after the profile change, which would have dropped it. Its invalidation below can
  // therefore only come from the view update.
  Access::setRecord(lane, kR1, laneRecord("r1"));
  lane.UpdateView("srv", view);
  EXPECT_TRUE(Access::record(lane, kR1).invalidated);
  EXPECT_TRUE(rig.WaitRefreshes(2));

  // Under the new epoch the same view again is no change.
  Access::setRecord(lane, kR1, laneRecord("r1"));
  // Same view and same epoch as the call before, so the freshly planted record has to stay valid.
  lane.UpdateView("srv", view);
  EXPECT_FALSE(Access::record(lane, kR1).invalidated);
}

// Counts refreshes to tell the requests apart: a poll is satisfied by a refresh already running,
// while a schedule wants one that starts after it. Only schedule and an explicit request touch the
// cached records.
TEST(ReservationLaneRefresh, ScheduleInvalidatesPollDoesNotAndAPausedServerIsNotAsked) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  Access::setRecord(lane, kR1, laneRecord("r1"));
  Access::setRecord(lane, Key{"other", "r1"}, laneRecord("r1"));

  lane.Poll("srv");
  EXPECT_EQ(rig.SettledRefreshes().size(), 1u);
  EXPECT_FALSE(Access::record(lane, kR1).invalidated);

  // A running refresh is enough for a poll; a schedule orders one more.
  rig.Hold(true);
  lane.Poll("srv");
  // The second refresh must be running and held before the next two calls, as the test is about
  // requests that arrive in the middle of one.
  ASSERT_TRUE(rig.WaitRefreshes(2));
  lane.Poll("srv");
  lane.Schedule("srv");
  EXPECT_TRUE(Access::record(lane, kR1).invalidated);
  EXPECT_FALSE(Access::record(lane, Key{"other", "r1"}).invalidated);
  rig.Hold(false);
  // Three in all: the first poll, the held poll and the one ordered by the schedule. The poll made
  // during the held refresh adds none.
  EXPECT_EQ(rig.SettledRefreshes().size(), 3u);

  // Paused: asking to invalidate still invalidates, but nothing runs.
  Access::setRecord(lane, kR1, laneRecord("r1"));
  lane.pauseRemoved("srv");
  // Taken after the pause, so the step of exactly one below belongs to requestRefresh and not to
  // the pause or the poll.
  const uint64_t epoch = Access::mutationEpoch(lane, kR1);
  lane.Poll("srv");
  EXPECT_FALSE(Access::record(lane, kR1).invalidated);
  // The flag asks for invalidation, which happens even though the pause keeps the refresh from
  // running; the count stays at 3.
  lane.requestRefresh("srv", true);
  EXPECT_TRUE(Access::record(lane, kR1).invalidated);
  EXPECT_EQ(Access::mutationEpoch(lane, kR1), epoch + 1);
  EXPECT_EQ(rig.SettledRefreshes().size(), 3u);
}

// A started contract server and one subscriber of its events.
class ReservationLaneEvents : public ::testing::Test {
 protected:
  // The order is needed: the subscriber connects to a running server, and the rig comes last so
  // that events it causes have a listener.
  void SetUp() override {
    ASSERT_THAT(ipc_.Start(ctx_), IsOk());
    auto s = ipcclient::Client{.socket_path = tmp_ / "d.sock", .timeout = 5s, .client_id = "t"}.Subscribe(ctx_);
    ASSERT_THAT(s, IsOk());
    sub_.emplace(std::move(*s));
    rig_.emplace(&ipc_);
  }
  // Goes backwards through the set-up. The rig was given a pointer to the server, so it is taken
  // down before the server stops.
  void TearDown() override {
    rig_.reset();
    sub_.reset();
    ipc_.Stop();
  }

  // The types of the events emitted since the last call.
  std::vector<std::string> Events() {
    // The marker is sent after whatever the test has caused so far. Reading up to it separates
    // earlier events from later ones without waiting for silence, and proves an empty list as
    // well. Tests also call this just to discard the events of their preparation.
    ipc_.NewRepoEvent("", "test.marker");
    std::vector<std::string> out;
    for (;;) {
      auto ev = sub_->Next();
      if (!ev) {
        // A failed read is reported as a test failure and ends the loop; otherwise it would go on
        // waiting for a marker that cannot arrive.
        ADD_FAILURE() << ev.error().Message();
        return out;
      }
      if (ev->type == "test.marker") return out;
      out.push_back(ev->type);
    }
  }

  ReservationProjectionCoordinator& lane() { return *rig_->lane; }

  tavrel::testing::TempDir tmp_;
  base::Context ctx_ = base::Context::Background();
  // Declared after tmp_, because its initializer uses that folder and members are built in
  // declaration order.
  ipcserver::Server ipc_{tmp_ / "d.sock"};
  // Optional because it can only be created once the server has been started, which SetUp does.
  std::optional<ipcclient::Subscription> sub_;
  std::optional<reservationLaneRig> rig_;
  tavrel::testing::LogToFile log_{tmp_ / "log"};
};

// Counts matches from each next character, so overlapping ones count too: "aa" occurs twice in
// "aaa". The part should not be empty, since an empty one matches at each position and once more
// at the end.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Walks a server through an ordinary failure, a detachment, the same detachment again, forgetting
// it and resuming. Pause, detached flag, hook, warning and event are checked apart because they do
// not change together.
TEST_F(ReservationLaneEvents, ADetachedClientPausesTheServerAndIsToldOncePerDetachment) {
  std::vector<bool> told;
  lane().onDetached = [&](const std::string& server_id, bool detached) {
    EXPECT_EQ(server_id, "srv");
    told.push_back(detached);
  };
  const clientview::View view = laneView({laneViewRepo("r1"), laneViewRepo("r2")});
  // detectDetached is given no view, so this stored one is what tells it about r2, which has no
  // record yet.
  lane().UpdateView("srv", view);
  cachedReservationResult offline = laneRecord("r1");
  offline.offline = true;
  offline.offlineCause = base::Error::New("ssh: connection refused");
  // Planted after the view update and marked offline, so that the detachment can be seen to
  // replace the offline flag while the answer stays.
  Access::setRecord(lane(), kR1, offline);
  Events();

  // Another failure of the view sync is no detachment.
  lane().detectDetached("srv", base::Error::New("ssh: connection refused"));
  EXPECT_FALSE(lane().Paused("srv"));
  EXPECT_TRUE(Events().empty());

  lane().detectDetached("srv", base::Error::New(kDetachedText));
  EXPECT_TRUE(lane().Paused("srv"));
  EXPECT_TRUE(Access::detached(lane(), "srv"));
  cachedReservationResult r1 = Access::record(lane(), kR1);
  EXPECT_TRUE(r1.detached);
  EXPECT_FALSE(r1.offline);
  EXPECT_TRUE(r1.present);
  // A repository without an answer gets a record that says only that.
  cachedReservationResult r2 = Access::record(lane(), kR2);
  EXPECT_TRUE(r2.detached);
  EXPECT_FALSE(r2.present);
  // One event for the server, although two records were changed.
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});

  // The same detachment again: the event, but no second warning or hook.
  Access::pauseDetached(lane(), "srv", view, base::Error::New(kDetachedText));
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(told, std::vector<bool>{true});
  // The Polish text says that this client was detached from the server, has no rights here any
  // more, and that polling is stopped until it is activated again, with the cause in brackets. The
  // match includes the server prefix and the line end.
  const std::string warning =
      "reservation-projection:srv:  ten klient został odłączony od serwera i nie ma tu już uprawnień; odpytywanie "
      "zatrzymano do czasu ponownej aktywacji (" +
      kDetachedText + ")\n";
  EXPECT_EQ(occurrences(log_.Text(), warning), 1u) << log_.Text();

  // Forgetting the detachment clears the flags but not the pause; only
  // Resume does, once.
  Access::forgetDetached(lane(), "srv");
  EXPECT_FALSE(Access::detached(lane(), "srv"));
  EXPECT_FALSE(Access::record(lane(), kR1).detached);
  EXPECT_TRUE(lane().Paused("srv"));
  EXPECT_TRUE(lane().Resume("srv"));
  EXPECT_FALSE(lane().Paused("srv"));
  // The result tells whether a pause was really ended, so a second call and an unknown server both
  // give false.
  EXPECT_FALSE(lane().Resume("srv"));
  EXPECT_FALSE(lane().Resume("never-seen"));
  EXPECT_TRUE(Events().empty());
}

// A removal sets the pause and the server's detached flag and emits an event, but unlike a
// detachment it marks no record, calls no hook and logs nothing.
TEST_F(ReservationLaneEvents, ARemovedServerIsPausedWithoutHookWarningOrChangedRecords) {
  int hooks = 0;
  lane().onDetached = [&](const std::string&, bool) { ++hooks; };
  Access::setRecord(lane(), kR1, laneRecord("r1"));
  Events();
  lane().pauseRemoved("srv");
  // An empty server id is ignored: it becomes no paused server and adds no second event below.
  lane().pauseRemoved("");
  EXPECT_TRUE(lane().Paused("srv"));
  EXPECT_FALSE(lane().Paused(""));
  EXPECT_TRUE(Access::detached(lane(), "srv"));
  EXPECT_FALSE(Access::record(lane(), kR1).detached);
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(log_.Text().find("reservation-projection:"), std::string::npos) << log_.Text();
}

// Being offline adds a flag and a cause to what is cached. r1 keeps its row, while r2, known only
// from the view passed in, gets a record with the flag but no answer.
TEST_F(ReservationLaneEvents, AnOfflineServerKeepsItsAnswersMarkedOffline) {
  Access::setRecord(lane(), kR1, laneRecord("r1", {laneRow("a.txt", "t1")}));
  Events();
  lane().markServerOffline("srv", laneView({laneViewRepo("r1"), laneViewRepo("r2")}),
                           base::Error::New("no identity file"));
  cachedReservationResult r1 = Access::record(lane(), kR1);
  EXPECT_TRUE(r1.offline);
  ASSERT_TRUE(r1.offlineCause.has_value());
  EXPECT_EQ(r1.offlineCause->Message(), "no identity file");
  EXPECT_TRUE(r1.present);
  EXPECT_EQ(r1.result.Reservations->size(), 1u);
  EXPECT_TRUE(Access::record(lane(), kR2).offline);
  EXPECT_FALSE(Access::record(lane(), kR2).present);
  // Again a single event and, below, a single log line for the server, not one per repository.
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(occurrences(log_.Text(), "reservation-projection:srv:  state lane unavailable: no identity file\n"), 1u)
      << log_.Text();
}

// Each case combines the state of r1 in the view with an optional cached record and compares the
// whole snapshot. The view state matters only without a cached answer: a disabled repository never
// read is not active, but one with an answer still returns its rows.
TEST(ReservationLaneSnapshot, TheFlagsSayHowFarTheCachedAnswerCanBeTrusted) {
  struct Case {
    const char* name;
    std::string viewState;  // "" when the view does not list r1
    // Without a value no record is planted, which is different from a planted record that holds no
    // answer.
    std::optional<cachedReservationResult> record;
    ipcserver::ReservationSnapshot want;
  };
  // Starts from a complete record with one row and applies one change, so the expected flag
  // follows from that change alone.
  auto with = [](std::function<void(cachedReservationResult&)> f) {
    cachedReservationResult r = laneRecord("r1", {laneRow("a.txt", "t1")});
    f(r);
    return r;
  };
  // Takes the expected flags and adds the content of the cached answer. The values must agree with
  // what laneRecord and laneRow produce, because the comparison covers the whole snapshot.
  auto rows = [](ipcserver::ReservationSnapshot s) {
    s.Reservations = {contract::v1::Reservation{
        .RepoID = "r1", .Path = "a.txt", .Token = "t1", .OwnerID = "alice", .CreatedAt = "2026-03-01T09:00:00Z"}};
    s.AsOf = base::WallTime(std::chrono::seconds(1'772'320'000));
    s.Generation = "g-41";
    return s;
  };
  // No answer is present in these two records. Detached is still reported without one, whereas
  // offline without an answer comes out as unknown.
  cachedReservationResult detachedEmpty;
  detachedEmpty.detached = true;
  cachedReservationResult offlineEmpty;
  offlineEmpty.offline = true;
  const std::vector<Case> cases = {
      {"never read, active", "active", std::nullopt, {.Unknown = true}},
      {"never read, disabled", "disabled", std::nullopt, {.NotActive = true}},
      {"never read, not in the view", "", std::nullopt, {.Unknown = true}},
      {"never read, failed", "active", offlineEmpty, {.Unknown = true}},
      {"never read, detached", "active", detachedEmpty, {.Detached = true}},
      {"read", "active", laneRecord("r1", {laneRow("a.txt", "t1")}), rows({})},
      {"read, then the view disabled it", "disabled", laneRecord("r1", {laneRow("a.txt", "t1")}), rows({})},
      {"read, then detached", "active", with([](auto& r) { r.detached = true; }), rows({.Detached = true})},
      {"read, then failed", "active", with([](auto& r) { r.offline = true; }), rows({.Offline = true})},
      {"invalidated", "active", with([](auto& r) { r.invalidated = true; }), rows({.Stale = true})},
      {"stale at the server", "active", with([](auto& r) { r.result.Stale = true; }), rows({.Stale = true})},
      {"unknown at the server",
       "active",
       with([](auto& r) {
         // Replacing the result also removes the rows, so the expected snapshot carries flags
         // only.
         r.result = resv1::Result{};
         r.result.Unknown = true;
       }),
       {.Unknown = true}},
      {"unknown at the server, detached",
       "active",
       with([](auto& r) {
         r.result = resv1::Result{};
         r.result.Unknown = true;
         // With both conditions set, detached wins and the snapshot does not say unknown.
         r.detached = true;
       }),
       {.Detached = true}},
  };
  for (const Case& c : cases) {
    reservationLaneRig rig;
    auto& lane = *rig.lane;
    // r2 is listed in each case, so leaving r1 out still gives a view with content and not an
    // empty one.
    std::vector<clientview::Repository> repos = {laneViewRepo("r2")};
    if (!c.viewState.empty()) repos.push_back(laneViewRepo("r1", c.viewState));
    lane.UpdateView("srv", laneView(repos));
    // Planted after the view update, which would otherwise have invalidated or dropped it and
    // changed the flags under test.
    if (c.record) Access::setRecord(lane, kR1, *c.record);
    auto got = lane.snapshot(rig.ctx(), kR1);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The registered state lives longer than the rig here. Its list function must work while the
// coordinator exists and fall back to an unknown answer afterwards.
TEST(ReservationLaneSnapshot, TheListFunctionNeitherKeepsTheCoordinatorAliveNorOutlivesIt) {
  tavrel::testing::TempDir tmp;
  ipcserver::Server ipc(tmp / "d.sock");
  auto state = ipc.RegisterRepoAccess("r1", "svn+ssh://127.0.0.1/r1", "", "srv", "rw");
  auto rig = std::make_unique<reservationLaneRig>(&ipc);
  rig->lane->UpdateView("srv", laneView({laneViewRepo("r1")}));
  Access::setRecord(*rig->lane, kR1, laneRecord("r1", {laneRow("a.txt", "t1")}));
  auto listed = state->ListReservations(rig->ctx());
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->Reservations.size(), 1u);

  // A weak pointer watches the coordinator without prolonging its life. If the list function held
  // a strong one, it would not expire on the reset below.
  std::weak_ptr<ReservationProjectionCoordinator> weak = rig->lane;
  rig.reset();
  EXPECT_TRUE(weak.expired());
  // Uses a context of its own, since the rig that supplied the earlier one is gone.
  listed = state->ListReservations(base::Context::Background());
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(*listed, ipcserver::ReservationSnapshot{.Unknown = true});
}

// This installation's passports as the manager lists them.
class listedPassports : public PassportManager {
 public:
  // The list is fixed at construction; Snapshot hands out a copy of it, and that is the one call
  // with real content.
  explicit listedPassports(std::vector<PassportView> p) : passports_(std::move(p)) {}
  void Run(const base::Context&) override {}
  base::Status ReleaseAll(const base::Context&) override { return base::Ok(); }
  // Operations that would take, give back or publish under passports return an error, so reaching
  // one does not look like success.
  base::Result<std::string> Acquire(const base::Context&, const std::vector<std::string>&,
                                    const std::string&) override {
    return base::Fail("not here");
  }
  base::Result<std::string> Release(const base::Context&, const std::vector<std::string>&) override {
    return base::Fail("not here");
  }
  base::Status AcquireOwned(const base::Context&, const std::vector<std::string>&, const std::string&) override {
    return base::Fail("not here");
  }
  base::Result<std::function<void()>> BeginPublish(const base::Context&, const std::vector<std::string>&) override {
    return base::Fail("not here");
  }
  base::Status AutoUnlockOwned(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("not here");
  }
  void Touch(const std::string&) override {}
  void MarkPublished(const std::vector<std::string>&) override {}
  void ForgetRemoved(const std::vector<std::string>&) override {}
  std::vector<PassportView> Snapshot() override { return passports_; }

 private:
  std::vector<PassportView> passports_;
};

// A lock comment in passport form: the known prefix followed by JSON. Rows that carry it are
// treated as passport locks, and rows without it as plain ones. Several rows share this text, so
// the token has to tell their locks apart.
const std::string kPassportLock =
    std::string(passport::kCommentPrefix) +
    R"({"passport_id":"5f0c6f5e-6a9a-4a35-9d8e-3c1e2b4a7d10","instance_uid":"this-instance",)"
    R"("issued_at":"2026-03-01T10:00:00Z","expires_at":"2026-03-01T10:15:00Z","hard_expires_at":"2026-03-02T10:00:00Z"})";

// A real working copy with three files, one of them edited, and the rows a
// server could list for it.
class ReservationOverlay : public ::testing::Test {
 protected:
  // The files are committed before the checkout so that the copy contains them. b.txt is rewritten
  // afterwards, which makes it the one file with a local change in each test of this fixture.
  void SetUp() override {
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_.emplace(std::move(*r));
    ASSERT_THAT(repo_->Commit({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"docs/c.txt", "c\n"}}, "initial"), IsOk());
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    fs::create_directories(fs::path(wc_) / ".tavrel");
    tavrel::testing::WriteFile(fs::path(wc_) / "b.txt", "edited\n");
    client::Options o;
    o.NativeSVNPath = laneHelperPath();
    o.Timeout = 60s;
    cli_ = client::New(o);
  }

  // An empty wc stands for the fixture's own copy. A null passport manager is a case of its own
  // and not the same as a manager with an empty list.
  base::Result<std::vector<contract::v1::Reservation>> Overlay(const std::vector<resv1::Reservation>& rows,
                                                               std::shared_ptr<PassportManager> passports,
                                                               const std::string& wc = "") {
    reservationLocalOverlay o{.svn = cli_, .wc = wc.empty() ? wc_ : wc, .passports = std::move(passports)};
    return overlayReservationRows(ctx_, "r1", rows, o, true);
  }

  base::Context ctx_ = base::Context::Background();
  std::optional<svntest::Repo> repo_;
  std::string wc_;
  std::shared_ptr<client::Client> cli_;
};

// Path plus the three facts the overlay works out locally. Comparing these alone keeps the tables
// short, and the output operator makes a failed comparison readable.
struct overlayFlags {
  std::string path;
  bool canRelease;
  bool localChanges;
  bool activePassport;
  friend bool operator==(const overlayFlags&, const overlayFlags&) = default;
  friend std::ostream& operator<<(std::ostream& os, const overlayFlags& f) {
    return os << f.path << " release=" << f.canRelease << " changes=" << f.localChanges
              << " passport=" << f.activePassport;
  }
};

// Keeps the order of the rows, so comparing the result also checks that the overlay does not
// reorder them.
std::vector<overlayFlags> flagsOf(const std::vector<contract::v1::Reservation>& rows) {
  std::vector<overlayFlags> out;
  for (const auto& r : rows) out.push_back({r.Path, r.CanRelease, r.LocalChanges, r.ActivePassport});
  return out;
}

// A passport lock is releasable here only if a local passport has the same path and token and is
// active. The paths are spelled untidily on both sides on purpose: "./docs//c.txt" and
// "/docs/./c.txt" must meet as docs/c.txt.
TEST_F(ReservationOverlay, LocalPassportsAndChangesAreLaidOverTheServerRows) {
  const std::vector<resv1::Reservation> rows = {
      laneRow("a.txt", "t-a"),                         // a plain lock
      laneRow("./docs//c.txt", "t-c", kPassportLock),  // this installation's active passport
      laneRow("docs/../b.txt", "t-b", kPassportLock),  // a passport lock whose local passport has another token
      laneRow("docs/../a.txt", "t-x", kPassportLock),  // a passport lock with no local passport
  };
  // Only the first passport fits its row. The second has token t-old where the row has t-b, and
  // the third has the right token t-x but is in state releasing.
  auto passports = std::make_shared<listedPassports>(std::vector<PassportView>{
      {.Path = wc_ + "/docs/./c.txt", .FencingToken = "t-c", .State = "active"},
      {.Path = wc_ + "/b.txt", .FencingToken = "t-old", .State = "active"},
      {.Path = wc_ + "/a.txt", .FencingToken = "t-x", .State = "releasing"},
  });
  // A change of properties alone is a local change too.
  ASSERT_THAT(repo_->SvnOk({"propset", "x:note", "1", wc_ + "/docs/c.txt"}), IsOk());
  auto got = Overlay(rows, passports);
  ASSERT_THAT(got, IsOk());
  // The plain lock t-a is releasable without any passport. docs/c.txt is changed by the propset
  // and b.txt by the fixture's edit, while neither a.txt row shows a change.
  EXPECT_EQ(flagsOf(*got), (std::vector<overlayFlags>{{"a.txt", true, false, false},
                                                      {"docs/c.txt", true, true, true},
                                                      {"b.txt", false, true, false},
                                                      {"a.txt", false, false, false}}));
  const contract::v1::Reservation& first = got->at(0);
  EXPECT_EQ(first.RepoID, "r1");
  EXPECT_EQ(first.WorkingCopy, wc_);
  EXPECT_EQ(first.Token, "t-a");
  EXPECT_EQ(first.OwnerID, "alice");
  EXPECT_EQ(first.CreatedAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(first.OwnerLabel, "");

  // A copy bound without passports (read-only) may release every lock.
  got = Overlay(rows, nullptr);
  ASSERT_THAT(got, IsOk());
  // Changes are still found as before, but no passport can be active, and the two rows refused
  // above become releasable.
  EXPECT_EQ(flagsOf(*got), (std::vector<overlayFlags>{{"a.txt", true, false, false},
                                                      {"docs/c.txt", true, true, false},
                                                      {"b.txt", true, true, false},
                                                      {"a.txt", true, false, false}}));
}

TEST_F(ReservationOverlay, AFailedStatusReportsChangesEverywhereAndServerPathsStayInTheCopy) {
  const std::vector<resv1::Reservation> rows = {laneRow("a.txt", "t-a"), laneRow("b.txt", "t-b")};
  // A folder that is no working copy: the status query fails.
  tavrel::testing::TempDir elsewhere;
  // The failed query does not fail the overlay. Not knowing is reported as changed, so even a.txt,
  // which nobody edited, shows local changes.
  auto got = Overlay(rows, nullptr, elsewhere.path().string());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(flagsOf(*got), (std::vector<overlayFlags>{{"a.txt", true, true, false}, {"b.txt", true, true, false}}));

  // A row naming a place outside the working copy is not asked about, so
  // it cannot make the query fail for the others.
  got = Overlay({laneRow("../outside.txt", "t-o"), laneRow("b.txt", "t-b")}, nullptr);
  ASSERT_THAT(got, IsOk());
  // The false for the outside row is the proof that the query went through: had it failed, that
  // row would show changes too, as in the first half.
  EXPECT_EQ(flagsOf(*got),
            (std::vector<overlayFlags>{{"../outside.txt", true, false, false}, {"b.txt", true, true, false}}));
}

// Reads the same cached row three times through the coordinator: unbound, bound to the working
// copy and unbound again. The record stays untouched, so the differences come from the binding
// alone.
TEST_F(ReservationOverlay, AnAttachedRepositoryAnswersWithItsWorkingCopyUntilItIsDetached) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  lane.UpdateView("srv", laneView({laneViewRepo("r1")}));
  Access::setRecord(lane, kR1, laneRecord("r1", {laneRow("b.txt", "t-b", kPassportLock)}));
  // An absent client or an empty path binds nothing.
  lane.AttachLocal(kR1, nullptr, wc_, nullptr);
  lane.AttachLocal(kR1, cli_, "", nullptr);
  auto got = lane.snapshot(ctx_, kR1);
  ASSERT_THAT(got, IsOk());
  // An empty working copy in the row shows that neither incomplete call above left a binding
  // behind.
  EXPECT_EQ(got->Reservations.at(0).WorkingCopy, "");

  // The manager is present but lists no passport, so the passport lock on b.txt is not releasable.
  // With a null manager it would be, as the earlier overlay test shows.
  lane.AttachLocal(kR1, cli_, wc_, std::make_shared<listedPassports>(std::vector<PassportView>{}));
  got = lane.snapshot(ctx_, kR1);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Reservations.at(0).WorkingCopy, wc_);
  EXPECT_EQ(flagsOf(got->Reservations), (std::vector<overlayFlags>{{"b.txt", false, true, false}}));

  // Not running here: not releasable here, no local changes known.
  lane.DetachLocal(kR1);
  got = lane.snapshot(ctx_, kR1);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Reservations.at(0).WorkingCopy, "");
  // The edit to b.txt is still on disk, but without a binding no status is asked, so its change
  // flag falls from true to false.
  EXPECT_EQ(flagsOf(got->Reservations), (std::vector<overlayFlags>{{"b.txt", false, false, false}}));
}

}  // namespace lane_projection_test
}  // namespace
}  // namespace tavrel::statelane::detail
