// relocation_records.cpp: the steps of a running relocation that the
// provisioner records: starting and deferring a queued move, the journal of
// a move across file systems, and the binding of a stopped, unfinished
// publication to the move so that it can be rebound at the new root.
#include <string>
#include <utility>

#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {

base::Result<Record> Store::StartQueuedRelocation(const Record& expected) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    // Only the fields that define the move are compared: a recorded error or
    // a new time stamp must not stop a waiting relocation.
    bool same_move = r.ServerID == expected.ServerID && r.RepoID == expected.RepoID && r.RepoURL == expected.RepoURL &&
                     r.LocalPath == expected.LocalPath && r.PendingLocalPath == expected.PendingLocalPath &&
                     r.Access == expected.Access && r.RelocationPreserveRecovery == expected.RelocationPreserveRecovery;
    if (!r.ConversionID.empty() || !r.RelocationQueued || r.State != kStateAttached || !same_move) {
      return base::Fail("queued relocation attachment changed");
    }
    r.State = kStateRelocating;
    return base::Ok();
  });
}

base::Result<Record> Store::DeferQueuedRelocation(const Record& expected) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    if (!r.ConversionID.empty() || !r.RelocationQueued || r.State != kStateRelocating ||
        r.LocalPath != expected.LocalPath || r.PendingLocalPath != expected.PendingLocalPath ||
        r.RepoURL != expected.RepoURL || r.RemoteDeletionObserved) {
      return base::Fail("queued relocation changed before deferral");
    }
    // The target and the mode stay: the provisioner tries again later.
    r.State = kStateAttached;
    return base::Ok();
  });
}

base::Result<Record> Store::BeginRelocationCopy(const std::string& operation_id) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.State != kStateRelocating || !r.RelocationMoveExisting || !r.ConversionID.empty()) {
      return base::Fail("relocating working copy required");
    }
    // A resumed move must find the journal it started with.
    if (r.RelocationCopyJournal.empty()) {
      r.RelocationCopyJournal = (path_.parent_path() / "moves" / (base::Uuid::NewRandom().String() + ".json")).native();
    }
    return base::Ok();
  });
}

base::Result<Record> Store::CompleteRelocationCopyCleanup(const std::string& operation_id,
                                                          const std::string& journal_path) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.State != kStateAttached || journal_path.empty() || journal_path != r.RelocationCopyJournal) {
      return base::Fail("relocation cleanup identity changed");
    }
    r.RelocationCopyJournal.clear();
    r.LastError.clear();
    r.LastErrorKey.clear();
    return base::Ok();
  });
}

base::Status Store::RecordRelocationCopyError(const std::string& operation_id,
                                              const std::optional<base::Error>& cause) {
  TAVREL_TRY(update(operation_id, [&](Record& r) -> base::Status {
    if (r.RelocationCopyJournal.empty() || !cause || base::TrimSpace(cause->Message()).empty()) {
      return base::Fail("cross-volume transfer and cause required");
    }
    r.LastError = cause->Message();
    r.LastErrorKey = "repo.locate_failed";
    return base::Ok();
  }));
  return base::Ok();
}

base::Result<Record> Store::BindRelocationPublication(const Record& expected, const std::string& proof) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    if (r != expected || r.State != kStateRelocating || !r.RelocationPreserveRecovery || !r.RelocationMoveExisting ||
        r.Anchor || r.Sparse || !r.Purpose.empty() || !r.ConversionID.empty() || r.RemoteDeletionObserved ||
        proof.empty()) {
      return base::Fail("publication relocation snapshot lacks exact stopped intent");
    }
    if (!r.PublicationRelocationProof.empty() &&
        (r.PublicationRelocationSource != r.LocalPath || r.PublicationRelocationProof != proof)) {
      return base::Fail("publication relocation snapshot changed");
    }
    // The publication was made at the root the move leaves.
    r.PublicationRelocationSource = r.LocalPath;
    r.PublicationRelocationProof = proof;
    return base::Ok();
  });
}

base::Result<Record> Store::CompletePublicationRelocation(const Record& expected) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    if (r != expected || r.State != kStateAttached || r.PublicationRelocationProof.empty() ||
        r.RemoteDeletionObserved) {
      return base::Fail("publication relocation activation changed");
    }
    r.PublicationRelocationSource.clear();
    r.PublicationRelocationProof.clear();
    return base::Ok();
  });
}

}  // namespace tavrel::localrepo
