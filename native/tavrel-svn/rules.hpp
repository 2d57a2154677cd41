// rules.hpp: the argument rules every verb of tavrel-svn shares.
//
// Path rules, strict UTF-8, revisions and revision ranges, repository URLs,
// the path chain check of local paths, target lists and the paths reported
// back. Each refusal is a helper usage error (200004) with a fixed text,
// except where a function says it passes a system or library error on.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include <apr_pools.h>
#include <apr_tables.h>
#include <svn_error.h>
#include <svn_opt.h>
#include <svn_types.h>

namespace tavrel::svnhelper {

// At most this many targets on the command line ("too many paths").
inline constexpr size_t kMaxArgumentTargets = 512;
// At most this many targets a verb uses, and entries of a payload.
inline constexpr size_t kMaxTargets = 65536;

// Relative data path: not empty, no leading "/", no backslash or colon, no
// empty segment, no segment equal in any ASCII case to ".", "..", ".svn",
// ".tavrel" or ".tavrel-native-probe", no segment ending in "." or a blank.
bool IsRelativeDataPath(std::string_view path);
// Repository path of a manifest: not empty, no leading "/", no segment that
// is empty, "." or "..".
bool IsRepositoryPath(std::string_view path);
// Strict UTF-8 of payload entries and tokens: printable ASCII 32..126 only
// below 128, shortest forms, no surrogates, at most U+10FFFF.
bool IsStrictUtf8(std::string_view text);
// Well-formed UTF-8 of a command-line word (control characters allowed):
// shortest forms, no surrogates, at most U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);

// Two texts of the library that may be absent: equal only when both are
// present and the same byte for byte.
inline bool SameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Reads word like the platform's 32-bit strtol: leading blanks and a sign
// accepted, values beyond the range are clamped. False when the number does
// not consume the whole word or the word holds no digits (the empty word
// included).
bool ParseLong32(const char* word, long* out);
// The revision argument: argv[*i] is "--revision"; the next word is read
// with ParseLong32 and consumed (*i advances to it). Refusals: "missing
// --revision value", "--revision must be a non-negative number".
[[nodiscard]] svn_error_t* ParseRevisionArgument(int argc, const char* const* argv, int* i, svn_revnum_t* out);
// The revision range of log: "A" or "A:B", each side "HEAD", "{date}" (3 to
// 65 bytes, svn_time_from_cstring) or a non-negative number. A range that
// starts with "{" is split only after its first "}". Refusals: "date
// revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}", "revision must be HEAD or a
// non-negative number".
[[nodiscard]] svn_error_t* ParseRevisionRange(const char* arg, svn_opt_revision_t* start, svn_opt_revision_t* end,
                                              apr_pool_t* pool);

// The repository URL rule: the canonical form of value (allocated in pool).
// Refusals: "missing repository URL" (null or empty), "expected a repository
// URL"; canonicalisation failures come as the library gives them.
[[nodiscard]] svn_error_t* CanonicalUrl(const char* value, const char** out, apr_pool_t* pool);

enum class NodeKind { kFile, kDirectory, kAbsent };
// The path chain check: path (internal style) and every ancestor up to the
// root are examined with lstat, so a symbolic link is neither file nor
// directory. kFile/kDirectory: the path must exist as that kind; failing
// lstat gives the system status wrapped as "cannot inspect fixture path", a
// wrong kind "non-regular node or symlink in fixture path". kAbsent: the path
// must not exist ("source must already be absent from disk"); ancestors that
// do not exist are skipped. Every existing ancestor must be a directory. An
// empty path passes.
[[nodiscard]] svn_error_t* CheckPathChain(const char* path, NodeKind kind, apr_pool_t* pool);

// Appends argv[from..argc) to targets (words starting with "-" included).
// Refusal: "too many paths" when the list would exceed 512 targets.
[[nodiscard]] svn_error_t* CollectArgumentTargets(int argc, const char* const* argv, int from,
                                                  std::vector<const char*>* targets);
// Canonical targets: every target must be a relative data path ("expected
// canonical relative data paths"); each is joined to root with
// svn_dirent_join. required: none gives "expected one or more relative
// paths". More than 65,536 gives "too many paths". The result is an array of
// const char* absolute paths in pool, in the given order (duplicates kept).
[[nodiscard]] svn_error_t* CanonicalTargets(const char* root, const std::vector<const char*>& targets, bool required,
                                            apr_array_header_t** out, apr_pool_t* pool);
// A path reported relative to root: "." for root itself, the part below it
// otherwise. Refusal: "path %s is outside the working copy %s".
[[nodiscard]] svn_error_t* ReportPath(const char* root, const char* abspath, const char** out, apr_pool_t* pool);

// The projection token of --projection-replay (update, cleanup). Refusals in
// order: "projection requires one operation token" (a token given before, or
// not 36 characters), "invalid projection token" (a character outside "-",
// 0-9, a-f), "projection runtime unavailable" (the projection entry point is
// absent from the process).
[[nodiscard]] svn_error_t* CheckProjectionToken(const char* previous, const char* token);

}  // namespace tavrel::svnhelper
