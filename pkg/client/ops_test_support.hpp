// ops_test_support.hpp: fixtures of the operation tests: real repositories, the real helper or svn, the fake helper.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/svntest/fake_svn.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::client::testing {

// The real helper built in this tree, or "" when the build has none.
inline std::string RealHelper() {
#ifdef TAVREL_SVN_PATH
  if (std::filesystem::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// True when the real helper's version document lists word among its verbs
// or its features.
inline bool RealHelperHas(std::string_view word) {
  static const base::json::Value doc = [] {
    std::string h = RealHelper();
    if (h.empty()) return base::json::Value();
    auto r = svntest::RunCommand({h, "--version"});
    if (!r || !r->ok()) return base::json::Value();
    auto d = base::json::Decode(r->out);
    return d ? *d : base::json::Value();
  }();
  if (!doc.is_object()) return false;
  for (const char* key : {"verbs", "features"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) continue;
    for (const auto& w : *it) {
      if (w.is_string() && w.get<std::string>() == word) return true;
    }
  }
  return false;
}

// On the helper road, fails the running test unless the real helper offers
// every word: the helper is built with this tree and has them all, so a
// missing helper or word is a fault, not a reason to pass quietly.
#define TAVREL_REQUIRE_HELPER_WORDS(...)                                                                          \
  do {                                                                                                            \
    if (helper_road()) {                                                                                          \
      if (::tavrel::client::testing::RealHelper().empty()) FAIL() << "tavrel-svn of this tree not built";         \
      for (std::string_view w : {__VA_ARGS__}) {                                                                  \
        if (!::tavrel::client::testing::RealHelperHas(w)) FAIL() << "tavrel-svn --version lacks \"" << w << "\""; \
      }                                                                                                           \
    }                                                                                                             \
  } while (0)

// A real repository with a managed working copy, driven by the client on
// the helper road (param true) or the svn command line (false).
class RoadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  bool helper_road() const { return GetParam(); }
  std::unique_ptr<ExecClient> MakeClient(Options o = {}) {
    if (helper_road()) o.NativeSVNPath = RealHelper();
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  // Checks the repository out into dir()/name with the rig and marks it as
  // a managed working copy.
  std::string CheckoutWC(std::string_view name = "wc") {
    std::filesystem::path wc = repo_->dir() / std::string(name);
    auto st = repo_->Checkout(wc);
    EXPECT_TRUE(st) << st.error().Message();
    std::filesystem::create_directories(wc / ".tavrel");
    return wc.string();
  }

  std::unique_ptr<svntest::Repo> repo_;
  FeatureCache cache_;
  ProcessBudget budget_;
  base::Context ctx_ = base::Context::Background();
};

inline std::string RoadName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Helper" : "SvnCli"; }

// A client on the fake helper with a script of its own.
class FakeHelperTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kVersionCase =
      "case --version\n"
      "outln {\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"features\":[\"update_changes\",\"sparse_checkout_v1\","
      "\"sparse_update_parents_v1\",\"commit_targets_stdin_v1\",\"writer_lease_v1\",\"commit_progress_v1\","
      "\"recover_plain_add_v1\",\"writer_inspect_v1\",\"workqueue_projection_v1\",\"pull_pause_v1\","
      "\"update_keep_missing_v1\"]}\n";

  void SetUp() override {
    wc_ = (dir_.path() / "wc").string();
    std::filesystem::create_directories(wc_ + "/.svn");
  }
  // Sets the script (the version case comes first) and points the fake at it.
  void Script(std::string_view text) {
    auto st = fake_.SetScript(std::string(kVersionCase) + std::string(text));
    ASSERT_TRUE(st) << st.error().Message();
    for (const std::string& e : fake_.Env()) {
      size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  std::unique_ptr<ExecClient> MakeClient(Options o = {}) {
    o.NativeSVNPath = fake_.binary().string();
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  // The argv of every call of the fake but the version probe.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> out;
    auto calls = fake_.Calls();
    EXPECT_TRUE(calls) << calls.error().Message();
    if (!calls) return out;
    for (auto& c : *calls) {
      if (c.argv.size() > 1 && c.argv[1] == "--version") continue;
      out.emplace_back(c.argv.begin() + 1, c.argv.end());
    }
    return out;
  }
  // An info receipt of the working copy for url.
  static std::string InfoCase(std::string_view url = "file:///r") {
    return "case info\noutln {\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"entries\":[{\"path\":\".\",\"url\":\"" +
           std::string(url) +
           "\",\"repos_root_url\":\"file:///r\",\"repos_uuid\":\"u\",\"kind\":\"dir\",\"revision\":1,"
           "\"last_changed_rev\":1,\"conflicts\":[]}]}\n";
  }

  tavrel::testing::TempDir dir_;
  svntest::FakeSvn fake_{dir_.path()};
  std::string wc_;
  FeatureCache cache_;
  ProcessBudget budget_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace tavrel::client::testing
