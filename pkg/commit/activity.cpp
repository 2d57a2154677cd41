// activity.cpp: the engine's side of the recent-activity journal and the echo tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/client/wc_stamp.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/staging_queue.hpp"
#include "pkg/commit/update_conflicts.hpp"

namespace tavrel::commit {

namespace {

using internal::FileLook;
using internal::CleanProps;
using internal::LookAt;
using internal::Slashes;

// RecordUpdate empties the whole set when it finds this many paths in it, before adding the next
// one. After that, receivedRemoval can explain the dropped deletes only from the journal.
constexpr size_t kReceivedDeletesLimit = 10000;
// Bounds the status runs this code starts itself. A StatusRead passed to cleanObservedPaths gets
// the caller's context without this limit.
constexpr Duration kStatusLimit = std::chrono::seconds(5);

// An uncertain rename is journaled as a modification, since the journal kinds used here have none
// for it. The return after the switch covers a value outside the enumerators.
std::string_view JournalKind(OpType op) {
  switch (op) {
    case OpType::Added: return activity::kKindAdded;
    case OpType::Modified: return activity::kKindModified;
    case OpType::Deleted: return activity::kKindDeleted;
    case OpType::Renamed: return activity::kKindRenamed;
    case OpType::RenameUncertain: return activity::kKindModified;
  }
  return activity::kKindModified;
}

// The size is read at the moment of the call and follows symbolic links. A deletion, an empty
// root, a missing path or anything but a regular file has no size, which differs from a size of 0.
std::optional<int64_t> FileSize(const std::string& root, const std::string& rel, OpType op) {
  if (op == OpType::Deleted || root.empty()) return std::nullopt;
  struct stat st;
  if (::stat(internal::JoinRoot(root, rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Compares metadata only, with the modification time to the nanosecond. A file swapped in by a
// rename differs by its inode even when size and time match.
bool Same(const FileLook& a, const FileLook& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Answers that depend only on the working copy's metadata and on what is on
// disk at the path, never on a file's content ("" is no entry).
bool ContentFree(const std::string& item) { return item.empty() || item == "unversioned" || item == "added"; }

using client::MetadataStamp;
using client::ReadMetadataStamp;

// The check in cleanObservedPaths adds all asked paths to the answers already held, counting known
// paths twice. With 99990 held and 20 asked the sum is 100010, so the memo starts anew with just
// those 20.
constexpr size_t kStatusMemoLimit = 100000;

}  // namespace

// Status answers of one working copy, valid only while its metadata stamp equals the one stored
// here. cleanObservedPaths fills it and reusableStatus reads it, both under statusMemoMu_.
struct Service::statusMemo {
  std::string wc;
  MetadataStamp stamp;
  struct Answer {
    // Empty when the status gave no entry for the path or gave "none". Other values are limited to
    // those ContentFree accepts.
    std::string item;
    // The path as it was on disk when the answer was kept. A different look later makes the answer
    // unusable.
    FileLook look;
  };
  std::map<std::string, Answer> answers;  // by slashed relative path
};

// Sorts rels into three groups: paths with a remembered item go to the result under their slashed
// form, paths that must be asked again go to rest as they were spelled, and paths remembered as
// having no entry appear in neither. The result can hold only "unversioned" and "added", because
// nothing else is kept.
std::map<std::string, std::string> Service::reusableStatus(const std::string& wc, const std::vector<std::string>& rels,
                                                           std::vector<std::string>& rest) {
  std::map<std::string, std::string> out;
  std::lock_guard lock(statusMemoMu_);
  std::optional<MetadataStamp> now;
  if (statusMemo_ && statusMemo_->wc == wc) now = ReadMetadataStamp(wc);
  // Another working copy, an unreadable stamp or moved metadata invalidates all answers at once,
  // so the memo is dropped and every path is asked again.
  if (!now || !(*now == statusMemo_->stamp)) {
    statusMemo_.reset();
    rest.insert(rest.end(), rels.begin(), rels.end());
    return out;
  }
  for (const std::string& rel : rels) {
    const std::string p = Slashes(rel);
    auto it = statusMemo_->answers.find(p);
    // The disk is looked at only for paths with an answer. One that has since vanished gives no
    // look and goes to rest.
    auto look = it == statusMemo_->answers.end() ? std::nullopt : LookAt(internal::JoinRoot(wc, p));
    if (!look || !Same(it->second.look, *look)) {
      rest.push_back(rel);
      continue;
    }
    if (!it->second.item.empty()) out[p] = it->second.item;
  }
  return out;
}

activity::Entry Service::activityEntry(const std::string& rel, OpType op, std::string_view stage, int64_t revision,
                                       const std::string& error_id) {
  activity::Entry e;
  e.RepoID = boundRepo();
  e.Path = Slashes(rel);
  e.Kind = std::string(JournalKind(op));
  e.Stage = std::string(stage);
  e.Revision = revision;
  e.ErrorID = error_id;
  e.Size = FileSize(boundRoot(), rel, op);
  return e;
}

// A failed entry is logged and does not stop the others. One success is enough for the single
// event, and a caller passing false gets no event from here.
void Service::recordActivityEntries(std::vector<activity::Entry> entries, bool emit_on_success) {
  if (!Activity || entries.empty()) return;
  if (boundRepo().empty()) return;
  bool any = false;
  for (const base::Status& st : activity::RecordAll(*Activity, entries)) {
    if (st) {
      any = true;
    } else {
      Logger.Warnf("activity journal: %v", st.error());
    }
  }
  if (any && emit_on_success) emit("activity.changed");
}

void Service::recordActivity(const std::string& rel, OpType op, std::string_view stage, int64_t revision,
                             const std::string& error_id) {
  if (!Activity || boundRepo().empty() || rel.empty()) return;
  if (auto st = Activity->Record(activityEntry(rel, op, stage, revision, error_id)); !st) {
    Logger.Warnf("activity journal: %v", st.error());
    return;
  }
  emit("activity.changed");
}

void Service::forgetActivity(const std::string& rel) {
  const std::string repo = boundRepo();
  if (!Activity || repo.empty() || rel.empty()) return;
  if (auto st = Activity->Forget(repo, Slashes(rel)); !st) {
    Logger.Warnf("activity journal: forget %s: %v", rel, st.error());
    return;
  }
  emit("activity.changed");
}

// With a batch recorder the paths go in one call and cause one event. Otherwise each path is
// forgotten singly, with its own event and its own logged failure.
void Service::forgetActivities(const std::vector<std::string>& rels) {
  const std::string repo = boundRepo();
  if (!Activity || repo.empty() || rels.empty()) return;
  auto* batch = dynamic_cast<activity::BatchRecorder*>(Activity.get());
  if (batch == nullptr) {
    for (const std::string& rel : rels) forgetActivity(rel);
    return;
  }
  std::vector<std::string> paths;
  paths.reserve(rels.size());
  for (const std::string& rel : rels) {
    if (!rel.empty()) paths.push_back(Slashes(rel));
  }
  if (auto st = batch->ForgetBatch(repo, paths); !st) {
    Logger.Warnf("activity journal: forget %d paths: %v", static_cast<int>(paths.size()), st.error());
    return;
  }
  emit("activity.changed");
}

// Only collects entries: nothing is written or emitted until the caller records the batch. Reading
// the journal once into a map spares a scan of the list for each item.
void Service::appendReconciled(std::vector<activity::Entry>& batch,
                               const std::vector<std::pair<std::string, OpType>>& items) {
  if (!Activity || items.empty() || boundRepo().empty()) return;
  std::map<std::string, bool> settled;  // by path: the journal holds news a reconciliation must not hide
  for (const auto& [rel, op] : items) settled.emplace(Slashes(rel), false);
  if (auto* lister = dynamic_cast<activity::Lister*>(Activity.get())) {
    const std::string repo = boundRepo();
    for (const activity::Entry& e : lister->List()) {
      if (e.RepoID != repo) continue;
      auto it = settled.find(e.Path);
      if (it == settled.end()) continue;
      it->second = e.Stage == activity::kStageReceived || e.Stage == activity::kStagePublished ||
                   e.Stage == activity::kStageReconciled;
    }
  }
  for (const auto& [rel, op] : items) {
    // A reference into the map, so setting it below also stops a repeat of the path. For "a.txt"
    // as Added and then as Modified, only the Added entry is appended.
    bool& done = settled[Slashes(rel)];
    if (rel.empty() || done) continue;
    batch.push_back(activityEntry(rel, op, activity::kStageReconciled, 0, ""));
    done = true;
  }
}

void Service::recordReconciled(const std::string& rel, OpType op) {
  // The cast of a null Activity gives null, so without a journal this falls through to
  // recordActivity, which returns at once.
  if (auto* lister = dynamic_cast<activity::Lister*>(Activity.get())) {
    const std::string repo = boundRepo();
    const std::string path = Slashes(rel);
    for (const activity::Entry& e : lister->List()) {
      if (e.RepoID != repo || e.Path != path) continue;
      if (e.Stage == activity::kStageReceived || e.Stage == activity::kStagePublished ||
          e.Stage == activity::kStageReconciled) {
        return;
      }
      // The first entry found for the path decides. At any other stage, the reconciled entry is
      // recorded.
      break;
    }
  }
  recordActivity(rel, op, activity::kStageReconciled, 0, "");
}

// Returns the paths shown to be clean: a regular file or folder whose status is "normal" with
// clean properties and whose look is the same before and after the status run. A path left out is
// merely unproven. As a by-product the answers that do not depend on content are kept for
// reusableStatus.
std::set<std::string> Service::cleanObservedPaths(const base::Context& ctx, const std::string& wc,
                                                  const std::vector<std::string>& rels, const StatusRead& read) {
  std::set<std::string> out;
  if (!Cli || wc.empty() || HasPendingLocalMutation(wc)) return out;
  std::map<std::string, FileLook> first;
  std::vector<std::string> asked;
  for (const std::string& rel : rels) {
    const std::string p = Slashes(rel);
    if (first.count(p)) continue;
    auto look = LookAt(internal::JoinRoot(wc, p));
    if (!look || !(S_ISREG(look->mode) || S_ISDIR(look->mode))) continue;
    first.emplace(p, *look);
    asked.push_back(p);
  }
  if (asked.empty()) return out;
  // Must be read before the status starts, so that a metadata change during the run shows as a
  // difference from the stamp taken afterwards.
  const std::optional<MetadataStamp> before = ReadMetadataStamp(wc);
  auto entries = [&] {
    if (read) return read(ctx, asked);
    auto [sctx, cancel] = base::Context::WithTimeout(ctx, kStatusLimit);
    auto answer = svn::Status(Cli.get(), sctx, wc, asked);
    cancel();
    return answer;
  }();
  if (!entries) return out;
  std::map<std::string, std::string> items;
  for (const svn::StatusEntry& se : *entries) {
    const std::string p = Slashes(se.Path);
    if (se.Item != "none") items[p] = se.Item;
    auto it = first.find(p);
    if (it == first.end() || se.Item != "normal" || !CleanProps(se.Props)) continue;
    // A write during the status run could make "normal" outdated, so the path counts as clean only
    // if it still looks as it did before the question.
    auto again = LookAt(internal::JoinRoot(wc, p));
    if (again && Same(it->second, *again)) out.insert(p);
  }
  // The attempt asks the same of the same paths; what it cannot tell apart
  // from now is kept for it. The metadata must not have moved while the
  // status ran, nor a file between its two looks.
  const std::optional<MetadataStamp> after = ReadMetadataStamp(wc);
  // Taken only now, so a slow status run does not block reusableStatus.
  std::lock_guard lock(statusMemoMu_);
  // Without two equal stamps the answers cannot be tied to one state of the metadata, so the memo
  // goes. The result stays, as it rests on the looks at each path.
  if (!before || !after || !(*before == *after)) {
    statusMemo_.reset();
    return out;
  }
  if (!statusMemo_ || statusMemo_->wc != wc || !(statusMemo_->stamp == *after) ||
      statusMemo_->answers.size() + asked.size() > kStatusMemoLimit) {
    statusMemo_ = std::make_shared<statusMemo>();
    statusMemo_->wc = wc;
    statusMemo_->stamp = *after;
  }
  for (const std::string& p : asked) {
    auto item = items.find(p);
    const std::string answer = item == items.end() ? std::string() : item->second;
    auto again = LookAt(internal::JoinRoot(wc, p));
    // "normal" and "modified" are not kept: they depend on content, which can change without a
    // difference in the fields that Same compares.
    if (ContentFree(answer) && again && Same(first.at(p), *again)) {
      statusMemo_->answers.insert_or_assign(p, statusMemo::Answer{answer, *again});
    } else {
      // An older answer for the path must not outlive a newer one that could not be kept.
      statusMemo_->answers.erase(p);
    }
  }
  return out;
}

// Tells whether rel is gone because an update removed it or a folder above it, not because of a
// local deletion. Recorded deletes only make that plausible; the staging queue, the disk and the
// status must then all agree. Any doubt, such as a failed status, gives false.
bool Service::receivedRemoval(const base::Context& ctx, const std::string& rel_in) {
  const std::string wc = boundRoot();
  if (HasPendingLocalMutation(wc)) return false;
  const std::string rel = Slashes(rel_in);
  bool explained = false;
  // Tries the path and then each parent: "a/b/c.txt", "a/b", "a". A received folder deletion
  // thereby explains everything beneath it.
  for (std::string p = rel; !p.empty() && p != ".";) {
    if (receivedDeletes_.count(p)) {
      explained = true;
      break;
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p = p.substr(0, slash);
  }
  if (!explained) {
    if (auto* lister = dynamic_cast<activity::Lister*>(Activity.get())) {
      const std::string repo = boundRepo();
      for (const activity::Entry& e : lister->List()) {
        if (e.RepoID != repo || e.Stage != activity::kStageReceived || e.Kind != activity::kKindDeleted) continue;
        // The added slash keeps a deleted "docs" from explaining "docs2/x.txt".
        if (e.Path == rel || rel.starts_with(e.Path + "/")) {
          explained = true;
          break;
        }
      }
    }
  }
  if (!explained || !Cli) return false;
  {
    // The block releases the staging lock before the status run, which may take seconds.
    auto lock = staging().lock();
    if (staging().itemsLocked().count(rel)) return false;
  }
  const std::string abs = internal::JoinRoot(wc, rel);
  if (LookAt(abs)) return false;
  auto [sctx, cancel] = base::Context::WithTimeout(ctx, kStatusLimit);
  auto entries = svn::Status(Cli.get(), sctx, wc, {rel});
  cancel();
  if (!entries) return false;
  for (const svn::StatusEntry& se : *entries) {
    if (Slashes(se.Path) != rel) return false;
    // After a received deletion the metadata no longer tracks the path. An item such as "missing"
    // or "deleted" means it is still tracked, so the removal was local. An answer with no entries
    // passes.
    if (se.Item != "unversioned" && se.Item != "none") return false;
    if (se.Props != "none" && se.Props != "normal") return false;
  }
  // The path may have been created again while the status ran, so the disk has the last word.
  return !LookAt(abs).has_value();
}

// Maps each path an update touched to its operation. Output that svn::UpdateChanges cannot parse
// is read as plain text lines, where a later line for the same path replaces an earlier one.
std::map<std::string, OpType> updateActivityPaths(const std::string& output) {
  std::map<std::string, OpType> out;
  std::map<std::string, std::string> changes;
  if (svn::UpdateChanges(output, changes)) {
    for (const auto& [path, action] : changes) {
      out[path] = action == "A" ? OpType::Added : action == "D" ? OpType::Deleted : OpType::Modified;
    }
    return out;
  }
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // A line is one action letter, four blanks and the path from index 5, as in "A    docs/a.txt".
    // Six characters is the shortest with a path. A letter in the second column, as in "UU
    // a.txt", fails the test for blanks.
    if (line.size() < 6 || line.substr(1, 4) != "    ") continue;
    OpType op;
    if (line[0] == 'A') {
      op = OpType::Added;
    } else if (line[0] == 'D') {
      op = OpType::Deleted;
    } else if (line[0] == 'U') {
      op = OpType::Modified;
    } else {
      continue;
    }
    std::string path = line.substr(5);
    if (!path.empty() && path.back() == '\r') path.pop_back();
    path = Slashes(path);
    // The explicit length 4 makes the NUL part of the searched set; without it the literal would
    // end there.
    if (path.empty() || path.front() == '/' || path.find_first_of(std::string(":\r\n\0", 4)) != std::string::npos) {
      continue;
    }
    path = base::CleanPath(path);
    // Checked after cleaning, because "a/../../b" shows only then that it leaves the working copy.
    if (path == "." || path == ".." || path.starts_with("../")) continue;
    out[path] = op;
  }
  return out;
}

// Remembers received deletions for receivedRemoval and journals the update's paths at its
// revision. Without a revision of at least 1 neither happens, though left-out items have been
// reported by then.
void Service::RecordUpdate(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
                           const std::string& output) {
  reportLeftOut(ErrSink.get(), Logger, output);
  auto paths = updateActivityPaths(output);
  if (paths.empty()) return;
  auto rev = svn::Revision(Cli.get(), ctx, wc);
  if (!rev || *rev < 1) return;
  std::vector<activity::Entry> entries;
  for (const auto& [path, op] : paths) {  // std::map: ascending byte order
    if (op == OpType::Deleted) {
      if (receivedDeletes_.size() >= kReceivedDeletesLimit) receivedDeletes_.clear();
      receivedDeletes_.insert(path);
    } else {
      // The path exists again, so an earlier received deletion must not explain a later local one.
      receivedDeletes_.erase(path);
    }
    // Placed after the bookkeeping of deletes, which is needed even without a journal.
    if (!Activity) continue;
    {
      auto lock = staging().lock();
      // A path waiting in the staging queue has a local change of its own and gets no received
      // entry.
      if (staging().itemsLocked().count(path)) continue;
    }
    activity::Entry e;
    e.RepoID = repo_id;
    e.Path = path;
    e.Kind = std::string(JournalKind(op));
    e.Stage = std::string(activity::kStageReceived);
    e.Revision = *rev;
    e.Size = FileSize(wc, path, op);
    entries.push_back(std::move(e));
  }
  if (Activity && !entries.empty()) {
    // One rewrite of the journal for the whole update.
    for (const base::Status& st : activity::RecordAll(*Activity, entries)) {
      if (!st) Logger.Warnf("incoming activity: %v", st.error());
    }
  }
  emit("activity.changed");
}

// The counterpart of RecordUpdate without a Service: it neither consults the staging queue nor
// remembers deletes, and it emits no event. Entries are written one by one, and true means at
// least one was recorded. The logger may be null, and failures then go unreported.
bool RecordIncoming(const base::Context& ctx, activity::Recorder* journal, client::Client* cli,
                    const std::string& repo_id, const std::string& wc, const std::string& output,
                    const talk::Logger* logger) {
  auto paths = updateActivityPaths(output);
  if (!journal || paths.empty()) return false;
  auto rev = svn::Revision(cli, ctx, wc);
  if (!rev || *rev <= 0) return false;
  bool recorded = false;
  for (const auto& [path, op] : paths) {
    activity::Entry e;
    e.RepoID = repo_id;
    e.Path = path;
    e.Kind = std::string(JournalKind(op));
    e.Stage = std::string(activity::kStageReceived);
    e.Revision = *rev;
    e.Size = FileSize(wc, path, op);
    if (auto st = journal->Record(e); st) {
      recorded = true;
    } else if (logger) {
      logger->Warnf("incoming activity: %v", st.error());
    }
  }
  return recorded;
}

}  // namespace tavrel::commit
