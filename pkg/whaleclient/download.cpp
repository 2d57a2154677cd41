// download.cpp: the quote road (quote or discovery, then the wait for the
// user's confirmation) and the download road (windows into the partial
// file, the proof of the whole file, its placement and the release).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/whaleclient/manager.hpp"

namespace tavrel::whaleclient {

namespace v1 = vozuv::v1;

namespace {

// Drives one download from its stored record in two tasks: runQuote fills in or checks what will
// be fetched and rests at "awaiting_confirmation", and runGet fetches, proves and places the file.
// Both load the record by ID, work on a local copy and write progress back through save, so a task
// started after a restart continues from what was last saved. Errors go to fail, which turns them
// into the state that Retry accepts. In runGet the order is the contract: bytes are synced before
// the record claims them, the digest is proved before the rename, and the rename is synced before
// the release.
constexpr size_t kDigestBuffer = 1048576;

// Dereferences op.Identity, so the caller must have checked it: runQuote does so in its branch,
// runGet at its start. The request ID is new on each call, even when the same step is repeated.
v1::Request getRequest(const Operation& op, std::string_view operation) {
  v1::Request req;
  req.RequestID = base::Uuid::NewRandom().String();
  req.Operation = std::string(operation);
  req.Identity = *op.Identity;
  req.Revision = op.Revision;
  return req;
}

// The operation's own ID serves as the transfer ID, so windows and releases sent after a retry or
// restart still name the same transfer.
v1::Request transferRequest(const Operation& op, std::string_view operation) {
  v1::Request req = getRequest(op, operation);
  req.TransferID = op.OperationID;
  req.ConfirmationToken = op.ConfirmationToken;
  return req;
}

// lstat(2): present, absent, or the failure of the query.
base::Result<bool> linkPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError("lstat", path, errno));
}

// With a good read status the message stands alone and means a real mismatch; otherwise the read
// failure is joined to it, so the cause is not lost.
base::Error withReadError(std::string message, const base::Status& read) {
  if (read) return base::Error::New(std::move(message));
  return base::Join({base::Error::New(std::move(message)), read.error()});
}

}  // namespace

// Size and digest come from the bytes actually read, not from stat. When open or read fails they
// cover just the part read so far (size 0 for a failed open), so callers must test status before
// comparing them.
FileDigest digestPath(const std::string& path) {
  FileDigest out;
  base::Sha256Stream digest;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.status = base::Fail(base::ErrnoError("open", path, errno));
    out.sha256 = digest.HexDigest();
    return out;
  }
  std::vector<char> buf(kDigestBuffer);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // An interrupted read delivered nothing, so the loop can repeat it without hashing any byte
    // twice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = base::Fail(base::ErrnoError("read", path, errno));
      break;
    }
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    out.size += n;
  }
  out.sha256 = digest.HexDigest();
  return out;
}

// A record that cannot be loaded ends the task silently, because there is no operation to record
// the failure in.
void Manager::runQuote(const base::Context& ctx, const std::string& operation_id) {
  base::Result<Operation> got = Get(operation_id);
  if (!got) return;
  Operation op = std::move(*got);
  // The record may have been cancelled between the launch and this load.
  if (op.State == kStateCancelled || op.State == kStateLocal) return;
  base::Result<std::shared_ptr<Exchanger>> ex = transport(op.ServerID);
  if (!ex) return fail(ex.error(), op);

  if (op.Identity) {
    // The quote only has to succeed: the identity and revision already in the record are the ones
    // that go on to confirmation.
    base::Result<v1::Response> quoted = (*ex)->Do(ctx, getRequest(op, v1::kOperationGetQuote), nullptr, {});
    if (!quoted) return fail(quoted.error(), op);
  } else {
    // getRequest cannot be used here because there is no identity yet; repository and path are the
    // two identity fields known so far. The revision sent is the caller's and is replaced below by
    // the one the server reports, for example 5 sent and 9 recorded.
    v1::Request req;
    req.RequestID = base::Uuid::NewRandom().String();
    req.Operation = std::string(v1::kOperationGetDiscover);
    req.Identity.LogicalRepoID = op.LogicalRepoID;
    req.Identity.LogicalPath = op.LogicalPath;
    req.Revision = op.Revision;
    base::Result<v1::Response> found = (*ex)->Do(ctx, req, nullptr, {});
    if (!found) return fail(found.error(), op);
    if (!found->Result || !found->Result->Identity) {
      return fail(base::Error::New("Vozuv discovery returned no identity"), op);
    }
    const v1::Identity& identity = *found->Result->Identity;
    // The record cannot hold an identity of another target (nor an invalid
    // one), and a record that cannot be written would stay in "quoting"
    // and ask again at every start: refuse it here, where the failure can
    // still be recorded.
    if (identity.LogicalRepoID != op.LogicalRepoID || identity.LogicalPath != op.LogicalPath) {
      return fail(base::Errorf("Vozuv discovery returned an identity for another target: %s %q", identity.LogicalRepoID,
                               identity.LogicalPath),
                  op);
    }
    if (auto st = v1::Validate(identity); !st) {
      return fail(base::Errorf("Vozuv discovery returned an invalid identity: %w", st.error()), op);
    }
    if (found->Result->Revision <= 0) return fail(base::Error::New("Vozuv discovery returned no revision"), op);
    // The record's copy changes only after all the checks above, so a refused answer leaves
    // Identity unset and a later Retry discovers again.
    op.Identity = identity;
    op.GenerationID = identity.GenerationID;
    op.Revision = found->Result->Revision;
  }
  // The task ends here without fetching content; ConfirmGet starts the next one.
  op.State = std::string(kStateAwaitingConfirmation);
  op.LastError.clear();
  if (auto st = save(op); !st) return fail(st.error(), op);
}

