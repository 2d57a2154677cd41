// prepare.cpp: the binding of one connection and the preparation of a
// delete, which decides within the helper's wait and leaves the tree and
// the pending intent on disk before the delete is allowed.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchordelete/session.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchordelete {

namespace {

namespace ev = anchorevidence;
namespace at = anchortree;

// Decides whether a file delete may go ahead and records the evidence for it. Binding::Prepare
// opens a session, takes the intent lock and the repository's delete fence, and then compares the
// callback's identity with the stored tree, the server's head, the working copy and the
// placeholder's live state. A file whose bytes are on disk needs a content proof first, so its
// first attempt is refused while a proof is started, and a later attempt can use the result. Once
// the checks pass, the tree is written and the session prepares the intent; Binding::Complete
// later finishes the session and runs recovery. The mutex mu_ guards the session state, and
// failureMu_ guards the last recorded refusal.
constexpr int64_t kSelectionHistory = 256;

// The text must equal the printed form of its value, since USNs are later compared as strings. "7"
// passes; "07", "0" and an overflowing number do not.
bool CanonicalUSN(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size() && v > 0 && std::to_string(v) == s;
}

// Conditions shared by the remote and resident states. The parsed identity is handed back because
// ResidentState also needs its size. The size in the answer is optional, so its presence is tested
// before it is read.
bool StateBase(const anchorbridge::cfapiAnswer& s, const std::string& identity, at::ParsedAnchorIdentity& parsed) {
  parsed = at::ParseAnchorRemoteIdentity(identity);
  return parsed.ok && CanonicalUSN(s.usn) && s.ok && s.placeholder && s.in_sync && !s.directory && !s.local &&
         s.modified == 0 && s.size && *s.size == parsed.size && s.identity == identity;
}

}  // namespace

bool RemoteState(const anchorbridge::cfapiAnswer& s, const std::string& identity) {
  // No bytes may be on disk. An empty file can satisfy this and ResidentState alike;
  // prepareUnderFence tests this one first, so such a file needs no content proof.
  at::ParsedAnchorIdentity parsed;
  return StateBase(s, identity, parsed) && s.on_disk == 0;
}

bool ResidentState(const anchorbridge::cfapiAnswer& s, const std::string& identity, const std::string& sha1) {
  at::ParsedAnchorIdentity parsed;
  // All bytes must be present: an identity of size 500 needs on_disk to be 500. Just the length of
  // the hash is checked here; matching it against a proof is left to prepareUnderFence.
  return sha1.size() == 40 && StateBase(s, identity, parsed) && !s.partial && s.on_disk == parsed.size;
}

bool VerifiedState(const anchorbridge::cfapiAnswer& s, const std::string& identity, const std::string& sha1) {
  // An empty hash selects the remote rule, so the caller's choice to pass a hash decides which
  // state is required.
  return sha1.empty() ? RemoteState(s, identity) : ResidentState(s, identity, sha1);
}

const base::Error& ErrResidentWait() {
  // A single shared object, which Prepare looks for with base::Is to tell a wait for proof from
  // other refusals.
  static const base::Error e = Fixed(kErrResidentWait);
  return e;
}

const base::Error& ErrBytesDiffer() {
  static const base::Error e = Fixed(kErrBytesDiffer);
  return e;
}

base::Result<anchorbridge::cfapiAnswer> InspectRow(const Deps& deps, const base::Context& ctx, const std::string& rel) {
  // The length 4 is spelled out because the set starts with a NUL, which would otherwise end the
  // literal and leave nothing to search for.
  if (!at::CleanAnchorIdentity(rel) || rel.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string::npos) {
    return base::Fail("invalid deletion metadata path");
  }
  anchorbridge::cfapiAnswer answer = TAVREL_TRY(deps.inspect(ctx, rel));
  // Exactly one row must come back, so front() below exists and there is no doubt which row
  // answers for the path.
  if (!answer.ok || answer.states.size() != 1) return base::Fail("file deletion metadata is incomplete");
  const anchorbridge::cfapiAnswer& row = answer.states.front();
  if (!row.ok || row.on_disk < 0 || row.modified < 0) return base::Fail("file deletion byte counts are unavailable");
  return row;
}

