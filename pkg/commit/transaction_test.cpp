// transaction_test.cpp: the durable commit transaction: its journal, real faults around real commits, and the HOLD.
#include "pkg/commit/transaction.hpp"

#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/working_copy_db.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/transaction_fixture.hpp"
#include "pkg/errmap/errmap.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;
using namespace std::chrono_literals;

// The lines of a working copy's structured error log with the given key.
std::vector<base::json::Value> LogLines(const fs::path& wc, const std::string& key) {
  std::vector<base::json::Value> out;
  std::error_code ec;
  if (!fs::exists(errmap::LogPath(wc), ec)) return out;
  std::string text = ReadFile(errmap::LogPath(wc));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto v = base::json::Decode(text.substr(start, end - start));
    if (v && v->is_object() && v->value("key", "") == key) out.push_back(*v);
    start = end + 1;
  }
  return out;
}

std::string Field(const fs::path& file, const std::string& key) {
  auto v = base::json::Decode(ReadFile(file));
  if (!v || !v->contains(key)) return "";
  const auto& f = (*v)[key];
  return f.is_string() ? f.get<std::string>() : f.dump();
}

// ---- against real repositories ----

class DurableE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"keep.txt", "kept\n"}}));
    wc_ = repo_->dir() / "wc";
    ASSERT_TRUE(repo_->SvnOk({"checkout", repo_->url(), wc_.string()}));
    fs::create_directories(wc_ / ".tavrel" / "state");
    fs::create_directories(wc_ / ".tavrel" / "commit_cache");
    auto journal = activity::Open(repo_->dir() / "data" / "recent-activity.json", 20);
    ASSERT_TRUE(journal);
    journal_ = *journal;
    client::Options o;
    o.NativeSVNPath = HelperPath();
    faults_ = std::make_shared<FaultClient>(client::New(o));
    svc_ = MakeService();
  }

  // A service over the working copy, as a start of the daemon makes it.
  std::unique_ptr<Service> MakeService() {
    auto s = std::make_unique<Service>();
    s->Clock = clock_;
    s->Cli = faults_;
    s->RepoURL = repo_->url();
    s->RequireSVNMetadata = true;
    s->Activity = journal_;
    s->ErrSink = errmap::NewSink(errmap::AppendFileWriter(errmap::LogPath(wc_)), "commit:repo1", clock_);
    ObserverOf(*s).Emit = [this](const std::string& t, const base::json::Value& v) {
      std::lock_guard lock(mu_);
      if (t == "commit.completed") completed_.push_back(base::json::Encode(v));
    };
    tx_ = std::make_shared<CommitTransaction>();
    tx_->pid = 4242;
    ServiceTestPeer(*s).delegates().recovery = tx_;
    tx_->Attach(NewServiceTransactionHost(*s));
    s->Attempter = NewPublicationAttempter(*s);
    s->BindWorkingCopy("repo1", wc_.string());
    s->setCachePath((wc_ / ".tavrel" / "commit_cache" / "cache.json").string());
    return s;
  }

  void Stage(const std::string& rel, OpType op, bool dir = false) {
    ServiceTestPeer(*svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), rel, op, "", dir)});
  }
  base::Status Publish() { return ServiceTestPeer(*svc_).tryCommitMode(ctx_, wc_.string(), AttemptMode{true, false}); }
  // Gives the service a second real client for its HEAD reads; the signal
  // fires when that client is asked for the HEAD.
  base::Signal SecondClientForHeads() {
    client::Options o;
    o.NativeSVNPath = HelperPath();
    auto heads = std::make_shared<FaultClient>(client::New(o));
    base::Signal asked;
    heads->beforeHead = [asked] { asked.Fire(); };
    svc_->HeadCli = heads;
    return asked;
  }
  // Every revision carrying a commit identifier, by identifier.
  std::map<std::string, std::vector<int64_t>> Marked() {
    std::map<std::string, std::vector<int64_t>> out;
    auto r = repo_->SvnOk({"log", "--xml", "--with-revprop", "tavrel:commit-id", repo_->url()});
    if (!r) return out;
    static const std::regex kEntry(
        R"re(<logentry\s+revision="(\d+)">\s*<revprops>\s*<property\s+name="tavrel:commit-id">([^<]+)</property>)re");
    for (std::sregex_iterator it(r->out.begin(), r->out.end(), kEntry), end; it != end; ++it) {
      out[(*it)[2].str()].push_back(std::stoll((*it)[1].str()));
    }
    return out;
  }
  std::string IntentField(const std::string& key) { return Field(TransactionPath(wc_), key); }
  std::vector<std::string> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  std::shared_ptr<activity::Journal> journal_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<FaultClient> faults_;
  std::shared_ptr<CommitTransaction> tx_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_ = base::Context::Background();
  std::mutex mu_;
  std::vector<std::string> completed_;
};

// The helper's commit lands, then its reply is lost: the log lookup finds
// the identifier and the commit is finished as if the reply had come. The
// journal written before the commit is exactly the record the text names.
TEST_F(DurableE2E, LostReplyOfALandedCommitIsFoundInTheLogAndFinishedOnce) {
  WriteFile(wc_ / "a.txt", "alpha\n");
  Stage("a.txt", OpType::Added);
  ScannerOf(*svc_).CapturePublication = [](const std::vector<std::string>& paths) {
    watcher::PublicationSnapshot s{"sess", 7, {}};
    for (const std::string& p : paths) s.Entries.push_back({p, true, 1700000000, 6, "md5", "id<1>", false});
    return base::Result<watcher::PublicationSnapshot>(s);
  };
  int acknowledged = 0;
  ScannerOf(*svc_).AcknowledgePublication = [&](const watcher::PublicationSnapshot* s) {
    if (s && s->Session == "sess") ++acknowledged;
    return base::Ok();
  };
  const std::string seen = base::FormatRFC3339Nano(ServiceTestPeer(*svc_).stagingSnapshot().at("a.txt")->FirstSeen);
  std::string intentBytes, busyBytes, startedPid;
  faults_->commit = [&](const FaultClient::RealCommit& real) {
    intentBytes = ReadFile(TransactionPath(wc_));
    busyBytes = ReadFile(CommitBusyPath(wc_));
    client::CommitOutcome landed = real();
    startedPid = IntentField("helper_pid");
    EXPECT_TRUE(landed.Err) << landed.Err.error().Message();
    EXPECT_EQ(landed.Revision, 2);
    return client::CommitOutcome{"", 0, base::Fail("svn: E210002: Network connection closed unexpectedly")};
  };
  LogCapture log;
  ASSERT_THAT(Publish(), IsOk()) << log.Text();

  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 1u);
  const std::string id = marked.begin()->first;
  EXPECT_EQ(marked.begin()->second, std::vector<int64_t>{2});
  EXPECT_EQ(intentBytes, base::Sprintf(R"({
  "schema": "tavrel.commit-intent/v1",
  "id": "%s",
  "repo_url": "%s",
  "repo_id": "repo1",
  "wc": "%s",
  "phase": "attempting",
  "first_revision": 2,
  "revision": 0,
  "paths": [
    "a.txt"
  ],
  "items": [
    {
      "Rel": "a.txt",
      "OldRel": "",
      "Op": 0,
      "IsDir": false,
      "FirstSeen": "%s",
      "LastSeen": "%s"
    }
  ],
  "observation": {
    "Session": "sess",
    "Sequence": 7,
    "Entries": [
      {
        "Path": "a.txt",
        "Present": true,
        "Mtime": 1700000000,
        "Size": 6,
        "MD5": "md5",
        "Identity": "id\u003c1\u003e",
        "IsDir": false
      }
    ]
  },
  "busy_marker": "transaction=%s\npid=4242\n",
  "helper_gate": true
}
)",
                                       id, repo_->url(), wc_.string(), seen, seen, id));
  // The helper's process was recorded before the helper had its targets.
  EXPECT_GT(std::stoll(startedPid.empty() ? "0" : startedPid), 0);
  EXPECT_EQ(busyBytes, "transaction=" + id + "\npid=4242\n");
  EXPECT_TRUE(log.Contains("commit reply failed: transaction=" + id + " first_revision=2; resolving receipt"));
  EXPECT_EQ(IntentField("phase"), "done");
  EXPECT_EQ(IntentField("revision"), "2");
  EXPECT_FALSE(fs::exists(CommitBusyPath(wc_)));
  EXPECT_EQ(ReadFile(wc_ / ".tavrel" / "state" / "head.rev"), "2\n");
  EXPECT_EQ(Completed(), std::vector<std::string>{R"({"revision":2,"paths":1})"});
  EXPECT_EQ(acknowledged, 1);
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_EQ(svc_->CommitBatches(), 1);
  EXPECT_TRUE(LogLines(wc_, "commit.recovery_held").empty());

  // Nothing is left to send: the next attempt commits nothing.
  ASSERT_THAT(Publish(), IsOk());
  EXPECT_EQ(faults_->commits.load(), 1);
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
}

