// observation.cpp: the observation loop of one connected anchor and the
// small rules its steps share.
#include "pkg/anchors/observation.hpp"

#include "pkg/anchors/manager.hpp"
#include "pkg/base/ascii.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;

constexpr auto kPassRest = 3s;

}  // namespace

std::optional<bool> anchorSVNLocalState(std::string_view item, std::string_view props, bool conflicted) {
  if (item == "normal") {
    if (conflicted) return false;
    const std::string_view p = base::TrimSpace(props);
    return p == "none" || p == "normal";
  }
  if (item == "modified" || item == "replaced" || item == "conflicted") return false;
  return std::nullopt;
}

bool anchorProviderFetchBusy(const base::Error& err) {
  const std::string text = err.Message();
  return text.size() >= 10 && std::string_view(text).ends_with("0x800700aa");
}

void anchorManager::observeLocalStates(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                                       const localrepo::Record& record) {
  anchorTreeRefresh refresh;
  anchorDirectoryCursor directories;
  while (!ctx.IsDone()) {
    refreshRemoteTree(ctx, bridge, refresh, record);
    (void)refreshDirectoryStates(ctx, bridge, directories, record);
    if (!ctx.Sleep(kPassRest)) return;
  }
}

}  // namespace tavrel::anchors