// ---- selection, reservation ----

base::Result<std::string> ConfirmSelection(const base::Context& ctx, client::Client& svn,
                                           const localrepo::Record& record, const at::AnchorRemoteTree& tree,
                                           const std::string& identity) {
  const at::ParsedAnchorIdentity id = at::ParseAnchorRemoteIdentity(identity);
  if (!id.ok || id.revision <= 0 || tree.Revision < id.revision) {
    return base::Fail("file deletion has an invalid pinned revision");
  }
  const std::string folded = base::ToLower(id.path);
  const at::AnchorRemoteNode* selected = nullptr;
  // The scan runs through the whole tree instead of stopping at the first hit, so that two nodes
  // differing just in case are noticed and refused. The one match must also agree in exact
  // spelling, kind and size.
  for (const at::AnchorRemoteNode& n : tree.Nodes) {
    if (base::ToLower(n.Path) != folded) continue;
    if (selected != nullptr || n.Path != id.path || n.Kind != "file" || n.Size != id.size) {
      return base::Fail("file deletion selection differs from the current manifest");
    }
    selected = &n;
  }
  if (selected == nullptr) return base::Fail("file deletion selection is absent from the current manifest");
  // When the placeholder already stands at the tree's revision with the same identity, there are
  // no later commits to examine and the server log is not asked.
  if (selected->Identity == identity && id.revision == tree.Revision) return selected->Identity;
  const at::ParsedAnchorIdentity m = at::ParseAnchorRemoteIdentity(selected->Identity);
  if (!m.ok || m.path != id.path || m.revision < id.revision || m.revision > tree.Revision || m.size != id.size) {
    return base::Fail("file deletion manifest identity is incompatible");
  }
  // Counts the commits after the placeholder up to the tree. Identity 117 and tree 120 give 3,
  // covering 120, 119 and 118. A span of 256 is still accepted and 257 is not; zero gets here when
  // the identities differ at the same revision, and is refused.
  const int64_t span = tree.Revision - id.revision;
  if (span < 1 || span > kSelectionHistory) {
    return base::Fail("file deletion revision proof exceeds its bounded history; refresh the placeholder first");
  }
  base::Result<std::vector<client::HistoryCommit>> log =
      svn.HistoryLog(ctx, record.RepoURL, tree.Revision, id.revision + 1, span);
  if (!log) return base::Fail(base::Wrap(log.error(), "verify file deletion revision"));
  if (static_cast<int64_t>(log->size()) != span) return base::Fail("file deletion revision history is incomplete");
  for (size_t i = 0; i < log->size(); ++i) {
    const client::HistoryCommit& c = (*log)[i];
    // The log must run downwards without gaps, so entry i has to be the tree's revision minus i. A
    // commit without listed changes counts as incomplete, because it cannot show that the file was
    // left alone.
    if (c.Revision != tree.Revision - static_cast<int64_t>(i) || c.Changes.empty()) {
      return base::Fail("file deletion revision history is incomplete");
    }
    for (const client::HistoryChange& change : c.Changes) {
      const std::string p = base::ToLower(change.Path);
      // Refuses a change to the file or to a folder above it. For "docs/a.txt" a change to "docs"
      // matches, while "docs/b.txt" and "doc" do not; the added slash keeps "doc" from matching as
      // a prefix. An empty path is refused as well.
      if (p.empty() || p == folded || folded.starts_with(p + "/")) {
        return base::Fail("file or its parent changed on the server since this placeholder; refresh before deleting");
      }
    }
  }
  TAVREL_TRY(ctx.Err());
  return selected->Identity;
}