// Succeeds only when the answer has status OK, carries a result and reports the local state. A
// failed exchange keeps its cause in the message, an unsuitable answer has none to add.
base::Status Manager::releaseGet(const base::Context& ctx, Exchanger& exchanger, const Operation& op) {
  base::Result<v1::Response> resp = exchanger.Do(ctx, transferRequest(op, v1::kOperationGetRelease), nullptr, {});
  if (!resp) return base::Fail(base::Errorf("Vozuv GET release not confirmed: %w", resp.error()));
  if (resp->Status != v1::kStatusOK || !resp->Result || resp->Result->State != v1::kStateLocal) {
    return base::Fail("Vozuv GET release not confirmed");
  }
  return base::Ok();
}

// Finishes a download whose file was placed but whose release or final record is missing. True
// means nothing is left to do, false sends runGet down its normal path, and an error means a
// conflict or a failed query, release or save.
base::Result<bool> Manager::recoverCompletedGet(const base::Context& ctx, Exchanger& exchanger, Operation& op) {
  if (!op.Identity || op.BytesHave != op.Identity->ExpectedSize) return false;
  bool partial = TAVREL_TRY(linkPresent(op.PartialPath));
  // A partial that still exists means the rename has not happened; runGet then skips the window
  // loop, since the byte count is complete, and proves the partial again.
  if (partial) return false;
  bool placed = TAVREL_TRY(linkPresent(op.DestinationPath));
  // With neither file present, runGet goes on to create an empty partial and fails on its length
  // check.
  if (!placed) return false;
  FileDigest d = digestPath(op.DestinationPath);
  if (!d.status || d.size != op.Identity->ExpectedSize || d.sha256 != op.Identity->SHA256) {
    return base::Fail(withReadError("Vozuv destination conflicts with completed transfer", d.status));
  }
  // The release comes before the "local" record: if it fails, the record stays unfinished and the
  // next attempt arrives here again.
  TAVREL_TRY(releaseGet(ctx, exchanger, op));
  op.State = std::string(kStateLocal);
  op.LastError.clear();
  TAVREL_TRY(save(op));
  return true;
}

