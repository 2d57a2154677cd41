// validate.cpp: the checks every set of packs must pass before it is served.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/domaincatalog/domaincatalog.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::domaincatalog {
namespace {

using base::Sprintf;

const std::set<std::string, std::less<>>& PluralCategories() {
  static const std::set<std::string, std::less<>> categories = {"zero", "one", "two", "few", "many", "other"};
  return categories;
}

bool IsLanguageTag(std::string_view s) {
  static const RE2 pattern(R"([a-z]{2,3}(-[A-Za-z0-9]{2,8})*)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), pattern);
}

// Markup is what a renderer could take for an HTML tag: "<" before a letter
// or before "/" and a letter.
bool HasMarkup(std::string_view s) {
  static const RE2 pattern(R"(</?[A-Za-z])");
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), pattern);
}

// The length of the Unicode white space character at s[i], or 0. Covers the
// characters that TrimSpace-style helpers of other languages treat as space,
// so a text of only no-break spaces counts as blank everywhere.
size_t SpaceAt(std::string_view s, size_t i) {
  static constexpr std::string_view kMulti[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                                "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  for (std::string_view w : kMulti) {
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = SpaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// A list as the %v verb prints one: its elements separated by blanks inside
// square brackets.
std::string ListText(const std::vector<std::string>& parts) { return "[" + Join(parts, " ") + "]"; }

// All names of a are in b (both sorted).
bool Covers(const std::vector<std::string>& b, const std::vector<std::string>& a) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// The parameter shape that must agree between the packs: which placeholders
// each variant of a ladder uses, or which placeholders a message uses at all.
std::vector<std::string> ShapeOf(const Message& m) {
  std::vector<std::string> shape;
  if (m.IsLadder()) {
    shape.push_back("ladder");
    for (const auto& v : *m.variants) shape.push_back(Join(Placeholders(v), ","));
    return shape;
  }
  std::set<std::string> names;
  for (const auto& t : m.Templates()) {
    for (auto& n : Placeholders(t)) names.insert(std::move(n));
  }
  shape.push_back(m.IsPlural() ? "plural" : "text");
  shape.push_back(Join(std::vector<std::string>(names.begin(), names.end()), ","));
  return shape;
}

class Checker {
 public:
  explicit Checker(std::vector<std::string>& problems) : problems_(problems) {}

  void Check(std::string_view locale, const std::string& key, const Message& m, const KeySchema& schema) {
    if (m.IsLadder()) {
      Ladder(locale, key, *m.variants);
    } else if (m.IsPlural()) {
      if (m.plural->empty()) {
        Add(Sprintf("%s: %q has no plural variants", locale, key));
        return;
      }
      auto other = m.plural->find("other");
      if (other == m.plural->end() || IsBlank(other->second)) {
        Add(Sprintf("%s: %q is plural without an \"other\" variant", locale, key));
      }
      for (const auto& [category, text] : *m.plural) {
        if (!PluralCategories().contains(category)) {
          Add(Sprintf("%s: %q has unknown plural category %q", locale, key, category));
        }
        if (IsBlank(text)) Add(Sprintf("%s: %q has an empty %q variant", locale, key, category));
      }
      bool has_number = false;
      for (const auto& p : schema.params) has_number = has_number || p.Kind == errcat::kKindNumber;
      if (!has_number) Add(Sprintf("%s: %q is plural but declares no number parameter", locale, key));
    } else if (IsBlank(m.text)) {
      Add(Sprintf("%s: %q is empty", locale, key));
    }
    for (const auto& text : m.Templates()) {
      if (HasMarkup(text)) Add(Sprintf("%s: %q contains markup", locale, key));
      for (const auto& name : Placeholders(text)) {
        const errcat::Field* param = schema.Param(name);
        if (param == nullptr) {
          Add(Sprintf("%s: %q uses undeclared parameter {%s}", locale, key, name));
        } else if (param->Kind == errcat::kKindDiagnostic) {
          Add(Sprintf("%s: %q places diagnostic parameter {%s} in the sentence", locale, key, name));
        }
      }
    }
  }

 private:
  void Ladder(std::string_view locale, const std::string& key, const std::vector<std::string>& variants) {
    if (variants.size() < 2) {
      Add(Sprintf("%s: %q is a ladder with fewer than two variants", locale, key));
      return;
    }
    std::vector<std::vector<std::string>> names;
    for (size_t i = 0; i < variants.size(); ++i) {
      if (IsBlank(variants[i])) Add(Sprintf("%s: %q has an empty variant at position %d", locale, key, i + 1));
      names.push_back(Placeholders(variants[i]));
    }
    if (!names.back().empty()) {
      Add(Sprintf("%s: %q ends on a variant that still needs parameters %v", locale, key, ListText(names.back())));
    }
    // The consumer takes the first variant it can fill, so a variant that
    // needs everything an earlier one needs (and maybe more) is never taken.
    for (size_t later = 1; later < names.size(); ++later) {
      for (size_t earlier = 0; earlier < later; ++earlier) {
        if (Covers(names[later], names[earlier])) {
          Add(Sprintf("%s: %q variant %d is unreachable behind variant %d", locale, key, later + 1, earlier + 1));
        }
      }
    }
  }

  void Add(std::string problem) { problems_.push_back(std::move(problem)); }

  std::vector<std::string>& problems_;
};

}  // namespace

const errcat::Field* KeySchema::Param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

base::Status Validate(const Packs& packs) {
  const std::map<std::string, KeySchema> schemas = Schemas();
  std::vector<std::string> problems;
  Checker check(problems);
  // key -> (locale -> shape); both maps ascending, as the comparison wants.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> shapes;

  for (const auto& [locale, pack] : packs) {
    if (pack.schema != kPackSchema) {
      problems.push_back(Sprintf("%s: schema %q, want %q", locale, pack.schema, kPackSchema));
    }
    if (!IsLanguageTag(pack.locale)) problems.push_back(Sprintf("%s: locale is not a language tag", locale));
    if (IsBlank(pack.name)) problems.push_back(Sprintf("%s: missing the language's own name", locale));
    if (IsBlank(pack.dictionary_version)) problems.push_back(Sprintf("%s: missing dictionary_version", locale));
    for (const auto& [key, message] : pack.messages) {
      auto schema = schemas.find(key);
      if (schema == schemas.end()) {
        problems.push_back(Sprintf("%s: unknown key %q", locale, key));
        continue;
      }
      check.Check(locale, key, message, schema->second);
      shapes[key][locale] = ShapeOf(message);
    }
    for (const auto& [key, schema] : schemas) {
      if (!pack.messages.contains(key)) problems.push_back(Sprintf("%s: missing translation for %q", locale, key));
    }
  }

  for (const auto& [key, by_locale] : shapes) {
    const auto& [first_locale, first_shape] = *by_locale.begin();
    for (const auto& [locale, shape] : by_locale) {
      if (shape != first_shape) {
        problems.push_back(Sprintf("%s: parameters differ between %s (%v) and %s (%v)", key, first_locale,
                                   ListText(first_shape), locale, ListText(shape)));
      }
    }
  }

  if (problems.empty()) return base::Ok();
  std::string text = "domain catalogue:";
  for (const auto& p : problems) {
    text.append("\n  ");
    text.append(p);
  }
  return base::Fail(std::move(text));
}

}  // namespace tavrel::domaincatalog
