// distribution.cpp: svnadmin, svnserve and svnmucc for a distribution repository.
#include "internal/testing/releasegen/distribution.hpp"

#include <set>

#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/split.hpp"

namespace tavrel::releasegen {
namespace {

namespace fs = std::filesystem;

// Every path the repository holds at its youngest revision ("a/", "a/b").
base::Result<std::set<std::string>> Existing(const svntest::Repo& repo) {
  svntest::CommandResult r = TAVREL_TRY(repo.SvnOk({"list", "-R", repo.url()}));
  std::set<std::string> out;
  for (std::string_view line : base::SplitFields(r.out, '\n')) {
    // The listing marks folders with a final slash; dropping it gives "a", the form in which
    // Publish looks folders up.
    if (!line.empty()) out.emplace(line.ends_with('/') ? line.substr(0, line.size() - 1) : line);
  }
  return out;
}

}  // namespace

base::Result<DistributionRepo> DistributionRepo::Start() {
  // The repository comes first because the server is started on its served root.
  auto repo = std::make_unique<svntest::Repo>(TAVREL_TRY(svntest::Repo::Create()));
  auto serve = std::make_unique<svntest::SvnServe>(TAVREL_TRY(svntest::SvnServe::Start(repo->served_root())));
  return DistributionRepo(std::move(repo), std::move(serve));
}

base::Status DistributionRepo::Publish(const std::map<std::string, std::string>& files,
                                       std::string_view message) const {
  std::set<std::string> present = TAVREL_TRY(Existing(*repo_));
  testing::TempDir scratch(repo_->dir());
  // One svnmucc call carries all the actions, so readers see the whole release or none of it. With
  // -U, the paths that follow are relative to the repository's URL.
  std::vector<std::string> argv = {"svnmucc", "--non-interactive", "--no-auth-cache", "-U", repo_->url(),
                                   "-m",      std::string(message)};
  int n = 0;
  for (const auto& [path, bytes] : files) {
    // Visits parents before children: "releases/x/manifest.json" yields "releases", then
    // "releases/x". insert reports true just once per folder, so neither an existing folder nor
    // one already queued gets a second mkdir, which would fail the commit.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      if (present.insert(folder).second) argv.insert(argv.end(), {"mkdir", folder});
    }
    // Numbered names keep sources apart whatever their repository paths; scratch must live until
    // svnmucc has read them.
    const fs::path source = scratch / base::Sprintf("file-%d", n++);
    testing::WriteFile(source, bytes);
    argv.insert(argv.end(), {"put", source.string(), path});
  }
  TAVREL_TRY(svntest::RunCommandOk(argv));
  return base::Ok();
}

}  // namespace tavrel::releasegen
