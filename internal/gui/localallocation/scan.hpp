// scan.hpp: one breadth-first walk of a measured folder, reusing the
// readings of an earlier walk that still hold.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/gui/localallocation/localallocation.hpp"
#include "internal/gui/localallocation/probe.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::localallocation {

// What one folder held when it was read.
struct DirEntry {
  int64_t Bytes = 0;  // the folder's own allocation and its files' (not its folders')
  int64_t Stamp = 0;  // its last-write time, nanoseconds since 1970
  // When it was read; none for a reading that was incomplete (the cache's
  // zero date-time), which is never reused.
  std::optional<base::WallTime> At;
  std::vector<std::string> Children;  // relative paths of its folders
  bool operator==(const DirEntry&) const = default;
};

// The last measurement of one root.
struct Record {
  std::map<std::string, DirEntry> Directories;  // relative path -> entry
  Value Result;
  std::map<std::string, std::string> Hints;  // the root's hints when it was measured
  bool operator==(const Record&) const = default;
};

// A reading older than this is taken again even when its folder's
// last-write time says nothing changed.
inline constexpr std::chrono::minutes kReuseAge{30};
// A value that rests on a reading this old is "stale".
inline constexpr std::chrono::minutes kStaleAge{5};

struct Scanner {
  const Prober* Probe = nullptr;
  // Called before every step; an error ends the walk with nothing kept.
  std::function<base::Status()> Wait;
  size_t MaxDirectories = 100000;

  // Walks root (its Path cleaned, its Hints safe) at the time now. On an
  // error of Wait the walk is dropped: the error is returned and prev stays
  // the root's record.
  base::Result<Record> Scan(const Root& root, base::WallTime now, const Record& prev) const;
};

}  // namespace tavrel::localallocation
