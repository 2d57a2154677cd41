// directory_states.cpp: the in-sync state of each folder of a connected
// anchor.
#include "pkg/anchors/manager.hpp"

namespace tavrel::anchors {

base::Status anchorManager::refreshDirectoryStates(const base::Context&, anchorbridge::anchorBridge&,
                                                   anchorDirectoryCursor&, const localrepo::Record&) {
  return base::Ok();
}

}  // namespace tavrel::anchors
