// known_hosts.hpp: the pinned known-hosts file of one server.
//
// A small reader of the OpenSSH known-hosts format rather than the SSH
// library's own: that one cannot report a revoked key, looks names up only as
// it derives them itself, and reads the user's files. This reader takes one
// file, never writes it, and answers for exactly the name it is asked about.
//
// Understood: "names keytype base64 [comment]" lines; names as a comma list of
// plain names, "[host]:port" names, "*" and "?" wildcards and "!" negations;
// hashed names "|1|salt|hash" (HMAC-SHA1 of the name keyed by the salt, both
// base64); the "@revoked" marker. "@cert-authority" lines are skipped (no
// conversation accepts host certificates). Blank lines and "#" comments are
// ignored; any other line that does not parse makes the whole file malformed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::sshconv {

enum class HostKeyVerdict {
  kMatch,    // a line for the name holds the presented key
  kUnknown,  // no line for the name
  kChanged,  // lines for the name, none with the presented key
  kRevoked,  // the presented key is marked revoked for the name
};

class KnownHosts {
 public:
  // Reads and parses the file (at most 4 MiB). Errors: the read error, or
  // "%s line %d: %s" for a malformed line.
  [[nodiscard]] static base::Result<KnownHosts> Load(const std::filesystem::path& path);
  // Parses text; source names it in errors.
  [[nodiscard]] static base::Result<KnownHosts> Parse(std::string_view text, std::string_view source = "known_hosts");

  // The verdict for a presented key (its type name and raw public-key blob)
  // under name ("host" or "[host]:port", see KnownHostsName).
  HostKeyVerdict Check(std::string_view name, std::string_view key_type, std::string_view key_blob) const;
  // Whether any non-revoked line names name.
  bool Knows(std::string_view name) const;

  // A host key as a line holds it: its type name and raw public-key blob.
  struct Key {
    std::string type;
    std::string blob;
  };
  // The key of the first line, in file order, that is not revoked, whatever
  // names it lists; none when there is no such line.
  std::optional<Key> FirstKey() const;

 private:
  struct Entry {
    bool revoked = false;
    std::string names;  // the pattern list, or the "|1|..." hashed name
    std::string type;
    std::string blob;  // decoded key
  };
  static bool NameMatches(const Entry& e, std::string_view name);
  std::vector<Entry> entries_;
};

}  // namespace tavrel::sshconv
