// relocate.cpp: moving a working copy to a new folder, adopting a copy that
// already exists elsewhere, and reconciling after a dump was loaded.
#include <string>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {
namespace {

// Keeps the stored record of a working copy in step with two jobs, a relocation and a reconcile;
// it edits records and moves no files itself. Four public entry points feed one private
// beginRelocation through flags, and a later complete or fail call, addressed by operation ID,
// ends the job. Both begin paths hold mu_ from the first check to the write, while the ending
// calls run as callbacks of update. A record leaves the attached state when a job starts and
// returns to it on success or failure, so one job at a time runs on it.
const errcat::Code kLocateCode{"REPO-2010"};

// Puts the text under a coded fault as its cause, so that locateFaultIn can later recognise it by
// code, however often it was wrapped.
base::Error locateFault(const char* text) {
  return errcat::New("repo.locate_overlaps", {}, base::Error::New(text)).Err();
}

// The first coded fault of the locate family anywhere in the chain.
const errcat::Fault* locateFaultIn(const base::Error& err) {
  // The error's own payload is tried before its causes, depth first. A fault wrapped with the text
  // "locate" has no matching payload at the outer level and is found one step down.
  if (const errcat::Fault* f = err.Payload<errcat::Fault>(); f != nullptr && f->Spec.Code == kLocateCode) return f;
  for (const base::Error& cause : err.Causes()) {
    if (const errcat::Fault* f = locateFaultIn(cause)) return f;
  }
  return nullptr;
}

// A message of blanks counts as no cause, since it would leave a failed record with nothing to
// show.
bool present(const std::optional<base::Error>& cause) { return cause && !base::TrimSpace(cause->Message()).empty(); }

// Leaves RelocationCopyJournal and the publication binding alone: both must outlive
// CompleteRelocation, because their own closing steps expect them on an attached record.
void clearRelocation(Record& r) {
  r.PendingLocalPath.clear();
  r.RelocationAdoptExisting = false;
  r.RelocationMoveExisting = false;
  r.RelocationQueued = false;
  r.RelocationPreserveRecovery = false;
}

// Drops the options together with the ID, so that the next reconcile does not inherit them.
void clearReconcile(Record& r) {
  r.ReconcileOperationID.clear();
  r.LoadDumpApplyIgnorePolicy = false;
  r.LoadDumpKeepLastRevisions.reset();
}

}  // namespace

base::Result<Record> Store::BeginRelocation(const std::string& server_id, const std::string& repo_id,
                                            const std::string& target, bool move_existing) {
  return beginRelocation(server_id, repo_id, target, false, move_existing, false, false);
}

// The one entry that sets adopt, and so the one that may name the folder the record already has.
base::Result<Record> Store::BeginLocate(const std::string& server_id, const std::string& repo_id,
                                        const std::string& target) {
  return beginRelocation(server_id, repo_id, target, true, false, false, false);
}

base::Result<Record> Store::QueueRelocation(const std::string& server_id, const std::string& repo_id,
                                            const std::string& target) {
  return beginRelocation(server_id, repo_id, target, false, true, true, false);
}

// Differs from QueueRelocation in the recovery consent alone, which BindRelocationPublication
// later demands.
base::Result<Record> Store::QueueRecoveryRelocation(const std::string& server_id, const std::string& repo_id,
                                                    const std::string& target) {
  return beginRelocation(server_id, repo_id, target, false, true, true, true);
}

base::Result<Record> Store::beginRelocation(const std::string& server_id, const std::string& repo_id,
                                            const std::string& target, bool adopt, bool move, bool queue,
                                            bool preserve_recovery) {
  if (adopt && move) return base::Fail("relocation cannot adopt and move the same working copy");
  // Cleaned first because the tests below compare text: "/x/dest/" becomes "/x/dest" and matches
  // an earlier request.
  std::string cleaned = detail::cleanPath(target);
  std::lock_guard lock(mu_);
  // A copy, so a refusal further down leaves the stored record untouched.
  Record r = TAVREL_TRY(currentLifecycleLocked(server_id, repo_id));
  // These three leftovers are tested before the repeat test, so even an identical request is
  // refused while one is pending.
  if (!r.ConversionID.empty()) return base::Fail("working copy has a pending conversion");
  if (!r.PublicationRelocationProof.empty()) return base::Fail("publication location binding requires completion");
  if (!r.RelocationCopyJournal.empty())
    return base::Fail("working copy has a pending cross-volume transfer or cleanup");
  // A repeated request returns the record without a write. The queue flag is not compared: a
  // direct move to the target of a queued move gets the queued record back, still attached.
  if ((r.State == kStateRelocating || r.RelocationQueued) && r.PendingLocalPath == cleaned &&
      r.RelocationAdoptExisting == adopt && r.RelocationMoveExisting == move) {
    if (r.RelocationPreserveRecovery == preserve_recovery) return r;
    return base::Fail("queued relocation recovery consent differs");
  }
  if (r.RelocationQueued) return base::Fail("repository already has a queued relocation");
  // Terminal records are not skipped here, unlike in the overlap loop below, because a finished
  // record may still have metadata to clean up.
  for (const auto& [id, other] : records_) {
    if (detail::remoteCleanupOverlaps(cleaned, other)) {
      return base::Fail("relocation target has pending metadata cleanup");
    }
  }
  if (r.State != kStateAttached) return base::Fail("only an attached repository can be relocated");
  if (!base::IsAbsPath(cleaned) || cleaned == "/") {
    return base::Fail(locateFault("relocation target must be an absolute disjoint non-root path"));
  }
  // The exemption needs equal text. With a copy at "/w/repo", "/w/repo/" is adopted, but "/w/Repo"
  // still counts as overlapping and is refused.
  bool adopting_itself = adopt && cleaned == detail::cleanPath(r.LocalPath);
  if (detail::pathsOverlap(cleaned, r.LocalPath) && !adopting_itself) {
    return base::Fail(locateFault("relocation target must be an absolute disjoint non-root path"));
  }
  // Another live record reserves two places, its present root and its pending one. A copy moving
  // from "/w/two" to "/z/two-next" blocks targets inside either.
  for (const auto& [id, other] : records_) {
    if (id == r.OperationID || detail::terminal(other.State)) continue;
    if (detail::pathsOverlap(cleaned, other.LocalPath) ||
        (!other.PendingLocalPath.empty() && detail::pathsOverlap(cleaned, other.PendingLocalPath))) {
      return base::Fail(locateFault("relocation target overlaps another Tavrel repository root"));
    }
  }
  // A queued move waits, still attached, until the provisioner starts it.
  r.State = queue ? kStateAttached : kStateRelocating;
  // The old LocalPath stays in force until CompleteRelocation, which lets FailRelocation go back
  // without knowing the target.
  r.PendingLocalPath = cleaned;
  r.RelocationAdoptExisting = adopt;
  r.RelocationMoveExisting = move;
  r.RelocationQueued = queue;
  r.RelocationPreserveRecovery = preserve_recovery;
  r.LastError.clear();
  r.LastErrorKey.clear();
  r.UpdatedAt = now();
  return storeLocked(std::move(r));
}

