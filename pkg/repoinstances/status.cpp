/*
 * Carries what the commit service reports into the repository state held for the IPC server, and
 * gives a working copy a lasting identifier. An observer and a views object share one RepoState;
 * they translate commit types into contract types and pass them on. Connectivity and held
 * publication are the exception: they are merged under a lock into a single state word. The first
 * wireRepoStatus fills the delegates, while the second needs a service that already exists.
 * loadOrCreateUUID stands apart and works only on its file.
 */
#include "pkg/repoinstances/status.hpp"

#include <cerrno>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/tickets/tickets.hpp"

namespace tavrel::repoinstances::detail {

namespace cv1 = contract::v1;

namespace {

// More than any identifier anyone writes by hand; a larger file is not an
// identifier and is refused rather than replaced.
constexpr size_t kMaxUUIDFileBytes = 64 * 1024;

// The ToContract overloads copy field by field. A field added to both types also has to be added
// here, or the contract side keeps its default.
cv1::CycleStatus ToContract(const commit::CycleStatus& c) {
  cv1::CycleStatus out;
  out.CycleID = c.cycle_id;
  out.Phase = c.phase;
  out.LastTickAt = c.last_tick_at;
  out.NextTickAt = c.next_tick_at;
  return out;
}

cv1::PublishProgress ToContract(const commit::PublishProgress& p) {
  cv1::PublishProgress out;
  out.FilesDone = p.files_done;
  out.FilesTotal = p.files_total;
  out.BytesSent = p.bytes_sent;
  out.BytesTotal = p.bytes_total;
  out.StartedAt = p.started_at;
  return out;
}

cv1::ReconcileProgress ToContract(const commit::ReconcileProgress& p) {
  cv1::ReconcileProgress out;
  out.Phase = p.phase;
  out.Done = p.done;
  out.Total = p.total;
  return out;
}

cv1::WorkingCopyRecoveryStatus ToContract(const commit::WorkingCopyRecoveryStatus& s) {
  cv1::WorkingCopyRecoveryStatus out;
  out.Phase = s.Phase;
  out.Detail = s.Detail;
  out.Revision = s.Revision;
  // Copied as reported and not counted from the list below, so nothing here makes the two agree.
  out.RetainedTotal = s.RetainedTotal;
  out.Retained.reserve(s.Retained.size());
  for (const auto& f : s.Retained)
    out.Retained.push_back(cv1::WorkingCopyRetainedFile{.Path = f.Path, .Reason = f.Reason});
  return out;
}

}  // namespace

repoStatusObserver::repoStatusObserver(std::shared_ptr<ipcserver::RepoState> state) : state_(std::move(state)) {}

// Any value other than "offline", even an empty one, counts as online. The lock spans the flag and
// the published state, so two reports arriving together cannot leave a state worked out from an
// older flag.
void repoStatusObserver::OnConnectivity(const std::string& connectivity) {
  std::lock_guard lock(stateMu_);
  offline_ = connectivity == "offline";
  state_->SetConnectivity(offline_ ? "offline" : "online");
  applyState();
}

void repoStatusObserver::OnPublicationHeld(bool held) {
  std::lock_guard lock(stateMu_);
  held_ = held;
  applyState();
}

// The caller must hold stateMu_. Being offline outranks a hold: with both set the state is
// "offline", when the connection returns it becomes "degraded", and once the hold ends it is
// "active".
void repoStatusObserver::applyState() {
  if (offline_) {
    state_->SetState("offline");
  } else if (held_) {
    state_->SetState("degraded");
  } else {
    state_->SetState("active");
  }
}

// This report and the ones below touch neither flag, so they go to the state without the lock.
void repoStatusObserver::OnHeadRevision(int64_t revision) { state_->SetHeadRev(revision); }

void repoStatusObserver::OnLastSync(base::WallTime at) { state_->SetLastSyncAt(at); }

void repoStatusObserver::OnConflicts(int left) { state_->SetConflicts(left); }

void repoStatusObserver::OnCurrentOperation(const std::optional<std::string>& name) { state_->SetCurrentOp(name); }

void repoStatusObserver::OnCycle(const commit::CycleStatus& status) { state_->SetCycle(ToContract(status)); }

void repoStatusObserver::Emit(const std::string& type, const base::json::Value& payload) {
  // A null payload means an event without one, so the overload without a payload is used.
  if (payload.is_null()) {
    state_->EmitEvent(type);
  } else {
    state_->EmitEvent(type, payload);
  }
}

repoStatusViews::repoStatusViews(std::shared_ptr<ipcserver::RepoState> state) : state_(std::move(state)) {}

void repoStatusViews::OnPublishProgress(const std::optional<commit::PublishProgress>& progress) {
  // No progress is passed on as an empty value, so finished work does not stay on display.
  if (!progress) {
    state_->SetPublishProgress(std::nullopt);
    return;
  }
  state_->SetPublishProgress(ToContract(*progress));
}

void repoStatusViews::OnReconcileProgress(const std::optional<commit::ReconcileProgress>& progress) {
  if (!progress) {
    state_->SetReconcileProgress(std::nullopt);
    return;
  }
  state_->SetReconcileProgress(ToContract(*progress));
}

// An empty list is passed on as well, which is how the state learns that no such names are left.
void repoStatusViews::OnUnportableNames(const std::vector<commit::UnportableName>& names) {
  std::vector<cv1::UnportableName> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(cv1::UnportableName{.Path = n.Rel, .Kind = n.Kind, .Detail = n.Detail});
  state_->SetUnportableNames(std::move(out));
}

void wireRepoStatus(commit::Delegates& delegates, const std::shared_ptr<ipcserver::RepoState>& state) {
  delegates.observer = std::make_shared<repoStatusObserver>(state);
  delegates.views = std::make_shared<repoStatusViews>(state);
}

void wireRepoStatus(const std::shared_ptr<commit::Service>& service,
                    const std::shared_ptr<ipcserver::RepoState>& state) {
  // Reads the service's Clock at this point, so the clock has to be set before this call.
  service->Tickets = tickets::New(service->Clock);
  // The counters are atomics of the service: read at each call, no lock.
  state->SetRecoveryStatsFunc([weak = std::weak_ptr<commit::Service>(service)] {
    // The state keeps this function, so it holds the service only weakly and does not prolong its
    // life. Once the service is gone, the default statistics are returned.
    cv1::RecoveryStats stats;
    if (auto svc = weak.lock()) {
      stats.CacheResumed = svc->CacheResumed();
      stats.AlreadyAccepted = svc->AlreadyAccepted();
      stats.CommitBatches = svc->CommitBatches();
    }
    return stats;
  });
}

// The returned hook shares ownership of the state, so it can be called after the caller has
// dropped its own pointer. An empty status clears the recovery shown.
commit::WorkingCopyRecovery::StatusHook workingCopyRecoveryStatusHook(std::shared_ptr<ipcserver::RepoState> state) {
  return [state = std::move(state)](const std::optional<commit::WorkingCopyRecoveryStatus>& status) {
    if (!status) {
      state->SetWorkingCopyRecovery(std::nullopt);
      return;
    }
    state->SetWorkingCopyRecovery(ToContract(*status));
  };
}

base::Result<std::string> loadOrCreateUUID(const std::filesystem::path& path) {
  auto content = base::ReadFileLimited(path, kMaxUUIDFileBytes);
  if (content) {
    std::string_view id = base::TrimSpace(*content);
    // Non-blank content is returned trimmed and is not checked for UUID form: "abc\n" gives "abc".
    // A file that is empty or holds only white space falls through and gets a new identifier.
    if (!id.empty()) return std::string(id);
  } else if (!base::IsNotExist(content.error()) && base::ErrnoOf(content.error()) != ENOTDIR) {
    // An identifier that exists but cannot be read now is still the working
    // copy's identity; replacing it would make this a new instance. (No file
    // at all, also below a path that is not a folder, is simply none.)
    return base::Fail(base::Wrap(content.error(), "read working copy instance identifier"));
  }
  std::string id = base::Uuid::NewRandom().String();
  // The new identifier is returned only once it is saved; otherwise the next start would find no
  // file and make a different one. The newline added here is trimmed on reading.
  if (auto st = base::WriteFileAtomic(path, id + "\n"); !st) {
    return base::Fail(base::Wrap(st.error(), "save working copy instance identifier"));
  }
  return id;
}

}  // namespace tavrel::repoinstances::detail
