/*
 * Checks the repository record by driving its setters and hook calls, then comparing the events it
 * emits, the Snapshot and Summary it builds, and the errors it returns. Event tests attach the
 * record to a started server and read a real subscription socket, while most others pass a null
 * server, so the record only stores what it is given. File tests write small state files into a
 * temporary working copy and read them back through Snapshot or the free read functions. Most
 * tests are tables whose cases each build a fresh record, so no state leaks from one row to the
 * next.
 */
#include "pkg/ipcserver/repo_state.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/special_files.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;

using Seen = testsupport::SeenEvent;

// A started server with one subscriber on its real socket, read as raw
// lines so that a null payload and a missing one stay apart. Events() reads
// everything emitted so far by emitting a marker and reading up to it.
struct Live {
  // The order of the members matters. The server takes its socket path from tmp, so tmp is built
  // before it, and because destruction runs backwards the subscriber goes first, then the server,
  // and the folder holding the socket last.
  tavrel::testing::TempDir tmp;
  base::Context ctx = base::Context::Background();
  Server server{tmp / "s.sock"};
  std::unique_ptr<testsupport::Raw> raw;

  Live() {
    // A constructor cannot use the ASSERT macros, since they return a value-less return from the
    // function, so a failed start is only recorded here. Subscribing comes second because it needs
    // the socket that Start opens.
    EXPECT_THAT(server.Start(ctx), IsOk());
    raw = testsupport::Subscribe(tmp / "s.sock");
  }
  std::vector<Seen> Events() {
    // Without a subscriber there is nothing to read, and dereferencing the null pointer would
    // crash the whole test binary instead of failing one test.
    if (!raw) return {};
    return testsupport::EventsUpToMarker(server, *raw);
  }
};

// Everything but the ID is fixed, so two issues with the same ID are equal in every field and two
// with different IDs differ in that alone. The repeat and change cases below depend on this.
cv1::PassportIssue Issue(std::string id) {
  return cv1::PassportIssue{.ID = std::move(id),
                            .Path = "a.txt",
                            .Since = "2024-05-01T10:00:00Z",
                            .Phase = "held",
                            .Code = "PASS-1",
                            .Message = "needs you"};
}

// Builds the expected payload as text, with old_state before new_state. The names are placed
// between the quotes without escaping, so pass only plain state names.
std::string StateChanged(std::string_view from, std::string_view to) {
  return base::Sprintf(R"({"old_state":"%s","new_state":"%s"})", from, to);
}

