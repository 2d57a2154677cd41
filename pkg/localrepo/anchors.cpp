// anchors.cpp: the Explorer shortcut mark of a point and the guard that keeps
// points from being stranded by a release without point support.
#include <string>

#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::localrepo {

// The condition also applies when shown is false, so a point with a pending new path can neither
// gain nor lose its mark.
base::Result<Record> Store::SetExplorerShortcut(const std::string& operation_id, bool shown) {
  return update(operation_id, [shown](Record& r) -> base::Status {
    if (!r.Anchor || r.State != kStateAttached || !r.PendingLocalPath.empty()) {
      return base::Fail("an attached virtual folder is required");
    }
    r.ExplorerShortcut = shown;
    return base::Ok();
  });
}

// The caller must hold mu_, as this walks records_. A null server_id means all servers; the first
// record that needs retirement decides.
base::Status Store::checkAnchorRetirementLocked(const std::string* server_id) const {
  for (const auto& [id, r] : records_) {
    if (server_id != nullptr && r.ServerID != *server_id) continue;
    if (r.NeedsAnchorRetirement()) {
      return base::Fail(
          "this release has no Explorer point support; detach existing points and finish pending point operations "
          "before updating");
    }
  }
  return base::Ok();
}

base::Status Store::CheckAnchorRetirement() const {
  std::lock_guard lock(mu_);
  return checkAnchorRetirementLocked(nullptr);
}

base::Status Store::CheckServerAnchorRetirement(const std::string& server_id) const {
  // Without this an empty ID would simply match no server and could pass the check.
  if (server_id.empty()) return base::Fail("server ID is required");
  std::lock_guard lock(mu_);
  return checkAnchorRetirementLocked(&server_id);
}

base::Status Store::RetireAnchors() {
  std::lock_guard lock(mu_);
  // Check and flag share one lock, so no point can be added between them. If the check fails, the
  // flag stays unset.
  TAVREL_TRY(checkAnchorRetirementLocked(nullptr));
  anchorsRetired_ = true;
  return base::Ok();
}

}  // namespace tavrel::localrepo
