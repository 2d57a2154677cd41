// completion.cpp: scheduling the reconciled batch, the commit, and what a confirmed commit records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <set>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/integrity.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/svn.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using detail::pendingEntry;

namespace {

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The folders an attempt brings back on disk (empty, by the update at
// depth empty that a folder's deletion needs) until their deletion is
// scheduled. A stop between the two would leave such a folder on disk, where
// it reads as the user's own: its deletion would be dropped and the folder
// published back. The note lets the next attempt, or the next start, take
// the folder away again.
constexpr char kRestoredSchema[] = "tavrel.restored-for-deletion/v1";
constexpr size_t kMaxRestoredBytes = 1 << 20;

fs::path RestoredPath(const std::string& wc) { return StateDir(wc) / "restored-for-deletion.json"; }

base::Status NoteRestoredForDeletion(const std::string& wc, const std::vector<std::string>& rels) {
  base::json::Value doc = base::json::Value::object();
  doc["schema"] = kRestoredSchema;
  doc["paths"] = rels;
  return base::WriteFileAtomic(RestoredPath(wc), base::json::Encode(doc));
}

base::Status ForgetRestoredForDeletion(const std::string& wc) {
  std::error_code ec;
  fs::remove(RestoredPath(wc), ec);
  if (ec) return base::Fail(base::ErrnoError("remove", RestoredPath(wc).string(), ec.value()));
  return base::Ok();
}

}  // namespace

base::Status RemoveRestoredForDeletion(const std::string& wc, talk::Logger& log) {
  auto bytes = base::ReadFileLimited(RestoredPath(wc), kMaxRestoredBytes);
  if (!bytes) return base::IsNotExist(bytes.error()) ? base::Ok() : base::Status(base::Fail(bytes.error()));
  std::vector<std::string> rels;
  auto doc = base::json::Decode(*bytes, {.reject_duplicate_keys = true});
  if (doc && doc->is_object() && doc->value("schema", "") == kRestoredSchema && doc->contains("paths") &&
      (*doc)["paths"].is_array()) {
    for (const auto& p : (*doc)["paths"]) {
      if (p.is_string()) rels.push_back(p.get<std::string>());
    }
  } else {
    log.Warnf("%s is not a note of restored folders; ignored", RestoredPath(wc).string());
  }
  // Deepest first, so a restored folder inside another one goes first.
  std::sort(rels.rbegin(), rels.rend());
  for (const std::string& rel : rels) {
    if (!SafeIntentPath(rel)) continue;
    const fs::path dir = internal::JoinRoot(wc, rel);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only what the update made: a folder the user filled since is theirs.
    std::error_code ec;
    if (!fs::is_empty(dir, ec) || ec) continue;
    if (::rmdir(dir.c_str()) != 0) return base::Fail(base::ErrnoError("rmdir", dir.string(), errno));
    log.Infof("folder %s brought back for its deletion is removed again", rel);
  }
  return ForgetRestoredForDeletion(wc);
}

namespace detail {

int64_t committedRevision(const std::string& output) {
  if (auto doc = base::json::Decode(output); doc && doc->is_object()) {
    auto it = doc->find("revision");
    if (it != doc->end() && it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
    return 0;
  }
  static const std::string kMark = "Committed revision ";
  size_t at = output.rfind(kMark);
  if (at == std::string::npos) return 0;
  int64_t rev = 0;
  size_t i = at + kMark.size();
  bool digits = false;
  for (; i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])); ++i) {
    rev = rev * 10 + (output[i] - '0');
    digits = true;
  }
  return digits && i < output.size() && output[i] == '.' ? rev : 0;
}

namespace {

// The targets that a refused commit names as kOpen P kClose, P the
// repository path (the server's words) or the target's path on disk (the
// client's).
std::set<std::string> namedTargets(std::string_view kOpen, std::string_view kClose, std::string_view refusal,
                                   const std::string& wc, const std::vector<std::string>& targets) {
  std::set<std::string> out;
  for (size_t at = refusal.find(kOpen); at != std::string_view::npos; at = refusal.find(kOpen, at + 1)) {
    const size_t from = at + kOpen.size();
    const size_t to = refusal.find(kClose, from);
    if (to == std::string_view::npos) break;
    const std::string_view named = refusal.substr(from, to - from);
    std::string best;
    for (const std::string& t : targets) {
      const std::string local = wc + "/" + t;
      const bool matches = named == local || (named.size() > t.size() && named.ends_with(t) &&
                                              named[named.size() - t.size() - 1] == '/' && named.front() == '/');
      if (matches && t.size() > best.size()) best = t;
    }
    if (!best.empty()) out.insert(best);
  }
  return out;
}

}  // namespace

