// intake.cpp: the staging queue: event intake, merging, folds, repairs and the watermark.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/portable_gate_check.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/svn.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/filepolicy/filepolicy.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using detail::stageItem;

namespace {

bool LinkMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsPlain(const stageItem& it) {
  return (it.Op == OpType::Added || it.Op == OpType::Modified) && it.OldRel.empty() && !it.MoveScheduled;
}

}  // namespace

void StagingQueue::acceptEvents(const base::Context& ctx, const std::vector<watcher::Event>& events, bool more_queued) {
  auto op = s_.guards().lockOperation();
  acceptEventsLocked(ctx, events, more_queued);
}

void StagingQueue::acceptEventsLocked(const base::Context& ctx, const std::vector<watcher::Event>& events,
                                      bool more_queued) {
  if (s_.reportsAccepted()) stormUnaccepted_ += static_cast<int>(events.size());

  std::vector<const watcher::Event*> rest;
  rest.reserve(events.size());
  const std::string bound = s_.boundRoot();
  std::optional<GateCheck> gate;
  if (!bound.empty()) gate.emplace(bound);
  for (const watcher::Event& e : events) {
    if (s_.scanner() && s_.scanner()->EventAcknowledged(e)) continue;
    if (gate && s_.refuseUnportable(e, *gate)) continue;
    rest.push_back(&e);
  }

  const std::string root = s_.boundRoot();
  std::vector<std::string> asked;
  for (const watcher::Event* e : rest) {
    if (e->Op == OpType::Added || e->Op == OpType::Modified || e->Op == OpType::Renamed) asked.push_back(e->Rel);
  }
  std::set<std::string> clean;
  if (!asked.empty()) clean = s_.cleanObservedPaths(ctx, root, asked);
  if (s_.intentPending(root)) clean.clear();

  // The news of clean files is decided against the journal as it stands
  // before this group and joins the group's write.
  std::vector<std::pair<std::string, OpType>> reconciled;
  for (const watcher::Event* ep : rest) {
    const watcher::Event& e = *ep;
    if ((e.Op == OpType::Added || e.Op == OpType::Modified) && clean.count(e.Rel)) {
      {
        std::lock_guard lock(mu_);
        auto it = staging_.find(e.Rel);
        if (it != staging_.end() && IsPlain(*it->second)) staging_.erase(it);
      }
      reconciled.emplace_back(e.Rel, e.Op);
      continue;
    }
    if (e.Op == OpType::Deleted && s_.receivedRemoval(ctx, e.Rel)) continue;
    if (e.Op == OpType::Renamed && clean.count(e.Rel) && s_.receivedRemoval(ctx, e.OldRel)) continue;
    s_.forgetReceivedDelete(e.Rel);
    if (s_.Activity) unsavedActivity_.push_back(s_.activityEntry(e.Rel, e.Op, activity::kStageDetected, 0, ""));
    addEventLocked(e);
    if (s_.Activity) unsavedActivity_.push_back(s_.activityEntry(e.Rel, e.Op, activity::kStagePending, 0, ""));
  }
  if (!reconciled.empty()) {
    // Ahead of the unsaved news, as if it had been written at once: a later
    // change of the same file still has the last word.
    std::vector<activity::Entry> news;
    s_.appendReconciled(news, reconciled);
    unsavedActivity_.insert(unsavedActivity_.begin(), std::make_move_iterator(news.begin()),
                            std::make_move_iterator(news.end()));
  }

  unsavedEvents_ += static_cast<int>(events.size());
  // A group's save may wait for the next group while more events are queued
  // and the unsaved part is small against the whole queue: each rewrite of
  // the cache and the journal is then paid for by a share of new events, so
  // a mass change costs linear rather than quadratic work. The scanner is
  // told about accepted events only after the save that holds them.
  if (more_queued && !cachePath().empty() && static_cast<int64_t>(unsavedEvents_) * 8 < stagingLen()) return;
  flushIntakeLocked();
}

void StagingQueue::flushIntake() {
  auto op = s_.guards().lockOperation();
  if (unsavedEvents_ == 0 && unsavedActivity_.empty()) return;
  flushIntakeLocked();
}

void StagingQueue::flushIntakeLocked() {
  unsavedEvents_ = 0;
  if (!unsavedActivity_.empty()) {
    std::vector<activity::Entry> entries = std::move(unsavedActivity_);
    unsavedActivity_.clear();
    s_.recordActivityEntries(std::move(entries), true);
  }
  if (s_.reportsAccepted()) {
    if (auto st = saveCacheChecked(); !st) {
      s_.Logger.Warnf("commit cache: storm acceptance deferred: %v", st.error());
      return;
    }
    int n = stormUnaccepted_;
    stormUnaccepted_ = 0;
    s_.scanner()->OnEventsAccepted(n);
  } else {
    saveCache();
  }
}

