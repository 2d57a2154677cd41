// session.cpp: one delete request's pins and its pending intent.
#include "pkg/anchordelete/session.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/system_error.hpp"

namespace tavrel::anchordelete {

namespace {

namespace ev = anchorevidence;

// Whether the object pinned at the preparation has lost its name: no link
// left, or (through the filter) a name that no longer leads to it.
bool Unlinked(const std::optional<ev::PinnedObject>& object) {
  // Without a pin nothing is known, so Complete goes on to look the name up.
  if (!object) return false;
  struct stat st;
  // These two errors mean that the object itself is gone. Any other failure proves nothing and
  // leads to the lookup as well.
  if (::fstat(object->fd.get(), &st) != 0) return errno == ESTALE || errno == ENOENT;
  return st.st_nlink == 0;
}

}  // namespace

// Returns the identities for the intent and appends the guards to held in the same order. The
// caller owns the guards: if a later parent fails, the earlier ones stay in held until the caller
// drops it.
base::Result<std::vector<MoveObject>> PinParents(winlayer::cloudfiles::Platform& platform, const std::string& wc,
                                                 const std::string& source,
                                                 std::vector<anchorguard::AnchorReleaseGuards>& held) {
  std::vector<MoveObject> out;
  for (const std::string& parent : Parents(source)) {
    // For wc "/w", the parent "." gives "/w" and "docs" gives "/w/docs".
    const std::string dir = parent == "." ? wc : (std::filesystem::path(wc) / parent).lexically_normal().string();
    anchorguard::AnchorReleaseGuards chain = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, dir, wc));
    // The last guard of the chain stands for the parent itself. Its ID is read before the chain is
    // moved away below.
    out.push_back(MoveObject{.Path = parent, .ID = chain.back().info.ID(), .Directory = true});
    held.push_back(std::move(chain));
  }
  return out;
}

// Builds everything in locals, writes the pending intent, reads it back, and only then fills the
// members. A failure on the way leaves the session unprepared, though one after the write leaves
// the pending file on disk.
base::Status session::Prepare(const base::Context& ctx, const Callback& cb, const client::RemoteFileDelete& request,
                              const watcher::FileDeleteSnapshot& snapshot, ev::PinnedState state,
                              const Inspect& inspect) {
  std::lock_guard lock(mu);
  if (closed || completed || cb.Session != id || !inspect) return base::Fail("file deletion session unavailable");
  TAVREL_TRY(ctx.Err());
  TAVREL_TRY(client::ValidateRemoteFileDelete(request));
  TAVREL_TRY(watcher::ValidateFileDeleteSnapshot(&snapshot, record.LocalPath));
  if (in) {
    // A repeat of the same request succeeds without writing again. SameObject leaves the request
    // key out, so the repeat may carry another key as long as it is not zero.
    if (SameObject(cb, in->Cb) && cb.Flags == 0 && cb.RequestKey != 0 && request == in->Delete &&
        snapshot == in->Snapshot) {
      return base::Ok();
    }
    return base::Fail("another deletion or changed object is already prepared");
  }
  Intent intent;
  intent.ServerID = record.ServerID;
  intent.RepoID = record.RepoID;
  intent.AttachmentID = record.OperationID;
  intent.WC = record.LocalPath;
  intent.ProviderPID = providerPID;
  intent.Root = state.rootID;
  intent.Cb = cb;
  intent.Delete = request;
  intent.Snapshot = snapshot;
  intent.TreeSHA256 = treeSHA256;
  intent.ManifestIdentity = manifestIdentity;
  intent.LocalBaseRevision = localBaseRevision;
  intent.ContentSHA1 = contentSHA1;
  intent.ContentUSN = contentUSN;
  std::vector<anchorguard::AnchorReleaseGuards> held;
  intent.Parents = TAVREL_TRY(PinParents(platform, record.LocalPath, request.Source, held));
  TAVREL_TRY(ValidateIntent(intent, record, state.rootID));

  const base::Error replaced = Fixed("file deletion metadata changed before preparation");
  anchorbridge::cfapiAnswer first = TAVREL_TRY(inspect(ctx));
  // With a content checksum the row must still have the usn the content was proven at: proven at
  // "12" and now "13" is refused. Without a checksum the usn is not compared here.
  if (!VerifiedState(first, cb.Identity, contentSHA1) || (!contentSHA1.empty() && first.usn != contentUSN)) {
    return base::Fail("file deletion requires a clean nonresident Tavrel file");
  }
  const std::filesystem::path file = std::filesystem::path(record.LocalPath) / request.Source;
  // Pinned between two inspections. Equal usn values on both sides show that the row did not
  // change while the object was being pinned.
  ev::PinnedObject pinned = TAVREL_TRY(ev::PinObject(file));
  if (pinned.id.Volume != cb.Volume || pinned.id.Index != cb.FileID || pinned.directory) {
    return base::Fail("file deletion object was replaced");
  }
  base::Result<anchorbridge::cfapiAnswer> second = inspect(ctx);
  // Joined so that the caller sees both the refusal and its cause.
  if (!second) return base::Fail(base::Join({replaced, second.error()}));
  if (!VerifiedState(*second, cb.Identity, contentSHA1) || second->usn != first.usn) return base::Fail(replaced);

  const std::filesystem::path dir = ev::StateFolder(record.LocalPath);
  for (const char* name : {"explorer-release.pending.json", "remote-tree.pending.json", kPendingFile, kCompletedFile,
                           kRequestedFile, kReceiptFile}) {
    base::Result<bool> present = ev::Exists(dir, name);
    // A record that cannot be looked up counts as present, since an unfinished earlier operation
    // could not be ruled out.
    if (!present || *present) return base::Fail("file deletion has pending or unreadable evidence");
  }
  TAVREL_TRY(ctx.Err());
  const base::json::Value written = IntentJSON(intent);
  TAVREL_TRY(ev::Write(dir, kPendingFile, written));
  // Recovery will have only the file to go by, so the intent is parsed back from it and its digest
  // compared with the one in memory.
  ev::OpenRecord back = TAVREL_TRY(ev::Open(ctx, dir, kPendingFile));
  base::Result<Intent> read = IntentFromJSON(back.value);
  if (!read || TAVREL_TRY(IntentDigest(*read)) != TAVREL_TRY(IntentDigest(intent))) {
    return base::Fail("file deletion evidence changed before ACK");
  }
  in = std::move(intent);
  // From here the session owns the pins, and holds them until Close. Complete needs the object to
  // recognise the deletion.
  pins = std::move(state);
  parents = std::move(held);
  object = std::move(pinned);
  evidence = std::move(back.fd);
  return base::Ok();
}

