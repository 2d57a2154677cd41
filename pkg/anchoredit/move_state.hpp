// move_state.hpp: the pin every Explorer edit of an anchor, and every
// projection of its tree evidence, takes first: the folder chain down to
// the anchor folder and down to its state folder, with the anchor folder's
// file binding read from its own guard.
#pragma once

#include <filesystem>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::anchoredit {

// <record.LocalPath>/.tavrel/state
std::filesystem::path AnchorMoveStateDir(const localrepo::Record& record);

// The pins of one anchor: the chain down to the anchor folder, then the
// chain down to its state folder (declared in that order, so the state
// folder's chain is closed first), and the anchor folder's binding.
struct AnchorMoveState {
  anchorguard::AnchorReleaseGuards root;
  anchorguard::AnchorReleaseGuards state;
  anchorguard::AnchorReleaseFileID binding;
};

// Guards both chains with the anchor folder as the only sync root allowed
// on the way. The guard's errors unchanged (a missing state folder fails);
// nothing stays open then.
[[nodiscard]] base::Result<AnchorMoveState> GuardAnchorMoveState(winlayer::cloudfiles::Platform& platform,
                                                                 const localrepo::Record& record);

}  // namespace tavrel::anchoredit
