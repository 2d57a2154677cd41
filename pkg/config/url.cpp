// url.cpp: the scheme spelling of configured URLs.
#include "pkg/config/url.hpp"

namespace tavrel::config {

std::string WithLowerScheme(std::string_view url) {
  std::string out(url);
  const size_t colon = out.find(':');
  for (size_t i = 0; i < colon && i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavrel::config
