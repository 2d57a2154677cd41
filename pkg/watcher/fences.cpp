// fences.cpp: publication capture and acknowledgement, the tree-move and file-delete fences.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/system_error.hpp"

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher {

namespace fs = std::filesystem;
using detail::DiskEntry;
using detail::Meta;
using detail::ScannerImpl;

namespace detail {

namespace {

constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxWC = 32768;
constexpr size_t kMaxSession = 128;
constexpr size_t kMaxEntries = 100000;
constexpr size_t kMaxSum = 16u << 20;
constexpr size_t kMaxIdentity = 1024;
constexpr size_t kMaxMD5 = 128;
constexpr size_t kMaxBaseline = 64u << 20;

// Lexical cleaning of a "/"-separated path: repeated separators, "." and
// ".." elements removed, no trailing separator; empty gives ".".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = p.find('/', i);
    out.push_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool FencePath(std::string_view p) {
  if (!PublicationPath(p) || !base::ValidUTF8(p) || p.size() > kMaxPath) return false;
  for (std::string_view seg : Segments(p)) {
    if (seg.ends_with('.') || seg.ends_with(' ')) return false;
    if (base::ToLower(seg) == ".tavrel-native-probe") return false;
    for (unsigned char ch : seg) {
      if (ch < 0x20 || ch == 0x7f) return false;
    }
  }
  return true;
}

bool TreeMovePaths(const std::string& src, const std::string& dst) {
  if (!FencePath(src) || !FencePath(dst)) return false;
  const std::string ls = base::ToLower(src), ld = base::ToLower(dst);
  return ls != ld && !TreeContains(ls, ld) && !TreeContains(ld, ls);
}

std::string MovedPath(const TreeMoveSnapshot& p, const std::string& path) {
  return p.Destination + path.substr(p.Source.size());
}

DiskEntry EntryToDisk(const PublicationEntry& e, const std::string& path) {
  DiskEntry d;
  d.IsDir = e.IsDir;
  d.Path = path;
  d.Mtime = e.Mtime;
  d.Size = e.Size;
  d.MD5 = e.MD5;
  d.Identity = e.Identity;
  return d;
}

Meta MetaFromEntry(const PublicationEntry& e) {
  Meta m;
  m.MtimeSec = e.Mtime;
  m.Size = e.Size;
  m.MD5 = e.MD5;
  m.IsDir = e.IsDir;
  m.Identity = e.Identity;
  return m;
}

PublicationEntry EntryFromMeta(const std::string& path, const Meta* m) {
  PublicationEntry e;
  e.Path = path;
  if (m != nullptr) {
    e.Present = true;
    e.Mtime = m->MtimeSec;
    e.Size = m->Size;
    e.MD5 = m->MD5.str();
    e.Identity = m->Identity.str();
    e.IsDir = m->IsDir;
  }
  return e;
}

// Until its first walk a scanner's index is only the manifest it loaded, and
// a path the manifest lacks may be on disk all the same: a change taken over
// from the commit cache of an earlier run and published before this scanner
// has walked. Recorded absent, its acknowledgement would keep the published
// path out of the manifest and the index, so that its later deletion or
// rename would never be reported. Such a path is read from disk as a walk
// would index it. Its time is left unsettled, so that the first walk reads
// the file again and compares its digest rather than trusting a time seen
// outside a walk.
std::optional<Meta> UnwalkedOnDisk(const ScannerImpl& s, const std::string& rel) {
  const auto indexed = [&](const std::string& p, bool is_dir) {
    if (is_dir && ConflictCopiesFolder(fs::path(p).filename().native())) return false;
    return !s.IsIgnored(p, is_dir);
  };
  // The walk enters no ignored folder and no link, and keeps nothing under them.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string dir = rel.substr(0, slash);
    base::Result<winlayer::FileStat> st = winlayer::StatNoFollow(s.AbsOf(dir));
    if (!st || st->kind != winlayer::FileStat::Kind::kDirectory || !indexed(dir, true)) return std::nullopt;
  }
  const std::string abs = s.AbsOf(rel);
  base::Result<winlayer::FileStat> st = winlayer::StatNoFollow(abs);
  if (!st) return std::nullopt;
  const bool is_dir = st->kind == winlayer::FileStat::Kind::kDirectory;
  if ((!is_dir && st->kind != winlayer::FileStat::Kind::kRegular) || !indexed(rel, is_dir)) return std::nullopt;
  Meta m;
  m.IsDir = is_dir;
  m.MtimeSec = st->mtime_sec;
  if (is_dir) return m;
  if (winlayer::RecallsOnRead(abs)) return std::nullopt;
  m.MtimeSec = kUnsettledMtime;
  m.Size = st->size;
  if (s.require_identity) m.Identity = PackedIdentityOf(*st, winlayer::VolumeSerials().For(*st, abs.c_str()));
  if (s.use_md5 && m.Size <= s.md5_cutoff) {
    base::Result<Digest> d = MD5FileBudgetedContext(base::Context::Background(s.clock), abs, m.Size + 1);
    // A digest of other bytes than those examined would vouch for an edit.
    if (d && d->bytes == m.Size && d->mtime == FileTime{st->mtime_sec, st->mtime_nsec}) m.MD5 = d->md5;
  }
  return m;
}

// What a capture records of one path; mu held.
PublicationEntry CaptureEntry(const ScannerImpl& s, const std::string& rel) {
  if (auto it = s.cur.find(rel); it != s.cur.end()) return EntryFromMeta(rel, &it->second);
  if (s.walks > 0) return EntryFromMeta(rel, nullptr);
  const std::optional<Meta> disk = UnwalkedOnDisk(s, rel);
  return EntryFromMeta(rel, disk ? &*disk : nullptr);
}

base::Status WriteBaseline(ScannerImpl& s, const std::map<std::string, DiskEntry>& baseline) {
  ManifestText t;
  for (const auto& [path, d] : baseline) t.Add(d);
  return s.WriteManifest(s.state_path, std::move(t).Finish());
}

// The manifest read tolerantly, in byte order of paths, the last of repeated
// paths kept; a missing file is empty.
base::Result<std::vector<DiskEntry>> ReadManifestList(const fs::path& path) {
  base::Result<std::string> bytes = base::ReadFileLimited(path, kMaxManifestBytes);
  std::vector<DiskEntry> list;
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return list;
    return base::Fail(bytes.error());
  }
  TAVREL_TRY(DecodeDiskEntries(*bytes, [&](DiskEntry&& d) { list.push_back(std::move(d)); }));
  // Written in order already, so this rarely moves anything.
  std::stable_sort(list.begin(), list.end(), [](const DiskEntry& a, const DiskEntry& b) { return a.Path < b.Path; });
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + 1 < list.size() && list[i + 1].Path == list[i].Path) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  return list;
}

