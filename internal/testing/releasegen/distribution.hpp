// distribution.hpp: a distribution repository served by svnserve on 127.0.0.1, and its releases.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/svnserve.hpp"
#include "internal/testing/releasegen/release.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::releasegen {

class DistributionRepo {
 public:
  // A fresh repository (svnadmin create) served read-only to anonymous
  // readers by its own svnserve on a free loopback port.
  [[nodiscard]] static base::Result<DistributionRepo> Start();

  // "svn://127.0.0.1:<port>/repo": what a client reads.
  std::string url() const { return serve_->UrlOf(repo_->name()); }
  const svntest::Repo& repo() const { return *repo_; }

  // Commits files (repository path -> bytes) in one revision with svnmucc
  // over file://, creating missing folders and replacing existing files.
  [[nodiscard]] base::Status Publish(const std::map<std::string, std::string>& files,
                                     std::string_view message = "publish release") const;
  [[nodiscard]] base::Status Publish(const Release& release) const { return Publish(release.files); }

 private:
  DistributionRepo(std::unique_ptr<svntest::Repo> repo, std::unique_ptr<svntest::SvnServe> serve)
      : repo_(std::move(repo)), serve_(std::move(serve)) {}
  std::unique_ptr<svntest::Repo> repo_;
  std::unique_ptr<svntest::SvnServe> serve_;  // declared after repo_: stops before the folder goes
};

}  // namespace tavrel::releasegen
