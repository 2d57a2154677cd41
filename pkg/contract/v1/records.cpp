#include "pkg/contract/v1/records.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/format.hpp"

// Every record's writer and reader is spelled out by the table; what differs
// between records is only the member list, so the work is done by one small
// set of overloads per value type (Enc, IsEmpty, Dec, ClearOnNull) shared by
// all of them. A reader returns an empty text on success, else the reason
// relative to the value (" must be a string", " element 2 must be ...",
// ": Inner: member ..."), which the enclosing record prefixes with its name
// and key.

namespace tavrel::contract::v1 {
namespace {

using base::json::Value;
using detail::Rule;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Writing. Some value types are held by no record yet; their overloads stay
// so that a new row of any table type needs no code here.

Value Enc(const std::string& s) { return s; }
Value Enc(int64_t v) { return v; }
Value Enc(uint64_t v) { return v; }
Value Enc(bool v) { return v; }
Value Enc(const Bytes& b) { return base::json::Base64Encode(b.bytes); }
[[maybe_unused]] Value Enc(const JSONValue& r) { return r.value; }
Value Enc(const Secret& s) { return s.MarshalJSON(); }
Value Enc(const Time& t) {
  if (!t.at) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(*t.at);
}
template <class T>
Value Enc(const std::vector<T>& list);
template <class T>
Value Enc(const std::map<std::string, T>& map);
template <class T>
Value Enc(const std::optional<T>& opt);

#define TAVREL_RECORD(Name, family) \
  [[maybe_unused]] Value Enc(const Name& r) { return v1::ToJSON(r); }
#define TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_EMBED(Member, Type)
#define TAVREL_END(Name)
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#define TAVREL_XFIELD(Member, key, Type, R)
#define TAVREL_XEND(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_EXTERNAL

template <class T>
Value Enc(const std::vector<T>& list) {
  Value out = Value::array();
  for (const auto& e : list) out.push_back(Enc(e));
  return out;
}
template <class T>
Value Enc(const std::map<std::string, T>& map) {
  Value out = Value::object();
  for (const auto& [k, e] : map) out[k] = Enc(e);
  return out;
}
template <class T>
Value Enc(const std::optional<T>& opt) {
  if (!opt) return nullptr;
  return Enc(*opt);
}

// Records are never empty: a nested record is written even at its zero value.
template <class T>
bool IsEmpty(const T&) {
  return false;
}
bool IsEmpty(const std::string& s) { return s.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(uint64_t v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
[[maybe_unused]] bool IsEmpty(const Bytes& b) { return b.bytes.empty(); }
[[maybe_unused]] bool IsEmpty(const JSONValue& r) { return r.value.is_null(); }
bool IsEmpty(const Secret& s) { return s.empty(); }
bool IsEmpty(const Time& t) { return !t.at; }
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::map<std::string, T>& m) {
  return m.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& o) {
  return !o.has_value();
}

template <class T>
void Put(Value& out, const char* key, const T& v, Rule rule) {
  if (rule == Rule::kOmitEmpty && IsEmpty(v)) return;
  out[key] = Enc(v);
}

// Writing as text, member by member, in the bytes Encode gives the tree of
// the writers above: an answer's record is written once, so its tree would
// be built only to be walked.

using base::json::TextWriter;

void Emit(TextWriter& w, const std::string& s) { w.String(s); }
void Emit(TextWriter& w, int64_t v) { w.Int(v); }
void Emit(TextWriter& w, uint64_t v) { w.Uint(v); }
void Emit(TextWriter& w, bool v) { w.Bool(v); }
[[maybe_unused]] void Emit(TextWriter& w, const Bytes& b) { w.String(base::json::Base64Encode(b.bytes)); }
[[maybe_unused]] void Emit(TextWriter& w, const JSONValue& r) { w.Tree(r.value); }
void Emit(TextWriter& w, const Secret& s) { w.Tree(s.MarshalJSON()); }
void Emit(TextWriter& w, const Time& t) {
  if (!t.at) {
    w.String(kZeroTime);
    return;
  }
  w.String(base::FormatRFC3339Nano(*t.at));
}
template <class T>
void Emit(TextWriter& w, const std::vector<T>& list);
template <class T>
void Emit(TextWriter& w, const std::map<std::string, T>& map);
template <class T>
void Emit(TextWriter& w, const std::optional<T>& opt);

#define TAVREL_RECORD(Name, family) void WriteText(TextWriter& w, const Name& r);
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_EXTERNAL

#define TAVREL_RECORD(Name, family)                          \
  [[maybe_unused]] void Emit(TextWriter& w, const Name& r) { \
    w.BeginObject();                                         \
    WriteText(w, r);                                         \
    w.EndObject();                                           \
  }
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_EXTERNAL

template <class T>
void Emit(TextWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) Emit(w, e);
  w.EndArray();
}
template <class T>
void Emit(TextWriter& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [k, e] : map) {
    w.Key(k);
    Emit(w, e);
  }
  w.EndObject();
}
template <class T>
void Emit(TextWriter& w, const std::optional<T>& opt) {
  if (!opt) {
    w.Null();
    return;
  }
  Emit(w, *opt);
}

// key_text is the key as Key would write it, quotes and colon included,
// made when compiled: the table's keys need no escapes (each member list
// checks its own), so it is the key between quotes.
template <class T>
void PutText(TextWriter& w, std::string_view key_text, const T& v, Rule rule) {
  if (rule == Rule::kOmitEmpty && IsEmpty(v)) return;
  w.KeyText(key_text);
  Emit(w, v);
}

// Reading.

std::string Dec(const Value& v, std::string& out) {
  if (!v.is_string()) return " must be a string";
  out = v.get_ref<const std::string&>();
  return {};
}
std::string Dec(const Value& v, int64_t& out) {
  if (!v.is_number_integer()) return " must be an integer";
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return " must be a 64-bit integer";
  }
  out = v.get<int64_t>();
  return {};
}
std::string Dec(const Value& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = uint64_t(v.get<int64_t>());
    return {};
  }
  return " must be an unsigned integer";
}
std::string Dec(const Value& v, bool& out) {
  if (!v.is_boolean()) return " must be a boolean";
  out = v.get<bool>();
  return {};
}
std::string Dec(const Value& v, Bytes& out) {
  if (!v.is_string()) return " must be a string";
  auto bytes = base::json::Base64Decode(v.get_ref<const std::string&>());
  if (!bytes) return " must be base64 text";
  out.bytes = std::move(*bytes);
  return {};
}
[[maybe_unused]] std::string Dec(const Value& v, JSONValue& out) {
  out.value = v;
  return {};
}
std::string Dec(const Value& v, Secret& out) {
  // The old code is zeroed before the new one is written over it, in the
  // same storage when it fits; a value that is not a string leaves it.
  if (!v.is_string() || !out.UnmarshalJSON(v)) return " must be a string";
  return {};
}

