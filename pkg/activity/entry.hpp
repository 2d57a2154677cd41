// entry.hpp: the rows of the recent-activity journal and how they are grouped.
//
// An Entry is the latest news of one file of one repository; a SessionEvent
// is one phase of a daemon run. LimitGroups keeps the newest groups of a list
// of entries, the way the journal trims itself and the contract server cuts
// its answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::activity {

using base::WallTime;

// A default-constructed WallTime is the "zero" time: unset, to be filled in
// by the journal where the operation says so.
inline constexpr WallTime kZeroTime{};

// What happened to the file (the entry's Kind): one of the four kinds below.
inline constexpr std::string_view kKindAdded = "added";
inline constexpr std::string_view kKindModified = "modified";
inline constexpr std::string_view kKindDeleted = "deleted";
inline constexpr std::string_view kKindRenamed = "renamed";

// Where the change stands (the entry's Stage): one of the seven stages below.
inline constexpr std::string_view kStageDetected = "detected";      // seen, about to be queued
inline constexpr std::string_view kStagePending = "pending";        // waits in the publication queue
inline constexpr std::string_view kStagePublishing = "publishing";  // in the commit being sent
inline constexpr std::string_view kStagePublished = "published";    // committed; Revision > 0
inline constexpr std::string_view kStageFailed = "failed";          // publication failed; ErrorID set
inline constexpr std::string_view kStageReceived = "received";      // came from the server; Revision > 0
inline constexpr std::string_view kStageReconciled = "reconciled";  // matched the repository

// One row: one per repository and file.
struct Entry {
  std::string RepoID;           // repository identifier; not blank
  std::string Path;             // relative to the working-copy root, as the writer spelt it
  std::string Kind;             // one of the kinds; empty on Record: keep the existing kind
  std::string Stage;            // one of the stages
  WallTime DetectedAt{};        // first recorded; zero on Record: keep the existing one, else now
  WallTime UpdatedAt{};         // last changed; set by the journal
  int64_t Revision = 0;         // "published"/"received": the revision; else 0
  std::string ErrorID;          // "failed": names the failure; else empty
  std::optional<int64_t> Size;  // file size in bytes when known; absent on Record: keep the existing size

  bool operator==(const Entry&) const = default;
};

// Phases of a daemon run.
inline constexpr std::string_view kPhaseStarted = "started";
inline constexpr std::string_view kPhaseStopping = "stopping";
inline constexpr std::string_view kPhaseRestarting = "restarting";

// One daemon session event.
struct SessionEvent {
  std::string ID;       // the session identifier, one random UUID per daemon run
  std::string Phase;    // one of the phases
  std::string Version;  // the program's version text
  WallTime At{};        // when; zero on RecordSession: now

  bool operator==(const SessionEvent&) const = default;
};

// The group limit used when none (or one that is not positive) is given.
inline constexpr int kDefaultGroupLimit = 20;

// Keeps the entries of the first groups, walking entries in the given order:
// a group is the repository, the stage and a result (the error ID of
// "failed", the revision of "published" and "received", nothing otherwise);
// the first entry of a group decides it, admitting up to limit "received"
// groups and, counted apart, up to limit groups of the other stages. Every
// entry of an admitted group is kept, in the input order; a group has no
// limit of its own. A limit that is not positive is 20.
std::vector<Entry> LimitGroups(std::vector<Entry> entries, int limit);

namespace detail {

// The entry key: the repository identifier, one NUL byte, and the path with
// backslashes turned into slashes and lexically cleaned. Two spellings of one
// path share one key.
std::string EntryKey(std::string_view repo_id, std::string_view path);

// The lexical clean form of a "/"-separated path: no empty or "." elements,
// ".." resolved against the element before it (dropped at the root), no
// trailing slash; the empty path is ".".
std::string CleanPath(std::string_view path);

// The rules an entry must meet to be stored, checked in order; the first
// failed rule gives its message ("activity repository and relative path are
// required", "activity kind is invalid", "failed activity requires an error
// ID", "unfinished activity cannot have a result", "published activity
// requires a revision", "reconciled activity cannot claim a commit",
// "activity stage is invalid", "activity timestamps are invalid", "activity
// size is invalid").
[[nodiscard]] base::Status ValidateEntry(const Entry& e);

// The group an entry belongs to, as one text (repository, stage and result
// separated by NUL bytes).
std::string GroupKey(const Entry& e);

// LimitGroups over a view: for each entry, whether its group is admitted.
std::vector<bool> AdmittedByGroup(std::span<const Entry* const> entries, int limit);

}  // namespace detail

}  // namespace tavrel::activity
