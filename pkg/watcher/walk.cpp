// walk.cpp: the tree walk that compares the disk with the index, the ticket scan and the digest.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher::detail {

namespace fs = std::filesystem;
using winlayer::FileStat;

namespace {

constexpr size_t kChunk = 128 * 1024;

struct PendingAdd {
  std::string abs_path;
  std::string rel;
  bool is_dir = false;
  Meta m;
  // A placeholder of a virtual folder: the server's, reported only as the
  // destination of a rename.
  bool remote = false;
};

// A placeholder of a virtual folder that stands for the server's file. One
// with all its bytes and the local identity is the user's own file (saved
// into the folder, published, then renamed), which a walk must report like
// any other; only such a whole placeholder costs the question to the filter.
bool ServersPlaceholder(const std::string& abs) {
  switch (winlayer::ReadPlaceholderState(abs)) {
    case winlayer::PlaceholderState::kNone: return false;
    case winlayer::PlaceholderState::kNotOnDisk: return true;
    case winlayer::PlaceholderState::kFull: return !cloudfiles::LocalState(abs).marker;
  }
  return true;
}

}  // namespace

base::Status FolderNames::Read(int dirfd, const std::string& shown, std::vector<char>& buf) {
  if (buf.empty()) buf.resize(32 * 1024);
  text_.clear();
  names_.clear();
  for (;;) {
    const ssize_t n = ::getdents64(dirfd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("readdirent", shown, errno));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += de->d_reclen;
      const char* nm = de->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      const size_t len = std::strlen(nm);
      names_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(len), de->d_type});
      text_.append(nm, len + 1);  // each name keeps its terminator for the calls that take it
    }
  }
  std::sort(names_.begin(), names_.end(), [&](const Name& a, const Name& b) { return View(a) < View(b); });
  return base::Ok();
}

FolderNames FolderNames::Compact() const {
  FolderNames c;
  c.text_ = text_;
  c.names_ = names_;
  c.text_.shrink_to_fit();
  c.names_.shrink_to_fit();
  return c;
}

namespace {

// True for the file systems known to give a folder a new change time with
// every entry made, removed or renamed in it. Others (a FUSE file system,
// a network share) may keep a folder's times while its entries change, so
// their folders are read on every walk.
bool FolderTimesFollowEntries(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlay (changes land in its upper folders)
      return true;
    default: return false;
  }
}

// The state of one walk.
class Walk {
 public:
  Walk(ScannerImpl& s, Counters& c, bool emit, const AppendFn& append) : s_(s), c_(c), emit_(emit), append_(append) {}

  Index Run(const base::Context& ctx);
  // The bytes of the files of the index Run returned.
  int64_t Bytes() const { return bytes_; }

