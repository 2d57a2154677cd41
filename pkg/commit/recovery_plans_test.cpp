// recovery_plans_test.cpp: the user's plans for a held commit, against real repositories and the real helper.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/recovery_plan.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/commit/transaction_fixture.hpp"
#include "pkg/errmap/errmap.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;
using namespace std::chrono_literals;

constexpr const char* kMismatch = "commit recovery plan is absent, expired or mismatched";

// The records of a working copy's structured error log with the given key.
size_t LogCount(const fs::path& wc, const std::string& key) {
  std::error_code ec;
  if (!fs::exists(errmap::LogPath(wc), ec)) return 0;
  size_t n = 0;
  const std::string text = ReadFile(errmap::LogPath(wc));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto v = base::json::Decode(text.substr(start, end - start));
    if (v && v->is_object() && v->value("key", "") == key) ++n;
    start = end + 1;
  }
  return n;
}

// The apply request as the contract hands it over: unknown members are
// ignored, a member of the wrong type is refused.
TEST(CommitRecoveryApplyPayload, DecodesTheContractForm) {
  auto ok = base::json::Decode(R"({"plan_id":"p-1","choice":"retry_preserved_queue","note":1})");
  ASSERT_TRUE(ok);
  auto payload = DecodeCommitRecoveryApplyPayload(*ok);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(*payload, (CommitRecoveryApplyPayload{"p-1", "retry_preserved_queue"}));
  EXPECT_EQ(base::json::Encode(ToJSON(*payload)), R"({"plan_id":"p-1","choice":"retry_preserved_queue"})");
  auto bad = base::json::Decode(R"({"plan_id":7,"choice":"retry_preserved_queue"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(DecodeCommitRecoveryApplyPayload(*bad));
}

// A repository at r1 (keep.txt) with a working copy checked out by the real
// helper's client, and a publication service over it as the daemon builds
// one. The client sits behind FaultClient so that a test can lose a commit.
class RecoveryPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"keep.txt", "kept\n"}}));
    wc_ = repo_->dir() / "wc";
    ASSERT_TRUE(repo_->Checkout(wc_));
    fs::create_directories(wc_ / ".tavrel" / "state");
    fs::create_directories(wc_ / ".tavrel" / "commit_cache");
    client::Options o;
    o.NativeSVNPath = HelperPath();
    real_ = client::New(o);
    faults_ = std::make_shared<FaultClient>(real_);
    svc_ = std::make_unique<Service>();
    svc_->Clock = clock_;
    svc_->Cli = faults_;
    svc_->RepoURL = repo_->url();
    svc_->RequireSVNMetadata = true;
    svc_->ErrSink = errmap::NewSink(errmap::AppendFileWriter(errmap::LogPath(wc_)), "commit:repo1", clock_);
    tx_ = std::make_shared<CommitTransaction>();
    ServiceTestPeer(*svc_).delegates().recovery = tx_;
    tx_->Attach(NewServiceTransactionHost(*svc_));
    svc_->Attempter = NewPublicationAttempter(*svc_);
    svc_->BindWorkingCopy("repo1", wc_.string());
    svc_->setCachePath((wc_ / ".tavrel" / "commit_cache" / "cache.json").string());
  }

  base::Status Publish() { return ServiceTestPeer(*svc_).tryCommitMode(ctx_, wc_.string(), AttemptMode{true, false}); }

  // Stages a new file and loses its commit before anything reaches the
  // server, in a way that leaves its fate open: the repository is held.
  // Answers the held transaction's identifier.
  std::string HoldNewFile(const std::string& rel) {
    WriteFile(wc_ / rel, rel + " content\n");
    ServiceTestPeer(*svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), rel, OpType::Added)});
    faults_->commit = [](const FaultClient::RealCommit&) {
      return client::CommitOutcome{"", 0, base::Fail("svn: E210002: Network connection closed unexpectedly")};
    };
    auto held = Publish();
    faults_->commit = nullptr;
    EXPECT_FALSE(held);
    EXPECT_EQ(Intent().phase, kPhaseAttempting);
    return Intent().id;
  }

  // Writes a record as the durable commit would, for the cases a real fault
  // cannot reach cheaply.
  CommitIntent WriteRecord(const std::string& phase, int64_t first_revision, std::vector<std::string> paths,
                           int64_t revision = 0) {
    CommitIntent in;
    in.id = base::Uuid::NewRandom().String();
    in.repo_url = repo_->url();
    in.repo_id = "repo1";
    in.wc = wc_.string();
    in.phase = phase;
    in.first_revision = first_revision;
    in.revision = revision;
    in.paths = std::move(paths);
    EXPECT_THAT(tx_->WriteIntent(wc_.string(), in), IsOk());
    return in;
  }

  CommitIntent Intent() {
    auto in = tx_->ReadIntent(wc_.string());
    EXPECT_TRUE(in && *in) << (in ? "no record" : in.error().Message());
    return in && *in ? **in : CommitIntent{};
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

  // The native writer record's bytes; "" when there is none.
  std::string WriterRecord() {
    const fs::path record = wc_ / ".svn" / "tavrel-native-writer-v1";
    std::error_code ec;
    return fs::exists(record, ec) ? ReadFile(record) : "";
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<client::Client> real_;
  std::shared_ptr<FaultClient> faults_;
  std::shared_ptr<CommitTransaction> tx_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_ = base::Context::Background();
};

// The commit never reached the server: the plan retries the preserved
// queue, and after "queued" the next attempt publishes the same staged
// change exactly once under a new identifier. The user's recovery ended the
// HOLD, so the service does not announce a resumption of its own, while the
// error log still gets its one resolved record.
TEST_F(RecoveryPlans, CommitThatNeverReachedTheServerIsRetriedOnceUnderANewIdentifier) {
  const std::string held = HoldNewFile("b.txt");
  EXPECT_EQ(LogCount(wc_, "commit.recovery_held"), 1u);
  EXPECT_TRUE(svc_->CommitRecoveryRequired());

  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(base::Uuid::Parse(plan->plan_id));
  EXPECT_EQ(plan->choice, kChoiceRetryPreservedQueue);
  EXPECT_EQ(base::json::Encode(ToJSON(*plan)),
            base::Sprintf(R"({"plan_id":"%s","repo_id":"repo1","transaction_id":"%s","choice":)"
                          R"("retry_preserved_queue","first_revision":2,"head_revision":1,"paths":["b.txt"],)"
                          R"("expires_at":"%s"})",
                          plan->plan_id, held, base::FormatRFC3339Nano(clock_->WallNow() + 120s)));

  LogCapture log;
  auto applied = svc_->ApplyCommitRecovery(ctx_, plan->plan_id, std::string(kChoiceRetryPreservedQueue));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, (CommitRecoveryApplyResult{plan->plan_id, "queued"}));
  EXPECT_EQ(base::json::Encode(ToJSON(*applied)), R"({"plan_id":")" + plan->plan_id + R"(","state":"queued"})");
  EXPECT_EQ(Intent().phase, kPhaseDone);
  EXPECT_EQ(Intent().revision, 0);
  EXPECT_FALSE(fs::exists(CommitBusyPath(wc_)));
  EXPECT_FALSE(svc_->CommitRecoveryRequired());
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 1);

  ASSERT_THAT(Publish(), IsOk()) << log.Text();
  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_NE(marked.begin()->first, held);
  EXPECT_EQ(marked.begin()->second, std::vector<int64_t>{2});
  EXPECT_EQ(faults_->commits.load(), 2);
  EXPECT_EQ(ServiceTestPeer(*svc_).stagingLen(), 0);
  EXPECT_EQ(tx_->ReadIntentFile(wc_.string(), PreviousTransactionPath(wc_)).value()->id, held);
  EXPECT_EQ(LogCount(wc_, "commit.recovery_resolved"), 1u);
  EXPECT_FALSE(log.Contains("commit recovery resumed; previous HOLD cleared"));
  ASSERT_THAT(Publish(), IsOk());
  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
}

