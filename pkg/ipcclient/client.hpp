// client.hpp: the client end of the daemon's contract socket.
//
// Every program of the installation that talks to the daemon (the command
// line, the desktop program, the launcher) goes through Client: one new
// connection per request, one request line, one answer line. A subscriber
// holds one further connection in stream mode and reads events from it; a
// gap in their sequence numbers means events were dropped for it, and the
// subscriber then re-reads the state it shows.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/envelope.hpp"

namespace tavrel::ipcclient {

// The daemon's socket: "tavrel.sock" in the session's runtime folder
// ($XDG_RUNTIME_DIR), else ".tavrel/daemon.sock" in the home folder (the
// relative path ".tavrel/daemon.sock" without one). Both ends use this.
std::filesystem::path DefaultSocketPath();

// An "error" answer that carried a body. Its text: "[<code>] <message_key>".
struct ResponseError {
  contract::v1::ErrorBody body;
  std::string Text() const;
};

// An event stream of one subscription. Closing it (or destroying it) ends
// the connection; Close may be called from another thread to wake Next.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // The next event; fails at the end of the stream ("receive: ...").
  [[nodiscard]] base::Result<contract::v1::Event> Next();
  void Close();

 private:
  friend struct Client;
  struct State;
  explicit Subscription(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

struct Client {
  std::filesystem::path socket_path;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::string client_id;

  // Sends one request and returns the daemon's answer as it came, once its
  // protocol, identifier and status are checked. The connection's deadline
  // is the context's deadline, else now plus the time-out plus 15 seconds;
  // the end of the context closes the connection. Failures: "daemon
  // unreachable (<path>): <cause>", "send: <cause>", "receive: <cause>",
  // "protocol mismatch: got %q want %q", "request_id mismatch: sent <id> got
  // <id>", "unknown status %q".
  [[nodiscard]] base::Result<contract::v1::Response> Exchange(const base::Context& ctx, std::string_view command,
                                                              std::string_view repo_id,
                                                              contract::v1::RawJSON payload = {}) const;

  // As Exchange, and an "error" answer becomes a failure: a ResponseError
  // payload for one with a body, "error response from daemon" without. An
  // ok answer gives its result ("{}" when the result is empty or null).
  [[nodiscard]] base::Result<contract::v1::RawJSON> Call(const base::Context& ctx, std::string_view command,
                                                         std::string_view repo_id,
                                                         contract::v1::RawJSON payload = {}) const;

  // Subscribes to the event stream: the answer must be ok; the events
  // follow on the returned stream. The context bounds only the subscription
  // request; its end also closes the stream.
  [[nodiscard]] base::Result<Subscription> Subscribe(const base::Context& ctx) const;
};

}  // namespace tavrel::ipcclient
