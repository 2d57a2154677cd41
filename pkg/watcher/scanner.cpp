// scanner.cpp: construction, the two tasks, the scan cycle and the busy marker.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/filepolicy/filepolicy.hpp"
#include "pkg/memoryguard/memoryguard.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher {

using detail::ScannerImpl;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;

// The allocator keeps what a thread frees for that thread's later use, in
// an arena of its own: the transient copies of a baseline, a manifest write
// or a publication would otherwise stay resident for the life of the daemon,
// in as many arenas as threads did such work. Trimming returns the free
// pages of every arena, whichever thread freed them.
void ReturnFreeMemory() { memoryguard::ReleaseFreeHeap(); }

bool IsDebug() {
  const char* v = std::getenv("TAVREL_LOG");
  if (v == nullptr) return false;
  std::string l = base::ToLower(v);
  return l.find("debug") != std::string::npos || l.find("trace") != std::string::npos;
}

}  // namespace

base::Result<std::shared_ptr<Scanner>> NewScanner(Options o) {
  if (o.WC.empty()) return base::Fail("watcher: Options.WC is empty");
  std::error_code ec;
  if (!fs::is_directory(o.WC, ec)) return base::Fail("watcher: WC missing or not a directory");

  using namespace std::chrono_literals;
  if (o.ScanPeriod <= Duration::zero()) o.ScanPeriod = 15s;
  if (o.BusyTTL <= Duration::zero()) o.BusyTTL = 10min;
  if (o.TicketsPoll <= Duration::zero()) o.TicketsPoll = 12s;
  if (o.DeletedDebounce <= Duration::zero()) o.DeletedDebounce = 10min;
  if (o.MD5PerFileCutoff <= 0) o.MD5PerFileCutoff = 64 * kMiB;
  if (o.MD5BudgetBytes <= 0) o.MD5BudgetBytes = 256 * kMiB;
  if (!(o.MD5BudgetFrac > 0)) o.MD5BudgetFrac = 0.3;
  if (o.ChanSize <= 0) o.ChanSize = 1024;
  if (!o.Clock) o.Clock = base::Clock::Real();

  auto s = std::make_shared<ScannerImpl>();
  s->wc = o.WC.lexically_normal();
  std::string w = s->wc.native();
  if (w.size() > 1 && w.back() == '/') w.pop_back();
  s->wc = w;
  s->wc_text = w;
  // The walk never follows links, so a linked root would look empty and
  // every known path would be reported deleted. Events carry absolute paths
  // under the root the consumer was given, so the link is refused rather
  // than resolved to another root.
  struct stat root_st {};
  if (::lstat(s->wc_text.c_str(), &root_st) == 0 && S_ISLNK(root_st.st_mode)) {
    return base::Fail("watcher: WC is a symbolic link");
  }
  const fs::path state_dir = s->wc / ".tavrel" / "state";
  s->ignore_path = s->wc / ".tavrel" / "user_ignore.cfg";
  s->backlog_path = state_dir / "md5.backlog.json";
  s->busy_path = o.BusyPath.empty() ? state_dir / "commit.busy" : o.BusyPath;

  s->storm_changed = std::move(o.StormChanged);
  s->session = base::Uuid::NewRandom().String();
  s->publication_pending = std::move(o.PublicationPending);
  s->state_path = o.StatePath;
  s->period = o.ScanPeriod;
  s->busy_ttl = o.BusyTTL;
  s->tickets_int = o.TicketsPoll;
  s->debounce = o.DeletedDebounce;
  s->lg = talk::With(o.LogScope);
  s->use_md5 = o.UseMD5;
  s->md5_cutoff = o.MD5PerFileCutoff;
  s->md5_budget_bytes = o.MD5BudgetBytes;
  s->md5_budget_frac = o.MD5BudgetFrac;
  s->chan_size = o.ChanSize;
  s->require_svn = o.RequireSVNMetadata;
  s->require_identity = o.RequireRenameIdentity;
  s->anchor = o.Anchor;
  // A walk at least every minute, whatever the mark says.
  s->quiet_walks = decltype(s->quiet_walks)(static_cast<int>(std::max<int64_t>(0, 60s / o.ScanPeriod - 1)));
  s->clock = o.Clock;
  s->ig_regex = std::move(o.IgnoreRegex);
  s->read_record = std::move(o.ReadRecord);

  s->storm = TAVREL_TRY(detail::ChangeStorm::New(state_dir / "change-storm.json", s->clock));

  if (!s->state_path.empty()) {
    detail::RemoveStaleDrafts(s->state_path);
    if (fs::is_regular_file(s->state_path, ec) && s->LoadState(s->state_path)) s->mode = detail::Mode::kActive;
  }
  for (std::string_view p : filepolicy::BuiltinIgnorePatterns)
    s->builtin_globs.push_back(detail::MakeGlob(std::string(p)));
  s->RebuildNameRules();
  base::IgnoreError(s->ReloadIgnores(), "each scan reloads the ignore file and counts its failure");
  s->LoadBacklog();
  return std::make_shared<Scanner>(std::move(s));
}

