// transaction.hpp: the durable commit transaction of one working copy: its journal, the commit and its recovery.
//
// A publication survives a crash without being sent twice. Before the helper
// commits, the commit intent (.tavrel/commit_cache/transaction.json) names
// the commit identifier that the new revision carries as "tavrel:commit-id".
// Whenever the outcome is in doubt (a lost reply, a stop, a crash) the
// repository log is searched for that identifier before anything is sent
// again; an outcome that cannot be proven holds the repository ("HOLD"):
// no commit, no update, one structured error record per distinct diagnosis.
//
// CommitTransaction reaches the publication service only through
// TransactionHost; NewServiceTransactionHost adapts a Service. It is the
// service's Recovery delegate, and the attempt hands a batch to CommitDurable
// when the client offers client::Operation::kCommitTransaction. Every operation runs
// under the service's working-copy operation lock (the start-up restore,
// which runs before any task, excepted). Wiring, before the service runs:
//   auto tx = std::make_shared<CommitTransaction>(working_copy_recovery);
//   Service svc(Delegates{.recovery = tx, ...});
//   tx->Attach(NewServiceTransactionHost(svc));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/commit/delegates.hpp"
#include "pkg/commit/head_read.hpp"
#include "pkg/commit/service.hpp"

namespace tavrel::commit {

inline constexpr const char* kIntentSchema = "tavrel.commit-intent/v1";
inline constexpr const char* kPhaseAttempting = "attempting";
inline constexpr const char* kPhaseConfirmed = "confirmed";
inline constexpr const char* kPhaseEmpty = "empty";
inline constexpr const char* kPhaseDone = "done";

// Limits of one intent.
inline constexpr int64_t kIntentFileMax = 64ll << 20;
inline constexpr size_t kIntentMaxTargets = 65536;
inline constexpr size_t kIntentMaxTargetBytes = 16u << 20;
// The same HOLD diagnosis is journaled at most once in this period.
inline constexpr auto kHoldJournalRepeat = std::chrono::seconds(900);
// Longest HOLD detail kept in a record.
inline constexpr size_t kHoldDetailMax = 8192;

// One staged change of the batch, as the intent keeps it (keys are the
// field names). Op: 0 add, 1 modify, 2 delete, 3 rename.
struct IntentItem {
  std::string Rel;
  std::string OldRel;
  int Op = 1;
  bool IsDir = false;
  base::ZonedTime FirstSeen{};
  base::ZonedTime LastSeen{};
};

// The journal record of the one durable commit in flight.
struct CommitIntent {
  std::string schema = kIntentSchema;
  std::string id;
  std::string repo_url;
  std::string repo_id;
  std::string wc;
  std::string phase;
  int64_t first_revision = 0;
  int64_t revision = 0;
  std::string comment;
  std::vector<std::string> paths;
  std::vector<IntentItem> items;
  std::optional<watcher::PublicationSnapshot> observation;
  std::string busy_marker;
  std::vector<std::string> recovery_writer_plans;
  std::vector<std::string> conflict_copies;
  std::vector<std::string> conflict_artifacts;
  // The commit's helper (each left out of the file while false or 0): the
  // client hands a helper its targets only after the start was recorded
  // here (helper_gate), and the helper that was started, by process
  // identifier (its process group) and start in clock ticks after boot.
  bool helper_gate = false;
  int64_t helper_pid = 0;
  int64_t helper_start = 0;
  // Modification time of the file it was read from; not stored.
  base::WallTime modified{};
};

// The record's members in their order, and its file bytes (two-space
// indentation, final line feed).
base::json::Value ToJSON(const CommitIntent& intent);
std::string EncodeIntent(const CommitIntent& intent);
// The transaction proof of a recovery plan: lower-case hex SHA-256 of the
// record's compact JSON (the file's members in the file's order), so that
// any change between plan and apply shows.
std::string recoveryIntentDigest(const CommitIntent& intent);

// .tavrel/commit_cache/previous-transaction.json and .tavrel/state/commit.busy.
std::filesystem::path PreviousTransactionPath(const std::filesystem::path& wc);
std::filesystem::path CommitBusyPath(const std::filesystem::path& wc);

// A path is covered when it passes SafeIntentPath and it, or one of its
// ancestors, is a target.
bool IntentPathCovered(const std::set<std::string>& targets, const std::string& path);

// Reads and validates one journal file for the repository (repo_url,
// repo_id) and the working-copy root wc, as CommitTransaction::ReadIntentFile
// does for its own service (see transaction.cpp for the order of the checks).
// A missing file is no record and no error.
[[nodiscard]] base::Result<std::optional<CommitIntent>> ReadIntentRecord(const std::filesystem::path& path,
                                                                         const std::string& repo_url,
                                                                         const std::string& repo_id,
                                                                         const std::string& wc);

// The observation of a published batch with the sources of its renames
// acknowledged as gone, whatever the scanner knew of those paths when the
// batch was captured (see transaction.cpp).
watcher::PublicationSnapshot WithRenameSourcesGone(watcher::PublicationSnapshot snapshot,
                                                   const std::set<std::string>& sources);

// "transaction=<id>\npid=<pid>\n".
std::string IntentBusyMarker(const std::string& id, int64_t pid);

// Removes the busy marker when it still holds this intent's marker text;
// another commit's marker, or no marker, is left alone.
[[nodiscard]] base::Status ReleaseIntentBusy(const std::filesystem::path& wc, const CommitIntent& intent);

// What the transaction needs of the publication service.
class TransactionHost {
 public:
  virtual ~TransactionHost() = default;

