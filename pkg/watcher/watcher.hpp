// watcher.hpp: the working-copy scanner, which finds local changes by polling.
//
// One Scanner per read-write working copy walks the tree once per scan period,
// compares it with its manifest and sends one Event per change into a bounded
// queue that the publication engine drains. It also keeps the change-storm
// hold and the fences that let publications, tree moves and file deletions
// change files without their effects being reported as user changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::watcher {

using Duration = std::chrono::nanoseconds;

// What happened to a path. The numbers are part of the contract with the
// publication engine's staging queue.
enum class OpType : int {
  Added = 0,            // a new path, or one that came back while its deletion was debounced
  Modified = 1,         // a file's content changed
  Deleted = 2,          // a path stayed missing for the debounce time
  Renamed = 3,          // a new file is the same file as exactly one missing file
  RenameUncertain = 4,  // a new file that may be a rename whose origin is not proven
};

// "file" or "dir".
using EntryType = std::string;
inline constexpr const char* kEntryFile = "file";
inline constexpr const char* kEntryDir = "dir";

// One detected change, the unit of the event queue.
struct Event {
  std::string Session;    // the scanner's session
  uint64_t Sequence = 0;  // the scan cycle that found the change
  std::string Path;       // absolute path
  std::string Rel;        // relative to the working-copy root, "/" separators, never empty
  std::string OldRel;     // Renamed only: the path the file was known under before
  EntryType Type;         // kEntryFile or kEntryDir
  OpType Op = OpType::Added;
  bool IdentityVerified = false;  // Renamed only: matched by file identity, not digest
};

using EventQueue = base::BoundedQueue<Event>;

// What the working copy's own record says differs from the disk. Paths are
// relative to the root, with "/" separators.
struct WorkingCopyRecord {
  std::vector<std::string> Unversioned;  // on disk, neither versioned nor ignored by Subversion
  std::vector<std::string> Missing;      // versioned, absent from disk
  std::vector<std::string> Modified;     // versioned files whose content differs from the record
};

struct Options {
  // Called after the change-storm phase changed; may be empty. Must not call
  // back into the scanner's fences.
  std::function<void()> StormChanged;
  // True while the working copy must not be scanned; may be empty.
  std::function<bool()> PublicationPending;
  std::filesystem::path WC;                     // working-copy root; required
  std::filesystem::path StatePath;              // manifest file; empty: none read at start, none saved at stop
  Duration ScanPeriod{};                        // 15 s when not positive
  std::filesystem::path BusyPath;               // busy marker; empty: commit.busy in the state folder
  Duration BusyTTL{};                           // 10 min when not positive
  Duration TicketsPoll{};                       // 12 s when not positive
  Duration DeletedDebounce{};                   // 10 min when not positive
  std::shared_ptr<const re2::RE2> IgnoreRegex;  // relative paths it matches are ignored; may be null
  std::string LogScope;
  bool UseMD5 = false;
  int64_t MD5PerFileCutoff = 0;  // 64 MiB when not positive
  int64_t MD5BudgetBytes = 0;    // 256 MiB when not positive
  double MD5BudgetFrac = 0;      // 0.3 when not greater than 0
  int ChanSize = 0;              // 1024 when not positive
  bool RequireSVNMetadata = false;
  bool RequireRenameIdentity = false;
  // The working copy is a virtual folder: a placeholder in it is the
  // server's item made local (a folder of its tree, a file read whole),
  // which publication never adds. Such an item is known from the first
  // sight on without being reported as new, so that only what the user does
  // to it later is.
  bool Anchor = false;
  // Read once a baseline walk has ended, before the baseline is taken; may
  // be empty (the walk alone is taken). A failure leaves the scanner
  // baselining, with the failure as its fault.
  std::function<base::Result<WorkingCopyRecord>(const base::Context&)> ReadRecord;
  // Every timer and time of the scanner runs on this clock; null: the real one.
  std::shared_ptr<base::Clock> Clock;
};

// What the scanner knew of one path (published or about to be).
struct PublicationEntry {
  std::string Path;
  bool Present = false;
  int64_t Mtime = 0;
  int64_t Size = 0;
  std::string MD5;
  std::string Identity;
  bool IsDir = false;
  friend bool operator==(const PublicationEntry&, const PublicationEntry&) = default;
};

struct PublicationSnapshot {
  std::string Session;
  uint64_t Sequence = 0;
  std::vector<PublicationEntry> Entries;
  friend bool operator==(const PublicationSnapshot&, const PublicationSnapshot&) = default;
};