void StagingQueue::addEventLocked(watcher::Event e) {
  if (s_.observer()) s_.observer()->OnPathActivity(e.Path);
  const bool native = svn::MetadataMovesEnabled(s_.Cli.get());
  const auto t = internal::Zoned(s_.now());
  std::lock_guard lock(mu_);

  if (native && e.Op == OpType::Renamed && !e.OldRel.empty()) {
    auto origin = staging_.find(e.OldRel);
    if (origin != staging_.end()) {
      const stageItem& o = *origin->second;
      if (o.MoveScheduled || o.Op == OpType::RenameUncertain) {
        e.Op = OpType::RenameUncertain;
      } else if (o.Op == OpType::Renamed) {
        e.IdentityVerified = e.IdentityVerified && o.RenameVerified;
        e.OldRel = o.OldRel;
        staging_.erase(origin);
      } else {
        staging_.erase(origin);
      }
    }
  }

  auto found = staging_.find(e.Rel);
  if (found == staging_.end()) {
    auto item = std::make_shared<stageItem>();
    item->Rel = e.Rel;
    item->Abs = e.Path;
    item->OldRel = e.OldRel;
    item->RenameVerified = e.IdentityVerified;
    item->IsDir = e.Type == watcher::kEntryDir;
    item->Op = e.Op;
    item->FirstSeen = t;
    item->LastSeen = t;
    staging_.emplace(e.Rel, std::move(item));
    return;
  }
  std::shared_ptr<stageItem> item = found->second;
  std::string vacated;
  // A folder's removal is folded only once the attempt sees both paths gone.
  if (native && e.Op == OpType::Deleted && !item->IsDir && foldRemovedRenameLocked(e.Rel, item)) return;
  // A rename's destination that is now of the other kind (the moved file
  // replaced by a folder of its name, or a moved folder by a file) is no
  // longer the moved entry: what came from the origin is gone, and the
  // path is new. Kept as an uncertain rename it was part of a move no
  // intent plan may reinterpret, and held the copy with no way out.
  const bool kindChanged = e.Op == OpType::Added && item->IsDir != (e.Type == watcher::kEntryDir);
  // A move the working copy has scheduled is published as that move,
  // with whatever content its destination holds then; one whose
  // destination went is folded back by the orphaned-move repair. Made
  // uncertain, it was a move no intent plan may reinterpret.
  if (native && item->MoveScheduled && item->Op == OpType::Renamed && !kindChanged &&
      (e.Op == OpType::Deleted || e.Op == OpType::Added || e.Op == OpType::RenameUncertain)) {
    item->LastSeen = t;
    ++item->ver;
    return;
  }
  if (native && (item->Op == OpType::Renamed || item->Op == OpType::RenameUncertain) &&
      (e.Op == OpType::Deleted || e.Op == OpType::Added) && !kindChanged) {
    item->Op = OpType::RenameUncertain;
    item->LastSeen = t;
    ++item->ver;
    return;
  }
  switch (e.Op) {
    case OpType::Added:
      // A change queued for a file that a scan then meets as new (a
      // placeholder it never indexed, written over and adopted) stays a
      // change: the attempt asks Subversion either way, and an addition
      // would wait the longer latency of new files.
      if (item->Op == OpType::Modified && !kindChanged) break;
      if (kindChanged && (item->Op == OpType::Renamed || item->Op == OpType::RenameUncertain)) {
        vacated = item->OldRel;
        item->RenameVerified = false;
        item->MoveScheduled = false;
        item->ResolutionID.clear();
      }
      item->Op = OpType::Added;
      item->OldRel.clear();
      break;
    case OpType::Modified: break;
    case OpType::Deleted:
      item->Op = OpType::Deleted;
      item->ResolutionID.clear();
      item->OldRel.clear();
      break;
    case OpType::Renamed:
      if (item->MoveScheduled && !item->OldRel.empty()) {
        // The working copy holds this path's move from OldRel: that pair is
        // what the commit publishes, whatever origin a report names. After
        // a kill the scanner reports against its last saved baseline, which
        // can be a name older than the recorded source; taking it would
        // pair the recorded destination with a path that is no longer
        // versioned and hold every attempt.
        if (e.OldRel != item->OldRel) vacated = e.OldRel;
        item->Op = OpType::Renamed;
        item->ResolutionID.clear();
        break;
      }
      // The origin this item had is gone from disk as well: its removal
      // must still be published unless something else comes from it.
      if (!item->OldRel.empty() && item->OldRel != e.OldRel) vacated = item->OldRel;
      item->Op = OpType::Renamed;
      item->ResolutionID.clear();
      item->OldRel = e.OldRel;
      item->RenameVerified = e.IdentityVerified;
      break;
    case OpType::RenameUncertain:
      // A re-detection of a file the user already decided on stays a
      // plain addition under that decision.
      if (s_.acceptedIntentReplay(*item, e)) {
        item->Op = OpType::Added;
        item->OldRel.clear();
        break;
      }
      item->Op = OpType::RenameUncertain;
      item->ResolutionID.clear();
      break;
  }
  item->Abs = e.Path;
  item->IsDir = e.Type == watcher::kEntryDir;
  item->LastSeen = t;
  ++item->ver;
  if (!vacated.empty() && vacated != e.Rel) stageVacatedLocked(vacated);
}

