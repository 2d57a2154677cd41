// svnserve.cpp: start svnserve on a free loopback port and wait until it listens.
#include "internal/svntest/svnserve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::svntest {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port the kernel had free a moment ago.
base::Result<int> FreePort() {
  // The socket closes on return, which frees the port for svnserve but also for another process.
  // Start therefore treats the number as a guess and tries again with a new one.
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose; getsockname then overwrites a with the address that
  // holds the chosen port.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(base::ErrnoError("bind 127.0.0.1:0", errno));
  }
  return static_cast<int>(ntohs(a.sin_port));
}

bool Accepts(int port) {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  // A socket that could not be made counts as not listening, so the caller just polls again until
  // its limit.
  return s && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Waits until the child listens on port (true) or ends (false), polling the
// port between waits on the child's pidfd.
bool AwaitListening(base::Child& child, int port) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < limit) {
    if (Accepts(port)) return true;
    // A pidfd turns readable when its process ends, so this poll is both the 10 ms pause between
    // two connects and the watch on the child. A timeout (0) or an error (-1) goes on with the
    // loop.
    pollfd p{child.pidfd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) return false;
  }
  return false;
}

}  // namespace

base::Result<SvnServe> SvnServe::Start(const std::filesystem::path& root) {
  const base::Result<std::filesystem::path> program = base::LookPath("svnserve");
  if (!program) return base::Fail(program.error());
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = TAVREL_TRY(FreePort());
    base::ProcessSpec spec{.program = *program,
                           .args = {"-d", "--foreground", "--listen-host", "127.0.0.1", "--listen-port",
                                    std::to_string(port), "-r", root.string()}};
    base::Child child = TAVREL_TRY(base::Child::Start(spec, {.out = base::Stdio::Null(), .err = base::Stdio::Null()}));
    if (AwaitListening(child, port)) return SvnServe(std::move(child), port);
    // AwaitListening returns false for two reasons. A child that ended may have lost its port to
    // another process, so the next attempt draws a new one; a child still running after the 20
    // seconds would gain nothing from another port, so Start fails at once.
    if (!child.Ended()) return base::Fail(base::Sprintf("svnserve did not listen on 127.0.0.1:%d", port));
  }
  return base::Fail("svnserve found no free port on 127.0.0.1");
}

std::string SvnServe::UrlOf(std::string_view repo) const { return base::Sprintf("svn://127.0.0.1:%d/%s", port_, repo); }

}  // namespace tavrel::svntest