using Edits = std::map<std::string_view, const PublicationEntry*>;

// A manifest in byte order (a missing file is empty) with the publication's
// entries put in, an absent entry taking its path out.
template <class Entries>
std::string MergeEdits(const Entries& manifest, const Edits& edits) {
  ManifestText t;
  auto d = manifest.begin();
  for (const auto& [path, e] : edits) {
    for (; d != manifest.end() && d->Path < path; ++d) t.Add(*d);
    if (d != manifest.end() && d->Path == path) ++d;
    if (e->Present) t.Add(EntryToDisk(*e, e->Path));
  }
  for (; d != manifest.end(); ++d) t.Add(*d);
  return std::move(t).Finish();
}

// An element of a manifest found by its place in the text: from the newline
// of the separator before it (sep) to the end of its "}".
struct Placed {
  size_t sep = 0, end = 0;
  std::string path;
};

constexpr std::string_view kElementStart = "\n  {\n";

// The first element of text whose separator begins at or after from and
// before limit, in out (none when there is none); false when what is there
// is not the writer's element. A raw newline is never inside a text of the
// manifest, so each "\n  {" begins an element.
bool ElementFrom(std::string_view text, size_t from, size_t limit, std::optional<Placed>& out) {
  const size_t at = text.find(kElementStart, from);
  if (at == std::string_view::npos || at >= limit) {
    out.reset();
    return true;
  }
  std::optional<WrittenElement> w = ReadWrittenElement(text.substr(at));
  if (!w) return false;
  const size_t begin = static_cast<size_t>(w->bytes.data() - text.data());
  out = Placed{.sep = at, .end = begin + w->bytes.size(), .path = std::string(w->Path())};
  return true;
}

// The first element at or after from whose path is not below path, by a
// binary search over the text of a manifest in byte order of paths.
// Invariants: every element whose separator lies in [from, lo) is below
// path; the first one at or after hi is not (or there is none).
bool LowerBound(std::string_view text, size_t from, std::string_view path, std::optional<Placed>& out) {
  size_t lo = from, hi = text.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    std::optional<Placed> e;
    if (!ElementFrom(text, mid, hi, e)) return false;
    if (!e) {
      hi = mid;
    } else if (e->path < path) {
      lo = e->end;
    } else {
      hi = e->sep;
    }
  }
  return ElementFrom(text, lo, text.size(), out);
}

// The manifest's text with the edits put in, each found by a binary search
// and the elements between them kept as spans of the text, in the bytes
// ManifestWithEdits would merge element by element. Only for a file this
// scanner wrote in byte order of paths; false (t reset) when the text is not
// the writer's where a search looked.
bool SplicedByPlace(ManifestSplice& t, const Edits& edits) {
  const std::string_view text = t.source();
  const auto put = [&](const PublicationEntry& e) {
    if (e.Present) t.Add(EntryToDisk(e, e.Path));
  };
  if (text == "[]\n") {
    for (const auto& [path, e] : edits) put(*e);
    return true;
  }
  if (!text.starts_with("[\n  {") || !text.ends_with("\n  }\n]\n")) return false;
  // After the last element's "}".
  const size_t last_end = text.size() - 3;
  // The elements from the separator at pos on are not written yet.
  size_t pos = 0;
  const auto keep = [&](size_t stop_sep, size_t stop_end) {
    const size_t first = text.find(kElementStart, pos);
    if (first == std::string_view::npos || first >= stop_sep) return;
    const size_t begin = first + 3;
    t.AddWritten(text.substr(begin, stop_end - begin));
  };
  for (const auto& [path, e] : edits) {
    std::optional<Placed> at;
    if (!LowerBound(text, pos, path, at)) {
      t.Reset();
      return false;
    }
    // The element before the one found ends just before its separator's ",".
    if (at) {
      keep(at->sep, at->sep - 1);
    } else {
      keep(text.size(), last_end);
    }
    pos = !at ? text.size() : at->path == path ? at->end : at->sep;
    put(*e);
  }
  keep(text.size(), last_end);
  return true;
}

// The edits merged into t's source element by element as it is read: one in
// the writer's own form is kept as it stands (the bytes the writer would give
// it again, a span of the source) unless edited, any other is decoded one at
// a time. False (t reset) when the source is not in byte order of paths.
base::Result<bool> MergedInOrder(ManifestSplice& t, const Edits& edits) {
  Edits::const_iterator e;
  std::string last;
  bool first = true, ordered = true;
  const auto start = [&] {
    t.Reset();
    e = edits.begin();
    last.clear();
    first = true;
    ordered = true;
  };
  const auto put = [&] {
    if (e->second->Present) t.Add(EntryToDisk(*e->second, e->second->Path));
    ++e;
  };
  // The element at path, which keep writes unless an edit replaces it.
  const auto step = [&](std::string_view at, const auto& keep) {
    if (!ordered) return;
    if (!first && at <= last) {
      ordered = false;
      return;
    }
    first = false;
    while (e != edits.end() && e->first < at) put();
    if (e != edits.end() && e->first == at) {
      put();
    } else {
      keep();
    }
    last.assign(at);
  };
  start();
  const bool written = ReadWrittenManifest(t.source(), [&](const WrittenElement& w) {
    step(w.Path(), [&] { w.plain ? t.AddWritten(w.bytes) : t.Add(w.decoded); });
  });
  if (!written) {
    start();
    TAVREL_TRY(DecodeDiskEntries(t.source(), [&](DiskEntry&& d) { step(d.Path, [&] { t.Add(d); }); }));
  }
  if (!ordered) {
    t.Reset();
    return false;
  }
  while (e != edits.end()) put();
  return true;
}