std::set<std::string> outdatedFolders(std::string_view refusal, const std::string& wc,
                                      const std::vector<std::string>& targets) {
  return namedTargets("Directory '", "' is out of date", refusal, wc, targets);
}

std::set<std::string> outdatedFiles(std::string_view refusal, const std::string& wc,
                                    const std::vector<std::string>& targets) {
  std::set<std::string> out = namedTargets("File '", "' is out of date", refusal, wc, targets);
  // The same refusal when the other commit lands while this one's
  // transaction is being merged into the head.
  out.merge(namedTargets("Conflict at '", "'", refusal, wc, targets));
  return out;
}

}  // namespace detail

// The update brings a missing folder back from the repository so that its
// deletion can be scheduled. It cannot bring back a folder whose parent is
// gone from disk too (a folder removed, then its parent renamed or removed),
// nor one the repository never had: below a folder still scheduled for
// addition or copied here (a new folder whose subfolder was renamed after
// its commit was refused) it skips the folder and answers no revision,
// which failed every attempt. The deletion schedules such a missing
// folder's removal as it is.
base::Result<std::vector<std::string>> PublicationAttempter::foldersToRestore(const base::Context& ctx,
                                                                              const std::string& wc,
                                                                              const std::vector<pendingEntry>& batch,
                                                                              const ReconciledBatch& rb) {
  auto isDir = [&](const std::string& rel) {
    return std::any_of(batch.begin(), batch.end(),
                       [&](const pendingEntry& pe) { return pe.item->Rel == rel && pe.item->IsDir; });
  };
  std::vector<std::string> folders, above;
  for (const std::string& rel : rb.deletesToSchedule) {
    // The update cannot bring back a folder whose parent is gone from disk
    // too (a folder removed, then its parent renamed or removed); the
    // deletion schedules such a missing folder's removal as it is.
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos && AbsentOnDisk(internal::JoinRoot(wc, rel.substr(0, slash)))) continue;
    // A folder the working copy still records where a file now stands is
    // brought to the head too: its removal is refused out of date otherwise.
    if (!isDir(rel) && !rb.folderDeletes.contains(rel)) continue;
    folders.push_back(rel);
    for (std::string& a : detail::parentPaths(rel)) above.push_back(std::move(a));
  }
  if (above.empty()) return folders;
  const auto status = statusMap(ctx, wc, internal::Unique(above));
  if (!status) return base::Fail(base::Errorf("status of the parents of deleted folders: %w", status.error()));
  auto inRepository = [&](const std::string& rel) {
    const std::vector<std::string> parents = detail::parentPaths(rel);
    return std::none_of(parents.begin(), parents.end(), [&](const std::string& a) {
      auto it = status->find(a);
      return it != status->end() && (it->second == "added" || it->second == "replaced");
    });
  };
  std::erase_if(folders, [&](const std::string& rel) { return !inRepository(rel); });
  return folders;
}

// ---- the refusal memory ----

void CommitRefusals::Note(const base::Error& refusal, const std::string& wc, const std::vector<std::string>& targets) {
  folders_ = detail::outdatedFolders(refusal.Message(), wc, targets);
  files_ = detail::outdatedFiles(refusal.Message(), wc, targets);
}

namespace {

// The targets refused named, in the targets' order; the refusal is spent.
std::vector<std::string> Take(std::set<std::string>& refused, const std::vector<std::string>& targets) {
  std::vector<std::string> named;
  for (const std::string& rel : targets) {
    if (refused.contains(rel)) named.push_back(rel);
  }
  refused.clear();
  return named;
}

}  // namespace

std::vector<std::string> CommitRefusals::TakeFolders(const std::vector<std::string>& targets) {
  return Take(folders_, targets);
}

