// anchor_e2e_test_support.hpp: the names the daemon's virtual-folder tests
// and benches are written in, forwarded to the rig every end-to-end test
// links (internal/testing/daemon/virtual_folders.hpp).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/daemon/virtual_folders.hpp"
#include "internal/testing/run_tool.hpp"
#include "pkg/base/split.hpp"

namespace tavrel::cmd::testsupport {

using namespace ::tavrel::testing::daemon;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

namespace cf = winlayer::cloudfiles;

using VirtualFolders = ::tavrel::testing::daemon::VirtualFolderEndToEnd;

}  // namespace tavrel::cmd::testsupport
