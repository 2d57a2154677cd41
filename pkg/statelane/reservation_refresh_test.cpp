// The refresh of one server against a scripted server: what it reads, what
// it writes under which epochs, the storage latches, server-side deletions,
// the legacy windows and its log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane::detail {
namespace {

using A = ReservationProjectionTestAccess;
using lanetest::kServer;
using lanetest::RepoN;
using ::testing::HasSubstr;
using ::testing::Not;
using ::tavrel::testing::IsOk;

// A read or a server-state answer that fails with this text counts as detachment: the refresh
// pauses the server and calls onDetached with true. Other failures, such as "exit status 1", do
// not pause it, so the tests use this wording where a pause is expected.
const base::Error kDetached =
    base::Error::New("reservation worker failed: proof does not match one live staged or active client");

// Drives refresh() by hand against a scripted server. The view holds four repositories, of which 4
// is disabled, so a plain run reads 1 to 3. Tests steer a run by changing server_ (results,
// errors, hooks) or by replacing fetcher_ before they call Refresh().
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talk::SetLevel(talk::Level::kInfo);
    coord_ = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    profile_ = lanetest::Profile(tmp_.path());
    view_ = lanetest::View(4, {{4, "disabled"}});
    server_ = std::make_shared<lanetest::scriptedServer>(view_, lanetest::Results(3));
    fetcher_ = server_;
    // The factory looks at fetcher_ when it is called, not when it is installed, so a test can
    // assign another reader after SetUp and the next client built is that one.
    coord_->newClient = [this](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
      ++clients_;
      return fetcher_;
    };
    // Calls are kept as "server:1" for detached and "server:0" for attached, so one vector
    // comparison checks the server, the value, the order and the number of calls.
    coord_->onDetached = [this](const std::string& s, bool d) { detachCalls_.push_back(s + (d ? ":1" : ":0")); };
    A::setProfile(*coord_, profile_);
    A::setView(*coord_, kServer, view_);
  }
  void TearDown() override { coord_->Close(); }

  reposupervisor::Key Key(int n) const { return {kServer, RepoN(n)}; }
  // An attached lifecycle record of repository n.
  void Attached(localrepo::Store& store, const std::string& server, int n) {
    // The OperationID that BeginAttach returns ties the three steps together and must be passed to
    // the later two. A failed ASSERT here returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto begun = store.BeginAttach(server, RepoN(n), (tmp_ / server / RepoN(n)).string(), false);
    ASSERT_THAT(begun, IsOk());
    ASSERT_THAT(store.ApproveAttach(begun->OperationID, server, RepoN(n), "svn+ssh://host/" + RepoN(n), "rw"), IsOk());
    ASSERT_THAT(store.MarkAttached(begun->OperationID, RepoN(n)), IsOk());
  }
  void Refresh() { coord_->refresh(ctx_, kServer); }

  ::tavrel::testing::TempDir tmp_;
  // Time stands still until a test advances this clock, which allows exact comparisons of
  // receivedAt and of the window ends. It must be declared before ctx_, whose initialiser uses it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<ReservationProjectionCoordinator> coord_;
  clientprofile::Profile profile_;
  clientview::View view_;
  std::shared_ptr<lanetest::scriptedServer> server_;
  // Either server_ itself, which answers batches, or a singleReader around it. Tests that need an
  // error or a hook for one repository take the latter, because singleErrors and onSingle act on
  // single reads.
  std::shared_ptr<ReservationFetcher> fetcher_;
  int clients_ = 0;
  std::vector<std::string> detachCalls_;
};

