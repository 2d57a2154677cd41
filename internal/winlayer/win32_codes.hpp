// win32_codes.hpp: the Win32 error codes the platform layers answer with,
// one list for every layer, so that a code means the same in the registry
// stand-in and the cloud-files calls.
#pragma once

#include <cstdint>

namespace tavrel::winlayer::win32 {

// The numbers are those Windows itself assigns, listed in ascending order, so they must not be
// renumbered. HresultFromWin32 passes this zero through unchanged and puts the others under
// 0x80070000: 5 becomes 0x80070005.
inline constexpr uint32_t kErrorSuccess = 0;
// Windows tells a missing file (2) from a missing folder on the way to it (3). Code that asks
// whether an item is absent has to accept both, as NotFound does in the connected commands.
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
inline constexpr uint32_t kErrorMoreData = 234;
// The cloud-files codes from here to 434 are plain Win32 errors, not HRESULTs, and need the same
// conversion: 362 is 0x16a and becomes 0x8007016a.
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
inline constexpr uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr uint32_t kErrorRegistryIoFailed = 1016;
// Distinct from the missing file of code 2: a test for 2 or 3 does not match this one.
inline constexpr uint32_t kErrorNotFound = 1168;
// 1237 is 0x4d5, so as an HRESULT it reads 0x800704d5.
inline constexpr uint32_t kErrorRetry = 1237;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

}  // namespace tavrel::winlayer::win32
