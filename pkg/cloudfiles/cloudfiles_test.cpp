// The state queries against real placeholders of the real tavrel-cloudfs.
#include "pkg/cloudfiles/cloudfiles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::cloudfiles {
namespace {

namespace fs = std::filesystem;
namespace wcf = winlayer::cloudfiles;
using namespace std::chrono_literals;

// The marker built from its text, not copied from the code under test.
std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

class CloudFilesQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wcf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    root_ = (dir_ / "root").string();
    socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
    StartService();
    wcf::HRESULT hr = platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"});
    if (hr == wcf::HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_EQ(hr, wcf::kS_OK);
  }

  void StartService() {
    ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_), tavrel::testing::IsOk());
    platform_ = std::make_unique<wcf::Platform>(socket_);
  }

  void StopService() {
    platform_.reset();
    service_.Stop();
  }

  // Waits (bounded) until the restarted service serves the root again.
  void WaitServed() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    wcf::SyncRootInfo info;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform_->GetSyncRootInfoByPath(root_, &info) == wcf::kS_OK) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the service did not come back";
  }

  void TearDown() override {
    StopService();
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }

  // A local file turned into a placeholder with identity (all its bytes on disk).
  void Converted(const std::string& name, const std::string& identity, bool in_sync) {
    tavrel::testing::WriteFile(root_ + "/" + name, "local bytes");
    ASSERT_EQ(platform_->ConvertToPlaceholder(root_ + "/" + name, identity,
                                              in_sync ? wcf::kCfConvertFlagMarkInSync : wcf::kCfConvertFlagNone),
              wcf::kS_OK);
  }

  void Remote(const std::string& name, const std::string& identity, int64_t size, bool directory = false) {
    std::vector<wcf::PlaceholderCreateInfo> items(1);
    items[0].relative_name = name;
    items[0].identity = identity;
    items[0].size = size;
    items[0].directory = directory;
    items[0].mode = directory ? 0755 : 0644;
    items[0].mark_in_sync = true;
    ASSERT_EQ(platform_->CreatePlaceholders(root_, items), wcf::kS_OK);
  }

  tavrel::testing::TempDir dir_;
  std::string root_;
  fs::path socket_;
  wcf::testing::ServiceProcess service_;
  std::unique_ptr<wcf::Platform> platform_;
};

const std::string kMarker = Utf16("tavrel.local/v1") + std::string(2, '\0');

TEST_F(CloudFilesQueriesTest, AnswersForRealPlaceholders) {
  ASSERT_EQ(kMarker.size(), 32u);
  ASSERT_EQ(kLocalIdentity, kMarker);
  Converted("local-in-sync.txt", kMarker, true);
  Converted("local-changed.txt", kMarker, false);
  Converted("unterminated.txt", Utf16("tavrel.local/v1"), true);  // 30 bytes
  Converted("longer.txt", kMarker + std::string(2, '\0'), true);
  Converted("hydrated.txt", "tavrel.remote/v1:3:11:hydrated.txt", true);
  Remote("remote.bin", "tavrel.remote/v1:3:10:remote.bin", 10);
  Remote("remote-marker.bin", kMarker, 10);  // not on disk: never local
  Remote("folder", "tavrel.remote/v1:3:0:folder", 0, true);
  Remote("partial.bin", "tavrel.remote/v1:3:10:partial.bin", 10);
  Remote("partial-marker.bin", kMarker, 10);
  tavrel::testing::WriteFile(root_ + "/plain.txt", "plain");
  tavrel::testing::WriteFile(dir_ / "outside" / "out.txt", "out");
  // Two placeholders with their first four bytes local, as a fetch of
  // that range leaves them, recorded while the filter is away.
  StopService();
  for (const char* name : {"/partial.bin", "/partial-marker.bin"}) {
    ASSERT_EQ(setxattr((root_ + name).c_str(), "user.tavrel.ranges", "0-4", 3, 0), 0);
    ASSERT_EQ(setxattr((root_ + name).c_str(), "user.tavrel.placeholder", "partial", 7, 0), 0);
  }
  StartService();
  WaitServed();
  wcf::PlaceholderInfo partial;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/partial.bin", &partial), wcf::kS_OK);
  ASSERT_EQ(partial.state, "partial");
  ASSERT_EQ(partial.on_disk_data_size, 4);

  struct Case {
    std::string path;
    bool placeholder, sync_root, not_on_disk;
    LocalFileState local;
  } cases[] = {
      {root_, false, true, false, {}},
      {root_ + "/local-in-sync.txt", true, false, false, {true, true}},
      {root_ + "/local-changed.txt", true, false, false, {true, false}},
      {root_ + "/unterminated.txt", true, false, false, {}},
      {root_ + "/longer.txt", true, false, false, {}},
      {root_ + "/hydrated.txt", true, false, false, {}},
      {root_ + "/remote.bin", true, false, true, {}},
      {root_ + "/remote-marker.bin", true, false, true, {}},
      {root_ + "/partial.bin", true, false, true, {}},
      {root_ + "/partial-marker.bin", true, false, true, {}},
      {root_ + "/folder", true, false, false, {}},
      {root_ + "/plain.txt", false, false, false, {}},
      {root_ + "/missing", false, false, false, {}},
      {(dir_ / "outside" / "out.txt").string(), false, false, false, {}},
      {"relative/path", false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsPlaceholder(*platform_, c.path), c.placeholder);
    EXPECT_EQ(IsSyncRoot(*platform_, c.path), c.sync_root);
    EXPECT_EQ(NotOnDisk(*platform_, c.path), c.not_on_disk);
    EXPECT_EQ(LocalState(*platform_, c.path), c.local);
  }
  // Nothing was fetched to answer: the remote placeholder is still empty.
  wcf::PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/remote.bin", &info), wcf::kS_OK);
  EXPECT_EQ(info.on_disk_data_size, 0);

  // A service that does not answer makes every answer false.
  wcf::Platform gone(dir_ / "run" / "nothing.sock");
  for (const auto& c : cases) {
    EXPECT_FALSE(IsPlaceholder(gone, c.path));
    EXPECT_FALSE(IsSyncRoot(gone, c.path));
    EXPECT_FALSE(NotOnDisk(gone, c.path));
    EXPECT_EQ(LocalState(gone, c.path), LocalFileState{});
  }
}

