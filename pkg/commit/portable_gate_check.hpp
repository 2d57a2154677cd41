// portable_gate_check.hpp: the one name check of the portable-name gate, shared by intake and publication.
//
// Every working copy may be checked out on Windows, so a name Windows cannot
// hold must never reach the server; both the event intake and the attempt's
// additions ask this check.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::commit {

// The name problem of the entry at rel ("/" separators) in working copy wc:
// the problem of its last segment (trailing "/" ignored; "" counts as "."
// and "/" as "/"), else a letter-case collision with another entry of the
// folder that holds it (detail: that entry's name), else none. A folder that
// cannot be listed gives no collision.
std::optional<portablepath::Problem> gateProblem(const std::string& wc, const std::string& rel);

// The same check for many paths of one working copy at one moment: each
// folder is listed and keyed once, so a batch of n entries of one folder
// costs n lookups instead of n listings of n names.
class GateCheck {
 public:
  explicit GateCheck(std::string wc) : wc_(std::move(wc)) {}
  std::optional<portablepath::Problem> problem(const std::string& rel);

 private:
  struct Folder {
    bool listed = false;
    // Collision key -> the names carrying it, in listing order.
    std::unordered_map<std::string, std::vector<std::string>> byKey;
  };
  const Folder& folder(const std::string& parent);

  std::string wc_;
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace tavrel::commit
