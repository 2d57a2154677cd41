// The real service wired into the real contract server: the capability it
// announces and the preference that system.status reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/virtualfolders/service.hpp"

namespace tavrel::virtualfolders {
namespace {

using ipcserver::testsupport::ServedDaemon;
using tavrel::testing::WriteFile;
using ::testing::Contains;
using ::testing::Not;

using WiredVirtualFolders = ServedDaemon;

TEST_F(WiredVirtualFolders, StatusReportsTheWholeSet) {
  const auto file = tmp / "data" / "virtual-folders.json";
  WriteFile(file, R"({"schema":"tavrel.virtual-folders/v2","servers":{"s2":true,"s1":true,"s0":false}})");
  EXPECT_THAT(daemon.capabilities(), Not(Contains("server.virtual_folders")));
  daemon.SetVirtualFoldersService(std::make_shared<virtualFoldersService>(virtualFoldersDeps{
      .options = loadAnchorOptions(file, {}),
      .profiles = tmp / "data" / "servers",
  }));
  EXPECT_THAT(daemon.capabilities(), Contains("server.virtual_folders"));

  auto resp = Ask("system.status");
  ASSERT_EQ(resp.status, "ok");
  auto v = base::json::Decode(resp.result);
  ASSERT_THAT(v, tavrel::testing::IsOk());
  EXPECT_EQ(base::json::Encode((*v)["virtual_folders"]), R"({"enabled":false,"servers":{"s1":true,"s2":true}})");
}

// A service whose preference did not load answers nothing there: the
// section is left out.
TEST_F(WiredVirtualFolders, StatusLeavesTheSectionOutWithoutAPreference) {
  daemon.SetVirtualFoldersService(std::make_shared<virtualFoldersService>(virtualFoldersDeps{}));
  auto resp = Ask("system.status");
  ASSERT_EQ(resp.status, "ok");
  auto v = base::json::Decode(resp.result);
  ASSERT_THAT(v, tavrel::testing::IsOk());
  EXPECT_FALSE(v->contains("virtual_folders"));
}

}  // namespace
}  // namespace tavrel::virtualfolders