// The commit fails before anything reaches the repository, but in a way
// that leaves its fate open: the lookup finds nothing, so the repository is
// held and the HOLD journaled. A fresh service over the same working copy
// (a restart) sees the head still below the commit's first revision,
// closes the intent, and the staged change is published exactly once.
TEST_F(DurableE2E, CommitLostBeforeItWasSentIsHeldThenPublishedOnceAfterARestart) {
  WriteFile(wc_ / "b.txt", "beta\n");
  Stage("b.txt", OpType::Added);
  faults_->commit = [&](const FaultClient::RealCommit&) {
    return client::CommitOutcome{"", 0, base::Fail("svn: E210002: Network connection closed unexpectedly")};
  };
  LogCapture log;
  auto held = Publish();
  ASSERT_FALSE(held);
  const std::string id = IntentField("id");
  ASSERT_FALSE(id.empty());
  const std::string detail = "commit recovery HOLD: transaction=" + id +
                             " phase=attempting revision=0 targets=1; no commit retry; cause=commit result remains "
                             "uncertain; intent " +
                             id + " retained: commit receipt marker is absent from repository log";
  EXPECT_NE(held.error().Message().find(detail), std::string::npos) << held.error().Message();
  EXPECT_EQ(IntentField("phase"), "attempting");
  EXPECT_TRUE(HasUnresolvedCommit(wc_));
  {
    // The status reads the service's answer without waiting for the
    // operation lock, which a busy service always holds (a poll, the next
    // attempt): the hold must show there all the same, or its plans are
    // never offered.
    std::atomic<bool> required{false};
    std::atomic<bool> busy{false};
    std::thread status;
    {
      auto op = ServiceTestPeer(*svc_).lockOperation();
      status = std::thread([&] {
        required = svc_->CommitRecoveryRequired();
        busy = true;
      });
      status.join();
    }
    EXPECT_TRUE(busy.load());
    EXPECT_TRUE(required.load()) << "a held commit reads as needing nothing while the service is busy";
  }
  auto holds = LogLines(wc_, "commit.recovery_held");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["details"], detail);
  EXPECT_EQ(holds[0]["code"], "COMMIT-3100");
  EXPECT_EQ(holds[0]["scope"], "commit:repo1");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);

  // The restart.
  faults_->commit = nullptr;
  svc_.reset();
  svc_ = MakeService();
  svc_->setCachePath("");
  ASSERT_TRUE(ServiceTestPeer(*svc_).restoreStartup(ctx_, wc_.string())) << log.Text();
  EXPECT_EQ(IntentField("phase"), "done");
  EXPECT_EQ(IntentField("revision"), "0");
  EXPECT_FALSE(fs::exists(CommitBusyPath(wc_)));
  EXPECT_FALSE(HasUnresolvedCommit(wc_));
  auto resolved = LogLines(wc_, "commit.recovery_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["details"], "commit recovery confirmed: transaction=" + id + " revision=0");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);
  EXPECT_EQ(faults_->commits.load(), 1);

  ASSERT_THAT(Publish(), IsOk()) << log.Text();
  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_NE(marked.begin()->first, id);
  EXPECT_EQ(marked.begin()->second, std::vector<int64_t>{2});
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_EQ(Field(PreviousTransactionPath(wc_), "id"), id);
  // One success confirms the HOLD once.
  EXPECT_EQ(LogLines(wc_, "commit.recovery_resolved").size(), 1u);
}

// The daemon stops while the reply of a landed commit is lost: no HOLD is
// journaled, and the next start finds the commit and finishes it, so the
// staged change is never sent again.
TEST_F(DurableE2E, StopAfterTheCommitLandedIsSettledByTheNextStart) {
  WriteFile(wc_ / "c.txt", "gamma\n");
  Stage("c.txt", OpType::Added);
  auto [stopping, stop] = base::Context::WithCancel(ctx_);
  faults_->commit = [&, stop = stop](const FaultClient::RealCommit& real) {
    client::CommitOutcome landed = real();
    EXPECT_TRUE(landed.Err);
    stop();
    return client::CommitOutcome{"", 0, base::Fail(base::ErrCanceled())};
  };
  auto st = ServiceTestPeer(*svc_).tryCommitMode(stopping, wc_.string(), AttemptMode{true, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(IntentField("phase"), "attempting");
  EXPECT_TRUE(LogLines(wc_, "commit.recovery_held").empty());

  faults_->commit = nullptr;
  svc_.reset();
  svc_ = MakeService();
  svc_->setCachePath("");
  ASSERT_TRUE(ServiceTestPeer(*svc_).restoreStartup(ctx_, wc_.string()));
  EXPECT_EQ(IntentField("phase"), "done");
  EXPECT_EQ(IntentField("revision"), "2");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_EQ(Completed(), std::vector<std::string>{R"({"revision":2,"paths":1})"});
  ASSERT_THAT(Publish(), IsOk());
  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked.begin()->second, std::vector<int64_t>{2});
  EXPECT_EQ(faults_->commits.load(), 1);
}

// A new file removed while its commit ran: the head has it, so its deletion
// is what stays staged, and the next attempt publishes that.
TEST_F(DurableE2E, FileRemovedWhileItsAdditionWasCommittedIsDeletedNext) {
  WriteFile(wc_ / "e.txt", "epsilon\n");
  Stage("e.txt", OpType::Added);
  faults_->commit = [&](const FaultClient::RealCommit& real) {
    client::CommitOutcome landed = real();
    fs::remove(wc_ / "e.txt");
    return landed;
  };
  ASSERT_THAT(Publish(), IsOk());
  faults_->commit = nullptr;
  auto staged = ServiceTestPeer(*svc_).stagingSnapshot();
  ASSERT_EQ(staged.count("e.txt"), 1u);
  EXPECT_EQ(staged.at("e.txt")->Op, OpType::Deleted);
  ASSERT_THAT(Publish(), IsOk());
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_EQ(repo_->Youngest().value_or(0), 3);
  auto cat = repo_->Svn({"cat", repo_->UrlOf("e.txt")});
  ASSERT_TRUE(cat);
  EXPECT_NE(cat->exit_code, 0) << "e.txt is gone from the head";
}

// The second client reads the HEAD while the first schedules the batch: the
// addition waits here until that read has begun, which a read made only after
// the scheduling never does. That read is the commit's baseline.
TEST_F(DurableE2E, TheSecondClientReadsTheHeadWhileTheBatchIsScheduled) {
  const base::Signal headAsked = SecondClientForHeads();
  std::atomic<int> firstClientHeads{0};
  faults_->beforeHead = [&] { firstClientHeads.fetch_add(1); };
  bool readBeside = false;
  faults_->beforeAdd = [&] {
    auto [bounded, cancel] = base::Context::WithTimeout(ctx_, std::chrono::seconds(30));
    readBeside = base::Wait(bounded, {&headAsked}).has_value();
    cancel();
  };
  WriteFile(wc_ / "a.txt", "alpha\n");
  Stage("a.txt", OpType::Added);
  LogCapture log;
  ASSERT_THAT(Publish(), IsOk()) << log.Text();
  EXPECT_TRUE(readBeside);
  EXPECT_EQ(firstClientHeads.load(), 0);
  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked.begin()->second, std::vector<int64_t>{2});
  EXPECT_EQ(IntentField("first_revision"), "2");
  EXPECT_EQ(IntentField("phase"), "done");
}

