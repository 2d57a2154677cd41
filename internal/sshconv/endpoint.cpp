#include "internal/sshconv/endpoint.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::sshconv {

bool SplitHostPort(std::string_view address, HostPort& out) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    std::string_view port = address.substr(close + 2);
    if (port.find_first_of(":[]") != std::string_view::npos) return false;
    out = {std::string(address.substr(1, close - 1)), std::string(port)};
    return true;
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return false;
  if (address.find_first_of("[]") != std::string_view::npos) return false;
  out = {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  return true;
}

base::Result<std::string> EndpointHost(std::string_view address) {
  std::string_view trimmed = base::TrimSpace(address);
  std::string host(trimmed);
  if (HostPort hp; SplitHostPort(trimmed, hp)) host = hp.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos) {
    return base::Fail(base::Sprintf("invalid server address %q", address));
  }
  return host;
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

std::string DialAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

std::string KnownHostsName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return base::Sprintf("[%s]:%d", host, port);
}

}  // namespace tavrel::sshconv
