// Local folders bound to a repository before a server's projection or a
// running instance knows them (an attachment or creation in progress, a
// relocation, a reconcile): the daemon's source describes them, and repo.list
// and repo.status show them beside, or merged into, the registered ones.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

namespace {

constexpr char kStateInitializing[] = "initializing";
constexpr char kPolicyOptional[] = "optional";

std::string summaryKey(const std::string& server_id, const std::string& repo_id) {
  std::string key = server_id;
  key.push_back('\0');
  key += repo_id;
  return key;
}

}  // namespace

void Server::SetLocalRepositorySource(std::shared_ptr<LocalRepositorySource> source) {
  std::unique_lock lock(mu_);
  local_repositories_ = std::move(source);
}

std::vector<cv1::RepoSummary> Server::localRepositorySummaries() const {
  std::shared_ptr<LocalRepositorySource> source;
  {
    std::shared_lock lock(mu_);
    source = local_repositories_;
  }
  if (!source) return {};
  return source->LocalRepositories();
}

std::vector<cv1::RepoSummary> Server::mergeLocalRepositories(std::vector<cv1::RepoSummary> registered) const {
  std::vector<cv1::RepoSummary> out = std::move(registered);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index[summaryKey(out[i].ServerID, out[i].ID)] = i;

  for (auto& row : localRepositorySummaries()) {
    if (!row.LocalCopy || row.ID.empty() || row.ServerID.empty()) continue;
    const std::string key = summaryKey(row.ServerID, row.ID);
    if (auto it = index.find(key); it != index.end()) {
      // A deleted or preserved repository, or one bound to another folder,
      // keeps what the registry says: this folder is not its copy.
      auto& known = out[it->second];
      if (known.ServerDeleted || known.LocalCopyPreserved) continue;
      if (!known.LocalPath.empty() && known.LocalPath != row.LocalCopy->Path) continue;
      known.LocalCopy = row.LocalCopy;
      if (known.LocalPath.empty()) known.LocalPath = row.LocalCopy->Path;
      continue;
    }
    row.Attached = false;
    row.Access.clear();
    row.URL.clear();
    row.State = kStateInitializing;
    row.AttachmentPolicy = kPolicyOptional;
    index[key] = out.size();
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<cv1::RepoStatus> Server::localRepositoryStatus(const std::string& repo_id) const {
  for (const auto& row : localRepositorySummaries()) {
    if (row.ID != repo_id || !row.LocalCopy) continue;
    cv1::RepoStatus status;
    status.RepoID = repo_id;
    status.ServerID = row.ServerID;
    status.State = kStateInitializing;
    status.AttachmentPolicy = kPolicyOptional;
    return status;
  }
  return std::nullopt;
}

}  // namespace tavrel::ipcserver
