// rebuild_test.cpp: plan, acceptance, fingerprints, receipt and locks of the server rebuild.
#include "pkg/canonicalrebuild/rebuild.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "internal/testing/result_matchers.hpp"
#include "internal/winlayer/file_lease.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/canonicalrebuild/fixture.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::canonicalrebuild {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;
using detail::acceptCanonicalWorkingCopy;
using detail::canonicalInfoField;
using detail::canonicalSnapshot;
using detail::canonicalWriterRecordPath;
using detail::planCanonicalWorkingCopy;
using detail::readCanonicalJob;
using detail::validateCanonicalRoot;
using detail::withCanonicalWriterLease;

namespace {

using namespace tavrel::canonicalrebuild::testing;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using ::testing::Contains;
using ::testing::Not;

// HOME for the length of a scope.
class ScopedHome {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv need
  // not stay valid once the environment changes.
  explicit ScopedHome(const std::string& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    // A HOME that was unset is removed again rather than set to an empty string, which getenv
    // would report as present.
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

class CanonicalPlanTest : public RebuildFixture {};

// The fake clock is not advanced here, so the expiry in the job and its text form in the plan can
// both be compared exactly with the present time plus 120 seconds.
TEST_F(CanonicalPlanTest, PlanFingerprintsTheWorkingCopyAndWritesNothing) {
  base::FakeClock clock;
  auto planned = Plan(clock);
  ASSERT_THAT(planned, IsOk());
  const CanonicalRecoveryJob& job = planned->job;
  EXPECT_THAT(base::Uuid::Parse(job.ID), IsOk());
  EXPECT_EQ(job.Root, wc_.string());
  EXPECT_EQ(job.Stage, "accepted");
  EXPECT_EQ(job.Writer, "");
  EXPECT_EQ(job.WriterHash, base::Sha256Hex(""));
  EXPECT_EQ(job.Head, head_);
  EXPECT_FALSE(job.RepositoryUUID.empty());
  EXPECT_EQ(job.Snapshot.size(), 64u);
  EXPECT_NE(job.Snapshot, job.UserSnapshot);
  EXPECT_EQ(job.Expires, clock.WallNow() + std::chrono::seconds(120));

  const commit::CommitRecoveryPlan& plan = planned->plan;
  EXPECT_EQ(plan.plan_id, job.ID);
  EXPECT_EQ(plan.repo_id, "repo1");
  EXPECT_EQ(plan.transaction_id, job.TransactionID);
  EXPECT_EQ(plan.choice, "server_rebuild_preserve_local");
  EXPECT_EQ(plan.head_revision, head_);
  // The conflict copy and the archive both carry the job ID in their names, so two plans for the
  // same working copy do not share either path.
  EXPECT_EQ(plan.conflict_copy, "!kolizje/conflicted-copy-" + job.ID);
  EXPECT_EQ(plan.archive, wc_.string() + ".tavrel-server-recovery-" + job.ID + "-original");
  EXPECT_EQ(plan.expires_at, base::FormatRFC3339Nano(clock.WallNow() + std::chrono::seconds(120)));
  EXPECT_THAT(plan.paths, Contains("a.txt"));
  EXPECT_THAT(plan.paths, Contains("local.txt"));
  // dir/b.txt is on disk and in the snapshot list checked below, yet not in the plan's paths: the
  // plan names a narrower set of files than the snapshot covers.
  EXPECT_THAT(plan.paths, Not(Contains("dir/b.txt")));
  EXPECT_THAT(plan.paths, Not(Contains(".tavrel")));
  EXPECT_TRUE(plan.conflicts.empty());

  // Neither the receipt nor its lock file may exist after planning; both come into being with
  // acceptance.
  EXPECT_FALSE(fs::exists(wc_.string() + ".tavrel-server-recovery.json"));
  EXPECT_FALSE(fs::exists(wc_.string() + ".tavrel-server-recovery.json.lock"));
  // The user entries are exactly what the user owns.
  auto snap = canonicalSnapshot(ctx_, wc_.string());
  // Taking the snapshot again and getting the digest stored in the job shows that planning itself
  // changed nothing that the digest covers.
  ASSERT_THAT(snap, IsOk());
  EXPECT_EQ(snap->digest, job.Snapshot);
  std::vector<std::string> rels;
  // A slash marks directories, so a folder and a file of the same name could not be confused in
  // the comparison below.
  for (const auto& f : snap->files) rels.push_back(f.Path + (f.Directory ? "/" : ""));
  // The vectors are compared in order: a folder comes before its contents, and .svn and .tavrel do
  // not appear at all.
  EXPECT_EQ(rels, (std::vector<std::string>{"a.txt", "dir/", "dir/b.txt", "local.txt", "new/", "new/deep/",
                                            "new/deep/c.bin"}));
}

// Each row breaks one precondition and then expects Plan to fail with that row's message. A new
// row needs a setup that leaves the other preconditions intact, or an earlier check may answer
// instead.
TEST_F(CanonicalPlanTest, PlanRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  // The lambdas capture by reference and read wc_, cfg_ and repo_ when they are called, after the
  // fixture has been rebuilt. The error strings are built here, before that, so a path in them is
  // written as <wc> and filled in inside the loop.
  const std::vector<Case> cases = {
      {"sparse", [&] { cfg_.Sparse = true; }, "canonical reconstruction of a sparse attachment is not supported"},
      {"identity of another attachment",
       [&] {
         WriteFile(wc_ / ".tavrel/state/working-copy.json",
                   R"({"schema":"tavrel.working-copy/v1","server_id":"srv1","repo_id":"other","repo_url":"x"})");
       },
       "working-copy identity belongs to another Tavrel attachment"},
      {"unfinished receipt",
       [&] {
         // PlanAndAccept leaves a receipt in the accepted stage, which counts as unfinished, so
         // the Plan call in the loop must refuse.
         CanonicalRecoveryJob j = PlanAndAccept();
         (void)j;
       },
       "canonical recovery already requires completion; restart Tavrel"},
      {"settings name another URL", [&] { cfg_.RepoURL = repo_->url() + "/dir"; },
       "canonical recovery repository identity is unavailable"},
      {"writer record missing", [&] { fs::remove(wc_ / ".svn/tavrel-native-writer-v1"); }, "No such file"},
      {"symbolic link in the tree", [&] { fs::create_symlink("a.txt", wc_ / "new" / "link"); },
       "recovery refuses symlink/nested working copy: new/link"},
      {"nested working copy", [&] { fs::create_directories(wc_ / "new" / ".svn"); },
       "recovery refuses symlink/nested working copy: new/.svn"},
      {"nested metadata folder", [&] { fs::create_directories(wc_ / "dir" / ".tavrel"); },
       "recovery refuses symlink/nested working copy: dir/.tavrel"},
      {"special file", [&] { ASSERT_EQ(::mkfifo((wc_ / "pipe").c_str(), 0600), 0); }, "not a plain file: <wc>/pipe"},
      {"home folder as root", [&] {}, "canonical recovery refuses the home directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up by hand so that one row's damage does not reach the
    // next. The order leaves a live fixture after the last row, which the framework's own TearDown
    // then takes down.
    TearDown();
    SetUp();
    c.setup();
    // The home row has an empty setup because the changed HOME must last until Plan has run. A
    // ScopedHome inside the lambda would restore the variable too early, so it lives here until
    // the end of the iteration.
    std::optional<ScopedHome> home;
    if (std::string(c.name) == "home folder as root") home.emplace(wc_.string());
    base::FakeClock clock;
    std::string want = c.error;
    // Only the first <wc> is replaced, and 4 is the length of that marker: "not a plain file:
    // <wc>/pipe" becomes the same text with the real path before "/pipe".
    if (want.find("<wc>") != std::string::npos) want.replace(want.find("<wc>"), 4, wc_.string());
    EXPECT_THAT(Plan(clock), FailsContaining(want));
  }
}

// Both metadata folders are moved away and linked back, so their contents stay reachable and only
// the link itself can cause the refusal.
TEST_F(CanonicalPlanTest, TopLevelMetadataThatIsALinkIsRefused) {
  const fs::path elsewhere = repo_->dir() / "elsewhere";
  fs::rename(wc_ / ".svn", elsewhere);
  fs::create_directory_symlink(elsewhere, wc_ / ".svn");
  EXPECT_THAT(canonicalSnapshot(ctx_, wc_.string()), FailsWith("recovery refuses aliased metadata"));
  // fs::remove deletes the link and not its target, so the real folder can be renamed back. With
  // .svn restored, the second failure can only come from .tavrel.
  fs::remove(wc_ / ".svn");
  fs::rename(elsewhere, wc_ / ".svn");
  fs::rename(wc_ / ".tavrel", elsewhere);
  fs::create_directory_symlink(elsewhere, wc_ / ".tavrel");
  EXPECT_THAT(canonicalSnapshot(ctx_, wc_.string()),
              FailsWith("working-copy identity requires a plain path: " + (wc_ / ".tavrel").string()));
}

// Every row makes a valid plan, changes one thing, and then tries to accept. The plan identifier
// is passed apart from the job so that a row can alter one without the other.
TEST_F(CanonicalPlanTest, AcceptanceRefusesAnyChangeSinceThePlan) {
  struct Case {
    const char* name;
    std::function<void(const CanonicalRecoveryJob&, std::string& plan_id, base::FakeClock&)> change;
    std::string error;
  };
  const std::string plan_changed = "canonical recovery plan expired or changed";
  const std::string files_changed = "local files or queue changed; request a new recovery plan";
  // The messages tell three checks apart: a wrong identifier or passed expiry gives plan_changed,
  // a difference in the working copy or its metadata gives files_changed, and a job whose server
  // no longer matches the settings fails as a foreign receipt. The expiry row advances 121
  // seconds, one more than the 120 a plan lasts.
  const std::vector<Case> cases = {
      {"another plan identifier", [](auto&, std::string& id, auto&) { id = base::Uuid::NewRandom().String(); },
       plan_changed},
      {"expired", [](auto&, auto&, base::FakeClock& c) { c.Advance(std::chrono::seconds(121)); }, plan_changed},
      {"file edited", [&](auto&, auto&, auto&) { WriteFile(wc_ / "local.txt", "only here!\n"); }, files_changed},
      {"file added deep down", [&](auto&, auto&, auto&) { WriteFile(wc_ / "new/deep/d.txt", ""); }, files_changed},
      {"empty folder added", [&](auto&, auto&, auto&) { fs::create_directory(wc_ / "empty"); }, files_changed},
      {"file removed", [&](auto&, auto&, auto&) { fs::remove(wc_ / "dir/b.txt"); }, files_changed},
      {"queue changed",
       [&](auto&, auto&, auto&) { WriteFile(wc_ / ".tavrel/commit_cache/cache.json", R"([{"Rel":"a.txt"}])"); },
       files_changed},
      {"transaction journal appeared",
       [&](auto&, auto&, auto&) { WriteFile(wc_ / ".tavrel/commit_cache/transaction.json", "{}\n"); }, files_changed},
      {"identity file appeared",
       [&](auto&, auto&, auto&) {
         // Even an identity file with the right server, repository and URL counts as a change,
         // since it was absent at planning time. A failed ASSERT here leaves only the lambda; the
         // loop body goes on.
         ASSERT_THAT(
             EnsureWorkingCopyIdentity(wc_.string(), ExpectedWorkingCopyIdentity("srv1", "repo1", repo_->url())),
             IsOk());
       },
       files_changed},
      {"writer record written", [&](auto&, auto&, auto&) { WriteFile(wc_ / ".svn/tavrel-native-writer-v1", "x"); },
       files_changed},
      {"settings moved to another server", [&](auto&, auto&, auto&) { cfg_.ServerID = "srv2"; },
       "canonical recovery receipt belongs to another working copy or is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    base::FakeClock clock(base::WallTime(std::chrono::system_clock::now().time_since_epoch()));
    auto planned = Plan(clock);
    ASSERT_THAT(planned, IsOk());
    // This is a copy, so the first row can swap the identifier while planned->job keeps its own.
    std::string id = planned->job.ID;
    c.change(planned->job, id, clock);
    EXPECT_THAT(acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, planned->job, id, clock), FailsWith(c.error));
    // A refused acceptance must leave no receipt, or a later start would find a rebuild to resume
    // that was never accepted.
    EXPECT_FALSE(fs::exists(CanonicalJobPath(wc_.string())));
  }
}

// Acceptance compares the queue by its entries and not by its bytes. Reordering and new whitespace
// pass here, while the "queue changed" row above, with a single entry, is refused.
TEST_F(CanonicalPlanTest, TheSameQueueSavedInAnotherOrderIsNoChange) {
  auto planned = Plan(*base::Clock::Real());
  ASSERT_THAT(planned, IsOk());
  WriteFile(wc_ / ".tavrel/commit_cache/cache.json", "[\n  {\"Rel\": \"local.txt\"},\n  {\"Rel\": \"a.txt\"}\n]\n");
  // The daemon's logs are its own business, not the user's.
  WriteFile(wc_ / ".tavrel/logs/errors.jsonl", "{\"k\":2}\n");
  EXPECT_THAT(acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, planned->job, planned->job.ID, *base::Clock::Real()),
              IsOk());
}

TEST_F(CanonicalPlanTest, TheReceiptIsCompactJSONInFieldOrderBesideTheWorkingCopy) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  const fs::path receipt = wc_.string() + ".tavrel-server-recovery.json";
  const std::string bytes = ReadFile(receipt);
  EXPECT_NE(bytes.back(), '\n');
  // This looks at the whole receipt, values included, so it holds only while the test's paths and
  // identifiers contain no space themselves.
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  auto members = base::json::RawMembers(bytes);
  ASSERT_THAT(members, IsOk());
  std::vector<std::string> keys;
  for (const auto& m : *members) keys.push_back(m.first);
  // The keys are compared as a sequence, so moving a field in the encoder fails this test even
  // though the JSON would mean the same.
  EXPECT_EQ(keys, (std::vector<std::string>{"Schema", "ID", "ServerID", "RepoID", "RepoURL", "Root", "TransactionID",
                                            "RepositoryUUID", "Snapshot", "UserSnapshot", "Writer", "WriterHash",
                                            "Head", "Expires", "Stage"}));
  struct stat st {};
  ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file stays on disk after acceptance. Its presence therefore does not mean that the
  // lock is held.
  EXPECT_TRUE(fs::exists(receipt.string() + ".lock"));
  auto read = readCanonicalJob(cfg_);
  ASSERT_THAT(read, IsOk());
  // The result wraps an optional: an error means a receipt that cannot be used, an empty optional
  // means there is none. That is why the job is reached through two dereferences.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, job);
}

// An accepted receipt blocks a second acceptance, even of the same job with the same identifier; a
// receipt in a finished stage does not.
TEST_F(CanonicalPlanTest, AcceptingTwiceIsRefusedUntilTheRunFinished) {
  base::FakeClock clock(base::WallTime(std::chrono::system_clock::now().time_since_epoch()));
  auto first = Plan(clock);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, first->job, first->job.ID, clock), IsOk());
  EXPECT_THAT(acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, first->job, first->job.ID, clock),
              FailsWith("canonical recovery already accepted"));
  // A finished receipt is overwritten by the next acceptance.
  CanonicalRecoveryJob failed = first->job;
  // Writing the failed stage straight to disk stands in for a run that ended, without running a
  // rebuild.
  failed.Stage = kStageFailed;
  ASSERT_THAT(WriteCanonicalJSON(CanonicalJobPath(wc_.string()), failed), IsOk());
  auto second = Plan(clock);
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT(acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, second->job, second->job.ID, clock), IsOk());
  EXPECT_EQ(readCanonicalJob(cfg_).value().value().ID, second->job.ID);
}