std::vector<std::string> CommitRefusals::TakeFiles(const std::vector<std::string>& targets) {
  return Take(files_, targets);
}

// ---- the publication of one reconciled batch, phase by phase ----

struct PublicationAttempter::publishRun {
  const base::Context& ctx;
  const std::string& wc;
  const std::vector<pendingEntry>& batch;
  ReconciledBatch& rb;
  const std::string& shout;
  client::Client* cli;
  // The folders the update brought back for their deletion.
  std::vector<std::string> restored;
  // Set once the commit is prepared.
  std::string message;
  std::set<std::string> targetSet;
  std::vector<std::shared_ptr<detail::stageItem>> activityItems;

  // Every step that writes the working copy may meet a killed helper's lock.
  template <class Step>
  auto scheduled(std::string_view what, talk::Logger& log, Step step) {
    return svn::WithStaleLockCleanup(cli, ctx, wc, log, what, step);
  }
  std::shared_ptr<detail::stageItem> itemOf(const std::string& rel) const {
    for (const pendingEntry& pe : batch) {
      if (pe.item->Rel == rel) return pe.item;
    }
    return nullptr;
  }
};

base::Status PublicationAttempter::publish(const base::Context& ctx, const std::string& wc,
                                           const std::vector<pendingEntry>& batch, ReconciledBatch& rb,
                                           const std::string& shout) {
  publishRun run{.ctx = ctx, .wc = wc, .batch = batch, .rb = rb, .shout = shout, .cli = s_.Cli.get()};
  if (!run.cli) return base::Fail("svn client unavailable");
  TAVREL_TRY(scheduleReplacements(run));
  TAVREL_TRY(scheduleAdditions(run));
  TAVREL_TRY(markNeedsLock(run));
  TAVREL_TRY(restoreFoldersForDeletion(run));
  TAVREL_TRY(scheduleDeletions(run));
  TAVREL_TRY(forgetRestoredFolders(run));
  TAVREL_TRY(bringRefusedFoldersToHead(run));
  TAVREL_TRY(bringRefusedFilesToHead(run));
  TAVREL_TRY(scheduleRenames(run));
  TAVREL_TRY(lockTargetsFirst(run));
  prepareCommit(run);
  return commit(run);
}

base::Status PublicationAttempter::scheduleReplacements(publishRun& run) {
  if (run.rb.toReplace.empty()) return base::Ok();
  auto r = run.scheduled("svn delete --keep-local", s_.Logger,
                         [&] { return run.cli->DeleteKeepLocal(run.ctx, run.wc, run.rb.toReplace); });
  if (!r) return base::Fail(base::Errorf("svn delete of replaced entries failed: %w", r.error()));
  return base::Ok();
}

base::Status PublicationAttempter::scheduleAdditions(publishRun& run) {
  if (run.rb.toAdd.empty()) return base::Ok();
  auto r = run.scheduled("svn add", s_.Logger, [&] { return run.cli->Add(run.ctx, run.wc, run.rb.toAdd); });
  if (!r) return base::Fail(base::Errorf("svn add failed: %w\n%s", r.error(), ""));
  return base::Ok();
}

base::Status PublicationAttempter::markNeedsLock(publishRun& run) {
  if (!s_.Rules.NeedsLock) return base::Ok();
  const std::vector<std::string> files = detail::regularPaths(run.wc, run.rb.toAdd);
  if (files.empty()) return base::Ok();
  auto r = run.scheduled("svn propset", s_.Logger,
                         [&] { return run.cli->PropSet(run.ctx, run.wc, "svn:needs-lock", "*", files); });
  if (!r) return base::Fail(base::Errorf("svn propset needs-lock: %w\n%s", r.error(), ""));
  return base::Ok();
}