// A publication request reads the HEAD while it still waits for the
// operation lock, which the loop's own intake holds while it asks the working
// copy about what the scanner found.
TEST_F(DurableE2E, ARequestReadsTheHeadWhileItWaitsForTheOperationLock) {
  const base::Signal headAsked = SecondClientForHeads();
  WriteFile(wc_ / "a.txt", "alpha\n");
  Stage("a.txt", OpType::Added);
  std::optional<base::Result<int64_t>> published;
  std::thread request;
  {
    auto held = ServiceTestPeer(*svc_).lockOperation();
    request = std::thread([&] { published = svc_->RequestPublish(ctx_, wc_.string(), "the first file"); });
    auto [bounded, cancel] = base::Context::WithTimeout(ctx_, std::chrono::seconds(30));
    EXPECT_TRUE(base::Wait(bounded, {&headAsked}).has_value());
    cancel();
  }
  request.join();
  ASSERT_TRUE(published.has_value());
  ASSERT_THAT(*published, IsOk());
  EXPECT_EQ(**published, 2);
  EXPECT_EQ(IntentField("first_revision"), "2");
  ASSERT_EQ(Marked().size(), 1u);
}

// A HEAD read of the second client that fails stops the commit before
// anything is journaled or sent, as one on the first client does, and the
// batch stays queued.
TEST_F(DurableE2E, AFailedHeadReadOfTheSecondClientSendsNothing) {
  client::Options o;
  o.NativeSVNPath = (repo_->dir() / "no-such-helper").string();
  svc_->HeadCli = client::New(o);
  WriteFile(wc_ / "a.txt", "alpha\n");
  Stage("a.txt", OpType::Added);
  base::Status st = Publish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("commit baseline unavailable: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(Marked().empty());
  EXPECT_FALSE(fs::exists(TransactionPath(wc_)));
  EXPECT_TRUE(ServiceTestPeer(*svc_).stagingSnapshot().contains("a.txt"));
}

// A confirmed commit settles its batch from one status read of its
// targets: a target still as committed leaves the queue, one written again
// while the commit ran stays staged as a change to publish next.
TEST_F(DurableE2E, AConfirmedCommitSettlesItsBatchFromOneStatusOfItsTargets) {
  WriteFile(wc_ / "a.txt", "alpha\n");
  WriteFile(wc_ / "keep.txt", "kept, changed\n");
  Stage("a.txt", OpType::Added);
  Stage("keep.txt", OpType::Modified);
  int statuses = -1;
  faults_->commit = [&](const FaultClient::RealCommit& real) {
    client::CommitOutcome landed = real();
    WriteFile(wc_ / "keep.txt", "kept, changed once more\n");
    statuses = faults_->statuses.load();
    return landed;
  };
  ASSERT_THAT(Publish(), IsOk());
  faults_->commit = nullptr;
  EXPECT_EQ(faults_->statuses.load() - statuses, 1) << "status reads after the commit";
  EXPECT_EQ(Completed().size(), 1u);
  auto staged = ServiceTestPeer(*svc_).stagingSnapshot();
  EXPECT_EQ(staged.count("a.txt"), 0u);
  ASSERT_EQ(staged.count("keep.txt"), 1u);
  EXPECT_EQ(staged.at("keep.txt")->Op, OpType::Modified);
  ASSERT_THAT(Publish(), IsOk());
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  auto cat = repo_->SvnOk({"cat", repo_->UrlOf("keep.txt")});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "kept, changed once more\n");
}

// The helper is killed once the server has committed a new file in a
// folder, before the working copy finished the commit, and the user removes
// or renames the folder meanwhile (a power loss, then a tidy-up). The
// recovery settles the confirmed commit without a HOLD, the working copy
// keeping the folder missing, and the user's change is what gets published
// next, once.
struct VanishedFolderCase {
  std::string name;
  std::string moved_to;  // the folder's new place; empty: removed
};

class VanishedFolderE2E : public DurableE2E, public ::testing::WithParamInterface<VanishedFolderCase> {};

