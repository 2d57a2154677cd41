// completion_test.cpp: what the attempt's scheduling and commit leave behind when a step fails or commits nothing.
#include <gtest/gtest.h>

#include "pkg/activity/journal.hpp"
#include "pkg/base/time.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Status as the test says; Delete refuses (as FakeClient does); commits are
// recorded and answer revision_.
class SchedulingClient : public FakeClient {
 public:
  bool Offers(client::Operation op) const override { return op == client::Operation::kCommitWithRevision; }
  std::map<std::string, std::string> states;
  std::vector<std::string> committed;
  // The number a commit answers as its new revision. 2 stands for a commit that created a
  // revision, while a test sets 0 for one that succeeds without creating any.
  int64_t revision_ = 2;
  std::function<void()> afterCommit;
  SchedulingClient() {
    // The lambda reads states when it is called, not when it is set, so a change made between two
    // calls shows in the second. A path with no entry in states is left out of the answer: with
    // only gone.txt listed, asking for gone.txt and a.txt gives one entry. It captures this, so
    // the client must stay where it was built.
    status = [this](const std::vector<std::string>& paths) {
      std::vector<client::StatusEntry> out;
      for (const std::string& p : paths) {
        auto it = states.find(p);
        if (it != states.end()) out.push_back({p, it->second, "none", false});
      }
      return base::Result<std::vector<client::StatusEntry>>(out);
    };
  }
  // The paths are assigned, not appended, so committed holds the last commit only. afterCommit
  // runs before the outcome is returned, which lets a test change the status the service sees once
  // the commit is over.
  client::CommitOutcome Commit(const base::Context&, const client::CommitRequest& q) override {
    committed = q.Paths;
    if (afterCommit) afterCommit();
    return client::CommitOutcome{"", revision_, base::Ok()};
  }
};

class CompletionTest : public ::testing::Test {
 public:
  // Besides gtest's own call, RefusedDeleteEndsTheAttempt calls this for each case, so it must
  // replace or clear every piece of state a case can change. The directory in tmp_ is the
  // exception: it is the same one each time.
  void SetUp() override {
    wc_ = MakeWorkingCopy(tmp_.path()).string();
    auto journal = activity::Open(tmp_ / "recent-activity.json", 20);
    ASSERT_TRUE(journal);
    journal_ = *journal;
    cli_ = std::make_shared<SchedulingClient>();
    removed_.clear();
    svc_ = std::make_unique<Service>();
    svc_->Cli = cli_;
    svc_->Activity = journal_;
    svc_->RepoURL = "file:///repo";
    svc_->Attempter = NewPublicationAttempter(*svc_);
    ObserverOf(*svc_).OnPathsRemoved = [this](const std::vector<std::string>& p) {
      removed_.insert(removed_.end(), p.begin(), p.end());
    };
    svc_->BindWorkingCopy("repo1", wc_);
    svc_->setCachePath((fs::path(wc_) / ".tavrel" / "commit_cache" / "cache.json").string());
  }
  // Hands one event straight to the queue, with no scanner involved. It writes no file and sets no
  // status, so the test prepares both to match the event.
  void Stage(const std::string& rel, OpType op, const std::string& old_rel = "") {
    ServiceTestPeer(*svc_).acceptEvents(ctx_, {MakeEvent(wc_, rel, op, old_rel)});
  }
  base::Status Publish() { return ServiceTestPeer(*svc_).tryCommitMode(ctx_, wc_, AttemptMode{true, false}); }
  std::string StageOf(const std::string& rel) {
    for (const activity::Entry& e : journal_->List()) {
      if (e.Path == rel) return e.Stage;
    }
    return "";
  }

  tavrel::testing::TempDir tmp_;
  std::string wc_;
  std::shared_ptr<activity::Journal> journal_;
  std::shared_ptr<SchedulingClient> cli_;
  std::vector<std::string> removed_;
  // Declared after the members it uses, so it is destroyed before them: its observer callback
  // appends to removed_, and its files lie under tmp_.
  std::unique_ptr<Service> svc_;
  base::Context ctx_ = base::Context::Background();
};

// A removal that Subversion did not schedule must not be committed nor
// reported as published: the attempt ends and the change stays queued.
TEST_F(CompletionTest, RefusedDeleteEndsTheAttempt) {
  struct Case {
    std::string name;
    // Takes the fixture as a parameter so that it works on the members SetUp has just replaced.
    std::function<void(CompletionTest&)> setup;
    std::string error;
    std::string path;  // the staged change
  };
  const std::vector<Case> cases = {
      {"deletion",
       [](CompletionTest& t) {
         t.cli_->states = {{"gone.txt", "missing"}};
         t.Stage("gone.txt", OpType::Deleted);
       },
       "svn delete failed: not used by this test", "gone.txt"},
      {"rename source",
       [](CompletionTest& t) {
         WriteFile(fs::path(t.wc_) / "new.txt", "moved\n");
         t.cli_->states = {{"old.txt", "missing"}, {"new.txt", "unversioned"}};
         // A rename is queued as one change under its new name, hence a staging length of 1. The
         // failing step concerns the other name, which is why the expected error speaks of old.txt
         // while the case's path is new.txt.
         t.Stage("new.txt", OpType::Renamed, "old.txt");
       },
       "svn delete (rename src) old.txt: not used by this test", "new.txt"},
  };
  for (const Case& c : cases) {
    // A refused change stays queued, so keeping the same service would start the second case with
    // two staged changes instead of one.
    SetUp();
    c.setup(*this);
    ASSERT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1) << c.name;
    auto st = Publish();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    // The refusal must come before the client's Commit is reached, not be noticed after it.
    EXPECT_TRUE(cli_->committed.empty()) << c.name;
    EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1) << c.name;
    EXPECT_EQ(svc_->CommitBatches(), 0) << c.name;
    // Also holds when the journal has no entry for the path; only a claim of publication fails the
    // case.
    EXPECT_NE(StageOf(c.path), "published") << c.name;
    EXPECT_TRUE(removed_.empty()) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(wc_) / ".tavrel" / "state" / "commit.busy")) << c.name;
  }
}

