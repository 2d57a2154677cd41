// catalogue.cpp: rendering coded errors with one locale's domain messages.
#include "pkg/messagerender/catalogue.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::messagerender {

namespace {

// Turns an error code, a message key and raw parameters into text. Render looks the key up with
// Find, lets a short-lived Renderer choose a template and fill it, and otherwise falls to the
// catalogue's message for unknown keys, then to a bracketed form. Choosing among variants and
// filling both go through Scan and Renderer::Value, so a variant picked as satisfied is filled
// without gaps. FromResult builds the catalogue that these calls read without changing it.
constexpr std::string_view kUnknownKey = "catalog.unknown_message";

// Plain ASCII ranges, so the answer does not depend on the C locale and no byte of a multi-byte
// UTF-8 character counts as a letter.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Calls fn(name) for each placeholder of text and copies what lies between
// them with plain(part); anything else in braces is plain text.
template <typename Plain, typename Name>
void Scan(std::string_view text, Plain plain, Name name) {
  // from marks the start of the plain text not yet handed out, i the reading position. In "{a{b}"
  // the first brace fails at the second one, i moves on by one character, and the calls are
  // plain("{a"), name("b"), plain("").
  size_t i = 0, from = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && IsLetter(text[i + 1])) {
      size_t j = i + 2;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      if (j < text.size() && text[j] == '}') {
        plain(text.substr(from, i - from));
        name(text.substr(i + 1, j - i - 1));
        i = from = j + 1;
        continue;
      }
    }
    ++i;
  }
  plain(text.substr(from));
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be the number: "1.5" stops early, " 1024" fails at the blank, and a
  // value beyond 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string LocalTimestamp(base::WallTime t) {
  // Floored to whole seconds first, so a fraction never moves the time forward, even before 1970.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff;
  // The sign is printed separately, so the division works on the magnitude: -12600 gives '-',
  // 12600 / 3600 = 3 and 1800 / 60 = 30, shown as "UTC-03:30".
  const long mag = offset < 0 ? -offset : offset;
  return base::Sprintf("%04d-%02d-%02d %02d:%02d UTC%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, offset < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
}

// Lives for one Render call: it holds a reference, a view and a pointer, so catalogue, key and
// details must outlive it.
class Renderer {
 public:
  Renderer(const Catalogue& c, std::string_view key, const Details* details) : c_(c), key_(key), details_(details) {}

  // The shown value of a placeholder, or none when it has no usable one.
  std::optional<std::string> Value(std::string_view name) const {
    if (details_ == nullptr) return std::nullopt;
    auto raw = details_->find(name);
    if (raw == details_->end() || base::TrimSpace(raw->second).empty()) return std::nullopt;
    // A value the daemon sent is shown only if the key declares a parameter of that name; without
    // a declaration its kind is unknown and the placeholder counts as missing.
    auto declared = c_.Params.find(key_);
    if (declared == c_.Params.end()) return std::nullopt;
    const Param* param = nullptr;
    for (const Param& p : declared->second) {
      if (p.Name == name) {
        param = &p;
        break;
      }
    }
    if (param == nullptr) return std::nullopt;
    const std::string& text = raw->second;
    // A diagnostic parameter has no shown value, so a variant that names one is never satisfied.
    if (param->Kind == "diagnostic") return std::nullopt;
    if (param->Kind == "bytes") {
      auto n = ParseInt(text);
      if (!n) return std::nullopt;
      return FormatBytes(*n);
    }
    if (param->Kind == "number") {
      if (!ParseInt(text)) return std::nullopt;
      // The parse only checks; the text goes out as sent, so "007" keeps its zeros.
      return text;
    }
    if (param->Kind == "timestamp") {
      auto t = base::ParseRFC3339(text);
      if (!t) return std::nullopt;
      return LocalTimestamp(t->time);
    }
    return text;
  }

  bool Satisfied(std::string_view tmpl) const {
    // A template without placeholders is satisfied at once, which makes it a sure last entry in a
    // list of variants.
    bool ok = true;
    Scan(
        tmpl, [](std::string_view) {}, [&](std::string_view name) { ok = ok && Value(name).has_value(); });
    return ok;
  }

  std::string Fill(std::string_view tmpl) const {
    std::string out;
    Scan(
        tmpl, [&](std::string_view part) { out += part; },
        [&](std::string_view name) {
          if (auto v = Value(name)) {
            // Inserted values are not scanned again, so braces inside a value stay literal.
            out += *v;
          } else {
            out += '{';
            out += name;
            out += '}';
          }
        });
    return out;
  }

