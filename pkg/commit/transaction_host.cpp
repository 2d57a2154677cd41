// transaction_host.cpp: the publication service as the commit transaction sees it.
#include <sys/stat.h>

#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

// These numbers are written into the intent, where an addition appears as "Op": 0, and are
// compared again when the commit is settled, possibly after a restart. Changing one would make
// entries of an unfinished intent look altered, or settle them as another kind of change.
int IntentOp(OpType op) {
  switch (op) {
    case OpType::Added: return 0;
    case OpType::Deleted: return 2;
    case OpType::Renamed: return 3;
    // Kept apart from a rename on purpose: reading back an intent with an item of kind 4 is
    // refused as an invalid item.
    case OpType::RenameUncertain: return 4;
    // A modification, and also any kind added to OpType without a case of its own here.
    default: return 1;
  }
}

}  // namespace

// Keeps no state of its own: each answer is taken from the service at the moment of the call, so a
// client or sink replaced on the service is seen by the next call.
class ServiceTransactionHost : public TransactionHost {
 public:
  explicit ServiceTransactionHost(Service& s) : s_(s) {}

  std::string RepoURL() override { return s_.RepoURL; }
  std::string RepoID() override { return s_.boundRepo(); }
  // A borrowed pointer, null when the service has no client. It must not be kept across a
  // replacement of the service's client.
  client::Client* Client() override { return s_.Cli.get(); }
  bool NeedsLock() override { return s_.Rules.NeedsLock; }
  const talk::Logger& Logger() override { return s_.Logger; }
  errmap::Sink* ErrSink() override { return s_.ErrSink.get(); }
  activity::Writer* Activity() override { return s_.Activity.get(); }
  std::shared_ptr<base::Clock> Clock() override { return s_.clock(); }
  commit::Observer* Observer() override { return s_.observer(); }

  bool WorkingCopyAvailable(const std::string& wc) override { return s_.workingCopyAvailable(wc); }
  bool RequireSVNMetadata() override { return s_.RequireSVNMetadata; }
  base::Status WriteStateString(const fs::path& path, std::string_view text) override {
    return s_.writeStateString(path, text);
  }
  base::Status SaveCache() override { return s_.staging().saveCacheChecked(); }

  // Copies the staged entries that belong to the targets, in the order of pending. The kind and
  // both times are what SettlePublished later compares, so they have to be those of the moment the
  // intent is made. A rename is matched by its new path alone; a target without a pending entry
  // yields no item.
  std::vector<IntentItem> ItemsOf(const std::vector<detail::pendingEntry>& pending,
                                  const std::set<std::string>& targets) override {
    std::vector<IntentItem> out;
    // The pending entries point at live staged items, so their fields are read under the staging
    // lock.
    auto lock = s_.staging().lock();
    for (const detail::pendingEntry& pe : pending) {
      const detail::stageItem& it = *pe.item;
      if (!targets.count(it.Rel)) continue;
      out.push_back(IntentItem{it.Rel, it.OldRel, IntentOp(it.Op), it.IsDir, it.FirstSeen, it.LastSeen});
    }
    return out;
  }

  // True only for the moment of the call, as the lock is released on return.
  bool Staged(const std::string& rel) override {
    auto lock = s_.staging().lock();
    return s_.staging().itemsLocked().count(rel) > 0;
  }

  // Turns each published entry into what is still left to publish against the new head. A clean
  // entry leaves the queue; one changed on disk meanwhile stays, with its kind rewritten. For
  // example, an added e.txt removed while its commit ran stays as a deletion, since the head now
  // has the file.
  void SettlePublished(const std::string& wc, const std::vector<IntentItem>& items,
                       const std::set<std::string>& clean) override {
    // Filled under the staging lock and used after it is released, so the receipts are retired
    // without holding up the queue.
    std::vector<std::string> retired;
    {
      auto lock = s_.staging().lock();
      auto& staged = s_.staging().itemsLocked();
      for (const IntentItem& it : items) {
        auto found = staged.find(it.Rel);
        // Already gone from the queue, so there is nothing to settle and no receipt is retired for
        // it.
        if (found == staged.end()) continue;
        detail::stageItem& st = *found->second;
        // An entry that changed since the intent was written is newer work.
        if (st.OldRel != it.OldRel || IntentOp(st.Op) != it.Op || st.FirstSeen.time != it.FirstSeen.time ||
            st.LastSeen.time != it.LastSeen.time) {
          // Left exactly as staged, even when only LastSeen differs, so the next attempt publishes
          // it.
          continue;
        }
        struct stat sb;
        // lstat rather than stat, so a symbolic link whose target is missing still counts as
        // present.
        const bool exists = ::lstat((fs::path(wc) / it.Rel).c_str(), &sb) == 0;
        // Done before the cases below, because the published path changed in the repository
        // whether or not its entry stays queued. A rename retires its source as well.
        retired.push_back(it.Rel);
        if (!it.OldRel.empty()) retired.push_back(it.OldRel);
        // A deletion whose path is absent is complete without a status answer. The erase ends the
        // life of st and found, so neither may be touched after it.
        if (clean.count(it.Rel) || (it.Op == 2 && !exists)) {
          staged.erase(found);
        } else if ((it.Op == 0 || it.Op == 3) && !exists) {
          // Gone again while its commit ran: the head has it now, so what
          // is left to publish is its deletion, whether or not the scanner
          // still reports one.
          st.Op = OpType::Deleted;
          // The rename itself is published, so the entry must drop its source and rename flags, or
          // the next attempt would treat it as a move again.
          st.OldRel.clear();
          st.RenameVerified = false;
          st.MoveScheduled = false;
          ++st.ver;
        } else if (it.Op == 0 || it.Op == 3) {
          // Still present but not clean: the head already has the path, so a second addition would
          // be wrong and only the newer content remains to be sent.
          st.Op = OpType::Modified;
          st.OldRel.clear();
          st.RenameVerified = false;
          st.MoveScheduled = false;
          ++st.ver;
        } else if (it.Op == 2 && exists) {
          // The path was deleted in the head but exists on disk again, so it has to be added anew.
          // A modification that is not clean matches none of these cases and stays a modification,
          // which is already right.
          st.Op = OpType::Added;
          ++st.ver;
        }
      }
    }
    // A verified download receipt proves a delivery the published path no
    // longer holds.
    if (auto st = RetireAnchorIntegrity(wc, retired); !st) {
      // Only a warning, since the commit is in the repository and the queue is settled by now.
      s_.Logger.Warnf("retire download-integrity receipts: %v", st.error());
    }
  }

