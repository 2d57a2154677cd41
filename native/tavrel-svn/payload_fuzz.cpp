// payload_fuzz.cpp: the standard-input payloads of tavrel-svn as the daemon
// wrote them (the first byte chooses a commit target payload or a path-pair
// manifest), read and split as the helper does. Every accepted local path,
// joined to a working-copy root, must stay inside it, and no local path may
// come twice; every repository path must stay inside the repository.
#include <apr_general.h>
#include <apr_pools.h>
#include <svn_dirent_uri.h>
#include <svn_error.h>
#include <svn_path.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "internal/testing/fuzz_input.hpp"
#include "native/tavrel-svn/payload.hpp"

namespace {

namespace svnhelper = tavrel::svnhelper;

constexpr const char* kRoot = "/home/u/Projekty";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Inside the root and below it, the segments as given.
void CheckLocal(const char* path, apr_pool_t* pool) {
  Check(std::strlen(path) > 0);
  const char* joined = svn_dirent_join(kRoot, path, pool);
  Check(svn_dirent_is_child(kRoot, joined, pool) != nullptr);
  Check(std::string_view(svn_dirent_canonicalize(joined, pool)) == joined);
}

void CheckRepository(const char* path, apr_pool_t* pool) {
  const char* joined = svn_relpath_canonicalize(path, pool);
  Check(!svn_path_is_backpath_present(joined) && *joined != '\0');
}

struct Apr {
  Apr() {
    if (apr_initialize() != APR_SUCCESS) std::abort();
  }
  ~Apr() { apr_terminate(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Apr apr;
  static tavrel::testing::MemoryFile input;
  if (size == 0) return 0;
  const bool manifest = data[0] & 1;
  input.Hold(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) std::abort();
  char* bytes = nullptr;
  size_t length = 0;
  svn_error_t* err = svnhelper::ReadPayload(
      input.fd(), manifest ? svnhelper::PayloadKind::kManifest : svnhelper::PayloadKind::kTargets, pool, &bytes,
      &length);
  if (err == SVN_NO_ERROR) {
    Check(length == size - 1 && bytes[length - 1] == '\0');
    std::set<std::string_view> locals;
    if (manifest) {
      std::vector<svnhelper::PathPair> pairs;
      err = svnhelper::ParseManifestPayload(bytes, length, &pairs);
      if (err == SVN_NO_ERROR) {
        for (const auto& pair : pairs) {
          CheckRepository(pair.repos_path, pool);
          CheckLocal(pair.local_path, pool);
          Check(locals.insert(pair.local_path).second);
        }
      }
    } else {
      std::vector<const char*> targets;
      err = svnhelper::ParseCommitTargetPayload(bytes, length, &targets);
      if (err == SVN_NO_ERROR) {
        Check(!targets.empty());
        for (const char* target : targets) {
          CheckLocal(target, pool);
          Check(locals.insert(target).second);
        }
      }
    }
  }
  svn_error_clear(err);
  apr_pool_destroy(pool);
  return 0;
}