// A plan lives 120 seconds and is used at most once: at 121 seconds, for a
// wrong choice, or a second time, the answer is the same refusal, and the
// record stays held.
TEST_F(RecoveryPlans, PlansExpireAndAreUsedOnce) {
  HoldNewFile("b.txt");
  const std::string retry(kChoiceRetryPreservedQueue);

  auto first = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(first) << first.error().Message();
  clock_->Advance(121s);
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, first->plan_id, retry), FailsWith(kMismatch));

  auto second = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, second->plan_id, std::string(kChoiceServerWinsPreserveLocal)),
              FailsWith(kMismatch));
  // The wrong answer used the plan up.
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, second->plan_id, retry), FailsWith(kMismatch));
  EXPECT_EQ(Intent().phase, kPhaseAttempting);

  auto third = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(third) << third.error().Message();
  clock_->Advance(120s);
  EXPECT_TRUE(svc_->ApplyCommitRecovery(ctx_, third->plan_id, retry));
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, third->plan_id, retry), FailsWith(kMismatch));
}

// Another client commits between plan and apply: the apply refuses and the
// record stays held; a new plan now finds the repository advanced, which
// without the rebuild's hooks is the refusal itself.
TEST_F(RecoveryPlans, AnotherClientsCommitBetweenPlanAndApplyRefusesTheApply) {
  HoldNewFile("b.txt");
  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_TRUE(repo_->Commit({{"other.txt", "from bob\n"}}, "bob", "bob"));
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, plan->plan_id, plan->choice),
              FailsWith("repository changed after the recovery plan"));
  EXPECT_EQ(Intent().phase, kPhaseAttempting);
  EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith("repository advanced; check the transaction receipt again"));
  EXPECT_EQ(faults_->commits.load(), 1);
}