// The run must give up before it builds a client, polls or creates a record. A lane needs both a
// profile and a view, and must not be paused.
TEST_F(RefreshTest, NothingIsReadWithoutProfileOrViewOrWhilePaused) {
  struct Case {
    std::string name;
    std::function<void(ReservationProjectionCoordinator&)> setup;
  };
  const std::vector<Case> cases = {
      {"paused", [](ReservationProjectionCoordinator& c) { A::setPaused(c, kServer, true); }},
      {"no view", [this](ReservationProjectionCoordinator& c) { A::setProfile(c, profile_); }},
      {"no profile", [this](ReservationProjectionCoordinator& c) { A::setView(c, kServer, view_); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new lane per case, because the fixture's lane already has both profile and view and could
    // not show either one missing.
    auto c = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    int made = 0;
    c->newClient = [&](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
      ++made;
      return fetcher_;
    };
    bool polled = false;
    c->onStatePoll = [&](const std::string&, const clientview::View&) { polled = true; };
    // The paused lane gets everything it needs first, so that the pause is the sole reason for
    // reading nothing. The other two cases get just the half that their setup installs.
    if (tc.name == "paused") {
      A::setProfile(*c, profile_);
      A::setView(*c, kServer, view_);
    }
    tc.setup(*c);
    c->refresh(ctx_, kServer);
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(polled);
    // Asks for the record itself and not for its present flag: an offline or empty record would be
    // wrong here too.
    EXPECT_FALSE(A::hasRecord(*c, Key(1)));
    c->Close();
  }
}

TEST_F(RefreshTest, ABatchedRefreshWritesEveryActiveRepositoryAndReportsIt) {
  // The time is set on the second of three results, and onServerViewProduced is expected once for
  // the whole run with just this time, not once per repository.
  server_->results[RepoN(2)].ViewGeneratedAt = lanetest::When("2026-03-01T09:30:00Z");
  // Starts as detached so that the successful run has something to clear: it must report
  // "srv-home:0" and reset the flag.
  A::setDetached(*coord_, kServer, true);
  std::vector<std::string> names;
  coord_->onServerDisplayName = [&](const std::string& s, const std::string& n) { names.push_back(s + "=" + n); };
  std::vector<int64_t> produced;
  coord_->onServerViewProduced = [&](const std::string&, int64_t g, base::WallTime t) {
    produced.push_back(g);
    EXPECT_EQ(base::FormatRFC3339(t), "2026-03-01T09:30:00Z");
  };
  int polls = 0;
  coord_->onStatePoll = [&](const std::string&, const clientview::View& v) {
    ++polls;
    EXPECT_EQ(v.Generation, view_.Generation);
  };
  tavrel::testing::LogToFile log(tmp_ / "log");
  // Taken before the run, yet equal to receivedAt afterwards, because the fake clock does not move
  // during it.
  const base::WallTime at = clock_->WallNow();
  Refresh();

  EXPECT_EQ(polls, 1);
  // One paged request covers repositories 1 to 3. The empty list of single reads shows that no
  // fallback was taken.
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 1);
  EXPECT_TRUE(server_->singles().empty());
  for (int i = 1; i <= 3; ++i) {
    const cachedReservationResult r = A::record(*coord_, Key(i));
    EXPECT_TRUE(r.present);
    EXPECT_FALSE(r.invalidated || r.offline || r.detached);
    EXPECT_EQ(r.receivedAt, at);
    EXPECT_EQ(r.result.RepoID, RepoN(i));
  }
  // The disabled repository gets no record at all and appears just in the count: 3 ok and 1 not
  // active make up the four of the view.
  EXPECT_FALSE(A::hasRecord(*coord_, Key(4)));
  EXPECT_EQ(names, std::vector<std::string>{"srv-home=Home server"});
  EXPECT_EQ(produced, std::vector<int64_t>{7});
  // The mirror is a file whose path derives from the profile's CachePath. The outer result tells
  // whether it could be loaded, the inner optional whether it holds this server.
  auto mirror = reservationclient::LoadServerState(reservationclient::ServerStatePath(profile_.CachePath), kServer);
  ASSERT_THAT(mirror, IsOk());
  ASSERT_TRUE(mirror->has_value());
  EXPECT_EQ((*mirror)->ServerDisplayName, "Home server");
  EXPECT_EQ(detachCalls_, std::vector<std::string>{"srv-home:0"});
  EXPECT_FALSE(A::detached(*coord_, kServer));
  EXPECT_THAT(log.Text(), HasSubstr("reservation-projection:srv-home"));
  EXPECT_THAT(log.Text(), HasSubstr("state refreshed: 3 ok, 1 not active"));
}

// With no active repository there is no answer to judge the client by, so the refresh neither
// reports attachment nor writes a summary line.
TEST_F(RefreshTest, AViewWithoutActiveRepositoriesReadsNothingAndSaysNothing) {
  view_ = lanetest::View(2, {{1, "disabled"}, {2, "initializing"}});
  A::setView(*coord_, kServer, view_);
  tavrel::testing::LogToFile log(tmp_ / "log");
  Refresh();
  EXPECT_EQ(server_->batchRequests().size(), 0u);
  EXPECT_TRUE(server_->singles().empty());
  EXPECT_TRUE(detachCalls_.empty());
  EXPECT_THAT(log.Text(), Not(HasSubstr("state refresh")));
}

// A failure adds the offline flag and its cause to the record but leaves the last good result and
// its time in place, so readers still have the older data.
TEST_F(RefreshTest, AFailedReadMarksTheRepositoryOfflineAndKeepsItsResult) {
  fetcher_ = std::make_shared<lanetest::singleReader>(server_);
  Refresh();
  const cachedReservationResult before = A::record(*coord_, Key(2));
  ASSERT_TRUE(before.present);
  server_->singleErrors.emplace(RepoN(2), base::Error::New("connect reservation worker: refused"));
  // Drops what the first, successful run may have reported, so the check at the end speaks for the
  // failing run alone.
  detachCalls_.clear();
  tavrel::testing::LogToFile log(tmp_ / "log");
  Refresh();
  const cachedReservationResult after = A::record(*coord_, Key(2));
  EXPECT_TRUE(after.present);
  EXPECT_TRUE(after.offline);
  ASSERT_TRUE(after.offlineCause.has_value());
  EXPECT_EQ(after.offlineCause->Message(), "connect reservation worker: refused");
  EXPECT_EQ(after.receivedAt, before.receivedAt);
  EXPECT_EQ(resv1::Encode(after.result), resv1::Encode(before.result));
  EXPECT_FALSE(A::record(*coord_, Key(3)).offline);
  // The counts add up to the view: repositories 1 and 3 ok, 2 failed, 4 not active.
  EXPECT_THAT(log.Text(), HasSubstr("state refresh: 2 ok, 1 failed, 1 not active; first failure repo " + RepoN(2) +
                                    ": connect reservation worker: refused"));
  // A refused connection says nothing about the client's standing, so it must not be reported as a
  // detachment or an attachment.
  EXPECT_TRUE(detachCalls_.empty());
}

// A result is written only if no local mutation of that repository began or ended while it was
// being read, since the answer may predate the mutation. The other repositories of the same run
// are not affected.
TEST_F(RefreshTest, ALocalMutationDuringTheReadDiscardsOnlyThatResult) {
  struct Case {
    std::string name;
    std::function<void()> during;
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"mutation epoch moved", [this] { A::invalidate(*coord_, Key(2)); }, [] {}},
      {"mutation in flight", [this] { A::setMutating(*coord_, Key(2), 1); },
       [this] { A::setMutating(*coord_, Key(2), 0); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Blank records, so that a result written in the previous case cannot pass for one written in
    // this case.
    A::setRecord(*coord_, Key(1), {});
    A::setRecord(*coord_, Key(2), {});
    fetcher_ = std::make_shared<lanetest::singleReader>(server_);
    // The hook runs inside the read of repository 2, that is, after the run has begun and before
    // its answer can be written.
    server_->onSingle = [&](const std::string& repo) {
      if (repo == RepoN(2)) tc.during();
    };
    Refresh();
    EXPECT_TRUE(A::record(*coord_, Key(1)).present);
    EXPECT_FALSE(A::record(*coord_, Key(2)).present);
    EXPECT_TRUE(A::record(*coord_, Key(3)).present);
    // Without this the second refresh would disturb its own read again and discard that result
    // too.
    server_->onSingle = nullptr;
    // A mutation in flight must end before a result is accepted. The moved epoch needs no undoing,
    // because the next refresh starts from the new value.
    tc.after();
    Refresh();
    EXPECT_TRUE(A::record(*coord_, Key(2)).present);
  }
}

// Repository 2's read changes the lane's profile or view under the run. What was written before
// the change stays; whether the rest is written depends on what changed.
TEST_F(RefreshTest, AProfileOrViewChangeDuringTheRunStopsTheWrites) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool later_written;
  };
  // The same generation with another GeneratedAt: still the same view to the refresh, so the run
  // goes on. Raising Generation, as below, ends the writes.
  clientview::View reissued = view_;
  reissued.GeneratedAt = lanetest::When("2026-03-01T09:45:00Z");
  clientview::View newer = view_;
  newer.Generation++;
  const std::vector<Case> cases = {
      {"transport identity changed", [this] { A::bumpProfileEpoch(*coord_, kServer); }, false},
      {"new view", [&] { A::setView(*coord_, kServer, newer); }, false},
      {"view re-issued", [&] { A::setView(*coord_, kServer, reissued); }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    // The new lane takes the place of coord_ because the change functions and Refresh() act on
    // coord_. A lane left from the previous case would already have records and a changed epoch or
    // view.
    coord_.swap(c);
    coord_->newClient = [this](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
      return std::shared_ptr<ReservationFetcher>(std::make_shared<lanetest::singleReader>(server_));
    };
    A::setProfile(*coord_, profile_);
    A::setView(*coord_, kServer, view_);
    server_->onSingle = [&](const std::string& repo) {
      if (repo == RepoN(2)) tc.change();
    };
    tavrel::testing::LogToFile log(tmp_ / "log");
    Refresh();
    server_->onSingle = nullptr;
    // Repository 1 is read before the hook fires, so its result stands in all three cases.
    EXPECT_TRUE(A::record(*coord_, Key(1)).present);
    EXPECT_EQ(A::record(*coord_, Key(2)).present, tc.later_written);
    EXPECT_EQ(A::record(*coord_, Key(3)).present, tc.later_written);
    // An abandoned run writes no summary; counts of a half-finished run would mislead.
    EXPECT_EQ(log.Text().find("state refresh") != std::string::npos, tc.later_written);
    coord_->Close();
  }
}

// A block sets the latch, and just a measured "available" answer with a validity within bounds
// lifts it. Doubtful answers leave the latch as it was, so publication stays held.
TEST_F(RefreshTest, TheStorageLatchFollowsOnlyObservationsStillValid) {
  // Reads the latch through the files beside the cached view and not from the lane's record, so it
  // checks what was really stored.
  const auto latched = [this] { return reservationclient::StorageBlocked(profile_.CachePath, kServer, RepoN(1)).Held; };
  const auto sw = [](std::string state, std::optional<std::string> measured, int64_t valid) {
    resv1::StorageWrite w{.State = std::move(state), .ValidForSeconds = valid};
    if (measured) w.MeasuredAt = lanetest::When(*measured);
    return std::optional(w);
  };
  // The cases mark both ends of the accepted validity: 1 s and 180 s lift the latch, 0 s and 181 s
  // do not. Without a measurement time even 30 s is not enough.
  struct Case {
    std::string name;
    std::optional<resv1::StorageWrite> write;
    bool latched_after;
  };
  // Each case starts from a latch set by a block.
  const std::vector<Case> cases = {
      {"no storage state", std::nullopt, true},
      {"available for 0 s", sw("available", "2026-03-01T10:00:00Z", 0), true},
      {"available for 181 s", sw("available", "2026-03-01T10:00:00Z", 181), true},
      {"available without measurement", sw("available", std::nullopt, 30), true},
      {"unknown", sw("unknown", std::nullopt, 0), true},
      {"available for 180 s", sw("available", "2026-03-01T10:00:00Z", 180), false},
      {"available for 1 s", sw("available", "2026-03-01T10:00:00Z", 1), false},
  };
  fetcher_ = std::make_shared<lanetest::singleReader>(server_);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Blocks again in every round, since a case that lifts the latch would otherwise leave nothing
    // for the next one to keep.
    server_->results[RepoN(1)].StorageWrite = sw("blocked", "2026-03-01T10:00:00Z", 30);
    Refresh();
    ASSERT_TRUE(latched());
    server_->results[RepoN(1)].StorageWrite = tc.write;
    Refresh();
    EXPECT_EQ(latched(), tc.latched_after);
    // Tells a latch kept on purpose from one kept because its update failed, which would leave an
    // error in the record.
    EXPECT_FALSE(A::record(*coord_, Key(1)).storageErr.has_value());
  }
}