const std::string& Scanner::Session() const { return impl_->session; }

std::shared_ptr<EventQueue> Scanner::Start(const base::Context& ctx) {
  auto q = std::make_shared<EventQueue>(static_cast<size_t>(impl_->chan_size));
  base::Signal backlog_ended;
  std::shared_ptr<ScannerImpl> s = impl_;
  runtime::Go(ctx, [s, ctx, backlog_ended] {
    struct Raise {
      base::Signal sig;
      ~Raise() { sig.Fire(); }
    } raise{backlog_ended};
    s->RunBacklogWorker(ctx);
  });
  runtime::Go(ctx, [s, ctx, q, backlog_ended] {
    s->Loop(ctx, *q);
    backlog_ended.WaitForever();
    q->Close();
  });
  return q;
}

bool ScannerImpl::WaitUntil(const base::Context& ctx, base::Clock::TimePoint when) {
  if (ctx.IsDone()) return false;
  if (clock->Now() >= when) return true;
  base::Signal due;
  base::Timer t = clock->AfterFunc(when, [due] { due.Fire(); });
  base::Result<size_t> r = base::Wait(ctx, {&due});
  return r.has_value();
}

void ScannerImpl::Loop(const base::Context& ctx, EventQueue& q) {
  // A ticker of one period: ticks that fall due while a cycle runs collapse
  // into one pending tick, which starts the next cycle at once.
  base::Clock::TimePoint next = clock->Now() + period;
  ScanCycle(ctx, q);
  while (true) {
    if (!WaitUntil(ctx, next)) break;
    const base::Clock::TimePoint now = clock->Now();
    while (next <= now) next += period;
    ScanCycle(ctx, q);
  }
  ScanCycle(base::Context::Background(clock), q);
  if (!state_path.empty()) {
    base::Status st = SaveState(state_path);
    if (!st) runtime::FinalizationError(ctx, st.error());
  }
}

std::string ScannerImpl::StormPhase() {
  std::optional<ChangeStormStatus> st = storm->Status();
  return st ? st->Phase : std::string();
}

void ScannerImpl::NotifyStormTransition(const std::string& before) {
  if (!storm_changed) return;
  if (StormPhase() != before) storm_changed();
}

void ScannerImpl::ObserveScanChange() {
  const int before = scan_activity++;
  if (before != kStormThreshold - 1) return;
  const std::string phase = StormPhase();
  storm->HoldNow();
  NotifyStormTransition(phase);
}

void ScannerImpl::NoteBefore(const std::string& rel, const Meta* m) {
  cycle_before.try_emplace(rel, m ? std::optional<Meta>(*m) : std::nullopt);
}

void ScannerImpl::RecordReported(size_t n) {
  std::map<std::string, std::optional<Meta>> before = std::move(cycle_before);
  cycle_before.clear();
  if (n == 0) return;
  std::lock_guard lock(mu);
  reported_events += n;
  for (auto& [rel, m] : before) {
    auto [it, fresh] = unaccepted.try_emplace(rel);
    // An entry whose changes were all accepted meanwhile starts again from
    // this cycle; a pending one keeps its older entry.
    if (fresh || it->second.last <= accepted_events) it->second.before = std::move(m);
    it->second.last = reported_events;
  }
}

void ScannerImpl::Accepted(int n) {
  if (n <= 0) return;
  std::lock_guard lock(mu);
  accepted_events = std::min(reported_events, accepted_events + static_cast<uint64_t>(n));
  if (accepted_events == reported_events) unaccepted.clear();
}

void ScannerImpl::DropUnacceptedLocked(const std::function<bool(const std::string&)>& match) {
  std::erase_if(unaccepted, [&](const auto& kv) { return match(kv.first); });
}