// Changing the record between plan and apply shows in its proof.
TEST_F(RecoveryPlans, ARecordChangedAfterThePlanRefusesTheApply) {
  HoldNewFile("b.txt");
  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  CommitIntent in = Intent();
  in.comment = "edited";
  ASSERT_THAT(tx_->WriteIntent(wc_.string(), in), IsOk());
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, plan->plan_id, plan->choice),
              FailsWith("commit transaction changed after the recovery plan"));
  EXPECT_EQ(Intent().phase, kPhaseAttempting);
}

// Which records a plan is made for, and the refusals of the others.
TEST_F(RecoveryPlans, OnlyAHeldRecordOfThisWorkingCopyGetsAPlan) {
  struct Case {
    std::string name;
    std::string phase;  // empty: no record
    int64_t first_revision;
    int64_t revision;
    std::string repo_id;
    std::string wc;  // empty: the working copy
    bool required;   // the answer of CommitRecoveryRequired
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"no record", "", 2, 0, "repo1", "", false, "no attempted commit transaction requires recovery"},
      {"published", kPhaseDone, 2, 2, "repo1", "", false, "no attempted commit transaction requires recovery"},
      // Confirmed but never held: the automatic recovery finishes it; a plan
      // asked for all the same can only be the rebuild.
      {"confirmed", kPhaseConfirmed, 2, 2, "repo1", "", false, "commit confirmed; local reconciliation pending"},
      {"refused locally, no writer", kPhaseDone, 2, 0, "repo1", "", false,
       "no pending native writer requires recovery"},
      {"refused locally elsewhere", kPhaseDone, 2, 0, "repo1", "/elsewhere", false,
       "recovery transaction belongs to another working copy or repository"},
      {"refused locally for another repository", kPhaseDone, 2, 0, "repo2", "", false,
       "recovery transaction belongs to another working copy or repository"},
      {"held for another repository", kPhaseAttempting, 2, 0, "repo2", "", true,
       "read attempted commit transaction: unfinished commit intent identity mismatch"},
      {"held, repository advanced", kPhaseAttempting, 1, 0, "repo1", "", true,
       "repository advanced; check the transaction receipt again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(TransactionPath(wc_));
    if (!c.phase.empty()) {
      CommitIntent in;
      in.id = base::Uuid::NewRandom().String();
      in.repo_url = repo_->url();
      in.repo_id = c.repo_id;
      in.wc = c.wc.empty() ? wc_.string() : c.wc;
      in.phase = c.phase;
      in.first_revision = c.first_revision;
      in.revision = c.revision;
      in.paths = {"keep.txt"};
      ASSERT_THAT(atomicWriteJSONSliceInExistingDir(TransactionPath(wc_), ToJSON(in)), IsOk());
    }
    EXPECT_EQ(svc_->CommitRecoveryRequired(), c.required);
    EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith(c.refusal));
  }
  EXPECT_EQ(WriterRecord(), "");
}

