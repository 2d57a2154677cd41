// fixture.hpp: a real repository and working copy for the rebuild's tests.
//
// The working copy is checked out with the real svn command line and the
// client is the daemon's own over the same command line, so plans, checkouts
// and status are Subversion's. The working copy carries the daemon's
// metadata folders, an (idle, empty) native writer record, local edits and
// unversioned files, so every fingerprint has something to prove.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"

namespace tavrel::canonicalrebuild::testing {

namespace fs = std::filesystem;

// SHA-256 of every file below root by relative path, the top-level .svn and
// .tavrel folders left out (what the user owns).
inline std::map<std::string, std::string> UserFileDigests(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it.depth() == 0 && (rel == ".svn" || rel == ".tavrel" || rel.starts_with(".tavrel-recovery-disabled-"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = base::Sha256Hex(tavrel::testing::ReadFile(it->path()));
  }
  return out;
}

class RebuildFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    ASSERT_TRUE(repo_->Commit({{"a.txt", "server a\n"}, {"dir/b.txt", "server b\n"}}));
    wc_ = repo_->dir() / "wc";
    ASSERT_TRUE(repo_->SvnOk({"checkout", repo_->url(), wc_.string()}));
    tavrel::testing::WriteFile(wc_ / ".svn" / "tavrel-native-writer-v1", "");
    fs::create_directories(wc_ / ".tavrel" / "commit_cache");
    tavrel::testing::WriteFile(wc_ / ".tavrel" / "state" / "client.uuid", "5d1b7f8e-0c57-4c0a-9d43-6c2b1a0e9f11\n");
    tavrel::testing::WriteFile(wc_ / ".tavrel" / "logs" / "errors.jsonl", "{\"k\":1}\n");
    tavrel::testing::WriteFile(wc_ / ".tavrel" / "commit_cache" / "cache.json",
                               R"([{"Rel":"a.txt"},{"Rel":"local.txt"}])");
    tavrel::testing::WriteFile(wc_ / "a.txt", "local edit of a\n");
    tavrel::testing::WriteFile(wc_ / "local.txt", "only here\n");
    tavrel::testing::WriteFile(wc_ / "new" / "deep" / "c.bin", std::string("\0\1\2binary", 9));
    cfg_ = config::Repo{};
    cfg_.ID = "repo1";
    cfg_.ServerID = "srv1";
    cfg_.RepoURL = repo_->url();
    cfg_.LocalPath = wc_.string();
    cfg_.Access = "rw";
    svn_ = client::New(client::Options{});
    head_ = repo_->Youngest().value_or(-1);
  }

  base::Result<CanonicalPlan> Plan(base::Clock& clock) {
    return detail::planCanonicalWorkingCopy(ctx_, cfg_, *svn_, "0b8f2c1e-7a55-4a6e-8d0f-3b9c6e2a1d77", head_, clock);
  }

  // Plans and accepts; the job as accepted.
  CanonicalRecoveryJob PlanAndAccept() {
    auto planned = Plan(*base::Clock::Real());
    EXPECT_TRUE(planned) << planned.error().Message();
    if (!planned) return {};
    auto st =
        detail::acceptCanonicalWorkingCopy(ctx_, cfg_, *svn_, planned->job, planned->job.ID, *base::Clock::Real());
    EXPECT_TRUE(st) << st.error().Message();
    return planned->job;
  }

  std::string ReceiptStage() {
    auto job = detail::readCanonicalJob(cfg_);
    if (!job || !*job) return job ? "none" : job.error().Message();
    return (*job)->Stage;
  }

  const base::Context ctx_ = base::Context::Background();
  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  config::Repo cfg_;
  std::shared_ptr<client::Client> svn_;
  int64_t head_ = 0;
};

}  // namespace tavrel::canonicalrebuild::testing