void ScannerImpl::ScanCycle(const base::Context& ctx, EventQueue& q) {
  if (!runtime::HoldPoint(ctx, runtime::kHoldScanCycle)) return;
  std::string phase = StormPhase();
  std::vector<Event> events;
  uint64_t seq = 0;
  bool valid = false;
  std::optional<base::Clock::TimePoint> wait;
  std::string line;
  bool line_info = false;
  {
    std::lock_guard scan(scan_mu);
    ApplyWaitingRemovalsLocked();
    busy_wait.reset();
    storm->Start();
    scan_complete = false;
    cycle_fault.reset();
    cycle_walked = false;
    scan_activity = 0;
    {
      std::lock_guard baseline(baseline_mu);
      seq = ++sequence;
    }
    scan_line.clear();
    ScanCycleCollect(ctx, [&events](Event e) { events.push_back(std::move(e)); });
    line = std::move(scan_line);
    line_info = scan_line_info;
    valid = scan_complete && !ctx.IsDone();
    storm->Collected(static_cast<int>(events.size()));
    RecordReported(events.size());
    ApplyWaitingRemovalsLocked();
    wait = busy_wait;
  }
  NotifyStormTransition(phase);
  for (Event& e : events) {
    e.Session = session;
    e.Sequence = seq;
    q.Send(std::move(e));
  }
  if (!line.empty()) {
    if (line_info) {
      lg.Infof("%s", line);
    } else {
      lg.Debugf("%s", line);
    }
  }
  phase = StormPhase();
  storm->Complete(valid, static_cast<int>(events.size()));
  NotifyStormTransition(phase);
  if (valid) CheckpointManifest();
  // A cycle cut short only by an entry that vanished under it tells nothing
  // of a fault either way.
  if (cycle_walked && (valid || cycle_fault)) {
    std::lock_guard f(fault_mu);
    fault = cycle_fault;
  }
  if (release_due.exchange(false)) ReturnFreeMemory();
  // A running publication holds the working copy busy: the cycle rests for
  // the ticket period, outside scan_mu, because the publication's own
  // capture and acknowledgement take that lock.
  if (wait) (void)WaitUntil(ctx, *wait);
}

void ScannerImpl::NoteFault(const std::string& what) {
  scan_complete = false;
  if (!cycle_fault) cycle_fault = what;
}

