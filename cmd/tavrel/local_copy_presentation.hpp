// local_copy_presentation.hpp: the daemon's local repository source for the
// contract server. It turns the lifecycle records of local working copies
// (an attachment or a creation in progress, an attached copy, a relocation
// or reconcile under way) into repository summaries that say where each
// folder is, what kind of copy it is, whether the folder is still there and
// which lifecycle step it is in.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/local_repository_source.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::cmd::detail {

// The presence of one listed folder as last probed.
struct localRootObservation {
  std::string path;
  std::string presence;
  base::Clock::TimePoint at{};
};

// The presence of a local folder: "checking" for a relative path or a
// network share (two leading slashes or backslashes), which are not
// queried; else "present" for a folder that is no link and "unavailable"
// for anything else, a failed query included.
std::string localRootPresence(
    const std::string& path, const std::function<base::Result<std::filesystem::file_status>(const std::string&)>& stat);

class localCopyPresentation final : public ipcserver::LocalRepositorySource {
 public:
  // Whether this installation is enrolled with a server.
  using ActiveFunc = std::function<bool(const std::string& server_id)>;
  // The file status of a path itself, not of what a link points to.
  using StatFunc = std::function<base::Result<std::filesystem::file_status>(const std::string& path)>;

  // A folder is probed again once its last probe is this old.
  static constexpr base::Clock::Duration kObservationTTL = std::chrono::seconds(5);

  struct Options {
    // Every record's server counts as enrolled when empty.
    ActiveFunc active;
    // The real clock when null.
    std::shared_ptr<base::Clock> clock;
    // The status query that does not follow links when empty.
    StatFunc stat;
  };

  // Without a store nothing is listed.
  explicit localCopyPresentation(std::shared_ptr<localrepo::Store> store, Options options = {});

  // One summary per listed record, in the store's order: identifier, server,
  // display name, local path, purpose and sparseness from the record and its
  // local copy; everything else empty. Listings run one after another and
  // touch each folder at most once per kObservationTTL.
  std::vector<contract::v1::RepoSummary> LocalRepositories() override;

 private:
  const std::shared_ptr<localrepo::Store> store_;
  const ActiveFunc active_;
  // Serialises listings and guards observations_.
  std::mutex mu_;
  // By server identifier, NUL, repository identifier; only the keys of the
  // last listing stay.
  std::map<std::string, localRootObservation> observations_;
  const std::shared_ptr<base::Clock> clock_;
  const StatFunc stat_;
};

}  // namespace tavrel::cmd::detail
