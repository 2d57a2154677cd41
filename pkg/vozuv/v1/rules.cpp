// rules.cpp: the request, identity and logical path rules.
#include <string>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::vozuv::v1 {

// Accepts exactly one spelling per value: 36 characters in groups of 8-4-4-4-12, hyphens at
// indexes 8, 13, 18 and 23, lower-case hex elsewhere. Identifiers can therefore be compared as
// plain text. Version and variant digits are not looked at, so the all-zero UUID passes.
bool CanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace detail {

// The label becomes the start of the message, so callers pass the JSON name of the field.
base::Status validateCanonicalUUID(std::string_view label, std::string_view text) {
  if (!CanonicalUUID(text)) return base::Fail(base::Sprintf("%s must be a canonical UUID", label));
  return base::Ok();
}

}  // namespace detail

namespace {

// Counted in bytes, so a path with many non-ASCII letters reaches it with fewer characters.
constexpr size_t kMaxLogicalPath = 4096;

// A SHA-256 digest has 32 bytes, hence 64 hex digits. Upper case is refused, which again leaves
// one spelling per digest.
bool lowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The order matters: size and offset are bounded first, so that the subtraction in the last check
// can neither overflow nor go negative.
base::Status windowRules(const Request& r) {
  if (r.Identity.ExpectedSize < 1 || r.Identity.ExpectedSize > kMaxExpectedSize) {
    return base::Fail("expected size is outside the Vozuv limit");
  }
  // An offset equal to the size passes here, but leaves 0 bytes, so the payload check then refuses
  // any window there.
  if (r.Offset < 0 || r.Offset > r.Identity.ExpectedSize) {
    return base::Fail("offset must be in range 0..expected_size");
  }
  // Subtracts instead of adding offset and payload, as that sum could overflow. With size 1000 and
  // offset 100, at most 900 bytes fit: 900 passes, 901 fails.
  if (r.PayloadSize < 1 || r.PayloadSize > kMaxPayloadSize || r.PayloadSize > r.Identity.ExpectedSize - r.Offset) {
    return base::Fail(base::Sprintf("payload_size must fit the generation and be in range 1..%d", kMaxPayloadSize));
  }
  return base::Ok();
}

// Zero and empty mean "not given", since the decoder leaves absent members that way. An explicit
// "revision":0 is thus the same as none.
bool noGetFields(const Request& r) { return r.Revision == 0 && r.TransferID.empty() && r.ConfirmationToken.empty(); }
bool noWindow(const Request& r) { return r.Offset == 0 && r.PayloadSize == 0; }
bool getTransfer(const Request& r) {
  return r.Revision > 0 && CanonicalUUID(r.TransferID) && CanonicalUUID(r.ConfirmationToken);
}
bool quoteFields(const Request& r) {
  return r.Revision > 0 && r.TransferID.empty() && r.ConfirmationToken.empty() && noWindow(r);
}

}  // namespace

// The first broken rule decides the message, so the order of the checks is part of the behaviour
// that the tests pin.
base::Status ValidateLogicalPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxLogicalPath || !base::ValidUTF8(path)) {
    return base::Fail("logical_path must be non-empty valid UTF-8 up to 4096 bytes");
  }
  // CleanPath leaves ".", ".." and "../a" as they are, so these get past this comparison and are
  // caught by the segment loop below. Forms such as "a//b" or "a/../b" change when cleaned and
  // stop here.
  if (path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
      base::CleanPath(path) != path) {
    return base::Fail("logical_path must be a canonical repository-relative slash path");
  }
  // The bytes have to be unsigned: where char is signed, the bytes of a non-ASCII letter would be
  // negative and count as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return base::Fail("logical_path contains a control character");
  }
  // Without a slash, find gives npos and the whole path is the first segment, so the bare
  // namespace is refused as well. The same name deeper down, as in "a/.tavrel-whales/b", is
  // allowed.
  const std::string_view first = path.substr(0, path.find('/'));
  if (first == kReservedNamespace) return base::Fail("logical_path targets the reserved Vozuv namespace");
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // The last segment has no slash after it and runs to the end of the path.
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return base::Fail("logical_path contains a non-canonical segment");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::Ok();
}

base::Status Validate(const Identity& id) {
  TAVREL_TRY(detail::validateCanonicalUUID("logical_repo_id", id.LogicalRepoID));
  TAVREL_TRY(ValidateLogicalPath(id.LogicalPath));
  TAVREL_TRY(detail::validateCanonicalUUID("generation_id", id.GenerationID));
  if (id.ExpectedSize < 1 || id.ExpectedSize > kMaxExpectedSize) {
    return base::Fail(base::Sprintf("expected_size must be in range 1..%d", kMaxExpectedSize));
  }
  if (!lowerHexDigest(id.SHA256)) return base::Fail("sha256 must be 64 lowercase hexadecimal characters");
  return base::Ok();
}

// Schema, request_id and identity are checked before the operation, so an unknown operation with a
// bad digest reports the digest.
base::Status Validate(const Request& r) {
  if (r.Schema != kSchema) return base::Fail(base::Sprintf("unsupported Vozuv schema %q", r.Schema));
  if (!CanonicalUUID(r.RequestID)) return base::Fail("request_id must be a canonical UUID");
  if (r.Operation == kOperationGetDiscover) {
    const Identity& id = r.Identity;
    // Discovery looks for a generation, so the caller may not name one, its size or its digest. A
    // bad path gives the same general message here, not the one from ValidateLogicalPath.
    if (!CanonicalUUID(id.LogicalRepoID) || !ValidateLogicalPath(id.LogicalPath) || !id.GenerationID.empty() ||
        id.ExpectedSize != 0 || !id.SHA256.empty()) {
      return base::Fail("GET discovery requires only logical repository and path");
    }
  } else {
    TAVREL_TRY(Validate(r.Identity));
  }
  const std::string& op = r.Operation;
  if (op == kOperationPutWindow) {
    if (!noGetFields(r)) return base::Fail("PUT window cannot carry GET fields");
    return windowRules(r);
  }
  if (op == kOperationPutStatus || op == kOperationPutCommit) {
    if (!noGetFields(r) || !noWindow(r)) return base::Fail("status and commit requests cannot carry offset or payload");
    return base::Ok();
  }
  if (op == kOperationGetDiscover) {
    if (!quoteFields(r)) return base::Fail("GET discovery requires only a positive snapshot revision");
    return base::Ok();
  }
  if (op == kOperationGetQuote) {
    if (!quoteFields(r)) return base::Fail("GET quote requires only a positive revision");
    return base::Ok();
  }
  if (op == kOperationGetWindow) {
    // The transfer fields come before the window limits: a request lacking its token reports that,
    // even if its payload is too long as well.
    if (!getTransfer(r)) return base::Fail("GET window requires revision, transfer_id and confirmation_token");
    return windowRules(r);
  }
  if (op == kOperationGetRelease) {
    if (!getTransfer(r) || !noWindow(r)) {
      return base::Fail("GET release requires revision, transfer_id and confirmation_token only");
    }
    return base::Ok();
  }
  return base::Fail(base::Sprintf("unsupported Vozuv operation %q", op));
}

}  // namespace tavrel::vozuv::v1