TEST_F(CanonicalPlanTest, LocksHeldByAnotherHolderFailAtOnce) {
  auto planned = Plan(*base::Clock::Real());
  ASSERT_THAT(planned, IsOk());
  const std::string lock = CanonicalJobPath(wc_.string()) + ".lock";
  {
    // The lease is held by this variable and ends with the block, which is what lets the same plan
    // be accepted right afterwards.
    auto other = winlayer::OpenFileLease(lock, winlayer::LeaseMode::kExclusive);
    ASSERT_THAT(other, IsOk());
    auto st = acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, planned->job, planned->job.ID, *base::Clock::Real());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), winlayer::ErrLeaseBusy()));
    EXPECT_FALSE(fs::exists(CanonicalJobPath(wc_.string())));
  }
  // The same job and identifier are used again: a refusal because of a busy lock does not use up
  // the plan.
  ASSERT_THAT(acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, planned->job, planned->job.ID, *base::Clock::Real()),
              IsOk());
  {
    auto other = winlayer::OpenFileLease(lock, winlayer::LeaseMode::kExclusive);
    ASSERT_THAT(other, IsOk());
    // A run asked not to wait (the run's own wait is a test of its own).
    auto st = RecoverCanonicalWorkingCopy(ctx_, cfg_, *svn_, {.lock_wait = std::chrono::milliseconds(0)});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), winlayer::ErrLeaseBusy()));
  }
  // The run that found the lock busy must not have moved the receipt to another stage.
  EXPECT_EQ(ReceiptStage(), "accepted");
  // The helper's hold on its writer record keeps the lease out.
  const std::string writer = canonicalWriterRecordPath(wc_.string());
  auto helper = winlayer::OpenFileLease(writer, winlayer::LeaseMode::kExclusive);
  ASSERT_THAT(helper, IsOk());
  // The flag shows that the callback was not entered at all, which the returned error alone would
  // not prove.
  bool ran = false;
  auto st = withCanonicalWriterLease(writer, [&](int) {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), winlayer::ErrLeaseBusy()));
  EXPECT_FALSE(ran);
}