// The manifest an acknowledgement will write, written ahead under a name of
// its own while the publication's commit runs (Scanner::DraftAcknowledgement).
// The acknowledgement of the same observations renames it into place when
// the manifest is still the file it was made from; otherwise, and when the
// draft is destroyed untaken, its file goes.
class AcknowledgementDraft {
 public:
  virtual ~AcknowledgementDraft() = default;
};

inline constexpr const char* kTreeMoveSchema = "tavrel.scanner-tree-move/v1";
inline constexpr const char* kFileDeleteSchema = "tavrel.scanner-file-delete/v1";

struct TreeMoveSnapshot {
  std::string Schema;
  std::string WC;
  std::string Source;
  std::string Destination;
  std::string Session;
  uint64_t Sequence = 0;
  std::vector<PublicationEntry> Entries;
  friend bool operator==(const TreeMoveSnapshot&, const TreeMoveSnapshot&) = default;
};

struct FileDeleteSnapshot {
  std::string Schema;
  std::string WC;
  std::string Source;
  std::string Session;
  uint64_t Sequence = 0;
  PublicationEntry Entry;
  friend bool operator==(const FileDeleteSnapshot&, const FileDeleteSnapshot&) = default;
};

// JSON forms with the field names as member names, in field order, none
// omitted; an empty Entries list is written as null. Readers refuse values of
// the wrong type ("<record>: member %q must be ...").
base::json::Value ToJSON(const PublicationEntry& e);
base::json::Value ToJSON(const PublicationSnapshot& s);
base::json::Value ToJSON(const TreeMoveSnapshot& s);
base::json::Value ToJSON(const FileDeleteSnapshot& s);
[[nodiscard]] base::Result<PublicationSnapshot> PublicationSnapshotFromJSON(const base::json::Value& v);
[[nodiscard]] base::Result<TreeMoveSnapshot> TreeMoveSnapshotFromJSON(const base::json::Value& v);
[[nodiscard]] base::Result<FileDeleteSnapshot> FileDeleteSnapshotFromJSON(const base::json::Value& v);

// The change-storm state shown in the repository status under "change_storm".
struct ChangeStormStatus {
  std::string Phase;  // "collecting" or "settling"
  base::Clock::WallTime Since{};
  int Changes = 0;
  int QuietScans = 0;
  int PendingEvents = 0;
  std::string Detail;  // omitted from JSON when empty
};
// {"phase", "since" (RFC 3339 UTC, fractional seconds), "changes",
// "quiet_scans", "pending_events", "detail" (only when not empty)}.
base::json::Value ToJSON(const ChangeStormStatus& s);

// Checks a stored tree-move snapshot against the working-copy root wc.
// Errors: "tree move snapshot is unbound or invalid", "tree move snapshot has
// invalid baseline entries", "tree move lacks a published directory baseline".
[[nodiscard]] base::Status ValidateTreeMoveSnapshot(const TreeMoveSnapshot* p, const std::string& wc);

// Checks a stored file-delete snapshot against the working-copy root wc.
// Errors: "file deletion snapshot is unbound or invalid", "absent file
// deletion baseline contains metadata".
[[nodiscard]] base::Status ValidateFileDeleteSnapshot(const FileDeleteSnapshot* p, const std::string& wc);

namespace detail {
struct ScannerImpl;
}

class Scanner {
 public:
  explicit Scanner(std::shared_ptr<detail::ScannerImpl> impl) : impl_(std::move(impl)) {}

  // Starts the backlog worker and the scan task (through runtime::Go) and
  // gives the receive side of the event queue. The queue is closed after both
  // tasks ended, which happens after ctx ends, one final cycle ran and the
  // manifest was saved. Call once.
  std::shared_ptr<EventQueue> Start(const base::Context& ctx);

  // Replaces the index with the manifest at path; the file's open or decode
  // error is returned and the index is then unchanged.
  [[nodiscard]] base::Status LoadState(const std::filesystem::path& path);
  // Writes the index as a manifest to path; writes nothing (and succeeds)
  // while a change storm forbids it or a publication is pending. Paths whose
  // reported changes the consumer has not yet accepted (AcceptStormEvents)
  // keep the entries they had before those changes, so that the next start
  // reports the changes again. Fails with
  // "watcher: working copy metadata is missing" without the .svn folder when
  // metadata is required, or with the write's error.
  [[nodiscard]] base::Status SaveState(const std::filesystem::path& path);
  // True when the index holds rel (relative, "/" separators): its removal
  // or rename is reported from the scans.
  bool Knows(const std::string& rel);
  // Total size of the indexed files and whether it is known yet.
  std::pair<int64_t, bool> WorkingCopySize();
  // What kept the last cycle that looked at the tree from doing its work,
  // when something did: a folder it could not read, a baseline or manifest
  // it could not save (a full disk). None once a cycle did its work again.
  // An entry that vanished while the walk met it is no fault.
  std::optional<std::string> Fault();

