/*
 * Compares a cleaned runtime folder with the two paths the sandbox turns into links, and returns
 * either success or a refusal for the user to read.
 */
#include "internal/gui/shell/sandbox_folders.hpp"

#include <string>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"

namespace tavrel::shell::detail {

base::Status CheckSandboxRuntimeFolder(std::string_view runtime_folder) {
  const std::string folder = base::CleanPath(runtime_folder);
  for (std::string_view linked : {"/var/tmp", "/var/run"}) {
    // The added slash keeps siblings out: "/var/tmp/ann" is refused, "/var/tmpx" passes.
    if (folder != linked && !folder.starts_with(std::string(linked) + "/")) continue;
    return base::Fail(base::Sprintf(
        "web view sandbox: the runtime folder %q lies in %s, which the sandbox replaces with a link of its own, so "
        "no web view could start; set XDG_RUNTIME_DIR to a folder outside /var/tmp and /var/run",
        folder, linked));
  }
  return {};
}

}  // namespace tavrel::shell::detail
