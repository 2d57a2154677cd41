// lifecycle_admission.cpp: whether the server's view still authorises a
// lifecycle operation the daemon planned earlier or is about to record.
#include <memory>
#include <optional>
#include <string>

#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = ::tavrel::contract::v1;

base::Status Server::ValidateRelocationAdmission(const std::string& server_id, const std::string& repo_id,
                                                 const std::string& repo_url) {
  const auto refused = [] {
    return base::Status(base::Fail("repository relocation authority is no longer available"));
  };
  std::shared_ptr<ipcserver::RepoState> state = RepoState(server_id, repo_id);
  if (!state) return refused();
  if (!activationOf(server_id)) return refused();
  const cv1::RepoSummary summary = state->Summary();
  if (summary.URL.empty() || (summary.Access != "r" && summary.Access != "rw")) return refused();
  if (summary.Purpose == "upload_shelf" || state->ProjectedState() != "active") return refused();
  if (summary.URL != repo_url) return refused();
  return base::Ok();
}

bool Server::ConversionAuthorityReady(const std::string& server_id, const std::string& repo_id) {
  std::shared_ptr<ipcserver::RepoState> state = RepoState(server_id, repo_id);
  if (!state || !activationOf(server_id)) return false;
  // Any settled state will do: the conversion itself judges what a disabled
  // or revoked repository still allows.
  const std::string projected = state->ProjectedState();
  return !projected.empty() && projected != "initializing";
}

base::Status Server::ValidateAnchorAdmission(const std::string& server_id, const std::string& repo_id) {
  // Asked again after the wait for the local-intent lock: the repository may
  // have become attached, lost its access or stopped being active meanwhile.
  auto repo = detail::headAccess(*this, server_id, repo_id);
  if (!repo || repo->summary.Attached || repo->state->ProjectedState() != "active" || !anchorPrecheck()) {
    return base::Fail(errcat::Of("HEAD-2020", "head.folder_unavailable").Err());
  }
  return base::Ok();
}

}  // namespace tavrel::ipcserver
