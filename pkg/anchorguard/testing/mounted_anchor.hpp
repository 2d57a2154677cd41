// mounted_anchor.hpp: an anchor folder served by the real tavrel-cloudfs,
// its sync root made by the real `tavrel-cfapi register`, for the tests of
// the primitives that meet it (test-only, header-only).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/base/process.hpp"

extern char** environ;

namespace tavrel::anchorguard::testing {

class MountedAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = winlayer::cloudfiles::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a filter needs root";
    for (const char* d : {"root", "run", "home", "outside"}) std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    root_ = (dir_ / "root").string();
    socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
    ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_, ServiceArgs()), tavrel::testing::IsOk());
    platform_ = std::make_unique<winlayer::cloudfiles::Platform>(socket_);
    base::RunResult reg = RunCfapi({"register", "--root", root_, "--identity", "srv\x1frepo"});
    ASSERT_EQ(reg.exit.code, 0) << reg.stdout_data << reg.stderr_data;
    ASSERT_TRUE(winlayer::cloudfiles::testing::MountedAt(root_));
  }

  void TearDown() override {
    platform_.reset();
    service_.Stop();
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }

  // One run of the built tavrel-cfapi against this fixture's service, its
  // shell files in a folder of the test.
  // No provider ever connects here: a read of a placeholder is to fail
  // soon, not wait out the filter's minute for one.
  static std::vector<std::string> ServiceArgs() {
    return {"--fetch-timeout-ms", "20000", "--provider-wait-ms", "1000"};
  }
  base::RunResult RunCfapi(const std::vector<std::string>& args) {
    const std::filesystem::path home = dir_ / "home";
    std::vector<std::string> env;
    const std::vector<std::string> ours = {
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "TAVREL_SHELL_NOTIFY_LOG=" + (home / "notify.log").string(),
        "TAVREL_REGISTRY_MACHINE=" + (home / "HKLM.json").string(),
    };
    for (char** e = environ; *e; e++) {
      std::string_view kv = *e;
      const std::string name(kv.substr(0, kv.find('=')));
      bool replaced = name.starts_with("TAVREL_REGISTRATION_");
      for (const auto& o : ours) replaced = replaced || o.starts_with(name + "=");
      if (!replaced) env.emplace_back(kv);
    }
    env.insert(env.end(), ours.begin(), ours.end());
    base::ProcessSpec spec{.program = TAVREL_CFAPI_BIN, .args = args};
    spec.env = std::move(env);
    return base::Run(base::Context::Background(), spec, {});
  }

  // A placeholder made through the platform (in sync, its bytes not local).
  void MakePlaceholder(const std::string& parent, const std::string& name, const std::string& identity, int64_t size,
                       bool directory) {
    std::vector<winlayer::cloudfiles::PlaceholderCreateInfo> items(1);
    items[0].relative_name = name;
    items[0].identity = identity;
    items[0].size = size;
    items[0].mode = directory ? 0755 : 0644;
    items[0].directory = directory;
    items[0].mark_in_sync = true;
    ASSERT_EQ(platform_->CreatePlaceholders(parent, items), winlayer::cloudfiles::kS_OK);
  }

  // The filter killed as a crash would end it, then started again on the
  // same state, which mounts the root again; the platform's calls connect
  // to it anew.
  void KillAndStartServiceAgain() {
    service_.Stop(/*kill=*/true);
    ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_, ServiceArgs()), tavrel::testing::IsOk());
    ASSERT_TRUE(winlayer::cloudfiles::testing::MountedAt(root_));
  }

  winlayer::cloudfiles::Platform& platform() { return *platform_; }
  const std::string& root() const { return root_; }
  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path outside() const { return dir_.path() / "outside"; }

 private:
  tavrel::testing::TempDir dir_;
  std::string root_;
  std::filesystem::path socket_;
  winlayer::cloudfiles::testing::ServiceProcess service_;
  std::unique_ptr<winlayer::cloudfiles::Platform> platform_;
};

// Runs a program and tells whether it exited 0.
inline bool Succeeds(const std::vector<std::string>& argv) { return tavrel::testing::RunTool(argv).exit.Success(); }

}  // namespace tavrel::anchorguard::testing