void Manager::runGet(const base::Context& ctx, const std::string& operation_id) {
  base::Result<Operation> got = Get(operation_id);
  if (!got || !got->Identity) return;
  Operation op = std::move(*got);
  if (op.State == kStateCancelled || op.State == kStateLocal) return;
  base::Result<std::shared_ptr<Exchanger>> ex = transport(op.ServerID);
  if (!ex) return fail(ex.error(), op);
  base::Result<bool> recovered = recoverCompletedGet(ctx, **ex, op);
  if (!recovered) return fail(recovered.error(), op);
  if (*recovered) return;

  const std::string parent = base::CleanPath(op.DestinationPath + "/..");
  if (auto st = base::MakeDirs(parent, 0700); !st) return fail(st.error(), op);
  // Opened without O_TRUNC, because the bytes of earlier runs are kept for continuing.
  base::UniqueFd fd(::open(op.PartialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(base::ErrnoError("open", op.PartialPath, errno), op);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::ErrnoError("stat", op.PartialPath, errno), op);
  // A lost partial is caught here: the open above recreates it empty, and 0 is less than a
  // recorded 4096.
  if (st.st_size < op.BytesHave) return fail(base::Error::New("Vozuv GET partial is shorter than durable state"), op);
  // Bytes past the recorded count were never claimed by the record: fetch
  // them again.
  if (st.st_size > op.BytesHave && ::ftruncate(fd.get(), op.BytesHave) != 0) {
    return fail(base::ErrnoError("truncate", op.PartialPath, errno), op);
  }

  const int64_t size = op.Identity->ExpectedSize;
  while (op.BytesHave < size) {
    // Leaves the record as last saved, so Resume can continue from that offset.
    if (ctx.IsDone()) return;
    const int64_t start = op.BytesHave;
    v1::Request req = transferRequest(op, v1::kOperationGetWindow);
    req.Offset = start;
    // The last window shrinks to what is left: 10000 bytes in windows of 4096 give 4096, 4096 and
    // 1808.
    req.PayloadSize = std::min(windowSize(), size - start);
    v1::FileWriter writer(fd.get(), start);
    base::Result<v1::Response> resp = (*ex)->Do(ctx, req, nullptr, {&writer});
    if (!resp) return fail(resp.error(), op);
    // Must precede the save below; otherwise a crash could leave a record that claims bytes the
    // disk never received.
    if (::fdatasync(fd.get()) != 0) return fail(base::ErrnoError("sync", op.PartialPath, errno), op);
    // An answer without a result becomes -1 and fails the range check. The end must lie in start +
    // 1..size, so each accepted window advances and the loop terminates.
    int64_t have = resp->Result ? resp->Result->Offset + resp->Result->PayloadSize : -1;
    if (have <= start || have > size) {
      return fail(base::Errorf("Vozuv server window ends at %d outside %d..%d", have, start + 1, size), op);
    }
    op.BytesHave = have;
    op.State = std::string(kStateMaterializing);
    if (auto saved = save(op); !saved) return fail(saved.error(), op);
  }
  // A restart in this state runs runGet again: the byte count already equals the size, so no
  // window is requested and the digest is computed anew.
  op.State = std::string(kStateVerifying);
  if (auto saved = save(op); !saved) return fail(saved.error(), op);
  // Closed by hand because the destructor could not report a failure; Release takes the descriptor
  // out of fd so that it is not closed twice.
  if (::close(fd.Release()) != 0) return fail(base::ErrnoError("close", op.PartialPath, errno), op);

  FileDigest d = digestPath(op.PartialPath);
  if (!d.status || d.size != size || d.sha256 != op.Identity->SHA256) {
    // Every recorded byte is suspect now: a retry fetches the whole content
    // again instead of proving the same bad file for ever.
    op.BytesHave = 0;
    // fail saves this op with its zero count, so the next run cuts the partial to length 0 before
    // it asks for windows.
    return fail(withReadError("Vozuv GET digest mismatch", d.status), op);
  }
  // The last point where a cancel stops the task before the file appears at its destination.
  if (ctx.IsDone()) return;
  // The rename refuses to replace a file that appeared at the destination
  // after the check, so nobody's file is ever overwritten.
  base::Result<bool> taken = linkPresent(op.DestinationPath);
  if (!taken) return fail(taken.error(), op);
  // The partial and its count are kept, so once the destination is free a Retry can prove and
  // place it without fetching again.
  if (*taken) return fail(base::Error::New("Vozuv destination appeared during download"), op);
  if (::renameat2(AT_FDCWD, op.PartialPath.c_str(), AT_FDCWD, op.DestinationPath.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(base::Error::New("Vozuv destination appeared during download"), op);
    return fail(base::ErrnoError("rename", op.PartialPath + " -> " + op.DestinationPath, errno), op);
  }
  if (auto synced = base::SyncDir(parent); !synced) return fail(synced.error(), op);
  // A stop here leaves "verifying", a full byte count, no partial and the placed file, which is
  // the case recoverCompletedGet completes.
  runtime::KillPoint(runtime::kKillVozuvGetRenamed);
  // A failure now marks the operation failed although the file is already in place; Retry finishes
  // it through recovery.
  if (auto released = releaseGet(ctx, **ex, op); !released) return fail(released.error(), op);
  op.State = std::string(kStateLocal);
  op.LastError.clear();
  if (auto saved = save(op); !saved) return fail(saved.error(), op);
}

}  // namespace tavrel::whaleclient
