// advance.cpp: after the system deleted the placeholder, the server delete
// sent at most once, the working copy and the anchor's tree brought in
// line, the evidence retired; and the recovery that does the same when a
// helper connects.
#include <chrono>
#include <thread>

#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchordelete/session.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchordelete {

namespace {

namespace ev = anchorevidence;
namespace at = anchortree;
namespace json = base::json;
using namespace std::chrono_literals;

// Keeps the cause beside the fixed text, so that Recover can still find ErrCommitNotSent in a
// failure that SendAgain and advance have each wrapped.
base::Error JoinWith(std::string_view text, const base::Error& cause) { return base::Join({cause, Fixed(text)}); }

// The pinned evidence of one delete: the intent with its completion, any
// request mark and receipt, and every folder they name held.
struct pinnedDelete {
  Intent in;
  // Digest of the intent. The completion, the request mark and the receipt each carry it, which
  // ties them to this one delete.
  std::string digest;
  std::optional<client::RemoteFileDeleteReceipt> receipt;
  ev::PinnedState state;
  std::vector<anchorguard::AnchorReleaseGuards> parents;
  // Descriptors of the records that were read, held as long as this value lives. The callers here
  // let it go before they retire any of those records.
  std::vector<base::UniqueFd> open;
};

// Reads the evidence and checks each record against the intent before anything is done with it.
// The intent and the completion must exist; the request mark and the receipt may be missing, and
// that tells advance how far an earlier run came. One mismatch refuses the whole delete and leaves
// the files as they are.
base::Result<pinnedDelete> PinDelete(const base::Context& ctx, const Deps& deps) {
  const localrepo::Record& record = deps.record;
  const std::filesystem::path dir = ev::StateFolder(record.LocalPath);
  pinnedDelete p;
  // Comes first because ValidateIntent needs the root's identity from it.
  p.state = TAVREL_TRY(ev::GuardState(*deps.platform, record.LocalPath));
  ev::OpenRecord pending = TAVREL_TRY(ev::Open(ctx, dir, kPendingFile));
  ev::OpenRecord completed = TAVREL_TRY(ev::Open(ctx, dir, kCompletedFile));
  p.in = TAVREL_TRY(IntentFromJSON(pending.value));
  TAVREL_TRY(ValidateIntent(p.in, record, p.state.rootID));
  p.digest = TAVREL_TRY(IntentDigest(p.in));
  const base::Error noCompletion = Fixed("file deletion lacks its bound successful OS completion");
  {
    // ExactMembers is tested first, so the at() calls after it cannot meet a missing member.
    const json::Value& c = completed.value;
    if (!ev::ExactMembers(c, {"Schema", "IntentSHA256", "Callback"}) || c.at("Schema") != kCompletedSchema ||
        c.at("IntentSHA256") != p.digest) {
      return base::Fail(noCompletion);
    }
    base::Result<Callback> cb = CallbackFromJSON(c.at("Callback"));
    // Flags other than zero, or another object than the one in the intent's callback, do not prove
    // that this placeholder was deleted.
    if (!cb || cb->Flags != 0 || !SameObject(*cb, p.in.Cb)) return base::Fail(noCompletion);
  }
  p.open.push_back(std::move(pending.fd));
  p.open.push_back(std::move(completed.fd));
  std::vector<MoveObject> parents =
      TAVREL_TRY(PinParents(*deps.platform, record.LocalPath, p.in.Delete.Source, p.parents));
  // The parents found under the path now must equal those the intent recorded, so a folder
  // exchanged since the decision stops the delete.
  if (parents != p.in.Parents) return base::Fail("file deletion parent was replaced");
  base::Result<ev::OpenRecord> requested = ev::Open(ctx, dir, kRequestedFile);
  if (requested) {
    if (requested->value != RequestedRecordJSON(p.digest)) return base::Fail("file deletion request differs");
    p.open.push_back(std::move(requested->fd));
  } else if (!base::IsNotExist(requested.error())) {
    // Only a file that does not exist counts as no request. A mark that cannot be read must not
    // pass for one, or the delete could be sent a second time.
    return base::Fail(requested.error());
  }
  base::Result<ev::OpenRecord> receipt = ev::Open(ctx, dir, kReceiptFile);
  if (receipt) {
    const json::Value& r = receipt->value;
    base::Result<client::RemoteFileDeleteReceipt> server = ev::ExactMembers(r, {"Schema", "IntentSHA256", "Receipt"})
                                                               ? ServerReceiptFromJSON(r.at("Receipt"))
                                                               : base::Fail("file deletion receipt differs");
    if (!server || r.at("Schema") != kReceiptSchema || r.at("IntentSHA256") != p.digest ||
        !ValidReceipt(*server, p.in.Delete)) {
      return base::Fail("file deletion receipt differs");
    }
    p.receipt = *server;
    p.open.push_back(std::move(receipt->fd));
  } else if (!base::IsNotExist(receipt.error())) {
    // As with the mark, an unreadable receipt is a failure and not an absent one.
    return base::Fail(receipt.error());
  }
  if (commit::HasPendingRemoteTree(record.LocalPath) || commit::HasPendingFileRelease(record.LocalPath)) {
    return base::Fail("file deletion has another pending mutation");
  }
  return p;
}

// The server call and its receipt.
base::Result<client::RemoteFileDeleteReceipt> Commit(const base::Context& ctx, const Deps& deps, pinnedDelete& p,
                                                     client::Client& svn) {
  // A stop between the server's commit and the written receipt leaves a mark without a receipt.
  // InspectSent settles that case from the history on the next run.
  client::RemoteFileDeleteReceipt got = TAVREL_TRY(svn.RemoteFileDelete(ctx, p.in.Delete));
  if (!ValidReceipt(got, p.in.Delete)) return base::Fail("file deletion returned an unrelated receipt");
  runtime::KillPoint(runtime::kKillDeleteCommitted);
  // A context that ended during the call stops here with the commit made but no receipt saved; the
  // next advance finds it by inspection.
  TAVREL_TRY(ctx.Err());
  TAVREL_TRY(ev::Write(ev::StateFolder(deps.record.LocalPath), kReceiptFile, ReceiptRecordJSON(p.digest, got)));
  p.receipt = got;
  return got;
}

// The request mark, the one server call, the receipt.
base::Result<client::RemoteFileDeleteReceipt> Send(const base::Context& ctx, const Deps& deps, pinnedDelete& p,
                                                   client::Client& svn) {
  // Asked before the mark is written, so a server that lacks the call leaves no request behind.
  if (!svn.RemoteFileDeletesEnabled()) return base::Fail("native file deletion unavailable");
  const std::filesystem::path dir = ev::StateFolder(deps.record.LocalPath);
  // A mark or receipt means that an earlier run may have reached the server, so this path, meant
  // for the first send, refuses. Repeating is left to SendAgain, which runs only after the history
  // was asked.
  if (p.receipt || TAVREL_TRY(ev::Exists(dir, kRequestedFile))) {
    return base::Fail("file deletion already requested; inspect, never replay");
  }
  TAVREL_TRY(ctx.Err());
  // Written before the call, so that a stop at any later moment leaves a trace of the possible
  // commit.
  TAVREL_TRY(ev::Write(dir, kRequestedFile, RequestedRecordJSON(p.digest)));
  // Read back so that the server is called only when the stored mark is the one that binds this
  // intent.
  ev::OpenRecord mark = TAVREL_TRY(ev::Open(ctx, dir, kRequestedFile));
  if (mark.value != RequestedRecordJSON(p.digest)) return base::Fail("file deletion request changed before send");
  runtime::KillPoint(runtime::kKillDeleteRequested);
  TAVREL_TRY(ctx.Err());
  return Commit(ctx, deps, p, svn);
}

// Only the repository's history says whether the request was committed.
// Nothing when it shows no commit of the request and none was saved.
base::Result<std::optional<client::RemoteFileDeleteReceipt>> InspectSent(
    const base::Context& ctx, const Deps& deps, pinnedDelete& p, client::Client& svn,
    std::optional<client::RemoteFileDeleteReceipt> saved) {
  // Combines two witnesses, the saved receipt and the history. Neither present gives an empty
  // result, and advance then sends again. A commit found without a saved receipt has its receipt
  // written now. A saved receipt that the history does not confirm exactly is a failure.
  if (!svn.RemoteFileDeletesEnabled()) return base::Fail("native file deletion inspection unavailable");
  const std::filesystem::path dir = ev::StateFolder(deps.record.LocalPath);
  base::Result<bool> requested = ev::Exists(dir, kRequestedFile);
  // A failed check of the mark is treated like a missing one: without proof of a request there is
  // nothing to inspect.
  if (!requested || !*requested) return base::Fail("file deletion was not requested; preserve evidence");
  std::optional<client::RemoteFileDeleteReceipt> found = TAVREL_TRY(svn.InspectRemoteFileDelete(ctx, p.in.Delete));
  if (!found && !saved) return std::optional<client::RemoteFileDeleteReceipt>();
  if (!found || !ValidReceipt(*found, p.in.Delete) || (saved && *saved != *found)) {
    return base::Fail("file deletion has no exact remote receipt; do not replay");
  }
  TAVREL_TRY(ctx.Err());
  if (!saved) TAVREL_TRY(ev::Write(dir, kReceiptFile, ReceiptRecordJSON(p.digest, *found)));
  return found;
}

// A request marked but never committed: the daemon stopped between the
// mark and the server's answer, and the history shows no commit carrying
// its operation identifier. Left alone, its fence would stop every local
// change of the repository for good. It goes again, bound as before: its
// delete names the base revision it was decided at, so the server refuses
// it as out of date once any commit (a late first one included) has
// touched the file, and two deletes of it can never both land.
base::Result<client::RemoteFileDeleteReceipt> SendAgain(const base::Context& ctx, const Deps& deps, pinnedDelete& p,
                                                        client::Client& svn, bool unchanged) {
  // unchanged says that the manifest still equals the tree of the decision. If it moved on, some
  // effect may already have been applied, and sending again is refused.
  if (!unchanged) return base::Fail("file deletion has no exact remote receipt; do not replay");
  if (!svn.RemoteFileDeletesEnabled()) return base::Fail("native file deletion unavailable");
  deps.log.Infof(
      "file deletion of %s was requested without a commit on the server; it is sent again, bound to "
      "revision %d",
      p.in.Delete.Source, p.in.Delete.BaseRevision);
  base::Result<client::RemoteFileDeleteReceipt> got = Commit(ctx, deps, p, svn);
  if (!got) return base::Fail(JoinWith("file deletion has no exact remote receipt; do not replay", got.error()));
  return got;
}

// The tree evidence, bound to the intent, with the file selected in it.
base::Result<at::AnchorRemoteTree> BeforeTree(const base::Context& ctx, const Deps& deps, const Intent& in) {
  // Loads the tree as it was when the delete was decided, not the current manifest. Its digest,
  // root, address, operation and base revision must all match the intent and the record, since
  // advance derives the new manifest from it.
  const std::filesystem::path dir = ev::StateFolder(deps.record.LocalPath);
  at::AnchorRemoteTree tree = TAVREL_TRY(ReadTree(ctx, dir));
  base::Result<std::string> digest = TreeDigest(tree);
  const base::Error binding = Fixed("file deletion manifest binding differs");
  if (!digest) return base::Fail(base::Join({digest.error(), binding}));
  if (in.TreeSHA256.size() != 64 || *digest != in.TreeSHA256 || tree.Schema != at::kTreeSchema ||
      tree.Root != in.Root || tree.URL != deps.record.RepoURL || tree.Operation != deps.record.OperationID ||
      tree.Revision != in.Delete.BaseRevision) {
    return base::Fail(binding);
  }
  TAVREL_TRY(at::ValidateAnchorRemoteNodes(tree.Nodes));
  // The manifest's own identity is used when the intent has one; otherwise the identity from the
  // system's callback must match.
  const std::string expected = in.ManifestIdentity.empty() ? in.Cb.Identity : in.ManifestIdentity;
  const std::string folded = base::ToLower(in.Delete.Source);
  bool seen = false;
  for (const at::AnchorRemoteNode& n : tree.Nodes) {
    // Paths are found by their lower-case form but must match exactly. With the source
    // "Docs/A.txt", a node "docs/a.txt" is refused, and so is a second node that differs only in
    // case, even after the exact one was seen.
    if (base::ToLower(n.Path) != folded) continue;
    if (seen || n.Path != in.Delete.Source || n.Kind != "file" || n.Identity != expected) {
      return base::Fail("file deletion manifest selection differs");
    }
    seen = true;
  }
  if (!seen) return base::Fail("file deletion manifest selection missing");
  TAVREL_TRY(ctx.Err());
  return tree;
}

// Builds the manifest expected after the delete without touching the stored one. From a tree at
// revision 7 with files a and b, deleting a with a receipt at revision 9 gives revision 9 with b
// alone. The exact comparison is enough because BeforeTree allows only one match.
at::AnchorRemoteTree AfterTree(const at::AnchorRemoteTree& before, const std::string& source, int64_t revision) {
  at::AnchorRemoteTree after = before;
  after.Revision = revision;
  std::erase_if(after.Nodes, [&](const at::AnchorRemoteNode& n) { return n.Path == source; });
  return after;
}

// Compares the values in the form in which they are written to disk.
bool SameEncoding(const json::Value& a, const json::Value& b) { return ev::Encode(a) == ev::Encode(b); }

}  // namespace

