// local_repository_source.hpp: where the contract server learns of local
// folders bound to a repository before a server's projection or a running
// instance knows them.
#pragma once

#include <vector>

#include "pkg/contract/v1/records.hpp"

namespace tavrel::ipcserver {

class LocalRepositorySource {
 public:
  virtual ~LocalRepositorySource() = default;
  // Summaries with a local copy; everything else empty.
  virtual std::vector<contract::v1::RepoSummary> LocalRepositories() = 0;
};

}  // namespace tavrel::ipcserver
