// mounted_root.hpp: a sync root of this program served by the real
// tavrel-cloudfs in a temporary folder, and runs of the built tavrel-cfapi
// against it. Tests skip where /dev/fuse cannot be opened or mounting is
// refused (they need root).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::cfapi::testing {

struct CfapiRun {
  int exit_code = -1;  // -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

class MountedRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs tavrel-cfapi with args (the verb first), input on its standard
  // input, against this fixture's service; env sets (a value) or removes
  // (none) variables of the test's own environment for the child.
  CfapiRun Run(const std::vector<std::string>& args, const std::string& input = {},
               const std::map<std::string, std::optional<std::string>>& env = {});

  // A placeholder created directly through the platform, its identity
  // stored as given (callers pass IdentityBytes for the program's form).
  void MakePlaceholder(const std::string& parent, const std::string& name, const std::string& identity, int64_t size,
                       bool directory = false);

  winlayer::cloudfiles::Platform& platform() { return *platform_; }
  const std::string& root() const { return root_; }
  std::filesystem::path dir() const { return dir_.path(); }
  // The service's socket folder (the child's XDG_RUNTIME_DIR).
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }

  // Starts a provider that serves every fetch from content (bytes of the
  // item at its offsets) until the fixture ends.
  void ServeFetches(std::string content);

 private:
  tavrel::testing::TempDir dir_;
  std::string root_;
  std::filesystem::path socket_;
  winlayer::cloudfiles::testing::ServiceProcess service_;
  std::unique_ptr<winlayer::cloudfiles::Platform> platform_;
  std::unique_ptr<winlayer::cloudfiles::Platform> provider_;
  winlayer::cloudfiles::ConnectionKey key_ = 0;
  std::string content_;
};

}  // namespace tavrel::cfapi::testing
