// update_conflicts.hpp: saving local versions of conflicted files under the conflict folder.
//
// The server's version wins every update conflict; the local bytes are kept
// under "!kolizje" with a ".meta" record beside each copy. The commit
// recovery of the transaction uses the same writer.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::commit {

// "!kolizje": the conflict folder at the working-copy root.
inline constexpr const char* kConflictFolder = "!kolizje";

// The pass stamp of a local time: "YYYY.MM.DD@HH.MM".
std::string conflictStamp(int year, int month, int day, int hour, int minute);

// Copies source into pass/rel (folders created, 0755) exclusively with mode
// 0600, flushed to disk, then writes rel's record to pass/rel + ".meta"
// ({"orig_rel","saved_as","timestamp","size","type":"lokalne"}, indented by
// two spaces, no final line feed). An existing copy is never overwritten
// (EEXIST). A failed copy is removed; a failed record leaves the copy.
[[nodiscard]] base::Status saveConflictCopy(const std::string& source, const std::string& rel,
                                            const std::string& pass, const std::string& stamp);

// The conflicted paths of an update's output: a helper receipt's conflict
// list (even empty), else the "C" lines of svn's update text in order of
// first appearance.
std::vector<std::string> parseConflicts(const std::string& output);

}  // namespace tavrel::commit
