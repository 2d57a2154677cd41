// rules.cpp: path, text, revision, URL and target rules shared by the verbs.
#include "native/tavrel-svn/rules.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>

#include <apr_strings.h>
#include <svn_dirent_uri.h>
#include <svn_path.h>
#include <svn_time.h>

#include "native/tavrel-svn/entry_points.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "pkg/base/ascii.hpp"

namespace tavrel::svnhelper {
namespace {

// Calls f(segment) for each "/"-separated segment; stops at the first false.
template <typename F>
bool AllSegments(std::string_view path, F f) {
  // An empty segment is passed on too: "a//b" gives "a", "" and "b", and "a/" ends with "". The
  // callers rely on this to refuse doubled and trailing slashes.
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!f(seg)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Decodes each character to check its value. The flag narrows only the single-byte range, to 32
// through 126; multi-byte characters are judged alike in both modes.
bool Utf8(std::string_view text, bool printable_ascii_only) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned b = *p++;
    if (b < 0x80) {
      if (printable_ascii_only && (b < 32 || b > 126)) return false;
      continue;
    }
    int more;
    uint32_t cp, min;
    // 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2. Stray
    // continuation bytes and values above 0xF4 reach the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      // min is the lowest code point that needs this length; a smaller result was encoded too
      // long.
      more = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Each further byte adds six bits: 0xC5 0xBC starts with 5 and gives 5 * 64 + 60 = 380,
    // U+017C.
    for (int k = 0; k < more; ++k) {
      if (p >= end || (*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p++ & 0x3F);
    }
    // Refuses E0 80 80 as overlong, ED A0 80 as the surrogate U+D800, and F4 90 80 80 as 0x110000,
    // past the last code point.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  }
  return true;
}

svn_error_t* ParseRangeSide(std::string_view side, svn_opt_revision_t* out, apr_pool_t* pool) {
  if (side == "HEAD") {
    out->kind = svn_opt_revision_head;
    return SVN_NO_ERROR;
  }
  if (!side.empty() && side.front() == '{') {
    // Counts both braces, so the date between them may have 1 to 63 characters.
    if (side.size() < 3 || side.size() > 65 || side.back() != '}')
      return UsageError("date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}");
    // The view has no terminating NUL, which the time parser needs.
    const char* inner = apr_pstrmemdup(pool, side.data() + 1, side.size() - 2);
    apr_time_t when = 0;
    svn_error_t* err = svn_time_from_cstring(&when, inner, pool);
    if (err) {
      // A Subversion error must be cleared when it is not returned; the caller gets the message
      // below instead.
      svn_error_clear(err);
      return UsageError("date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}");
    }
    out->kind = svn_opt_revision_date;
    out->value.date = when;
    return SVN_NO_ERROR;
  }
  long n = 0;
  // An empty side, as in "5:", has no digits and is refused. A leading plus sign passes: "+5" is
  // revision 5.
  if (!ParseLong32(apr_pstrmemdup(pool, side.data(), side.size()), &n) || n < 0)
    return UsageError("revision must be HEAD or a non-negative number");
  out->kind = svn_opt_revision_number;
  out->value.number = n;
  return SVN_NO_ERROR;
}

// ENOTDIR counts too: when a parent is a plain file, nothing can exist below it.
bool IsNotFound(int e) { return e == ENOENT || e == ENOTDIR; }

}  // namespace

bool IsRelativeDataPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  return AllSegments(path, [](std::string_view seg) {
    if (seg.empty()) return false;
    // Compared without regard to case, so ".SVN" is refused like ".svn".
    for (std::string_view bad : {".", "..", ".svn", ".tavrel", ".tavrel-native-probe"})
      if (base::EqualFold(seg, bad)) return false;
    return seg.back() != '.' && seg.back() != ' ';
  });
}

// Looser than IsRelativeDataPath: colons, backslashes and names such as ".svn" are allowed, as
// only the path's structure is checked.
bool IsRepositoryPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  return AllSegments(path, [](std::string_view seg) { return !seg.empty() && seg != "." && seg != ".."; });
}

// A line break fails here but passes IsWellFormedUtf8.
bool IsStrictUtf8(std::string_view text) { return Utf8(text, true); }

bool IsWellFormedUtf8(std::string_view text) { return Utf8(text, false); }

// Clamps to the 32-bit range and returns true only if the number ends the word. out is set in
// either case: "12x" stores 12 and returns false.
bool ParseLong32(const char* word, long* out) {
  const char* p = word;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') {
    // No digits is no number: an empty word must not pass as revision 0,
    // which an update would take as "roll everything back".
    *out = 0;
    return false;
  }
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Stops growing once past 2147483648, so value cannot overflow, while the loop still consumes
    // the remaining digits for the end check.
    if (value <= static_cast<long long>(INT32_MAX) + 1) value = value * 10 + (*p - '0');
  }
  if (negative) {
    value = -value;
    if (value < INT32_MIN) value = INT32_MIN;
  } else if (value > INT32_MAX) {
    value = INT32_MAX;
  }
  *out = static_cast<long>(value);
  return *p == '\0';
}