// The link points at an ordinary file, so a check that followed links would accept it; the refusal
// has to concern the path itself and is reported as EINVAL. A record that is absent gives a
// not-exist error instead of being created.
TEST_F(CanonicalPlanTest, WriterLeaseRefusesARecordThatIsNotAPlainFile) {
  const std::string writer = canonicalWriterRecordPath(wc_.string());
  fs::remove(writer);
  fs::create_symlink(wc_ / "a.txt", writer);
  auto st = withCanonicalWriterLease(writer, [](int) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ErrnoOf(st.error()), EINVAL);
  fs::remove(writer);
  EXPECT_TRUE(base::IsNotExist(withCanonicalWriterLease(writer, [](int) { return base::Ok(); }).error()));
}

TEST_F(CanonicalPlanTest, HooksHoldTheMostRecentPlan) {
  // The test keeps its own reference to the slot shared with the hooks, so it can see what plan
  // stored and what accept will be measured against.
  auto slot = std::make_shared<CanonicalPlanSlot>();
  auto hooks = MakeCanonicalRecoveryHooks(cfg_, svn_, slot);
  auto first = hooks.plan(ctx_, "0b8f2c1e-7a55-4a6e-8d0f-3b9c6e2a1d77", head_);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(slot->Get());
  EXPECT_EQ(slot->Get()->ID, first->plan_id);
  auto second = hooks.plan(ctx_, "0b8f2c1e-7a55-4a6e-8d0f-3b9c6e2a1d77", head_);
  ASSERT_THAT(second, IsOk());
  // The slot holds one plan. The second call replaced the first, so the first identifier is
  // refused although its time has not run out.
  EXPECT_THAT(hooks.accept(ctx_, first->plan_id), FailsWith("canonical recovery plan expired or changed"));
  // A failed plan leaves nothing to accept.
  fs::create_symlink("a.txt", wc_ / "link");
  EXPECT_THAT(hooks.plan(ctx_, "0b8f2c1e-7a55-4a6e-8d0f-3b9c6e2a1d77", head_),
              FailsContaining("recovery refuses symlink"));
  // The failed call must clear the slot and not leave the second plan in it. Otherwise the user
  // could accept a plan older than the last answer they were given.
  EXPECT_FALSE(slot->Get());
  EXPECT_THAT(hooks.accept(ctx_, second->plan_id), FailsWith("canonical recovery plan expired or changed"));
  // The link would make the third plan fail as well, so it goes before the hooks are tried once
  // more.
  fs::remove(wc_ / "link");
  auto third = hooks.plan(ctx_, "0b8f2c1e-7a55-4a6e-8d0f-3b9c6e2a1d77", head_);
  ASSERT_THAT(third, IsOk());
  EXPECT_THAT(hooks.accept(ctx_, third->plan_id), IsOk());
  EXPECT_EQ(ReceiptStage(), "accepted");
}