  base::Result<std::optional<watcher::PublicationSnapshot>> CapturePublication(
      const std::vector<std::string>& paths) override {
    // No scanner is an empty answer, not a failure; an error of the scanner itself is passed on.
    if (!s_.scanner()) return std::optional<watcher::PublicationSnapshot>();
    watcher::PublicationSnapshot snap = TAVREL_TRY(s_.scanner()->CapturePublication(paths));
    return std::optional<watcher::PublicationSnapshot>(std::move(snap));
  }
  std::unique_ptr<watcher::AcknowledgementDraft> DraftAcknowledgement(
      const watcher::PublicationSnapshot& snapshot) override {
    if (!s_.scanner()) return nullptr;
    return s_.scanner()->DraftAcknowledgement(snapshot);
  }
  base::Status AcknowledgePublication(const watcher::PublicationSnapshot& snapshot,
                                      watcher::AcknowledgementDraft* draft) override {
    // Matches the empty capture above: where nothing was observed, there is nothing to
    // acknowledge.
    if (!s_.scanner()) return base::Ok();
    return s_.scanner()->AcknowledgePublication(&snapshot, draft);
  }

  std::set<std::string> CleanObservedPaths(const base::Context& ctx, const std::string& wc,
                                           const std::vector<std::string>& rels, const StatusRead& read) override {
    return s_.cleanObservedPaths(ctx, wc, rels, read);
  }
  void ReconcileCleanPending(const base::Context& ctx, const std::string& wc) override {
    s_.reconcileCleanPending(ctx, wc);
  }
  void RepairOrphanPendingActivity(const base::Context& ctx, const std::string& wc) override {
    s_.repairOrphanPendingActivity(ctx, wc);
  }

  std::pair<client::CommitProgressFunc, std::function<void()>> StartPublishProgress(
      const std::vector<detail::pendingEntry>& pending, const std::set<std::string>& targets) override {
    // The attempter is a temporary that ends with this statement, so the two returned functions
    // must not refer back to it.
    return PublicationAttempter(s_).startPublishProgress(pending, targets);
  }
  void RecordLastCommit(const base::Context& ctx, const std::string& wc, int64_t revision,
                        std::string_view receipt) override {
    PublicationAttempter(s_).recordLastCommit(ctx, wc, revision, receipt);
  }
  void CommitFinished(base::WallTime at) override {
    s_.connectivity().goOnline();
    // The time has to go to the service's own attempter, as a temporary one like those above would
    // lose it. With none installed, or one of another type, the cast gives null and the time is
    // skipped.
    if (auto* attempter = dynamic_cast<PublicationAttempter*>(s_.Attempter.get())) attempter->lastCommit = at;
    // Counts one per finished commit, however many paths it carried.
    s_.commitBatches_.fetch_add(1);
  }
  void MarkShoutPublished(const std::string& comment, int64_t revision) override {
    const std::string running = s_.staging().shoutComment();
    // A comment set while the commit ran belongs to a later one: if the commit carried "first" and
    // the service now holds "second", nothing is marked. An empty current comment is marked with
    // this revision too.
    if (running.empty() || running == comment) s_.staging().markShoutUsed(revision);
  }
  // Under the working-copy operation lock, which every caller holds.
  void SetCommitWriterBlocked(bool blocked) override { s_.guards().setCommitWriterBlockedLocked(blocked); }
  // The returned function ends the operation, so the caller runs it on every way out, as
  // recoverSteps does from a destructor.
  std::function<void()> SetOperation(const std::string& name) override { return s_.setOperation(name); }

 private:
  // Not owned: the service must outlive this host, even though the host itself is handed around as
  // a shared pointer.
  Service& s_;
};

// Callers get only the interface. The result is given to the transaction's Attach, and has to be
// made anew for each service.
std::shared_ptr<TransactionHost> NewServiceTransactionHost(Service& svc) {
  return std::make_shared<ServiceTransactionHost>(svc);
}

}  // namespace tavrel::commit
