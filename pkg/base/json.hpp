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

// Decodes exactly one JSON value (surrounding white space allowed).
// Errors: "json: input exceeds %d bytes", "json: trailing data after value",
// "json: duplicate member %q", or the parser's own text prefixed "json: ".
Result<Value> Decode(std::string_view bytes, const DecodeOptions& opts = {});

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
// exponent only below 1e-6 or from 1e21 on (as JavaScript prints them).
std::string Encode(const Value& v, const EncodeOptions& opts = {});

// Re-emits a JSON text with the given layout, keeping every number exactly as
// written and re-escaping strings by the options. Used where a document must
// be rewritten without disturbing members the writer does not understand.
Result<std::string> Reformat(std::string_view text, const EncodeOptions& opts = {});

// The members of a JSON object as (name, raw value text) pairs, in document
// order, without decoding the values. Errors as Decode; a value that is not an
// object fails with "json: value is not an object".
Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view bytes,
                                                                    const DecodeOptions& opts = {});

// Standard base64 (with padding) of a byte string, and its strict decoding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// Reads the members of one object with type checks, and refuses members it
// was never asked about when Finish() is called with strict = true.
//   ObjectReader r(value, "client profile");
//   auto id = r.String("server_id");          // required
//   auto port = r.OptionalInt("ssh_port");    // absent or null: nullopt
//   TAVREL_TRY(r.Finish(/*strict=*/true));
// Error texts: "%s: member %q is required", "%s: member %q must be a string"
// (number, integer, boolean, object, array), "%s: unknown member %q".
class ObjectReader {
 public:
  // value must outlive the reader. A value that is not an object makes every
  // call fail with "%s: value is not an object".
  ObjectReader(const Value& value, std::string what);

  Result<std::string> String(std::string_view key);
  Result<std::optional<std::string>> OptionalString(std::string_view key);
  Result<int64_t> Int(std::string_view key);
  Result<std::optional<int64_t>> OptionalInt(std::string_view key);
  Result<double> Number(std::string_view key);
  Result<std::optional<double>> OptionalNumber(std::string_view key);
  Result<bool> Bool(std::string_view key);
  Result<std::optional<bool>> OptionalBool(std::string_view key);
  // Object or array members, returned unconverted (null/absent: nullptr).
  Result<const Value*> OptionalObject(std::string_view key);
  Result<const Value*> OptionalArray(std::string_view key);
  // Marks a member as known without reading it.
  void Accept(std::string_view key);

  // strict: fail on the first member (in document order) never asked about.
  Status Finish(bool strict);

 private:
  const Value* Find(std::string_view key);
  const Value& value_;
  std::string what_;
  std::vector<std::string> seen_;
};

}  // namespace tavrel::base::json
