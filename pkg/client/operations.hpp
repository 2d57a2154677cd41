// operations.hpp: records and optional capabilities of the working-copy, checkout, update, commit and log operations.
//
// The operations themselves are members of Client (client.hpp); the records
// they answer, the readers of an update's output, and the further interfaces
// a caller finds with dynamic_cast on a Client live here. Each operation runs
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

// "operation not supported": what ReleaseCommitWriter joins with the
// missing-feature error when the helper cannot release writer records.
const base::Error& ErrUnsupported();

// --- optional capabilities (the record New makes offers every one) ---

class TransactionCommitter {
 public:
  virtual ~TransactionCommitter() = default;
  // The head revision of the repository at url (0 for an empty log). The
  // helper road requires commit_targets_stdin_v1 and writer_lease_v1 first.
  [[nodiscard]] virtual base::Result<int64_t> CommitHead(const base::Context& ctx, const std::string& url) = 0;
  // Commits paths of wc carrying tavrel:commit-id = commit_id and answers
  // the revision. Refuses "invalid durable commit request" (id not a UUID,
  // first_revision not above 0, no paths, blank url) before anything runs.
  [[nodiscard]] virtual CommitOutcome CommitWithID(const base::Context& ctx, const std::string& wc,
                                                   const std::string& url, const std::vector<std::string>& paths,
                                                   const std::string& message, bool keep_locks,
                                                   const std::string& commit_id, int64_t first_revision) = 0;
  // Finds the one revision at or above first_revision that carries
  // commit_id. Failures: "invalid durable commit identity"; "ambiguous
  // commit receipt marker" (helper) or "commit receipt contains invalid
  // revision" (command line) for a second match or a match below
  // first_revision; "commit receipt marker is absent from repository log".
  [[nodiscard]] virtual base::Result<int64_t> FindCommit(const base::Context& ctx, const std::string& url,
                                                         const std::string& commit_id, int64_t first_revision) = 0;
};

// A committer whose helper receives its commit targets only after the commit
// start callback (WithCommitStart) has been told the helper's process and
// has answered: a commit whose start was never told provably sent nothing,
// and one whose helper's process group has ended can send nothing more.
class CommitStartGate {
 public:
  virtual ~CommitStartGate() = default;
  virtual bool GatesCommitStart() = 0;
};

class CommitReconciler {
 public:
  virtual ~CommitReconciler() = default;
  // Brings wc in line with the confirmed revision of commit commit_id
  // (helper recover-commit); nothing to do without a helper. Refuses
  // "invalid confirmed commit identity"; "native recovery refuses WC root
  // targets"; the payload refusals of a commit; "native recovery receipt
  // revision mismatch".
  [[nodiscard]] virtual base::Status ReconcileCommit(const base::Context& ctx, const std::string& wc,
                                                     const std::string& url, const std::vector<std::string>& paths,
                                                     const std::string& commit_id, int64_t revision) = 0;
};

class ConflictReader {
 public:
  virtual ~ConflictReader() = default;
  // The conflicts of one file (absolute or relative to root), normalised.
  // Failures: "conflict inspection requires one WC file"; "conflict
  // inspection requires exactly one info entry"; "conflict inspection
  // returned a different target"; "native helper omitted conflict
  // metadata"; "SVN conflict artifact is not absolute"; "SVN conflict
  // artifact outside target directory"; "unknown SVN conflict type".
  [[nodiscard]] virtual base::Result<std::vector<ConflictDetail>> ConflictDetails(const base::Context& ctx,
                                                                                  const std::string& root,
                                                                                  const std::string& path) = 0;
};

class LocalProjectionCompleter {
 public:
  virtual ~LocalProjectionCompleter() = default;
  // Calls the client's projection-complete callback and returns its error
  // unchanged; succeeds at once without one.
  [[nodiscard]] virtual base::Status CompleteWorkingCopyProjection(const base::Context& ctx, const std::string& wc) = 0;
};

class DepthEmptyCheckouter {
 public:
  virtual ~DepthEmptyCheckouter() = default;
  // Checks out only the root folder of url into local, which must not be a
  // working copy yet ("sparse checkout refuses an existing working copy").
  [[nodiscard]] virtual base::Result<std::string> CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                                                     const std::string& local) = 0;
};

class SparsePathFetcher {
 public:
  virtual ~SparsePathFetcher() = default;
  // Brings one path of a sparse working copy in at depth empty with its
  // missing parents. Failures: "sparse fetch requires absolute working-copy
  // and target paths"; "sparse fetch requires one path inside the working
  // copy"; "native sparse fetch requires a relative path inside the working
  // copy".
  [[nodiscard]] virtual base::Result<std::string> FetchSparsePath(const base::Context& ctx, const std::string& root,
                                                                  const std::string& path) = 0;
};

class Reverter {
 public:
  virtual ~Reverter() = default;
  // Undoes local changes of paths (depth empty).
  [[nodiscard]] virtual base::Result<std::string> Revert(const base::Context& ctx, const std::string& root,
                                                         const std::vector<std::string>& paths) = 0;
};

class RevisionCommitter {
 public:
  virtual ~RevisionCommitter() = default;
  // Commits paths of root and reports the exact revision created (found by
  // a fresh commit identifier). Refuses "svn commit refused: empty path
  // list" and "svn commit receipt requires repository URL".
  [[nodiscard]] virtual CommitOutcome CommitWithRevision(const base::Context& ctx, const std::string& root,
                                                         const std::string& url, const std::string& message,
                                                         const std::vector<std::string>& paths, bool keep_locks) = 0;
};

// The helper's writer record, relative to a working copy's root.
inline constexpr char kWriterRecordPath[] = ".svn/tavrel-native-writer-v1";

class CommitWriterInspector {
 public:
  virtual ~CommitWriterInspector() = default;
  // The commit identifier of an unfinished native commit that holds wc's
  // writer record, "" when none (and always without a helper). Fails with
  // "native writer identity missing from receipt". An empty record whose
  // stamp has not moved since an answer found it idle is idle still,
  // without a helper.
  [[nodiscard]] virtual base::Result<std::string> InspectCommitWriter(const base::Context& ctx,
                                                                      const std::string& wc) = 0;
};

class CommitWriterReleaser {
 public:
  virtual ~CommitWriterReleaser() = default;
  // Drops the writer record of commit commit_id. A helper without
  // writer_release_v1 gives ErrUnsupported joined with the feature error.
  [[nodiscard]] virtual base::Status ReleaseCommitWriter(const base::Context& ctx, const std::string& wc,
                                                         const std::string& commit_id) = 0;
};

class LogMessageReader {
 public:
  virtual ~LogMessageReader() = default;
  // Messages and dates of target over from:to; empty (running nothing) when
  // from is 0 or less or to is below from.
  [[nodiscard]] virtual base::Result<std::vector<LogMessage>> LogMessages(const base::Context& ctx,
                                                                          const std::string& target, int64_t from,
                                                                          int64_t to) = 0;
};

class CatWriter {
 public:
  virtual ~CatWriter() = default;
  // Writes the file at url into out (which must not exist). Helper only:
  // "native cat is not enabled on this platform" without one; "native cat
  // size does not match receipt" when the file is not what the receipt says.
  [[nodiscard]] virtual base::Status CatTo(const base::Context& ctx, const std::string& url,
                                           const std::string& out) = 0;
};

}  // namespace tavrel::client
