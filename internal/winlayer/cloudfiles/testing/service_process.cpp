/*
 * Starts the filter service as a child for tests, and finds or ends service processes that are not
 * children of the test. ServiceProcess keeps at most one child: Start launches it and polls
 * through a Platform client until it answers, and Stop signals and reaps it. For other processes
 * the pid comes from the socket's peer credentials or from /proc, and since they cannot be waited
 * for, their end is seen by probing the pid.
 */
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::winlayer::cloudfiles::testing {

using namespace std::chrono_literals;

std::string FuseUnavailable() {
  // Mounts nothing: opening the device for reading and writing already shows a missing node or
  // missing rights.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

namespace {

// A mount point as mountinfo writes it: a blank, a tab, a line break and a
// backslash as three octal digits after a backslash.
std::string EscapedForMountinfo(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      // Room for a backslash, three digits and the closing zero: a blank becomes \040, a backslash
      // \134.
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      out += octal;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool MountedAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  // The blanks around it make the match a whole field, so /tmp/a is not found in a line for
  // /tmp/ab. The path has to be spelled as the kernel lists it: no trailing slash, no symbolic
  // link in it.
  const std::string point = " " + EscapedForMountinfo(path) + " ";
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(point) != std::string::npos && line.find("fuse.tavrel-cloudfs") != std::string::npos) {
      return true;
    }
  }
  return false;
}

pid_t ServicePidAt(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a connected Unix socket the kernel reports the process that called listen, so no message
    // has to be exchanged.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

void StopServiceAt(const std::filesystem::path& socket) {
  const pid_t pid = ServicePidAt(socket);
  // The check for pid <= 0 must come first: kill with 0 or -1 would signal the own process group
  // or every process within reach.
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  // Not this process's child: it has ended when its pid is free.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

pid_t ProcessWithCommandLine(const std::vector<std::string>& texts) {
  std::error_code ec;
  // With ec, a /proc that cannot be opened gives an empty loop and -1 instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (the read then
    // fails with ESRCH): it is simply not the one looked for.
    const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) continue;
    // The kernel ends each argument with a zero byte. As blanks, they let a text such as "--socket
    // /x" match across two arguments.
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    const bool all =
        std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return cmd.find(t) != std::string::npos; });
    // The first match in directory order wins, and the calling process is not left out.
    if (all) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// The vector type is spelled out because a bare {text} would also fit the std::string overload,
// which is this one.
pid_t ProcessWithCommandLine(const std::string& text) { return ProcessWithCommandLine(std::vector<std::string>{text}); }

base::Status ServiceProcess::Start(const std::filesystem::path& program, const std::filesystem::path& state,
                                   const std::filesystem::path& socket, const std::vector<std::string>& extra,
                                   const std::vector<std::string>& wrapper) {
  // Ends an earlier child first, so a second Start never leaves one behind.
  Stop();
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = {"--state", state.string(), "--socket", socket.string()};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  // Both inserts go to the front, so the program goes in before the wrapper's own arguments.
  // Wrapper {"prlimit", "--nofile=64"} gives prlimit --nofile=64 program --state and so on.
  if (!wrapper.empty()) {
    spec.args.insert(spec.args.begin(), program.string());
    spec.args.insert(spec.args.begin(), wrapper.begin() + 1, wrapper.end());
    spec.program = wrapper[0];
  }
  auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Inherit()});
  if (!child) return base::Fail(child.error());
  // Stored before the wait, so a service that never answers is still ended by Stop or the
  // destructor.
  child_.emplace(std::move(*child));
  Platform probe(socket);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  SyncRootInfo info;
  while (std::chrono::steady_clock::now() < deadline) {
    // The path need not be a sync root: any result other than "provider not running" shows that
    // the service replied.
    if (probe.GetSyncRootInfoByPath("/nonexistent-root", &info) !=
        HresultFromWin32(kErrorCloudFileProviderNotRunning)) {
      return base::Ok();
    }
    std::this_thread::sleep_for(20ms);
  }
  return base::Fail("the service did not answer");
}

// Does nothing without a child, so it may be called repeatedly. The signal goes to the started
// pid; a wrapper that execs the program, as prlimit does, keeps that pid.
void ServiceProcess::Stop(bool kill) {
  if (!child_) return;
  if (kill) {
    child_->Kill();
  } else {
    ::kill(child_->pid(), SIGTERM);
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  base::IgnoreError(child_->Wait(ctx), "killed at the limit");
  cancel();
  child_.reset();
}

}  // namespace tavrel::winlayer::cloudfiles::testing
