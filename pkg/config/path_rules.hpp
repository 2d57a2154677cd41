// path_rules.hpp: lexical path rules of configuration values.
//
// Paths are "/"-separated and handled as text only, cleaned with
// base::CleanPath: safe relative paths and containment never touch the file
// system.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::config {

// True when path, after cleaning, is not absolute, is neither "." nor "..",
// and does not begin with "../": it stays below the folder it is joined to.
bool IsSafeRelative(std::string_view path);

// True when path equals root or lies inside it, comparing the two cleaned
// texts element by element. fold_case compares elements without regard to
// letter case (simple Unicode case folding).
bool Contains(std::string_view root, std::string_view path, bool fold_case);

// True when either path contains the other (fold_case as for Contains).
bool Overlap(std::string_view a, std::string_view b, bool fold_case);

}  // namespace tavrel::config
