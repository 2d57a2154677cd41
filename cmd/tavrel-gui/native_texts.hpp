// native_texts.hpp: the host's presentation texts, read as JSON from the
// pages' own locale files, with the plural rules the pages use, so that the
// tray, notifications and dialogs word things as the window does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::gui {

// Named values of a text's placeholders.
using TextParams = std::map<std::string, std::string, std::less<>>;

// One presentation language: every catalogue read and the locale in use. A
// value never changes once built; a language change builds a new one.
class NativeTexts {
 public:
  // locale -> key -> the entry's raw JSON value (a string or a plural object).
  using Catalogues = std::map<std::string, std::map<std::string, base::json::Value, std::less<>>, std::less<>>;

  NativeTexts(std::shared_ptr<const Catalogues> catalogues, std::string locale);

  // What reading a locales folder gave: the catalogues read before any
  // failure (locale "en") and that failure, if any: the listing's error,
  // "invalid GUI catalogue %s" naming a file without its "export default "
  // marker, a decode error, or "missing English GUI catalogue".
  struct Loaded {
    std::shared_ptr<const NativeTexts> texts;
    base::Status status;
  };
  static Loaded Load(const std::filesystem::path& locales_dir);
  // The same from the files' names and contents (the program reads them out
  // of its page bundle); names not ending in ".js" are passed over.
  struct CatalogueFile {
    std::string name;
    std::string text;
  };
  static Loaded FromFiles(std::vector<CatalogueFile> files);

  const std::string& Locale() const { return locale_; }
  bool Holds(std::string_view locale) const;
  // The same catalogues in another locale.
  std::shared_ptr<const NativeTexts> WithLocale(std::string locale) const;

  // The string entry of key in the locale, then in "en"; else "[key]".
  std::string Text(std::string_view key) const;
  // The plural form for count of key's plural object, as the catalogue's
  // own locale chooses it ("other" when that form is absent), then in "en";
  // else "[key]". No placeholder is filled.
  std::string Plural(std::string_view key, int64_t count) const;
  // Text with one pass over its placeholders: named ones filled, the others
  // left as written.
  std::string Format(std::string_view key, const TextParams& params) const;

  std::string Localize(std::string_view key, const TextParams& params = {}) const { return Format(key, params); }
  // The plural form with its placeholders filled, {count} among them.
  std::string LocalizePlural(std::string_view key, int64_t count, const TextParams& params = {}) const;

 private:
  std::shared_ptr<const Catalogues> catalogues_;
  std::string locale_;
};

// The language host code uses when it asks for a text without one: given
// when there is one, else the catalogues read from locales_dir in Polish when
// a Polish catalogue was read, else in English (a failed read keeps what it
// read).
std::shared_ptr<const NativeTexts> NativePresentationLanguage(std::shared_ptr<const NativeTexts> given,
                                                              const std::filesystem::path& locales_dir);

// The cardinal plural category of a whole count: "one", "few", "many" or
// "other" by the rules of "pl", "es", "fr", and "one"/"other" for the rest.
std::string_view PluralCategory(std::string_view locale, int64_t count);

// One pass over text's placeholders ({name}, a letter then letters, digits
// or underscores): named ones filled, the others left as written.
std::string FillPlaceholders(std::string_view text, const TextParams& params);

}  // namespace tavrel::gui
