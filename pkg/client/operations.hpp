// operations.hpp: records of the working-copy, checkout, update, commit and log operations.
//
// The operations themselves are members of Client (client.hpp); the records
// they answer and the readers of an update's output live here. Each operation runs
// the helper tavrel-svn when the client has a helper path and the svn
// command line otherwise; helper answers are checked before anything is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

// The status of one item of a working copy.
struct StatusEntry {
  // Relative to the working-copy root. The system writes these with the
  // Windows separator; on Linux a backslash is part of a file name, so the
  // platform separator "/" is kept.
  std::string Path;
  std::string Item;         // "normal", "modified", "added", ... or svn's item attribute
  std::string Props;        // the status word of the item's properties
  bool Conflicted = false;  // a text, property or tree conflict
  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

// The paths (relative to the root, "/" separators) that carry a property,
// each mapped to true.
using PropertyMap = std::map<std::string, bool>;

// One commit message of a log.
struct LogMessage {
  int64_t Revision = 0;
  std::string Message;
  std::string Date;  // as the source gives it
  friend bool operator==(const LogMessage&, const LogMessage&) = default;
};

// One changed path of a helper log entry.
struct NativeChangedPath {
  std::string Path;
  std::string Action;
  std::optional<std::string> CopyFromPath;
  std::optional<int64_t> CopyFromRev;
};

// One entry of a helper log receipt.
struct NativeLogEntry {
  int64_t Revision = 0;
  std::string Date;
  std::string Message;
  // The revision properties the helper reported (a property without value
  // reads as "").
  std::map<std::string, std::string> RevProps;
  std::vector<NativeChangedPath> Paths;
};

// The checked facts of one target (a URL or a path inside a working copy).
struct NativeInfoEntry {
  std::string Path;
  std::string URL;
  std::string ReposRootURL;
  std::string ReposUUID;
  std::string Kind;  // "file" or "dir"
  int64_t Revision = 0;
  int64_t LastChangedRev = 0;
  friend bool operator==(const NativeInfoEntry&, const NativeInfoEntry&) = default;
};

// One conflict of a working-copy file. For a text conflict the three
// artifact paths are canonical relative paths of the working copy beside the
// conflicted file (empty when absent); other types are passed on as read.
struct ConflictDetail {
  std::string Type;  // "text", "property" or "tree"
  std::string Base;
  std::string Mine;
  std::string Theirs;
  friend bool operator==(const ConflictDetail&, const ConflictDetail&) = default;
};

// A retained local file that needs the user's decision.
struct ProjectionConflict {
  std::string Path;
  std::string Reason;
  friend bool operator==(const ProjectionConflict&, const ProjectionConflict&) = default;
};

// The error the file-manager projection raises when retained local files
// need a decision; carried as an error payload (find it with
// base::As<ProjectionConflictError>) through every wrapping, including the
// failure of the update or cleanup that met it.
struct ProjectionConflictError {
  int64_t Revision = 0;                   // the revision being reconciled, 0 when unknown
  std::vector<ProjectionConflict> Files;  // sorted by path
  // "local reconciliation needs a decision for %d retained files; no files
  // removed or published"
  std::string Text() const;
  base::Error Err() const;
};

// The error value of a conflict: a copy of files sorted by path in
// ascending byte order (the caller's list stays as it is).
ProjectionConflictError NewProjectionConflict(int64_t revision, std::vector<ProjectionConflict> files);

// The output text of a commit together with the revision it created (0 when
// nothing was committed) and the call's outcome. A command-line commit that
// succeeded but whose revision could not be found carries its output beside
// the lookup error.
struct CommitOutcome {
  std::string Output;
  int64_t Revision = 0;
  base::Status Err;
};

// One commit of paths of the working copy Root, and how its revision is
// known. A durable commit carries tavrel:commit-id = CommitID and is found
// again in the log of URL from FirstRevision on, so that an uncertain reply
// is settled from the repository alone. One with ExactRevision reports the
// exact revision created (found by a fresh commit identifier in the log of
// URL). A plain commit leaves Revision 0: its output names the revision.
struct CommitRequest {
  std::string Root;
  std::vector<std::string> Paths;
  std::string Message;
  bool KeepLocks = false;
  bool Durable = false;
  bool ExactRevision = false;
  std::string URL;
  std::string CommitID;
  int64_t FirstRevision = 0;
};

// Change actions of an update receipt by canonical relative path: "A", "U"
// or "D". ok is false when output is not a usable helper receipt (the
// command-line road's text, a wrong schema, ok not true, changes absent or
// null, one bad change); never an error value. A path named twice takes its
// later action.
std::pair<std::map<std::string, std::string>, bool> UpdateChanges(std::string_view output);
// The conflict paths of an update receipt, as they stand; ok false as above
// (conflicts absent instead of changes).
std::pair<std::vector<std::string>, bool> UpdateConflicts(std::string_view output);
// What an update or checkout receipt says it left out because the working
// copy cannot hold it (a node named like the administrative folder below
// the root), as paths relative to the root: each a ".svn" alone or below a
// canonical relative folder path. A receipt without the list, or any other
// output, gives none; a receipt with one bad entry gives none either.
std::vector<std::string> UpdateLeftOut(std::string_view output);

// "operation not supported": what a Client operation answers where the
// client does not serve it, and what ReleaseCommitWriter joins with the
// missing-feature error when the helper cannot release writer records.
const base::Error& ErrUnsupported();

// The helper's writer record, relative to a working copy's root.
inline constexpr char kWriterRecordPath[] = ".svn/tavrel-native-writer-v1";

}  // namespace tavrel::client
