// scanner_impl.hpp: the scanner's record and internal operations, shared by its source files.
//
// Internal to the package (and its tests). Lock order: scan_mu, then
// baseline_mu, then backlog_save_mu, then mu; the storm's own lock may be
// taken under scan_mu.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/file_stamp.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/watcher/index.hpp"
#include "pkg/watcher/packed_text.hpp"
#include "pkg/watcher/storm.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::winlayer {
struct FileStat;
}

namespace tavrel::watcher::detail {

// The time of a baseline entry whose file may hold a change the baseline
// must not take as known (see Walk::StartWalk): no file carries it, so
// the next walk compares the file again. Manifests store it as any other time.
inline constexpr int64_t kUnsettledMtime = std::numeric_limits<int64_t>::min();

// A modification time as the file system keeps it.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The names of one folder in byte order, with the type the folder records
// for each (DT_*, DT_UNKNOWN where it records none).
class FolderNames {
 public:
  // Reads the folder open at dirfd through buf, kept by the caller from
  // folder to folder: a walk meets every folder of the tree each cycle, and
  // a directory stream per folder cost a second descriptor, an fstat and a
  // fcntl, and a string per name.
  base::Status Read(int dirfd, const std::string& shown, std::vector<char>& buf);
  size_t size() const { return names_.size(); }
  // The i-th name, followed in memory by its terminator.
  std::string_view name(size_t i) const { return View(names_[i]); }
  unsigned char type(size_t i) const { return names_[i].type; }
  // A copy holding no spare capacity, to be kept between walks.
  FolderNames Compact() const;

 private:
  struct Name {
    uint32_t offset;
    uint32_t size;
    unsigned char type;
  };
  std::string_view View(const Name& n) const { return {text_.data() + n.offset, n.size}; }
  std::string text_;
  std::vector<Name> names_;
};

// A folder's names as a walk read them, kept for the walks after it. The
// stamp identifies one state of its entries: on the file systems that move a
// folder's times with every entry made, removed or renamed in it, another
// state carries other times.
struct FolderListing {
  base::FileStamp stamp;
  uint32_t walk = 0;  // the last walk that met the folder
  FolderNames names;
};

// What a walk saw of a file written within the second the walk began.
struct Unsettled {
  FileTime mtime;
  int64_t size = 0;
  // Written while the walk ran: a later write within the same tick of the
  // file-time clock could carry this very time, so not even the exact time
  // tells that the file is unchanged.
  bool racy = false;
};

// One element of the manifest file.
struct DiskEntry {
  bool IsDir = false;
  std::string Path;
  int64_t Mtime = 0;
  int64_t Size = 0;
  std::string MD5;
  std::string Identity;
  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

struct BacklogItem {
  std::string Rel;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t QueuedAt = 0;
};

struct PendingMD5 {
  std::string MD5;
  int64_t Mtime = 0;
  int64_t Size = 0;
};

struct Glob {
  std::string raw;
  // Derived from raw once: the pattern without a leading "!", whether it
  // holds "**", and whether it is made of literals and "*" only.
  std::string pat;
  bool doublestar = false;
  bool star_only = false;
  // "**/" followed by literals and "*" without "/": matches the last element.
  bool last_element_only = false;
  std::string last_element_pat;
  // Such a pattern with no "*" (a name) or one (a literal head and tail, as
  // "*.tmp" or "~$*"), which every entry of every scan meets: compared as
  // literals, not through the general matcher. -1: any other pattern.
  int last_element_stars = -1;
  std::string last_element_head, last_element_tail;
};
Glob MakeGlob(std::string raw);

// The patterns of a scanner sorted for a walk that asks them about every
// entry: those naming a last element outright, and those naming one by an
// extension ("**/*.tmp"), are answered by one look-up each; the rest are
// asked in turn. The pointers are into the scanner's pattern lists, so the
// rules are rebuilt whenever those change.
struct NameRules {
  // A few short texts, found by their last byte and then their length: no
  // hashing of every name of the tree.
  class Set {
   public:
    void clear() {
      for (auto& b : by_last_) b.clear();
      has_empty_ = false;
    }
    void insert(std::string s) {
      if (s.empty()) {
        has_empty_ = true;
        return;
      }
      by_last_[static_cast<unsigned char>(s.back())].push_back(std::move(s));
    }
    bool contains(std::string_view s) const {
      if (s.empty()) return has_empty_;
      for (const std::string& t : by_last_[static_cast<unsigned char>(s.back())]) {
        if (t.size() == s.size() && t == s) return true;
      }
      return false;
    }

