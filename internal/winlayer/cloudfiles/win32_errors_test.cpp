/*
 * Checks the errno, Win32 and HRESULT conversions against each other row by row, then the answers
 * for zero, for unlisted values and for completion statuses.
 */
#include "internal/winlayer/cloudfiles/win32_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel::winlayer::cloudfiles {
namespace {

TEST(Win32ErrorsTest, TableReadsBackBothWays) {
  struct Case {
    int err;
    uint32_t win32;
    HRESULT hr;
  } cases[] = {
      {ENOENT, kErrorFileNotFound, 0x80070002},
      {EACCES, kErrorAccessDenied, 0x80070005},
      {EINVAL, kErrorInvalidParameter, 0x80070057},
      {EAGAIN, kErrorRetry, 0x800704d5},
      {EBUSY, kErrorBusy, 0x800700aa},
      {ENODATA, kErrorNotACloudFile, 0x80070178},
      {ENXIO, kErrorCloudFileNotUnderSyncRoot, 0x80070186},
      {EIO, kErrorCloudFileUnsuccessful, 0x80070185},
      {EUCLEAN, kErrorCloudFileMetadataCorrupt, 0x8007016b},
      {EHOSTDOWN, kErrorCloudFileProviderNotRunning, 0x8007016a},
      {ENOMEDIUM, kErrorNotACloudSyncRoot, 0x80070195},
      {ENOKEY, kErrorNotFound, 0x80070490},
      {EPERM, kErrorCloudFileAccessDenied, 0x8007018b},
      {EL2NSYNC, kErrorCloudFileNotInSync, 0x80070177},
      {EL2HLT, kErrorCloudFileDehydrationDisallowed, 0x800701b2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Win32FromErrno(c.err), c.win32) << c.err;
    // Going back needs every Win32 code here to belong to one errno only. For the EIO row this
    // direction alone proves little, since EIO is also the answer to unlisted codes.
    EXPECT_EQ(ErrnoFromWin32(c.win32), c.err) << c.win32;
    // The low 16 bits carry the Win32 code: ENOENT gives error 2, so 0x80070000 + 2 = 0x80070002.
    EXPECT_EQ(HresultFromErrno(c.err), c.hr) << c.err;
  }
  // Zero is answered before the table is consulted.
  EXPECT_EQ(HresultFromErrno(0), kS_OK);
}

TEST(Win32ErrorsTest, UnknownValuesFallBack) {
  EXPECT_EQ(Win32FromErrno(EDOM), kErrorGenFailure);
  EXPECT_EQ(ErrnoFromWin32(99999), EIO);
  EXPECT_EQ(HresultFromWin32(0), kS_OK);
  EXPECT_EQ(HresultFromWin32(0x80004005), 0x80004005u);  // already an HRESULT
  EXPECT_EQ(ErrnoFromNtStatus(kStatusSuccess), 0);
  EXPECT_EQ(ErrnoFromNtStatus(kStatusCloudFileAccessDenied), EPERM);
  EXPECT_EQ(ErrnoFromNtStatus(kStatusUnsuccessful), EIO);
}

}  // namespace
}  // namespace tavrel::winlayer::cloudfiles