// While another task holds the working-copy lock, the status answer is the
// last one computed rather than a wait.
TEST_F(RecoveryPlans, RequiredAnswersFromItsCacheWhileTheLockIsBusy) {
  HoldNewFile("b.txt");
  EXPECT_TRUE(svc_->CommitRecoveryRequired());
  {
    auto held = ServiceTestPeer(*svc_).lockOperation();
    fs::remove(TransactionPath(wc_));
    bool answer = false;
    std::thread status([&] { answer = svc_->CommitRecoveryRequired(); });
    status.join();
    EXPECT_TRUE(answer);
  }
  EXPECT_FALSE(svc_->CommitRecoveryRequired());
}

// The answer is remembered while the intent file stays the one it was read
// from, which only a file settled for a second is trusted to be; each
// rewrite is seen at the next request all the same.
TEST_F(RecoveryPlans, RequiredFollowsEachRewriteOfASettledIntent) {
  const auto settle = [&] {
    ASSERT_TRUE(tavrel::testing::WaitUntilChangeIsOlderThan(TransactionPath(wc_), std::chrono::milliseconds(1100)));
  };
  CommitIntent in;
  const struct {
    const char* what;
    std::function<void()> write;
    bool required;
  } steps[] = {
      {"held", [&] { in = WriteRecord(kPhaseAttempting, 2, {"keep.txt"}); }, true},
      {"published",
       [&] {
         in.phase = kPhaseDone;
         EXPECT_THAT(tx_->WriteIntent(wc_.string(), in), IsOk());
       },
       false},
      {"a new one held", [&] { WriteRecord(kPhaseAttempting, 2, {"keep.txt"}); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(svc_->CommitRecoveryRequired(), step.required);
    settle();
    EXPECT_EQ(svc_->CommitRecoveryRequired(), step.required);
    EXPECT_EQ(svc_->CommitRecoveryRequired(), step.required);
  }
}

// A deleted target whose base is older than HEAD cannot be retried as it
// stands; with the rebuild's hooks the plan goes there instead.
TEST_F(RecoveryPlans, DeletedTargetWithAnOldBaseIsRefusedOrHandedToTheRebuild) {
  ASSERT_TRUE(repo_->Commit({{"other.txt", "from bob\n"}}, "bob", "bob"));
  ASSERT_TRUE(repo_->SvnOk({"delete", (wc_ / "keep.txt").string()}));
  const CommitIntent in = WriteRecord(kPhaseAttempting, 3, {"keep.txt"});
  EXPECT_THAT(svc_->PlanCommitRecovery(ctx_),
              FailsWith("deleted recovery target \"keep.txt\" has base r1, repository r2; reconcile the working "
                        "copy before retry"));

  std::vector<std::pair<std::string, int64_t>> asked;
  svc_->SetCanonicalRecoveryHooks(
      [&](const base::Context&, const std::string& id, int64_t head) -> base::Result<CommitRecoveryPlan> {
        asked.emplace_back(id, head);
        return CommitRecoveryPlan{.plan_id = "rebuild-1",
                                  .repo_id = "repo1",
                                  .transaction_id = id,
                                  .choice = std::string(kChoiceServerRebuildPreserveLocal),
                                  .head_revision = head,
                                  .paths = {"keep.txt"},
                                  .expires_at = base::FormatRFC3339Nano(clock_->WallNow() + 10min),
                                  .conflict_copy = "!kolizje/conflicted-copy-rebuild-1",
                                  .archive = "wc.tavrel-archive"};
      },
      [](const base::Context&, const std::string&) { return base::Ok(); });
  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{in.id, 2}}));
  EXPECT_EQ(plan->choice, kChoiceServerRebuildPreserveLocal);
  EXPECT_EQ(plan->first_revision, 3);
}

