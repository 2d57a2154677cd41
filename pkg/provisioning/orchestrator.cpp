// orchestrator.cpp: the create orchestrator.
#include "pkg/provisioning/orchestrator.hpp"

#include <utility>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/provisioning/content.hpp"

namespace tavrel::provisioning {

namespace {

// The one pending request of type; "state %s requires exactly one pending %s
// request, got %d" otherwise.
base::Result<std::string> PendingRequest(const Operation& op, std::string_view type) {
  std::vector<std::string> ids;
  for (const auto& [id, request] : op.Requests) {
    // Settled requests stay in the record, so type and status must both match: a refused preflight
    // followed by a new pending one still counts as one.
    if (request.Type == type && request.Status == kRequestPending) ids.push_back(id);
  }
  if (ids.size() != 1) {
    return base::Fail(base::Errorf("state %s requires exactly one pending %s request, got %d", op.State, type,
                                   static_cast<int>(ids.size())));
  }
  return ids.front();
}

// The refusal stored in a request, as "code: message".
base::Error RequestFailure(const Operation& op, const std::string& request_id) {
  auto it = op.Requests.find(request_id);
  if (it == op.Requests.end() || !it->second.Error.has_value()) {
    return base::Error::New("repository control request failed without error details");
  }
  return base::Errorf("%s: %s", it->second.Error->Code, it->second.Error->Message);
}

std::string NewRequestID() { return base::Uuid::NewRandom().String(); }

CreateOutcome Failed(base::Error err) { return {Operation{}, base::Fail(std::move(err))}; }

}  // namespace

// Works as a loop over the stored state: a pass reads the operation, takes the one step its state
// asks for and starts over, so the store, not a local variable, carries progress from step to
// step. The loop ends on active, on a refusal, on an error or on a state it has no branch for.
CreateOutcome Orchestrator::RunCreate(const base::Context& ctx, const std::string& operation_id) const {
  if (!Store || !Control || !SVN) return Failed(base::Error::New("repository provisioning orchestrator is incomplete"));

  auto boundary = [this](const Operation& op) -> base::Status {
    if (!OnRepositoryReady) return base::Ok();
    if (auto st = OnRepositoryReady(op); !st) {
      return base::Fail(base::Errorf("persist repository-created boundary: %w", st.error()));
    }
    return base::Ok();
  };
  // One exchange of a pending request: build, send, apply. The state after
  // applying tells whether the server refused.
  using Apply = base::Result<Operation> (provisioning::Store::*)(const control::v1::Result&);
  using Build =
      base::Result<control::v1::Ticket> (provisioning::Store::*)(const std::string&, const std::string&) const;
  // A refusal is not an error here: it arrives inside the result, apply stores it, and the caller
  // sees it in the returned state. When Exchange itself fails, apply is skipped, so the request
  // stays pending under the same id.
  auto exchange = [&](const std::string& request_id, std::string_view type, Build build,
                      Apply apply) -> base::Result<Operation> {
    const control::v1::Ticket ticket = TAVREL_TRY(((*Store).*build)(operation_id, request_id));
    auto result = Control->Exchange(ctx, ticket);
    if (!result) return base::Fail(base::Errorf("exchange %s: %w", type, result.error()));
    return ((*Store).*apply)(*result);
  };

  for (;;) {
    if (auto st = ctx.Err(); !st) return Failed(st.error());
    auto read = Store->Get(operation_id);
    if (!read) return Failed(read.error());
    const Operation op = std::move(*read);
    // Stands before the active check, so a finished operation repeats the boundary call too; a
    // boundary that failed in an earlier run thus gets another chance before more work is done.
    if (!op.RepoID.empty()) {
      if (auto st = boundary(op); !st) return Failed(st.error());
    }
    const std::string_view state = op.State;

    if (state == kStateActive) return {op, base::Ok()};

    // The failed state is normally met here when a new run starts from it, since the run that got
    // the refusal has already returned.
    if (state == kStateLocalValidated || state == kStateStoragePreflightFailed) {
      if (auto st = CheckInitialContent(op.LocalPath); !st) return Failed(st.error());
      if (auto r = Store->RequestStoragePreflight(operation_id, NewRequestID()); !r) return Failed(r.error());
      continue;
    }
    if (state == kStateStoragePreflightRequested) {
      auto id = PendingRequest(op, control::v1::kStoragePreflight);
      if (!id) return Failed(id.error());
      auto after = exchange(*id, control::v1::kStoragePreflight, &Store::StoragePreflightTicket,
                            &Store::ApplyStoragePreflightResult);
      if (!after) return Failed(after.error());
      // Returning is what keeps a refusal from being retried: another pass would find the failed
      // state and register a fresh request at once.
      if (after->State == kStateStoragePreflightFailed) return {*after, base::Fail(RequestFailure(*after, *id))};
      continue;
    }
    if (state == kStateStorageApproved || state == kStateRepositoryRequestFailed) {
      if (auto r = Store->RequestRepository(operation_id, NewRequestID()); !r) return Failed(r.error());
      continue;
    }
    if (state == kStateProvisioningRequested) {
      // Files may have changed since the first check, possibly in an earlier run, so content is
      // checked again before the ticket goes out.
      if (auto st = CheckInitialContent(op.LocalPath); !st) return Failed(st.error());
      auto id = PendingRequest(op, control::v1::kCreateRepository);
      if (!id) return Failed(id.error());
      auto after =
          exchange(*id, control::v1::kCreateRepository, &Store::CreateRepositoryTicket, &Store::ApplyRepositoryResult);
      if (!after) return Failed(after.error());
      if (after->State == kStateRepositoryRequestFailed) return {*after, base::Fail(RequestFailure(*after, *id))};
      if (auto st = boundary(*after); !st) return Failed(st.error());
      continue;
    }
    if (state == kStateRepositoryReady || state == kStateInitialCommitFailed) {
      if (auto r = Store->StartInitialCommit(operation_id, NewRequestID()); !r) return Failed(r.error());
      continue;
    }
    if (state == kStateInitialCommitInProgress) {
      auto id = PendingRequest(op, control::v1::kInitialCommit);
      if (!id) return Failed(id.error());
      // The returned value is tested for failure alone; the next pass reads the state the import
      // left in the store.
      auto r = PublishInitialSnapshotWithProgress(ctx, *Store, operation_id, *id, *SVN, Limits, OnImportProgress);
      if (!r) return Failed(r.error());
      continue;
    }
    if (state == kStateInitialSnapshotPublished) {
      // The request registered by StartInitialCommit is still pending after the import, and its
      // ticket goes out here, so one id covers both the import and its report to the server.
      auto id = PendingRequest(op, control::v1::kInitialCommit);
      if (!id) return Failed(id.error());
      auto after =
          exchange(*id, control::v1::kInitialCommit, &Store::InitialCommitTicket, &Store::ApplyInitialCommitResult);
      if (!after) return Failed(after.error());
      if (after->State == kStateInitialCommitFailed) return {*after, base::Fail(RequestFailure(*after, *id))};
      continue;
    }
    // An abandoned operation ends up here, for example, after the boundary call if it names a
    // repository.
    return Failed(base::Errorf("unsupported create provisioning state %q", op.State));
  }
}

}  // namespace tavrel::provisioning
