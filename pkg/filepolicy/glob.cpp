// glob.cpp: the glob matcher, chunk by chunk: each "*" run is followed by a
// literal chunk, tried at every position the star may reach.
#include "pkg/filepolicy/glob.hpp"

#include "pkg/base/unicode.hpp"

namespace tavrel::filepolicy {

namespace {

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a class.
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // A trailing backslash is left for MatchChunk to refuse.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

struct ChunkMatch {
  bool ok = false;
  bool bad = false;
  std::string_view rest;
};

// One character of a class: a code point, backslash-escaped or not.
bool GetClassChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  base::DecodedRune d = base::DecodeRune(chunk);
  if (d.rune == base::kReplacementChar && d.size == 1) return false;
  chunk.remove_prefix(d.size);
  r = d.rune;
  // A class must still be closed after this character.
  return !chunk.empty();
}

// Matches chunk (no stars outside classes) against the start of s. After a
// mismatch the rest of the chunk is still read, so that a malformed chunk is
// reported whatever the name.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    const char c = chunk.front();
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        base::DecodedRune d = base::DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      for (;;) {
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!GetClassChar(chunk, lo)) return {false, true, {}};
        hi = lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          if (!GetClassChar(chunk, hi)) return {false, true, {}};
        }
        if (lo <= r && r <= hi) match = true;
        ++ranges;
      }
      // A class never matches the separator, not even a negated one.
      if (match == negated || r == U'/') failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s.front() == '/') failed = true;
        s.remove_prefix(base::DecodeRune(s).size);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return {false, true, {}};
      }
      if (!failed) {
        if (chunk.front() != s.front()) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return {};
  return {true, false, s};
}

}  // namespace

const base::Error& ErrBadPattern() {
  static const base::Error e = base::Error::New("syntax error in pattern");
  return e;
}

base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless it holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    ChunkMatch m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise a star may still help.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return base::Fail(ErrBadPattern());
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad) return base::Fail(ErrBadPattern());
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (MatchChunk(rest.chunk, "").bad) return base::Fail(ErrBadPattern());
    }
    return false;
  }
  return name.empty();
}

bool StarMatch(std::string_view pattern, std::string_view path) {
  size_t p = 0, s = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos && path[resume] != '/') {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool StarOnly(std::string_view pattern) { return pattern.find_first_of("?[\\") == std::string_view::npos; }

bool ShellMatch(std::string_view pattern, std::string_view path) {
  if (StarOnly(pattern)) return StarMatch(pattern, path);
  base::Result<bool> m = MatchGlob(pattern, path);
  return m.has_value() && *m;  // a malformed pattern matches nothing
}

bool MatchDoublestar(std::string_view pattern, std::string_view rel) {
  if (pattern == "**") return true;
  const size_t split = pattern.find("**/");
  if (split == std::string_view::npos) {
    if (pattern.ends_with("**")) pattern.remove_suffix(2);
    return rel.starts_with(pattern);
  }
  const std::string_view prefix = pattern.substr(0, split);
  const std::string_view suffix = pattern.substr(split + 3);
  if (!prefix.empty()) {
    if (!rel.starts_with(prefix)) return false;
    rel.remove_prefix(prefix.size());
  }
  // No wildcard matches "/", so a suffix without "/" can only match the last
  // element: trying the other tails would always fail.
  if (suffix.find('/') == std::string_view::npos) {
    const size_t slash = rel.rfind('/');
    return ShellMatch(suffix, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  }
  for (;;) {
    if (ShellMatch(suffix, rel)) return true;
    const size_t slash = rel.find('/');
    if (slash == std::string_view::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace tavrel::filepolicy
