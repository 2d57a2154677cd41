/*
 * Exercises folder listing, copying a file by URL, depth changes, adoption and unscheduling,
 * through the command line client and through the helper client. The repository tests commit a
 * known tree first, so that names, sizes and revisions can be compared exactly. Refusals are
 * compared by their full message, which pins which check answers first as well as its wording.
 */
#include "pkg/client/remote_listing.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

using testing::OpsTest;
class RemoteListingTest : public OpsTest {};

TEST_F(RemoteListingTest, ListAndCatThroughBothRoads) {
  TAVREL_NEW_REPO(repo);
  // The length is given because a string built from the bare literal would stop at the leading NUL
  // and be empty. The NUL, CR LF and non-UTF-8 bytes would expose any text conversion on the way.
  const std::string binary("\x00\xff\r\n\x80z", 6);
  ASSERT_TRUE(repo.Commit({{"bin.dat", binary}, {"d/x.txt", "x"}}).has_value());
  auto cli = Cli();
  // The listing must succeed despite the blanks around the URL.
  auto listed = cli->ListImmediate(ctx_, "  " + repo.url() + " ");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (RemoteEntry{"bin.dat", "file", 6, 1}));
  // The folder counts as changed in revision 1 because that commit added d/x.txt beneath it.
  EXPECT_EQ((*listed)[1], (RemoteEntry{"d", "dir", 0, 1}));
  const std::string out = (dir_.path() / "cli.dat").string();
  ASSERT_TRUE(cli->CatURL(ctx_, repo.UrlOf("bin.dat"), out));
  EXPECT_EQ(tavrel::testing::ReadFile(out), binary);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first copy left a file at this path, so repeating the call must fail.
  EXPECT_EQ(cli->CatURL(ctx_, repo.UrlOf("bin.dat"), out).error().Message(), "svn cat refuses to overwrite " + out);

  ASSERT_TRUE(testing::RealHelperHasFeature("history_raw_file_v1"))
      << "tavrel-svn of this build lacks history_raw_file_v1";
  auto real = Real();
  auto helper_listed = real->ListImmediate(ctx_, repo.url());
  ASSERT_TRUE(helper_listed) << helper_listed.error().Message();
  ASSERT_EQ(helper_listed->size(), 2u);
  EXPECT_EQ((*helper_listed)[1], (RemoteEntry{"d", "dir", -1, 1}));
  // A fresh name is needed, since cli.dat already exists.
  const std::string out2 = (dir_.path() / "helper.dat").string();
  ASSERT_TRUE(real->CatURL(ctx_, repo.UrlOf("bin.dat"), out2));
  EXPECT_EQ(tavrel::testing::ReadFile(out2), binary);
}

TEST_F(RemoteListingTest, EmptyURLAndRelativeDestinationRefused) {
  auto c = Cli();
  // Blanks alone count as no URL.
  EXPECT_EQ(c->ListImmediate(ctx_, "   ").error().Message(), "svn list requires a repository URL");
  EXPECT_EQ(c->CatURL(ctx_, "file:///r/a", "rel").error().Message(),
            "svn cat requires a repository URL and an absolute destination");
}

TEST_F(RemoteListingTest, RealHelperSetDepthAndAdopt) {
  TAVREL_NEED_HELPER_FEATURE("sparse_adopt_v1");
  TAVREL_NEW_REPO(repo);
  ASSERT_TRUE(repo.Commit({{"d/a.txt", "a"}, {"e/b.txt", "b"}}).has_value());
  const auto wc = repo.dir() / "wc";
  // Depth empty leaves d out of the working copy, so d/a.txt can arrive only through the depth
  // change below.
  ASSERT_TRUE(repo.SvnOk({"checkout", "--depth", "empty", repo.url(), wc.string()}).has_value());
  std::filesystem::create_directory(wc / ".tavrel");
  auto c = Real();
  auto set = c->UpdateSetDepth(ctx_, wc.string(), "d", "infinity");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(std::filesystem::exists(wc / "d" / "a.txt"));
  EXPECT_THAT(*set, ::testing::HasSubstr(R"("revision":1)"));
  EXPECT_EQ(c->UpdateSetDepth(ctx_, wc.string(), "d", "exclude").error().Message(), "unsupported depth \"exclude\"");
}

TEST_F(RemoteListingTest, AdoptionAndUnscheduleRefusals) {
  const std::string wc = dir_.path().string();
  // The script would fail if it were run; the zero run count further down shows that these
  // refusals come earlier.
  auto c = Script("exit 1", R"("sparse_adopt_batch_v1")");
  EXPECT_EQ(c->UpdateAdoptPathDepth(ctx_, wc, "a", 1, "files").error().Message(), "invalid adoption depth");
  EXPECT_EQ(c->UpdateAdoptPathDepth(ctx_, wc, "/", 1, "empty").error().Message(),
            "adopting needs one path and a revision");
  std::vector<std::string> seventeen(17, "a");
  EXPECT_EQ(c->UpdateAdoptPathsDepth(ctx_, wc, seventeen, 1, "empty").error().Message(), "invalid batch adoption");
  EXPECT_EQ(c->UpdateAdoptPathsDepth(ctx_, wc, {"a"}, 0, "empty").error().Message(), "invalid batch adoption");
  // One unacceptable entry, here the absolute working copy path, refuses the whole batch.
  EXPECT_EQ(c->UpdateAdoptPathsDepth(ctx_, wc, {"a", wc}, 1, "empty").error().Message(),
            "invalid batch adoption paths");
  // The feature comes first, even before invalid paths.
  EXPECT_EQ(c->UnschedulePlainAdds(ctx_, wc, {"/elsewhere"}).error().Message(),
            "native SVN helper lacks unschedule_plain_add_v1; upgrade helper before mutation");
  EXPECT_EQ(Runs(), 0);
  auto cli = Cli();
  EXPECT_EQ(cli->UpdateAdoptPathsDepth(ctx_, wc, {"a"}, 1, "empty").error().Message(),
            "batch adoption requires native SVN");
  EXPECT_EQ(cli->CheckAdoptBatch(ctx_).error().Message(), "batch adoption requires native SVN");
  EXPECT_EQ(cli->UnschedulePlainAdds(ctx_, wc, {"a"}).error().Message(),
            "plain-add metadata repair requires native SVN");
}

}  // namespace
}  // namespace tavrel::client
