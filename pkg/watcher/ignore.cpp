// ignore.cpp: the ignore rules: regular expression, built-in patterns, user_ignore.cfg.
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/filepolicy/glob.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher::detail {

namespace fs = std::filesystem;
using filepolicy::MatchDoublestar;
using filepolicy::ShellMatch;
using filepolicy::StarMatch;
using filepolicy::StarOnly;

namespace {

constexpr size_t kMaxLine = 65535;
// The largest ignore file read: thousands of patterns fit many times over.
constexpr size_t kMaxIgnoreFileBytes = 16 << 20;

}  // namespace

Glob MakeGlob(std::string raw) {
  Glob g;
  g.raw = std::move(raw);
  std::string_view p = g.raw;
  if (p.starts_with('!')) p.remove_prefix(1);
  g.pat = std::string(p);
  g.doublestar = p.find("**") != std::string_view::npos;
  g.star_only = StarOnly(p);
  if (p.starts_with("**/")) {
    const std::string_view suffix = p.substr(3);
    if (suffix.find('/') == std::string_view::npos && StarOnly(suffix) && suffix.find("**") == std::string_view::npos) {
      g.last_element_only = true;
      g.last_element_pat = std::string(suffix);
      const size_t star = suffix.find('*');
      if (star == std::string_view::npos) {
        g.last_element_stars = 0;
        g.last_element_head = std::string(suffix);
      } else if (suffix.find('*', star + 1) == std::string_view::npos) {
        g.last_element_stars = 1;
        g.last_element_head = std::string(suffix.substr(0, star));
        g.last_element_tail = std::string(suffix.substr(star + 1));
      }
    }
  }
  return g;
}

namespace {

std::string_view LastElement(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// GlobMatch with the path's last element already found: a scan asks every
// pattern about every entry, and the element is the same for all of them.
bool GlobMatchNamed(const Glob& g, std::string_view rel, std::string_view name) {
  // Built by hand from raw alone. ("!" also leaves pat empty: re-deriving it
  // would recurse for good.)
  if (g.pat.empty() && !g.raw.empty() && g.raw != "!") return GlobMatchNamed(MakeGlob(g.raw), rel, name);
  if (g.last_element_only) {
    if (g.last_element_stars == 0) return name == g.last_element_head;
    if (g.last_element_stars == 1) {
      return name.size() >= g.last_element_head.size() + g.last_element_tail.size() &&
             name.starts_with(g.last_element_head) && name.ends_with(g.last_element_tail);
    }
    return StarMatch(g.last_element_pat, name);
  }
  if (g.doublestar) return MatchDoublestar(g.pat, rel);
  return g.star_only ? StarMatch(g.pat, rel) : ShellMatch(g.pat, rel);
}

}  // namespace

bool GlobMatch(const Glob& g, std::string_view rel) { return GlobMatchNamed(g, rel, LastElement(rel)); }

void NameRules::Build(const std::vector<const std::vector<Glob>*>& lists) {
  names.clear();
  extensions.clear();
  rest.clear();
  for (const std::vector<Glob>* list : lists) {
    for (const Glob& g : *list) {
      // (A pattern built from raw alone derives its form when matched: asked in turn.)
      if (g.last_element_only && g.last_element_stars == 0) {
        names.insert(g.last_element_head);
      } else if (g.last_element_only && g.last_element_stars == 1 && g.last_element_head.empty() &&
                 g.last_element_tail.starts_with('.') && g.last_element_tail.find('.', 1) == std::string::npos) {
        // "*" then ".ext": exactly the names whose last "." starts ".ext".
        extensions.insert(g.last_element_tail);
      } else {
        rest.push_back(&g);
      }
    }
  }
}

bool NameRules::Match(std::string_view rel, std::string_view name) const {
  if (names.contains(name)) return true;
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && extensions.contains(name.substr(dot))) {
    return true;
  }
  for (const Glob* g : rest) {
    if (GlobMatchNamed(*g, rel, name)) return true;
  }
  return false;
}

void ScannerImpl::RebuildNameRules() { name_rules.Build({&builtin_globs, &hard_globs, &soft_globs}); }

base::Status ScannerImpl::ReloadIgnores() {
  std::error_code ec;
  const fs::file_time_type mtime = fs::last_write_time(ignore_path, ec);
  if (ec) return base::Ok();  // missing or unexaminable: the rules in force stay
  if (ignore_mtime && mtime <= *ignore_mtime) return base::Ok();
  // The user's own file, which may be a link to one kept elsewhere (its
  // target's time is the one examined above).
  const std::string text =
      TAVREL_TRY(base::ReadFileLimited(ignore_path, kMaxIgnoreFileBytes, base::FileLinks::kFollow));
  hard_globs.clear();
  soft_globs.clear();
  ignore_mtime = mtime;
  for (std::string_view line : base::SplitFields(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) break;  // the lines before it stay in force
    std::string t(base::TrimChars(line, base::kASCIISpace));
    if (t.empty() || t.front() == '#') continue;
    for (char& ch : t) {
      if (ch == '\\') ch = '/';
    }
    (t.front() == '!' ? hard_globs : soft_globs).push_back(MakeGlob(std::move(t)));
  }
  RebuildNameRules();
  return base::Ok();
}

bool ScannerImpl::IsIgnored(std::string_view rel, bool /*is_dir*/) const {
  if (ig_regex && re2::RE2::PartialMatch(re2::StringPiece(rel.data(), rel.size()), *ig_regex)) return true;
  return name_rules.Match(rel, LastElement(rel));
}

}  // namespace tavrel::watcher::detail
