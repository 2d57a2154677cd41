// portable_gate_check.cpp: the name check of the portable-name gate.
#include "pkg/commit/portable_gate_check.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace tavrel::commit {

namespace fs = std::filesystem;

std::optional<portablepath::Problem> gateProblem(const std::string& wc, const std::string& rel_in) {
  std::string rel = rel_in;
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  if (rel.empty()) rel = ".";
  std::string name = rel;
  std::string parent;
  if (rel != "/") {
    if (size_t slash = rel.rfind('/'); slash != std::string::npos) {
      name = rel.substr(slash + 1);
      parent = rel.substr(0, slash);
    }
  }
  if (auto p = portablepath::SegmentProblem(name)) return p;
  const fs::path dir = parent.empty() ? fs::path(wc) : fs::path(wc) / parent;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> siblings;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    siblings.push_back(it->path().filename().string());
  }
  std::string other = portablepath::Collides(name, siblings);
  if (other.empty()) return std::nullopt;
  return portablepath::Problem{portablepath::Kind::kCaseCollision, other};
}

}  // namespace tavrel::commit
