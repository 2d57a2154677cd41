// writers.hpp: the two file writers every enrolment file goes through.
//
// Enrolment files are keys and records that a crash, a second task or a
// second process must never see half-written: the complete content goes to
// a temporary ".identity-*.tmp" file in the target's folder, which is given
// its mode, flushed and closed (and made owner-only when the mode grants
// nothing to group or others) before it is hard-linked (exclusive writer) or
// renamed (atomic writer) to the final name. The temporary name is removed on
// every way out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::deploy {

// Creates path with exactly bytes, or leaves it alone: true when this call
// created it, false (no error) when the target already existed.
[[nodiscard]] base::Result<bool> WriteBytesExclusive(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode);
// Replaces path as a whole with bytes.
[[nodiscard]] base::Status WriteBytesAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// Renames temp over target: at most 20 attempts, 5 ms apart; the last
// failure is returned.
[[nodiscard]] base::Status ReplaceAtomic(const std::filesystem::path& temp, const std::filesystem::path& target);

// JSON indented by two spaces with one final line feed, through the writers
// above.
std::string EncodeIndentedJSON(const base::json::Value& value);
[[nodiscard]] base::Result<bool> WriteJSONExclusive(const std::filesystem::path& path, const base::json::Value& value,
                                                    mode_t mode);
[[nodiscard]] base::Status WriteJSONAtomic(const std::filesystem::path& path, const base::json::Value& value,
                                           mode_t mode);

// Makes path owner-only when mode grants nothing to group or others.
[[nodiscard]] base::Status HardenIfPrivate(const std::filesystem::path& path, mode_t mode);

}  // namespace tavrel::deploy
