// intake_test.cpp: merging events into the staging queue, folds, repairs and the intake's saves.
#include <gtest/gtest.h>

#include <regex>

#include "pkg/client/failure.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

class MoveClient : public FakeClient {
 public:
  bool Offers(client::Operation op) const override {
    return op == client::Operation::kMetadataMoves || op == client::Operation::kUnscheduleMove;
  }
  std::vector<std::string> unscheduled;
  bool MetadataMovesEnabled() const override { return true; }
  base::Result<std::string> RecordMove(const base::Context&, const std::string&, const std::string&,
                                       const std::string&) override {
    return base::Fail("not used");
  }
  base::Result<bool> VerifyCommittedMove(const base::Context&, const std::string&, const std::string&,
                                         const std::string&) override {
    return base::Fail("not used");
  }
  base::Result<std::string> UnscheduleMove(const base::Context&, const std::string&, const std::string& o,
                                           const std::string& n) override {
    unscheduled.push_back(o + "->" + n);
    return std::string("unscheduled");
  }
};

struct IntakeFixture : ::testing::Test {
  TempDir tmp;
  fs::path wc = MakeWorkingCopy(tmp.path());
  fs::path cache = wc / ".tavrel" / "commit_cache" / "cache.json";
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  Service svc;

  IntakeFixture() {
    svc.Clock = clock;
    svc.RequireSVNMetadata = true;
    svc.BindWorkingCopy("repo1", wc.string());
    svc.setCachePath(cache.string());
  }
  void Accept(std::vector<watcher::Event> events) { ServiceTestPeer(svc).acceptEvents(ctx, events); }
  watcher::Event Ev(const std::string& rel, OpType op, const std::string& old = "", bool verified = false,
                    bool dir = false) {
    auto e = MakeEvent(wc, rel, op, old, dir);
    e.IdentityVerified = verified;
    return e;
  }
  std::shared_ptr<detail::stageItem> Item(const std::string& rel) {
    auto items = ServiceTestPeer(svc).stagingSnapshot();
    auto it = items.find(rel);
    return it == items.end() ? nullptr : it->second;
  }
};

TEST_F(IntakeFixture, MergesFollowTheOperationTable) {
  struct Case {
    std::vector<OpType> ops;
    OpType want;
  } cases[] = {
      {{OpType::Added, OpType::Modified, OpType::Modified}, OpType::Added},
      {{OpType::Modified, OpType::Deleted}, OpType::Deleted},
      {{OpType::Deleted, OpType::Added}, OpType::Added},
      {{OpType::RenameUncertain, OpType::Modified}, OpType::RenameUncertain},
      {{OpType::Deleted, OpType::Modified}, OpType::Deleted},
      // A file a scan meets as new after its change was queued.
      {{OpType::Modified, OpType::Added}, OpType::Modified},
      {{OpType::Modified, OpType::Deleted, OpType::Added}, OpType::Added},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "f" + std::to_string(n++);
    base::WallTime first = clock->WallNow();
    for (OpType op : c.ops) {
      Accept({Ev(rel, op)});
      clock->Advance(std::chrono::seconds(10));
    }
    auto it = Item(rel);
    ASSERT_TRUE(it) << rel;
    EXPECT_EQ(it->Op, c.want) << rel;
    EXPECT_EQ(it->FirstSeen.time, first) << rel;
    EXPECT_EQ(it->LastSeen.time, first + std::chrono::seconds(10 * (c.ops.size() - 1))) << rel;
    EXPECT_EQ(it->ver, c.ops.size() - 1) << rel;
  }
}

TEST_F(IntakeFixture, RenameChainsWithNativeMoves) {
  svc.Cli = std::make_shared<MoveClient>();
  // a -> b -> c ends as one rename a -> c, verified only when both were.
  Accept({Ev("b", OpType::Renamed, "a", true)});
  Accept({Ev("c", OpType::Renamed, "b", true)});
  EXPECT_FALSE(Item("b"));
  ASSERT_TRUE(Item("c"));
  EXPECT_EQ(Item("c")->OldRel, "a");
  EXPECT_TRUE(Item("c")->RenameVerified);
  Accept({Ev("e", OpType::Renamed, "d", false)});
  Accept({Ev("f", OpType::Renamed, "e", true)});
  EXPECT_EQ(Item("f")->OldRel, "d");
  EXPECT_FALSE(Item("f")->RenameVerified);

  // A renamed file that is deleted becomes the deletion of its origin.
  Accept({Ev("h", OpType::Renamed, "g", true)});
  Accept({Ev("h", OpType::Deleted)});
  EXPECT_FALSE(Item("h"));
  ASSERT_TRUE(Item("g"));
  EXPECT_EQ(Item("g")->Op, OpType::Deleted);
  EXPECT_EQ(Item("g")->Abs, (wc / "g").string());

  // A renamed folder that is deleted becomes an uncertain addition.
  Accept({Ev("dir2", OpType::Renamed, "dir1", true, true)});
  Accept({Ev("dir2", OpType::Deleted, "", false, true)});
  ASSERT_TRUE(Item("dir2"));
  EXPECT_EQ(Item("dir2")->Op, OpType::RenameUncertain);
}