   private:
    std::array<std::vector<std::string>, 256> by_last_;
    bool has_empty_ = false;
  };
  Set names;
  Set extensions;  // each "." and then no other "."
  std::vector<const Glob*> rest;
  void Build(const std::vector<const std::vector<Glob>*>& lists);
  // Whether the entry rel with the last element name matches any pattern.
  bool Match(std::string_view rel, std::string_view name) const;
};

// Counters of one cycle, for the summary line.
struct Counters {
  int added = 0, modified = 0, deleted = 0, ignored = 0, md5_done = 0, md5_skipped = 0;
  int folders_read = 0;  // folders whose names the walk read (not those kept)
};

enum class Mode { kBaselining = 0, kActive = 1 };

using AppendFn = std::function<void(Event)>;

// An acknowledgement's manifest written ahead (fences.cpp): the manifest as
// it stood when the draft began, pinned open so that its inode names no
// other file while the draft lives, with the observations' edits put in,
// written to a temporary file beside it and flushed; the write then waits
// before its rename for Settle.
class ManifestDraft final : public AcknowledgementDraft {
 public:
  ManifestDraft(std::filesystem::path path, PublicationSnapshot p);
  // Drops the draft unless it was settled, and waits for its write.
  ~ManifestDraft() override;
  ManifestDraft(const ManifestDraft&) = delete;
  ManifestDraft& operator=(const ManifestDraft&) = delete;

  const PublicationSnapshot& snapshot() const { return snapshot_; }
  // Whether the draft's file waits for its rename, made from the manifest
  // that is at the path now (so no writer replaced or changed it since).
  bool Current();
  // take: the draft's file is renamed over the manifest, and the status of
  // that rename and of the folder's flush is returned; otherwise the file
  // goes. Once: later calls answer the first one's status.
  base::Status Settle(bool take);

 private:
  void Write();
  enum class Verdict { kNone, kTake, kDrop };
  const std::filesystem::path path_;
  const PublicationSnapshot snapshot_;
  // Taken under the scanner's locks (the acknowledgement's), and takes none.
  std::mutex mu_;
  std::condition_variable changed_;
  base::UniqueFd base_;                        // guarded by mu_
  std::optional<base::FileStamp> base_stamp_;  // guarded by mu_
  bool ready_ = false, done_ = false;          // guarded by mu_
  Verdict verdict_ = Verdict::kNone;           // guarded by mu_
  base::Status result_;                        // guarded by mu_
  runtime::TaskGroup writer_;                  // last: joined before the members above go
};

// Removes the files of drafts a daemon killed while its commit ran left
// beside the manifest: a scanner has made none of its own before it starts.
void RemoveStaleDrafts(const std::filesystem::path& manifest);

struct ScannerImpl {
  std::function<void()> storm_changed;
  std::unique_ptr<ChangeStorm> storm;
  bool scan_complete = false;
  // The first failure of the running cycle that will not pass by itself
  // (the scan task's), and whether the cycle looked at the tree at all (a
  // busy or held cycle tells nothing about the tree).
  std::optional<std::string> cycle_fault;
  bool cycle_walked = false;
  // The fault of the last cycle that looked at the tree (fault_mu, which
  // guards nothing else: a status may ask it at any time).
  std::mutex fault_mu;
  std::optional<std::string> fault;
  int scan_activity = 0;
  // Held by a whole scan cycle, the digests, the captures and the fences
  // that change the index.
  std::timed_mutex scan_mu;
  // The baseline's lock: held by whoever writes the manifest or moves the
  // sequence or the acknowledgements, never across a walk of the tree.
  // While a file delete waits for its decision the kernel holds the file's
  // folder, and a walk there cannot end before the decision does: the
  // delete's preparation, which reads only what this lock guards, takes it
  // alone, and so does EventAcknowledged, which the intake calls under the
  // working-copy lock the delete also needs.
  std::timed_mutex baseline_mu;
  std::string session;
  uint64_t sequence = 0;                                              // written under scan_mu and baseline_mu
  std::map<std::string, uint64_t> acknowledged;                       // baseline_mu
  std::optional<std::map<std::string, uint64_t>> acknowledged_trees;  // baseline_mu
  std::function<bool()> publication_pending;
  std::filesystem::path wc;
  std::string wc_text;
  std::filesystem::path state_path;
  Duration period{}, busy_ttl{}, tickets_int{}, debounce{};
  std::filesystem::path busy_path;
  talk::Logger lg;
  bool use_md5 = false;
  int64_t md5_cutoff = 0, md5_budget_bytes = 0;
  double md5_budget_frac = 0;
  int chan_size = 0;
  bool require_svn = false, require_identity = false;
  bool anchor = false;
  std::shared_ptr<base::Clock> clock;
  std::function<base::Result<WorkingCopyRecord>(const base::Context&)> read_record;

