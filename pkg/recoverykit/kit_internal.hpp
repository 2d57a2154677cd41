// kit_internal.hpp: what the kit checks and the download share: the dial
// address of a kit's server, its host pin, and the strict reading of one
// JSON record. Internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "internal/sshconv/known_hosts.hpp"
#include "pkg/base/error.hpp"
#include "pkg/control/v1/codec.hpp"

namespace tavrel::recoverykit::detail {

// Where a kit's server is dialled: the normalised host and port, and the
// host and port joined ("[host]:port" when the host holds a colon).
struct RecoveryEndpoint {
  std::string host;
  int port = 22;
  std::string dial;
};
// The server-address normalisation's errors unchanged.
[[nodiscard]] base::Result<RecoveryEndpoint> recoveryEndpoint(std::string_view server_address);

// The one host key a kit accepts for its server: pins holds a single line
// for name (the known-hosts form of the dial address) with that key, so the
// handshake accepts exactly this key for exactly this address.
struct HostPin {
  std::string name;
  std::string blob;  // the pinned key's wire form
  sshconv::KnownHosts pins;
};
// Errors: "recovery kit host pin is invalid", "recovery kit host pin does
// not match server address".
[[nodiscard]] base::Result<HostPin> pinnedRecoveryHost(std::string_view known_host, std::string_view dial);

// The endpoint of a kit and its pin, as the identity check demands.
struct PinnedEndpoint {
  RecoveryEndpoint endpoint;
  HostPin pin;
};
[[nodiscard]] base::Result<PinnedEndpoint> validateRecoveryEndpoint(std::string_view server_address,
                                                                    std::string_view known_host);

// Decodes exactly one JSON value into a record, refusing unknown keys
// (the decoding error unchanged); anything but JSON white space after it fails
// with trailing_message.
template <class T>
[[nodiscard]] base::Status decodeOneRecord(std::string_view bytes, T& out, std::string_view trailing_message) {
  namespace codec = control::v1::codec;
  auto first = TAVREL_TRY(codec::DecodeFirst(bytes));
  T rec{};
  TAVREL_TRY(codec::DecodeObject(first.value, rec, std::string(codec::Record<T>::kName)));
  if (bytes.find_first_not_of(" \t\n\r", first.end) != std::string_view::npos) {
    return base::Fail(std::string(trailing_message));
  }
  out = std::move(rec);
  return base::Ok();
}

}  // namespace tavrel::recoverykit::detail
