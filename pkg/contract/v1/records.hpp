// records.hpp: the payload and result records of the local contract, one
// struct per row block of records.def, with their JSON form: keys in table
// order, the table's omission rules, lenient reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/secret.hpp"
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::contract::v1 {

using Text = std::string;
using Int = int64_t;  // a signed 64-bit JSON number, as Int64
using Int64 = int64_t;
using Uint64 = uint64_t;
using Bool = bool;
template <class T>
using List = std::vector<T>;
template <class T>
using Map = std::map<std::string, T>;  // written in byte order of the keys
template <class T>
using Optional = std::optional<T>;

// Bytes travel as standard base64 text.
struct Bytes {
  std::string bytes;
  bool operator==(const Bytes&) const = default;
};

// Any JSON value, passed through unchanged; null when unset.
struct JSONValue {
  base::json::Value value;
  bool operator==(const JSONValue& o) const { return value == o.value; }
};

// A time in UTC, written as RFC 3339 text with its fraction of a second. An
// unset time is written as the zero time "0001-01-01T00:00:00Z", and reading
// the zero time back, in any spelling with a zero offset, gives an unset time.
struct Time {
  std::optional<base::WallTime> at;
  bool operator==(const Time&) const = default;
};

namespace detail {
enum class Rule { kAlways, kOmitEmpty, kNullWhenAbsent, kAlwaysTime, kNever };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A member that is null when absent is held as an optional value (once).
template <Rule R, class T>
using Stored = std::conditional_t<R == Rule::kNullWhenAbsent && !IsOptional<T>::value, std::optional<T>, T>;
}  // namespace detail

// The records of other packages compare member by member.
inline bool operator==(const guiblob::Write& a, const guiblob::Write& b) {
  return a.Expected == b.Expected && a.Data == b.Data;
}
inline bool operator==(const guiblob::State& a, const guiblob::State& b) {
  return a.RealmID == b.RealmID && a.Version == b.Version && a.Data == b.Data && a.Conflict == b.Conflict;
}
inline bool operator==(const realmbranding::Branding& a, const realmbranding::Branding& b) {
  return a.LeadingColor == b.LeadingColor && a.LogoMediaType == b.LogoMediaType && a.LogoBase64 == b.LogoBase64;
}

// The structs, members in key order.
#define TAVREL_RECORD(Name, family) struct Name {
#define TAVREL_FIELD(Member, key, Type, R) detail::Stored<detail::Rule::k##R, Type> Member{};
#define TAVREL_EMBED(Member, Type) ::tavrel::contract::v1::Type Member{};
#define TAVREL_END(Name)                        \
  bool operator==(const Name&) const = default; \
  }                                             \
  ;
#define TAVREL_EXTERNAL(Name, Type, family) using Name = Type;
#define TAVREL_XFIELD(Member, key, Type, R)
#define TAVREL_XEND(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_EXTERNAL
#undef TAVREL_XFIELD
#undef TAVREL_XEND

// The JSON form of every record. FromJSON reads into the record it is given:
// unknown keys are ignored, missing keys and null leave a member as it is (a
// null list, map or optional value empties it); a value of the wrong type
// fails with a short text naming the record and key, e.g.
// `HelloResult: member "daemon_version" must be a string`.
#define TAVREL_RECORD(Name, family)        \
  base::json::Value ToJSON(const Name& r); \
  std::string MarshalText(const Name& r);  \
  [[nodiscard]] base::Status FromJSON(const base::json::Value& v, Name& r);
#define TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_EMBED(Member, Type)
#define TAVREL_END(Name)
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#define TAVREL_XFIELD(Member, key, Type, R)
#define TAVREL_XEND(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_EXTERNAL
#undef TAVREL_XFIELD
#undef TAVREL_XEND

// The compact JSON text of a record, as an envelope carries it. (guiblob has
// a ToJSON of its own for Write and State; call this package's qualified.)
template <class R>
std::string Marshal(const R& r) {
  return v1::MarshalText(r);
}

// Reads a record from JSON text into r (see FromJSON). Errors: those of
// base::json::Decode, or the record's own.
template <class R>
[[nodiscard]] base::Status UnmarshalInto(std::string_view text, R& r) {
  auto v = base::json::Decode(text);
  if (!v) return base::Fail(v.error());
  return v1::FromJSON(*v, r);
}

// Reads a fresh record from JSON text.
template <class R>
[[nodiscard]] base::Result<R> Unmarshal(std::string_view text) {
  R r{};
  if (auto st = UnmarshalInto(text, r); !st) return base::Fail(st.error());
  return r;
}

}  // namespace tavrel::contract::v1
