// client.cpp: one request per connection, and the event subscription.
#include "pkg/ipcclient/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/contractwire/wire.hpp"

namespace tavrel::ipcclient {

namespace cv1 = contract::v1;
using contractwire::Dial;
using contractwire::ErrTimeout;
using contractwire::LineReader;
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
  auto fd = Dial(c.socket_path, c.timeout, ctx);
  if (!fd) return base::Fail(base::Errorf("daemon unreachable (%s): %w", c.socket_path.native(), fd.error()));
  return std::make_unique<Conn>(std::move(*fd), ctx.Done());
}

base::Status Send(Conn& conn, const cv1::Request& req, Deadline deadline) {
  if (auto st = WriteAll(conn.fd.get(), cv1::RequestLine(req), deadline); !st) {
    return base::Fail(base::Errorf("send: %w", conn.IOFailure(st.error())));
  }
  return base::Ok();
}

base::Result<cv1::Response> Check(const cv1::Request& req, std::string_view text) {
  auto resp = cv1::DecodeResponse(text, std::numeric_limits<size_t>::max());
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
  auto value = ReadValue(conn.fd.get(), deadline, kInitialBuffer);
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

// The subscription's answer is a line: the events follow on the same
// connection, read by the same line reader.
base::Result<cv1::Response> LineRoundTrip(Conn& conn, const cv1::Request& req, Deadline deadline) {
  TAVREL_TRY(Send(conn, req, deadline));
  for (;;) {
    auto next = conn.reader.Next(deadline);
    if (!next) return base::Fail(base::Errorf("receive: %w", conn.IOFailure(next.error())));
    if (!*next) return base::Fail("receive: connection closed");
    if (!base::TrimSpace(**next).empty()) return Check(req, **next);
  }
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

template <class R>
base::Result<R> DecodeResult(std::string_view command, const cv1::RawJSON& raw) {
  R r{};
  if (auto st = cv1::UnmarshalInto(raw, r); !st) {
    return base::Fail(base::Errorf("decode %s result: %w", std::string(command), st.error()));
  }
  return r;
}

template <class R>
base::Result<R> TypedCall(const Client& c, const base::Context& ctx, std::string_view command, std::string_view repo_id,
                          cv1::RawJSON payload = {}) {
  auto raw = TAVREL_TRY(c.Call(ctx, command, repo_id, std::move(payload)));
  return DecodeResult<R>(command, raw);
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

struct Subscription::State {
  std::unique_ptr<Conn> conn;
};

Subscription::Subscription(std::unique_ptr<State> s) : state_(std::move(s)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

base::Result<cv1::Event> Subscription::Next() {
  if (!state_ || !state_->conn) return base::Fail("receive: subscription closed");
  for (;;) {
    auto next = state_->conn->reader.Next(std::nullopt);
    if (!next) return base::Fail(base::Errorf("receive: %w", next.error()));
    if (!*next) return base::Fail("receive: connection closed");
    if (base::TrimSpace(**next).empty()) continue;
    auto ev = cv1::DecodeEvent(**next);
    if (!ev) return base::Fail(base::Errorf("receive: %w", ev.error()));
    return ev;
  }
}

void Subscription::Close() {
  // Shutting down rather than closing: a Next running on another thread
  // still owns the descriptor and wakes up at the end of the stream.
  if (state_ && state_->conn) ::shutdown(state_->conn->fd.get(), SHUT_RDWR);
}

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

base::Result<std::vector<cv1::RepoSummary>> Client::RepoList(const base::Context& ctx) const {
  auto r = TAVREL_TRY(TypedCall<cv1::RepoListResult>(*this, ctx, "repo.list", ""));
  return r.Repos.value_or(std::vector<cv1::RepoSummary>{});
}

base::Result<cv1::RepoStatus> Client::RepoStatus(const base::Context& ctx, std::string_view repo_id) const {
  return TypedCall<cv1::RepoStatus>(*this, ctx, "repo.status", repo_id);
}

base::Result<std::vector<cv1::ErrorRecord>> Client::ErrorList(const base::Context& ctx, std::string_view repo_id,
                                                              int64_t limit) const {
  cv1::ErrorListPayload p{.RepoID = std::string(repo_id), .Limit = limit};
  auto r = TAVREL_TRY(TypedCall<cv1::ErrorListResult>(*this, ctx, "error.list", repo_id, cv1::Marshal(p)));
  return r.Errors.value_or(std::vector<cv1::ErrorRecord>{});
}

base::Result<std::string> Client::Lock(const base::Context& ctx, std::string_view repo_id,
                                       std::vector<std::string> paths) const {
  cv1::RepoLockPayload p{.Paths = std::move(paths)};
  auto r = TAVREL_TRY(TypedCall<cv1::LockResult>(*this, ctx, "repo.lock", repo_id, cv1::Marshal(p)));
  return r.Output;
}

base::Result<std::string> Client::Unlock(const base::Context& ctx, std::string_view repo_id,
                                         std::vector<std::string> paths) const {
  cv1::RepoLockPayload p{.Paths = std::move(paths)};
  auto r = TAVREL_TRY(TypedCall<cv1::LockResult>(*this, ctx, "repo.unlock", repo_id, cv1::Marshal(p)));
  return r.Output;
}

base::Result<cv1::SystemLifecycleResult> Client::SystemShutdown(const base::Context& ctx) const {
  return TypedCall<cv1::SystemLifecycleResult>(*this, ctx, "system.shutdown", "");
}

base::Result<Subscription> Client::Subscribe(const base::Context& ctx) const {
  auto conn = TAVREL_TRY(Open(*this, ctx));
  auto req = NewRequest(cv1::kEventsSubscribe, "");
  auto resp = TAVREL_TRY(
      LineRoundTrip(*conn, req, ExchangeDeadline(ctx, req.command, timeout, std::chrono::steady_clock::now())));
  if (resp.status != cv1::kStatusOK) return base::Fail(ResponseErr(resp));
  auto st = std::make_unique<Subscription::State>();
  st->conn = std::move(conn);
  return Subscription(std::move(st));
}

}  // namespace tavrel::ipcclient
