// scripted_daemon_process.hpp: the scripted daemon program started as a
// real process (test-only), for a test that points a client program at it:
// the script is written beside the socket, the program's errors go to a log
// there, and the process is ended when the handle goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::testing::standin {

// The built tavrel-scripted-daemon; a test program that starts it depends
// on that target.
const char* ScriptedDaemonProgram();

class ScriptedDaemonProcess {
 public:
  // Writes script (see script.hpp) into folder, starts the program on
  // socket and waits until it listens; a program that ends first or stays
  // silent past the bound fails with its log.
  [[nodiscard]] static base::Result<ScriptedDaemonProcess> Start(const std::filesystem::path& socket,
                                                                 std::string_view script,
                                                                 const std::filesystem::path& folder);
  // A moved-from handle owns no process (an engaged optional would keep a
  // moved-from child, and its pid of -1 must never reach kill).
  ScriptedDaemonProcess(ScriptedDaemonProcess&& o) noexcept;
  ScriptedDaemonProcess& operator=(ScriptedDaemonProcess&& o) noexcept;
  ~ScriptedDaemonProcess();

  // Terminates the program and waits for it: its exit status, which is a
  // clean exit when the program stopped as it should.
  [[nodiscard]] base::Result<base::ExitStatus> Stop();
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // What the program wrote to its standard error.
  std::string Log() const;

 private:
  ScriptedDaemonProcess(base::Child child, std::filesystem::path log)
      : child_(std::move(child)), log_(std::move(log)) {}

  std::optional<base::Child> child_;
  std::filesystem::path log_;
};

}  // namespace tavrel::testing::standin
