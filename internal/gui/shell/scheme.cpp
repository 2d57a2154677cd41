// scheme.cpp: the page files' names and media types.
#include "internal/gui/shell/scheme.hpp"

#include <array>
#include <utility>

namespace tavrel::shell::detail {

std::optional<std::string> PageResource(std::string_view prefix, std::string_view host, std::string_view path) {
  if (host != "app") return std::nullopt;
  if (path.empty() || path == "/") path = "/index.html";
  // front() needs a non-empty path, which the line above ensures by replacing "" with
  // "/index.html".
  if (path.front() != '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    // With no slash left, slash is npos and substr takes the whole remainder as the last segment.
    // "/locales/" therefore ends in an empty segment and is refused.
    const std::string_view segment = rest.substr(0, slash);
    // A bundle holds more than our pages (GTK's own resources): no segment
    // may climb out of the prefix.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // path keeps its leading slash, so prefix must come without a trailing one: "/p" and
  // "/index.html" give "/p/index.html".
  return std::string(prefix) + std::string(path);
}

std::string_view MediaType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The size test comes first because the subtraction would wrap around for a path shorter than
    // the extension. The match is case-sensitive, so "x.HTML" falls through to the default type.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace tavrel::shell::detail
