// observation.hpp: what keeps a connected anchor in step while its helper
// runs: the walk of local files and their in-sync states, the server's
// tree carried into the placeholders, the folders' in-sync states, and the
// damage inspection. The state each loop keeps lives here; the steps are
// members of anchorManager (manager.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::anchors {

// The directory handled last by the folder state refresh ("." for the
// root); empty: the next call begins with the deepest folder.
struct anchorDirectoryCursor {
  std::string after;
  // The tree file as last decoded.
  anchortree::AnchorRemoteTreeCache tree;
};

// The remote tree refresh of one observation loop, in memory only: the
// anchor tree file is rewritten only once a whole plan is applied, so a
// dropped plan or a restart plans again from the file and the server.
struct anchorTreeRefresh {
  // The projection mark of the reprojection record the plan consumed.
  std::string reprojection;
  // The earliest time of the next planning; the first turn plans at once.
  std::optional<base::Clock::TimePoint> next;
  // The tree file as it was when the plan was made, and the tree being
  // applied (none: no plan in progress).
  std::optional<anchortree::AnchorRemoteTree> baseline;
  std::optional<anchortree::AnchorRemoteTree> target;
  // Removals first, then upserts; cursor is the first change not applied.
  std::vector<anchortree::AnchorTreeChange> changes;
  size_t cursor = 0;
  // Changes before the cursor that a program's open held for the moment,
  // sent again before the plan can end.
  std::vector<size_t> aside;
};

// The in-sync state of a file as its Subversion status shows it: nullopt
// when no state is to be set (added, deleted, missing, unversioned, …).
std::optional<bool> anchorSVNLocalState(std::string_view item, std::string_view props, bool conflicted);

// The helper's answer for an entry whose file is being fetched.
bool anchorProviderFetchBusy(const base::Error& err);

}  // namespace tavrel::anchors