// The rebuild's plan is checked before the user sees it; a refused one
// leaves the plan stored before it in place, and applying the rebuild plan
// hands it to the rebuild's acceptance.
TEST_F(RecoveryPlans, RebuildPlansAreCheckedAndAcceptedThroughTheHooks) {
  const CommitIntent in = WriteRecord(kPhaseAttempting, 1, {"keep.txt"});
  auto valid = [&] {
    return CommitRecoveryPlan{.plan_id = "rebuild-1",
                              .repo_id = "repo1",
                              .transaction_id = in.id,
                              .choice = std::string(kChoiceServerRebuildPreserveLocal),
                              .first_revision = 99,
                              .head_revision = 1,
                              .paths = {"keep.txt"},
                              .expires_at = base::FormatRFC3339Nano(clock_->WallNow() + 90s),
                              .conflict_copy = "!kolizje/conflicted-copy-rebuild-1",
                              .archive = "wc.tavrel-archive"};
  };
  base::Result<CommitRecoveryPlan> answer = valid();
  std::vector<std::string> accepted;
  base::Status acceptance = base::Ok();
  auto plan_hook = [&](const base::Context&, const std::string&, int64_t) { return answer; };
  auto accept_hook = [&](const base::Context&, const std::string& id) {
    accepted.push_back(id);
    return acceptance;
  };

  // One hook alone does not take part.
  svc_->SetCanonicalRecoveryHooks(plan_hook, nullptr);
  EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith("repository advanced; check the transaction receipt again"));

  svc_->SetCanonicalRecoveryHooks(plan_hook, accept_hook);
  auto stored = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(stored) << stored.error().Message();
  CommitRecoveryPlan expected = valid();
  expected.first_revision = 1;
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(base::json::Encode(ToJSON(*stored)),
            base::Sprintf(R"({"plan_id":"rebuild-1","repo_id":"repo1","transaction_id":"%s","choice":)"
                          R"("server_rebuild_preserve_local","first_revision":1,"head_revision":1,)"
                          R"("paths":["keep.txt"],"expires_at":"%s","conflict_copy":)"
                          R"("!kolizje/conflicted-copy-rebuild-1","archive":"wc.tavrel-archive"})",
                          in.id, stored->expires_at));

  struct Case {
    std::string name;
    std::function<void(CommitRecoveryPlan&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"no identifier", [](CommitRecoveryPlan& p) { p.plan_id.clear(); }, "invalid canonical recovery plan"},
      {"other repository", [](CommitRecoveryPlan& p) { p.repo_id = "repo2"; }, "invalid canonical recovery plan"},
      {"other transaction", [](CommitRecoveryPlan& p) { p.transaction_id = base::Uuid::NewRandom().String(); },
       "invalid canonical recovery plan"},
      {"other head", [](CommitRecoveryPlan& p) { p.head_revision = 2; }, "invalid canonical recovery plan"},
      {"a retry choice", [](CommitRecoveryPlan& p) { p.choice = std::string(kChoiceRetryPreservedQueue); },
       "invalid canonical recovery plan"},
      {"no archive", [](CommitRecoveryPlan& p) { p.archive.clear(); }, "invalid canonical recovery plan"},
      {"no copy folder", [](CommitRecoveryPlan& p) { p.conflict_copy.clear(); }, "invalid canonical recovery plan"},
      {"expired", [&](CommitRecoveryPlan& p) { p.expires_at = base::FormatRFC3339Nano(clock_->WallNow() - 1s); },
       "expired canonical recovery plan"},
      {"expiring now", [&](CommitRecoveryPlan& p) { p.expires_at = base::FormatRFC3339Nano(clock_->WallNow()); },
       "expired canonical recovery plan"},
      {"unreadable expiry", [](CommitRecoveryPlan& p) { p.expires_at = "tomorrow"; },
       "expired canonical recovery plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitRecoveryPlan p = valid();
    c.change(p);
    answer = p;
    EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith(c.refusal));
  }
  answer = base::Fail("rebuild runner is busy");
  EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith("rebuild runner is busy"));

  // The stored plan survived the refused requests.
  auto applied = svc_->ApplyCommitRecovery(ctx_, "rebuild-1", std::string(kChoiceServerRebuildPreserveLocal));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, (CommitRecoveryApplyResult{"rebuild-1", "rebuild_requested"}));
  EXPECT_EQ(accepted, std::vector<std::string>{"rebuild-1"});
  // The rebuild owns the record from here.
  EXPECT_EQ(Intent().phase, kPhaseAttempting);

  // The acceptance's refusal is the apply's; without the hooks there is no
  // rebuild to hand the plan to.
  answer = valid();
  ASSERT_TRUE(svc_->PlanCommitRecovery(ctx_));
  acceptance = base::Fail("rebuild receipt exists");
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, "rebuild-1", std::string(kChoiceServerRebuildPreserveLocal)),
              FailsWith("rebuild receipt exists"));
  ASSERT_TRUE(svc_->PlanCommitRecovery(ctx_));
  svc_->SetCanonicalRecoveryHooks(nullptr, nullptr);
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, "rebuild-1", std::string(kChoiceServerRebuildPreserveLocal)),
              FailsWith("canonical working-copy recovery unavailable"));
  // A rebuild plan also needs the head it was made at.
  svc_->SetCanonicalRecoveryHooks(plan_hook, accept_hook);
  ASSERT_TRUE(svc_->PlanCommitRecovery(ctx_));
  ASSERT_TRUE(repo_->Commit({{"other.txt", "from bob\n"}}, "bob", "bob"));
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, "rebuild-1", std::string(kChoiceServerRebuildPreserveLocal)),
              FailsWith("repository changed after the recovery plan"));
  EXPECT_EQ(accepted.size(), 2u);
}

