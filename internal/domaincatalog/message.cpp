// message.cpp: messages and packs in their JSON forms, and placeholder names.
#include <set>
#include <utility>

#include <re2/re2.h>

#include "internal/domaincatalog/domaincatalog.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::domaincatalog {
namespace {

using base::json::Value;

// The pattern is compiled on the first call and shared afterwards. Its one group captures the name
// without braces, so "{path}" gives path, and a name that starts with a digit or underscore does
// not match.
const RE2& PlaceholderPattern() {
  static const RE2 pattern(R"(\{([A-Za-z][A-Za-z0-9_]*)\})");
  return pattern;
}

// The kind of a JSON value, with its article, for error texts.
const char* TypeWord(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::object: return "an object";
    case Value::value_t::array: return "an array";
    case Value::value_t::binary: return "binary data";
    // Integers, unsigned integers and floats are separate kinds in the library; all of them land
    // here.
    default: return "a number";
  }
}

// A text inside a plural object or a ladder: a string, or null for an empty
// text (as a plain message reads null).
base::Result<std::string> TextOf(const Value& v, std::string_view where) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Fail(base::Sprintf("%s is %s, not a string", where, TypeWord(v)));
  return v.get<std::string>();
}

// At most one of plural and variants is set. An empty object or array still sets its optional, so
// {} reads as a plural message and [] as a ladder, not as plain blank text; Validate can then
// report each under its own form.
base::Result<Message> ReadMessage(const Value& value) {
  Message m;
  if (value.is_null()) return m;
  if (value.is_string()) {
    m.text = value.get<std::string>();
    return m;
  }
  if (value.is_object()) {
    std::map<std::string, std::string> plural;
    for (const auto& [category, text] : value.items()) {
      plural[category] = TAVREL_TRY(TextOf(text, base::Sprintf("plural category %q", category)));
    }
    m.plural = std::move(plural);
    return m;
  }
  if (value.is_array()) {
    std::vector<std::string> variants;
    variants.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      // Positions in errors count from 1: for ["a", 1] the read fails at i = 1 and names variant
      // 2.
      variants.push_back(TAVREL_TRY(TextOf(value[i], base::Sprintf("variant %d", i + 1))));
    }
    m.variants = std::move(variants);
    return m;
  }
  // This is only the tail of the error; MessageFromJson puts the list of accepted forms in front
  // of it.
  return base::Fail(base::Sprintf("%s is none of them", TypeWord(value)));
}

// A string member of the pack object; absent and null read as empty.
base::Result<std::string> StringMember(const Value& root, const char* name) {
  auto it = root.find(name);
  if (it == root.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Sprintf("member %q must be a string, not %s", name, TypeWord(*it)));
  return it->get<std::string>();
}

}  // namespace

// The order of the tests matches MessageToJson: variants, then plural, then text. An empty ladder
// gives no templates at all, while an empty plain message gives one empty string.
std::vector<std::string> Message::Templates() const {
  if (variants) return *variants;
  if (plural) {
    std::vector<std::string> texts;
    texts.reserve(plural->size());
    for (const auto& [category, text] : *plural) texts.push_back(text);  // std::map: ascending names
    return texts;
  }
  return {text};
}

base::Result<Message> MessageFromJson(const Value& value) {
  auto m = ReadMessage(value);
  if (!m)
    return base::Fail(base::Errorf("message must be a string, a plural object or an array of variants: %w", m.error()));
  return m;
}

Value MessageToJson(const Message& message) {
  if (message.variants) {
    // Starting from an explicit array keeps an empty ladder as []. A default Value would be
    // written as null and read back as plain text.
    Value out = Value::array();
    for (const auto& v : *message.variants) out.push_back(v);
    return out;
  }
  if (message.plural) {
    Value out = Value::object();
    for (const auto& [category, text] : *message.plural) out[category] = text;
    return out;
  }
  return Value(message.text);
}

std::vector<std::string> Placeholders(std::string_view text) {
  // The set drops repeats and sorts the names. Validate depends on that order, because
  // std::includes needs sorted ranges.
  std::set<std::string> names;
  // FindAndConsume moves this view past each match, which is what ends the loop; the text itself
  // is left unchanged.
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, PlaceholderPattern(), &name)) names.insert(name);
  return {names.begin(), names.end()};
}

base::Result<Pack> DecodePack(std::string_view bytes) {
  Value root;
  try {
    // The parser reports malformed input by throwing; the catch turns that into a failed Result.
    root = Value::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("json: %s", e.what()));
  }
  Pack pack;
  if (root.is_null()) return pack;
  if (!root.is_object()) return base::Fail(base::Sprintf("pack must be a JSON object, not %s", TypeWord(root)));
  // Members that are absent decode without an error here. Whether they hold usable values is for
  // Validate to decide.
  pack.schema = TAVREL_TRY(StringMember(root, "schema"));
  pack.locale = TAVREL_TRY(StringMember(root, "locale"));
  pack.name = TAVREL_TRY(StringMember(root, "name"));
  pack.dictionary_version = TAVREL_TRY(StringMember(root, "dictionary_version"));
  auto it = root.find("messages");
  if (it == root.end() || it->is_null()) return pack;
  if (!it->is_object())
    return base::Fail(base::Sprintf("member %q must be an object, not %s", "messages", TypeWord(*it)));
  for (const auto& [key, value] : it->items()) {
    pack.messages[key] = TAVREL_TRY(MessageFromJson(value));
  }
  return pack;
}

}  // namespace tavrel::domaincatalog
