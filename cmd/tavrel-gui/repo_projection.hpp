// repo_projection.hpp: the rows of a Snapshot's repository list, each with
// the ready-made flags of the gestures the page may offer for it.
#pragma once

#include "cmd/tavrel-gui/snapshot.hpp"
#include "internal/gui/app/view_model.hpp"

namespace tavrel::gui {

// Fills snapshot.Repositories, one row per repository of view in its order;
// snapshot.Servers must already hold the view's servers.
void ProjectRepositories(const app::ViewModel& view, Snapshot& snapshot);

}  // namespace tavrel::gui