  // Settings.
  virtual std::string RepoURL() = 0;
  virtual std::string RepoID() = 0;
  virtual client::Client* Client() = 0;
  virtual bool NeedsLock() = 0;
  virtual const talk::Logger& Logger() = 0;
  virtual errmap::Sink* ErrSink() = 0;
  virtual activity::Writer* Activity() = 0;
  virtual std::shared_ptr<base::Clock> Clock() = 0;
  virtual commit::Observer* Observer() = 0;

  // State files.
  virtual bool WorkingCopyAvailable(const std::string& wc) = 0;
  virtual bool RequireSVNMetadata() = 0;
  [[nodiscard]] virtual base::Status WriteStateString(const std::filesystem::path& path, std::string_view text) = 0;
  [[nodiscard]] virtual base::Status SaveCache() = 0;

  // The staging queue. Copies of the pending entries' items (under the
  // queue's lock); whether rel is staged; and the settling of a confirmed
  // commit's items (clean: the targets clean now).
  virtual std::vector<IntentItem> ItemsOf(const std::vector<detail::pendingEntry>& pending,
                                          const std::set<std::string>& targets) = 0;
  virtual bool Staged(const std::string& rel) = 0;
  virtual void SettlePublished(const std::string& wc, const std::vector<IntentItem>& items,
                               const std::set<std::string>& clean) = 0;

  // The scanner: none without a scanner.
  [[nodiscard]] virtual base::Result<std::optional<watcher::PublicationSnapshot>> CapturePublication(
      const std::vector<std::string>& paths) = 0;
  virtual std::unique_ptr<watcher::AcknowledgementDraft> DraftAcknowledgement(
      const watcher::PublicationSnapshot& snapshot) = 0;
  // draft: one DraftAcknowledgement made for the same snapshot, or null.
  [[nodiscard]] virtual base::Status AcknowledgePublication(const watcher::PublicationSnapshot& snapshot,
                                                            watcher::AcknowledgementDraft* draft) = 0;

  // Passes over pending state.
  // read: as Service::cleanObservedPaths takes it.
  virtual std::set<std::string> CleanObservedPaths(const base::Context& ctx, const std::string& wc,
                                                   const std::vector<std::string>& rels, const StatusRead& read) = 0;
  virtual void ReconcileCleanPending(const base::Context& ctx, const std::string& wc) = 0;
  virtual void RepairOrphanPendingActivity(const base::Context& ctx, const std::string& wc) = 0;

  // Progress, bookkeeping and announcements.
  virtual std::pair<client::CommitProgressFunc, std::function<void()>> StartPublishProgress(
      const std::vector<detail::pendingEntry>& pending, const std::set<std::string>& targets) = 0;
  // receipt: the helper's commit receipt when it is at hand, else empty.
  virtual void RecordLastCommit(const base::Context& ctx, const std::string& wc, int64_t revision,
                                std::string_view receipt) = 0;
  // Online again, the last commit time and the batch counter.
  virtual void CommitFinished(base::WallTime at) = 0;
  // A commit that carried comment: the running publish request learns its revision.
  virtual void MarkShoutPublished(const std::string& comment, int64_t revision) = 0;
  virtual void SetCommitWriterBlocked(bool blocked) = 0;
  virtual std::function<void()> SetOperation(const std::string& name) = 0;
};

// The adapter over svc (svc must outlive it).
std::shared_ptr<TransactionHost> NewServiceTransactionHost(Service& svc);

class CommitTransaction : public Recovery {
 public:
  // The working-copy recovery is another subsystem's; without it that
  // recovery is refused with "working copy recovery is unavailable".
  using WorkingCopyRecovery = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;

  CommitTransaction() = default;
  explicit CommitTransaction(WorkingCopyRecovery wc_recovery) : wcRecovery_(std::move(wc_recovery)) {}

  // The host; set once, before the service runs.
  void Attach(std::shared_ptr<TransactionHost> host) { host_ = std::move(host); }

  // Recovery.
  [[nodiscard]] base::Result<bool> RecoverCommit(const base::Context& ctx, const std::string& wc) override;
  [[nodiscard]] base::Result<std::string> RecoverWorkingCopy(const base::Context& ctx, const std::string& wc) override;