// Each case prepares a record, throws away the events of that preparation, acts, and compares the
// complete list of events that followed. An empty want therefore asserts silence, not merely the
// absence of one event.
TEST(RepoStateEvents, EachSetterEmitsOnlyWhatChanged) {
  const cv1::CycleStatus cycle{.CycleID = 3, .Phase = "scan", .LastTickAt = "t1", .NextTickAt = "t2"};
  const cv1::PublishProgress progress{
      .FilesDone = 1, .FilesTotal = 2, .BytesSent = 3, .BytesTotal = 4, .StartedAt = "s"};
  const cv1::WorkingCopyRecoveryStatus recovery{
      .Phase = "restoring",
      .Detail = "",
      .Revision = 9,
      .RetainedTotal = 1,
      .Retained = {cv1::WorkingCopyRetainedFile{.Path = "a", .Reason = "edited"}}};
  struct Case {
    std::string name;
    // May be null when a case starts from an untouched record, so the loop tests it before
    // calling. The act step has no such test and must be set.
    std::function<void(RepoState&)> before;
    std::function<void(RepoState&)> act;
    // The third part of an expected event is its payload: an empty string stands for no payload at
    // all, while the text null stands for an explicit JSON null, as sent when progress is cleared.
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"state unchanged", [](RepoState& r) { r.SetState("active"); }, [](RepoState& r) { r.SetState("active"); }, {}},
      {"state changed carries raw values",
       [](RepoState& r) {
         // With an issue present the state shown by Snapshot would be interaction_required, yet
         // the expected event says active to offline. A change through SetState reports the stored
         // states, not the ones derived from issues.
         r.SetState("active");
         r.SetPassportIssues({Issue("p")});
       },
       [](RepoState& r) { r.SetState("offline"); },
       {{"repo.state_changed", "r1", StateChanged("active", "offline")}}},
      {"cycle unchanged", [&](RepoState& r) { r.SetCycle(cycle); }, [&](RepoState& r) { r.SetCycle(cycle); }, {}},
      {"cycle phase changed",
       [&](RepoState& r) { r.SetCycle(cycle); },
       [&](RepoState& r) {
         // Copies the stored cycle and changes one field, which is enough to make it unequal. The
         // event then carries the whole new cycle, not only the phase that differs.
         auto c = cycle;
         c.Phase = "publish";
         r.SetCycle(c);
       },
       {{"repo.cycle_changed", "r1", R"({"cycle_id":3,"phase":"publish","last_tick_at":"t1","next_tick_at":"t2"})"}}},
      {"publish progress cleared while none", nullptr, [](RepoState& r) { r.SetPublishProgress(std::nullopt); }, {}},
      {"publish progress cleared after progress",
       [&](RepoState& r) { r.SetPublishProgress(progress); },
       [](RepoState& r) { r.SetPublishProgress(std::nullopt); },
       {{"sync.progress", "r1", "null"}}},
      {"publish progress repeated",
       [&](RepoState& r) { r.SetPublishProgress(progress); },
       [&](RepoState& r) { r.SetPublishProgress(progress); },
       {}},
      {"publish progress field changed",
       [&](RepoState& r) { r.SetPublishProgress(progress); },
       [&](RepoState& r) {
         auto p = progress;
         p.FilesDone = 2;
         r.SetPublishProgress(p);
       },
       {{"sync.progress", "r1",
         R"({"files_done":2,"files_total":2,"bytes_sent":3,"bytes_total":4,"started_at":"s"})"}}},
      {"reconcile progress cleared on every call",
       nullptr,
       [](RepoState& r) {
         // Clearing reconcile progress is not compared with what was there: two clears on a fresh
         // record give two null events. Publish progress behaves differently, as clearing it while
         // there is none emits nothing.
         r.SetReconcileProgress(std::nullopt);
         r.SetReconcileProgress(std::nullopt);
       },
       {{"sync.progress", "r1", "null"}, {"sync.progress", "r1", "null"}}},
      {"passport issue set, repeated, cleared",
       [](RepoState& r) { r.SetState("active"); },
       [](RepoState& r) {
         // Three calls give two events, because the repeated list equals the stored one. Here the
         // payload does use derived states: active with an issue reads as interaction_required,
         // and removing the issue leads back to active.
         r.SetPassportIssues({Issue("p1")});
         r.SetPassportIssues({Issue("p1")});
         r.SetPassportIssues({});
       },
       {{"repo.state_changed", "r1", StateChanged("active", "interaction_required")},
        {"repo.state_changed", "r1", StateChanged("interaction_required", "active")}}},
      {"passport change with equal effective states still emits",
       [](RepoState& r) {
         // An issue does not override initializing, so the derived state is the same before and
         // after p1 is replaced by p2. The event is still due because the issue lists differ,
         // which is why its old and new state are equal.
         r.SetState("initializing");
         r.SetPassportIssues({Issue("p1")});
       },
       [](RepoState& r) { r.SetPassportIssues({Issue("p2")}); },
       {{"repo.state_changed", "r1", StateChanged("initializing", "initializing")}}},
      {"working-copy recovery set twice, then cleared",
       nullptr,
       [&](RepoState& r) {
         // Four calls, two events: the first set and the first clear change something, while the
         // repeat of each does not. Both events come without a payload.
         r.SetWorkingCopyRecovery(recovery);
         r.SetWorkingCopyRecovery(recovery);
         r.SetWorkingCopyRecovery(std::nullopt);
         r.SetWorkingCopyRecovery(std::nullopt);
       },
       {{"repo.state_changed", "r1", ""}, {"repo.state_changed", "r1", ""}}},
      {"working-copy recovery retained entry changed",
       [&](RepoState& r) { r.SetWorkingCopyRecovery(recovery); },
       [&](RepoState& r) {
         // Only the reason inside one retained entry changes, edited to locked, so the comparison
         // has to reach into the list and not stop at the phase, the revision or the count.
         auto c = recovery;
         c.Retained[0].Reason = "locked";
         r.SetWorkingCopyRecovery(c);
       },
       {{"repo.state_changed", "r1", ""}}},
      {"explicit events",
       nullptr,
       [](RepoState& r) {
         r.EmitEvent("activity.changed");
         r.EmitEvent("notice.created", base::json::Value{{"notice_id", "n1"}, {"title", "t"}});
       },
       {{"activity.changed", "r1", ""}, {"notice.created", "r1", R"({"notice_id":"n1","title":"t"})"}}},
  };
  // One server and subscription serve all cases. It is declared outside the loop because each
  // record keeps a pointer to the server and must not outlive it.
  Live live;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoState rec(&live.server, "r1", "s1");
    if (c.before) c.before(rec);
    // Reads and drops what the preparation emitted. Without this the case with the changed cycle
    // phase would also see the event of the first SetCycle and compare two events with one.
    live.Events();
    c.act(rec);
    EXPECT_EQ(live.Events(), c.want);
  }
}

// A null server is a valid setup: setters must still store their values and EmitEvent must return
// without sending. The later tests that build records with nullptr rely on this.
TEST(RepoStateEvents, RecordWithoutServerStoresEverything) {
  RepoState rec(nullptr, "r1", "s1");
  rec.SetState("active");
  rec.SetCycle(cv1::CycleStatus{.CycleID = 5, .Phase = "idle"});
  rec.SetPublishProgress(cv1::PublishProgress{.FilesDone = 1, .FilesTotal = 3});
  rec.SetReconcileProgress(cv1::ReconcileProgress{.Phase = "walk", .Done = 1, .Total = 2});
  rec.SetWorkingCopyRecovery(cv1::WorkingCopyRecoveryStatus{.Phase = "restoring"});
  rec.EmitEvent("activity.changed");
  auto st = rec.Snapshot();
  EXPECT_EQ(st.State, "active");
  EXPECT_EQ(st.Cycle.CycleID, 5u);
  ASSERT_TRUE(st.PublishProgress.has_value());
  EXPECT_EQ(st.PublishProgress->FilesTotal, 3);
  ASSERT_TRUE(st.ReconcileProgress.has_value());
  EXPECT_EQ(st.ReconcileProgress->Phase, "walk");
  ASSERT_TRUE(st.WorkingCopyRecovery.has_value());
  EXPECT_EQ(st.WorkingCopyRecovery->Phase, "restoring");
  // The pause is kept by the server, so a record without one reports that it is not paused.
  EXPECT_FALSE(st.SyncPause.Paused);
}

