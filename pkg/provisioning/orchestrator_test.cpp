/*
 * Checks RunCreate end to end against a temporary Subversion repository, a store on disk, a fake
 * clock and a scripted control server. The fixture registers one validated operation over a small
 * folder, and the tests queue server answers before calling Run. They then compare traces of the
 * run: the tickets the server received, the record in the store and the repository's history.
 * Answers are taken in the order they were queued, so the queue must match the order of steps:
 * preflight, repository creation, initial commit.
 */
#include "pkg/provisioning/orchestrator.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/provisioning/detail.hpp"
#include "pkg/provisioning/provisioning_test_support.hpp"

namespace tavrel::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace ::tavrel::provisioning::testing;
using ::tavrel::controlclient::testing::ConnectRefused;
using ::tavrel::controlclient::testing::ScriptedExchanger;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;

// Indexed by step number in the loops below: 0 preflight, 1 repository creation, 2 initial commit.
const std::string kTypes[] = {std::string(v1::kStoragePreflight), std::string(v1::kCreateRepository),
                              std::string(v1::kInitialCommit)};

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    root_ = (repo_->dir() / "Project").string();
    WriteFile(fs::path(root_) / "a.txt", "alpha");
    WriteFile(fs::path(root_) / "d" / "b.txt", "beta");
    clock_ = std::make_shared<base::FakeClock>();
    auto store = Store::New(repo_->dir() / "data" / kStoreFolderName, clock_);
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    // The sizes match the files above: "alpha" and "beta" are 5 + 4 = 9 bytes, and a.txt, d and
    // d/b.txt are 3 paths.
    ASSERT_THAT(store_->CreateValidated(kOp, kClient, root_, "Project", 9, 3), IsOk());
    client_ = client::New({});
    server_ = std::make_shared<ScriptedExchanger>();
    orch_.Store = store_;
    orch_.Control = server_;
    orch_.SVN = ClientInitialSVN::For(*client_);
    orch_.Limits = {100, 536870912};
    orch_.OnRepositoryReady = [this](const Operation& op) -> base::Status {
      std::lock_guard lock(mu_);
      ready_calls_.push_back(op.RepoID);
      // Read at call time, so a test can switch the boundary between failing and passing without
      // building a new orchestrator.
      return ready_result_;
    };
  }

  // Answers the steps from index from on with success.
  void ScriptSuccess(int from = 0) {
    // The conditions add up: from 0 queues three answers, from 1 the last two, from 2 the
    // acknowledgement alone.
    if (from <= 0) server_->ThenOk(PreflightApproved());
    if (from <= 1) server_->ThenOk(RepositoryCreated(repo_->url()));
    if (from <= 2) server_->ThenOk(Acknowledged());
  }
  // Queues the answers before step, none for 0. A test then queues its own answer for step itself,
  // and ScriptSuccess(step) later supplies the rest.
  void ScriptSuccessUntil(int step) {
    if (step > 0) server_->ThenOk(PreflightApproved());
    if (step > 1) server_->ThenOk(RepositoryCreated(repo_->url()));
  }

  CreateOutcome Run() {
    // Without this step the clock would stand still, and a ticket sent again in a second run would
    // carry the same creation time as the first.
    clock_->Advance(std::chrono::seconds(1));
    return orch_.RunCreate(ctx_, kOp);
  }

  Operation Stored() {
    auto op = store_->Get(kOp);
    EXPECT_THAT(op, IsOk());
    return op ? *op : Operation{};
  }

  size_t ReadyCalls() {
    std::lock_guard lock(mu_);
    return ready_calls_.size();
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<svntest::Repo> repo_;
  std::string root_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<ScriptedExchanger> server_;
  Orchestrator orch_;
  std::mutex mu_;
  std::vector<std::string> ready_calls_;
  base::Status ready_result_;
};

