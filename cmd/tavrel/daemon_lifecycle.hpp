// daemon_lifecycle.hpp: how the daemon is asked to stop or restart, how its
// successor is started, and how the contract server's admissions are drained
// for a memory release or stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/runtime/once.hpp"

namespace tavrel::cmd::detail {

// The values of daemonLifecycle::action.
inline constexpr int32_t kActionRunning = 0;
inline constexpr int32_t kActionShutdown = 1;
inline constexpr int32_t kActionRestart = 2;

// The daemon's system lifecycle service. Its action changes once, from
// running to shutdown or restart, whichever of Shutdown, Restart and
// MarkRestart comes first; the others then change nothing and record nothing.
struct daemonLifecycle final : ipcserver::SystemLifecycleService {
  // Ends the root context.
  std::function<void()> cancel;
  // kActionRunning, kActionShutdown or kActionRestart.
  std::atomic<int32_t> action{kActionRunning};
  // The session recorder, given "stopping" or "restarting"; may be empty. Set
  // before the contract server starts, never changed while it serves.
  std::function<void(std::string_view phase)> record;

  explicit daemonLifecycle(std::function<void()> cancel_root) : cancel(std::move(cancel_root)) {}

  // Records "stopping" and ends the root context, when this is the first
  // change of the action.
  void Shutdown() override;
  // Records "restarting" and ends the root context, when this is the first
  // change of the action.
  void Restart() override;
  // Sets the action to restart when it is still running; records nothing and
  // ends nothing (the successful memory stop has already ended the work).
  void MarkRestart();

 private:
  void Begin(int32_t to, std::string_view phase);
};

// The executable as an absolute path, as it was captured at start-up
// (base::ExecutablePath): after a self-update /proc/self/exe names the
// superseded copy, and a restart must start what is installed now.
[[nodiscard]] base::Result<std::filesystem::path> executablePath();

// The arguments this process was started with after the program name, in
// order, from /proc/self/cmdline.
[[nodiscard]] base::Result<std::vector<std::string>> processArguments();

// Starts the successor: the running executable again with this process's
// arguments, environment, working folder and standard streams, and no other
// descriptor. The successor stays in this process's group and session, is not
// waited for and is not bound to this process's life: it keeps running when
// this process exits. Errors: "resolve executable: ...", "read arguments:
// ...", "start <path>: <strerror>".
[[nodiscard]] base::Status restartCurrentProcess();

// Closes the contract server's request admission, then its operation
// admission, waiting under ctx for what each has admitted. On failure
// everything closed here is open again. The resume function opens the
// operation admission first, then the request admission.
[[nodiscard]] base::Result<runtime::Resume> quiesceMemory(const base::Context& ctx, ipcserver::Server& server);

}  // namespace tavrel::cmd::detail
