// remote_cleanup_store.hpp: the remote clean-up's lifecycle steps carried
// out by the daemon's lifecycle store.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/localrepo/localrepo.hpp"
#include "pkg/serverdetach/remote_cleanup.hpp"

namespace tavrel::serverdetach {

class RemoteCleanupStore final : public RemoteCleanupLifecycle {
 public:
  explicit RemoteCleanupStore(std::shared_ptr<localrepo::Store> store) : store_(std::move(store)) {}

  std::vector<RemoteCleanupRecord> List() override;
  // An unknown operation is the store's not-found error.
  [[nodiscard]] base::Result<RemoteCleanupRecord> Get(const std::string& operation_id) override;
  [[nodiscard]] base::Status CheckRemoteCleanupPaths(const std::string& operation_id) override;
  [[nodiscard]] base::Status RecordPreservedCopyStatus(const std::string& operation_id,
                                                       const std::string& status) override;
  [[nodiscard]] base::Status BeginRemoteCleanup(const std::string& operation_id, const std::string& status) override;
  [[nodiscard]] base::Status RecordRemoteCleanupError(const std::string& operation_id,
                                                      const base::Error& failure) override;
  [[nodiscard]] base::Status CompleteRemoteCleanup(const std::string& operation_id) override;

 private:
  std::shared_ptr<localrepo::Store> store_;
};

namespace detail {

// The clean-up's view of a lifecycle record.
RemoteCleanupRecord remoteCleanupRecord(const localrepo::Record& record);

}  // namespace detail

}  // namespace tavrel::serverdetach
