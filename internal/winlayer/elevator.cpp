// elevator.cpp: the user's own run of a program that would be elevated on
// Windows.
#include "internal/winlayer/elevator.hpp"

#include "pkg/base/process.hpp"

namespace tavrel::winlayer {

base::Result<int> UserElevator::RunElevated(const base::Context& ctx, const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& working_folder) {
  base::RunResult run = base::Run(ctx, {.program = program, .args = args, .env = std::nullopt, .cwd = working_folder});
  if (!run.err) return base::Fail(run.err.error());
  if (!run.exit.exited) return base::Fail(base::Error::New(program.string() + ": " + run.exit.ToString()));
  return run.exit.code;
}

}  // namespace tavrel::winlayer
