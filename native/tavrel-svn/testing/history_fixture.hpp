// history_fixture.hpp: shared pieces of the tests of the verbs that read or
// change a repository directly (log, cat, remote reads, remote mutations).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"

namespace tavrel::svnhelper::testing {

// Any well-formed operation id does: each test has a repository of its own.
inline constexpr char kOperation[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Runs the helper without a pull-pause mailbox, whatever the test's own
// environment holds.
inline HelperResult RunHistory(const std::vector<std::string>& args, std::optional<std::string> stdin_data = {},
                               std::vector<std::string> env = {}) {
  HelperOptions opts;
  opts.stdin_data = std::move(stdin_data);
  opts.env = std::move(env);
  for (const char* name : {"TAVREL_SVN_PULL_PAUSE", "TAVREL_SVN_PULL_TOKEN"}) {
    bool set_here = false;
    for (const std::string& e : opts.env)
      if (e.rfind(std::string(name) + "=", 0) == 0) set_here = true;
    if (!set_here) opts.unset.push_back(name);
  }
  return RunHelper(args, opts);
}

// The repository fixture or a fatal test failure.
inline svntest::Repo MakeRepo() {
  auto repo = svntest::Repo::Create();
  if (!repo) ADD_FAILURE() << repo.error().Message();
  return std::move(*repo);
}

// The repository's UUID.
inline std::string RepoUuid(const svntest::Repo& repo) {
  auto r = svntest::RunCommandOk({"svnlook", "uuid", repo.path().string()});
  EXPECT_TRUE(r.has_value());
  std::string out = r ? r->out : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Commits a symbolic link at rel (its parent folder must exist in the
// repository) pointing at target, as user, through a scratch working copy.
inline void CommitSymlink(const svntest::Repo& repo, const std::string& rel, const std::string& target,
                          const std::string& user) {
  const std::filesystem::path wc = repo.dir() / "symlink-wc";
  std::filesystem::remove_all(wc);
  ASSERT_TRUE(repo.Checkout(wc).has_value());
  std::filesystem::create_symlink(target, wc / rel);
  svntest::SvnOptions in_wc{.cwd = wc};
  auto add = repo.SvnOk({"add", "-q", rel}, in_wc);
  ASSERT_TRUE(add.has_value()) << add.error().Message();
  in_wc.user = user;
  auto ci = repo.SvnOk({"commit", "-q", "-m", "link"}, in_wc);
  ASSERT_TRUE(ci.has_value()) << ci.error().Message();
  std::filesystem::remove_all(wc);
}

// The error document of a helper usage error wrapped as a commit that was
// never sent.
inline std::string NotSentDocument(const std::string& message) {
  return R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200004,"message":"tavrel.commit-not-sent"},)"
         R"({"code":200004,"message":")" +
         message + "\"}]}\n";
}

}  // namespace tavrel::svnhelper::testing