// The helper is killed right after the server committed, and the working
// copy's change cannot be finished automatically (the file carries a
// property): the landed commit is a recovery the user sees, and its only
// plan is the rebuild, never a second publication.
TEST_F(RecoveryPlans, ConfirmedCommitWhoseReconciliationFailsIsHandedToTheRebuild) {
  ASSERT_TRUE(repo_->SvnOk({"propset", "color", "red", (wc_ / "keep.txt").string()}));
  ASSERT_TRUE(repo_->SvnOk({"commit", "-m", "property", wc_.string()}));
  ASSERT_TRUE(repo_->SvnOk({"update", wc_.string()}));
  // The hook runs as a child of the committing helper.
  ASSERT_THAT(repo_->InstallHook("post-commit", "#!/bin/sh\nkill -9 $PPID\n"), IsOk());
  WriteFile(wc_ / "keep.txt", "kept and changed\n");
  ServiceTestPeer(*svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "keep.txt", OpType::Modified)});
  EXPECT_FALSE(Publish());
  ASSERT_THAT(repo_->InstallHook("post-commit", "#!/bin/sh\nexit 0\n"), IsOk());
  EXPECT_THAT(Publish(), FailsContaining("commit confirmed; local reconciliation pending"));
  const CommitIntent in = Intent();
  ASSERT_EQ(in.phase, kPhaseConfirmed);
  EXPECT_EQ(in.revision, 3);
  EXPECT_TRUE(svc_->CommitRecoveryRequired());
  EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith("commit confirmed; local reconciliation pending"));

  std::vector<std::pair<std::string, int64_t>> asked;
  std::vector<std::string> accepted;
  svc_->SetCanonicalRecoveryHooks(
      [&](const base::Context&, const std::string& id, int64_t head) -> base::Result<CommitRecoveryPlan> {
        asked.emplace_back(id, head);
        return CommitRecoveryPlan{.plan_id = "rebuild-1",
                                  .repo_id = "repo1",
                                  .transaction_id = id,
                                  .choice = std::string(kChoiceServerRebuildPreserveLocal),
                                  .head_revision = head,
                                  .paths = {"keep.txt"},
                                  .expires_at = base::FormatRFC3339Nano(clock_->WallNow() + 90s),
                                  .conflict_copy = "!kolizje/conflicted-copy-rebuild-1",
                                  .archive = "wc.tavrel-archive"};
      },
      [&](const base::Context&, const std::string& id) {
        accepted.push_back(id);
        return base::Ok();
      });
  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{in.id, 3}}));
  EXPECT_EQ(plan->choice, kChoiceServerRebuildPreserveLocal);
  auto applied = svc_->ApplyCommitRecovery(ctx_, "rebuild-1", std::string(kChoiceServerRebuildPreserveLocal));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, (CommitRecoveryApplyResult{"rebuild-1", "rebuild_requested"}));
  EXPECT_EQ(accepted, std::vector<std::string>{"rebuild-1"});
  EXPECT_EQ(Marked(), (std::map<std::string, std::vector<int64_t>>{{in.id, {3}}}));
  EXPECT_EQ(Intent().phase, kPhaseConfirmed);
}

