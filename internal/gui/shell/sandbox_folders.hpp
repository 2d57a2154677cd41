// sandbox_folders.hpp: whether WebKit's sandbox can hold the folders of the
// session it is started in.
#pragma once

#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::shell::detail {

// WebKit's sandbox makes the user's runtime folder (XDG_RUNTIME_DIR, else
// the cache folder) as a folder of its own before it makes /var/tmp and
// /var/run links to its /tmp and /run; a runtime folder at or below either
// of them is then in the way of the link, and WebKit ends the program with
// a trap and no word of why. Fails naming the folder when runtime_folder
// is such a folder.
[[nodiscard]] base::Status CheckSandboxRuntimeFolder(std::string_view runtime_folder);

}  // namespace tavrel::shell::detail