// The zero time as another writer may spell it: a fraction of zeros, lower-case
// separators, an offset of zero. A WallTime cannot hold year 1, so the text is
// recognised as it is rather than parsed; any other instant of year 1 stays
// out of range.
bool IsZeroTimeText(std::string_view text) {
  if (text.size() < kZeroTime.size() || text.substr(0, 10) != kZeroTime.substr(0, 10) ||
      (text[10] != 'T' && text[10] != 't') || text.substr(11, 8) != kZeroTime.substr(11, 8)) {
    return false;
  }
  text.remove_prefix(19);
  if (!text.empty() && text.front() == '.') {
    const size_t zeros = text.find_first_not_of('0', 1);
    if (zeros < 2 || zeros > 10) return false;  // one to nine digits, then more text
    text.remove_prefix(zeros);
  }
  return text == "Z" || text == "z" || text == "+00:00" || text == "-00:00";
}

std::string Dec(const Value& v, Time& out) {
  if (!v.is_string()) return " must be a string";
  const auto& text = v.get_ref<const std::string&>();
  if (IsZeroTimeText(text)) {
    out.at.reset();
    return {};
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return " must be an RFC 3339 time";
  out.at = t->time;
  return {};
}
template <class T>
std::string Dec(const Value& v, std::vector<T>& out);
template <class T>
std::string Dec(const Value& v, std::map<std::string, T>& out);
template <class T>
std::string Dec(const Value& v, std::optional<T>& out);

// ReadFields of each record: "" or "Name: member ..." for the first bad key.
#define TAVREL_RECORD(Name, family) std::string ReadFields(const Value& v, Name& r);
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_EXTERNAL

#define TAVREL_RECORD(Name, family)                           \
  [[maybe_unused]] std::string Dec(const Value& v, Name& r) { \
    if (!v.is_object()) return " must be an object";          \
    auto reason = ReadFields(v, r);                           \
    return reason.empty() ? reason : ": " + reason;           \
  }
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_EXTERNAL

template <class T>
std::string Dec(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return " must be an array";
  std::vector<T> list(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].is_null()) continue;
    if (auto reason = Dec(v[i], list[i]); !reason.empty()) return base::Sprintf(" element %d", i) + reason;
  }
  out = std::move(list);
  return {};
}
template <class T>
std::string Dec(const Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return " must be an object";
  std::map<std::string, T> map;
  for (const auto& [k, e] : v.items()) {
    T& slot = map[k];
    if (e.is_null()) continue;
    if (auto reason = Dec(e, slot); !reason.empty()) return base::Sprintf(" entry %q", k) + reason;
  }
  out = std::move(map);
  return {};
}
template <class T>
std::string Dec(const Value& v, std::optional<T>& out) {
  if (!out) out.emplace();
  return Dec(v, *out);
}

