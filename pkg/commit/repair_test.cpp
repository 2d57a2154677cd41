// repair_test.cpp: settling staged changes and journal entries that no longer stand for a local change.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/activity/journal.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Runs the two repair passes against a real journal and a temporary working copy, with a fake
// client in place of Subversion. A test stages events or records pending entries, sets the states
// the client will report, runs a pass, and then reads the queue length, the journal stage and the
// emitted events. The client notes each list of paths it is asked about, and can run a hook before
// its answer is returned to simulate a change made in the meantime.
class RepairTest : public ::testing::Test {
 public:
  void SetUp() override {
    wc_ = MakeWorkingCopy(tmp_.path()).string();
    auto journal = activity::Open(tmp_ / "recent-activity.json", 20);
    ASSERT_TRUE(journal);
    journal_ = *journal;
    cli_ = std::make_shared<FakeClient>();
    // A path without a state gets no row at all, which is how these tests present a path unknown
    // to Subversion.
    cli_->status = [this](const std::vector<std::string>& paths) {
      asked_.push_back(paths);
      std::vector<client::StatusEntry> out;
      for (const std::string& p : paths) {
        auto it = states_.find(p);
        if (it != states_.end()) out.push_back({p, it->second, "none", false});
      }
      // What happens while Subversion is asked comes after its answer.
      if (during_) during_();
      return base::Result<std::vector<client::StatusEntry>>(out);
    };
    svc_.Cli = cli_;
    svc_.Activity = journal_;
    ObserverOf(svc_).Emit = [this](const std::string& type, const base::json::Value&) { emitted_.push_back(type); };
    svc_.BindWorkingCopy("repo1", wc_);
    svc_.setCachePath((fs::path(wc_) / ".tavrel" / "commit_cache" / "cache.json").string());
  }
  // Goes through normal event intake, so the item and its journal entry come about as they would
  // from a watcher event.
  void Stage(const std::string& rel, OpType op, const std::string& old_rel = "", bool dir = false) {
    ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_, rel, op, old_rel, dir)});
  }
  // Gives the stage of the first listed entry for the path, or an empty string when the journal
  // has none.
  std::string StageOf(const std::string& rel) {
    for (const activity::Entry& e : journal_->List()) {
      if (e.Path == rel) return e.Stage;
    }
    return "";
  }
  // Writes the journal alone and leaves the queue untouched, which is what makes the entry an
  // orphan.
  void Pending(const std::string& rel) {
    activity::Entry e;
    e.RepoID = "repo1";
    e.Path = rel;
    e.Kind = std::string(activity::kKindDeleted);
    e.Stage = std::string(activity::kStagePending);
    ASSERT_TRUE(journal_->Record(e));
  }

  // Members are destroyed in reverse order, so the folder declared first outlasts the service and
  // journal that use it.
  tavrel::testing::TempDir tmp_;
  std::string wc_;
  std::shared_ptr<activity::Journal> journal_;
  std::shared_ptr<FakeClient> cli_;
  std::map<std::string, std::string> states_;
  std::vector<std::vector<std::string>> asked_;
  // Runs after the answer has been built but before the pass receives it, so a change made here is
  // one the answer does not reflect.
  std::function<void()> during_;
  std::vector<std::string> emitted_;
  Service svc_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RepairTest, CleanStagedFileIsReconciled) {
  WriteFile(fs::path(wc_) / "m.txt", "one\n");
  Stage("m.txt", OpType::Modified);
  ASSERT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
  // Set only after staging, so the item is queued first and found clean later.
  states_["m.txt"] = "normal";
  // Staging may already have saved the cache, so the test compares with this count instead of
  // expecting a fixed number.
  const int64_t saves = ServiceTestPeer(svc_).cacheSaveCount();
  ServiceTestPeer(svc_).reconcileCleanPending(ctx_, wc_);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  EXPECT_EQ(StageOf("m.txt"), "reconciled");
  EXPECT_GT(ServiceTestPeer(svc_).cacheSaveCount(), saves);
}

// The first case changes the file and leaves the item alone, so the second look at the file must
// catch it. The second case leaves the file alone and sends a new event, so the item's identity or
// version must catch it.
TEST_F(RepairTest, ChangesDuringTheQuestionSurvive) {
  struct Case {
    std::string name;
    std::function<void(RepairTest&)> during;
  };
  const std::vector<Case> cases = {
      {"written again", [](RepairTest& t) { WriteFile(fs::path(t.wc_) / "m.txt", "written again, longer\n"); }},
      {"new event",
       [](RepairTest& t) {
         t.states_["m.txt"] = "modified";
         t.Stage("m.txt", OpType::Modified);
       }},
  };
  for (const Case& c : cases) {
    WriteFile(fs::path(wc_) / "m.txt", "one\n");
    // Reported as modified while staging, then as normal for the pass, so that only the change
    // made by the hook can keep the item queued.
    states_["m.txt"] = "modified";
    Stage("m.txt", OpType::Modified);
    ASSERT_EQ(ServiceTestPeer(svc_).stagingLen(), 1) << c.name;
    states_["m.txt"] = "normal";
    during_ = [&] {
      during_ = nullptr;
      c.during(*this);
    };
    ServiceTestPeer(svc_).reconcileCleanPending(ctx_, wc_);
    EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1) << c.name;
    // The journal must agree with the queue: an item that survives must not be shown as settled.
    EXPECT_NE(StageOf("m.txt"), "reconciled") << c.name;
  }
}

