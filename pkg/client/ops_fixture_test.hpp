// ops_fixture_test.hpp: shared fixture of the operation tests: real repositories, the real helper, script helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/test_helpers.hpp"

namespace tavrel::client::testing {

// A repository UUID for the bindings and requests the tests write by hand.
inline constexpr std::string_view kUUID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// The real tavrel-svn of this build, or "" when it is not part of it.
inline std::string RealHelperPath() {
#ifdef TAVREL_SVN_PATH
  return TAVREL_SVN_PATH;
#else
  return "";
#endif
}

// True when the real helper announces feature in its --version receipt.
inline bool RealHelperHasFeature(std::string_view feature) {
  const std::string path = RealHelperPath();
  if (path.empty()) return false;
  base::ProcessSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  base::RunResult r = base::Run(base::Context::Background(), spec, {});
  auto doc = base::json::Decode(r.stdout_data);
  if (!doc || !doc->contains("features")) return false;
  for (const auto& f : (*doc)["features"]) {
    if (f.is_string() && f.get<std::string>() == feature) return true;
  }
  return false;
}

// Fails the test unless the real helper announces feature: the helper of
// this tree has every feature the client uses, so a missing one is a fault.
#define TAVREL_NEED_HELPER_FEATURE(feature)                                                                           \
  do {                                                                                                                \
    if (!::tavrel::client::testing::RealHelperHasFeature(feature)) {                                                  \
      FAIL() << "tavrel-svn of this build (" << ::tavrel::client::testing::RealHelperPath() << ") does not announce " \
             << feature;                                                                                              \
    }                                                                                                                 \
  } while (0)

#define TAVREL_NEW_REPO(name)                                            \
  auto name##_made = ::tavrel::svntest::Repo::Create();                  \
  ASSERT_TRUE(name##_made.has_value()) << name##_made.error().Message(); \
  auto& name = *name##_made

class OpsTest : public ::testing::Test {
 protected:
  // A client over the real helper (own cache and budget).
  std::unique_ptr<ExecClient> Real(Options o = {}) {
    o.NativeSVNPath = RealHelperPath();
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  // A client over the svn command line.
  std::unique_ptr<ExecClient> Cli(Options o = {}) {
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  // A client over a shell-script helper whose body answers every verb; each
  // run appends its arguments, one line each, then "--end", to calls().
  std::unique_ptr<ExecClient> Script(std::string_view body, std::string_view features = kAllFeatures) {
    std::string logged = "printf '%s\\n' \"$@\" >> '" + calls().string() + "'\necho --end >> '" + calls().string() +
                         "'\n" + std::string(body);
    auto helper = WriteHelper(dir_.path() / "helper.sh", logged, features);
    Options o;
    o.NativeSVNPath = helper.string();
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  std::filesystem::path calls() const { return dir_.path() / "calls.log"; }
  // The number of helper runs (other than --version) of a Script client.
  int Runs() const {
    if (!std::filesystem::exists(calls())) return 0;
    std::string s = tavrel::testing::ReadFile(calls());
    int n = 0;
    for (size_t p = s.find("--end\n"); p != std::string::npos; p = s.find("--end\n", p + 1)) ++n;
    return n;
  }

  static constexpr std::string_view kAllFeatures =
      R"("update_changes","info_inspect_remote_v1","status_remote_locks_v1","sparse_set_depth_v1","sparse_adopt_v1",)"
      R"("history_list_v1","history_raw_file_v1","history_dated_log_v1","history_tree_v1","remote_tree_move_bound_v1",)"
      R"("remote_file_delete_bound_v1","unschedule_plain_add_v1","sparse_adopt_batch_v1","unlock_token_receipt_v1")";

  tavrel::testing::TempDir dir_;
  FeatureCache cache_;
  ProcessBudget budget_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace tavrel::client::testing
