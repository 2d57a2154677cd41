// svn_info.cpp: the repository UUID line of an info text.
#include "pkg/statelane/svn_info.hpp"

#include "pkg/base/unicode.hpp"

namespace tavrel::statelane {

bool InfoHasUUID(std::string_view info, std::string_view uuid) {
  if (uuid.empty()) return false;
  constexpr std::string_view kPrefix = "Repository UUID:";
  for (std::string_view line : base::SplitAt(info, "\n")) {
    line = base::TrimSpace(line);  // also drops the CR of a CR LF line end
    if (!line.starts_with(kPrefix)) continue;
    if (base::TrimSpace(line.substr(kPrefix.size())) == uuid) return true;
  }
  return false;
}

}  // namespace tavrel::statelane
