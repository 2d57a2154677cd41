/*
 * Translates error codes between errno, Win32, NTSTATUS and HRESULT. The two errno and Win32
 * functions scan one table in opposite directions and each has its own fallback for a code without
 * a row; the NTSTATUS and HRESULT conversions do not use the table.
 */
#include "internal/winlayer/cloudfiles/win32_errors.hpp"

#include <cerrno>

namespace tavrel::winlayer::cloudfiles {

namespace {

struct Row {
  int err;
  uint32_t win32;
};

// One row per pair, each errno and each Win32 error at most once, so the
// mapping reads back the same both ways. The cloud-file errors borrow
// errnos that no other row uses.
constexpr Row kTable[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorOutOfMemory},
    {EXDEV, kErrorNotSameDevice},
    {EROFS, kErrorWriteProtect},
    {ETXTBSY, kErrorSharingViolation},
    {EOPNOTSUPP, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {ENOSPC, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {EBADMSG, kErrorCloudFileSyncRootMetadataCorrupt},
    {EHOSTDOWN, kErrorCloudFileProviderNotRunning},
    {EUCLEAN, kErrorCloudFileMetadataCorrupt},
    {ENODATA, kErrorNotACloudFile},
    {EISCONN, kErrorCloudFileAlreadyConnected},
    {EPROTO, kErrorCloudFileInvalidRequest},
    {EIO, kErrorCloudFileUnsuccessful},
    {ENXIO, kErrorCloudFileNotUnderSyncRoot},
    {ECONNABORTED, kErrorCloudFileRequestAborted},
    {EPERM, kErrorCloudFileAccessDenied},
    {ECANCELED, kErrorCloudFileRequestCanceled},
    {ENOMEDIUM, kErrorNotACloudSyncRoot},
    {EL2NSYNC, kErrorCloudFileNotInSync},
    {EL2HLT, kErrorCloudFileDehydrationDisallowed},
    {ENOKEY, kErrorNotFound},
    {EAGAIN, kErrorRetry},
    {ETIMEDOUT, kErrorTimeout},
    {ELOOP, kErrorCantResolveFilename},
};

}  // namespace

// The fallback has no row, so it does not read back: EPIPE becomes kErrorGenFailure, and that
// becomes EIO.
uint32_t Win32FromErrno(int err) {
  for (const auto& r : kTable) {
    if (r.err == err) return r.win32;
  }
  return kErrorGenFailure;
}

int ErrnoFromWin32(uint32_t win32) {
  for (const auto& r : kTable) {
    if (r.win32 == win32) return r.err;
  }
  return EIO;
}

// The two named failures give the same errnos as their Win32 counterparts in kTable; any other
// status falls to EIO.
int ErrnoFromNtStatus(uint32_t status) {
  switch (status) {
    case kStatusSuccess: return 0;
    case kStatusCloudFileAccessDenied: return EPERM;
    case kStatusCloudFileRequestCanceled: return ECANCELED;
    default: return EIO;
  }
}

// Zero and values with the top bit set pass unchanged, so a code that is already a failure HRESULT
// is not wrapped twice: 5 becomes 0x80070005, and 0x80070005 stays as it is.
HRESULT HresultFromWin32(uint32_t win32) {
  if (win32 == 0 || (win32 & 0x80000000u)) return win32;
  return 0x80070000u + (win32 & 0xFFFFu);
}

}  // namespace tavrel::winlayer::cloudfiles