// A file reserved on the server, or holding a lock token here, is refused:
// releasing it from inside the delete decision is not offered.
base::Status ReleaseLock(const base::Context& ctx, ipcserver::RepoState& state, const std::string& rel,
                         const std::string& token) {
  ipcserver::ReservationSnapshot snap = TAVREL_TRY(state.ListReservations(ctx));
  const contract::v1::Reservation* found = nullptr;
  for (const auto& r : snap.Reservations) {
    if (r.Path == rel) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    // Neither a reservation nor a local token exists, which is the one case that lets the delete
    // continue.
    if (token.empty()) return base::Ok();
    return base::Fail("file reservation is absent from the verified releasable inventory; refresh reservations");
  }
  return base::Fail("file reservation is not safely releasable; close editing and refresh reservations");
}

// ---- the binding ----

Binding::Binding(Deps deps) : deps_(std::move(deps)) {}

Binding::~Binding() { Close(); }

void Binding::Close() {
  std::lock_guard lock(mu_);
  // Set under mu_, so closing waits for a running Prepare or Complete. The session object is kept,
  // and since the destructor calls Close() again, live_->Close() can run twice.
  closed_ = true;
  *alive_ = false;
  if (live_) live_->Close();
}

void Binding::refused(const base::Context& ctx, const std::string& identity, const base::Error& err) {
  std::lock_guard lock(failureMu_);
  const std::string text = identity + "\n" + err.Message();
  // The same refusal for the same identity is recorded once in a row. A successful Prepare clears
  // the text, so the refusal is recorded again if it returns afterwards.
  if (text == lastFailure_) return;
  lastFailure_ = text;
  deps_.recordFailure(ctx, identity, err);
}

void Binding::Refused(const Callback& cb, const base::Error& err) {
  deps_.log.Warnf("file deletion refused: %v", err);
  refused(deps_.connection, cb.Identity, err);
}

base::Status Binding::Prepare(const base::Context& ctx, const Callback& cb) {
  std::lock_guard lock(mu_);
  // One session at a time. A preparation that succeeded, or failed with a pending intent on disk,
  // keeps live_ set and blocks another Prepare here.
  if (live_) return base::Fail("file deletion session already used");
  if (checkingResident_) return base::Fail(base::Join({ErrResidentWait(), ErrNotPrepared()}));
  live_ = std::make_unique<session>(deps_.record, deps_.providerPID, *deps_.platform);
  live_->id = cb.Session;
  // Takes over an earlier content proof if it was made for the same file, identity and path. The
  // request key and session are not compared, so a retry under a new request can use it.
  // prepareUnderFence still checks hash and USN against the current state, so a stale proof leads
  // to another wait.
  if (resident_ && resident_->cb.Volume == cb.Volume && resident_->cb.RootFileID == cb.RootFileID &&
      resident_->cb.FileID == cb.FileID && resident_->cb.Identity == cb.Identity &&
      resident_->cb.NormalizedPath == cb.NormalizedPath) {
    live_->contentSHA1 = resident_->sha1;
    live_->contentUSN = resident_->usn;
  }
  base::Status st = prepareFileDelete(ctx, *live_, cb);
  if (st) {
    std::lock_guard failures(failureMu_);
    lastFailure_.clear();
    return st;
  }
  // The proof must be started before the cleanup below, because waitRequest belongs to the session
  // that live_.reset() destroys.
  if (base::Is(st.error(), ErrResidentWait()) && !checkingResident_ && live_->waitRequest) {
    checkingResident_ = true;
    startProof(cb, *live_->waitRequest);
  }
  deps_.log.Warnf("file deletion refused; evidence preserved if pending: %v", st.error());
  refused(ctx, cb.Identity, st.error());
  // Without a pending intent the session is dropped, which allows a retry, and ErrNotPrepared is
  // joined to the error. With one on disk the session stays, and the error is returned without
  // that mark.
  if (!commit::HasPendingRemoteFileDelete(deps_.record.LocalPath)) {
    live_->Close();
    live_.reset();
    return base::Fail(base::Join({st.error(), ErrNotPrepared()}));
  }
  return st;
}

