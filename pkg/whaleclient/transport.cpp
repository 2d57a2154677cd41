// transport.cpp: the SSH exchange of one Vozuv request.
#include "pkg/whaleclient/transport.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/peer.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::whaleclient {

namespace v1 = vozuv::v1;

struct Transport::State : sshconv::Peer {
  explicit State(sshconv::Peer p) : Peer(std::move(p)) {}
};

namespace {

// How long one read of the session's output waits before it looks again;
// a closed connection ends the wait at once.
constexpr std::chrono::milliseconds kReadSlice{100};
// The largest piece of a window handed to the channel at once.
constexpr size_t kWindowPiece = 256 * 1024;
// Output the server sends while a window is still going up is kept for the
// frame reader; beyond this much it is left in the channel (and the server
// waits), so a talkative server cannot make the client buffer without end.
constexpr size_t kEarlyOutputCap = 1 << 20;

// When the context ended, the failure that the closing caused is reported
// with the context's reason.
base::Error withContext(const base::Context& ctx, const base::Error& err) {
  if (!ctx.IsDone()) return err;
  return sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNetwork},
                          base::Sprintf("%s (%s)", err.Message(), ctx.Err().error().Message()),
                          {err, ctx.Err().error()});
}

// The session's standard streams. Output is read through Reader; standard
// error goes to the limited buffer whenever the channel is read.
class sessionStreams final : public v1::Reader, public v1::Writer {
 public:
  sessionStreams(const base::Context& ctx, sshconv::Channel& ch, detail::limitedBuffer& err)
      : ctx_(ctx), ch_(ch), err_(err) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    while (early_.size() == early_pos_) {
      if (eof_) return size_t{0};
      auto chunk = ch_.Read(std::min<size_t>(buf.size(), 65536), kReadSlice);
      if (!chunk) return base::Fail(withContext(ctx_, chunk.error()));
      err_.Write(chunk->err);
      if (!chunk->out.empty()) {
        size_t n = std::min(buf.size(), chunk->out.size());
        std::copy_n(chunk->out.data(), n, buf.data());
        if (n < chunk->out.size()) keepEarly(std::string_view(chunk->out).substr(n));
        if (chunk->eof) eof_ = true;
        return n;
      }
      if (chunk->eof) eof_ = true;
    }
    size_t n = std::min(buf.size(), early_.size() - early_pos_);
    std::copy_n(early_.data() + early_pos_, n, buf.data());
    early_pos_ += n;
    if (early_pos_ == early_.size()) {
      early_.clear();
      early_pos_ = 0;
    }
    return n;
  }

  // Standard input, in pieces; between pieces whatever the command has
  // written meanwhile is taken in, so a command that talks while it reads
  // never waits on this side.
  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      std::string_view piece = bytes.substr(0, kWindowPiece);
      if (auto st = ch_.Write(piece); !st) return base::Fail(withContext(ctx_, st.error()));
      bytes.remove_prefix(piece.size());
      TAVREL_TRY(drain());
    }
    return base::Ok();
  }

  // Ends the command: end of input (its failure is returned), then the
  // output read and dropped to its end, then the exit status.
  base::Status CloseInput() {
    if (auto st = ch_.CloseInput(); !st) return base::Fail(withContext(ctx_, st.error()));
    return base::Ok();
  }

  // Reads the output to its end (dropping it) and waits for the exit
  // status: Ok for status 0, else the failure as the shared conversation
  // words it ("remote command exited with status %d", ...).
  base::Status Wait() {
    early_.clear();
    early_pos_ = 0;
    while (!eof_) {
      auto chunk = ch_.Read(65536, kReadSlice);
      if (!chunk) return base::Fail(withContext(ctx_, chunk.error()));
      err_.Write(chunk->err);
      if (chunk->eof) eof_ = true;
    }
    auto status = ch_.Exit();
    if (!status) return base::Fail(withContext(ctx_, status.error()));
    sshconv::Reply reply;
    reply.exit_status = *status;
    if (!reply.exit_status) reply.exit_signal = ch_.Signal();
    return sshconv::ExitReport(reply);
  }

 private:
  void keepEarly(std::string_view bytes) {
    if (early_pos_ > 0) {
      early_.erase(0, early_pos_);
      early_pos_ = 0;
    }
    early_.append(bytes);
  }

  base::Status drain() {
    if (eof_ || early_.size() - early_pos_ >= kEarlyOutputCap) return base::Ok();
    auto chunk = ch_.Read(65536, std::chrono::milliseconds(0));
    if (!chunk) return base::Fail(withContext(ctx_, chunk.error()));
    err_.Write(chunk->err);
    keepEarly(chunk->out);
    if (chunk->eof) eof_ = true;
    return base::Ok();
  }

  const base::Context& ctx_;
  sshconv::Channel& ch_;
  detail::limitedBuffer& err_;
  std::string early_;
  size_t early_pos_ = 0;
  bool eof_ = false;
};

}  // namespace

namespace detail {

size_t limitedBuffer::Write(std::string_view bytes) {
  if (kept_.size() < kCap) kept_.append(bytes.substr(0, kCap - kept_.size()));
  return bytes.size();
}

base::Result<v1::Response> readResponse(v1::BufferedReader& out, const v1::Request& request) {
  std::string body = TAVREL_TRY_WRAP(v1::ReadHeader(out, v1::kResultMagic), "read Vozuv response");
  v1::Response response = TAVREL_TRY_WRAP(v1::ParseResponse(body), "parse Vozuv response");
  if (response.RequestID != request.RequestID || response.Operation != request.Operation) {
    return base::Fail("Vozuv response does not match request");
  }
  if (response.Status == v1::kStatusError) return base::Fail(NewRemoteError(std::move(*response.Error)));
  return response;
}

}  // namespace detail