// A server hook refuses the commit after the helper named it in its writer
// record: the record holds the working copy until the plan releases it.
TEST_F(RecoveryPlans, WriterRecordOfTheHeldCommitIsReleasedByTheRetry) {
  ASSERT_THAT(repo_->InstallHook("pre-commit", "#!/bin/sh\necho refused by hook >&2\nexit 1\n"), IsOk());
  WriteFile(wc_ / "b.txt", "beta\n");
  ServiceTestPeer(*svc_).acceptEvents(ctx_, {MakeEvent(wc_.string(), "b.txt", OpType::Added)});
  ASSERT_FALSE(Publish());
  const std::string held = Intent().id;
  ASSERT_EQ(Intent().phase, kPhaseAttempting);
  ASSERT_EQ(WriterRecord(), "tavrel.native-writer/v1\n" + held + "\n");

  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  auto applied = svc_->ApplyCommitRecovery(ctx_, plan->plan_id, plan->choice);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->state, "queued");
  EXPECT_EQ(WriterRecord(), "");
  EXPECT_EQ(Intent().recovery_writer_plans, std::vector<std::string>{held});

  ASSERT_THAT(repo_->InstallHook("pre-commit", "#!/bin/sh\nexit 0\n"), IsOk());
  ASSERT_THAT(Publish(), IsOk());
  const auto marked = Marked();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_NE(marked.begin()->first, held);
}

// A writer record of the previous transaction, which ended "done" with
// revision 0 and whose first revision is still above HEAD, is harmless: the
// plan carries that transaction's proof and the apply releases its record.
// A record nothing proves harmless keeps the HOLD.
TEST_F(RecoveryPlans, WriterRecordOfThePreviousTransactionIsAcceptedWithItsProof) {
  const CommitIntent previous = WriteRecord(kPhaseDone, 2, {"keep.txt"});
  const CommitIntent current = WriteRecord(kPhaseAttempting, 2, {"keep.txt"});
  ASSERT_EQ(tx_->ReadIntentFile(wc_.string(), PreviousTransactionPath(wc_)).value()->id, previous.id);

  const std::string stranger = base::Uuid::NewRandom().String();
  WriteFile(wc_ / ".svn" / "tavrel-native-writer-v1", "tavrel.native-writer/v1\n" + stranger + "\n");
  EXPECT_THAT(svc_->PlanCommitRecovery(ctx_), FailsWith(base::Sprintf("native commit %s differs from intent %s; no "
                                                                      "matching no-effect proof, HOLD retained",
                                                                      stranger, current.id)));

  WriteFile(wc_ / ".svn" / "tavrel-native-writer-v1", "tavrel.native-writer/v1\n" + previous.id + "\n");
  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->choice, kChoiceRetryPreservedQueue);
  auto applied = svc_->ApplyCommitRecovery(ctx_, plan->plan_id, plan->choice);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->state, "queued");
  EXPECT_EQ(WriterRecord(), "");
  const CommitIntent after = Intent();
  EXPECT_EQ(after.id, current.id);
  EXPECT_EQ(after.phase, kPhaseDone);
  EXPECT_EQ(after.recovery_writer_plans, std::vector<std::string>{previous.id});

  // The proof is bound to the previous record: changed between plan and
  // apply, the writer no longer counts as proven.
  const CommitIntent third = WriteRecord(kPhaseAttempting, 2, {"keep.txt"});
  WriteFile(wc_ / ".svn" / "tavrel-native-writer-v1", "tavrel.native-writer/v1\n" + current.id + "\n");
  auto again = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(again) << again.error().Message();
  CommitIntent prev = *tx_->ReadIntentFile(wc_.string(), PreviousTransactionPath(wc_)).value();
  prev.comment = "edited";
  ASSERT_THAT(atomicWriteJSONSliceInExistingDir(PreviousTransactionPath(wc_), ToJSON(prev)), IsOk());
  EXPECT_THAT(svc_->ApplyCommitRecovery(ctx_, again->plan_id, again->choice),
              FailsWith("native writer or its proof changed after recovery plan"));
  EXPECT_EQ(Intent().id, third.id);
  EXPECT_EQ(Intent().phase, kPhaseAttempting);
  EXPECT_EQ(WriterRecord(), "tavrel.native-writer/v1\n" + current.id + "\n");
}

