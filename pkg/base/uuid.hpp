// uuid.hpp: random (version 4) and name-based SHA-1 (version 5) UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::base {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;
  Uuid() : bytes_{} {}
  explicit Uuid(const Bytes& b) : bytes_(b) {}

  // Version 4 from a cryptographically secure source.
  static Uuid NewRandom();
  // Version 5: SHA-1 of the namespace's bytes followed by the name.
  static Uuid NewSHA1(const Uuid& ns, std::string_view name);
  // Accepts the canonical 36-character form, 32 hexadecimal digits, the
  // braced form {…} and the URN form urn:uuid:…, in either letter case.
  // Error: "invalid UUID %q".
  static Result<Uuid> Parse(std::string_view text);

  // Well-known namespaces of RFC 4122.
  static const Uuid& NamespaceDNS();
  static const Uuid& NamespaceURL();
  static const Uuid& NamespaceOID();

  // Canonical lower-case form: 8-4-4-4-12 hexadecimal digits.
  std::string String() const;
  const Bytes& bytes() const { return bytes_; }
  bool IsNil() const;
  int Version() const { return bytes_[6] >> 4; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

}  // namespace tavrel::base