// The manifest with the publication's entries put in. A file this scanner
// wrote in byte order of paths, unchanged since (ours: its stamp then), has
// each edit's place found by a search. Otherwise the file is taken to be in
// byte order as this scanner writes it, so each element is merged as it is read:
// one in the writer's own form is kept as it stands (the bytes the writer
// would give it again, a span of the file read) unless edited, any other is
// decoded one at a time. A publication of a few files into a large tree thus
// neither parses the whole list nor copies it into a second buffer. A file
// in any other order (written by someone else) is read whole and sorted.
base::Result<ManifestSplice> ManifestWithEdits(const fs::path& path, const Edits& edits,
                                               const std::optional<base::FileStamp>& ours) {
  // The same stamp before and after the read: the bytes read are that file's.
  const std::optional<base::FileStamp> before = ours ? StampOfPath(path) : std::nullopt;
  base::Result<std::string> bytes = base::ReadFileLimited(path, kMaxManifestBytes);
  if (!bytes) {
    if (!base::IsNotExist(bytes.error())) return base::Fail(bytes.error());
    return ManifestSplice::Whole(MergeEdits(std::vector<DiskEntry>{}, edits));
  }
  ManifestSplice t(std::move(*bytes));
  if (before && before == ours && StampOfPath(path) == ours && SplicedByPlace(t, edits)) return t;
  if (TAVREL_TRY(MergedInOrder(t, edits))) return t;
  t = ManifestSplice();  // the file read is not kept while it is read again
  return ManifestSplice::Whole(MergeEdits(TAVREL_TRY(ReadManifestList(path)), edits));
}

void RaiseAck(std::map<std::string, uint64_t>& m, const std::string& key, uint64_t seq) {
  uint64_t& v = m[key];
  if (seq > v) v = seq;
}

// Phase of a tree move against the baseline: false before, true after.
base::Result<bool> TreeMoveBaselinePhase(const std::map<std::string, DiskEntry>& baseline, const TreeMoveSnapshot& p) {
  std::map<std::string, DiskEntry> before, after;
  for (const PublicationEntry& e : p.Entries) {
    before[e.Path] = EntryToDisk(e, e.Path);
    const std::string moved = MovedPath(p, e.Path);
    after[moved] = EntryToDisk(e, moved);
  }
  const std::string ls = base::ToLower(p.Source), ld = base::ToLower(p.Destination);
  bool before_ok = true, after_ok = true;
  size_t before_count = 0, after_count = 0;
  for (const auto& [path, d] : baseline) {
    const std::string lp = base::ToLower(path);
    if (TreeContains(ls, lp)) {
      ++before_count;
      after_ok = false;
      auto it = before.find(path);
      if (it == before.end() || !(it->second == d)) before_ok = false;
    }
    if (TreeContains(ld, lp)) {
      ++after_count;
      before_ok = false;
      auto it = after.find(path);
      if (it == after.end() || !(it->second == d)) after_ok = false;
    }
  }
  if (before_ok && before_count == p.Entries.size() && after_count == 0) return false;
  if (after_ok && after_count == p.Entries.size() && before_count == 0) return true;
  return base::Fail("tree move baseline differs from its immutable snapshot");
}

base::Status ValidateTreeMoveGeneration(ScannerImpl& s, const TreeMoveSnapshot& p) {
  TAVREL_TRY(ValidateTreeMoveSnapshot(&p, s.wc_text));
  if (p.Session == s.session && p.Sequence > s.sequence) {
    return base::Fail("tree move snapshot claims a future scanner generation");
  }
  return base::Ok();
}

base::Result<bool> FileDeleteBaselinePhase(const std::map<std::string, DiskEntry>& baseline,
                                           const FileDeleteSnapshot& p) {
  const std::string ls = base::ToLower(p.Source);
  for (const auto& [path, d] : baseline) {
    if (path == p.Source) continue;
    if (TreeContains(ls, base::ToLower(path))) return base::Fail("file deletion baseline has aliases or descendants");
  }
  auto it = baseline.find(p.Source);
  if (it == baseline.end()) return true;
  PublicationEntry want = p.Entry;
  want.IsDir = false;
  if (p.Entry.Present && it->second == EntryToDisk(want, p.Source)) return false;
  return base::Fail("file deletion baseline changed after preparation");
}

base::Status ValidateFileDeleteGeneration(ScannerImpl& s, const FileDeleteSnapshot& p) {
  TAVREL_TRY(ValidateFileDeleteSnapshot(&p, s.wc_text));
  if (p.Session == s.session && p.Sequence > s.sequence) {
    return base::Fail("file deletion claims a future scanner generation");
  }
  return base::Ok();
}

}  // namespace

bool PublicationPath(std::string_view p) {
  if (p.empty() || p == "." || p == ".." || p.starts_with("../")) return false;
  for (char ch : p) {
    if (ch == '\\' || ch == ':' || ch == '\0' || ch == '\r' || ch == '\n') return false;
  }
  if (p.front() == '/') return false;
  if (Clean(p) != p) return false;
  for (std::string_view seg : Segments(p)) {
    const std::string l = base::ToLower(seg);
    if (l == ".svn" || l == ".tavrel") return false;
  }
  return true;
}

