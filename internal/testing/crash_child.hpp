// crash_child.hpp: run this test program again as a child and kill it at a point it reports.
//
// Crash tests prove that work survives a SIGKILL at each durable step: the
// child runs one disabled test that does the work and creates a marker file
// when it reaches the named point; the parent then kills it and checks
// what is on disk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::testing {

struct KilledChild {
  bool reached = false;  // the marker existed when the child was killed
  bool exited = false;   // the child had exited on its own before the kill
  std::string log;       // the child's standard output and error
};

// Runs /proc/self/exe with only the (disabled) test `filter`, the parent's
// environment plus extra_env ("K=V"), output to log; waits until reached
// exists, the child ends or 120 s pass; then kills it with SIGKILL and reaps
// it.
[[nodiscard]] base::Result<KilledChild> RunSelfUntilReached(const std::string& filter,
                                                            const std::vector<std::string>& extra_env,
                                                            const std::filesystem::path& reached,
                                                            const std::filesystem::path& log);

}  // namespace tavrel::testing
