// client.hpp: the daemon's Subversion client: construction options and the Client value.
//
// Package client is the daemon's only road to Subversion. Every other part of
// the daemon makes a Client with New and calls its operations; none starts
// tavrel-svn or svn itself. Each operation runs the helper program when the
// client has a helper path and the svn command line otherwise. What is
// process-wide (the helper process budget, the feature cache, the SSH tunnel
// program) lives in budget.hpp, features.hpp and ssh.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/conversion.hpp"
#include "pkg/client/history.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/client/local_tree_ops.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/client/remote_mutations.hpp"
#include "pkg/client/retained.hpp"

namespace tavrel::client {

// One projection-removal request of the helper during update or cleanup.
struct ProjectionRemoval {
  std::string Schema;     // "tavrel.svn-projection/v1"
  std::string Operation;  // the operation token of the command
  uint32_t Sequence = 0;  // 1 for the first request of a command
  std::string Root;       // absolute working-copy root
  std::string Path;       // canonical relative path of the item
  std::string FileID;     // file binding "volume:index"
  friend bool operator==(const ProjectionRemoval&, const ProjectionRemoval&) = default;
};

// The counters of a running commit.
struct CommitProgress {
  int64_t FilesDone = 0;  // files whose content was sent
  int64_t BytesSent = 0;  // bytes of content sent so far
  friend bool operator==(const CommitProgress&, const CommitProgress&) = default;
};
using CommitProgressFunc = std::function<void(const CommitProgress&)>;

// A context that carries a commit progress callback into the commits run
// under it; an empty callback returns ctx unchanged.
base::Context WithCommitProgress(const base::Context& ctx, CommitProgressFunc fn);
// The callback carried by ctx, or null.
const CommitProgressFunc* CommitProgressOf(const base::Context& ctx);

// Told the process identifier of a helper that is about to commit, before the
// helper has its commit targets: an error ends the helper unfed, so that it
// commits nothing.
using CommitStartFunc = std::function<base::Status(int pid)>;
// A context that carries a commit start callback into the helper commits run
// under it (only a client that GatesCommitStart calls it); an empty callback
// returns ctx unchanged.
base::Context WithCommitStart(const base::Context& ctx, CommitStartFunc fn);
// The callback carried by ctx, or null.
const CommitStartFunc* CommitStartOf(const base::Context& ctx);

using ProjectionRemoveFunc = std::function<base::Status(const base::Context&, const ProjectionRemoval&)>;
using ProjectionCompleteFunc = std::function<base::Status(const base::Context&, const std::string& working_copy)>;
// Called at the start of every server mutation; the function it returns (may
// be empty) is called exactly once when the command's call returns.
using MutationEndFunc = std::function<void()>;
using BeginMutationFunc = std::function<MutationEndFunc()>;

// Drops this process's part of a command's pin; called once its child has
// ended (or will never start).
using PinReleaseFunc = std::function<void()>;
// Pins the files a prepared, not yet started helper command runs from for the
// life of its child (it may give the child descriptors of its own to
// inherit). Its error stops the command before anything starts.
using CommandPinFunc = std::function<base::Result<PinReleaseFunc>(base::ProcessSpec&)>;

// Installs the pin function that every helper command of the process passes
// through: the main program installs the one of its helper runtime, so that
// no runtime folder is removed while a helper started from it runs. None is
// installed at first (nothing is pinned); an empty function removes it. A
// command already running keeps the function it started with.
void SetCommandPinner(CommandPinFunc pin);

// Construction options; every field may be left empty.
struct Options {
  // Removes one projected placeholder on the helper's request during update
  // or cleanup. A client with it never runs the svn command line.
  ProjectionRemoveFunc ProjectionRemove;
  // Finishes the projection of a working copy when a caller asks.
  ProjectionCompleteFunc ProjectionComplete;
  // Marks the start and end of a server mutation (lock, commit, unlock,
  // remote-tree-move, remote-file-delete).
  BeginMutationFunc BeginMutation;
  // Program name or path of svn; "svn" when empty.
  std::string SvnPath;
  // Absolute path of tavrel-svn; empty makes the client use svn only.
  std::string NativeSVNPath;
  // Time limit of one command; 30 minutes when zero or negative.
  std::chrono::nanoseconds Timeout{0};
  // Scope of the client's logger.
  std::string LogScope;
  // Absolute paths of the installation's private key and of the pinned
  // known-hosts file; with neither, no SSH command is built.
  std::string SSHIdentityFile;
  std::string SSHKnownHosts;
  // SSH port of the server; 0 means the default.
  int SSHPort = 0;
  // Host (or host:port) to connect to; empty gives no host options.
  std::string SSHHostName;
  // Whether an update leaves a versioned file that is missing from disk
  // missing, rather than writing it again from its pristine bytes: in a copy
  // whose changes are published, such a file is a deletion or a rename on
  // its way to the repository. Only the helper can; the command line always
  // writes it again, and so does an update the projection takes in hand
  // (a client with ProjectionRemove), which keeps its own account of it.
  bool KeepMissing = false;
};

// The default time limit of one command.
inline constexpr std::chrono::seconds kDefaultTimeout{1800};

// The operations a caller asks about before it commits to a road of its own
// (a side effect first, or a plan that differs from the failure path): a
// client that offers one runs it; one that does not answers
// ErrUnsupported for it.
enum class Operation {
  kCommitTransaction,      // CommitHead, a durable Commit, FindCommit
  kReconcileCommit,        // ReconcileCommit
  kConflictDetails,        // ConflictDetails
  kCompleteProjection,     // CompleteWorkingCopyProjection
  kCheckoutDepthEmpty,     // CheckoutDepthEmpty
  kFetchSparsePath,        // FetchSparsePath
  kRevert,                 // Revert
  kCommitWithRevision,     // a Commit with ExactRevision
  kInspectCommitWriter,    // InspectCommitWriter
  kReleaseCommitWriter,    // ReleaseCommitWriter
  kLogMessages,            // LogMessages
  kMetadataMoves,          // RecordMove, VerifyCommittedMove
  kUnscheduleMove,         // UnscheduleMove
  kInspectMissingSources,  // InspectMissingSources
  kListLocks,              // ListLocks
  kAcquireLock,            // AcquireLock
  kReadLockObservation,    // ReadLockObservation
  kConfirmLock,            // ConfirmLock
  kReleaseLock,            // ReleaseLock
  kHistory,                // the history reads (history.hpp)
  kHistoryTree,            // HistoryListTree, HistoryFetchTree
  kListImmediate,          // ListImmediate
  kCatURL,                 // CatURL
  kSetDepth,               // UpdateSetDepth
  kAdoptPath,              // UpdateAdoptPath
  kAdoptPathDepth,         // UpdateAdoptPathDepth
  kCheckAdoptBatch,        // CheckAdoptBatch
  kAdoptPathsDepth,        // UpdateAdoptPathsDepth
  kUnschedulePlainAdds,    // UnschedulePlainAdds
  kLocalSubtreeStatus,     // LocalSubtreeStatus
};

// The Subversion client: one port with every operation of the package.
// Operations take a cancellation context first; one client runs one
// Subversion process at a time (callers needing parallel commands use
// separate clients). Each operation has a default that fails with
// ErrUnsupported (an outcome record carries it in its error; the questions
// answer false), so a stand-in overrides only what it serves and says
// through Offers what a caller may ask of it; the value New makes serves
// and offers every one.
class Client {
 public:
  virtual ~Client() = default;