// Each item fails a different condition of the filter: the rename has an old path, the folder is a
// directory and the last is a deletion. All three are reported normal, so the filter alone keeps
// them.
TEST_F(RepairTest, OnlyPlainChangesAreCandidates) {
  WriteFile(fs::path(wc_) / "new.txt", "x\n");
  Stage("new.txt", OpType::Renamed, "old.txt");
  fs::create_directories(fs::path(wc_) / "d");
  Stage("d", OpType::Modified, "", true);
  Stage("gone.txt", OpType::Deleted);
  ASSERT_EQ(ServiceTestPeer(svc_).stagingLen(), 3);
  states_ = {{"new.txt", "normal"}, {"d", "normal"}, {"gone.txt", "normal"}};
  // Staging may have asked the client too, and only questions from the pass should count.
  asked_.clear();
  ServiceTestPeer(svc_).reconcileCleanPending(ctx_, wc_);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 3);
  EXPECT_TRUE(asked_.empty());  // nothing to ask about
}

TEST_F(RepairTest, UnfinishedCommitIntentStopsTheCleanPass) {
  WriteFile(fs::path(wc_) / "m.txt", "one\n");
  Stage("m.txt", OpType::Modified);
  states_["m.txt"] = "normal";
  // The file is otherwise ready to be reconciled, so the intent record is the one thing that can
  // hold the pass back.
  WriteFile(TransactionPath(wc_), R"({"schema":"tavrel.commit-intent/v1","phase":"committing"})");
  ServiceTestPeer(svc_).reconcileCleanPending(ctx_, wc_);
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
}

TEST_F(RepairTest, OrphanPendingEntriesSettle) {
  Pending("deleted.txt");     // gone, unknown to Subversion
  Pending("clean.txt");       // on disk and normal
  Pending("dirty.txt");       // on disk and modified
  Pending("x/.svn/entries");  // never a candidate
  Pending("staged.txt");      // still queued
  WriteFile(fs::path(wc_) / "clean.txt", "c\n");
  WriteFile(fs::path(wc_) / "dirty.txt", "d\n");
  WriteFile(fs::path(wc_) / "staged.txt", "s\n");
  Stage("staged.txt", OpType::Added);
  // Recorded again because staging may have changed the entry. It must be pending here, so that
  // only the queued item protects it.
  Pending("staged.txt");
  states_ = {{"clean.txt", "normal"}, {"dirty.txt", "modified"}, {"staged.txt", "normal"}};
  asked_.clear();
  emitted_.clear();
  ServiceTestPeer(svc_).repairOrphanPendingActivity(ctx_, wc_);
  // One question covers all candidates, in the sorted order of the map that holds them. The
  // metadata path and the staged path are missing from it because they were filtered out earlier.
  EXPECT_EQ(asked_, (std::vector<std::vector<std::string>>{{"clean.txt", "deleted.txt", "dirty.txt"}}));
  EXPECT_EQ(StageOf("deleted.txt"), "reconciled");
  EXPECT_EQ(StageOf("clean.txt"), "reconciled");
  // The file exists but is not normal, so the entry still stands for a real local change.
  EXPECT_EQ(StageOf("dirty.txt"), "pending");
  EXPECT_EQ(StageOf("x/.svn/entries"), "pending");
  EXPECT_EQ(StageOf("staged.txt"), "pending");
  EXPECT_EQ(emitted_, std::vector<std::string>{"activity.changed"});

  // Nothing left to settle: no event.
  emitted_.clear();
  // The dirty file is still a candidate and is asked about again, but no entry changes stage.
  ServiceTestPeer(svc_).repairOrphanPendingActivity(ctx_, wc_);
  EXPECT_TRUE(emitted_.empty());
}

// The same orphan is tried twice, and only the finished transaction record makes the difference
// between staying pending and being reconciled.
TEST_F(RepairTest, RecoveryOfAFinishedTransactionSettlesOrphans) {
  Pending("deleted.txt");
  svc_.Attempter = NewPublicationAttempter(svc_);
  // No transaction record: nothing to settle.
  ASSERT_TRUE(ServiceTestPeer(svc_).tryCommitMode(ctx_, wc_, AttemptMode{true, false}));
  EXPECT_EQ(StageOf("deleted.txt"), "pending");
  WriteFile(TransactionPath(wc_), R"({"schema":"tavrel.commit-intent/v1","phase":"done"})");
  ASSERT_TRUE(ServiceTestPeer(svc_).tryCommitMode(ctx_, wc_, AttemptMode{true, false}));
  EXPECT_EQ(StageOf("deleted.txt"), "reconciled");
}

}  // namespace
}  // namespace tavrel::commit