TEST_F(IntakeFixture, RenameFromAScheduledMoveIsUncertain) {
  svc.Cli = std::make_shared<MoveClient>();
  WriteFile(cache, R"([{"rel": "b", "abs": "/x/b", "old_rel": "a", "move_scheduled": true, "op": "renamed",
    "first_seen": "2024-01-01T00:00:00Z"}])");
  ServiceTestPeer(svc).loadCache();
  Accept({Ev("c", OpType::Renamed, "b", true)});
  ASSERT_TRUE(Item("c"));
  EXPECT_EQ(Item("c")->Op, OpType::RenameUncertain);
  EXPECT_TRUE(Item("b"));  // the scheduled move stays
}

// A move the working copy holds is published as that move: news of its
// destination (replaced, removed, seen anew) never makes it uncertain,
// which no intent plan could decide. A stored uncertain one loads as the
// move it is.
TEST_F(IntakeFixture, AScheduledMoveStaysTheMoveWhateverItsDestinationHears) {
  svc.Cli = std::make_shared<MoveClient>();
  const std::string stored = R"([{"rel": "b", "abs": "/x/b", "old_rel": "a", "move_scheduled": true, "op": "OP",
    "first_seen": "2024-01-01T00:00:00Z"}])";
  for (const OpType op : {OpType::Added, OpType::Deleted, OpType::RenameUncertain}) {
    WriteFile(cache, std::regex_replace(stored, std::regex("OP"), "renamed"));
    ServiceTestPeer(svc).loadCache();
    Accept({Ev("b", op)});
    ASSERT_TRUE(Item("b")) << static_cast<int>(op);
    EXPECT_EQ(Item("b")->Op, OpType::Renamed) << static_cast<int>(op);
    EXPECT_EQ(Item("b")->OldRel, "a") << static_cast<int>(op);
    EXPECT_TRUE(Item("b")->MoveScheduled) << static_cast<int>(op);
  }
  WriteFile(cache, std::regex_replace(stored, std::regex("OP"), "rename_uncertain"));
  ServiceTestPeer(svc).loadCache();
  ASSERT_TRUE(Item("b"));
  EXPECT_EQ(Item("b")->Op, OpType::Renamed);
}

TEST_F(IntakeFixture, WithoutNativeMovesRenamesStayApart) {
  Accept({Ev("b", OpType::Renamed, "a", true)});
  Accept({Ev("c", OpType::Renamed, "b", true)});
  EXPECT_EQ(Item("b")->OldRel, "a");
  EXPECT_EQ(Item("c")->OldRel, "b");
}

TEST_F(IntakeFixture, CleanEventsRemovePlainItemsUnlessATransactionIsUnresolved) {
  auto cli = std::make_shared<FakeClient>();
  cli->status = [](const std::vector<std::string>& paths) {
    std::vector<client::StatusEntry> out;
    for (const auto& p : paths) out.push_back({p, "normal", "none", false});
    return base::Result<std::vector<client::StatusEntry>>(out);
  };
  WriteFile(wc / "a.txt", "x");
  Accept({Ev("a.txt", OpType::Modified)});  // no client yet: staged
  ASSERT_TRUE(Item("a.txt"));
  svc.Cli = cli;
  Accept({Ev("a.txt", OpType::Modified)});
  EXPECT_FALSE(Item("a.txt"));

  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "attempting"})");
  Accept({Ev("a.txt", OpType::Modified)});
  EXPECT_TRUE(Item("a.txt"));
}

