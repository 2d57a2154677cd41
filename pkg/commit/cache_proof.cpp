// cache_proof.cpp: the proof form of a commit cache text.
#include "pkg/commit/cache_proof.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::commit {

namespace {

// Reduces a commit cache text to one fixed form, so that texts differing only in spacing, in the
// order of top-level members or in the order of queued entries give the same string. The object's
// top level is walked by hand with scanners that find only where a token ends, and each piece then
// goes to the JSON code for checking. Entries are sorted as well as compacted; the other members
// are only compacted. A bare array is accepted as a queue without a schema.
constexpr std::string_view kCacheSchema = "tavrel.commit-cache/v2";
constexpr std::string_view kSpace = " \t\r\n";

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && kSpace.find(s[pos]) != std::string_view::npos) ++pos;
  return pos;
}

// The end of the string token that starts at pos (a '"'), or npos when it
// is not closed.
size_t StringEnd(std::string_view s, size_t pos) {
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the token: for "a\"b"
      // starting at 0 the result is 6, one past the closing quote.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at pos. Only its extent is found here;
// the decoder checks what lies inside.
size_t ValueEnd(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos;
  if (s[pos] == '"') return StringEnd(s, pos);
  if (s[pos] == '{' || s[pos] == '[') {
    // Braces and brackets share one count, so the mismatched [} also gets an end, at 2; rejecting
    // it is left to Compact.
    int depth = 0;
    for (size_t i = pos; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        if (i == std::string_view::npos) return i;
        // StringEnd points past the quote and the loop adds one more, hence the step back. Strings
        // are skipped whole because a bracket inside one, as in ["]"], must not change the depth.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number, true, false or null runs up to the next comma, closing bracket or space.
  size_t i = pos;
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

base::Result<std::string> Compact(std::string_view raw) {
  return base::json::Reformat(raw, {.indent = -1, .escape_html = true});
}

// The top-level elements of a compact array text.
std::vector<std::string> Elements(std::string_view compact) {
  std::vector<std::string> out;
  // Starts after the '['. The text [1,{"a":[2]}] gives 1 and {"a":[2]}. No spaces are skipped
  // between elements, so the input must already be compact.
  size_t pos = 1;
  while (pos < compact.size() && compact[pos] != ']') {
    const size_t end = ValueEnd(compact, pos);
    out.emplace_back(compact.substr(pos, end - pos));
    pos = end;
    if (pos < compact.size() && compact[pos] == ',') ++pos;
  }
  return out;
}

}  // namespace

base::Result<std::string> recoveryQueueProof(std::string_view text) {
  std::string compact = TAVREL_TRY(Compact(text));
  // A null queue decodes as an empty one.
  if (compact == "null") return std::string("[]");
  if (compact.empty() || compact.front() != '[') return base::Fail("json: value is not an array");
  std::vector<std::string> values = Elements(compact);
  // Sorts by the bytes of the whole element text, not by value: [9,10] becomes [10,9]. Any fixed
  // order will do. Duplicates stay, so the number of entries still counts.
  std::sort(values.begin(), values.end());
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  out += ']';
  return out;
}

base::Result<std::string> RecoveryCacheProof(std::string_view text) {
  const std::string_view s = base::TrimChars(text, kSpace);
  // A whole text of null stays null, while a null entries member becomes [] further down.
  if (s == "null") return std::string(s);
  if (!s.empty() && s.front() == '[') return recoveryQueueProof(s);

  if (s.empty() || s.front() != '{') return base::Fail("commit cache is not an object or queue");
  std::map<std::string, std::string> members;  // decoded name -> raw value
  size_t pos = SkipSpace(s, 1);
  bool closed = false;
  if (pos < s.size() && s[pos] == '}') {
    closed = true;
    ++pos;
  }
  while (!closed) {
    if (pos >= s.size() || s[pos] != '"') return base::Fail("invalid commit cache field");
    const size_t name_end = StringEnd(s, pos);
    if (name_end == std::string_view::npos) return base::Fail("invalid commit cache field");
    auto name = base::json::Decode(s.substr(pos, name_end - pos));
    if (!name || !name->is_string()) return base::Fail("invalid commit cache field");
    const std::string key = name->get<std::string>();
    if (members.contains(key)) return base::Fail("duplicate commit cache field");
    pos = SkipSpace(s, name_end);
    if (pos >= s.size() || s[pos] != ':') return base::Fail("json: expected colon after object key");
    pos = SkipSpace(s, pos + 1);
    const size_t value_end = ValueEnd(s, pos);
    if (value_end == std::string_view::npos) return base::Fail("json: unexpected end of JSON input");
    // ValueEnd found only the extent, so this is where the value's syntax is checked.
    std::string raw = TAVREL_TRY(Compact(s.substr(pos, value_end - pos)));
    members.emplace(key, std::move(raw));
    pos = SkipSpace(s, value_end);
    if (pos < s.size() && s[pos] == ',') {
      // A comma must be followed by another name: in {"a":1,} the next round meets '}' instead of
      // a quote and fails.
      pos = SkipSpace(s, pos + 1);
      continue;
    }
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      closed = true;
      continue;
    }
    if (pos >= s.size()) return base::Fail("json: unexpected end of JSON input");
    return base::Fail("json: invalid character after object key:value pair");
  }
  if (SkipSpace(s, pos) != s.size()) return base::Fail("trailing commit cache data");

  auto schema = members.find("schema");
  if (schema == members.end()) return base::Fail("unsupported commit cache schema");
  auto decoded = base::json::Decode(schema->second);
  if (!decoded || !decoded->is_string() || decoded->get<std::string>() != kCacheSchema) {
    return base::Fail("unsupported commit cache schema");
  }
  auto entries = members.find("entries");
  // Only this member is sorted; the order inside intent_receipts stays significant.
  std::string queue = TAVREL_TRY(recoveryQueueProof(entries == members.end() ? "" : entries->second));
  if (entries != members.end()) entries->second = std::move(queue);

  // std::map keeps the names in ascending byte order.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    out += base::json::Encode(base::json::Value(name));
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// Does not report failure: a text without a proof stands for itself, byte for byte, so even a
// difference in spacing then counts.
std::string RecoveryCacheProofBytes(std::string_view text) {
  auto proof = RecoveryCacheProof(text);
  if (!proof) return std::string(text);
  return *proof;
}

}  // namespace tavrel::commit
