// The release's check of the cloud-files helper, against scripts standing
// in for helper builds that answer `version` with and without the release
// features (a real helper always has them all).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/helper_version.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/json.hpp"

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

}  // namespace
}  // namespace tavrel::anchorrelease
