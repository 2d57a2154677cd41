// activity_test.cpp: journal stages of intake and updates, and the echo tests.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Drives change intake and update recording against a journal file in a temporary directory, with
// canned client answers in place of Subversion. A test fills status with what svn should report,
// feeds watcher events through Accept or update output through RecordUpdate, then reads the
// staging length and the journal entry for the path. Journal and service share one clock, and
// emitted counts the change events sent to the observer. The parser test needs none of this state
// and calls its function directly.
struct ActivityFixture : ServiceFixture<> {
  std::shared_ptr<activity::Journal> journal;
  int emitted = 0;
  std::map<std::string, client::StatusEntry> status;  // by path; absent: not reported

  ActivityFixture() {
    journal = *activity::Open(tmp.path() / "data" / "recent-activity.json", 20, clock);
    svc.RequireSVNMetadata = true;
    svc.Activity = journal;
    // The comparison adds 1 for "activity.changed" and 0 for other event types, so unrelated
    // events do not disturb the counts.
    ObserverOf(svc).Emit = [this](const std::string& t, const base::json::Value&) {
      emitted += t == "activity.changed";
    };
    Bind();
    svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
    cli->status = [this](const std::vector<std::string>& paths) {
      std::vector<client::StatusEntry> out;
      for (const auto& p : paths) {
        if (auto it = status.find(p); it != status.end()) out.push_back(it->second);
      }
      return base::Result<std::vector<client::StatusEntry>>(out);
    };
    cli->revision = [](const std::string&) { return base::Result<int64_t>(7); };
  }
  // Returns a copy of the first listed entry with this path, so a result taken earlier does not
  // follow later journal changes.
  std::optional<activity::Entry> Find(const std::string& path) {
    for (const auto& e : journal->List()) {
      if (e.Path == path) return e;
    }
    return std::nullopt;
  }
  void Accept(std::vector<watcher::Event> events) { ServiceTestPeer(svc).acceptEvents(ctx, events); }
};

TEST_F(ActivityFixture, CleanAddIsReconciledUnlessItChangesBetweenLooks) {
  WriteFile(wc / "a.txt", "same");
  status["a.txt"] = {"a.txt", "normal", "normal", false};
  Accept({MakeEvent(wc, "a.txt", OpType::Added)});
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);
  ASSERT_TRUE(Find("a.txt"));
  EXPECT_EQ(Find("a.txt")->Stage, "reconciled");

  WriteFile(wc / "b.txt", "moving");
  status["b.txt"] = {"b.txt", "normal", "none", false};
  cli->status = [this](const std::vector<std::string>& paths) {
    // Moves the modification time to 1000 seconds after the epoch while the six bytes stay the
    // same. The "normal" answer then describes a file that changed during the look, so the
    // addition must stay staged and pending.
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    ::utimes((wc / "b.txt").c_str(), tv);  // the file changes while svn looks
    std::vector<client::StatusEntry> out;
    for (const auto& p : paths) out.push_back(status[p]);
    return base::Result<std::vector<client::StatusEntry>>(out);
  };
  Accept({MakeEvent(wc, "b.txt", OpType::Added)});
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  EXPECT_EQ(Find("b.txt")->Stage, "pending");
  EXPECT_EQ(Find("b.txt")->Size, 6);
}

TEST_F(ActivityFixture, ReconciledKeepsReceivedAndPublishedNews) {
  activity::Entry pub{"r", "p.txt", "modified", "published"};
  pub.Revision = 4;
  ASSERT_TRUE(journal->Record(pub));
  // A reconciled record arriving after a published one must leave the published stage in place.
  ServiceTestPeer(svc).recordReconciled("p.txt", OpType::Modified);
  EXPECT_EQ(Find("p.txt")->Stage, "published");
  // An uncertain rename appears in the journal under the kind "modified".
  ServiceTestPeer(svc).recordActivity("u.txt", OpType::RenameUncertain, activity::kStagePending, 0, "");
  EXPECT_EQ(Find("u.txt")->Kind, "modified");
}

TEST(UpdateActivityPaths, ReceiptAndCommandLineText) {
  auto receipt =
      updateActivityPaths(R"({"schema":"tavrel.native-svn/v1","ok":true,"changes":[{"action":"A","path":"a.txt"},)"
                          R"({"action":"U","path":"b.txt"},{"action":"D","path":"c.txt"}]})");
  EXPECT_EQ(receipt, (std::map<std::string, OpType>{
                         {"a.txt", OpType::Added}, {"b.txt", OpType::Modified}, {"c.txt", OpType::Deleted}}));
  // Six lines yield one entry: the carriage return is stripped from the first path, while the
  // two-letter code, the conflict, the absolute path, the path climbing out with ".." and the
  // summary line are dropped.
  auto text =
      updateActivityPaths("A    x/y.txt\r\nUU   z.txt\nC    w.txt\nD    /abs\nU    ../up\nUpdated to revision 3.\n");
  EXPECT_EQ(text, (std::map<std::string, OpType>{{"x/y.txt", OpType::Added}}));
}