TEST_F(CloudFilesQueriesTest, TheProcessBindingIsTheServiceOfTheSessionAndStaysBound) {
  // The first query binds the socket of the runtime folder; it is the only
  // test of this program that uses the process's binding.
  const char* old = getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  Converted("local.txt", kMarker, true);
  EXPECT_TRUE(IsSyncRoot(root_));
  EXPECT_TRUE(IsPlaceholder(root_ + "/local.txt"));
  EXPECT_FALSE(NotOnDisk(root_ + "/local.txt"));
  EXPECT_EQ(LocalState(root_ + "/local.txt"), (LocalFileState{true, true}));
  // Bound once: a later change of the session's folder does not move it.
  setenv("XDG_RUNTIME_DIR", (dir_ / "outside").c_str(), 1);
  EXPECT_TRUE(IsSyncRoot(root_));
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// The metadata folder of a virtual folder is hidden by the filter's
// attribute word inside the root; outside one, and where no cloud-files
// layer runs, its dot is all there is and nothing fails.
TEST_F(CloudFilesQueriesTest, AFolderInsideARootIsHiddenKeepingItsOtherAttributes) {
  const std::string meta = root_ + "/.tavrel";
  fs::create_directories(meta);
  wcf::FileBasicInfo before;
  ASSERT_EQ(platform_->GetFileBasicInfo(meta, &before), wcf::kS_OK);
  ASSERT_EQ(before.file_attributes & wcf::kFileAttributeHidden, 0u);
  wcf::FileBasicInfo system;
  system.file_attributes = wcf::kFileAttributeSystem;
  ASSERT_EQ(platform_->SetFileBasicInfo(meta, system), wcf::kS_OK);

  ASSERT_THAT(HideFolder(*platform_, meta), tavrel::testing::IsOk());
  wcf::FileBasicInfo after;
  ASSERT_EQ(platform_->GetFileBasicInfo(meta, &after), wcf::kS_OK);
  EXPECT_NE(after.file_attributes & wcf::kFileAttributeHidden, 0u);
  EXPECT_NE(after.file_attributes & wcf::kFileAttributeSystem, 0u);
  EXPECT_EQ(after.creation_time, before.creation_time);

  // Hidden already: nothing is written (a write would take a new change time).
  ASSERT_THAT(HideFolder(*platform_, meta), tavrel::testing::IsOk());
  wcf::FileBasicInfo again;
  ASSERT_EQ(platform_->GetFileBasicInfo(meta, &again), wcf::kS_OK);
  EXPECT_EQ(again.file_attributes, after.file_attributes);
  EXPECT_EQ(again.change_time, after.change_time);

  EXPECT_THAT(HideFolder(*platform_, (dir_ / "outside").string()), tavrel::testing::IsOk());
  EXPECT_FALSE(HideFolder(*platform_, root_ + "/missing"));
  wcf::Platform absent(dir_ / "run" / "none.sock");
  EXPECT_THAT(HideFolder(absent, (dir_ / "outside").string()), tavrel::testing::IsOk());
}

TEST(CloudFilesRecallsOnRead, OnlyCloudInformationWithARecallAttribute) {
  struct Case {
    std::optional<uint32_t> attributes;
    bool recalls;
  } cases[] = {
      {std::nullopt, false}, {0x20, false},           {0x1000, true},
      {0x40000, true},       {0x400000 | 0x20, true}, {0x400 | 0x10, false},
  };
  for (const auto& c : cases) {
    EntryInformation info{"name", c.attributes};
    EXPECT_EQ(RecallsOnRead(&info), c.recalls) << (c.attributes ? *c.attributes : 0);
  }
  EXPECT_FALSE(RecallsOnRead(nullptr));
}

}  // namespace
}  // namespace tavrel::cloudfiles
