/*
 * Runs the scripted daemon as a child process and ties its life to a handle. Start writes the
 * script, launches the program and polls for the ready file, which the program writes once it
 * listens. Stop, the destructor and move assignment all end the child through the same path, and
 * an empty child_ marks a handle with nothing left to end.
 */
#include "internal/testing/standin/scripted_daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::testing::standin {

namespace fs = std::filesystem;

namespace {

// Only a program that never gets going reaches it: a sanitized start on a
// loaded machine takes seconds.
constexpr auto kReadyLimit = std::chrono::seconds(60);
// Bounds the wait after SIGTERM, so a program that hangs cannot block Stop for good.
constexpr auto kStopLimit = std::chrono::seconds(30);

}  // namespace

const char* ScriptedDaemonProgram() { return TAVREL_SCRIPTED_DAEMON_BIN; }

base::Result<ScriptedDaemonProcess> ScriptedDaemonProcess::Start(const fs::path& socket, std::string_view script,
                                                                 const fs::path& folder) {
  const fs::path script_file = folder / "script.json";
  const fs::path ready = folder / "ready";
  const fs::path log = folder / "scripted-daemon.log";
  TAVREL_TRY(base::WriteFileAtomic(script_file, script));
  std::error_code ec;
  // A ready file left by an earlier run in this folder would end the wait below before the new
  // program listens.
  fs::remove(ready, ec);
  base::UniqueFd fd(::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::Fail("open " + log.string() + ": " + std::string(std::strerror(errno)));
  base::ProcessSpec spec;
  spec.program = ScriptedDaemonProgram();
  spec.args = {"-socket", socket.string(), "-script", script_file.string(), "-ready", ready.string()};
  base::Child child =
      TAVREL_TRY(base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(fd.get()), base::Stdio::Fd(fd.get())}));
  // From here on the handle owns the child, so each return below also ends the program unless the
  // handle is passed on.
  ScriptedDaemonProcess p(std::move(child), log);
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  while (!fs::exists(ready, ec)) {
    if (p.child_->Ended() || std::chrono::steady_clock::now() >= until) {
      // Stopping first yields the exit status for the message and lets the program finish its log
      // before it is read.
      auto st = p.Stop();
      return base::Fail("the scripted daemon did not start (" + (st ? st->ToString() : st.error().Message()) +
                        "): " + p.Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p;
}

ScriptedDaemonProcess::ScriptedDaemonProcess(ScriptedDaemonProcess&& o) noexcept
    : child_(std::exchange(o.child_, std::nullopt)), log_(std::move(o.log_)) {}

ScriptedDaemonProcess& ScriptedDaemonProcess::operator=(ScriptedDaemonProcess&& o) noexcept {
  if (this != &o) {
    // The old program has to end before child_ is overwritten, as Stop works on child_ and log_
    // still names its log.
    if (child_) base::IgnoreError(Stop(), "a handle replaced only ends its program");
    child_ = std::exchange(o.child_, std::nullopt);
    log_ = std::move(o.log_);
  }
  return *this;
}

ScriptedDaemonProcess::~ScriptedDaemonProcess() {
  if (child_) base::IgnoreError(Stop(), "a handle that goes only ends its program");
}

base::Result<base::ExitStatus> ScriptedDaemonProcess::Stop() {
  if (!child_) return base::Fail("the scripted daemon was stopped already");
  base::Child child = std::move(*child_);
  // Emptied before the wait, so the handle counts as stopped even if the wait fails, and a second
  // Stop returns an error.
  child_.reset();
  if (!child.Ended() && child.pid() > 0) ::kill(child.pid(), SIGTERM);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
  return child.Wait(ctx);
}

// Reads the file and not the process, so it works after Stop too. If the file cannot be read, the
// error's message stands in for the text.
std::string ScriptedDaemonProcess::Log() const {
  auto text = base::ReadFileLimited(log_, 1 << 20);
  return text ? *text : text.error().Message();
}

}  // namespace tavrel::testing::standin
