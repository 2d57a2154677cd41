// service.hpp: the publication service of one read-write repository.
//
// A Service takes the scanner's change events into its staging queue, keeps
// the queue in the durable commit cache, runs the publication loop (timer,
// continuation, high-water and pause wake-ups, shutdown drain), tracks the
// offline back-off, and guards every local working-copy operation of the
// daemon with its working-copy operation lock. The subsystems it works with
// are its delegates (delegates.hpp), given at construction.
//
// It is the facade of its parts, each with one job and its own state:
//   StagingQueue       (staging_queue.hpp)      the queue, intake, the commit cache
//   WorkingCopyGuards  (working_copy_guards.hpp) the operation lock and the guards
//   UpdatePoller       (update_poller.hpp)      polls, updates, update conflicts
//   Connectivity       (connectivity.hpp)       the offline back-off and its notices
//   PublicationAttempter (attempt_internal.hpp) one publication attempt
//
// Lock order. A thread holding one of these mutexes may take only those
// further down the list, never one above it; base::OrderedMutex checks this
// in debug builds and aborts naming both:
//   1. wcOpMu_       WorkingCopyGuards: the working-copy operation lock
//                    (guards, intake, attempts, polls, releases, binding);
//                    outermost, held across client calls, delegates and the
//                    attempt
//   2. cacheSaveMu_  StagingQueue: one commit cache save at a time; taken
//                    under wcOpMu_
//   3. mu_           StagingQueue: the staging queue and what is kept with it
//                    (intent receipts, shout comment, and the service's
//                    ownership diagnostics); taken under wcOpMu_ and
//                    cacheSaveMu_
//   4. bindMu_       Service: the bound repository and root (read under mu_ too)
//   5. cachePathMu_  StagingQueue: the cache file's path
//   6. heldMu_       Service: held-publication and integrity-wait journaling
//   7. offMu_        Connectivity: the offline back-off and its journal timer
//   8. notifierMu_   Connectivity: the creation of the connectivity notifier
//   9. statusMemoMu_ Service: the status answers kept for the next attempt
// Ranks 4 to 9 are leaves: nothing else of the service is taken under them.
// A delegate called under 1 to 3 must not call back into the service's
// guards, attempts, polls or intake.
// The scanner's locks (pkg/watcher) come after wcOpMu_: the intake, the
// attempts and the remote mutations call its fences under it, and no
// holder of a scanner lock waits for wcOpMu_.
// While a file delete waits for its decision the kernel holds the file's
// folder, a read there cannot end before the decision does, and the delete
// needs wcOpMu_. So the portable-name sweep reads the working copy's status
// and folders holding none of these, and takes wcOpMu_ only to stage the
// entries whose names became portable, after looking at them again under
// it; and the status guards read their status between two takings of
// wcOpMu_, confirming under the second only when no other operation took
// it in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/activity/journal.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/file_stamp.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/commit/delegates.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/head_read.hpp"
#include "pkg/commit/recovery_plan.hpp"
#include "pkg/commit/svn.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/host_gate.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/shout/shout.hpp"
#include "pkg/talk/logger.hpp"
#include "pkg/tickets/tickets.hpp"
#include "pkg/watcher/watcher.hpp"

namespace re2 {
class RE2;
}

