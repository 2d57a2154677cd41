// instance.hpp: one interface per desktop, across a restart: the successor a
// restart starts waits for the process it replaces before it takes the
// single-instance guard, and a restart starts the program from the path it
// was started from, with the arguments of its start but an Explorer request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/shell/shell.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::shell {

// The variable a restart hands its successor: the decimal process id of the
// instance it replaces.
inline constexpr std::string_view kReplacesPIDVariable = "TAVREL_GUI_REPLACES_PID";
// How long a successor waits for the instance it replaces, each time.
inline constexpr std::chrono::seconds kReplacedWait{15};

// The instance this process replaces, held by a process descriptor so that
// a reused process id is never mistaken for it.
class Predecessor {
 public:
  Predecessor() = default;
  // Reads the variable and removes it from this process's environment, so
  // that nothing this process starts later sees it. Absent or empty, or a
  // process that has already ended: nothing to wait for. Failure: "%s=%q is
  // not a process id" for a value that is no decimal number above 0.
  [[nodiscard]] static base::Result<Predecessor> FromEnvironment();
  // The predecessor of that process id (tests); nothing to wait for once it
  // has ended.
  [[nodiscard]] static Predecessor Of(pid_t pid);

  // Waits until the predecessor has ended, at most limit on clock. Failures:
  // "waiting for the replaced client (pid %d): %w", and "the replaced client
  // (pid N) is still running after 15s".
  [[nodiscard]] base::Status Await(base::Clock& clock, std::chrono::nanoseconds limit = kReplacedWait);
  // True while the predecessor runs.
  bool Running() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  base::UniqueFd process_;
};

// The successor's arguments after the program path: those of args after its
// program path, but every Explorer request switch and the value after it.
std::vector<std::string> SuccessorArguments(const std::vector<std::string>& args);

// Starts program (absolute) with arguments, this process's environment and
// TAVREL_GUI_REPLACES_PID set to this process's id; does not wait for it:
// the successor outlives this process. Failure: "start %s: ...".
[[nodiscard]] base::Status StartSuccessor(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments);

// The application made by make, claimed for args. A claim that finds another
// holder while the predecessor still runs (its wait ran out, and it may be
// the holder, ending) waits for it once more and claims again with a new
// application, so that a successor never hands itself over to an instance
// that is on its way out. holder tells the outcome.
struct Claimed {
  std::unique_ptr<Application> app;
  bool holder = false;
};
[[nodiscard]] base::Result<Claimed> ClaimAfter(Predecessor& predecessor, base::Clock& clock,
                                               const std::function<base::Result<std::unique_ptr<Application>>()>& make,
                                               const std::vector<std::string>& args);

}  // namespace tavrel::shell
