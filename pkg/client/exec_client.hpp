// exec_client.hpp: the record behind Client and the runners of the two roads every operation takes.
//
// Operation families build arguments and payloads and read receipts, each
// road's form in a method of that road (road.hpp, road_ops.def); the
// routines here do everything else. The helper road's runner
// (NativeCommandInput, NativeRun) enters the mutation hook, applies the pull
// pause, adds the projection replay, checks the argument budget, serialises
// on the client, waits for a process-budget slot, runs tavrel-svn under a
// time limit with a controlled environment and capped outputs, and checks
// the receipt. The command-line road's runner (Run) does the same for svn
// without budget, pause, projection or receipts.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/json_events.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/features.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/client/wc_stamp.hpp"
// --- release, conversion and local tree operations ---
#include "pkg/client/conversion.hpp"
#include "pkg/client/local_tree_ops.hpp"
#include "pkg/client/retained.hpp"
// --- end of release, conversion and local tree operations ---
// --- operations: moves, locks, history, remote listings and mutations ---
#include "pkg/client/history.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/client/remote_mutations.hpp"
// --- end of operations: moves, locks, history, remote listings and mutations ---
#include "pkg/talk/logger.hpp"

namespace tavrel::client {

// The helper receipt: an object whose schema is "tavrel.native-svn/v1" and
// whose ok is true; the other members belong to the calling operation.
using Receipt = base::json::Value;

inline constexpr std::string_view kNativeSchema = "tavrel.native-svn/v1";
// Caps of one helper command.
inline constexpr size_t kNativeStdoutCap = 8 << 20;
inline constexpr size_t kNativeStderrCap = 64 << 10;
inline constexpr size_t kNativeArgumentBudget = 30000;
// Local helper commands run at most this long.
inline constexpr std::chrono::seconds kLocalCommandCap{30};
// Target batches.
inline constexpr size_t kBatchMaxPaths = 512;
inline constexpr size_t kBatchMaxUnits = 12000;

// What svn printed and how the command ended. output is set on success and
// beside a process failure (decoded with processoutput::Text), empty for the
// refusals before a start.
struct CliResult {
  std::string output;
  base::Status err;
};

// The client New makes: every operation of Client over one road.
class ExecClient : public Client {
 public:
  // The record New makes. cache and budget default to the process-wide ones
  // (tests pass their own).
  explicit ExecClient(Options opts, FeatureCache* cache = nullptr, ProcessBudget* budget = nullptr);
  ~ExecClient() override;
  ExecClient(const ExecClient&) = delete;
  ExecClient& operator=(const ExecClient&) = delete;

  // Serves every operation; where one also needs the helper or one of its
  // features, the operation itself says so.
  bool Offers(Operation) const override { return true; }

  // --- the helper road ---

  // Runs one helper command: args[0] is the verb; dir is the child's folder
  // (absolute, or empty for the daemon's own); timeout the time limit;
  // payload, when given (even empty), is the child's whole standard input.
  // The context's marks choose the budget class (WithDemandRead,
  // WithInteractiveRead) and the remote flag (WithRemoteCommand); a commit
  // progress callback (WithCommitProgress) sees the progress lines of a
  // command with "--progress"; a pull-pause signal stops a pull verb.
  // Failures, in the order they are checked: "native SVN: invalid
  // executable, directory or command"; ErrPullPaused or a missing feature
  // (pull_pause_v1 for a pausable pull; workqueue_projection_v1 for a
  // projected update or cleanup); "projection cannot share stdin with
  // targets"; "native SVN: command exceeds Windows argument budget before
  // execution"; "native SVN %s waiting for process slot: %w"; mailbox
  // errors; ErrPullPaused; a helper failure (NativeFault: exit, kill,
  // deadline, cap overflow, or an error document even on exit 0); "native
  // SVN %q returned invalid JSON: %v\n%s".
  // With streamed, the elements of that member of the receipt go to its
  // handler as they are read (see base::json::DecodeStreaming) and the
  // receipt returned holds an empty array there.
  [[nodiscard]] base::Result<Receipt> NativeCommandInput(const base::Context& ctx, const std::filesystem::path& dir,
                                                         base::Clock::Duration timeout,
                                                         const std::optional<std::string>& payload,
                                                         std::vector<std::string> args,
                                                         const base::json::StreamedMember* streamed = nullptr);