TEST_F(CanonicalPlanTest, FinishedReceiptOfAnotherAttachmentIsSetAsideNotFatal) {
  const CanonicalRecoveryJob job = PlanAndAccept();
  const std::string receipt = CanonicalJobPath(wc_.string());
  // Unfinished: the other attachment's rebuild must not be dropped.
  config::Repo moved = cfg_;
  // Only the URL differs from the settings that wrote the receipt, and that is enough to make it
  // another attachment's.
  moved.RepoURL = repo_->url() + "/moved";
  EXPECT_THAT(readCanonicalJob(moved),
              FailsWith("canonical recovery receipt belongs to another working copy or is invalid"));
  EXPECT_TRUE(fs::exists(receipt));
  for (const char* stage : {kStageDone, kStageFailed}) {
    SCOPED_TRACE(stage);
    CanonicalRecoveryJob finished = job;
    // A new identifier for each stage gives each superseded file its own name, so the second round
    // cannot pass on the file left by the first.
    finished.ID = base::Uuid::NewRandom().String();
    finished.Stage = stage;
    ASSERT_THAT(WriteCanonicalJSON(receipt, finished), IsOk());
    // The bytes are read first because readCanonicalJob moves the receipt away; the set-aside file
    // must match them exactly.
    const std::string bytes = ReadFile(receipt);
    auto read = readCanonicalJob(moved);
    ASSERT_THAT(read, IsOk());
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(fs::exists(receipt));
    EXPECT_EQ(ReadFile(receipt + ".superseded-" + finished.ID), bytes);
  }
}

