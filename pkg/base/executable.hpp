// executable.hpp: the path of this process's executable as it was at start.
//
// A self-update renames the running program aside before it puts the new
// one in its place, and Linux lets the old file run on under its new name:
// from then on /proc/self/exe names the superseded copy. A restart, the
// folder of the installation and the helpers beside the program therefore
// go by the path captured once, at start-up.
#pragma once

#include <filesystem>

#include "pkg/base/error.hpp"

namespace tavrel::base {

// Reads /proc/self/exe once, the first time it is called (a program calls
// it first thing in main), without the " (deleted)" mark the kernel adds to
// a removed file; later calls answer the same. Failures: "readlink
// /proc/self/exe: ..." and "executable path %q is not absolute".
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

}  // namespace tavrel::base