// Digests the tree's own encoding, so spacing in the file it came from does not matter. A tree
// that cannot be encoded and one above the limit give the same error.
base::Result<std::string> TreeDigest(const at::AnchorRemoteTree& tree) {
  base::Result<std::string> bytes = at::EncodeAnchorRemoteTree(tree);
  if (!bytes || static_cast<int64_t>(bytes->size()) > ev::kTreeLimit) {
    return base::Fail("file deletion tree exceeds limit");
  }
  return base::Sha256Hex(*bytes);
}

// The record is read as plain JSON under the tree's larger limit, then encoded again for the tree
// decoder. Two of the reader's errors are reworded to name the tree; others pass unchanged.
base::Result<at::AnchorRemoteTree> ReadTree(const base::Context& ctx, const std::filesystem::path& dir) {
  base::Result<ev::OpenRecord> rec = ev::Open(ctx, dir, kTreeFile, ev::kTreeLimit);
  if (!rec) {
    if (rec.error().Message() == ev::kErrExceedsLimit) return base::Fail("file deletion tree exceeds limit");
    if (rec.error().Message() == ev::kErrTrailing) return base::Fail("file deletion tree has trailing data");
    return base::Fail(rec.error());
  }
  return at::DecodeAnchorRemoteTree(ev::Encode(rec->value));
}