 private:
  // parent_abs: the absolute path of the folder holding name (for the root, the root itself).
  // name is followed in memory by its terminator.
  void Entry(int dirfd, std::string_view name, unsigned char dtype, const std::string& rel,
             const std::string& parent_abs);
  // st: what the walk found at name just before (null: not examined).
  void Recurse(int parentfd, std::string_view name, const std::string& rel, const std::string& abs, const FileStat* st);
  // The names of the folder rel open at fd, examined as st: those kept from
  // an earlier walk while the folder's stamp is unchanged, else read now.
  base::Result<const FolderNames*> Names(int fd, const std::string& rel, const std::string& abs, const FileStat* st);
  // Drops the listings of the folders this walk did not meet.
  void PruneListings();
  void Forget(const std::string& rel, bool subtree);
  // Logs an entry the walk could not examine or read; one still there (an
  // unreadable folder, say) is the cycle's fault, one that vanished is not.
  void WalkError(std::string_view what, const std::string& abs, const base::Error& err);
  // Keeps every known path not yet met unchanged.
  void KeepAll();
  // The walk updates the index in place: an entry it meets is marked with
  // this walk's mark, and those left unmarked at its end are the paths it
  // did not meet. (Moving each met entry into a second index cost a removal
  // and an insertion for every path.)
  bool Met(const Meta& m) const { return m.WalkMark == mark_; }
  // Each path is met once per walk: the bytes of its files are summed as it
  // is, with no second pass over the index.
  void Mark(Meta& m) {
    if (Met(m)) return;
    m.WalkMark = mark_;
    ++met_;
    if (!m.IsDir && m.Size > 0) bytes_ += m.Size;
  }
  // Sets a known path's entry to m.
  void Keep(Meta* known, Meta m) {
    *known = std::move(m);
    Mark(*known);
  }
  // Sets rel's entry to m, whether or not the index holds the path.
  void Put(const std::string& rel, Meta m) {
    auto [it, added] = idx_.try_emplace(rel, std::move(m));
    if (!added) it->second = std::move(m);
    Mark(it->second);
  }
  // The known entry of rel not yet met, or null. The walk meets
  // the known paths nearly in the index's byte order (a folder's children
  // come right after it, where the index puts a sibling such as "a-b" before
  // "a/x"), so the entry after the last one found is tried before a search
  // of the whole index.
  Meta* FindKnown(const std::string& rel) {
    Meta* m = idx_.Lookup(rel, next_known_);
    return m != nullptr && !Met(*m) ? m : nullptr;
  }
  // Sets the instants against which this walk judges each file, and takes
  // over what the last walk left unsettled.
  void StartWalk();
  // The baseline entry m of the file rel with file information st.
  void Baseline(const std::string& rel, const FileStat& st, Meta& m);
  // False for a file the last walk saw written within the second it began,
  // when its exact time or size differs from what that walk saw, or when it
  // was written while that walk ran.
  bool AsLastWalkSaw(const std::string& rel, const FileStat& st) const;
  // Keeps what this walk saw of the file rel when it was written within the
  // second the walk began: its entry's whole second cannot tell a later
  // write in that second.
  void NoteUnsettled(const std::string& rel, const FileStat& st);
  // Hands what this walk left unsettled to the next one.
  void FinishUnsettled();
  bool CanHashNow(int64_t size);
  // The whole-file digest, or empty when it could not be taken; after: the
  // file's time once it was read.
  std::string Hash(const std::string& abs, int64_t size, bool& failed, FileTime* after = nullptr);
  void DecideNew();
  void Debounce();
  // before: rel's entry ahead of the change (null: it was not indexed).
  void Emit(const std::string& abs, const std::string& rel, const std::string& old_rel, bool is_dir, OpType op,
            const Meta* before, bool identity_verified = false);

  ScannerImpl& s_;
  Counters& c_;
  const bool emit_;
  const AppendFn& append_;
  Index idx_;
  uint32_t mark_ = 0;
  size_t met_ = 0;  // entries of idx_ with mark_
  int64_t bytes_ = 0;
  // Where FindKnown looks first.
  size_t next_known_ = 0;
  int64_t budget_ = 0;
  base::Clock::TimePoint deadline_{};
  std::vector<PendingAdd> new_files_;
  // The names of the folder being walked at each depth, kept for the next
  // folder at that depth (a deque: a deeper level added never moves them).
  std::deque<FolderNames> names_by_depth_;
  size_t depth_ = 0;
  std::vector<char> dirent_buf_;
  // By device: whether a folder's stamp tells its entries unchanged.
  std::unordered_map<uint64_t, bool> stamps_trusted_;
  winlayer::VolumeSerials serials_;
  // Baseline only: files written before this instant are vouched for.
  FileTime vouched_before_{};
  // The second and the file-time clock's reading at which the walk began.
  int64_t start_second_ = 0;
  FileTime coarse_start_{};
  // What the last walk left unsettled, less the files this walk has judged
  // again; and what this walk leaves.
  std::map<std::string, Unsettled> last_unsettled_;
  std::map<std::string, Unsettled> unsettled_;
};

void Walk::Emit(const std::string& abs, const std::string& rel, const std::string& old_rel, bool is_dir, OpType op,
                const Meta* before, bool identity_verified) {
  s_.NoteBefore(rel, before);
  Event e;
  e.Path = abs;
  e.Rel = rel;
  e.OldRel = old_rel;
  e.Type = is_dir ? kEntryDir : kEntryFile;
  e.Op = op;
  e.IdentityVerified = identity_verified;
  append_(std::move(e));
}

