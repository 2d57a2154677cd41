// thread_stacks.hpp: what every thread of a hung child process is doing.
//
// A test that gives up on a child that does not end (a daemon that does not
// stop, a helper that does not answer) kills it, and with it the only
// evidence of where it hung; the stacks are taken first and go into the
// failure message.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrel::testing {

// The backtrace of every thread of pid, as gdb prints it in batch mode
// (at most 60 s, at most 256 KiB), else the threads' names and kernel wait
// channels from /proc with the reason gdb gave none. Never fails.
[[nodiscard]] std::string ThreadStacks(pid_t pid);

}  // namespace tavrel::testing