// Retires the tree only when its content still has the digest the intent recorded. The refusal
// text is the caller's, and a tree that no longer decodes gets the same refusal.
base::Status RetireTree(const base::Context& ctx, const std::filesystem::path& dir, const std::string& digest,
                        std::string_view refusal) {
  base::Result<bool> retired = ev::Retire(
      ctx, dir, kTreeFile,
      [&](const json::Value& v) -> base::Status {
        base::Result<at::AnchorRemoteTree> tree = at::DecodeAnchorRemoteTree(ev::Encode(v));
        if (!tree || TreeDigest(*tree).value_or("") != digest) return base::Fail(std::string(refusal));
        return base::Ok();
      },
      ev::kTreeLimit);
  if (!retired) return base::Fail(retired.error());
  return base::Ok();
}

namespace {

// The callback of a completion record, when v is one.
std::optional<Callback> CompletionCallback(const json::Value& v) {
  if (!ev::ExactMembers(v, {"Schema", "IntentSHA256", "Callback"}) || v.at("Schema") != kCompletedSchema) {
    return std::nullopt;
  }
  base::Result<Callback> cb = CallbackFromJSON(v.at("Callback"));
  if (!cb) return std::nullopt;
  return *cb;
}

}  // namespace

// Repeats PinDelete's tests of the completion at the moment of retirement, so a record that was
// exchanged in between is kept and reported.
base::Status RetireCompletion(const base::Context& ctx, const std::filesystem::path& dir, const Intent& in,
                              const std::string& digest) {
  base::Result<bool> retired = ev::Retire(ctx, dir, kCompletedFile, [&](const json::Value& v) -> base::Status {
    const std::optional<Callback> cb = CompletionCallback(v);
    if (!cb || v.at("IntentSHA256") != digest || cb->Flags != 0 || !SameObject(*cb, in.Cb)) {
      return base::Fail(Fixed("file deletion OS completion changed"));
    }
    return base::Ok();
  });
  if (!retired) return base::Fail(retired.error());
  return base::Ok();
}

