// journal.hpp: the release journal of one file of an anchor: where a
// release's retained copy and its write-once phase records live, how they
// are read back strictly, and the one operation that advances the phase.
//
// Linux readings. The store is the data root's "explorer-release" folder;
// each transaction is "explorer-release/<uuid>/" with "data.bin", the phase
// records "00.json" to "03.json", the retirement's files and ".resume.lock".
// The process guard is an exclusive, non-blocking flock on ".resume.lock"
// (a second holder fails at once with EWOULDBLOCK); the folders of the
// released path and of the journal are held by anchorguard's directory
// guards while it is held. Outside a served root, what keeps writers away
// from a pinned file is anchorguard's read lease with the identity checked
// again before and after each effect: weaker than a share mode, since a
// writer is only made to wait for the lease's break.
//
// Within one hold of the process guard, the retained copy is read in full
// once (or hashed while it is written) and then stays pinned: a read lease
// that no writer has broken, on the same single-link file, stands for each
// later re-reading of its bytes in that hold. On Linux a lease breaks on
// any open for writing or truncation, through any link, and cannot be taken
// while a writer has the file open; the descriptor it is held through also
// keeps the file's inode from being reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/anchorguard/guard.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::winlayer::cloudfiles {
class Platform;
}

namespace tavrel::anchorrelease {

inline constexpr std::string_view kErrInvalidIdentity = "invalid Explorer release identity";
inline constexpr std::string_view kErrRepositoryUUID = "release requires the actual SVN repository UUID";
inline constexpr std::string_view kErrStoreCanonical = "release storage needs an explicit canonical local directory";
inline constexpr std::string_view kErrStoreInsideWC = "release copy must be outside the WC";
inline constexpr std::string_view kErrTransactionID = "invalid release transaction ID";
inline constexpr std::string_view kErrRecordTooLarge = "release record exceeds size limit";
inline constexpr std::string_view kErrRecordTrailing = "release record has trailing data";
inline constexpr std::string_view kErrOtherTransaction =
    "release evidence belongs to another transaction, WC or repository";
inline constexpr std::string_view kErrRetainedUSN = "invalid retained USN";
inline constexpr std::string_view kErrRetainedDigest = "invalid retained digest";
inline constexpr std::string_view kErrRootReplaced = "release WC root was replaced";
inline constexpr std::string_view kErrPhaseGap = "release phase history has a gap";
inline constexpr std::string_view kErrPhaseIdentity = "release phase identity changed";
inline constexpr std::string_view kErrRetainedBytes = "retained bytes do not match the release evidence";
inline constexpr std::string_view kErrRequestOrder = "release request is duplicate, out of order or unsupported";
inline constexpr std::string_view kErrProcessGuard = "invalid release process guard";
inline constexpr std::string_view kErrRepositoryURL = "invalid retained repository URL";

// The phases, in their only order; a phase's index names its record file.
inline constexpr std::string_view kPhaseRetained = "retained";
inline constexpr std::string_view kPhasePrepareRequested = "prepare_requested";
inline constexpr std::string_view kPhaseExcludeRequested = "exclude_requested";
inline constexpr std::string_view kPhaseRestoreRequested = "restore_requested";
inline constexpr std::string_view kAnchorReleasePhases[] = {kPhaseRetained, kPhasePrepareRequested,
                                                            kPhaseExcludeRequested, kPhaseRestoreRequested};

// The cap of every record file (phase records, fence, retirement files).
inline constexpr int64_t kRecordLimit = 16384;
inline constexpr char kRetainedCopy[] = "data.bin";
inline constexpr char kResumeLock[] = ".resume.lock";

// What a release is of.
struct AnchorReleaseIdentity {
  std::string ServerID;
  std::string RepoID;
  std::string RepoURL;
  std::string RepoUUID;  // canonical lower-case 8-4-4-4-12
  std::string WC;        // absolute and clean: the anchor's folder
  std::string Rel;       // the canonical anchor path with "/"
  int64_t Revision = 0;  // BASE, above 0
  friend bool operator==(const AnchorReleaseIdentity&, const AnchorReleaseIdentity&) = default;
};

// One phase record; every record of a transaction differs only in Phase.
struct AnchorReleaseRecord {
  int64_t Version = 0;  // always 2
  std::string ID;
  AnchorReleaseIdentity Identity;
  anchorguard::AnchorReleaseFileID Root;
  anchorguard::AnchorReleaseFileID Source;
  std::string USN;
  int64_t Size = 0;
  std::string SHA256;
  std::string Phase;
  friend bool operator==(const AnchorReleaseRecord&, const AnchorReleaseRecord&) = default;
};

// The record's compact JSON, keys in field order, and its strict reading:
// members named twice or unknown are refused, missing ones stay zero.
base::json::Value AnchorReleaseRecordJSON(const AnchorReleaseRecord& r);
[[nodiscard]] base::Result<AnchorReleaseRecord> AnchorReleaseRecordFromJSON(const base::json::Value& v);

// One JSON value of bytes (read through a file of at most limit + 1 bytes):
// a member named twice is refused, anything but white space after it gives
// trailing_text.
[[nodiscard]] base::Result<base::json::Value> DecodeReleaseValue(std::string_view bytes,
                                                                 std::string_view trailing_text);

[[nodiscard]] base::Status ValidateAnchorReleaseIdentity(const AnchorReleaseIdentity& identity);
[[nodiscard]] base::Status ValidateAnchorReleaseStore(const std::string& store, const std::string& wc);

// The repository URL of the released file: RepoURL's path without one
// trailing "/", then "/" and Rel, written with its path escaped afresh.
[[nodiscard]] base::Result<std::string> AnchorReleaseURL(const AnchorReleaseRecord& record);
[[nodiscard]] base::Result<std::string> AnchorReleaseIdentityURL(const AnchorReleaseIdentity& identity);

// The WC joined with Rel.
std::filesystem::path AnchorReleaseSourcePath(const AnchorReleaseIdentity& identity);

// At most limit + 1 bytes of fd from its start.
[[nodiscard]] base::Result<std::string> ReadReleaseBytes(int fd, int64_t limit);

// Reads one record file strictly: a pinned ordinary single-link file (the
// open's errors unchanged, ENOENT for a missing one), at most 16,384 bytes.
[[nodiscard]] base::Result<AnchorReleaseRecord> ReadAnchorReleaseRecord(winlayer::cloudfiles::Platform& platform,
                                                                        const base::Context& ctx,
                                                                        const std::filesystem::path& file);

// A file whose bytes were proven to be Size bytes of SHA256 and that has
// stayed pinned since.
struct AnchorReleaseProvenFile {
  anchorguard::AnchorReleasePinnedFile file;
  int64_t Size = 0;
  std::string SHA256;

