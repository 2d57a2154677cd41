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
#include "pkg/client/operations.hpp"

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

// --- locks (locks.cpp) ---
// One Subversion lock. Created is zero where the source gives no time.
struct LockInfo {
  std::string Token;
  std::string Owner;
  std::string Comment;
  base::WallTime Created{};
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// An output text together with the outcome of the call: operations that
// report partial progress beside a failure return both.
struct TextOutcome {
  std::string text;
  base::Status err;
};
// --- end of locks ---

// The default time limit of one command.
inline constexpr std::chrono::seconds kDefaultTimeout{1800};

// The Subversion client. Operations take a cancellation context first; one
// client runs one Subversion process at a time (callers needing parallel
// commands use separate clients). Optional capabilities are further
// interfaces that a caller finds with dynamic_cast; the value New makes
// offers all of them. Operation families declare their members here as they
// are added.
class Client {
 public:
  virtual ~Client() = default;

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
                                                      const std::vector<std::string>& paths) = 0;
  // Checks url out into local, or resumes the working copy there (cleanup,
  // then update). Failures: "native checkout requires absolute
  // destination"; "native checkout resume URL does not match working copy";
  // the update receipt check ("native SVN: missing conflict list", "native
  // SVN: invalid conflict path", "native SVN: missing or invalid incoming
  // changes", "native SVN: invalid revision receipt").
  [[nodiscard]] virtual base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                                           const std::string& local) = 0;
  // Cleans the working copy up.
  [[nodiscard]] virtual base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) = 0;
  // Commits paths of root (CommitKeepLocks keeps their locks). Helper-road
  // refusals before anything runs: "native commit refuses WC root targets",
  // "native commit requires 1..65536 explicit targets (no split)", "native
  // commit requires canonical UTF-8 data targets", "native commit refuses
  // duplicate targets", "native commit target input exceeds 16 MiB (no
  // split)"; command line: "svn commit refused: empty path list".
  [[nodiscard]] virtual base::Result<std::string> Commit(const base::Context& ctx, const std::string& root,
                                                         const std::vector<std::string>& paths,
                                                         const std::string& message) = 0;
  [[nodiscard]] virtual base::Result<std::string> CommitKeepLocks(const base::Context& ctx, const std::string& root,
                                                                  const std::vector<std::string>& paths,
                                                                  const std::string& message) = 0;
  // Schedules paths for deletion.
  [[nodiscard]] virtual base::Result<std::string> Delete(const base::Context& ctx, const std::string& root,
                                                         const std::vector<std::string>& paths) = 0;
  // Schedules paths for deletion and leaves whatever stands on disk at
  // them: a node whose place a file or folder of the other kind took.
  [[nodiscard]] virtual base::Result<std::string> DeleteKeepLocal(const base::Context& ctx, const std::string& root,
                                                                  const std::vector<std::string>& paths) = 0;
  // Information lines ("URL: ", "Repository Root: ", "Repository UUID: ",
  // "Revision: ", "Last Changed Rev: ") of a URL or a working-copy path;
  // "native info target is not a working copy" for a path outside any.
  [[nodiscard]] virtual base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) = 0;
  // Removes property name from paths ("svn propdel refused: empty path list").
  [[nodiscard]] virtual base::Result<std::string> PropDel(const base::Context& ctx, const std::string& root,
                                                          const std::string& name,
                                                          const std::vector<std::string>& paths) = 0;
  // The values of property name on paths: the helper's receipt as JSON, or
  // svn's output.
  [[nodiscard]] virtual base::Result<std::string> PropGet(const base::Context& ctx, const std::string& root,
                                                          const std::string& name,
                                                          const std::vector<std::string>& paths) = 0;
  // The paths of the working copy that carry property name (never ".").
  [[nodiscard]] virtual base::Result<PropertyMap> PropList(const base::Context& ctx, const std::string& root,
                                                           const std::string& name) = 0;
  // Sets property name to value on paths ("svn propset refused: empty path
  // list").
  [[nodiscard]] virtual base::Result<std::string> PropSet(const base::Context& ctx, const std::string& root,
                                                          const std::string& name, const std::string& value,
                                                          const std::vector<std::string>& paths) = 0;
  // Resolves the conflicts of paths with the given choice.
  [[nodiscard]] virtual base::Result<std::string> Resolve(const base::Context& ctx, const std::string& wc,
                                                          const std::vector<std::string>& paths,
                                                          const std::string& accept) = 0;
  // The head revision seen at a URL, or the revision of a working-copy item.
  [[nodiscard]] virtual base::Result<int64_t> Revision(const base::Context& ctx, const std::string& target) = 0;
  // The status of paths (none: the whole working copy). Failures of the
  // command line: "svn status failed: %w\n%s", "parse status xml: %w\n%s".
  [[nodiscard]] virtual base::Result<std::vector<StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                                      const std::vector<std::string>& paths) = 0;
  // Updates the whole working copy to the head revision.
  [[nodiscard]] virtual base::Result<std::string> Update(const base::Context& ctx, const std::string& local) = 0;
  // Updates each path at depth empty; the helper receipts of all batches
  // merged (largest revision, changes and conflicts concatenated). A failed
  // batch: "native update batch %d/%d: %w", earlier batches stay applied.
  [[nodiscard]] virtual base::Result<std::string> UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                                                   const std::vector<std::string>& paths) = 0;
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
                                         const std::vector<std::string>& paths) = 0;
  // As Lock with a lock comment; force steals another user's lock on the
  // command line and is refused on the helper road ("native SVN refuses
  // force-lock"). A helper failure of one missing file whose lock the
  // repository did grant with this comment is turned into success.
  [[nodiscard]] virtual TextOutcome LockWithComment(const base::Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& paths, const std::string& comment,
                                                    bool force) = 0;
  // Unlocks files; texts and refusals as Lock.
  [[nodiscard]] virtual TextOutcome Unlock(const base::Context& ctx, const std::string& root,
                                           const std::vector<std::string>& paths) = 0;
  // The repository lock of one path (on the command line the repository
  // lock, else the working copy's), or none.
  [[nodiscard]] virtual base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context& ctx,
                                                                               const std::string& root,
                                                                               const std::string& path) = 0;
  // --- end of locks ---
};

// Builds a client: the SSH command line first (with the tunnel program in
// force now), then the record. Never fails and starts nothing.
std::shared_ptr<Client> New(Options opts);

}  // namespace tavrel::client
