// version.hpp: the build's version text.
#pragma once

#include <string>

namespace tavrel::cmd {

// The version of this build, as `tavrel version` prints it and the daemon
// reports it to its clients.
std::string buildVersion();

}  // namespace tavrel::cmd
