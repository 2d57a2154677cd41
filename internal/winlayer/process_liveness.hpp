// process_liveness.hpp: whether a process is alive, and when it started.
//
// Stand-in for opening a process with the query right: a lock owner record
// names a process identifier, and its holder asks whether that process still
// runs. The start time lets a caller notice that an identifier has been
// reused by a newer process.
#pragma once

#include <optional>

#include "pkg/base/clock.hpp"

namespace tavrel::winlayer {

// True when a process with this identifier exists, including one owned by
// another user (kill(pid, 0) answering 0 or EPERM). Identifiers of zero or
// less never name a single process and give false. A zombie that its parent
// has not reaped yet still counts as alive.
bool ProcessAlive(int pid);

// The wall-clock time at which the process started, from /proc/<pid>/stat
// (clock ticks since boot) and the boot time in /proc/stat. The boot time is
// kept in whole seconds and the start in clock ticks, so the answer can be off
// by up to about one second. Empty when the process does not exist or /proc
// cannot be read.
std::optional<base::Clock::WallTime> ProcessStartTime(int pid);

}  // namespace tavrel::winlayer