base::Result<std::shared_ptr<Transport>> NewTransport(const TransportConfig& config) {
  auto peer = sshconv::OpenPeer("Vozuv",
                                {.address = config.Address,
                                 .identity_file = config.IdentityFile,
                                 .known_hosts = config.KnownHosts,
                                 .port = config.Port,
                                 .timeout = config.Timeout},
                                kDefaultTransportTimeout);
  if (!peer) return base::Fail(peer.error());
  return std::make_shared<Transport>(std::make_shared<const Transport::State>(std::move(*peer)));
}

const std::string& Transport::address() const { return state_->address; }
base::Duration Transport::timeout() const { return state_->timeout; }

base::Result<v1::Response> Transport::Do(const base::Context& ctx, const v1::Request& request, v1::Reader* payload,
                                         const std::vector<v1::Writer*>& destinations) {
  TAVREL_TRY(v1::Validate(request));
  const std::string body = v1::Encode(request);
  const sshconv::ConversationSpec spec = state_->Spec(ctx, account_, std::string(v1::kCommand));

  auto dialled = sshconv::Connection::Dial(ctx, spec.host, spec.port, spec.connect_timeout);
  if (!dialled) return base::Fail(base::Errorf("connect Vozuv endpoint: %w", dialled.error()));
  // Destroyed in reverse order: the session, then the deadline and the
  // context hook, then the connection.
  std::unique_ptr<sshconv::Connection> conn = std::move(*dialled);
  base::Timer deadline = conn->CloseAt(*ctx.GetClock(), *spec.deadline);
  base::Subscription hook = conn->CloseWhen(ctx.Done());

  if (auto st = conn->Handshake(spec.handshake); !st) {
    return base::Fail(base::Errorf("Vozuv SSH handshake: %w", withContext(ctx, st.error())));
  }
  auto opened = conn->OpenSession();
  if (!opened) return base::Fail(base::Errorf("start Vozuv session: %w", withContext(ctx, opened.error())));
  std::unique_ptr<sshconv::Channel> channel = std::move(*opened);
  if (auto st = channel->Exec(spec.command); !st) {
    return base::Fail(base::Errorf("start Vozuv session: %w", withContext(ctx, st.error())));
  }

  detail::limitedBuffer stderr_text;
  sessionStreams io(ctx, *channel, stderr_text);
  // Before the final answer, the command's end is awaited but its outcome
  // is not what the caller hears about.
  auto abandon = [&](base::Error err) -> base::Result<v1::Response> {
    base::IgnoreError(io.CloseInput(), "the exchange already failed");
    base::IgnoreError(io.Wait(), "the exchange already failed");
    return base::Fail(std::move(err));
  };

  if (auto st = v1::WriteFrame(io, v1::kRequestMagic, body); !st) {
    return abandon(base::Errorf("write Vozuv request: %w", st.error()));
  }
  v1::BufferedReader out(io, 4096);

  if (request.Operation == v1::kOperationPutWindow) {
    if (!destinations.empty()) return abandon(base::Error::New("Vozuv PUT window cannot receive payload"));
    if (payload == nullptr) return abandon(base::Error::New("Vozuv PUT window requires payload"));
    auto interim = detail::readResponse(out, request);
    if (!interim) return abandon(interim.error());
    if (interim->Status != v1::kStatusContinue || interim->Result->Offset != request.Offset) {
      return abandon(base::Error::New("Vozuv server did not confirm the requested durable offset"));
    }
    v1::CopyOutcome sent = v1::CopyN(io, *payload, request.PayloadSize, kWindowPiece);
    if (!sent.status) {
      return abandon(base::Errorf("send Vozuv window after %d of %d bytes: %w", sent.copied, request.PayloadSize,
                                  sent.status.error()));
    }
  } else if (payload != nullptr) {
    return abandon(base::Error::New("Vozuv control operation cannot carry payload"));
  }

  if (auto st = io.CloseInput(); !st) {
    base::IgnoreError(io.Wait(), "closing the input already failed");
    return base::Fail(st.error());
  }

  base::Result<v1::Response> final = detail::readResponse(out, request);
  if (final) {
    if (request.Operation == v1::kOperationGetWindow) {
      if (destinations.size() != 1 || destinations.front() == nullptr) {
        final = base::Fail("Vozuv GET window requires one destination");
      } else if (final->Result->Offset != request.Offset || final->Result->PayloadSize != request.PayloadSize) {
        final = base::Fail("Vozuv GET window does not match requested offset and size");
      } else {
        const int64_t want = final->Result->PayloadSize;
        v1::CopyOutcome got = v1::CopyN(*destinations.front(), out, want, kWindowPiece);
        if (!got.status) {
          final = base::Fail(
              base::Errorf("receive Vozuv window after %d of %d bytes: %w", got.copied, want, got.status.error()));
        }
      }
    } else if (!destinations.empty()) {
      final = base::Fail("Vozuv control operation cannot receive payload");
    }
  }

  if (auto st = io.Wait(); !st) {
    return base::Fail(base::Errorf("Vozuv session failed: %w: %s", st.error(), stderr_text.String()));
  }
  if (!final) return base::Fail(final.error());
  return final;
}

}  // namespace tavrel::whaleclient
