// "tavrel anchor-repair" as a process against the real tavrel-cloudfs with
// a mounted root whose placeholders were damaged while the service was away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::anchorrepair {
namespace {

namespace fs = std::filesystem;
namespace wcf = winlayer::cloudfiles;
using namespace std::chrono_literals;
using wcf::testing::MountedAt;

struct CommandRun {
  base::ExitStatus exit;
  std::string out, err;
};

class AnchorRepairE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wcf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "state");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    root_ = (dir_ / "root").string();
    // The command finds the service where the user's session keeps it.
    socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
    StartService();
    platform_ = std::make_unique<wcf::Platform>(socket_);
    wcf::HRESULT hr = platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"});
    if (hr == wcf::HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_EQ(hr, wcf::kS_OK);
    ASSERT_TRUE(MountedAt(root_));
  }

  void TearDown() override {
    platform_.reset();
    StopService();
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }

  void StartService() {
    ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_), tavrel::testing::IsOk());
  }

  void StopService() { service_.Stop(); }

  void MakePlaceholder(const std::string& parent, const std::string& name, int64_t size, bool directory = false) {
    std::vector<wcf::PlaceholderCreateInfo> items(1);
    items[0].relative_name = name;
    items[0].identity = "tavrel.remote/v1:1:" + std::to_string(size) + ":" + name;
    items[0].size = size;
    items[0].mode = directory ? 0755 : 0644;
    items[0].directory = directory;
    ASSERT_EQ(platform_->CreatePlaceholders(parent, items), wcf::kS_OK);
  }

  static void Damage(const std::string& backing) {
    ASSERT_EQ(setxattr(backing.c_str(), "user.tavrel.ranges", "9-1", 3, 0), 0) << backing;
    ASSERT_EQ(setxattr(backing.c_str(), "user.tavrel.placeholder", "partial", 7, 0), 0) << backing;
  }

  // Two damaged placeholders (one in a placeholder folder), a healthy file,
  // and a link to a folder outside that holds a damaged-looking file; the
  // attributes are changed while the service is stopped, with admin_uids
  // as given in the service's settings.
  void PrepareDamage(bool admin) {
    MakePlaceholder(root_, "bad.bin", 5);
    MakePlaceholder(root_, "dir", 0, true);
    MakePlaceholder(root_ + "/dir", "worse.bin", 7);
    tavrel::testing::WriteFile(root_ + "/good.txt", "fine");
    platform_.reset();
    StopService();
    ASSERT_FALSE(MountedAt(root_));
    Damage(root_ + "/bad.bin");
    Damage(root_ + "/dir/worse.bin");
    tavrel::testing::WriteFile(dir_ / "outside" / "trap.bin", "trap");
    Damage((dir_ / "outside" / "trap.bin").string());
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), (root_ + "/escape").c_str()), 0);
    std::string uids = admin ? std::to_string(geteuid()) : std::to_string(geteuid() + 4242);
    tavrel::testing::WriteFile(dir_ / "state" / "settings.json",
                               R"({"schema":"tavrel.cloudfs-settings/v1","admin_uids":[)" + uids + "]}\n");
    StartService();
    platform_ = std::make_unique<wcf::Platform>(socket_);
    ASSERT_TRUE(MountedAt(root_));
    wcf::PlaceholderInfo info;
    ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/bad.bin", &info),
              wcf::HresultFromWin32(wcf::kErrorCloudFileMetadataCorrupt));
  }

  CommandRun Tavrel(const std::vector<std::string>& args) {
    CommandRun r;
    base::ProcessSpec spec;
    spec.program = TAVREL_BIN;
    spec.args = args;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    spec.env = env;
    auto out_path = dir_ / "cmd.out", err_path = dir_ / "cmd.err";
    base::UniqueFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child =
        base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(out.get()), base::Stdio::Fd(err.get())});
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return r;
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    auto st = child->Wait(ctx);
    cancel();
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      return r;
    }
    r.exit = *st;
    r.out = tavrel::testing::ReadFile(out_path);
    r.err = tavrel::testing::ReadFile(err_path);
    return r;
  }

  base::json::Value Json(const std::string& out) {
    EXPECT_TRUE(out.ends_with("\n")) << out;
    auto v = base::json::Decode(out);
    EXPECT_TRUE(v.has_value()) << out;
    return v ? *v : base::json::Value();
  }

  tavrel::testing::TempDir dir_;
  std::string root_;
  fs::path socket_;
  wcf::testing::ServiceProcess service_;
  std::unique_ptr<wcf::Platform> platform_;
};