// The completion and the tree are left out of the list, since those two are what RetireWithdrawn
// may remove once none of the others exists.
base::Status NoUnretiredEvidence(const std::filesystem::path& dir) {
  for (const char* name : {kPendingFile, kRequestedFile, kReceiptFile, kFinishedFile}) {
    if (TAVREL_TRY(ev::Exists(dir, name))) return base::Fail("file deletion has unretired evidence");
  }
  return base::Ok();
}

base::Status RetireWithdrawn(const base::Context& ctx, const std::filesystem::path& dir) {
  TAVREL_TRY(NoUnretiredEvidence(dir));
  // No intent is left to compare with, so only the record's form can be checked: it must still be
  // a completion.
  base::Result<bool> completion = ev::Retire(ctx, dir, kCompletedFile, [](const json::Value& v) -> base::Status {
    if (!CompletionCallback(v)) return base::Fail("file deletion OS completion changed");
    return base::Ok();
  });
  if (!completion) return base::Fail(completion.error());
  base::Result<bool> tree = ev::Retire(
      ctx, dir, kTreeFile,
      [](const json::Value& v) -> base::Status {
        if (!at::DecodeAnchorRemoteTree(ev::Encode(v))) return base::Fail("file deletion tree changed");
        return base::Ok();
      },
      ev::kTreeLimit);
  if (!tree) return base::Fail(tree.error());
  return base::Ok();
}

