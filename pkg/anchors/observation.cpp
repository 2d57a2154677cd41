// observation.cpp: the small rules the steps that keep a connected anchor
// in step share.
#include "pkg/anchors/observation.hpp"

#include "pkg/base/ascii.hpp"

namespace tavrel::anchors {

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

}  // namespace tavrel::anchors
