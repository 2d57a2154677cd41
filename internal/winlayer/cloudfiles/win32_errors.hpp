// win32_errors.hpp: the one table between Linux errno values and the Win32
// errors the cloud-files calls answer with, and the HRESULT folding.
#pragma once

#include <cstdint>

namespace tavrel::winlayer::cloudfiles {

using HRESULT = uint32_t;

inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_FAIL = 0x80004005;
inline constexpr HRESULT kE_INVALIDARG = 0x80070057;
inline constexpr HRESULT kE_ACCESSDENIED = 0x80070005;
inline constexpr HRESULT kE_OUTOFMEMORY = 0x8007000e;

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorCloudFileSyncRootMetadataCorrupt = 358;
inline constexpr uint32_t kErrorCloudFileProviderNotRunning = 362;
inline constexpr uint32_t kErrorCloudFileMetadataCorrupt = 363;
inline constexpr uint32_t kErrorCloudFileNotInSync = 375;
inline constexpr uint32_t kErrorNotACloudFile = 376;
inline constexpr uint32_t kErrorCloudFileAlreadyConnected = 378;
inline constexpr uint32_t kErrorCloudFileInvalidRequest = 380;
inline constexpr uint32_t kErrorCloudFileUnsuccessful = 389;
inline constexpr uint32_t kErrorCloudFileNotUnderSyncRoot = 390;
inline constexpr uint32_t kErrorCloudFileRequestAborted = 393;
inline constexpr uint32_t kErrorCloudFileAccessDenied = 395;
inline constexpr uint32_t kErrorCloudFileRequestCanceled = 398;
inline constexpr uint32_t kErrorNotACloudSyncRoot = 405;
inline constexpr uint32_t kErrorCloudFileDehydrationDisallowed = 434;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorRetry = 1237;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

// Completion statuses a provider gives.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusCloudFileAccessDenied = 0xC000CF18;
inline constexpr uint32_t kStatusCloudFileRequestCanceled = 0xC000CF1B;

// The Win32 error of an errno (ERROR_GEN_FAILURE for one the table lacks).
uint32_t Win32FromErrno(int err);
// The errno of a Win32 error (EIO for one the table lacks).
int ErrnoFromWin32(uint32_t win32);
// A completion status as the errno the filter answers the user's program with.
int ErrnoFromNtStatus(uint32_t status);
// HRESULT_FROM_WIN32: 0x80070000 + (e & 0xFFFF) for e > 0.
HRESULT HresultFromWin32(uint32_t win32);
inline HRESULT HresultFromErrno(int err) { return err == 0 ? kS_OK : HresultFromWin32(Win32FromErrno(err)); }

}  // namespace tavrel::winlayer::cloudfiles
