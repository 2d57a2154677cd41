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
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/ipcclient/operations.hpp"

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

  // The typed operations, one per row of operations.def. Each fails as Call
  // does, or with "decode <command> result: <cause>" when the result does
  // not read as the row's record; an absent, empty or null result reads as
  // an empty record. None checks its arguments: the daemon judges them.
#define TAVREL_OP_PLAIN(Name, command, Res) \
  [[nodiscard]] base::Result<contract::v1::Res> Name(const base::Context& ctx) const;
#define TAVREL_OP_REPO(Name, command, Res) \
  [[nodiscard]] base::Result<contract::v1::Res> Name(const base::Context& ctx, std::string_view repo_id) const;
#define TAVREL_OP_RECORD(Name, command, Pay, Res) \
  [[nodiscard]] base::Result<contract::v1::Res> Name(const base::Context& ctx, const contract::v1::Pay& payload) const;
#define TAVREL_OP_RECORD_REPO(Name, command, Pay, Member, Res) TAVREL_OP_RECORD(Name, command, Pay, Res)
#define TAVREL_OP_REPO_RECORD(Name, command, Pay, Res)                                                   \
  [[nodiscard]] base::Result<contract::v1::Res> Name(const base::Context& ctx, std::string_view repo_id, \
                                                     const contract::v1::Pay& payload) const;
#define TAVREL_OP_CUSTOM(Name, command, Where, Pay, Res)
#define TAVREL_OP_SECOND_COMMAND(Name, command, Pay)
#include "pkg/ipcclient/operations.def"
#undef TAVREL_OP_PLAIN
#undef TAVREL_OP_REPO
#undef TAVREL_OP_RECORD
#undef TAVREL_OP_RECORD_REPO
#undef TAVREL_OP_REPO_RECORD
#undef TAVREL_OP_CUSTOM
#undef TAVREL_OP_SECOND_COMMAND

  // The rows written by hand (TAVREL_OP_CUSTOM), in the table's order.
  //
  // "sync.pause" of the whole daemon; whatever the result holds is not read.
  [[nodiscard]] base::Status SyncPause(const base::Context& ctx, bool paused) const;
  // The realm's interface state of one server: "realm.gui_blob_get", or with
  // a write "realm.gui_blob_set" (the write is not checked before it goes).
  // The answer must pass guiblob::Validate of a state, whose first failure
  // is the operation's: an answer without a result therefore fails with
  // "invalid GUI blob realm".
  [[nodiscard]] base::Result<guiblob::State> GUIBlob(const base::Context& ctx, std::string_view server_id,
                                                     const std::optional<guiblob::Write>& write = std::nullopt) const;
  // "repo.list": the repository summaries.
  [[nodiscard]] base::Result<std::vector<contract::v1::RepoSummary>> RepoList(const base::Context& ctx) const;
  // "error.list": the structured error records, of one repository or (empty
  // identifier) of all; limit 0 leaves the choice to the daemon.
  [[nodiscard]] base::Result<std::vector<contract::v1::ErrorRecord>> ErrorList(const base::Context& ctx,
                                                                               std::string_view repo_id,
                                                                               int64_t limit) const;
  // "repo.detach" keeping the local copy; with the local copy deleted (and
  // unpublished changes discarded or not); "repo.delete" on the server. The
  // repository id goes in the envelope and in the payload.
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> RepoDetach(const base::Context& ctx,
                                                                           std::string_view server_id,
                                                                           std::string_view repo_id) const;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> RepoDetachDeletingLocal(const base::Context& ctx,
                                                                                        std::string_view server_id,
                                                                                        std::string_view repo_id,
                                                                                        bool discard_unpublished) const;
  [[nodiscard]] base::Result<contract::v1::RepoLifecycleResult> RepoDelete(const base::Context& ctx,
                                                                           std::string_view server_id,
                                                                           std::string_view repo_id) const;
  // "repo.pause" when paused, else "repo.resume"; the result is not read.
  [[nodiscard]] base::Status RepoPause(const base::Context& ctx, std::string_view server_id, std::string_view repo_id,
                                       bool paused) const;
  // "repo.rename_unportable"; the result is not read.
  [[nodiscard]] base::Status RepoRenameUnportable(const base::Context& ctx,
                                                  const contract::v1::RepoRenameUnportablePayload& payload) const;
  // "repo.lock" and "repo.unlock" of paths in one repository: the output text.
  [[nodiscard]] base::Result<std::string> Lock(const base::Context& ctx, std::string_view repo_id,
                                               std::vector<std::string> paths) const;
  [[nodiscard]] base::Result<std::string> Unlock(const base::Context& ctx, std::string_view repo_id,
                                                 std::vector<std::string> paths) const;
  // "repo.reservation_release": a result, when there is one, must read as a
  // LockResult.
  [[nodiscard]] base::Status RepoReservationRelease(const base::Context& ctx,
                                                    const contract::v1::RepoReservationReleasePayload& payload) const;
  // "notice.ack": a result, when there is one, must be an object of booleans.
  [[nodiscard]] base::Status NoticeAck(const base::Context& ctx, std::string_view notice_id) const;
  // One "shout.draft" of the repository's announcement draft: whether the
  // daemon has it ready.
  [[nodiscard]] base::Result<bool> ShoutDraft(const base::Context& ctx, std::string_view repo_id,
                                              std::string_view token, std::string_view action) const;
  // "repo.publish" with the comment, tied to the draft ctx carries (no
  // "draft_token" outside a draft).
  [[nodiscard]] base::Result<contract::v1::RepoPublishResult> RepoPublish(const base::Context& ctx,
                                                                          std::string_view repo_id,
                                                                          std::string_view comment) const;
  // Takes the repository's announcement draft under a fresh token: "begin",
  // then "renew" every kDraftRetry after the last answer until one is
  // ready, within kDraftWindow of the start and the life of ctx; then a
  // task of its own renews it every kDraftRenewal (the answer's readiness is
  // not looked at). A failed call fails the operation with its error, and
  // the window's end with the window's reason (deadline exceeded, or the
  // caller's cancellation); either way "end" has been sent. The timings run
  // on ctx's clock.
  [[nodiscard]] base::Result<ShoutDraftLease> BeginShoutDraft(const base::Context& ctx, std::string_view repo_id) const;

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
