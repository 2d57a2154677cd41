// status_test.cpp: the publication service's reports as the contract
// server shows them (through a real server, socket and subscriber), and the
// working copy's instance identifier file.
#include "pkg/repoinstances/status.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_test_peer.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

using Seen = ipcserver::testsupport::SeenEvent;

// A started contract server with one attached repository record and one
// subscriber on its real socket, read as raw lines. Events are read up to a
// marker emitted after the action under test, so "no event" needs no
// time-out.
struct RepoStatusTest : ::testing::Test {
  // Declared first and so destroyed last: the socket and the working copy lie below this folder,
  // and the server and the subscriber are gone before it is.
  TempDir tmp;
  fs::path sock = tmp / "d.sock";
  fs::path wc = tmp / "wc";
  base::Context ctx = base::Context::Background();
  ipcserver::Server server{sock};
  std::shared_ptr<ipcserver::RepoState> state;
  std::unique_ptr<ipcserver::testsupport::Raw> raw;
  commit::Delegates delegates;

  // The subscriber connects after the server has started, since it needs the socket, and before
  // the record is registered. The first Events() call of a test therefore also covers what
  // registering and wiring might send. A failed ASSERT here keeps the test body from running, so
  // tests may use raw, state and the delegates unchecked.
  void SetUp() override {
    fs::create_directories(wc);
    ASSERT_THAT(server.Start(ctx), IsOk());
    raw = ipcserver::testsupport::Subscribe(sock);
    ASSERT_NE(raw, nullptr);
    state = server.RegisterRepoAccess("r1", "svn+ssh://srv/r1", wc.string(), "s1", "rw");
    wireRepoStatus(delegates, state);
    ASSERT_NE(delegates.observer, nullptr);
    ASSERT_NE(delegates.views, nullptr);
  }

  // Reports go through the delegates as the service would send them, so the tests cover what
  // wireRepoStatus installed and not a directly built observer.
  commit::Observer& observer() { return *delegates.observer; }
  commit::Views& views() { return *delegates.views; }

  // Every event since the last call, in order.
  std::vector<Seen> Events() { return ipcserver::testsupport::EventsUpToMarker(server, *raw); }
};

// What a step reports and what the record must say afterwards. An empty
// old_state means the step changes nothing and emits nothing.
struct Step {
  const char* name;
  // When this is set, held is not reported at all: the false in those rows is only a filler, and
  // the hold flag stays as the last hold report left it.
  std::optional<std::string> connectivity;  // else a hold report
  bool held = false;
  std::string want_state;
  std::string want_connectivity;
  std::string old_state;
};

TEST_F(RepoStatusTest, OfflineBeatsHeldHeldGivesDegradedElseActive) {
  // The wiring itself sets nothing: the record keeps its start values.
  EXPECT_EQ(state->Snapshot().State, "initializing");
  EXPECT_EQ(state->Snapshot().Connectivity, "online");
  // Reading here also empties the stream, so the first step counts only its own event.
  EXPECT_TRUE(Events().empty());

  // The rows build on each other, because the observer keeps both flags between them. After row
  // four the flags are offline and held, so "online" in row five uncovers the hold and gives
  // "degraded", not "active". Moving or removing a row changes what the later ones must expect.
  const std::vector<Step> steps = {
      {"hold while online", std::nullopt, true, "degraded", "online", "initializing"},
      {"offline while held", "offline", false, "offline", "offline", "degraded"},
      {"hold ends while offline", std::nullopt, false, "offline", "offline", ""},
      {"hold again while offline", std::nullopt, true, "offline", "offline", ""},
      {"online again, still held", "online", false, "degraded", "online", "offline"},
      {"repeated online", "online", false, "degraded", "online", ""},
      {"hold ends", std::nullopt, false, "active", "online", "degraded"},
      {"offline", "offline", false, "offline", "offline", "active"},
      {"an unknown text counts as online", "reconnecting", false, "active", "online", "offline"},
      {"offline is matched exactly", "Offline", false, "active", "online", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.connectivity) {
      observer().OnConnectivity(*s.connectivity);
    } else {
      observer().OnPublicationHeld(s.held);
    }
    // Snapshot and Summary are separate readings of the record, and both must show the new state
    // by the time the report returns.
    auto snap = state->Snapshot();
    EXPECT_EQ(snap.State, s.want_state);
    EXPECT_EQ(snap.Connectivity, s.want_connectivity);
    EXPECT_EQ(state->Summary().State, s.want_state);
    // Events are read for silent steps too; otherwise an unexpected event would be counted against
    // the next row.
    auto evs = Events();
    if (s.old_state.empty()) {
      EXPECT_TRUE(evs.empty());
      continue;
    }
    // Fatal, because evs[0] is read next. One report gives at most one event, even when
    // connectivity and state change together.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, "repo.state_changed");
    EXPECT_EQ(evs[0].repo_id, "r1");
    auto p = cv1::Unmarshal<cv1::RepoStateChangedPayload>(evs[0].payload);
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(p->OldState, s.old_state);
    EXPECT_EQ(p->NewState, s.want_state);
  }
}