TEST_F(OrchestratorTest, RunsTheWholeRoadToActive) {
  ScriptSuccess();
  std::vector<ImportProgress> progress;
  std::mutex progress_mu;
  orch_.OnImportProgress = [&](const ImportProgress& p) {
    std::lock_guard lock(progress_mu);
    progress.push_back(p);
  };
  CreateOutcome out = Run();
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.Operation.State, kStateActive);
  EXPECT_EQ(out.Operation.RepoID, kRepoID);
  EXPECT_EQ(out.Operation.Revision, 1);
  EXPECT_EQ(out.Operation.Paths, 3);
  EXPECT_EQ(Stored().State, kStateActive);

  auto tickets = server_->Tickets();
  ASSERT_EQ(tickets.size(), 3u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < tickets.size(); ++i) {
    EXPECT_EQ(tickets[i].Type, kTypes[i]);
    EXPECT_EQ(tickets[i].OperationID, kOp);
    EXPECT_EQ(tickets[i].ClientID, kClient);
    auto id = base::Uuid::Parse(tickets[i].RequestID);
    ASSERT_THAT(id, IsOk());
    EXPECT_EQ(id->Version(), 4);
    EXPECT_EQ(id->String(), tickets[i].RequestID) << "canonical lower-case form";
    for (const std::string& seen : ids) EXPECT_NE(seen, tickets[i].RequestID);
    ids.push_back(tickets[i].RequestID);
  }
  v1::StoragePreflightPayload preflight;
  ASSERT_THAT(v1::DecodePayload(tickets[0].Payload, preflight), IsOk());
  EXPECT_EQ(preflight.ContentBytes, 9);
  EXPECT_EQ(preflight.Paths, 3);
  v1::InitialCommitPayload commit;
  ASSERT_THAT(v1::DecodePayload(tickets[2].Payload, commit), IsOk());
  EXPECT_EQ(commit.RepoID, kRepoID);
  EXPECT_EQ(commit.Revision, 1);
  EXPECT_EQ(commit.Paths, 3);

  auto history = History(*repo_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].added, (std::vector<std::string>{"a.txt", "d/", "d/b.txt"}));
  // At least two calls are certain: one right after creation and one at the start of the following
  // pass; later passes add more.
  EXPECT_GE(ReadyCalls(), 2u);
  for (const std::string& id : ready_calls_) EXPECT_EQ(id, kRepoID);
  {
    std::lock_guard lock(progress_mu);
    ASSERT_FALSE(progress.empty());
    // Two files and 9 bytes in total; the folder d counts as a path but not as a file.
    EXPECT_EQ(progress.front(), (ImportProgress{0, 2, 0, 9}));
    EXPECT_EQ(progress.back(), (ImportProgress{2, 2, 9, 9}));
  }

  // An active operation is answered at once, after one boundary call.
  const size_t before = ReadyCalls();
  CreateOutcome again = Run();
  ASSERT_THAT(again.Err, IsOk());
  EXPECT_EQ(again.Operation.State, kStateActive);
  EXPECT_EQ(ReadyCalls(), before + 1);
  EXPECT_EQ(server_->Tickets().size(), 3u);
}

TEST_F(OrchestratorTest, FailedExchangeIsResentUnchangedButForItsCreationTime) {
  for (int step = 0; step < 3; ++step) {
    // gtest has already called SetUp once; calling it again gives this step its own repository,
    // store and server, so tickets and history do not carry over.
    SetUp();
    ScriptSuccessUntil(step);
    server_->ThenFail(ConnectRefused());
    CreateOutcome out = Run();
    EXPECT_THAT(out.Err, FailsContaining("exchange " + kTypes[step] + ": connect repository control")) << step;
    EXPECT_TRUE(out.Operation.OperationID.empty()) << step;
    const State waiting = Stored().State;

    ScriptSuccess(step);
    CreateOutcome done = Run();
    ASSERT_THAT(done.Err, IsOk()) << step;
    EXPECT_EQ(done.Operation.State, kStateActive);
    auto tickets = server_->Tickets();
    // Three successful exchanges plus the failed one. For step 1 the order is preflight, failed
    // creation, creation sent again, commit, so the pair to compare sits at step and step + 1.
    ASSERT_EQ(tickets.size(), 4u) << step;
    v1::Ticket first = tickets[step];
    v1::Ticket resent = tickets[step + 1];
    EXPECT_NE(first.CreatedAt, resent.CreatedAt) << step;
    // With the creation time made equal, identical serialized tickets prove that no other field
    // changed, the request id included.
    resent.CreatedAt = first.CreatedAt;
    EXPECT_EQ(v1::MarshalTicket(first).value(), v1::MarshalTicket(resent).value()) << step << " from " << waiting;
    // For step 2 the import had finished before the exchange failed, so the second run must go
    // straight to sending the ticket.
    EXPECT_EQ(History(*repo_).size(), 1u) << "the import ran once";
  }
}