base::Status PublicationAttempter::restoreFoldersForDeletion(publishRun& run) {
  run.restored = TAVREL_TRY(foldersToRestore(run.ctx, run.wc, run.batch, run.rb));
  if (run.restored.empty()) return base::Ok();
  if (auto st = NoteRestoredForDeletion(run.wc, run.restored); !st) {
    return base::Fail(base::Errorf("note folders restored for their deletion: %w", st.error()));
  }
  auto r =
      run.scheduled("svn update", s_.Logger, [&] { return run.cli->UpdateDepthEmpty(run.ctx, run.wc, run.restored); });
  if (!r) return base::Fail(base::Errorf("svn update deleted directories: %w\n%s", r.error(), ""));
  auto [conflicts, ok] = client::UpdateConflicts(*r);
  if (ok && !conflicts.empty()) {
    return base::Fail(base::Sprintf("svn update deleted directories has conflicts: %s", Joined(conflicts, ", ")));
  }
  return base::Ok();
}

base::Status PublicationAttempter::scheduleDeletions(publishRun& run) {
  if (run.rb.deletesToSchedule.empty()) return base::Ok();
  // A deletion that was not scheduled must not be reported as published:
  // the attempt ends and the items stay queued.
  std::vector<std::string> removed = run.rb.deletesToSchedule;
  removed.insert(removed.end(), run.rb.deletesScheduled.begin(), run.rb.deletesScheduled.end());
  const std::vector<std::string> roots = detail::withoutDescendants(run.rb.deletesToSchedule, removed);
  auto r = run.scheduled("svn delete", s_.Logger, [&] { return run.cli->Delete(run.ctx, run.wc, roots); });
  if (!r) {
    s_.Logger.Warnf("svn delete failed: %v\n%s", r.error(), "");
    return base::Fail(base::Errorf("svn delete failed: %w", r.error()));
  }
  return base::Ok();
}

base::Status PublicationAttempter::forgetRestoredFolders(publishRun& run) {
  // The restored folders' deletions are scheduled: the working copy keeps
  // them from here on.
  if (run.restored.empty()) return base::Ok();
  return ForgetRestoredForDeletion(run.wc);
}

// A folder keeps the revision it came with while this copy commits what
// lies in it, and its deletion is then refused as out of date; nothing
// updates it while other removals wait (the poll defers), so the refusal
// would come back at every attempt. The folder the last refusal named is
// brought to the head by itself, its deletion staying scheduled and the
// disk untouched.
base::Status PublicationAttempter::bringRefusedFoldersToHead(publishRun& run) {
  const std::vector<std::string> named = refusals_.TakeFolders(run.rb.targets);
  if (named.empty()) return base::Ok();
  auto st = statusMap(run.ctx, run.wc, named);
  if (!st) return base::Fail(base::Errorf("status of out-of-date folders: %w", st.error()));
  std::vector<std::string> due;
  for (const std::string& rel : named) {
    if (st->count(rel) && st->at(rel) == "deleted") due.push_back(rel);
  }
  if (due.empty()) return base::Ok();
  s_.Logger.Infof("bringing %d out-of-date folders to the head before their deletion: %s", due.size(),
                  Joined(due, ", "));
  auto r = run.scheduled("svn update", s_.Logger, [&] { return run.cli->UpdateDepthEmpty(run.ctx, run.wc, due); });
  if (!r) return base::Fail(base::Errorf("svn update out-of-date folders: %w", r.error()));
  auto [conflicts, ok] = client::UpdateConflicts(*r);
  if (ok && !conflicts.empty()) {
    return base::Fail(base::Sprintf("svn update out-of-date folders has conflicts: %s", Joined(conflicts, ", ")));
  }
  return base::Ok();
}