bool TreeContains(std::string_view root, std::string_view p) {
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

namespace {

base::Result<Edits> EditsOf(const PublicationSnapshot& p) {
  Edits edits;
  for (const PublicationEntry& e : p.Entries) {
    if (!PublicationPath(e.Path) || !edits.emplace(e.Path, &e).second) {
      return base::Fail("invalid publication observations");
    }
  }
  return edits;
}

// The temporary name of a draft's file, which no other writer of the folder
// uses: what a killed daemon left of one is known by it.
constexpr std::string_view kDraftPrefix = ".tavrel-draft-";

}  // namespace

// ---- drafts ----

void RemoveStaleDrafts(const fs::path& manifest) {
  std::error_code ec;
  for (fs::directory_iterator it(manifest.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kDraftPrefix)) {
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
  }
}

ManifestDraft::ManifestDraft(fs::path path, PublicationSnapshot p) : path_(std::move(path)), snapshot_(std::move(p)) {
  writer_.Start("the acknowledgement's draft of " + path_.string(), [this] { Write(); });
}

ManifestDraft::~ManifestDraft() {
  base::IgnoreError(Settle(false), "a draft dropped has nothing to report");
  writer_.Wait();
}

bool ManifestDraft::Current() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return ready_ || done_; });
  return ready_ && !done_ && base_stamp_ && StampOfPath(path_) == base_stamp_;
}

base::Status ManifestDraft::Settle(bool take) {
  std::unique_lock lock(mu_);
  if (verdict_ == Verdict::kNone) {
    verdict_ = take ? Verdict::kTake : Verdict::kDrop;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return done_; });
  if (verdict_ != Verdict::kTake) return base::Fail("acknowledgement draft dropped");
  return result_;
}

void ManifestDraft::Write() {
  const auto end = [&](base::Status st) {
    std::lock_guard lock(mu_);
    base_.Reset();
    result_ = std::move(st);
    done_ = true;
    changed_.notify_all();
  };
  base::Result<Edits> edits = EditsOf(snapshot_);
  if (!edits) return end(base::Fail(edits.error()));
  // The manifest is read through a descriptor held until the rename: its
  // stamp then names this file and no later one, and the same stamp before
  // and after the read makes the bytes read that file's.
  base::Result<base::UniqueFd> fd = base::OpenRegularFile(path_, base::FileLinks::kRefuse);
  if (!fd) return end(base::Fail(fd.error()));
  struct stat before {};
  struct stat after {};
  if (::fstat(fd->get(), &before) != 0) return end(base::Fail(base::ErrnoError("stat", path_.string(), errno)));
  base::Result<std::string> bytes = base::ReadPrefix(fd->get(), path_, kMaxManifestBytes + 1);
  if (!bytes) return end(base::Fail(bytes.error()));
  if (bytes->size() > kMaxManifestBytes || ::fstat(fd->get(), &after) != 0 ||
      base::StampOf(before) != base::StampOf(after) || StampOfPath(path_) != base::StampOf(before)) {
    return end(base::Fail("manifest changed while the draft read it"));
  }
  auto spliced = std::make_unique<ManifestSplice>(std::move(*bytes));
  base::Result<bool> ordered = MergedInOrder(*spliced, *edits);
  if (!ordered || !*ordered) return end(base::Fail("manifest not in the writer's order"));
  const std::vector<std::string_view> pieces = spliced->Finish();
  {
    std::lock_guard lock(mu_);
    base_ = std::move(*fd);
    base_stamp_ = base::StampOf(before);
  }
  base::AtomicWriteOptions opts = StateWriteOptions();
  opts.temp_prefix = std::string(kDraftPrefix);
  opts.before_rename = [&](const fs::path&) -> base::Status {
    // The bytes are in the closed file: the text they came from goes while
    // the draft waits.
    spliced.reset();
    std::unique_lock lock(mu_);
    ready_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return verdict_ != Verdict::kNone; });
    if (verdict_ == Verdict::kDrop) return base::Fail("acknowledgement draft dropped");
    return base::Ok();
  };
  end(base::WriteFileAtomic(path_, pieces, opts));
}

base::Status ScannerImpl::AcknowledgePublicationLocked(const PublicationSnapshot& p, ManifestDraft* draft) {
  std::lock_guard lock(mu);
  if (!WorkingCopyAvailable()) return base::Fail("publication WC unavailable");
  const Edits edits = TAVREL_TRY(EditsOf(p));
  // The fence's locks keep every other writer of the manifest out: a draft
  // made from the file that is there now is that file with these edits.
  bool written = false;
  if (draft != nullptr) {
    if (draft->snapshot() == p && draft->Current()) {
      // A failed rename may have left either file in place.
      manifest_written.reset();
      release_due = true;
      if (draft->Settle(true)) {
        manifest_written = StampOfPath(state_path);
        written = true;
      }
    } else {
      base::IgnoreError(draft->Settle(false), "the manifest is written here instead");
    }
  }
  if (!written) {
    ManifestSplice merged = TAVREL_TRY(ManifestWithEdits(state_path, edits, manifest_written));
    TAVREL_TRY(WriteManifest(state_path, merged.Finish()));
  }
  for (const PublicationEntry& e : p.Entries) {
    if (p.Session != session || p.Sequence >= sequence) {
      missing_since.erase(e.Path);
      if (e.Present) {
        cur[e.Path] = MetaFromEntry(e);
      } else {
        cur.erase(e.Path);
      }
    }
    if (p.Session == session) RaiseAck(acknowledged, e.Path, p.Sequence);
  }
  // The scan lock is held: no walk holds an iterator into the index.
  cur.Compact();
  IndexEditedLocked();
  return base::Ok();
}

