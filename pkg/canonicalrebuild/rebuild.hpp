// rebuild.hpp: the server rebuild of a working copy that keeps every local file.
//
// When a held commit cannot be proven, the user may choose to replace the
// working copy by a fresh checkout of the server's HEAD. Because that swaps a
// whole folder tree, it runs in three steps: a plan that fingerprints the
// working copy and writes nothing (it holds for 120 seconds), an acceptance
// that re-checks the fingerprints and writes a durable receipt beside the
// working copy, and a resumable run (run.cpp) that carries the receipt's job
// out and can be repeated from any point after a crash.
//
// The fingerprints prove that nothing changed between plan and run: the
// snapshot digest (user files plus the five metadata files that decide what
// is pending), the user-files digest (what must reappear under the
// conflict-copy folder) and the digest of the native writer record. Two
// locks guard every step, both flock on their file and never waited for:
// the recovery lock (a file beside the receipt) and the writer lease (the
// Subversion helper's writer record, which the helper holds while it writes).
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/commit/recovery_plan.hpp"
#include "pkg/config/config.hpp"

namespace tavrel::canonicalrebuild {

inline constexpr char kCanonicalJobSchema[] = "tavrel.canonical-wc-recovery/v1";

// The stages of a job, in the order a run records them; "failed" ends a run
// that gave up while the old working copy was still in place.
inline constexpr char kStageAccepted[] = "accepted";
inline constexpr char kStagePrepared[] = "prepared";
inline constexpr char kStageDisabled[] = "disabled";
inline constexpr char kStageArchived[] = "archived";
inline constexpr char kStageInstalled[] = "installed";
inline constexpr char kStageDone[] = "done";
inline constexpr char kStageFailed[] = "failed";

// How long a plan may wait for the user's acceptance.
inline constexpr std::chrono::seconds kCanonicalPlanLifetime{120};
// Receipts and staging markers are a few hundred bytes; far more is not one.
inline constexpr int64_t kCanonicalReceiptMax = 1 << 20;

// The job: the same record in memory, in the receipt and in the staging
// marker. Its JSON keys are the field names, in this order, none left out.
struct CanonicalRecoveryJob {
  std::string Schema = kCanonicalJobSchema;
  std::string ID;  // random UUID; every path of the job contains it
  std::string ServerID;
  std::string RepoID;
  std::string RepoURL;
  std::string Root;            // absolute, lexically clean
  std::string TransactionID;   // the held commit this rebuild resolves
  std::string RepositoryUUID;  // as the working copy reported it at plan time
  std::string Snapshot;        // snapshot digest at plan time
  std::string UserSnapshot;    // user-files digest at plan time
  std::string Writer;          // transaction holding the writer record at plan time, "" when none
  std::string WriterHash;      // digest of the writer record file at plan time
  int64_t Head = 0;            // the server HEAD the rebuild checks out
  base::WallTime Expires{};    // plan time + 120 s; JSON: RFC 3339, local offset
  std::string Stage = kStageAccepted;
  friend bool operator==(const CanonicalRecoveryJob&, const CanonicalRecoveryJob&) = default;
};

// The compact JSON of a job (receipt and marker form).
std::string EncodeCanonicalJob(const CanonicalRecoveryJob& job);
// Decodes a job; unknown keys are ignored, missing ones stay empty. Errors:
// the JSON decoding errors, a member of the wrong type, a bad Expires time.
[[nodiscard]] base::Result<CanonicalRecoveryJob> DecodeCanonicalJob(std::string_view bytes);

// The paths of a job, all derived from Root and ID.
struct CanonicalPaths {
  std::string receipt;   // Root + ".tavrel-server-recovery.json" (beside the working copy)
  std::string lock;      // receipt + ".lock"
  std::string fresh;     // Root + ".tavrel-server-recovery-" + ID + "-new"
  std::string archive;   // Root + ".tavrel-server-recovery-" + ID + "-original"
  std::string copies;    // "!kolizje/conflicted-copy-" + ID, relative to a root
  std::string disabled;  // ".tavrel-recovery-disabled-" + ID, the disabled metadata folder's name
};

// The receipt of a working copy, beside its root: root + ".tavrel-server-recovery.json".
std::string CanonicalJobPath(const std::string& root);

namespace detail {

CanonicalPaths canonicalPaths(const CanonicalRecoveryJob& job);
// The staging marker under a root: .tavrel/state/canonical-recovery.json.
std::string canonicalMarkerPath(const std::string& root);
// The native writer record under a root: .svn/tavrel-native-writer-v1.
std::string canonicalWriterRecordPath(const std::string& root);

}  // namespace detail

// One entry of a snapshot. Hash: 64 hex digits; "" for a folder; "absent"
// for a metadata file that does not exist.
struct CanonicalRecoveryFile {
  std::string Path;  // relative to the walked root, "/" separators
  std::string Hash;
  int64_t Size = 0;
  bool Directory = false;
  friend bool operator==(const CanonicalRecoveryFile&, const CanonicalRecoveryFile&) = default;
};

struct CanonicalSnapshot {
  std::string digest;                        // over the user entries and the five metadata entries
  std::vector<CanonicalRecoveryFile> files;  // the user entries alone, in walk order
};

namespace detail {

// The user-files digest of entries.
std::string canonicalFilesDigest(const std::vector<CanonicalRecoveryFile>& entries);

}  // namespace detail

struct CanonicalFileDigest {
  std::string hash;
  int64_t size = 0;
};

namespace detail {

// The digest of a plain file (never through a link); queue: read it as a
// commit cache and digest its proof form (the raw bytes when it has none).
// Errors: the lookup error unchanged (IsNotExist for a missing file), "not a
// plain file: %s", the context's error between reads.
[[nodiscard]] base::Result<CanonicalFileDigest> canonicalProofHash(const base::Context& ctx, const std::string& path,
                                                                   bool queue);
[[nodiscard]] base::Result<std::string> canonicalHash(const base::Context& ctx, const std::string& path);

// The snapshot of root with its daemon metadata in the folder named
// metadata (".tavrel", or the disabled name during a swap). Refusals:
// "recovery refuses aliased metadata", "recovery refuses symlink/nested
// working copy: %s", "not a plain file: %s", and the root check's.
[[nodiscard]] base::Result<CanonicalSnapshot> canonicalSnapshotMetadata(const base::Context& ctx,
                                                                        const std::string& root,
                                                                        const std::string& metadata);
[[nodiscard]] base::Result<CanonicalSnapshot> canonicalSnapshot(const base::Context& ctx, const std::string& root);

// The root check: "canonical recovery requires a specific absolute
// working-copy directory", "canonical recovery refuses the home directory",
// then the plain-path check of the identity file.
[[nodiscard]] base::Status validateCanonicalRoot(const std::string& root);

// The job against the repository's settings: "canonical recovery receipt
// belongs to another working copy or is invalid", "invalid canonical
// recovery stage", then the root check.
[[nodiscard]] base::Status validateCanonicalJob(const CanonicalRecoveryJob& job, const config::Repo& repo);

// The receipt beside the repository's working copy, or none. The shape of
// the root is always checked; the plain-path check of its ancestors only
// when a receipt exists (a home folder reached through a symbolic link is
// common on Linux and must not stop repositories that never rebuilt). A
// finished receipt ("done" or "failed") that names another server,
// repository or URL than the settings is renamed aside to the receipt path
// + ".superseded-" + its ID and reads as none; an unfinished one is an error.
// Refusals: "invalid canonical recovery receipt file" and those of
// validateCanonicalJob.
[[nodiscard]] base::Result<std::optional<CanonicalRecoveryJob>> readCanonicalJob(const config::Repo& repo);

// readCanonicalJob for a caller that already holds the recovery lock.
[[nodiscard]] base::Result<std::optional<CanonicalRecoveryJob>> readCanonicalJobLocked(const config::Repo& repo,
                                                                                       bool lock_held);

}  // namespace detail

// Atomic write of a job (receipt or staging marker), 0600, compact JSON.
// Refusals: the plain-path check of its folder, "canonical receipt is not a
// regular file".
[[nodiscard]] base::Status WriteCanonicalJSON(const std::string& path, const CanonicalRecoveryJob& job);

namespace detail {

// The transaction holding root's writer record ("" when none), through the
// client's writer inspection: "canonical recovery requires native writer
// inspection" without it.
[[nodiscard]] base::Result<std::string> canonicalNativeOwner(const base::Context& ctx, client::Client& svn,
                                                             const std::string& root);

// The trimmed value of the first "key:" line of a Subversion info text, or "".
std::string canonicalInfoField(std::string_view info, std::string_view key);

}  // namespace detail

// Whether a Subversion info text names url: some trimmed line is "URL:" and
// url, trailing slashes ignored on both sides.
bool InfoHasURL(std::string_view info, std::string_view url);

namespace detail {

// Whether root carries this job's staging marker (every field equal but Stage).
bool canonicalInstalled(const std::string& root, const CanonicalRecoveryJob& job);

// True unless a lookup of path (not following links) says it does not exist.
bool canonicalExists(const std::string& path);

}  // namespace detail

// Runs step under the recovery lock (lock file created 0600 when missing,
// kept afterwards). A lock held elsewhere fails at once with
// winlayer::ErrLeaseBusy().
[[nodiscard]] base::Status WithCanonicalRecoveryLock(const std::string& lock_path,
                                                     const std::function<base::Status()>& step);

namespace detail {

// Runs step with the open writer record under its lease. Refusals: the
// lookup error, the invalid-argument error for a record that is not a
// regular file, "native writer inode changed", winlayer::ErrLeaseBusy().
[[nodiscard]] base::Status withCanonicalWriterLease(const std::string& writer_path,
                                                    const std::function<base::Status(int fd)>& step);

}  // namespace detail

// A plan and the job behind it.
struct CanonicalPlan {
  CanonicalRecoveryJob job;
  commit::CommitRecoveryPlan plan;
};

namespace detail {

// Inspects and fingerprints the working copy; writes nothing.
[[nodiscard]] base::Result<CanonicalPlan> planCanonicalWorkingCopy(const base::Context& ctx, const config::Repo& repo,
                                                                   client::Client& svn,
                                                                   const std::string& transaction_id, int64_t head,
                                                                   base::Clock& clock);

// Re-checks the held job's fingerprints and writes the receipt.
[[nodiscard]] base::Status acceptCanonicalWorkingCopy(const base::Context& ctx, const config::Repo& repo,
                                                      client::Client& svn,
                                                      const std::optional<CanonicalRecoveryJob>& held,
                                                      const std::string& plan_id, base::Clock& clock);

}  // namespace detail

// The held plan of one repository instance: the job of its most recent plan.
class CanonicalPlanSlot {
 public:
  void Set(std::optional<CanonicalRecoveryJob> job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
  }
  std::optional<CanonicalRecoveryJob> Get() const {
    std::lock_guard lock(mu_);
    return job_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<CanonicalRecoveryJob> job_;
};

struct CanonicalRecoveryHooks {
  commit::PlanCanonicalRecoveryHook plan;
  commit::AcceptCanonicalRecoveryHook accept;
};

// The two hooks the publication service calls for the rebuild choice, over
// one repository's settings and client: the plan hook replaces the slot's
// job with the new plan's (empties it when planning fails), the accept hook
// accepts the slot's job.
CanonicalRecoveryHooks MakeCanonicalRecoveryHooks(config::Repo repo, std::shared_ptr<client::Client> svn,
                                                  std::shared_ptr<CanonicalPlanSlot> slot,
                                                  std::shared_ptr<base::Clock> clock = base::Clock::Real());

// --- the run (run.cpp) ---

// Test seam of the run: called at each named point of the run (the stage
// just saved, or a step between saves), so a test can stop the process there.
using CanonicalCheckpoint = std::function<void(std::string_view point)>;

struct CanonicalRunOptions {
  CanonicalCheckpoint checkpoint;
  // How long the run waits for a recovery lock held elsewhere; each busy
  // try passes the checkpoint "lock busy".
  std::chrono::milliseconds lock_wait{5'000};
  // Takes the place of the rename that puts the staging checkout in place
  // (tests make it fail); empty: the real rename.
  std::function<base::Status(const std::string& from, const std::string& to)> install_rename;
};

// Root check of the repository's working copy, then the run under the
// recovery lock.
[[nodiscard]] base::Status RecoverCanonicalWorkingCopy(const base::Context& ctx, const config::Repo& repo,
                                                       client::Client& svn, const CanonicalRunOptions& opts = {});

// What every start of a repository's instance does first: reads the receipt
// (an error fails the start) and runs an unfinished rebuild to its end.
[[nodiscard]] base::Status ResumeCanonicalRecoveryAtStart(const base::Context& ctx, const config::Repo& repo,
                                                          client::Client& svn, const CanonicalRunOptions& opts = {});

namespace detail {

// The stage machine; the caller holds the recovery lock.
[[nodiscard]] base::Status runCanonicalWorkingCopyRecovery(const base::Context& ctx, const config::Repo& repo,
                                                           client::Client& svn, const CanonicalRunOptions& opts = {});

}  // namespace detail

// Stops and starts one repository's running instance around a rebuild (the
// daemon's supervisor serves it).
class RepositoryInstanceControl {
 public:
  virtual ~RepositoryInstanceControl() = default;
  // Stops the instance and waits until it has stopped.
  [[nodiscard]] virtual base::Status Stop(const base::Context& ctx, const config::Repo& repo) = 0;
  // Starts it again (its start resumes an unfinished receipt).
  [[nodiscard]] virtual base::Status Start(const base::Context& ctx, const config::Repo& repo) = 0;
};

using CanonicalRecoverOp =
    std::function<base::Status(const base::Context& ctx, const config::Repo& repo, client::Client& svn)>;

// The rebuild runner handed to every read-write instance: stops the
// instance, runs recover, starts the instance again whatever the outcome.
// Without a control: "repository attachment lifecycle is unavailable".
CanonicalRecoverOp CanonicalRecoveryLifecycle(base::Context daemon_ctx,
                                              std::shared_ptr<RepositoryInstanceControl> control,
                                              CanonicalRecoverOp recover);

namespace detail {

// The per-file steps of the run.
[[nodiscard]] base::Status copyCanonicalFile(const base::Context& ctx, const std::string& source,
                                             const std::string& destination, const CanonicalRecoveryFile& expected);
[[nodiscard]] base::Status copyCanonicalLogs(const base::Context& ctx, const std::string& old_root,
                                             const std::string& fresh_root);
[[nodiscard]] base::Status verifyCanonicalCheckout(const base::Context& ctx, client::Client& svn,
                                                   const CanonicalRecoveryJob& job, const std::string& root);
[[nodiscard]] base::Status verifyCanonicalCopies(const base::Context& ctx, const std::string& root,
                                                 const CanonicalRecoveryJob& job);
[[nodiscard]] base::Status restoreCanonicalMetadata(const std::string& root, const CanonicalRecoveryJob& job);

}  // namespace detail

}  // namespace tavrel::canonicalrebuild
