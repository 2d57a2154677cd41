// staging_queue.hpp: the staging queue of the publication service and its durable commit cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/activity/journal.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::commit {

// The local changes waiting for publication: takes the scanner's event
// groups in (joining the saves of a mass change), folds renames and
// removals, and keeps the queue and the intent receipts in the durable
// commit cache.
//
// Owns cacheSaveMu_ (rank 2, one cache save at a time), mu_ (rank 3, the
// staged items, the intent receipts and the shout comment of a running
// publish request) and cachePathMu_ (rank 5, a leaf). Intake and its joined
// saves run under the working-copy operation lock (WorkingCopyGuards).
class StagingQueue {
 public:
  using Items = std::map<std::string, std::shared_ptr<detail::stageItem>>;
  using Lock = std::unique_lock<base::OrderedMutex>;

  explicit StagingQueue(Service& s) : s_(s) {}
  StagingQueue(const StagingQueue&) = delete;
  StagingQueue& operator=(const StagingQueue&) = delete;

  // The staging lock. The ...Locked accessors want it held; the owned-access
  // diagnostics of the service are kept under it too.
  Lock lock() { return Lock(mu_); }
  Items& itemsLocked() { return staging_; }
  std::vector<base::json::Value>& receiptsLocked() { return intentReceipts_; }
  // The cache save lock, for a change that must reach the cache before any
  // other save (taken before the staging lock).
  Lock lockSave() { return Lock(cacheSaveMu_); }

  // ---- intake (operation lock held by the callers of ...Locked) ----
  // Takes one group of events into the queue. more_queued tells that further
  // events already wait in the scanner's queue: the save (and the journal
  // writes) of this group may then be joined with the next group's while
  // the unsaved part is small against the queue, which keeps a mass change's
  // total rewrite work linear. A group is always saved when nothing waits.
  void acceptEvents(const base::Context& ctx, const std::vector<watcher::Event>& events, bool more_queued = false);
  void acceptEventsLocked(const base::Context& ctx, const std::vector<watcher::Event>& events,
                          bool more_queued = false);
  // Saves and journals intake groups whose save was joined with a later
  // group's; the loop calls it before attempts and at stop.
  void flushIntake();
  [[nodiscard]] base::Status foldStaleRemovedRenames();
  [[nodiscard]] base::Status repairOrphanedScheduledMoves(const base::Context& ctx, const std::string& wc);
  // Stages the removal of every versioned path of wc that is missing from
  // disk, that the queue holds neither as a path nor as a rename's origin
  // and that the scanner does not know, and saves the queue when it staged
  // any (operation lock held). While an unsettled commit, local mutation or
  // intent owns the working copy it stages nothing and is deferred.
  [[nodiscard]] base::Status stageMissingVersioned(const base::Context& ctx, const std::string& wc);
  // Stages as additions the entries of wc that the name gate held back and
  // that are portable now (the name they collided with went away), each
  // still on disk and not queued, and saves the queue when it staged any
  // (operation lock held). The scanner reported them once, when the gate
  // dropped them; it has no news of them to give again.
  [[nodiscard]] base::Status stageClearedUnportable(const std::string& wc, const std::vector<std::string>& rels);
  // Stages as a modification a file of wc that a program wrote over its
  // placeholder and that was adopted since: the scanner's report of the
  // write came while the file was the server's, and was dropped then.
  // Saves the queue (operation lock held).
  [[nodiscard]] base::Status stageWritten(const std::string& wc, const std::string& rel);
  // The same, only while a start deferred it (each attempt calls it): the
  // common attempt pays nothing for it.
  [[nodiscard]] base::Status stageDeferredMissingVersioned(const base::Context& ctx, const std::string& wc);
  // Stages the removal of origin unless it is staged already (mu held).
  void stageDeletionLocked(const std::string& origin);
  // The same for a path a rename left, unless a staged rename comes from it.
  void stageVacatedLocked(const std::string& origin);

  // ---- reading the queue ----
  std::pair<int64_t, bool> watermarkState(WallTime now);
  int stagingLen();
  // Copies of the staged items, by relative path.
  Items stagingSnapshot();
  // Batch entries (live item and its version now) of the given paths.
  std::vector<detail::pendingEntry> pendingEntries(const std::vector<std::string>& rels);
  void removePendingIfUnchanged(const std::string& path, const std::vector<detail::pendingEntry>& batch);

  // ---- the commit cache ----
  // The cache file (written before Run; empty: no durable cache).
  void setCachePath(std::string path);
  std::string cachePath();
  void loadCache();
  void saveCache();
  [[nodiscard]] base::Status saveCacheChecked();
  // The staged items as commit cache entries, sorted by rel (mu held).
  std::vector<detail::cacheEntry> cacheEntriesLocked();
  // Number of commit cache saves so far (a save of the bytes the file
  // already holds writes nothing), and of entries resumed from it.
  int64_t cacheSaveCount() const { return cacheSaves_.load(); }
  int64_t cacheResumed() const { return cacheResumed_.load(); }

  // ---- the shout comment of a running RequestPublish (empty: none) ----
  void beginShout(std::string comment);
  // Clears the comment; answers whether a confirmed commit carried it, and
  // its revision.
  std::pair<bool, int64_t> endShout();
  std::string shoutComment();
  const std::string& shoutCommentLocked() const { return shoutComment_; }
  void markShoutUsed(int64_t revision);
  // Whether a confirmed commit has carried the running request's comment.
  bool shoutUsed() {
    std::lock_guard lock(mu_);
    return shoutUsed_;
  }

 private:
  void flushIntakeLocked();
  void addEventLocked(watcher::Event e);
  // Stages each of rels still on disk and not queued as op; how many.
  size_t stageUnreported(const std::string& wc, const std::vector<std::string>& rels, OpType op);
  bool foldRemovedRenameLocked(const std::string& key, const std::shared_ptr<detail::stageItem>& item);
  void stageItemsLocked(const std::vector<detail::cacheEntry>& entries);

  Service& s_;

  base::OrderedMutex cacheSaveMu_{kRankCacheSave, "commit cache save"};
  // The last save: a publication saves after its intake, before its intent
  // and after its attempt, often with nothing changed between two of them.
  base::AtomicWriteMemo cacheWritten_;

  base::OrderedMutex mu_{kRankStaging, "commit staging"};
  Items staging_;
  std::vector<base::json::Value> intentReceipts_;
  std::string shoutComment_;
  bool shoutUsed_ = false;
  int64_t publishRevision_ = 0;
  // A start found the missing versioned paths owned and left them.
  std::atomic<bool> missingDeferred_{false};

  base::OrderedMutex cachePathMu_{kRankCachePath, "commit cache path"};
  std::string cachePath_;

  std::atomic<int64_t> cacheResumed_{0};
  std::atomic<int64_t> cacheSaves_{0};
  // Intake groups whose save is joined with a later group's, and the events
  // not yet reported accepted to the scanner (under the operation lock).
  int unsavedEvents_ = 0;
  std::vector<activity::Entry> unsavedActivity_;
  int stormUnaccepted_ = 0;
};

}  // namespace tavrel::commit
