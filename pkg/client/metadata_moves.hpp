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

// Optional capability: moves recorded in working-copy metadata.
class MetadataMover {
 public:
  virtual ~MetadataMover() = default;
  // True when the client has a helper path.
  virtual bool MetadataMovesEnabled() const = 0;
  // Records old_path -> new_path (working-copy-relative, "/" separators) as a
  // move in the metadata of wc (absolute) and returns the helper's state,
  // "scheduled" or "already_scheduled". Never falls back to a delete and an
  // add. Failures: "native SVN move: explicit absolute executable/WC and
  // distinct relative data paths required"; "native SVN move waiting for
  // process slot: %w"; "native SVN move %q -> %q (no delete/add fallback):
  // %w" around a helper failure (exit, kill, time-out, more than 64 KiB on a
  // stream); "native SVN move returned invalid receipt (no delete/add
  // fallback): %w".
  [[nodiscard]] virtual base::Result<std::string> RecordMove(const base::Context& ctx, const std::string& wc,
                                                             const std::string& old_path,
                                                             const std::string& new_path) = 0;
  // True when the current base of new_path was committed as exactly one copy
  // of old_path together with the deletion of old_path; false when the
  // evidence does not show that. Fails with "invalid move receipt paths",
  // "invalid move receipt repository URL", or an error reading the evidence.
  [[nodiscard]] virtual base::Result<bool> VerifyCommittedMove(const base::Context& ctx, const std::string& wc,
                                                               const std::string& old_path,
                                                               const std::string& new_path) = 0;
};

// Optional capability: withdrawing a recorded move.
class MoveUnscheduler {
 public:
  virtual ~MoveUnscheduler() = default;
  // Withdraws the recorded move old_path -> new_path; returns "unscheduled"
  // or "already_unscheduled". Failures as RecordMove with "native SVN
  // unschedule" texts: "... explicit absolute executable/WC and distinct
  // relative data paths required", "... waiting for process slot: %w",
  // "native SVN unschedule %q -> %q: %w", "native SVN unschedule returned
  // invalid receipt: %w".
  [[nodiscard]] virtual base::Result<std::string> UnscheduleMove(const base::Context& ctx, const std::string& wc,
                                                                 const std::string& old_path,
                                                                 const std::string& new_path) = 0;
};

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

// Optional capability: the missing sources of renames, as the working copy
// records them.
class MissingSourceInspector {
 public:
  virtual ~MissingSourceInspector() = default;
  // Of rels (working-copy-relative, "/" separators), paths Subversion sees
  // missing, takes those that are scheduled additions never committed out
  // of the schedule and answers them as withdrawn, and answers those
  // recorded as folders. A missing committed file stays as it is. Helper
  // only; any failure of the inspection or of the withdrawal is passed on.
  [[nodiscard]] virtual base::Result<MissingSources> InspectMissingSources(const base::Context& ctx,
                                                                           const std::string& wc,
                                                                           const std::vector<std::string>& rels) = 0;
};

// A canonical relative move path: not empty or ".", not absolute, in clean
// form, free of "\\", ":", NUL, CR and LF, no segment "..", ".svn" or
// ".tavrel" (any letter case).
bool ValidMovePath(std::string_view p);

}  // namespace tavrel::client
