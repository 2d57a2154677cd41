// process_gone_test_support.hpp: whether nothing is left of a helper's
// process and of its process group (test-only).
#pragma once

#include <sys/types.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tavrel::anchorbridge::testsupport {

// Whether the process pid and every member of its group are gone, looked at
// until limit passes. A member the group's kill ended is reaped by init a
// moment after its leader was, so its end is waited for; the limit only
// bounds a failure.
inline bool Gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    errno = 0;
    const bool leader = ::kill(pid, 0) == -1 && errno == ESRCH;
    errno = 0;
    const bool group = ::kill(-pid, 0) == -1 && errno == ESRCH;
    if (leader && group) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavrel::anchorbridge::testsupport
