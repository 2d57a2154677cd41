// activate.hpp: the enrolment commands of the command line.
//
// activate-begin sends the onboarding request and keeps the accepted answer
// in the onboard passport; activate-finish reads the one-time code from
// standard input and runs the activation session; activate-resume runs it
// again with the reconnect key. They stop once the installation identity is
// active: the client profile is the daemon's to write.
#pragma once

#include <string>
#include <vector>

namespace tavrel::cmd {

// What a command printed, and its exit code.
struct ActivateIo {
  int in = 0;  // standard input (activate-finish reads the code from it)
  std::string out;
  std::string err;
};

int ActivateBegin(const std::vector<std::string>& args, ActivateIo& io);
int ActivateFinish(const std::vector<std::string>& args, ActivateIo& io);
int ActivateResume(const std::vector<std::string>& args, ActivateIo& io);

}  // namespace tavrel::cmd