TEST_P(VanishedFolderE2E, ConfirmedCommitIsSettledAndTheFolderChangePublishedNext) {
  const VanishedFolderCase& c = GetParam();
  ASSERT_TRUE(repo_->Commit({{"c1/sub/old.txt", "old\n"}}));
  ASSERT_TRUE(repo_->SvnOk({"update", "-q", wc_.string()}));
  WriteFile(wc_ / "c1" / "sub" / "f19.txt", "nineteen\n");
  Stage("c1/sub/f19.txt", OpType::Added);
  // The hook runs as a child of the committing helper: the revision exists,
  // nothing after it runs, and the folder goes before anything can look.
  const std::string folder = "'" + (wc_ / "c1" / "sub").string() + "'";
  const std::string step =
      c.moved_to.empty() ? "/bin/rm -rf " + folder : "/bin/mv " + folder + " '" + (wc_ / c.moved_to).string() + "'";
  ASSERT_TRUE(repo_->InstallHook("post-commit", "#!/bin/sh\n" + step + "\nkill -9 $PPID\n"));
  LogCapture log;
  base::Status st = Publish();
  ASSERT_TRUE(repo_->InstallHook("post-commit", "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.Text();
  EXPECT_TRUE(LogLines(wc_, "commit.recovery_held").empty());
  EXPECT_FALSE(HasUnresolvedCommit(wc_));
  const std::string id = IntentField("id");
  EXPECT_EQ(IntentField("phase"), "done");
  EXPECT_EQ(IntentField("revision"), "3");
  auto info = repo_->SvnOk({"info", "--show-item", "revision", (wc_ / "c1" / "sub" / "f19.txt").string()});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->out, "3\n");

  // The folder's change, as the watcher reports it.
  Stage("c1/sub", OpType::Deleted, true);
  if (!c.moved_to.empty()) {
    Stage(c.moved_to, OpType::Added, true);
    Stage(c.moved_to + "/old.txt", OpType::Added);
    Stage(c.moved_to + "/f19.txt", OpType::Added);
  }
  st = Publish();
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.Text();
  EXPECT_EQ(repo_->Youngest().value_or(0), 4);
  // Nothing is left to send.
  st = Publish();
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.Text();
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked.at(id), std::vector<int64_t>{3});
  EXPECT_EQ(repo_->Youngest().value_or(0), 4);
  EXPECT_FALSE(repo_->Svn({"cat", repo_->UrlOf("c1/sub/old.txt")}).value().ok());
  EXPECT_EQ(repo_->Svn({"cat", repo_->UrlOf("c1/sub/f19.txt") + "@3"}).value().out, "nineteen\n");
  if (!c.moved_to.empty()) {
    EXPECT_EQ(repo_->Svn({"cat", repo_->UrlOf(c.moved_to + "/old.txt")}).value().out, "old\n");
    EXPECT_EQ(repo_->Svn({"cat", repo_->UrlOf(c.moved_to + "/f19.txt")}).value().out, "nineteen\n");
  }
  EXPECT_TRUE(LogLines(wc_, "commit.recovery_held").empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, VanishedFolderE2E,
                         ::testing::Values(VanishedFolderCase{"Removed", ""}, VanishedFolderCase{"Renamed", "c1/rd25"}),
                         [](const ::testing::TestParamInfo<VanishedFolderCase>& info) { return info.param.name; });

// An identifier the log does not hold while the head has moved past the
// commit's first revision proves nothing: the repository stays held, no
// commit is sent, and the HOLD is journaled once per diagnosis and again
// after 900 seconds.
TEST_F(DurableE2E, UnprovableCommitHoldsThePublicationAndIsJournaledOncePerPeriod) {
  WriteFile(wc_ / "d.txt", "delta\n");
  Stage("d.txt", OpType::Added);
  CommitIntent in;
  in.id = base::Uuid::NewRandom().String();
  in.repo_url = repo_->url();
  in.repo_id = "repo1";
  in.wc = wc_.string();
  in.phase = kPhaseAttempting;
  in.first_revision = 1;
  in.paths = {"d.txt"};
  ASSERT_THAT(tx_->WriteIntent(wc_.string(), in), IsOk());
  for (int i = 0; i < 3; ++i) {
    auto st = Publish();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("; no commit retry; cause=commit result remains uncertain"), std::string::npos)
        << st.error().Message();
    clock_->Advance(100s);
  }
  EXPECT_EQ(LogLines(wc_, "commit.recovery_held").size(), 1u);
  clock_->Advance(600s);
  ASSERT_FALSE(Publish());
  EXPECT_EQ(LogLines(wc_, "commit.recovery_held").size(), 2u);
  EXPECT_EQ(faults_->commits.load(), 0);
  EXPECT_EQ(repo_->Youngest().value_or(0), 1);
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);
  EXPECT_EQ(IntentField("phase"), "attempting");
}

// A helper killed while it scheduled a batch (an addition, a removal, a
// folder's removal) leaves the working copy locked; after a restart every
// later scheduling failed "locked" for good. A cleanup takes the dead
// helper's lock and the batch goes out once.
TEST_F(DurableE2E, AStaleLockBeforeTheSchedulingIsCleanedAndTheBatchPublished) {
  ASSERT_TRUE(repo_->Commit({{"gone.txt", "gone\n"}, {"dir/inner.txt", "inner\n"}}));
  ASSERT_TRUE(repo_->SvnOk({"update", "-q", wc_.string()}));
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string rel;
    OpType op;
    std::string changed_path;  // as the revision's log names it
    bool dir = false;
  };
  const Case cases[] = {
      {"an addition", [&] { WriteFile(wc_ / "new.txt", "new\n"); }, "new.txt", OpType::Added, "A /new.txt"},
      {"a removal", [&] { fs::remove(wc_ / "gone.txt"); }, "gone.txt", OpType::Deleted, "D /gone.txt"},
      {"a folder's removal", [&] { fs::remove_all(wc_ / "dir"); }, "dir", OpType::Deleted, "D /dir", true},
  };
  int cleanups = faults_->cleanups.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = repo_->Youngest().value_or(0);
    c.change();
    Stage(c.rel, c.op, c.dir);
    ASSERT_NO_FATAL_FAILURE(tavrel::testing::LeaveDeadHelpersLock(wc_));
    LogCapture log;
    ASSERT_THAT(Publish(), IsOk()) << log.Text();
    EXPECT_EQ(faults_->cleanups.load(), ++cleanups);
    ASSERT_EQ(repo_->Youngest().value_or(0), before + 1);
    auto changed = repo_->SvnOk({"log", "-v", "-q", "-r", std::to_string(before + 1), repo_->url()});
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->out.find(c.changed_path), std::string::npos) << changed->out;
    EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  }
}

// A folder keeps its revision while this copy commits into it; its
// deletion, scheduled before a crash, is then refused as out of date, and
// with other removals waiting nothing else updates it. The refusal names
// the folder, and the next attempt brings it to the head and publishes.
TEST_F(DurableE2E, AFolderDeletionRefusedAsOutOfDateIsPublishedByTheNextAttempt) {
  ASSERT_TRUE(repo_->Commit({{"docs/old.txt", "old\n"}}));
  ASSERT_TRUE(repo_->SvnOk({"update", "-q", wc_.string()}));
  WriteFile(wc_ / "docs" / "new.txt", "new\n");
  Stage("docs/new.txt", OpType::Added);
  ASSERT_TRUE(Publish());
  fs::remove_all(wc_ / "docs");
  ASSERT_TRUE(repo_->SvnOk({"delete", "--force", (wc_ / "docs").string()}));
  // As the removal of a path the queue learnt from the working copy (a
  // vacated rename source, a missing versioned path at a start) is staged:
  // without knowing it was a folder.
  Stage("docs", OpType::Deleted);
  LogCapture log;
  base::Status first = Publish();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("is out of date"), std::string::npos) << first.error().Message();
  // The repository's refusal is its answer, not a lost one: the commit is
  // closed at once, not held for a recovery (which a user would be asked
  // for, and after which the refusal came back), and the next attempt
  // publishes.
  EXPECT_EQ(base::As<detail::recoveryFailure>(first.error()), nullptr) << first.error().Message();
  EXPECT_FALSE(HasUnresolvedCommit(wc_));
  EXPECT_NE(log.Text().find("commit refused by the repository"), std::string::npos) << log.Text();
  base::Status next = Publish();
  ASSERT_TRUE(next) << next.error().Message() << "\n" << log.Text();
  EXPECT_FALSE(repo_->Svn({"cat", repo_->UrlOf("docs/old.txt")}).value().ok());
  EXPECT_FALSE(fs::exists(wc_ / "docs"));
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
}

