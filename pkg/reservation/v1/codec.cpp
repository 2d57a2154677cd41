// codec.cpp: canonical JSON writing and strict member reading.
#include "pkg/reservation/v1/codec.hpp"

#include <algorithm>
#include <utility>

#include "pkg/base/format.hpp"

namespace tavrel::reservation::v1::codec {

// Turns the package's records into compact JSON text and reads them back. Going out, a ToJSON
// overload builds a Value member by member and Canonical encodes it, passing the text through
// ShortControlEscapes. Coming in, DecodeOne yields a Value, and the FromJSON functions let
// OnlyKnown refuse foreign member names before they fill a fresh record through the Read helpers.
// TAVREL_TRY hands the first failure to the caller, so the order of the reads decides which error
// is reported. Names and types are checked here; whether the values fit together is left to the
// validation in messages.cpp.
std::string ShortControlEscapes(std::string encoded) {
  if (encoded.find("\\u000") == std::string::npos) return encoded;
  std::string out;
  // A rewrite turns six bytes into two and the rest is copied one for one, so the output cannot
  // outgrow this.
  out.reserve(encoded.size());
  // Backslashes occur only inside strings, each opening one escape; an
  // escaped backslash is copied whole so that what follows it is not taken
  // for an escape.
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // The bounds test keeps encoded[++i] below inside the text when a backslash is the last byte.
    if (c != '\\' || i + 1 >= encoded.size()) {
      out += c;
      continue;
    }
    // Near the end the view is shorter than six bytes and then matches neither escape.
    const std::string_view esc = std::string_view(encoded).substr(i, 6);
    if (esc == "\\u0008") {
      out += "\\b";
      // Five here and one from the loop's ++i step over the six bytes of the escape.
      i += 5;
    } else if (esc == "\\u000c") {
      out += "\\f";
      i += 5;
    } else {
      out += c;
      out += encoded[++i];
    }
  }
  return out;
}

std::string Canonical(const Value& v) {
  return ShortControlEscapes(base::json::Encode(v, {.indent = -1, .escape_html = true}));
}

std::string TimeText(const Time& t) {
  // An unset Time is how the zero instant is held in memory; ParseTime makes the same mapping on
  // the way in.
  if (!t) return std::string(kZeroTimeText);
  base::ZonedTime z = *t;
  // The division drops seconds, so offsets from -59 to 59 seconds count as zero, while 60 gives 1
  // and stays a numeric offset.
  if (z.offset_seconds / 60 == 0) z.utc_z = true;
  return base::FormatRFC3339Nano(z);
}

// Names are compared exactly, so "Schema" is unknown where "schema" is listed. Nested objects are
// not entered; the reader of each nested record makes its own call.
base::Status OnlyKnown(const Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return base::Ok();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      return base::Fail(base::Sprintf("json: unknown field %q", it.key()));
    }
  }
  return base::Ok();
}

// Writes out only when the member has a value. The record readers pass fields of a newly built
// record, so an untouched field keeps its default.
base::Status ReadString(ObjectReader& r, std::string_view key, std::string& out) {
  std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
  if (s) out = std::move(*s);
  return base::Ok();
}

// Negative numbers pass here; limits such as 0 to 180 seconds belong to the validation.
base::Status ReadInt(ObjectReader& r, std::string_view key, int64_t& out) {
  std::optional<int64_t> n = TAVREL_TRY(r.OptionalInt(key));
  if (n) out = *n;
  return base::Ok();
}

// Inspects the number in v directly, without an ObjectReader, and covers the full unsigned 64-bit
// range. For instance 2^53 is read without error and is refused later by
// StorageCapacity::Validate.
base::Status ReadUint(const Value& v, std::string_view key, uint64_t& out) {
  auto it = v.find(std::string(key));
  if (it == v.end() || it->is_null()) return base::Ok();
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    // The sign was tested just before, so the cast cannot wrap; -1 ends in the error below.
    out = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    return base::Fail(base::Sprintf("json: member %q must be an unsigned integer", key));
  }
  return base::Ok();
}

base::Status ReadBool(ObjectReader& r, std::string_view key, bool& out) {
  std::optional<bool> b = TAVREL_TRY(r.OptionalBool(key));
  if (b) out = *b;
  return base::Ok();
}

namespace {

base::Result<Time> ParseTime(const std::string& s) {
  // Must come before the parse: the zero instant has to become an unset Time, because later checks
  // test for it with !t.
  if (base::IsZeroTimeText(s)) return Time{};
  base::ZonedTime t = TAVREL_TRY(base::ParseRFC3339(s));
  // A zero offset is written back as "Z", whichever way it was read.
  if (t.offset_seconds == 0) t.utc_z = true;
  return Time(t);
}

}  // namespace

