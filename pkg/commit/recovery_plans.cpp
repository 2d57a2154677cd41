// recovery_plans.cpp: the user's plans for a held commit: what they promise, and applying exactly that.
//
// A held commit is never sent again on its own. The user asks for a plan,
// which states what will happen, and applies it within two minutes while
// nothing the plan was based on has changed: the record (by its proof), the
// repository's head, the native writer record and its proof, the deletion
// bases and the conflicts. The simple plans only cover a commit that
// provably did not land (head still below its first revision); everything
// else goes to the server rebuild where the daemon installed it.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <tuple>

#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/recovery_conflicts.hpp"
#include "pkg/commit/recovery_host.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

using base::json::Value;

namespace detail {

// Holds what a plan was based on, so that applying it can prove that nothing has moved.
// PlanCommitRecovery reads the intent record, head, native writer, deletions and conflicts, and
// keeps one such state in the service; when a simple plan is impossible, planCanonicalRecovery
// keeps a state for the server rebuild instead. ApplyCommitRecovery takes the state out, reads the
// same facts again and goes on only if they match. Both run under the operation lock.
// CommitRecoveryRequired is the cheap question beside them, answered from a memo of the record
// file.
struct commitRecoveryPlanState {
  std::string id;
  std::string transactionID;
  int64_t firstRevision = 0;
  int64_t headRevision = 0;
  WallTime expires{};
  std::string choice;
  std::vector<RecoveryConflict> conflicts;
  std::string copyDirectory;  // relative; empty without conflicts
  std::string writerID;
  std::string writerProof;
  std::string transactionProof;
};

}  // namespace detail

namespace {

using internal::Strings;

// Covers the simple plans; a rebuild plan carries the expiry its hook gave. A plan made at
// 12:00:00 is still accepted at exactly 12:02:00, since applying refuses only a time later than
// the expiry.
constexpr auto kRecoveryPlanLife = std::chrono::seconds(120);
// The plan id is appended to this for the path shown to the user. Applying gets its folder from
// ConflictCopyFolder with the same id, so the two must keep naming the same folder.
constexpr const char* kCopyDirectoryPrefix = "!kolizje/conflicted-copy-";

constexpr const char* kNoTransaction = "no attempted commit transaction requires recovery";
constexpr const char* kPlanMismatch = "commit recovery plan is absent, expired or mismatched";
constexpr const char* kTransactionChanged = "commit transaction changed after the recovery plan";
constexpr const char* kRepositoryChanged = "repository changed after the recovery plan";
constexpr const char* kNeedsCommitter = "commit recovery requires transaction-aware SVN client";

constexpr const char* kConfirmedPending = "commit confirmed; local reconciliation pending";

// An intent a plan may close: one whose commit is in doubt, or one refused
// locally whose native writer record may still be left.
bool Recoverable(const CommitIntent& in) {
  // Revision 0 marks a done record with no landed commit. A done record with revision 42 is
  // finished business and gets no plan.
  return in.phase == kPhaseAttempting || (in.phase == kPhaseDone && in.revision == 0);
}

// A commit that landed but whose working copy the automatic recovery could
// not finish: only the server rebuild can settle it.
bool ConfirmedUnfinished(const CommitIntent& in) { return in.phase == kPhaseConfirmed; }

}  // namespace

// ---- the contract records ----

Value ToJSON(const CommitRecoveryPlan& p) {
  Value v = Value::object();
  v["plan_id"] = p.plan_id;
  v["repo_id"] = p.repo_id;
  v["transaction_id"] = p.transaction_id;
  v["choice"] = p.choice;
  v["first_revision"] = p.first_revision;
  v["head_revision"] = p.head_revision;
  v["paths"] = Strings(p.paths);
  v["expires_at"] = p.expires_at;
  if (!p.conflicts.empty()) v["conflicts"] = Strings(p.conflicts);
  if (!p.conflict_copy.empty()) v["conflict_copy"] = p.conflict_copy;
  if (!p.archive.empty()) v["archive"] = p.archive;
  return v;
}

Value ToJSON(const CommitRecoveryApplyPayload& p) {
  Value v = Value::object();
  v["plan_id"] = p.plan_id;
  v["choice"] = p.choice;
  return v;
}

Value ToJSON(const CommitRecoveryApplyResult& r) {
  Value v = Value::object();
  v["plan_id"] = r.plan_id;
  v["state"] = r.state;
  return v;
}

