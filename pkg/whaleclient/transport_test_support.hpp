// transport_test_support.hpp: requests, answers and small streams shared
// by the transport's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"
#include "pkg/whaleclient/transport.hpp"

namespace tavrel::whaleclient {

// Lets a test log in under another account (a stock sshd has no
// "_tavrel-client").
class TransportTestPeer {
 public:
  // Writes the transport's field directly, so it takes effect for whatever reads the account after
  // this call; set it before the test makes the transport log in.
  static void SetAccount(Transport& t, std::string account) { t.account_ = std::move(account); }
};

namespace transport_test {

// These four values differ from one another, so a test that compares fields notices when one
// identifier ends up in another's place.
inline const std::string kRepo = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
inline const std::string kGeneration = "11111111-2222-4333-8444-555555555555";
inline const std::string kTransfer = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
inline const std::string kToken = "01234567-89ab-4cde-8f01-23456789abcd";

// Each call draws a new RequestID, so two requests for the same operation can still be told apart.
// The digest is 64 hex digits and so has the right form, but it is not computed from any payload.
// `size` is the expected size of the whole content, not of a window.
inline vozuv::v1::Request Base(std::string op, int64_t size = 100) {
  vozuv::v1::Request r;
  r.RequestID = base::Uuid::NewRandom().String();
  r.Operation = std::move(op);
  r.Identity = {kRepo, "media/big.bin", kGeneration, size, std::string(64, 'c')};
  return r;
}

// PUT_STATUS, PUT_COMMIT or any other operation without window fields.
inline vozuv::v1::Request Control(std::string op) { return Base(std::move(op)); }

// `size` describes the whole content and `n` only this window: PutWindow(100, 40, 30) stands for
// bytes 40 to 69 of 100. The bounds are not checked here, so a test can also build a window that
// lies outside the content.
inline vozuv::v1::Request PutWindow(int64_t size, int64_t offset, int64_t n) {
  vozuv::v1::Request r = Base(std::string(vozuv::v1::kOperationPutWindow), size);
  r.Offset = offset;
  r.PayloadSize = n;
  return r;
}

// Unlike PutWindow, this also fills in the revision, the transfer and the confirmation token. OkAt
// copies the TransferID back into its result.
inline vozuv::v1::Request GetWindow(int64_t size, int64_t offset, int64_t n) {
  vozuv::v1::Request r = Base(std::string(vozuv::v1::kOperationGetWindow), size);
  r.Revision = 12;
  r.TransferID = kTransfer;
  r.ConfirmationToken = kToken;
  r.Offset = offset;
  r.PayloadSize = n;
  return r;
}

// Copies the RequestID and the operation, so the answer matches the request it was built from.
// Result and Error stay unset for the callers to fill in.
inline vozuv::v1::Response Answer(const vozuv::v1::Request& r, std::string_view status) {
  vozuv::v1::Response a;
  a.RequestID = r.RequestID;
  a.Operation = r.Operation;
  a.Status = std::string(status);
  return a;
}

// "ok" with a result at offset (and a GET window's size).
inline vozuv::v1::Response OkAt(const vozuv::v1::Request& r, int64_t offset, int64_t payload_size = 0) {
  vozuv::v1::Response a = Answer(r, vozuv::v1::kStatusOK);
  a.Result = vozuv::v1::Result{.GenerationID = r.Identity.GenerationID,
                               .TransferID = r.TransferID,
                               .Offset = offset,
                               .State = "staging",
                               .PayloadSize = payload_size};
  return a;
}

// Starts from OkAt and replaces only the status, so a "continue" carries a result with the offset
// and a payload size of 0.
inline vozuv::v1::Response ContinueAt(const vozuv::v1::Request& r, int64_t offset) {
  vozuv::v1::Response a = OkAt(r, offset);
  a.Status = std::string(vozuv::v1::kStatusContinue);
  return a;
}

inline vozuv::v1::Response OffsetConflict(const vozuv::v1::Request& r, int64_t durable) {
  vozuv::v1::Response a = Answer(r, vozuv::v1::kStatusError);
  // The durable offset travels as decimal text among the error's parameters: 4096 becomes
  // {"offset", "4096"}. The key is the one runPut looks for before it asks the server for its
  // offset.
  a.Error = vozuv::v1::ErrorBody{"VOZUV-2003",
                                 "vozuv.offset_conflict",
                                 "Vozuv resume offset conflicts with durable state",
                                 {{"offset", std::to_string(durable)}}};
  return a;
}

inline vozuv::v1::Response AccessDenied(const vozuv::v1::Request& r) {
  vozuv::v1::Response a = Answer(r, vozuv::v1::kStatusError);
  a.Error = vozuv::v1::ErrorBody{"VOZUV-2002", "vozuv.access_denied", "Vozuv repository access denied", {}};
  return a;
}

// A payload held in memory (small windows only).
class StringPayload final : public vozuv::v1::Reader {
 public:
  explicit StringPayload(std::string text) : text_(std::move(text)) {}
  // Hands out what is left, up to the buffer's size. With 5 bytes of text and a buffer of 3,
  // successive calls return 3, 2 and then 0, which marks the end.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A destination that cancels a context once it has taken `after` bytes.
class CancelAfter final : public vozuv::v1::Writer {
 public:
  CancelAfter(int64_t after, base::CancelFunc cancel) : after_(after), cancel_(std::move(cancel)) {}
  base::Status Write(std::string_view bytes) override {
    // The bytes are counted before the comparison, so the write that crosses the limit is the one
    // that cancels, and it still reports success. With a limit of 10 and writes of 6 bytes, the
    // second write reaches 12 and cancels. Later writes call cancel_ again, so it has to tolerate
    // repeated calls.
    written_ += static_cast<int64_t>(bytes.size());
    if (written_ >= after_) cancel_();
    return base::Ok();
  }
  int64_t written() const { return written_; }

 private:
  int64_t after_;
  base::CancelFunc cancel_;
  int64_t written_ = 0;
};

// A loopback port that nothing listens on (bound, read, closed).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
  // getsockname then reads the choice back into the same structure. If a step fails the function
  // returns 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace transport_test
}  // namespace tavrel::whaleclient