// A known path that left the walk while still on disk (ignored now, or below
// a folder that cannot be read) is dropped from the index silently: reporting
// it deleted would make the publication engine delete files still on disk.
// Only a path that lstat finds is forgotten so. One that is gone stays
// missing, so the debounce reports its deletion (a deletion never published
// would leave it versioned and block every update); one whose existence
// cannot be told (its folder cannot be searched) keeps its entry unchanged.
void Walk::Forget(const std::string& rel, bool subtree) {
  auto settle = [&](Index::iterator it) -> Index::iterator {
    if (Met(it->second)) return std::next(it);
    const std::string known(it->first);
    struct stat st {};
    if (::lstat(s_.AbsOf(known).c_str(), &st) == 0) {
      s_.missing_since.erase(known);
      return idx_.erase(it);
    }
    auto next = std::next(it);
    if (errno == ENOENT || errno == ENOTDIR) return next;
    s_.missing_since.erase(known);
    Mark(it->second);
    return next;
  };
  if (rel == "." && subtree) {
    for (auto it = idx_.begin(); it != idx_.end();) it = settle(it);
    return;
  }
  if (auto it = idx_.find(rel); it != idx_.end()) settle(it);
  if (!subtree) return;
  const std::string lo = rel + "/";
  const std::string hi = rel + "0";  // '0' follows '/' in byte order
  for (auto it = idx_.lower_bound(lo); it != idx_.end() && it->first < hi;) it = settle(it);
}

void Walk::WalkError(std::string_view what, const std::string& abs, const base::Error& err) {
  s_.scan_complete = false;
  s_.lg.Warnf("%s: %s: %v", what, abs, err);
  const int e = base::ErrnoOf(err);
  if (e != ENOENT && e != ENOTDIR) s_.NoteFault(base::Sprintf("%s: %s: %s", what, abs, err.Message()));
}

void Walk::KeepAll() {
  s_.missing_since.clear();
  for (auto&& [rel, m] : idx_) Mark(m);
}

