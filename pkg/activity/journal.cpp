// journal.cpp: recording, trimming and persistence of the recent-activity journal.
#include "pkg/activity/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

#include "pkg/activity/document.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::activity {
namespace {

// Keeps the newest entry per key in an in-memory map and brings the disk up to date before a
// change reports success. A change takes the mutex, merges or erases in the map, trims or orders
// it, and then either rewrites the file whole or appends one framed record to the side log. The
// base_* fields describe the exact file the side log continues, and once base_known_ is false the
// next write must be a whole one. Open rebuilds the same state by decoding the file, replaying a
// matching side log over it and recounting the groups. Functions whose names end in Locked take no
// lock themselves and rely on the caller holding mu_.
bool IsUnfinished(std::string_view stage) {
  return stage == kStageDetected || stage == kStagePending || stage == kStagePublishing;
}

bool IsPhase(std::string_view phase) {
  return phase == kPhaseStarted || phase == kPhaseStopping || phase == kPhaseRestarting;
}

bool ValidSession(const SessionEvent& s) { return !s.ID.empty() && s.At != kZeroTime && IsPhase(s.Phase); }

// The side log's first line: its name and the hash of the file it continues.
constexpr std::string_view kLogMagic = "tavrel.activity-log/v1 ";

// FNV-1a, 64 bits: names the file's bytes, no more.
uint64_t Hash(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended on platforms
  // where char is signed: 0xff must flip only the low eight bits of h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string LogHeader(uint64_t hash) {
  // A 64-bit value takes at most 16 hex digits, so the conversion cannot run out of room. The
  // digits are not padded: a hash of 255 is written as "ff".
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, hash, 16);
  (void)ec;
  return std::string(kLogMagic) + std::string(buf, end) + "\n";
}

// A record of the side log: its length in decimal, a line feed, then a
// one-entry journal document.
std::string Frame(const std::string& doc) { return std::to_string(doc.size()) + "\n" + doc; }

// The entries of a side log that continues the file of hash base, in log
// order; a torn or undecodable record ends the list. Empty when the log
// continues another file.
std::vector<Entry> ReplayLog(std::string_view log, uint64_t base) {
  std::vector<Entry> out;
  const std::string header = LogHeader(base);
  // The header ends in a line feed, so the comparison covers the whole hash; a log naming "ff0"
  // does not pass for one naming "ff".
  if (!log.starts_with(header)) return out;
  log.remove_prefix(header.size());
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    if (nl == std::string_view::npos) break;
    size_t len = 0;
    auto [end, ec] = std::from_chars(log.data(), log.data() + nl, len);
    // A length counts only if every character before the line feed is a digit, it fits size_t, and
    // that many bytes really follow. With "120" before the line feed and 80 bytes after it, the
    // record is torn, and the entries gathered so far are returned.
    if (ec != std::errc() || end != log.data() + nl || len > log.size() - nl - 1) break;
    base::Result<detail::Document> doc = detail::DecodeDocument(log.substr(nl + 1, len));
    if (!doc) break;
    for (Entry& e : doc->entries) out.push_back(std::move(e));
    // Steps over the length, its line feed and the document: "120" plus line feed plus 120 bytes
    // is 124 bytes.
    log.remove_prefix(nl + 1 + len);
  }
  return out;
}

void KeepNewestSessions(std::vector<SessionEvent>& sessions) {
  if (sessions.size() > kMaxSessions) {
    // The oldest events stand at the front, so 23 events lose their first three.
    sessions.erase(sessions.begin(), sessions.end() - static_cast<std::ptrdiff_t>(kMaxSessions));
  }
}

}  // namespace

Journal::Journal(Passkey, std::filesystem::path path, int group_limit, std::shared_ptr<base::Clock> clock)
    : path_(std::move(path)),
      group_limit_(group_limit > 0 ? group_limit : kDefaultGroupLimit),
      clock_(clock ? std::move(clock) : base::Clock::Real()) {}

WallTime Journal::NowLocked() { return WallTime(clock_->WallNow().time_since_epoch()); }

