// delegates.hpp: what the publication service asks of the daemon's other subsystems.
//
// Each subsystem the service works with is one delegate, given to the
// service at construction. A delegate is present or absent as a whole: a
// null delegate leaves every operation that needs it with its documented
// fallback (a refusal or nothing), a present one answers all of its methods.
// Delegates are called from the service's tasks, some of them with the
// working-copy operation lock held (see the lock order in service.hpp): they
// must not call back into the service's guards, attempts or polls.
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
#include "pkg/base/time.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::commit {

struct CycleStatus;
struct PublishProgress;
struct ReconcileProgress;
struct UnportableName;

// The durable commit transaction's recoveries.
// Absent: an unfinished commit record cannot be settled and refuses every
// publication ("commit recovery requires transaction-aware SVN client"), a
// pending working-copy recovery cannot run ("working copy recovery is
// unavailable"), and an anchor cannot update.
class Recovery {
 public:
  virtual ~Recovery() = default;
  // (handled, error) as the transaction's recovery answers.
  [[nodiscard]] virtual base::Result<bool> RecoverCommit(const base::Context& ctx, const std::string& wc) = 0;
  // Finishes an interrupted update (on an anchor: runs the update) and
  // answers its output.
  [[nodiscard]] virtual base::Result<std::string> RecoverWorkingCopy(const base::Context& ctx,
                                                                     const std::string& wc) = 0;
};

// Anchors and placeholders: download integrity and the virtual-folder merge.
// Absent: every fully resident placeholder is a remote file's (it waits
// for its delivery proof), the merge is refused with "virtual folder merge
// has no bound remote revision", and an update has no integrity check.
class Anchors {
 public:
  virtual ~Anchors() = default;
  // True when the fully resident placeholder at an absolute path is a local
  // file's (its identity is the local-file marker).
  virtual bool LocalPlaceholder(const std::string& abs) = 0;
  // The anchor's bound revision for the virtual-folder merge.
  [[nodiscard]] virtual base::Result<int64_t> AnchorMergeRevision() = 0;
  // The download-integrity check of an update (rel ".").
  [[nodiscard]] virtual base::Status AnchorIntegrityCheck(const base::Context& ctx, const std::string& wc,
                                                          const std::string& rel) = 0;
};

// Edit passports of the realm. Absent: publications and remote mutations
// are not checked, and needs-lock files are never made writable.
class Passports {
 public:
  virtual ~Passports() = default;
  // Checks that this realm may publish now.
  [[nodiscard]] virtual base::Status CheckPublication(const base::Context& ctx) = 0;
  // Checks the paths about to be published; the end function it gives (may
  // be empty) runs once after the publication.
  [[nodiscard]] virtual base::Result<std::function<void()>> BeginPublish(const base::Context& ctx,
                                                                         const std::vector<std::string>& paths) = 0;
  // Makes this realm's needs-lock files writable.
  [[nodiscard]] virtual base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc,
                                                     const std::string& realm) = 0;
};

