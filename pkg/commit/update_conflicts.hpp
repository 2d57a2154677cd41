// update_conflicts.hpp: saving local versions of conflicted files under the conflict folder, and what an update left out.
//
// The server's version wins every update conflict; the local bytes are kept
// under "!kolizje" with a ".meta" record beside each copy. The commit
// recovery of the transaction uses the same writer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/errmap/errmap.hpp"
#include "pkg/talk/logger.hpp"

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
// Success means durable: the copy, the record, the copy's folder and every
// folder level made for it together with the folder holding that level are
// fsynced, so the caller may overwrite the working file right after.
[[nodiscard]] base::Status saveConflictCopy(const std::string& source, const std::string& rel, const std::string& pass,
                                            const std::string& stamp);

// The conflicted paths of an update's output: a helper receipt's conflict
// list (even empty), else the "C" lines of svn's update text in order of
// first appearance.
std::vector<std::string> parseConflicts(const std::string& output);

// Names in the error log (sink, which may be absent) and in logger's each
// path an update's or checkout's output says it left out because the
// working copy cannot hold it. The rest of the tree is updated; that path
// stays on the server only, and every copy leaves it out the same way,
// until someone renames or removes it there.
void reportLeftOut(errmap::Sink* sink, const talk::Logger& logger, const std::string& output);

// The standing-conflict pass also keeps the working file as it is now (the
// user may have merged by hand into it since the update) before the server's
// version replaces it: the copy pass/rel + kWorkingCopySuffix, with the record
// pass/rel + kWorkingCopySuffix + ".meta" whose "saved_as" names that copy and
// whose "type" is kWorkingCopyType. It stays beside the pre-update copy
// pass/rel unless its bytes equal the server's version or that copy.
inline constexpr const char* kWorkingCopySuffix = ".robocze";
inline constexpr const char* kWorkingCopyType = "robocze";

namespace testing {

// Called with the path of every file and folder the conflict writer has just
// fsynced; an empty function turns it off. Tests only.
using SyncObserver = std::function<void(const std::string& path)>;
void SetConflictSyncObserverForTesting(SyncObserver fn);

}  // namespace testing

}  // namespace tavrel::commit
