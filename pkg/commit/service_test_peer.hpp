// service_test_peer.hpp: the tests' access to the publication service's internals.
//
// Only tests and benchmarks include this header. Each forwarder keeps the
// internal's own signature, so calls read as they would on the service.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/portable_gate_check.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/update_poller.hpp"
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

// Forwards test calls to the service and to the parts it hands out: the poller, the staging queue,
// the connectivity tracker and the working-copy guards. A peer holds just a reference to the
// service, so it can be made as a temporary for one call, and several peers of one service see the
// same state. The forwarders add no locking or checks of their own, so a test must meet the same
// preconditions as the service's code, such as holding a lock or having bound a working copy.
// Results come back as the internals return them.
class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(Service& s) : s_(s) {}

  // Update polling, the gates and intent holds.
  void runPoller(const base::Context& ctx, const std::string& wc) { s_.poller().runPoller(ctx, wc); }
  void pollOnce(const base::Context& ctx, const std::string& wc, const std::filesystem::path& head_file) {
    s_.poller().pollOnce(ctx, wc, head_file);
  }
  // The status must be looked at, as ignoring a nodiscard result draws a compiler warning. A cause
  // of nullopt passes on that there is no error to record.
  [[nodiscard]] base::Status setWorkingCopyRecovery(const std::string& wc, const std::string& phase,
                                                    const std::optional<base::Error>& cause) {
    return s_.poller().setWorkingCopyRecovery(wc, phase, cause);
  }
  void reconcileShouts(const base::Context& ctx, const std::string& wc) { s_.reconcileShouts(ctx, wc); }
  bool refuseUnportable(const watcher::Event& e) {
    // The gate is built anew for each call from the root bound at that moment. Bind the working
    // copy first, and do not expect two calls to share a gate as events judged with one GateCheck
    // would.
    GateCheck gate(s_.boundRoot());
    return s_.refuseUnportable(e, gate);
  }
  void runUnportableSweep(const base::Context& ctx, const std::string& wc) { s_.runUnportableSweep(ctx, wc); }
  // The time is an argument, so a test can pass chosen moments and need not wait for the clock.
  base::Error reportIntentHold(WallTime now) { return s_.reportIntentHold(now); }
  void clearIntentHold() { s_.clearIntentHold(); }
  void setIntentHeld(bool held) { s_.setIntentHeld(held); }
  void publicationSucceeded() { s_.publicationSucceeded(); }
  bool acceptedIntentReplay(const detail::stageItem& item, const watcher::Event& e) {
    return s_.acceptedIntentReplay(item, e);
  }

  // The staging queue and its cache.
  void acceptEvents(const base::Context& ctx, const std::vector<watcher::Event>& events, bool more_queued = false) {
    // With more_queued left false the group is saved at once. With true its save may be put off to
    // join a later group's, so call flushIntake before checking the cache file or the journal.
    s_.staging().acceptEvents(ctx, events, more_queued);
  }
  // Reads an atomic counter, so it needs no lock and can be polled while the service works.
  int64_t cacheSaveCount() const { return s_.staging().cacheSaveCount(); }
  std::pair<int64_t, bool> watermarkState(WallTime now) { return s_.staging().watermarkState(now); }
  int stagingLen() { return s_.staging().stagingLen(); }
  // The batch normally comes from an earlier pendingEntries call, whose entries carry the item
  // versions of that moment. Changing an item between the two calls sets up the case of a path
  // that is no longer what the batch saw.
  void removePendingIfUnchanged(const std::string& path, const std::vector<detail::pendingEntry>& batch) {
    s_.staging().removePendingIfUnchanged(path, batch);
  }
  [[nodiscard]] base::Status foldStaleRemovedRenames() { return s_.staging().foldStaleRemovedRenames(); }
  [[nodiscard]] base::Status repairOrphanedScheduledMoves(const base::Context& ctx, const std::string& wc) {
    return s_.staging().repairOrphanedScheduledMoves(ctx, wc);
  }
  // Holds copies, so it does not follow later changes in the queue. Take a new snapshot after each
  // step under test.
  std::map<std::string, std::shared_ptr<detail::stageItem>> stagingSnapshot() { return s_.staging().stagingSnapshot(); }
  std::vector<detail::pendingEntry> pendingEntries(const std::vector<std::string>& rels) {
    return s_.staging().pendingEntries(rels);
  }
  void flushIntake() { s_.staging().flushIntake(); }
  void loadCache() { s_.staging().loadCache(); }
  void saveCache() { s_.staging().saveCache(); }
  // Use this one to test a failing save, since saveCache returns nothing to check.
  [[nodiscard]] base::Status saveCacheChecked() { return s_.staging().saveCacheChecked(); }
  [[nodiscard]] base::Status writeStateString(const std::filesystem::path& path, std::string_view text) {
    return s_.writeStateString(path, text);
  }

  // Offline back-off and failure recording.
  void goOffline(const std::optional<base::Error>& cause) { s_.connectivity().goOffline(cause); }
  void goOnline() { s_.connectivity().goOnline(); }
  bool isOfflineBackoff() { return s_.connectivity().isOfflineBackoff(); }
  void cancelConnectivityJournal() { s_.connectivity().cancelConnectivityJournal(); }
  Duration currentBackoff() { return s_.connectivity().currentBackoff(); }
  void flushConnectivity() { s_.connectivity().flushConnectivity(); }
  std::string offlineCause() { return s_.connectivity().offlineCause(); }
  void recordCommitFailureContext(const base::Context& ctx, const std::string& label, const base::Error& err) {
    s_.recordCommitFailureContext(ctx, label, err);
  }
  void recordCommitFailure(const std::string& label, const base::Error& err) { s_.recordCommitFailure(label, err); }

  // The publication attempt and its settling passes.
  [[nodiscard]] base::Status tryCommitMode(const base::Context& ctx, const std::string& wc, AttemptMode mode,
                                           bool* more = nullptr) {
    // Pass more only when the test wants that extra answer. The default null is forwarded as it
    // is.
    return s_.tryCommitMode(ctx, wc, mode, more);
  }
  [[nodiscard]] base::Result<bool> recoverCommit(const base::Context& ctx, const std::string& wc) {
    return s_.recoverCommit(ctx, wc);
  }
  [[nodiscard]] base::Status prepareAnchorMerge(const base::Context& ctx, const std::string& wc,
                                                const std::vector<std::string>& candidates) {
    return s_.prepareAnchorMerge(ctx, wc, candidates);
  }
  void reconcileCleanPending(const base::Context& ctx, const std::string& wc) { s_.reconcileCleanPending(ctx, wc); }
  void repairOrphanPendingActivity(const base::Context& ctx, const std::string& wc) {
    s_.repairOrphanPendingActivity(ctx, wc);
  }
  bool restoreStartup(const base::Context& ctx, const std::string& wc) { return s_.restoreStartup(ctx, wc); }
  // The stage is a string_view, so the text behind it must live at least until the call returns.
  void recordActivity(const std::string& rel, OpType op, std::string_view stage, int64_t revision,
                      const std::string& error_id) {
    s_.recordActivity(rel, op, stage, revision, error_id);
  }
  void recordReconciled(const std::string& rel, OpType op) { s_.recordReconciled(rel, op); }
  bool receivedRemoval(const base::Context& ctx, const std::string& rel) { return s_.receivedRemoval(ctx, rel); }
  std::string shoutComment() { return s_.staging().shoutComment(); }
  // Lets a test play the confirmed commit that carried the running request's comment, with the
  // revision it would have had.
  void markShoutUsed(int64_t revision) { s_.staging().markShoutUsed(revision); }
  // Gives the service's own flag and not a copy, so a store through the reference changes what the
  // service reads next.
  std::atomic<bool>& workingRecoveryRequired() { return s_.guards().workingRecoveryRequired; }
  // The working-copy operation lock, held by the test as another task would.
  WorkingCopyGuards::OperationLock lockOperation() { return s_.guards().lockOperation(); }
  // Takes no lock itself. A test must already hold what the call relies on, and lockOperation
  // above provides the working-copy operation lock.
  std::pair<size_t, bool> takeQueuedLocked(const base::Context& ctx, watcher::EventQueue& events, size_t groups) {
    return s_.takeQueuedLocked(ctx, events, groups);
  }

  // The delegates, for tests that install them after construction (before
  // the service runs or is bound).
  Delegates& delegates() { return s_.d_; }

 private:
  // Not owned, so the service must outlive the peer. Being a reference, it also lets the const
  // cacheSaveCount call non-const members of the service.
  Service& s_;
};

}  // namespace tavrel::commit
