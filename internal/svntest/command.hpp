// command.hpp: bounded runs of the Subversion and OpenSSH command-line tools.
//
// Part of the shared Subversion test rig (tavrel::svntest): every fixture of
// the rig runs its tools through RunCommand, so each run has a time bound, a
// UTF-8 locale and fully captured output, and no child outlives the call.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::svntest {

// How a finished tool run ended and what it printed.
struct CommandResult {
  int exit_code = -1;  // -1 when the tool was killed by a signal
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
  // "exit status N" followed by the standard error, for failure messages.
  std::string Describe() const;
};

struct CommandOptions {
  // Folder the tool starts in; empty keeps the test's own.
  std::filesystem::path cwd;
  // "K=V" entries added to (or replacing in) the test's environment. The
  // rig always sets LC_ALL=C.UTF-8, which Subversion needs for non-ASCII
  // file names; an entry here may override it.
  std::vector<std::string> env;
  // Bytes written to the tool's standard input (closed afterwards).
  std::string stdin_data;
  // The tool is killed when it has not ended by then: a limit that only
  // tells a hung tool, so it leaves room for a machine whose two cores run
  // a whole suite at once.
  std::chrono::milliseconds timeout{120000};
};

// Runs argv[0] (a bare name is looked up in PATH) with argv[1..] and waits
// for its end. A non-zero exit is not a failure of RunCommand: it comes back
// in the result. Fails when the tool cannot be started, when it overran the
// timeout ("<tool>: timed out after N ms"), or on a pipe failure.
[[nodiscard]] base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                                     const CommandOptions& opts = {});

// As RunCommand, but a non-zero exit is a failure too:
// "<tool> <first argument>: exit status N: <standard error>".
[[nodiscard]] base::Result<CommandResult> RunCommandOk(const std::vector<std::string>& argv,
                                                       const CommandOptions& opts = {});

}  // namespace tavrel::svntest
