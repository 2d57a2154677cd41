// apply.hpp: this computer's names put into a view model before it is shown.
#pragma once

#include <string>

#include "internal/gui/app/view_model.hpp"
#include "internal/gui/reponames/store.hpp"

namespace tavrel::reponames {

// The repository's own name: the first of its daemon-view display name and
// its id that is not blank, as it stands.
std::string OwnName(const app::RepoViewModel& repo);

// A copy of view with the stored names as the repositories' display names
// and as the repository names of their public shares; view itself unchanged.
// Without a store, or with no name that applies, view as it is.
app::ViewModelRef ApplyRepoNames(const app::ViewModelRef& view, const Store* store);

}  // namespace tavrel::reponames