TEST_F(OrchestratorTest, RefusedStepEndsTheRunAndTheNextRunRegistersANewRequest) {
  const State failed[] = {std::string(kStateStoragePreflightFailed), std::string(kStateRepositoryRequestFailed),
                          std::string(kStateInitialCommitFailed)};
  for (int step = 0; step < 3; ++step) {
    SetUp();
    ScriptSuccessUntil(step);
    server_->ThenError("QUOTA_EXCEEDED", "not enough room");
    CreateOutcome out = Run();
    EXPECT_THAT(out.Err, FailsWith("QUOTA_EXCEEDED: not enough room")) << step;
    EXPECT_EQ(out.Err.error().Message(), "QUOTA_EXCEEDED: not enough room");
    EXPECT_EQ(out.Operation.State, failed[step]) << step;
    EXPECT_EQ(Stored().State, failed[step]) << step;

    ScriptSuccess(step);
    CreateOutcome done = Run();
    ASSERT_THAT(done.Err, IsOk()) << step;
    auto tickets = server_->Tickets();
    ASSERT_EQ(tickets.size(), 4u);
    EXPECT_EQ(tickets[step + 1].Type, kTypes[step]);
    EXPECT_NE(tickets[step + 1].RequestID, tickets[step].RequestID) << step;
    // The refused request stays in the record.
    const RequestRecord& refused = done.Operation.Requests.at(tickets[step].RequestID);
    EXPECT_EQ(refused.Status, kRequestError);
    ASSERT_TRUE(refused.Error.has_value());
    EXPECT_EQ(refused.Error->Code, "QUOTA_EXCEEDED");
    // A refusal in step 2 comes after the files are committed, so the second run goes through the
    // import once more and must add no revision.
    EXPECT_EQ(History(*repo_).size(), 1u) << "a re-run import finds everything committed";
  }
}

TEST_F(OrchestratorTest, TwoPendingRequestsStopTheRunBeforeAnythingIsSent) {
  ASSERT_THAT(store_->RequestStoragePreflight(kOp, "6e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e56"), IsOk());
  Operation op = Stored();
  // Adds a second pending preflight by editing the record itself; the run must then refuse to
  // choose between the two ids.
  op.Requests["7e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e57"] =
      RequestRecord{std::string(v1::kStoragePreflight), std::string(kRequestPending), "", std::nullopt};
  WriteFile(store_->root() / (std::string(kOp) + ".json"), detail::EncodeOperation(op));
  CreateOutcome out = Run();
  EXPECT_THAT(
      out.Err,
      FailsWith("state storage_preflight_requested requires exactly one pending STORAGE_PREFLIGHT request, got 2"));
  EXPECT_TRUE(server_->Tickets().empty());
}

TEST_F(OrchestratorTest, CancelledImportIsRecordedAndTheNextRunResumes) {
  // Together with a.txt and d/b.txt this makes 122 files, more than the limit of 50 set below, so
  // the import needs several batches and can be stopped part way.
  for (int i = 0; i < 120; ++i) WriteFile(fs::path(root_) / "many" / ("f" + std::to_string(i)), "x");
  orch_.Limits = {50, 536870912};
  // No answer is queued for the commit, as the cancelled run must not get that far.
  ScriptSuccessUntil(2);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  // Cancelled once the first batch is committed.
  orch_.OnImportProgress = [cancel = cancel](const ImportProgress& p) {
    if (p.FilesDone >= 50) cancel();
  };
  CreateOutcome out = Run();
  EXPECT_THAT(out.Err, FailsContaining("context canceled"));
  EXPECT_TRUE(out.Operation.OperationID.empty());
  Operation stored = Stored();
  // The failure reaches the record although the context is already cancelled; the next run starts
  // from this state with a new request.
  EXPECT_EQ(stored.State, kStateInitialCommitFailed);
  bool recorded = false;
  for (const auto& [id, r] : stored.Requests) {
    if (r.Type == v1::kInitialCommit && r.Error) {
      recorded = true;
      EXPECT_EQ(r.Error->Code, "INITIAL_IMPORT_FAILED");
      EXPECT_NE(r.Error->Message.find("context canceled"), std::string::npos) << r.Error->Message;
    }
  }
  EXPECT_TRUE(recorded);
  const size_t committed = History(*repo_).size();
  EXPECT_GE(committed, 1u);

  ctx_ = base::Context::Background();
  orch_.OnImportProgress = nullptr;
  // The first two answers were used up by the cancelled run, which leaves the acknowledgement.
  ScriptSuccess(2);
  CreateOutcome done = Run();
  ASSERT_THAT(done.Err, IsOk());
  EXPECT_EQ(done.Operation.State, kStateActive);
  EXPECT_EQ(done.Operation.Paths, 124);  // 122 files, 2 folders
  size_t files = 0;
  // Summed over the revisions: 122 means that the files from the cancelled run were neither lost
  // nor committed twice.
  for (const Revision& r : History(*repo_)) files += r.Files();
  EXPECT_EQ(files, 122u);
  auto tickets = server_->Tickets();
  // The cancelled import sent no commit ticket, so there is one for preflight, one for creation
  // and one for the commit.
  ASSERT_EQ(tickets.size(), 3u);
  EXPECT_EQ(tickets[2].Type, v1::kInitialCommit);
}

