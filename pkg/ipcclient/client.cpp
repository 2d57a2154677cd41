// client.cpp: one request per connection, and the event subscription.
#include "pkg/ipcclient/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/contractwire/wire.hpp"

namespace tavrel::ipcclient {

namespace cv1 = contract::v1;
using contractwire::Dial;
using contractwire::ErrTimeout;
using contractwire::LineReader;
using contractwire::PeerUid;
using contractwire::ReadValue;
using contractwire::WriteAll;

namespace {

// The event stream's lines may be as long as the daemon's own read limit.
constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kInitialBuffer = 4096;
constexpr auto kGrace = std::chrono::seconds(15);

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct Listed {
  std::string_view command;
  std::chrono::nanoseconds timeout;
};

// Commands whose daemon work may outlast the base time-out (the desktop
// program's is 10 seconds): remote round trips, transfers, long rebuilds.
constexpr Listed kCommandTimeouts[] = {
    {"server.set_session_timeout", seconds(15)},
    {"update.status", seconds(15)},
    {"activation.begin", seconds(20)},
    {"mobile_pairing.begin", seconds(20)},
    {"realm.alias_claim", seconds(30)},
    {"realm.grant_recipients", seconds(30)},
    {"realm.public_branding_get", seconds(30)},
    {"realm.public_branding_set", seconds(30)},
    {"realm.set_visibility", seconds(30)},
    {"repo.grant_access", seconds(30)},
    {"repo.lock", seconds(30)},
    {"repo.revoke_access", seconds(30)},
    {"repo.set_editing_policy", seconds(30)},
    {"repo.unlock", seconds(30)},
    {"vozuv.cancel", seconds(30)},
    {"vozuv.get", seconds(30)},
    {"vozuv.get_begin", seconds(30)},
    {"vozuv.get_confirm", seconds(30)},
    {"vozuv.list", seconds(30)},
    {"vozuv.put_begin", seconds(30)},
    {"vozuv.retry", seconds(30)},
    {"lock.release-request", seconds(45)},
    {"lock.release-request-accept", seconds(45)},
    {"lock.release-request-dismiss", seconds(45)},
    {"repo.reservation_list", seconds(45)},
    {"repo.reservation_release", seconds(45)},
    {"repo.public_share_create", seconds(60)},
    {"repo.public_share_delete", seconds(60)},
    {"repo.public_share_list", seconds(60)},
    {"repo.public_share_revoke", seconds(60)},
    {"repo.public_share_update", seconds(60)},
    {"repo.quarantine_fetch", seconds(60)},
    {"repo.quarantine_hide", seconds(60)},
    {"repo.quarantine_list", seconds(60)},
    {"repo.shelf_list", seconds(60)},
    {"repo.upload_channel_create", seconds(60)},
    {"repo.upload_channel_delete", seconds(60)},
    {"repo.upload_channel_list", seconds(60)},
    {"repo.upload_channel_revoke", seconds(60)},
    {"repo.upload_channel_update", seconds(60)},
    {"realm.remove_begin", minutes(2)},
    {"repo.commit_recovery.plan", minutes(2)},
    {"repo.lifecycle_repair", minutes(2)},
    {"update.plan", minutes(2)},
    {"update.apply", minutes(15)},
    {"repo.commit_recovery.apply", minutes(30)},
    {"repo.publish", minutes(30)},
    {"repo.delete", minutes(45)},
    {"repo.detach", minutes(45)},
    {"server.detach", minutes(45)},
    {"server.force_drop", minutes(45)},
    {"realm.remove_confirm", hours(2)},
    {"recovery.download", hours(2)},
};

}  // namespace

// Named, not private to this file: the subscription's state holds one.
namespace detail {

// One open connection. The end of the context marks it broken and shuts it
// down, which wakes a pending write or read at once; the watch is released
// before the descriptor closes, on every path.
struct Conn {
  base::UniqueFd fd;
  std::atomic<bool> broken{false};
  base::Subscription watch;
  LineReader reader;

  Conn(base::UniqueFd f, const base::Signal& done) : fd(std::move(f)), reader(fd.get(), kInitialBuffer, kMaxLine) {
    int raw = fd.get();
    watch = done.OnFire([this, raw] {
      broken.store(true);
      ::shutdown(raw, SHUT_RDWR);
    });
  }
  ~Conn() { watch.Reset(); }

