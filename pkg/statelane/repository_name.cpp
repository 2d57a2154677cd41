#include "pkg/statelane/repository_name.hpp"

#include <string_view>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::statelane {

std::string DeletedRepositoryName(const localrepo::Record& record) {
  if (auto name = base::TrimSpace(record.DisplayName); !name.empty()) return std::string(name);
  const std::string cleaned = base::CleanPath(base::TrimSpace(record.LocalPath));
  const auto slash = cleaned.find_last_of('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(cleaned) : std::string_view(cleaned).substr(slash + 1);
  // The root cleans to "/" and leaves no element; a lone backslash is the
  // root a Windows peer would have written.
  if (!last.empty() && last != "." && last != "\\") return std::string(last);
  return record.RepoID;
}

}  // namespace tavrel::statelane