base::Result<CommitRecoveryApplyPayload> DecodeCommitRecoveryApplyPayload(const Value& v) {
  base::json::ObjectReader r(v, "commit recovery apply");
  CommitRecoveryApplyPayload p;
  // An absent member reads as an empty string and is not an error here. It is refused on applying,
  // because no stored plan has an empty id.
  p.plan_id = TAVREL_TRY(r.OptionalString("plan_id")).value_or("");
  p.choice = TAVREL_TRY(r.OptionalString("choice")).value_or("");
  return p;
}

// The proof compared between planning and applying, and also used for an earlier transaction's
// record. It covers every member ToJSON writes for the intent, so a change to one of them voids
// the plan. Both sides must use the same encoding, or equal records would look changed.
std::string recoveryIntentDigest(const CommitIntent& intent) {
  base::json::EncodeOptions opts;  // compact, as the file's members
  return base::Sha256Hex(base::json::Encode(ToJSON(intent), opts));
}

// ---- the service's operations ----

void Service::SetCanonicalRecoveryHooks(PlanCanonicalRecoveryHook plan, AcceptCanonicalRecoveryHook accept) {
  // The lock keeps a plan or an apply in progress from seeing one new hook beside one old one.
  // Passing empty functions turns the rebuild off.
  auto op = guards().lockOperation();
  planCanonicalRecovery_ = std::move(plan);
  acceptCanonicalRecovery_ = std::move(accept);
}

bool Service::CommitRecoveryRequired() {
  // Never waits: while another operation holds the lock, the answer is the last one computed,
  // which may be slightly old. With the lock free it is worked out anew and the cache refreshed.
  auto op = guards().tryLockOperation();
  if (!op.owns_lock()) return commitRecoveryCached_.load();
  return commitRecoveryRequiredLocked();
}

// Tells the phase of the intent record without parsing the file on every call. The caller holds
// the operation lock; the returned reference points into the service's memo and is good only until
// the next call replaces it.
const Service::intentPhaseMemo& Service::intentPhaseLocked(const std::string& path, const std::string& wc) {
  constexpr int64_t kSettledNanos = 1'000'000'000;
  const auto nanos = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  // The clock is read before the file is looked at, so the file's age is never overstated and a
  // memo is not called settled too early.
  struct timespec looked {};
  ::clock_gettime(CLOCK_REALTIME, &looked);
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  intentPhaseMemo key;
  key.path = path;
  key.repo_url = RepoURL;
  key.repo_id = boundRepo();
  key.wc = wc;
  if (exists) key.stamp = base::StampOf(st);
  // A missing file and a failed look are read each time: neither has an
  // identity to recognise.
  if (exists && intentPhaseMemo_ && intentPhaseMemo_->settled) {
    const intentPhaseMemo& m = *intentPhaseMemo_;
    // The repository and root belong to the key as well as the file's stamp, because
    // ReadIntentRecord judges the record against them: the same bytes may give another answer
    // after a rebind.
    if (m.path == key.path && m.repo_url == key.repo_url && m.repo_id == key.repo_id && m.wc == key.wc &&
        m.stamp == key.stamp) {
      return m;
    }
  }
  // The stamp was taken before this read. If the file is replaced in between, the memo pairs the
  // old stamp with the new content, and the next look sees a different stamp and reads again.
  auto in = ReadIntentRecord(path, key.repo_url, key.repo_id, wc);
  // A file changed within the last second could change again without its timestamp visibly moving,
  // so its memo is not reused. Changed at 10.0 s and looked at 10.4 s, it is read again next time;
  // looked at 11.2 s, it is settled.
  key.settled = exists && nanos(st.st_ctim) + kSettledNanos < nanos(looked);
  // A failed read is kept apart from a missing record: the first makes recovery required, the
  // second leaves all three flags false.
  key.unreadable = !in;
  key.attempting = in && *in && (*in)->phase == kPhaseAttempting;
  key.confirmed = in && *in && ConfirmedUnfinished(**in);
  intentPhaseMemo_ = std::move(key);
  return *intentPhaseMemo_;
}