base::Status session::Complete(const base::Context& ctx, const Callback& cb) {
  std::lock_guard lock(mu);
  if (closed || !in || !SameObject(cb, in->Cb) || cb.Flags != 0) {
    return base::Fail("unrelated or lost file deletion completion");
  }
  TAVREL_TRY(ctx.Err());
  // A repeated completion succeeds without a second record.
  if (completed) return base::Ok();
  // The pinned object says first whether the system took its name. Only
  // when it seems to keep one is the name looked up: a lookup of a name
  // the kernel has not cached waits for the folder, which the program's
  // next unlink there holds until its own decision, and that decision
  // waits for this completion.
  const bool unlinked = Unlinked(object);
  // Dropped only after Unlinked has looked at it. If a later step fails and Complete is called
  // again, there is no pin left and the name lookup decides.
  object.reset();
  if (!unlinked) {
    base::Result<ev::PinnedObject> again = ev::PinObject(std::filesystem::path(record.LocalPath) / in->Delete.Source);
    if (again) {
      // A different object under the same name is accepted, as the original has still lost it.
      if (again->id.Volume == cb.Volume && again->id.Index == cb.FileID) {
        return base::Fail("completed deletion still has its original object");
      }
    } else if (!base::IsNotExist(again.error())) {
      return base::Fail(again.error());
    }
  }
  const std::string digest = TAVREL_TRY(IntentDigest(*in));
  TAVREL_TRY(ev::Write(ev::StateFolder(record.LocalPath), kCompletedFile, CompletedRecordJSON(digest, cb)));
  // Set after the write, so a failed write can be tried again.
  completed = true;
  return base::Ok();
}

// May be called more than once; the destructor calls it too.
void session::Close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  // Releases the object first, then the evidence, then the parents from the last pinned to the
  // first, and the root's pins at the end.
  object.reset();
  evidence.Reset();
  while (!parents.empty()) parents.pop_back();
  pins = ev::PinnedState{};
}

}  // namespace tavrel::anchordelete
