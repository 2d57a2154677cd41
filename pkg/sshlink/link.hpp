// link.hpp: the keep-alive watcher of one long-lived SSH connection.
//
// A tunnel can sit idle for hours; a server or network that silently goes
// away would leave it blocked for ever. A Link probes the server at a fixed
// interval with the OpenSSH keep-alive global request, closes the connection
// after a number of unanswered probes in a row or when the caller's context
// ends, and remembers why, so the caller reports that reason instead of the
// bare read or write error the closing produces.
//
// Time runs on the context's clock, so a base::FakeClock drives every
// interval in tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/sshconv/connection.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::sshlink {

// What a link needs of a connection. keep_alive sends one request with a
// reply asked for and returns Ok once the server answered (success or
// failure), an error when the transport broke; it may block until then.
// close shuts the connection and must not block.
struct Target {
  std::function<base::Status()> keep_alive;
  std::function<void()> close;
};

// Adapts a connection; it must outlive the link's tasks (destroy the Link
// first, after closing the connection or while it is open).
Target TargetOf(sshconv::Connection& connection);

class Link {
 public:
  // Starts watching: the context's end closes the connection with the
  // context's error as the cause. Probing runs only when interval and
  // max_misses are both above zero; after max_misses probes in a row go
  // unanswered for an interval each, the connection is closed with
  // "Timeout, server %s not responding." (host).
  [[nodiscard]] static std::unique_ptr<Link> Watch(const base::Context& ctx, Target target,
                                                   base::Clock::Duration interval, int max_misses, std::string host);
  // Stops and joins every task: the probing loop at once, a probe still in
  // flight when its request returns (at the latest when the connection
  // closes).
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Ends the link's tasks without closing the connection. Idempotent, any task.
  void Stop();
  // The recorded cause when the link closed the connection, else err.
  base::Error Cause(const base::Error& err) const;
  // The recorded cause, if any.
  std::optional<base::Error> RecordedCause() const;

 private:
  Link(base::Context ctx, Target target, base::Clock::Duration interval, int max_misses, std::string host);
  // Records the cause and closes the connection, the first time only.
  void closeWith(const base::Error& cause);
  void keepAlive();
  // Waits for the first of the signals or the stop signal; returns the index
  // of the fired one, stop being the last.
  size_t WaitAny(std::initializer_list<const base::Signal*> signals);

  base::Context ctx_;
  Target target_;
  base::Clock::Duration interval_;
  int max_misses_;
  std::string host_;
  base::Signal stop_;
  std::once_flag once_;
  mutable std::mutex mu_;
  std::optional<base::Error> cause_;
  base::Subscription watch_;
  std::thread loop_;
  struct Probe {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex probes_mu_;
  std::vector<Probe> probes_;
};

}  // namespace tavrel::sshlink