TEST_F(CanonicalPlanTest, ReceiptFileRefusals) {
  const std::string receipt = CanonicalJobPath(wc_.string());
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // The job is filled with values that match cfg_, so a row that spoils one field fails for that
  // field and not for another mismatch.
  CanonicalRecoveryJob job;
  job.ID = base::Uuid::NewRandom().String();
  job.ServerID = "srv1";
  job.RepoID = "repo1";
  job.RepoURL = repo_->url();
  job.Root = wc_.string();
  job.TransactionID = "t";
  job.RepositoryUUID = "u";
  // Each digest gets 64 characters, the length of a SHA-256 in hex; the short digest row cuts one
  // of them to three.
  job.Snapshot = job.UserSnapshot = job.WriterHash = std::string(64, 'a');
  // The large file is 1048577 bytes, one more than 1 MiB, and holds only spaces. Since the
  // expected error speaks of the receipt file and not of JSON, the size has to be judged before
  // the content is parsed.
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directory(receipt); }, "invalid canonical recovery receipt file"},
      {"too large", [&] { WriteFile(receipt, std::string((1 << 20) + 1, ' ')); },
       "invalid canonical recovery receipt file"},
      {"not JSON", [&] { WriteFile(receipt, "{"); }, "json: unexpected end of JSON input"},
      {"unknown stage",
       [&] {
         CanonicalRecoveryJob j = job;
         j.Stage = "halfway";
         WriteFile(receipt, EncodeCanonicalJob(j));
       },
       "invalid canonical recovery stage"},
      {"short digest",
       [&] {
         CanonicalRecoveryJob j = job;
         j.Snapshot = "abc";
         WriteFile(receipt, EncodeCanonicalJob(j));
       },
       "canonical recovery receipt belongs to another working copy or is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves a folder at the receipt's path, and the next row could not write its
    // file over it.
    fs::remove_all(receipt);
    c.make();
    EXPECT_THAT(readCanonicalJob(cfg_), FailsWith(c.error));
  }
  fs::remove_all(receipt);
  // Writing has to refuse a folder in the receipt's place just as reading does, with its own
  // message.
  fs::create_directory(receipt);
  EXPECT_THAT(WriteCanonicalJSON(receipt, job), FailsWith("canonical receipt is not a regular file"));
}