  // The failure of an I/O step: once the context broke the connection off,
  // the step ran out of time, as if its deadline had been moved to now.
  base::Error IOFailure(const base::Error& err) const { return broken.load() ? ErrTimeout() : err; }
};

}  // namespace detail

namespace {

using detail::Conn;

base::Result<std::unique_ptr<Conn>> Open(const Client& c, const base::Context& ctx) {
  const auto unreachable = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("daemon unreachable (%s): %w", c.socket_path.native(), cause));
  };
  // A relative path would follow the working folder to whatever socket lies
  // there.
  if (!c.socket_path.is_absolute()) return unreachable(base::Error::New("socket path is not absolute"));
  auto fd = Dial(c.socket_path, c.timeout, ctx);
  if (!fd) return unreachable(fd.error());
  // Requests carry one-time codes: only the user's own daemon may read them.
  auto uid = PeerUid(fd->get());
  if (!uid) return unreachable(uid.error());
  if (*uid != ::geteuid()) {
    return unreachable(base::Errorf("the socket's listener runs as uid %d, not as uid %d", *uid, ::geteuid()));
  }
  return std::make_unique<Conn>(std::move(*fd), ctx.Done());
}

base::Status Send(Conn& conn, const cv1::Request& req, Deadline deadline) {
  if (auto st = WriteAll(conn.fd.get(), cv1::RequestLine(req), deadline); !st) {
    return base::Fail(base::Errorf("send: %w", conn.IOFailure(st.error())));
  }
  return base::Ok();
}

base::Result<cv1::Response> Check(const cv1::Request& req, std::string_view text) {
  auto resp = cv1::DecodeResponse(text, kMaxAnswer);
  if (!resp) return base::Fail(base::Errorf("receive: %w", resp.error()));
  if (resp->protocol != cv1::kProtocol) {
    return base::Fail(base::Errorf("protocol mismatch: got %q want %q", resp->protocol, std::string(cv1::kProtocol)));
  }
  if (resp->request_id != req.request_id) {
    return base::Fail(base::Errorf("request_id mismatch: sent %s got %s", req.request_id, resp->request_id));
  }
  if (resp->status != cv1::kStatusOK && resp->status != cv1::kStatusError) {
    return base::Fail(base::Errorf("unknown status %q", resp->status));
  }
  return resp;
}

// The answer of one exchange: the first JSON value on the connection.
base::Result<cv1::Response> RoundTrip(Conn& conn, const cv1::Request& req, Deadline deadline) {
  TAVREL_TRY(Send(conn, req, deadline));
  auto value = ReadValue(conn.fd.get(), deadline, kInitialBuffer, kMaxAnswer);
  if (!value) return base::Fail(base::Errorf("receive: %w", conn.IOFailure(value.error())));
  if (!*value) {
    if (conn.broken.load()) return base::Fail(base::Errorf("receive: %w", ErrTimeout()));
    return base::Fail("receive: connection closed");
  }
  auto resp = Check(req, **value);
  // A value cut short because the context broke the connection off is a
  // time-out, not a malformed answer.
  if (!resp && conn.broken.load()) return base::Fail(base::Errorf("receive: %w", ErrTimeout()));
  return resp;
}

// Why a step of the subscription's handshake failed: the caller's context
// when it has ended or its deadline has passed, else the I/O error.
base::Error HandshakeCause(const base::Context& ctx, const base::Error& io) {
  if (auto st = ctx.Err(); !st) return st.error();
  if (auto d = ctx.Deadline(); d && ctx.GetClock()->Now() >= *d) return base::ErrDeadlineExceeded();
  return io;
}

// The handshake's answer is a line: the events follow on the same
// connection, read by the same line reader.
base::Result<cv1::Response> HandshakeAnswer(const base::Context& ctx, Conn& conn, const cv1::Request& req,
                                            Deadline deadline) {
  if (auto st = WriteAll(conn.fd.get(), cv1::RequestLine(req), deadline); !st) {
    return base::Fail(base::Errorf("subscribe send: %w", HandshakeCause(ctx, st.error())));
  }
  const auto recv_failed = [&](const base::Error& io) {
    return base::Fail(base::Errorf("subscribe recv: %w", HandshakeCause(ctx, io)));
  };
  for (;;) {
    auto next = conn.reader.Next(deadline);
    if (!next) return recv_failed(next.error());
    if (!*next) return recv_failed(base::Error::New("connection closed"));
    if (base::TrimSpace(**next).empty()) continue;
    auto resp = cv1::DecodeResponse(**next, kMaxLine);
    if (!resp) return recv_failed(resp.error());
    return resp;
  }
}

