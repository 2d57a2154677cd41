// payload.hpp: the binary standard-input payloads of tavrel-svn.
//
// Commit target payload (commit --targets-stdin, recover-commit): relative
// data paths, each ended by one NUL. Path-pair manifest (fetch-tree
// --manifest-stdin): alternating repository path and local relative data
// path, each ended by one NUL. Both: 1 to 16,777,216 bytes, the last one
// NUL, at most 65,536 entries, read into one buffer of 16 MiB plus one byte.
#pragma once

#include <cstddef>
#include <vector>

#include <apr_pools.h>
#include <svn_error.h>

namespace tavrel::svnhelper {

inline constexpr size_t kMaxPayloadBytes = 16777216;
inline constexpr size_t kMaxPayloadEntries = 65536;

enum class PayloadKind { kTargets, kManifest };

struct PathPair {
  const char* repos_path;  // repository side: the repository path rule
  const char* local_path;  // local side: a relative data path
};

// Reads fd until end of input or 16 MiB plus one byte into one buffer of
// pool. A read error gives "cannot read targets" / "cannot read manifest";
// nothing, too much or no final NUL gives "empty, oversized or truncated
// targets" / "... manifest".
[[nodiscard]] svn_error_t* ReadPayload(int fd, PayloadKind kind, apr_pool_t* pool, char** data, size_t* size);

// Splits a payload whose last byte is NUL into its targets (pointing into
// data), in payload order. Per entry: "too many targets" after 65,536,
// "invalid UTF-8 relative target" (strict UTF-8 or relative data path rule),
// "duplicate target" (equal bytes; letter case counts).
[[nodiscard]] svn_error_t* ParseCommitTargetPayload(const char* data, size_t size, std::vector<const char*>* out);

// Splits a manifest whose last byte is NUL into its pairs. Per entry: "too
// many manifest entries", "manifest entry is not valid UTF-8", "unsafe
// repository path in manifest", "unsafe local path in manifest", "local path
// named twice in manifest"; then an odd count gives "manifest must hold path
// pairs".
[[nodiscard]] svn_error_t* ParseManifestPayload(const char* data, size_t size, std::vector<PathPair>* out);

}  // namespace tavrel::svnhelper
