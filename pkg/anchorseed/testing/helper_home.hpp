// helper_home.hpp: the daemon's side of seeding with the real built
// tavrel-cfapi in a folder of a test or benchmark (test-only, header-only):
// the folders the helper and the seeding read, set in this process and
// handed to every helper run, and the Dependencies over that helper.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/scoped_env.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchorseed/anchorseed.hpp"

namespace tavrel::anchorseed::testing {

class HelperHome {
 public:
  // dir/run is the cloud-files service's socket folder; the data, settings,
  // cache, shell notices and machine registry go under dir/home, so no run
  // touches the user's own.
  explicit HelperHome(const std::filesystem::path& dir) {
    const std::filesystem::path home = dir / "home";
    env_ = {
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"TAVREL_SHELL_NOTIFY_LOG", (home / "notify.log").string()},
        {"TAVREL_REGISTRY_MACHINE", (home / "HKLM.json").string()},
    };
    // The seeding's plan folders go under this process's cache folder.
    for (const auto& [k, v] : env_) scoped_.push_back(std::make_unique<tavrel::testing::ScopedEnv>(k.c_str(), *v));
  }
  HelperHome(const HelperHome&) = delete;
  HelperHome& operator=(const HelperHome&) = delete;

  // Runs the helper at cfapi, lists through svn, pins through platform.
  Dependencies Deps(const std::filesystem::path& cfapi, std::shared_ptr<client::Client> svn,
                    winlayer::cloudfiles::Platform* platform) const {
    Dependencies d;
    d.call = [cfapi, env = env_](const base::Context& ctx, const std::string& input,
                                 const std::vector<std::string>& args) {
      anchorbridge::verbOptions o;
      o.environment = env;
      return anchorbridge::runCfapiVerb(ctx, cfapi, input, args, o);
    };
    d.svn = [svn = std::move(svn)](const std::string&) -> base::Result<std::shared_ptr<client::Client>> { return svn; };
    d.log = talk::With("anchor");
    d.platform = platform;
    return d;
  }

 private:
  std::vector<anchorbridge::environmentChange> env_;
  std::vector<std::unique_ptr<tavrel::testing::ScopedEnv>> scoped_;
};

}  // namespace tavrel::anchorseed::testing
