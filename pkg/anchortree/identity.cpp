// identity.cpp: placeholder identities and the validation of node lists.
#include "pkg/anchortree/identity.hpp"

#include <charconv>
#include <unordered_map>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::anchortree {

namespace {

// Go's strconv.ParseInt(s, 10, 64): an optional sign and decimal digits.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars reads a minus sign but refuses a plus, so the plus is taken off by hand: "+5"
  // goes on as "5".
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // With the plus gone, "+-5" would otherwise be read as -5, so a sign behind a plus is refused. A
  // lone "+" is empty by now and fails too.
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: an overflow shows in ec, while "5x" parses without an error and shows
  // only in end stopping before the text does.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Counts a code point from 0x10000 up as a surrogate pair, two units, and every other as one. The
// loop moves on by r.size, so it relies on that being at least 1 for non-empty text.
size_t Utf16Units(std::string_view s) {
  size_t units = 0;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    units += r.rune >= 0x10000 ? 2 : 1;
    s.remove_prefix(r.size);
  }
  return units;
}

// Calls f once per piece between slashes, empty pieces included: "a//b" gives "a", "" and "b", and
// an empty path gives a single "". There is no early stop, so callers collect their verdict in a
// flag.
template <typename F>
void EachComponent(std::string_view path, F&& f) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    f(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace

namespace detail {

// ASCII is lowered in place without decoding; other text is decoded, mapped and encoded again.
// ValidateAnchorRemoteNodes uses the result as a lookup key, so two paths count as the same entry
// exactly when their folded bytes match.
std::string anchorFoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would pass
    // for ASCII.
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s);
    base::AppendRune(out, base::ToLowerRune(r.rune));
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace detail

// The backslashes must turn into slashes before the trimming, so that they are trimmed as well:
// "\a\b\" becomes "/a/b/" and then "a/b".
std::optional<std::string> CleanAnchorIdentity(std::string_view text) {
  std::string p(text);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const size_t first = p.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  // first exists, so a last non-slash exists too. For "//docs/a.txt/" they are 2 and 11, which
  // keeps 11 - 2 + 1 = 10 characters.
  p = p.substr(first, p.find_last_not_of('/') - first + 1);
  // The length 3 is given because the set starts with NUL; taken as a plain C string it would be
  // empty and match nothing.
  if (p.find_first_of(std::string_view("\0\t\n", 3)) != std::string::npos) return std::nullopt;
  bool ok = true;
  EachComponent(p, [&](std::string_view part) {
    if (part.empty() || part == "." || part == "..") ok = false;
    // Both names start with a dot, which no case mapping makes.
    if (!part.empty() && part.size() <= 28 && part[0] == '.') {
      const std::string lower = detail::anchorFoldCase(part);
      if (lower == ".svn" || lower == ".tavrel") ok = false;
    }
  });
  if (!ok) return std::nullopt;
  return p;
}

// Compares the path with its own clean form, so "/a" fails although it could be cleaned to "a".
// That check must come first: it guarantees non-empty components, without which part.back() below
// would be undefined.
bool AnchorBatchSafePath(std::string_view path) {
  auto clean = CleanAnchorIdentity(path);
  if (!clean || *clean != path) return false;
  if (path.find_first_of("\\:\r") != std::string_view::npos) return false;
  bool ok = true;
  EachComponent(path, [&](std::string_view part) {
    if (part.back() == '.' || part.back() == ' ') ok = false;
  });
  return ok;
}

base::Result<std::string> AnchorRemoteIdentity(std::string_view path, int64_t revision, int64_t size) {
  if (!AnchorBatchSafePath(path) || revision <= 0 || size < 0) return base::Fail(std::string(kErrInvalidIdentity));
  std::string id(kRemoteIdentityPrefix);
  id += std::to_string(revision);
  id += ':';
  id += std::to_string(size);
  id += ':';
  id += path;
  // The limit covers the whole string, with the prefix and the digits, so the room left for the
  // path shrinks as the revision and size get longer.
  if (Utf16Units(id) > kRemoteIdentityMaxUnits) return base::Fail(std::string(kErrIdentityTooLong));
  return id;
}

// The prefix alone decides the form. Text that has it but is malformed, such as
// "tavrel.remote/v1:5:3", comes back empty and not ok; it is never retried as a seed path.
ParsedAnchorIdentity ParseAnchorRemoteIdentity(std::string_view identity) {
  if (identity.starts_with(kRemoteIdentityPrefix)) {
    const std::string_view rest = identity.substr(kRemoteIdentityPrefix.size());
    const size_t a = rest.find(':');
    if (a == std::string_view::npos) return {};
    const size_t b = rest.find(':', a + 1);
    if (b == std::string_view::npos) return {};
    auto revision = ParseInt64(rest.substr(0, a));
    auto size = ParseInt64(rest.substr(a + 1, b - a - 1));
    if (!revision || !size) return {};
    // Everything after the second colon is the path, further colons included, so "7:10:dir/x:y"
    // reports "dir/x:y" and is then turned down by the rebuild.
    ParsedAnchorIdentity out{std::string(rest.substr(b + 1)), *revision, *size, false};
    // Building the identity again from its pieces checks the path, the ranges, the length and the
    // spelling in one go. "05" parses to 5 but is rebuilt as "5", so ok stays false while the
    // pieces are still reported.
    auto built = AnchorRemoteIdentity(out.path, out.revision, out.size);
    out.ok = built.has_value() && *built == identity;
    return out;
  }
  auto clean = CleanAnchorIdentity(identity);
  return {clean.value_or(""), 0, -1, clean.has_value()};
}

// Both limits are inclusive, and the message shows both counts whichever one was passed.
base::Status CheckAnchorTreeBudget(int64_t entries, int64_t path_bytes) {
  if (entries <= kTreeMaxEntries && path_bytes <= kTreeMaxPathBytes) return base::Ok();
  return base::Fail(base::Sprintf("CFAPI tree exceeds inventory limit: entries %d/%d, path bytes %d/%d", entries,
                                  kTreeMaxEntries, path_bytes, kTreeMaxPathBytes));
}

// Works in two passes: the first checks each node alone and records its folded path, the second
// looks up parents. A folder may therefore be listed after its children.
base::Status ValidateAnchorRemoteNodes(const std::vector<AnchorRemoteNode>& nodes) {
  const int64_t count = static_cast<int64_t>(nodes.size());
  // Runs before the reservations below, so a list with too many entries is refused before memory
  // is set aside for it.
  TAVREL_TRY(CheckAnchorTreeBudget(count, 0));
  int64_t path_bytes = 0, identity_bytes = 0;
  std::unordered_map<std::string, bool> is_dir;  // by folded path
  is_dir.reserve(nodes.size());
  std::vector<std::string> folded;
  folded.reserve(nodes.size());
  for (const auto& n : nodes) {
    path_bytes += static_cast<int64_t>(n.Path.size());
    TAVREL_TRY(CheckAnchorTreeBudget(count, path_bytes));
    identity_bytes += static_cast<int64_t>(n.Identity.size());
    if (identity_bytes > kTreeMaxIdentityBytes || !AnchorBatchSafePath(n.Path)) {
      return base::Fail(std::string(kErrInvalidTree));
    }
    // The size of a folder is not looked at, since a listed folder carries -1.
    if ((n.Kind != "dir" && n.Kind != "file") || (n.Kind == "file" && n.Size < 0)) {
      return base::Fail(std::string(kErrInvalidTree));
    }
    const ParsedAnchorIdentity id = ParseAnchorRemoteIdentity(n.Identity);
    // Only the path has to agree with the node. A listed folder has Size -1 but 0 in its identity,
    // so sizes can't be compared directly.
    if (!id.ok || id.path != n.Path) return base::Fail(std::string(kErrInvalidTree));
    std::string key = detail::anchorFoldCase(n.Path);
    // emplace leaves an existing key alone and returns false, so "A" and "a" clash whatever their
    // kinds are.
    if (!is_dir.emplace(key, n.Kind == "dir").second) return base::Fail(std::string(kErrAmbiguousTree));
    folded.push_back(std::move(key));
  }
  for (const std::string& key : folded) {
    // Visits every ancestor of the key: "a/b/c.txt" looks up "a" and then "a/b". A top-level key
    // has no slash and needs no parent.
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      auto it = is_dir.find(key.substr(0, slash));
      if (it == is_dir.end() || !it->second) return base::Fail(std::string(kErrParentMissing));
    }
  }
  return base::Ok();
}

}  // namespace tavrel::anchortree
