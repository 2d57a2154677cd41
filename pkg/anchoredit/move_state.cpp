// move_state.cpp: the pin of an anchor folder and its state folder.
#include "pkg/anchoredit/move_state.hpp"

namespace tavrel::anchoredit {

std::filesystem::path AnchorMoveStateDir(const localrepo::Record& record) {
  return std::filesystem::path(record.LocalPath) / ".tavrel" / "state";
}

base::Result<AnchorMoveState> GuardAnchorMoveState(winlayer::cloudfiles::Platform& platform,
                                                   const localrepo::Record& record) {
  AnchorMoveState pins;
  pins.root = TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, record.LocalPath, record.LocalPath));
  // The last guard of the chain is the anchor folder itself, so the binding comes from the folder
  // being held, not from a second lookup.
  pins.binding = pins.root.back().info.ID();
  // On failure pins is destroyed on return, which releases the root chain.
  pins.state = TAVREL_TRY(
      anchorguard::GuardAnchorReleaseDirectories(platform, AnchorMoveStateDir(record).string(), record.LocalPath));
  return pins;
}

}  // namespace tavrel::anchoredit