// Removes what finish left once the finished record exists. That record holds the intent and the
// receipt, so the other files can still be checked after the pending intent is gone. Without a
// finished record there is nothing to do, and the call succeeds.
base::Status CleanupFinished(const base::Context& ctx, const Deps& deps, const ev::ObjectID& root) {
  const std::filesystem::path dir = ev::StateFolder(deps.record.LocalPath);
  base::Result<json::Value> finished = ev::Read(ctx, dir, kFinishedFile);
  if (!finished) return base::IsNotExist(finished.error()) ? base::Ok() : base::Fail(finished.error());
  const base::Error unsafe = Fixed("file deletion is not safely retired");
  if (!ev::ExactMembers(*finished, {"Intent", "Receipt"})) return base::Fail(unsafe);
  const Intent in = TAVREL_TRY(IntentFromJSON(finished->at("Intent")));
  TAVREL_TRY(ValidateIntent(in, deps.record, root));
  const std::string digest = TAVREL_TRY(IntentDigest(in));
  // This is the whole receipt record, with the server's receipt nested in it under the same name.
  const json::Value& receipt = finished->at("Receipt");
  base::Result<client::RemoteFileDeleteReceipt> server = receipt.is_object() && receipt.contains("Receipt")
                                                             ? ServerReceiptFromJSON(receipt.at("Receipt"))
                                                             : base::Fail(unsafe);
  // A delete that is still pending blocks the cleanup, so the pending intent must be retired
  // first, as finish does. Building the receipt record anew and comparing it checks its schema and
  // digest in one step.
  if (commit::HasPendingRemoteFileDelete(deps.record.LocalPath) || !server || !ValidReceipt(*server, in.Delete) ||
      !SameEncoding(receipt, ReceiptRecordJSON(digest, *server))) {
    return base::Fail(unsafe);
  }
  // Makes a check that holds its own copy of the expected value and accepts only a record with the
  // same encoding.
  const auto equal = [](json::Value want, std::string_view refusal) {
    return [want = std::move(want), refusal](const json::Value& v) -> base::Status {
      if (!SameEncoding(v, want)) return base::Fail(std::string(refusal));
      return base::Ok();
    };
  };
  TAVREL_TRY(ev::Retire(ctx, dir, kRequestedFile, equal(RequestedRecordJSON(digest), "file deletion request changed")));
  TAVREL_TRY(ev::Retire(ctx, dir, kReceiptFile, equal(receipt, "file deletion receipt changed")));
  TAVREL_TRY(RetireCompletion(ctx, dir, in, digest));
  TAVREL_TRY(RetireTree(ctx, dir, in.TreeSHA256, "file deletion tree changed"));
  // Goes last: after a stop in between, the finished record still holds what a later call needs to
  // check the remaining files.
  TAVREL_TRY(ev::Retire(ctx, dir, kFinishedFile, equal(*finished, "file deletion finished changed")));
  return base::Ok();
}

// ---- the advance and the finish ----

