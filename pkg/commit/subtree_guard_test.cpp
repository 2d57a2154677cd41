// subtree_guard_test.cpp: the subtree status guard over a real helper and checkout.
#include <gtest/gtest.h>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;

// Checks that a service reads the local status of one subtree through the real helper program: it
// commits three files, checks them out, changes a/one.txt and asks for the status of "a". It is
// skipped when the helper's path is not defined at build time.
TEST(SubtreeGuard, ReadsTheSubtreeThroughTheHelper) {
#ifndef TAVREL_SVN_PATH
  GTEST_SKIP() << "tavrel-svn is not built";
#else
  auto repo = svntest::Repo::Create();
  ASSERT_TRUE(repo) << repo.error().Message();
  ASSERT_TRUE(repo->Commit({{"a/one.txt", "1\n"}, {"a/two.txt", "2\n"}, {"b.txt", "b\n"}}));
  const fs::path wc = repo->dir() / "wc";
  ASSERT_TRUE(repo->SvnOk({"checkout", repo->url(), wc.string()}));
  fs::create_directories(wc / ".tavrel" / "state");
  tavrel::testing::WriteFile(wc / "a" / "one.txt", "changed\n");

  client::Options opts;
  opts.NativeSVNPath = TAVREL_SVN_PATH;
  Service svc;
  svc.Cli = client::New(opts);
  svc.BindWorkingCopy("r", wc.string());
  std::vector<svn::StatusEntry> seen;
  auto ctx = base::Context::Background();
  base::Status s = svc.WithLocalSubtreeStatus(ctx, wc.string(), "a", [&](const std::vector<svn::StatusEntry>& e) {
    // The entries arrive by reference, so they are copied for the checks after the call.
    seen = e;
    return base::Ok();
  });
  ASSERT_TRUE(s) << s.error().Message();
  // Starts false, so an empty status list fails the test although the loop then checks nothing.
  bool modified = false;
  for (const auto& e : seen) {
    EXPECT_TRUE(e.Path.starts_with("a")) << e.Path;
    if (e.Path == "a/one.txt") modified = e.Item == "modified";
  }
  EXPECT_TRUE(modified);
#endif
}

}  // namespace
}  // namespace tavrel::commit