TEST_F(AnchorRepairE2eTest, AnAdminRemovesBothDamagedEntriesAndTheFilterComesBack) {
  PrepareDamage(true);
  CommandRun r = Tavrel({"anchor-repair", "--root", root_});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  auto v = Json(r.out);
  EXPECT_EQ(v["found"], 2);
  EXPECT_EQ(v["removed"], base::json::Value::array({"bad.bin", "dir/worse.bin"}));
  EXPECT_FALSE(v.contains("remaining"));
  EXPECT_EQ(v["detached"], true);
  EXPECT_EQ(v["reattached"], true);
  EXPECT_EQ(v["volume"], root_);
  EXPECT_FALSE(v.contains("error")) << r.out;

  ASSERT_TRUE(MountedAt(root_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/bad.bin")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/dir/worse.bin")));
  EXPECT_TRUE(fs::is_directory(root_ + "/dir"));
  // The link was not entered: what it points at stays.
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "trap.bin"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/escape"));
  // Opens through the mount work again, through the filter.
  std::unique_ptr<wcf::ProtectedHandle> held;
  ASSERT_EQ(platform_->OpenFileWithOplock(root_ + "/good.txt", wcf::kCfOpenFileFlagNone, &held), wcf::kS_OK);
  char buf[8] = {};
  EXPECT_EQ(read(held->fd(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "fine");
  held.reset();
  EXPECT_EQ(tavrel::testing::ReadFile(root_ + "/good.txt"), "fine");
  wcf::SyncRootInfo info;
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), wcf::kS_OK);
  EXPECT_EQ(info.provider_name, "Tavrel");

  // Healthy now: nothing found, the filter untouched.
  CommandRun again = Tavrel({"anchor-repair", "--root=" + root_});
  EXPECT_EQ(again.exit.code, 0) << again.out;
  EXPECT_EQ(again.out, R"({"schema":"tavrel.anchor-repair/v1","root":")" + root_ + R"(","volume":")" + root_ +
                           R"(","found":0,"detached":false,"reattached":false})" + "\n");
}

TEST_F(AnchorRepairE2eTest, WithoutAdminRightsNothingIsRemovedAndTheFilterStays) {
  PrepareDamage(false);
  CommandRun r = Tavrel({"anchor-repair", "--root", root_});
  EXPECT_EQ(r.exit.code, 3) << r.out << r.err;
  auto v = Json(r.out);
  EXPECT_EQ(v["error"], "elevation_required");
  EXPECT_EQ(v["detail"], "administrator rights are required (0x80070005)");
  EXPECT_EQ(v["found"], 2);
  EXPECT_EQ(v["detached"], false);
  EXPECT_TRUE(MountedAt(root_));
  // Still there, still damaged.
  wcf::PlaceholderInfo info;
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/bad.bin", &info),
            wcf::HresultFromWin32(wcf::kErrorCloudFileMetadataCorrupt));
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/dir/worse.bin", &info),
            wcf::HresultFromWin32(wcf::kErrorCloudFileMetadataCorrupt));
  // Nor may such a user put the filter back.
  CommandRun re = Tavrel({"anchor-repair", "--root", root_, "--reattach"});
  EXPECT_EQ(re.exit.code, 3) << re.out;
}

TEST_F(AnchorRepairE2eTest, DetachShowsTheBackingFolderUntilAttachAndTheCommandReattaches) {
  PrepareDamage(true);
  EXPECT_EQ(platform_->FilterDetach(root_), wcf::kS_OK);
  EXPECT_FALSE(MountedAt(root_));
  EXPECT_EQ(platform_->FilterDetach(root_), wcf::kS_OK);
  // The backing file shows its own attributes at the root's path now.
  char state[16] = {};
  EXPECT_EQ(getxattr((root_ + "/bad.bin").c_str(), "user.tavrel.placeholder", state, sizeof state), 7);
  // With the filter away the service serves nothing of the root.
  wcf::PlaceholderInfo info;
  EXPECT_NE(platform_->GetPlaceholderInfo(root_ + "/good.txt", &info), wcf::kS_OK);
  EXPECT_EQ(platform_->FilterDetach(root_ + "/dir"), wcf::HresultFromWin32(wcf::kErrorNotACloudSyncRoot));

  CommandRun r = Tavrel({"anchor-repair", "--reattach", "--root", root_});
  EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, R"({"schema":"tavrel.anchor-repair/v1","root":")" + root_ + R"(","volume":")" + root_ +
                       R"(","found":0,"detached":false,"reattached":true})" + "\n");
  EXPECT_TRUE(MountedAt(root_));
  EXPECT_EQ(platform_->FilterAttach(root_), wcf::kS_OK);
  EXPECT_EQ(platform_->GetPlaceholderInfo(root_ + "/bad.bin", &info),
            wcf::HresultFromWin32(wcf::kErrorCloudFileMetadataCorrupt));

  // A detached root is mounted again when the service starts again.
  EXPECT_EQ(platform_->FilterDetach(root_), wcf::kS_OK);
  platform_.reset();
  StopService();
  StartService();
  platform_ = std::make_unique<wcf::Platform>(socket_);
  EXPECT_TRUE(MountedAt(root_));
}

TEST_F(AnchorRepairE2eTest, RefusedAndForeignFoldersAndABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;  // empty: usage, nothing on standard output
  } cases[] = {
      {{"anchor-repair", "--root", root_ + "/"}, 4, "refused_path"},
      {{"anchor-repair", "--root", "relative"}, 4, "refused_path"},
      {{"anchor-repair", "--root", (dir_ / "outside").string()}, 4, "not_anchor"},
      {{"anchor-repair", "--root"}, 2, ""},
      {{"anchor-repair", "--root", root_, "more"}, 2, ""},
  };
  for (const auto& c : cases) {
    CommandRun r = Tavrel(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.args.back() << r.out << r.err;
    if (c.error.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.ends_with("usage: tavrel anchor-repair --root <virtual folder> [--reattach]\n")) << r.err;
      continue;
    }
    EXPECT_EQ(Json(r.out)["error"], c.error) << r.out;
  }
  EXPECT_TRUE(MountedAt(root_));
}

}  // namespace
}  // namespace tavrel::anchorrepair
