// daemon_lifecycle.cpp: stop and restart requests, the successor's start and
// the admission drain.
#include "cmd/tavrel/daemon_lifecycle.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/executable.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

extern char** environ;

namespace tavrel::cmd::detail {

namespace fs = std::filesystem;

void daemonLifecycle::Begin(int32_t to, std::string_view phase) {
  int32_t expected = kActionRunning;
  if (!action.compare_exchange_strong(expected, to)) return;
  if (record) record(phase);
  if (cancel) cancel();
}

void daemonLifecycle::Shutdown() { Begin(kActionShutdown, "stopping"); }

void daemonLifecycle::Restart() { Begin(kActionRestart, "restarting"); }

void daemonLifecycle::MarkRestart() {
  int32_t expected = kActionRunning;
  static_cast<void>(action.compare_exchange_strong(expected, kActionRestart));
}

base::Result<fs::path> executablePath() { return base::ExecutablePath(); }

base::Result<std::vector<std::string>> processArguments() {
  // The kernel writes every argument followed by one NUL, so empty arguments
  // survive as empty pieces.
  auto bytes = base::ReadFileLimited("/proc/self/cmdline", 4 << 20);
  if (!bytes) return base::Fail(bytes.error());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < bytes->size()) {
    size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    args.emplace_back(bytes->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

base::Status restartCurrentProcess() {
  const fs::path exe = TAVREL_TRY_WRAP(executablePath(), "resolve executable");
  const std::vector<std::string> args = TAVREL_TRY_WRAP(processArguments(), "read arguments");

  std::vector<char*> argv;
  std::string program = exe.string();
  argv.push_back(program.data());
  std::vector<std::string> owned = args;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::Fail(base::ErrnoError("start " + program, rc));
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return base::Fail(base::ErrnoError("start " + program, rc));
  }
  // Only the three standard streams go to the successor: a descriptor left
  // open by mistake would keep the old socket, a lease or an flock alive in
  // the new process.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The calling thread may block signals that the daemon handles elsewhere;
  // the successor starts with none blocked. No new process group and no
  // parent-death signal: the successor belongs where the old daemon did and
  // outlives it.
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError("start " + program, rc));
  // The successor is not waited for: this process exits next, and the
  // successor is handed to the system's reaper.
  return base::Ok();
}

base::Result<runtime::Resume> quiesceMemory(const base::Context& ctx, ipcserver::Server& server) {
  auto requests = server.QuiesceRequests(ctx);
  if (!requests) return base::Fail(base::Wrap(requests.error(), "quiesce requests"));
  auto operations = server.OperationAdmission().Quiesce(ctx);
  if (!operations) {
    (*requests)();
    return base::Fail(base::Wrap(operations.error(), "quiesce operations"));
  }
  return runtime::Resume([operations = *operations, requests = *requests] {
    operations();
    requests();
  });
}

}  // namespace tavrel::cmd::detail
