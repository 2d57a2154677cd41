// elevator.hpp: running a program with the rights a change of the system
// needs. The Windows build asks the user through the elevation prompt. On
// Linux the cloud-files service decides who may repair a virtual folder (its
// admin_uids) and listens in the user's own runtime folder, which a root
// run with a cleaned environment cannot reach: the program runs as the
// user, its arguments as a list, never through a shell or pkexec.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

class Elevator {
 public:
  virtual ~Elevator() = default;
  // The program's exit code once it ended; fails when it could not start,
  // was ended by a signal, or ctx ended first (the program is then stopped).
  virtual base::Result<int> RunElevated(const base::Context& ctx, const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& working_folder) = 0;
};

// Runs the program as the user.
class UserElevator : public Elevator {
 public:
  base::Result<int> RunElevated(const base::Context& ctx, const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& working_folder) override;
};

}  // namespace tavrel::winlayer
