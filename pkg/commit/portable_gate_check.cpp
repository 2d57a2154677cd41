// portable_gate_check.cpp: the name check of the portable-name gate.
#include "pkg/commit/portable_gate_check.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "pkg/base/ascii.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetadataFolder = ".tavrel";

}  // namespace

bool isReservedName(const std::string& name) {
  return base::EqualFold(name, ".svn") || base::EqualFold(name, kMetadataFolder);
}

// Walks the segments from left to right. For "deep/.tavrel/notes.txt" the second pass takes
// offsets 5 to 12 and reports ".tavrel".
std::optional<portablepath::Problem> reservedProblem(const std::string& rel) {
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = rel.find('/', start);
    const std::string_view seg =
        std::string_view(rel).substr(start, end == std::string::npos ? std::string_view::npos : end - start);
    // Below the root's own folder lie the daemon's files; the scanner hands
    // over only its tickets from there.
    if (first && seg == kMetadataFolder) return std::nullopt;
    // The exemption above is an exact match on the first segment only, so a root ".TAVREL" falls
    // through to here and is refused.
    if (base::EqualFold(seg, kMetadataFolder)) return portablepath::Problem{kReservedNameKind, std::string(seg)};
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// A fresh GateCheck lists the folder anew, so a rename decides on the disk as it is now, not on a
// batch's earlier listing.
std::optional<portablepath::Problem> gateProblem(const std::string& wc, const std::string& rel) {
  return GateCheck(wc).problem(rel);
}

const GateCheck::Folder& GateCheck::folder(const std::string& parent) {
  // A folder that could not be opened stays cached as unlisted too, so one GateCheck does not try
  // it again.
  auto [it, inserted] = folders_.try_emplace(parent);
  if (!inserted) return it->second;
  Folder& f = it->second;
  const fs::path dir = parent.empty() ? fs::path(wc_) : fs::path(wc_) / parent;
  std::error_code ec;
  fs::directory_iterator d(dir, ec);
  if (ec) return f;
  for (; d != fs::directory_iterator(); d.increment(ec)) {
    if (ec) {
      f.byKey.clear();
      return f;
    }
    std::string name = d->path().filename().string();
    f.byKey[portablepath::CollisionKey(name)].push_back(std::move(name));
  }
  f.listed = true;
  return f;
}

std::optional<portablepath::Problem> GateCheck::problem(const std::string& rel_in) {
  std::string rel = rel_in;
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  if (rel.empty()) rel = ".";
  // Looks at the whole path, since the checks below see only the last name and its siblings.
  if (auto p = reservedProblem(rel)) return p;
  std::string name = rel;
  std::string parent;
  if (rel != "/") {
    if (size_t slash = rel.rfind('/'); slash != std::string::npos) {
      name = rel.substr(slash + 1);
      parent = rel.substr(0, slash);
    }
  }
  if (auto p = portablepath::SegmentProblem(name)) return p;
  const Folder& f = folder(parent);
  // Only the collision check is lost here; a name bad in itself was already refused above.
  if (!f.listed) return std::nullopt;
  auto same = f.byKey.find(portablepath::CollisionKey(name));
  if (same == f.byKey.end()) return std::nullopt;
  for (const std::string& other : same->second) {
    // The listing usually holds the entry itself, which must not collide with itself: "Report.txt"
    // is refused only because "REPORT.TXT" shares its key.
    if (other != name) return portablepath::Problem{portablepath::Kind::kCaseCollision, other};
  }
  return std::nullopt;
}

}  // namespace tavrel::commit