// Why: a baseline takes what the tree holds as already known, so an edit on
// disk before the walk reads the file (made after the checkout, or while the
// walk runs) would never be reported: local work never published. Subversion
// vouches for what it wrote before it last wrote .svn/wc.db, so a file whose
// time is not older than that instant (nor than the walk's start, when that
// is earlier or there is no wc.db) enters the baseline without a digest and
// with kUnsettledMtime: the first active walk reports it Modified, and the
// publication engine drops such an event for a file Subversion finds clean.
// Times are compared to the nanosecond, as the file system keeps them: a
// tree Subversion just wrote is older than its wc.db, even within one second.
// Entries keep whole seconds, though, so a file written within the second in
// which any walk began could be written again in that second, after the walk
// read it, with the same size and thus the same entry: the next walk compares
// such a file's exact time and size with what the walk saw, and one written
// while the walk ran it reads again. File times are real time, whatever clock
// drives the scanner.
void Walk::StartWalk() {
  struct timespec now {};
  struct timespec coarse {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // File times come from the coarse clock: a write after this reading never
  // carries an earlier time.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  start_second_ = std::min(coarse.tv_sec, now.tv_sec);
  coarse_start_ = std::min(FileTime{coarse.tv_sec, coarse.tv_nsec}, FileTime{now.tv_sec, now.tv_nsec});
  last_unsettled_ = std::move(s_.unsettled);
  s_.unsettled.clear();
  s_.remote_only.StartLook();
  if (emit_) {
    return;
  }
  vouched_before_ = {now.tv_sec, now.tv_nsec};
  struct stat st {};
  if (::stat(s_.AbsOf(".svn/wc.db").c_str(), &st) == 0) {
    vouched_before_ = std::min(vouched_before_, FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  // A baseline judges every file afresh.
  last_unsettled_.clear();
}

void Walk::NoteUnsettled(const std::string& rel, const FileStat& st) {
  if (!last_unsettled_.empty()) last_unsettled_.erase(rel);
  if (st.mtime_sec < start_second_) return;
  unsettled_[rel] = {FileTime{st.mtime_sec, st.mtime_nsec}, st.size, false};
}

void Walk::FinishUnsettled() {
  // A known file this walk did not judge again (its content was not on disk,
  // or the walk ended early) keeps what the last walk saw of it.
  for (auto& [rel, u] : last_unsettled_) {
    if (auto it = idx_.find(rel); it != idx_.end() && Met(it->second)) unsettled_.emplace(rel, u);
  }
  last_unsettled_.clear();
  struct timespec end {};
  ::clock_gettime(CLOCK_REALTIME, &end);
  const FileTime walk_end{end.tv_sec, end.tv_nsec};
  // Only a digest reads such a file again without reporting it: without
  // one (no digests, or a file for the backlog) it would be reported changed
  // after every write, so the exact time has to serve.
  if (s_.use_md5) {
    for (auto& [rel, u] : unsettled_) {
      if (u.size <= s_.md5_cutoff && u.mtime >= coarse_start_ && u.mtime <= walk_end) u.racy = true;
    }
  }
  s_.unsettled = std::move(unsettled_);
  unsettled_.clear();
}

void Walk::Baseline(const std::string& rel, const FileStat& st, Meta& m) {
  const FileTime t{st.mtime_sec, st.mtime_nsec};
  bool vouched = t < vouched_before_;
  if (vouched && CanHashNow(m.Size)) {
    bool failed = false;
    FileTime read{};
    m.MD5 = Hash(s_.AbsOf(rel), m.Size, failed, &read);
    failed ? ++c_.md5_skipped : ++c_.md5_done;
    // Written between its examination and its read: the digest may be of an edit.
    if (!failed && read != t) {
      m.MD5.clear();
      vouched = false;
    }
  } else if (s_.use_md5 && m.Size > s_.md5_cutoff) {
    s_.EnqueueBacklog(rel, m.Size, m.MtimeSec);
  }
  if (!vouched) {
    m.MtimeSec = kUnsettledMtime;
  } else {
    NoteUnsettled(rel, st);
  }
}

bool Walk::AsLastWalkSaw(const std::string& rel, const FileStat& st) const {
  auto it = last_unsettled_.find(rel);
  return it == last_unsettled_.end() ||
         (!it->second.racy && it->second.size == st.size && it->second.mtime == FileTime{st.mtime_sec, st.mtime_nsec});
}

bool Walk::CanHashNow(int64_t size) {
  // A digest of only the first bytes would later pass an edit beyond them
  // as "unchanged": hash a file only when the budget covers all of it (and
  // one byte more, to see its end).
  return s_.use_md5 && size <= s_.md5_cutoff && budget_ > size && s_.clock->Now() < deadline_;
}

std::string Walk::Hash(const std::string& abs, int64_t size, bool& failed, FileTime* after) {
  failed = false;
  base::Result<Digest> d = MD5FileBudgetedContext(base::Context::Background(s_.clock), abs, size + 1);
  if (!d) {
    failed = true;
    return {};
  }
  budget_ -= d->bytes;
  if (d->bytes != size) {  // changed while it was read: not a digest of the file examined
    failed = true;
    return {};
  }
  if (after != nullptr) *after = d->mtime;
  return d->md5;
}

Index Walk::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(s_.mu);
    // An active walk replaces cur when it ends, and nothing reads cur while
    // the scan lock is held by this cycle: take it over instead of copying.
    if (emit_) {
      idx_ = std::move(s_.cur);
      s_.cur.clear();
    } else {
      idx_ = s_.cur;
    }
    next_known_ = 0;
  }
  mark_ = ++s_.walks;
  budget_ = s_.md5_budget_bytes;
  deadline_ =
      s_.clock->Now() + Duration(static_cast<int64_t>(static_cast<double>(s_.period.count()) * s_.md5_budget_frac));

  StartWalk();

  if (!runtime::HoldPoint(ctx, runtime::kHoldScanWalk)) s_.scan_complete = false;
  Entry(AT_FDCWD, s_.wc_text, DT_UNKNOWN, ".", s_.wc_text);
  if (ctx.IsDone()) s_.scan_complete = false;
  s_.remote_only.FinishRound(!ctx.IsDone());
  FinishUnsettled();
  PruneListings();

  if (emit_) {
    if (!new_files_.empty()) DecideNew();
    Debounce();
  } else {
    s_.missing_since.clear();
    // A baseline holds only what it met.
    if (met_ < idx_.size()) idx_.EraseIf([&](const auto& e) { return !Met(e.second); });
  }
  // What this walk added out of order or removed goes into the array now,
  // so that the next walk reads the whole index front to back.
  idx_.Compact();
  return std::move(idx_);
}

void Walk::Entry(int dirfd, std::string_view name, unsigned char dtype, const std::string& rel,
                 const std::string& parent_abs) {
  // Most entries are unchanged and never need their absolute path: build it on first use.
  std::string abs_memo;
  auto A = [&]() -> const std::string& {
    if (abs_memo.empty()) {
      if (rel == ".") {
        abs_memo = parent_abs;
      } else {
        abs_memo.reserve(parent_abs.size() + 1 + name.size());
        abs_memo.append(parent_abs).append(1, '/').append(name);
      }
    }
    return abs_memo;
  };
  std::optional<FileStat> st;
  auto stat_now = [&]() -> base::Status {
    if (st) return base::Ok();
    st = TAVREL_TRY(winlayer::StatAt(dirfd, name.data(), name));  // callers log the full path
    return base::Ok();
  };
  if (dtype == DT_UNKNOWN) {
    base::Status r = stat_now();
    if (!r) {
      WalkError("walk error", A(), r.error());
      if (!base::IsNotExist(r.error())) Forget(rel, true);
      return;
    }
    dtype = st->kind == FileStat::Kind::kDirectory ? DT_DIR
            : st->kind == FileStat::Kind::kSymlink ? DT_LNK
            : st->kind == FileStat::Kind::kRegular ? DT_REG
                                                   : DT_UNKNOWN;
  }
  const bool is_dir = dtype == DT_DIR;
  if (rel == "." && !is_dir) {
    // A root swapped for a link (or anything but a folder) shows none of the
    // tree: nothing can be told about the known paths, so all are kept.
    s_.NoteFault(base::Sprintf("working-copy root %s is not a folder", A()));
    s_.lg.Warnf("walk error: %s: working-copy root is not a folder", A());
    KeepAll();
    return;
  }
  if (dtype == DT_LNK) {
    ++c_.ignored;
    s_.lg.Debugf("FS-0201: symlink skipped: %s", A());
    return;
  }
  if (!is_dir && dtype != DT_REG) {
    // Pipes, sockets and devices have no content to publish, and opening a
    // pipe for its digest would block the walk for good: like links, they are
    // passed over.
    ++c_.ignored;
    s_.lg.Debugf("special file skipped: %s", A());
    return;
  }
  const std::string_view base_name = rel == "." ? std::string_view() : name;
  if (is_dir && base_name == ".svn") return;
  if (is_dir && ConflictCopiesFolder(base_name)) {
    ++c_.ignored;
    Forget(rel, true);
    return;
  }
  if (rel == ".tavrel") {
    ++c_.ignored;
    if (is_dir) Recurse(dirfd, name, rel, A(), stat_now() ? &*st : nullptr);
    return;
  }
  if (rel.starts_with(".tavrel/") && rel != ".tavrel/tickets" && !rel.starts_with(".tavrel/tickets/")) {
    if (!is_dir) ++c_.ignored;
    return;
  }
  if (s_.IsIgnored(rel, is_dir)) {
    ++c_.ignored;
    Forget(rel, is_dir);
    return;
  }
  if (base::Status r = stat_now(); !r) {
    WalkError("stat error", A(), r.error());
    if (!base::IsNotExist(r.error())) Forget(rel, true);
    return;
  }

  Meta m;
  m.MtimeSec = st->mtime_sec;
  m.IsDir = is_dir;
  if (!is_dir) {
    m.Size = st->size;
    if (s_.require_identity) {
      uint32_t serial = serials_.Cached(st->dev);
      if (serial == 0) serial = serials_.For(*st, A().c_str());
      m.Identity = PackedIdentityOf(*st, serial);
    }
  }
  Meta* const known = FindKnown(rel);
  const bool is_known = known != nullptr;
  const bool missing = is_known && s_.missing_since.contains(rel);
  const bool unchanged = is_known && !missing && !is_dir && !known->IsDir && known->Size == m.Size &&
                         known->MtimeSec == m.MtimeSec && (last_unsettled_.empty() || AsLastWalkSaw(rel, *st));

  // A placeholder whose content is not on disk is never read, compared or
  // reported. An unchanged known file would not be read anyway, so only the
  // files that may be read or reported are asked.
  if (!is_dir && !unchanged &&
      s_.remote_only.RecallsOnRead(
          st->inode, {st->dev, st->size, st->mtime_sec, st->mtime_nsec, st->ctime_sec, st->ctime_nsec}, A)) {
    if (is_known) {
      s_.missing_since.erase(rel);
      Mark(*known);
    }
    ++c_.ignored;
    return;
  }

  if (!emit_) {
    if (!is_dir) Baseline(rel, *st, m);
    Put(rel, m);
    if (is_dir) Recurse(dirfd, name, rel, A(), &*st);
    return;
  }

  if (!is_dir) NoteUnsettled(rel, *st);
  if (!is_known) {
    const bool remote = s_.anchor && ServersPlaceholder(A());
    if (!remote) s_.ObserveScanChange();
    if (!is_dir && CanHashNow(m.Size)) {
      bool failed = false;
      m.MD5 = Hash(A(), m.Size, failed);
      if (!failed) ++c_.md5_done;
    }
    Put(rel, m);
    new_files_.push_back({A(), rel, is_dir, m, remote});
  } else if (missing) {
    s_.ObserveScanChange();
    if (!is_dir) m.MD5 = known->MD5;
    Emit(A(), rel, "", is_dir, OpType::Added, known);
    ++c_.added;
    s_.missing_since.erase(rel);
    Keep(known, std::move(m));
  } else {
    bool changed = false;
    if (is_dir) {
      // Directories only ever appear and disappear; one that took the place
      // of a known file has appeared, and the file's removal goes with it.
      if (!known->IsDir) {
        changed = true;
        Emit(A(), rel, "", true, OpType::Added, known);
        ++c_.added;
      }
    } else if (unchanged) {
      // the entry keeps its digest (below)
    } else if (s_.use_md5 && CanHashNow(m.Size)) {
      bool failed = false;
      m.MD5 = Hash(A(), m.Size, failed);
      if (failed) {
        ++c_.md5_skipped;
        changed = true;
      } else {
        ++c_.md5_done;
        changed = known->MD5.empty() || known->MD5 != m.MD5;
      }
    } else if (s_.use_md5) {
      s_.EnqueueBacklog(rel, m.Size, m.MtimeSec);
      ++c_.md5_skipped;
      changed = true;
    } else {
      changed = true;
    }
    if (changed) {
      s_.ObserveScanChange();
      if (!is_dir) {
        Emit(A(), rel, "", false, OpType::Modified, known);
        ++c_.modified;
      }
    }
    s_.missing_since.erase(rel);
    if (unchanged) {
      // Nothing the entry says has changed but perhaps the identity: it is
      // kept as it is rather than written over with a copy of itself.
      Meta& k = *known;
      if (!(k.Identity == m.Identity)) k.Identity = std::move(m.Identity);
      Mark(k);
    } else {
      Keep(known, std::move(m));
    }
  }
  if (is_dir) Recurse(dirfd, name, rel, A(), &*st);
}

// Why the stamp may stand for the entries: the walk examined the folder
// before it read the names, so the names are of that state or a later one,
// and a later change gives the folder a change time not older than the
// second the change is made in. A folder last changed before the second
// this walk began in can therefore not be changed again with the same
// stamp; one changed within it could, by a clock whose ticks are coarser
// than its times, and is read again by the next walk.
base::Result<const FolderNames*> Walk::Names(int fd, const std::string& rel, const std::string& abs,
                                             const FileStat* st) {
  std::optional<base::FileStamp> stamp;
  if (st != nullptr) {
    auto [trusted, first] = stamps_trusted_.try_emplace(st->dev, false);
    if (first) trusted->second = FolderTimesFollowEntries(fd);
    if (trusted->second) {
      stamp = base::FileStamp{.dev = st->dev,
                              .ino = st->inode,
                              .size = st->size,
                              .mtime = {.tv_sec = st->mtime_sec, .tv_nsec = st->mtime_nsec},
                              .ctime = {.tv_sec = st->ctime_sec, .tv_nsec = st->ctime_nsec}};
    }
  }
  if (stamp) {
    if (auto it = s_.listings.find(rel); it != s_.listings.end()) {
      if (it->second.stamp == *stamp) {
        it->second.walk = mark_;
        return &it->second.names;
      }
      s_.listings.erase(it);
    }
  }
  if (names_by_depth_.size() <= depth_) names_by_depth_.resize(depth_ + 1);
  FolderNames& names = names_by_depth_[depth_];
  TAVREL_TRY(names.Read(fd, abs, dirent_buf_));
  ++c_.folders_read;
  if (stamp && stamp->ctime.tv_sec < start_second_) {
    FolderListing& kept = s_.listings[rel];
    kept = {*stamp, mark_, names.Compact()};
    return &kept.names;
  }
  return &names;
}

void Walk::PruneListings() {
  std::erase_if(s_.listings, [&](const auto& e) { return e.second.walk != mark_; });
}

void Walk::Recurse(int parentfd, std::string_view name, const std::string& rel, const std::string& abs,
                   const FileStat* st) {
  base::UniqueFd fd(::openat(parentfd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  base::Result<const FolderNames*> listed =
      fd.get() < 0 ? base::Result<const FolderNames*>(base::Fail(base::ErrnoError("open", abs, errno)))
                   : Names(fd.get(), rel, abs, st);
  if (!listed) {
    WalkError("walk error", abs, listed.error());
    // The folder's previous children cannot be seen; they are not gone.
    if (!base::IsNotExist(listed.error())) Forget(rel, true);
    return;
  }
  const FolderNames& names = **listed;
  // One path buffer per folder, reused for its entries: most relative paths
  // are too long for a string's own storage, so each would be an allocation.
  std::string child = rel == "." ? std::string() : rel + "/";
  const size_t prefix = child.size();
  ++depth_;
  for (size_t i = 0; i < names.size(); ++i) {
    child.resize(prefix);
    child += names.name(i);
    Entry(fd.get(), names.name(i), names.type(i), child, abs);
  }
  --depth_;
}

void Walk::DecideNew() {
  std::map<std::string, std::vector<std::string>> by_md5, by_identity;
  int no_identity_files = 0;  // files not met without identity
  int files_left = 0;
  for (const auto& [rel, m] : idx_) {
    if (m.IsDir || Met(m)) continue;
    ++files_left;
    if (!m.MD5.empty()) by_md5[m.MD5.str()].emplace_back(rel);
    if (!m.Identity.empty()) by_identity[m.Identity.str()].emplace_back(rel);
    if (m.Identity.empty()) ++no_identity_files;
  }
  std::map<std::string, int> new_md5, new_identity;
  for (const PendingAdd& p : new_files_) {
    if (p.is_dir) continue;
    ++new_md5[p.m.MD5.str()];
    ++new_identity[p.m.Identity.str()];
  }
  std::map<std::string, bool> paired;
  for (const PendingAdd& p : new_files_) {
    if (p.is_dir) {
      if (p.remote) continue;
      Emit(p.abs_path, p.rel, "", true, OpType::Added, nullptr);
      ++c_.added;
      continue;
    }
    const std::vector<std::string>* cands = nullptr;
    int count = 0;
    if (s_.require_identity) {
      auto it = by_identity.find(p.m.Identity.str());
      if (it != by_identity.end()) cands = &it->second;
      count = new_identity[p.m.Identity.str()];
    } else {
      auto it = by_md5.find(p.m.MD5.str());
      if (it != by_md5.end()) cands = &it->second;
      count = new_md5[p.m.MD5.str()];
    }
    // Only candidates still missing count (one may have been paired already,
    // and left the index).
    std::vector<std::string> live;
    if (cands != nullptr) {
      for (const std::string& r : *cands) {
        if (idx_.contains(r)) live.push_back(r);
      }
    }
    if (cands != nullptr && cands->size() == 1 && live.size() == 1 && count == 1) {
      const std::string old = live.front();
      auto it = idx_.find(old);
      s_.NoteBefore(old, &it->second);
      Emit(p.abs_path, p.rel, old, false, OpType::Renamed, nullptr, s_.require_identity);
      --files_left;
      if (it->second.Identity.empty()) --no_identity_files;
      idx_.erase(it);
      s_.missing_since.erase(old);
      paired[old] = true;
    } else if (p.remote) {
      continue;
    } else {
      bool uncertain = false;
      if (s_.require_identity) {
        if (cands != nullptr && !cands->empty()) uncertain = true;
        if (no_identity_files > 0) uncertain = true;
        if (p.m.Identity.empty() && files_left > 0) uncertain = true;
        if (!p.m.MD5.empty()) {
          if (auto it = by_md5.find(p.m.MD5.str()); it != by_md5.end()) {
            for (const std::string& r : it->second) {
              auto d = idx_.find(r);
              if (d == idx_.end() || d->second.Identity.empty() || paired.contains(r)) uncertain = true;
            }
          }
        }
      }
      Emit(p.abs_path, p.rel, "", false, uncertain ? OpType::RenameUncertain : OpType::Added, nullptr);
    }
    ++c_.added;
  }
}

void Walk::Debounce() {
  if (met_ == idx_.size()) return;  // every path met: no pass over the index
  const base::Clock::TimePoint now = s_.clock->Now();
  for (auto it = idx_.begin(); it != idx_.end();) {
    Meta& prev = it->second;
    if (Met(prev)) {
      ++it;
      continue;
    }
    const std::string rel(it->first);
    auto ms = s_.missing_since.find(rel);
    if (ms == s_.missing_since.end()) {
      s_.missing_since.emplace(rel, now);
      Mark(prev);
      ++it;
    } else if (now - ms->second < s_.debounce) {
      Mark(prev);
      ++it;
    } else {
      Emit(s_.AbsOf(rel), rel, "", prev.IsDir, OpType::Deleted, &prev);
      ++c_.deleted;
      s_.missing_since.erase(ms);
      it = idx_.erase(it);
    }
  }
}

}  // namespace

Index ScannerImpl::ScanTreeEmit(const base::Context& ctx, Counters& c, bool emit, const AppendFn& append,
                                int64_t* file_bytes) {
  Walk w(*this, c, emit, append);
  Index out = w.Run(ctx);
  if (file_bytes != nullptr) *file_bytes = w.Bytes();
  return out;
}

std::string ScannerImpl::AbsOf(const std::string& rel) const {
  if (rel == ".") return wc_text;
  return wc_text == "/" ? "/" + rel : wc_text + "/" + rel;
}

std::string PathAbs(const fs::path& p) {
  if (p.is_absolute()) return p.native();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return (cwd / p).lexically_normal().native();
}

std::string ScannerImpl::ToRelPOSIX(const fs::path& p) const {
  const fs::path rel = fs::path(PathAbs(p)).lexically_normal().lexically_relative(wc);
  std::string r = rel.generic_string();
  if (r.empty() || r == ".." || r.starts_with("../")) return {};
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

void ScannerImpl::ScanTicketsEmit(const AppendFn& append) {
  std::set<std::string> known;
  {
    std::lock_guard lock(mu);
    // The index is in byte order: the tickets are one run of it.
    constexpr std::string_view kTickets = ".tavrel/tickets/";
    for (auto it = cur.lower_bound(kTickets); it != cur.end() && it->first.starts_with(kTickets); ++it) {
      known.emplace(it->first);
    }
  }
  std::error_code ec;
  const fs::path root = wc / ".tavrel" / "tickets";
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (e2 || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const std::string rel = ToRelPOSIX(it->path());
    if (rel.empty() || known.contains(rel)) continue;
    Event e;
    e.Path = it->path().native();
    e.Rel = rel;
    e.Type = kEntryFile;
    e.Op = OpType::Added;
    NoteBefore(rel, nullptr);
    append(std::move(e));
  }
}

PackedIdentity PackedIdentityOf(const winlayer::FileStat& st, uint32_t serial) {
  // Taken for every file of every walk: kept as its numbers, never spelt.
  const std::optional<winlayer::IdentityNumbers> id = winlayer::IdentityOf(st, serial);
  if (!id) return {};
  return PackedIdentity::FromFixed({.index = id->index, .birth = id->birth, .serial = id->serial});
}

base::Result<Digest> MD5FileBudgetedContext(const base::Context& ctx, const fs::path& path, int64_t budget) {
  const std::string p = PathAbs(path);
  // O_NONBLOCK: a path swapped for a pipe after it was examined would
  // otherwise wait for a writer for good. Regular files ignore the flag.
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open", p, errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return base::Fail("md5: cannot initialise");
  // Most files are far smaller than a chunk: a buffer of the whole chunk,
  // zeroed, cost more than reading them (and came from mmap at this size).
  const size_t cap = static_cast<size_t>(std::clamp<int64_t>(budget, 1, static_cast<int64_t>(kChunk)));
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(cap);
  Digest out;
  while (budget > 0) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), budget));
    ssize_t n = ::read(fd.get(), buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", p, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
    out.bytes += n;
    budget -= n;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) out.mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  static const char* hex = "0123456789abcdef";
  out.md5.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out.md5.push_back(hex[sum[i] >> 4]);
    out.md5.push_back(hex[sum[i] & 15]);
  }
  return out;
}

}  // namespace tavrel::watcher::detail