namespace tavrel::commit {

class GateCheck;

using Duration = std::chrono::nanoseconds;
using WallTime = base::WallTime;
using watcher::OpType;

struct SizeTier {
  int64_t MaxBytes = 0;  // below 1: any size
  Duration Interval{};
};

// Timing and batch rules; Run replaces non-positive values by its fallbacks.
struct Rules {
  Duration Window{};              // attempt period; 30 s for the timer when not positive
  int MaxBatchFiles = 0;          // 1000
  int64_t MaxBatchBytes = 0;      // 512 MiB
  int64_t BacklogFlushBytes = 0;  // 1 GiB
  Duration ShutdownTimeout{};     // 600 s
  bool LockFirst = false;
  bool NeedsLock = false;
  // The repository's shout patterns as config::MustCompileRegex joins them;
  // null: commit targets raise no notice. At most one notice per RateLimitShout.
  std::shared_ptr<const re2::RE2> ShoutPatterns;
  Duration RateLimitShout{};
  Duration NewLatency{};       // 300 s
  Duration ModifiedQuiet{};    // 120 s
  Duration ModifiedMaxWait{};  // 300 s
  Duration RenamedQuiet{};     // 60 s
  std::vector<SizeTier> SizeTiers;
  Duration PollInterval{};  // not positive: no poller
};

inline constexpr Duration kDefaultWindow = std::chrono::seconds(30);
inline constexpr int kDefaultMaxBatchFiles = 1000;
// Attempts a publish request makes while each one only settles an
// interrupted publication.
inline constexpr int kPublishRecoveryRounds = 3;
inline constexpr int64_t kDefaultMaxBatchBytes = 512ll << 20;
inline constexpr int64_t kDefaultBacklogFlushBytes = 1ll << 30;
inline constexpr Duration kDefaultShutdownTimeout = std::chrono::seconds(600);
inline constexpr Duration kDefaultNewLatency = std::chrono::seconds(300);
inline constexpr Duration kDefaultModifiedQuiet = std::chrono::seconds(120);
inline constexpr Duration kDefaultModifiedMaxWait = std::chrono::seconds(300);
inline constexpr Duration kDefaultRenamedQuiet = std::chrono::seconds(60);

// The loop report of the repository status ("repo.cycle_changed").
struct CycleStatus {
  uint64_t cycle_id = 0;
  std::string phase;         // "waiting", "running" or "stopped"
  std::string last_tick_at;  // RFC 3339 UTC with fraction; empty: unset
  std::string next_tick_at;
  friend bool operator==(const CycleStatus&, const CycleStatus&) = default;
};
// {"cycle_id", "phase", "last_tick_at", "next_tick_at"}, times omitted when empty.
base::json::Value ToJSON(const CycleStatus& c);

// Notice tickets of the working copy (package tickets).
using Tickets = tickets::Maker;

// How one publication attempt is run.
struct AttemptMode {
  bool force = false;         // quiet periods and the size-adaptive interval skipped
  bool continuation = false;  // a batch-series continuation
  bool automatic = false;     // a run-loop attempt of the batch series: a pause refusal is returned
};
struct AttemptOutcome {
  bool more = false;  // a limit cut the batch after a confirmed commit; continue at once
  base::Status err;
  // The attempt settled an unfinished commit and stopped there, so that the
  // next one starts clean; what is staged has not been looked at.
  bool recovered = false;
};

// The publication attempt proper (candidates, batch, locks, commit), run with
// the working-copy operation lock held after the publication was entered.
class Attempter {
 public:
  virtual ~Attempter() = default;
  virtual AttemptOutcome TryCommitLocked(const base::Context& ctx, const std::string& wc, AttemptMode mode) = 0;
};

// "publication attempt is unavailable": no Attempter is installed.
const base::Error& ErrNoAttempter();
// "commit cache is unavailable".
const base::Error& ErrCacheUnavailable();

namespace detail {

// A staged local change; shared by reference with batch entries.
struct stageItem {
  std::string ResolutionID;
  std::string Rel;
  std::string Abs;
  std::string OldRel;
  bool RenameVerified = false;
  bool MoveScheduled = false;
  bool IsDir = false;
  OpType Op = OpType::Modified;
  // Kept with their zone offset so that the cache writes back what it read.
  base::ZonedTime FirstSeen{};
  base::ZonedTime LastSeen{};
  uint64_t ver = 0;
  bool placeholderWaitReported = false;
};

// A batch entry: the item and its version at selection.
struct pendingEntry {
  std::shared_ptr<stageItem> item;
  uint64_t ver = 0;
};

// A commit-recovery failure: reports itself, so the failure journal of the
// loop leaves it out. Its text is the detail; it unwraps to the cause.
struct recoveryFailure {
  std::string detail;
};

// One commit cache entry as stored.
struct cacheEntry {
  std::string ResolutionID;
  std::string Rel;
  std::string Abs;
  std::string OldRel;
  bool RenameVerified = false;
  bool MoveScheduled = false;
  bool IsDir = false;
  std::string Op;
  base::ZonedTime FirstSeen{};
  base::ZonedTime LastSeen{};
  bool LastSeenSet = false;
};

// The text form of an operation in the cache ("added", ...); values outside
// the five are "modified".
std::string OpName(OpType op);
OpType OpFromName(const std::string& name);

// The cache file's bytes for entries (sorted by rel here) and receipts (raw
// JSON values; none selects the plain form).
std::string EncodeCache(std::vector<cacheEntry> entries, const std::vector<base::json::Value>& receipts);
// Decodes either form. Errors: a JSON syntax error, "unsupported commit cache
// schema", or a member of the wrong type.
[[nodiscard]] base::Status DecodeCache(std::string_view bytes, std::vector<cacheEntry>& entries,
                                       std::vector<base::json::Value>& receipts);

}  // namespace detail

// The largest commit cache any reader takes: a queue of a million staged
// paths is some hundreds of mebibytes; a larger file is not one.
inline constexpr size_t kMaxCommitCacheBytes = size_t{1} << 30;

// Atomic writers of the working copy's state files (temporary file in the
// target's folder, mode 0644, flushed, closed, renamed). The JSON writers
// encode indented by two spaces with a final line feed and <, > and &
// escaped; the ...InExistingDir forms never create folders, the others
// create missing folders (0755) first. The JSON replace goes through the
// per-path lock of snapshotfile; the text replace is a plain rename.
[[nodiscard]] base::Status atomicWriteJSONSliceInExistingDir(const std::filesystem::path& path,
                                                             const base::json::Value& value);
[[nodiscard]] base::Status atomicWriteJSONSlice(const std::filesystem::path& path, const base::json::Value& value);
// The same with the bytes already encoded (used for the cache).
[[nodiscard]] base::Status atomicWriteBytesInExistingDir(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] base::Status atomicWriteStringInExistingDir(const std::filesystem::path& path, std::string_view text);
[[nodiscard]] base::Status atomicWriteString(const std::filesystem::path& path, std::string_view text);

// True when err is the cancellation error, wraps only it, or joins only
// such errors.
bool cancellationOnly(const base::Error& err);
// True when ctx itself was cancelled (not a deadline) and err is only that.
bool ownCancellation(const base::Context& ctx, const base::Error& err);

// The changed paths of an update's output (0 add, 1 modify, 2 delete): a
// helper receipt's accepted changes, else the lines of svn's update text.
std::map<std::string, OpType> updateActivityPaths(const std::string& output);

// Records an update of a read-only working copy as "received"; answers
// whether anything was recorded. journal, logger may be null.
bool RecordIncoming(const base::Context& ctx, activity::Recorder* journal, client::Client* cli,
                    const std::string& repo_id, const std::string& wc, const std::string& output,
                    const talk::Logger* logger);

// Publish progress of a running commit ("sync.progress" of the repository).
struct PublishProgress {
  int files_done = 0;
  int files_total = 0;
  int64_t bytes_sent = 0;
  int64_t bytes_total = 0;
  std::string started_at;  // RFC 3339 UTC, whole seconds
  friend bool operator==(const PublishProgress&, const PublishProgress&) = default;
};
// {"files_done", "files_total", "bytes_sent", "bytes_total", "started_at"}.
base::json::Value ToJSON(const PublishProgress& p);

// Progress of the virtual-folder merge ("planning" or "adopting").
struct ReconcileProgress {
  std::string phase;
  int done = 0;
  int total = 0;
  friend bool operator==(const ReconcileProgress&, const ReconcileProgress&) = default;
};
// {"phase", "done", "total"}.
base::json::Value ToJSON(const ReconcileProgress& p);

class PublicationAttempter;
class Connectivity;
class StagingQueue;
class WorkingCopyGuards;
class UpdatePoller;

// One entry the portable-name gate holds back.
struct UnportableName {
  std::string Rel;     // "/" separators
  std::string Kind;    // "reserved_device", ..., "case_collision", "unknown"
  std::string Detail;  // the offending character or colliding name; may be empty
  friend bool operator==(const UnportableName&, const UnportableName&) = default;
};

// A lock-release request as the contract server projects it.
struct LockReleaseRequest {
  std::string RequestID;
  std::string ServerID;
  std::string RepoID;
  std::string Path;  // relative to the working-copy root, "/" separators
  std::string ObservedLockID;
  std::string Role;   // "requester" or "holder"
  std::string State;  // "accepted" is claimed
};
using LockReleaseSource = std::function<std::vector<LockReleaseRequest>()>;
// The signal that fires at the next change of what a LockReleaseSource
// answers; asked again after each firing.
using LockReleaseChanges = std::function<base::Signal()>;
// A status read of the working copy that answers at least the entries of
// the paths asked (relative, "/" separators).
using StatusRead = std::function<base::Result<std::vector<svn::StatusEntry>>(const base::Context& ctx,
                                                                             const std::vector<std::string>& asked)>;
using LockAcquireFunc =
    std::function<base::Result<std::string>(const base::Context&, const std::vector<std::string>& abs_paths)>;

// Intent plan records of the contract.
struct IntentPath {
  std::string path;
  std::string operation;  // "delete" or "add"
  int64_t size = 0;       // omitted when 0
  std::string sha256;     // omitted when empty
  friend bool operator==(const IntentPath&, const IntentPath&) = default;
};
struct IntentPlan {
  std::string plan_id;
  std::string repo_id;
  std::string choice;
  std::string expires_at;
  std::vector<IntentPath> paths;  // empty encodes as null
};
struct IntentApplyResult {
  std::string plan_id;
  std::string state;
};
base::json::Value ToJSON(const IntentPath& p);
base::json::Value ToJSON(const IntentPlan& p);

namespace detail {
struct intentPlanState {
  IntentPlan plan;
  std::string fingerprint;
  WallTime expires{};
};
// The one commit recovery plan a service holds (recovery_plans.cpp).
struct commitRecoveryPlanState;
}  // namespace detail

struct CommitIntent;

// Ranks of the service's mutexes in the lock order above.
inline constexpr int kRankOperation = 1;
inline constexpr int kRankCacheSave = 2;
inline constexpr int kRankStaging = 3;
inline constexpr int kRankBind = 4;
inline constexpr int kRankCachePath = 5;
inline constexpr int kRankHeld = 6;
inline constexpr int kRankOffline = 7;
inline constexpr int kRankNotifier = 8;
inline constexpr int kRankStatusMemo = 9;

class Service {
 public:
  // The delegates are fixed for the service's life (see delegates.hpp);
  // the default has none.
  Service();
  explicit Service(Delegates delegates);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // ---- settings and collaborators (written before Run) ----
  runtime::SyncPause* Pause = nullptr;
  runtime::Admission* Admission = nullptr;
  std::shared_ptr<client::Client> Cli;
  // A second client of the same repository for the durable commit's HEAD
  // read, which then runs beside Cli's commands (a client runs one command
  // at a time). Absent: the read waits for its turn on Cli.
  std::shared_ptr<client::Client> HeadCli;
  std::shared_ptr<commit::Tickets> Tickets;
  commit::Rules Rules;
  std::shared_ptr<runtime::Gate> HostGate;
  // Cross-process mutex of RepoURL, taken after the host-wide slot.
  std::shared_ptr<runtime::RepoMutex> RepoMtx;
  talk::Logger Logger;
  std::string RepoURL;
  std::string RealmID;
  std::string OwnerRealmID;
  std::string UUID;
  std::shared_ptr<errmap::Sink> ErrSink;
  bool RequireSVNMetadata = false;
  // Forget and Record; List and RecordBatch are used when it offers them.
  std::shared_ptr<activity::Writer> Activity;
  bool PerPathOwnership = false;
  bool Anchor = false;
  // Every time, timer and deadline of the service; null: the real clock.
  std::shared_ptr<base::Clock> Clock;
  // The attempt proper; see ErrNoAttempter for its absence.
  std::shared_ptr<commit::Attempter> Attempter;
  // Delay of the sustained-offline journal entry; not positive: 45 s.
  Duration ConnectivityJournalDelay{};

