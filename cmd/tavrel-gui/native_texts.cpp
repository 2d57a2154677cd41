// native_texts.cpp: reading the pages' locale files as JSON, and the lookups
// of the host's texts with the pages' plural rules.
#include "cmd/tavrel-gui/native_texts.hpp"

#include <algorithm>
#include <system_error>

#include "pkg/base/ascii.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::gui {

namespace {

// The search takes the first occurrence and drops everything before it, so a heading comment in a
// locale file does not reach the JSON decoder.
constexpr std::string_view kMarker = "export default ";
// A locale file is a few hundred kilobytes; this bounds a damaged one.
constexpr size_t kMaxCatalogueBytes = 8 << 20;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits and underscores count only after the first character; FillPlaceholders demands a letter
// there.
bool isNameChar(char c) { return isLetter(c) || base::IsAsciiDigit(c) || c == '_'; }

// A file of the installation, which a package may keep as a link.
base::Result<std::string> readFile(const std::filesystem::path& path) {
  return base::ReadFileLimited(path, kMaxCatalogueBytes, base::FileLinks::kFollow);
}

// The entries of one locale file: everything after the marker, less one
// trailing semicolon, as one JSON object. A key written twice keeps its later
// value, as the pages' reader does.
base::Result<std::map<std::string, base::json::Value, std::less<>>> parseCatalogue(const std::string& name,
                                                                                   std::string_view text) {
  // Checked here too, because FromFiles may be given text that did not come through readFile.
  if (text.size() > kMaxCatalogueBytes) return base::Fail(base::Errorf("read %s: file too large", name));
  auto at = text.find(kMarker);
  if (at == std::string::npos) return base::Fail(base::Errorf("invalid GUI catalogue %s", name));
  // Trimming comes before the semicolon check: with a final newline still in place, the last
  // character would not be the semicolon and the decoder would be handed it.
  std::string_view body = base::TrimSpace(text.substr(at + kMarker.size()));
  if (!body.empty() && body.back() == ';') body.remove_suffix(1);
  base::json::DecodeOptions opts;
  opts.max_bytes = kMaxCatalogueBytes;
  auto decoded = base::json::Decode(body, opts);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), name));
  if (!decoded->is_object()) return base::Fail(base::Errorf("%s: catalogue is not a JSON object", name));
  // The transparent comparison lets entry() search by string_view without building a string.
  std::map<std::string, base::json::Value, std::less<>> entries;
  for (auto& [key, value] : decoded->items()) entries[key] = value;
  return entries;
}

// The pointer leads into the catalogue itself, so it is valid only while that map lives. Null
// covers both an unknown locale and an unknown key.
const base::json::Value* entry(const NativeTexts::Catalogues& all, std::string_view locale, std::string_view key) {
  auto c = all.find(locale);
  if (c == all.end()) return nullptr;
  auto e = c->second.find(key);
  return e == c->second.end() ? nullptr : &e->second;
}

std::string bracketed(std::string_view key) { return "[" + std::string(key) + "]"; }

}  // namespace

// A null map becomes an empty one, so the lookups can dereference catalogues_ unchecked.
NativeTexts::NativeTexts(std::shared_ptr<const Catalogues> catalogues, std::string locale)
    : catalogues_(catalogues ? std::move(catalogues) : std::make_shared<const Catalogues>()),
      locale_(std::move(locale)) {}

// The texts returned are non-null even when the status is a failure; callers may use them either
// way.
NativeTexts::Loaded NativeTexts::Load(const std::filesystem::path& locales_dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  // The error_code overloads keep a listing failure from throwing. The type check has its own
  // code, so one entry whose type cannot be read does not end the walk.
  for (std::filesystem::directory_iterator it(locales_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (it->path().extension() == ".js") paths.push_back(it->path());
  }
  if (ec) {
    return {std::make_shared<const NativeTexts>(nullptr, "en"),
            base::Fail(base::Errorf("list %s: %s", locales_dir.string(), ec.message()))};
  }
  // In name order: a file that cannot be read leaves the ones before it.
  std::sort(paths.begin(), paths.end());
  std::vector<CatalogueFile> files;
  for (const auto& path : paths) {
    auto text = readFile(path);
    if (!text) {
      Loaded before = FromFiles(std::move(files));
      // A failure among the earlier files takes precedence over the read error.
      return {before.texts, before.status ? base::Fail(text.error()) : before.status};
    }
    files.push_back({path.filename().string(), std::move(*text)});
  }
  return FromFiles(std::move(files));
}

NativeTexts::Loaded NativeTexts::FromFiles(std::vector<CatalogueFile> files) {
  auto read = std::make_shared<Catalogues>();
  auto done = [&](base::Status status) {
    return Loaded{std::make_shared<const NativeTexts>(read, "en"), std::move(status)};
  };
  // In name order, so that what a failure leaves behind does not depend on
  // the folder's listing order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const CatalogueFile& f : files) {
    // The name without its extension becomes the locale: "pl.js" is stored as "pl".
    if (!f.name.ends_with(".js")) continue;
    auto entries = parseCatalogue(f.name, f.text);
    if (!entries) return done(base::Fail(entries.error()));
    (*read)[f.name.substr(0, f.name.size() - 3)] = std::move(*entries);
  }
  if (!read->contains("en")) return done(base::Fail("missing English GUI catalogue"));
  return done(base::Ok());
}