base::Result<json::Value> Binding::advance(const base::Context& ctx) {
  // Brings the delete to its end state from wherever an earlier run stopped: send if no request
  // was marked, settle the receipt, update the working copy's metadata, then save the manifest.
  // Steps already done are recognised from the evidence and the current manifest, which lets
  // finish run it a second time as proof. It retires nothing.
  TAVREL_TRY(deps_.access());
  pinnedDelete p = TAVREL_TRY(PinDelete(ctx, deps_));
  const at::AnchorRemoteTree before = TAVREL_TRY(BeforeTree(ctx, deps_, p.in));
  // Loads the manifest anew at each call; it is compared before the send, after the local metadata
  // and after the save.
  const auto current = [&]() { return at::LoadAnchorRemoteTree(*deps_.platform, p.in.Root, deps_.record); };
  at::AnchorRemoteTree now = TAVREL_TRY(current());
  std::shared_ptr<client::Client> svn = TAVREL_TRY(deps_.svn());
  const std::filesystem::path dir = ev::StateFolder(deps_.record.LocalPath);
  const std::optional<client::RemoteFileDeleteReceipt> saved = p.receipt;
  if (!TAVREL_TRY(ev::Exists(dir, kRequestedFile))) {
    // Nothing was requested yet, so any change of the manifest since the decision stops the delete
    // before the server hears of it.
    if (now != before) return base::Fail("file deletion before-manifest changed; do not send");
    TAVREL_TRY(runtime::HoldPoint(ctx, runtime::kHoldDeleteSend));
    TAVREL_TRY(Send(ctx, deps_, p, *svn));
  }
  // Runs after a fresh send too, so the server's answer must also be found in its history.
  // p.receipt is then the one Commit just saved.
  base::Result<std::optional<client::RemoteFileDeleteReceipt>> inspected =
      InspectSent(ctx, deps_, p, *svn, p.receipt ? p.receipt : saved);
  if (!inspected) return base::Fail(JoinWith("file deletion recovery observations differ", inspected.error()));
  // A receipt from the history is used as it is; an empty result means that the marked request was
  // never committed.
  base::Result<client::RemoteFileDeleteReceipt> receipt =
      *inspected ? base::Result<client::RemoteFileDeleteReceipt>(**inspected)
                 : SendAgain(ctx, deps_, p, *svn, now == before);
  if (!receipt) return base::Fail(JoinWith("file deletion recovery observations differ", receipt.error()));
  const at::AnchorRemoteTree after = AfterTree(before, p.in.Delete.Source, receipt->Revision);
  // Two states are accepted: the old tree, when the manifest was not saved yet, and the new one,
  // when an earlier run had saved it.
  if (now != before && now != after) return base::Fail("file deletion manifest has another generation");

  client::RemoteFileDelete bound = p.in.Delete;
  // The working copy may hold the file at another revision than the one the server delete is bound
  // to, so the local steps get a copy with their own base: the intent's local revision, or when
  // that is 0 the one inside the callback's identity.
  bound.BaseRevision =
      p.in.LocalBaseRevision != 0 ? p.in.LocalBaseRevision : at::ParseAnchorRemoteIdentity(p.in.Cb.Identity).revision;
  // The phases run in this order, and only the answer of the last is looked at: it must be
  // "complete".
  for (const char* phase : {"stage", "ack", "verify"}) {
    base::Result<std::string> done =
        svn->LocalFileDeleteMetadata(ctx, deps_.record.LocalPath, phase, bound, receipt->Revision);
    if (!done) return base::Fail(JoinWith("file deletion local metadata incomplete", done.error()));
    if (std::string_view(phase) == "verify" && *done != "complete") {
      return base::Fail("file deletion local metadata incomplete");
    }
  }
  // Read again because the local steps took time. A manifest that became something else meanwhile
  // is refused, not overwritten.
  now = TAVREL_TRY(current());
  if (now == before) {
    TAVREL_TRY(at::SaveAnchorRemoteTree(*deps_.platform, deps_.record, after));
  } else if (now != after) {
    return base::Fail("file deletion manifest has another generation");
  }
  // The save is trusted only after the manifest, read back, equals the expected tree.
  base::Result<at::AnchorRemoteTree> verified = current();
  if (!verified) return base::Fail(JoinWith("file deletion manifest verification differs", verified.error()));
  if (*verified != after) return base::Fail("file deletion manifest verification differs");
  // Holds only values that come out the same on each run, because finish compares the encoding of
  // two runs.
  json::Value finished = json::Value::object();
  finished["Intent"] = IntentJSON(p.in);
  finished["Receipt"] = ReceiptRecordJSON(p.digest, *receipt);
  return finished;
}

base::Status Binding::finish(const base::Context& ctx, const json::Value& finished) {
  // Still null when no advance succeeded before.
  if (finished.is_null()) return base::Fail("file deletion has no completed proof");
  TAVREL_TRY(deps_.access());
  // The second run must find everything in place and give the same bytes; otherwise something
  // changed since the first, and no evidence is retired.
  base::Result<json::Value> again = advance(ctx);
  if (!again) return base::Fail(JoinWith("file deletion final proof differs", again.error()));
  if (!SameEncoding(*again, finished)) return base::Fail("file deletion final proof differs");
  const std::filesystem::path dir = ev::StateFolder(deps_.record.LocalPath);
  // An equal finished record, left by a finish that was stopped, is accepted; a different one is
  // kept and refused.
  base::Result<json::Value> written = ev::Read(ctx, dir, kFinishedFile);
  if (!written && base::IsNotExist(written.error())) {
    TAVREL_TRY(ev::Write(dir, kFinishedFile, finished));
  } else if (!written) {
    return base::Fail(JoinWith("file deletion retirement differs", written.error()));
  } else if (!SameEncoding(*written, finished)) {
    return base::Fail("file deletion retirement differs");
  }
  // Only after the finished record is written may the pending intent go, since from then on that
  // record alone carries the binding.
  TAVREL_TRY(ev::Retire(ctx, dir, kPendingFile, [&](const json::Value& v) -> base::Status {
    base::Result<Intent> in = IntentFromJSON(v);
    if (!in || !SameEncoding(IntentJSON(*in), finished.at("Intent")))
      return base::Fail("file deletion pending changed");
    return base::Ok();
  }));
  const Intent in = TAVREL_TRY(IntentFromJSON(finished.at("Intent")));
  return CleanupFinished(ctx, deps_, in.Root);
}

