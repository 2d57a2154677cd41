// errcat.cpp: the catalogue index and coded faults.
#include "pkg/errcat/errcat.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "pkg/base/format.hpp"
#include "pkg/base/split.hpp"
#include "pkg/errcat/catalog_data.inc"

namespace tavrel::errcat {
namespace {

// The data must contain this line exactly, tabs included. ParseCatalog takes columns by position,
// so a change of order here needs the same change there.
constexpr std::string_view kHeader = "code\tkey\tseverity\thint\tfields\tdiagnostic";

// The embedded data is part of the build; a malformed row is a defect of the
// build itself, so it stops the process instead of yielding a partial
// catalogue.
[[noreturn]] void BadRow(size_t line, std::string_view why) {
  std::fprintf(stderr, "tavrel: error catalogue line %zu: %.*s\n", line, static_cast<int>(why.size()), why.data());
  std::abort();
}

// Blank lines and lines starting with '#' are skipped but still counted, so a reported number is
// the line's place in the embedded text. The first line left over must be the header.
std::vector<Spec> ParseCatalog(std::string_view text) {
  std::vector<Spec> rows;
  bool header_seen = false;
  size_t line_no = 0;
  for (std::string_view line : base::SplitFields(text, '\n')) {
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    if (!header_seen) {
      if (line != kHeader) BadRow(line_no, "expected the column header");
      header_seen = true;
      continue;
    }
    std::vector<std::string_view> cols = base::SplitFields(line, '\t');
    if (cols.size() != 6) BadRow(line_no, "expected six tab-separated columns");
    // Fields stays empty here and is filled below, so the last initialiser is the sixth column.
    // The strings are copied out of the views.
    Spec spec{Code(cols[0]), Key(cols[1]), Severity(cols[2]), Hint(cols[3]), {}, std::string(cols[5])};
    if (!cols[4].empty()) {
      for (std::string_view f : base::SplitFields(cols[4], ',')) {
        // Only the first colon splits: "path:path" gives name and kind, while ":path" and "path:"
        // are rejected. The kind itself is not checked against the known ones.
        size_t colon = f.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == f.size()) {
          BadRow(line_no, "field must be name:kind");
        }
        spec.Fields.push_back(Field{std::string(f.substr(0, colon)), ParamKind(f.substr(colon + 1))});
      }
    }
    rows.push_back(std::move(spec));
  }
  // Reached with empty text or one made up of comments and blank lines only.
  if (!header_seen) BadRow(line_no, "no column header");
  return rows;
}

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "AB" with "C" and "A" with "BC".
std::string PairID(const Code& code, const Key& key) {
  std::string id;
  id.reserve(code.str().size() + 1 + key.str().size());
  id.append(code.str());
  id.push_back('\0');
  id.append(key.str());
  return id;
}

// Both maps hold positions in specs, not pointers, so the whole value can be moved. The order of
// specs must not change once they are filled.
struct Catalog {
  std::vector<Spec> specs;
  std::unordered_map<std::string, size_t> by_key;
  std::unordered_map<std::string, size_t> by_pair;
};

Catalog BuildCatalog() {
  Catalog c;
  c.specs = ParseCatalog(detail::kCatalogText);
  for (size_t i = 0; i < c.specs.size(); ++i) {
    const Spec& s = c.specs[i];
    c.by_key.try_emplace(s.Key.str(), i);  // the first row of a key wins
    // For a pair listed twice the last row wins, unlike the key index above.
    c.by_pair[PairID(s.Code, s.Key)] = i;
  }
  return c;
}

// The static is built once, on the first call, and never changed afterwards, so pointers into its
// specs stay valid and lookups need no lock.
const Catalog& TheCatalog() {
  static const Catalog catalog = BuildCatalog();
  return catalog;
}

// Index at start-up, before any task can look anything up.
[[maybe_unused]] const Catalog& kIndexedAtStart = TheCatalog();

Spec Fallback(const Key& key) {
  return Spec{Code("SYNC-0000"), key, kSeverityError, kHintRetryLocal, {}, "Unexpected error"};
}

// The entry is taken by value, so a fault owns its copy and can be changed without touching the
// catalogue.
Fault MakeFault(Spec spec, const Details& details, std::optional<base::Error> cause) {
  Fault f{std::move(spec), std::nullopt, std::move(cause)};
  if (!details.empty()) f.Details = details;
  return f;
}

}  // namespace

std::string Fault::Text() const {
  // Either part is enough for the bracketed form: a fault with only a key reads "[] key".
  if (!Spec.Code.empty() || !Spec.Key.empty()) {
    if (Cause) return base::Sprintf("[%s] %s: %v", Spec.Code.str(), Spec.Key.str(), *Cause);
    return base::Sprintf("[%s] %s", Spec.Code.str(), Spec.Key.str());
  }
  if (Cause) return Cause->Message();
  return "tavrel fault";
}

// The cause is held twice: inside the payload, for whoever gets the Fault back, and as a wrapped
// error, so that a search of the chain goes on into it.
base::Error Fault::Err() const {
  std::vector<base::Error> causes;
  if (Cause) causes.push_back(*Cause);
  return base::Error::WithPayload(*this, Text(), std::move(causes));
}

Presentation Fault::PresentationError() const {
  return Presentation{.Code = Spec.Code, .Severity = Spec.Severity, .Hint = Spec.Hint, .Key = Spec.Key};
}

std::optional<Details> Fault::PresentationDetails() const {
  // MakeFault never stores an empty map, but Details is a public member and may be set to one, so
  // both cases are checked.
  if (!Details || Details->empty()) return std::nullopt;
  return *Details;
}

std::vector<Spec> All() { return TheCatalog().specs; }

const Spec* ByKey(const Key& key) {
  const Catalog& c = TheCatalog();
  auto it = c.by_key.find(key.str());
  return it == c.by_key.end() ? nullptr : &c.specs[it->second];
}

const Spec* ByPair(const Code& code, const Key& key) {
  const Catalog& c = TheCatalog();
  auto it = c.by_pair.find(PairID(code, key));
  return it == c.by_pair.end() ? nullptr : &c.specs[it->second];
}

Fault New(const Key& key, const Details& details, std::optional<base::Error> cause) {
  const Spec* spec = ByKey(key);
  return MakeFault(spec ? *spec : Fallback(key), details, std::move(cause));
}

// When the pair is unknown the given code is dropped: a known key brings the code of its first
// row, an unknown one "SYNC-0000".
Fault Of(const Code& code, const Key& key, const Details& details, std::optional<base::Error> cause) {
  if (const Spec* spec = ByPair(code, key)) return MakeFault(*spec, details, std::move(cause));
  return New(key, details, std::move(cause));
}

}  // namespace tavrel::errcat