// The acknowledgement of a subscription: an object whose "streaming" is true.
bool Streaming(const cv1::RawJSON& result) {
  if (result.empty()) return false;
  auto v = base::json::Decode(result, {.max_bytes = kMaxLine, .reject_duplicate_keys = true});
  if (!v || !v->is_object()) return false;
  auto it = v->find("streaming");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

// An "error" answer as a failure.
base::Error ResponseErr(const cv1::Response& resp) {
  if (!resp.error) return base::Error::New("error response from daemon");
  ResponseError re{.body = *resp.error};
  std::string text = re.Text();
  return base::Error::WithPayload(std::move(re), std::move(text));
}

bool SizeGuarded(std::string_view command) {
  return command == "repo.public_share_create" || command == "repo.public_share_update";
}

}  // namespace

std::filesystem::path DefaultSocketPath() {
  auto runtime = winlayer::RuntimeDir();
  if (!runtime.empty()) return runtime / "tavrel.sock";
  auto home = winlayer::HomeDir();
  if (home.empty()) return std::filesystem::path(".tavrel") / "daemon.sock";
  return home / ".tavrel" / "daemon.sock";
}

std::string ResponseError::Text() const { return "[" + body.code + "] " + body.message_key; }

errcat::Presentation ResponseError::PresentationError() const {
  return errcat::Presentation{.Code = errcat::Code(body.code),
                              .Severity = errcat::Severity(body.severity),
                              .Hint = errcat::Hint(body.hint),
                              .Key = errcat::Key(body.message_key)};
}

std::optional<errcat::Details> ResponseError::PresentationDetails() const {
  if (body.details.empty()) return std::nullopt;
  return body.details;
}

std::optional<std::chrono::nanoseconds> CommandTimeout(std::string_view command) {
  for (const auto& l : kCommandTimeouts) {
    if (l.command == command) return l.timeout;
  }
  return std::nullopt;
}

SteadyTime ExchangeDeadline(const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
                            SteadyTime now) {
  if (auto d = ctx.Deadline()) {
    auto left = *d - ctx.GetClock()->Now();
    return now + std::chrono::duration_cast<SteadyTime::duration>(left);
  }
  auto budget = timeout;
  if (auto listed = CommandTimeout(command)) budget = std::max(budget, *listed + kGrace);
  return now + std::chrono::duration_cast<SteadyTime::duration>(budget);
}

base::Status Validate(const cv1::Event& ev) {
  if (ev.protocol != cv1::kProtocol) return base::Fail("unsupported protocol: " + ev.protocol);
  if (base::TrimSpace(ev.event_id).empty()) return base::Fail("missing event_id");
  if (ev.sequence <= 0) return base::Fail("invalid sequence");
  if (!base::ParseRFC3339(ev.timestamp)) return base::Fail("invalid timestamp");
  if (base::TrimSpace(ev.type).empty()) return base::Fail("missing event type");
  return base::Ok();
}

// The reader task owns the connection; the subscriber holds the queue's
// receiving end. The subscription's own context (a child of the caller's)
// lets Close and the destructor end the stream the way the caller's end does.
struct Subscription::State {
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<Conn> conn;
  base::BoundedQueue<cv1::Event> queue{kEventQueue};
  std::thread reader;

  explicit State(std::pair<base::Context, base::CancelFunc> own)
      : ctx(std::move(own.first)), cancel(std::move(own.second)) {}
  ~State() {
    cancel();
    if (reader.joinable()) reader.join();
  }

  // Why a stream ended is nobody's business but the subscriber's re-read
  // of the state, so nothing here is reported.
  void Read() {
    while (!ctx.IsDone()) {
      auto line = conn->reader.Next(std::nullopt);
      if (!line || !*line) break;
      if (base::TrimSpace(**line).empty()) continue;
      auto ev = cv1::DecodeEvent(**line, kMaxLine);
      if (!ev || !Validate(*ev)) break;
      if (!queue.Send(ctx, std::move(*ev))) break;
    }
    // The watch goes before the descriptor, so a late end of the context
    // never shuts down a descriptor number that was given out again.
    conn->watch.Reset();
    queue.Close();
    conn.reset();
  }
};