  // Change-storm hold: restored staged entries, durably accepted events
  // (counted in queue order; they also decide what SaveState may write),
  // whether a storm is held, and its status (none while idle).
  void RestoreStormBacklog(int entries);
  void AcceptStormEvents(int count);
  bool ChangeStormPaused();
  std::optional<::tavrel::watcher::ChangeStormStatus> ChangeStormStatus();

  // Records what the scanner knows of the paths about to be published.
  // Error: "invalid publication path".
  [[nodiscard]] base::Result<PublicationSnapshot> CapturePublication(const std::vector<std::string>& paths);
  // Writes a confirmed publication's observations into the manifest (and the
  // index where no newer scan ran) and acknowledges its paths. Errors:
  // "missing publication observations" (null or empty session),
  // "publication WC unavailable", "invalid publication observations", or the
  // manifest's read, decode or write error.
  // draft: one DraftAcknowledgement made for the same observations, or null.
  [[nodiscard]] base::Status AcknowledgePublication(const PublicationSnapshot* p,
                                                    AcknowledgementDraft* draft = nullptr);
  // Starts writing the manifest AcknowledgePublication(p) would write, beside
  // it; none when the scanner keeps no manifest of its own.
  std::unique_ptr<AcknowledgementDraft> DraftAcknowledgement(const PublicationSnapshot& p);
  // True when a publication or tree move of this session acknowledged the
  // event's path at or after the event's scan.
  bool EventAcknowledged(const Event& e);
  // Runs op (which changes a clean file without changing its content) with
  // scans held off, then acknowledges the file's prior metadata. Errors:
  // "invalid clean-file mutation", "clean-file mutation cannot acknowledge a
  // directory", op's error, the context's error, or the acknowledgement's.
  [[nodiscard]] base::Status WithCleanFileMutation(const base::Context& ctx, const std::string& rel,
                                                   const std::function<base::Status()>& op);

  // Runs op with the baseline snapshot of the tree source and, on success,
  // moves its baseline to destination and acknowledges both trees. Errors:
  // "invalid tree move", the baseline's and the snapshot checks' errors,
  // op's error, "tree move observations changed inside callback", the
  // context's error, or the acknowledgement's.
  [[nodiscard]] base::Status WithTreeMove(const base::Context& ctx, const std::string& source,
                                          const std::string& destination,
                                          const std::function<base::Status(const TreeMoveSnapshot&)>& op);
  // Re-accepts a stored tree-move snapshot after a crash: checks it, runs the
  // inspection (the caller's proof of the outcome) and applies the baseline
  // move unless it was applied already. Errors: "missing tree move recovery
  // proof", "tree move recovery observations changed", and as WithTreeMove.
  [[nodiscard]] base::Status WithTreeMoveRecovery(const base::Context& ctx, const TreeMoveSnapshot& p,
                                                  const std::function<base::Status()>& inspect);
  // Gives prepare the baseline snapshot of one file about to be deleted on
  // the server; changes nothing. It waits for no walk of the tree: a cycle
  // walking meanwhile carries the snapshot's sequence, so that the
  // completion drops what it reports of the file. Errors: "invalid file deletion preparation",
  // the baseline's and snapshot checks' errors, prepare's error, "file
  // deletion observations changed during preparation", the context's error.
  [[nodiscard]] base::Status WithFileDeletePreparation(
      const base::Context& ctx, const std::string& source,
      const std::function<base::Status(const FileDeleteSnapshot&)>& prepare);
  // Completes a file deletion (also after a restart): checks the snapshot,
  // runs the inspection and removes the file from the baseline, the index and
  // the backlog. Errors: "missing file deletion completion proof", "file
  // deletion recovery observations changed", and the checks' errors.
  [[nodiscard]] base::Status WithFileDeleteRecovery(const base::Context& ctx, const FileDeleteSnapshot& p,
                                                    const std::function<base::Status()>& inspect);

  // The scanner's session (a random UUID text).
  const std::string& Session() const;

 private:
  friend class ScannerTestPeer;
  std::shared_ptr<detail::ScannerImpl> impl_;
};

// Makes the scanner of one working copy. Errors: "watcher: Options.WC is
// empty", "watcher: WC missing or not a directory", and the change-storm
// marker's errors ("change storm marker is not a regular file", "invalid
// change storm marker; preserve state for diagnosis", or its read error).
[[nodiscard]] base::Result<std::shared_ptr<Scanner>> NewScanner(Options opts);

}  // namespace tavrel::watcher
