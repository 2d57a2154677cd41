// intent_paths.hpp: the path check and file digest of intent plans, shared with conflict reconciliation.
//
// Both refuse anything that could lead outside the working copy through a
// link, so what they hand back is safe to read or copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/commit/service.hpp"

namespace tavrel::commit {

// The absolute path of entry inside root. Refusals: "unsafe intent path"
// (rel fails SafeIntentPath), "intent path no longer belongs to working
// copy" (Abs, cleaned, is not root joined with rel), "indirect intent path
// is not supported" (a link at any level, the root included, or a
// non-folder on the way); a lookup failure as it is (the last component of
// a "deleted" entry may be absent).
[[nodiscard]] base::Result<std::string> intentSafePath(const std::string& root, const detail::cacheEntry& entry);

// Size and lower-case hex SHA-256 of a regular file, read in 128 KiB chunks
// (ctx checked before each). Refusals: "intent is not a regular file", "file
// changed while inspecting intent", the open or read error, ctx's error.
[[nodiscard]] base::Result<std::pair<int64_t, std::string>> intentFileHash(const base::Context& ctx,
                                                                           const std::string& abs);

}  // namespace tavrel::commit
