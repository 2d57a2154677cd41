// repair.cpp: settling staged changes and journal entries that no longer stand for a local change.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"

namespace tavrel::commit {

namespace {

using internal::FileLook;
using internal::CleanProps;
using internal::LookAt;
using internal::Slashes;

// Two passes ask Subversion about paths whose pending state may be out of date and settle those it
// shows to hold no local change. The first walks the staging queue and drops items whose file
// turns out clean; the second walks the journal and marks pending entries reconciled when no
// queued item stands behind them. Neither holds the staging lock while Subversion is asked, so the
// first must prove afterwards that file and item are both unchanged before it erases anything. The
// comparison of device, inode, size and modification time is the file's half of that proof.
bool SameFile(const FileLook& a, const FileLook& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Holds what was known before Subversion was asked. The shared pointer keeps the item alive and
// gives its identity, while the version shows whether the same item has since taken in a newer
// event.
struct candidate {
  std::shared_ptr<detail::stageItem> item;
  uint64_t version = 0;
  FileLook info;
};

}  // namespace

void Service::reconcileCleanPending(const base::Context& ctx, const std::string& wc) {
  if (wc.empty() || intentPending(wc)) return;
  std::map<std::string, candidate> candidates;
  {
    auto lock = staging().lock();
    for (const auto& [rel, item] : staging().itemsLocked()) {
      // A clean status of one regular file proves nothing about a rename's old path or a folder's
      // content, so these items stay queued.
      if (item->IsDir || !item->OldRel.empty() || item->MoveScheduled) continue;
      if (item->Op != OpType::Added && item->Op != OpType::Modified) continue;
      auto look = LookAt(internal::JoinRoot(wc, item->Rel));
      if (!look || !S_ISREG(look->mode)) continue;
      candidates.emplace(Slashes(item->Rel), candidate{item, item->ver, *look});
    }
  }
  if (candidates.empty()) return;
  std::vector<std::string> paths;
  for (const auto& [rel, c] : candidates) paths.push_back(rel);
  auto entries = svn::Status(Cli.get(), ctx, wc, paths);
  if (!entries) return;
  bool removed = false;
  std::vector<std::pair<std::string, OpType>> reconciled;
  for (const svn::StatusEntry& e : *entries) {
    auto it = candidates.find(Slashes(e.Path));
    if (it == candidates.end() || e.Item != "normal" || !CleanProps(e.Props)) continue;
    const candidate& c = it->second;
    auto again = LookAt(internal::JoinRoot(wc, c.item->Rel));
    // The answer describes the file as it was when asked. A file that grew from 4 to 22 bytes
    // meanwhile differs in size from the first look and stays staged.
    if (!again || !S_ISREG(again->mode) || !SameFile(*again, c.info)) continue;
    bool dropped = false;
    OpType op = OpType::Modified;
    {
      auto lock = staging().lock();
      auto at = staging().itemsLocked().find(c.item->Rel);
      // A replaced item fails the pointer test and an updated one the version test, so neither is
      // erased on the strength of the older answer.
      if (at != staging().itemsLocked().end() && at->second == c.item && at->second->ver == c.version) {
        op = c.item->Op;
        staging().itemsLocked().erase(at);
        dropped = true;
      }
    }
    if (!dropped) continue;
    removed = true;
    reconciled.emplace_back(c.item->Rel, op);
  }
  std::vector<activity::Entry> news;
  appendReconciled(news, reconciled);
  recordActivityEntries(std::move(news), true);
  if (removed) staging().saveCache();
}

void Service::repairOrphanPendingActivity(const base::Context& ctx, const std::string& wc) {
  auto* lister = dynamic_cast<activity::Lister*>(Activity.get());
  if (!lister || wc.empty()) return;
  std::set<std::string> staged;
  {
    auto lock = staging().lock();
    for (const auto& [rel, item] : staging().itemsLocked()) staged.insert(Slashes(item->Rel));
  }
  const std::string repo = boundRepo();
  std::map<std::string, activity::Entry> candidates;
  for (const activity::Entry& e : lister->List()) {
    if (e.RepoID != repo || e.Stage != activity::kStagePending) continue;
    // A path that is still staged keeps its pending entry, since the queue will settle it.
    if (staged.count(e.Path) || !SafeIntentPath(e.Path)) continue;
    candidates.emplace(e.Path, e);
  }
  if (candidates.empty()) return;
  std::vector<std::string> paths;
  for (const auto& [p, e] : candidates) paths.push_back(p);
  auto entries = svn::Status(Cli.get(), ctx, wc, paths);
  if (!entries) return;
  std::map<std::string, svn::StatusEntry> reported;
  for (const svn::StatusEntry& se : *entries) reported[Slashes(se.Path)] = se;
  bool any = false;
  for (auto& [p, e] : candidates) {
    // Cleared so that an error left by an earlier path cannot make this failed look pass for
    // absence.
    errno = 0;
    auto look = LookAt(internal::JoinRoot(wc, p));
    // Other failures, such as a denied permission, prove nothing about the path and leave its
    // entry pending.
    const bool absent = !look && (errno == ENOENT || errno == ENOTDIR);
    auto rs = reported.find(p);
    bool settle = false;
    if (look) {
      settle = (S_ISREG(look->mode) || S_ISDIR(look->mode)) && rs != reported.end() && rs->second.Item == "normal" &&
               CleanProps(rs->second.Props);
    } else if (absent) {
      settle = rs == reported.end() || rs->second.Item == "none";
    }
    if (!settle) continue;
    activity::Entry next = e;
    next.Stage = std::string(activity::kStageReconciled);
    next.Revision = 0;
    next.ErrorID.clear();
    // The event goes out once after the loop, and only if the journal accepted at least one
    // change.
    if (Activity->Record(next)) any = true;
  }
  if (any) emit("activity.changed");
}

}  // namespace tavrel::commit