TEST_F(RefreshTest, AFailedLatchUpdateIsKeptUntilAnObservationSucceeds) {
  fetcher_ = std::make_shared<lanetest::singleReader>(server_);
  // A plain file where the folder of the latches belongs makes the update fail, without any change
  // to the lane or the server.
  const std::filesystem::path blocker = tmp_ / "cache" / "storage-holds";
  std::filesystem::create_directories(blocker.parent_path());
  ::tavrel::testing::WriteFile(blocker, "not a folder");
  // No measurement time and no validity: a block is acted on without them, unlike "available".
  server_->results[RepoN(1)].StorageWrite = resv1::StorageWrite{.State = "blocked"};
  Refresh();
  ASSERT_TRUE(A::record(*coord_, Key(1)).storageErr.has_value());
  // A result without a storage state keeps the failure.
  server_->results[RepoN(1)].StorageWrite.reset();
  // This result is read well but asks for no latch update, so it proves nothing about the storage
  // folder and must not clear the earlier error.
  Refresh();
  EXPECT_TRUE(A::record(*coord_, Key(1)).storageErr.has_value());
  std::filesystem::remove(blocker);
  server_->results[RepoN(1)].StorageWrite = resv1::StorageWrite{.State = "blocked"};
  // With the file gone the same block can be stored, and that success clears the error.
  Refresh();
  EXPECT_FALSE(A::record(*coord_, Key(1)).storageErr.has_value());
}