base::Result<Journal::Merge> Journal::MergeLocked(const Entry& entry, WallTime now) {
  Entry e = entry;
  std::string key = detail::EntryKey(e.RepoID, e.Path);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Filling the gaps from the held entry has to come before the comparison below, so that a
    // repeated report that leaves out DetectedAt, Kind or Size still counts as unchanged.
    const Entry& old = it->second;
    if (e.DetectedAt == kZeroTime) e.DetectedAt = old.DetectedAt;
    if (e.Kind.empty()) e.Kind = old.Kind;
    if (!e.Size) e.Size = old.Size;
    // A repeated report of the same commit must not move the entry up the
    // list or cost a write.
    if (e.Stage == kStagePublished && old.Stage == kStagePublished && e.Revision == old.Revision &&
        e.Kind == old.Kind && e.ErrorID == old.ErrorID && e.DetectedAt == old.DetectedAt && e.Size == old.Size) {
      return Merge::kUnchanged;
    }
  }
  if (e.DetectedAt == kZeroTime) e.DetectedAt = now;
  e.UpdatedAt = now;
  // Validation works on the local copy with both times filled in, and comes before PutLocked, so a
  // refused entry leaves the map and the counts as they were.
  TAVREL_TRY(detail::ValidateEntry(e));
  PutLocked(std::move(key), std::move(e));
  return Merge::kStored;
}

// Adds delta to the size of the entry's group and keeps groups_ equal to the number of groups that
// have entries. The stage picks the counter, index 1 for received and 0 for the rest. A group is
// counted when its first entry appears and uncounted when its size returns to zero: replacing the
// only entry of a group takes the size from 1 to 0, then back to 1.
void Journal::CountLocked(const Entry& e, int delta) {
  std::string key = detail::GroupKey(e);
  int& groups = groups_[e.Stage == kStageReceived ? 1 : 0];
  auto [it, fresh] = group_sizes_.try_emplace(std::move(key), 0);
  if (fresh) ++groups;
  it->second += delta;
  if (it->second <= 0) {
    group_sizes_.erase(it);
    --groups;
  }
}

void Journal::RecountLocked() {
  group_sizes_.clear();
  groups_[0] = groups_[1] = 0;
  for (const auto& [key, e] : entries_) CountLocked(e, 1);
}

void Journal::PutLocked(std::string key, Entry e) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // The old entry is counted out before it is overwritten, because its group key and stage can
    // differ from those of the new one.
    CountLocked(it->second, -1);
    it->second = std::move(e);
  } else {
    it = entries_.emplace(std::move(key), std::move(e)).first;
  }
  CountLocked(it->second, 1);
}

std::map<std::string, Entry>::iterator Journal::EraseLocked(std::map<std::string, Entry>::iterator it) {
  CountLocked(it->second, -1);
  return entries_.erase(it);
}

bool Journal::WithinGroupLimitLocked() const { return groups_[0] <= group_limit_ && groups_[1] <= group_limit_; }

std::filesystem::path Journal::LogPath() const {
  std::filesystem::path p = path_;
  // Plain concatenation, not a path join: the side log sits beside the file rather than in a
  // directory named after it.
  p += ".log";
  return p;
}

// Sorts pointers instead of copying entries. They point into entries_, so a result must not be
// used for an entry that has since been erased. Keys are unique in the map, so the tie-break
// leaves no two elements equal and the order is the same on each run.
Journal::Ordered Journal::OrderLocked() const {
  std::vector<std::pair<const std::string*, const Entry*>> keyed;
  keyed.reserve(entries_.size());
  for (const auto& [key, e] : entries_) keyed.emplace_back(&key, &e);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second->UpdatedAt != b.second->UpdatedAt) return a.second->UpdatedAt > b.second->UpdatedAt;
    return *a.first < *b.first;
  });
  Ordered order;
  order.reserve(keyed.size());
  for (const auto& [key, e] : keyed) order.push_back(e);
  return order;
}

