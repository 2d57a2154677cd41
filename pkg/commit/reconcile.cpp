// reconcile.cpp: what the attempt does with each batch item, decided from the working-copy status.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/commit/attempt_internal.hpp"
#include "pkg/commit/portable_gate_check.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using detail::pendingEntry;
using detail::stageItem;

namespace {

std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// A status of a path Subversion holds (the listing leaves out the others).
bool Versioned(const std::string& status) {
  return !status.empty() && status != "unversioned" && status != "ignored" && status != "external";
}

// Whether something other than a folder stands on disk in the place of one
// of rel's folders: nothing can be at rel then, and no move can be recorded
// from it.
bool UnderNonFolder(const std::string& wc, const std::string& rel) {
  for (const std::string& a : detail::parentPaths(rel)) {
    struct stat st;
    if (::lstat(internal::JoinRoot(wc, a).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

bool AbsentOnDisk(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

void PublicationAttempter::setOpLocked(const std::shared_ptr<stageItem>& item, OpType op) {
  auto lock = s_.staging().lock();
  item->Op = op;
}

void PublicationAttempter::dropFromQueue(const std::string& rel, const std::vector<pendingEntry>& batch, bool forget) {
  s_.staging().removePendingIfUnchanged(rel, batch);
  if (forget) dropped_.push_back(rel);
}

void PublicationAttempter::forgetDropped() {
  if (dropped_.empty()) return;
  std::vector<std::string> rels;
  rels.swap(dropped_);
  s_.forgetActivities(rels);
}

base::Result<std::map<std::string, std::string>> PublicationAttempter::statusMap(const base::Context& ctx,
                                                                                 const std::string& wc,
                                                                                 const std::vector<std::string>& rels) {
  if (rels.empty()) return std::map<std::string, std::string>();
  // The intake asked the same of the same paths a moment ago: what cannot
  // have changed since is not asked again.
  std::vector<std::string> ask;
  std::map<std::string, std::string> out = s_.reusableStatus(wc, rels, ask);
  // A path the helper cannot take names nothing under version control here
  // (the name gate let no such name in): it has no status, and asking
  // would fail the whole call, and every attempt after it, for its sake.
  std::erase_if(ask, [](const std::string& rel) { return !client::IsHelperDataPath(rel); });
  if (ask.empty()) return out;
  auto entries = svn::Status(s_.Cli.get(), ctx, wc, ask);
  if (!entries) {
    s_.Logger.Warnf("svn status failed: %v", entries.error());
    return base::Fail(base::Errorf("svn status pending paths: %w", entries.error()));
  }
  for (const svn::StatusEntry& e : *entries) {
    if (e.Item == "none") continue;
    std::string p = e.Path;
    std::replace(p.begin(), p.end(), '\\', '/');
    out[p] = e.Item;
  }
  return out;
}

std::string PublicationAttempter::absenceExplainedByPlatform(const base::Context& ctx, const std::string& wc,
                                                             const std::string& rel, const std::string& status) {
  if (status != "missing") return "";
  const fs::path joined = internal::JoinRoot(wc, rel);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(joined, ec))) return "";
  const std::string name = joined.filename().string();
  const std::string parent = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  for (fs::directory_iterator it(joined.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry == name || base::ToUpper(entry) != base::ToUpper(name)) continue;
    const std::string sibling = parent.empty() ? entry : parent + "/" + entry;
    auto st = statusMap(ctx, wc, {sibling});
    if (!st) return "";
    const std::string s = Get(*st, sibling);
    if (!s.empty() && s != "unversioned") {
      return base::Sprintf(
          "ścieżka jest nieobecna, bo %q zajmuje jej miejsce i różni się wyłącznie wielkością liter; repozytorium "
          "zawiera obie, a ten system plików ich nie rozróżnia",
          sibling);
    }
  }
  return "";
}

base::Result<client::MissingSources> PublicationAttempter::inspectMissingSources(
    const base::Context& ctx, const std::string& wc, const std::vector<std::shared_ptr<stageItem>>& renames,
    const std::map<std::string, std::string>& status) {
  // A file whose addition was scheduled but never committed (a publication
  // cut off between the two) and that was renamed since is missing without
  // history: no move can be recorded from it, and while it stays scheduled
  // every attempt would be refused. Its addition is withdrawn and the new
  // path published as new. A source Subversion holds as a folder (a file
  // took its place and was renamed) cannot start a file's move either.
  if (!svn::MetadataMovesEnabled(s_.Cli.get())) return client::MissingSources{};
  // An attempt stopped after it scheduled such a folder's removal leaves it
  // "deleted".
  std::vector<std::string> missing;
  for (const auto& item : renames) {
    const std::string oldS = Get(status, item->OldRel);
    if (item->RenameVerified && !item->MoveScheduled && (oldS == "missing" || oldS == "deleted")) {
      missing.push_back(item->OldRel);
    }
  }
  auto* inspector = client::Offering(s_.Cli.get(), client::Operation::kInspectMissingSources);
  if (missing.empty() || !inspector) return client::MissingSources{};
  auto done = inspector->InspectMissingSources(ctx, wc, internal::Unique(missing));
  if (!done) return base::Fail(base::Errorf("native rename source never committed: %w", done.error()));
  return std::move(*done);
}

// ---- the reconciliation of one batch, step by step ----

struct PublicationAttempter::reconcileRun {
  const base::Context& ctx;
  const std::string& wc;
  const std::vector<pendingEntry>& batch;
  ReconciledBatch rb;
  std::vector<std::string> adds, mods, dels;
  std::vector<std::shared_ptr<stageItem>> renames;
  // The working copy's status of every path of the batch, and those of
  // them that are normal and unchanged since the scanner saw them.
  std::map<std::string, std::string> status;
  std::set<std::string> clean;
  // Renames the working copy can take as they are.
  std::vector<std::shared_ptr<stageItem>> valid;
  // Items found published already, for the activity journal.
  std::vector<std::pair<std::string, OpType>> reconciled;
  // Additions the working copy has scheduled already.
  std::vector<std::string> scheduled;
  // Additions in the place of a versioned node, added before the rest: an
  // addition below one needs it added first.
  std::vector<std::string> replacing;

  std::string statusOf(const std::string& p) const { return Get(status, p); }
  bool isClean(const std::string& p) const { return statusOf(p) == "normal" && clean.count(p) > 0; }
};

base::Result<ReconciledBatch> PublicationAttempter::reconcile(const base::Context& ctx, const std::string& wc,
                                                              const std::vector<pendingEntry>& batch) {
  reconcileRun run{.ctx = ctx, .wc = wc, .batch = batch};
  TAVREL_TRY(readBatchStatus(run));
  TAVREL_TRY(reconcileRenames(run));
  unknownModificationsAreAdditions(run);
  reconcileAdditions(run);
  reconcileModifications(run);
  // The portable-name gate: nothing that Windows cannot hold reaches the
  // server as an addition, neither the path itself nor an unversioned
  // folder that its addition would bring along.
  GateCheck gate(wc);
  TAVREL_TRY(gateAdditions(ctx, wc, batch, run.status, gate, run.rb));
  reconcileDeletions(run);
  keepPortableRenames(run, gate);
  chooseTargets(run);
  return std::move(run.rb);
}

base::Status PublicationAttempter::readBatchStatus(reconcileRun& run) {
  for (const pendingEntry& pe : run.batch) {
    switch (pe.item->Op) {
      case OpType::Added: run.adds.push_back(pe.item->Rel); break;
      case OpType::Modified: run.mods.push_back(pe.item->Rel); break;
      case OpType::Deleted: run.dels.push_back(pe.item->Rel); break;
      case OpType::Renamed: run.renames.push_back(pe.item); break;
      default: break;
    }
  }
  std::vector<std::string> paths = run.adds;
  paths.insert(paths.end(), run.dels.begin(), run.dels.end());
  paths.insert(paths.end(), run.mods.begin(), run.mods.end());
  for (const auto& r : run.renames) {
    paths.push_back(r->OldRel);
    paths.push_back(r->Rel);
  }
  paths = internal::Unique(paths);
  run.status = TAVREL_TRY(statusMap(run.ctx, run.wc, paths));
  std::vector<std::string> normal;
  for (const std::string& p : paths) {
    if (run.statusOf(p) == "normal") normal.push_back(p);
  }
  run.clean = s_.cleanObservedPaths(run.ctx, run.wc, normal);
  return base::Ok();
}

base::Status PublicationAttempter::reconcileRenames(reconcileRun& run) {
  client::Client* mover = client::Offering(s_.Cli.get(), client::Operation::kMetadataMoves);
  const client::MissingSources sources = TAVREL_TRY(inspectMissingSources(run.ctx, run.wc, run.renames, run.status));
  for (const auto& item : run.renames) TAVREL_TRY(reconcileRename(run, item, mover, sources));
  return base::Ok();
}

// The rename is dropped: what is left to publish is its destination alone,
// as op. (A withdrawn source never had its move scheduled.)
void PublicationAttempter::unpairRename(const std::shared_ptr<stageItem>& item, OpType op) {
  auto lock = s_.staging().lock();
  item->Op = op;
  item->OldRel.clear();
  item->RenameVerified = false;
  item->MoveScheduled = false;
}

base::Status PublicationAttempter::reconcileRename(reconcileRun& run, const std::shared_ptr<stageItem>& item,
                                                   client::Client* mover, const client::MissingSources& sources) {
  const std::string oldS = run.statusOf(item->OldRel);
  const std::string newS = run.statusOf(item->Rel);
  if (!svn::MetadataMovesEnabled(s_.Cli.get())) {
    if (oldS == "normal" || oldS == "deleted" || oldS == "missing" || oldS == "modified") {
      run.valid.push_back(item);
    } else {
      s_.Logger.Debugf("rename source %s is not versioned; treating %s as added", item->OldRel, item->Rel);
      run.adds.push_back(item->Rel);
    }
    return base::Ok();
  }
  if (!item->RenameVerified) {
    return base::Fail(
        base::Sprintf("native rename %s -> %s lacks identity evidence; legacy cached intent requires review",
                      item->OldRel, item->Rel));
  }
  if (!Versioned(oldS)) {
    // Nothing can be moved from a source Subversion does not hold: what
    // is left to publish is the destination itself. A pair the cache
    // kept across a kill can name such a source; it never holds the
    // working copy.
    const bool inHead = newS == "normal" || newS == "modified";
    if (inHead && mover) {
      auto done = mover->VerifyCommittedMove(run.ctx, run.wc, item->OldRel, item->Rel);
      if (!done) return base::Fail(base::Errorf("native rename commit recovery: %w", done.error()));
      if (*done) {
        s_.Logger.Infof("native-move recovered committed pair: %s -> %s", item->OldRel, item->Rel);
        if (s_.observer()) s_.observer()->OnPathsRemoved({internal::JoinRoot(run.wc, item->OldRel)});
      } else {
        s_.Logger.Infof("rename source %s is not versioned and %s is committed; publishing its content only",
                        item->OldRel, item->Rel);
      }
    } else {
      s_.Logger.Debugf("rename source %s is not versioned; treating %s as added", item->OldRel, item->Rel);
    }
    unpairRename(item, inHead ? OpType::Modified : OpType::Added);
    (inHead ? run.mods : run.adds).push_back(item->Rel);
    return base::Ok();
  }
  if (sources.withdrawn.contains(item->OldRel)) {
    s_.Logger.Infof("rename source %s was never committed; publishing %s as new", item->OldRel, item->Rel);
    unpairRename(item, OpType::Added);
    run.adds.push_back(item->Rel);
    return base::Ok();
  }
  if (sources.folders.contains(item->OldRel)) {
    // The folder goes, with what was below it, and the file that took its
    // place is published as new under its name now, in the same revision.
    s_.Logger.Infof("rename source %s is a folder in the working copy; publishing its removal and %s as new",
                    item->OldRel, item->Rel);
    run.dels.push_back(item->OldRel);
    run.rb.folderDeletes.insert(item->OldRel);
    unpairRename(item, OpType::Added);
    run.adds.push_back(item->Rel);
    return base::Ok();
  }
  if (UnderNonFolder(run.wc, item->OldRel)) {
    // The replacement of that folder by the file removes the source with
    // it: the destination is published as new.
    s_.Logger.Infof("rename source %s lies in a folder a file took the place of; publishing %s as new", item->OldRel,
                    item->Rel);
    unpairRename(item, OpType::Added);
    run.adds.push_back(item->Rel);
    return base::Ok();
  }
  if (oldS == "missing" || oldS == "deleted") {
    if (detail::existingPaths(run.wc, {item->Rel}).empty()) {
      return base::Fail(base::Sprintf("native rename destination %s disappeared; publication held", item->Rel));
    }
    run.valid.push_back(item);
    return base::Ok();
  }
  return base::Fail(base::Sprintf("native rename %s -> %s has unsupported source status %q; publication held",
                                  item->OldRel, item->Rel, oldS));
}

// Modifications that Subversion does not know are additions; so is a file
// that took the place of a folder (or whose node an interrupted attempt
// already scheduled for removal to put the file there).
void PublicationAttempter::unknownModificationsAreAdditions(reconcileRun& run) {
  std::vector<std::string> modsKept;
  for (const std::string& p : run.mods) {
    const std::string ps = run.statusOf(p);
    if (ps != "unversioned" && ps != "obstructed" && ps != "deleted") {
      modsKept.push_back(p);
      continue;
    }
    if (ps == "unversioned") {
      s_.Logger.Infof("publish %s as new: queued as modified, unknown to SVN", p);
    } else {
      s_.Logger.Infof("publish %s as new: it took the place of an entry of another kind", p);
    }
    for (const pendingEntry& pe : run.batch) {
      if (pe.item->Rel == p && pe.item->Op == OpType::Modified) setOpLocked(pe.item, OpType::Added);
    }
    run.adds.push_back(p);
  }
  run.mods = modsKept;
}

void PublicationAttempter::reconcileAdditions(reconcileRun& run) {
  for (const std::string& p : run.adds) reconcileAddition(run, p);
  ReconciledBatch& rb = run.rb;
  run.replacing.insert(run.replacing.end(), rb.toAdd.begin(), rb.toAdd.end());
  rb.toAdd = internal::Unique(run.replacing);
  rb.toReplace = internal::Unique(rb.toReplace);
  std::vector<std::string> finals = rb.toAdd;
  finals.insert(finals.end(), run.scheduled.begin(), run.scheduled.end());
  rb.finalAdds = internal::Unique(finals);
}

void PublicationAttempter::reconcileAddition(reconcileRun& run, const std::string& p) {
  const std::vector<pendingEntry>& batch = run.batch;
  const bool anchored = s_.Anchor;
  const std::string abs = internal::JoinRoot(run.wc, p);
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      s_.Logger.Debugf("cancel add %s (removed before publish)", p);
      dropFromQueue(p, batch, true);
    } else {
      s_.Logger.Warnf("skip add %s (stat: %v)", p, base::ErrnoError("stat", abs, errno));
    }
    return;
  }
  // The user's own file, a whole placeholder with the local identity as a
  // published file stays through a rename, is added like any other.
  if (anchored && s_.serversPlaceholder(abs)) {
    s_.Logger.Debugf("skip add %s (placeholder not on this disk)", p);
    dropFromQueue(p, batch, true);
    return;
  }
  if (!anchored && winlayer::ReadPlaceholderState(abs) == winlayer::PlaceholderState::kNotOnDisk) {
    markForeignPlaceholder(p, batch);
    return;
  }
  clearForeignPlaceholder(p, batch);
  const std::string ps = run.statusOf(p);
  if (ps.empty() && detail::hasUnversionedAncestor(p, run.status) && anchored && placeholderAncestor(run.wc, p)) {
    s_.Logger.Warnf("defer add %s (inside a folder not yet on this disk)", p);
  } else if (ps == "unversioned" || ps.empty()) {
    // An empty status for a path on disk is an item below an unversioned
    // folder that the listing did not descend into (the client's add
    // brings the folder along).
    run.rb.toAdd.push_back(p);
  } else if (ps == "obstructed" || ps == "deleted") {
    // Subversion holds a node of the other kind here, or its removal is
    // already scheduled: the entry on disk replaces it.
    if (ps == "obstructed") run.rb.toReplace.push_back(p);
    run.replacing.push_back(p);
    s_.Logger.Debugf("replace %s (status=%s)", p, ps);
  } else if (ps == "added" || ps == "replaced") {
    run.scheduled.push_back(p);
    s_.Logger.Debugf("skip svn add %s (already staged)", p);
  } else if (ps == "modified") {
    run.mods.push_back(p);
    for (const pendingEntry& pe : batch) {
      if (pe.item->Rel == p) setOpLocked(pe.item, OpType::Modified);
    }
  } else if (ps == "normal" && run.clean.count(p)) {
    s_.Logger.Debugf("skip add %s (status=%s)", p, ps);
    s_.alreadyAccepted_.fetch_add(1);
    dropFromQueue(p, batch, false);
    run.reconciled.emplace_back(p, OpType::Added);
  } else {
    s_.Logger.Debugf("defer add %s (status=%s)", p, ps);
  }
}

void PublicationAttempter::reconcileModifications(reconcileRun& run) {
  for (const std::string& p : run.mods) {
    if (run.isClean(p)) {
      s_.Logger.Debugf("skip modify %s (status=%s)", p, run.statusOf(p));
      dropFromQueue(p, run.batch, false);
      run.reconciled.emplace_back(p, OpType::Modified);
    } else {
      run.rb.finalMods.push_back(p);
    }
  }
  std::vector<activity::Entry> entries;
  s_.appendReconciled(entries, run.reconciled);
  s_.recordActivityEntries(std::move(entries), true);
}

// A removal is published only for a path that is really gone from disk and
// that Subversion sees missing: deleting a present file would remove the
// user's file locally and on the server.
void PublicationAttempter::reconcileDeletions(reconcileRun& run) {
  ReconciledBatch& rb = run.rb;
  auto belowReplaced = [&](const std::string& p) {
    return std::any_of(rb.toReplace.begin(), rb.toReplace.end(),
                       [&](const std::string& r) { return internal::Below(p, r); });
  };
  for (const std::string& p : run.dels) {
    const std::string ps = run.statusOf(p);
    // The removal of the replaced node takes what was below it along.
    if (ps == "deleted" || (ps == "missing" && belowReplaced(p))) {
      rb.deletesScheduled.push_back(p);
      s_.Logger.Debugf("skip svn delete %s (already staged)", p);
      continue;
    }
    if (ps == "missing" || ps == "modified" || ps == "normal") {
      if (std::string why = absenceExplainedByPlatform(run.ctx, run.wc, p, ps); !why.empty()) {
        s_.Logger.Warnf("nie publikuję usunięcia %s: %s", p, why);
        continue;
      }
      if (!AbsentOnDisk(internal::JoinRoot(run.wc, p))) {
        s_.Logger.Debugf("skip delete %s (present on disk, status=%s)", p, ps);
        dropFromQueue(p, run.batch, true);
        continue;
      }
      if (ps != "missing") {
        s_.Logger.Debugf("defer delete %s (status=%s)", p, ps);
        continue;
      }
      rb.deletesToSchedule.push_back(p);
      continue;
    }
    s_.Logger.Debugf("skip delete %s (status=%s)", p, ps);
    dropFromQueue(p, run.batch, true);
  }
}

void PublicationAttempter::keepPortableRenames(reconcileRun& run, GateCheck& gate) {
  std::vector<std::shared_ptr<stageItem>> portable;
  for (const auto& r : run.valid) {
    if (auto problem = gate.problem(r->Rel)) {
      s_.Logger.Warnf("bramka nazw: nie publikuję %s: %s", r->Rel, problem->String());
      continue;  // stays staged: the user can rename it
    }
    portable.push_back(r);
  }
  run.valid = std::move(portable);
}

// The kept renames and the commit targets.
void PublicationAttempter::chooseTargets(reconcileRun& run) {
  ReconciledBatch& rb = run.rb;
  std::vector<std::string> validRels;
  for (const auto& r : run.valid) validRels.push_back(r->Rel);
  const std::set<std::string> existing = [&] {
    auto e = detail::existingPaths(run.wc, validRels);
    return std::set<std::string>(e.begin(), e.end());
  }();
  std::vector<std::string> renameParents;
  for (const auto& r : run.valid) {
    if (!existing.count(r->Rel)) continue;
    rb.keptRenames.push_back(r);
    for (std::string& a : detail::parentPaths(r->Rel)) renameParents.push_back(std::move(a));
  }
  renameParents = internal::Unique(renameParents);
  auto [pubAdds, addParents] = detail::publishableAddsAndParents(run.wc, rb.finalAdds);
  std::vector<std::string> t = pubAdds;
  for (std::string& p : detail::publishable(run.wc, rb.finalMods)) t.push_back(std::move(p));
  {
    std::vector<std::string> removed = rb.deletesToSchedule;
    removed.insert(removed.end(), rb.deletesScheduled.begin(), rb.deletesScheduled.end());
    for (std::string& p : detail::withoutDescendants(removed, removed)) t.push_back(std::move(p));
  }
  for (const auto& r : rb.keptRenames) {
    t.push_back(r->OldRel);
    t.push_back(r->Rel);
  }
  t.insert(t.end(), addParents.begin(), addParents.end());
  t.insert(t.end(), renameParents.begin(), renameParents.end());
  rb.targets = internal::Unique(t);
}

bool PublicationAttempter::placeholderAncestor(const std::string& wc, const std::string& rel) {
  for (const std::string& a : detail::parentPaths(rel)) {
    if (a == "." || a == "/") break;
    if (winlayer::ReadPlaceholderState(internal::JoinRoot(wc, a)) != winlayer::PlaceholderState::kNone) return true;
  }
  return false;
}

base::Status PublicationAttempter::gateAdditions(const base::Context& ctx, const std::string& wc,
                                                 const std::vector<pendingEntry>& batch,
                                                 const std::map<std::string, std::string>& status, GateCheck& gate,
                                                 ReconciledBatch& rb) {
  std::map<std::string, std::string> known = status;
  std::set<std::string> refused;
  for (const std::string& p : rb.finalAdds) {
    std::optional<portablepath::Problem> problem = gate.problem(p);
    std::string culprit = p;
    if (!problem) {
      // An ancestor folder that is not yet versioned is added with the
      // path; a versioned one is on the server already.
      for (const std::string& a : detail::parentPaths(p)) {
        auto ap = gate.problem(a);
        if (!ap) continue;
        if (!known.count(a)) {
          auto st = statusMap(ctx, wc, {a});
          if (!st) return base::Fail(st.error());
          known[a] = Get(*st, a);
        }
        const std::string as = Get(known, a);
        if (as.empty() || as == "unversioned" || as == "added") {
          problem = ap;
          culprit = a;
          break;
        }
      }
    }
    if (!problem) continue;
    s_.Logger.Warnf("bramka nazw: nie publikuję %s (%s): %s", p, culprit, problem->String());
    refused.insert(p);
    dropFromQueue(p, batch, true);
  }
  if (refused.empty()) return base::Ok();
  auto keep = [&](std::vector<std::string>& v) {
    std::erase_if(v, [&](const std::string& p) { return refused.count(p) > 0; });
  };
  keep(rb.toAdd);
  keep(rb.toReplace);
  keep(rb.finalAdds);
  return base::Ok();
}

}  // namespace tavrel::commit