  std::optional<std::string_view> Template(const Message& m) const {
    // Variants hide Plural, and Plural hides Text. Once a form is present, failing to get a
    // template from it ends the search instead of trying the next form. The returned view points
    // into m.
    if (m.Variants) {
      for (const std::string& v : *m.Variants) {
        if (Satisfied(v)) return v;
      }
      return std::nullopt;
    }
    if (m.Plural) {
      auto other = m.Plural->find("other");
      if (other == m.Plural->end()) return std::nullopt;
      return other->second;
    }
    if (m.Text.empty()) return std::nullopt;
    return m.Text;
  }

 private:
  const Catalogue& c_;
  std::string_view key_;
  const Details* details_;
};

const Message* Find(const Catalogue& c, std::string_view key) {
  // A key in Messages hides the same key in Fallback, even when its message yields no template.
  if (auto it = c.Messages.find(key); it != c.Messages.end()) return &it->second;
  if (auto it = c.Fallback.find(key); it != c.Fallback.end()) return &it->second;
  return nullptr;
}

// Only {code} and {key} are filled; every other placeholder stays.
std::string UnknownText(std::string_view text, std::string_view code, std::string_view key) {
  std::string out;
  Scan(
      text, [&](std::string_view part) { out += part; },
      [&](std::string_view name) {
        if (name == "code") {
          out += code;
        } else if (name == "key") {
          out += key;
        } else {
          out += '{';
          out += name;
          out += '}';
        }
      });
  return out;
}

Message Convert(const contract::v1::CatalogMessage& m) {
  Message out{.Text = m.Text};
  // An empty map or list becomes an absent one here; kept as present, it would stop Template from
  // reaching Text.
  if (!m.Plural.empty()) out.Plural.emplace(m.Plural.begin(), m.Plural.end());
  if (!m.Variants.empty()) out.Variants = m.Variants;
  return out;
}

}  // namespace

std::string Catalogue::Render(std::string_view code, std::string_view key, const Details* details) const {
  if (!Ready()) return "";
  const Renderer r(*this, key, details);
  if (const Message* m = Find(*this, key)) {
    if (auto tmpl = r.Template(*m)) return r.Fill(*tmpl);
  }
  // Only Text is read here, so an unknown-message entry made of variants leads to the brackets
  // below.
  if (const Message* unknown = Find(*this, kUnknownKey); unknown != nullptr && !unknown->Text.empty()) {
    return UnknownText(unknown->Text, code, key);
  }
  return base::Sprintf("[%s %s]", code, key);
}

std::string Catalogue::Hint(std::string_view hint_code) const {
  const std::string_view key = HintKey(hint_code);
  if (key.empty() || !Ready()) return "";
  const Message* m = Find(*this, key);
  // Text is returned unfilled; placeholders in it would show as written.
  return m == nullptr ? "" : m->Text;
}

Catalogue FromResult(const contract::v1::MessagesCatalogResult& result) {
  Catalogue c{.Locale = result.Locale, .FallbackLocale = result.FallbackLocale, .CatalogID = result.CatalogID};
  if (result.Messages) {
    for (const auto& [key, m] : *result.Messages) c.Messages.emplace(key, Convert(m));
  }
  if (result.FallbackMessages) {
    for (const auto& [key, m] : *result.FallbackMessages) c.Fallback.emplace(key, Convert(m));
  }
  for (const auto& [key, params] : result.Params) {
    auto& list = c.Params[key];
    for (const auto& p : params) list.push_back(Param{.Name = p.Name, .Kind = p.Kind});
  }
  return c;
}

std::string_view HintKey(std::string_view hint_code) {
  const std::string_view code = base::TrimSpace(hint_code);
  if (code == "RETRY" || code == "RETRY_LOCAL") return "hint.retry_local";
  if (code == "RETRY_BACKOFF") return "hint.retry_backoff";
  if (code == "ADMIN_ONLY") return "hint.admin_only";
  if (code == "REQUIRE_ACTION") return "hint.require_action";
  return "";
}

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  // Whole divisions choose the unit and the double only supplies the digits. For 1,048,575 the
  // quotient is 1023, so steps stays 1 and rounding gives "1024.0 KiB". The largest int64_t takes
  // 6 steps, which is the last letter, 'E'.
  uint64_t quotient = static_cast<uint64_t>(bytes) / 1024;
  int steps = 1;
  while (quotient >= 1024) {
    quotient /= 1024;
    ++steps;
  }
  double shown = static_cast<double>(bytes);
  for (int i = 0; i < steps; ++i) shown /= 1024.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", shown, "KMGTPE"[steps - 1]);
  return buf;
}

std::string DiagnosticMessage(std::string_view code, std::string_view key) {
  if (!code.empty() && !key.empty()) return base::Sprintf("[%s %s]", code, key);
  if (!code.empty()) return base::Sprintf("[%s]", code);
  if (!key.empty()) return base::Sprintf("[%s]", key);
  return "";
}

}  // namespace tavrel::messagerender
