// Preparation with the real built tavrel-cfapi on a root served by the real
// tavrel-cloudfs, seeded from a real repository listed by the real
// tavrel-svn (skipped where mounting is refused).
#include <atomic>
#include <gtest/gtest.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/scoped_env.hpp"
#include "pkg/anchorguard/testing/mounted_anchor.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchorseed/testing/helper_home.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchorseed {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

class SeedingInRootTest : public anchorguard::testing::MountedAnchorTest {
 protected:
  void SetUp() override {
    MountedAnchorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<testing::HelperHome>(dir());
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    client::Options o;
    o.NativeSVNPath = TAVREL_SVN_PATH;
    svn_ = std::make_shared<client::ExecClient>(std::move(o), &cache_, &budget_);
    record_.OperationID = "op-1";
    record_.ServerID = "srv";
    record_.RepoID = "repo";
    record_.RepoURL = repo_->url();
    record_.LocalPath = root();
    record_.Anchor = true;
    fs::create_directories(fs::path(root()) / ".tavrel");
  }

  Dependencies Deps() { return home_->Deps(TAVREL_CFAPI_BIN, svn_, &platform()); }

  std::unique_ptr<testing::HelperHome> home_;
  std::unique_ptr<svntest::Repo> repo_;
  client::FeatureCache cache_;
  client::ProcessBudget budget_;
  std::shared_ptr<client::ExecClient> svn_;
  localrepo::Record record_;
};

TEST_F(SeedingInRootTest, SeededFilesArePlaceholdersOfTheirSizesWithNoLocalBytes) {
  ASSERT_TRUE(repo_->Commit({{"top.txt", "hello"}, {"docs/a.md", "0123456789"}, {"docs/deep/b.bin", ""}}).has_value());
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);
  EXPECT_EQ(tavrel::testing::ReadFile(anchorSeedPath(root())),
            R"({"schema":"tavrel.anchor-seed/v1","revision":1,"dirs":2,"files":3})");

  const std::pair<const char*, int64_t> files[] = {{"top.txt", 5}, {"docs/a.md", 10}, {"docs/deep/b.bin", 0}};
  for (const auto& [rel, size] : files) {
    auto state = Deps().call(base::Context::Background(), "", {"file-state", "--root", root(), "--rel", rel});
    ASSERT_THAT(state, IsOk()) << rel;
    EXPECT_TRUE(state->ok) << rel << " " << state->error;
    EXPECT_TRUE(state->placeholder) << rel;
    EXPECT_EQ(state->identity, rel);  // the seed form: its plain path
    EXPECT_EQ(state->size, size) << rel;
    EXPECT_EQ(state->on_disk, 0) << rel;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(fs::path(root()) / rel)), size) << rel;
  }
  EXPECT_TRUE(fs::is_directory(fs::path(root()) / "docs" / "deep"));

  // Seeded once: a later attempt with more in the repository creates nothing.
  ASSERT_TRUE(repo_->Commit({{"later.txt", "x"}}).has_value());
  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_FALSE(fs::exists(fs::path(root()) / "later.txt"));
}

