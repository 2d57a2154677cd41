// codec.cpp: the non-template parts of strict record decoding.
#include "pkg/control/v1/codec.hpp"

namespace tavrel::control::v1::codec {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first value of a text that is known to start with a valid
// JSON value (after white space): strings skip their escapes, objects and
// arrays count their brackets, numbers and literals run to the next
// delimiter.
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i >= s.size()) return i;
  int depth = 0;
  bool in_string = false;
  const bool container = s[i] == '{' || s[i] == '[';
  if (s[i] == 't' || s[i] == 'n') return i + 4;
  if (s[i] == 'f') return i + 5;
  if (!container && s[i] != '"') {
    while (i < s.size() && std::string_view("0123456789+-.eE").find(s[i]) != std::string_view::npos) ++i;
    return i;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

}  // namespace

std::string_view KindName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error Mismatch(const Value& v, std::string_view path, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), path, type);
}

base::Result<First> DecodeFirst(std::string_view bytes) {
  if (bytes.empty()) return base::Fail("payload is required");
  auto v = TAVREL_TRY(base::json::Decode(bytes, {.max_bytes = SIZE_MAX, .allow_trailing = true}));
  return First{std::move(v), FirstValueEnd(bytes)};
}

base::Status CheckRest(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  if (i == rest.size()) return base::Ok();
  TAVREL_TRY(base::json::Decode(rest.substr(i), {.max_bytes = SIZE_MAX, .allow_trailing = true}));
  return base::Fail("multiple JSON values");
}

}  // namespace tavrel::control::v1::codec
