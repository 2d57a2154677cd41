// version.cpp: the build's version text, from the project's version.
#include "cmd/tavrel/version.hpp"

namespace tavrel::cmd {

std::string buildVersion() { return TAVREL_BUILD_VERSION; }

}  // namespace tavrel::cmd