// ---- recovery ----

base::Status Binding::Recover(const base::Context& ctx, bool wait) {
  // With wait the call goes through enterIntent, otherwise through tryIntent. What it returns is
  // held until this function ends, so the whole recovery runs under it.
  base::Result<std::shared_ptr<void>> held = wait ? deps_.enterIntent(ctx) : deps_.tryIntent();
  if (!held) return base::Fail(held.error());
  TAVREL_TRY(deps_.access());
  Intent in;
  {
    // Pins only to learn the intent. The block ends before advance pins the same files for itself.
    pinnedDelete p = TAVREL_TRY(PinDelete(ctx, deps_));
    in = p.in;
  }
  std::shared_ptr<ipcserver::RepoState> state = deps_.state();
  if (!state) return base::Fail(std::string(kErrNotRunning));
  json::Value finished;
  // The first callback advances the delete and the second retires its evidence; finished carries
  // the result from one to the other.
  base::Status st = state->WithFileDelete(
      ctx, in.Delete.Source, &in.Snapshot,
      [&](const watcher::FileDeleteSnapshot& snapshot) -> base::Status {
        finished = TAVREL_TRY(advance(ctx));
        base::Result<Intent> kept = IntentFromJSON(finished.at("Intent"));
        // advance read the intent again from disk, so its snapshot must still be the one this
        // callback was given.
        if (!kept || kept->Snapshot != snapshot) return base::Fail("file deletion scanner proof changed");
        return base::Ok();
      },
      [&]() { return finish(ctx, finished); });
  // Only the error saying that no commit was sent leads to a withdrawal. After any other failure
  // the evidence stays, because a commit may exist.
  if (st || !base::Is(st.error(), client::ErrCommitNotSent())) return st;
  return withdraw(ctx, st.error());
}

// The server refused the delete before any commit began (the helper says
// so of its binding check alone): most often its youngest revision moved on
// after the decision, and a delete bound to that decision can never be
// taken. Kept, its evidence would stop every local change of the
// repository and the folder's pull for good. Nothing of it reached the
// server and the working copy and the tree still hold the file, so the
// evidence is retired, the request mark first and the pending intent
// before the rest: a stop in between leaves either a delete that is sent
// again and refused again, or records no intent binds, which the next
// preparation clears. The next pull brings the file back as the server has
// it, and the user is told to delete it again.
base::Status Binding::withdraw(const base::Context& ctx, const base::Error& refusal) {
  const std::filesystem::path dir = ev::StateFolder(deps_.record.LocalPath);
  Intent in;
  std::string digest;
  {
    pinnedDelete p = TAVREL_TRY(PinDelete(ctx, deps_));
    // A receipt proves a commit, so nothing is withdrawn and the original refusal goes back to the
    // caller.
    if (p.receipt || TAVREL_TRY(ev::Exists(dir, kReceiptFile))) return base::Fail(refusal);
    in = p.in;
    digest = p.digest;
  }
  TAVREL_TRY(ev::Retire(ctx, dir, kRequestedFile, [&](const json::Value& v) -> base::Status {
    if (!SameEncoding(v, RequestedRecordJSON(digest))) return base::Fail("file deletion request changed");
    return base::Ok();
  }));
  runtime::KillPoint(runtime::kKillDeleteWithdrawing);
  const json::Value want = IntentJSON(in);
  TAVREL_TRY(ev::Retire(ctx, dir, kPendingFile, [&](const json::Value& v) -> base::Status {
    if (!SameEncoding(v, want)) return base::Fail("file deletion pending changed");
    return base::Ok();
  }));
  runtime::KillPoint(runtime::kKillDeleteWithdrawn);
  TAVREL_TRY(RetireCompletion(ctx, dir, in, digest));
  TAVREL_TRY(RetireTree(ctx, dir, in.TreeSHA256, "file deletion tree changed"));
  const base::Error told = base::Join({Fixed(kErrWithdrawn), refusal});
  deps_.log.Warnf("file deletion of %s withdrawn: %v", in.Delete.Source, refusal);
  refused(ctx, in.Cb.Identity, told);
  // Success although the server refused: the evidence is settled and the refusal was handed to
  // refused, so the loop in RecoverOnConnect ends.
  return base::Ok();
}