// Two sources lead to a deletion: a withdrawal already noted in the lifecycle store, and a server
// that answers "deleted" for an attached repository outside the view's active ones. A stale answer
// does not count.
TEST_F(RefreshTest, ServerSideDeletionsAreAppliedOnceAndOnlyOnAClearAnswer) {
  auto store = localrepo::Store::Open(tmp_ / "lifecycle.json");
  ASSERT_THAT(store, IsOk());
  // 1: still active in the view, but its withdrawal was observed; 5: the
  // server says deleted; 6: deleted but stale; 7: another server's.
  for (int n : {1, 5, 6}) ASSERT_NO_FATAL_FAILURE(Attached(**store, kServer, n));
  ASSERT_NO_FATAL_FAILURE(Attached(**store, "srv-other", 7));
  ASSERT_THAT((*store)->ObserveRemoteDeletion(kServer, RepoN(1)), IsOk());
  resv1::Result deleted{.RepositoryState = "deleted", .Schema = std::string(resv1::kSchemaV2)};
  deleted.RepoID = RepoN(5);
  // Stores a copy, so setting Stale on the same variable afterwards changes the answer for 6 and
  // leaves the one for 5 fresh.
  server_->states[RepoN(5)] = deleted;
  deleted.RepoID = RepoN(6);
  deleted.Stale = true;
  server_->states[RepoN(6)] = deleted;
  coord_->lifecycle = *store;
  std::vector<std::string> applied;
  coord_->onRepositoryDeleted = [&](const base::Context&, const reposupervisor::Key& k) -> base::Status {
    applied.push_back(k.RepoID);
    return base::Ok();
  };
  fetcher_ = server_;

  Refresh();
  std::sort(applied.begin(), applied.end());  // the store lists in its own order
  EXPECT_EQ(applied, (std::vector<std::string>{RepoN(1), RepoN(5)}));
  // This mark is what keeps the next refresh from applying the deletion a second time. Repository
  // 6 stays unmarked and is therefore asked about again.
  EXPECT_TRUE(A::terminalApplied(*coord_, Key(1)));
  EXPECT_TRUE(A::terminalApplied(*coord_, Key(5)));
  EXPECT_FALSE(A::terminalApplied(*coord_, Key(6)));
  // The withdrawn repository is not read although the view calls it active.
  EXPECT_FALSE(A::hasRecord(*coord_, Key(1)));
  EXPECT_TRUE(A::record(*coord_, Key(2)).present);
  // The questions are for 5 and 6. Repository 1 needs none because its withdrawal is in the store,
  // and 7 belongs to another server.
  EXPECT_EQ(server_->calls("FetchState"), 2);

  Refresh();
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_EQ(server_->calls("FetchState"), 3);  // only the stale one is asked again
}

