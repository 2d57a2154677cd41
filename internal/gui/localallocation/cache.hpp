// cache.hpp: the meter's records across starts, in one JSON file written
// atomically and owner-only, read by nothing else.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "internal/gui/localallocation/scan.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::localallocation {

inline constexpr size_t kMaxCacheBytes = 32u << 20;
inline constexpr size_t kMaxRecords = 1024;

// Root key -> record. A file that is missing, not a regular file, over 32
// MiB, not exactly one JSON value, with a member named twice or of another
// version gives none. Records are taken in the file's order until 1024 are
// taken or one holds more than maxDirectories folders; a record with a
// negative size, an unsafe path or a member of the wrong kind is dropped.
std::map<std::string, Record> LoadCache(const std::filesystem::path& path, size_t maxDirectories = 100000);

// Replaces the file with the records (nothing over 32 MiB is written); the
// folder is made owner-only when it is created.
[[nodiscard]] base::Status SaveCache(const std::filesystem::path& path, const std::map<std::string, Record>& records);

}  // namespace tavrel::localallocation
