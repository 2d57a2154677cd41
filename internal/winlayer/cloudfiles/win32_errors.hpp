// win32_errors.hpp: the one table between Linux errno values and the Win32
// errors the cloud-files calls answer with, and the HRESULT folding.
#pragma once

#include <cstdint>

#include "internal/winlayer/win32_codes.hpp"

namespace tavrel::winlayer::cloudfiles {

// The codes keep their platform names here.
using namespace ::tavrel::winlayer::win32;

using HRESULT = uint32_t;

inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_FAIL = 0x80004005;
inline constexpr HRESULT kE_INVALIDARG = 0x80070057;
inline constexpr HRESULT kE_ACCESSDENIED = 0x80070005;
inline constexpr HRESULT kE_OUTOFMEMORY = 0x8007000e;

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