  // A local working-copy command: the working copy as folder, no payload,
  // the client's time limit capped at 30 seconds. Fails with "native SVN:
  // explicit absolute executable and WC required" (running nothing) when the
  // helper path or the working copy is not absolute.
  [[nodiscard]] base::Result<Receipt> NativeRun(const base::Context& ctx, const std::filesystem::path& wc,
                                                std::vector<std::string> args,
                                                const base::json::StreamedMember* streamed = nullptr);

  // Fails with ErrLacksFeature(feature) unless the helper announces it; the
  // feature set comes from the cache, whose probe is "--version" through
  // NativeCommandInput with the caller's context and the full time limit.
  [[nodiscard]] base::Status NativeRequireFeature(const base::Context& ctx, std::string_view feature);

  // --- the command-line road ---

  // Runs svn once with "--non-interactive --no-auth-cache" and args in dir
  // (empty: the daemon's folder) under the client's full time limit. Refuses
  // "CFAPI projection requires the native SVN runtime; plain SVN fallback is
  // disabled" on a projecting client (before the mutation hook) and "native
  // SVN routing gap: CLI execution is disabled for this client" on a client
  // with a helper path; svn+ssh URLs need the client's SSH command ("svn+ssh
  // transport requires an installation identity and pinned known_hosts") and
  // get "@" appended when they carry a user part. Failures: "starting '%s'
  // failed: %w"; "komenda '%s' anulowana/przekroczono czas: %v%s" after a
  // time-out or cancellation; CliFault of "command '%s' failed: %v%s"; with
  // "--xml", "command '%s' returned non-UTF-8 XML: %w".
  [[nodiscard]] CliResult Run(const base::Context& ctx, const std::filesystem::path& dir,
                              std::vector<std::string> args);
  // As Run, but standard output comes back as raw bytes, undecoded.
  [[nodiscard]] CliResult RunRaw(const base::Context& ctx, const std::filesystem::path& dir,
                                 std::vector<std::string> args);

  // The mutation end function for a command line (see BeginMutationFunc):
  // BeginMutation's result for lock, commit, unlock, remote-tree-move and
  // remote-file-delete; a function that does nothing otherwise. Never empty.
  MutationEndFunc MutationBarrier(const std::vector<std::string>& args) const;