// A delete allowed by nobody (its deadline passed, its acknowledgement
// failed, the connection went) left the intent without a completion. When
// no request mark exists and the file is still in place with its pinned
// binding, nothing was sent and nothing removed: the evidence is retired
// so the fence does not stay for good.
base::Result<bool> Binding::mend(const base::Context& ctx) {
  // True means that the evidence was retired, false that this is not such a case and Recover has
  // to decide, and an error that it could not be settled now.
  const std::filesystem::path dir = ev::StateFolder(deps_.record.LocalPath);
  if (TAVREL_TRY(ev::Exists(dir, kCompletedFile)) || TAVREL_TRY(ev::Exists(dir, kRequestedFile)) ||
      TAVREL_TRY(ev::Exists(dir, kReceiptFile))) {
    return false;
  }
  base::Result<std::shared_ptr<void>> held = deps_.tryIntent();
  if (!held) return base::Fail(held.error());
  TAVREL_TRY(deps_.access());
  ev::PinnedState state = TAVREL_TRY(ev::GuardState(*deps_.platform, deps_.record.LocalPath));
  const Intent in = TAVREL_TRY(IntentFromJSON(TAVREL_TRY(ev::Read(ctx, dir, kPendingFile))));
  TAVREL_TRY(ValidateIntent(in, deps_.record, state.rootID));
  base::Result<ev::PinnedObject> file = ev::PinObject(std::filesystem::path(deps_.record.LocalPath) / in.Delete.Source);
  // The path must still lead to the very file of the callback, by volume and index. A missing
  // file, a folder or a new file of the same name gives false and leaves the evidence in place.
  if (!file || file->directory || file->id.Volume != in.Cb.Volume || file->id.Index != in.Cb.FileID) return false;
  const json::Value want = IntentJSON(in);
  TAVREL_TRY(ev::Retire(ctx, dir, kPendingFile, [&](const json::Value& v) -> base::Status {
    if (!SameEncoding(v, want)) return base::Fail("file deletion pending changed");
    return base::Ok();
  }));
  TAVREL_TRY(RetireTree(ctx, dir, in.TreeSHA256, "file deletion tree changed"));
  deps_.log.Infof("file deletion of %s was denied after its preparation; nothing was sent, its evidence is retired",
                  in.Delete.Source);
  return true;
}

bool Binding::Settle(const base::Context& ctx) {
  // Runs before the lock below because it takes mu_ itself.
  RecoverOnConnect(ctx);
  std::lock_guard lock(mu_);
  // Recovery only logs its failures, so whether the fence is gone is asked again here, under the
  // lock.
  if (ctx.IsDone() || commit::HasPendingRemoteFileDelete(deps_.record.LocalPath)) return false;
  if (live_) {
    live_->Close();
    live_.reset();
  }
  return true;
}

void Binding::RecoverOnConnect(const base::Context& ctx) {
  if (!commit::HasPendingRemoteFileDelete(deps_.record.LocalPath)) {
    // What a withdrawal stopped after its intent went leaves binds nothing.
    const std::filesystem::path dir = ev::StateFolder(deps_.record.LocalPath);
    std::lock_guard lock(mu_);
    base::Result<bool> left = ev::Exists(dir, kCompletedFile);
    // With no pending delete, a completion can only be a leftover. Failing to remove it is logged
    // and stops nothing.
    if (left && *left) {
      if (base::Status st = RetireWithdrawn(ctx, dir); !st) {
        deps_.log.Warnf("file deletion records of a withdrawn delete stay: %v", st.error());
      }
    }
    return;
  }
  // The limit is looked at only after a failed attempt, so at least one is made while the context
  // lives, and a slow attempt is not cut short. With a pause of one second this allows about 60
  // tries.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!ctx.IsDone()) {
    base::Status st;
    {
      // Held for one attempt only, not during the pause, so other users of mu_ get their turn.
      std::lock_guard lock(mu_);
      base::Result<bool> mended = mend(ctx);
      // A mended delete needs no more, an unmended one goes on to Recover, and an error of mend is
      // judged for a retry like one of Recover.
      st = mended ? (*mended ? base::Ok() : Recover(ctx)) : base::Status(base::Fail(mended.error()));
    }
    if (st || ctx.IsDone()) return;
    const std::string text = st.error().Message();
    // These three states pass by themselves: a busy local status, a repository that is not running
    // yet and a busy working copy writer. The last two are known only by their text.
    const bool retry = base::Is(st.error(), commit::ErrLocalStatusBusy()) ||
                       text.find(kErrNotRunning) != std::string::npos ||
                       text.find("working copy writer is busy") != std::string::npos;
    if (!retry || std::chrono::steady_clock::now() > giveUp) {
      // The evidence stays on disk and goes on blocking local changes until a later recovery
      // settles it.
      deps_.log.Warnf("file deletion recovery retained its fence: %v", st.error());
      return;
    }
    if (!ctx.Sleep(1s)) return;
  }
}

}  // namespace tavrel::anchordelete
