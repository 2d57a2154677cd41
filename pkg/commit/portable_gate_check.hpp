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

// The kind of a name only the system may give: a ".tavrel" in any letter
// case anywhere but the working copy's own metadata folder at its root. No
// helper verb, journal or commit of this system can name such a path, so it
// is held back like a name Windows cannot hold; the contract shows the kind
// as "unknown" with the name as its detail.
inline constexpr portablepath::Kind kReservedNameKind = static_cast<portablepath::Kind>(0);

// The problem of a reserved segment in rel ("/" separators): the first
// ".tavrel" in any letter case, the root's own ".tavrel" aside; else none.
std::optional<portablepath::Problem> reservedProblem(const std::string& rel);

// Whether name (one segment) is a name of the working copy's administrative
// folders, ".svn" or ".tavrel" in any letter case: never a new name of a
// user's entry.
bool isReservedName(const std::string& name);

// The name problem of the entry at rel ("/" separators) in working copy wc:
// a reserved segment anywhere in it (reservedProblem), else the problem of
// its last segment (trailing "/" ignored; "" counts as "."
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