  // Succeeds while the pin holds (see AnchorReleasePinnedFile::Recheck) for
  // bytes of size and sha256 at path; the pin then stands for reading the
  // bytes again. Otherwise the pin's failure, joined with changed.
  [[nodiscard]] base::Status Holds(const std::filesystem::path& path, int64_t size, const std::string& sha256,
                                   std::string_view changed) const;
};

// What one hold of the process guard keeps proven: the retained copy, and
// the released source between the checks that its pin can stand for.
struct AnchorReleasePins {
  std::optional<AnchorReleaseProvenFile> copy;
  std::optional<AnchorReleaseProvenFile> source;
  // Closes both pins, the source first; answers the first close error.
  [[nodiscard]] base::Status Close();
};

// The in-memory handle of one transaction; it holds no open handle. Its
// readings of the copy use the pins of the process guard's hold when the
// calling thread holds the guard (see Lock).
class AnchorReleaseJournal {
 public:
  AnchorReleaseJournal() = default;
  AnchorReleaseJournal(std::string store, AnchorReleaseIdentity identity, std::string id)
      : store_(std::move(store)), identity_(std::move(identity)), id_(std::move(id)) {}

  const std::string& store() const { return store_; }
  const AnchorReleaseIdentity& identity() const { return identity_; }
  const std::string& id() const { return id_; }
  std::filesystem::path dir() const { return std::filesystem::path(store_) / id_; }
  std::filesystem::path copy() const { return dir() / kRetainedCopy; }

  [[nodiscard]] base::Status Validate() const;
  // The latest record, every record checked; the copy is not read.
  [[nodiscard]] base::Result<AnchorReleaseRecord> InspectRecords(winlayer::cloudfiles::Platform& platform,
                                                                 const base::Context& ctx) const;
  // InspectRecords and the copy proven against the latest record: read in
  // full, or, within a hold that has the copy pinned, the pin checked. The
  // first full reading in a hold leaves the copy pinned for the hold.
  [[nodiscard]] base::Result<AnchorReleaseRecord> Inspect(winlayer::cloudfiles::Platform& platform,
                                                          const base::Context& ctx) const;
  // Appends the record of phase, which must directly follow the latest.
  [[nodiscard]] base::Status Request(winlayer::cloudfiles::Platform& platform, const base::Context& ctx,
                                     std::string_view phase) const;

  // The process guard: the folders of the released path and of the
  // journal held, ".resume.lock" locked exclusively without waiting.
  // Released by the answer: the hold's pins first, then the lock. The pins
  // are used by the journal's readings on the thread that took the guard
  // only, so a hold is used on that thread.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& o) noexcept;
    Lock& operator=(Lock&& o) noexcept;
    ~Lock();

    // What this hold keeps pinned; absent for a lock that holds nothing.
    AnchorReleasePins* pins() { return pins_.get(); }

   private:
    friend class AnchorReleaseJournal;
    void Release();
    std::string key_;
    std::unique_ptr<AnchorReleasePins> pins_;
    anchorguard::AnchorReleaseGuards path_;
    anchorguard::AnchorReleaseGuards journal_;
    base::UniqueFd lock_;
  };
  [[nodiscard]] base::Result<Lock> LockRelease(winlayer::cloudfiles::Platform& platform) const;

 private:
  std::string store_;
  AnchorReleaseIdentity identity_;
  std::string id_;
};

// The pins of the hold of the process guard on journal dir taken by the
// calling thread, or null.
AnchorReleasePins* HeldAnchorReleasePins(const std::filesystem::path& dir);

// Writes value as dir/"%02d.json" of index, never replacing a file.
[[nodiscard]] base::Status WriteAnchorReleaseJSON(const std::filesystem::path& dir, int index,
                                                  const base::json::Value& value);

// A decimal of at least 1 without a leading zero or sign.
std::optional<int64_t> PositiveDecimal(std::string_view text);

// Index of a phase in the table, or -1.
int AnchorReleasePhaseIndex(std::string_view phase);

}  // namespace tavrel::anchorrelease