Journal::Ordered Journal::TrimLocked() {
  Ordered order = OrderLocked();
  const std::vector<bool> keep = detail::AdmittedByGroup(order, group_limit_);
  if (std::find(keep.begin(), keep.end(), false) == keep.end()) return order;
  Ordered kept;
  std::vector<std::string> dropped;
  for (size_t i = 0; i < order.size(); ++i) {
    if (keep[i]) {
      kept.push_back(order[i]);
    } else {
      // The key is copied out because erasing destroys the entry that order[i] points to. It is
      // derived from the same two fields as when the entry was stored, which is why the lookup
      // below finds it.
      dropped.push_back(detail::EntryKey(order[i]->RepoID, order[i]->Path));
    }
  }
  // Erasing from a node map leaves the pointers of the kept entries valid.
  for (const std::string& key : dropped) EraseLocked(entries_.find(key));
  return kept;
}

base::Status Journal::WriteLocked(const Ordered& order) {
  const std::string bytes = detail::EncodeDocument(order, sessions_);
  base::AtomicWriteOptions opts = base::StateFileStyle(".activity-");
  opts.create_dir = true;
  base::Status st = base::WriteFileAtomic(path_, bytes, opts);
  if (!st) {
    // What the disk holds is the file before plus its live side log, if
    // any: the next change must write the whole journal again.
    base_known_ = false;
    return st;
  }
  base_known_ = true;
  base_bytes_ = bytes.size();
  base_hash_ = Hash(bytes);
  // Zero makes the next append start a fresh side log whose header carries the new hash.
  log_bytes_ = 0;
  if (log_on_disk_) {
    // Void already (it names the file before); removed so it does not stay.
    if (::unlink(LogPath().c_str()) == 0 || errno == ENOENT) log_on_disk_ = false;
  }
  return base::Ok();
}

base::Status Journal::AppendLogLocked(const std::string& framed) {
  const std::filesystem::path log = LogPath();
  if (log_bytes_ == 0) {
    // A fresh side log for the file as it is now, complete or not at all.
    base::AtomicWriteOptions opts = base::StateFileStyle(".activity-");
    // Set before the write, so that even after a failure the next rewrite tries to remove whatever
    // is there.
    log_on_disk_ = true;
    TAVREL_TRY(base::WriteFileAtomic(log, LogHeader(base_hash_) + framed, opts));
    log_bytes_ = framed.size();
    return base::Ok();
  }
  // No O_CREAT: a record in a newly created file would lack the header and never be replayed. If
  // the log has vanished, the open fails and the caller falls back to whole rewrites.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", log.native(), errno));
  base::Status st = base::WriteAll(fd, framed, log);
  // Syncing comes before success is reported, as a record still in the page cache could be lost in
  // a power failure. An earlier write error is kept rather than replaced.
  if (st && ::fdatasync(fd) != 0) st = base::Fail(base::ErrnoError("fdatasync", log.native(), errno));
  ::close(fd);
  if (!st) return st;
  log_bytes_ += framed.size();
  return base::Ok();
}

base::Status Journal::PersistRecordLocked(const Entry& stored) {
  // A log record can only add or replace an entry, not remove one. Appending is therefore limited
  // to the case where no group has to be trimmed.
  if (base_known_ && base_bytes_ >= kAppendFrom && WithinGroupLimitLocked()) {
    const Entry* one[] = {&stored};
    const std::string framed = Frame(detail::EncodeDocument(one, {}));
    // The side log may grow to the size of the file it continues: each whole
    // rewrite is then paid for by as many bytes of appended records.
    if (log_bytes_ + framed.size() <= base_bytes_) {
      base::Status st = AppendLogLocked(framed);
      // A failed append may have left part of a record: the side log takes
      // no more, and the next change rewrites the file.
      if (!st) base_known_ = false;
      return st;
    }
  }
  return WriteLocked(TrimLocked());
}

base::Status Journal::Record(const Entry& entry) {
  std::lock_guard lock(mu_);
  Merge m = TAVREL_TRY(MergeLocked(entry, NowLocked()));
  if (m == Merge::kUnchanged) return base::Ok();
  // A stored merge guarantees that the key is present. The map's entry is passed on, not the
  // argument, because only it has the filled-in fields and times.
  return PersistRecordLocked(entries_.at(detail::EntryKey(entry.RepoID, entry.Path)));
}