// The applied mark is set after onRepositoryDeleted succeeds, not before, so a failure leaves the
// repository to be tried again.
TEST_F(RefreshTest, AFailedDeletionIsTriedAgainByTheNextRefresh) {
  auto store = localrepo::Store::Open(tmp_ / "lifecycle.json");
  ASSERT_THAT(store, IsOk());
  ASSERT_NO_FATAL_FAILURE(Attached(**store, kServer, 5));
  resv1::Result deleted{.RepositoryState = "deleted", .Schema = std::string(resv1::kSchemaV2)};
  deleted.RepoID = RepoN(5);
  server_->states[RepoN(5)] = deleted;
  coord_->lifecycle = *store;
  int tries = 0;
  coord_->onRepositoryDeleted = [&](const base::Context&, const reposupervisor::Key&) -> base::Status {
    // The first call fails and later ones succeed, so tries ends at 2 if exactly one retry took
    // place.
    return ++tries == 1 ? base::Status(base::Fail("supervisor busy")) : base::Ok();
  };
  tavrel::testing::LogToFile log(tmp_ / "log");
  Refresh();
  EXPECT_FALSE(A::terminalApplied(*coord_, Key(5)));
  EXPECT_THAT(log.Text(), HasSubstr("apply repository " + RepoN(5) + " deletion: supervisor busy"));
  EXPECT_THAT(log.Text(), HasSubstr("state:srv-home"));
  Refresh();
  EXPECT_TRUE(A::terminalApplied(*coord_, Key(5)));
  EXPECT_EQ(tries, 2);
}

