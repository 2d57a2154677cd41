// domaincatalog.hpp: the user-facing texts of the error catalogue in five languages.
//
// Each error catalogue key names one message in every language pack; the
// entry's named fields are the parameters a message may place. The packs
// (catalogs/*.json) are compiled into the program, loaded and validated once,
// and served with a digest that identifies this exact set of packs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::domaincatalog {

// The schema word of every pack.
inline constexpr std::string_view kPackSchema = "tavrel.domain-catalog/v1";
// The locale every registry must hold; consumers fall back to it.
inline constexpr std::string_view kBaseLocale = "en";

// One message of a pack: a plain text, a plural message (texts by plural
// category) or a ladder of variants (the consumer takes the first variant
// whose placeholders it can all fill).
struct Message {
  std::string text;
  // Present only for a plural message.
  std::optional<std::map<std::string, std::string>> plural;
  // Present only for a ladder, even when it has no variants.
  std::optional<std::vector<std::string>> variants;

  bool IsPlural() const noexcept { return plural.has_value(); }
  bool IsLadder() const noexcept { return variants.has_value(); }

  // The message's texts: a ladder's variants in order; a plural message's
  // texts by ascending category name; else the single text.
  std::vector<std::string> Templates() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a message from its JSON form: a string (plain text; null reads as an
// empty text), an object of category to text (plural) or an array of strings
// (ladder). Anything else fails with "message must be a string, a plural
// object or an array of variants: %w".
base::Result<Message> MessageFromJson(const base::json::Value& value);
// The JSON form of a message, as MessageFromJson reads it.
base::json::Value MessageToJson(const Message& message);

// The placeholder names ({name}: an ASCII letter, then ASCII letters, digits
// or "_") of a text, distinct and in ascending order.
std::vector<std::string> Placeholders(std::string_view text);

// One language pack.
struct Pack {
  std::string schema;                       // "schema"
  std::string locale;                       // "locale"
  std::string name;                         // "name": the language's own name
  std::string dictionary_version;           // "dictionary_version"
  std::map<std::string, Message> messages;  // "messages"

  friend bool operator==(const Pack&, const Pack&) = default;
};

// Reads a pack from its JSON form, ignoring unknown members. Fails when the
// bytes are not JSON, when the root is not an object, when a member has the
// wrong type, or when a message has none of the three forms.
base::Result<Pack> DecodePack(std::string_view bytes);

// Packs by locale.
using Packs = std::map<std::string, Pack, std::less<>>;

// The parameters a message of one key may place: the named fields of the
// key's error catalogue entry (or of a meta key).
struct KeySchema {
  std::string key;
  std::vector<errcat::Field> params;

  // The parameter called name, or null.
  const errcat::Field* Param(std::string_view name) const;

  friend bool operator==(const KeySchema&, const KeySchema&) = default;
};

// A language a registry serves: its tag and its own name.
struct Language {
  std::string code;
  std::string name;

  friend bool operator==(const Language&, const Language&) = default;
};

// The validated packs, their order and their digest. Read-only once built.
class Registry {
 public:
  // The pack of locale, or null when the registry has no such pack.
  const domaincatalog::Pack* Pack(std::string_view locale) const;
  // One language per locale in registry order (English first, then the
  // others in ascending order), each with the pack's own name.
  std::vector<Language> Locales() const;
  // 32 lower-case hexadecimal digits identifying this exact set of pack files.
  const std::string& Digest() const noexcept { return digest_; }

 private:
  friend class RegistryBuilder;
  std::map<std::string, domaincatalog::Pack, std::less<>> packs_;
  std::vector<std::string> order_;
  std::string digest_;
};

// The key schemas by key: the first catalogue entry of every error key with
// its fields, and the meta keys catalog.unknown_message (code, key) and
// hint.retry_local, hint.retry_backoff, hint.require_action, hint.admin_only.
// A fresh map on every call.
std::map<std::string, KeySchema> Schemas();
// The keys of Schemas() in ascending order.
std::vector<std::string> SchemaKeys();

// Checks every pack against the schemas: the pack members, unknown and
// missing keys, each message's form, placeholders and markup, and that every
// key has the same parameter shape in all packs. Returns one error listing
// every problem, "domain catalogue:" followed by one indented line each.
[[nodiscard]] base::Status Validate(const Packs& packs);

// A read-only file tree: paths with "/" separators to file bytes.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The tree compiled into the program: its catalogs folder.
const FileTree& EmbeddedTree();

// Loads the packs of the catalogs folder of tree. Stops at the first file
// problem ("read %s: %w", "%s: %w" for a file that does not decode or fails
// the duplicate-key check, "%s: declares locale %q", "%s: duplicate locale
// %q", "base locale %q is missing"), then returns Validate's error as it is.
[[nodiscard]] base::Result<Registry> LoadFrom(const FileTree& tree);

// LoadFrom(EmbeddedTree()).
[[nodiscard]] base::Result<Registry> Load();

// The registry of the embedded packs, or their load error: computed by the
// first call (later callers wait for it) and returned unchanged for the life
// of the process. Safe from any thread.
const base::Result<Registry>& Shared();

}  // namespace tavrel::domaincatalog
