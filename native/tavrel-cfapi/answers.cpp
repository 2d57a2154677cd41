#include "native/tavrel-cfapi/answers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/base/atomic_file.hpp"

namespace tavrel::cfapi {

HRESULT HresultFromWin32(uint32_t e) {
  // Values with the top bit set are HRESULTs already (negative as signed).
  if (e == 0 || (e & 0x80000000u) != 0) return e;
  return 0x80070000u + (e & 0xFFFFu);
}

std::string HexResult(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

void AppendJsonString(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string SuccessDocument(std::string_view detail) {
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true";
  if (!detail.empty()) {
    out += ",\"detail\":";
    AppendJsonString(out, detail);
  }
  out += "}\n";
  return out;
}

std::string FailureDocument(std::string_view code, HRESULT hr) {
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":";
  AppendJsonString(out, code);
  out += ",\"hresult\":\"";
  out += HexResult(hr);
  out += "\"}\n";
  return out;
}

LineWriter& LineWriter::Instance() {
  static LineWriter writer;
  return writer;
}

bool LineWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // The line goes straight to the descriptor: there is no buffer of ours to
  // flush, and a reader sees it as soon as write returns.
  return static_cast<bool>(base::WriteAll(fd_, line, "answers"));
}

int LineWriter::Redirect(int fd) {
  std::lock_guard lock(mu_);
  int previous = fd_;
  fd_ = fd;
  return previous;
}

}  // namespace tavrel::cfapi
