// journal.hpp: the recent-activity journal of one daemon process.
//
// The journal remembers, across all repositories, the latest news of each
// file (seen, queued, publishing, published, failed, received, reconciled)
// and the last daemon session events, in one file, recent-activity.json, in
// the per-user data folder. Every accepted change is on disk before the call
// returns; the user interface reads the journal through the contract server.
//
// A small journal is rewritten whole for every change. Once the file is large
// (kAppendFrom bytes and more), a Record that trims nothing appends its entry
// to a side log beside the file (recent-activity.json.log) instead, and the
// file is rewritten whole (and the side log removed) when the side log would
// outgrow it, or by any other change: a run of N Records then writes O(N)
// bytes rather than O(N^2). The side log names the exact bytes of the file it
// continues (by their hash), so Open replays it only over that file; a file
// rewritten before a crash could remove the side log makes the side log void.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/activity/entry.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::activity {

// The journal's file name in the per-user data folder (the parent of the
// root of the server client profiles).
inline constexpr std::string_view kFileName = "recent-activity.json";

// The size of the file from which a Record may append to the side log
// instead of rewriting the file.
inline constexpr size_t kAppendFrom = 16 * 1024;

// The most session events the journal keeps.
inline constexpr size_t kMaxSessions = 20;
// The largest journal file (and side log, which grows at most to the size
// of the file it continues) a reader takes.
inline constexpr size_t kMaxJournalBytes = size_t{256} << 20;

// ---- The narrow views other subsystems hold ----
// The journal offers each of these; a holder of one view asks for another
// with dynamic_cast (for example the publication service for Lister).

// Records entries: the read-only update loop's view.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // See Journal::Record.
  [[nodiscard]] virtual base::Status Record(const Entry& entry) = 0;
};

// Records and forgets entries: the publication service's view.
class Writer : public Recorder {
 public:
  // See Journal::Forget.
  [[nodiscard]] virtual base::Status Forget(std::string_view repo_id, std::string_view path) = 0;
};

// Lists entries: the contract server's view, and an optional one of the
// publication service.
class Lister {
 public:
  virtual ~Lister() = default;
  // See Journal::List.
  virtual std::vector<Entry> List() = 0;
};

// Lists session events (asked for by the contract server).
class SessionLister {
 public:
  virtual ~SessionLister() = default;
  // See Journal::Sessions.
  virtual std::vector<SessionEvent> Sessions() = 0;
};

// Settles entries of a commit that completed before a crash (asked for by
// the publication service and the commit recovery).
class CompletedRepairer {
 public:
  virtual ~CompletedRepairer() = default;
  // See Journal::RepairCompletedPublication.
  [[nodiscard]] virtual base::Result<bool> RepairCompletedPublication(const Entry& receipt, WallTime receipt_time) = 0;
};

// Records many entries with one rewrite of the file (asked for by writers
// that have many changes at once, such as a mass change or an update).
class BatchRecorder {
 public:
  virtual ~BatchRecorder() = default;
  // See Journal::RecordBatch.
  virtual std::vector<base::Status> RecordBatch(std::span<const Entry> entries) = 0;
  // See Journal::ForgetBatch.
  [[nodiscard]] virtual base::Status ForgetBatch(std::string_view repo_id, std::span<const std::string> paths) = 0;
};

// Records entries with one rewrite of the file where recorder is also a
// BatchRecorder, else one entry at a time; one status per entry, in order.
std::vector<base::Status> RecordAll(Recorder& recorder, std::span<const Entry> entries);