bool ScannerImpl::WorkingCopyAvailable() const {
  if (!require_svn) return true;
  struct stat st {};
  return ::stat((wc / ".svn").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The process the busy marker names ("pid=%d" on a line of its own), 0 when
// it names none or cannot be read.
pid_t MarkerWriter(const std::filesystem::path& marker) {
  auto text = base::ReadFilePrefix(marker, 4096, base::FileLinks::kRefuse);
  if (!text) return 0;
  for (std::string_view line : base::SplitAt(*text, "\n")) {
    if (!line.starts_with("pid=")) continue;
    line.remove_prefix(4);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    return ec == std::errc() && end == line.data() + line.size() && pid > 0 ? pid : 0;
  }
  return 0;
}

}  // namespace

bool ScannerImpl::IsBusy() {
  if (publication_pending && publication_pending()) return true;
  struct stat st {};
  if (::stat(busy_path.c_str(), &st) != 0) return false;
  const base::Clock::WallTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  // Only this daemon publishes while it guards the working copy: a marker
  // that names another process is a killed daemon's, and waiting out its age
  // would leave every change unseen for minutes while the copy reads active.
  const pid_t writer = MarkerWriter(busy_path);
  const bool earlier = writer != 0 && writer != ::getpid();
  if (!earlier && clock->WallNow() - mtime <= busy_ttl) return true;
  if (::unlink(busy_path.c_str()) != 0 && errno != ENOENT) {
    lg.Warnf("commit.busy stale — ignoring (removal failed: %v)",
             base::ErrnoError("remove", busy_path.native(), errno));
  } else if (earlier) {
    lg.Warnf("commit.busy of an earlier daemon (pid %d) — removed", static_cast<int64_t>(writer));
  } else {
    lg.Warnf("commit.busy stale — removed");
  }
  return false;
}

void ScannerImpl::ScanCycleCollect(const base::Context& ctx, const AppendFn& append) {
  if (publication_pending && publication_pending()) return;
  if (!WorkingCopyAvailable()) return;
  const base::Clock::TimePoint started = clock->Now();
  detail::Counters c;
  const bool busy = IsBusy();
  scan_complete = !busy;
  size_t backlog_len = 0;

  if (mode == detail::Mode::kActive) {
    if (busy) {
      ScanTicketsEmit(append);
      busy_wait = clock->Now() + tickets_int;
      return;
    }
    if (base::Status ig = ReloadIgnores(); !ig) NoteFault("ignore file not read: " + ig.error().Message());
    if (SpareActiveWalk()) return;
    cycle_walked = true;
    int64_t file_bytes = 0;
    detail::Index next = ScanTreeEmit(ctx, c, true, append, &file_bytes);
    bool had_pending = false;
    {
      std::lock_guard lock(mu);
      had_pending = !pending_md5.empty();
      for (auto& [rel, p] : pending_md5) {
        auto it = next.find(rel);
        if (it != next.end() && it->second.MtimeSec == p.Mtime && it->second.Size == p.Size && !it->second.IsDir) {
          it->second.MD5 = p.MD5;
        }
      }
      pending_md5.clear();
      backlog_len = backlog.size();
      cur = std::move(next);
      total_bytes = file_bytes;
      size_known = true;
    }
    base::IgnoreError(SaveBacklog(), "a backlog not saved now is saved with its next change");
    // cur changes only under scan_mu, which this cycle holds: read it unlocked.
    base::Status cp = [&] {
      std::lock_guard baseline(baseline_mu);
      return CheckpointIdentities(cur);
    }();
    if (!cp) {
      NoteFault("identity checkpoint failed: " + cp.error().Message());
      lg.Warnf("identity checkpoint failed: %v", cp.error());
    }
    if (!scan_complete || cycle_fault || ctx.IsDone()) {
      quiet_walks.Fail();
    } else {
      if (WalkFoundSomething(c, had_pending)) quiet_walks.Found();
      quiet_walks.End();
    }
  } else {
    TakeBaseline(ctx, c, append);
  }

  last_counters = c;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - started);
  const char* line = "scan done in %s (A=%d M=%d D=%d) backlog=%d md5_done=%d md5_skipped=%d ignored=%d busy=%t";
  const std::string took = base::FormatDuration(elapsed);
  scan_line_info = c.added + c.modified + c.deleted > 0;
  if (scan_line_info || IsDebug()) {
    scan_line = base::Sprintf(line, took, c.added, c.modified, c.deleted, backlog_len, c.md5_done, c.md5_skipped,
                              c.ignored, busy);
  }
}

bool ScannerImpl::SpareActiveWalk() {
  // The mark is read first: a change made while the key is read leaves
  // the mark past the one read.
  std::optional<std::string> mark = anchor ? winlayer::ReadChangeMark(wc) : std::nullopt;
  QuietKey key{.ignore = ignore_mtime};
  {
    std::lock_guard lock(mu);
    key.edits = index_edits;
  }
  if (!cycle_fault && quiet_walks.Spare(mark, key)) return true;
  quiet_walks.Begin(std::move(mark), key);
  return false;
}

bool ScannerImpl::WalkFoundSomething(const detail::Counters& c, bool had_pending) {
  // Files waiting for their digest, for the deletion's debounce or for a
  // time that tells them from a later write are judged by a later walk.
  if (c.added + c.modified + c.deleted > 0 || c.md5_skipped > 0 || had_pending || !unsettled.empty() ||
      !missing_since.empty()) {
    return true;
  }
  std::lock_guard lock(mu);
  return !backlog.empty() || !pending_md5.empty();
}

