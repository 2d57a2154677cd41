// endpoint.hpp: where a conversation dials and the name its host key is pinned under.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::sshconv {

// The host of a profile address: white space trimmed; when the address
// carries a port ("host:port", "[host]:port") only the host is kept; then
// surrounding brackets are removed. Fails with "invalid server address %q"
// when the host is empty or holds NUL, CR, LF, TAB or a space.
[[nodiscard]] base::Result<std::string> EndpointHost(std::string_view address);

// Splits "host:port" or "[host]:port". A text with no colon, or with more
// than one outside brackets (a bare IPv6 literal), does not split.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] bool SplitHostPort(std::string_view address, HostPort& out);

// 1 to 65535.
bool ValidPort(int port);

// "host:port", or "[host]:port" when the host holds a colon.
std::string DialAddress(std::string_view host, int port);

// The known-hosts name of a host and port as OpenSSH writes it: the bare
// host for port 22, else "[host]:port".
std::string KnownHostsName(std::string_view host, int port);

}  // namespace tavrel::sshconv