  // ---- operations ----

  // Runs the service until the instance stops. Binds, restores the cache
  // and settles an unfinished transaction inside one admitted operation (when
  // the admission refuses before ctx ends, it only collects events into the
  // cache), then waits on the attempt timer (Rules.Window), the batch-series
  // continuation, the events (taken in groups of 64), the end of ctx and
  // pause changes, and attempts publications. It stops when the queue closes
  // or ctx ends (after taking every queued event): saves the queue and,
  // unless a change storm is held or a local mutation is pending, drains it
  // with forced attempts for at most Rules.ShutdownTimeout. Returns at once
  // when the working copy's metadata is gone. The queue is the scanner's;
  // after ctx ends its sender must close it for Run to return.
  void Run(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
           std::shared_ptr<watcher::EventQueue> events);

  // One forced publication carrying a shout comment; answers its revision.
  // Errors: the comment refusals, admission and pause refusals, the
  // attempt's error, "no pending changes to publish".
  [[nodiscard]] base::Result<int64_t> RequestPublish(const base::Context& ctx, const std::string& wc,
                                                     const std::string& comment);

  // Binds the service to a repository and working-copy root (under wcOpMu).
  void BindWorkingCopy(const std::string& repo_id, const std::string& wc);

  // Depth change and adoption under the write guard. Errors: "SVN client
  // cannot change working copy depth", "invalid anchor adoption path or
  // revision", "SVN client cannot adopt a path into the working copy",
  // "anchor adoption requires a fully resident regular file", "anchor
  // adoption cannot replace scheduled or obstructed local work", "anchor
  // adoption requires an unversioned file or a confirmed tracked path", the
  // guard's refusals and the client's errors.
  [[nodiscard]] base::Status SetDepth(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                      const std::string& depth);
  [[nodiscard]] base::Status AdoptPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                       int64_t revision);
  // AdoptPath of a file a program wrote over its placeholder: no receipt is
  // asked for, the file is left modified where it differs from the
  // revision, and the receipt of a delivery it superseded goes.
  [[nodiscard]] base::Status AdoptWrittenPath(const base::Context& ctx, const std::string& wc, const std::string& rel,
                                              int64_t revision);
  // Adopts many files at one revision under one hold of the write guard:
  // one status run for all, the helper's batch adoption for those still
  // unversioned. Each file answers its own refusal (as AdoptPath's); the
  // result fails only for what stops them all (the guard, the status, an
  // adoption run).
  [[nodiscard]] base::Result<std::vector<base::Status>> AdoptPaths(const base::Context& ctx, const std::string& wc,
                                                                   const std::vector<std::string>& rels,
                                                                   int64_t revision);

