// entry.hpp: one line of a history index file.
//
// Each line is a compact JSON object for one revision: its number, its date
// in Unix seconds, how many paths it changed, whether its message carried an
// announcement, and 64-bit hashes of its changed paths. Hashes are written as
// exact unsigned decimals and read back without passing through a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::historyindex {

// One revision as the index file holds it (JSON keys r, t, c, s, p, x).
struct Entry {
  int64_t Revision = 0;         // r
  int64_t Unix = 0;             // t: commit date in whole seconds, fraction dropped
  int64_t Changed = 0;          // c: number of changed paths
  bool Shout = false;           // s: written only when true
  std::vector<uint64_t> Paths;  // p: hashes in the log's order; written only when non-empty
  bool Capped = false;          // x: p lacks a hash for some changed path; written only when true
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Hashes per commit beyond which a line is capped.
inline constexpr size_t kMaxPathHashes = 4096;

namespace detail {

// 64-bit FNV-1a over the bytes of a repository-relative path.
uint64_t hashPath(std::string_view path);

// Appends the line of e, keys in the order r, t, c, s, p, x, no blanks and
// no line feed.
void AppendEntry(std::string& out, const Entry& e);

// Decodes one line (without its line feed). Unknown members are ignored;
// r, t and c are required integers (c not negative), s and x booleans, p an
// array of unsigned integers; null counts as absent.
[[nodiscard]] base::Result<Entry> DecodeEntry(std::string_view line);

}  // namespace detail
}  // namespace tavrel::historyindex