// A file the other copy's commit changed is refused as out of date, and
// the update that would bring that change waits while removals are
// queued, so the refusal came back at every attempt. The file the last
// refusal named is brought to the head by itself: an edit merges as an
// update would, a clash keeps the local version beside the other's as the
// update's conflicts do, and a file removed here comes back with the
// other copy's edit, which is newer than the removal was.
base::Status PublicationAttempter::bringRefusedFilesToHead(publishRun& run) {
  const std::vector<std::string> named = refusals_.TakeFiles(run.rb.targets);
  if (named.empty()) return base::Ok();
  auto st = statusMap(run.ctx, run.wc, named);
  if (!st) return base::Fail(base::Errorf("status of out-of-date files: %w", st.error()));
  std::vector<std::string> edited, removed;
  for (const std::string& rel : named) {
    const std::string item = st->count(rel) ? st->at(rel) : "";
    if (item == "modified") edited.push_back(rel);
    if (item == "deleted") removed.push_back(rel);
  }
  if (!removed.empty()) {
    auto* reverter = client::Offering(run.cli, client::Operation::kRevert);
    if (!reverter) return base::Fail("bringing back a removed out-of-date file requires svn revert");
    s_.Logger.Warnf("the other copy changed %d files removed here; their newer version comes back: %s", removed.size(),
                    Joined(removed, ", "));
    auto r = run.scheduled("svn revert", s_.Logger, [&] { return reverter->Revert(run.ctx, run.wc, removed); });
    if (!r) return base::Fail(base::Errorf("svn revert out-of-date removals: %w", r.error()));
    edited.insert(edited.end(), removed.begin(), removed.end());
  }
  if (!edited.empty()) {
    s_.Logger.Infof("bringing %d out-of-date files to the head before their commit: %s", edited.size(),
                    Joined(edited, ", "));
    auto r = run.scheduled("svn update", s_.Logger, [&] { return run.cli->UpdateDepthEmpty(run.ctx, run.wc, edited); });
    if (!r) return base::Fail(base::Errorf("svn update out-of-date files: %w", r.error()));
    s_.ReconcileUpdateConflicts(run.ctx, run.wc, *r);
  }
  return base::Ok();
}

base::Status PublicationAttempter::scheduleRenames(publishRun& run) {
  client::Client* mover = client::Offering(run.cli, client::Operation::kMetadataMoves);
  for (const auto& item : run.rb.keptRenames) {
    if (svn::MetadataMovesEnabled(run.cli) && mover) {
      TAVREL_TRY(scheduleNativeMove(run, *mover, item));
    } else {
      TAVREL_TRY(schedulePlainRename(run, item));
    }
  }
  return base::Ok();
}

base::Status PublicationAttempter::scheduleNativeMove(publishRun& run, client::Client& mover,
                                                      const std::shared_ptr<detail::stageItem>& item) {
  if (s_.cachePath().empty()) return base::Fail("native rename requires durable commit cache");
  if (auto st = s_.staging().saveCacheChecked(); !st) {
    return base::Fail(base::Errorf("persist native rename intent: %w", st.error()));
  }
  for (const std::string& a : detail::parentPaths(item->Rel)) {
    auto r = run.scheduled("svn add", s_.Logger, [&] { return run.cli->Add(run.ctx, run.wc, {a}); });
    if (r) continue;
    auto st = statusMap(run.ctx, run.wc, {a});
    const std::string as = st && st->count(a) ? st->at(a) : "";
    // A folder that took the place of a file is versioned once its
    // replacement is scheduled: its addition was refused for that.
    if (!st || !(as == "normal" || as == "modified" || as == "added" || as == "replaced")) {
      return base::Fail(base::Errorf("native rename parent %s: %w", a, r.error()));
    }
  }
  // After a cleanup the helper completes its own half-recorded move.
  if (auto r = run.scheduled("native rename", s_.Logger,
                             [&] { return mover.RecordMove(run.ctx, run.wc, item->OldRel, item->Rel); });
      !r) {
    return base::Fail(r.error());
  }
  {
    auto lock = s_.staging().lock();
    item->MoveScheduled = true;
  }
  if (auto st = s_.staging().saveCacheChecked(); !st) {
    return base::Fail(base::Errorf("persist scheduled native move: %w", st.error()));
  }
  return base::Ok();
}