base::Result<Record> Store::CompleteRelocation(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    // A queued move that was not started is still attached and is refused here.
    if (r.State != kStateRelocating || r.PendingLocalPath.empty()) {
      return base::Fail("repository relocation is not in progress");
    }
    // Must come before clearRelocation, which empties PendingLocalPath.
    r.LocalPath = r.PendingLocalPath;
    clearRelocation(r);
    r.LastError.clear();
    r.LastErrorKey.clear();
    r.State = kStateAttached;
    return base::Ok();
  });
}

base::Result<Record> Store::FailRelocation(const std::string& operation_id, const std::optional<base::Error>& cause) {
  return update(operation_id, [&](Record& r) -> base::Status {
    // A cross-volume move is resolved from its journal, never by guessing
    // which folder holds the copy.
    if (!r.RelocationCopyJournal.empty()) {
      return base::Fail("cross-volume receipt must be reconciled, not rolled back by path guessing");
    }
    // A queued move can fail before it starts, while its record is still attached.
    bool active = r.State == kStateRelocating || (r.State == kStateAttached && r.RelocationQueued);
    if (!active || !present(cause)) return base::Fail("active relocation and failure are required");
    r.State = kStateAttached;
    clearRelocation(r);
    // A proof left behind would make beginRelocation refuse the next attempt.
    r.PublicationRelocationSource.clear();
    r.PublicationRelocationProof.clear();
    r.LastError = cause->Message();
    // A locate fault in the chain lends its own key, such as "repo.locate_overlaps"; any other
    // cause gets the general one.
    const errcat::Fault* fault = locateFaultIn(*cause);
    r.LastErrorKey = fault != nullptr ? fault->Spec.Key.str() : "repo.locate_failed";
    return base::Ok();
  });
}

base::Result<Record> Store::BeginReconcile(const std::string& server_id, const std::string& repo_id,
                                           bool apply_ignore_policy, std::optional<int64_t> keep_last_revisions) {
  std::lock_guard lock(mu_);
  const Record* found = nullptr;
  for (const auto& [id, r] : records_) {
    if (r.ServerID == server_id && r.RepoID == repo_id && !detail::terminal(r.State)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return base::Fail(ErrNotExist());
  // A repeated call joins the running reconcile and its new options are ignored.
  if (found->State == kStateReconciling && !found->ReconcileOperationID.empty()) return *found;
  // The journal can remain on an attached record after the move completed, so the state test alone
  // would not catch it.
  if (!found->RelocationCopyJournal.empty()) {
    return base::Fail("cross-volume cleanup must finish before reconciliation");
  }
  if (found->State != kStateAttached) return base::Fail("only an attached repository can be reconciled");
  if (found->RelocationQueued) return base::Fail("repository has a queued relocation");
  // Edited as a copy, so the stored record keeps its values if the write is refused.
  Record next = *found;
  next.State = kStateReconciling;
  next.ReconcileOperationID = base::Uuid::NewRandom().String();
  next.LoadDumpApplyIgnorePolicy = apply_ignore_policy;
  // Not range-checked here; a zero is refused by storeLocked.
  next.LoadDumpKeepLastRevisions = keep_last_revisions;
  next.LastError.clear();
  next.LastErrorKey.clear();
  next.UpdatedAt = now();
  return storeLocked(std::move(next));
}

base::Result<Record> Store::CompleteReconcile(const std::string& operation_id) {
  return update(operation_id, [](Record& r) -> base::Status {
    // Makes a repeated completion harmless; an error recorded earlier stays.
    if (r.State == kStateAttached) return base::Ok();
    if (r.State != kStateReconciling) return base::Fail("repository reconcile is not in progress");
    r.State = kStateAttached;
    clearReconcile(r);
    r.LastError.clear();
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

base::Result<Record> Store::FailReconcile(const std::string& operation_id, const std::optional<base::Error>& cause) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.State != kStateReconciling || !present(cause)) {
      return base::Fail("active reconcile and failure are required");
    }
    r.State = kStateAttached;
    clearReconcile(r);
    r.LastError = cause->Message();
    // Reconcile failures carry a message without a key, so a key from an earlier relocation must
    // not stay beside it.
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

}  // namespace tavrel::localrepo
