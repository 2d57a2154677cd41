// store.hpp: the server detach's lifecycle steps carried out
// by the daemon's lifecycle store.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/localrepo/localrepo.hpp"
#include "pkg/serverdetach/detach.hpp"

namespace tavrel::serverdetach {

class DetachLifecycleStore final : public DetachLifecycle {
 public:
  explicit DetachLifecycleStore(std::shared_ptr<localrepo::Store> store) : store_(std::move(store)) {}

  std::vector<LifecycleRecord> List() override;
  [[nodiscard]] base::Result<LifecycleRecord> BeginDetach(const std::string& server_id, const std::string& repo_id,
                                                          bool delete_repository) override;
  [[nodiscard]] base::Status AbandonForDroppedServer(const std::string& operation_id) override;

 private:
  std::shared_ptr<localrepo::Store> store_;
};

// The detach's view of a lifecycle record.
LifecycleRecord DetachLifecycleRecord(const localrepo::Record& record);

}  // namespace tavrel::serverdetach
