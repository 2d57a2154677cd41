// apply.cpp: the stored names over a view model's repositories and shares.
#include "internal/gui/reponames/apply.hpp"

#include <map>

#include "pkg/base/unicode.hpp"

namespace tavrel::reponames {

std::string OwnName(const app::RepoViewModel& repo) {
  return base::TrimSpace(repo.DisplayName).empty() ? repo.ID : repo.DisplayName;
}

app::ViewModelRef ApplyRepoNames(const app::ViewModelRef& view, const Store* store) {
  if (!view || store == nullptr) return view;
  std::map<std::string, std::string> applied;  // name key -> name
  std::vector<app::RepoViewModel> repos = view->Repos;
  for (app::RepoViewModel& repo : repos) {
    std::optional<std::string> name = store->Name(repo.ServerID, repo.ID);
    if (!name) continue;
    repo.DisplayName = *name;
    applied[NameKey(repo.ServerID, repo.ID)] = std::move(*name);
  }
  // Nothing applied: the view as it is, without a copy of the whole model.
  if (applied.empty()) return view;
  auto out = std::make_shared<app::ViewModel>(*view);
  out->Repos = std::move(repos);
  for (app::PublicShareViewModel& share : out->PublicShares) {
    if (auto it = applied.find(NameKey(share.ServerID, share.RepoID)); it != applied.end()) {
      share.RepoDisplayName = it->second;
    }
  }
  return out;
}

}  // namespace tavrel::reponames