TEST_F(CanonicalPlanTest, RootChecks) {
  const std::string need = "canonical recovery requires a specific absolute working-copy directory";
  for (const std::string& root :
       {std::string("relative/wc"), wc_.string() + "/", wc_.string() + "/../wc", std::string("/")}) {
    SCOPED_TRACE(root);
    EXPECT_THAT(validateCanonicalRoot(root), FailsWith(need));
    config::Repo r = cfg_;
    r.LocalPath = root;
    // The trailing slash and the wc/../wc spelling both clean to the real working copy, so
    // readCanonicalJob is not expected to refuse them. Only the relative path and "/" are checked
    // through it, while validateCanonicalRoot refuses all four as written.
    if (base::CleanPath(root) != wc_.string()) {
      EXPECT_THAT(readCanonicalJob(r), FailsWith(need));
    }
  }
  {
    ScopedHome home(wc_.string());
    EXPECT_THAT(readCanonicalJob(cfg_), FailsWith("canonical recovery refuses the home directory"));
  }
  // Below a symbolic link: nothing to resume starts normally; a receipt or
  // a rebuild asks for a plain path.
  const fs::path alias = repo_->dir() / "alias";
  // The link points at the folder that holds the working copy, so alias/wc reaches the same files
  // through a path with a link in it.
  fs::create_directory_symlink(repo_->dir(), alias);
  config::Repo linked = cfg_;
  linked.LocalPath = (alias / "wc").string();
  auto none = readCanonicalJob(linked);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  EXPECT_THAT(ResumeCanonicalRecoveryAtStart(ctx_, linked, *svn_), IsOk());
  // Finding nothing to resume must not leave a lock file behind beside the working copy.
  EXPECT_FALSE(fs::exists(CanonicalJobPath(linked.LocalPath) + ".lock"));
  base::FakeClock clock;
  // The message names the link itself and not the working copy below it, which tells the user
  // which part of the path to change.
  EXPECT_THAT(planCanonicalWorkingCopy(ctx_, linked, *svn_, "t", head_, clock),
              FailsWith("working-copy identity requires a plain path: " + alias.string()));
  EXPECT_THAT(RecoverCanonicalWorkingCopy(ctx_, linked, *svn_),
              FailsContaining("working-copy identity requires a plain path"));
  // The receipt is written by its real path and then looked up through the alias. Its content is
  // no valid job, yet the expected error is about the path, so the path has to be refused before
  // the content matters.
  WriteFile(repo_->dir() / "wc.tavrel-server-recovery.json", "{}");
  EXPECT_THAT(readCanonicalJob(linked), FailsContaining("working-copy identity requires a plain path"));
}