std::vector<base::Status> Journal::RecordBatch(std::span<const Entry> entries) {
  std::lock_guard lock(mu_);
  std::vector<base::Status> out(entries.size(), base::Ok());
  std::vector<size_t> stored;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The clock is read per entry, so later entries of the batch can get later times; those with
    // equal times fall back to key order.
    base::Result<Merge> m = MergeLocked(entries[i], NowLocked());
    if (!m) {
      out[i] = base::Fail(m.error());
    } else if (*m == Merge::kStored) {
      stored.push_back(i);
    }
  }
  if (stored.empty()) return out;
  base::Status st = WriteLocked(TrimLocked());
  if (!st) {
    // The entries share one write and so one failure. Refused entries keep their own error, and
    // unchanged ones stay successful.
    for (size_t i : stored) out[i] = st;
  }
  return out;
}

base::Result<bool> Journal::RecordHydration(const Entry& entry) {
  if (entry.Stage != kStageReceived || entry.Revision <= 0) {
    return base::Fail("hydration requires a received revision");
  }
  std::lock_guard lock(mu_);
  const WallTime now = NowLocked();
  Entry probe = entry;
  probe.UpdatedAt = now;
  if (probe.DetectedAt == kZeroTime) probe.DetectedAt = now;
  // Checked on a copy before the held entry is looked at, so an invalid entry is refused even
  // where the answer would otherwise be false.
  TAVREL_TRY(detail::ValidateEntry(probe));
  auto it = entries_.find(detail::EntryKey(entry.RepoID, entry.Path));
  if (it != entries_.end()) {
    const Entry& old = it->second;
    if (old.Stage == kStageReceived || old.Stage == kStagePublished) {
      // Over a held revision 7, an incoming 7 answers false and an incoming 8 goes on to be
      // stored.
      if (entry.Revision <= old.Revision) return false;
    } else if (old.Stage != kStageReconciled) {
      return false;
    }
  }
  Merge m = TAVREL_TRY(MergeLocked(entry, now));
  if (m == Merge::kUnchanged) return true;
  TAVREL_TRY(PersistRecordLocked(entries_.at(detail::EntryKey(entry.RepoID, entry.Path))));
  return true;
}

base::Result<bool> Journal::RepairCompletedPublication(const Entry& receipt, WallTime receipt_time) {
  if (receipt.Stage != kStagePublished || receipt.Revision <= 0 || !receipt.ErrorID.empty()) {
    return base::Fail("completed activity repair requires a published receipt");
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(detail::EntryKey(receipt.RepoID, receipt.Path));
  if (it == entries_.end() || receipt_time == kZeroTime) return false;
  const Entry& old = it->second;
  // An entry updated later than the receipt describes a newer change, which this commit does not
  // settle.
  if (old.UpdatedAt > receipt_time || old.Kind != receipt.Kind || !IsUnfinished(old.Stage)) return false;
  Entry repaired = old;
  repaired.Stage = kStagePublished;
  repaired.Revision = receipt.Revision;
  TAVREL_TRY(detail::ValidateEntry(repaired));
  // The whole map is saved, not just this entry, because trimming before the write may also drop
  // others.
  std::map<std::string, Entry> saved = entries_;
  PutLocked(it->first, std::move(repaired));
  base::Status st = WriteLocked(TrimLocked());
  if (!st) {
    entries_ = std::move(saved);
    // The group counts still describe the abandoned state and must be rebuilt from the restored
    // map.
    RecountLocked();
    return base::Fail(st.error());
  }
  return true;
}

std::vector<Entry> Journal::List() {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const Entry* e : OrderLocked()) out.push_back(*e);
  return out;
}

base::Status Journal::Forget(std::string_view repo_id, std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(detail::EntryKey(repo_id, path));
  if (it == entries_.end()) return base::Ok();
  EraseLocked(it);
  // The order is built after the erase, so it holds no pointer to the removed entry.
  return WriteLocked(OrderLocked());
}

