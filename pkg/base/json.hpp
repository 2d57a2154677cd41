// json.hpp: strict JSON decoding and byte-exact JSON encoding.
//
// Decoding caps the input size before parsing, refuses trailing data and a
// second value, and (optionally) duplicate member names. Records check their
// members with ObjectReader, which refuses unknown members where the record
// says so. Encoding writes members in the order they were inserted (Value is
// an ordered JSON), escapes <, > and & as \u003c, \u003e and \u0026 unless
// told not to, escapes U+2028 and U+2029, writes invalid UTF-8 as U+FFFD, and
// indents by a given number of blanks or writes compactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.hpp"

namespace tavrel::base::json {

// Member order is insertion order: the order a record writes its fields.
using Value = nlohmann::ordered_json;

struct DecodeOptions {
  // Inputs longer than this are refused before parsing.
  size_t max_bytes = 1 << 20;
  // Refuse an object that names one member twice (otherwise the last wins).
  bool reject_duplicate_keys = false;
  // Accept (and ignore) anything after the first value, as a streaming
  // decoder that reads one value would.
  bool allow_trailing = false;
};

// Decodes exactly one JSON value (surrounding white space allowed). Integers
// that fit are kept as int64 (or uint64), every other number is a double.
// Inside strings, bytes that are not valid UTF-8 and unpaired surrogate
// escapes become U+FFFD, as a Go decoder reads them. Nesting deeper than 1000
// arrays or objects is refused.
// Errors: "json: input exceeds %d bytes", "json: trailing data after value",
// "json: duplicate member %q", "json: exceeded max depth of 1000", or the
// syntax error prefixed "json: " ("json: unexpected end of JSON input",
// "json: invalid character 'x' looking for beginning of value", ...).
[[nodiscard]] Result<Value> Decode(std::string_view bytes, const DecodeOptions& opts = {});

// Where the first JSON value of bytes ends (the white space before it
// included), by Decode's size cap, grammar and nesting checks (not its
// refusal of repeated members); what follows is not looked at. For a reader that tells a second value apart from other
// trailing content.
[[nodiscard]] Result<size_t> FirstValueEnd(std::string_view bytes, const DecodeOptions& opts = {});

struct EncodeOptions {
  // Blanks per level; negative writes compactly (no blanks at all).
  int indent = -1;
  // Escape <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // Append one line feed after the value.
  bool trailing_newline = false;
  // Write object members in ascending byte order of their names (maps).
  bool sort_keys = false;
};

// Encodes a value. Numbers: integers as decimal integers; floating-point
// values in the shortest form that reads back to the same double, with an
// exponent only below 1e-6 or from 1e21 on (as JavaScript prints them:
// 0.000001, 1e-7, 1e+21; negative zero is -0). JSON has no NaN or infinity:
// they are written
// as null (a Go encoder would fail instead). Strings escape " and \, write
// \n \r \t and \u00XX for the other control characters (\b as \u0008),
// U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not valid
// UTF-8 as \ufffd. Binary values are written as base64 texts.
std::string Encode(const Value& v, const EncodeOptions& opts = {});

// Appends s to out as TextWriter::String writes it, quotes included: for a
// caller that builds a large text of many strings without a writer each.
void AppendString(std::string& out, std::string_view s);

// Writes one value compactly, member by member, in Encode's byte form with
// the default options: Encode(v) and a TextWriter fed the same members in the
// same order give the same bytes. It spares a record written once the tree
// Encode would need. The caller keeps the nesting right (a key before each
// member of an object, every begun object and array ended).
class TextWriter {
 public:
  void Null() { value("null"); }
  void Bool(bool v) { value(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view s);
  // A value already held as a tree.
  void Tree(const Value& v);
  void BeginObject();
  void Key(std::string_view name);
  // Key for a name whose written form is known when compiled: text is what
  // Key would write, quotes and colon included ("\"name\":" for a name
  // that IsPlainKey), appended in one piece. Records' member names are
  // written so.
  void KeyText(std::string_view text) {
    if (open_.back()) out_ += ',';
    open_.back() = true;
    out_ += text;
    after_key_ = true;
  }
  // Whether Key writes name between its quotes as it is: ASCII from the
  // space on, except the quote, the backslash and the characters escaped
  // for HTML.
  static constexpr bool IsPlainKey(std::string_view name) {
    for (const char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
  }
  void EndObject() { end('}'); }
  void BeginArray();
  void EndArray() { end(']'); }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  void value(std::string_view literal) {
    separate();
    out_ += literal;
  }
  void end(char c) {
    out_ += c;
    open_.pop_back();
  }

  std::string out_;
  std::vector<bool> open_;  // per open level: something written in it yet
  bool after_key_ = false;
};

// Re-emits a JSON text with the given layout, keeping every number exactly as
// written. Strings keep their bytes and escapes as written, except that with
// escape_html the characters <, > and & and U+2028 and U+2029 are escaped (as
// a Go encoder writes a raw message). sort_keys orders members by their
// decoded names at every level (stable for repeated names). Used where a
// document must be rewritten without disturbing members the writer does not
// understand. Errors as Decode (no size cap).
[[nodiscard]] Result<std::string> Reformat(std::string_view text, const EncodeOptions& opts = {});

// The members of a JSON object as (name, raw value text) pairs, in document
// order, without decoding the values. Errors as Decode; a value that is not an
// object fails with "json: value is not an object".
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view bytes,
                                                                                  const DecodeOptions& opts = {});

// One JSON value read in a single pass, for a reader that needs only the
// top-level members of an object and would otherwise decode the whole value
// and scan it again for a member's text. Every check of Decode holds: the size
// cap, the grammar, nesting, trailing data and, when the options refuse them,
// a member named twice at any depth (the first one Decode would meet, in its
// words). type names the value's type as Value::type_name() does; members
// stay empty unless it is "object". A member's text is a view into the bytes.
struct ScannedMember {
  std::string name;
  std::string_view text;
  bool is_string = false;
  // A string member's value as Decode gives it (same replacements).
  [[nodiscard]] std::string String() const;
};
struct ScannedValue {
  std::string_view type;
  std::vector<ScannedMember> members;
};
[[nodiscard]] Result<ScannedValue> ScanMembers(std::string_view bytes, const DecodeOptions& opts = {});

// Standard base64 (with padding) of a byte string, and its strict decoding:
// only the canonical text is accepted (whole groups of four, "=" only as the
// fill of the last group, zero fill bits, no white space or line breaks).
// Errors: "illegal base64 data at input byte %d", "illegal base64 data:
// length is not a multiple of 4".
std::string Base64Encode(std::string_view bytes);
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);
// URL-safe base64 without padding ("-" and "_" for "+" and "/"), and its
// strict decoding: no "=", no standard-alphabet characters, zero fill bits.
// Errors: "illegal base64 data at input byte %d".
std::string Base64UrlEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> Base64UrlDecode(std::string_view text);

// Reads the members of one object with type checks, and refuses members it
// was never asked about when Finish() is called with strict = true.
//   ObjectReader r(value, "client profile");
//   auto id = r.String("server_id");          // required
//   auto port = r.OptionalInt("ssh_port");    // absent or null: nullopt
//   TAVREL_TRY(r.Finish(/*strict=*/true));
// Error texts: "%s: member %q is required", "%s: member %q must be a string"
// (number, integer, boolean, object, array), "%s: unknown member %q".
// A null member counts as absent. Int accepts integer literals that fit in
// int64 only (1.0 and 1e3 are not integers).
class ObjectReader {
 public:
  // value must outlive the reader. A value that is not an object makes every
  // call fail with "%s: value is not an object".
  ObjectReader(const Value& value, std::string what);

  [[nodiscard]] Result<std::string> String(std::string_view key);
  [[nodiscard]] Result<std::optional<std::string>> OptionalString(std::string_view key);
  [[nodiscard]] Result<int64_t> Int(std::string_view key);
  [[nodiscard]] Result<std::optional<int64_t>> OptionalInt(std::string_view key);
  [[nodiscard]] Result<double> Number(std::string_view key);
  [[nodiscard]] Result<std::optional<double>> OptionalNumber(std::string_view key);
  [[nodiscard]] Result<bool> Bool(std::string_view key);
  [[nodiscard]] Result<std::optional<bool>> OptionalBool(std::string_view key);
  // Object or array members, returned unconverted (null/absent: nullptr).
  [[nodiscard]] Result<const Value*> OptionalObject(std::string_view key);
  [[nodiscard]] Result<const Value*> OptionalArray(std::string_view key);
  // Marks a member as known without reading it.
  void Accept(std::string_view key);

  // strict: fail on the first member (in document order) never asked about.
  [[nodiscard]] Status Finish(bool strict);

 private:
  const Value* Find(std::string_view key);
  const Value& value_;
  std::string what_;
  std::vector<std::string> seen_;
};

}  // namespace tavrel::base::json