base::Result<std::map<std::string, DiskEntry>> ScannerImpl::TreeMoveBaseline() {
  if (!WorkingCopyAvailable()) return base::Fail("tree move WC unavailable");
  base::Result<std::string> read = base::ReadFileLimited(state_path, kMaxBaseline);
  if (!read) {
    // Errors of open and read carry their errno; the only other one is the cap.
    if (base::ErrnoOf(read.error()) == 0) return base::Fail("tree move baseline has trailing data");
    return base::Fail(read.error());
  }
  const std::string& bytes = *read;
  base::json::DecodeOptions opts;
  opts.max_bytes = SIZE_MAX;
  base::Result<base::json::Value> v = base::json::Decode(bytes, opts);
  if (!v) {
    if (v.error().Message() == "json: trailing data after value")
      return base::Fail("tree move baseline has trailing data");
    return base::Fail(v.error());
  }
  if (v->is_array()) {
    for (const base::json::Value& e : *v) {
      if (!e.is_object()) continue;
      for (auto it = e.begin(); it != e.end(); ++it) {
        const std::string& k = it.key();
        if (k != "is_dir" && k != "path" && k != "mtime" && k != "size" && k != "md5" && k != "identity") {
          return base::Fail(base::Sprintf("json: unknown field %q", k));
        }
      }
    }
  }
  std::vector<DiskEntry> list = TAVREL_TRY(DecodeDiskList(*v));
  std::map<std::string, DiskEntry> out;
  for (DiskEntry& d : list) {
    if (out.contains(d.Path)) return base::Fail("tree move baseline has duplicate paths");
    std::string key = d.Path;
    out.emplace(std::move(key), std::move(d));
  }
  return out;
}

base::Status ScannerImpl::AcknowledgeTreeMoveLocked(const TreeMoveSnapshot& p) {
  std::map<std::string, DiskEntry> baseline = TAVREL_TRY(TreeMoveBaseline());
  const bool after = TAVREL_TRY(TreeMoveBaselinePhase(baseline, p));
  if (after) return base::Ok();
  auto in_trees = [&](std::string_view path) {
    return TreeContains(p.Source, path) || TreeContains(p.Destination, path);
  };
  {
    std::lock_guard lock(mu);
    std::erase_if(backlog, [&](const BacklogItem& b) { return in_trees(b.Rel); });
    std::erase_if(pending_md5, [&](const auto& kv) { return in_trees(kv.first); });
  }
  TAVREL_TRY(SaveBacklog());
  for (const PublicationEntry& e : p.Entries) {
    baseline.erase(e.Path);
    const std::string moved = MovedPath(p, e.Path);
    baseline[moved] = EntryToDisk(e, moved);
  }
  TAVREL_TRY(WriteBaseline(*this, baseline));
  std::lock_guard lock(mu);
  cur.EraseIf([&](const auto& kv) { return in_trees(kv.first); });
  std::erase_if(missing_since, [&](const auto& kv) { return in_trees(kv.first); });
  // The consumer drops the trees' earlier events as acknowledged: their old
  // entries must not come back into a saved manifest either.
  DropUnacceptedLocked(in_trees);
  const bool own = p.Session == session;
  for (const PublicationEntry& e : p.Entries) {
    const std::string moved = MovedPath(p, e.Path);
    cur[moved] = MetaFromEntry(e);
    if (own) {
      RaiseAck(acknowledged, e.Path, p.Sequence);
      RaiseAck(acknowledged, moved, p.Sequence);
    }
  }
  // The scan lock is held: no walk holds an iterator into the index.
  cur.Compact();
  IndexEditedLocked();
  if (own) {
    if (!acknowledged_trees) acknowledged_trees.emplace();
    RaiseAck(*acknowledged_trees, p.Source, p.Sequence);
    RaiseAck(*acknowledged_trees, p.Destination, p.Sequence);
  }
  return base::Ok();
}

base::Status ScannerImpl::AcknowledgeFileDeleteLocked(const FileDeleteSnapshot& p) {
  std::map<std::string, DiskEntry> baseline = TAVREL_TRY(TreeMoveBaseline());
  const bool after = TAVREL_TRY(FileDeleteBaselinePhase(baseline, p));
  if (after) return base::Ok();
  {
    std::lock_guard lock(mu);
    std::erase_if(backlog, [&](const BacklogItem& b) { return b.Rel == p.Source; });
    pending_md5.erase(p.Source);
  }
  TAVREL_TRY(SaveBacklog());
  baseline.erase(p.Source);
  TAVREL_TRY(WriteBaseline(*this, baseline));
  // Against the lock order, but only tried: a walk that holds it goes on,
  // and whatever it reports of the file carries at most this
  // acknowledgement's sequence, so the consumer drops it.
  std::unique_lock scan(scan_mu, std::try_to_lock);
  std::lock_guard lock(mu);
  if (p.Session == session) RaiseAck(acknowledged, p.Source, p.Sequence);
  if (!scan.owns_lock()) {
    removals_waiting.push_back(p.Source);
    return base::Ok();
  }
  RemoveFromIndexLocked(p.Source);
  // The scan lock is held: no walk holds an iterator into the index.
  cur.Compact();
  IndexEditedLocked();
  return base::Ok();
}

void ScannerImpl::RemoveFromIndexLocked(const std::string& rel) {
  cur.erase(rel);
  missing_since.erase(rel);
  DropUnacceptedLocked([&](const std::string& r) { return r == rel; });
}

void ScannerImpl::ApplyWaitingRemovalsLocked() {
  std::lock_guard lock(mu);
  if (removals_waiting.empty()) return;
  for (const std::string& rel : removals_waiting) RemoveFromIndexLocked(rel);
  removals_waiting.clear();
  cur.Compact();
  IndexEditedLocked();
}

}  // namespace detail

using detail::PublicationPath;
using detail::TreeContains;

base::Result<PublicationSnapshot> Scanner::CapturePublication(const std::vector<std::string>& paths) {
  ScannerImpl& s = *impl_;
  ScannerImpl::FenceLock fence(s);
  std::lock_guard lock(s.mu);
  PublicationSnapshot snap;
  snap.Session = s.session;
  snap.Sequence = s.sequence;
  for (const std::string& p : paths) {
    if (!PublicationPath(p)) return base::Fail("invalid publication path");
    snap.Entries.push_back(detail::CaptureEntry(s, p));
  }
  return snap;
}