// An absent member and the zero time text give the same result, an unset Time.
base::Status ReadTime(ObjectReader& r, std::string_view key, Time& out) {
  std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
  if (s) out = TAVREL_TRY(ParseTime(*s));
  return base::Ok();
}

base::Status ReadOptionalTime(ObjectReader& r, std::string_view key, OptionalTime& out) {
  std::optional<std::string> s = TAVREL_TRY(r.OptionalString(key));
  // Unlike ReadTime, this keeps two cases apart: an absent member leaves out empty, while the zero
  // time text makes it present and holding an unset Time. TimeText then writes the zero text
  // again.
  if (s) out = TAVREL_TRY(ParseTime(*s));
  return base::Ok();
}

base::Result<Value> DecodeOne(std::string_view bytes) {
  // The first value decides decoding errors; only then does what follows it
  // count, as a streaming reader that takes one value and then one token.
  Value v = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = SIZE_MAX, .allow_trailing = true}));
  // Decodes the same bytes a second time and drops the value. As the first pass succeeded, a
  // failure here comes from what follows: {}{} passes above and fails now.
  if (!base::json::Decode(bytes, {.max_bytes = SIZE_MAX})) {
    return base::Fail("reservation protocol: unexpected data after the JSON value");
  }
  return v;
}

// ---- records ----