  // Whether the client serves op; false unless a client says otherwise.
  virtual bool Offers(Operation op) const;

  // --- working-copy operations, checkout, update, commit, revision ---
  // (wc_ops.cpp, checkout_update.cpp, commit.cpp, log_cat.cpp; records in
  // operations.hpp). Paths are absolute or relative to the root. Helper-road
  // target lists are canonical relative paths ("native SVN: invalid relative
  // path %q"), the root itself dropped, run in batches of at most 512; the
  // command line gets them relative to the root after "--". Helper forms
  // answer "" (checkout, update and commit: the checked receipt as compact
  // JSON with sorted keys); command-line forms answer what svn printed.

  // Schedules paths for addition (missing parents too, depth empty).
  [[nodiscard]] virtual base::Result<std::string> Add(const base::Context& ctx, const std::string& root,
                                                      const std::vector<std::string>& paths);
  // Checks url out into local, or resumes the working copy there (cleanup,
  // then update). Failures: "native checkout requires absolute
  // destination"; "native checkout resume URL does not match working copy";
  // the update receipt check ("native SVN: missing conflict list", "native
  // SVN: invalid conflict path", "native SVN: missing or invalid incoming
  // changes", "native SVN: invalid revision receipt").
  [[nodiscard]] virtual base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                                           const std::string& local);
  // Cleans the working copy up.
  [[nodiscard]] virtual base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc);
  // Commits the request's paths (see CommitRequest for its three forms).
  // Helper-road refusals before anything runs: "native commit refuses WC
  // root targets", "native commit requires 1..65536 explicit targets (no
  // split)", "native commit requires canonical UTF-8 data targets", "native
  // commit refuses duplicate targets", "native commit target input exceeds
  // 16 MiB (no split)"; command line: "svn commit refused: empty path list".
  // A durable request refuses "invalid durable commit request" (id not a
  // UUID, first revision not above 0, no paths, blank URL) and one for the
  // exact revision "svn commit refused: empty path list" and "svn commit
  // receipt requires repository URL", before anything runs.
  [[nodiscard]] virtual CommitOutcome Commit(const base::Context& ctx, const CommitRequest& request);
  // Schedules paths for deletion.
  [[nodiscard]] virtual base::Result<std::string> Delete(const base::Context& ctx, const std::string& root,
                                                         const std::vector<std::string>& paths);
  // Schedules paths for deletion and leaves whatever stands on disk at
  // them: a node whose place a file or folder of the other kind took.
  [[nodiscard]] virtual base::Result<std::string> DeleteKeepLocal(const base::Context& ctx, const std::string& root,
                                                                  const std::vector<std::string>& paths);
  // Information lines ("URL: ", "Repository Root: ", "Repository UUID: ",
  // "Revision: ", "Last Changed Rev: ") of a URL or a working-copy path;
  // "native info target is not a working copy" for a path outside any.
  [[nodiscard]] virtual base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target);
  // Removes property name from paths ("svn propdel refused: empty path list").
  [[nodiscard]] virtual base::Result<std::string> PropDel(const base::Context& ctx, const std::string& root,
                                                          const std::string& name,
                                                          const std::vector<std::string>& paths);
  // The values of property name on paths: the helper's receipt as JSON, or
  // svn's output.
  [[nodiscard]] virtual base::Result<std::string> PropGet(const base::Context& ctx, const std::string& root,
                                                          const std::string& name,
                                                          const std::vector<std::string>& paths);
  // The paths of the working copy that carry property name (never ".").
  [[nodiscard]] virtual base::Result<PropertyMap> PropList(const base::Context& ctx, const std::string& root,
                                                           const std::string& name);
  // Sets property name to value on paths ("svn propset refused: empty path
  // list").
  [[nodiscard]] virtual base::Result<std::string> PropSet(const base::Context& ctx, const std::string& root,
                                                          const std::string& name, const std::string& value,
                                                          const std::vector<std::string>& paths);
  // Resolves the conflicts of paths with the given choice.
  [[nodiscard]] virtual base::Result<std::string> Resolve(const base::Context& ctx, const std::string& wc,
                                                          const std::vector<std::string>& paths,
                                                          const std::string& accept);
  // The head revision seen at a URL, or the revision of a working-copy item.
  [[nodiscard]] virtual base::Result<int64_t> Revision(const base::Context& ctx, const std::string& target);
  // The status of paths (none: the whole working copy). Failures of the
  // command line: "svn status failed: %w\n%s", "parse status xml: %w\n%s".
  [[nodiscard]] virtual base::Result<std::vector<StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                                      const std::vector<std::string>& paths);
  // Updates the whole working copy to the head revision.
  [[nodiscard]] virtual base::Result<std::string> Update(const base::Context& ctx, const std::string& local);
  // Updates each path at depth empty; the helper receipts of all batches
  // merged (largest revision, changes and conflicts concatenated). A failed
  // batch: "native update batch %d/%d: %w", earlier batches stay applied.
  [[nodiscard]] virtual base::Result<std::string> UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                                                   const std::vector<std::string>& paths);
  // --- end of working-copy operations ---

  // --- locks (locks.cpp) ---
  // Locks files of the working copy at root (paths absolute or relative to
  // it). Helper road: the paths in batches, one helper lock per batch; the
  // text is {"results":[{path,ok,error}...]} with every row gathered, also
  // beside an error (a NativePathFailure when a row was refused). Failures
  // before any process: "native lock requires explicit paths", "native lock
  // refuses duplicate paths before mutation", "native SVN: invalid relative
  // path %q". Command line: svn's output.
  [[nodiscard]] virtual TextOutcome Lock(const base::Context& ctx, const std::string& root,
                                         const std::vector<std::string>& paths);
  // As Lock with a lock comment; force steals another user's lock on the
  // command line and is refused on the helper road ("native SVN refuses
  // force-lock"). A helper failure of one missing file whose lock the
  // repository did grant with this comment is turned into success.
  [[nodiscard]] virtual TextOutcome LockWithComment(const base::Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& paths, const std::string& comment,
                                                    bool force);
  // Unlocks files; texts and refusals as Lock.
  [[nodiscard]] virtual TextOutcome Unlock(const base::Context& ctx, const std::string& root,
                                           const std::vector<std::string>& paths);
  // The repository lock of one path (on the command line the repository
  // lock, else the working copy's), or none.
  [[nodiscard]] virtual base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context& ctx,
                                                                               const std::string& root,
                                                                               const std::string& path);
  // --- end of locks ---

  // --- working-copy operations: durable commits, conflicts, sparse checkouts, reverts, writer records, logs (commit.cpp, conflicts.cpp, projection.cpp, checkout_update.cpp, wc_ops.cpp, log_cat.cpp) ---
  // The head revision of the repository at url (0 for an empty log). The
  // helper road requires commit_targets_stdin_v1 and writer_lease_v1 first.
  [[nodiscard]] virtual base::Result<int64_t> CommitHead(const base::Context& ctx, const std::string& url);
  // Finds the one revision at or above first_revision that carries
  // commit_id. Failures: "invalid durable commit identity"; "ambiguous
  // commit receipt marker" (helper) or "commit receipt contains invalid
  // revision" (command line) for a second match or a match below
  // first_revision; "commit receipt marker is absent from repository log".
  [[nodiscard]] virtual base::Result<int64_t> FindCommit(const base::Context& ctx, const std::string& url,
                                                         const std::string& commit_id, int64_t first_revision);
  // True for a committer whose helper receives its commit targets only after
  // the commit start callback (WithCommitStart) has been told the helper's
  // process and has answered: a commit whose start was never told provably
  // sent nothing, and one whose helper's process group has ended can send
  // nothing more.
  virtual bool GatesCommitStart();
  // Brings wc in line with the confirmed revision of commit commit_id
  // (helper recover-commit); nothing to do without a helper. Refuses
  // "invalid confirmed commit identity"; "native recovery refuses WC root
  // targets"; the payload refusals of a commit; "native recovery receipt
  // revision mismatch".
  [[nodiscard]] virtual base::Status ReconcileCommit(const base::Context& ctx, const std::string& wc,
                                                     const std::string& url, const std::vector<std::string>& paths,
                                                     const std::string& commit_id, int64_t revision);
  // The conflicts of one file (absolute or relative to root), normalised.
  // Failures: "conflict inspection requires one WC file"; "conflict
  // inspection requires exactly one info entry"; "conflict inspection
  // returned a different target"; "native helper omitted conflict
  // metadata"; "SVN conflict artifact is not absolute"; "SVN conflict
  // artifact outside target directory"; "unknown SVN conflict type".
  [[nodiscard]] virtual base::Result<std::vector<ConflictDetail>> ConflictDetails(const base::Context& ctx,
                                                                                  const std::string& root,
                                                                                  const std::string& path);
  // Calls the client's projection-complete callback and returns its error
  // unchanged; succeeds at once without one.
  [[nodiscard]] virtual base::Status CompleteWorkingCopyProjection(const base::Context& ctx, const std::string& wc);
  // Checks out only the root folder of url into local, which must not be a
  // working copy yet ("sparse checkout refuses an existing working copy").
  [[nodiscard]] virtual base::Result<std::string> CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                                                     const std::string& local);
  // Brings one path of a sparse working copy in at depth empty with its
  // missing parents. Failures: "sparse fetch requires absolute working-copy
  // and target paths"; "sparse fetch requires one path inside the working
  // copy"; "native sparse fetch requires a relative path inside the working
  // copy".
  [[nodiscard]] virtual base::Result<std::string> FetchSparsePath(const base::Context& ctx, const std::string& root,
                                                                  const std::string& path);
  // Undoes local changes of paths (depth empty).
  [[nodiscard]] virtual base::Result<std::string> Revert(const base::Context& ctx, const std::string& root,
                                                         const std::vector<std::string>& paths);
  // The commit identifier of an unfinished native commit that holds wc's
  // writer record, "" when none (and always without a helper). Fails with
  // "native writer identity missing from receipt". An empty record whose
  // stamp has not moved since an answer found it idle is idle still,
  // without a helper.
  [[nodiscard]] virtual base::Result<std::string> InspectCommitWriter(const base::Context& ctx, const std::string& wc);
  // Drops the writer record of commit commit_id. A helper without
  // writer_release_v1 gives ErrUnsupported joined with the feature error.
  [[nodiscard]] virtual base::Status ReleaseCommitWriter(const base::Context& ctx, const std::string& wc,
                                                         const std::string& commit_id);
  // Messages and dates of target over from:to; empty (running nothing) when
  // from is 0 or less or to is below from.
  [[nodiscard]] virtual base::Result<std::vector<LogMessage>> LogMessages(const base::Context& ctx,
                                                                          const std::string& target, int64_t from,
                                                                          int64_t to);
  // Writes the file at url into out (which must not exist). Helper only:
  // "native cat is not enabled on this platform" without one; "native cat
  // size does not match receipt" when the file is not what the receipt says.
  [[nodiscard]] virtual base::Status CatTo(const base::Context& ctx, const std::string& url, const std::string& out);
  // --- end of operations ---

  // --- moves recorded in working-copy metadata (metadata_moves.cpp) ---
  // True when the client has a helper path.
  virtual bool MetadataMovesEnabled() const;
  // Records old_path -> new_path (working-copy-relative, "/" separators) as a
  // move in the metadata of wc (absolute) and returns the helper's state,
  // "scheduled" or "already_scheduled". Never falls back to a delete and an
  // add. Failures: "native SVN move: explicit absolute executable/WC and
  // distinct relative data paths required"; "native SVN move waiting for
  // process slot: %w"; "native SVN move %q -> %q (no delete/add fallback):
  // %w" around a helper failure (exit, kill, time-out, more than 64 KiB on a
  // stream); "native SVN move returned invalid receipt (no delete/add
  // fallback): %w".
  [[nodiscard]] virtual base::Result<std::string> RecordMove(const base::Context& ctx, const std::string& wc,
                                                             const std::string& old_path, const std::string& new_path);
  // True when the current base of new_path was committed as exactly one copy
  // of old_path together with the deletion of old_path; false when the
  // evidence does not show that. Fails with "invalid move receipt paths",
  // "invalid move receipt repository URL", or an error reading the evidence.
  [[nodiscard]] virtual base::Result<bool> VerifyCommittedMove(const base::Context& ctx, const std::string& wc,
                                                               const std::string& old_path,
                                                               const std::string& new_path);
  // Withdraws the recorded move old_path -> new_path; returns "unscheduled"
  // or "already_unscheduled". Failures as RecordMove with "native SVN
  // unschedule" texts: "... explicit absolute executable/WC and distinct
  // relative data paths required", "... waiting for process slot: %w",
  // "native SVN unschedule %q -> %q: %w", "native SVN unschedule returned
  // invalid receipt: %w".
  [[nodiscard]] virtual base::Result<std::string> UnscheduleMove(const base::Context& ctx, const std::string& wc,
                                                                 const std::string& old_path,
                                                                 const std::string& new_path);
  // Of rels (working-copy-relative, "/" separators), paths Subversion sees
  // missing, takes those that are scheduled additions never committed out
  // of the schedule and answers them as withdrawn, and answers those
  // recorded as folders. A missing committed file stays as it is. Helper
  // only; any failure of the inspection or of the withdrawal is passed on.
  [[nodiscard]] virtual base::Result<MissingSources> InspectMissingSources(const base::Context& ctx,
                                                                           const std::string& wc,
                                                                           const std::vector<std::string>& rels);
  // --- end of metadata moves ---

  // --- lock listing, acquisition and release with receipts (locks.cpp) ---
  // Every lock of the working copy at root. Helper road: the repository's
  // locks; command line: the repository's lock, else the working copy's.
  [[nodiscard]] virtual base::Result<std::vector<LockEntry>> ListLocks(const base::Context& ctx,
                                                                       const std::string& root);
  // Locks one path with comment. With the helper, the acquired lock is
  // returned when the helper reports it; its comment must equal comment
  // byte for byte and comment must not be empty ("acquisition receipt
  // comment mismatch"); more or fewer rows than one: "acquisition requires
  // one receipt".
  [[nodiscard]] virtual LockAcquisition AcquireLock(const base::Context& ctx, const std::string& wc,
                                                    const std::string& path, const std::string& comment);
  // The working copy's and the repository's lock of one versioned file.
  [[nodiscard]] virtual base::Result<LockObservation> ReadLockObservation(const base::Context& ctx,
                                                                          const std::string& wc,
                                                                          const std::string& path);
  // The repository lock of path when both locks exist with equal tokens and
  // owners and both comments equal comment (not empty); otherwise none and
  // no error.
  [[nodiscard]] virtual base::Result<std::optional<client::LockInfo>> ConfirmLock(const base::Context& ctx,
                                                                                  const std::string& wc,
                                                                                  const std::string& path,
                                                                                  const std::string& comment);
  // Releases path's lock only while the working copy still holds token.
  // The command line, or a helper without "unlock_token_receipt_v1", gives
  // no receipt and no error. Refusals: "invalid unlock token", "unlock
  // requires one WC path", "unlock receipt binding mismatch".
  [[nodiscard]] virtual LockRelease ReleaseLock(const base::Context& ctx, const std::string& wc,
                                                const std::string& path, const std::string& token);
  // --- end of locks ---

  // --- history reads (history.cpp) ---
  // Every history read fails with
  // ErrHistoryUnavailable on a client without an absolute helper path, then
  // with "history: revision must be explicit and non-negative" or "history:
  // target must be a repository URL", then with a missing feature, all before
  // any helper runs.
  // True when the client has an absolute helper path.
  virtual bool HistoryEnabled() const;
  // The children of the folder at url as of revision, in the helper's order.
  // Needs "history_list_v1".
  [[nodiscard]] virtual base::Result<std::vector<HistoryEntry>> HistoryList(const base::Context& ctx,
                                                                            const std::string& url, int64_t revision);
  // Writes the file at url as of revision into out (absolute, must not
  // exist) and returns its size. Needs "history_raw_file_v1". A partial file
  // is left for the caller. While the read runs its bytes land in
  // HistoryFetchLanding(out), which is renamed onto out when they are all
  // there.
  [[nodiscard]] virtual base::Result<int64_t> HistoryFetchFile(const base::Context& ctx, const std::string& url,
                                                               int64_t revision, const std::string& out);
  // The repository UUID of root_url.
  [[nodiscard]] virtual base::Result<std::string> HistoryRepositoryUUID(const base::Context& ctx,
                                                                        const std::string& root_url);
  // The repository UUID of root_url and its youngest revision, from one
  // server read.
  [[nodiscard]] virtual base::Result<RepositoryHead> HistoryRepositoryHead(const base::Context& ctx,
                                                                           const std::string& root_url);
  // The newest revision dated at or before moment; revision 0 and an empty
  // date when none. Needs "history_dated_log_v1".
  [[nodiscard]] virtual base::Result<HistoryRevision> HistoryRevisionAt(const base::Context& ctx,
                                                                        const std::string& root_url,
                                                                        base::WallTime moment);
  // Revisions newest..oldest (newest first) with changed paths, at most
  // limit (1..100000).
  [[nodiscard]] virtual base::Result<std::vector<HistoryCommit>> HistoryLog(const base::Context& ctx,
                                                                            const std::string& root_url, int64_t newest,
                                                                            int64_t oldest, int64_t limit);
  // --- end of history ---

  // --- history trees (history_tree.cpp) ---
  // Lists the tree of the folder at url as of revision into plan_file
  // (absolute, must not exist; left for the caller) and checks the plan
  // against the receipt's counts.
  [[nodiscard]] virtual base::Result<HistoryTreeSummary> HistoryListTree(const base::Context& ctx,
                                                                         const std::string& url, int64_t revision,
                                                                         const std::string& plan_file);
  // Fetches 1..32768 pairs from root_url as of revision under dest
  // (absolute). Every asked local path must be accounted for once, as a
  // written file of the receipt's size or as a skipped special file absent
  // from disk. Files already written stay on any failure.
  [[nodiscard]] virtual base::Result<HistoryTreeReceipt> HistoryFetchTree(const base::Context& ctx,
                                                                          const std::string& root_url, int64_t revision,
                                                                          const std::string& dest,
                                                                          const std::vector<HistoryTreePair>& pairs);
  // --- end of history tree ---

  // --- remote listings and sparse adoption (remote_listing.cpp) ---
  // The children of the folder at url (trimmed; empty: "svn list requires a
  // repository URL"). Helper road: needs "history_list_v1".
  [[nodiscard]] virtual base::Result<std::vector<RemoteEntry>> ListImmediate(const base::Context& ctx,
                                                                             const std::string& url);
  // Copies the file at url into dest (absolute, must not exist: "svn cat
  // refuses to overwrite %s"); the command line writes it owner-only.
  [[nodiscard]] virtual base::Status CatURL(const base::Context& ctx, const std::string& url, const std::string& dest);
  // Sets the sparse depth ("empty", "files", "immediates", "infinity") of rel
  // ("" or "." for the root) in wc and returns the update answer text.
  [[nodiscard]] virtual base::Result<std::string> UpdateSetDepth(const base::Context& ctx, const std::string& wc,
                                                                 const std::string& rel, const std::string& depth);
  // UpdateAdoptPathDepth at depth "infinity".
  [[nodiscard]] virtual base::Result<std::string> UpdateAdoptPath(const base::Context& ctx, const std::string& wc,
                                                                  const std::string& rel, int64_t revision);
  // Brings rel, fetched outside the working copy, into wc at revision with
  // depth "empty" or "infinity"; returns the update answer text.
  [[nodiscard]] virtual base::Result<std::string> UpdateAdoptPathDepth(const base::Context& ctx, const std::string& wc,
                                                                       const std::string& rel, int64_t revision,
                                                                       const std::string& depth);
  // Ok when batch adoption can run: a helper with "sparse_adopt_batch_v1".
  [[nodiscard]] virtual base::Status CheckAdoptBatch(const base::Context& ctx);
  // Adopts 1..16 paths at revision (above 0) in one helper command; the
  // answer must carry that revision and no conflicts.
  [[nodiscard]] virtual base::Result<std::string> UpdateAdoptPathsDepth(const base::Context& ctx, const std::string& wc,
                                                                        const std::vector<std::string>& rels,
                                                                        int64_t revision, const std::string& depth);
  // Takes 1..512 paths scheduled as plain additions out of the schedule,
  // keeping the files. Helper only.
  [[nodiscard]] virtual base::Status UnschedulePlainAdds(const base::Context& ctx, const std::string& wc,
                                                         const std::vector<std::string>& paths);
  // --- end of remote listing ---

  // --- remote mutations (remote_mutations.cpp) ---
  // True when the client has an absolute helper path.
  virtual bool RemoteFileDeletesEnabled() const;
  // Sends the deletion once. An answer that does not match the request:
  // "remote delete: unrelated commit receipt; inspect before any retry".
  [[nodiscard]] virtual base::Result<RemoteFileDeleteReceipt> RemoteFileDelete(const base::Context& ctx,
                                                                               const client::RemoteFileDelete& r);
  // Proves from the log whether the deletion was committed: its receipt, or
  // none when no revision after the base carries the operation identifier.
  [[nodiscard]] virtual base::Result<std::optional<RemoteFileDeleteReceipt>> InspectRemoteFileDelete(
      const base::Context& ctx, const client::RemoteFileDelete& r);
  virtual bool RemoteTreeMovesEnabled() const;
  // Sends the move once; "remote tree: invalid or unrelated commit receipt;
  // inspect before any retry" for an answer that does not match.
  [[nodiscard]] virtual base::Result<RemoteTreeReceipt> RemoteTreeMove(const base::Context& ctx,
                                                                       const client::RemoteTreeMove& r);
  [[nodiscard]] virtual base::Result<std::optional<RemoteTreeReceipt>> InspectRemoteTreeMove(
      const base::Context& ctx, const client::RemoteTreeMove& r);
  // --- end of remote mutations ---

  // --- retained paths of a file release (retained.cpp) ---
  // The committed identity of the file at url (a remote information read).
  // ErrUnsupported (empty identity) without a helper or for a url that is
  // not hierarchical; the feature error; the read's error; "remote retained
  // identity is not confirmed" unless the answer names exactly url, a
  // canonical UUID, kind "file" and a revision above 0.
  [[nodiscard]] virtual base::Result<RetainedRemoteIdentity> InspectRetainedRemote(const base::Context& ctx,
                                                                                   const std::string& url);
  // Whether rel is excluded from the idle working copy wc (helper
  // inspect-excluded, local). "exclusion inspection requires an absolute WC
  // and canonical data path" first; then ErrUnsupported without a helper or
  // (joined with the feature error) without the inspection feature; the
  // run's error; the exclusion reader's refusals.
  [[nodiscard]] virtual base::Result<PathExclusion> InspectPathExclusion(const base::Context& ctx,
                                                                         const std::string& wc, const std::string& rel);
  // ErrUnsupported without a helper; ErrUnsupported joined with the
  // missing-feature error when the helper lacks sparse_exclude_bound_v1 (or
  // its features cannot be read); else the context's error.
  [[nodiscard]] virtual base::Status RequireRetainedPathSupport(const base::Context& ctx);
  // Takes rel out of wc bound to the retained copy and binding (helper
  // exclude-bound, remote). ErrUnsupported without a helper; "invalid
  // retained exclusion binding" (nothing started); the support check; the
  // run's error; "bound exclusion effect lacks an exact receipt; preserve
  // retained copy" unless the receipt says "excluded" for rel at the
  // binding's revision (the effect may then have happened or not).
  [[nodiscard]] virtual base::Status ExcludeRetainedPath(const base::Context& ctx, const std::string& wc,
                                                         const std::string& rel, const std::string& retained,
                                                         const RetainedPathBinding& binding);
  // As RequireRetainedPathSupport for sparse_resume_bound_v1.
  [[nodiscard]] virtual base::Status RequireRetainedResumeSupport(const base::Context& ctx);
  // Completes an interrupted bound exclusion from its evidence (helper
  // resume-bound, remote); both support checks first. Succeeds only when
  // the inspection receipt shows rel excluded at the binding's revision,
  // UUID and URL; otherwise the reader's error (when any) joined with
  // "bound recovery lacks an exact idle receipt; preserve retained copy".
  [[nodiscard]] virtual base::Status ResumeRetainedPath(const base::Context& ctx, const std::string& wc,
                                                        const std::string& rel, const std::string& retained,
                                                        const RetainedPathBinding& binding);
  // As RequireRetainedPathSupport for sparse_exclude_idle_bound_v1.
  [[nodiscard]] virtual base::Status RequireRetainedRetrySupport(const base::Context& ctx);
  // --- end of retained ---

  // --- conversion of an existing folder (conversion.cpp) ---
  // The identity of target (a URL or a local path). Failures: "conversion
  // root inspection requires native SVN"; the feature error
  // (conversion_inventory_v1); the information read's error; "conversion
  // root identity is incomplete" unless it is a folder with a valid UUID, a
  // revision of 0 or more and a URL.
  [[nodiscard]] virtual base::Result<ConversionRootInfo> InspectConversionRoot(const base::Context& ctx,
                                                                               const std::string& target);
  // Every object of wc with its state (a local helper status at depth
  // infinity). Failures: "conversion inventory requires the native SVN
  // helper"; the feature error; the run's error; the decoder's refusal.
  [[nodiscard]] virtual base::Result<client::ConversionInventory> ConversionInventory(const base::Context& ctx,
                                                                                      const std::string& wc);
  // Checks url out at depth empty and exactly revision into the existing
  // ordinary folder wc and answers the checked update receipt. Refusals
  // before any process: "bound sparse checkout requires native SVN and an
  // explicit revision"; the feature errors (conversion_inventory_v1,
  // sparse_checkout_v1); "bound checkout requires the caller's existing
  // ordinary directory"; "bound checkout refuses an existing or unreadable
  // working copy". Then the run's error or the update receipt check.
  [[nodiscard]] virtual base::Result<std::string> CheckoutDepthEmptyAt(const base::Context& ctx, const std::string& url,
                                                                       const std::string& wc, int64_t revision);
  // --- end of conversion ---

  // --- local file deletions and tree moves (local_tree_ops.cpp) ---
  // The working copy's binding of r's file (local-file-delete, phase
  // preflight). Failures: the request validation of a remote deletion;
  // "local delete preflight requires absolute WC"; the feature error
  // (local_file_delete_preflight_v1); the run's error; "local delete
  // preflight: unrelated or incomplete proof" for a receipt that does not
  // echo the request or whose proof is incomplete.
  [[nodiscard]] virtual base::Result<LocalFileDeleteProof> LocalFileDeletePreflight(const base::Context& ctx,
                                                                                    const std::string& wc,
                                                                                    const client::RemoteFileDelete& r);
  // Runs one metadata phase of r's deletion in wc and answers the receipt's
  // state. revision is 0 for "inspect", else the bound commit's revision,
  // above r's base and at most 2,147,483,647. Failures: the request
  // validation; "local delete: invalid WC, phase or receipted revision"
  // (nothing started); the feature error
  // (local_file_delete_metadata_bound_v1); the run's error; "local delete:
  // unrelated metadata result; preserve recovery evidence" when the receipt
  // does not prove the phase for this request (it may have taken effect).
  [[nodiscard]] virtual base::Result<std::string> LocalFileDeleteMetadata(const base::Context& ctx,
                                                                          const std::string& wc,
                                                                          const std::string& phase,
                                                                          const client::RemoteFileDelete& r,
                                                                          int64_t revision);
  // As LocalFileDeleteMetadata for one phase of a tree move (local-tree);
  // the base revision must be above 0. Texts: "local tree: invalid WC, phase
  // or receipted revision"; feature local_tree_metadata_bound_v1; "local
  // tree: unrelated metadata result; preserve recovery evidence".
  [[nodiscard]] virtual base::Result<std::string> LocalTreeMetadata(const base::Context& ctx, const std::string& wc,
                                                                    const std::string& phase,
                                                                    const client::RemoteTreeMove& r, int64_t revision);
  // The status of every object of rel and below in wc ("." reads the whole
  // working copy; the root entry is left out). rel may be absolute inside
  // wc. Failures: ErrUnsupported without a helper; "invalid local subtree
  // selection"; the run's error; "local subtree observation exceeds bounded
  // object budget" for more than kLocalSubtreeObjectBudget entries.
  [[nodiscard]] virtual base::Result<std::vector<StatusEntry>> LocalSubtreeStatus(const base::Context& ctx,
                                                                                  const std::string& wc,
                                                                                  const std::string& rel);
  // --- end of local tree ops ---
};

// c when it offers op, else null (also for a null c): for a caller that
// keeps the answer beside its plan.
inline Client* Offering(Client* c, Operation op) { return c != nullptr && c->Offers(op) ? c : nullptr; }

// A plain commit of paths of root: its output, or its failure.
base::Result<std::string> CommitPaths(Client& c, const base::Context& ctx, const std::string& root,
                                      const std::vector<std::string>& paths, const std::string& message,
                                      bool keep_locks = false);

// Builds a client: the SSH command line first (with the tunnel program in
// force now), then the record. Never fails and starts nothing.
std::shared_ptr<Client> New(Options opts);

// Where HistoryFetchFile's bytes land while its read runs.
std::string HistoryFetchLanding(const std::string& out);

}  // namespace tavrel::client
