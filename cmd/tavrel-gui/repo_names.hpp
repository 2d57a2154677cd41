// repo_names.hpp: this computer's repository names on the bridge's side: the
// own names marked in a Snapshot and the page's record of one repository's
// naming.
#pragma once

#include <string>

#include "cmd/tavrel-gui/snapshot.hpp"
#include "internal/gui/app/view_model.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::gui {

// How one repository is named on this computer (page JSON, in this order).
struct RepositoryNaming {
  std::string ServerID;
  std::string RepoID;
  std::string Name;     // the name shown here
  std::string OwnName;  // the repository's own name
  bool Custom = false;  // a name of this computer is stored
  bool operator==(const RepositoryNaming&) const = default;
  base::json::Value ToJson() const;
};

// Sets own_name on every row of snapshot that shows a name other than the
// repository's own name in daemon_view (the view before names were applied).
void MarkOwnNames(Snapshot& snapshot, const app::ViewModel& daemon_view);

}  // namespace tavrel::gui
