/*
 * Pins the rules of the root checks in two groups. The plain tests need only path text and a
 * temporary folder; the RootChecksMounted ones ask the fixture's platform about real folders and
 * links. Where an answer depends on the machine or the platform, the test accepts either valid
 * result or compares with the platform's own answer.
 */
#include "native/tavrel-cfapi/root_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/digest.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;

TEST(RootChecks, NormalisedForms) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/data/repo", "/data/repo"},
      {"/data/repo/", "/data/repo"},
      {"/data//repo", "/data/repo"},
      {"/data/./repo", "/data/repo"},
      {"/data/x/../repo", "/data/repo"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/Data/Repo", "/Data/Repo"},
  };
  for (const auto& c : cases) {
    std::string got;
    ASSERT_EQ(NormalizeRootPath(c.in, &got), cf::kS_OK) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
  std::string got;
  // The leading slash counts: 1 + 1023 units reach the limit of 1024, while 1 + 1022 stay one
  // below it.
  EXPECT_EQ(NormalizeRootPath("/" + std::string(1023, 'x'), &got), cf::kE_INVALIDARG);
  EXPECT_EQ(NormalizeRootPath("/" + std::string(1022, 'x'), &got), cf::kS_OK);
  ASSERT_EQ(NormalizeRootPath("rel", &got), cf::kS_OK);
  EXPECT_EQ(got, std::filesystem::current_path().string() + "/rel");
}

TEST(RootChecks, SyncRootIdBindsUserAndPath) {
  // The literal identifiers below follow this form, with the user number as the last part.
  EXPECT_EQ(winlayer::UserSid(1000), "S-1-5-21-0-0-0-1000");
  std::string a, b, c, other_user;
  ASSERT_EQ(BuildSyncRootIdFor("S-1-5-21-0-0-0-1000", "/data/Repo/", &a), cf::kS_OK);
  ASSERT_EQ(BuildSyncRootIdFor("S-1-5-21-0-0-0-1000", "/data/Repo", &b), cf::kS_OK);
  ASSERT_EQ(BuildSyncRootIdFor("S-1-5-21-0-0-0-1000", "/data/Repo2", &c), cf::kS_OK);
  ASSERT_EQ(BuildSyncRootIdFor("S-1-5-21-0-0-0-1001", "/data/Repo", &other_user), cf::kS_OK);
  // The expected hash is taken over the path without its trailing slash, although a was built from
  // "/data/Repo/".
  EXPECT_EQ(a, "Tavrel!S-1-5-21-0-0-0-1000!" + base::Sha256Hex("/data/Repo"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, other_user);
  // Folders that differ in case are different roots here.
  std::string lower;
  ASSERT_EQ(BuildSyncRootIdFor("S-1-5-21-0-0-0-1000", "/data/repo", &lower), cf::kS_OK);
  EXPECT_NE(a, lower);
  std::string mine;
  ASSERT_EQ(BuildSyncRootId("/data/Repo", &mine), cf::kS_OK);
  // The short form must differ from BuildSyncRootIdFor only in taking the current user's
  // identifier.
  EXPECT_EQ(mine, "Tavrel!" + winlayer::CurrentUserSid() + "!" + base::Sha256Hex("/data/Repo"));
}

TEST(RootChecks, MissingRootIsProvenOnlyBesideAPresentParent) {
  tavrel::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "parent" / "present");
  const std::string parent = (tmp / "parent").string();
  EXPECT_EQ(ConfirmRootMissing("/"), cf::kE_INVALIDARG);
  EXPECT_EQ(ConfirmRootMissing("relative/x"), cf::kE_INVALIDARG);
  // A trailing slash is refused, not repaired: callers have to normalise first.
  EXPECT_EQ(ConfirmRootMissing(parent + "/x/"), cf::kE_INVALIDARG);
  EXPECT_EQ(ConfirmRootMissing(parent + "/present"), cf::kE_ACCESSDENIED);
  // A parent that is gone proves nothing (an unmounted volume looks so).
  EXPECT_EQ(ConfirmRootMissing(parent + "/gone/repo"), cf::kE_ACCESSDENIED);
  // Memory file systems lose their folders without anyone deleting them.
  if (std::filesystem::exists("/dev/shm")) {
    // The parent exists here, so on a tmpfs mount the refusal comes from the file system's type
    // and not from a missing parent.
    EXPECT_EQ(ConfirmRootMissing("/dev/shm/tavrel-no-such"), cf::kE_ACCESSDENIED);
  }
  // The temporary folder may itself lie on tmpfs: then the answer is a refusal.
  HRESULT hr = ConfirmRootMissing(parent + "/gone");
  EXPECT_TRUE(hr == cf::kS_OK || hr == cf::kE_ACCESSDENIED) << HexResult(hr);
}

class RootChecksMounted : public testing::MountedRootTest {};

TEST_F(RootChecksMounted, OnlyTheRootFolderOfThisProgramsRootPasses) {
  EXPECT_EQ(SyncRootInfoByPath(platform(), root()), cf::kS_OK);
  ASSERT_EQ(mkdir((root() + "/sub").c_str(), 0755), 0);
  // The folder lies in a root with the right provider name, so it is the inode comparison that
  // refuses it.
  EXPECT_EQ(SyncRootInfoByPath(platform(), root() + "/sub"), cf::kE_ACCESSDENIED);
  // A link that leads to the root is the link.
  std::filesystem::create_directory_symlink(root(), dir() / "link");
  // The link lies outside the root, and the exact code may be the platform's own, so the test only
  // demands a failure.
  EXPECT_NE(SyncRootInfoByPath(platform(), (dir() / "link").string()), cf::kS_OK);
  std::filesystem::create_directory_symlink(root(), root() + "/inner-link");
  // Inside the root the platform lookup succeeds, and the link's own inode then differs from the
  // root's.
  EXPECT_EQ(SyncRootInfoByPath(platform(), root() + "/inner-link"), cf::kE_ACCESSDENIED);
  // A folder outside every root: the platform's answer, unchanged.
  cf::SyncRootInfo info;
  // The platform is asked directly first, so the test need not fix which failure code it uses for
  // a folder outside.
  const HRESULT outside = platform().GetSyncRootInfoByPath(dir().string(), &info);
  EXPECT_NE(outside, cf::kS_OK);
  EXPECT_EQ(SyncRootInfoByPath(platform(), dir().string()), outside);
}

TEST_F(RootChecksMounted, AnotherProvidersRootIsRefused) {
  std::filesystem::create_directories(dir() / "other");
  const std::string other = (dir() / "other").string();
  // The folder is a genuine root in every respect but the provider name "Other", so the refusal
  // can only come from the name check.
  ASSERT_EQ(platform().RegisterSyncRoot(other, {"x", "Other", "1"}), cf::kS_OK);
  EXPECT_EQ(SyncRootInfoByPath(platform(), other), cf::kE_ACCESSDENIED);
  // Takes back the registration made above, which the test added beside the fixture's own root.
  EXPECT_EQ(platform().UnregisterSyncRoot(other), cf::kS_OK);
}

}  // namespace
}  // namespace tavrel::cfapi