  // --- operations: moves, locks, history, remote listings and mutations ---
  // The texts of one metadata move verb (metadata_moves.cpp).
  struct MoveVerbTexts;
  // metadata_moves.cpp
  bool MetadataMovesEnabled() const override;
  base::Result<std::string> RecordMove(const base::Context& ctx, const std::string& wc, const std::string& old_path,
                                       const std::string& new_path) override;
  base::Result<bool> VerifyCommittedMove(const base::Context& ctx, const std::string& wc, const std::string& old_path,
                                         const std::string& new_path) override;
  base::Result<std::string> UnscheduleMove(const base::Context& ctx, const std::string& wc, const std::string& old_path,
                                           const std::string& new_path) override;
  base::Result<MissingSources> InspectMissingSources(const base::Context& ctx, const std::string& wc,
                                                     const std::vector<std::string>& rels) override;
  // locks.cpp
  TextOutcome Lock(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) override;
  TextOutcome LockWithComment(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                              const std::string& comment, bool force) override;
  TextOutcome Unlock(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) override;
  base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context& ctx, const std::string& root,
                                                         const std::string& path) override;
  base::Result<std::vector<LockEntry>> ListLocks(const base::Context& ctx, const std::string& root) override;
  LockAcquisition AcquireLock(const base::Context& ctx, const std::string& wc, const std::string& path,
                              const std::string& comment) override;
  base::Result<LockObservation> ReadLockObservation(const base::Context& ctx, const std::string& wc,
                                                    const std::string& path) override;
  base::Result<std::optional<client::LockInfo>> ConfirmLock(const base::Context& ctx, const std::string& wc,
                                                            const std::string& path,
                                                            const std::string& comment) override;
  LockRelease ReleaseLock(const base::Context& ctx, const std::string& wc, const std::string& path,
                          const std::string& token) override;
  // history.cpp
  bool HistoryEnabled() const override;
  base::Result<std::vector<HistoryEntry>> HistoryList(const base::Context& ctx, const std::string& url,
                                                      int64_t revision) override;
  base::Result<int64_t> HistoryFetchFile(const base::Context& ctx, const std::string& url, int64_t revision,
                                         const std::string& out) override;
  base::Result<std::string> HistoryRepositoryUUID(const base::Context& ctx, const std::string& root_url) override;
  base::Result<RepositoryHead> HistoryRepositoryHead(const base::Context& ctx, const std::string& root_url) override;
  base::Result<HistoryRevision> HistoryRevisionAt(const base::Context& ctx, const std::string& root_url,
                                                  base::WallTime moment) override;
  base::Result<std::vector<HistoryCommit>> HistoryLog(const base::Context& ctx, const std::string& root_url,
                                                      int64_t newest, int64_t oldest, int64_t limit) override;
  // history_tree.cpp
  base::Result<HistoryTreeSummary> HistoryListTree(const base::Context& ctx, const std::string& url, int64_t revision,
                                                   const std::string& plan_file) override;
  base::Result<HistoryTreeReceipt> HistoryFetchTree(const base::Context& ctx, const std::string& root_url,
                                                    int64_t revision, const std::string& dest,
                                                    const std::vector<HistoryTreePair>& pairs) override;
  // remote_listing.cpp
  base::Result<std::vector<RemoteEntry>> ListImmediate(const base::Context& ctx, const std::string& url) override;
  base::Status CatURL(const base::Context& ctx, const std::string& url, const std::string& dest) override;
  base::Result<std::string> UpdateSetDepth(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                           const std::string& depth) override;
  base::Result<std::string> UpdateAdoptPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                            int64_t revision) override;
  base::Result<std::string> UpdateAdoptPathDepth(const base::Context& ctx, const std::string& wc,
                                                 const std::string& rel, int64_t revision,
                                                 const std::string& depth) override;
  base::Status CheckAdoptBatch(const base::Context& ctx) override;
  base::Result<std::string> UpdateAdoptPathsDepth(const base::Context& ctx, const std::string& wc,
                                                  const std::vector<std::string>& rels, int64_t revision,
                                                  const std::string& depth) override;
  base::Status UnschedulePlainAdds(const base::Context& ctx, const std::string& wc,
                                   const std::vector<std::string>& paths) override;
  // remote_mutations.cpp
  bool RemoteFileDeletesEnabled() const override;
  base::Result<RemoteFileDeleteReceipt> RemoteFileDelete(const base::Context& ctx,
                                                         const client::RemoteFileDelete& r) override;
  base::Result<std::optional<RemoteFileDeleteReceipt>> InspectRemoteFileDelete(
      const base::Context& ctx, const client::RemoteFileDelete& r) override;
  bool RemoteTreeMovesEnabled() const override;
  base::Result<RemoteTreeReceipt> RemoteTreeMove(const base::Context& ctx, const client::RemoteTreeMove& r) override;
  base::Result<std::optional<RemoteTreeReceipt>> InspectRemoteTreeMove(const base::Context& ctx,
                                                                       const client::RemoteTreeMove& r) override;
  // --- end of operations: moves, locks, history, remote listings and mutations ---

  // --- release, conversion and local tree operations ---
  // retained.cpp
  base::Result<RetainedRemoteIdentity> InspectRetainedRemote(const base::Context& ctx, const std::string& url) override;
  base::Result<PathExclusion> InspectPathExclusion(const base::Context& ctx, const std::string& wc,
                                                   const std::string& rel) override;
  base::Status RequireRetainedPathSupport(const base::Context& ctx) override;
  base::Status ExcludeRetainedPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                   const std::string& retained, const RetainedPathBinding& binding) override;
  base::Status RequireRetainedResumeSupport(const base::Context& ctx) override;
  base::Status ResumeRetainedPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                  const std::string& retained, const RetainedPathBinding& binding) override;
  base::Status RequireRetainedRetrySupport(const base::Context& ctx) override;
  // conversion.cpp
  base::Result<ConversionRootInfo> InspectConversionRoot(const base::Context& ctx, const std::string& target) override;
  base::Result<client::ConversionInventory> ConversionInventory(const base::Context& ctx,
                                                                const std::string& wc) override;
  base::Result<std::string> CheckoutDepthEmptyAt(const base::Context& ctx, const std::string& url,
                                                 const std::string& wc, int64_t revision) override;
  // local_tree_ops.cpp
  base::Result<LocalFileDeleteProof> LocalFileDeletePreflight(const base::Context& ctx, const std::string& wc,
                                                              const client::RemoteFileDelete& r) override;
  base::Result<std::string> LocalFileDeleteMetadata(const base::Context& ctx, const std::string& wc,
                                                    const std::string& phase, const client::RemoteFileDelete& r,
                                                    int64_t revision) override;
  base::Result<std::string> LocalTreeMetadata(const base::Context& ctx, const std::string& wc, const std::string& phase,
                                              const client::RemoteTreeMove& r, int64_t revision) override;
  base::Result<std::vector<StatusEntry>> LocalSubtreeStatus(const base::Context& ctx, const std::string& wc,
                                                            const std::string& rel) override;
  // --- end of release, conversion and local tree operations ---

  // --- working-copy operations, checkout, update, commit, log ---
  // (wc_ops.cpp, checkout_update.cpp, commit.cpp, projection.cpp,
  // conflicts.cpp, log_cat.cpp, info.cpp)
  base::Result<std::string> Add(const base::Context& ctx, const std::string& root,
                                const std::vector<std::string>& paths) override;
  base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                     const std::string& local) override;
  base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) override;
  CommitOutcome Commit(const base::Context& ctx, const CommitRequest& request) override;
  base::Result<std::string> Delete(const base::Context& ctx, const std::string& root,
                                   const std::vector<std::string>& paths) override;
  base::Result<std::string> DeleteKeepLocal(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& paths) override;
  base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) override;
  base::Result<std::string> PropDel(const base::Context& ctx, const std::string& root, const std::string& name,
                                    const std::vector<std::string>& paths) override;
  base::Result<std::string> PropGet(const base::Context& ctx, const std::string& root, const std::string& name,
                                    const std::vector<std::string>& paths) override;
  base::Result<PropertyMap> PropList(const base::Context& ctx, const std::string& root,
                                     const std::string& name) override;
  base::Result<std::string> PropSet(const base::Context& ctx, const std::string& root, const std::string& name,
                                    const std::string& value, const std::vector<std::string>& paths) override;
  base::Result<std::string> Resolve(const base::Context& ctx, const std::string& wc,
                                    const std::vector<std::string>& paths, const std::string& accept) override;
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& target) override;
  base::Result<std::vector<StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                const std::vector<std::string>& paths) override;
  base::Result<std::string> Update(const base::Context& ctx, const std::string& local) override;
  base::Result<std::string> UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                             const std::vector<std::string>& paths) override;

  base::Result<int64_t> CommitHead(const base::Context& ctx, const std::string& url) override;
  base::Result<int64_t> FindCommit(const base::Context& ctx, const std::string& url, const std::string& commit_id,
                                   int64_t first_revision) override;
  // The helper road: its commit reads the targets from standard input,
  // written only after the start callback answered.
  bool GatesCommitStart() override;
  base::Status ReconcileCommit(const base::Context& ctx, const std::string& wc, const std::string& url,
                               const std::vector<std::string>& paths, const std::string& commit_id,
                               int64_t revision) override;
  base::Result<std::vector<ConflictDetail>> ConflictDetails(const base::Context& ctx, const std::string& root,
                                                            const std::string& path) override;
  base::Status CompleteWorkingCopyProjection(const base::Context& ctx, const std::string& wc) override;
  base::Result<std::string> CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                               const std::string& local) override;
  base::Result<std::string> FetchSparsePath(const base::Context& ctx, const std::string& root,
                                            const std::string& path) override;
  base::Result<std::string> Revert(const base::Context& ctx, const std::string& root,
                                   const std::vector<std::string>& paths) override;
  base::Result<std::string> InspectCommitWriter(const base::Context& ctx, const std::string& wc) override;
  base::Status ReleaseCommitWriter(const base::Context& ctx, const std::string& wc,
                                   const std::string& commit_id) override;
  base::Result<std::vector<LogMessage>> LogMessages(const base::Context& ctx, const std::string& target, int64_t from,
                                                    int64_t to) override;
  base::Status CatTo(const base::Context& ctx, const std::string& url, const std::string& out) override;

  // Shared pieces of the helper forms (info.cpp, log_cat.cpp).

  // The facts of a URL ("info --url", remote) or of a path inside a working
  // copy (the innermost folder holding a ".svn" folder is the root, then a
  // local "info --inspect-wc ROOT [-- REL]"). Fails with "native info target
  // is not a working copy" or the answer reader's refusals.
  [[nodiscard]] base::Result<NativeInfoEntry> NativeTargetInfo(const base::Context& ctx, const std::string& target);
  // The facts of root itself, or of rel inside it, without searching for a
  // root: a local "info --inspect-wc ROOT [-- REL]".
  [[nodiscard]] base::Result<NativeInfoEntry> NativeInfo(const base::Context& ctx, const std::string& root,
                                                         const std::string& rel = {});
  // A helper command that talks to the server: svn+ssh needs the client's
  // SSH command ("svn+ssh transport requires an installation identity and
  // pinned known_hosts", checked on the arguments and, for a named working
  // copy, on its URL after one local info command); then the runner with
  // the remote mark, the full time limit and wc (or no folder) as folder.
  [[nodiscard]] base::Result<Receipt> NativeRemoteInput(const base::Context& ctx, const std::string& wc,
                                                        const std::optional<std::string>& payload,
                                                        std::vector<std::string> args);
  // Our own writes of a working copy (adds, deletions, reverts, resolves,
  // properties, commits and updates) never move its repository URL, so a
  // transport answer that held just before one still holds after it.
  // TransportKnownNow answers the stamp the kept answer holds for when it
  // holds now; CarryTransport moves an answer still kept for that stamp to
  // the stamp the write left. A carried answer is looked at again once
  // kTransportRecheck has passed since the helper last looked, which bounds
  // how long a relocation that slipped in right after our own write stays
  // unseen.
  std::optional<MetadataStamp> TransportKnownNow(const std::string& wc);
  void CarryTransport(const std::string& wc, const MetadataStamp& from);
  static constexpr std::chrono::seconds kTransportRecheck{60};
  // The helper log of a URL or a working-copy path over range ("HEAD",
  // "N", "A:B"), with extra log options. Failures: "native log requires URL
  // or managed WC target"; "native log missing entries"; "native log invalid
  // revision".
  [[nodiscard]] base::Result<std::vector<NativeLogEntry>> NativeLog(const base::Context& ctx, const std::string& target,
                                                                    const std::string& range,
                                                                    const std::vector<std::string>& extra = {});
  // A commit helper that carried an identifier gave its receipt: it emptied
  // the writer record before it ended, so an idle check of wc answers from
  // the record's stamp as read now (see InspectCommitWriter).
  void RememberIdleWriter(const std::string& wc);
  // --- end of working-copy operations ---

  // --- the record ---
  const std::string& svn_path() const { return svn_path_; }
  const std::string& native_svn_path() const { return native_svn_path_; }
  base::Clock::Duration timeout() const { return timeout_; }
  // The pinned SSH command line, "" when none was built.
  const std::string& ssh_command() const { return ssh_command_; }
  const talk::Logger& logger() const { return lg_; }
  bool projecting() const { return static_cast<bool>(projection_remove_); }
  const ProjectionRemoveFunc& projection_remove() const { return projection_remove_; }
  const ProjectionCompleteFunc& projection_complete() const { return projection_complete_; }
  // True when operations take the helper road: the client has a helper
  // path. Decided once, when the client picks its road.
  bool UsesHelper() const { return !native_svn_path_.empty(); }

 private:
  // --- operations: moves, locks, history, remote listings and mutations ---
  // The own runner of record-move and unschedule-move (metadata_moves.cpp).
  [[nodiscard]] base::Result<std::string> RunMoveVerb(const base::Context& ctx, const MoveVerbTexts& texts,
                                                      const std::string& wc, const std::string& old_path,
                                                      const std::string& new_path);
  // locks.cpp
  TextOutcome NativeLockResults(const base::Context& ctx, std::string_view verb, const std::string& root,
                                const std::vector<std::string>& paths, const std::string& comment,
                                std::vector<NativePathResult>* rows);
  // --- end of operations: moves, locks, history, remote listings and mutations ---

  // FindCommit without its checks: the one revision at or above
  // first_revision that carries commit_id (commit.cpp).
  [[nodiscard]] base::Result<int64_t> LookupCommit(const base::Context& ctx, const std::string& url,
                                                   int64_t first_revision, const std::string& commit_id);
  // The road every operation takes where the two differ (road.hpp); the
  // roads reach the record through the client that holds them.
  class Road;
  class HelperRoad;
  class CliRoad;

  [[nodiscard]] base::Result<std::optional<base::Signal>> PullSignal(const base::Context& ctx, std::string_view verb);
  CliResult RunCli(const base::Context& ctx, const std::filesystem::path& dir, std::vector<std::string> args, bool raw);
  // Refuses a working copy whose URL needs the SSH tunnel when none is
  // configured (info.cpp). The answer is kept per root while the working
  // copy's metadata stamp stays the same: a URL only changes with a write
  // of the metadata (relocate, switch, a new checkout).
  [[nodiscard]] base::Status CheckTransportOfWorkingCopy(const base::Context& ctx, const std::string& wc);

  ProjectionRemoveFunc projection_remove_;
  ProjectionCompleteFunc projection_complete_;
  BeginMutationFunc begin_mutation_;
  FeatureCache* feature_cache_;
  ProcessBudget* budget_;
  std::string svn_path_;
  std::string native_svn_path_;
  base::Clock::Duration timeout_;
  talk::Logger lg_;
  bool keep_missing_ = false;
  std::string ssh_command_;
  std::mutex mu_;
  struct TransportMemo {
    MetadataStamp stamp;
    bool ssh = false;
    std::chrono::steady_clock::time_point looked;  // when the helper last read the URL
  };
  std::mutex transportMu_;
  std::map<std::string, TransportMemo> transport_;  // by working-copy root
  // The writer record's stamp at the last answer that found it idle, by
  // working-copy root.
  std::mutex writerMu_;
  std::map<std::string, MetadataStamp::File> idleWriter_;
  // The revision of a working-copy root as the helper last read it, and the
  // metadata stamp it holds for, by root.
  struct RevisionMemo {
    MetadataStamp stamp;
    int64_t revision = 0;
  };
  std::mutex revisionMu_;
  std::map<std::string, RevisionMemo> rootRevision_;
  // Last: made from the record above, chosen where the helper path is known.
  std::unique_ptr<Road> road_;
};