base::Status Scanner::AcknowledgePublication(const PublicationSnapshot* p, AcknowledgementDraft* draft) {
  if (p == nullptr || p->Session.empty()) return base::Fail("missing publication observations");
  ScannerImpl::FenceLock fence(*impl_);
  return impl_->AcknowledgePublicationLocked(*p, static_cast<detail::ManifestDraft*>(draft));
}

std::unique_ptr<AcknowledgementDraft> Scanner::DraftAcknowledgement(const PublicationSnapshot& p) {
  if (impl_->state_path.empty()) return nullptr;
  return std::make_unique<detail::ManifestDraft>(impl_->state_path, p);
}

bool Scanner::EventAcknowledged(const Event& e) {
  ScannerImpl& s = *impl_;
  // Not the scan lock: the intake asks this under the working-copy lock,
  // and a cycle may be held in a folder the kernel holds for a delete
  // waiting for that lock.
  std::lock_guard baseline(s.baseline_mu);
  if (e.Session.empty() || e.Session != s.session || e.Sequence == 0) return false;
  if (auto it = s.acknowledged.find(e.Rel); it != s.acknowledged.end() && it->second >= e.Sequence) return true;
  if (s.acknowledged_trees) {
    for (const auto& [root, seq] : *s.acknowledged_trees) {
      if (TreeContains(root, e.Rel) && seq >= e.Sequence) return true;
    }
  }
  return false;
}

base::Status Scanner::WithCleanFileMutation(const base::Context& ctx, const std::string& rel,
                                            const std::function<base::Status()>& op) {
  if (!PublicationPath(rel) || !op) return base::Fail("invalid clean-file mutation");
  ScannerImpl& s = *impl_;
  ScannerImpl::FenceLock fence(s);
  TAVREL_TRY(ctx.Err());
  PublicationSnapshot snap;
  {
    std::lock_guard lock(s.mu);
    snap.Session = s.session;
    snap.Sequence = s.sequence;
    snap.Entries.push_back(detail::CaptureEntry(s, rel));
  }
  if (snap.Entries.front().IsDir) return base::Fail("clean-file mutation cannot acknowledge a directory");
  TAVREL_TRY(op());
  TAVREL_TRY(ctx.Err());
  return s.AcknowledgePublicationLocked(snap, nullptr);
}

base::Status ValidateTreeMoveSnapshot(const TreeMoveSnapshot* p, const std::string& wc) {
  const auto unbound = [] { return base::Fail("tree move snapshot is unbound or invalid"); };
  if (p == nullptr || p->Schema != kTreeMoveSchema || p->WC != wc || p->WC.empty() || p->WC.front() != '/' ||
      detail::Clean(p->WC) != p->WC || p->WC.size() > detail::kMaxWC || p->Session.empty() ||
      p->Session.size() > detail::kMaxSession || !base::ValidUTF8(p->Session) || p->Sequence == 0 ||
      !detail::TreeMovePaths(p->Source, p->Destination) || p->Entries.empty() ||
      p->Entries.size() > detail::kMaxEntries) {
    return unbound();
  }
  size_t path_sum = 0, text_sum = 0;
  std::set<std::string> lower_seen;
  const std::string* prev = nullptr;
  for (const PublicationEntry& e : p->Entries) {
    const auto bad = [] { return base::Fail("tree move snapshot has invalid baseline entries"); };
    if (!e.Present || !TreeContains(p->Source, e.Path)) return bad();
    if (!detail::TreeMovePaths(e.Path, detail::MovedPath(*p, e.Path))) return bad();
    if (prev != nullptr && !(e.Path > *prev)) return bad();
    prev = &e.Path;
    if (e.Size < 0 || (e.IsDir && (e.Size != 0 || !e.MD5.empty()))) return bad();
    path_sum += e.Path.size();
    text_sum += e.Identity.size() + e.MD5.size();
    if (path_sum > detail::kMaxSum || text_sum > detail::kMaxSum) return bad();
    if (e.Identity.size() > detail::kMaxIdentity || !base::ValidUTF8(e.Identity) || e.MD5.size() > detail::kMaxMD5) {
      return bad();
    }
    if (!lower_seen.insert(base::ToLower(e.Path)).second) return bad();
  }
  for (const PublicationEntry& e : p->Entries) {
    if (e.Path == p->Source) {
      if (e.IsDir) return base::Ok();
      break;
    }
  }
  return base::Fail("tree move lacks a published directory baseline");
}

base::Status Scanner::WithTreeMove(const base::Context& ctx, const std::string& source, const std::string& destination,
                                   const std::function<base::Status(const TreeMoveSnapshot&)>& op) {
  if (!op || !detail::TreeMovePaths(source, destination)) return base::Fail("invalid tree move");
  ScannerImpl& s = *impl_;
  ScannerImpl::FenceLock fence(s);
  TAVREL_TRY(ctx.Err());
  std::map<std::string, DiskEntry> baseline = TAVREL_TRY(s.TreeMoveBaseline());
  TreeMoveSnapshot snap;
  snap.Schema = kTreeMoveSchema;
  snap.WC = s.wc_text;
  snap.Source = source;
  snap.Destination = destination;
  snap.Session = s.session;
  snap.Sequence = s.sequence;
  for (const auto& [path, d] : baseline) {
    if (!TreeContains(source, path)) continue;
    PublicationEntry e;
    e.Path = path;
    e.Present = true;
    e.Mtime = d.Mtime;
    e.Size = d.Size;
    e.MD5 = d.MD5;
    e.Identity = d.Identity;
    e.IsDir = d.IsDir;
    snap.Entries.push_back(std::move(e));
  }
  TAVREL_TRY(detail::ValidateTreeMoveGeneration(s, snap));
  TAVREL_TRY(detail::TreeMoveBaselinePhase(baseline, snap));
  const TreeMoveSnapshot copy = snap;
  TAVREL_TRY(op(snap));
  if (!(snap == copy)) return base::Fail("tree move observations changed inside callback");
  TAVREL_TRY(ctx.Err());
  return s.AcknowledgeTreeMoveLocked(copy);
}

