// The release's check of the cloud-files helper, against scripts standing
// in for helper builds that answer `version` with and without the release
// features (a real helper always has them all); its check of the file's
// locks in a checkout of a real repository through the real tavrel-svn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/helper_version.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::anchorrelease {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;

// A helper whose version answer lists the anchors' features and the
// release features given.
std::string Helper(const fs::path& dir, const std::string& name, const std::vector<std::string>& release) {
  base::json::Value features = base::json::Value::array();
  for (std::string_view f : anchorbridge::requiredAnchorFeatures) features.push_back(std::string(f));
  for (const std::string& f : release) features.push_back(f);
  const base::json::Value answer{{"schema", "tavrel.cfapi/v1"},
                                 {"ok", true},
                                 {"version", "0.2.0"},
                                 {"verbs", {"version"}},
                                 {"features", features}};
  const fs::path script = dir / name;
  WriteFile(script, "#!/bin/sh\ncat <<'EOF'\n" + base::json::Encode(answer) + "\nEOF\n");
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

TEST(RequireAnchorReleaseHelper, NeedsAnExplicitPathAndEveryReleaseFeature) {
  ::tavrel::testing::TempDir dir;
  const base::Context ctx = base::Context::Background();
  const std::vector<std::string> all = {"prepare_release_verified_v1", "restore_release_v1", "release_observation_v1"};
  EXPECT_THAT(RequireAnchorReleaseHelper(ctx, Helper(dir.path(), "full", all)), IsOk());

  struct testCase {
    std::string helper;
    std::string fails;
  };
  const std::vector<testCase> cases = {
      {Helper(dir.path(), "no-restore", {"prepare_release_verified_v1", "release_observation_v1"}),
       "CFAPI release helper lacks restore_release_v1"},
      {Helper(dir.path(), "none", {}), "CFAPI release helper lacks prepare_release_verified_v1"},
      {"tavrel-cfapi", "release helper needs an explicit canonical path"},
      {dir.path().string() + "/", "release helper needs an explicit canonical path"},
      {dir.path().string() + "/./full", "release helper needs an explicit canonical path"},
  };
  for (const testCase& c : cases) {
    EXPECT_THAT(RequireAnchorReleaseHelper(ctx, c.helper), FailsWith(c.fails)) << c.helper;
  }
}

// A file this copy or the server holds a lock on is refused before any
// record, and so is every file for a client that cannot read locks.
TEST(CheckAnchorReleaseUnreserved, RefusesAFileLockedHereOrOnTheServer) {
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  svntest::Repo& repo = *made;
  ASSERT_TRUE(repo.Commit({{"free.txt", "f\n"}, {"here.txt", "h\n"}, {"there.txt", "t\n"}}).has_value());
  const fs::path wc = repo.dir() / "wc";
  ASSERT_THAT(repo.Checkout(wc), IsOk());
  fs::create_directories(wc / ".tavrel");
  ASSERT_TRUE(repo.SvnOk({"lock", "-q", "-m", "mine", "here.txt"}, {.cwd = wc}).has_value());
  ASSERT_THAT(repo.Lock("there.txt", "someone"), IsOk());

  client::FeatureCache cache;
  client::ProcessBudget budget;
  client::Options o;
  o.NativeSVNPath = TAVREL_SVN_PATH;
  client::ExecClient svn(std::move(o), &cache, &budget);
  client::Client reads_nothing;
  const base::Context ctx = base::Context::Background();
  struct testCase {
    std::string rel;
    client::Client* svn;
    std::string fails;  // empty: admitted
  };
  const std::vector<testCase> cases = {
      {"free.txt", &svn, ""},
      {"here.txt", &svn, std::string(kErrReserved)},
      {"there.txt", &svn, std::string(kErrReserved)},
      {"free.txt", &reads_nothing, std::string(kErrReservationsUnreadable)},
  };
  for (const testCase& c : cases) {
    const AnchorReleaseIdentity identity{.ServerID = "srv",
                                         .RepoID = "repo",
                                         .RepoURL = repo.url(),
                                         .RepoUUID = "0b6c7f5e-9d1a-4c3e-8f2b-1a2b3c4d5e6f",
                                         .WC = wc.string(),
                                         .Rel = c.rel,
                                         .Revision = 1};
    if (c.fails.empty()) {
      EXPECT_THAT(CheckAnchorReleaseUnreserved(ctx, *c.svn, identity), IsOk()) << c.rel;
    } else {
      EXPECT_THAT(CheckAnchorReleaseUnreserved(ctx, *c.svn, identity), FailsWith(c.fails)) << c.rel;
    }
  }
}

}  // namespace
}  // namespace tavrel::anchorrelease