// Connectivity and hold reports come from different tasks. Whatever the
// interleaving, once both have settled the state is the one their last
// values decide, never a stale one computed from a superseded flag.
TEST_F(RepoStatusTest, RacingConnectivityAndHoldReportsSettleOnTheLastValues) {
  // A wrong order of the two reports may show only in some interleavings, hence the repeats. The
  // record and the observer's flags carry over from round to round.
  for (int round = 0; round < 20; ++round) {
    // Holds both threads back until both exist, so that their loops overlap and the first does not
    // finish before the second starts.
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      // The last index is 199, which is odd, so the final report is "online".
      for (int i = 0; i < 200; ++i) observer().OnConnectivity(i % 2 == 0 ? "offline" : "online");
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      // Index 199 again: 199 % 2 == 0 is false, so the final report is "not held". With "online"
      // from the other thread this must give "active".
      for (int i = 0; i < 200; ++i) observer().OnPublicationHeld(i % 2 == 0);
    });
    go = true;
    // Both joins come before the assertions: a fatal failure returns from the test, and destroying
    // a thread that is still joinable would end the process. The threads also use go by reference.
    a.join();
    b.join();
    // Last values: online, not held.
    ASSERT_EQ(state->Snapshot().State, "active") << "round " << round;
    ASSERT_EQ(state->Snapshot().Connectivity, "online");
  }
}