// A plain rename is a deletion and an addition; either failing leaves a
// half-scheduled pair that must not be committed as if it were whole.
base::Status PublicationAttempter::schedulePlainRename(publishRun& run,
                                                       const std::shared_ptr<detail::stageItem>& item) {
  if (auto r = run.scheduled("svn delete", s_.Logger, [&] { return run.cli->Delete(run.ctx, run.wc, {item->OldRel}); });
      !r) {
    s_.Logger.Warnf("svn delete (rename src) %s: %v\n%s", item->OldRel, r.error(), "");
    return base::Fail(base::Errorf("svn delete (rename src) %s: %w", item->OldRel, r.error()));
  }
  if (auto r = run.scheduled("svn add", s_.Logger, [&] { return run.cli->Add(run.ctx, run.wc, {item->Rel}); }); !r) {
    s_.Logger.Warnf("svn add (rename dst) %s: %v\n%s", item->Rel, r.error(), "");
    return base::Fail(base::Errorf("svn add (rename dst) %s: %w", item->Rel, r.error()));
  }
  if (s_.Rules.NeedsLock && !item->IsDir) {
    if (auto r = run.scheduled("svn propset", s_.Logger,
                               [&] { return run.cli->PropSet(run.ctx, run.wc, "svn:needs-lock", "*", {item->Rel}); });
        !r) {
      return base::Fail(base::Errorf("svn propset rename destination: %w\n%s", r.error(), ""));
    }
  }
  return base::Ok();
}

base::Status PublicationAttempter::lockTargetsFirst(publishRun& run) {
  if (!s_.Rules.LockFirst) return base::Ok();
  client::TextOutcome lk = run.cli->Lock(run.ctx, run.wc, run.rb.targets);
  if (lk.err) return base::Ok();
  if (client::IsNetworkError(lk.err.error())) {
    s_.connectivity().goOffline(base::Errorf("publication lock: %w", lk.err.error()));
    return base::Fail(base::Errorf("svn lock: %w", lk.err.error()));
  }
  errmap::Entry entry = errmap::Classify(lk.err.error());
  s_.Logger.Warnf("svn lock failed [%s]: %v\n%s", entry.Code.str(), lk.err.error(), lk.text);
  if (s_.ErrSink) s_.ErrSink->Emit(entry);
  return base::Ok();
}

void PublicationAttempter::prepareCommit(publishRun& run) {
  const std::string uuid = s_.UUID.empty() ? std::string("unknown") : s_.UUID;
  run.message = !run.shout.empty() ? std::string(shout::kMarker) + " " + std::string(shout::TrimComment(run.shout))
                                   : base::Sprintf("Auto-commit by Tavrel client %s: %d paths", uuid,
                                                   static_cast<int64_t>(run.rb.targets.size()));
  run.targetSet = std::set<std::string>(run.rb.targets.begin(), run.rb.targets.end());
  for (const pendingEntry& pe : run.batch) {
    if (run.targetSet.count(pe.item->Rel) && !pe.item->IsDir) run.activityItems.push_back(pe.item);
  }
}

void PublicationAttempter::recordActivity(const publishRun& run, std::string_view stage, int64_t revision,
                                          const std::string& detail) {
  std::vector<activity::Entry> entries;
  for (const auto& item : run.activityItems) {
    entries.push_back(s_.activityEntry(item->Rel, item->Op, stage, revision, detail));
  }
  s_.recordActivityEntries(std::move(entries), true);
}

// What a refused commit leaves: the targets it named for the next attempt
// to bring to the head, and a conflict an update left and nobody settled
// (the daemon was killed between the two), which refuses every commit of
// its file for good: it is settled the way the update's own pass would
// have, the server's version taking the file and the local ones kept
// aside, and the next attempt publishes the rest.
void PublicationAttempter::noteRefusal(const publishRun& run, const base::Error& refusal) {
  refusals_.Note(refusal, run.wc, run.rb.targets);
  if (client::CommitRefusedForStandingConflict(refusal)) s_.ReconcileStandingConflicts(run.ctx, run.wc);
}

base::Status PublicationAttempter::commit(publishRun& run) {
  // The durable road: the transaction journals the commit before the
  // helper sends it and settles every doubt from the repository log, so a
  // batch is never sent twice.
  auto* transaction = dynamic_cast<CommitTransaction*>(s_.recovery());
  auto* committer = client::Offering(run.cli, client::Operation::kCommitTransaction);
  if (transaction && committer) return commitDurable(run, *transaction, *committer);
  return commitDirect(run);
}