  // Working-copy guards. The write guard waits for the lock; the others try
  // it and refuse with ErrLocalStatusBusy when it is held, before their
  // status read or at their confirmation (which runs under the lock), or
  // when another operation took it while they read. Refusals:
  // the context's error, ErrLocalStatusBusy (other root, blocked writer, no
  // client for the status guards, missing operation for the write guard),
  // ErrWorkingCopyRecoveryPending, LocalMutationPendingError; argument
  // refusals "invalid local status batch" (0 or more than 64 paths, no
  // confirm), "invalid subtree observation", "missing metadata operation".
  using StatusConfirm = std::function<base::Status(const std::vector<svn::StatusEntry>&)>;
  [[nodiscard]] base::Status WithWorkingCopyWrite(const base::Context& ctx, const std::string& wc,
                                                  const std::function<base::Status()>& operation);
  [[nodiscard]] base::Status WithLocalStatus(const base::Context& ctx, const std::string& wc,
                                             const std::vector<std::string>& paths, const StatusConfirm& confirm);
  [[nodiscard]] base::Status WithLocalSubtreeStatus(const base::Context& ctx, const std::string& wc,
                                                    const std::string& rel, const StatusConfirm& confirm);
  [[nodiscard]] base::Status WithLocalMetadataGuard(const base::Context& ctx, const std::string& wc,
                                                    const std::function<base::Status()>& operation);

