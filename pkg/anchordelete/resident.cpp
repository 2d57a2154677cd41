// resident.cpp: a downloaded file still under its remote identity may be
// deleted only when its bytes are exactly the published BASE. Hashing does
// not fit in the helper's wait, so the first delete is refused while the
// bytes are proven in the background, and the user's repeat is allowed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchordelete/session.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchordelete {

namespace {

namespace ev = anchorevidence;
using namespace std::chrono_literals;

// Bounds the whole of proveResident: its pauses, the wait for a busy working copy and the read
// itself.
constexpr auto kProofLimit = 30s;
constexpr auto kProofPause = 100ms;

}  // namespace

// Hashes at most size + 1 bytes from fd's current position and succeeds only when both the count
// and the SHA-1 agree. With size 5, "hello!" is read to 6 bytes and refused by the count. With
// size 0 the first read asks for one byte, gets none, and the digest of no bytes is compared.
base::Status VerifyContents(const base::Context& ctx, int fd, int64_t size, const std::string& sha1) {
  // The duplicate closes itself and leaves the caller's descriptor open, but the two share one
  // file offset. The caller therefore passes a descriptor still at the start of the file.
  base::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return base::Fail(base::ErrnoError("dup", "file-delete-content-proof", errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) return base::Fail("sha1 unavailable");
  int64_t total = 0;
  char buf[65536];
  // Equality keeps the loop going: once the expected bytes are in, one more read must still return
  // 0.
  while (total <= size) {
    TAVREL_TRY(ctx.Err());
    // Never zero inside the loop, so a return of 0 from read means end of file. For size 5 the
    // first request is 6 bytes, and after 5 have come it is 1.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size + 1 - total));
    const ssize_t n = ::read(dup.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", "file-delete-content-proof", errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    total += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  const std::string got = base::LowerHex(std::string_view(reinterpret_cast<const char*>(out), len));
  // Compared as text, so sha1 has to be given in lower-case hex.
  if (total != size || got != sha1) return base::Fail(ErrBytesDiffer());
  // A match counts only while the context still lives.
  return ctx.Err();
}

void Binding::startProof(const Callback& cb, const client::RemoteFileDelete& request) {
  if (!startWork) {
    checkingResident_ = false;
    return;
  }
  // The request and callback are copied because the work runs after this call has returned. Its
  // result reaches the binding only under mu_.
  startWork([this, alive = alive_, cb, request] {
    auto [ctx, cancel] = base::Context::WithTimeout(deps_.connection, kProofLimit);
    base::Result<proof> got = proveResident(ctx, cb, request);
    cancel();
    std::lock_guard lock(mu_);
    // Cleared before the outcomes part, so a failed or abandoned proof does not leave the check
    // marked as running.
    checkingResident_ = false;
    if (closed_ || !*alive) return;
    if (!got) {
      // An ended connection has no one to tell. When only the 30 second limit has passed, the
      // connection is still live and the refusal below is reported.
      if (ctx.IsDone() && deps_.connection.IsDone()) return;
      deps_.log.Warnf("file deletion content preflight: %v", got.error());
      // Takes the connection's context, since ctx has been cancelled by now.
      refused(deps_.connection, cb.Identity, got.error());
      return;
    }
    // Nothing is deleted here; the stored proof only serves a later request.
    resident_ = std::move(*got);
    deps_.log.Infof("file deletion content verified; repeat the explicit delete for %s", request.Source);
  });
}

base::Result<Binding::proof> Binding::proveResident(const base::Context& ctx, const Callback& cb,
                                                    const client::RemoteFileDelete& request) {
  TAVREL_TRY(ctx.Sleep(kProofPause));
  // Kept in a local until the function returns, so the intent stays entered through the waits and
  // the whole read.
  base::Result<std::shared_ptr<void>> held = deps_.enterIntent(ctx);
  if (!held) return base::Fail(held.error());
  TAVREL_TRY(deps_.access());
  std::shared_ptr<ipcserver::RepoState> state = deps_.state();
  if (!state) return base::Fail(std::string(kErrNotRunning));
  // The body can return only a status, so the proof leaves it through this variable, set as its
  // last step.
  std::optional<proof> made;
  const auto body = [&]() -> base::Status {
    const localrepo::Record& record = deps_.record;
    ev::PinnedState pins = TAVREL_TRY(ev::GuardState(*deps_.platform, record.LocalPath));
    if (pins.rootID.Volume != cb.Volume || pins.rootID.Index != cb.RootFileID) {
      return base::Fail("file deletion root changed before content verification");
    }
    std::shared_ptr<client::Client> svn = TAVREL_TRY(deps_.svn());
    const client::LocalFileDeleteProof local =
        TAVREL_TRY(svn->LocalFileDeletePreflight(ctx, record.LocalPath, request));
    // Asked before the file is opened: a file that is not wholly here is refused without a read of
    // its content.
    const anchorbridge::cfapiAnswer first = TAVREL_TRY(InspectRow(deps_, ctx, request.Source));
    if (!ResidentState(first, cb.Identity, local.ChecksumSHA1)) {
      return base::Fail("file changed or is not fully resident; no content read performed");
    }
    const std::filesystem::path path = std::filesystem::path(record.LocalPath) / request.Source;
    // A symbolic link in the last place makes open fail instead of being followed.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::Fail(base::ErrnoError("open", path.string(), errno));
    const winlayer::FileStat st = TAVREL_TRY(winlayer::StatFd(fd.get(), path.string()));
    const uint32_t volume = TAVREL_TRY(winlayer::VolumeSerialFd(fd.get(), path.string()));
    // Ties the descriptor to the object the callback named. A second hard link is refused too, as
    // the bytes would then have another name.
    if (st.kind != winlayer::FileStat::Kind::kRegular || st.nlink != 1 || volume != cb.Volume ||
        st.inode != cb.FileID) {
      return base::Fail("file replaced before content verification");
    }
    // The size is present here, because ResidentState refuses a row without one.
    TAVREL_TRY(VerifyContents(ctx, fd.get(), *first.size, local.ChecksumSHA1));
    const anchorbridge::cfapiAnswer second = TAVREL_TRY(InspectRow(deps_, ctx, request.Source));
    // The two rows bracket the read. If the usn was "12" before and is "13" after, the proof is
    // dropped even though the hash matched.
    if (!ResidentState(second, cb.Identity, local.ChecksumSHA1) || second.usn != first.usn) {
      return base::Fail("file changed during content verification");
    }
    made = proof{.cb = cb, .usn = second.usn, .sha1 = local.ChecksumSHA1};
    return base::Ok();
  };
  // The working copy is busy for moments (a scan, an adoption, a state
  // pass): the proof waits for it within its own limit, as the user was
  // told to wait, rather than fail and leave the next delete to start over.
  for (;;) {
    base::Status st = state->WithLocalMetadataGuard(ctx, body);
    if (st) break;
    // Only the busy error is tried again, and then the body starts over with fresh pins and rows.
    // Other errors end the proof.
    if (!base::Is(st.error(), commit::ErrLocalStatusBusy())) return base::Fail(st.error());
    TAVREL_TRY(ctx.Sleep(kProofPause));
  }
  if (!made) return base::Fail("file deletion content proof incomplete");
  return *made;
}

}  // namespace tavrel::anchordelete
