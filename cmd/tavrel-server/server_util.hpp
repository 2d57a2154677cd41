// server_util.hpp: small steps the server's commands share.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/sshserver/server.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::server::detail {

// The layout of the JSON files the server keeps: indented, with one line
// feed at the end.
inline const base::json::EncodeOptions kFileLayout{.indent = 2, .trailing_newline = true};

// Removes p and everything under it; a missing p is no error.
[[nodiscard]] inline base::Status RemoveAll(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return base::Fail(base::ErrnoError("remove", p.string(), ec.value()));
  return base::Ok();
}

// Tells the session why a command is refused, as "tavrel-server: message",
// and answers the command's exit status.
inline int Refuse(sshserver::Streams& io, std::string_view message) {
  base::IgnoreError(io.WriteError("tavrel-server: " + std::string(message) + "\n"),
                    "the exit status already tells the refusal");
  return 1;
}

struct RequestLine {
  std::string text;  // without its line feed
  bool too_large = false;
};

// A command's request: one line of at most `cap` bytes, its line feed
// included, or everything up to the end of input. Bytes after the line feed
// are not part of the request and are left unread or dropped.
[[nodiscard]] inline base::Result<RequestLine> ReadRequestLine(sshserver::Streams& io, size_t cap) {
  RequestLine line;
  std::array<char, 16 << 10> buf;
  for (;;) {
    const size_t n = TAVREL_TRY(io.Read(buf));
    if (n == 0) break;
    const std::string_view chunk(buf.data(), n);
    const size_t nl = chunk.find('\n');
    line.text.append(chunk.substr(0, nl));
    if (line.text.size() + 1 > cap) {
      line.too_large = true;
      line.text.clear();
      return line;
    }
    if (nl != std::string_view::npos) break;
  }
  return line;
}

}  // namespace tavrel::server::detail
