// conversion_reservation.cpp: the reservation that keeps every other
// lifecycle operation away from a working copy while it is converted in
// place into an Explorer point.
//
// The reservation borrows the queued-move fields as its fence: local_path
// stays the working copy's root, pending_local_path is the recovery path, and
// the state "relocating" marks the stretch in which the conversion acts on
// the folders.
#include <string>
#include <utility>

#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo {
namespace {

// Whether the conversion was made for exactly this attachment and folder.
bool boundTo(const ConversionRecord& c, const Record& r) {
  return c.AttachmentID == r.OperationID && c.ServerID == r.ServerID && c.RepoID == r.RepoID &&
         c.RepoURL == r.RepoURL && c.SourcePath == r.LocalPath && c.BackupPath == conversionRecoveryPath(r.LocalPath);
}

}  // namespace

base::Result<Record> Store::QueueConversion(const Record& expected, const ConversionRecord& conversion) {
  std::lock_guard lock(mu_);
  auto it = records_.find(expected.OperationID);
  if (it == records_.end() || it->second != expected) {
    return base::Fail("conversion attachment changed before reservation");
  }
  const Record& current = it->second;
  TAVREL_TRY(validateConversion(conversion));
  if (!boundTo(conversion, current) || conversion.Phase != kConversionWaiting || conversion.Prepared) {
    return base::Fail("conversion intent is not bound to this attachment");
  }
  if (current.ConversionID == conversion.ID) return current;
  if (anchorsRetired_ || current.State != kStateAttached || !current.ConversionID.empty() || current.Sparse ||
      current.Anchor || !current.Purpose.empty() || current.RelocationQueued || !current.LastError.empty()) {
    return base::Fail("conversion requires an available ordinary attached working copy");
  }
  const std::string& recovery = conversion.BackupPath;
  for (const auto& [id, other] : records_) {
    if (detail::remoteCleanupOverlaps(recovery, other)) {
      return base::Fail("conversion recovery path has pending metadata cleanup");
    }
    if (id == current.OperationID || detail::terminal(other.State)) continue;
    if (conversionPathsOverlap(other.LocalPath, recovery) ||
        (!other.PendingLocalPath.empty() && conversionPathsOverlap(other.PendingLocalPath, recovery))) {
      return base::Fail("conversion recovery path overlaps another repository");
    }
  }
  Record next = current;
  next.ConversionID = conversion.ID;
  next.PendingLocalPath = recovery;
  next.RelocationQueued = true;
  next.RelocationMoveExisting = true;
  next.UpdatedAt = now();
  return storeLocked(std::move(next));
}

base::Result<Record> Store::StartConversion(const Record& expected) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    if (r != expected || r.ConversionID.empty() || r.State != kStateAttached) {
      return base::Fail("conversion reservation changed before execution");
    }
    r.State = kStateRelocating;
    return base::Ok();
  });
}

base::Result<Record> Store::FinishConversion(const Record& expected, const ConversionRecord& conversion) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    TAVREL_TRY(validateConversion(conversion));
    if (r != expected || r.ConversionID != conversion.ID || !boundTo(conversion, r) ||
        !conversionTerminal(conversion.Phase)) {
      return base::Fail("conversion completion does not match its lifecycle fence");
    }
    bool complete = conversion.Phase == kConversionComplete;
    if (complete && r.State != kStateRelocating) return base::Fail("conversion did not enter its execution fence");
    // A finished conversion leaves an Explorer point; a rolled-back or
    // cancelled one the ordinary working copy it started from.
    r.Anchor = complete;
    r.Sparse = complete;
    r.SparsePath.clear();
    r.ConversionID.clear();
    r.PendingLocalPath.clear();
    r.LastError.clear();
    r.LastErrorKey.clear();
    r.RelocationQueued = false;
    r.RelocationAdoptExisting = false;
    r.RelocationMoveExisting = false;
    r.State = kStateAttached;
    return base::Ok();
  });
}

base::Result<Record> Store::RecordConversionError(const std::string& operation_id, const std::string& conversion_id,
                                                  const std::optional<base::Error>& cause) {
  return update(operation_id, [&](Record& r) -> base::Status {
    if (r.ConversionID.empty() || r.ConversionID != conversion_id) {
      return base::Fail("conversion error has no matching reservation");
    }
    r.LastError = cause ? cause->Message() : "";
    return base::Ok();
  });
}

base::Result<Record> Store::DeferConversion(const Record& expected, const ConversionRecord& conversion) {
  return update(expected.OperationID, [&](Record& r) -> base::Status {
    TAVREL_TRY(validateConversion(conversion));
    // Only a conversion that has not touched the folders yet may step back
    // out of its fence.
    if (r != expected || r.ConversionID != conversion.ID || !boundTo(conversion, r) ||
        conversion.Phase != kConversionWaiting || conversion.Prepared || r.State != kStateRelocating) {
      return base::Fail("conversion has progressed beyond safe writer deferral");
    }
    r.State = kStateAttached;
    return base::Ok();
  });
}

}  // namespace tavrel::localrepo