void StagingQueue::stageVacatedLocked(const std::string& origin) {
  // A deletion of a path that is not versioned, or is back on disk, is
  // dropped by the attempt; one of a path a staged rename still starts from
  // would take that rename's source away.
  for (const auto& [rel, other] : staging_) {
    if (other->OldRel == origin) return;
  }
  stageDeletionLocked(origin);
}

void StagingQueue::stageDeletionLocked(const std::string& origin) {
  if (staging_.count(origin)) return;
  auto del = std::make_shared<stageItem>();
  del->Rel = origin;
  del->Abs = internal::JoinRoot(s_.boundRoot(), origin);
  del->Op = OpType::Deleted;
  del->FirstSeen = internal::Zoned(s_.now());
  del->LastSeen = del->FirstSeen;
  staging_.emplace(origin, std::move(del));
}

bool StagingQueue::foldRemovedRenameLocked(const std::string& key, const std::shared_ptr<stageItem>& item) {
  if ((item->Op != OpType::Renamed && item->Op != OpType::RenameUncertain) || item->MoveScheduled ||
      item->OldRel.empty()) {
    return false;
  }
  for (const auto& [rel, other] : staging_) {
    if (other != item && other->OldRel == item->Rel) return false;
  }
  const std::string origin = item->OldRel;
  staging_.erase(key);
  stageDeletionLocked(origin);
  return true;
}

base::Status StagingQueue::foldStaleRemovedRenames() {
  int folded = 0;
  {
    std::lock_guard lock(mu_);
    const std::string root = s_.boundRoot();
    std::vector<std::pair<std::string, std::shared_ptr<stageItem>>> stale;
    for (const auto& [rel, item] : staging_) {
      // A rename whose destination went with its folder hears of no
      // deletion of its own, and held every attempt for a move from a
      // source that is gone to a destination that is gone.
      if ((item->Op != OpType::RenameUncertain && item->Op != OpType::Renamed) || item->MoveScheduled ||
          item->OldRel.empty())
        continue;
      if (LinkMissing(item->Abs) && LinkMissing(internal::JoinRoot(root, item->OldRel))) stale.emplace_back(rel, item);
    }
    for (const auto& [rel, item] : stale) {
      auto it = staging_.find(rel);
      if (it != staging_.end() && it->second == item && foldRemovedRenameLocked(rel, item)) ++folded;
    }
  }
  if (folded > 0) {
    s_.Logger.Infof("%d renamed-then-removed entries folded into removals of the original paths", folded);
    if (!cachePath().empty()) {
      if (auto st = saveCacheChecked(); !st) return base::Fail(base::Errorf("persist folded removals: %w", st.error()));
    }
  }
  return base::Ok();
}

