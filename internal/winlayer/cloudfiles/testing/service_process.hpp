// service_process.hpp: tavrel-cloudfs as a process of a test, for tests that
// mount sync roots in temporary folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::winlayer::cloudfiles::testing {

// Why this machine cannot mount a filter ("/dev/fuse cannot be opened: …");
// empty when it can try.
std::string FuseUnavailable();

// True while a tavrel-cloudfs filter is mounted at path.
bool MountedAt(const std::string& path);

// The process serving the socket, by its peer credentials; -1 when none
// answers there.
pid_t ServicePidAt(const std::filesystem::path& socket);

// Ends the service a helper started on its own for a test's runtime folder
// (it is no child of the test): asked to end, killed when it has not within
// 30 s. Nothing to do when none answers at socket.
void StopServiceAt(const std::filesystem::path& socket);

// A process of this machine whose command line (arguments joined by
// blanks) holds text; -1 when none. The helpers a daemon starts are no
// children of the test, so they are found this way.
pid_t ProcessWithCommandLine(const std::string& text);
// The same for a command line that holds every one of texts: tests that run
// side by side tell their own helpers by a path of theirs.
pid_t ProcessWithCommandLine(const std::vector<std::string>& texts);

// One service process; stopped when it goes.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() { Stop(); }

  // Starts program with its state folder, its socket and extra arguments
  // (wrapper, e.g. a prlimit command line, goes in front of the program),
  // and returns once the socket answers (at most 20 s).
  [[nodiscard]] base::Status Start(const std::filesystem::path& program, const std::filesystem::path& state,
                                   const std::filesystem::path& socket, const std::vector<std::string>& extra = {},
                                   const std::vector<std::string>& wrapper = {});
  // Asks it to end (or kills it) and waits at most 30 s.
  void Stop(bool kill = false);

  bool running() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool Ended() const { return !child_ || child_->Ended(); }

 private:
  std::optional<base::Child> child_;
};

}  // namespace tavrel::winlayer::cloudfiles::testing