bool NativeTexts::Holds(std::string_view locale) const { return catalogues_->contains(locale); }

// Shares the loaded map instead of copying it. The locale is not checked; one without a catalogue
// falls back to English at each lookup.
std::shared_ptr<const NativeTexts> NativeTexts::WithLocale(std::string locale) const {
  return std::make_shared<const NativeTexts>(catalogues_, std::move(locale));
}

std::string NativeTexts::Text(std::string_view key) const {
  for (std::string_view locale : {std::string_view(locale_), std::string_view("en")}) {
    const base::json::Value* v = entry(*catalogues_, locale, key);
    // A plural entry is an object, not a string, so it counts as absent here.
    if (v != nullptr && v->is_string()) return v->get<std::string>();
  }
  return bracketed(key);
}

std::string NativeTexts::Plural(std::string_view key, int64_t count) const {
  for (std::string_view locale : {std::string_view(locale_), std::string_view("en")}) {
    const base::json::Value* v = entry(*catalogues_, locale, key);
    if (v == nullptr || !v->is_object()) continue;
    // One form that is not a string rules out the whole entry, and the next locale is tried.
    bool all_strings = std::all_of(v->begin(), v->end(), [](const base::json::Value& f) { return f.is_string(); });
    if (!all_strings) continue;
    // The category follows the catalogue being searched, not the chosen locale, since the forms
    // differ. For a count of 3 under "pl" the order is Polish "few", Polish "other", then English
    // "other".
    for (std::string_view form : {PluralCategory(locale, count), std::string_view("other")}) {
      auto it = v->find(std::string(form));
      if (it != v->end()) return it->get<std::string>();
    }
  }
  return bracketed(key);
}

std::string NativeTexts::Format(std::string_view key, const TextParams& params) const {
  return FillPlaceholders(Text(key), params);
}

std::string NativeTexts::LocalizePlural(std::string_view key, int64_t count, const TextParams& params) const {
  TextParams with_count = params;
  // A "count" supplied by the caller, such as an already formatted number, is kept.
  with_count.try_emplace("count", std::to_string(count));
  return FillPlaceholders(Plural(key, count), with_count);
}

std::shared_ptr<const NativeTexts> NativePresentationLanguage(std::shared_ptr<const NativeTexts> given,
                                                              const std::filesystem::path& locales_dir) {
  if (given) return given;
  auto loaded = NativeTexts::Load(locales_dir);
  return loaded.texts->WithLocale(loaded.texts->Holds("pl") ? "pl" : "en");
}

std::string_view PluralCategory(std::string_view locale, int64_t count) {
  // The absolute value of the smallest count does not fit; its category is
  // that of any other large even count.
  uint64_t n = count < 0 ? static_cast<uint64_t>(-(count + 1)) + 1 : static_cast<uint64_t>(count);
  if (locale == "pl") {
    if (n == 1) return "one";
    uint64_t m10 = n % 10;
    uint64_t m100 = n % 100;
    // 22 gives "few", but 12 and 112 give "many" through the remainder by 100. 0, 5 and 21 are
    // "many" as well.
    if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return "few";
    return "many";
  }
  if (locale == "es") {
    if (n == 1) return "one";
    // Zero must be settled first, as it would pass the divisibility test below. 2000000 is "many",
    // 1500000 is "other".
    if (n == 0) return "other";
    return n % 1000000 == 0 ? "many" : "other";
  }
  if (locale == "fr") {
    if (n == 0 || n == 1) return "one";
    return n % 1000000 == 0 ? "many" : "other";
  }
  return n == 1 ? "one" : "other";
}

// Inserted values are not scanned again, so braces inside a parameter stay literal. A placeholder
// without a parameter is left as written.
std::string FillPlaceholders(std::string_view text, const TextParams& params) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && isLetter(text[i + 1])) {
      size_t j = i + 2;
      while (j < text.size() && isNameChar(text[j])) ++j;
      if (j < text.size() && text[j] == '}') {
        // For "{count}" at i = 0, j stops at 6, the name is the 5 characters from 1, and scanning
        // resumes at 7.
        auto it = params.find(text.substr(i + 1, j - i - 1));
        if (it != params.end()) {
          out += it->second;
          i = j + 1;
          continue;
        }
      }
    }
    // Only one character is copied after a failed match, so in "{a{count}" the inner placeholder
    // is still found.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace tavrel::gui