  // Server-side file deletion and tree move of the Explorer subsystem, run
  // under the working-copy lock with the scanner's fences. recovery (may be
  // null) selects recovery mode; completion may be empty.
  [[nodiscard]] base::Status WithRemoteFileDelete(
      const base::Context& ctx, const std::string& wc, const std::string& source,
      const watcher::FileDeleteSnapshot* recovery,
      const std::function<base::Status(const watcher::FileDeleteSnapshot&)>& operation,
      const std::function<base::Status()>& completion);
  [[nodiscard]] base::Status WithRemoteTreeMove(
      const base::Context& ctx, const std::string& wc, const std::string& source, const std::string& destination,
      const watcher::TreeMoveSnapshot* recovery,
      const std::function<base::Status(const watcher::TreeMoveSnapshot&)>& operation,
      const std::vector<std::function<base::Status()>>& completions);

  // Records the changes of an update of this working copy as "received".
  void RecordUpdate(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
                    const std::string& output);

  // ---- update conflicts (update_conflicts.cpp) ----
  // The server's version wins every conflict named in an update's output that
  // can be settled safely; the local version is saved under "!kolizje". The
  // count left is reported through OnConflicts (zero without conflicts).
  void ReconcileUpdateConflicts(const base::Context& ctx, const std::string& wc, const std::string& output);
  // The same for the conflicts the status shows now (files only); nothing is
  // reported when there are none.
  void ReconcileStandingConflicts(const base::Context& ctx, const std::string& wc);

  // ---- owned access and shouts (owned_access.cpp) ----
  void ReconcileOwnedAccess(const base::Context& ctx, const std::string& wc);
  // The bound working copy's shout notices (at most 20 acknowledged); empty
  // before binding.
  [[nodiscard]] base::Result<std::vector<shout::Notice>> RecentNotices();
  [[nodiscard]] base::Status AckNotice(const std::string& id);

  // ---- portable-name gate (portable_gate.cpp) ----
  [[nodiscard]] base::Result<std::vector<UnportableName>> UnportableNames(const base::Context& ctx,
                                                                          const std::string& wc);
  // Renames a held-back entry within its folder. Refusals: ErrRenameNotRefused,
  // ErrRenameNameUnportable, ErrRenameTargetExists, ErrRenameBlockedInUse,
  // "invalid unportable rename path", the file system's errors.
  [[nodiscard]] base::Status RenameUnportable(const std::string& wc, const std::string& rel,
                                              const std::string& new_name);

  // ---- lock-release claims (lock_claims.cpp) ----
  // Claims accepted lock releases on the ticks of a one-second ticker until
  // ctx ends. With changes, a tick that could find nothing to do (no request
  // to claim, or none due yet, and the source unchanged) is not waited for.
  void RunLockReleaseClaims(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
                            const LockReleaseSource& source, const LockAcquireFunc& acquire,
                            const LockReleaseChanges& changes = nullptr);
  // One claim: (done, error); done means look again in a minute.
  std::pair<bool, base::Status> ClaimReleasedLock(const base::Context& ctx, const std::string& repo_id,
                                                  const std::string& wc, const LockAcquireFunc& acquire,
                                                  const LockReleaseRequest& req);

  // ---- intent plans (intent_plans.cpp) ----
  [[nodiscard]] base::Result<IntentPlan> PlanIntents(const base::Context& ctx);
  [[nodiscard]] base::Result<IntentApplyResult> ApplyIntents(const base::Context& ctx, const std::string& plan_id,
                                                             const std::string& choice);

  // ---- commit recovery plans (recovery_plans.cpp) ----
  // Whether the held commit needs the user's plan: the record cannot be read
  // or is "attempting", or a native writer record blocks the working copy.
  // Never waits: while the operation lock is held elsewhere it answers the
  // last answer it computed.
  bool CommitRecoveryRequired();
  // The plan for the held commit, stored as the service's one plan for 120
  // seconds (or until the rebuild's plan expires). The refusals are the
  // texts of the plan's checks; where the simple retries cannot cover the
  // commit and both rebuild hooks are installed, the rebuild plans instead.
  [[nodiscard]] base::Result<CommitRecoveryPlan> PlanCommitRecovery(const base::Context& ctx);
  // Applies the stored plan, which is taken out whatever the outcome: state
  // "queued" (the record is closed and the staged queue publishes as a new
  // transaction) or "rebuild_requested" (the rebuild accepted the plan).
  [[nodiscard]] base::Result<CommitRecoveryApplyResult> ApplyCommitRecovery(const base::Context& ctx,
                                                                            const std::string& plan_id,
                                                                            const std::string& choice);
  // Installs the server rebuild's planning and acceptance; both or neither
  // take part (empty functions remove them). Safe while the service runs.
  // They are called with the working-copy operation lock held: they must not
  // call back into the service's guards, attempts, polls or plans.
  void SetCanonicalRecoveryHooks(PlanCanonicalRecoveryHook plan, AcceptCanonicalRecoveryHook accept);

