// folders.hpp: the tests a folder passes before an action offers it to the
// daemon as a repository's new home: its canonical form, the overlap of two
// folders as the daemon compares them, and the refusals of a folder that
// cannot hold a repository of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/gui/app/view_model.hpp"

namespace tavrel::actions {

// The resolved, cleaned form of an absolute path that names a directory;
// for a path that does not exist yet, the resolved parent joined with the
// last name. Nothing for a relative path, a path naming something else, or
// one whose parent cannot be resolved.
std::optional<std::string> CanonicalFolder(std::string_view path);

// Comparisons that refuse ignore letter case, as the daemon's own overlap
// test does, so that a folder never overlaps a repository on a desktop that
// folds case.
std::string ComparableFolder(std::string_view path);
bool FoldersOverlap(std::string_view first, std::string_view second);

enum class FolderRefusal {
  kNone,
  kNotCanonical,    // relative, not a directory, or unresolvable
  kVolumeRoot,      // "/" or the root of a mount
  kHoldsSvn,        // has a ".svn" entry, or one that cannot be looked up
  kInRepository,    // overlaps a repository folder of the view
  kUnportableName,  // the folder's own name is not portable to every desktop
};

// Why the canonical folder cannot become a repository's folder.
FolderRefusal RefuseNewRepositoryFolder(const std::string& canonical, const app::ViewModel& view);

// The mount root a cleaned absolute path lies under ("/" at the least):
// what this desktop calls the volume of a folder.
std::string VolumeOf(std::string_view path);

// The canonical form of a folder the file manager named: it must exist.
std::optional<std::string> CanonicalExistingFolder(std::string_view path);

// Whether a folder the file manager offers may become a new repository: a
// fresh view of the daemon and no refusal of the canonical folder.
bool ExplorerAddAllowed(const std::string& canonical, const app::ViewModel& view);

}  // namespace tavrel::actions