// The argument units of a text: twice its UTF-16 code units, plus 3.
size_t NativeArgumentUnits(std::string_view text);

// Targets for the helper, in input order: absolute paths made relative to
// root, the root itself dropped, every path then checked against the
// canonical relative path rule. Fails with "native SVN: invalid relative path
// %q" quoting the path as given. Backslashes are kept (and so refused): on
// this system they are part of a file name, not a separator.
[[nodiscard]] base::Result<std::vector<std::string>> NativeRelatives(std::string_view root,
                                                                     const std::vector<std::string>& paths);

// The canonical relative path rule shared with the helper.
bool IsCanonicalRelative(std::string_view p);
// Whether the helper takes p as a path of its data: the canonical rule, and
// no name ending in a dot or a blank (Windows cuts such names short) and
// none its probe uses. One target it refuses fails the whole command.
bool IsHelperDataPath(std::string_view p);

// Consecutive batches of at most 512 paths whose units add up to at most
// 12,000 (a single longer path forms a batch alone).
std::vector<std::vector<std::string>> NativeBatches(const std::vector<std::string>& paths);

// The folder a helper child starts in. Linux has no short-path limit, so it
// is the folder itself (empty keeps the daemon's).
std::filesystem::path NativeProcessDirectory(const std::filesystem::path& folder);

