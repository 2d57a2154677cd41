// paths.cpp: the lexical path rules of the pickers and the autostart entry.
#include "internal/gui/platform/paths.hpp"

#include <unordered_set>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::platform {
namespace {

// The elements of a cleaned absolute path ("/" has none).
std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> out;
  for (std::string_view e : base::SplitAt(clean, "/")) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

}  // namespace

base::Status RequireAbsolutePath(std::string_view path) {
  // The blank test trims, the absolute test does not: " /a" names a folder
  // relative to wherever the program runs, and "/a " is its own folder.
  if (base::TrimSpace(path).empty() || !base::IsAbsPath(path)) {
    return base::Fail(base::Sprintf("path %q is not absolute", path));
  }
  return base::Ok();
}

base::Status RequirePathInsideRoot(std::string_view path, std::string_view root) {
  if (auto st = RequireAbsolutePath(root); !st) return base::Fail(base::Errorf("invalid root: %w", st.error()));
  TAVREL_TRY(RequireAbsolutePath(path));
  const std::string clean_root = base::CleanPath(root);
  const std::string clean_path = base::CleanPath(path);
  const auto root_elements = Elements(clean_root);
  const auto path_elements = Elements(clean_path);
  bool inside = path_elements.size() >= root_elements.size();
  for (size_t i = 0; inside && i < root_elements.size(); ++i) {
    inside = base::ToLower(root_elements[i]) == base::ToLower(path_elements[i]);
  }
  if (!inside) return base::Fail(base::Sprintf("path %q is outside root %q", path, root));
  return base::Ok();
}

base::Result<std::vector<std::string>> ValidatePickedPaths(std::string_view root,
                                                           const std::vector<std::string>& paths) {
  if (auto st = RequireAbsolutePath(root); !st) return base::Fail(base::Errorf("invalid picker root: %w", st.error()));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& p : paths) {
    TAVREL_TRY(RequirePathInsideRoot(p, root));
    std::string clean = base::CleanPath(p);
    if (seen.insert(clean).second) out.push_back(std::move(clean));
  }
  return out;
}

base::Status ValidateAutostartID(std::string_view id) {
  if (id.empty()) return base::Fail("autostart ID is required");
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return base::Fail(base::Sprintf("invalid autostart ID %q", id));
  }
  return base::Ok();
}

}  // namespace tavrel::platform