base::Status Binding::Complete(const base::Context& ctx, const Callback& cb) {
  std::lock_guard lock(mu_);
  if (!live_) {
    deps_.log.Warnf("file deletion completion refused: no live preparation");
    return base::Fail("file deletion lacks its live preparation");
  }
  // A refused completion leaves the session in place, so it can be attempted again.
  if (base::Status st = live_->Complete(ctx, cb); !st) {
    deps_.log.Warnf("file deletion completion refused: %v", st.error());
    return st;
  }
  live_->Close();
  // The observer loop takes the local-intent lock slice by slice: the
  // recovery right after a completion waits for it rather than leave the
  // fence to the next connection.
  base::Status recovered = Recover(ctx, true);
  if (!recovered) {
    deps_.log.Warnf("file deletion recovery retained its fence: %v", recovered.error());
    refused(ctx, cb.Identity, recovered.error());
    return recovered;
  }
  // Reached just when recovery succeeded. After a failed recovery live_ stays set, and further
  // Prepare calls on this binding are refused.
  live_.reset();
  return base::Ok();
}

// ---- preparation ----

base::Status Binding::prepareFileDelete(const base::Context& ctx, session& s, const Callback& cb) {
  // The returned handle holds the intent lock until this function returns, so it must stay a named
  // local even though nothing reads it again.
  base::Result<std::shared_ptr<void>> held = deps_.enterIntent(ctx);
  if (!held) return base::Fail(held.error());
  TAVREL_TRY(deps_.access());
  const at::ParsedAnchorIdentity id = at::ParseAnchorRemoteIdentity(cb.Identity);
  if (!id.ok || id.revision <= 0) return base::Fail("file deletion has no pinned identity");
  std::shared_ptr<ipcserver::RepoState> state = deps_.state();
  if (!state) return base::Fail(std::string(kErrNotRunning));
  return state->WithFileDelete(
      ctx, id.path, nullptr,
      [&](const watcher::FileDeleteSnapshot& snapshot) { return prepareUnderFence(ctx, s, cb, *state, snapshot); }, {});
}

base::Status Binding::prepareUnderFence(const base::Context& ctx, session& s, const Callback& cb,
                                        ipcserver::RepoState& state, const watcher::FileDeleteSnapshot& snapshot) {
  // Access is asked for again because waiting for the fence may have made the earlier answer out
  // of date.
  TAVREL_TRY(deps_.access());
  const localrepo::Record& record = deps_.record;
  const at::ParsedAnchorIdentity id = at::ParseAnchorRemoteIdentity(cb.Identity);
  ev::PinnedState pins = TAVREL_TRY(ev::GuardState(*deps_.platform, record.LocalPath));
  // Leftovers of a finished delete are cleared before the tree is loaded and before new evidence
  // is written to the same folder.
  TAVREL_TRY(CleanupFinished(ctx, deps_, pins.rootID));
  base::Result<at::AnchorRemoteTree> tree = at::LoadAnchorRemoteTree(*deps_.platform, pins.rootID, record);
  if (!tree || tree->Revision < id.revision) {
    base::Error refusal = Fixed("file deletion requires the current manifest generation");
    return base::Fail(tree ? refusal : base::Join({refusal, tree.error()}));
  }
  std::shared_ptr<client::Client> svn = TAVREL_TRY(deps_.svn());
  s.manifestIdentity = TAVREL_TRY(ConfirmSelection(ctx, *svn, record, *tree, cb.Identity));
  // The server takes the delete only while its youngest revision is the
  // one the folder's tree was decided at; one that has moved on would refuse
  // it after the system had already removed the file.
  const client::RepositoryHead head = TAVREL_TRY(svn->HistoryRepositoryHead(ctx, record.RepoURL));
  if (head.Revision != tree->Revision) return base::Fail(std::string(kErrServerAhead));
  client::RemoteFileDelete request{.RootURL = record.RepoURL,
                                   .UUID = head.UUID,
                                   .BaseRevision = tree->Revision,
                                   .OperationID = base::Uuid::NewRandom().String(),
                                   .Source = id.path,
                                   .Message = kDeleteMessage};
  const client::LocalFileDeleteProof local = TAVREL_TRY(svn->LocalFileDeletePreflight(ctx, record.LocalPath, request));
  // The local base may trail the tree but must not predate the placeholder: with identity 117 and
  // tree 120, a local base of 118 is accepted.
  if (local.BaseRevision < id.revision || local.BaseRevision > tree->Revision) {
    return base::Fail("file deletion local BASE is outside the verified revision range");
  }
  s.localBaseRevision = local.BaseRevision;
  const anchorbridge::cfapiAnswer row = TAVREL_TRY(InspectRow(deps_, ctx, id.path));
  if (RemoteState(row, cb.Identity)) {
    s.contentSHA1.clear();
    s.contentUSN.clear();
  } else if (ResidentState(row, cb.Identity, local.ChecksumSHA1)) {
    // The proof has to match both the working copy's hash and the file's current USN, so a write
    // after the proof forces a new one. An absent proof takes the same path, and the request is
    // kept for Prepare to start the check.
    if (s.contentSHA1 != local.ChecksumSHA1 || s.contentUSN != row.usn) {
      s.waitRequest = request;
      return base::Fail(ErrResidentWait());
    }
  } else {
    return base::Fail(
        base::Errorf("file deletion requires clean verified Tavrel bytes (in_sync=%t local=%t on_disk=%d modified=%d "
                     "identity_matches=%t)",
                     row.in_sync, row.local, row.on_disk, row.modified, row.identity == cb.Identity));
  }
  TAVREL_TRY(ReleaseLock(ctx, state, id.path, local.LockToken));
  // The metadata call gets a copy based on the local revision, say 118, while the request itself
  // keeps the tree's revision, 120, which is the one the server must still be at.
  client::RemoteFileDelete bound = request;
  bound.BaseRevision = s.localBaseRevision;
  TAVREL_TRY(svn->LocalFileDeleteMetadata(ctx, record.LocalPath, "inspect", bound, 0));
  return writeTreeAndPrepare(ctx, s, cb, request, snapshot, pins, *tree, id.path);
}