// Targets for svn: absolute paths under root become relative ("." for the
// root), others stay; a path with "@" gets "@" appended.
std::vector<std::string> Relativize(std::string_view root, const std::vector<std::string>& paths);
// path with "@" appended when it contains "@", so svn reads no peg revision.
std::string PegSafe(std::string_view path);

// --- receipt readers of the working-copy operations (info.cpp, checkout_update.cpp) ---

// The revision in field of a receipt: a number that is a whole number from 0
// to 2^53 - 1; with nullable, null reads as 0. Anything else (absent,
// another type, negative, fractional, larger) fails with "native SVN:
// invalid %s receipt" naming the field.
[[nodiscard]] base::Result<int64_t> NativeRevisionValue(const Receipt& receipt, std::string_view field, bool nullable);
// The one entry of an info receipt, checked. Failures: "native info requires
// exactly one entry"; "native info invalid entry"; the revision rule for
// revision and last_changed_rev; "native info incomplete entry".
[[nodiscard]] base::Result<NativeInfoEntry> ParseNativeInfo(const Receipt& receipt);
// One entry of an info receipt, checked as above; with uncommitted, a null
// revision (a scheduled addition never committed) reads as 0.
[[nodiscard]] base::Result<NativeInfoEntry> ParseNativeInfoEntry(const base::json::Value& entry, bool uncommitted);
// The update receipt check of every checkout and update receipt: revision
// by the revision rule; conflicts a list of canonical relative paths
// ("native SVN: missing conflict list", "native SVN: invalid conflict
// path"); changes readable by UpdateChanges ("native SVN: missing or
// invalid incoming changes"). Answers the receipt as compact JSON with
// sorted keys.
[[nodiscard]] base::Result<std::string> CheckUpdateReceipt(const Receipt& receipt);

