// daemon.hpp: the daemon, the long-running mode of tavrel.
#pragma once

#include <string>
#include <vector>

namespace tavrel::cmd {

// Runs the daemon with the process's arguments after the program name (the
// configuration path follows the last "--config"). Answers the exit code: 1
// for a fatal start-up failure, otherwise the code of the stop.
int runDaemon(const std::vector<std::string>& args);

}  // namespace tavrel::cmd