  std::mutex mu;
  Index cur;
  // The walks so far (scan_mu): each marks the entries it meets with its count.
  uint32_t walks = 0;
  int64_t total_bytes = 0;
  bool size_known = false;
  std::unordered_map<std::string, base::Clock::TimePoint> missing_since;
  // Deleted files whose completion was acknowledged while a walk held
  // scan_mu (mu). A walk may stand in a folder that the kernel holds for the
  // next pending unlink, whose decision waits for this completion: the
  // completion takes the baseline's lock alone and leaves the index's part
  // to the next holder of scan_mu.
  std::vector<std::string> removals_waiting;
  // The files the last walk found without their content on disk (scan_mu).
  winlayer::RemoteOnlyMemo remote_only;

  std::filesystem::path ignore_path;
  std::optional<std::filesystem::file_time_type> ignore_mtime;
  std::vector<Glob> builtin_globs, hard_globs, soft_globs;
  NameRules name_rules;  // of the three lists above
  std::shared_ptr<const re2::RE2> ig_regex;

  std::filesystem::path backlog_path;
  std::vector<BacklogItem> backlog;
  std::mutex backlog_save_mu;
  // Every active scan saves the backlog, which is mostly unchanged (often
  // empty) at rest: a save of the bytes the file still holds is left out.
  base::AtomicWriteMemo backlog_written;
  std::map<std::string, PendingMD5> pending_md5;

  Mode mode = Mode::kBaselining;
  // The files the last walk saw written within the second it began, by
  // relative path (scan_mu): the next walk takes one as unchanged only while
  // its exact time and size are still these (never when it was racy). Each
  // walk replaces them with its own.
  std::map<std::string, Unsettled> unsettled;
  // The listing of each folder the walks met that had not changed since
  // before the second the walk began, by relative path (scan_mu). A walk
  // reads again only the folders whose stamp differs: every walk still
  // examines every entry, but most folders of a tree at rest are not read.
  std::unordered_map<std::string, FolderListing> listings;

  // What the consumer has not yet durably accepted (mu). Events are counted
  // in queue order when collected; AcceptStormEvents counts those the
  // consumer saved. For every path with a change not yet accepted, `before`
  // is its entry ahead of the first such change (none: it was not indexed)
  // and `last` the count of reported events that covers its latest change.
  // Saves of the index put `before` back, so a restart reports the change
  // again instead of taking it as known while the consumer never staged it.
  struct Unaccepted {
    std::optional<Meta> before;
    uint64_t last = 0;
  };
  std::map<std::string, Unaccepted> unaccepted;
  uint64_t reported_events = 0, accepted_events = 0;
  // The counts the manifest file last reflected (mu); checkpointed: a save
  // of this process wrote it. A cycle that ends with other counts saves it
  // again (see ScanCycle).
  uint64_t saved_reported = 0, saved_accepted = 0;
  bool checkpointed = false;
  // The last cycle's checkpoint was left to this one; the last one tried
  // failed (mu).
  bool checkpoint_deferred = false, checkpoint_failing = false;
  // The entries ahead of this cycle's changes, first one per path (scan_mu).
  std::map<std::string, std::optional<Meta>> cycle_before;
  // The counters of the last cycle that walked (scan_mu), for tests and benchmarks.
  Counters last_counters;

