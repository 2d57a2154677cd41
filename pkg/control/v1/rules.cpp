// rules.cpp: shared field rules of control records.
#include "pkg/control/v1/rules.hpp"

#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::control::v1::rules {

namespace {

// The pieces are views that own no text, so the key line must outlive the vector.
std::vector<std::string_view> Words(std::string_view line) { return base::SplitAt(line, " \t"); }

// The key blob of an OpenSSH public key: base64 of a string naming the key
// type, then the key. Only its framing is read here.
bool BlobNamesType(std::string_view b64, std::string_view type) {
  // Undecodable base64 and blobs too short for a length prefix both count as "does not name the
  // type". The size test must come first, because the four reads below and the subtraction size()
  // - 4 rely on it.
  auto blob = base::json::Base64Decode(b64);
  if (!blob || blob->size() < 4) return false;
  // Bytes are read as unsigned so that values of 0x80 and above are not sign-extended when
  // widened. The prefix is big-endian: 00 00 00 0b gives n = 11, the length of "ssh-ed25519".
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data());
  const size_t n = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 |
                   static_cast<size_t>(p[3]);
  // Comparing n with size() - 4 bounds the name by the bytes present, without adding to a length
  // that the input chose.
  return n <= blob->size() - 4 && std::string_view(*blob).substr(4, n) == type;
}

bool KnownKeyType(std::string_view w) {
  return w == "ssh-ed25519" || w == "ssh-rsa" || w == "ssh-dss" || w.starts_with("ecdsa-sha2-") ||
         w.starts_with("sk-") || w.ends_with("-cert-v01@openssh.com");
}

enum class KeyLine { kNone, kValid, kInvalid };

// The key type's name and the 32-byte key, each with its length.
constexpr size_t kEd25519BlobBytes = 4 + 11 + 4 + 32;

// A line "holds a key" when, with or without options in front, a known key
// type is followed by a base64 blob of that type (an Ed25519 blob of the
// wrong size does not parse, so its line is passed over like any other).
KeyLine ReadKeyLine(std::string_view line) {
  // Writing the bound as i + 1 < size() keeps words[i + 1] in range and lets an empty or one-word
  // line fall through to kNone.
  const auto words = Words(line);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (!KnownKeyType(words[i]) || !BlobNamesType(words[i + 1], words[i])) continue;
    const bool ed25519 = words[i] == "ssh-ed25519";
    if (ed25519 && base::json::Base64Decode(words[i + 1])->size() != kEd25519BlobBytes) continue;
    // The first matching pair settles the line. "ssh-ed25519 BLOB" has i = 0 and two words, so it
    // is valid; "restrict ssh-ed25519 BLOB" matches at i = 1, and a trailing comment makes three
    // words, so both are invalid.
    return ed25519 && i == 0 && words.size() == 2 ? KeyLine::kValid : KeyLine::kInvalid;
  }
  return KeyLine::kNone;
}

}  // namespace

base::Result<base::Uuid> ValidateUUID(std::string_view label, std::string_view value) {
  auto u = base::Uuid::Parse(value);
  if (!u) return base::Fail(base::Errorf("%s must be UUID: %w", label, u.error()));
  return *u;
}

// Parses and prints back: the other accepted spellings parse too, but String() does not reproduce
// them, so the comparison fails.
bool IsCanonicalUUID(std::string_view value) {
  auto u = base::Uuid::Parse(value);
  return u && u->String() == value;
}

base::Result<std::string> ValidatePlainEmail(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  const size_t at = v.find('@');
  // The order matters: the empty and npos tests short-circuit before at + 1 and v.size() - 1 are
  // used, neither of which would be meaningful there.
  if (v.empty() || v.size() > 254 || v.find_first_of("<>\r\n\t ") != std::string_view::npos ||
      at == std::string_view::npos || v.find('@', at + 1) != std::string_view::npos || at == 0 || at == v.size() - 1) {
    return base::Fail("must be a plain mailbox address");
  }
  return std::string(v);
}

base::Status ValidatePublicSharePath(std::string_view label, std::string_view value) {
  if (value.empty() || base::TrimSpace(value) != value || value.front() == '/' ||
      value.find('\\') != std::string_view::npos || value.find('\0') != std::string_view::npos ||
      value.find("//") != std::string_view::npos) {
    return base::Fail(base::Sprintf("%s is not a canonical repository-relative path", label));
  }
  size_t start = 0;
  while (true) {
    const size_t slash = value.find('/', start);
    // For "docs/" the last round starts at 5, the end of the text, where substr is still legal and
    // yields an empty segment. A trailing slash is therefore reported as a relative segment.
    const std::string_view seg = value.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return base::Fail(base::Sprintf("%s contains a relative segment", label));
    }
    if (slash == std::string_view::npos) return base::Ok();
    start = slash + 1;
  }
}

base::Status ValidateLockReleasePath(std::string_view value) {
  // The shared path rule runs first, so a path that breaks both rules fails with the shared rule's
  // text.
  TAVREL_TRY(ValidatePublicSharePath("lock release path", value));
  if (value.size() > 4096 || value.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("lock release path is too long or contains a line break");
  }
  return base::Ok();
}

base::Status ValidateObservedLockID(std::string_view value) {
  if (value.empty() || value.size() > 2048 || base::TrimSpace(value) != value ||
      value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::Fail("observed_lock_id is invalid");
  }
  return base::Ok();
}

bool ValidRealmRemovalOTP(std::string_view value) {
  // Length is measured after trimming, but blanks inside the value remain and are refused, as are
  // lower-case letters and the digits 0, 1, 8 and 9.
  const std::string_view v = base::TrimSpace(value);
  if (v.size() < 12 || v.size() > 64) return false;
  for (char c : v) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

base::Status ValidateRecoveryPublicKey(std::string_view value) {
  const auto invalid = [] { return base::Fail("must be one comment-free Ed25519 public key"); };
  std::string_view rest = base::TrimSpace(value);
  // Walks the text line by line until the first line that holds a key. Blank lines, "#" lines and
  // lines without a key are skipped before it; after it, even a "#" line is refused. Running out
  // of lines means no key was found.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    switch (ReadKeyLine(trimmed)) {
      // Inside the switch, continue moves the while loop on to the next line.
      case KeyLine::kNone: continue;
      case KeyLine::kInvalid: return invalid();
      case KeyLine::kValid:
        if (!base::TrimSpace(rest).empty()) return invalid();
        return base::Ok();
    }
  }
  return invalid();
}

base::Status ValidateTime(std::string_view value) {
  // The parsed time is dropped; the call is made for its error.
  TAVREL_TRY(base::ParseRFC3339(value));
  return base::Ok();
}

// True for an empty value and for one made of white space alone.
bool IsBlank(std::string_view value) { return base::TrimSpace(value).empty(); }

}  // namespace tavrel::control::v1::rules
