// cache_linux.cpp: the cache root under the XDG cache folder.
#include "pkg/nativesvn/cache.hpp"

#include "internal/winlayer/package_identity.hpp"
#include "internal/winlayer/user_dirs.hpp"

namespace tavrel::nativesvn {

base::Result<std::string> CurrentPackageFamilyName() { return winlayer::CurrentPackageFamilyName(); }

base::Result<std::filesystem::path> NativeCacheRootFor(const std::string& family,
                                                       const std::filesystem::path& cache_home) {
  if (family.empty()) {
    if (!cache_home.is_absolute()) return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
    return cache_home;
  }
  // The cache folder stands in for LOCALAPPDATA here.
  if (!cache_home.is_absolute()) return base::Fail("LOCALAPPDATA is not set");
  return cache_home / "Packages" / family / "LocalCache";
}

base::Result<std::filesystem::path> NativeCacheRoot() {
  const std::string family = TAVREL_TRY(CurrentPackageFamilyName());
  return NativeCacheRootFor(family, winlayer::CacheHome());
}

}  // namespace tavrel::nativesvn
