// upload.cpp: the upload road: capture of the source into the spool copy,
// windows from the server's durable offset, offset reconciliation and the
// commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/whaleclient/manager.hpp"
#include "pkg/whaleclient/transport.hpp"

namespace tavrel::whaleclient {

namespace v1 = vozuv::v1;

namespace {

// 4 MiB. This is also the unit in which capture writes, hashes and calls its after-read hook.
constexpr size_t kCaptureBuffer = 4194304;

// A reader over a local file that refuses every read once the context has
// ended, so a cancel stops the capture within one buffer.
class contextReader final : public v1::Reader {
 public:
  // Keeps a reference to the context and borrows the descriptor, so both must outlive the reader.
  // In capture the UniqueFd stays the owner.
  contextReader(const base::Context& ctx, int fd) : ctx_(ctx), file_(fd, 0) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (ctx_.IsDone()) return base::Fail(ctx_.Err().error());
    return file_.Read(buf);
  }

 private:
  const base::Context& ctx_;
  v1::FileReader file_;
};

// Needs op.Identity to be set, since it is dereferenced without a check; runPut tests it before
// the first call. Every request gets its own RequestID, a resent window included. Offset and
// PayloadSize are left for the window loop to fill in.
v1::Request putRequest(const Operation& op, std::string_view operation) {
  v1::Request req;
  req.RequestID = base::Uuid::NewRandom().String();
  req.Operation = std::string(operation);
  req.Identity = *op.Identity;
  return req;
}

// Compares nanoseconds as well as seconds, so a rewrite within the same second can still be
// noticed.
bool sameModTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// What must exist depends on the state. Before the capture there is no payload yet, so only the
// spool root is needed; in later states the copy itself must be there. runPut answers an error
// from here with a pause rather than a failure, so the upload can go on once the volume is back.
base::Status Manager::ensurePutSpool(const Operation& op) const {
  if (op.State == kStatePreparing) {
    if (auto st = privatefile::EnsureDir(op.effectiveSpoolRoot(Root).native()); !st) {
      return base::Fail(base::Errorf("Vozuv spool volume unavailable: %w", st.error()));
    }
    return base::Ok();
  }
  std::string payload = spoolPath(op);
  struct stat st {};
  if (::stat(payload.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("Vozuv spool payload unavailable: %w", base::ErrnoError("stat", payload, errno)));
  }
  return base::Ok();
}

// Works on its own copy of the operation, so on an error the caller still holds the record as it
// was, without an identity. On success the returned record is "ready" and already saved.
base::Result<Operation> Manager::capture(const base::Context& ctx, Operation op) {
  constexpr const char* kNotRegular = "Vozuv source must be a regular file within the size limit";
  base::UniqueFd src(::open(op.SourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return base::Fail(kNotRegular);
  struct stat before {};
  // fstat looks at the open descriptor, so these checks apply to the very file that is read below,
  // whatever happens to the path. An empty file is refused too.
  if (::fstat(src.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
      before.st_size > v1::kMaxExpectedSize) {
    return base::Fail(kNotRegular);
  }
  const int64_t size = before.st_size;
  // A reservation of 0 means that none was recorded, and the check is skipped. Otherwise a source
  // reserved at 10000 bytes and now 10001 long stops here, before anything is copied.
  if (op.ReservedBytes > 0 && op.ReservedBytes != size) {
    return base::Fail("Vozuv source size changed after spool reservation");
  }
  TAVREL_TRY(ensureSpace(op.effectiveSpoolRoot(Root).native(), size));
  const std::string dir = spoolOperationDir(op);
  // The temporary file is created in the directory that also holds the payload, so the rename
  // below stays within one file system and the copy appears under its final name in one step.
  TAVREL_TRY(privatefile::EnsureDir(dir));
  // Removed on every way out; after the rename it is only forgotten.
  base::TempFile tmp = TAVREL_TRY(base::TempFile::Create(dir, ".capture-", ".tmp"));

  // The digest is fed with the same chunks that go into the copy, so it describes the spooled
  // bytes without a second read.
  base::Sha256Stream digest;
  contextReader reader(ctx, src.get());
  std::vector<char> buf(kCaptureBuffer);
  int64_t copied = 0;
  // Errors are gathered rather than returned at once: Sync and Close run even after a failed read
  // or write, and what they report is joined to the first error.
  std::vector<base::Error> errs;
  for (;;) {
    base::Result<size_t> n = reader.Read(buf);
    if (!n) {
      errs.push_back(n.error());
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (auto st = tmp.Write(chunk); !st) {
      errs.push_back(st.error());
      break;
    }
    digest.Update(chunk);
    copied += static_cast<int64_t>(*n);
    if (afterCaptureRead_) afterCaptureRead_();
  }
  if (auto st = tmp.Sync(); !st) errs.push_back(st.error());
  if (auto st = tmp.Close(); !st) errs.push_back(st.error());
  if (!errs.empty()) return base::Fail(errs.size() == 1 ? errs.front() : base::Join(std::move(errs)));

  struct stat after {};
  // This looks the path up again instead of using the descriptor, so a file put in the source's
  // place shows through its size or modification time as well. The copied count catches a source
  // that was shorter or longer while it was being read.
  if (::stat(op.SourcePath.c_str(), &after) != 0 || after.st_size != size || !sameModTime(before, after) ||
      copied != size) {
    return base::Fail("Vozuv source changed during capture");
  }
  v1::Identity identity{.LogicalRepoID = op.LogicalRepoID,
                        .LogicalPath = op.LogicalPath,
                        .GenerationID = op.GenerationID,
                        .ExpectedSize = copied,
                        .SHA256 = digest.HexDigest()};
  // Runs before the rename, so an identity that fails validation leaves no payload behind.
  TAVREL_TRY(v1::Validate(identity));
  const std::string payload = spoolPath(op);
  if (::rename(tmp.path().c_str(), payload.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", tmp.path().native() + " -> " + payload, errno));
  }
  tmp.Release();
  // Makes the rename durable before the record says "ready". In the other order a crash could
  // leave a ready record whose payload name is gone.
  TAVREL_TRY(base::SyncDir(dir));

  op.Identity = identity;
  op.State = std::string(kStateReady);
  op.BytesHave = 0;
  op.LastError.clear();
  TAVREL_TRY(save(op));
  return op;
}

// Accepts an offset only between what this side has recorded and the content's size. With 4096 of
// 12288 bytes acknowledged, 4096 to 12288 pass and 0 is refused. An answer without a result counts
// as -1, which falls below the range. The operation is changed only after the check.
base::Status Manager::reconcilePutOffset(const base::Context& ctx, Exchanger& exchanger, Operation& op) {
  v1::Response resp = TAVREL_TRY(exchanger.Do(ctx, putRequest(op, v1::kOperationPutStatus), nullptr, {}));
  int64_t offset = resp.Result ? resp.Result->Offset : -1;
  if (offset < op.BytesHave || offset > op.Identity->ExpectedSize) {
    return base::Fail("server Vozuv offset conflicts with acknowledged local state");
  }
  op.BytesHave = offset;
  return save(op);
}

// Can be entered again from any unfinished state. Only a "preparing" record is captured; the
// others go on from BytesHave with the stored copy. A record stopped while "committing" already
// has BytesHave equal to the size, so it skips the window loop and sends the commit again.
void Manager::runPut(const base::Context& ctx, const std::string& operation_id) {
  base::Result<Operation> got = Get(operation_id);
  if (!got) return;
  Operation op = std::move(*got);
  if (op.State == kStateCancelled || op.State == kStatePublished) return;
  if (auto st = ensurePutSpool(op); !st) return pause(st.error(), op);
  if (op.State == kStatePreparing) {
    base::Result<Operation> captured = capture(ctx, op);
    if (!captured) return fail(captured.error(), op);
    op = std::move(*captured);
  }
  if (!op.Identity) return fail(base::Error::New("Vozuv upload has no content identity"), op);
  base::Result<std::shared_ptr<Exchanger>> ex = transport(op.ServerID);
  if (!ex) return fail(ex.error(), op);

  const int64_t size = op.Identity->ExpectedSize;
  // The offset the last reconciliation settled on: a server that refuses a
  // window there again would otherwise be asked for ever.
  int64_t reconciled_at = -1;
  while (op.BytesHave < size) {
    // Leaves the record as it was last saved, usually "transferring", so that a later Resume can
    // continue it. Calling fail here would make it wait for a retry by the user.
    if (ctx.IsDone()) return;
    op.State = std::string(kStateTransferring);
    if (auto st = save(op); !st) return fail(st.error(), op);
    const std::string payload = spoolPath(op);
    // Opened anew for every window and closed as soon as the exchange returns, so no descriptor is
    // held while offsets are reconciled or records saved.
    base::UniqueFd fd(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(base::ErrnoError("open", payload, errno), op);
    const int64_t start = op.BytesHave;
    v1::Request req = putRequest(op, v1::kOperationPutWindow);
    req.Offset = start;
    // The last window is cut to what remains: 10000 bytes in windows of 4096 go out as 4096, 4096
    // and 1808.
    req.PayloadSize = std::min(windowSize(), size - start);
    v1::FileReader reader(fd.get(), start);
    base::Result<v1::Response> resp = (*ex)->Do(ctx, req, &reader, {});
    fd.Reset();
    if (!resp) {
      const RemoteError* remote = AsRemoteError(resp.error());
      // The order of the conditions matters: the reconciliation talks to the server and changes
      // op, so it comes last and runs only for an offset conflict at a new place. If the server
      // refuses at 0, reports 0 and refuses at 0 again, the second refusal fails the upload. A
      // failed reconciliation falls through too, and the window's own error is recorded.
      if (remote && remote->Body.Key == "vozuv.offset_conflict" && start != reconciled_at &&
          reconcilePutOffset(ctx, **ex, op)) {
        reconciled_at = op.BytesHave;
        continue;
      }
      return fail(resp.error(), op);
    }
    // An answer that does not move the offset forward would resend the same
    // window for ever, and one past the content would skip the commit's
    // proof; neither is an acknowledgement.
    int64_t acked = resp->Result ? resp->Result->Offset : -1;
    if (acked <= start || acked > size) {
      return fail(base::Errorf("Vozuv server acknowledged offset %d outside window %d..%d", acked, start + 1, size),
                  op);
    }
    // Takes the server's offset rather than start plus the window's size. If a window from 4096 is
    // acknowledged only up to 5000, the next one starts at 5000.
    op.BytesHave = acked;
    if (auto st = save(op); !st) return fail(st.error(), op);
  }

  // Saved before the commit is sent, so a stop during the exchange leaves a record that repeats
  // just the commit.
  op.State = std::string(kStateCommitting);
  if (auto st = save(op); !st) return fail(st.error(), op);
  base::Result<v1::Response> commit = (*ex)->Do(ctx, putRequest(op, v1::kOperationPutCommit), nullptr, {});
  if (!commit) return fail(commit.error(), op);
  op.State = std::string(kStatePublished);
  op.PublishedRevision = commit->Result ? commit->Result->Revision : 0;
  op.LastError.clear();
  if (auto st = save(op); !st) return fail(st.error(), op);
  // Comes after "published" is saved. Removed earlier, the payload could be missing for a record
  // that still needs it, and ensurePutSpool would pause that upload.
  removeSpoolPayload(op);
}

}  // namespace tavrel::whaleclient