// The refresh falls back from the paged batch to the unpaged one and then to single reads, and
// remembers both refusals for five minutes so that it does not repeat the failing requests each
// time.
TEST_F(RefreshTest, AServerWithoutBatchesIsReadSinglyForFiveMinutes) {
  server_->pagedError = reservationclient::ErrBatchUnsupported();
  server_->batchError = reservationclient::ErrBatchUnsupported();
  const base::WallTime start = clock_->WallNow();
  Refresh();
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 1);
  EXPECT_EQ(server_->calls("FetchBatch"), 1);
  EXPECT_EQ(server_->singles(), (std::vector<std::string>{RepoN(1), RepoN(2), RepoN(3)}));
  EXPECT_EQ(A::batchLegacyUntil(*coord_, kServer), start + std::chrono::minutes(5));
  EXPECT_EQ(A::pagedLegacyUntil(*coord_, kServer), start + std::chrono::minutes(5));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(A::record(*coord_, Key(i)).present);

  // One millisecond before the windows end: no batch form is tried, so the sum stays at 2, and
  // three more single reads bring the total to 6.
  clock_->Advance(std::chrono::minutes(5) - std::chrono::milliseconds(1));
  Refresh();
  EXPECT_EQ(server_->calls("FetchPagedBatch") + server_->calls("FetchBatch"), 2);
  EXPECT_EQ(server_->singles().size(), 6u);

  // The server learnt batches meanwhile.
  server_->pagedError.reset();
  server_->batchError.reset();
  // Now the clock stands exactly at the end of the windows, which no longer counts as inside: the
  // paged batch is tried again and the single reads stay at 6.
  clock_->Advance(std::chrono::milliseconds(1));
  Refresh();
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 2);
  EXPECT_EQ(server_->singles().size(), 6u);
}

// Single reads go in the order 1, 2, 3. The detachment at 2 ends the run, so 1 keeps its result
// and 3 gets none.
TEST_F(RefreshTest, ADetachedClientPausesTheServerKeepingWhatWasWritten) {
  fetcher_ = std::make_shared<lanetest::singleReader>(server_);
  server_->singleErrors.emplace(RepoN(2), kDetached);
  Refresh();
  EXPECT_TRUE(A::record(*coord_, Key(1)).present);
  EXPECT_FALSE(A::record(*coord_, Key(3)).present);
  EXPECT_TRUE(coord_->Paused(kServer));
  EXPECT_EQ(detachCalls_, std::vector<std::string>{"srv-home:1"});
}

// The server state is asked for before the batches, so a detachment seen there stops the run with
// no batch requested. The record is marked detached although it holds no result.
TEST_F(RefreshTest, ADetachedClientOnTheServerStateEndsTheRefresh) {
  server_->serverStateError = kDetached;
  Refresh();
  EXPECT_TRUE(coord_->Paused(kServer));
  EXPECT_TRUE(server_->batchRequests().empty());
  EXPECT_FALSE(A::record(*coord_, Key(1)).present);
  EXPECT_TRUE(A::record(*coord_, Key(1)).detached);
}

