// comment.hpp: the lock comment that tells an edit passport's lock from any
// other Subversion lock.
//
// A passport's lock carries "tavrel.edit-passport/v1 " and the compact JSON
// of its Metadata, so any client that sees the lock can tell whose passport
// it is and until when it is valid. A comment that is not of this form, or
// whose metadata is incomplete, marks a foreign lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::passport {

// The text every passport lock comment begins with (24 bytes, the last a
// blank).
inline constexpr std::string_view kCommentPrefix = "tavrel.edit-passport/v1 ";

// The metadata a passport lock comment carries, members in key order. A time
// the comment leaves out, writes as null or writes as the zero time
// ("0001-01-01T00:00:00Z", whatever its offset) is absent.
struct Metadata {
  std::string AcquisitionID;  // "acquisition_id", fenced acquisitions only
  std::string PassportID;     // "passport_id"
  std::string InstanceUID;    // "instance_uid"
  std::string PreviousToken;  // "previous_token"
  std::string RealmID;        // "realm_id"
  std::optional<base::WallTime> IssuedAt;
  std::optional<base::WallTime> ExpiresAt;
  std::optional<base::WallTime> HardExpiresAt;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The metadata of a passport lock comment, or none for a foreign lock: the
// prefix, then exactly one JSON object (unknown members ignored, null
// members left empty, a member of the wrong type or any text after the
// value refused), with a passport and an instance identifier and both
// expiry times set.
//
// Times are RFC 3339 texts. Apart from the zero time, an instant that
// base::WallTime cannot hold (before 1677 or after 2262) is refused like a
// time that does not decode; no writer of these comments makes one.
std::optional<Metadata> ParseComment(std::string_view comment);

// The JSON object of m as a lock comment carries it (members in declared
// order, empty texts left out, an absent time as the zero time); the store
// keeps an intent's metadata in the same form, so the comment recomputed
// after a reload is the one the intent sent.
base::json::Value EncodeMetadata(const Metadata& m);

}  // namespace tavrel::passport
