// fs_util.hpp: small file-system steps shared by the package's sources.
#pragma once

#include <dirent.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::nativeruntime::detail {

// Names in a folder, sorted by bytes, without "." and "..".
[[nodiscard]] base::Result<std::vector<std::string>> ListSorted(const std::filesystem::path& dir);

// Reads the names of an open folder stream into *names as ListSorted does
// and closes d. Answers 0, or the errno of a failed read (names then holds
// what was read before it).
[[nodiscard]] int ReadSortedNames(DIR* d, std::vector<std::string>* names);

// lstat with the errno kept in the error.
[[nodiscard]] base::Status Lstat(const std::filesystem::path& p, struct stat& st);

// Creates a new file exclusively (never through a link), writes it, flushes
// it to disk and closes it; the write, flush and close errors are joined.
[[nodiscard]] base::Status WriteNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace tavrel::nativeruntime::detail
