// The head service over real repositories (file:// URLs) with the real
// helper and with the svn command line, client profiles in a temporary
// root, and the preview folders with their pruning on real folders,
// planted links included.
#include "pkg/reads/head_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::reads {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Checks HeadJoin, ProfileSVN, HeadService, PrunePreviews and HeadPreviewRoot by their results on
// disk and in returned values. HeadServiceRoad builds a repository, a stored profile and a service
// afresh for each test, so listing and preview calls run the whole path from server id to file.
// Prune needs no repository: it makes preview folders of a chosen age and hands the same instant
// to PrunePreviews. The helpers below read modes and contents and set folder times for both. Some
// checks need root, as only root can give a folder to another user.
constexpr char kServer[] = "srv-1";

std::string RealHelper() {
#ifdef TAVREL_SVN_PATH
  // The macro is fixed at build time, but the helper may not have been built, so the path is
  // checked at run time. An empty result makes SetUp skip the helper's run.
  if (fs::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type bits: a regular file's 0100444 becomes 0444. With lstat above, a link
  // reports its own mode, not its target's.
  return st.st_mode & 07777;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a
  // mismatch with the expected text.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the modification time of p itself (a link is not followed).
void Age(const fs::path& p, base::WallTime now, base::Duration age) {
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
  // The nanosecond count is split into seconds and remainder: 1500000000 becomes {1, 500000000}.
  // Access and modification time get the same value, though PrunePreviews reads only the latter.
  const timespec times[2] = {{at / 1000000000, at % 1000000000}, {at / 1000000000, at % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

clientprofile::Profile ProfileFor(const fs::path& home, const std::string& server_id) {
  return clientprofile::Profile{.Schema = std::string(clientprofile::kSchema),
                                .ServerID = server_id,
                                .DisplayName = server_id,
                                .Address = "127.0.0.1",
                                .ClientID = "0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f",
                                .IdentityFile = (home / "id_ed25519").string(),
                                .KnownHosts = (home / "known_hosts").string(),
                                .SSHPort = 2222,
                                .ServiceURL = "svn+ssh://127.0.0.1/service",
                                .ServiceWC = (home / "service").string(),
                                .RelativeViewPath = "view.json",
                                .CachePath = (home / "cache").string(),
                                .PollInterval = std::chrono::seconds(30)};
}

TEST(HeadJoin, EscapesEachSegmentAndDropsOneTrailingSlash) {
  struct Case {
    std::string url, rel, want;
  };
  const Case cases[] = {
      {"svn://h/r/", "a b/c#d", "svn://h/r/a%20b/c%23d"},
      {"svn://h/r/", "", "svn://h/r"},
      {"svn://h/r//", "", "svn://h/r/"},
      {"svn://h/r", "x", "svn://h/r/x"},
      {"svn://h/r", "keep-_.~$&+:=@/AZaz09", "svn://h/r/keep-_.~$&+:=@/AZaz09"},
      {"svn://h/r", "semi;comma,ask?pct%", "svn://h/r/semi%3Bcomma%2Cask%3Fpct%25"},
      {"svn://h/r", "zażółć", "svn://h/r/za%C5%BC%C3%B3%C5%82%C4%87"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadJoin(c.url, c.rel), c.want) << c.url << " + " << c.rel;
}

TEST(ProfileSVN, RefusesUnsafeServerIdsBeforeReadingAnyFile) {
  tavrel::testing::TempDir tmp;
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "../x"}) {
    // The exact message shows that the id check refused the id. An error from looking up the
    // missing root would read differently.
    EXPECT_THAT(ProfileSVN(tmp / "nowhere", "", id, "svn:head:"), FailsWith("head: invalid server id")) << id;
  }
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  // "other" passes the id check, so the failure comes from a later step. Its not-exist kind must
  // survive being passed up through ProfileSVN.
  auto missing = ProfileSVN(tmp.path(), "", "other", "svn:head:");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

// A repository with a few files, a server's profile in a root, and a
// service over them; param true runs the real helper, false svn.
class HeadServiceRoad : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. Only the helper's run is skipped; the
    // svn run goes on.
    if (GetParam() && RealHelper().empty()) GTEST_SKIP() << "tavrel-svn of this tree not built";
    ::setenv("LC_ALL", "C.UTF-8", 1);
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    // Two commits give the entries different last-changed revisions: docs and readme.txt keep 1,
    // while "a b" and "empty" get 2. The listing test relies on this and on the lengths of the
    // contents.
    ASSERT_THAT(repo_->Commit({{"docs/report.pdf", "%PDF-1.4 report"}, {"readme.txt", "hello"}}, "first"), IsOk());
    ASSERT_THAT(repo_->Commit({{"a b/c#d.txt", "odd name"}, {"empty/.keep", ""}}, "second"), IsOk());
    // ProfileSVN finds the folder through the same ServerDir call, so the profile must be stored
    // under exactly this root and id.
    auto dir = clientprofile::ServerDir(tmp_.path() / "servers", kServer);
    ASSERT_TRUE(dir) << dir.error().Message();
    ASSERT_THAT(clientprofile::Store(*dir / clientprofile::kProfileFileName, ProfileFor(tmp_.path(), kServer)), IsOk());
    svc_.root = tmp_.path() / "servers";
    const std::string helper = GetParam() ? RealHelper() : "";
    // Captured by value, because the service calls this after SetUp has returned and its local
    // string is gone.
    svc_.helper = [helper] { return helper; };
    // None of these three folders exists yet, so the first HeadCat also tests their creation by
    // OpenPreviewRoot.
    svc_.previews = tmp_.path() / "run" / "tavrel" / "head-previews";
  }

  // The repository's URL as the server's projection gives it.
  std::string URL() const { return repo_->url() + "/"; }

  // Declared first and so destroyed last, after the repository and the service that use paths
  // under it.
  tavrel::testing::TempDir tmp_;
  std::unique_ptr<svntest::Repo> repo_;
  HeadService svc_;
  base::Context ctx_ = base::Context::Background();
};

TEST_P(HeadServiceRoad, ListsAFolderOfTheCurrentTree) {
  auto root = svc_.HeadList(ctx_, kServer, URL(), "");
  ASSERT_TRUE(root) << root.error().Message();
  // Keyed by name because HeadList keeps the server's order, which this test does not fix.
  std::map<std::string, cv1::RepoHeadEntry> by_name;
  for (const auto& e : *root) by_name[e.Name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  // Size is left at its default here, as HeadList reports 0 for whatever is not a file.
  EXPECT_EQ(by_name["docs"], (cv1::RepoHeadEntry{.Name = "docs", .Kind = "dir", .Revision = 1}));
  EXPECT_EQ(by_name["readme.txt"],
            (cv1::RepoHeadEntry{.Name = "readme.txt", .Kind = "file", .Size = 5, .Revision = 1}));
  EXPECT_EQ(by_name["a b"].Kind, "dir");
  EXPECT_EQ(by_name["a b"].Revision, 2);
  EXPECT_EQ(by_name["a b"].Size, 0);

  // A path that needs escaping in the URL.
  auto odd = svc_.HeadList(ctx_, kServer, URL(), "a b");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_THAT(*odd,
              ::testing::ElementsAre(cv1::RepoHeadEntry{.Name = "c#d.txt", .Kind = "file", .Size = 8, .Revision = 2}));

  EXPECT_FALSE(svc_.HeadList(ctx_, kServer, URL(), "no/such/folder").has_value());
  EXPECT_THAT(svc_.HeadList(ctx_, "..", URL(), ""), FailsWith("head: invalid server id"));
  EXPECT_FALSE(svc_.HeadList(ctx_, "unknown-server", URL(), "").has_value());
}

TEST_P(HeadServiceRoad, PreviewIsAReadOnlyFileAloneInAPrivateFolder) {
  auto first = svc_.HeadCat(ctx_, kServer, URL(), "docs/report.pdf");
  ASSERT_TRUE(first) << first.error().Message();
  // The same file is asked for again to show that each call makes its own folder and leaves the
  // earlier preview in place.
  auto second = svc_.HeadCat(ctx_, kServer, URL(), "docs/report.pdf");
  ASSERT_TRUE(second) << second.error().Message();

  for (const fs::path& file : {fs::path(*first), fs::path(*second)}) {
    EXPECT_EQ(file.filename(), "report.pdf");
    EXPECT_EQ(file.parent_path().parent_path(), svc_.previews);
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("tavrel-head-")) << file;
    EXPECT_EQ(Read(file), "%PDF-1.4 report");
    EXPECT_EQ(ModeOf(file), 0444);
    EXPECT_EQ(ModeOf(file.parent_path()), 0700);
  }
  EXPECT_NE(fs::path(*first).parent_path(), fs::path(*second).parent_path());
  EXPECT_EQ(ModeOf(svc_.previews), 0700);

  auto odd = svc_.HeadCat(ctx_, kServer, URL(), "a b/c#d.txt");
  ASSERT_TRUE(odd) << odd.error().Message();
  // Only the URL is escaped, to "a%20b/c%23d.txt"; the local file keeps the plain name "c#d.txt".
  EXPECT_EQ(Read(*odd), "odd name");

  // A failed read leaves its folder to a later prune.
  const auto count = [&] { return std::distance(fs::directory_iterator(svc_.previews), fs::directory_iterator()); };
  const auto before = count();
  EXPECT_FALSE(svc_.HeadCat(ctx_, kServer, URL(), "docs/missing.pdf").has_value());
  // HeadCat makes the folder before it calls CatURL, so the failed read adds one. The prune at its
  // start takes none away, as the earlier previews are far younger than 12 hours.
  EXPECT_EQ(count(), before + 1);
}

TEST_P(HeadServiceRoad, APreviewRootThatIsALinkOrAnotherUsersIsRefused) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(svc_.previews.parent_path());
  // Creating the root then fails with EEXIST, which OpenPreviewRoot accepts, so it is the
  // O_NOFOLLOW open that must refuse the link.
  fs::create_directory_symlink(elsewhere, svc_.previews);
  EXPECT_FALSE(svc_.HeadCat(ctx_, kServer, URL(), "readme.txt").has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A root of this user that others can read is made private again.
  fs::remove(svc_.previews);
  fs::create_directory(svc_.previews);
  ::chmod(svc_.previews.c_str(), 0755);
  ASSERT_TRUE(svc_.HeadCat(ctx_, kServer, URL(), "readme.txt").has_value());
  EXPECT_EQ(ModeOf(svc_.previews), 0700);

  if (::geteuid() != 0) return;
  // Root can hand the folder to someone else: it is then neither used nor
  // re-moded.
  ASSERT_EQ(::chown(svc_.previews.c_str(), 65534, 65534), 0);
  ::chmod(svc_.previews.c_str(), 0755);
  // The owner is checked before RestrictToOwner is called, which is why the mode is still 0755
  // afterwards.
  EXPECT_THAT(svc_.HeadCat(ctx_, kServer, URL(), "readme.txt"), FailsContaining("belongs to another user"));
  EXPECT_EQ(ModeOf(svc_.previews), 0755);
}

// The flag becomes a readable ending of the test name, such as
// Roads/HeadServiceRoad.ListsAFolderOfTheCurrentTree/Helper.
INSTANTIATE_TEST_SUITE_P(Roads, HeadServiceRoad, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Helper" : "SvnCommandLine"; });

// The preview root of a prune, with one old preview and its read-only
// file, and what else may lie there.
struct Prune : ::testing::Test {
  tavrel::testing::TempDir tmp;
  fs::path root = tmp / "head-previews";
  fs::path outside = tmp / "outside";
  // Taken once and used both for ageing and for pruning, so the time a test takes to run cannot
  // shift an age.
  base::WallTime now = base::Clock::Real()->WallNow();

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside / "tavrel-head-target");
    std::ofstream(outside / "keep.txt") << "keep";
    ::chmod((outside / "keep.txt").c_str(), 0444);
  }
  fs::path Preview(const std::string& name, base::Duration age) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    std::ofstream(dir / "file.txt") << "x";
    ::chmod((dir / "file.txt").c_str(), 0444);
    // Ageing comes last because creating file.txt sets the folder's modification time to the
    // present. A test that adds or removes entries later must call Age again.
    Age(dir, now, age);
    return dir;
  }
};

TEST_F(Prune, RemovesPreviewsOfTwelveHoursAndKeepsYoungerOnesAndPlainFiles) {
  const fs::path young = Preview("tavrel-head-young", 11h + 59min);
  const fs::path old = Preview("tavrel-head-old", 12h);
  // A read-only folder inside an old preview goes too.
  fs::create_directories(old / "inner");
  // Written while the folder is still writable. At mode 0500 its owner may not delete from it, so
  // RemovePreviewTree has to raise it to 0700 first.
  std::ofstream(old / "inner" / "f") << "y";
  ::chmod((old / "inner").c_str(), 0500);
  // Adding "inner" made the folder look new; without this the prune would keep it.
  Age(old, now, 13h);
  std::ofstream(root / "tavrel-head-file") << "plain";
  // The prefix and the age both match, so only the test for a real folder spares this file.
  Age(root / "tavrel-head-file", now, 48h);
  // The opposite case: an old folder of this user, spared only because its name lacks the prefix.
  const fs::path other = Preview("other-folder", 48h);

  PrunePreviews(root, kHeadPreviewLifetime, now);
  EXPECT_TRUE(fs::exists(young / "file.txt"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(root / "tavrel-head-file"));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(Prune, FollowsNoLinkAndChangesNoModeThroughOne) {
  // A link planted in the root, named like a preview and old.
  fs::create_directory_symlink(outside / "tavrel-head-target", root / "tavrel-head-link");
  // Ages the link itself, so that its youth is not what saves it.
  Age(root / "tavrel-head-link", now, 48h);
  // Links inside an old preview, to a file and to a folder outside.
  const fs::path old = Preview("tavrel-head-old", 48h);
  fs::create_symlink(outside / "keep.txt", old / "to-file");
  // The prune must unlink this entry rather than descend into it, or keep.txt and the target
  // folder would be lost.
  fs::create_directory_symlink(outside, old / "to-folder");
  Age(old, now, 48h);

  PrunePreviews(root, kHeadPreviewLifetime, now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::is_symlink(root / "tavrel-head-link"));
  EXPECT_TRUE(fs::exists(outside / "tavrel-head-target"));
  EXPECT_EQ(Read(outside / "keep.txt"), "keep");
  EXPECT_EQ(ModeOf(outside / "keep.txt"), 0444);

  // A preview root that is itself a link is not pruned at all.
  const fs::path linked_root = tmp / "linked-root";
  fs::create_directory_symlink(root, linked_root);
  // Old enough to go if pruned through root, so its survival shows that the linked path was
  // refused.
  const fs::path behind = Preview("tavrel-head-behind", 48h);
  PrunePreviews(linked_root, kHeadPreviewLifetime, now);
  EXPECT_TRUE(fs::exists(behind));
}

TEST_F(Prune, LeavesFoldersOfOtherUsersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
  const fs::path foreign = Preview("tavrel-head-foreign", 48h);
  // Changing the owner leaves the modification time alone, so the folder still counts as 48 hours
  // old.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const fs::path mine = Preview("tavrel-head-mine", 48h);
  const fs::path inner = mine / "foreign-inner";
  fs::create_directories(inner);
  std::ofstream(inner / "f") << "z";
  ASSERT_EQ(::chown(inner.c_str(), 65534, 65534), 0);
  Age(mine, now, 48h);

  PrunePreviews(root, kHeadPreviewLifetime, now);
  EXPECT_TRUE(fs::exists(foreign / "file.txt"));
  EXPECT_TRUE(fs::exists(inner / "f"));
  // The walk skips the foreign folder but still deletes the files beside it. The final removal of
  // "mine" then fails because it is not empty, and that failure is ignored.
  EXPECT_FALSE(fs::exists(mine / "file.txt"));
}

TEST(HeadPreviewRoot, UsesTheRuntimeFolderOnlyWhileItIsARealFolderOfThisUser) {
  tavrel::testing::TempDir tmp;
  // Copied into a string because a later setenv may invalidate the pointer from getenv. The
  // optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> saved_runtime =
      std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;
  const std::optional<std::string> saved_cache =
      std::getenv("XDG_CACHE_HOME") ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME")) : std::nullopt;
  fs::create_directories(tmp / "run");
  fs::create_directory_symlink(tmp / "run", tmp / "run-link");
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);

  ::setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  EXPECT_EQ(HeadPreviewRoot(), tmp / "run" / "tavrel" / "head-previews");
  // A link is not a folder to lstat and a missing path fails it; these and the relative path must
  // all fall back to the cache folder, which need not exist yet.
  for (const fs::path& runtime : {tmp / "run-link", tmp / "missing", fs::path("relative/run")}) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(HeadPreviewRoot(), tmp / "cache" / "tavrel" / "head-previews") << runtime;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(HeadPreviewRoot(), tmp / "cache" / "tavrel" / "head-previews");

  // The environment is shared by the whole process, so both variables are put back for later
  // tests. The checks above are EXPECTs, so a failing one does not skip this.
  saved_runtime ? ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  saved_cache ? ::setenv("XDG_CACHE_HOME", saved_cache->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tavrel::reads
