// cache.hpp: the per-user cache folder of unpacked helper runtimes.
#pragma once

#include <filesystem>
#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::nativesvn {

// The package family name of a packaged installation, an empty text without
// package identity (always on Linux), or an error.
[[nodiscard]] base::Result<std::string> CurrentPackageFamilyName();

// The cache root of unpacked runtimes: the user's cache folder, or, in a
// packaged installation, the package's LocalCache folder under it. Failures:
// the package lookup's error, "neither $XDG_CACHE_HOME nor $HOME are defined",
// "LOCALAPPDATA is not set".
[[nodiscard]] base::Result<std::filesystem::path> NativeCacheRoot();

// NativeCacheRoot for a given package family name and cache home (the
// user's cache folder; not absolute when it is not defined).
[[nodiscard]] base::Result<std::filesystem::path> NativeCacheRootFor(const std::string& family,
                                                                     const std::filesystem::path& cache_home);

}  // namespace tavrel::nativesvn