TEST_F(IntakeFixture, AcknowledgedEchoesChangeNothing) {
  auto dir = tmp / "journal";
  auto journal = activity::Open(dir / "recent-activity.json", 20, clock);
  ASSERT_TRUE(journal);
  svc.Activity = *journal;
  ScannerOf(svc).EventAcknowledged = [](const watcher::Event& e) { return e.Rel == "echo.txt"; };
  int emitted = 0;
  ObserverOf(svc).Emit = [&](const std::string& type, const base::json::Value&) {
    emitted += type == "activity.changed";
  };
  Accept({Ev("echo.txt", OpType::Modified), Ev("real.txt", OpType::Added)});
  EXPECT_FALSE(Item("echo.txt"));
  EXPECT_TRUE(Item("real.txt"));
  auto entries = (*journal)->List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Path, "real.txt");
  EXPECT_EQ(entries[0].Stage, "pending");
  EXPECT_EQ(entries[0].Kind, "added");
  EXPECT_EQ(emitted, 1);  // one event for the whole group
}

TEST_F(IntakeFixture, StormAcceptanceWaitsForADurableSave) {
  std::vector<int> told;
  ScannerOf(svc).OnEventsAccepted = [&](int n) { told.push_back(n); };
  fs::remove_all(wc / ".svn");
  LogCapture log;
  Accept({Ev("a", OpType::Added), Ev("b", OpType::Added)});
  Accept({Ev("c", OpType::Added)});
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(log.Contains("commit cache: storm acceptance deferred: commit cache is unavailable"));
  fs::create_directories(wc / ".svn");
  Accept({Ev("d", OpType::Added)});
  EXPECT_EQ(told, std::vector<int>{4});
}

TEST_F(IntakeFixture, PublishedItemChangedMeanwhileStays) {
  Accept({Ev("a", OpType::Added), Ev("b", OpType::Added)});
  auto batch = ServiceTestPeer(svc).pendingEntries({"a", "b"});
  ASSERT_EQ(batch.size(), 2u);
  Accept({Ev("a", OpType::Modified)});  // merged while the batch was being published
  ServiceTestPeer(svc).removePendingIfUnchanged("a", batch);
  ServiceTestPeer(svc).removePendingIfUnchanged("b", batch);
  EXPECT_TRUE(Item("a"));
  EXPECT_EQ(Item("a")->Op, OpType::Added);
  EXPECT_FALSE(Item("b"));
}

TEST_F(IntakeFixture, OrphanedScheduledMovesAreFoldedBack) {
  auto cli = std::make_shared<MoveClient>();
  svc.Cli = cli;
  WriteFile(cache, R"([
    {"rel": "b", "abs": "/nowhere/b", "old_rel": "a", "move_scheduled": true, "rename_verified": true,
     "op": "renamed", "first_seen": "2024-01-01T00:00:00Z"},
    {"rel": "c", "abs": "/nowhere/c", "old_rel": "b", "rename_verified": true, "op": "renamed",
     "first_seen": "2024-01-01T00:00:00Z"},
    {"rel": "y", "abs": "/nowhere/y", "old_rel": "x", "move_scheduled": true, "op": "renamed",
     "first_seen": "2024-01-01T00:00:00Z"}
  ])");
  ServiceTestPeer(svc).loadCache();
  LogCapture log;
  ASSERT_TRUE(ServiceTestPeer(svc).repairOrphanedScheduledMoves(ctx, wc.string()));
  EXPECT_EQ(cli->unscheduled, (std::vector<std::string>{"a->b", "x->y"}));
  // b's onward rename with identity proven on both legs becomes a rename from a.
  EXPECT_FALSE(Item("b"));
  EXPECT_EQ(Item("c")->OldRel, "a");
  EXPECT_EQ(Item("c")->Op, OpType::Renamed);
  EXPECT_FALSE(Item("a"));
  // y had no onward rename: the origin's deletion is staged.
  EXPECT_FALSE(Item("y"));
  ASSERT_TRUE(Item("x"));
  EXPECT_EQ(Item("x")->Op, OpType::Deleted);
  EXPECT_TRUE(log.Contains("orphaned scheduled move x -> y folded back into the local queue"));
  EXPECT_NE(ReadFile(cache).find("\"rel\": \"x\""), std::string::npos);
}