base::Status StagingQueue::repairOrphanedScheduledMoves(const base::Context& ctx, const std::string& wc) {
  if (!svn::MetadataMovesEnabled(s_.Cli.get()) || !svn::CanUnscheduleMove(s_.Cli.get())) return base::Ok();
  std::vector<std::pair<std::string, std::string>> orphans;  // destination, origin
  {
    std::lock_guard lock(mu_);
    for (const auto& [rel, item] : staging_) {
      if (item->MoveScheduled && !item->IsDir && !item->OldRel.empty() && LinkMissing(item->Abs)) {
        orphans.emplace_back(rel, item->OldRel);
      }
    }
  }
  std::sort(orphans.begin(), orphans.end());
  for (const auto& [dest, origin] : orphans) {
    // Runs first in an attempt: a killed helper's lock meets it before any
    // scheduling step.
    if (auto st = svn::WithStaleLockCleanup(s_.Cli.get(), ctx, wc, s_.Logger, "unschedule-move",
                                            [&] { return svn::UnscheduleMove(s_.Cli.get(), ctx, wc, origin, dest); });
        !st) {
      return base::Fail(base::Errorf("unschedule orphaned move %s -> %s: %w", origin, dest, st.error()));
    }
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<stageItem> removed;
      if (auto it = staging_.find(dest); it != staging_.end()) {
        removed = it->second;
        staging_.erase(it);
      }
      std::shared_ptr<stageItem> onward;
      for (const auto& [rel, item] : staging_) {
        if (item->OldRel == dest && !item->MoveScheduled && !item->IsDir) {
          onward = item;
          break;
        }
      }
      if (onward && removed && onward->RenameVerified && removed->RenameVerified) {
        onward->OldRel = origin;
        onward->Op = OpType::Renamed;
        onward->ResolutionID.clear();
        onward->LastSeen = internal::Zoned(s_.now());
        ++onward->ver;
      } else {
        if (onward) {
          onward->OldRel.clear();
          ++onward->ver;
        }
        stageDeletionLocked(origin);
      }
    }
    s_.Logger.Infof("orphaned scheduled move %s -> %s folded back into the local queue", origin, dest);
    if (!cachePath().empty()) {
      if (auto st = saveCacheChecked(); !st) return base::Fail(base::Errorf("persist folded move: %w", st.error()));
    }
  }
  return base::Ok();
}

size_t StagingQueue::stageUnreported(const std::string& wc, const std::vector<std::string>& rels, OpType op) {
  size_t staged = 0;
  for (const std::string& rel : rels) {
    const std::string abs = internal::JoinRoot(wc, rel);
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) continue;
    {
      std::lock_guard lock(mu_);
      if (staging_.count(rel)) continue;
    }
    watcher::Event e;
    e.Path = abs;
    e.Rel = rel;
    e.Type = S_ISDIR(st.st_mode) ? watcher::kEntryDir : watcher::kEntryFile;
    e.Op = op;
    addEventLocked(std::move(e));
    ++staged;
  }
  return staged;
}

base::Status StagingQueue::stageWritten(const std::string& wc, const std::string& rel) {
  if (stageUnreported(wc, {rel}, OpType::Modified) == 0) return base::Ok();
  s_.Logger.Infof("%s: a program's bytes over its placeholder wait for publication", rel);
  if (cachePath().empty()) return base::Ok();
  if (auto st = saveCacheChecked(); !st) return base::Fail(base::Errorf("persist a written file: %w", st.error()));
  return base::Ok();
}

base::Status StagingQueue::stageClearedUnportable(const std::string& wc, const std::vector<std::string>& rels) {
  const size_t staged = stageUnreported(wc, rels, OpType::Added);
  if (staged == 0) return base::Ok();
  s_.Logger.Infof("bramka nazw: %d wstrzymanych wpisów ma już przenośne nazwy i czeka na publikację",
                  static_cast<int64_t>(staged));
  if (cachePath().empty()) return base::Ok();
  if (auto st = saveCacheChecked(); !st) return base::Fail(base::Errorf("persist cleared names: %w", st.error()));
  return base::Ok();
}