// One journal per daemon process. Every method holds the journal's mutex for
// its whole run, the write of the file included, so calls from any number of
// threads are serialised and writes never interleave. The journal never
// logs: every failure goes back to the caller.
//
// Journal order: UpdatedAt newest first; entries of the same instant by
// entry key (repository identifier, then cleaned path) in ascending byte
// order. The file, List and trimming use it.
class Journal final : public Writer,
                      public Lister,
                      public SessionLister,
                      public CompletedRepairer,
                      public BatchRecorder {
 public:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Merges the entry into the journal under its key (repository and cleaned
  // path) and rewrites the file (or appends to the side log, see above). Over an existing entry of the key, a zero
  // DetectedAt, an empty Kind and an absent Size take the existing values;
  // "published" over "published" with equal revision, kind, error ID,
  // DetectedAt and size changes nothing (no write, UpdatedAt kept). Then a
  // zero DetectedAt becomes now and UpdatedAt becomes now, and the entry must
  // be valid (else it is refused with the rule's message and nothing
  // changes). The entry replaces the existing one (its Path spelling wins),
  // the journal is trimmed to its group limit and the file is written. A
  // write failure is returned; the entry stays in memory and reaches the
  // file with the next successful write.
  [[nodiscard]] base::Status Record(const Entry& entry) override;

  // Records the entries as Record would one after another (each merged over
  // what the journal holds by then, the same key any number of times), but
  // trims and rewrites the file once at the end, so a mass change costs one
  // rewrite instead of one per file. The answer has one status per entry:
  // the entry's refusal, the write failure for an entry that changed the
  // journal when the write failed (it stays in memory, as with Record), or
  // success.
  std::vector<base::Status> RecordBatch(std::span<const Entry> entries) override;

  // Records a file received by an on-demand download, unless the journal
  // holds newer or more important news of that file. Refuses anything but
  // stage "received" with a positive revision ("hydration requires a
  // received revision") and an entry that is invalid once its times are
  // filled in. Records (answer true) when the key has no entry, an entry
  // "reconciled", or an entry "received"/"published" of a lower revision;
  // otherwise answers false without a write, so a download never replaces
  // the news of an unfinished or failed local change. Written as Record
  // writes. A write failure is returned (the entry stays in memory).
  [[nodiscard]] base::Result<bool> RecordHydration(const Entry& entry);

  // Turns the entry of the receipt's key into "published" with the
  // receipt's revision when a commit confirmed for it is known: the entry
  // exists, receipt_time is not zero, the entry did not change after it
  // (UpdatedAt <= receipt_time), its kind is the receipt's kind and its stage
  // is "pending", "detected" or "publishing". Every other field stays, both
  // times included. Otherwise answers false without a write. Refuses a
  // receipt that is not "published" with a positive revision and no error ID
  // ("completed activity repair requires a published receipt"). When the
  // write fails the journal is put back as it was and the error returned.
  [[nodiscard]] base::Result<bool> RepairCompletedPublication(const Entry& receipt, WallTime receipt_time) override;

  // A fresh copy of all entries in the journal order.
  std::vector<Entry> List() override;

  // Removes the entry of the key (repository, cleaned path) and rewrites the
  // file; an unknown key succeeds without a write. A write failure is
  // returned; the removal stays in memory.
  [[nodiscard]] base::Status Forget(std::string_view repo_id, std::string_view path) override;

  // Removes the entries of the repository's paths as Forget would one after
  // another, with one rewrite of the file at the end (none when no path had
  // an entry), so dropping a mass of unpublished files costs one write.
  [[nodiscard]] base::Status ForgetBatch(std::string_view repo_id, std::span<const std::string> paths) override;

  // Appends a session event (a zero time becomes now) and rewrites the file,
  // keeping the newest 20 events. Refuses an empty identifier or a phase
  // other than "started", "stopping" and "restarting" ("invalid session
  // event"); an event with the identifier and phase of one already held
  // succeeds without a change. When the write fails the previous events are
  // put back and the error returned.
  [[nodiscard]] base::Status RecordSession(const SessionEvent& event);

  // A fresh copy of the session events, oldest first.
  std::vector<SessionEvent> Sessions() override;

 private:
  friend base::Result<std::shared_ptr<Journal>> Open(const std::filesystem::path&, int, std::shared_ptr<base::Clock>);
  struct Passkey {};

 public:
  // Use Open.
  Journal(Passkey, std::filesystem::path path, int group_limit, std::shared_ptr<base::Clock> clock);

 private:
  using Ordered = std::vector<const Entry*>;
  enum class Merge { kStored, kUnchanged };

  WallTime NowLocked();
  // The recording steps after the clock was read: merge, fill times, check,
  // store. Writes nothing.
  [[nodiscard]] base::Result<Merge> MergeLocked(const Entry& entry, WallTime now);
  Ordered OrderLocked() const;
  // Drops the entries of groups beyond the limit; answers the journal order
  // of what is left.
  Ordered TrimLocked();
  // Rewrites the file whole; on success the side log is void and removed.
  [[nodiscard]] base::Status WriteLocked(const Ordered& order);
  // Persists the stored entry of a Record: appended to the side log when
  // that is allowed and cheaper, else the whole file rewritten.
  [[nodiscard]] base::Status PersistRecordLocked(const Entry& stored);
  [[nodiscard]] base::Status AppendLogLocked(const std::string& framed);
  // Every change of entries_ goes through these, keeping the group counts.
  void PutLocked(std::string key, Entry e);
  std::map<std::string, Entry>::iterator EraseLocked(std::map<std::string, Entry>::iterator it);
  void CountLocked(const Entry& e, int delta);
  void RecountLocked();
  // No group beyond the limit: trimming would drop nothing.
  bool WithinGroupLimitLocked() const;
  std::filesystem::path LogPath() const;

  std::mutex mu_;
  const std::filesystem::path path_;
  const int group_limit_;
  const std::shared_ptr<base::Clock> clock_;
  std::map<std::string, Entry> entries_;    // by entry key
  std::vector<SessionEvent> sessions_;      // oldest first
  std::map<std::string, int> group_sizes_;  // entries by group key
  int groups_[2] = {0, 0};                  // groups of others, of received revisions
  // The file as last written whole by this journal (or read by Open with no
  // live side log): its size and hash. Unknown means the next change
  // rewrites the file.
  bool base_known_ = false;
  size_t base_bytes_ = 0;
  uint64_t base_hash_ = 0;
  size_t log_bytes_ = 0;      // records appended to the side log of that file
  bool log_on_disk_ = false;  // a side log may exist (live or void)
};

// Opens the journal kept at path, which must be absolute ("activity journal
// path must be absolute"); a group limit that is not positive is 20; clock
// null means the system clock. A missing file opens an empty journal and
// writes nothing. Otherwise the file is read whole and must decode with the
// schema "tavrel.activity/v1" ("activity journal is invalid"); every entry
// must be valid (the first invalid one fails the open with its rule's
// message); a later entry of a key replaces an earlier one; the entries are
// trimmed in memory only. Session events without identifier, time or a known
// phase are dropped; the last 20 are kept. A side log that continues the
// file's exact bytes is replayed over it (its entries checked as the file's;
// a torn last record, as a crash leaves it, ends the replay), and the next
// change then rewrites the file whole; any other side log is ignored. Read
// errors other than a missing file are returned. Nothing is repaired or
// rewritten.
[[nodiscard]] base::Result<std::shared_ptr<Journal>> Open(const std::filesystem::path& path, int group_limit,
                                                          std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace tavrel::activity
