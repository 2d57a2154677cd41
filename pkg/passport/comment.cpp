#include "pkg/passport/comment.hpp"

#include <chrono>

#include "pkg/base/json.hpp"
#include "pkg/passport/backend.hpp"

namespace tavrel::passport {
namespace {

using base::json::Value;

// Whether text is the zero time (year 1, January 1, midnight UTC) written
// with some offset, which a WallTime cannot hold. Moved 2000 years on (five
// whole 400-year cycles, so every leap day stays where it was) the years 0
// and 1 become 2000 and 2001, where the zero instant is 2001-01-01T00:00:00Z.
bool IsZeroTimeText(std::string_view text) {
  if (!text.starts_with("0000-") && !text.starts_with("0001-")) return false;
  std::string moved(text);
  moved[0] = '2';
  auto t = base::ParseRFC3339(moved);
  const base::WallTime moved_zero{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}};
  return t && t->time == moved_zero;
}

// An absent or null member leaves out unchanged; any other value that is not
// a text refuses the comment.
bool ReadText(const Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadTime(const Value& obj, const char* key, std::optional<base::WallTime>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string text = it->get<std::string>();
  if (auto t = base::ParseRFC3339(text)) {
    out = t->time;
    return true;
  }
  return IsZeroTimeText(text);
}

// The zero time, as a record writes an unset time.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string TimeText(const std::optional<base::WallTime>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string(kZeroTimeText);
}

}  // namespace

base::json::Value EncodeMetadata(const Metadata& m) {
  Value v = Value::object();
  if (!m.AcquisitionID.empty()) v["acquisition_id"] = m.AcquisitionID;
  v["passport_id"] = m.PassportID;
  v["instance_uid"] = m.InstanceUID;
  if (!m.PreviousToken.empty()) v["previous_token"] = m.PreviousToken;
  if (!m.RealmID.empty()) v["realm_id"] = m.RealmID;
  v["issued_at"] = TimeText(m.IssuedAt);
  v["expires_at"] = TimeText(m.ExpiresAt);
  v["hard_expires_at"] = TimeText(m.HardExpiresAt);
  return v;
}

std::string FormatComment(const Metadata& m) {
  return std::string(kCommentPrefix) + base::json::Encode(EncodeMetadata(m));
}

std::optional<Metadata> ParseComment(std::string_view comment) {
  if (!comment.starts_with(kCommentPrefix)) return std::nullopt;
  const std::string_view rest = comment.substr(kCommentPrefix.size());
  // No cap beyond the comment's own length: the comment is already in memory.
  auto value = base::json::Decode(rest, base::json::DecodeOptions{.max_bytes = rest.size() + 1});
  if (!value || !value->is_object()) return std::nullopt;
  Metadata m;
  if (!ReadText(*value, "acquisition_id", m.AcquisitionID) || !ReadText(*value, "passport_id", m.PassportID) ||
      !ReadText(*value, "instance_uid", m.InstanceUID) || !ReadText(*value, "previous_token", m.PreviousToken) ||
      !ReadText(*value, "realm_id", m.RealmID) || !ReadTime(*value, "issued_at", m.IssuedAt) ||
      !ReadTime(*value, "expires_at", m.ExpiresAt) || !ReadTime(*value, "hard_expires_at", m.HardExpiresAt)) {
    return std::nullopt;
  }
  if (m.PassportID.empty() || m.InstanceUID.empty() || !m.ExpiresAt || !m.HardExpiresAt) return std::nullopt;
  return m;
}

}  // namespace tavrel::passport
