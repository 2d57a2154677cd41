// client.cpp: one request per connection, and the event subscription.
#include "pkg/ipcclient/client.hpp"

#include <sys/socket.h>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/ipcclient/wire.hpp"

namespace tavrel::ipcclient {

namespace cv1 = contract::v1;

namespace {

// The daemon writes lines of any size up to the limit it reads itself.
constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kInitialBuffer = 4096;
constexpr auto kGrace = std::chrono::seconds(15);

// One open connection whose end of context shuts it down. The registration
// is released before the descriptor closes.
struct Conn {
  base::UniqueFd fd;
  base::Subscription watch;
  LineReader reader;

  Conn(base::UniqueFd f, const base::Signal& done) : fd(std::move(f)), reader(fd.get(), kInitialBuffer, kMaxLine) {
    int raw = fd.get();
    watch = done.OnFire([raw] { ::shutdown(raw, SHUT_RDWR); });
  }
  ~Conn() { watch.Reset(); }
};

Deadline DeadlineOf(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (auto d = ctx.Deadline()) {
    auto left = *d - ctx.GetClock()->Now();
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout + kGrace);
}

base::Result<std::unique_ptr<Conn>> Open(const Client& c, const base::Context& ctx) {
  auto fd = Dial(c.socket_path, c.timeout);
  if (!fd) return base::Fail(base::Errorf("daemon unreachable (%s): %w", c.socket_path.native(), fd.error()));
  return std::make_unique<Conn>(std::move(*fd), ctx.Done());
}

base::Result<cv1::Response> RoundTrip(Conn& conn, const cv1::Request& req, Deadline deadline) {
  if (auto st = WriteAll(conn.fd.get(), cv1::EncodeRequest(req) + "\n", deadline); !st) {
    return base::Fail(base::Errorf("send: %w", st.error()));
  }
  std::optional<std::string> line;
  for (;;) {
    auto next = conn.reader.Next(deadline);
    if (!next) return base::Fail(base::Errorf("receive: %w", next.error()));
    if (!*next) return base::Fail("receive: connection closed");
    if (!base::TrimSpace(**next).empty()) {
      line = std::move(*next);
      break;
    }
  }
  auto resp = cv1::DecodeResponse(*line);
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

cv1::Request NewRequest(const Client& c, std::string_view command, std::string_view repo_id, cv1::RawJSON payload) {
  return cv1::Request{.protocol = std::string(cv1::kProtocol),
                      .request_id = base::Uuid::NewRandom().String(),
                      .client_id = c.client_id,
                      .command = std::string(command),
                      .repo_id = std::string(repo_id),
                      .payload = payload.empty() ? std::string("{}") : std::move(payload)};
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

base::Result<cv1::Response> Client::Exchange(const base::Context& ctx, std::string_view command,
                                             std::string_view repo_id, cv1::RawJSON payload) const {
  auto conn = TAVREL_TRY(Open(*this, ctx));
  return RoundTrip(*conn, NewRequest(*this, command, repo_id, std::move(payload)), DeadlineOf(ctx, timeout));
}

base::Result<cv1::RawJSON> Client::Call(const base::Context& ctx, std::string_view command, std::string_view repo_id,
                                        cv1::RawJSON payload) const {
  auto resp = TAVREL_TRY(Exchange(ctx, command, repo_id, std::move(payload)));
  if (resp.status == cv1::kStatusError) {
    if (!resp.error) return base::Fail("error response from daemon");
    ResponseError re{.body = *resp.error};
    std::string text = re.Text();
    return base::Fail(base::Error::WithPayload(std::move(re), std::move(text)));
  }
  if (resp.result.empty()) return cv1::RawJSON("{}");
  return resp.result;
}

base::Result<Subscription> Client::Subscribe(const base::Context& ctx) const {
  auto conn = TAVREL_TRY(Open(*this, ctx));
  auto resp = TAVREL_TRY(RoundTrip(*conn, NewRequest(*this, cv1::kEventsSubscribe, "", {}), DeadlineOf(ctx, timeout)));
  if (resp.status != cv1::kStatusOK) {
    if (!resp.error) return base::Fail("error response from daemon");
    ResponseError re{.body = *resp.error};
    std::string text = re.Text();
    return base::Fail(base::Error::WithPayload(std::move(re), std::move(text)));
  }
  auto st = std::make_unique<Subscription::State>();
  st->conn = std::move(conn);
  return Subscription(std::move(st));
}

}  // namespace tavrel::ipcclient
