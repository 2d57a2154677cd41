// place.cpp: local names for the names of one folder.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "pkg/historyexport/plan.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::historyexport::detail {
namespace {

std::string FoldKey(std::string_view name, bool fold) {
  return fold ? portablepath::CollisionKey(name) : std::string(name);
}

// The Subversion administrative folder, the product's working-copy metadata
// and the helper's probe: a working copy must never receive them.
bool IsWorkingCopyName(std::string_view name) {
  const std::string key = portablepath::CollisionKey(name);
  return key == ".SVN" || key == ".TAVREL" || key == ".TAVREL-NATIVE-PROBE";
}

struct StemExt {
  std::string_view stem, ext;
};

// A file's extension begins at its last dot, unless that dot is the first
// character; folders have none.
StemExt Split(std::string_view name, bool dir) {
  const size_t dot = name.rfind('.');
  if (dir || dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The first of base + ext, base + "_2" + ext, base + "_3" + ext, ... whose key
// is free; it is taken.
std::string Claim(std::string_view base, std::string_view ext, std::unordered_set<std::string>& taken, bool fold) {
  std::string candidate = std::string(base) + std::string(ext);
  for (int n = 2; taken.contains(FoldKey(candidate, fold)); ++n) {
    candidate = std::string(base) + "_" + std::to_string(n) + std::string(ext);
  }
  taken.insert(FoldKey(candidate, fold));
  return candidate;
}

}  // namespace

std::unordered_map<std::string, placement> place(std::span<const std::string> names,
                                                 const std::unordered_map<std::string, std::string>& kinds,
                                                 std::span<const std::string> reserved, bool fold) {
  auto is_dir = [&](const std::string& name) {
    auto it = kinds.find(name);
    return it != kinds.end() && it->second == kKindDir;
  };
  std::unordered_map<std::string, placement> out;
  std::unordered_set<std::string> taken;
  for (const std::string& r : reserved) taken.insert(FoldKey(r, fold));
  std::map<std::string, std::vector<std::string>> groups;  // ascending byte order of keys
  for (const std::string& name : names) {
    if (std::optional<portablepath::Problem> problem = portablepath::SegmentProblem(name)) {
      out[name].reason = std::string(portablepath::Token(problem->Kind));
    } else if (IsWorkingCopyName(name)) {
      out[name].reason = std::string(kReasonWorkingCopyName);
    } else {
      groups[FoldKey(name, fold)].push_back(name);
    }
  }
  // Keepers first, so that no renamed member can take a keeper's name.
  for (auto& [key, members] : groups) {
    std::sort(members.begin(), members.end(), std::greater<>());
    const std::string& keeper = members.front();
    const StemExt parts = Split(keeper, is_dir(keeper));
    out[keeper].local = Claim(parts.stem, parts.ext, taken, fold);
  }
  for (const auto& [key, members] : groups) {
    const std::string& keeper = members.front();
    const std::string keeper_stem(Split(out[keeper].local, is_dir(keeper)).stem);
    for (size_t i = 1; i < members.size(); ++i) {
      const StemExt own = Split(members[i], is_dir(members[i]));
      const std::string base = keeper_stem + "(" + std::string(own.stem) + ")";
      out[members[i]].local = Claim(base, own.ext, taken, fold);
    }
  }
  return out;
}

}  // namespace tavrel::historyexport::detail
