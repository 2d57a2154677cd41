#include "pkg/deploy/server_profile.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::deploy {
namespace {

bool IsIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool ContainsAny(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

// The standard host-and-port split: "host:port" with exactly one colon, or
// "[v6]:port". Nothing when the text is not of either form.
std::optional<HostPort> StandardSplit(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = address.substr(1, close - 1);
    std::string_view port = address.substr(close + 2);
    if (ContainsAny(host, "[]") || ContainsAny(port, "[]:")) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (ContainsAny(host, ":[]")) return std::nullopt;
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::optional<int> PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Blanks, control characters of a line and the separators of a URL's
// authority have no place in an SSH address.
constexpr std::string_view kAddressRefused("\0\r\n\t /@?#", 10);
constexpr std::string_view kIdRefused("/\\\0\r\n\t ", 7);

}  // namespace

base::Result<HostPort> SplitServerAddress(std::string_view address) {
  if (address.empty()) return base::Fail("server address is required");
  if (address.starts_with('[') && address.ends_with(']')) {
    std::string_view inner = address.substr(1, address.size() - 2);
    if (!IsIP(inner)) return base::Fail("server address is invalid");
    return HostPort{std::string(inner), "22"};
  }
  std::optional<HostPort> split = StandardSplit(address);
  if (!split) {
    if (IsIP(address) || address.find(':') == std::string_view::npos) return HostPort{std::string(address), "22"};
    return base::Fail("server address or port is invalid");
  }
  if (split->host.empty()) return base::Fail("server address is invalid");
  return *split;
}

base::Result<NormalizedAddress> NormalizeServerAddress(std::string_view address) {
  HostPort hp = TAVREL_TRY(SplitServerAddress(base::TrimSpace(address)));
  std::optional<int> port = PortNumber(hp.port);
  if (!port) return base::Fail("server port is invalid");
  return NormalizedAddress{hp.host, *port};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%s", host, port);
  return base::Sprintf("%s:%s", host, port);
}

std::string CleanKnownHostsPath(std::string_view path) { return base::CleanPath(base::TrimSpace(path)); }

base::Status ServerProfile::Validate() const {
  std::string_view id = base::TrimSpace(ID);
  if (id.empty() || ContainsAny(id, kIdRefused) || id == "." || id == "..") {
    return base::Fail("server profile ID is invalid");
  }
  if (Address != base::TrimSpace(Address) || ContainsAny(Address, kAddressRefused)) {
    return base::Fail("server address is invalid");
  }
  HostPort hp = TAVREL_TRY(SplitServerAddress(Address));
  if (!PortNumber(hp.port)) return base::Fail("server port is invalid");
  std::string known = CleanKnownHostsPath(KnownHostsPath);
  if (known == "." || !base::IsAbsPath(known)) return base::Fail("server known_hosts path must be absolute");
  return base::Ok();
}

base::Result<std::filesystem::path> ProfileStateRoot(const std::filesystem::path& state_root,
                                                     const ServerProfile& profile) {
  TAVREL_TRY(profile.Validate());
  if (!base::IsAbsPath(state_root.native())) return base::Fail("server state root must be absolute");
  std::string name = TAVREL_TRY(clientprofile::StateDirName(profile.ID));
  std::filesystem::path folder = std::filesystem::path(base::CleanPath(state_root.native())) / name;
  if (auto st = base::MakeDirs(folder, 0700); !st)
    return base::Fail(base::Wrap(st.error(), "create server state root"));
  if (::chmod(folder.c_str(), 0700) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("chmod", folder.native(), errno), "secure server state root"));
  }
  return folder;
}

}  // namespace tavrel::deploy
