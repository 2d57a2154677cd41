/*
 * Accepts connections on a Unix socket in a background thread and hands each one, with its request
 * line, to the script. Serve reads and records the line, runs the script and closes the connection
 * by dropping its descriptor. The stop signal ties the parts together: the accept loop and the
 * wait helpers watch it, and the destructor fires it before joining. A script that blocks without
 * watching the signal therefore holds up destruction.
 */
#include "internal/testing/standin/scripted_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "pkg/contractwire/test_support.hpp"
#include "pkg/contractwire/wire.hpp"

namespace tavrel::testing::standin {

namespace cv1 = contract::v1;
using contractwire::testsupport::Soon;

ScriptedDaemon::ScriptedDaemon(const std::filesystem::path& path, Script script, Options options)
    : script_(std::move(script)), options_(options) {
  sockaddr_un addr;
  if (!contractwire::FillAddress(path, addr)) std::abort();
  listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(listener_.get(), 8) != 0) std::abort();
  thread_ = std::thread([this] {
    while (!stop_.Fired()) {
      pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
      // The 10 ms bound lets the loop notice the stop signal while no client comes.
      if (::poll(&p, 1, 10) <= 0) continue;
      base::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) continue;
      ++accepted_;
      if (!options_.concurrent) {
        Serve(std::move(c));
        continue;
      }
      std::erase_if(connections_, [](Connection& k) {
        if (!k.done->load()) return false;
        k.thread.join();
        return true;
      });
      // Shared by the thread and its list entry, so the mark stays in place when the entry moves
      // within the vector.
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, done, c = std::move(c)]() mutable {
        Serve(std::move(c));
        // Set last, so joining a thread marked done hardly waits.
        done->store(true);
      });
      connections_.push_back(Connection{std::move(t), std::move(done)});
    }
    // Runs before the accepting thread ends, so the destructor's single join covers the connection
    // threads as well.
    for (Connection& k : connections_) k.thread.join();
  });
}

ScriptedDaemon::~ScriptedDaemon() {
  stop_.Fire();
  thread_.join();
}

void ScriptedDaemon::Serve(base::UniqueFd c) {
  std::string text;
  if (options_.read_request) {
    contractwire::LineReader r(c.get(), 4096, 16 << 20);
    auto line = r.Next(Soon());
    // On a failed read or an early close the text stays empty, and the script still runs with it.
    if (line && *line) text = std::move(**line);
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the script runs, so lines() shows a request whose script is still stalling.
    lines_.push_back(text);
  }
  script_(c.get(), text, stop_);
}

std::vector<std::string> ScriptedDaemon::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

ScriptedDaemon::Script Answer(std::function<std::string(const cv1::Request&)> make) {
  return [make = std::move(make)](int fd, const std::string& line, const base::Signal&) {
    auto req = cv1::DecodeRequest(line);
    if (!req) return;
    base::IgnoreError(contractwire::WriteAll(fd, make(*req), Soon()), "the client judges the answer");
  };
}

std::string OkLine(const cv1::Request& q, cv1::RawJSON result) {
  return cv1::EncodeResponse(cv1::OkResponse(q.request_id, std::move(result))) + "\n";
}

void WaitForStop(const base::Signal& stop) { stop.WaitForever(); }

bool WaitForClientClose(int fd, const base::Signal& stop) {
  while (!stop.Fired()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    // EAGAIN and EINTR only mean there is nothing to read yet; another error, such as a reset,
    // counts as closed.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
  return false;
}

}  // namespace tavrel::testing::standin
