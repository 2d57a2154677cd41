// codec.hpp: the strict JSON form of control records.
//
// Every record describes its members once, in JSON order, through a
// specialisation of Record<T> (a name for messages and a tuple of fields), and
// both directions follow that description:
//   - encoding writes the members in declared order and leaves out those
//     marked kOmitEmpty when they are empty;
//   - decoding refuses a key the record (or any record nested in it) does not
//     have, a value of the wrong JSON kind and an integer that does not fit
//     in 64 bits; a null value leaves its member absent; maps take any key.
// Inline members put the keys of another record directly into this one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::control::v1 {

namespace codec {

using Value = base::json::Value;

enum Flags : unsigned {
  kNone = 0,
  // Left out of the encoding when empty (empty text, zero, false, no
  // entries, absent).
  kOmitEmpty = 1,
  // A text member that holds a JSON value as its raw text ("null" for a
  // JSON null; an empty text encodes as null).
  kRaw = 2,
  // A text member that holds bytes, written as standard base64.
  kBase64 = 4,
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags = kNone;
};

template <class T, class M>
struct Inline {
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, unsigned flags = kNone) {
  return {key, member, flags};
}
template <class T, class M>
constexpr Inline<T, M> In(M T::*member) {
  return {member};
}

// Specialised by each record: static constexpr std::string_view kName and
// static constexpr auto Fields() returning a tuple of F(...) and In(...).
template <class T>
struct Record;

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::kName)>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A time that may be absent (the zero time).
using Time = std::optional<base::WallTime>;

// The JSON kind of a value as messages name it: string, number, bool, array,
// object, null.
std::string_view KindName(const Value& v);

// "json: cannot unmarshal <kind> into field <path> of type <type>".
base::Error Mismatch(const Value& v, std::string_view path, std::string_view type);

// The first JSON value of a text and where it ends (no size cap: the
// exchanger caps the bytes it reads). Errors: "payload is required" for no
// bytes at all, else the syntax error of the first value.
struct First {
  Value value;
  size_t end = 0;
};
[[nodiscard]] base::Result<First> DecodeFirst(std::string_view bytes);
// What may follow the first value: only white space. Errors: the decoding
// error of a malformed remainder, "multiple JSON values" for a second
// complete value.
[[nodiscard]] base::Status CheckRest(std::string_view rest);

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<M, Time>) {
    return "time";
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    return "map[string]string";
  } else if constexpr (IsOptional<M>::value) {
    return TypeName<typename M::value_type>();
  } else if constexpr (IsVector<M>::value) {
    return "[]" + TypeName<typename M::value_type>();
  } else {
    return std::string(Record<M>::kName);
  }
}

template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return m == 0;
  } else if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value ||
                       std::is_same_v<M, std::map<std::string, std::string>>) {
    return m.empty();
  } else {
    return false;
  }
}

template <class T>
base::Result<Value> Encode(const T& rec);
template <class T>
base::Status DecodeObject(const Value& v, T& rec, const std::string& path);

template <class M>
base::Result<Value> EncodeMember(const M& m, unsigned flags) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (flags & kRaw) {
      if (m.empty()) return Value(nullptr);
      return base::json::Decode(m, {.max_bytes = SIZE_MAX});
    }
    if (flags & kBase64) return Value(base::json::Base64Encode(m));
    return Value(m);
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, int64_t>) {
    return Value(m);
  } else if constexpr (std::is_same_v<M, Time>) {
    return Value(m ? base::FormatRFC3339Nano(*m) : std::string("0001-01-01T00:00:00Z"));
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    Value out = Value::object();
    for (const auto& [k, val] : m) out[k] = val;
    return out;
  } else if constexpr (IsOptional<M>::value) {
    if (!m) return Value(nullptr);
    return EncodeMember(*m, flags);
  } else if constexpr (IsVector<M>::value) {
    Value out = Value::array();
    for (const auto& e : m) out.push_back(TAVREL_TRY(EncodeMember(e, flags)));
    return out;
  } else {
    return Encode(m);
  }
}