  // What else than the tree an active walk's outcome depends on: the edits
  // of the index made outside the walks (mu) and the ignore file's time.
  struct QuietKey {
    uint64_t edits = 0;
    std::optional<std::filesystem::file_time_type> ignore;
    bool operator==(const QuietKey&) const = default;
    bool matches(const QuietKey& o) const { return *this == o; }
  };
  uint64_t index_edits = 0;
  // In a virtual folder the filter's change mark tells when the tree cannot
  // have changed since the last walks (scan_mu): such a cycle is spared the
  // walk, one at least a minute still walking.
  winlayer::QuietWalks<QuietKey> quiet_walks;
  // Whether the active walk about to begin is spared; if not, it begins.
  bool SpareActiveWalk();
  // Whether what the active walk just made (counters c, pending_md5 handed
  // to it: had_pending) leaves anything for a later walk.
  bool WalkFoundSomething(const Counters& c, bool had_pending);

  // What the last identity checkpoint learnt of the manifest file (scan_mu).
  struct CheckpointCache {
    base::FileStamp stamp;
    std::map<std::string, DiskEntry> candidates;  // entries without identity, with a digest
  };
  std::optional<CheckpointCache> checkpoint_cache;
  // The manifest file as this scanner last wrote it, in its own form and in
  // byte order of paths (scan_mu, which every writer of it holds): none
  // before its first write, after a write in another order, or after one
  // that failed.
  std::optional<base::FileStamp> manifest_written;

  // scanner.cpp
  bool WorkingCopyAvailable() const;
  bool IsBusy();
  void ScanCycle(const base::Context& ctx, EventQueue& q);
  // Marks the running cycle incomplete for a failure that will not pass by
  // itself; the first one is its fault.
  void NoteFault(const std::string& what);
  void ScanCycleCollect(const base::Context& ctx, const AppendFn& append);
  // The baselining part of a cycle: walks, and takes the walk as the
  // baseline once it agrees with the working copy's record.
  void TakeBaseline(const base::Context& ctx, Counters& c, const AppendFn& append);
  // Brings the baseline walk next in line with the working copy's record
  // (read_record), so that the first active walk reports what differs.
  base::Status AlignWithRecord(const base::Context& ctx, Index& next);
  // Set by ScanCycleCollect (scan_mu) when a busy working copy allowed only
  // its tickets: the cycle then rests until this time, without scan_mu.
  std::optional<base::Clock::TimePoint> busy_wait;
  // Set by ScanCycleCollect (scan_mu): the cycle's summary line, written
  // once its events are queued, so that whoever reads it can count on
  // finding them there; info tells its level (else debug, when on).
  std::string scan_line;
  bool scan_line_info = false;
  void Loop(const base::Context& ctx, EventQueue& q);
  std::string StormPhase();
  void NotifyStormTransition(const std::string& before);
  void ObserveScanChange();
  // Notes rel's entry ahead of a change this cycle reports (m null: none).
  void NoteBefore(const std::string& rel, const Meta* m);
  // Adds the cycle's n events and their entries to the unaccepted changes.
  void RecordReported(size_t n);
  void Accepted(int n);
  // SaveState's body: whether it wrote the manifest (a storm or a pending
  // publication forbids it).
  base::Result<bool> SaveStateWritten(const std::filesystem::path& path);
  // Saves the manifest after a complete cycle when events were reported or
  // accepted since it was last written.
  void CheckpointManifest();
  // Drops the unaccepted changes of the paths that match (a fence took them over).
  void DropUnacceptedLocked(const std::function<bool(const std::string&)>& match);
  // Waits until the monotonic time when or the end of ctx; false when ctx ended.
  bool WaitUntil(const base::Context& ctx, base::Clock::TimePoint when);

  // walk.cpp
  // file_bytes: where the walk leaves the bytes of the index's files.
  Index ScanTreeEmit(const base::Context& ctx, Counters& c, bool emit, const AppendFn& append,
                     int64_t* file_bytes = nullptr);
  void ScanTicketsEmit(const AppendFn& append);
  std::string ToRelPOSIX(const std::filesystem::path& p) const;
  std::string AbsOf(const std::string& rel) const;