// The scanner of the working copy (watcher::Scanner's side of the queue).
// Absent: synchronisation is never held by the scanner, no event is an echo,
// accepted events are not reported back (the cache is saved as usual), the publication is not captured,
// and remote tree moves, file deletions and fenced releases are refused with
// "unsupported operation" (a release runs without its fence).
class ScannerLink {
 public:
  virtual ~ScannerLink() = default;
  // True while the scanner holds synchronisation (a change storm).
  virtual bool SyncHeld() = 0;
  // An event the scanner already acknowledged (its own echo): dropped.
  virtual bool EventAcknowledged(const watcher::Event& e) = 0;
  // Whether the scanner holds a change storm's events until the commit cache
  // has them: the queue then saves each group strictly (a failed save defers
  // the report and is logged) and tells OnEventsAccepted the number of
  // events accepted since the last report.
  virtual bool ReportsAcceptedEvents() const { return true; }
  virtual void OnEventsAccepted(int n) = 0;
  // Whether the scanner knows the relative path, and so reports its
  // removal or rename itself.
  virtual bool KnowsPath(const std::string& /*rel*/) { return false; }
  // The scanner's view of the paths about to be committed, and its
  // acknowledgement once the commit is confirmed, so that the scanner's
  // baseline follows the publication. A draft of that acknowledgement's
  // write may be made while the commit runs (none: the acknowledgement does
  // all of it), and is then handed to it.
  [[nodiscard]] virtual base::Result<watcher::PublicationSnapshot> CapturePublication(
      const std::vector<std::string>& paths) = 0;
  virtual std::unique_ptr<watcher::AcknowledgementDraft> DraftAcknowledgement(
      const watcher::PublicationSnapshot& /*snapshot*/) {
    return nullptr;
  }
  [[nodiscard]] virtual base::Status AcknowledgePublication(const watcher::PublicationSnapshot* snapshot,
                                                            watcher::AcknowledgementDraft* draft) = 0;
  // Mutation fences of the Explorer's remote operations and their recoveries.
  [[nodiscard]] virtual base::Status FenceTreeMove(
      const base::Context& ctx, const std::string& source, const std::string& destination,
      const std::function<base::Status(const watcher::TreeMoveSnapshot&)>& operation) = 0;
  [[nodiscard]] virtual base::Status RecoverTreeMove(const base::Context& ctx,
                                                     const watcher::TreeMoveSnapshot& snapshot,
                                                     const std::function<base::Status()>& operation) = 0;
  [[nodiscard]] virtual base::Status FenceFileDelete(
      const base::Context& ctx, const std::string& source,
      const std::function<base::Status(const watcher::FileDeleteSnapshot&)>& operation) = 0;
  [[nodiscard]] virtual base::Status RecoverFileDelete(const base::Context& ctx,
                                                       const watcher::FileDeleteSnapshot& snapshot,
                                                       const std::function<base::Status()>& operation) = 0;
  // The clean-file mutation fence of one path.
  [[nodiscard]] virtual base::Status FenceFileRelease(const base::Context& ctx, const std::string& path,
                                                      const std::function<base::Status()>& operation) = 0;
};

// Notices of the service's state for the daemon's status and the contract's
// events. Every method has an empty default; absent: nothing is told.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnQueueRestored(int /*staged*/) {}
  virtual void OnConnectivity(const std::string& /*state*/) {}  // "offline" or "online", in order
  virtual void OnHeadRevision(int64_t /*revision*/) {}
  virtual void OnLastSync(base::WallTime /*at*/) {}
  virtual void OnCurrentOperation(const std::optional<std::string>& /*name*/) {}
  virtual void OnCycle(const CycleStatus& /*status*/) {}
  virtual void OnPublicationHeld(bool /*held*/) {}
  virtual void OnPathActivity(const std::string& /*path*/) {}
  virtual void OnPathsPublished(const std::vector<std::string>& /*abs_paths*/) {}
  virtual void OnBatchPublished() {}
  virtual void OnPathsRemoved(const std::vector<std::string>& /*abs_paths*/) {}
  virtual void OnConflicts(int /*left*/) {}
  // Contract event of this repository (type, payload or null).
  virtual void Emit(const std::string& /*type*/, const base::json::Value& /*payload*/) {}
};

// The Explorer's live views. Absent: no publish progress is computed and
// the portable-name sweep does not run.
class Views {
 public:
  virtual ~Views() = default;
  // The progress of a running commit; none clears it.
  virtual void OnPublishProgress(const std::optional<PublishProgress>& progress) = 0;
  // Progress of the virtual-folder merge; none clears it.
  virtual void OnReconcileProgress(const std::optional<ReconcileProgress>& progress) = 0;
  // The entries the portable-name gate holds back now.
  virtual void OnUnportableNames(const std::vector<UnportableName>& names) = 0;
};

// Replacements of the tasks Run starts. Absent: Run starts the service's
// own poller and portable-name sweep, and catches up on shouts itself.
class Tasks {
 public:
  virtual ~Tasks() = default;
  virtual void Poller(const base::Context& ctx) = 0;
  virtual void UnportableSweep(const base::Context& ctx) = 0;
  // Catches up on shout broadcasts at start-up.
  virtual void ReconcileShouts(const base::Context& ctx, const std::string& wc) = 0;
};

// The delegates of one service; any of them may be null.
struct Delegates {
  std::shared_ptr<commit::Recovery> recovery;
  std::shared_ptr<commit::Anchors> anchors;
  std::shared_ptr<commit::Passports> passports;
  std::shared_ptr<commit::ScannerLink> scanner;
  std::shared_ptr<commit::Observer> observer;
  std::shared_ptr<commit::Views> views;
  std::shared_ptr<commit::Tasks> tasks;
};

}  // namespace tavrel::commit