// Leaves *i on the value, so the caller's loop continues with the word after it.
svn_error_t* ParseRevisionArgument(int argc, const char* const* argv, int* i, svn_revnum_t* out) {
  if (*i + 1 >= argc) return UsageError("missing --revision value");
  ++*i;
  long n = 0;
  if (!ParseLong32(argv[*i], &n) || n < 0) return UsageError("--revision must be a non-negative number");
  *out = n;
  return SVN_NO_ERROR;
}

svn_error_t* ParseRevisionRange(const char* arg, svn_opt_revision_t* start, svn_opt_revision_t* end, apr_pool_t* pool) {
  std::string_view all(arg);
  size_t colon = std::string_view::npos;
  if (!all.empty() && all.front() == '{') {
    size_t brace = all.find('}');
    // A date contains colons itself, so the separator is searched after the closing brace. Without
    // that brace the whole text goes to ParseRangeSide, which refuses it.
    if (brace != std::string_view::npos) colon = all.find(':', brace + 1);
  } else {
    colon = all.find(':');
  }
  if (colon == std::string_view::npos) {
    // A single revision is a range with equal ends: "7" means 7 to 7.
    SVN_ERR(ParseRangeSide(all, start, pool));
    *end = *start;
    return SVN_NO_ERROR;
  }
  SVN_ERR(ParseRangeSide(all.substr(0, colon), start, pool));
  // Only the first separator splits, so "1:2:3" fails on the right side "2:3".
  return ParseRangeSide(all.substr(colon + 1), end, pool);
}

svn_error_t* CanonicalUrl(const char* value, const char** out, apr_pool_t* pool) {
  if (!value || !*value) return UsageError("missing repository URL");
  if (!svn_path_is_url(value)) return UsageError("expected a repository URL");
  return svn_uri_canonicalize_safe(out, nullptr, value, pool, pool);
}

// lstat does not follow links, so a symbolic link at the path or at a parent is refused. A null or
// empty path passes unchecked.
svn_error_t* CheckPathChain(const char* path, NodeKind kind, apr_pool_t* pool) {
  if (!path || !*path) return SVN_NO_ERROR;
  const bool absent = kind == NodeKind::kAbsent;
  struct stat st;
  if (absent) {
    // Errors other than "not found", such as a denied search, also refuse the path: absence must
    // be certain.
    if (lstat(path, &st) == 0 || !IsNotFound(errno)) return UsageError("source must already be absent from disk");
  } else {
    if (lstat(path, &st) != 0) return WrapApr(APR_FROM_OS_ERROR(errno), "cannot inspect fixture path");
    const bool ok = kind == NodeKind::kFile ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    if (!ok) return UsageError("non-regular node or symlink in fixture path");
  }
  const char* current = path;
  while (true) {
    const char* parent = svn_dirent_dirname(current, pool);
    // The walk ends at the root, which is its own parent, or where a relative path has no parent
    // left.
    if (!*parent || strcmp(parent, current) == 0) return SVN_NO_ERROR;
    current = parent;
    if (lstat(current, &st) != 0) {
      // With kAbsent, missing parents are passed over until an existing one is reached, which must
      // be a directory.
      if (absent && IsNotFound(errno)) continue;
      return WrapApr(APR_FROM_OS_ERROR(errno), "cannot inspect fixture path");
    }
    if (!S_ISDIR(st.st_mode)) return UsageError("non-regular node or symlink in fixture path");
  }
}

svn_error_t* CollectArgumentTargets(int argc, const char* const* argv, int from, std::vector<const char*>* targets) {
  for (int i = from; i < argc; ++i) {
    // Tested before the push, and counts what the vector already held.
    if (targets->size() >= kMaxArgumentTargets) return UsageError("too many paths");
    targets->push_back(argv[i]);
  }
  return SVN_NO_ERROR;
}

svn_error_t* CanonicalTargets(const char* root, const std::vector<const char*>& targets, bool required,
                              apr_array_header_t** out, apr_pool_t* pool) {
  if (required && targets.empty()) return UsageError("expected one or more relative paths");
  // Also keeps the size small enough for the cast to int below.
  if (targets.size() > kMaxTargets) return UsageError("too many paths");
  apr_array_header_t* result = apr_array_make(pool, static_cast<int>(targets.size()), sizeof(const char*));
  for (const char* target : targets) {
    if (!IsRelativeDataPath(target)) return UsageError("expected canonical relative data paths");
    APR_ARRAY_PUSH(result, const char*) = svn_dirent_join(root, target, pool);
  }
  *out = result;
  return SVN_NO_ERROR;
}

svn_error_t* ReportPath(const char* root, const char* abspath, const char** out, apr_pool_t* pool) {
  const char* below = svn_dirent_skip_ancestor(root, abspath);
  if (!below) return UsageErrorf("path %s is outside the working copy %s", abspath, root);
  *out = *below ? apr_pstrdup(pool, below) : ".";
  return SVN_NO_ERROR;
}

svn_error_t* CheckProjectionToken(const char* previous, const char* token) {
  // A non-null previous means that a token was already given. token itself must not be null.
  if (previous || strlen(token) != 36) return UsageError("projection requires one operation token");
  for (const char* p = token; *p; ++p) {
    const bool ok = *p == '-' || (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f');
    if (!ok) return UsageError("invalid projection token");
  }
  if (!FindProjectionEntryPoint()) return UsageError("projection runtime unavailable");
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