// A helper killed inside the library leaves the working copy locked, and the
// repair of an orphaned move runs first in an attempt: the lock is cleaned
// away once and the repair runs again, while a live writer's refusal (the
// same number) is no dead helper's lock and is answered as it is. (The lock
// itself comes from the end-to-end test's killed helper; here the client
// answers with the helper's failure.)
TEST_F(IntakeFixture, AStaleLockMetByTheOrphanedMoveRepairIsCleanedOnce) {
  class LockedClient : public MoveClient {
   public:
    std::vector<std::string> refusals;  // answered before any success, in order
    int cleanups = 0;
    base::Result<std::string> UnscheduleMove(const base::Context& c, const std::string& wc, const std::string& o,
                                             const std::string& n) override {
      if (!refusals.empty()) {
        client::NativeFailure f;
        f.Verb = "unschedule-move";
        f.Entries = {{155004, refusals.front()}};
        refusals.erase(refusals.begin());
        return base::Fail(f.Err());
      }
      return MoveClient::UnscheduleMove(c, wc, o, n);
    }
    base::Result<std::string> Cleanup(const base::Context&, const std::string&) override {
      ++cleanups;
      return std::string("cleaned");
    }
  };
  struct Case {
    std::string name;
    std::vector<std::string> refusals;
    int cleanups;
    bool repaired;
  } cases[] = {
      {"a dead helper's lock", {"Working copy '/wc/notes' locked."}, 1, true},
      {"the lock again after the cleanup", {"Working copy '/wc' locked.", "Working copy '/wc' locked."}, 1, false},
      {"a live writer", {"another Tavrel native writer is active"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = std::make_shared<LockedClient>();
    cli->refusals = c.refusals;
    svc.Cli = cli;
    WriteFile(cache, R"([{"rel": "b", "abs": "/nowhere/b", "old_rel": "a", "move_scheduled": true, "op": "renamed",
                          "first_seen": "2024-01-01T00:00:00Z"}])");
    ServiceTestPeer(svc).loadCache();
    base::Status st = ServiceTestPeer(svc).repairOrphanedScheduledMoves(ctx, wc.string());
    EXPECT_EQ(st.has_value(), c.repaired) << (st ? std::string() : st.error().Message());
    EXPECT_EQ(cli->cleanups, c.cleanups);
    EXPECT_EQ(cli->unscheduled, c.repaired ? std::vector<std::string>{"a->b"} : std::vector<std::string>{});
    EXPECT_EQ(Item("b") == nullptr, c.repaired);
  }
}

// Both ends of a staged rename gone from disk: an uncertain one, and a
// proven one whose destination went with its folder (the folder's removal
// is all the scanner reports) — the move would be held for good.
// A folder renamed and then removed included: held as an uncertain folder,
// which no intent plan decides, it stopped the copy for good.
TEST_F(IntakeFixture, StaleRemovedRenamesFoldIntoDeletions) {
  for (const auto& [op, dir] : {std::pair{"rename_uncertain", false}, {"renamed", false}, {"rename_uncertain", true}}) {
    SCOPED_TRACE(std::string(op) + (dir ? " folder" : ""));
    svc.Cli = std::make_shared<MoveClient>();
    WriteFile(cache, R"([{"rel": "sub/n", "abs": ")" + (wc / "sub" / "n").string() +
                         R"(", "old_rel": "o", "rename_verified": true, "is_dir": )" + (dir ? "true" : "false") +
                         R"(, "op": ")" + op + R"(", "first_seen": "2024-01-01T00:00:00Z"}])");
    ServiceTestPeer(svc).loadCache();
    LogCapture log;
    ASSERT_TRUE(ServiceTestPeer(svc).foldStaleRemovedRenames());
    EXPECT_FALSE(Item("sub/n"));
    ASSERT_TRUE(Item("o"));
    EXPECT_EQ(Item("o")->Op, OpType::Deleted);
    EXPECT_TRUE(log.Contains("1 renamed-then-removed entries folded into removals of the original paths"));
  }
}

TEST_F(IntakeFixture, WatermarkCountsSizesAndDueItems) {
  svc.Rules.NewLatency = std::chrono::seconds(300);
  WriteFile(wc / "new.bin", std::string(1000, 'x'));
  WriteFile(wc / "mod.bin", std::string(500, 'y'));
  Accept({Ev("new.bin", OpType::Added)});
  auto [bytes, due] = ServiceTestPeer(svc).watermarkState(clock->WallNow());
  EXPECT_EQ(bytes, 1000);
  EXPECT_FALSE(due);
  EXPECT_TRUE(ServiceTestPeer(svc).watermarkState(clock->WallNow() + std::chrono::seconds(300)).second);
  Accept({Ev("mod.bin", OpType::Modified), Ev("gone.bin", OpType::Deleted)});
  auto [b2, d2] = ServiceTestPeer(svc).watermarkState(clock->WallNow());
  EXPECT_EQ(b2, 1500);
  EXPECT_TRUE(d2);
}

}  // namespace
}  // namespace tavrel::commit
