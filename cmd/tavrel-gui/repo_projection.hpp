// repo_projection.hpp: the rows of a Snapshot's repository list, each with
// the ready-made flags of the gestures the page may offer for it.
#pragma once

#include "cmd/tavrel-gui/snapshot.hpp"
#include "internal/gui/app/view_model.hpp"

namespace tavrel::gui {

// Fills snapshot.Repositories, one row per repository of view in its order;
// snapshot.Servers must already hold the view's servers.
void ProjectRepositories(const app::ViewModel& view, Snapshot& snapshot);

// A virtual folder may be made for the unattached repository.
bool CanCreateAnchor(const app::ViewModel& view, const app::RepoViewModel& repo);
// Entries of the attached repository's damaged virtual folder; 0 when none.
int64_t AnchorDamageEntries(const app::RepoViewModel& repo);

}  // namespace tavrel::gui
