// local_states.hpp: the walk of a connected anchor's local files in slices
// of at most 64, resumed after the last file examined, and the turn that
// runs up to 8 slices of one observation step. The manager's members that
// project the slices' in-sync states are in manager.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchors/observation.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::anchors {

// At most this many files per slice: the helper's limit for file-states
// and the working copy's for one local status batch.
inline constexpr size_t kLocalStateBatch = 64;

inline constexpr std::string_view kErrLocalBatchUnavailable = "local metadata batch unavailable";
inline constexpr std::string_view kErrLocalBatchMismatch = "local metadata batch length mismatch";

// The helper's state of each file of a slice that may get a state, by
// repository path.
using anchorLocalCandidates = std::map<std::string, anchorbridge::cfapiAnswer>;

// The helper's states of repository paths, one per path in their order.
using anchorLocalStateQuery = std::function<base::Result<std::vector<anchorbridge::cfapiAnswer>>(
    const base::Context&, const std::vector<std::string>& paths)>;

// One slice: its candidates and their paths in walk order, how the walk saw
// each file it took, and the digest of what it walked.
struct anchorLocalBatch {
  anchorLocalCandidates candidates;
  std::vector<std::string> eligible;
  std::map<std::string, anchorFileSeen> seen;
  anchorWalkDigest digest;
};

// Walks the anchor folder root after cursor (empty: from the start) in walk
// order (each folder's names in byte order, a folder's contents right
// after it), skipping ".svn" and ".tavrel" folders in any letter case and
// links, and takes up to 64 files that are wholly local and have a clean
// anchor path; cursor becomes the last file examined, or empty once the
// walk reached the end of the folder. The taken files' states come from
// query; a state that is ok, not partial and has a change number makes its
// file a candidate. Failures: the walk's errors (the context's among them),
// the query's, and "local metadata batch length mismatch"; cursor is then
// as it was. memory, when given, keeps from one pass to the next the files
// found without their content and the files settled under a key that
// still matches key, so that those at rest are not asked again.
[[nodiscard]] base::Result<anchorLocalBatch> anchorLocalStateBatch(const base::Context& ctx, const std::string& root,
                                                                   std::string& cursor,
                                                                   const anchorLocalStateQuery& query,
                                                                   anchorLocalMemory* memory = nullptr,
                                                                   const anchorQuietKey& key = {});

// One turn of the local states: up to 8 batches, each with a context of 2
// seconds under ctx, for about 500 ms. True while the pass is under way;
// false once it reached the end of the folder, a batch failed (the cursor
// is then put back) or ctx ended.
bool anchorLocalStateTurn(const base::Context& ctx, std::string& cursor,
                          const std::function<base::Status(const base::Context&)>& batch);

}  // namespace tavrel::anchors