// Both copies rewrite one file at once, and the other copy's commit takes
// the very revision this commit would have had: the repository refuses this
// one as out of date. The refusal is the repository's answer, so the commit
// closes at once; held, its absence could never be proven (the head no
// longer stays below its first revision) and the only way out offered set
// all of the copy's unpublished work aside. The update that follows brings
// the other version, and the local one is kept as a conflict copy.
TEST_F(DurableE2E, AFileRefusedAsOutOfDateAtTheRevisionTheOtherCopyTookClosesAtOnce) {
  WriteFile(wc_ / "keep.txt", "mine\n");
  Stage("keep.txt", OpType::Modified);
  int64_t first_revision = 0;
  faults_->commit = [&](const FaultClient::RealCommit& real) {
    first_revision = std::stoll(IntentField("first_revision"));
    EXPECT_TRUE(repo_->Commit({{"keep.txt", "theirs\n"}}, "the other copy"));
    return real();
  };
  LogCapture log;
  base::Status first = Publish();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("is out of date"), std::string::npos) << first.error().Message();
  ASSERT_EQ(first_revision, 2);
  ASSERT_EQ(repo_->Youngest().value_or(0), first_revision);
  EXPECT_EQ(base::As<detail::recoveryFailure>(first.error()), nullptr) << first.error().Message();
  EXPECT_FALSE(HasUnresolvedCommit(wc_));
  EXPECT_FALSE(svc_->CommitRecoveryRequired());
  EXPECT_EQ(IntentField("phase"), "done");
  EXPECT_TRUE(LogLines(wc_, "commit.recovery_held").empty());
  EXPECT_NE(log.Text().find("commit refused by the repository"), std::string::npos) << log.Text();
  EXPECT_TRUE(Marked().empty());
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);

  // The fault client forwards only what the commit needs; the update and
  // its conflict handling go through a real client, as the daemon's does.
  client::Options o;
  o.NativeSVNPath = HelperPath();
  svc_->Cli = client::New(o);
  ServiceTestPeer(*svc_).pollOnce(ctx_, wc_.string(), wc_ / ".tavrel" / "state" / "head.rev");
  EXPECT_EQ(ReadFile(wc_ / "keep.txt"), "theirs\n") << log.Text();
  // The local version kept beside the other one; nothing else of the copy
  // set aside.
  ASSERT_TRUE(fs::is_directory(wc_ / "!kolizje")) << log.Text();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(wc_ / "!kolizje")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("conflicted-copy-")) << name;
    if (name.ends_with("_lokalne")) kept.push_back(e.path() / "keep.txt");
  }
  ASSERT_EQ(kept.size(), 1u) << log.Text();
  EXPECT_EQ(ReadFile(kept[0]), "mine\n");
  EXPECT_THAT(Publish(), IsOk()) << log.Text();
  EXPECT_FALSE(HasUnresolvedCommit(wc_));
}

// An update left a conflict and the daemon was killed before the update's
// pass settled it: from then on the client refused every commit of the file
// ("remains in conflict"), and with it the batch, at every attempt. The
// refusal now settles the conflict as that pass would have (the server's
// version in the file, the local one kept aside) and the next attempt
// publishes the rest of the batch.
TEST_F(DurableE2E, AConflictNoPassSettledIsSettledByTheRefusalAndTheBatchGoesOut) {
  const fs::path other = repo_->dir() / "other";
  ASSERT_TRUE(repo_->Checkout(other, "bob"));
  WriteFile(other / "keep.txt", "theirs\n");
  ASSERT_TRUE(repo_->SvnOk({"commit", "-m", "the other copy", other.string()}, {.user = "bob"}));
  WriteFile(wc_ / "keep.txt", "mine\n");
  // The killed daemon's update: the conflict is left standing.
  ASSERT_TRUE(repo_->SvnOk({"update", wc_.string()}));
  ASSERT_NE(ReadFile(wc_ / "keep.txt").find("<<<<<<<"), std::string::npos);
  WriteFile(wc_ / "new.txt", "new\n");
  client::Options o;
  o.NativeSVNPath = HelperPath();
  svc_->Cli = client::New(o);
  Stage("keep.txt", OpType::Modified);
  Stage("new.txt", OpType::Added);

  LogCapture log;
  base::Status first = Publish();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("remains in conflict"), std::string::npos) << first.error().Message();
  EXPECT_EQ(ReadFile(wc_ / "keep.txt"), "theirs\n") << log.Text();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(wc_ / "!kolizje")) {
    if (e.path().filename().string().ends_with("_lokalne")) kept.push_back(e.path() / "keep.txt");
  }
  ASSERT_EQ(kept.size(), 1u) << log.Text();
  EXPECT_EQ(ReadFile(kept[0]), "mine\n");

  ASSERT_THAT(Publish(), IsOk()) << log.Text();
  EXPECT_EQ(repo_->SvnOk({"cat", repo_->UrlOf("new.txt")}).value().out, "new\n");
  EXPECT_EQ(repo_->SvnOk({"cat", repo_->UrlOf("keep.txt")}).value().out, "theirs\n");
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_FALSE(HasUnresolvedCommit(wc_));
  auto status = svc_->Cli->Status(ctx_, wc_.string(), {});
  ASSERT_TRUE(status) << status.error().Message();
  for (const auto& e : *status) EXPECT_FALSE(e.Conflicted) << e.Path;
}

// The same refusal with a removal in the batch: the poll defers its update
// while removals are queued, so the update that mends the refusal never
// came and every attempt was refused again. The next attempt brings the
// named file to the head by itself and the whole batch goes out; what the
// other copy wrote stays, and what this copy wrote is kept. Without the
// deferral the poll's update ends the same way.
TEST_F(DurableE2E, AFileRefusedAsOutOfDateBesideARemovalIsPublishedByTheNextAttempt) {
  struct Case {
    std::string name;
    bool removed_here;  // this copy removed the file the other rewrote
    bool poll_defers;   // a removal not yet scheduled holds the update back
  };
  const Case cases[] = {
      {"both rewrote it", false, true},
      {"removed here, rewritten there", true, true},
      {"removed here, rewritten there, the update first", true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = base::Sprintf("both%d.txt", round);
    const std::string gone = base::Sprintf("gone%d.txt", round);
    const std::string later = base::Sprintf("later%d.txt", round++);
    ASSERT_TRUE(repo_->Commit({{file, "base\n"}, {gone, "gone\n"}, {later, "later\n"}}));
    ASSERT_TRUE(repo_->SvnOk({"update", "-q", wc_.string()}));
    if (c.removed_here) {
      fs::remove(wc_ / file);
      Stage(file, OpType::Deleted);
    } else {
      WriteFile(wc_ / file, "mine\n");
      Stage(file, OpType::Modified);
    }
    fs::remove(wc_ / gone);
    Stage(gone, OpType::Deleted);
    faults_->commit = [&](const FaultClient::RealCommit& real) {
      EXPECT_TRUE(repo_->Commit({{file, "theirs\n"}}, "the other copy"));
      return real();
    };
    LogCapture log;
    base::Status first = Publish();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().Message().find("is out of date"), std::string::npos) << first.error().Message();
    EXPECT_FALSE(HasUnresolvedCommit(wc_));
    faults_->commit = nullptr;
    // A removal the scanner saw after the attempt: not yet scheduled, it
    // holds the poll's update back.
    if (c.poll_defers) {
      fs::remove(wc_ / later);
      Stage(later, OpType::Deleted);
    }

    // The update and its conflict handling go through a real client, as the
    // daemon's do; the poll still defers, the removal being queued.
    client::Options o;
    o.NativeSVNPath = HelperPath();
    std::shared_ptr<client::Client> fault = svc_->Cli;
    svc_->Cli = client::New(o);
    ServiceTestPeer(*svc_).pollOnce(ctx_, wc_.string(), wc_ / ".tavrel" / "state" / "head.rev");
    EXPECT_EQ(log.Text().find("update deferred while working copy contains local removals") != std::string::npos,
              c.poll_defers)
        << log.Text();
    const int64_t head = repo_->Youngest().value_or(0);
    base::Status next = Publish();
    ASSERT_TRUE(next) << next.error().Message() << "\n" << log.Text();
    EXPECT_EQ(repo_->Youngest().value_or(0), head + 1);
    EXPECT_FALSE(repo_->Svn({"cat", repo_->UrlOf(gone)}).value().ok());
    EXPECT_EQ(repo_->Svn({"cat", repo_->UrlOf(later)}).value().ok(), !c.poll_defers);
    EXPECT_EQ(repo_->Svn({"cat", repo_->UrlOf(file)}).value().out, "theirs\n");
    EXPECT_EQ(ReadFile(wc_ / file), "theirs\n") << log.Text();
    EXPECT_FALSE(HasUnresolvedCommit(wc_));
    EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
    if (!c.removed_here) {
      std::vector<std::string> kept;
      for (const auto& e : fs::directory_iterator(wc_ / "!kolizje")) {
        if (fs::exists(e.path() / file)) kept.push_back(ReadFile(e.path() / file));
      }
      EXPECT_EQ(kept, std::vector<std::string>{"mine\n"}) << log.Text();
    }
    svc_->Cli = fault;
  }
}