  // manifest.cpp
  base::Status LoadState(const std::filesystem::path& path);
  base::Status SaveState(const std::filesystem::path& path);
  base::Status WriteJSON(const std::filesystem::path& path, const base::json::Value& v);
  // Writes the manifest's bytes as WriteJSON writes a value. Each writer
  // gives its elements in byte order of paths but one, which keeps the order
  // the file had (kAsRead).
  enum class ManifestOrder { kByPath, kAsRead };
  base::Status WriteManifest(const std::filesystem::path& path, std::string_view bytes,
                             ManifestOrder order = ManifestOrder::kByPath);
  base::Status WriteManifest(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                             ManifestOrder order = ManifestOrder::kByPath);
  // Set by every manifest write, taken at the end of a cycle: the memory
  // that the writes, and the publications they follow, freed is then handed
  // back to the system (see ScanCycle). An idle cycle writes nothing and
  // costs nothing here.
  std::atomic<bool> release_due{false};
  base::Status CheckpointIdentities(const Index& walked);
  // After an edit of the index from outside a walk (mu held): the total is
  // computed again, and the edit counted, so the next walk is made.
  void IndexEditedLocked();

  // ignore.cpp
  base::Status ReloadIgnores();
  bool IsIgnored(std::string_view rel, bool is_dir) const;
  // After any change of the pattern lists.
  void RebuildNameRules();

  // backlog.cpp
  void EnqueueBacklog(const std::string& rel, int64_t size, int64_t mtime);
  void LoadBacklog();
  base::Status SaveBacklog();
  void RunBacklogWorker(const base::Context& ctx);
  void ProcessOneBacklogItem(const base::Context& ctx);
  void RemoveBacklogEntry(const BacklogItem& item);

  // fences.cpp
  // Both locks of a fence that changes the baseline.
  struct FenceLock {
    explicit FenceLock(ScannerImpl& s) : scan(s.scan_mu), baseline(s.baseline_mu) { s.ApplyWaitingRemovalsLocked(); }
    std::lock_guard<std::timed_mutex> scan;
    std::lock_guard<std::timed_mutex> baseline;
  };
  // draft: one made for the same observations, or null.
  base::Status AcknowledgePublicationLocked(const PublicationSnapshot& p, ManifestDraft* draft);
  base::Result<std::map<std::string, DiskEntry>> TreeMoveBaseline();
  base::Status AcknowledgeTreeMoveLocked(const TreeMoveSnapshot& p);
  // baseline_mu held; the index entry goes at once when no walk holds
  // scan_mu, else as soon as the lock is free (removals_waiting).
  base::Status AcknowledgeFileDeleteLocked(const FileDeleteSnapshot& p);
  // scan_mu held: the index drops the files of removals_waiting.
  void ApplyWaitingRemovalsLocked();
  // scan_mu and mu held.
  void RemoveFromIndexLocked(const std::string& rel);
};

// manifest.cpp helpers

// The manifest's bytes, built one element at a time in the order added (byte
// order of paths), the same bytes as DiskListJSON encoded by WriteJSON: a
// large index is written without a decoded copy of it.
class ManifestText {
 public:
  ManifestText();
  void Add(std::string_view path, const Meta& m);
  void Add(const DiskEntry& d);
  // An element as this writer wrote it (WrittenElement::bytes of a plain one).
  void AddWritten(std::string_view element);
  std::string Finish() &&;

 private:
  std::string bytes_;
  size_t count_ = 0;
};
std::string ManifestBytes(const Index& idx);
// A manifest made from another one read whole (the source), in the bytes
// ManifestText would write for the same elements, as pieces: runs of the
// source's elements kept as they stand (with the separators between them)
// are spans of the source, so rewriting a large manifest for a few edited
// entries copies it once, into the file, and not first into a second buffer.
class ManifestSplice {
 public:
  explicit ManifestSplice(std::string source = {});
  // The whole content as one text, for a manifest made without a source.
  static ManifestSplice Whole(std::string bytes);
  const std::string& source() const { return *source_; }
  void Add(const DiskEntry& d);
  // An element of the source as ManifestText wrote it (WrittenElement::bytes
  // of a plain one), or a run of its elements one after another with the
  // separators between them: a view into source().
  void AddWritten(std::string_view element);
  // Drops everything added (the source stays).
  void Reset();
  // The pieces to write one after another; valid while this object lives
  // and nothing more is added.
  std::vector<std::string_view> Finish();