bool Service::commitRecoveryRequiredLocked() {
  bool required = guards().commitWriterBlockedLocked();
  const std::string wc = boundRoot();
  if (!required && !wc.empty()) {
    const intentPhaseMemo& in = intentPhaseLocked(TransactionPath(wc).string(), wc);
    // A confirmed intent is held only once its automatic recovery failed:
    // right after a crash the next recovery usually finishes it alone.
    const auto* tx = dynamic_cast<const CommitTransaction*>(recovery());
    // An unreadable record counts as required, since it might hide a commit in doubt. Where the
    // recovery is not a CommitTransaction, a confirmed record alone does not count.
    required = in.unreadable || in.attempting || (in.confirmed && tx != nullptr && tx->RecoveryHeld());
  }
  commitRecoveryCached_.store(required);
  return required;
}

base::Result<CommitRecoveryPlan> Service::PlanCommitRecovery(const base::Context& ctx) {
  auto op = guards().lockOperation();
  const std::string wc = boundRoot();
  if (wc.empty()) return base::Fail(kNoTransaction);
  if (HasPendingLocalMutation(wc)) return base::Fail(LocalMutationPendingError(wc));
  auto read = ReadIntentRecord(TransactionPath(wc), RepoURL, boundRepo(), wc);
  if (!read) return base::Fail(base::Errorf("read attempted commit transaction: %w", read.error()));
  if (!*read || !(Recoverable(**read) || ConfirmedUnfinished(**read))) return base::Fail(kNoTransaction);
  const CommitIntent& in = **read;
  // The record must name the bound repository and root; the root is compared in its cleaned form,
  // the way the record holds it.
  if (in.repo_id != boundRepo() || in.repo_url != RepoURL || in.wc != base::CleanPath(wc)) {
    return base::Fail("recovery transaction belongs to another working copy or repository");
  }
  auto* committer = client::Offering(Cli.get(), client::Operation::kCommitTransaction);
  // Without this client operation the head cannot be read, so not even the rebuild is offered.
  if (!committer) return base::Fail(kNeedsCommitter);
  auto head_read = committer->CommitHead(ctx, RepoURL);
  if (!head_read) return base::Fail(base::Errorf("read repository head: %w", head_read.error()));
  const int64_t head = *head_read;
  // The commit is in the repository: a retry would publish it twice, and
  // the fresh checkout of the rebuild holds it.
  if (ConfirmedUnfinished(in)) return planCanonicalRecovery(ctx, in, head, base::Error::New(kConfirmedPending));
  // With first_revision 101, head 100 proves the commit did not land. Head 101 may be this commit
  // or somebody else's, so a blind retry could publish twice.
  if (head >= in.first_revision) {
    return planCanonicalRecovery(ctx, in, head,
                                 base::Error::New("repository advanced; check the transaction receipt again"));
  }

  auto st = std::make_shared<detail::commitRecoveryPlanState>();
  st->id = base::Uuid::NewRandom().String();
  st->transactionID = in.id;
  st->firstRevision = in.first_revision;
  st->headRevision = head;
  st->expires = now() + kRecoveryPlanLife;
  st->transactionProof = recoveryIntentDigest(in);
  auto writer = recoveryWriter(ctx, in, head);
  if (!writer) return planCanonicalRecovery(ctx, in, head, writer.error());
  std::tie(st->writerID, st->writerProof) = *writer;
  // A done record is worth a plan only for the writer left behind. An attempting record goes on
  // without one, as its own phase still has to be closed.
  if (in.phase == kPhaseDone && st->writerID.empty()) return base::Fail("no pending native writer requires recovery");
  if (auto deleted = inspectRecoveryDeletionBase(ctx, in, head); !deleted) {
    return planCanonicalRecovery(ctx, in, head, deleted.error());
  }
  // The operation lock is already held here, so the inspection must not go through the host's
  // WithOperationLock, which requires a caller that does not hold it.
  RecoveryConflicts conflicts(std::make_shared<ServiceRecoveryHost>(this));
  auto listed = conflicts.inspectRecoveryConflicts(ctx, wc, head);
  if (!listed) return planCanonicalRecovery(ctx, in, head, listed.error());
  st->conflicts = std::move(*listed);
  st->choice = std::string(kChoiceRetryPreservedQueue);
  // One conflict is enough to change the promise from a plain retry to server wins, with a folder
  // for the local versions. Without conflicts copyDirectory stays empty and drops out of the
  // plan's JSON.
  if (!st->conflicts.empty()) {
    st->choice = std::string(kChoiceServerWinsPreserveLocal);
    st->copyDirectory = kCopyDirectoryPrefix + st->id;
  }

  CommitRecoveryPlan plan;
  plan.plan_id = st->id;
  plan.repo_id = in.repo_id;
  plan.transaction_id = in.id;
  plan.choice = st->choice;
  for (const RecoveryConflict& c : st->conflicts) plan.conflicts.push_back(c.Path);
  plan.conflict_copy = st->copyDirectory;
  plan.first_revision = in.first_revision;
  plan.head_revision = head;
  plan.paths = in.paths;
  plan.expires_at = base::FormatRFC3339Nano(st->expires);
  // Stored only when the whole plan is built. It replaces an earlier plan, whose id is refused
  // from then on.
  commitRecoveryPlan_ = std::move(st);
  return plan;
}