  // ---- file release (release_journal.cpp) ----
  // Runs one release (or its recovery) of path under the pause, admission
  // and wcOpMu, refusing anything with local work before operation starts.
  [[nodiscard]] base::Status WithFileRelease(const base::Context& ctx, const std::string& wc, const std::string& path,
                                             bool recovery, const std::function<base::Status()>& operation,
                                             const std::vector<std::function<base::Status()>>& completions);

  // The commit cache file (written before Run; empty: no durable cache).
  void setCachePath(std::string path);
  std::string cachePath();
  std::string boundRoot();
  std::string boundRepo();
  // True when the working copy's metadata is there (always, unless
  // RequireSVNMetadata).
  bool workingCopyAvailable(const std::string& wc);
  // The writer flag of the commit transaction: while set, no attempt or
  // guard writes to the working copy.
  void setCommitWriterBlocked(bool blocked);

  // Recovery statistics.
  int64_t CacheResumed() const;
  int64_t AlreadyAccepted() const { return alreadyAccepted_.load(); }
  int64_t CommitBatches() const { return commitBatches_.load(); }

 private:
  base::Status adoptGroups(const base::Context& ctx, const std::string& wc, const std::vector<std::string>& wanted,
                           int64_t revision);
  base::Status adoptOne(const base::Context& ctx, const std::string& wc, const std::string& rel, int64_t revision,
                        bool written);
  friend struct Loop;
  friend class PublicationAttempter;
  friend class Connectivity;
  friend class StagingQueue;
  friend class WorkingCopyGuards;
  friend class UpdatePoller;
  // The commit transaction's one way in (transaction_host.cpp).
  friend class ServiceTransactionHost;
  // Working-copy recovery's one way in (recovery_host.cpp).
  friend class ServiceRecoveryHost;
  // Tests reach the internals through it (service_test_peer.hpp).
  friend class ServiceTestPeer;

  // ---- shouts, the gates and intent holds: internal steps ----
  // After an update: the last-commit record and the shouts the update brought.
  void reconcileShouts(const base::Context& ctx, const std::string& wc);
  // At start-up: the shouts of revisions the working copy reached since the
  // last look, or, on the very first start, the baseline they count from.
  void catchUpShouts(const base::Context& ctx, const std::string& wc);
  // Scans the working copy's log up to revision and announces each new shout;
  // answers the date of revision itself when the scan read its log entry.
  std::optional<std::string> advanceShouts(const base::Context& ctx, const std::string& wc, int64_t revision);
  // True when an addition or rename introduces an unportable name (the event
  // is dropped and the sweep woken).
  bool refuseUnportable(const watcher::Event& e, GateCheck& gate);
  void runUnportableSweep(const base::Context& ctx, const std::string& wc);
  // The hold error of uncertain additions (journaled when the set changed or
  // after 15 minutes). Called with wcOpMu held, mu not held.
  base::Error reportIntentHold(WallTime now);
  // Forgets the hold diagnostics (no uncertain item is left).
  void clearIntentHold();
  // True when an uncertain addition repeats an accepted decision (mu held).
  bool acceptedIntentReplay(const detail::stageItem& item, const watcher::Event& e);

  // ---- engine internals (the attempt, the commit transaction) ----
  // The number of staged items.
  int stagingLen();
  [[nodiscard]] base::Status writeStateString(const std::filesystem::path& path, std::string_view text);

  void recordCommitFailureContext(const base::Context& ctx, const std::string& label, const base::Error& err);
  void recordCommitFailure(const std::string& label, const base::Error& err);
  bool publicationFailed(const std::string& key);
  void publicationSucceeded();
  // Ambiguous renames hold the publication (set by the hold report, cleared
  // once none is staged): shown as held at once, not after two failures.
  void setIntentHeld(bool held);
  std::function<void()> setOperation(const std::string& name);

  // Operation admission, then the pause as a publication; the leave function
  // leaves both.
  [[nodiscard]] base::Result<runtime::Leave> enterPublication(const base::Context& ctx);
  [[nodiscard]] base::Status tryCommitMode(const base::Context& ctx, const std::string& wc, AttemptMode mode,
                                           bool* more = nullptr);
  [[nodiscard]] base::Result<bool> recoverCommit(const base::Context& ctx, const std::string& wc);
  bool intentPending(const std::string& wc);