  // Publishes one batch as a durable commit (see the file comment). paths
  // are the targets, comment the broadcast text (empty: none), pending the
  // staged entries of the batch. No error: the batch is published (or the
  // helper committed nothing).
  [[nodiscard]] base::Status CommitDurable(const base::Context& ctx, const std::string& wc, client::Client& committer,
                                           const std::string& message, const std::vector<std::string>& paths,
                                           const std::string& comment,
                                           const std::vector<detail::pendingEntry>& pending);
  // The next durable commit's HEAD read, begun while its batch is still
  // being prepared (see head_read.hpp); a read already held is kept and the
  // new one ended. CommitDurable takes it; EndHeadRead ends one that no
  // commit took. All under the working-copy operation lock, as CommitDurable.
  void AdoptHeadRead(std::unique_ptr<HeadRead> read) {
    if (!headRead_) headRead_ = std::move(read);
  }
  bool HoldsHeadRead() const { return headRead_ != nullptr; }
  void EndHeadRead() { headRead_.reset(); }

  // The journal. ReadIntentFile checks the record against this service's
  // repository and root (see transaction.cpp for the order of the checks).
  [[nodiscard]] base::Result<std::optional<CommitIntent>> ReadIntent(const std::string& wc);
  [[nodiscard]] base::Result<std::optional<CommitIntent>> ReadIntentFile(const std::string& wc,
                                                                         const std::filesystem::path& path);
  [[nodiscard]] base::Status WriteIntent(const std::string& wc, const CommitIntent& intent);
  // A local mutation is pending, or the intent is unreadable or unfinished.
  bool IntentPending(const std::string& wc);

  // Finishes a "confirmed" or "empty" intent.
  // draft: the acknowledgement's draft made while the commit ran, or null.
  [[nodiscard]] base::Status FinishIntent(const base::Context& ctx, const std::string& wc, CommitIntent& intent,
                                          watcher::AcknowledgementDraft* draft = nullptr);
  [[nodiscard]] base::Status RecordIntentPublishedActivity(const CommitIntent& intent);
  [[nodiscard]] base::Status RequireIdleCommitWriter(const base::Context& ctx, const std::string& wc);
  // The HOLD reporter: with an error, the recovery failure (journaled once
  // per diagnosis and 900 s); without, none (and the cleared HOLD confirmed).
  [[nodiscard]] base::Status ReportRecovery(const std::string& wc, const std::optional<CommitIntent>& intent,
                                            const std::optional<base::Error>& err, base::WallTime now);
  void ConfirmRecoveryDiagnostic(const std::string& wc, const std::optional<CommitIntent>& intent, base::WallTime now);
  // Whether the last automatic recovery ended in a HOLD (one is journaled
  // and no recovery has succeeded since).
  bool RecoveryHeld() const { return !recoveryDiagnosticKey_.empty(); }
  // Forgets the last journaled HOLD: the user's recovery ended it.
  void ClearRecoveryDiagnostic() {
    recoveryDiagnosticKey_.clear();
    recoveryDiagnosticAt_ = base::WallTime{};
  }

  // The process identifier written into busy markers (tests change it).
  int64_t pid = 0;

 private:
  // absence_proof: a lookup that finds no marker may close the intent when
  // the repository's head proves that nothing landed at or above its first
  // revision. Off right after the reply failed, so that a server still busy
  // with the commit gets time to finish it.
  [[nodiscard]] base::Result<bool> recover(const base::Context& ctx, const std::string& wc, bool absence_proof);
  [[nodiscard]] base::Result<bool> recoverSteps(const base::Context& ctx, const std::string& wc,
                                                std::optional<CommitIntent>& intent, bool absence_proof);
  // Closes an intent nothing of which landed, its queue kept; why is the
  // log's account of how that is known.
  [[nodiscard]] base::Status closeUnlanded(const base::Context& ctx, const std::string& wc, CommitIntent& intent,
                                           std::string_view why);
  // The commit's refusal by the repository itself (see
  // client::CommitRefusedByRepository) of an out-of-date folder or file of
  // its targets closes its intent at once when the log confirms that no
  // revision carries its marker; true when it did.
  [[nodiscard]] base::Result<bool> closeRefused(const base::Context& ctx, const std::string& wc,
                                                client::Client& committer, CommitIntent& intent,
                                                const base::Error& refusal);
  // Ok once no helper of the intent can still send its commit: its start
  // was gated and either no helper was ever named or the named helper's
  // process group has ended; otherwise why that is not proven.
  [[nodiscard]] static base::Status helperGone(const CommitIntent& intent);
  base::WallTime now();
  int64_t processID() const;

  std::shared_ptr<TransactionHost> host_;
  WorkingCopyRecovery wcRecovery_;
  // HOLD bookkeeping: the last journaled diagnosis and when, and the
  // transaction whose error-log history is known to show no HOLD.
  std::string recoveryDiagnosticKey_;
  base::WallTime recoveryDiagnosticAt_{};
  std::string recoveryJournalChecked_;
  // The receipt of the commit being finished right after its reply.
  std::string receipt_;
  std::unique_ptr<HeadRead> headRead_;
};

}  // namespace tavrel::commit
