// trash.hpp: moving a file or folder to the recycle bin, which on this
// system is the user's freedesktop.org home trash ($XDG_DATA_HOME/Trash,
// with a ".trashinfo" file for each item in its "info" folder).
//
// The item is renamed into the trash, never copied, except a lone regular
// file that lives on another file system; a folder there is refused, since a
// copy of a whole tree could fail halfway and leave two partial copies.
#pragma once

#include <filesystem>
#include <memory>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::trash {

// Compared by identity. Nothing on this system asks the user, so Move does
// not return it; callers keep testing for it as the other platform requires.
const base::Error& ErrCancelled();

struct Options {
  // The trash folder; empty: <data home>/Trash.
  std::filesystem::path trash_dir;
  // The clock of the deletion date; null: the real clock.
  std::shared_ptr<base::Clock> clock;
};

// Moves path to the trash. A missing path is success (nothing to move).
// Errors: "recycle bin: path must be absolute: %q", "recycle bin: a
// filesystem root cannot be moved", "recycle bin: %s holds the trash
// folder", "recycle bin: %s is on another file system than the trash %s
// and is not a regular file", "recycle bin: %s is still present", and the
// file system's errors.
[[nodiscard]] base::Status Move(const std::filesystem::path& path, const Options& options = {});

}  // namespace tavrel::trash