// The file is modified when the attempt starts and normal once the commit returns. With revision 0
// the attempt still succeeds and the queue empties, but no batch is counted and the journal says
// "reconciled", not "published".
TEST_F(CompletionTest, CommitOfNothingReconcilesCleanFiles) {
  WriteFile(fs::path(wc_) / "m.txt", "same\n");
  cli_->states = {{"m.txt", "modified"}};
  Stage("m.txt", OpType::Modified);
  ASSERT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);
  cli_->revision_ = 0;
  // The server already held these bytes: Subversion sees the file clean.
  cli_->afterCommit = [this] { cli_->states["m.txt"] = "normal"; };
  ASSERT_TRUE(Publish());
  EXPECT_EQ(cli_->committed, std::vector<std::string>{"m.txt"});
  EXPECT_EQ(svc_->CommitBatches(), 0);
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_EQ(StageOf("m.txt"), "reconciled");
}

// Commits answer the receipt the test gives; the log answers one date and
// counts its readings.
class ReceiptClient : public SchedulingClient {
 public:
  // Adds the log to the offered operations, so the service can fall back on it for the date.
  bool Offers(client::Operation op) const override {
    return SchedulingClient::Offers(op) || op == client::Operation::kLogMessages;
  }
  std::string receipt;
  std::string log_date;
  int log_reads = 0;
  client::CommitOutcome Commit(const base::Context& ctx, const client::CommitRequest& q) override {
    // The base class records the paths and answers revision_, so only the output text differs from
    // a plain scheduled commit.
    client::CommitOutcome o = SchedulingClient::Commit(ctx, q);
    o.Output = receipt;
    return o;
  }
  base::Result<std::vector<client::LogMessage>> LogMessages(const base::Context&, const std::string&, int64_t from,
                                                            int64_t) override {
    ++log_reads;
    // The entry carries the first revision asked for, so the answer matches whichever revision the
    // service looks up.
    return std::vector<client::LogMessage>{{from, "m", log_date}};
  }
};

// The last-commit record takes the date the commit receipt names for the
// new revision, and reads the log only when the receipt names none.
TEST_F(CompletionTest, LastCommitDateComesFromTheReceiptElseFromTheLog) {
  // The two dates differ by more than two seconds, so the date in the record tells which source
  // was used.
  const std::string receiptDate = "2024-03-04T05:06:07.123456Z";
  const std::string logDate = "2024-03-04T05:06:09.5Z";
  struct Case {
    const char* name;
    std::string receipt;
    int logReads;
    std::string date;
  };
  // The commit always answers revision 2. A receipt naming revision 3 therefore has its date
  // ignored, although it is well formed, and costs one log reading like a receipt with no date.
  const Case cases[] = {
      {"helper receipt with a date",
       R"({"schema":"tavrel.svn/v1","ok":true,"revision":2,"date":")" + receiptDate + R"(","author":"alice"})", 0,
       receiptDate},
      {"helper receipt without a date", R"({"schema":"tavrel.svn/v1","ok":true,"revision":2,"date":null})", 1, logDate},
      {"receipt of another revision", R"({"revision":3,"date":")" + receiptDate + R"("})", 1, logDate},
      {"command-line text", "Committed revision 2.\n", 1, logDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a record left by the previous case could satisfy the comparison below. On the
    // first pass there may be nothing to remove, which is not an error.
    fs::remove(fs::path(wc_) / ".tavrel" / "state" / "last_commit.json");
    // A new client per case starts log_reads at 0. The service is kept, so each case relies on the
    // one before having emptied the queue.
    auto cli = std::make_shared<ReceiptClient>();
    cli->receipt = c.receipt;
    cli->log_date = logDate;
    svc_->Cli = cli;
    WriteFile(fs::path(wc_) / "m.txt", "changed\n");
    cli->states = {{"m.txt", "modified"}};
    Stage("m.txt", OpType::Modified);
    ASSERT_TRUE(Publish());
    EXPECT_EQ(cli->committed, std::vector<std::string>{"m.txt"});
    EXPECT_EQ(cli->log_reads, c.logReads);
    // The expected date passes through the same parse and format functions, so the test does not
    // depend on how many fraction digits the formatter writes.
    auto parsed = base::ParseRFC3339(c.date);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(tavrel::testing::ReadFile(fs::path(wc_) / ".tavrel" / "state" / "last_commit.json"),
              R"({"revision":2,"date":")" + base::FormatRFC3339Nano(parsed->time) + R"("})");
  }
}

}  // namespace
}  // namespace tavrel::commit