// Carriage returns and outer spaces are trimmed from the value. The key must match as a whole:
// "Repository" is only the start of "Repository UUID" and gives an empty string, as a missing key
// does.
TEST(CanonicalInfoField, FirstLineOfTheKeyTrimmed) {
  const std::string info = "Path: x\r\nURL: file:///r/ \r\nRelative URL: ^/\r\nRepository UUID:  u-1 \r\n";
  EXPECT_EQ(canonicalInfoField(info, "URL"), "file:///r/");
  EXPECT_EQ(canonicalInfoField(info, "Repository UUID"), "u-1");
  EXPECT_EQ(canonicalInfoField(info, "Depth"), "");
  EXPECT_EQ(canonicalInfoField(info, "Repository"), "");
}

TEST(CanonicalJobRecord, RoundTripsThroughItsJSON) {
  CanonicalRecoveryJob job;
  job.ID = "5d1b7f8e-0c57-4c0a-9d43-6c2b1a0e9f11";
  job.RepoURL = "svn+ssh://h/r?<&>";
  job.Head = 42;
  // This is 1700000000 seconds plus 123400000 nanoseconds, so the expiry has a fraction of .1234
  // that must survive being written as text and read back.
  job.Expires = base::WallTime(std::chrono::nanoseconds(1'700'000'000'123'400'000));
  job.Stage = kStageArchived;
  const std::string bytes = EncodeCanonicalJob(job);
  EXPECT_NE(bytes.find("\\u003c\\u0026\\u003e"), std::string::npos);
  auto back = DecodeCanonicalJob(bytes);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, job);
}

}  // namespace
}  // namespace tavrel::canonicalrebuild