TEST_F(RepoStatusTest, PlainReportsReachTheRecord) {
  // 1,700,000,000 seconds are 19,675 days and 80,000 seconds after the epoch, which is 22:13:20 on
  // 2023-11-14. As a whole second it appears in the record without a fraction.
  const auto at = base::WallTime(std::chrono::seconds(1'700'000'000));
  observer().OnHeadRevision(42);
  observer().OnLastSync(at);
  observer().OnConflicts(3);
  observer().OnCurrentOperation(std::string("working_copy_missing"));
  views().OnUnportableNames(
      {{"a/CON.txt", "reserved_device", ""}, {"b/x:y", "invalid_character", ":"}, {"B/x", "case_collision", "b/x"}});

  auto snap = state->Snapshot();
  EXPECT_EQ(snap.HeadRevision, 42);
  EXPECT_EQ(snap.LastSyncAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(snap.Conflicts, 3);
  EXPECT_EQ(snap.CurrentOperation, std::optional<std::string>("working_copy_missing"));
  // Fatal, because the entries are read by index below. The first one has an empty detail, and its
  // JSON must leave the key out instead of carrying an empty string.
  ASSERT_EQ(snap.UnportableNames.size(), 3u);
  // Entry by entry, in the service's order.
  EXPECT_EQ(base::json::Encode(cv1::ToJSON(snap.UnportableNames[0])),
            R"({"path":"a/CON.txt","kind":"reserved_device"})");
  EXPECT_EQ(base::json::Encode(cv1::ToJSON(snap.UnportableNames[1])),
            R"({"path":"b/x:y","kind":"invalid_character","detail":":"})");
  EXPECT_EQ(base::json::Encode(cv1::ToJSON(snap.UnportableNames[2])),
            R"({"path":"B/x","kind":"case_collision","detail":"b/x"})");
  // None of these is an event.
  EXPECT_TRUE(Events().empty());

  // Later reports replace earlier ones, down to nothing.
  observer().OnCurrentOperation(std::nullopt);
  // Zero and the empty list are reports like others: they must overwrite the 3 and the three
  // names, not be skipped as "nothing to say".
  observer().OnConflicts(0);
  views().OnUnportableNames({});
  snap = state->Snapshot();
  EXPECT_EQ(snap.CurrentOperation, std::nullopt);
  EXPECT_EQ(snap.Conflicts, 0);
  EXPECT_TRUE(snap.UnportableNames.empty());
}

// Six reports must give six events in the same order; the indexes below follow the order of the
// calls.
TEST_F(RepoStatusTest, CycleProgressAndServiceEventsGoOutAsRepositoryEvents) {
  observer().OnCycle(commit::CycleStatus{7, "running", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:30Z"});
  views().OnPublishProgress(commit::PublishProgress{1, 4, 100, 400, "2024-05-01T10:00:01Z"});
  // The end of a publication is announced as well: it sends an event whose payload is the JSON
  // text null, and it clears the record's progress.
  views().OnPublishProgress(std::nullopt);
  views().OnReconcileProgress(commit::ReconcileProgress{"adopting", 2, 5});
  // A null value here means "no payload", so the subscriber sees an empty text, unlike the literal
  // null of an ended publication.
  observer().Emit("activity.changed", base::json::Value());
  observer().Emit("notice.created", base::json::Value{{"id", "n1"}});

  auto evs = Events();
  ASSERT_EQ(evs.size(), 6u);
  for (const auto& ev : evs) EXPECT_EQ(ev.repo_id, "r1");
  EXPECT_EQ(evs[0].type, "repo.cycle_changed");
  // The times are handed on as the text the service gave: the ".5" is neither padded nor cut.
  EXPECT_EQ(evs[0].payload, R"({"cycle_id":7,"phase":"running","last_tick_at":"2024-05-01T10:00:00.5Z",)"
                            R"("next_tick_at":"2024-05-01T10:00:30Z"})");
  EXPECT_EQ(evs[1].type, "sync.progress");
  EXPECT_EQ(evs[1].payload, R"({"files_done":1,"files_total":4,"bytes_sent":100,"bytes_total":400,)"
                            R"("started_at":"2024-05-01T10:00:01Z"})");
  EXPECT_EQ(evs[2].type, "sync.progress");
  EXPECT_EQ(evs[2].payload, "null");
  EXPECT_EQ(evs[3].type, "sync.progress");
  // Publishing and reconciling share one event type; a subscriber tells them apart by the
  // payload's fields.
  EXPECT_EQ(evs[3].payload, R"({"phase":"adopting","done":2,"total":5})");
  EXPECT_EQ(evs[4].type, "activity.changed");
  EXPECT_EQ(evs[4].payload, "");
  EXPECT_EQ(evs[5].type, "notice.created");
  EXPECT_EQ(evs[5].payload, R"({"id":"n1"})");

  auto snap = state->Snapshot();
  EXPECT_EQ(snap.Cycle.CycleID, 7u);
  EXPECT_EQ(snap.Cycle.NextTickAt, "2024-05-01T10:00:30Z");
  // Publish and reconcile progress are kept apart: the cleared one is empty while the reconcile
  // report that followed is still there.
  EXPECT_EQ(snap.PublishProgress, std::nullopt);
  ASSERT_TRUE(snap.ReconcileProgress.has_value());
  EXPECT_EQ(snap.ReconcileProgress->Done, 2);
}

// The hook is called directly here, without a WorkingCopyRecovery, since it depends on nothing but
// the record.
TEST_F(RepoStatusTest, WorkingCopyRecoveryReportsReplaceAndClearTheRecordsStatus) {
  auto hook = workingCopyRecoveryStatusHook(state);
  commit::WorkingCopyRecoveryStatus s;
  s.Phase = "decision_required";
  s.Detail = "needs a decision";
  s.Revision = 9;
  s.RetainedTotal = 2;
  s.Retained = {{"a.txt", "modified"}, {"b.txt", "unversioned"}};
  hook(s);
  auto snap = state->Snapshot();
  ASSERT_TRUE(snap.WorkingCopyRecovery.has_value());
  EXPECT_EQ(base::json::Encode(cv1::ToJSON(*snap.WorkingCopyRecovery)),
            R"({"phase":"decision_required","detail":"needs a decision","revision":9,"retained_total":2,)"
            R"("retained":[{"path":"a.txt","reason":"modified"},{"path":"b.txt","reason":"unversioned"}]})");

  // An empty report must remove the whole status, including the retained entries of the earlier
  // one.
  hook(std::nullopt);
  EXPECT_EQ(state->Snapshot().WorkingCopyRecovery, std::nullopt);
}

TEST_F(RepoStatusTest, RecoveryCountersAreReadAtEachCallAndTicketsAreWired) {
  // Held through a shared pointer, which also selects the wireRepoStatus overload for a built
  // service; the fixture has already called the one for delegates.
  auto svc = std::make_shared<commit::Service>();
  svc->BindWorkingCopy("r1", wc.string());
  const fs::path cache = wc / ".tavrel" / "commit_cache" / "cache.json";
  svc->setCachePath(cache.string());
  wireRepoStatus(svc, state);

  // All zero at first, so the 2 read further down can only come from a reading made after the
  // wiring.
  EXPECT_EQ(base::json::Encode(cv1::ToJSON(state->Snapshot().Recovery)),
            R"({"cache_resumed":0,"already_accepted":0,"commit_batches":0})");
  // Two entries resumed from the cache after the wiring: the record sees them.
  WriteFile(cache, R"([
  {"rel": "a.txt", "abs": "/x/a.txt", "op": "added", "first_seen": "2024-01-01T00:00:00Z"},
  {"rel": "b.txt", "abs": "/x/b.txt", "op": "modified", "first_seen": "2024-01-01T00:00:00Z"}
])");
  // Loads the cache file without running the service; its two entries raise the resumed counter
  // from 0 to 2.
  commit::ServiceTestPeer(*svc).loadCache();
  EXPECT_EQ(state->Snapshot().Recovery.CacheResumed, 2);

  // The service gets a working ticket maker.
  ASSERT_NE(svc->Tickets, nullptr);
  // The result is the path of the ticket file, which the next checks use for both its folder and
  // its content.
  auto ticket = svc->Tickets->CreateNotice(wc.string(), "client-1", "Title", "Body");
  ASSERT_THAT(ticket, IsOk());
  EXPECT_EQ(fs::path(*ticket).parent_path(), wc / ".tavrel" / "tickets");
  EXPECT_THAT(ReadFile(*ticket), ::testing::HasSubstr("CLIENT=client-1\n"));

  // The record does not keep the service alive; a gone service reads zeros.
  svc.reset();
  // The counter read 2 just before, so a zero now shows that the service really went away with the
  // test's pointer. Had the wiring kept a strong reference, this would still be 2.
  EXPECT_EQ(state->Snapshot().Recovery.CacheResumed, 0);
}

// ---- the instance identifier ----

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // ASSERT cannot be used in a function that returns a value. When stat fails, the zeroed struct
  // gives mode 0, which matches none of the modes expected below.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // 0600 or 0644.
  return st.st_mode & 0777;
}

TEST(LoadOrCreateUUID, NewFileHoldsAFreshUUIDOwnerOnlyAndIsKept) {
  TempDir tmp;
  const fs::path path = tmp / "client.uuid";
  auto id = loadOrCreateUUID(path);
  ASSERT_THAT(id, IsOk());
  // 32 hexadecimal digits and 4 hyphens; the line feed belongs to the file, not to the returned
  // identifier.
  ASSERT_EQ(id->size(), 36u);
  auto parsed = base::Uuid::Parse(*id);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->Version(), 4);
  EXPECT_EQ(parsed->String(), *id);  // lower case
  EXPECT_EQ(ReadFile(path), *id + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Written atomically: nothing else is left in the folder.
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "client.uuid");

  // The second call must take the identifier from the file; making a new one would change both the
  // result and the content.
  auto again = loadOrCreateUUID(path);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(ReadFile(path), *id + "\n");
}

// Existing text need not be a UUID: "abc" is taken as it is, and the space inside "Host One"
// survives because only the ends are trimmed.
TEST(LoadOrCreateUUID, ExistingContentIsTheIdentifierTrimmedAndUntouched) {
  struct Case {
    const char* content;
    const char* want;
  };
  for (const Case& c : {Case{" \tabc \n", "abc"},
                        Case{"6f1c0e1a-5c1b-4c3e-9b7a-0e5d2b8c4f11\n", "6f1c0e1a-5c1b-4c3e-9b7a-0e5d2b8c4f11"},
                        Case{"\r\nHost One\r\n", "Host One"}}) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    const fs::path path = tmp / "client.uuid";
    WriteFile(path, c.content);
    ::chmod(path.c_str(), 0644);
    auto id = loadOrCreateUUID(path);
    ASSERT_THAT(id, IsOk());
    EXPECT_EQ(*id, c.want);
    EXPECT_EQ(ReadFile(path), c.content);
    // The mode was set to 0644 on purpose: a rewritten file would be owner-only, so this notices a
    // rewrite even if the content came out the same.
    EXPECT_EQ(ModeOf(path), 0644u);
  }
}

TEST(LoadOrCreateUUID, BlankFileIsReplacedByANewUUID) {
  for (const char* blank : {"", "\n", " \t\r\n  "}) {
    // Printed in escaped form, because the raw cases would be invisible in a failure message.
    SCOPED_TRACE(::testing::PrintToString(std::string(blank)));
    TempDir tmp;
    const fs::path path = tmp / "client.uuid";
    WriteFile(path, blank);
    auto id = loadOrCreateUUID(path);
    ASSERT_THAT(id, IsOk());
    EXPECT_THAT(base::Uuid::Parse(*id), IsOk());
    EXPECT_EQ(ReadFile(path), *id + "\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    // The replacement must have reached the disk: a second call that still found a blank file
    // would return another identifier.
    auto again = loadOrCreateUUID(path);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, *id);
  }
}

// An identifier that cannot be kept is an error, every time, rather than a
// new identity on each call.
TEST(LoadOrCreateUUID, UnwritableLocationIsAnErrorAndNoIdentifier) {
  TempDir tmp;
  WriteFile(tmp / "plain-file", "x");
  // One path lies in a folder that does not exist, the other below a regular file. Both count as
  // "no file yet" when reading, so the error expected is the one for saving.
  for (const fs::path& path : {tmp / "missing" / "client.uuid", tmp / "plain-file" / "client.uuid"}) {
    SCOPED_TRACE(path.string());
    // Asked twice, since a first failure must not leave anything behind that lets the second call
    // succeed.
    for (int call = 0; call < 2; ++call) {
      EXPECT_THAT(loadOrCreateUUID(path), FailsContaining("save working copy instance identifier"));
    }
    EXPECT_FALSE(fs::exists(path));
  }
  // The missing parent folder is not created along the way.
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(LoadOrCreateUUID, UnreadableExistingEntryIsAnErrorAndIsNotReplaced) {
  TempDir tmp;
  const fs::path path = tmp / "client.uuid";
  // A folder in the file's place exists but cannot be read as a file, whatever user runs the test;
  // permission bits would not stop root.
  fs::create_directory(path);
  WriteFile(path / "inside", "kept");
  // The message must be the one for reading: the call has to give up before it tries to write
  // anything.
  EXPECT_THAT(loadOrCreateUUID(path), FailsContaining("read working copy instance identifier"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ReadFile(path / "inside"), "kept");
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
