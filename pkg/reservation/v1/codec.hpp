// codec.hpp: the canonical JSON writing and the strict member reading that
// the records of this package share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1::codec {

using base::json::ObjectReader;
using base::json::Value;

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The shared encoder's compact text with backspace and form feed written as
// \b and \f, as the peers' encoder writes them (the shared encoder spells
// them \u0008 and \u000c). Every other byte stays.
std::string ShortControlEscapes(std::string encoded);

// The canonical compact text of a value.
std::string Canonical(const Value& v);

// A time as written: the zero instant as 0001-01-01T00:00:00Z, a zero
// offset as "Z", any other offset kept.
std::string TimeText(const Time& t);

// The first member, in document order, that keys does not name: "json:
// unknown field %q". Values that are not objects are left to the reader.
[[nodiscard]] base::Status OnlyKnown(const Value& v, std::initializer_list<std::string_view> keys);

// Members read through r, null or absent leaving the zero value.
[[nodiscard]] base::Status ReadString(ObjectReader& r, std::string_view key, std::string& out);
[[nodiscard]] base::Status ReadInt(ObjectReader& r, std::string_view key, int64_t& out);
[[nodiscard]] base::Status ReadUint(const Value& v, std::string_view key, uint64_t& out);
[[nodiscard]] base::Status ReadBool(ObjectReader& r, std::string_view key, bool& out);
[[nodiscard]] base::Status ReadTime(ObjectReader& r, std::string_view key, Time& out);
[[nodiscard]] base::Status ReadOptionalTime(ObjectReader& r, std::string_view key, OptionalTime& out);

// Exactly one JSON value with only white space after it (the rule of
// DecodeExactlyOne).
[[nodiscard]] base::Result<Value> DecodeOne(std::string_view bytes);

Value ToJSON(const StorageWrite& w);
Value ToJSON(const Result& r);
[[nodiscard]] base::Result<StorageWrite> StorageWriteFromJSON(const Value& v);
[[nodiscard]] base::Result<Result> ResultFromJSON(const Value& v);

}  // namespace tavrel::reservation::v1::codec