namespace {

Value ToJSON(const StorageCapacity& c) {
  Value v = Value::object();
  v["state"] = c.State;
  // Zero counts are left out, which loses nothing: a disk with 0 bytes available reads back as 0,
  // the default.
  if (c.TotalBytes != 0) v["total_bytes"] = c.TotalBytes;
  if (c.AvailableBytes != 0) v["available_bytes"] = c.AvailableBytes;
  // Tests presence, not value, so a present zero time is still written.
  if (c.MeasuredAt) v["measured_at"] = TimeText(*c.MeasuredAt);
  v["valid_for_seconds"] = c.ValidForSeconds;
  return v;
}

Value ToJSON(const Reservation& r) {
  Value v = Value::object();
  if (!r.OwnerRealmID.empty()) v["owner_realm_id"] = r.OwnerRealmID;
  // Path and token are written even when empty, unlike the optional texts around them.
  v["path"] = r.Path;
  v["token"] = r.Token;
  if (!r.OwnerID.empty()) v["owner_id"] = r.OwnerID;
  if (!r.Comment.empty()) v["comment"] = r.Comment;
  // The creation time is plain text here and is never parsed; "yesterday" would pass.
  if (!r.CreatedAt.empty()) v["created_at"] = r.CreatedAt;
  return v;
}

base::Result<StorageCapacity> StorageCapacityFromJSON(const Value& v) {
  StorageCapacity c;
  // Runs before the reads, so an unknown name is reported ahead of a wrongly typed member.
  TAVREL_TRY(OnlyKnown(v, {"state", "total_bytes", "available_bytes", "measured_at", "valid_for_seconds"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadString(r, "state", c.State));
  TAVREL_TRY(ReadUint(v, "total_bytes", c.TotalBytes));
  TAVREL_TRY(ReadUint(v, "available_bytes", c.AvailableBytes));
  TAVREL_TRY(ReadOptionalTime(r, "measured_at", c.MeasuredAt));
  TAVREL_TRY(ReadInt(r, "valid_for_seconds", c.ValidForSeconds));
  return c;
}

base::Result<Reservation> ReservationFromJSON(const Value& v) {
  Reservation res;
  // A null list element becomes an empty row rather than a decoding error. Under the v3 schema
  // ValidOwnership then refuses it for its empty path.
  if (v.is_null()) return res;
  TAVREL_TRY(OnlyKnown(v, {"owner_realm_id", "path", "token", "owner_id", "comment", "created_at"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadString(r, "owner_realm_id", res.OwnerRealmID));
  TAVREL_TRY(ReadString(r, "path", res.Path));
  TAVREL_TRY(ReadString(r, "token", res.Token));
  TAVREL_TRY(ReadString(r, "owner_id", res.OwnerID));
  TAVREL_TRY(ReadString(r, "comment", res.Comment));
  TAVREL_TRY(ReadString(r, "created_at", res.CreatedAt));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return res;
}

}  // namespace

Value ToJSON(const StorageWrite& w) {
  Value v = Value::object();
  v["state"] = w.State;
  if (w.MeasuredAt) v["measured_at"] = TimeText(*w.MeasuredAt);
  v["valid_for_seconds"] = w.ValidForSeconds;
  return v;
}

// Members appear in the text in the order they are assigned here, so moving a line changes the
// encoded bytes.
Value ToJSON(const Result& r) {
  Value v = Value::object();
  if (r.StorageCapacity) v["storage_capacity"] = ToJSON(*r.StorageCapacity);
  if (r.StorageWrite) v["storage_write"] = ToJSON(*r.StorageWrite);
  if (r.PathOwnership) v["path_ownership"] = pathownership::ToJSON(*r.PathOwnership);
  const auto text = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  text("ownership_detail", r.OwnershipDetail);
  text("server_id", r.ServerID);
  text("server_display_name", r.ServerDisplayName);
  text("repository_state", r.RepositoryState);
  v["schema"] = r.Schema;
  v["repo_id"] = r.RepoID;
  // An absent list is written as null and an empty one as [], and ResultFromJSON keeps the two
  // apart.
  if (r.Reservations) {
    Value list = Value::array();
    for (const Reservation& res : *r.Reservations) list.push_back(ToJSON(res));
    v["reservations"] = std::move(list);
  } else {
    v["reservations"] = nullptr;
  }
  v["stale"] = r.Stale;
  v["unknown"] = r.Unknown;
  // Written even when unset, then as the zero time text.
  v["as_of"] = TimeText(r.AsOf);
  text("generation", r.Generation);
  text("detail", r.Detail);
  if (r.ViewGeneration != 0) v["view_generation"] = r.ViewGeneration;
  if (r.ViewGeneratedAt) v["view_generated_at"] = TimeText(*r.ViewGeneratedAt);
  return v;
}

base::Result<StorageWrite> StorageWriteFromJSON(const Value& v) {
  StorageWrite w;
  TAVREL_TRY(OnlyKnown(v, {"state", "measured_at", "valid_for_seconds"}));
  ObjectReader r(v, "json");
  TAVREL_TRY(ReadString(r, "state", w.State));
  TAVREL_TRY(ReadOptionalTime(r, "measured_at", w.MeasuredAt));
  TAVREL_TRY(ReadInt(r, "valid_for_seconds", w.ValidForSeconds));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return w;
}

base::Result<Result> ResultFromJSON(const Value& v) {
  Result res;
  // Null yields a default Result, whose empty schema ValidateResult refuses.
  if (v.is_null()) return res;
  // This list has to match the names ToJSON(const Result&) writes; a member added only there would
  // make the package refuse its own output.
  TAVREL_TRY(OnlyKnown(v, {"storage_capacity", "storage_write", "path_ownership", "ownership_detail", "server_id",
                           "server_display_name", "repository_state", "schema", "repo_id", "reservations", "stale",
                           "unknown", "as_of", "generation", "detail", "view_generation", "view_generated_at"}));
  ObjectReader r(v, "json");
  if (const Value* c = TAVREL_TRY(r.OptionalObject("storage_capacity")); c != nullptr) {
    res.StorageCapacity = TAVREL_TRY(StorageCapacityFromJSON(*c));
  }
  if (const Value* w = TAVREL_TRY(r.OptionalObject("storage_write")); w != nullptr) {
    res.StorageWrite = TAVREL_TRY(StorageWriteFromJSON(*w));
  }
  if (const Value* p = TAVREL_TRY(r.OptionalObject("path_ownership")); p != nullptr) {
    res.PathOwnership = TAVREL_TRY(pathownership::SnapshotFromJSON(*p));
  }
  TAVREL_TRY(ReadString(r, "ownership_detail", res.OwnershipDetail));
  TAVREL_TRY(ReadString(r, "server_id", res.ServerID));
  TAVREL_TRY(ReadString(r, "server_display_name", res.ServerDisplayName));
  TAVREL_TRY(ReadString(r, "repository_state", res.RepositoryState));
  TAVREL_TRY(ReadString(r, "schema", res.Schema));
  TAVREL_TRY(ReadString(r, "repo_id", res.RepoID));
  if (const Value* list = TAVREL_TRY(r.OptionalArray("reservations")); list != nullptr) {
    // Created before the loop so that [] gives a present, empty list.
    res.Reservations.emplace();
    res.Reservations->reserve(list->size());
    for (const Value& e : *list) res.Reservations->push_back(TAVREL_TRY(ReservationFromJSON(e)));
  }
  TAVREL_TRY(ReadBool(r, "stale", res.Stale));
  TAVREL_TRY(ReadBool(r, "unknown", res.Unknown));
  TAVREL_TRY(ReadTime(r, "as_of", res.AsOf));
  TAVREL_TRY(ReadString(r, "generation", res.Generation));
  TAVREL_TRY(ReadString(r, "detail", res.Detail));
  TAVREL_TRY(ReadInt(r, "view_generation", res.ViewGeneration));
  TAVREL_TRY(ReadOptionalTime(r, "view_generated_at", res.ViewGeneratedAt));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return res;
}

}  // namespace tavrel::reservation::v1::codec