  // The download-integrity check of one batch (integrity.cpp): pending or
  // held receipts of the paths, then, on an anchor, remote placeholders
  // without delivery proof. Errors: the faults of CheckAnchorIntegrity,
  // AnchorIntegrityError with "invalid publication path" or "remote
  // placeholder has no completed delivery proof", a failed inspection.
  [[nodiscard]] base::Status checkDownloadIntegrity(const std::string& wc, const std::vector<std::string>& paths);
  // Adopts the candidates that the repository holds at the anchor's bound
  // revision while the working copy does not track them (vfmerge.cpp).
  // None when there is nothing to merge; otherwise the first failure.
  [[nodiscard]] base::Status prepareAnchorMerge(const base::Context& ctx, const std::string& wc,
                                                const std::vector<std::string>& candidates);
  // The remote revision the virtual folder is bound to, checked with the
  // repository URL a merge lists it by.
  [[nodiscard]] base::Result<int64_t> anchorMergeRevision() const;
  // Settling passes of pending activity (repair.cpp); best effort, no result.
  // Drops staged plain additions and modifications whose files Subversion
  // reports clean and unchanged since they were looked at.
  void reconcileCleanPending(const base::Context& ctx, const std::string& wc);
  // Settles "pending" journal entries without staged change whose path is
  // clean or gone.
  void repairOrphanPendingActivity(const base::Context& ctx, const std::string& wc);
  bool restoreStartup(const base::Context& ctx, const std::string& wc);
  // CommitRecoveryRequired with the operation lock held; also the answer
  // status requests get while the lock is busy. Every road that settles or
  // holds a commit (the start, each attempt) refreshes it before it lets the
  // lock go: a busy service would otherwise keep showing a held commit as
  // needing nothing, and its plans would never be offered.
  bool commitRecoveryRequiredLocked();
  // Under wcOpMu_: what the intent file said at the last such answer, by the
  // file's identity. Every write of the intent replaces the file whole, so
  // an unchanged identity is an unchanged intent, and a status request need
  // not read and decode it again (a publication of thousands of targets
  // leaves megabytes of it behind). Only a file whose change time was more
  // than a second old when it was read is recognised: a later write cannot
  // share that change time however coarse the clock, while two writes in
  // one tick of it could leave a reused inode with the same size and times.
  struct intentPhaseMemo {
    std::string path, repo_url, repo_id, wc;  // what the record was checked against
    base::FileStamp stamp;
    bool settled = false;     // its change time was a second old when read
    bool unreadable = false;  // the read failed: a recovery must look at it
    bool attempting = false;
    bool confirmed = false;
  };
  // The phase the intent file at path holds, from intentPhaseMemo_ while the
  // file is the one it was read from and the binding is the one it was
  // checked against.
  const intentPhaseMemo& intentPhaseLocked(const std::string& path, const std::string& wc);
  void shutdownDrain(const std::string& wc);
  // Takes what the scanner has queued already into the staging queue, in
  // groups of 64, without waiting: at most groups of them (0: until the
  // queue is empty), up to eight accepted together when more than one is
  // asked for. Events leave the scanner's queue only under the operation
  // lock, which this wants held, and are accepted before it goes: a group
  // taken by one holder can then never be accepted after a later group
  // another holder took. Answers the events taken and whether the queue was
  // found closed and empty.
  std::pair<size_t, bool> takeQueuedLocked(const base::Context& accept_ctx, watcher::EventQueue& events, size_t groups);
  // The durable commit's HEAD read (CommitTransaction::AdoptHeadRead): a new
  // one on the durable road when HeadCli is set, else none, made without any
  // lock; handed to the transaction, begun there unless one is held, and
  // ended when no commit took it, under the operation lock.
  std::unique_ptr<HeadRead> newHeadRead(const base::Context& ctx);
  void adoptHeadReadLocked(std::unique_ptr<HeadRead> read);
  void beginHeadReadLocked(const base::Context& ctx);
  void endHeadReadLocked();

  void recordActivity(const std::string& rel, OpType op, std::string_view stage, int64_t revision,
                      const std::string& error_id);
  void forgetActivity(const std::string& rel);
  // Forgets the entries of rels with one journal write when the journal
  // takes batches.
  void forgetActivities(const std::vector<std::string>& rels);
  void recordReconciled(const std::string& rel, OpType op);
  // Adds to batch the reconciled entry of each item that recordReconciled
  // would record, reading the journal once: the news of unchanged files joins
  // the write of its group instead of a rewrite each.
  void appendReconciled(std::vector<activity::Entry>& batch, const std::vector<std::pair<std::string, OpType>>& items);
  // The status answers of rels that the last cleanObservedPaths gave and that
  // cannot have changed since: the working copy's metadata is as it was and
  // each file is the one observed, and the answer does not depend on the
  // file's content. Every other rel goes to rest.
  std::map<std::string, std::string> reusableStatus(const std::string& wc, const std::vector<std::string>& rels,
                                                    std::vector<std::string>& rest);
  // read, when given, stands in for the client's status of the paths it
  // asks, which it must read after it was called.
  std::set<std::string> cleanObservedPaths(const base::Context& ctx, const std::string& wc,
                                           const std::vector<std::string>& rels, const StatusRead& read = {});
  bool receivedRemoval(const base::Context& ctx, const std::string& rel);
  // A local change of rel: an earlier received removal of it no longer
  // explains a deletion event (operation lock held).
  void forgetReceivedDelete(const std::string& rel) { receivedDeletes_.erase(rel); }

  std::shared_ptr<base::Clock> clock();
  WallTime now();