// --- end of receipt readers ---

namespace detail {

// The entries of a helper status receipt (the status reader): the root
// entry "." left out, item and props as texts, conflicted only when true.
std::vector<StatusEntry> NativeStatusEntries(const Receipt& receipt);
// One element of its "entries" as that reader takes it (none: left out).
std::optional<StatusEntry> NativeStatusEntry(const base::json::Value& element);
// One status element as the helper writes it for a plain status run, byte
// for byte ({"path":P,"item":I,"props":Q} and ,"conflicted":true when it
// is, each text without an escape), read as NativeStatusEntry reads it:
// false for any other text (given a grammatical one, whose texts are valid
// UTF-8), which the parser then reads; out gains the entry unless its path
// is ".". Whole-tree status runs list every path, and this reads them at a
// fraction of the parser's cost.
bool ReadWrittenStatusEntry(std::string_view element, std::vector<StatusEntry>& out);

// The process error of a helper run joined with the end of its command
// context: the exit status of a child that did not succeed, the run's own
// failure (start, pipe, line handler) and the context's error, each once;
// none when the run succeeded.
std::optional<base::Error> ProcessError(const base::RunResult& r, const base::Context& cmd_ctx);

// Pins the helper command with the process's pin function (SetCommandPinner);
// without one the release does nothing. The pin function's error is returned as is.
[[nodiscard]] base::Result<PinReleaseFunc> PinHelperCommand(base::ProcessSpec& spec);

// The standard-error handler of a commit with progress lines: consumes
// "tavrel-progress\t..." lines, updates the counters and calls fn; passes
// every other line on.
base::LineHandler ProgressSplitter(CommitProgressFunc fn);

// The standard-output handler of a projected update or cleanup: answers the
// helper's projection requests through ChildInput and hands every other line
// on to the receipt. The first failure of the channel closes the helper's
// standard input, cancels the command (abort) and is returned by every
// later line.
base::LineHandler ProjectionSplitter(const base::Context& cmd_ctx, const std::string& root, const std::string& token,
                                     const ProjectionRemoveFunc& remove, base::CancelFunc abort);

}  // namespace detail

}  // namespace tavrel::client