base::Status Scanner::WithTreeMoveRecovery(const base::Context& ctx, const TreeMoveSnapshot& p,
                                           const std::function<base::Status()>& inspect) {
  if (!inspect) return base::Fail("missing tree move recovery proof");
  ScannerImpl& s = *impl_;
  ScannerImpl::FenceLock fence(s);
  TAVREL_TRY(ctx.Err());
  TAVREL_TRY(detail::ValidateTreeMoveGeneration(s, p));
  const TreeMoveSnapshot copy = p;
  std::map<std::string, DiskEntry> baseline = TAVREL_TRY(s.TreeMoveBaseline());
  TAVREL_TRY(detail::TreeMoveBaselinePhase(baseline, copy));
  TAVREL_TRY(inspect());
  if (!(p == copy)) return base::Fail("tree move recovery observations changed");
  TAVREL_TRY(ctx.Err());
  return s.AcknowledgeTreeMoveLocked(copy);
}

base::Status ValidateFileDeleteSnapshot(const FileDeleteSnapshot* p, const std::string& wc) {
  if (p == nullptr || p->Schema != kFileDeleteSchema || p->WC != wc || wc.empty() || wc.front() != '/' ||
      detail::Clean(wc) != wc || wc.size() > detail::kMaxWC || p->Session.empty() ||
      p->Session.size() > detail::kMaxSession || !base::ValidUTF8(p->Session) || p->Sequence == 0 ||
      !detail::FencePath(p->Source) || p->Entry.Path != p->Source || p->Entry.IsDir || p->Entry.Size < 0 ||
      p->Entry.Identity.size() > detail::kMaxIdentity || !base::ValidUTF8(p->Entry.Identity) ||
      p->Entry.MD5.size() > detail::kMaxMD5) {
    return base::Fail("file deletion snapshot is unbound or invalid");
  }
  if (!p->Entry.Present &&
      (p->Entry.Mtime != 0 || p->Entry.Size != 0 || !p->Entry.MD5.empty() || !p->Entry.Identity.empty())) {
    return base::Fail("absent file deletion baseline contains metadata");
  }
  return base::Ok();
}

base::Status Scanner::WithFileDeletePreparation(const base::Context& ctx, const std::string& source,
                                                const std::function<base::Status(const FileDeleteSnapshot&)>& prepare) {
  if (!prepare || !detail::FencePath(source)) return base::Fail("invalid file deletion preparation");
  ScannerImpl& s = *impl_;
  // The preparation runs inside the delete's decision, and while it is
  // pending the kernel holds the file's folder: a cycle walking that folder
  // cannot end before the decision does, so the preparation takes the
  // baseline's lock alone, which no walk holds. A cycle walking meanwhile
  // carries this snapshot's sequence, so the completion's acknowledgement
  // drops whatever that cycle reports of the file. The lock is still waited for
  // only as long as the decision may take.
  std::unique_lock fence(s.baseline_mu, std::defer_lock);
  while (!fence.try_lock_for(std::chrono::milliseconds(25))) TAVREL_TRY(ctx.Err());
  TAVREL_TRY(ctx.Err());
  std::map<std::string, DiskEntry> baseline = TAVREL_TRY(s.TreeMoveBaseline());
  FileDeleteSnapshot snap;
  snap.Schema = kFileDeleteSchema;
  snap.WC = s.wc_text;
  snap.Source = source;
  snap.Session = s.session;
  snap.Sequence = s.sequence;
  snap.Entry.Path = source;
  if (auto it = baseline.find(source); it != baseline.end()) {
    snap.Entry.Present = true;
    snap.Entry.Mtime = it->second.Mtime;
    snap.Entry.Size = it->second.Size;
    snap.Entry.MD5 = it->second.MD5;
    snap.Entry.Identity = it->second.Identity;
    snap.Entry.IsDir = it->second.IsDir;
  }
  TAVREL_TRY(detail::ValidateFileDeleteGeneration(s, snap));
  TAVREL_TRY(detail::FileDeleteBaselinePhase(baseline, snap));
  const FileDeleteSnapshot copy = snap;
  TAVREL_TRY(prepare(snap));
  if (!(snap == copy)) return base::Fail("file deletion observations changed during preparation");
  return ctx.Err();
}

base::Status Scanner::WithFileDeleteRecovery(const base::Context& ctx, const FileDeleteSnapshot& p,
                                             const std::function<base::Status()>& inspect) {
  if (!inspect) return base::Fail("missing file deletion completion proof");
  ScannerImpl& s = *impl_;
  // The baseline's lock alone, as the preparation takes it: the program's
  // next unlink may hold a folder a walk stands in, and its decision comes
  // only after this completion.
  std::unique_lock fence(s.baseline_mu, std::defer_lock);
  while (!fence.try_lock_for(std::chrono::milliseconds(25))) TAVREL_TRY(ctx.Err());
  TAVREL_TRY(ctx.Err());
  TAVREL_TRY(detail::ValidateFileDeleteGeneration(s, p));
  const FileDeleteSnapshot copy = p;
  std::map<std::string, DiskEntry> baseline = TAVREL_TRY(s.TreeMoveBaseline());
  TAVREL_TRY(detail::FileDeleteBaselinePhase(baseline, copy));
  TAVREL_TRY(inspect());
  if (!(p == copy)) return base::Fail("file deletion recovery observations changed");
  TAVREL_TRY(ctx.Err());
  return s.AcknowledgeFileDeleteLocked(copy);
}

// ---- JSON forms ----

base::json::Value ToJSON(const PublicationEntry& e) {
  base::json::Value v = base::json::Value::object();
  v["Path"] = e.Path;
  v["Present"] = e.Present;
  v["Mtime"] = e.Mtime;
  v["Size"] = e.Size;
  v["MD5"] = e.MD5;
  v["Identity"] = e.Identity;
  v["IsDir"] = e.IsDir;
  return v;
}

