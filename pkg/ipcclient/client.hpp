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
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/contractwire/wire.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::ipcclient {

// Exchanges are bounded the way the contract's shared framing bounds its waits.
using contractwire::Deadline;
using contractwire::SteadyTime;

// The daemon's socket: "tavrel.sock" in the session's runtime folder
// ($XDG_RUNTIME_DIR), else ".tavrel/daemon.sock" in the home folder (the
// relative path ".tavrel/daemon.sock" without one, which the client then
// refuses to dial). Both ends use this.
std::filesystem::path DefaultSocketPath();

// An "error" answer that carried a body. Its text: "[<code>] <message_key>".
// The body is the error's own copy, details included.
struct ResponseError {
  contract::v1::ErrorBody body;
  std::string Text() const;

  // What an interface shows: the code, severity, hint and message key.
  errcat::Presentation PresentationError() const;
  // A copy of the details; none when the body has none.
  std::optional<errcat::Details> PresentationDetails() const;
};

// The listed time-out of a command whose daemon work may outlast the client's
// base time-out; none for a command not listed.
std::optional<std::chrono::nanoseconds> CommandTimeout(std::string_view command);

// The one deadline of an exchange started at now: the context's deadline when
// it has one, longer or shorter; else now plus the larger of timeout and the
// command's listed time-out plus 15 seconds.
SteadyTime ExchangeDeadline(const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
                            SteadyTime now);

// A public-share create or update payload longer than this is refused on the
// spot; the daemon would refuse it too.
inline constexpr size_t kMaxPublicSharePayload = 2 << 20;

// The longest answer read: a longer one fails as "receive: value too long"
// and its connection is closed, so a runaway peer cannot fill the memory.
inline constexpr size_t kMaxAnswer = 64 << 20;

// The client id of the desktop program; the command line and the launcher
// announce their own.
inline constexpr std::string_view kGUIClientID = "tavrel-gui";

// Events read ahead of the subscriber before the reader waits for room.
inline constexpr size_t kEventQueue = 64;

// The checks every delivered event passes, first failure wins:
// "unsupported protocol: <p>", "missing event_id", "invalid sequence" (not
// above zero), "invalid timestamp" (not an RFC 3339 date and time), "missing
// event type". Blanks are trimmed for the tests of the identifier and type.
[[nodiscard]] base::Status Validate(const contract::v1::Event& ev);

// The receiving end of one subscription: the events that passed Validate, in
// the order they came. Behind it a reader task of its own reads the stream
// into a queue of kEventQueue; it waits while the queue is full (the daemon's
// writes then back up). The stream ends when the daemon closes it, the
// connection breaks, an event cannot be decoded or fails Validate, the
// subscribing context ends, or Close; the events queued before the end are
// still delivered, and then the end, without a reason.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  // Ends the stream and waits for the reader task.
  ~Subscription();

  // The next event, waiting as long as it takes; fails at the end of the
  // stream ("subscription ended").
  [[nodiscard]] base::Result<contract::v1::Event> Next();
  // The next event; nullopt at the end of the stream. Fails with the
  // context's error when ctx ends first.
  [[nodiscard]] base::Result<std::optional<contract::v1::Event>> Receive(const base::Context& ctx);
  // For a loop that waits on several sources: Ready fires while an event is
  // queued or once the stream has ended; TryReceive takes one without
  // waiting (nullopt when none is queued).
  base::Signal Ready();
  std::optional<contract::v1::Event> TryReceive();
  // Ends the stream; may be called from another thread to wake Next.
  void Close();

  // The number of events queued now, for the tests of the queue's bound.
  size_t QueuedForTesting() const;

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

  // A fresh request envelope: a new random identifier, this client's id, and
  // the payload ("{}" when empty).
  contract::v1::Request NewRequest(std::string_view command, std::string_view repo_id,
                                   contract::v1::RawJSON payload = {}) const;

  // Sends one ready-made request on a new connection and returns the
  // daemon's answer as it came, once its protocol, identifier and status are
  // checked (an "error" answer is no failure here). A public-share create or
  // update whose payload is over kMaxPublicSharePayload opens no connection:
  // the answer is the daemon's refusal SHARE-1003 made on the spot.
  // One-time codes travel on this socket, so it is used only at an absolute
  // path and only when its listener runs as this process's effective user;
  // otherwise nothing is written. Connecting is bounded by the time-out and
  // the context; the exchange by ExchangeDeadline; the end of the context
  // breaks off the write or read, which then fails with "i/o timeout". An
  // answer over kMaxAnswer fails. Failures: "daemon unreachable (<path>):
  // <cause>", "send: <cause>", "receive: <cause>", "protocol mismatch: got %q
  // want %q", "request_id mismatch: sent <id> got <id>", "unknown status %q".
  [[nodiscard]] base::Result<contract::v1::Response> Do(const base::Context& ctx,
                                                        const contract::v1::Request& req) const;

  // Do with the request of NewRequest.
  [[nodiscard]] base::Result<contract::v1::Response> Exchange(const base::Context& ctx, std::string_view command,
                                                              std::string_view repo_id,
                                                              contract::v1::RawJSON payload = {}) const;

  // As Exchange, and an "error" answer becomes a failure: a ResponseError
  // payload for one with a body, "error response from daemon" without. An
  // ok answer gives its result ("{}" when the result is empty or null).
  [[nodiscard]] base::Result<contract::v1::RawJSON> Call(const base::Context& ctx, std::string_view command,
                                                         std::string_view repo_id,
                                                         contract::v1::RawJSON payload = {}) const;

  // The typed calls of the command line. Each fails as Call does, or with
  // "decode <command> result: <cause>"; an empty or null result reads as an
  // empty record.
  // "repo.list": the repository summaries.
  [[nodiscard]] base::Result<std::vector<contract::v1::RepoSummary>> RepoList(const base::Context& ctx) const;
  // "repo.status" of one repository.
  [[nodiscard]] base::Result<contract::v1::RepoStatus> RepoStatus(const base::Context& ctx,
                                                                  std::string_view repo_id) const;
  // "error.list": the structured error records, of one repository or (empty
  // identifier) of all; limit 0 leaves the choice to the daemon.
  [[nodiscard]] base::Result<std::vector<contract::v1::ErrorRecord>> ErrorList(const base::Context& ctx,
                                                                               std::string_view repo_id,
                                                                               int64_t limit) const;
  // "repo.lock" and "repo.unlock" of paths in one repository: the output text.
  [[nodiscard]] base::Result<std::string> Lock(const base::Context& ctx, std::string_view repo_id,
                                               std::vector<std::string> paths) const;
  [[nodiscard]] base::Result<std::string> Unlock(const base::Context& ctx, std::string_view repo_id,
                                                 std::vector<std::string> paths) const;
  // "system.shutdown": what the daemon will do.
  [[nodiscard]] base::Result<contract::v1::SystemLifecycleResult> SystemShutdown(const base::Context& ctx) const;

  // Subscribes to the event stream on a connection of its own, opened and
  // checked as Do's. The handshake is bounded by the context's deadline, else
  // by the time-out; the stream then has no time limit, and the end of ctx
  // ends it. Failures, with nothing left open: "daemon unreachable (<path>):
  // <cause>"; "subscribe send: <cause>" and "subscribe recv: <cause>", the
  // cause being the context's error once it has ended or its deadline has
  // passed; "subscribe: bad response envelope (protocol=%q request_id=%q)";
  // a ResponseError or "error response from daemon" for a refusal;
  // "subscribe: unknown status %q"; "subscribe: invalid streaming
  // acknowledgement" for an ok answer whose result is not {"streaming":true};
  // "subscribe: <context's error>" when ctx ended as the handshake finished.
  [[nodiscard]] base::Result<Subscription> Subscribe(const base::Context& ctx) const;
};

}  // namespace tavrel::ipcclient