 private:
  struct Piece {
    bool from_source = false;
    size_t off = 0, len = 0;
  };
  void Text(std::string_view text);
  void Span(size_t off, size_t len);
  std::unique_ptr<std::string> source_;  // on the heap: the views survive a move
  std::string text_;                     // every piece not from the source
  std::vector<Piece> pieces_;
  size_t count_ = 0;
  bool finished_ = false;
};
// The largest manifest a reader takes: a working copy of a few million
// paths; a larger file is not one.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 30;
// The largest digest backlog a reader takes: its entries are bounded in
// number, each by the length of its path.
inline constexpr size_t kMaxBacklogBytes = size_t{64} << 20;
// Reads the manifest's bytes as DecodeDiskList reads their decoded value,
// handing each element to each as it is read.
base::Status DecodeDiskEntries(std::string_view bytes, const std::function<void(DiskEntry&&)>& each);
// One element of a manifest in the form ManifestText writes. The views point
// into the manifest's bytes. plain: every text of the element is written as
// it is (no escape), so the views are its values and bytes are exactly what
// ManifestText writes for them; otherwise decoded holds what the parser read.
struct WrittenElement {
  std::string_view bytes;  // from "{" to "}"
  bool plain = true;
  bool is_dir = false;
  std::string_view path, md5, identity;
  int64_t mtime = 0, size = 0;
  DiskEntry decoded;
  DiskEntry Disk() const;
  std::string_view Path() const { return plain ? path : std::string_view(decoded.Path); }
};
// Hands each element of a manifest written by ManifestText to each, in
// order; false (after handing out those before it) at the first byte that is
// not the writer's, when the caller has to read the text as JSON instead.
bool ReadWrittenManifest(std::string_view bytes, const std::function<void(const WrittenElement&)>& each);
// The element written after the separator that from begins with ("\n  ",
// the writer's newline and indent, then its "{"), read as ReadWrittenManifest
// reads it; none when what follows is not the writer's element.
std::optional<WrittenElement> ReadWrittenElement(std::string_view from);
// The stamp of the file at path as stat shows it; none when it cannot be
// read.
std::optional<base::FileStamp> StampOfPath(const std::filesystem::path& path);
std::vector<DiskEntry> ToDiskList(const Index& idx);
base::json::Value DiskListJSON(const std::vector<DiskEntry>& list);
// Tolerant decode (unknown members ignored).
base::Result<std::vector<DiskEntry>> DecodeDiskList(const base::json::Value& v);
Meta MetaOf(const DiskEntry& d);
// A state file's bytes as the writers below write a value.
std::string EncodeStateJSON(const base::json::Value& v);
// How the writers below write a state file (the temporary name's style, the
// mode).
base::AtomicWriteOptions StateWriteOptions();
base::Status AtomicWriteBytesInExistingDir(const std::filesystem::path& path, std::string_view bytes);
base::Status AtomicWriteBytesInExistingDir(const std::filesystem::path& path, std::span<const std::string_view> pieces);
base::Status AtomicWriteJSONInExistingDir(const std::filesystem::path& path, const base::json::Value& v);
base::Status AtomicWriteJSON(const std::filesystem::path& path, const base::json::Value& v);

// walk.cpp helpers
struct Digest {
  std::string md5;
  int64_t bytes = 0;
  FileTime mtime;  // the file's time once it was read
};
// The identity of the file st examined, as the index keeps it: its numbers,
// never spelt; empty when it has none. serial is its volume's.
PackedIdentity PackedIdentityOf(const winlayer::FileStat& st, uint32_t serial);
// A folder of set-aside conflicted copies: walks neither enter nor index it.
inline bool ConflictCopiesFolder(std::string_view name) { return name.starts_with("!kolizje"); }
// MD5 of at most budget bytes of the file, read in 128 KiB chunks.
base::Result<Digest> MD5FileBudgetedContext(const base::Context& ctx, const std::filesystem::path& path,
                                            int64_t budget);
std::string PathAbs(const std::filesystem::path& p);

// ignore.cpp helpers
bool GlobMatch(const Glob& g, std::string_view rel);

// fences.cpp helpers
bool PublicationPath(std::string_view p);
bool TreeContains(std::string_view root, std::string_view p);

}  // namespace tavrel::watcher::detail