base::Result<CommitRecoveryPlan> Service::planCanonicalRecovery(const base::Context& ctx, const CommitIntent& in,
                                                                int64_t head, const base::Error& refusal) {
  // With either hook absent the caller gets the refusal itself, so callers pass the real reason
  // the simple plans failed.
  if (!planCanonicalRecovery_ || !acceptCanonicalRecovery_) return base::Fail(refusal);
  // The rebuild sets every local file aside: the log says why the simpler
  // plans could not be offered.
  Logger.Warnf(
      "commit recovery %s: a retry or server-wins plan is not possible (%v); offering the rebuild from the "
      "server",
      in.id, refusal);
  CommitRecoveryPlan plan = TAVREL_TRY(planCanonicalRecovery_(ctx, in.id, head));
  // The hook's answer must describe exactly what was asked: this repository, transaction and head,
  // the rebuild choice, and both places where local data is kept. Otherwise the user would be
  // agreeing to something else.
  if (plan.plan_id.empty() || plan.repo_id != in.repo_id || plan.transaction_id != in.id ||
      plan.head_revision != head || plan.choice != kChoiceServerRebuildPreserveLocal || plan.archive.empty() ||
      plan.conflict_copy.empty()) {
    return base::Fail("invalid canonical recovery plan");
  }
  auto expires = base::ParseRFC3339(plan.expires_at);
  // An expiry equal to now is already refused, as is one that does not parse.
  if (!expires || expires->time <= now()) return base::Fail("expired canonical recovery plan");
  plan.first_revision = in.first_revision;
  // Writer and conflict fields stay empty: applying a rebuild returns before it would compare
  // them.
  auto st = std::make_shared<detail::commitRecoveryPlanState>();
  st->id = plan.plan_id;
  st->transactionID = in.id;
  st->firstRevision = in.first_revision;
  st->headRevision = head;
  st->expires = expires->time;
  st->choice = plan.choice;
  st->transactionProof = recoveryIntentDigest(in);
  commitRecoveryPlan_ = std::move(st);
  return plan;
}

// Answers with the native writer's id and a proof. Two empty strings mean no writer, or a client
// that cannot inspect one; this transaction's own id comes with an empty proof; an earlier
// transaction's id comes with the digest of its record. Anything else is an error, which keeps the
// simple plans from being offered.
base::Result<std::pair<std::string, std::string>> Service::recoveryWriter(const base::Context& ctx,
                                                                          const CommitIntent& in, int64_t head) {
  using Answer = std::pair<std::string, std::string>;
  auto* inspector = client::Offering(Cli.get(), client::Operation::kInspectCommitWriter);
  if (!inspector) return Answer{};
  std::string id = TAVREL_TRY(inspector->InspectCommitWriter(ctx, boundRoot()));
  // Applying has to release the writer, so a plan is not promised when the client has no such
  // operation.
  if (!id.empty() && !client::Offering(Cli.get(), client::Operation::kReleaseCommitWriter)) {
    return base::Fail("native writer release unavailable");
  }
  if (id.empty() || id == in.id) return Answer{id, ""};
  // A record of an earlier transaction is harmless only when that
  // transaction's own journal proves it never landed.
  const std::string wc = boundRoot();
  auto previous = ReadIntentRecord(PreviousTransactionPath(wc), RepoURL, boundRepo(), wc);
  if (!previous) return base::Fail(base::Errorf("read previous native owner proof: %w", previous.error()));
  const std::optional<CommitIntent>& prev = *previous;
  // The earlier record must own the writer, belong to the same repository and root, and show no
  // effect. If its first revision is 98, head 97 proves that it never landed, while head 98 does
  // not.
  if (prev && prev->id == id && prev->repo_url == in.repo_url && prev->repo_id == in.repo_id && prev->wc == in.wc &&
      prev->revision == 0 && head < prev->first_revision &&
      (prev->phase == kPhaseAttempting || prev->phase == kPhaseDone)) {
    return Answer{id, recoveryIntentDigest(*prev)};
  }
  return base::Fail(
      base::Sprintf("native commit %s differs from intent %s; no matching no-effect proof, HOLD retained", id, in.id));
}