// Failing to read the server's metadata does not stop the repositories from being read, unless the
// error is the detachment one.
TEST_F(RefreshTest, AnUnreadableServerStateIsOnlyAWarning) {
  server_->serverStateError = base::Error::New("reservation worker failed: exit status 1");
  tavrel::testing::LogToFile log(tmp_ / "log");
  Refresh();
  EXPECT_THAT(log.Text(), HasSubstr("server metadata remains unverified: reservation worker failed: exit status 1"));
  EXPECT_TRUE(A::record(*coord_, Key(1)).present);
}

TEST_F(RefreshTest, AReaderThatCannotBeBuiltMarksTheServerOffline) {
  // Replaces the fixture's factory with one that fails, so there is no reader to ask. The refresh
  // still has to leave the cause in the records of repositories that were never read.
  coord_->newClient = [](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
    return base::Fail("reservation client SSH port is invalid");
  };
  Refresh();
  const cachedReservationResult r = A::record(*coord_, Key(1));
  EXPECT_TRUE(r.offline);
  ASSERT_TRUE(r.offlineCause.has_value());
  EXPECT_EQ(r.offlineCause->Message(), "reservation client SSH port is invalid");
}

// A run that reaches its end publishes one "projection.changed", even if it had nothing to read. A
// run without a view, or one cut short by a changed profile, publishes nothing.
TEST_F(RefreshTest, AFinishedRefreshTellsTheContractAndAnAbandonedOneDoesNot) {
  ipcserver::Server ipc(tmp_ / "d.sock");
  ASSERT_THAT(ipc.Start(base::Context::Background()), IsOk());
  auto subscribed =
      ipcclient::Client{.socket_path = tmp_ / "d.sock", .timeout = std::chrono::seconds(5), .client_id = "t"}.Subscribe(
          base::Context::Background());
  ASSERT_THAT(subscribed, IsOk());
  // Held in an optional so that the subscription can be ended before the server it is connected to
  // is stopped.
  std::optional<ipcclient::Subscription> sub(std::move(*subscribed));
  // The events since the last call, up to a marker of the test's own.
  const auto events = [&] {
    // The marker is published after the lane's events, so meeting it means they have all been
    // taken. An empty list can thus be told at once, without waiting for the client's timeout.
    ipc.NewRepoEvent("", "test.marker");
    std::vector<std::string> out;
    for (;;) {
      auto ev = sub->Next();
      if (!ev || ev->type == "test.marker") return out;
      out.push_back(ev->type);
    }
  };
  // A lane of its own, because the fixture's lane was built without an IPC server and has nowhere
  // to publish.
  auto lane = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, &ipc);
  lane->newClient = [this](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
    return std::shared_ptr<ReservationFetcher>(std::make_shared<lanetest::singleReader>(server_));
  };
  A::setProfile(*lane, profile_);
  lane->refresh(ctx_, kServer);
  EXPECT_TRUE(events().empty());  // no view: nothing at all

  A::setView(*lane, kServer, view_);
  lane->refresh(ctx_, kServer);
  // One event for the whole run, although three repositories were written.
  EXPECT_EQ(events(), std::vector<std::string>{"projection.changed"});

  // The epoch moves during the first read already, so this run is abandoned before it can finish.
  server_->onSingle = [&](const std::string&) { A::bumpProfileEpoch(*lane, kServer); };
  lane->refresh(ctx_, kServer);
  EXPECT_TRUE(events().empty());
  server_->onSingle = nullptr;

  // No active repository is left: such a run reads nothing and logs nothing, but it does finish
  // and so still sends the event.
  A::setView(*lane, kServer, lanetest::View(1, {{1, "disabled"}}));
  lane->refresh(ctx_, kServer);
  EXPECT_EQ(events(), std::vector<std::string>{"projection.changed"});
  // The lane goes first because it holds a plain pointer to ipc, which must outlast any use the
  // lane makes of it.
  lane->Close();
  sub.reset();
  ipc.Stop();
}

}  // namespace
}  // namespace tavrel::statelane::detail