// An attached record on a working copy folder.
struct Attached {
  tavrel::testing::TempDir tmp;
  // Both paths are initialised from the member above them, so tmp, wc and state_dir must stay in
  // this order.
  fs::path wc = tmp / "wc";
  fs::path state_dir = wc / ".tavrel" / "state";
  RepoState rec{nullptr, "r1", "s1"};
  Attached() {
    // The state folder exists before the record is attached, so a test only has to write the files
    // it cares about. No file is created here, which means a plain Attached starts with every
    // state file missing.
    fs::create_directories(state_dir);
    rec.initAttached("svn://x/r1", wc.string(), "rw", "wc");
  }
};

// Both views turn active into degraded when a local mutation is pending or the scanner reports a
// fault, and leave offline alone. Only Snapshot lets a passport issue override the state. With
// active, an issue and a pending mutation together, Snapshot gives interaction_required while
// Summary gives degraded.
TEST(RepoStateRecords, SnapshotAndSummaryDeriveStatesDifferently) {
  struct Case {
    std::string name;
    std::string state;
    bool issue;
    bool pending_mutation;
    std::string snapshot;
    std::string summary;
    // Last and defaulted, so that rows without a scanner fault can leave it out.
    bool scanner_fault = false;
  };
  const std::vector<Case> cases = {
      {"offline with issue", "offline", true, false, "interaction_required", "offline"},
      {"active with issue", "active", true, false, "interaction_required", "active"},
      {"degraded with issue", "degraded", true, false, "interaction_required", "degraded"},
      {"initializing with issue", "initializing", true, false, "initializing", "initializing"},
      {"active with local mutation", "active", false, true, "degraded", "degraded"},
      {"offline with local mutation", "offline", false, true, "offline", "offline"},
      {"issue outranks local mutation", "active", true, true, "interaction_required", "degraded"},
      {"plain active", "active", false, false, "active", "active"},
      // Its local changes are not seen while the scanner cannot work.
      {"active with a scanner fault", "active", false, false, "degraded", "degraded", true},
      {"offline with a scanner fault", "offline", false, false, "offline", "offline", true},
      {"issue outranks a scanner fault", "active", true, false, "interaction_required", "degraded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a;
    a.rec.SetState(c.state);
    if (c.issue) a.rec.SetPassportIssues({Issue("p")});
    // The mutation is not set through a call: the record finds this file in the state folder, and
    // an empty JSON object is enough to count as pending. Both views are read after it is written.
    if (c.pending_mutation) WriteFile(a.state_dir / "explorer-release.pending.json", "{}");
    // Installed for every row, so nullopt is tested as the answer for a working scanner. The
    // reference to c is sound because the table outlives the record of this iteration.
    a.rec.SetScannerFaultFunc([&c]() -> std::optional<std::string> {
      if (!c.scanner_fault) return std::nullopt;
      return "manifest checkpoint not saved: No space left on device";
    });
    EXPECT_EQ(a.rec.Snapshot().State, c.snapshot);
    EXPECT_EQ(a.rec.Summary().State, c.summary);
  }
}

// The local revision comes from head.rev, with surrounding blanks ignored and 0 for a missing or
// unparsable file. The head revision is the reported one, as in 50 over a local 42, and falls back
// to the local one when 0 was reported.
TEST(RepoStateRecords, SnapshotReadsRevisionAndLastCommitFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> head_rev;
    std::optional<std::string> last_commit;
    int64_t reported_head;
    int64_t want_local;
    int64_t want_head;
    // The commit date is shown only if its revision equals the local one, so a commit 41 beside
    // head 42 gives an empty text. The date is converted to UTC and loses trailing zeros:
    // 12:00:00.123456789+02:00 becomes 10:00:00.123456789Z, and .500000 becomes .5. A missing
    // head.rev reads as 0 and so matches a commit of revision 0.
    std::string want_last_commit;
  };
  const std::vector<Case> cases = {
      {"revision and matching commit", "42\n", R"({"revision":42,"date":"2024-05-01T10:20:30.500000Z"})", 0, 42, 42,
       "2024-05-01T10:20:30.5Z"},
      {"reported head wins", " 42 ", R"({"revision":42,"date":"2024-05-01T10:20:30Z"})", 50, 42, 50,
       "2024-05-01T10:20:30Z"},
      {"offset converted to UTC", "7", R"({"revision":7,"date":"2024-05-01T12:00:00.123456789+02:00"})", 0, 7, 7,
       "2024-05-01T10:00:00.123456789Z"},
      {"commit of another revision", "42", R"({"revision":41,"date":"2024-05-01T10:20:30Z"})", 0, 42, 42, ""},
      {"zero date", "1", R"({"revision":1,"date":"0001-01-01T00:00:00Z"})", 0, 1, 1, ""},
      {"date not a time", "1", R"({"revision":1,"date":"yesterday"})", 0, 1, 1, ""},
      {"commit file not JSON", "1", "{", 0, 1, 1, ""},
      {"missing head.rev", std::nullopt, R"({"revision":0,"date":"2024-05-01T10:20:30Z"})", 0, 0, 0,
       "2024-05-01T10:20:30Z"},
      {"unparsable head.rev", "4x2", std::nullopt, 0, 0, 0, ""},
      {"unparsable head.rev, instance reported", "abc", std::nullopt, 7, 0, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a;
    // An unset optional leaves the file out altogether, which is a different case from a file with
    // unusable text.
    if (c.head_rev) WriteFile(a.state_dir / "head.rev", *c.head_rev);
    if (c.last_commit) WriteFile(a.state_dir / "last_commit.json", *c.last_commit);
    a.rec.SetHeadRev(c.reported_head);
    auto st = a.rec.Snapshot();
    EXPECT_EQ(st.LocalRevision, c.want_local);
    EXPECT_EQ(st.HeadRevision, c.want_head);
    EXPECT_EQ(st.LastCommitAt, c.want_last_commit);
  }
}

TEST(RepoStateRecords, PendingStatsCountStagedEntriesAndRegularFileBytes) {
  tavrel::testing::TempDir tmp;
  const fs::path files = tmp / "files";
  WriteFile(files / "added.txt", "12345");
  WriteFile(files / "modified.txt", "1234567890");
  // The file is really there, so its bytes are missing from the total because the entry says
  // deleted, not because the size could not be read.
  WriteFile(files / "deleted.txt", "this one is not counted");
  WriteFile(files / "renamed.txt", "abc");
  fs::create_directories(files / "dir");
  fs::create_symlink(files / "added.txt", files / "link.txt");
  // A pipe has no bytes to count. Like the directory, it is counted by its operation but adds
  // nothing to the total.
  ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
  auto entry = [](const std::string& abs, const std::string& op, bool is_dir = false) {
    return base::json::Value{{"abs", abs}, {"is_dir", is_dir}, {"op", op}, {"rel", "ignored"}};
  };
  base::json::Value list = base::json::Value::array({
      entry((files / "added.txt").string(), "added"),
      entry((files / "modified.txt").string(), "modified"),
      entry((files / "deleted.txt").string(), "deleted"),
      entry((files / "renamed.txt").string(), "renamed"),
      entry((files / "gone.txt").string(), "rename_uncertain"),
      entry((files / "dir").string(), "added", true),
      entry((files / "dir").string(), "modified"),
      entry((files / "link.txt").string(), "added"),
      entry((files / "fifo").string(), "modified"),
      entry("files/added.txt", "added"),
      entry((files / "added.txt").string(), "touched"),
  });
  // Added counts added.txt, the directory, the link and the relative path, which makes 4; modified
  // counts modified.txt, the directory and the pipe, which makes 3. The bytes are 5, 10 and 3 for
  // the added, modified and renamed files, 5 for the link, which is followed to added.txt, and 5
  // for the touched entry, which falls under no counter but still adds its size. The file that is
  // gone adds none.
  const cv1::PendingStats want{
      .Added = 4, .Modified = 3, .Deleted = 1, .Renamed = 1, .RenameUncertain = 1, .TotalBytes = 5 + 10 + 3 + 5 + 5};
  // Both objects hold the same entries, so the schema text alone decides whether they are counted
  // or the result is all zeros.
  base::json::Value v2 = {{"schema", "tavrel.commit-cache/v2"}, {"entries", list}};
  base::json::Value v1 = {{"schema", "tavrel.commit-cache/v1"}, {"entries", list}};
  // The operation is a number instead of a text. Such an entry must give empty stats, not an
  // exception or a partial count.
  base::json::Value bad_type = base::json::Value::array({base::json::Value{{"abs", "/x"}, {"op", 3}}});
  struct Case {
    std::string name;
    std::optional<std::string> text;
    cv1::PendingStats want;
  };
  const std::vector<Case> cases = {
      {"bare array", base::json::Encode(list), want},
      {"object of the current schema", base::json::Encode(v2), want},
      {"object of another schema", base::json::Encode(v1), {}},
      {"object without schema", R"({"entries":[{"abs":"/x","op":"added"}]})", {}},
      {"entry of the wrong type", base::json::Encode(bad_type), {}},
      {"not JSON", "[{", {}},
      {"missing file", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = tmp / "cache.json";
    // Clears the file of the case before, otherwise the missing file case would read old text.
    // Removing a file that does not exist is not an error, so the first round passes too.
    fs::remove(cache);
    if (c.text) WriteFile(cache, *c.text);
    EXPECT_EQ(readPendingStats(cache), c.want);
  }

  // The snapshot reads the working copy's own cache.
  Attached a;
  WriteFile(a.wc / ".tavrel" / "commit_cache" / "cache.json", base::json::Encode(v2));
  EXPECT_EQ(a.rec.Snapshot().Pending, want);
}

// Everything is set up once and read twice, before and after detaching. The first reading shows
// that the files and sources do reach the snapshot, so that the empty values in the second can
// only come from the detachment.
TEST(RepoStateRecords, DetachedSnapshotReadsNoFilesButAsksTheAlwaysHooks) {
  Attached a;
  WriteFile(a.state_dir / "head.rev", "12");
  WriteFile(a.state_dir / "last_commit.json", R"({"revision":12,"date":"2024-05-01T10:20:30Z"})");
  WriteFile(a.wc / ".tavrel" / "commit_cache" / "cache.json", R"([{"abs":"/x","op":"added"}])");
  a.rec.SetAnchorBlocksSource([] { return std::vector<cv1::AnchorDownloadBlock>{{.ID = "b", .Program = "p"}}; });
  a.rec.SetAnchorDamageSource([] { return cv1::AnchorDamage{.Entries = 2}; });
  a.rec.SetAnchorRuntimeSource([] { return cv1::AnchorRuntimeStatus{.Phase = "connected"}; });
  a.rec.SetChangeStormFunc([] { return cv1::ChangeStormStatus{.Phase = "hold"}; });
  a.rec.SetRecoveryStatsFunc([] { return cv1::RecoveryStats{.CacheResumed = 1, .AlreadyAccepted = 2}; });
  testsupport::InstallHookPort(a.rec)->commit_recovery_required = [] { return true; };
  a.rec.SetWorkingCopySizeFunc([] { return std::pair<int64_t, bool>{4096, true}; });

  auto attached = a.rec.Snapshot();
  EXPECT_EQ(attached.LocalRevision, 12);
  EXPECT_EQ(attached.Pending.Added, 1);
  EXPECT_EQ(attached.LastCommitAt, "2024-05-01T10:20:30Z");
  EXPECT_EQ(attached.AnchorDownloadBlocks.size(), 1u);
  EXPECT_TRUE(attached.AnchorDamage.has_value());
  EXPECT_TRUE(attached.AnchorRuntime.has_value());
  EXPECT_TRUE(attached.ChangeStorm.has_value());

  // From here on the files are still on disk and the sources were not removed by the test, yet the
  // revision, pending stats, commit date and anchor values must be empty.
  a.rec.markDetached();
  auto st = a.rec.Snapshot();
  EXPECT_FALSE(st.Attached);
  EXPECT_EQ(st.State, "unattached");
  EXPECT_EQ(st.LocalRevision, 0);
  EXPECT_EQ(st.HeadRevision, 0);
  EXPECT_EQ(st.Pending, cv1::PendingStats{});
  EXPECT_EQ(st.LastCommitAt, "");
  EXPECT_TRUE(st.AnchorDownloadBlocks.empty());
  EXPECT_FALSE(st.AnchorDamage.has_value());
  EXPECT_FALSE(st.AnchorRuntime.has_value());
  EXPECT_FALSE(st.ChangeStorm.has_value());
  // These answers do not depend on the attachment: recovery stats, the commit recovery flag and
  // the working copy size are still asked from their hooks.
  EXPECT_EQ(st.Recovery, (cv1::RecoveryStats{.CacheResumed = 1, .AlreadyAccepted = 2}));
  EXPECT_TRUE(st.CommitRecoveryRequired);
  EXPECT_EQ(st.WorkingCopyBytes, 4096);
  EXPECT_TRUE(st.WorkingCopySizeKnown);
}

TEST(RepoStateRecords, SnapshotShowsSyncPauseAndLastSync) {
  Live live;
  RepoState rec(&live.server, "r1", "s1");
  // The pause is set on the server under the repository ID, not on the record. The snapshot picks
  // it up because the record was built with the same ID, r1.
  ASSERT_THAT(live.server.SyncPause().SetRepo("r1", true), IsOk());
  // 1714558830 seconds is 2024-05-01T10:20:30Z. The extra 750 milliseconds show that the last sync
  // time is written in whole seconds and cut off, not rounded up to 31.
  rec.SetLastSyncAt(base::WallTime(std::chrono::seconds(1714558830)) + std::chrono::milliseconds(750));
  auto st = rec.Snapshot();
  EXPECT_TRUE(st.SyncPause.Paused);
  EXPECT_FALSE(st.SyncPause.Draining);
  EXPECT_EQ(st.LastSyncAt, "2024-05-01T10:20:30Z");
  EXPECT_EQ(RepoState(nullptr, "r2", "s1").Snapshot().LastSyncAt, "");
}

// An attached record with projected state active keeps its live state, while disabled replaces it.
// An unattached one turns active into unattached, or into policy_pending if the policy is
// required, and shows other states such as revoked unchanged. An empty policy reads as optional.
TEST(RepoStateRecords, ProjectedMetadataDecidesTheState) {
  struct Case {
    std::string name;
    bool attached;
    std::string projected;
    std::string policy;
    std::string want_state;
    std::string want_policy;
  };
  const std::vector<Case> cases = {
      {"attached active keeps live state", true, "active", "", "active", "optional"},
      {"attached disabled", true, "disabled", "", "disabled", "optional"},
      {"unattached active", false, "active", "optional", "unattached", "optional"},
      {"unattached active required", false, "active", "required", "policy_pending", "required"},
      {"unattached revoked", false, "revoked", "required", "revoked", "required"},
      {"empty projected state", false, "", "", "", "optional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a;
    // The live state, the issue and the hooks are all set before the projection. That way the
    // unattached rows show that they are dropped or hidden, not that they never existed.
    a.rec.SetState("active");
    a.rec.SetPassportIssues({Issue("p")});
    auto port = testsupport::InstallHookPort(a.rec);
    // The hooks would succeed if asked, so the refusals expected for unattached rows prove that a
    // projection without attachment takes them out of use.
    port->lock = [](auto&, auto&) { return base::Result<std::string>("held"); };
    port->unlock = [](auto&, auto&) { return base::Result<std::string>("freed"); };
    a.rec.SetReservationListFunc([](auto&) { return base::Result<ReservationSnapshot>(ReservationSnapshot{}); });
    a.rec.SetProjectedMetadata("Name", "svn://y/r1", "rw", c.projected, "realm", c.policy, c.attached);
    auto sum = a.rec.Summary();
    EXPECT_EQ(sum.State, c.want_state);
    EXPECT_EQ(sum.AttachmentPolicy, c.want_policy);
    EXPECT_EQ(sum.DisplayName, "Name");
    EXPECT_EQ(sum.URL, "svn://y/r1");
    EXPECT_EQ(a.rec.ProjectedState(), c.projected);
    auto ctx = base::Context::Background();
    if (c.attached) {
      EXPECT_EQ(sum.LocalPath, a.wc.string());
      EXPECT_EQ(a.rec.Snapshot().PassportIssues.size(), 1u);
      EXPECT_THAT(a.rec.Lock(ctx, {"a"}), IsOk());
    } else {
      EXPECT_EQ(sum.LocalPath, "");
      EXPECT_TRUE(a.rec.Snapshot().PassportIssues.empty());
      EXPECT_THAT(a.rec.Lock(ctx, {"a"}), FailsWith("lock not available for repo r1"));
      EXPECT_THAT(a.rec.Unlock(ctx, {"a"}), FailsWith("unlock not available for repo r1"));
      // The reservation list hook survives the detachment.
      auto list = a.rec.ListReservations(ctx);
      ASSERT_THAT(list, IsOk());
      EXPECT_FALSE(list->Unknown);
    }
  }
}

// An attached record shows its own folder whatever pending path was set. Once there is no
// attachment, either from the projection or after markDetached, the pending path is what Summary
// shows.
TEST(RepoStateRecords, PendingLocalPathOnlyForUnattachedRecords) {
  Attached a;
  a.rec.SetPendingLocalPath("/elsewhere");
  EXPECT_EQ(a.rec.Summary().LocalPath, a.wc.string());
  RepoState projected(nullptr, "r2", "s1");
  projected.SetProjectedMetadata("n", "u", "rw", "active", "", "", false);
  projected.SetPendingLocalPath("/target");
  EXPECT_EQ(projected.Summary().LocalPath, "/target");
  a.rec.markDetached();
  a.rec.SetPendingLocalPath("/retained");
  EXPECT_EQ(a.rec.Summary().LocalPath, "/retained");
}

// Beginning a repair compares the caller's summary with the current one and hands out a
// generation; finishing works only while that generation is still current. This keeps a slow
// repair from overwriting newer lifecycle data.
TEST(RepoStateRecords, LifecycleRepairGenerations) {
  RepoState rec(nullptr, "r1", "s1");
  rec.SetLifecycleRepairMetadata("op1", "boom", true, true);
  const cv1::RepoSummary before = rec.Summary();

  // A summary taken before another change is refused and changes nothing.
  cv1::RepoSummary stale = before;
  stale.LifecycleError = "older";
  EXPECT_EQ(rec.beginLifecycleRepair(stale), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(rec.Summary(), before);

  // A granted repair keeps the operation ID but hides the error and both options, so a second
  // retry or abandon is not offered while the first one runs.
  auto [gen, ok] = rec.beginLifecycleRepair(before);
  ASSERT_TRUE(ok);
  auto during = rec.Summary();
  EXPECT_EQ(during.LifecycleOperationID, "op1");
  EXPECT_EQ(during.LifecycleError, "");
  EXPECT_FALSE(during.CanRetryLifecycle);
  EXPECT_FALSE(during.CanAbandonLifecycle);

  // A failed repair restores what was shown.
  EXPECT_TRUE(rec.finishLifecycleRepair(gen, before));
  EXPECT_EQ(rec.Summary(), before);
  // The generation moved on: finishing again is refused.
  EXPECT_FALSE(rec.finishLifecycleRepair(gen, std::nullopt));
  EXPECT_EQ(rec.Summary(), before);

  // A projection in between makes the running repair stale.
  auto [gen2, ok2] = rec.beginLifecycleRepair(before);
  ASSERT_TRUE(ok2);
  // New metadata counts as a change of generation, so finishing with gen2 is refused and op2 with
  // its error stays, instead of being replaced by the old op1 summary.
  rec.SetLifecycleRepairMetadata("op2", "new", false, true);
  EXPECT_FALSE(rec.finishLifecycleRepair(gen2, before));
  EXPECT_EQ(rec.Summary().LifecycleOperationID, "op2");
  EXPECT_EQ(rec.Summary().LifecycleError, "new");

  // A successful abandon clears all four.
  auto [gen3, ok3] = rec.beginLifecycleRepair(rec.Summary());
  ASSERT_TRUE(ok3);
  EXPECT_GT(gen3, gen2);
  // Passing no summary means there is nothing to restore, so the ID, the error and both options
  // are reset. With a summary the same call puts the old values back.
  EXPECT_TRUE(rec.finishLifecycleRepair(gen3, std::nullopt));
  auto after = rec.Summary();
  EXPECT_EQ(after.LifecycleOperationID, "");
  EXPECT_EQ(after.LifecycleError, "");
  EXPECT_FALSE(after.CanRetryLifecycle);
  EXPECT_FALSE(after.CanAbandonLifecycle);
}

// Three records cover the three kinds of refusal: writable, read-only and detached. None has a
// hook, so the texts also show which reason wins: a read-only record names that, and not the
// missing hook.
TEST(RepoStateHooks, MissingHooksAnswerTheirTexts) {
  auto ctx = base::Context::Background();
  RepoState rw(nullptr, "r1", "s1");
  rw.initAttached("u", "/wc", "rw", "wc");
  RepoState ro(nullptr, "r2", "s1");
  ro.initAttached("u", "/wc2", "r", "wc2");
  RepoState detached(nullptr, "r3", "s1");
  detached.SetProjectedMetadata("n", "u", "rw", "active", "", "", false);
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string want;
  };
  // Publish, Lock and Unlock return values of different types. Reducing each to a plain status
  // lets them share one table with the calls that return a status already.
  auto status = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  const std::vector<Case> cases = {
      {"publish detached", [&] { return status(detached.Publish(ctx, "c")); },
       "publish not available for detached repo r3"},
      {"publish rw", [&] { return status(rw.Publish(ctx, "c")); }, "publish not available for repo r1"},
      {"publish read-only", [&] { return status(ro.Publish(ctx, "c")); }, "REPO_READ_ONLY: repo r2 is read-only"},
      {"release detached", [&] { return detached.ReleaseReservation(ctx, "a", "t", false); },
       "reservation release not available for detached repo r3"},
      {"release rw", [&] { return rw.ReleaseReservation(ctx, "a", "t", false); },
       "reservation release not available for repo r1"},
      {"release read-only", [&] { return ro.ReleaseReservation(ctx, "a", "t", false); },
       "REPO_READ_ONLY: repo r2 is read-only"},
      {"lock rw", [&] { return status(rw.Lock(ctx, {"a"})); }, "lock not available for repo r1"},
      {"unlock rw", [&] { return status(rw.Unlock(ctx, {"a"})); }, "unlock not available for repo r1"},
      {"lock read-only", [&] { return status(ro.Lock(ctx, {"a"})); }, "REPO_READ_ONLY: repo r2 is read-only"},
      {"unlock read-only", [&] { return status(ro.Unlock(ctx, {"a"})); }, "REPO_READ_ONLY: repo r2 is read-only"},
      {"rename detached", [&] { return detached.RenameUnportable(ctx, "a", "b"); },
       "rename not available for detached repo r3"},
      {"rename attached", [&] { return rw.RenameUnportable(ctx, "a", "b"); }, "rename not available for repo r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }

  // These calls share one error, recognised by identity as well as by text. The null callbacks are
  // never run, since the missing hook is noticed first.
  const std::vector<std::pair<std::string, std::function<base::Status()>>> not_running = {
      {"depth", [&] { return rw.SetDepth(ctx, "a", "infinity"); }},
      {"adopt", [&] { return rw.Adopt(ctx, "a", 3); }},
      {"local status", [&] { return rw.WithLocalStatus(ctx, {"a"}, nullptr); }},
      {"subtree status", [&] { return rw.WithLocalSubtreeStatus(ctx, "a", nullptr); }},
      {"metadata guard", [&] { return rw.WithLocalMetadataGuard(ctx, [] { return base::Ok(); }); }},
      {"file release", [&] { return rw.WithFileRelease(ctx, "a", false, [] { return base::Ok(); }, {}); }},
      {"file delete", [&] { return rw.WithFileDelete(ctx, "a", nullptr, nullptr, nullptr); }},
      {"tree mutation", [&] { return rw.WithTreeMutation(ctx, "a", "b", nullptr, nullptr, nullptr); }},
  };
  for (const auto& [name, call] : not_running) {
    SCOPED_TRACE(name);
    auto st = call();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrDepthUnavailable()));
    EXPECT_EQ(st.error().Message(), "working copy is not running");
  }

  // Listing without a hook is a success marked as unknown, so a caller can tell it from a real
  // answer with no reservations. Notices need no hook either: acknowledging succeeds and the list
  // is empty.
  auto list = rw.ListReservations(ctx);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list, ReservationSnapshot{.Unknown = true});
  EXPECT_THAT(rw.AckNotice("n1"), IsOk());
  auto notices = rw.Notices();
  ASSERT_THAT(notices, IsOk());
  EXPECT_TRUE(notices->empty());
}

TEST(RepoStateHooks, HooksRunOutsideTheLockWithTheirArguments) {
  auto ctx = base::Context::Background();
  RepoState rec(nullptr, "r1", "s1");
  rec.initAttached("u", "/wc", "rw", "wc");
  // Every hook writes to the record itself: a hook called under the
  // record's lock would deadlock here.
  auto port = testsupport::InstallHookPort(rec);
  port->publish = [&](const base::Context&, const std::string& comment) -> base::Result<int64_t> {
    rec.SetState("published:" + comment);
    return 17;
  };
  auto rev = rec.Publish(ctx, "hello");
  ASSERT_THAT(rev, IsOk());
  EXPECT_EQ(*rev, 17);
  EXPECT_EQ(rec.Summary().State, "published:hello");

  // The first arm is wrapped in a status so that both arms of the conditional have a common type.
  // The specific error must come back from RenameUnportable still recognisable to base::Is.
  rec.SetRenameUnportableFunc([&](const base::Context&, const std::string& path, const std::string& name) {
    rec.SetConflicts(1);
    return path == "a" && name == "b" ? base::Status(base::Fail(ErrRenameTargetExists())) : base::Ok();
  });
  auto renamed = rec.RenameUnportable(ctx, "a", "b");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(base::Is(renamed.error(), ErrRenameTargetExists()));

  std::vector<std::string> calls;
  // Callers pass a list of completions but the hook receives a single operation: an empty one for
  // an empty list, or the one that was given. The hook runs the operation first, and TAVREL_TRY
  // leaves on its failure, so the completion would then not run.
  port->file_release = [&](const base::Context&, const std::string& path, bool recovery, const Operation& op,
                           const Operation& completion) -> base::Status {
    rec.SetHeadRev(3);
    calls.push_back(path + (recovery ? " recovery" : "") + (completion ? " with completion" : ""));
    TAVREL_TRY(op());
    if (completion) return completion();
    return base::Ok();
  };
  auto ok = [] { return base::Ok(); };
  EXPECT_THAT(rec.WithFileRelease(ctx, "x", true, ok, {}), IsOk());
  EXPECT_THAT(rec.WithFileRelease(ctx, "y", false, ok, {ok}), IsOk());
  // Two completions are refused even with a hook installed, and the hook
  // never sees them.
  auto two = rec.WithFileRelease(ctx, "z", false, ok, {ok, ok});
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(base::Is(two.error(), ErrDepthUnavailable()));
  EXPECT_EQ(calls, (std::vector<std::string>{"x recovery", "y with completion"}));

  watcher::TreeMoveSnapshot snap{.Source = "a", .Destination = "b"};
  // The snapshot arrives as a pointer that may be null, so the hook checks it before handing it on
  // to the operation. That moved ends up as a->b shows that the source, the destination and the
  // snapshot all came through.
  port->tree_mutation = [&](const base::Context&, const std::string& src, const std::string& dst,
                            const watcher::TreeMoveSnapshot* recovery, const TreeMoveOperation& op,
                            const Operation&) -> base::Status {
    rec.SetSparse(true);
    if (src != "a" || dst != "b" || recovery == nullptr) return base::Fail("wrong arguments");
    return op(*recovery);
  };
  std::string moved;
  EXPECT_THAT(rec.WithTreeMutation(
                  ctx, "a", "b", &snap,
                  [&](const watcher::TreeMoveSnapshot& s) {
                    moved = s.Source + "->" + s.Destination;
                    return base::Ok();
                  },
                  nullptr),
              IsOk());
  EXPECT_EQ(moved, "a->b");

  // Clearing a hook brings the refusal back.
  port->tree_mutation = nullptr;
  EXPECT_THAT(rec.WithTreeMutation(ctx, "a", "b", nullptr, nullptr, nullptr), FailsWith("working copy is not running"));
}

// The hold line and the later confirmation name the same transaction, A. When read back, the hold
// is rewritten as resolved with the time of the confirmation, while the confirmation itself stays
// as written.
TEST(RepoStateFiles, LastErrorsKeepsTheNewestResolvedLines) {
  tavrel::testing::TempDir tmp;
  const fs::path log = tmp / "errors.jsonl";
  const std::string hold =
      R"({"ts":"2024-05-01T07:00:00Z","scope":"commit:r1","code":"COMMIT-3100","key":"commit.recovery_held",)"
      R"("severity":"WARN","hint":"REQUIRE_ACTION","msg":"held","details":"commit recovery HOLD: transaction=A )"
      R"(phase=sent"})";
  const std::string confirm =
      R"({"ts":"2024-05-01T08:00:00Z","scope":"commit:r1","code":"COMMIT-3100","key":"commit.recovery_resolved",)"
      R"("severity":"INFO","hint":"NONE","msg":"ok","details":"commit recovery confirmed: transaction=A rev=3"})";
  // Five lines are written, one of them blank and one ending in a carriage return. The blank one
  // is skipped, which leaves the four lines expected below.
  WriteFile(log, "first\n\n" + hold + "\r\nsecond\n" + confirm + "\n");

  auto all = readLastErrors(log, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], "first");
  EXPECT_THAT(all[1], ::testing::HasSubstr(R"("key":"commit.recovery_resolved")"));
  EXPECT_THAT(all[1], ::testing::HasSubstr("Recovery confirmed at 2024-05-01T08:00:00Z"));
  EXPECT_EQ(all[2], "second");
  EXPECT_EQ(all[3], confirm);

  // The limit keeps the last lines of the file but in file order, so second comes before the
  // confirmation.
  auto last = readLastErrors(log, 2);
  EXPECT_EQ(last, (std::vector<std::string>{"second", confirm}));

  // A line longer than 64 KiB ends the reading; what came before stays.
  WriteFile(log, "a\nb\n" + std::string((64 << 10) + 1, 'x') + "\nc\n");
  EXPECT_EQ(readLastErrors(log, 10), (std::vector<std::string>{"a", "b"}));
  WriteFile(log, "a\n" + std::string(64 << 10, 'y') + "\nc\n");
  EXPECT_EQ(readLastErrors(log, 10).size(), 3u);

  EXPECT_TRUE(readLastErrors(tmp / "missing.jsonl", 5).empty());
}

// The status reads these files on every request: a pipe or a link to a
// device in place of one reads as a missing file, at once.
TEST(RepoStateFiles, WhatIsNoFileReadsAsMissing) {
  tavrel::testing::TempDir tmp;
  for (const tavrel::testing::NotAFile& c : tavrel::testing::NotFiles()) {
    // The first word of the name serves as folder name, giving each kind its own place. If there
    // is no space, find returns npos and substr takes the whole name.
    const fs::path dir = tmp / c.name.substr(0, c.name.find(' '));
    fs::create_directories(dir);
    c.make(dir / "errors.jsonl");
    c.make(dir / "head.rev");
    // Opening a pipe for plain reading waits until someone writes to it, so a reader that does so
    // would hang here and never reach the comparison. The expected answers are those of a missing
    // file: no lines and revision 0.
    EXPECT_TRUE(readLastErrors(dir / "errors.jsonl", 5).empty()) << c.name;
    EXPECT_EQ(readRevFile(dir / "head.rev"), 0) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