template <class M>
base::Status DecodeMember(const Value& v, M& out, unsigned flags, const std::string& path) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (flags & kRaw) {
      out = base::json::Encode(v, {.escape_html = false});
      return base::Ok();
    }
  }
  if (v.is_null()) {
    if constexpr (IsOptional<M>::value) out.reset();
    return base::Ok();
  }
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return base::Fail(Mismatch(v, path, "string"));
    if (flags & kBase64) {
      out = TAVREL_TRY(base::json::Base64Decode(v.get_ref<const std::string&>()));
    } else {
      out = v.get<std::string>();
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return base::Fail(Mismatch(v, path, "bool"));
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<M, int64_t>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number()) {
      return base::Fail(
          base::Errorf("json: cannot unmarshal number %s into field %s of type int64", base::json::Encode(v), path));
    } else {
      return base::Fail(Mismatch(v, path, "int64"));
    }
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!v.is_string()) return base::Fail(Mismatch(v, path, "time"));
    const auto& text = v.get_ref<const std::string&>();
    if (text == "0001-01-01T00:00:00Z") {
      out.reset();
    } else {
      out = TAVREL_TRY(base::ParseRFC3339(text)).time;
    }
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    if (!v.is_object()) return base::Fail(Mismatch(v, path, TypeName<M>()));
    out.clear();
    for (const auto& [k, val] : v.items()) {
      std::string s;
      TAVREL_TRY(DecodeMember(val, s, kNone, path + "." + k));
      out[k] = std::move(s);
    }
  } else if constexpr (IsOptional<M>::value) {
    out.emplace();
    TAVREL_TRY(DecodeMember(v, *out, flags, path));
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return base::Fail(Mismatch(v, path, TypeName<M>()));
    out.clear();
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) TAVREL_TRY(DecodeMember(v[i], out[i], flags, path));
  } else {
    TAVREL_TRY(DecodeObject(v, out, path));
  }
  return base::Ok();
}

template <class T, class M>
base::Status EncodeField(const T& rec, const Field<T, M>& f, Value& out) {
  const M& m = rec.*(f.member);
  if ((f.flags & kOmitEmpty) && IsEmpty(m)) return base::Ok();
  out[std::string(f.key)] = TAVREL_TRY(EncodeMember(m, f.flags));
  return base::Ok();
}

template <class T, class M>
base::Status EncodeField(const T& rec, const Inline<T, M>& f, Value& out) {
  const M& inner = rec.*(f.member);
  return std::apply(
      [&](const auto&... fs) {
        base::Status st;
        ((st = st ? EncodeField(inner, fs, out) : st), ...);
        return st;
      },
      Record<M>::Fields());
}

template <class T>
base::Result<Value> Encode(const T& rec) {
  Value out = Value::object();
  base::Status st;
  std::apply([&](const auto&... fs) { ((st = st ? EncodeField(rec, fs, out) : st), ...); }, Record<T>::Fields());
  if (!st) return base::Fail(st.error());
  return out;
}

// Decodes the member of rec named key when rec has one; false when it has
// none.
template <class T, class M>
bool DecodeKey(T& rec, const Field<T, M>& f, std::string_view key, const Value& v, const std::string& path,
               base::Status& st) {
  if (f.key != key) return false;
  st = DecodeMember(v, rec.*(f.member), f.flags, path + "." + std::string(key));
  return true;
}

template <class T, class M>
bool DecodeKey(T& rec, const Inline<T, M>& f, std::string_view key, const Value& v, const std::string& path,
               base::Status& st) {
  M& inner = rec.*(f.member);
  return std::apply([&](const auto&... fs) { return (DecodeKey(inner, fs, key, v, path, st) || ...); },
                    Record<M>::Fields());
}

template <class T>
base::Status DecodeObject(const Value& v, T& rec, const std::string& path) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) {
    if (path == Record<T>::kName) {
      return base::Fail(base::Errorf("json: cannot unmarshal %s into value of type %s", KindName(v), path));
    }
    return base::Fail(Mismatch(v, path, Record<T>::kName));
  }
  for (const auto& [key, val] : v.items()) {
    base::Status st;
    const bool known = std::apply([&](const auto&... fs) { return (DecodeKey(rec, fs, key, val, path, st) || ...); },
                                  Record<T>::Fields());
    if (!known) return base::Fail(base::Errorf("json: unknown field %q", key));
    TAVREL_TRY(st);
  }
  return base::Ok();
}

}  // namespace codec

// Strict decoding of one JSON document into a record: the rules above, and
// exactly one value (white space may follow; a second value fails with
// "multiple JSON values"). The literal null decodes to a record with every
// member absent. Zero bytes fail with "payload is required".
template <class T>
[[nodiscard]] base::Status DecodeStrict(std::string_view bytes, T& out) {
  auto first = TAVREL_TRY(codec::DecodeFirst(bytes));
  T rec{};
  TAVREL_TRY(codec::DecodeObject(first.value, rec, std::string(codec::Record<T>::kName)));
  TAVREL_TRY(codec::CheckRest(bytes.substr(first.end)));
  out = std::move(rec);
  return base::Ok();
}

// The compact JSON text of a record (members in declared order).
template <class T>
[[nodiscard]] base::Result<std::string> Marshal(const T& rec) {
  auto v = TAVREL_TRY(codec::Encode(rec));
  return base::json::Encode(v);
}

}  // namespace tavrel::control::v1
