// frame_fuzz.cpp: a stream of "tavrel whale-v1" frames as the other end wrote
// it, read the daemon's way (result frames, each followed by the bytes of a
// window its result announces) and the server's way (request frames). The
// first byte sets the size of the look-ahead buffer, since frame headers
// are read byte by byte through it. A record that decodes must encode to a
// body that decodes to the same record, and written as a frame must read
// back as the same body.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/vozuv/v1/vozuv.hpp"

namespace {

namespace v1 = tavrel::vozuv::v1;

constexpr int kMaxFrames = 16;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class Discard final : public v1::Writer {
 public:
  [[nodiscard]] tavrel::base::Status Write(std::string_view) override { return tavrel::base::Ok(); }
};

void FrameRoundTrip(std::string_view magic, const std::string& body) {
  v1::StringWriter out;
  Check(static_cast<bool>(v1::WriteFrame(out, magic, body)));
  v1::StringReader source(out.text());
  v1::BufferedReader in(source);
  auto back = v1::ReadHeader(in, magic);
  Check(back.has_value() && *back == body);
}

void Results(std::string_view stream, size_t buffer) {
  v1::StringReader source{std::string(stream)};
  v1::BufferedReader in(source, buffer);
  for (int i = 0; i < kMaxFrames; ++i) {
    auto body = v1::ReadHeader(in, v1::kResultMagic);
    if (!body) return;
    FrameRoundTrip(v1::kResultMagic, *body);
    auto response = v1::ParseResponse(*body);
    if (!response) continue;
    const std::string encoded = v1::Encode(*response);
    auto again = v1::ParseResponse(encoded);
    Check(again.has_value() && *again == *response && v1::Encode(*again) == encoded);
    if (response->Result && response->Result->PayloadSize > 0 && response->Operation == v1::kOperationGetWindow) {
      Discard sink;
      if (!v1::CopyN(sink, in, response->Result->PayloadSize, 4096).status) return;
    }
  }
}

void Requests(std::string_view stream, size_t buffer) {
  v1::StringReader source{std::string(stream)};
  v1::BufferedReader in(source, buffer);
  for (int i = 0; i < kMaxFrames; ++i) {
    auto request = v1::ReadRequest(in);
    if (!request) continue;
    (void)v1::Validate(*request);
    const std::string encoded = v1::Encode(*request);
    auto again = v1::ParseRequest(encoded);
    Check(again.has_value() && *again == *request && v1::Encode(*again) == encoded);
    v1::StringWriter out;
    Check(static_cast<bool>(v1::WriteRequest(out, *request)));
    v1::StringReader written(out.text());
    v1::BufferedReader reread(written);
    auto back = v1::ReadRequest(reread);
    Check(back.has_value() && *back == *request);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t buffer = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Results(stream, buffer);
  Requests(stream, buffer);
  return 0;
}