TEST_F(OrchestratorTest, PlaceholderWithoutLocalBytesStopsTheRunBeforeAnythingIsSent) {
  const std::string p = root_ + "/a.txt";
  // The extended attribute marks a.txt as a placeholder, though its bytes are still on disk; the
  // mark alone is enough to fail the check.
  ASSERT_EQ(::setxattr(p.c_str(), winlayer::kPlaceholderAttr.data(), winlayer::kPlaceholderEmpty.data(),
                       winlayer::kPlaceholderEmpty.size(), 0),
            0);
  CreateOutcome out = Run();
  ASSERT_FALSE(out.Err.has_value());
  const errcat::Fault* fault = errcat::Find(out.Err.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Spec.Key.str(), "repo.initial_content_unavailable");
  EXPECT_TRUE(server_->Tickets().empty());
  EXPECT_EQ(Stored().State, kStateLocalValidated);

  // Checked again right before every repository request.
  ASSERT_EQ(::removexattr(p.c_str(), winlayer::kPlaceholderAttr.data()), 0);
  // The failed creation leaves the operation in kStateProvisioningRequested, the state whose
  // branch checks the content again.
  server_->ThenOk(PreflightApproved()).ThenFail(ConnectRefused());
  EXPECT_THAT(Run().Err, FailsContaining("exchange CREATE_REPOSITORY: "));
  ASSERT_EQ(Stored().State, kStateProvisioningRequested);
  ASSERT_EQ(::setxattr(p.c_str(), winlayer::kPlaceholderAttr.data(), winlayer::kPlaceholderPartial.data(),
                       winlayer::kPlaceholderPartial.size(), 0),
            0);
  CreateOutcome again = Run();
  ASSERT_FALSE(again.Err.has_value());
  ASSERT_NE(errcat::Find(again.Err.error()), nullptr);
  EXPECT_EQ(errcat::Find(again.Err.error())->Spec.Key.str(), "repo.initial_content_unavailable");
  // One preflight and one failed creation from the second run; the third run added none.
  EXPECT_EQ(server_->Tickets().size(), 2u);
}

TEST_F(OrchestratorTest, BoundaryFailuresAndUnsupportedStates) {
  ScriptSuccessUntil(2);
  ready_result_ = base::Fail("lifecycle store is read-only");
  CreateOutcome out = Run();
  EXPECT_THAT(out.Err, FailsWith("persist repository-created boundary: lifecycle store is read-only"));
  // The server's answer is stored before the boundary is called, so the created repository is not
  // lost when the boundary fails.
  EXPECT_EQ(Stored().State, kStateRepositoryReady);
  // Every later run stops at the boundary before any import or exchange.
  EXPECT_THAT(Run().Err, FailsContaining("persist repository-created boundary: "));
  EXPECT_FALSE(fs::exists(fs::path(root_) / ".svn"));
  EXPECT_EQ(server_->Tickets().size(), 2u);

  ready_result_ = base::Ok();
  ASSERT_THAT(store_->AbandonInitialImport(kOp, kRepoID), IsOk());
  const size_t before = ReadyCalls();
  EXPECT_THAT(Run().Err, FailsWith("unsupported create provisioning state \"abandoned\""));
  // The record still names its repository, so the boundary is called once before the state is
  // found to have no branch.
  EXPECT_EQ(ReadyCalls(), before + 1);

  for (int missing = 0; missing < 3; ++missing) {
    Orchestrator o = orch_;
    if (missing == 0) o.Store = nullptr;
    if (missing == 1) o.Control = nullptr;
    if (missing == 2) o.SVN = nullptr;
    EXPECT_THAT(o.RunCreate(ctx_, kOp).Err, FailsWith("repository provisioning orchestrator is incomplete"));
  }
}

}  // namespace
}  // namespace tavrel::provisioning
