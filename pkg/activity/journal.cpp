// journal.cpp: recording, trimming and persistence of the recent-activity journal.
#include "pkg/activity/journal.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "pkg/activity/document.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::activity {
namespace {

bool IsUnfinished(std::string_view stage) {
  return stage == kStageDetected || stage == kStagePending || stage == kStagePublishing;
}

bool IsPhase(std::string_view phase) {
  return phase == kPhaseStarted || phase == kPhaseStopping || phase == kPhaseRestarting;
}

bool ValidSession(const SessionEvent& s) { return !s.ID.empty() && s.At != kZeroTime && IsPhase(s.Phase); }

void KeepNewestSessions(std::vector<SessionEvent>& sessions) {
  if (sessions.size() > kMaxSessions) {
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
  TAVREL_TRY(detail::ValidateEntry(e));
  if (it != entries_.end()) {
    it->second = std::move(e);
  } else {
    entries_.emplace(std::move(key), std::move(e));
  }
  return Merge::kStored;
}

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
      dropped.push_back(detail::EntryKey(order[i]->RepoID, order[i]->Path));
    }
  }
  // Erasing from a node map leaves the pointers of the kept entries valid.
  for (const std::string& key : dropped) entries_.erase(key);
  return kept;
}

base::Status Journal::WriteLocked(const Ordered& order) {
  const std::string bytes = detail::EncodeDocument(order, sessions_);
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".activity-";
  opts.temp_suffix = ".tmp";
  opts.create_dir = true;
  return base::WriteFileAtomic(path_, bytes, opts);
}

base::Status Journal::Record(const Entry& entry) {
  std::lock_guard lock(mu_);
  Merge m = TAVREL_TRY(MergeLocked(entry, NowLocked()));
  if (m == Merge::kUnchanged) return base::Ok();
  return WriteLocked(TrimLocked());
}

std::vector<base::Status> Journal::RecordBatch(std::span<const Entry> entries) {
  std::lock_guard lock(mu_);
  std::vector<base::Status> out(entries.size(), base::Ok());
  std::vector<size_t> stored;
  for (size_t i = 0; i < entries.size(); ++i) {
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
  TAVREL_TRY(detail::ValidateEntry(probe));
  auto it = entries_.find(detail::EntryKey(entry.RepoID, entry.Path));
  if (it != entries_.end()) {
    const Entry& old = it->second;
    if (old.Stage == kStageReceived || old.Stage == kStagePublished) {
      if (entry.Revision <= old.Revision) return false;
    } else if (old.Stage != kStageReconciled) {
      return false;
    }
  }
  Merge m = TAVREL_TRY(MergeLocked(entry, now));
  if (m == Merge::kUnchanged) return true;
  TAVREL_TRY(WriteLocked(TrimLocked()));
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
  if (old.UpdatedAt > receipt_time || old.Kind != receipt.Kind || !IsUnfinished(old.Stage)) return false;
  Entry repaired = old;
  repaired.Stage = kStagePublished;
  repaired.Revision = receipt.Revision;
  TAVREL_TRY(detail::ValidateEntry(repaired));
  std::map<std::string, Entry> saved = entries_;
  it->second = std::move(repaired);
  base::Status st = WriteLocked(TrimLocked());
  if (!st) {
    entries_ = std::move(saved);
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
  entries_.erase(it);
  return WriteLocked(OrderLocked());
}

base::Status Journal::RecordSession(const SessionEvent& event) {
  std::lock_guard lock(mu_);
  SessionEvent ev = event;
  if (ev.At == kZeroTime) ev.At = NowLocked();
  if (!ValidSession(ev)) return base::Fail("invalid session event");
  for (const SessionEvent& held : sessions_) {
    if (held.ID == ev.ID && held.Phase == ev.Phase) return base::Ok();
  }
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
  base::Result<std::string> bytes = base::ReadFileLimited(j->path_, SIZE_MAX);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return j;
    return base::Fail(bytes.error());
  }
  detail::Document doc = TAVREL_TRY(detail::DecodeDocument(*bytes));
  for (Entry& e : doc.entries) {
    TAVREL_TRY(detail::ValidateEntry(e));
    std::string key = detail::EntryKey(e.RepoID, e.Path);
    j->entries_.insert_or_assign(std::move(key), std::move(e));
  }
  (void)j->TrimLocked();
  for (SessionEvent& s : doc.sessions) {
    if (ValidSession(s)) j->sessions_.push_back(std::move(s));
  }
  KeepNewestSessions(j->sessions_);
  return j;
}

}  // namespace tavrel::activity