base::Status Binding::writeTreeAndPrepare(const base::Context& ctx, session& s, const Callback& cb,
                                          const client::RemoteFileDelete& request,
                                          const watcher::FileDeleteSnapshot& snapshot, ev::PinnedState& pins,
                                          const at::AnchorRemoteTree& tree, const std::string& source) {
  const std::filesystem::path dir = ev::StateFolder(deps_.record.LocalPath);
  const std::string digest = TAVREL_TRY(TreeDigest(tree));
  const std::string encoded = TAVREL_TRY(at::EncodeAnchorRemoteTree(tree));
  if (TAVREL_TRY(ev::Exists(dir, kTreeFile))) {
    // A withdrawal stopped after its intent went leaves its completion and
    // tree, which bind nothing any more; the tree alone must be this one.
    // Either is retired only with no other evidence left.
    if (TAVREL_TRY(ev::Exists(dir, kCompletedFile))) {
      TAVREL_TRY(RetireWithdrawn(ctx, dir));
    } else {
      TAVREL_TRY(NoUnretiredEvidence(dir));
      TAVREL_TRY(RetireTree(ctx, dir, digest, "orphan file deletion tree differs"));
    }
  }
  // The tree goes to disk before the session prepares the intent that carries its digest, so a
  // stop in between leaves an orphan tree, which the branch above retires on the next attempt.
  TAVREL_TRY(
      ev::Write(dir, kTreeFile, base::json::Decode(encoded, {.max_bytes = ev::kTreeLimit}).value(), ev::kTreeLimit));
  s.treeSHA256 = digest;
  const auto inspect = [this, source](const base::Context& c) { return InspectRow(deps_, c, source); };
  base::Status prepared = s.Prepare(ctx, cb, request, snapshot, std::move(pins), inspect);
  // With a pending intent on disk the tree must stay even after a failure, because that intent
  // refers to it by digest. Otherwise the tree written above is withdrawn, and a failure to do so
  // is reported together with the original error.
  if (prepared || commit::HasPendingRemoteFileDelete(deps_.record.LocalPath)) return prepared;
  base::Status retired = RetireTree(ctx, dir, digest, "file deletion proof changed");
  if (!retired) return base::Fail(base::Join({prepared.error(), retired.error()}));
  return prepared;
}

}  // namespace tavrel::anchordelete