// A folder's deletion brings the folder back on disk (empty, by the update
// at depth empty that the deletion of a folder needs) and then schedules the
// deletion. An attempt that stops between the two left the folder on disk,
// where it read as the user's: the deletion was dropped and the removed
// folder came back for good. The next start, or the next attempt, takes the
// empty folder away again and the deletion goes out once; a folder the user
// filled since stays.
TEST_F(DurableE2E, AFolderBroughtBackForItsDeletionIsTakenAwayAgain) {
  ASSERT_TRUE(repo_->Commit({{"dir/inner.txt", "inner\n"}, {"kept/inner.txt", "inner\n"}}));
  ASSERT_TRUE(repo_->SvnOk({"update", "-q", wc_.string()}));
  struct Case {
    std::string name;
    std::string rel;
    bool restart;       // a new start of the service before the next attempt
    bool user_refills;  // the user puts a file into the folder meanwhile
  };
  const Case cases[] = {
      {"the next start", "dir", true, false},
      {"the next attempt", "kept", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(wc_ / c.rel);
    Stage(c.rel, OpType::Deleted, /*dir=*/true);
    faults_->beforeDelete = [] { return base::Status(base::Fail("stopped before the deletion")); };
    {
      LogCapture stopped;
      auto st = Publish();
      ASSERT_FALSE(st) << stopped.Text();
      EXPECT_NE(st.error().Message().find("stopped before the deletion"), std::string::npos) << st.error().Message();
    }
    faults_->beforeDelete = nullptr;
    ASSERT_TRUE(fs::is_directory(wc_ / c.rel)) << "the update brought the folder back";
    if (c.user_refills) WriteFile(wc_ / c.rel / "mine.txt", "mine\n");
    if (c.restart) {
      svc_ = MakeService();
      ASSERT_TRUE(ServiceTestPeer(*svc_).restoreStartup(ctx_, wc_.string()));
      EXPECT_FALSE(fs::exists(wc_ / c.rel)) << "taken away again before anything looks at it";
    }
    const int64_t before = repo_->Youngest().value_or(0);
    LogCapture log;
    auto published = Publish();
    if (c.user_refills) {
      // The folder is the user's again: nothing of it is deleted.
      EXPECT_TRUE(fs::exists(wc_ / c.rel / "mine.txt"));
      EXPECT_EQ(repo_->Youngest().value_or(0), before) << log.Text();
      continue;
    }
    ASSERT_THAT(published, IsOk()) << log.Text();
    EXPECT_FALSE(fs::exists(wc_ / c.rel));
    ASSERT_EQ(repo_->Youngest().value_or(0), before + 1);
    auto changed = repo_->SvnOk({"log", "-v", "-q", "-r", std::to_string(before + 1), repo_->url()});
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->out.find("D /" + c.rel), std::string::npos) << changed->out;
  }
}

// A new folder's commit is refused as out of date, its addition staying
// scheduled; then a folder in it is renamed to its own name in another
// letter case. The update that brings a missing folder back for its
// deletion skips a folder the repository never had, and its answer, no
// revision, failed every attempt from then on: the deletion of such a
// folder takes its scheduled addition away without an update.
TEST_F(DurableE2E, AFolderRenamedInsideANewFolderWhoseCommitWasRefusedIsPublished) {
  WriteFile(wc_ / "keep.txt", "mine\n");
  fs::create_directories(wc_ / "New" / "Sub");
  Stage("keep.txt", OpType::Modified);
  Stage("New", OpType::Added, true);
  Stage("New/Sub", OpType::Added, true);
  faults_->commit = [&](const FaultClient::RealCommit& real) {
    EXPECT_TRUE(repo_->Commit({{"keep.txt", "theirs\n"}}, "the other copy"));
    faults_->commit = nullptr;
    return real();
  };
  base::Status refused = Publish();
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().Message().find("is out of date"), std::string::npos) << refused.error().Message();

  fs::rename(wc_ / "New" / "Sub", wc_ / "New" / "sub");
  Stage("New/sub", OpType::Added, true);
  Stage("New/Sub", OpType::Deleted, true);
  // The update of the refused file and its conflict go through a real
  // client, as the daemon's do.
  client::Options o;
  o.NativeSVNPath = HelperPath();
  svc_->Cli = client::New(o);
  LogCapture log;
  for (int i = 0; i < 3 && ServiceTestPeer(*svc_).stagingLen() > 0; ++i) {
    base::Status st = Publish();
    ASSERT_TRUE(st) << st.error().Message() << "\n" << log.Text();
  }
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  auto listed = repo_->SvnOk({"list", "-R", repo_->url()});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out, "New/\nNew/sub/\nkeep.txt\n");
  auto left = repo_->SvnOk({"status", "-q", wc_.string()});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "");
}

// A helper killed inside the library leaves Subversion's own working-copy
// lock (E155004): the commit is refused before anything is sent, a cleanup
// runs and the same commit goes through. The helper's refusal of a second
// writer has the same number but means a live writer: nothing is cleaned.
TEST_F(DurableE2E, StaleSubversionLockIsCleanedButALiveWriterNeverIs) {
  WriteFile(wc_ / "keep.txt", "changed\n");
  Stage("keep.txt", OpType::Modified);
  ASSERT_NO_FATAL_FAILURE(tavrel::testing::LeaveDeadHelpersLock(wc_));
  std::vector<std::string> replies;
  faults_->commit = [&](const FaultClient::RealCommit& real) {
    client::CommitOutcome o = real();
    replies.push_back(o.Err ? "ok" : o.Err.error().Message());
    return o;
  };
  LogCapture log;
  ASSERT_THAT(Publish(), IsOk()) << log.Text();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find("locked"), std::string::npos) << replies[0];
  EXPECT_EQ(replies[1], "ok");
  EXPECT_EQ(faults_->cleanups.load(), 1);
  EXPECT_EQ(Marked().size(), 1u);
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);

  // A live writer holds the record's lease.
  WriteFile(wc_ / "keep.txt", "changed again\n");
  Stage("keep.txt", OpType::Modified);
  const int fd = ::open((wc_ / ".svn" / "tavrel-native-writer-v1").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto busy = Publish();
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message().find("another Tavrel native writer is active"), std::string::npos)
      << busy.error().Message();
  EXPECT_EQ(faults_->cleanups.load(), 1);
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);
}

