// frame.cpp: the two-line frame header and its body.
#include <string>

#include "pkg/base/format.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::vozuv::v1 {

namespace {

// A decimal integer with an optional sign, as the peer's integer parser
// reads it; nothing else on the line.
bool parseLength(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

base::Status WriteFrame(Writer& out, std::string_view magic, std::string_view body) {
  if (body.size() > kMaxFrameBody) return base::Fail("Vozuv frame header exceeds limit");
  std::string header;
  header.reserve(magic.size() + 8);
  header.append(magic);
  header += '\n';
  header += std::to_string(body.size());
  header += '\n';
  // One write for the whole frame: a frame is at most 64 KiB and a peer
  // that reads it sees it arrive in one piece.
  header.append(body);
  return out.Write(header);
}

namespace detail {

base::Result<std::string> readLine(BufferedReader& in) {
  std::string line;
  for (;;) {
    char c = TAVREL_TRY(in.ReadByte());
    if (c == '\n') break;
    if (line.size() == kMaxHeaderLine) return base::Fail("Vozuv frame line exceeds limit");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace detail

base::Result<std::string> ReadHeader(BufferedReader& in, std::string_view magic) {
  std::string first = TAVREL_TRY(detail::readLine(in));
  if (first != magic) return base::Fail(base::Sprintf("unexpected Vozuv frame magic %q", first));
  std::string second = TAVREL_TRY(detail::readLine(in));
  int64_t length = 0;
  if (!parseLength(second, length) || length < 1 || length > static_cast<int64_t>(kMaxFrameBody)) {
    return base::Fail("invalid Vozuv frame header length");
  }
  std::string body(static_cast<size_t>(length), '\0');
  TAVREL_TRY(in.ReadFull(std::span<char>(body.data(), body.size())));
  return body;
}

base::Status WriteRequest(Writer& out, const Request& request) {
  return WriteFrame(out, kRequestMagic, Encode(request));
}

base::Status WriteResponse(Writer& out, const Response& response) {
  return WriteFrame(out, kResultMagic, Encode(response));
}

base::Result<Request> ReadRequest(BufferedReader& in) {
  std::string body = TAVREL_TRY(ReadHeader(in, kRequestMagic));
  return ParseRequest(body);
}

}  // namespace tavrel::vozuv::v1
