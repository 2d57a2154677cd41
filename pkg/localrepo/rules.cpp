// rules.cpp: the invariants of lifecycle records and the path overlap rule.
#include "pkg/localrepo/rules.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::localrepo::detail {
namespace {

// Characters that no server or repository identifier may hold: they would
// split paths, lines or words of every file the identifiers reach.
constexpr std::string_view kRefusedIDChars{"/\\\0\r\n\t ", 7};

// Whitespace alone counts as blank. Checks that use empty() instead let such a value through to
// their other rules.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool isUUID(std::string_view s) { return base::Uuid::Parse(s).has_value(); }

// Absolute and not the root itself.
bool absoluteNonRoot(std::string_view path) { return base::IsAbsPath(path) && cleanPath(path) != "/"; }

bool isOneOf(std::string_view state, std::initializer_list<std::string_view> states) {
  for (std::string_view s : states) {
    if (state == s) return true;
  }
  return false;
}

// Upper-case digits are refused, and so is a string of 63 or 65 characters, before its content is
// looked at.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The explicit length of 7 keeps the embedded NUL and what follows it in the set. An empty ID
// passes, so Validate tests separately for a blank server ID and skips this check for an empty
// repository ID.
bool cleanID(std::string_view id) { return id.find_first_of(kRefusedIDChars) == std::string_view::npos; }

// A record in one of these states no longer counts as a live owner of its folder. Deleting is not
// among them, as that work is still under way. A withdrawn record is detached and so terminal, yet
// its folders stay closed through remoteCleanupOverlaps until clean-up completes.
bool terminal(std::string_view state) {
  return isOneOf(state, {kStateError, kStateDetached, kStateDeleted, kStateAbandoned});
}

std::string cleanPath(std::string_view path) { return base::CleanPath(path); }

bool pathsOverlap(std::string_view a, std::string_view b) { return base::PathsOverlap(a, b); }

std::string folderName(std::string_view local_path) {
  // Tested before cleaning, so a path of spaces alone gives no name.
  if (blank(local_path)) return "";
  std::string cleaned = cleanPath(local_path);
  if (cleaned == "." || cleaned == "/") return "";
  // For "/w/Docs" the last slash is at index 2, so the name starts at index 3 and is "Docs". A
  // relative path without a slash is returned whole.
  size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

bool remoteCleanupOverlaps(std::string_view path, const Record& record) {
  // Callers pass PendingLocalPath unchecked, and an empty one must not match. The record closes
  // its folders only between the observed deletion and the completed clean-up.
  if (path.empty() || !record.RemoteDeletionObserved || record.LocalCleanupCompleted) return false;
  if (pathsOverlap(path, record.LocalPath)) return true;
  // With LocalPath /w/repo and alternate path /n/new, a path that overlaps either folder is
  // refused. The empty test keeps a record without a second folder from being compared with an
  // empty path.
  return !record.PreservedAlternatePath.empty() && pathsOverlap(path, record.PreservedAlternatePath);
}

base::Status validateConversionLifecycle(const Record& r) {
  if (r.ConversionID.empty()) return base::Ok();
  if (!isUUID(r.ConversionID)) return base::Fail("invalid lifecycle conversion ID");
  // Derived from LocalPath rather than stored, so changing LocalPath alone during a conversion
  // makes the record invalid.
  std::string backup = conversionRecoveryPath(r.LocalPath);
  // After a withdrawal the relocation fields are cleared, so the fence below could not hold. The
  // recovery folder must then be in PreservedAlternatePath, and clean-up cannot complete while
  // ConversionID is set.
  if (r.RemoteDeletionObserved) {
    if (r.PreservedAlternatePath != backup || r.LocalCleanupCompleted) {
      return base::Fail("withdrawn conversion must retain both recovery paths");
    }
    return base::Ok();
  }
  // The queued move keeps the recovery folder reserved for this record. Adopting moves, anchors,
  // sparse copies and records with a purpose cannot hold a conversion.
  bool fenced = isOneOf(r.State, {kStateAttached, kStateRelocating}) && r.RelocationQueued &&
                r.RelocationMoveExisting && !r.RelocationAdoptExisting && r.PendingLocalPath == backup && !r.Anchor &&
                !r.Sparse && r.Purpose.empty();
  if (!fenced) return base::Fail("conversion must own its queued relocation fence");
  return base::Ok();
}

}  // namespace tavrel::localrepo::detail

namespace tavrel::localrepo {

// Returns the message of the first broken rule and leaves the record unchanged. Where a record
// breaks several rules, their order decides which message the caller sees, so moving a check can
// change the reported error.
base::Status Validate(const Record& r) {
  using detail::absoluteNonRoot, detail::blank, detail::cleanID, detail::cleanPath, detail::isLowerHex64,
      detail::isOneOf, detail::isUUID, detail::pathsOverlap, detail::validateConversionLifecycle;
  // 1-2: cross-volume journal and conversion reservation.
  if (!r.RelocationCopyJournal.empty() && (!base::IsAbsPath(r.RelocationCopyJournal) || !r.ConversionID.empty())) {
    return base::Fail("invalid cross-volume relocation journal");
  }
  TAVREL_TRY(validateConversionLifecycle(r));
  // 3-4: purpose.
  if (!r.Purpose.empty() && r.Purpose != kPurposeUploadShelf) return base::Fail("local repository purpose is invalid");
  if (r.Purpose == kPurposeUploadShelf && (r.Access != "r" || r.RepoID.empty() || r.RepoURL.empty())) {
    return base::Fail("upload shelf must have read-only repository authority");
  }
  // 5-8: the server's withdrawal and the preserved copy.
  if (!r.PreservedAlternatePath.empty() && (!r.RemoteDeletionObserved || !base::IsAbsPath(r.PreservedAlternatePath))) {
    return base::Fail("preserved relocation path exists outside remote deletion");
  }
  // An empty status means that no inspection is recorded, which is valid until clean-up starts.
  if (!r.PreservedCopyStatus.empty() &&
      (!r.RemoteDeletionObserved || !isOneOf(r.PreservedCopyStatus, {"clean", "changed", "unknown"}))) {
    return base::Fail("invalid preserved working-copy status");
  }
  if (r.RemoteCleanupStarted && (!r.RemoteDeletionObserved || r.PreservedCopyStatus.empty())) {
    return base::Fail("remote cleanup requires a durable local inspection");
  }
  // The receipts form a chain: dismissed needs completed, completed needs started, started needs a
  // status, and all need the observed deletion. A flag set ahead of its predecessor is refused.
  if (r.RemoteDeletionObserved &&
      (r.State != kStateDetached || r.DeleteRepository || (r.LocalCleanupCompleted && !r.RemoteCleanupStarted))) {
    return base::Fail("remote deletion receipt requires a preserved detached working copy");
  }
  // 9-16: identity, place, authority and state.
  if (!isUUID(r.OperationID)) return base::Fail("local repository operation ID must be UUID");
  if (blank(r.ServerID) || !cleanID(r.ServerID)) return base::Fail("local repository server ID is invalid");
  // A blank path is accepted only while the repository itself is being deleted or has been
  // deleted; elsewhere the path must be absolute and not the root.
  bool pathless_deletion =
      blank(r.LocalPath) && r.DeleteRepository && isOneOf(r.State, {kStateDeleting, kStateDeleted});
  if (!pathless_deletion && !absoluteNonRoot(r.LocalPath)) {
    return base::Fail("local repository path must be an absolute non-root path");
  }
  if (!r.RepoID.empty() && !cleanID(r.RepoID)) return base::Fail("local repository ID is invalid");
  if (r.RepoID.empty() && r.DisplayName.empty()) return base::Fail("repository creation display name is required");
  // URL and access right are valid only together: setting one demands the other. In the attaching
  // state both are required even if both are empty; in other states two empty values pass this
  // check.
  if ((!r.RepoURL.empty() || !r.Access.empty() || r.State == kStateAttaching) &&
      (!r.RepoURL.starts_with("svn+ssh://") || !isOneOf(r.Access, {"r", "rw"}))) {
    return base::Fail("attached repository authority is invalid");
  }
  if (!isOneOf(r.State, {kStateRequestPending, kStateRepositoryCreated, kStatePolicyPending, kStateUnattached,
                         kStateAttaching, kStateAttached, kStateRelocating, kStateReconciling, kStateDetaching,
                         kStateDeleting, kStateDetached, kStateDeleted, kStateError, kStateAbandoned})) {
    return base::Fail("local repository lifecycle state is invalid");
  }
  if (r.State == kStateRepositoryCreated && (r.RepoID.empty() || r.RepoURL.empty() || r.Access != "rw")) {
    return base::Fail("created repository lifecycle is incomplete");
  }
  // 17-23: relocation.
  if (r.RelocationQueued && (!isOneOf(r.State, {kStateAttached, kStateRelocating}) || !r.RelocationMoveExisting ||
                             r.RelocationAdoptExisting)) {
    return base::Fail("invalid queued relocation");
  }
  if (r.RelocationPreserveRecovery && (!r.RelocationQueued || !r.RelocationMoveExisting || !r.ConversionID.empty())) {
    return base::Fail("recovery consent requires queued existing-copy relocation");
  }
  // Setting either field demands both. Attached is allowed beside relocating because the binding
  // can outlast the move until the publication is rebound.
  if (!r.PublicationRelocationProof.empty() || !r.PublicationRelocationSource.empty()) {
    if (r.Anchor || r.Sparse || !r.Purpose.empty() || !base::IsAbsPath(r.PublicationRelocationSource) ||
        !isLowerHex64(r.PublicationRelocationProof) || !isOneOf(r.State, {kStateRelocating, kStateAttached})) {
      return base::Fail("invalid private publication relocation binding");
    }
  }
  // An attached record with a queued move needs a valid target already, before its state becomes
  // relocating.
  if (r.State == kStateRelocating || r.RelocationQueued) {
    if (r.RelocationAdoptExisting && r.RelocationMoveExisting) {
      return base::Fail("repository relocation mode is invalid");
    }
    if (!absoluteNonRoot(r.PendingLocalPath)) return base::Fail("repository relocation target is invalid");
    bool adopting_itself = r.RelocationAdoptExisting && cleanPath(r.LocalPath) == cleanPath(r.PendingLocalPath);
    // A move from /w/repo to /w/repo/sub is refused because the folders overlap. Adopting /w/repo
    // itself is the one exception; adopting /w/repo/sub is not.
    if (pathsOverlap(r.LocalPath, r.PendingLocalPath) && !adopting_itself) {
      return base::Fail("repository relocation target is invalid");
    }
  } else if (!r.PendingLocalPath.empty() || r.RelocationAdoptExisting || r.RelocationMoveExisting) {
    return base::Fail("repository relocation target exists outside relocation");
  }
  // 24-26: reconcile.
  if (r.State == kStateReconciling) {
    if (!isUUID(r.ReconcileOperationID)) return base::Fail("repository reconcile operation ID must be UUID");
  } else if (!r.ReconcileOperationID.empty() || r.LoadDumpApplyIgnorePolicy || r.LoadDumpKeepLastRevisions) {
    return base::Fail("repository reconcile metadata exists outside reconcile");
  }
  // Reached with a value only in the reconciling state. An absent value passes, while 0 and
  // negative numbers fail.
  if (r.LoadDumpKeepLastRevisions && *r.LoadDumpKeepLastRevisions < 1) {
    return base::Fail("load dump keep_last_revisions must be at least 1");
  }
  // 27-29: detach and deletion.
  bool deleting = isOneOf(r.State, {kStateDeleting, kStateDeleted});
  if (deleting || isOneOf(r.State, {kStateDetaching, kStateDetached})) {
    if (!isUUID(r.DetachOperationID)) return base::Fail("repository detach operation ID must be UUID");
    // One comparison covers both directions: the flag must be true in deleting and deleted, and
    // false in detaching and detached.
    if (r.DeleteRepository != deleting) return base::Fail("repository deletion state is inconsistent");
  } else if (!r.DetachOperationID.empty() || r.DeleteRepository) {
    return base::Fail("repository detach metadata exists outside detach");
  }
  // 30-37: the server's receipt, recovery and clean-up.
  if (r.ServerDeleteCompleted) {
    if (!r.DeleteRepository || !deleting) {
      return base::Fail("server deletion receipt exists outside repository deletion");
    }
    // A server receipt is valid only with a parseable deadline; without the receipt, the deadline
    // and all recovery fields must be unset.
    if (!base::ParseRFC3339(r.RetainUntil)) return base::Fail("repository deletion retention deadline is invalid");
  } else if (!r.RetainUntil.empty() || r.RecoveryPrepared || !r.RecoveryKitPath.empty() || r.RecoveryDismissed) {
    return base::Fail("repository recovery metadata exists before server deletion");
  }
  if (r.RecoveryDismissed && (!r.RecoveryPrepared || r.RecoveryKitPath.empty())) {
    return base::Fail("repository recovery dismissal exists without a local capability");
  }
  // A prepared recovery may have an empty kit path, but then it cannot be dismissed, as the check
  // above requires the path.
  if (r.RecoveryPrepared && !r.RecoveryKitPath.empty() && !base::IsAbsPath(r.RecoveryKitPath)) {
    return base::Fail("repository recovery kit path must be absolute");
  }
  if (r.LocalProjectionDismissed && (!r.RemoteDeletionObserved || !r.LocalCleanupCompleted)) {
    return base::Fail("local projection dismissal requires completed remote cleanup");
  }
  // This flag serves two flows: the clean-up after a withdrawal, checked earlier, and the user's
  // own deletion, where it needs the server's receipt first.
  if (r.LocalCleanupCompleted && !r.RemoteDeletionObserved &&
      (!r.ServerDeleteCompleted || !r.DeleteRepository || !deleting)) {
    return base::Fail("local deletion cleanup receipt exists outside repository deletion");
  }
  // The deleted state is the end of the user's deletion, so the server receipt, the prepared
  // recovery and the local clean-up must all be recorded before it.
  if (r.State == kStateDeleted && (!r.ServerDeleteCompleted || !r.RecoveryPrepared || !r.LocalCleanupCompleted)) {
    return base::Fail("completed repository deletion is missing a durable boundary");
  }
  // 38: time stamps.
  if (r.CreatedAt == base::Clock::WallTime{} || r.UpdatedAt < r.CreatedAt) {
    return base::Fail("local repository lifecycle timestamps are invalid");
  }
  return base::Ok();
}

bool Record::NeedsAnchorRetirement() const {
  // Tested first, so a conversion keeps the answer true even for a record that is not an anchor or
  // is already detached.
  if (!ConversionID.empty()) return true;
  if (!Anchor || State == kStateDeleted) return false;
  // An ordinary detach is finished at once. For a withdrawn anchor it is finished only after
  // clean-up, so the answer stays true from the observation until LocalCleanupCompleted is set.
  bool finished_detach = State == kStateDetached && (!RemoteDeletionObserved || LocalCleanupCompleted);
  return !finished_detach;
}

}  // namespace tavrel::localrepo
