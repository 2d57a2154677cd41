// repo_names.cpp: own names in the Snapshot and the naming record's JSON.
#include "cmd/tavrel-gui/repo_names.hpp"

#include <unordered_map>

#include "internal/gui/reponames/apply.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::gui {

// Marks the Snapshot rows whose shown name differs from the repository's own, pairing rows with
// the daemon's view by server and repository together, and writes a naming record as JSON.
base::json::Value RepositoryNaming::ToJson() const {
  return base::json::Value{
      {"server_id", ServerID}, {"repo_id", RepoID}, {"name", Name}, {"own_name", OwnName}, {"custom", Custom}};
}

void MarkOwnNames(Snapshot& snapshot, const app::ViewModel& daemon_view) {
  std::unordered_map<std::string, std::string> own;  // name key -> own name
  for (const app::RepoViewModel& r : daemon_view.Repos) {
    own.emplace(reponames::NameKey(r.ServerID, r.ID), reponames::OwnName(r));
  }
  for (RepoProjection& row : snapshot.Repositories) {
    auto it = own.find(reponames::NameKey(row.ServerID, row.ID));
    if (it == own.end()) continue;
    // A blank display name counts as the id, so a row "r2" named " " whose own name is "r2" stays
    // unmarked.
    const std::string& shown = base::TrimSpace(row.DisplayName).empty() ? row.ID : row.DisplayName;
    if (it->second != shown) row.OwnName = it->second;
  }
}

}  // namespace tavrel::gui