TEST_F(ActivityFixture, RecordUpdateWritesReceivedEntries) {
  WriteFile(wc / "a.txt", "abc");
  Accept({MakeEvent(wc, "staged.txt", OpType::Deleted)});
  // The baseline is read after the staging above, so events from that step are not counted as the
  // update's.
  const int before = emitted;
  svc.RecordUpdate(ctx, "r", wc.string(),
                   R"({"schema":"tavrel.native-svn/v1","ok":true,"changes":[{"action":"A","path":"a.txt"},)"
                   R"({"action":"U","path":"b.txt"},{"action":"D","path":"c.txt"},)"
                   R"({"action":"U","path":"staged.txt"}]})");
  // One event covers the whole receipt, although three of its four paths get a received entry.
  EXPECT_EQ(emitted, before + 1);
  EXPECT_EQ(Find("a.txt")->Kind, "added");
  EXPECT_EQ(Find("a.txt")->Stage, "received");
  // The receipt carries no revision, so the 7 comes from the fixture's revision callback.
  EXPECT_EQ(Find("a.txt")->Revision, 7);
  EXPECT_EQ(Find("a.txt")->Size, 3);
  EXPECT_EQ(Find("b.txt")->Kind, "modified");
  EXPECT_EQ(Find("c.txt")->Kind, "deleted");
  EXPECT_EQ(Find("staged.txt")->Stage, "pending");  // a staged local change keeps its entry

  // Without a known revision the update must leave neither an entry nor an event.
  cli->revision = [](const std::string&) { return base::Result<int64_t>(base::Fail("no revision")); };
  const int again = emitted;
  svc.RecordUpdate(ctx, "r", wc.string(), "A    new.txt\n");
  EXPECT_FALSE(Find("new.txt"));
  EXPECT_EQ(emitted, again);
}

TEST_F(ActivityFixture, DeletionsBroughtByAnUpdateAreEchoes) {
  // The output names just the folder, so the file below it has to be recognised through its
  // removed ancestor.
  svc.RecordUpdate(ctx, "r", wc.string(), "D    docs/old\n");
  status["docs/old/a.txt"] = {"docs/old/a.txt", "none", "none", false};
  Accept({MakeEvent(wc, "docs/old/a.txt", OpType::Deleted)});
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 0);
  EXPECT_FALSE(Find("docs/old/a.txt"));

  // After a restart the journal's received deletion still explains it.
  Service again;
  again.Clock = clock;
  again.Cli = cli;
  again.Activity = journal;
  again.BindWorkingCopy("r", wc.string());
  EXPECT_TRUE(ServiceTestPeer(again).receivedRemoval(ctx, "docs/old/a.txt"));
  // The file is back: a real local change.
  fs::create_directories(wc / "docs" / "old");
  WriteFile(wc / "docs" / "old" / "a.txt", "x");
  EXPECT_FALSE(ServiceTestPeer(again).receivedRemoval(ctx, "docs/old/a.txt"));
  // Removing the file again leaves the recovery marker as the sole reason for the last refusal.
  fs::remove(wc / "docs" / "old" / "a.txt");
  // A pending local mutation makes every observation real.
  WriteFile(StateDir(wc) / kWorkingCopyRecoveryMarker, "{}");
  EXPECT_FALSE(ServiceTestPeer(again).receivedRemoval(ctx, "docs/old/a.txt"));
}

TEST_F(ActivityFixture, RecordIncomingForReadOnlyRepositories) {
  // The result tells whether something was recorded: true for one parsed line, false without a
  // journal or when the text names no change.
  EXPECT_TRUE(RecordIncoming(ctx, journal.get(), cli.get(), "ro", wc.string(), "A    n.txt\n", nullptr));
  EXPECT_EQ(Find("n.txt")->RepoID, "ro");
  EXPECT_FALSE(RecordIncoming(ctx, nullptr, cli.get(), "ro", wc.string(), "A    n.txt\n", nullptr));
  EXPECT_FALSE(RecordIncoming(ctx, journal.get(), cli.get(), "ro", wc.string(), "nothing\n", nullptr));
}

}  // namespace
}  // namespace tavrel::commit