// ---- the journal and the refusals, over a scripted committer ----

class ScriptedCommitter : public FakeClient {
 public:
  bool Offers(client::Operation op) const override { return op == client::Operation::kCommitTransaction; }
  std::function<base::Result<int64_t>()> head = [] { return base::Result<int64_t>(int64_t{5}); };
  std::function<client::CommitOutcome(const std::string& id, int64_t first)> commit;
  std::function<base::Result<int64_t>(const std::string& id, int64_t first)> find;
  int commits = 0;

  base::Result<int64_t> CommitHead(const base::Context&, const std::string&) override { return head(); }
  client::CommitOutcome Commit(const base::Context&, const client::CommitRequest& q) override {
    ++commits;
    if (commit) return commit(q.CommitID, q.FirstRevision);
    return {"", 0, base::Ok()};
  }
  base::Result<int64_t> FindCommit(const base::Context&, const std::string&, const std::string& id,
                                   int64_t first) override {
    if (find) return find(id, first);
    return base::Fail("commit receipt marker is absent from repository log");
  }
};

struct JournalFixture : ServiceFixture<ScriptedCommitter> {
  std::shared_ptr<CommitTransaction> tx = std::make_shared<CommitTransaction>();
  std::vector<std::string> lines;
  std::vector<std::string> events;
  JournalFixture() {
    svc.RepoURL = "file:///repo";
    svc.RequireSVNMetadata = true;
    svc.ErrSink = errmap::NewSink(
        [this](std::string_view line) {
          lines.emplace_back(line);
          return base::Ok();
        },
        "commit:r", clock);
    ObserverOf(svc).Emit = [this](const std::string& t, const base::json::Value&) { events.push_back(t); };
    cli->status = [](const std::vector<std::string>&) {
      return base::Result<std::vector<client::StatusEntry>>(std::vector<client::StatusEntry>{});
    };
    ServiceTestPeer(svc).delegates().recovery = tx;
    tx->Attach(NewServiceTransactionHost(svc));
    Bind();
    svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  }
  CommitIntent Intent(const std::string& phase = kPhaseAttempting) {
    CommitIntent in;
    in.id = "0b8f2c1e-4a7d-4f3b-9a56-3c2d1e0f9a8b";
    in.repo_url = "file:///repo";
    in.repo_id = "r";
    in.wc = wc.string();
    in.phase = phase;
    in.first_revision = 6;
    in.paths = {"a.txt", "dir"};
    return in;
  }
  base::Status Commit(const std::vector<std::string>& paths) {
    return tx->CommitDurable(ctx, wc.string(), *cli, "m", paths, "", {});
  }
};

TEST_F(JournalFixture, UnreadableOrForeignIntentsAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(base::json::Value&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other schema", [](base::json::Value& v) { v["schema"] = "tavrel.commit-intent/v2"; },
       "commit intent identity mismatch"},
      {"id not a UUID", [](base::json::Value& v) { v["id"] = "not-a-uuid"; }, "commit intent identity mismatch"},
      {"first revision 0", [](base::json::Value& v) { v["first_revision"] = 0; }, "commit intent identity mismatch"},
      {"no targets", [](base::json::Value& v) { v["paths"] = base::json::Value::array(); },
       "commit intent identity mismatch"},
      {"unknown phase", [](base::json::Value& v) { v["phase"] = "sent"; }, "invalid commit intent phase"},
      {"moved working copy", [](base::json::Value& v) { v["wc"] = "/elsewhere/wc"; },
       "unfinished commit intent identity mismatch"},
      {"other repository", [](base::json::Value& v) { v["repo_url"] = "file:///other"; },
       "unfinished commit intent identity mismatch"},
      {"negative revision", [](base::json::Value& v) { v["revision"] = -1; }, "invalid commit receipt revision"},
      {"confirmed below its baseline",
       [](base::json::Value& v) {
         v["phase"] = "confirmed";
         v["revision"] = 5;
       },
       "invalid commit receipt revision"},
      {"repeated target",
       [](base::json::Value& v) {
         v["paths"] = {"a.txt", "a.txt"};
       },
       "invalid commit intent targets"},
      {"reserved target", [](base::json::Value& v) { v["paths"] = {"a/.SVN/x"}; }, "invalid commit intent targets"},
      {"uncertain rename item",
       [](base::json::Value& v) {
         v["items"] = base::json::Value::array();
         v["items"].push_back({{"Rel", "a.txt"}, {"OldRel", ""}, {"Op", 4}, {"IsDir", false}});
       },
       "invalid commit intent item"},
      {"item outside the targets",
       [](base::json::Value& v) {
         v["items"] = base::json::Value::array();
         v["items"].push_back({{"Rel", "b.txt"}, {"Op", 0}});
       },
       "invalid commit intent item"},
      {"observation of another path",
       [](base::json::Value& v) {
         v["observation"] = {
             {"Session", "s"}, {"Sequence", 1}, {"Entries", {{{"Path", "a.txt"}}, {{"Path", "b.txt"}}}}};
       },
       "publication observation targets mismatch"},
      {"wrong member type", [](base::json::Value& v) { v["revision"] = "3"; }, "commit intent: "},
  };
  for (const Case& c : cases) {
    base::json::Value v = ToJSON(Intent());
    c.edit(v);
    WriteFile(TransactionPath(wc), base::json::Encode(v));
    auto r = tx->ReadIntent(wc.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
  }
  // Items inside a target folder and an observation of each target pass; a
  // finished intent of another working copy is history, not a refusal.
  base::json::Value v = ToJSON(Intent());
  v["items"] = base::json::Value::array();
  v["items"].push_back({{"Rel", "dir/x.txt"}, {"OldRel", "a.txt"}, {"Op", 3}, {"IsDir", false}});
  v["observation"] = {{"Session", "s"}, {"Sequence", 1}, {"Entries", {{{"Path", "dir"}}, {{"Path", "a.txt"}}}}};
  WriteFile(TransactionPath(wc), base::json::Encode(v));
  EXPECT_THAT(tx->ReadIntent(wc.string()), IsOk());
  v["phase"] = "done";
  v["wc"] = "/elsewhere/wc";
  WriteFile(TransactionPath(wc), base::json::Encode(v));
  EXPECT_THAT(tx->ReadIntent(wc.string()), IsOk());

  fs::remove(TransactionPath(wc));
  fs::create_directory(TransactionPath(wc));
  EXPECT_THAT(tx->ReadIntent(wc.string()), FailsWith("invalid commit intent file"));
  EXPECT_TRUE(HasUnresolvedCommit(wc));
  fs::remove(TransactionPath(wc));
  WriteFile(TransactionPath(wc), "{");
  EXPECT_EQ(tx->ReadIntent(wc.string()).error().Message().rfind("commit intent: ", 0), 0u);
}

