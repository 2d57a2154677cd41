// detail.hpp: the byte forms of the provisioning records, for the store and
// its tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/control/v1/records.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::provisioning::detail {

// The file form of a record: indented by two spaces, one final line feed,
// members in record order with the empty optional ones left out.
std::string EncodeOperation(const Operation& op);

// Reads a record leniently: no size cap, unknown members ignored, absent
// members empty. A member of the wrong kind is refused.
[[nodiscard]] base::Result<Operation> DecodeOperation(std::string_view bytes);

// SHA-256 (64 lower-case hex digits) of the compact JSON text of a result:
// envelope members in order, "result" re-emitted compactly (its numbers as
// written), "error" with its details by name, <, > and & written as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped.
[[nodiscard]] base::Result<std::string> ResultDigest(const control::v1::Result& result);

// The compact JSON text the digest covers.
[[nodiscard]] base::Result<std::string> CompactResultText(const control::v1::Result& result);

// The modification time an archive part records: RFC 3339 in the process's
// local zone with its offset ("Z" at offset zero), up to nine fraction
// digits with trailing zeros dropped.
std::string ArchiveModifiedText(const struct timespec& mtime);

// Called after each piece the archive copy reads, with the bytes copied so
// far, so that a test can act in the middle of a copy (cancel it, change the
// source). Empty unless a test sets it; not for concurrent use.
void SetArchiveCopyHook(std::function<void(int64_t copied)> hook);

}  // namespace tavrel::provisioning::detail