namespace {

base::json::Value EntriesJSON(const std::vector<PublicationEntry>& entries) {
  if (entries.empty()) return nullptr;
  base::json::Value a = base::json::Value::array();
  for (const PublicationEntry& e : entries) a.push_back(ToJSON(e));
  return a;
}

struct Reader {
  const base::json::Value& v;
  std::string what;
  base::Status Check() const {
    if (!v.is_object()) return base::Fail(base::Sprintf("%s: value is not an object", what));
    return base::Ok();
  }
  const base::json::Value* Find(const char* k) const {
    auto it = v.find(k);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  }
  // Reads member k into out when it is present and not null; a value that
  // does not fit refuses the record with "<what>: member "k" must be <kind>".
  template <class T, class Fits>
  base::Status Member(const char* k, T& out, Fits fits, const char* kind) const {
    const base::json::Value* x = Find(k);
    if (x == nullptr) return base::Ok();
    if (!fits(*x)) return base::Fail(base::Sprintf("%s: member %q must be %s", what, k, kind));
    out = x->get<T>();
    return base::Ok();
  }
  base::Status Str(const char* k, std::string& out) const {
    return Member(
        k, out, [](const base::json::Value& x) { return x.is_string(); }, "a string");
  }
  base::Status Bool(const char* k, bool& out) const {
    return Member(
        k, out, [](const base::json::Value& x) { return x.is_boolean(); }, "a boolean");
  }
  base::Status I64(const char* k, int64_t& out) const {
    return Member(
        k, out,
        [](const base::json::Value& x) {
          return x.is_number_integer() && !(x.is_number_unsigned() && x.get<uint64_t>() > INT64_MAX);
        },
        "an integer");
  }
  base::Status U64(const char* k, uint64_t& out) const {
    return Member(
        k, out, [](const base::json::Value& x) { return x.is_number_unsigned(); }, "an unsigned integer");
  }
};

base::Result<PublicationEntry> EntryFromJSON(const base::json::Value& v) {
  Reader r{v, "publication entry"};
  TAVREL_TRY(r.Check());
  PublicationEntry e;
  TAVREL_TRY(r.Str("Path", e.Path));
  TAVREL_TRY(r.Bool("Present", e.Present));
  TAVREL_TRY(r.I64("Mtime", e.Mtime));
  TAVREL_TRY(r.I64("Size", e.Size));
  TAVREL_TRY(r.Str("MD5", e.MD5));
  TAVREL_TRY(r.Str("Identity", e.Identity));
  TAVREL_TRY(r.Bool("IsDir", e.IsDir));
  return e;
}

base::Result<std::vector<PublicationEntry>> EntriesFromJSON(const Reader& r) {
  std::vector<PublicationEntry> out;
  const base::json::Value* a = r.Find("Entries");
  if (a == nullptr) return out;
  if (!a->is_array()) return base::Fail(base::Sprintf("%s: member %q must be an array", r.what, "Entries"));
  for (const base::json::Value& e : *a) out.push_back(TAVREL_TRY(EntryFromJSON(e)));
  return out;
}

}  // namespace

base::json::Value ToJSON(const PublicationSnapshot& s) {
  base::json::Value v = base::json::Value::object();
  v["Session"] = s.Session;
  v["Sequence"] = s.Sequence;
  v["Entries"] = EntriesJSON(s.Entries);
  return v;
}

base::json::Value ToJSON(const TreeMoveSnapshot& s) {
  base::json::Value v = base::json::Value::object();
  v["Schema"] = s.Schema;
  v["WC"] = s.WC;
  v["Source"] = s.Source;
  v["Destination"] = s.Destination;
  v["Session"] = s.Session;
  v["Sequence"] = s.Sequence;
  v["Entries"] = EntriesJSON(s.Entries);
  return v;
}

base::json::Value ToJSON(const FileDeleteSnapshot& s) {
  base::json::Value v = base::json::Value::object();
  v["Schema"] = s.Schema;
  v["WC"] = s.WC;
  v["Source"] = s.Source;
  v["Session"] = s.Session;
  v["Sequence"] = s.Sequence;
  v["Entry"] = ToJSON(s.Entry);
  return v;
}

base::Result<PublicationSnapshot> PublicationSnapshotFromJSON(const base::json::Value& v) {
  Reader r{v, "publication snapshot"};
  TAVREL_TRY(r.Check());
  PublicationSnapshot s;
  TAVREL_TRY(r.Str("Session", s.Session));
  TAVREL_TRY(r.U64("Sequence", s.Sequence));
  s.Entries = TAVREL_TRY(EntriesFromJSON(r));
  return s;
}

base::Result<TreeMoveSnapshot> TreeMoveSnapshotFromJSON(const base::json::Value& v) {
  Reader r{v, "tree move snapshot"};
  TAVREL_TRY(r.Check());
  TreeMoveSnapshot s;
  TAVREL_TRY(r.Str("Schema", s.Schema));
  TAVREL_TRY(r.Str("WC", s.WC));
  TAVREL_TRY(r.Str("Source", s.Source));
  TAVREL_TRY(r.Str("Destination", s.Destination));
  TAVREL_TRY(r.Str("Session", s.Session));
  TAVREL_TRY(r.U64("Sequence", s.Sequence));
  s.Entries = TAVREL_TRY(EntriesFromJSON(r));
  return s;
}

base::Result<FileDeleteSnapshot> FileDeleteSnapshotFromJSON(const base::json::Value& v) {
  Reader r{v, "file deletion snapshot"};
  TAVREL_TRY(r.Check());
  FileDeleteSnapshot s;
  TAVREL_TRY(r.Str("Schema", s.Schema));
  TAVREL_TRY(r.Str("WC", s.WC));
  TAVREL_TRY(r.Str("Source", s.Source));
  TAVREL_TRY(r.Str("Session", s.Session));
  TAVREL_TRY(r.U64("Sequence", s.Sequence));
  if (const base::json::Value* e = r.Find("Entry")) s.Entry = TAVREL_TRY(EntryFromJSON(*e));
  return s;
}

}  // namespace tavrel::watcher
