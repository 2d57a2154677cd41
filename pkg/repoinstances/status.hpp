// status.hpp: how a read-write repository's publication service shows
// in the contract server, and the stable instance identifier of its working
// copy.
//
// The service reports what it does through its delegates, which are fixed
// when it is built; the live state record (ipcserver::RepoState) is what the
// contract handlers read. Wiring the two is therefore two steps: the status
// delegates go into commit::Delegates before the service exists, and the
// service's ticket maker and recovery counters are wired once it does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/commit/delegates.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/ipcserver/repo_state.hpp"

namespace tavrel::repoinstances::detail {

// The service's status notices, written into the state record. Connectivity
// and hold reports come from different tasks of the service; the repository
// state both decide is computed under this object's own mutex, so a race of
// the two never leaves a state that contradicts the last of each. Offline
// beats held: an unreachable server is the more useful thing to show.
//
// The other notices (queue restored, path activity, publications) are left to
// a class that derives from this one.
class repoStatusObserver : public commit::Observer {
 public:
  explicit repoStatusObserver(std::shared_ptr<ipcserver::RepoState> state);

  // "offline" exactly counts as offline; any other text as online.
  void OnConnectivity(const std::string& connectivity) override;
  void OnPublicationHeld(bool held) override;
  void OnHeadRevision(int64_t revision) override;
  void OnLastSync(base::WallTime at) override;
  void OnConflicts(int left) override;
  void OnCurrentOperation(const std::optional<std::string>& name) override;
  void OnCycle(const commit::CycleStatus& status) override;
  // A repository event of the service; a null payload is sent as none.
  void Emit(const std::string& type, const base::json::Value& payload) override;

 protected:
  const std::shared_ptr<ipcserver::RepoState>& state() const { return state_; }

 private:
  // Called with stateMu_ held.
  void applyState();

  std::shared_ptr<ipcserver::RepoState> state_;
  std::mutex stateMu_;
  bool offline_ = false;
  bool held_ = false;
};

// The service's live views (progress, held-back names), written into the
// state record.
class repoStatusViews : public commit::Views {
 public:
  explicit repoStatusViews(std::shared_ptr<ipcserver::RepoState> state);

  void OnPublishProgress(const std::optional<commit::PublishProgress>& progress) override;
  void OnReconcileProgress(const std::optional<commit::ReconcileProgress>& progress) override;
  // Converted entry by entry, in order.
  void OnUnportableNames(const std::vector<commit::UnportableName>& names) override;

 private:
  std::shared_ptr<ipcserver::RepoState> state_;
};

// Before the service is built: installs the status observer and views of
// state into delegates (replacing any there). wireRepoStatus sets no state
// and no connectivity; the service's first report does.
void wireRepoStatus(commit::Delegates& delegates, const std::shared_ptr<ipcserver::RepoState>& state);

// Once the service is built: gives it the notice-ticket maker (on the
// service's clock) and makes state read the service's recovery counters at
// each call. The record does not keep the service alive: once it is gone the
// counters read as zero.
void wireRepoStatus(const std::shared_ptr<commit::Service>& service,
                    const std::shared_ptr<ipcserver::RepoState>& state);

// The status hook of the working copy's recovery (commit::WorkingCopyRecovery
// is built beside the service): every report replaces the record's recovery
// status, none clears it.
commit::WorkingCopyRecovery::StatusHook workingCopyRecoveryStatusHook(std::shared_ptr<ipcserver::RepoState> state);

// The working copy's instance identifier kept in path: the file's content
// trimmed of white space when that is not empty; otherwise (no file, or a
// blank one) a new random UUID, written atomically and owner-only as its
// 36-character lower-case form and a line feed. An identifier that cannot be
// kept is an error rather than a fresh identifier on every call, and so is a
// file that exists but cannot be read (it is not replaced).
[[nodiscard]] base::Result<std::string> loadOrCreateUUID(const std::filesystem::path& path);

}  // namespace tavrel::repoinstances::detail