// A text conflict at HEAD: every local file of it is kept in the plan's
// copy folder, the server's version wins, the artifact that was scheduled
// for addition is cleaned up, and the record is closed.
TEST_F(RecoveryPlans, ServerWinsAfterTheLocalVersionsOfATextConflictAreKept) {
  const fs::path other = repo_->dir() / "other";
  ASSERT_TRUE(repo_->Checkout(other, "bob"));
  WriteFile(other / "keep.txt", "theirs\n");
  ASSERT_TRUE(repo_->SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
  WriteFile(wc_ / "keep.txt", "mine\n");
  ASSERT_TRUE(repo_->SvnOk({"update", "--accept", "postpone", wc_.string()}));
  ASSERT_TRUE(repo_->SvnOk({"add", (wc_ / "keep.txt.mine").string()}));
  std::map<std::string, std::string> originals;
  for (const char* name : {"keep.txt", "keep.txt.mine", "keep.txt.r1", "keep.txt.r2"}) {
    originals[name] = ReadFile(wc_ / name);
  }
  // The conflict reader is the real client's own capability.
  svc_->Cli = real_;
  const CommitIntent in = WriteRecord(kPhaseAttempting, 3, {"keep.txt"});

  auto plan = svc_->PlanCommitRecovery(ctx_);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->choice, kChoiceServerWinsPreserveLocal);
  EXPECT_EQ(plan->conflicts, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(plan->conflict_copy, "!kolizje/conflicted-copy-" + plan->plan_id);
  EXPECT_EQ(plan->head_revision, 2);

  auto applied = svc_->ApplyCommitRecovery(ctx_, plan->plan_id, plan->choice);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->state, "queued");
  const fs::path copies = wc_ / plan->conflict_copy;
  for (const auto& [name, bytes] : originals) {
    EXPECT_EQ(ReadFile(copies / name), bytes) << name;
    EXPECT_TRUE(fs::exists(copies / (name + ".meta"))) << name;
  }
  EXPECT_EQ(ReadFile(wc_ / "keep.txt"), "theirs\n");
  EXPECT_FALSE(fs::exists(wc_ / "keep.txt.mine"));
  auto status = real_->Status(ctx_, wc_.string(), {});
  ASSERT_TRUE(status) << status.error().Message();
  for (const client::StatusEntry& e : *status) {
    EXPECT_FALSE(e.Conflicted) << e.Path;
    if (e.Path == "keep.txt") {
      EXPECT_EQ(e.Item, "normal");
    }
  }
  const CommitIntent after = Intent();
  EXPECT_EQ(after.id, in.id);
  EXPECT_EQ(after.phase, kPhaseDone);
  EXPECT_EQ(after.conflict_copies, std::vector<std::string>{copies.string()});
  EXPECT_EQ(after.conflict_artifacts, std::vector<std::string>{"keep.txt.mine"});
}

}  // namespace
}  // namespace tavrel::commit
