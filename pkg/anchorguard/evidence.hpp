// evidence.hpp: hashing exactly an expected number of bytes, and the
// never-replacing write of one small JSON evidence file.
//
// Linux readings: the write's rename is renameat2(RENAME_NOREPLACE), which
// the cloud-files filter carries out as such, followed by an fsync of the
// folder in place of the write-through flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::anchorguard {

inline constexpr std::string_view kErrInvalidByteCount = "invalid release byte count";
inline constexpr std::string_view kErrByteCountChanged = "release byte count changed";
inline constexpr std::string_view kErrRecordTooLarge = "release record exceeds size limit";

// A source of bytes: fills up to n bytes of buf and answers how many (0 at
// its end), or an error.
using AnchorReleaseSource = std::function<base::Result<size_t>(char* buf, size_t n)>;
// A destination: takes all of the bytes, or answers an error.
using AnchorReleaseSink = std::function<base::Status(std::string_view bytes)>;

namespace detail {

// A source that asks the context first on every read: once the context has
// ended it reads nothing and answers the context's error.
struct anchorReleaseReader {
  const base::Context& ctx;
  AnchorReleaseSource r;
  base::Result<size_t> Read(char* buf, size_t n) const;
};

}  // namespace detail

// Reading and writing an open descriptor (EINTR retried).
AnchorReleaseSource AnchorReleaseFdSource(int fd);
AnchorReleaseSink AnchorReleaseFdSink(int fd);

// The SHA-256 (64 lower-case hex digits) of exactly count bytes of src,
// read through one 32 KiB buffer and at most count + 1 bytes; each chunk is
// written to dst (when given) before it is hashed. Failures: "invalid
// release byte count", "release byte count changed", a read or write error,
// the context's error.
[[nodiscard]] base::Result<std::string> HashAnchorRelease(const base::Context& ctx, const AnchorReleaseSource& src,
                                                          const AnchorReleaseSink* dst, int64_t count);

// Writes value as compact JSON to dir/name, never replacing an existing
// file (then the EEXIST error, and the old file keeps its bytes). Failures:
// "release record exceeds size limit" when the limit is 0 or less or the
// encoding is longer than it (nothing written); otherwise the system
// errors, a write error and a close error joined. After a failed write or
// rename the temporary ".pending-<n>" file stays; no reader looks at it.
[[nodiscard]] base::Status WriteAnchorReleaseJSONFileLimit(const std::filesystem::path& dir, const std::string& name,
                                                           const base::json::Value& value, int64_t limit);

}  // namespace tavrel::anchorguard
