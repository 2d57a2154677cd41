// process_liveness.hpp: whether a process is alive, and when it started.
//
// Stand-in for opening a process with the query right: a lock owner record
// names a process identifier, and its holder asks whether that process still
// runs. The start time lets a caller notice that an identifier has been
// reused by a newer process.
#pragma once

#include <cstdint>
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

// The start of the process in clock ticks after boot, exactly as the kernel
// keeps it: two processes that ever held one identifier differ here, which
// the rounded wall-clock time above cannot promise. Empty when the process
// does not exist or /proc cannot be read.
std::optional<uint64_t> ProcessStartTicks(int pid);

// Whether the process group pgid may still hold a process of the group that
// the process (pgid, start_ticks) led: true while any member of the group
// runs, whether or not its leader has ended (zombies, which nobody may ever
// reap, do not count), unless the leader's identifier now names a newer
// process (the group it led is then gone, since the kernel never hands out
// the identifier of a live group). Identifiers of zero or less give false;
// /proc that cannot be listed gives true.
bool ProcessGroupMayLive(int pgid, uint64_t start_ticks);

}  // namespace tavrel::winlayer