  // ---- commit recovery plans: the steps (operation lock held) ----
  // The rebuild's plan in place of a refusal: the refusal itself unless
  // both hooks are installed.
  [[nodiscard]] base::Result<CommitRecoveryPlan> planCanonicalRecovery(const base::Context& ctx,
                                                                       const CommitIntent& intent, int64_t head,
                                                                       const base::Error& refusal);
  // The native writer record's identity and, for an earlier transaction's
  // record, the proof that it had no effect.
  [[nodiscard]] base::Result<std::pair<std::string, std::string>> recoveryWriter(const base::Context& ctx,
                                                                                 const CommitIntent& intent,
                                                                                 int64_t head);
  // Every target scheduled for deletion must have HEAD as its base.
  [[nodiscard]] base::Status inspectRecoveryDeletionBase(const base::Context& ctx, const CommitIntent& intent,
                                                         int64_t head);

  // The parts (see the lock order above for the mutexes each owns).
  commit::Connectivity& connectivity() { return *connectivity_; }
  commit::StagingQueue& staging() { return *queue_; }
  const commit::StagingQueue& staging() const { return *queue_; }
  commit::WorkingCopyGuards& guards() { return *guards_; }
  commit::UpdatePoller& poller() { return *poller_; }

  // The delegates; each may be null.
  Delegates d_;
  commit::Recovery* recovery() const { return d_.recovery.get(); }
  commit::Anchors* anchors() const { return d_.anchors.get(); }
  // Whether the file at abs is a placeholder of the server's: any
  // placeholder but a whole one with the local identity, which is the
  // user's own file (published, then perhaps renamed).
  bool serversPlaceholder(const std::string& abs) const;
  commit::Passports* passports() const { return d_.passports.get(); }
  commit::ScannerLink* scanner() const { return d_.scanner.get(); }
  commit::Observer* observer() const { return d_.observer.get(); }
  commit::Views* views() const { return d_.views.get(); }
  commit::Tasks* tasks() const { return d_.tasks.get(); }
  bool reportsAccepted() const { return d_.scanner && d_.scanner->ReportsAcceptedEvents(); }
  void emit(const std::string& type);
  void drain(const base::Context& ctx, const std::string& wc);
  void collectOnly(const base::Context& ctx, const std::string& wc, watcher::EventQueue& events);
  void recordActivityEntries(std::vector<activity::Entry> entries, bool emit_on_success);
  activity::Entry activityEntry(const std::string& rel, OpType op, std::string_view stage, int64_t revision,
                                const std::string& error_id);

  // binding, under wcOpMu_ for writes (read under bindMu_ too)
  base::OrderedMutex bindMu_{kRankBind, "commit binding"};
  std::string repoID_;
  std::string wc_;

  base::OrderedMutex heldMu_{kRankHeld, "commit held publication"};
  int heldConsecutive_ = 0;
  bool heldReported_ = false;
  bool intentHeld_ = false;
  // The observer hears held while either holds.
  bool heldShownLocked() const { return heldReported_ || intentHeld_; }
  std::string heldLastJournaled_;
  std::string integrityWaitJournaled_;

  std::set<std::string> receivedDeletes_;  // under wcOpMu_ or before Run
  // The scanner's queue while Run serves it; under wcOpMu_.
  std::shared_ptr<watcher::EventQueue> intake_;
  struct statusMemo;
  base::OrderedMutex statusMemoMu_{kRankStatusMemo, "commit status memo"};
  std::shared_ptr<statusMemo> statusMemo_;  // what reusableStatus answers from

  std::atomic<int64_t> alreadyAccepted_{0};
  std::atomic<int64_t> commitBatches_{0};

  // owned access, under the staging lock
  WallTime ownershipUnknownAt_{};
  bool ownershipUnknownReported_ = false;
  // portable-name gate
  base::WakeOne unportableWake_;
  // Whether the last sweep listed any refused name.
  std::atomic<bool> unportableListed_{false};
  // intent plans: the plan under wcOpMu_, the hold diagnostics by the attempt
  std::optional<detail::intentPlanState> intentPlan_;
  std::string intentDiagnosticKey_;
  WallTime intentDiagnosticAt_{};
  bool intentDiagnosed_ = false;
  // commit recovery: the plan and the hooks under wcOpMu_, the last answer
  // of CommitRecoveryRequired for status requests that find the lock busy
  std::shared_ptr<detail::commitRecoveryPlanState> commitRecoveryPlan_;
  PlanCanonicalRecoveryHook planCanonicalRecovery_;
  AcceptCanonicalRecoveryHook acceptCanonicalRecovery_;
  std::atomic<bool> commitRecoveryCached_{false};
  std::optional<intentPhaseMemo> intentPhaseMemo_;

  // The parts, last: they are destroyed first, while the fields above that
  // they use are still there.
  std::unique_ptr<commit::Connectivity> connectivity_;
  std::unique_ptr<commit::StagingQueue> queue_;
  std::unique_ptr<commit::WorkingCopyGuards> guards_;
  std::unique_ptr<commit::UpdatePoller> poller_;
};

}  // namespace tavrel::commit