base::Status PublicationAttempter::commitDurable(publishRun& run, CommitTransaction& transaction,
                                                 client::Client& committer) {
  recordActivity(run, activity::kStagePublishing, 0, "");
  auto st = transaction.CommitDurable(run.ctx, run.wc, committer, run.message, run.rb.targets, run.shout, run.batch);
  if (st) return st;
  noteRefusal(run, st.error());
  if (client::IsNetworkError(st.error())) {
    recordActivity(run, activity::kStagePending, 0, "");
    s_.connectivity().goOffline(base::Errorf("publication commit: %w", st.error()));
  } else if (!base::As<detail::recoveryFailure>(st.error())) {
    // A held outcome is not a failure: its entries stay "publishing".
    errmap::Entry entry = errmap::Classify(st.error());
    recordActivity(run, activity::kStageFailed, 0, base::FormatRFC3339(s_.now()) + ":" + entry.Code.str());
  }
  return st;
}

// The commit without a journal; its revision comes from its own receipt.
base::Status PublicationAttempter::commitDirect(publishRun& run) {
  // What the scanner knows of the targets now; a confirmed commit hands it
  // back so that the scanner's baseline holds what was published.
  std::optional<watcher::PublicationSnapshot> observation;
  if (s_.scanner()) {
    auto captured = s_.scanner()->CapturePublication(run.rb.targets);
    if (!captured) return base::Fail(captured.error());
    observation = std::move(*captured);
  }
  // The scanner writes its acknowledgement's manifest while the commit
  // runs; a commit that is not confirmed drops the draft with this scope.
  const std::unique_ptr<watcher::AcknowledgementDraft> draft =
      observation ? s_.scanner()->DraftAcknowledgement(acknowledgedOf(run, *observation)) : nullptr;
  recordActivity(run, activity::kStagePublishing, 0, "");

  auto [progress, progressDone] = startPublishProgress(run.batch, run.targetSet);
  const base::Context cctx = client::WithCommitProgress(run.ctx, progress);
  // A client that reports the exact revision is asked for it; otherwise
  // the revision is the one the commit's output names.
  const bool revisionCommitter = run.cli->Offers(client::Operation::kCommitWithRevision);
  client::CommitOutcome o = run.cli->Commit(cctx, {.Root = run.wc,
                                                   .Paths = run.rb.targets,
                                                   .Message = run.message,
                                                   .KeepLocks = s_.Rules.NeedsLock,
                                                   .ExactRevision = revisionCommitter,
                                                   .URL = s_.RepoURL});
  const std::string& output = o.Output;
  int64_t revision = o.Revision;
  if (!revisionCommitter && o.Err) revision = detail::committedRevision(output);
  const base::Status& err = o.Err;
  progressDone();
  if (!err) {
    noteRefusal(run, err.error());
    errmap::Entry entry = errmap::Classify(err.error());
    if (client::IsNetworkError(err.error())) {
      recordActivity(run, activity::kStagePending, 0, "");
      s_.connectivity().goOffline(base::Errorf("publication commit: %w", err.error()));
    } else {
      const WallTime now = s_.now();
      if (s_.ErrSink) s_.ErrSink->EmitAt(now, entry);
      recordActivity(run, activity::kStageFailed, 0, base::FormatRFC3339(now) + ":" + entry.Code.str());
    }
    return base::Fail(base::Errorf("svn commit: %w\n%s", err.error(), output));
  }
  if (revisionCommitter && revision == 0) {
    // Nothing was committed.
    recordActivity(run, activity::kStagePending, 0, "");
    s_.reconcileCleanPending(run.ctx, run.wc);
    return base::Ok();
  }
  completeCommit(run, std::move(observation), revision, output, draft.get());
  return base::Ok();
}

// Completion of a confirmed commit.
watcher::PublicationSnapshot PublicationAttempter::acknowledgedOf(const publishRun& run,
                                                                  watcher::PublicationSnapshot observation) {
  std::set<std::string> sources;
  for (const auto& r : run.rb.keptRenames) {
    if (!r->OldRel.empty()) sources.insert(r->OldRel);
  }
  return WithRenameSourcesGone(std::move(observation), sources);
}