base::Status StagingQueue::stageMissingVersioned(const base::Context& ctx, const std::string& wc) {
  // A commit settling from its journal, a local mutation or an intent owns
  // the working copy's state until it ends; so do the scanner's fences.
  // Once they settle the next attempt looks: a path removed while a killed
  // publication was still unsettled at the start would otherwise never be.
  if (HasUnresolvedCommit(wc) || HasPendingLocalMutation(wc) || s_.intentPending(wc)) {
    missingDeferred_.store(true);
    return base::Ok();
  }
  auto status = svn::Status(s_.Cli.get(), ctx, wc, {});
  if (!status) {
    if (base::Is(status.error(), svn::ErrUnsupported())) {
      missingDeferred_.store(false);
      return base::Ok();
    }
    return base::Fail(base::Errorf("status of missing paths: %w", status.error()));
  }
  std::vector<std::string> missing;
  for (const svn::StatusEntry& e : *status) {
    if (e.Item != "missing") continue;
    std::string p = e.Path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.front() == '/') {
      p = fs::path(p).lexically_relative(fs::path(wc).lexically_normal()).generic_string();
    }
    if (p.empty() || p == "." || p == ".." || p.starts_with("../") || filepolicy::IsBuiltinIgnored(p)) continue;
    if (!LinkMissing(internal::JoinRoot(wc, p))) continue;
    missing.push_back(std::move(p));
  }
  std::sort(missing.begin(), missing.end());
  std::vector<std::string> staged;
  {
    std::lock_guard lock(mu_);
    for (const std::string& rel : missing) {
      // A missing folder's removal takes what it held.
      bool covered = false;
      for (const std::string& parent : detail::parentPaths(rel)) {
        covered = covered || std::binary_search(staged.begin(), staged.end(), parent);
      }
      // A path the scanner knows is reported from its scans, which also pair
      // it with where it went.
      if (covered || staging_.count(rel) || (s_.scanner() && s_.scanner()->KnowsPath(rel))) continue;
      bool origin = false;
      for (const auto& [other, item] : staging_) origin = origin || item->OldRel == rel;
      if (origin) continue;
      stageDeletionLocked(rel);
      staged.push_back(rel);
    }
  }
  missingDeferred_.store(false);
  if (staged.empty()) return base::Ok();
  // Why: the scanner reports a removal only of a path its saved manifest
  // knows. One it never saved (learnt from a scan shortly before a kill, or
  // by a baseline taken after the removal) would stay versioned and missing
  // for good, and a missing versioned path holds every update. A path it
  // knows is left to it: a removal staged ahead of its first scan would
  // take a folder's files from under the renames that scan pairs them with.
  s_.Logger.Infof("%d versioned paths missing from disk staged as removals", static_cast<int>(staged.size()));
  if (cachePath().empty()) return base::Ok();
  if (auto st = saveCacheChecked(); !st) return base::Fail(base::Errorf("persist missing removals: %w", st.error()));
  return base::Ok();
}

base::Status StagingQueue::stageDeferredMissingVersioned(const base::Context& ctx, const std::string& wc) {
  if (!missingDeferred_.load()) return base::Ok();
  return stageMissingVersioned(ctx, wc);
}

std::pair<int64_t, bool> StagingQueue::watermarkState(WallTime t) {
  std::lock_guard lock(mu_);
  int64_t bytes = 0;
  bool due = false;
  for (const auto& [rel, item] : staging_) {
    if (!item->IsDir && item->Op != OpType::Deleted) {
      struct stat st;
      if (::stat(item->Abs.c_str(), &st) == 0) bytes += st.st_size;
    }
    if (item->Op != OpType::Added || t - item->FirstSeen.time >= s_.Rules.NewLatency) due = true;
  }
  return {bytes, due};
}

int StagingQueue::stagingLen() {
  std::lock_guard lock(mu_);
  return static_cast<int>(staging_.size());
}

std::map<std::string, std::shared_ptr<stageItem>> StagingQueue::stagingSnapshot() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<stageItem>> out;
  for (const auto& [rel, item] : staging_) out.emplace(rel, std::make_shared<stageItem>(*item));
  return out;
}

std::vector<detail::pendingEntry> StagingQueue::pendingEntries(const std::vector<std::string>& rels) {
  std::lock_guard lock(mu_);
  std::vector<detail::pendingEntry> out;
  for (const std::string& rel : rels) {
    auto it = staging_.find(rel);
    if (it != staging_.end()) out.push_back({it->second, it->second->ver});
  }
  return out;
}

void StagingQueue::removePendingIfUnchanged(const std::string& path, const std::vector<detail::pendingEntry>& batch) {
  for (const detail::pendingEntry& pe : batch) {
    if (!pe.item || pe.item->Rel != path) continue;
    std::lock_guard lock(mu_);
    auto it = staging_.find(path);
    if (it != staging_.end() && it->second == pe.item && it->second->ver == pe.ver) staging_.erase(it);
    return;
  }
}

// ---- the shout comment of a running publish request ----

void StagingQueue::beginShout(std::string comment) {
  std::lock_guard lock(mu_);
  shoutComment_ = std::move(comment);
  shoutUsed_ = false;
  publishRevision_ = 0;
}

std::pair<bool, int64_t> StagingQueue::endShout() {
  std::lock_guard lock(mu_);
  shoutComment_.clear();
  return {shoutUsed_, publishRevision_};
}

std::string StagingQueue::shoutComment() {
  std::lock_guard lock(mu_);
  return shoutComment_;
}

void StagingQueue::markShoutUsed(int64_t revision) {
  std::lock_guard lock(mu_);
  shoutUsed_ = true;
  publishRevision_ = revision;
}

}  // namespace tavrel::commit
