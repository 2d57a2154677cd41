// apply_test.cpp: stored names over a view model's repositories and shares.
#include "internal/gui/reponames/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::reponames {
namespace {

using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

// Checks how OwnName falls back from a blank name, and how ApplyRepoNames lays stored names over a
// copy of a view. The two builders fill just the fields that the code under test reads or writes.
// Each store lives in a temporary directory, and results are compared with the input view both by
// pointer and by field.
app::RepoViewModel repo(std::string server, std::string id, std::string name) {
  app::RepoViewModel r;
  r.ServerID = std::move(server);
  r.ID = std::move(id);
  r.DisplayName = std::move(name);
  return r;
}

app::PublicShareViewModel share(std::string server, std::string repo_id, std::string name) {
  app::PublicShareViewModel s;
  s.ServerID = std::move(server);
  s.RepoID = std::move(repo_id);
  s.RepoDisplayName = std::move(name);
  return s;
}

TEST(RepoNamesApply, OwnNameIsTheFirstNonBlankOfDisplayNameAndId) {
  EXPECT_EQ(OwnName(repo("s", "r1", "Desk")), "Desk");
  // Only the blankness test trims; the name itself comes back with its spaces.
  EXPECT_EQ(OwnName(repo("s", "r1", "  Desk ")), "  Desk ");
  EXPECT_EQ(OwnName(repo("s", "r1", " \t")), "r1");
  EXPECT_EQ(OwnName(repo("s", "r1", "")), "r1");
}

TEST(RepoNamesApply, StoredNamesReplaceDisplayNamesOfRepositoriesAndTheirShares) {
  TempDir tmp;
  Opened opened = Store::Open(tmp / "repo-names.json");
  ASSERT_THAT(opened.store->Set("s1", "r1", "Mine"), IsOk());
  // Matches no repository in the view, so it must have no effect on the result.
  ASSERT_THAT(opened.store->Set("s9", "gone", "Kept for later"), IsOk());
  auto v = std::make_shared<app::ViewModel>();
  // The same repository id on another server is another repository.
  v->Repos = {repo("s1", "r1", "Desk"), repo("s2", "r1", "Desk too"), repo("s1", "r2", "")};
  v->PublicShares = {share("s1", "r1", "Desk"), share("s2", "r1", "Desk too")};
  const app::ViewModelRef view = v;

  const app::ViewModelRef out = ApplyRepoNames(view, opened.store.get());
  // Compares pointers: once a name applies, a new model must come back.
  ASSERT_NE(out, view);
  EXPECT_EQ(out->Repos[0].DisplayName, "Mine");
  EXPECT_EQ(out->Repos[1].DisplayName, "Desk too");
  // No name is stored for r2, so its empty display name stays; falling back to the id is left to
  // OwnName.
  EXPECT_EQ(out->Repos[2].DisplayName, "");
  EXPECT_EQ(out->PublicShares[0].RepoDisplayName, "Mine");
  EXPECT_EQ(out->PublicShares[1].RepoDisplayName, "Desk too");
  // The daemon's view stays as it came.
  EXPECT_EQ(view->Repos[0].DisplayName, "Desk");
  EXPECT_EQ(view->PublicShares[0].RepoDisplayName, "Desk");
}

TEST(RepoNamesApply, WithoutAStoreOrAnApplicableNameTheViewIsUnchanged) {
  TempDir tmp;
  Opened opened = Store::Open(tmp / "repo-names.json");
  // Right server but another repository id, so the lookup for r1 finds nothing.
  ASSERT_THAT(opened.store->Set("s1", "other", "Mine"), IsOk());
  auto v = std::make_shared<app::ViewModel>();
  v->Repos = {repo("s1", "r1", "Desk")};
  const app::ViewModelRef view = v;
  EXPECT_EQ(ApplyRepoNames(view, nullptr), view);
  // Pointer equality shows that no copy was made.
  EXPECT_EQ(ApplyRepoNames(view, opened.store.get()), view);
  EXPECT_EQ(ApplyRepoNames(nullptr, opened.store.get()), nullptr);
}

}  // namespace
}  // namespace tavrel::reponames
