// portable_gate_check.cpp: the name check of the portable-name gate.
#include "pkg/commit/portable_gate_check.hpp"

#include <filesystem>
#include <system_error>

namespace tavrel::commit {

namespace fs = std::filesystem;

std::optional<portablepath::Problem> gateProblem(const std::string& wc, const std::string& rel) {
  return GateCheck(wc).problem(rel);
}

const GateCheck::Folder& GateCheck::folder(const std::string& parent) {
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
  if (!f.listed) return std::nullopt;
  auto same = f.byKey.find(portablepath::CollisionKey(name));
  if (same == f.byKey.end()) return std::nullopt;
  for (const std::string& other : same->second) {
    if (other != name) return portablepath::Problem{portablepath::Kind::kCaseCollision, other};
  }
  return std::nullopt;
}

}  // namespace tavrel::commit