// Checks that each deletion among the intent's paths was made against the repository's present
// state. Used for both planning and applying, since the working copy can change while the head
// stays the same.
base::Status Service::inspectRecoveryDeletionBase(const base::Context& ctx, const CommitIntent& in, int64_t head) {
  const std::string wc = boundRoot();
  auto status = svn::Status(Cli.get(), ctx, wc, in.paths);
  if (!status) return base::Fail(base::Errorf("inspect recovery targets: %w", status.error()));
  const std::set<std::string> targets(in.paths.begin(), in.paths.end());
  std::set<std::string> seen;
  for (const svn::StatusEntry& e : *status) {
    if (e.Item != "deleted") continue;
    const std::string rel = internal::Slashes(e.Path);
    // A path listed twice is refused like an unsafe one, because insert reports false for the
    // second.
    if (!SafeIntentPath(rel) || !seen.insert(rel).second) {
      return base::Fail(base::Errorf("invalid deleted recovery target: %q", rel));
    }
    // A deletion must fall under a path the intent names, or the retry would reach beyond what was
    // being committed.
    if (!IntentPathCovered(targets, rel))
      return base::Fail(base::Errorf("unexpected deleted recovery target: %q", rel));
    auto base_rev = svn::Revision(Cli.get(), ctx, internal::JoinRoot(wc, rel));
    if (!base_rev) return base::Fail(base::Errorf("inspect deleted target base: %w", base_rev.error()));
    // Equality is required, not just a base no newer than the head. A base of r40 under head r42
    // is refused even if r41 and r42 left the path alone, as otherwise the retry might delete
    // content the user never had.
    if (*base_rev != head) {
      return base::Fail(base::Errorf(
          "deleted recovery target %q has base r%d, repository r%d; reconcile the working copy before retry", rel,
          *base_rev, head));
    }
  }
  return base::Ok();
}

