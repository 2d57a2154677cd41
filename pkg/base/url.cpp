// url.cpp: strict URL splitting.
#include "pkg/base/url.hpp"

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved and sub-delimiter characters: what a host name or user name may
// hold besides letters and digits (RFC 3986).
bool IsUnreservedOrSubDelim(char c) {
  if (IsAlpha(c) || IsAsciiDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

Error Bad(std::string_view url, std::string_view why) { return Error::New(Sprintf("parse %q: %s", url, why)); }

Result<std::string> Unescape(std::string_view url, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(Bad(url, "invalid URL escape"));
    out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

Result<URLParts> SplitURL(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(Bad(url, "invalid control character in URL"));
  }
  URLParts p;
  std::string_view rest = url;

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    const char c = rest[colon];
    const bool ok = colon == 0 ? IsAlpha(c) : (IsAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return Fail(Bad(url, "missing protocol scheme"));
    ++colon;
  }
  if (colon == 0 || colon == rest.size()) return Fail(Bad(url, "missing protocol scheme"));
  p.scheme.reserve(colon);
  for (size_t i = 0; i < colon; ++i) {
    const char c = rest[i];
    p.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  rest = rest.substr(colon + 1);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("//")) {
    p.path = std::string(rest);
    return p;
  }
  p.has_authority = true;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.has_user = true;
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    for (char c : userinfo) {
      // Percent escapes are checked when the parts are decoded.
      if (IsUnreservedOrSubDelim(c) || c == ':' || c == '@' || c == '%') continue;
      return Fail(Bad(url, "invalid user information"));
    }
    std::string_view user = userinfo;
    if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
      p.has_password = true;
      user = userinfo.substr(0, c);
      p.password = TAVREL_TRY(Unescape(url, userinfo.substr(c + 1)));
    }
    p.user = TAVREL_TRY(Unescape(url, user));
  }

  std::string_view portpart;
  if (hostport.starts_with("[")) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Bad(url, "missing ']' in host"));
    const std::string_view literal = hostport.substr(1, close - 1);
    if (literal.empty()) return Fail(Bad(url, "invalid IPv6 host"));
    for (char c : literal) {
      // Hex digits, colons and dots (an embedded IPv4 address); a zone
      // would need its own escape rules and is refused.
      if (!IsHex(c) && c != ':' && c != '.') return Fail(Bad(url, "invalid IPv6 host"));
    }
    p.host = std::string(literal);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Bad(url, "invalid character after IPv6 host"));
      p.has_port = true;
      portpart = after.substr(1);
    }
  } else {
    std::string_view host = hostport;
    if (size_t c = hostport.rfind(':'); c != std::string_view::npos) {
      p.has_port = true;
      host = hostport.substr(0, c);
      portpart = hostport.substr(c + 1);
    }
    for (char c : host) {
      if (IsUnreservedOrSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) continue;
      return Fail(Bad(url, Sprintf("invalid character %q in host name", std::string(1, c))));
    }
    p.host = std::string(host);
  }
  for (char c : portpart) {
    if (!IsAsciiDigit(c)) return Fail(Bad(url, Sprintf("invalid port %q after host", portpart)));
  }
  p.port = std::string(portpart);
  return p;
}

}  // namespace tavrel::base
