// remote_refresh.cpp: commits made elsewhere carried into the placeholders
// of a connected anchor.
#include "pkg/anchors/manager.hpp"

namespace tavrel::anchors {

void anchorManager::refreshRemoteTree(const base::Context&, anchorbridge::anchorBridge&, anchorTreeRefresh&,
                                      const localrepo::Record&) {}

}  // namespace tavrel::anchors