base::Result<CommitRecoveryApplyResult> Service::ApplyCommitRecovery(const base::Context& ctx,
                                                                     const std::string& plan_id,
                                                                     const std::string& choice) {
  auto op = guards().lockOperation();
  const std::string wc = boundRoot();
  // Checked before the plan is taken out, so this refusal leaves the plan usable until it expires.
  if (!wc.empty() && HasPendingLocalMutation(wc)) return base::Fail(LocalMutationPendingError(wc));
  // A plan is used at most once, whatever the outcome.
  const std::shared_ptr<detail::commitRecoveryPlanState> plan = std::move(commitRecoveryPlan_);
  commitRecoveryPlan_.reset();
  if (!plan || wc.empty() || plan->id != plan_id || plan->choice != choice || now() > plan->expires) {
    return base::Fail(kPlanMismatch);
  }
  const bool rebuild = plan->choice == kChoiceServerRebuildPreserveLocal;
  auto read = ReadIntentRecord(TransactionPath(wc), RepoURL, boundRepo(), wc);
  // The same tests as in planning, then the proof: the id and first revision alone would miss a
  // change elsewhere in the record. A confirmed record passes only for a rebuild.
  if (!read || !*read || !(Recoverable(**read) || (rebuild && ConfirmedUnfinished(**read))) ||
      (*read)->id != plan->transactionID || (*read)->first_revision != plan->firstRevision ||
      recoveryIntentDigest(**read) != plan->transactionProof) {
    return base::Fail(kTransactionChanged);
  }
  CommitIntent in = std::move(**read);
  auto* committer = client::Offering(Cli.get(), client::Operation::kCommitTransaction);
  if (!committer) return base::Fail(kNeedsCommitter);
  auto head = committer->CommitHead(ctx, RepoURL);
  // A head that moved voids every plan. The simple ones also need it below the first revision; a
  // rebuild does not, because it may cover a commit that landed.
  if (!head || *head != plan->headRevision || (!rebuild && *head >= plan->firstRevision)) {
    return base::Fail(kRepositoryChanged);
  }
  if (rebuild) {
    if (!acceptCanonicalRecovery_) return base::Fail("canonical working-copy recovery unavailable");
    // The rebuild is handed over without touching the intent record or the writer block here,
    // hence the state "requested" rather than "queued".
    TAVREL_TRY(acceptCanonicalRecovery_(ctx, plan->id));
    return CommitRecoveryApplyResult{plan->id, std::string(kRecoveryStateRebuildRequested)};
  }

  // The record is rewritten below; only the commit transaction writes it.
  auto* tx = dynamic_cast<CommitTransaction*>(recovery());
  if (!tx) return base::Fail(kNeedsCommitter);
  auto writer = recoveryWriter(ctx, in, *head);
  // Both halves are compared: the same writer id with a changed proof means the earlier
  // transaction's record was altered since planning.
  if (!writer || writer->first != plan->writerID || writer->second != plan->writerProof) {
    return base::Fail("native writer or its proof changed after recovery plan");
  }
  TAVREL_TRY(inspectRecoveryDeletionBase(ctx, in, *head));

  // Handed to applyRecoveryConflicts as a callback. It works on in by reference, so what it adds
  // is still there in the later writes of the record.
  auto release = [&]() -> base::Status {
    // The writer's id goes into the record before the release, so an interruption in between
    // leaves a trace of which writer was being released. The search keeps a repeated run from
    // adding it twice.
    if (!plan->writerID.empty() && std::find(in.recovery_writer_plans.begin(), in.recovery_writer_plans.end(),
                                             plan->writerID) == in.recovery_writer_plans.end()) {
      in.recovery_writer_plans.push_back(plan->writerID);
      TAVREL_TRY(tx->WriteIntent(wc, in));
    }
    if (auto* releaser = client::Offering(Cli.get(), client::Operation::kReleaseCommitWriter)) {
      // With no writer found, the release is still asked for under this intent's own id, which
      // also covers a client that can release but not inspect.
      const std::string& owner = plan->writerID.empty() ? in.id : plan->writerID;
      if (auto st = releaser->ReleaseCommitWriter(ctx, wc, owner); !st) {
        return base::Fail(base::Errorf("release the native commit record: %w", st.error()));
      }
    }
    // The head is read again after the release, since the old writer could have landed a commit up
    // to that moment. Planned at r100 and now at r101, the recovery stops.
    auto again = committer->CommitHead(ctx, RepoURL);
    if (!again || *again != plan->headRevision) return base::Fail("repository changed while preparing recovery");
    return base::Ok();
  };
  // Writes the copy folder and artifacts into the record, so they are known even if the apply is
  // cut short. The artifacts gathered here are what cleanRecoveryArtifacts receives below.
  auto record = [&](const std::string& copy_folder, const std::vector<std::string>& artifacts) -> base::Status {
    in.conflict_copies.push_back(copy_folder);
    in.conflict_artifacts.insert(in.conflict_artifacts.end(), artifacts.begin(), artifacts.end());
    return tx->WriteIntent(wc, in);
  };
  RecoveryConflictPlan conflict_plan;
  conflict_plan.HeadRevision = plan->headRevision;
  conflict_plan.Expected = plan->conflicts;
  conflict_plan.Expires = plan->expires;
  // The folder is worked out only for a plan with conflicts. A plain retry still goes through
  // applyRecoveryConflicts below, because that call is what receives the release callback.
  if (!plan->conflicts.empty()) conflict_plan.CopyFolder = TAVREL_TRY(ConflictCopyFolder(wc, plan->id));
  RecoveryConflicts conflicts(std::make_shared<ServiceRecoveryHost>(this));
  TAVREL_TRY(conflicts.applyRecoveryConflicts(ctx, wc, conflict_plan, record, release));
  TAVREL_TRY(conflicts.cleanRecoveryArtifacts(ctx, wc, in.conflict_artifacts));

  // The record is closed only after conflicts, release and cleaning succeeded. An error before
  // this leaves the phase as it was, so recovery stays required for an attempting intent.
  in.phase = kPhaseDone;
  in.revision = 0;
  TAVREL_TRY(tx->WriteIntent(wc, in));
  TAVREL_TRY(ReleaseIntentBusy(wc, in));
  tx->ClearRecoveryDiagnostic();
  // The flags are cleared last, so a failed write or ReleaseIntentBusy above keeps the writer
  // blocked if it was. The cache is set by hand because callers that find the lock busy read it
  // instead of the record.
  commitRecoveryCached_.store(false);
  guards().setCommitWriterBlockedLocked(false);
  return CommitRecoveryApplyResult{plan->id, std::string(kRecoveryStateQueued)};
}

}  // namespace tavrel::commit