// A null member empties what can be absent and leaves the rest as it is.
template <class T>
void ClearOnNull(T&) {}
template <class T>
void ClearOnNull(std::vector<T>& v) {
  v.clear();
}
template <class T>
void ClearOnNull(std::map<std::string, T>& m) {
  m.clear();
}
template <class T>
void ClearOnNull(std::optional<T>& o) {
  o.reset();
}
[[maybe_unused]] void ClearOnNull(Bytes& b) { b.bytes.clear(); }
[[maybe_unused]] void ClearOnNull(JSONValue& r) { r.value = nullptr; }

template <class T>
std::string Get(const Value& obj, const char* record, const char* key, T& member) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    ClearOnNull(member);
    return {};
  }
  auto reason = Dec(*it, member);
  if (reason.empty()) return reason;
  return base::Sprintf("%s: member %q", record, key) + reason;
}

// The member lists.

#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_XFIELD
#undef TAVREL_XEND

#define TAVREL_RECORD(Name, family) [[maybe_unused]] void WriteFields(Value& o, const Name& r) {
#define TAVREL_FIELD(Member, key, Type, R) \
  if constexpr (Rule::k##R != Rule::kNever) Put(o, key, r.Member, Rule::k##R);
#define TAVREL_EMBED(Member, Type) WriteFields(o, r.Member);
#define TAVREL_END(Name) }
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#define TAVREL_XFIELD(Member, key, Type, R) TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_XEND(Name) TAVREL_END(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END

#define TAVREL_RECORD(Name, family) void WriteText(TextWriter& w, const Name& r) {
#define TAVREL_FIELD(Member, key, Type, R)                                                          \
  static_assert(TextWriter::IsPlainKey(key), "the key " key " needs escapes in JSON text");         \
  if constexpr (Rule::k##R != Rule::kNever) {                                                       \
    PutText(w, std::string_view("\"" key "\":", sizeof("\"" key "\":") - 1), r.Member, Rule::k##R); \
  }
#define TAVREL_EMBED(Member, Type) WriteText(w, r.Member);
#define TAVREL_END(Name) }
#define TAVREL_XFIELD(Member, key, Type, R) TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_XEND(Name) TAVREL_END(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END

#define TAVREL_RECORD(Name, family)                 \
  std::string ReadFields(const Value& v, Name& r) { \
    [[maybe_unused]] constexpr const char* kName = #Name;
#define TAVREL_FIELD(Member, key, Type, R)                                          \
  if constexpr (Rule::k##R != Rule::kNever) {                                       \
    if (auto reason = Get(v, kName, key, r.Member); !reason.empty()) return reason; \
  }
#define TAVREL_EMBED(Member, Type) \
  if (auto reason = ReadFields(v, r.Member); !reason.empty()) return base::Sprintf("%s: ", kName) + reason;
#define TAVREL_END(Name) \
  return {};             \
  }
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_EXTERNAL
#undef TAVREL_XFIELD
#undef TAVREL_XEND

}  // namespace

#define TAVREL_RECORD(Name, family)                                                            \
  std::string MarshalText(const Name& r) {                                                     \
    TextWriter w;                                                                              \
    Emit(w, r);                                                                                \
    return w.Take();                                                                           \
  }                                                                                            \
  Value ToJSON(const Name& r) {                                                                \
    Value o = Value::object();                                                                 \
    WriteFields(o, r);                                                                         \
    return o;                                                                                  \
  }                                                                                            \
  base::Status FromJSON(const Value& v, Name& r) {                                             \
    if (v.is_null()) return {};                                                                \
    if (!v.is_object()) return base::Fail(#Name ": value is not an object");                   \
    if (auto reason = ReadFields(v, r); !reason.empty()) return base::Fail(std::move(reason)); \
    return {};                                                                                 \
  }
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

}  // namespace tavrel::contract::v1