base::Status Journal::ForgetBatch(std::string_view repo_id, std::span<const std::string> paths) {
  std::lock_guard lock(mu_);
  bool erased = false;
  for (const std::string& path : paths) {
    auto it = entries_.find(detail::EntryKey(repo_id, path));
    // A path listed twice is found only the first time, so repeats do no harm.
    if (it == entries_.end()) continue;
    EraseLocked(it);
    erased = true;
  }
  if (!erased) return base::Ok();
  return WriteLocked(OrderLocked());
}

base::Status Journal::RecordSession(const SessionEvent& event) {
  std::lock_guard lock(mu_);
  SessionEvent ev = event;
  if (ev.At == kZeroTime) ev.At = NowLocked();
  // Comes after the time is filled in, since a zero time would be refused.
  if (!ValidSession(ev)) return base::Fail("invalid session event");
  for (const SessionEvent& held : sessions_) {
    // Only held events are compared, so an event that has already been pushed out by newer ones
    // can be recorded again.
    if (held.ID == ev.ID && held.Phase == ev.Phase) return base::Ok();
  }
  // A full copy, because trimming may drop the oldest event as well as add the new one.
  std::vector<SessionEvent> saved = sessions_;
  sessions_.push_back(std::move(ev));
  KeepNewestSessions(sessions_);
  base::Status st = WriteLocked(OrderLocked());
  if (!st) {
    sessions_ = std::move(saved);
    return st;
  }
  return base::Ok();
}

std::vector<SessionEvent> Journal::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

base::Result<std::shared_ptr<Journal>> Open(const std::filesystem::path& path, int group_limit,
                                            std::shared_ptr<base::Clock> clock) {
  if (!path.is_absolute()) return base::Fail("activity journal path must be absolute");
  auto j = std::make_shared<Journal>(Journal::Passkey{}, std::filesystem::path(detail::CleanPath(path.native())),
                                     group_limit, std::move(clock));
  base::Result<std::string> log = base::ReadFileLimited(j->LogPath(), kMaxJournalBytes);
  if (log) {
    // Set for a void log too, so that the first whole rewrite removes it.
    j->log_on_disk_ = true;
  } else if (!base::IsNotExist(log.error())) {
    return base::Fail(log.error());
  }
  base::Result<std::string> bytes = base::ReadFileLimited(j->path_, kMaxJournalBytes);
  if (!bytes) {
    // A side log is only ever written after the file: alone, it is void.
    if (base::IsNotExist(bytes.error())) return j;
    return base::Fail(bytes.error());
  }
  detail::Document doc = TAVREL_TRY(detail::DecodeDocument(*bytes));
  const uint64_t hash = Hash(*bytes);
  std::vector<Entry> replay = log ? ReplayLog(*log, hash) : std::vector<Entry>{};
  // The file's entries go in first and the replayed ones after them, so the later news of a key
  // wins.
  for (std::vector<Entry>* list : {&doc.entries, &replay}) {
    for (Entry& e : *list) {
      TAVREL_TRY(detail::ValidateEntry(e));
      std::string key = detail::EntryKey(e.RepoID, e.Path);
      j->entries_.insert_or_assign(std::move(key), std::move(e));
    }
  }
  // The entries were inserted without counting. This must precede the trim, whose erasures
  // subtract from these counts.
  j->RecountLocked();
  (void)j->TrimLocked();
  // After a replay the base stays unknown, so the next write folds the replayed records into the
  // file instead of extending the old log.
  if (replay.empty()) {
    // The file is all there is: records may go on from it.
    j->base_known_ = true;
    j->base_bytes_ = bytes->size();
    j->base_hash_ = hash;
  }
  for (SessionEvent& s : doc.sessions) {
    if (ValidSession(s)) j->sessions_.push_back(std::move(s));
  }
  KeepNewestSessions(j->sessions_);
  return j;
}

std::vector<base::Status> RecordAll(Recorder& recorder, std::span<const Entry> entries) {
  // The cast crosses from one interface to another that is not derived from it, which works when
  // the object behind the reference implements both, as Journal does.
  if (auto* batch = dynamic_cast<BatchRecorder*>(&recorder)) return batch->RecordBatch(entries);
  std::vector<base::Status> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(recorder.Record(e));
  return out;
}

}  // namespace tavrel::activity
