// attempt_internal.hpp: the state of one publication attempt, shared by the files of the attempt.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/client/metadata_moves.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/portable_gate_check.hpp"
#include "pkg/commit/service.hpp"

namespace tavrel::commit {

// Whether lstat answers "no such entry" for path (not merely an error).
bool AbsentOnDisk(const std::string& path);

// What the reconciliation with the working-copy status decided.
struct ReconciledBatch {
  std::vector<std::string> toAdd;  // scheduled with the client's add
  // Versioned nodes whose place an entry of the other kind took: their
  // removal is scheduled, keeping what is on disk, before the additions
  // put the new entries in their place.
  std::vector<std::string> toReplace;
  std::vector<std::string> finalAdds;  // toAdd, then the already scheduled
  std::vector<std::string> finalMods;
  std::vector<std::string> deletesToSchedule;
  // Folders among them that no batch item stands for: the source of a
  // rename that Subversion holds as a folder.
  std::set<std::string> folderDeletes;
  std::vector<std::string> deletesScheduled;
  std::vector<std::shared_ptr<detail::stageItem>> keptRenames;
  std::vector<std::string> targets;
};

// Takes away again, while still empty, the folders an attempt brought back
// on disk for their deletion and was stopped before it scheduled the
// deletion; a folder the user filled since stays. Runs before the scanner
// and each attempt look at the folders.
[[nodiscard]] base::Status RemoveRestoredForDeletion(const std::string& wc, talk::Logger& log);

// Runs its actions in reverse order on every way out.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) {
    if (fn) fns_.push_back(std::move(fn));
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// What the last refused commit named as out of date: folders whose
// deletion and files whose commit the next attempt brings to the head
// first. Kept by the attempter, under the working-copy operation lock its
// attempts hold.
class CommitRefusals {
 public:
  void Note(const base::Error& refusal, const std::string& wc, const std::vector<std::string>& targets);
  // The named folders (files) among targets, in their order; each refusal
  // is spent once taken.
  std::vector<std::string> TakeFolders(const std::vector<std::string>& targets);
  std::vector<std::string> TakeFiles(const std::vector<std::string>& targets);

 private:
  std::set<std::string> folders_;
  std::set<std::string> files_;
};

class CommitTransaction;

class PublicationAttempter : public Attempter {
 public:
  explicit PublicationAttempter(Service& s) : s_(s) {}
  AttemptOutcome TryCommitLocked(const base::Context& ctx, const std::string& wc, AttemptMode mode) override;

  // Steps, in the order the attempt runs them.
  std::vector<detail::pendingEntry> candidatesLocked(WallTime now, bool force);
  bool sizeTierWaits(const std::vector<detail::pendingEntry>& candidates, WallTime now);
  [[nodiscard]] base::Result<std::map<std::string, std::string>> statusMap(const base::Context& ctx,
                                                                           const std::string& wc,
                                                                           const std::vector<std::string>& rels);
  std::string absenceExplainedByPlatform(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                         const std::string& status);
  // What the working copy records of the sources of renames that are
  // missing or scheduled for removal (a step of the reconciliation).
  [[nodiscard]] base::Result<client::MissingSources> inspectMissingSources(
      const base::Context& ctx, const std::string& wc, const std::vector<std::shared_ptr<detail::stageItem>>& renames,
      const std::map<std::string, std::string>& status);
  [[nodiscard]] base::Result<ReconciledBatch> reconcile(const base::Context& ctx, const std::string& wc,
                                                        const std::vector<detail::pendingEntry>& batch);
  // The folders among the deletions to schedule that the update brings
  // back from the repository first.
  [[nodiscard]] base::Result<std::vector<std::string>> foldersToRestore(const base::Context& ctx, const std::string& wc,
                                                                        const std::vector<detail::pendingEntry>& batch,
                                                                        const ReconciledBatch& rb);
  [[nodiscard]] base::Status publish(const base::Context& ctx, const std::string& wc,
                                     const std::vector<detail::pendingEntry>& batch, ReconciledBatch& rb,
                                     const std::string& shout);
  // The paths of batch whose items the queue still holds, joined with ", ".
  std::string stillQueued(const std::vector<detail::pendingEntry>& batch);

  // Publish progress and the last-commit record.
  std::pair<client::CommitProgressFunc, std::function<void()>> startPublishProgress(
      const std::vector<detail::pendingEntry>& batch, const std::set<std::string>& selected);
  // The date comes from the commit receipt when it names one for revision,
  // else from the log.
  void recordLastCommit(const base::Context& ctx, const std::string& wc, int64_t revision,
                        std::string_view receipt = {});
  // The same with the date already known, if it is; without it, the log's.
  void recordLastCommitDate(const base::Context& ctx, const std::string& wc, int64_t revision,
                            std::optional<std::string> date);

  // Foreign placeholder waits: whether a report is due, and the report.
  bool markPlaceholderWait(const std::string& rel, const std::vector<detail::pendingEntry>& batch, bool waiting);
  void reportForeignPlaceholderWait(const std::string& rel, const std::vector<detail::pendingEntry>& batch);

  // A notice ticket of wc (nothing without a notice writer); its identifier is not kept.
  [[nodiscard]] base::Status makeNotice(const std::string& wc, const std::string& title, const std::string& body);
  // The notice of commit targets that match the shout patterns, rate limited.
  void shoutNotice(const std::string& wc, const std::vector<std::string>& targets);