void ScannerImpl::TakeBaseline(const base::Context& ctx, detail::Counters& c, const AppendFn& append) {
  // Until it is written the baseline is the walk itself: a file delete
  // prepared meanwhile would find a file about to enter it absent, and its
  // completion would refuse the baseline that followed. The baseline's lock
  // is held from before the walk.
  std::lock_guard baseline(baseline_mu);
  cycle_walked = true;
  if (base::Status ig = ReloadIgnores(); !ig) NoteFault("ignore file not read: " + ig.error().Message());
  detail::Index next = ScanTreeEmit(ctx, c, false, append);
  if (base::Status al = AlignWithRecord(ctx, next); !al) {
    NoteFault("working copy record not read: " + al.error().Message());
    lg.Warnf("baseline not taken: working copy record not read: %v", al.error());
    return;
  }
  if (state_path.empty()) {
    // No manifest file: the baseline lives in memory only. (Writing one
    // for an empty path would litter the process's current folder with
    // temporary files and never leave baselining.)
    {
      std::lock_guard lock(mu);
      cur = std::move(next);
      IndexEditedLocked();
    }
    mode = detail::Mode::kActive;
    lg.Infof("baseline complete — switching to active mode (%d entries)", cur.size());
    return;
  }
  if (base::Status st = WriteManifest(state_path, detail::ManifestBytes(next)); !st) {
    NoteFault("baseline manifest not saved: " + st.error().Message());
    lg.Warnf("baseline manifest not saved: %v", st.error());
    return;
  }
  if (base::Status ld = LoadState(state_path); !ld) NoteFault("baseline manifest not read: " + ld.error().Message());
  mode = detail::Mode::kActive;
  lg.Infof("baseline complete — switching to active mode (%d entries)", next.size());
}

// Why: the walk takes what it finds as known, and vouches for the content of
// every file older than the working copy's last metadata write. Edits made
// before that write (a start-up's clean-up and update write it after the
// user may have put files back) and removals made before the walk (after
// the start-up's own look for missing paths) would never be reported. The
// record is read after the walk, so whatever it names as different was so
// when the walk ended or later: an unversioned path leaves the baseline
// (the first active walk finds it new), a missing one enters it (that walk
// finds it gone, and debounces its removal as any other), and a modified
// file is left unsettled (that walk compares it again).
base::Status ScannerImpl::AlignWithRecord(const base::Context& ctx, detail::Index& next) {
  if (!read_record) return base::Ok();
  const WorkingCopyRecord rec = TAVREL_TRY(read_record(ctx));
  auto own = [](const std::string& rel) {
    return rel.empty() || rel == "." || rel == ".tavrel" || rel.starts_with(".tavrel/");
  };
  for (const std::string& rel : rec.Unversioned) {
    if (own(rel)) continue;
    next.erase(rel);
    // Subversion names an unversioned folder, not what it holds.
    const std::string lo = rel + "/";
    const std::string hi = rel + "0";  // '0' follows '/' in byte order
    for (auto it = next.lower_bound(lo); it != next.end() && it->first < hi;) it = next.erase(it);
  }
  for (const std::string& rel : rec.Modified) {
    auto it = next.find(rel);
    if (it == next.end() || it->second.IsDir) continue;
    it->second.MtimeSec = detail::kUnsettledMtime;
    it->second.MD5.clear();
  }
  std::set<std::string> missing(rec.Missing.begin(), rec.Missing.end());
  for (const std::string& rel : missing) {
    if (own(rel) || next.contains(rel)) continue;
    // A missing folder's contents are missing with it, and listed after it.
    const std::string lo = rel + "/";
    auto below = missing.lower_bound(lo);
    const bool is_dir = below != missing.end() && below->starts_with(lo);
    if (IsIgnored(rel, is_dir)) continue;
    detail::Meta m;
    m.IsDir = is_dir;
    next.try_emplace(rel, std::move(m));
  }
  next.Compact();
  return base::Ok();
}

// ---- storm operations of Scanner ----

void Scanner::RestoreStormBacklog(int entries) {
  const std::string phase = impl_->StormPhase();
  impl_->storm->Restored(entries);
  impl_->NotifyStormTransition(phase);
}

void Scanner::AcceptStormEvents(int count) {
  impl_->storm->Accepted(count);
  impl_->Accepted(count);
}

bool Scanner::ChangeStormPaused() { return impl_->storm->Status().has_value(); }

std::optional<ChangeStormStatus> Scanner::ChangeStormStatus() { return impl_->storm->Status(); }

base::Status Scanner::LoadState(const fs::path& path) { return impl_->LoadState(path); }
base::Status Scanner::SaveState(const fs::path& path) { return impl_->SaveState(path); }
bool Scanner::Knows(const std::string& rel) {
  std::lock_guard lock(impl_->mu);
  return impl_->cur.contains(rel);
}
std::pair<int64_t, bool> Scanner::WorkingCopySize() {
  std::lock_guard lock(impl_->mu);
  return {impl_->total_bytes, impl_->size_known};
}
std::optional<std::string> Scanner::Fault() {
  std::lock_guard lock(impl_->fault_mu);
  return impl_->fault;
}

}  // namespace tavrel::watcher