TEST_F(JournalFixture, BadTargetsAreRefusedBeforeAnythingIsWritten) {
  for (const char* bad : {"a//b", "a/", "./a", "a/./b", "../a", "a:b", "x/.Tavrel/y", ".svn", "a\\b", ""}) {
    EXPECT_THAT(Commit({"ok.txt", bad}), FailsWith("invalid durable commit target")) << bad;
  }
  EXPECT_THAT(Commit({"ok.txt", "ok.txt"}), FailsWith("invalid durable commit target"));
  EXPECT_THAT(Commit({}), FailsWith("invalid durable commit target count"));
  EXPECT_FALSE(fs::exists(TransactionPath(wc)));
  EXPECT_FALSE(fs::exists(CommitBusyPath(wc)));
  EXPECT_EQ(cli->commits, 0);

  std::vector<std::string> many;
  for (size_t i = 0; i < kIntentMaxTargets; ++i) many.push_back(base::Sprintf("d/%d", static_cast<int64_t>(i)));
  ASSERT_THAT(Commit(many), IsOk());
  EXPECT_EQ(cli->commits, 1);
  many.push_back("d/last");
  EXPECT_THAT(Commit(many), FailsWith("invalid durable commit target count"));
  EXPECT_EQ(cli->commits, 1);
}

// A reply without a revision ends "done" at 0 with nothing announced; a
// reply below the baseline is no receipt and keeps the intent; a "done"
// intent of another commit moves to the previous record, an unfinished one
// refuses.
TEST_F(JournalFixture, ReplyOutcomesMoveTheIntentThroughItsPhases) {
  WriteFile(wc / ".tavrel" / "state" / "head.rev", "5\n");
  ASSERT_THAT(Commit({"a.txt"}), IsOk());
  EXPECT_EQ(Field(TransactionPath(wc), "phase"), "done");
  EXPECT_EQ(Field(TransactionPath(wc), "revision"), "0");
  EXPECT_EQ(ReadFile(wc / ".tavrel" / "state" / "head.rev"), "5\n");
  EXPECT_FALSE(fs::exists(CommitBusyPath(wc)));
  EXPECT_TRUE(std::find(events.begin(), events.end(), "commit.completed") == events.end());
  const std::string first = Field(TransactionPath(wc), "id");

  // A head that moved on since: nothing proves that the commit did not land.
  cli->commit = [this](const std::string&, int64_t) {
    cli->head = [] { return base::Result<int64_t>(int64_t{7}); };
    return client::CommitOutcome{"", 4, base::Ok()};
  };
  EXPECT_THAT(Commit({"a.txt"}), FailsWith("commit receipt precedes transaction baseline"));
  EXPECT_EQ(Field(TransactionPath(wc), "phase"), "attempting");
  EXPECT_EQ(Field(PreviousTransactionPath(wc), "id"), first);
  EXPECT_THAT(Commit({"a.txt"}), FailsWith("unfinished intent must be recovered before a new commit"));
  // The next recovery cannot prove a commit either: held.
  auto held = tx->RecoverCommit(ctx, wc.string());
  ASSERT_FALSE(held);
  EXPECT_NE(base::As<detail::recoveryFailure>(held.error()), nullptr);
  EXPECT_EQ(lines.size(), 1u);
}

// A lookup that finds the identifier at exactly the first revision
// confirms and finishes the commit; the reply error is then no failure.
TEST_F(JournalFixture, ReplyErrorFollowedByAnExactLookupPublishes) {
  cli->commit = [](const std::string&, int64_t) {
    return client::CommitOutcome{"", 0, base::Fail("svn: E210002: Network connection closed unexpectedly")};
  };
  cli->find = [](const std::string&, int64_t first) { return base::Result<int64_t>(first); };
  ASSERT_THAT(Commit({"a.txt"}), IsOk());
  EXPECT_EQ(Field(TransactionPath(wc), "phase"), "done");
  EXPECT_EQ(Field(TransactionPath(wc), "revision"), "6");
  EXPECT_EQ(ReadFile(wc / ".tavrel" / "state" / "head.rev"), "6\n");
  EXPECT_EQ(std::count(events.begin(), events.end(), "commit.completed"), 1);
  // The reply error itself is journaled once, the recovery is not a HOLD.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("commit.recovery_held"), std::string::npos) << lines[0];
}

TEST_F(JournalFixture, ForeignBusyMarkerIsLeftAlone) {
  CommitIntent in = Intent(kPhaseDone);
  in.busy_marker = IntentBusyMarker(in.id, 1);
  WriteFile(CommitBusyPath(wc), "transaction=other\npid=1\n");
  ASSERT_THAT(ReleaseIntentBusy(wc, in), IsOk());
  EXPECT_EQ(ReadFile(CommitBusyPath(wc)), "transaction=other\npid=1\n");
  WriteFile(CommitBusyPath(wc), in.busy_marker);
  ASSERT_THAT(ReleaseIntentBusy(wc, in), IsOk());
  EXPECT_FALSE(fs::exists(CommitBusyPath(wc)));
  EXPECT_THAT(ReleaseIntentBusy(wc, in), IsOk());
}

// A long diagnosis is journaled cut to 8,192 bytes plus the suffix, and the
// key still covers all of it: a change past the cut is a new diagnosis.
TEST_F(JournalFixture, LongHoldDetailIsTruncatedButKeyedInFull) {
  const CommitIntent in = Intent();
  const std::string cause(9000, 'x');
  auto st = tx->ReportRecovery(wc.string(), in, base::Error::New(cause), clock->WallNow());
  ASSERT_FALSE(st);
  const std::string full = "commit recovery HOLD: transaction=" + in.id +
                           " phase=attempting revision=0 targets=2; no commit retry; cause=" + cause;
  const std::string cut = full.substr(0, kHoldDetailMax) + " [diagnostic truncated]";
  EXPECT_EQ(st.error().Message(), cut);
  ASSERT_EQ(lines.size(), 1u);
  auto v = base::json::Decode(lines[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["details"], cut);
  EXPECT_EQ((*v)["key"], "commit.recovery_held");
  EXPECT_EQ((*v)["severity"], "WARN");
  EXPECT_THAT(tx->ReportRecovery(wc.string(), in, base::Error::New(cause), clock->WallNow()), FailsWith(cut));
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(tx->ReportRecovery(wc.string(), in, base::Error::New(cause + "y"), clock->WallNow()));
  EXPECT_EQ(lines.size(), 2u);
  // Without an intent the HOLD names none.
  auto none = tx->ReportRecovery(wc.string(), std::nullopt, base::Error::New("boom"), clock->WallNow());
  EXPECT_THAT(none, FailsWith("commit recovery HOLD: transaction=unavailable phase=unreadable revision=0 targets=0; no "
                              "commit retry; cause=boom"));
}

TEST_F(JournalFixture, WorkingCopyRecoveryIsAnotherSubsystems) {
  EXPECT_THAT(tx->RecoverWorkingCopy(ctx, wc.string()), FailsWith("working copy recovery is unavailable"));
  CommitTransaction wired(
      [](const base::Context&, const std::string& root) { return base::Result<std::string>("recovered " + root); });
  auto r = wired.RecoverWorkingCopy(ctx, "/w");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "recovered /w");
}

}  // namespace
}  // namespace tavrel::commit