Subscription::Subscription(std::unique_ptr<State> s) : state_(std::move(s)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

base::Result<cv1::Event> Subscription::Next() {
  auto ev = TAVREL_TRY(Receive(base::Context::Background()));
  if (!ev) return base::Fail("subscription ended");
  return std::move(*ev);
}

base::Result<std::optional<cv1::Event>> Subscription::Receive(const base::Context& ctx) {
  if (!state_) return std::optional<cv1::Event>();
  return state_->queue.Receive(ctx);
}

base::Signal Subscription::Ready() {
  if (!state_) {
    base::Signal ended;
    ended.Fire();
    return ended;
  }
  return state_->queue.Ready();
}

std::optional<cv1::Event> Subscription::TryReceive() {
  if (!state_) return std::nullopt;
  return state_->queue.TryReceive();
}

void Subscription::Close() {
  if (state_) state_->cancel();
}

size_t Subscription::QueuedForTesting() const { return state_ ? state_->queue.Size() : 0; }

cv1::Request Client::NewRequest(std::string_view command, std::string_view repo_id, cv1::RawJSON payload) const {
  return cv1::Request{.protocol = std::string(cv1::kProtocol),
                      .request_id = base::Uuid::NewRandom().String(),
                      .client_id = client_id,
                      .command = std::string(command),
                      .repo_id = std::string(repo_id),
                      .payload = payload.empty() ? std::string("{}") : std::move(payload)};
}

base::Result<cv1::Response> Client::Do(const base::Context& ctx, const cv1::Request& req) const {
  if (SizeGuarded(req.command) && req.payload.size() > kMaxPublicSharePayload) {
    return cv1::ErrorResponse(req.request_id, cv1::BodyOf(errcat::Of("SHARE-1003", "public_share.request_too_large")));
  }
  auto conn = TAVREL_TRY(Open(*this, ctx));
  return RoundTrip(*conn, req, ExchangeDeadline(ctx, req.command, timeout, std::chrono::steady_clock::now()));
}

base::Result<cv1::Response> Client::Exchange(const base::Context& ctx, std::string_view command,
                                             std::string_view repo_id, cv1::RawJSON payload) const {
  return Do(ctx, NewRequest(command, repo_id, std::move(payload)));
}

base::Result<cv1::RawJSON> Client::Call(const base::Context& ctx, std::string_view command, std::string_view repo_id,
                                        cv1::RawJSON payload) const {
  auto resp = TAVREL_TRY(Exchange(ctx, command, repo_id, std::move(payload)));
  if (resp.status == cv1::kStatusError) return base::Fail(ResponseErr(resp));
  if (resp.result.empty()) return cv1::RawJSON("{}");
  return resp.result;
}

base::Result<Subscription> Client::Subscribe(const base::Context& ctx) const {
  auto st = std::make_unique<Subscription::State>(base::Context::WithCancel(ctx));
  // On a failure st goes, and with it the connection and the watch.
  st->conn = TAVREL_TRY(Open(*this, st->ctx));
  auto req = NewRequest(cv1::kEventsSubscribe, "");
  // The command is not listed: the handshake gets the base time-out.
  auto deadline = ExchangeDeadline(ctx, req.command, timeout, std::chrono::steady_clock::now());
  auto resp = TAVREL_TRY(HandshakeAnswer(ctx, *st->conn, req, deadline));
  if (resp.protocol != cv1::kProtocol || resp.request_id != req.request_id) {
    return base::Fail(
        base::Errorf("subscribe: bad response envelope (protocol=%q request_id=%q)", resp.protocol, resp.request_id));
  }
  if (resp.status == cv1::kStatusError) return base::Fail(ResponseErr(resp));
  if (resp.status != cv1::kStatusOK) return base::Fail(base::Errorf("subscribe: unknown status %q", resp.status));
  if (!Streaming(resp.result)) return base::Fail("subscribe: invalid streaming acknowledgement");
  if (auto done = ctx.Err(); !done) return base::Fail(base::Errorf("subscribe: %w", done.error()));
  st->reader = std::thread([s = st.get()] { s->Read(); });
  return Subscription(std::move(st));
}

}  // namespace tavrel::ipcclient