  std::optional<WallTime> lastCommit;
  WallTime lastShout{};

 private:
  Service& s_;
  // Helpers reaching into the service.
  void setOpLocked(const std::shared_ptr<detail::stageItem>& item, OpType op);
  void markForeignPlaceholder(const std::string& rel, const std::vector<detail::pendingEntry>& batch) {
    reportForeignPlaceholderWait(rel, batch);
  }
  void clearForeignPlaceholder(const std::string& rel, const std::vector<detail::pendingEntry>& batch) {
    markPlaceholderWait(rel, batch, false);  // whether the wait was marked does not matter here
  }
  static bool placeholderAncestor(const std::string& wc, const std::string& rel);
  [[nodiscard]] base::Status gateAdditions(const base::Context& ctx, const std::string& wc,
                                           const std::vector<detail::pendingEntry>& batch,
                                           const std::map<std::string, std::string>& status, GateCheck& gate,
                                           ReconciledBatch& rb);
  void dropFromQueue(const std::string& rel, const std::vector<detail::pendingEntry>& batch, bool forget);
  // The journal entries of items dropped from the queue are forgotten
  // together once the step that dropped them ends (the attempt holds the
  // working-copy lock, so nothing records them again meanwhile).
  void forgetDropped();
  std::vector<std::string> dropped_;

  // The steps of an attempt before its batch is published, in their order.
  // Settles what a stopped attempt left; true when a commit in doubt was
  // settled, which ends this attempt.
  [[nodiscard]] base::Result<bool> settleBeforeAttempt(const base::Context& ctx, const std::string& wc);
  // The candidates and the comment of a running publish request, unless a
  // pending move or an ambiguous rename holds the copy.
  [[nodiscard]] base::Result<std::pair<std::vector<detail::pendingEntry>, std::string>> takeCandidates(
      AttemptMode mode);
  [[nodiscard]] base::Status checkDeliveries(const base::Context& ctx, const std::string& wc,
                                             const std::vector<detail::pendingEntry>& batch);
  [[nodiscard]] base::Status holdForCommit(const base::Context& ctx, const std::string& wc,
                                           const std::vector<detail::pendingEntry>& batch, const ReconciledBatch& rb,
                                           Deferred& held);

  // The steps of reconcile, in their order, over one run of it.
  struct reconcileRun;
  [[nodiscard]] base::Status readBatchStatus(reconcileRun& run);
  [[nodiscard]] base::Status reconcileRenames(reconcileRun& run);
  [[nodiscard]] base::Status reconcileRename(reconcileRun& run, const std::shared_ptr<detail::stageItem>& item,
                                             client::Client* mover, const client::MissingSources& sources);
  void unpairRename(const std::shared_ptr<detail::stageItem>& item, OpType op);
  void unknownModificationsAreAdditions(reconcileRun& run);
  void reconcileAdditions(reconcileRun& run);
  void reconcileAddition(reconcileRun& run, const std::string& rel);
  void reconcileModifications(reconcileRun& run);
  void reconcileDeletions(reconcileRun& run);
  void keepPortableRenames(reconcileRun& run, GateCheck& gate);
  void chooseTargets(reconcileRun& run);

  // The phases of publish, in their order, over one run of it.
  struct publishRun;
  [[nodiscard]] base::Status scheduleReplacements(publishRun& run);
  [[nodiscard]] base::Status scheduleAdditions(publishRun& run);
  [[nodiscard]] base::Status markNeedsLock(publishRun& run);
  [[nodiscard]] base::Status restoreFoldersForDeletion(publishRun& run);
  [[nodiscard]] base::Status scheduleDeletions(publishRun& run);
  [[nodiscard]] base::Status forgetRestoredFolders(publishRun& run);
  [[nodiscard]] base::Status bringRefusedFoldersToHead(publishRun& run);
  [[nodiscard]] base::Status bringRefusedFilesToHead(publishRun& run);
  [[nodiscard]] base::Status scheduleRenames(publishRun& run);
  [[nodiscard]] base::Status scheduleNativeMove(publishRun& run, client::Client& mover,
                                                const std::shared_ptr<detail::stageItem>& item);
  [[nodiscard]] base::Status schedulePlainRename(publishRun& run, const std::shared_ptr<detail::stageItem>& item);
  [[nodiscard]] base::Status lockTargetsFirst(publishRun& run);
  void prepareCommit(publishRun& run);
  [[nodiscard]] base::Status commit(publishRun& run);
  [[nodiscard]] base::Status commitDurable(publishRun& run, CommitTransaction& transaction, client::Client& committer);
  [[nodiscard]] base::Status commitDirect(publishRun& run);
  // The observation the scanner acknowledges: the old names of the run's
  // renames taken out.
  static watcher::PublicationSnapshot acknowledgedOf(const publishRun& run, watcher::PublicationSnapshot observation);
  // draft: the acknowledgement's draft made while the commit ran, or null.
  void completeCommit(publishRun& run, std::optional<watcher::PublicationSnapshot> observation, int64_t revision,
                      const std::string& output, watcher::AcknowledgementDraft* draft);
  void retirePublished(publishRun& run);
  // The activity entries of the run's published files at stage.
  void recordActivity(const publishRun& run, std::string_view stage, int64_t revision, const std::string& detail);
  void noteRefusal(const publishRun& run, const base::Error& refusal);
  CommitRefusals refusals_;
};

}  // namespace tavrel::commit