// The real helper killed inside a batch of every folder it is given: the
// seed fails with no record, and the next attempt makes the rest, every
// placeholder once, whole, with no local bytes.
TEST_F(SeedingInRootTest, AHelperKilledInsideABatchLeavesASeedTheNextAttemptCompletes) {
  std::map<std::string, std::string> files = {{"top.txt", "hello"}};
  for (int d = 0; d < 3; d++) {
    for (int f = 0; f < 5; f++)
      files[base::Sprintf("d%d/sub/f%d.txt", d, f)] = std::string(static_cast<size_t>(f), 'x');
    files[base::Sprintf("d%d/g.txt", d)] = "gg";
  }
  ASSERT_TRUE(repo_->Commit(files).has_value());
  {
    tavrel::testing::ScopedEnv kill(runtime::kKillPointEnv, std::string(runtime::kKillPlaceholdersBatchMade));
    EXPECT_FALSE(prepare(Deps(), base::Context::Background(), record_).has_value());
  }
  EXPECT_FALSE(fs::exists(anchorSeedPath(root())));
  // The top level's entries were made before the kill; nothing below them.
  EXPECT_TRUE(fs::exists(fs::path(root()) / "top.txt"));
  EXPECT_TRUE(fs::is_empty(fs::path(root()) / "d0"));

  ASSERT_THAT(prepare(Deps(), base::Context::Background(), record_), IsOk());
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);
  size_t items = 0;
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    const std::string rel = fs::relative(e.path(), root()).string();
    if (!rel.starts_with(".tavrel") && rel != "desktop.ini") items++;
  }
  EXPECT_EQ(items, files.size() + 6);  // the files, d0..d2 and their sub folders
  for (const auto& [rel, bytes] : files) {
    auto state = Deps().call(base::Context::Background(), "", {"file-state", "--root", root(), "--rel", rel});
    ASSERT_THAT(state, IsOk()) << rel;
    EXPECT_TRUE(state->placeholder) << rel;
    EXPECT_EQ(state->size, static_cast<int64_t>(bytes.size())) << rel;
    EXPECT_EQ(state->on_disk, 0) << rel;
  }
}

// The filter killed between two commands of a seed and started again: the
// entries made before it stay whole, and the seed goes on to the end.
TEST_F(SeedingInRootTest, AFilterKilledBetweenCommandsKeepsWhatWasMadeAndTheSeedGoesOn) {
  std::map<std::string, std::string> files = {{"top.txt", "hello"}, {"second.bin", "22"}};
  for (int d = 0; d < 3; d++) files[base::Sprintf("d%d/f.txt", d)] = std::string(static_cast<size_t>(d), 'x');
  ASSERT_TRUE(repo_->Commit(files).has_value());
  Dependencies deps = Deps();
  // The folders of one depth are seeded side by side, on threads of their own.
  std::atomic<int> commands{0};
  deps.call = [&, call = deps.call](const base::Context& ctx, const std::string& input,
                                    const std::vector<std::string>& args) {
    auto answer = call(ctx, input, args);
    if (args.at(0) == "placeholders" && ++commands == 1) KillAndStartServiceAgain();
    return answer;
  };
  ASSERT_THAT(prepare(deps, base::Context::Background(), record_), IsOk());
  EXPECT_EQ(commands.load(), 4);  // the top level and the three folders
  EXPECT_EQ(*readAnchorSeedRevision(root()), 1);
  for (const auto& [rel, bytes] : files) {
    auto state = Deps().call(base::Context::Background(), "", {"file-state", "--root", root(), "--rel", rel});
    ASSERT_THAT(state, IsOk()) << rel;
    EXPECT_TRUE(state->ok && state->placeholder) << rel << " " << state->error;
    EXPECT_EQ(state->size, static_cast<int64_t>(bytes.size())) << rel;
    EXPECT_EQ(state->on_disk, 0) << rel;
  }
}

TEST_F(SeedingInRootTest, ASyncRootOfAnotherProviderIsLeftAlone) {
  ASSERT_TRUE(repo_->Commit({{"top.txt", "hello"}}).has_value());
  const std::string other = (dir() / "outside" / "other").string();
  fs::create_directories(other);
  ASSERT_EQ(platform().RegisterSyncRoot(other, {"x", "OtherSync", "1"}), winlayer::cloudfiles::kS_OK);
  localrepo::Record there = record_;
  there.LocalPath = other;
  EXPECT_THAT(prepare(Deps(), base::Context::Background(), there), FailsWith(other + " is registered by OtherSync"));
  EXPECT_FALSE(fs::exists(fs::path(other) / "top.txt"));
  EXPECT_FALSE(fs::exists(fs::path(other) / "desktop.ini"));
  base::IgnoreError(cloudfs::ClearStaleMounts(other), "the folder goes with the test");
}

}  // namespace
}  // namespace tavrel::anchorseed
