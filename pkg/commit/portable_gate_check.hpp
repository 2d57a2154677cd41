// portable_gate_check.hpp: the one name check of the portable-name gate, shared by intake and publication.
//
// Every working copy may be checked out on Windows, so a name Windows cannot
// hold must never reach the server; both the event intake and the attempt's
// additions ask this function.
#pragma once

#include <optional>
#include <string>

#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::commit {

// The name problem of the entry at rel ("/" separators) in working copy wc:
// the problem of its last segment (trailing "/" ignored; "" counts as "."
// and "/" as "/"), else a letter-case collision with another entry of the
// folder that holds it (detail: that entry's name), else none. A folder that
// cannot be listed gives no collision.
std::optional<portablepath::Problem> gateProblem(const std::string& wc, const std::string& rel);

}  // namespace tavrel::commit
