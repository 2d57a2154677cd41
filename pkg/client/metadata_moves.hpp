// metadata_moves.hpp: recording, withdrawing and proving Subversion moves in working-copy metadata.
//
// When a committed file takes a new name inside a working copy, the client
// records the pair as a move (record-move) instead of a delete and an add,
// withdraws a recorded move that must be abandoned (unschedule-move), proves
// from the repository log that a commit really carried the move, and takes a
// renamed file that was never committed out of the schedule.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::client {

// What the metadata of a working copy says of the missing sources of
// renames.
struct MissingSources {
  // Scheduled additions never committed, now taken out of the schedule:
  // such a source has no history a move could carry.
  std::set<std::string> withdrawn;
  // Recorded as folders: no file's move can start from one (a file took the
  // folder's place and was renamed).
  std::set<std::string> folders;
};

// A canonical relative move path: not empty or ".", not absolute, in clean
// form, free of "\\", ":", NUL, CR and LF, no segment "..", ".svn" or
// ".tavrel" (any letter case).
bool ValidMovePath(std::string_view p);

}  // namespace tavrel::client