void PublicationAttempter::completeCommit(publishRun& run, std::optional<watcher::PublicationSnapshot> observation,
                                          int64_t revision, const std::string& output,
                                          watcher::AcknowledgementDraft* draft) {
  s_.connectivity().goOnline();
  lastCommit = s_.now();
  s_.commitBatches_.fetch_add(1);
  if (observation && s_.scanner()) {
    const watcher::PublicationSnapshot acknowledged = acknowledgedOf(run, std::move(*observation));
    // The commit stands either way; unacknowledged, the scanner reports the
    // published changes once more and the intake finds them clean.
    if (auto st = s_.scanner()->AcknowledgePublication(&acknowledged, draft); !st) {
      s_.Logger.Warnf("acknowledge publication: %v", st.error());
    }
  }
  if (revision > 0) {
    if (!run.shout.empty()) s_.staging().markShoutUsed(revision);
    base::IgnoreError(s_.writeStateString(StateDir(run.wc) / "head.rev", base::Sprintf("%d\n", revision)),
                      "the head marker is rewritten by the next poll");
    recordLastCommit(run.ctx, run.wc, revision, output);
    if (commit::Observer* obs = s_.observer()) {
      obs->OnHeadRevision(revision);
      obs->OnLastSync(s_.now());
      base::json::Value payload = base::json::Value::object();
      payload["revision"] = revision;
      payload["paths"] = static_cast<int64_t>(run.rb.targets.size());
      obs->Emit("commit.completed", payload);
    }
    recordActivity(run, activity::kStagePublished, revision, "");
    memoryguard::ReleaseFreeHeap();  // as after a durable commit
  } else {
    s_.Logger.Warnf("commit receipt names no revision; head revision left as it was");
    recordActivity(run, activity::kStagePending, 0, "");
  }
  retirePublished(run);
}

// The committed items leave the queue, their receipts are retired and the
// observer hears which paths were published and removed.
void PublicationAttempter::retirePublished(publishRun& run) {
  const ReconciledBatch& rb = run.rb;
  std::set<std::string> committed(rb.finalAdds.begin(), rb.finalAdds.end());
  committed.insert(rb.deletesToSchedule.begin(), rb.deletesToSchedule.end());
  committed.insert(rb.deletesScheduled.begin(), rb.deletesScheduled.end());
  for (const auto& r : rb.keptRenames) committed.insert(r->Rel);
  for (const pendingEntry& pe : run.batch) {
    if (pe.item->Op == OpType::Modified && run.targetSet.count(pe.item->Rel)) committed.insert(pe.item->Rel);
  }
  std::vector<std::string> published, removed;
  {
    auto lock = s_.staging().lock();
    for (const pendingEntry& pe : run.batch) {
      if (!committed.count(pe.item->Rel)) continue;
      auto it = s_.staging().itemsLocked().find(pe.item->Rel);
      if (it != s_.staging().itemsLocked().end() && it->second == pe.item && it->second->ver == pe.ver)
        s_.staging().itemsLocked().erase(it);
    }
    for (const pendingEntry& pe : run.batch) {
      if (pe.item->Op == OpType::Modified) published.push_back(pe.item->Abs);
    }
  }
  // Without this the stored queue still holds the published items, and a
  // restart would stage them again.
  s_.staging().saveCache();
  for (const auto* list : {&rb.deletesToSchedule, &rb.deletesScheduled}) {
    for (const std::string& rel : *list) {
      if (auto item = run.itemOf(rel); item && !item->IsDir) removed.push_back(item->Abs);
    }
  }
  for (const auto& r : rb.keptRenames) {
    if (!r->IsDir && !r->OldRel.empty()) removed.push_back(internal::JoinRoot(run.wc, r->OldRel));
  }
  {
    // A verified receipt proves a delivery that the published or removed
    // path no longer holds; kept, such receipts would fill the folder up to
    // its limit and then hold every publication of the anchor.
    std::vector<std::string> retired(committed.begin(), committed.end());
    for (const auto& r : rb.keptRenames) {
      if (!r->OldRel.empty()) retired.push_back(r->OldRel);
    }
    if (auto st = RetireAnchorIntegrity(run.wc, retired); !st) {
      s_.Logger.Warnf("retire download-integrity receipts: %v", st.error());
    }
  }
  if (commit::Observer* obs = s_.observer()) {
    obs->OnPathsPublished(published);
    obs->OnBatchPublished();
    obs->OnPathsRemoved(removed);
  }
}

}  // namespace tavrel::commit
