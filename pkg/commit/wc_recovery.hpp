// wc_recovery.hpp: finishing an update that stopped half way.
//
// An update can stop in the middle: the helper pauses a pull that needs
// reconciliation, the daemon stops, or the file manager's projection needs
// the user to decide about retained files. Until the working copy is cleaned
// up and brought to one revision nothing else may write to it. That fact is
// kept in the marker .tavrel/state/working-copy-recovery.json and in the
// service's recovery flag, and reported through a status hook; the recovery
// (clean up, update unless local removals forbid it, settle conflicts,
// complete the projection, remove the marker) runs before every poll and is
// the whole update of a receive-only working copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/commit/recovery_host.hpp"

namespace tavrel::commit {

inline constexpr const char* kWorkingCopyRecoverySchema = "tavrel.working-copy-recovery/v1";
// At most this many retained files are listed in the marker.
inline constexpr size_t kMaxRetainedListed = 256;
// A stored decision is read from at most this many bytes of the marker.
inline constexpr size_t kMaxRecoveryMarkerBytes = 256 * 1024;

// The recovery state shown in the repository's live state.
struct WorkingCopyRecoveryStatus {
  std::string Phase;                                 // "waiting", "running", "blocked" or "decision_required"
  std::string Detail;                                // the text of the error that set the phase; may be empty
  int64_t Revision = 0;                              // decision_required: the revision the projection stopped at
  int64_t RetainedTotal = 0;                         // decision_required: files retained for a decision
  std::vector<client::ProjectionConflict> Retained;  // the first kMaxRetainedListed of them
  friend bool operator==(const WorkingCopyRecoveryStatus&, const WorkingCopyRecoveryStatus&) = default;
};
// {"phase", "detail", "revision", "retained_total", "retained": [{"path", "reason"}]}, each
// but the phase left out when empty or zero.
base::json::Value ToJSON(const WorkingCopyRecoveryStatus& s);

// The marker's bytes: compact JSON without a final line feed, the schema and
// the root first, then the status's members.
std::string EncodeRecoveryMarker(const std::string& root, const WorkingCopyRecoveryStatus& status);

// True for errors after which a recovery waits rather than failed: a
// projection that needs a decision, a pending recovery, a busy writer or a
// paused pull.
bool IsWorkingCopyRecoveryWaiting(const base::Error& err);

// The stored decision of the marker: only a readable marker of this schema,
// whose root equals root byte for byte, in phase "decision_required" with
// retained files. Anything else (also a marker that cannot be read) is none.
std::optional<WorkingCopyRecoveryStatus> readRetainedDecision(const std::string& root);
// The marker's status in any phase: only a readable marker of this schema
// whose root equals root byte for byte; anything else is none.
std::optional<WorkingCopyRecoveryStatus> readRecoveryMarker(const std::string& root);

class WorkingCopyRecovery {
 public:
  // Told every status reported, and none when the recovery ended. Called from
  // the recovering task.
  using StatusHook = std::function<void(const std::optional<WorkingCopyRecoveryStatus>&)>;

  explicit WorkingCopyRecovery(std::shared_ptr<RecoveryHost> host, StatusHook hook = {});

  // Marks the recovery required and reports "waiting"; writes no marker, so
  // it lasts as long as the process.
  void DeferWorkingCopyRecovery();

  // The recovery under the working-copy operation lock, which it takes.
  [[nodiscard]] base::Result<std::string> RecoverWorkingCopy(const base::Context& ctx, const std::string& root);
  // The recovery itself; the caller holds the operation lock (the poller).
  // Answers the update's output. Refuses with ErrWorkingCopyRecoveryPending,
  // writing and reporting nothing, while a commit transaction is unresolved
  // or a local transaction journal exists; answers it too, after removing
  // the marker, when local removals hold the update back.
  [[nodiscard]] base::Result<std::string> RecoverWorkingCopyLocked(const base::Context& ctx, const std::string& root);

  // The update step of a receive-only working copy: the recovery when one is
  // required, else a guarded update; a paused update leaves a "waiting"
  // marker.
  [[nodiscard]] base::Result<std::string> ReceiveWorkingCopy(const base::Context& ctx, const std::string& root);

  // Sets the recovery flag, writes the marker of phase (a cause carrying a
  // projection conflict makes it "decision_required" with the retained
  // files) and reports it. When the marker cannot be written, the status
  // reported is "blocked" with "persist local recovery: " and the write
  // error, which is returned.
  [[nodiscard]] base::Status SetWorkingCopyRecovery(const std::string& root, const std::string& phase,
                                                    const std::optional<base::Error>& cause);
  // Removes the marker (its absence is an error too), then clears the flag
  // and reports none.
  [[nodiscard]] base::Status FinishWorkingCopyRecovery(const std::string& root);

 private:
  void report(const std::optional<WorkingCopyRecoveryStatus>& status);
  // "waiting" or "blocked" for an error of the recovery.
  std::string phaseFor(const base::Context& ctx, const base::Error& err);
  // Reports the phase of err and answers err joined with a report failure.
  base::Error exitWith(const base::Context& ctx, const std::string& root, const base::Error& err);

  std::shared_ptr<RecoveryHost> host_;
  StatusHook hook_;
};

}  // namespace tavrel::commit
