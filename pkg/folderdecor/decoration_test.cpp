/*
 * These tests run MarkManagedFolder and UnmarkManagedFolder on real folders and compare the
 * resulting bytes, attributes and logged notifications with values written out by hand. One
 * fixture works in a plain temporary folder, where just the file and the log can be observed. The
 * other builds on it, starts the cloud-files service and registers a sync root, so that attribute
 * words and placeholders can be checked as well. Environment variables point the socket, the
 * notification log and the helper's data into the temporary directory, and they have to be in
 * place before any decoration call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::folderdecor::detail {
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::ScopedEnv;
using tavrel::testing::WriteFile;
namespace fs = std::filesystem;
namespace cf = winlayer::cloudfiles;

// ASCII text as UTF-16 little-endian code units, written out by hand.
std::string Wide(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Builds the expected file without encodeUTF16LE or kInfoTipLine, so a mistake in either cannot
// cancel itself out. The bytes 05 01 are "ą", U+0105, which Wide cannot produce since it only adds
// a zero byte to each character.
std::string ExpectedIni(std::string_view icon) {
  return "\xFF\xFE" + Wide("[.ShellClassInfo]\r\nIconResource=") + Wide(icon) +
         Wide(",0\r\nInfoTip=Folder pod kuratel") + std::string("\x05\x01", 2) + Wide(" Tavrel\r\n");
}

TEST(FolderDecorationText, UTF16LittleEndianWithByteOrderMark) {
  // Expected values that contain a zero byte are given an explicit length, because a plain literal
  // would end there. "A" is 41 00 after the mark, four bytes in all.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "\xFF\xFE"},
      {"A", std::string("\xFF\xFE"
                        "A\0",
                        4)},
      {"ą", "\xFF\xFE\x05\x01"},
      {"€", "\xFF\xFE\xAC\x20"},
      {"\xF0\x9F\x98\x80", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)},  // beyond the basic plane: a surrogate pair
  };
  for (const Case& c : cases) EXPECT_EQ(encodeUTF16LE(c.text), c.want) << c.text;
  // Ties the production text to the helper that the tests below compare with.
  EXPECT_EQ(DesktopIniContent("/opt/icons/tavrel-folder.ico"), ExpectedIni("/opt/icons/tavrel-folder.ico"));
  EXPECT_TRUE(isVolumeRoot("/"));
  EXPECT_TRUE(isVolumeRoot("//."));
  EXPECT_FALSE(isVolumeRoot("/home"));
}

// Every decoration outside a served root: no attribute word exists there,
// so only the bytes of desktop.ini and the notifications can be checked.
class FolderDecoration : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  // Reads the whole log on each call, so the counts add up over a test and are not reset between
  // steps. A failed read is recorded as a test failure and returns an empty list.
  std::vector<winlayer::ShellNotification> Notifications() {
    auto got = winlayer::ReadShellNotifications(dir_ / "notify.log");
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::vector<winlayer::ShellNotification>{};
  }
  winlayer::ShellNotification Refresh() const {
    return {winlayer::kShcneUpdateDir, winlayer::kShcnfPathW, folder_.string()};
  }
  std::string Ini() const { return (folder_ / "desktop.ini").string(); }

  // Declared first because the members below build their paths from it, and members are
  // initialised in order of declaration.
  tavrel::testing::TempDir dir_;
  fs::path folder_ = dir_ / "work copy";
  ScopedEnv log_{"TAVREL_SHELL_NOTIFY_LOG", (dir_ / "notify.log").string()};
  // The socket path is derived from this variable. This fixture never creates the directory, so no
  // service answers there and the attribute steps succeed without doing anything.
  ScopedEnv run_{"XDG_RUNTIME_DIR", (dir_ / "run").string()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(FolderDecoration, WritesDesktopIniOnceAndAgainForAnotherIcon) {
  ASSERT_THAT(MarkManagedFolder(folder_.string(), "/opt/icons/tavrel-folder.ico"), IsOk());
  EXPECT_EQ(ReadFile(Ini()), ExpectedIni("/opt/icons/tavrel-folder.ico"));
  struct stat st {};
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Notifications(), std::vector{Refresh()});

  // The bytes already match, so the write is skipped and with it the announcement.
  ASSERT_THAT(MarkManagedFolder(folder_.string(), "/opt/icons/tavrel-folder.ico"), IsOk());
  EXPECT_EQ(Notifications().size(), 1u) << "an unchanged decoration is not announced";

  // Another icon changes the content. The file in place carries the mark, so it may be replaced,
  // and the second refresh follows.
  ASSERT_THAT(MarkManagedFolder(folder_.string(), "/opt/icons/tavrel-anchor.ico"), IsOk());
  EXPECT_EQ(ReadFile(Ini()), ExpectedIni("/opt/icons/tavrel-anchor.ico"));
  EXPECT_EQ(Notifications(), (std::vector{Refresh(), Refresh()}));

  ASSERT_THAT(UnmarkManagedFolder(folder_.string()), IsOk());
  EXPECT_FALSE(fs::exists(Ini()));
  EXPECT_TRUE(fs::is_directory(folder_));
  // The removal is announced too: two changes and one removal make three.
  EXPECT_EQ(Notifications().size(), 3u);
}

TEST_F(FolderDecoration, AForeignDesktopIniIsNeitherReplacedNorRemoved) {
  // Each entry comes close to a file of ours but lacks the exact UTF-16 mark, line end included.
  const std::string foreign[] = {
      "[.ShellClassInfo]\r\nIconResource=C:\\mine.ico,0\r\n",
      // The ownership text in UTF-8 is not the mark.
      "[.ShellClassInfo]\r\nInfoTip=Folder pod kuratelą Tavrel\r\n",
      // Nor is the mark without its line end.
      "\xFF\xFE" + Wide("InfoTip=Folder pod kuratel") + std::string("\x05\x01", 2) + Wide(" Tavrel"),
  };
  for (const std::string& bytes : foreign) {
    WriteFile(Ini(), bytes);
    EXPECT_THAT(MarkManagedFolder(folder_.string(), "/opt/icons/tavrel-folder.ico"),
                FailsWith(std::string(kForeignDecoration)));
    EXPECT_EQ(ReadFile(Ini()), bytes);
    // Removal reports success here although it leaves the file, whereas marking fails. A caller
    // cannot conclude from success that desktop.ini is gone.
    ASSERT_THAT(UnmarkManagedFolder(folder_.string()), IsOk());
    EXPECT_EQ(ReadFile(Ini()), bytes);
  }
  // Neither the refused marking nor the skipped removal may announce anything, over all three
  // files.
  EXPECT_TRUE(Notifications().empty());
  // A file of ours with more in it is still ours.
  WriteFile(Ini(), ExpectedIni("/old/icon.ico") + Wide("Extra=1\r\n"));
  // Replacing writes the content anew, so the extra line is lost.
  ASSERT_THAT(MarkManagedFolder(folder_.string(), "/new/icon.ico"), IsOk());
  EXPECT_EQ(ReadFile(Ini()), ExpectedIni("/new/icon.ico"));
}

TEST_F(FolderDecoration, RefusalsTouchNothing) {
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string want;
  };
  const std::string abs = folder_.string();
  // The machine running the test may have such a file already, so the check below compares with
  // this state instead of expecting none.
  const bool root_ini = fs::exists("/desktop.ini");
  const Case cases[] = {
      {"relative folder", [] { return MarkManagedFolder("work", "/i.ico"); },
       "managed folder icon needs absolute paths"},
      {"relative icon", [&] { return MarkManagedFolder(abs, "i.ico"); }, "managed folder icon needs absolute paths"},
      {"volume root", [] { return MarkManagedFolder("/", "/i.ico"); }, "refusing to customise a volume root"},
      {"unmark relative", [] { return UnmarkManagedFolder("work"); }, "managed folder icon needs an absolute path"},
      {"unmark volume root", [] { return UnmarkManagedFolder("/"); }, "refusing to modify a volume root"},
  };
  // The messages differ between marking and unmarking, so each row also shows which check refused
  // the call.
  for (const Case& c : cases) EXPECT_THAT(c.call(), FailsWith(c.want)) << c.name;
  EXPECT_FALSE(fs::exists(Ini()));
  EXPECT_EQ(fs::exists("/desktop.ini"), root_ini);
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(FolderDecoration, RemovalWithoutDesktopIniAndOfWhatIsNoFile) {
  ASSERT_THAT(UnmarkManagedFolder(folder_.string()), IsOk());
  // With no desktop.ini to delete, the rest of the removal still runs and refreshes the view.
  EXPECT_EQ(Notifications(), std::vector{Refresh()});
  // A folder that is gone counts as already undecorated.
  EXPECT_THAT(UnmarkManagedFolder((dir_ / "gone").string()), IsOk());

  // A directory under the name desktop.ini must stop both calls before anything is unlinked or
  // written.
  fs::create_directory(Ini());
  EXPECT_THAT(UnmarkManagedFolder(folder_.string()), FailsWith("folder decoration is not a regular file"));
  EXPECT_THAT(MarkManagedFolder(folder_.string(), "/i.ico"), FailsWith("folder decoration is not a regular file"));
  fs::remove(Ini());
  WriteFile(dir_ / "elsewhere.ini", ExpectedIni("/i.ico"));
  // The link's target has the content of a file of ours, so following it would pass the ownership
  // check. The refusal therefore has to come from looking at the link itself.
  fs::create_symlink(dir_ / "elsewhere.ini", Ini());
  EXPECT_THAT(UnmarkManagedFolder(folder_.string()), FailsWith("folder decoration is not a regular file"));
  EXPECT_THAT(MarkManagedFolder(folder_.string(), "/i.ico"), FailsWith("folder decoration is not a regular file"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere.ini"));
}

// Inside a sync root served by the real tavrel-cloudfs: the attributes are
// the filter's attribute word, never the mode bits.
class ServedFolderDecoration : public FolderDecoration {
 protected:
  void SetUp() override {
    FolderDecoration::SetUp();
    // A skip returns from SetUp before root_ is set, which tells TearDown that there is no mount
    // to clear.
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "run");
    // The runtime directory is open to its owner alone, as XDG_RUNTIME_DIR is meant to be.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    root_ = (dir_ / "root").string();
    const fs::path socket = dir_ / "run" / "tavrel" / "cloudfs.sock";
    // The code under test finds the service through DefaultSocketPath, so starting it at another
    // path would make the attribute steps silently do nothing.
    ASSERT_EQ(cf::DefaultSocketPath(), socket);
    ASSERT_THAT(service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket, {"--fetch-timeout-ms", "20000"}), IsOk());
    platform_ = std::make_unique<cf::Platform>(socket);
    // The root is made by the helper program, as the daemon makes one.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    const base::RunResult reg =
        base::Run(ctx, base::ProcessSpec{.program = TAVREL_CFAPI_BIN,
                                         .args = {"register", "--root", root_, "--identity", "srv\x1frepo"}});
    cancel();
    char eperm[16];
    std::snprintf(eperm, sizeof eperm, "0x%08lx", static_cast<unsigned long>(cf::HresultFromErrno(EPERM)));
    // Only a refusal with EPERM, recognised by its code in the helper's output, skips the test;
    // any other failed registration fails it below.
    if (!reg.exit.Success() && reg.stdout_data.find(eperm) != std::string::npos) {
      GTEST_SKIP() << "mounting is refused (EPERM)";
    }
    ASSERT_TRUE(reg.exit.Success()) << reg.stdout_data << reg.stderr_data;
    ASSERT_TRUE(cf::testing::MountedAt(root_));
  }
  // Runs after a skipped or failed SetUp as well, so each step has to cope with members that were
  // never set up. The client goes before the service, and mounts are cleared once the service has
  // stopped.
  void TearDown() override {
    platform_.reset();
    service_.Stop();
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }
  // Masking with kFileAttributesKept leaves other reported bits out of the comparisons, so the
  // tests can expect exact words, 0 included.
  uint32_t Word(const std::string& path) {
    cf::FileBasicInfo info;
    EXPECT_EQ(platform_->GetFileBasicInfo(path, &info), cf::kS_OK) << path;
    return info.file_attributes & cf::kFileAttributesKept;
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
  // The helper's registry and shell files are the test's own.
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  ScopedEnv machine_{"TAVREL_REGISTRY_MACHINE", (dir_ / "HKLM.json").string()};
  cf::testing::ServiceProcess service_;
  std::unique_ptr<cf::Platform> platform_;
};

TEST_F(ServedFolderDecoration, TheRootAndItsFoldersGetTheAttributeWord) {
  constexpr uint32_t kRO = cf::kFileAttributeReadonly;
  constexpr uint32_t kHS = cf::kFileAttributeHidden | cf::kFileAttributeSystem;
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  // The sync root itself is covered as well as a folder inside it.
  for (const std::string& folder : {root_, root_ + "/sub"}) {
    SCOPED_TRACE(folder);
    const std::string ini = folder + "/desktop.ini";
    // Taken before marking, to show that the read-only attribute never reaches the permission
    // bits.
    const mode_t folder_mode = Mode(folder);
    ASSERT_THAT(MarkManagedFolder(folder, "/opt/icons/tavrel-anchor.ico"), IsOk());
    EXPECT_EQ(ReadFile(ini), ExpectedIni("/opt/icons/tavrel-anchor.ico"));
    EXPECT_EQ(Word(folder), kRO);
    EXPECT_EQ(Word(ini), kHS);
    EXPECT_EQ(Mode(folder), folder_mode);
    EXPECT_EQ(Mode(ini), 0644u);

    // A decoration that lost its attributes gets them back, unannounced.
    const size_t announced = Notifications().size();
    // Writing just the archive bit drops hidden and system, as if the decoration had lost them.
    ASSERT_EQ(platform_->SetFileBasicInfo(ini, {.file_attributes = cf::kFileAttributeArchive}), cf::kS_OK);
    ASSERT_EQ(platform_->SetFileBasicInfo(folder, {.file_attributes = cf::kFileAttributeNormal}), cf::kS_OK);
    ASSERT_THAT(MarkManagedFolder(folder, "/opt/icons/tavrel-anchor.ico"), IsOk());
    // The archive bit survives because the missing bits are added to the word instead of replacing
    // it.
    EXPECT_EQ(Word(ini), kHS | cf::kFileAttributeArchive);
    EXPECT_EQ(Word(folder), kRO);
    EXPECT_EQ(Notifications().size(), announced);

    ASSERT_THAT(UnmarkManagedFolder(folder), IsOk());
    EXPECT_FALSE(fs::exists(ini));
    // Clearing the only bit left gives a word of 0, which setFileAttributes has to write as
    // "normal" to take effect.
    EXPECT_EQ(Word(folder), 0u);
    EXPECT_EQ(Mode(folder), folder_mode);
  }
}

TEST_F(ServedFolderDecoration, OutsideEveryRootThereIsNoWordToSet) {
  ASSERT_THAT(MarkManagedFolder(folder_.string(), "/opt/icons/tavrel-folder.ico"), IsOk());
  EXPECT_EQ(ReadFile(Ini()), ExpectedIni("/opt/icons/tavrel-folder.ico"));
  cf::FileBasicInfo info;
  // The service is running here, unlike in the plain fixture, so both calls must accept its answer
  // for a path outside the root.
  EXPECT_NE(platform_->GetFileBasicInfo(folder_.string(), &info), cf::kS_OK);
  ASSERT_THAT(UnmarkManagedFolder(folder_.string()), IsOk());
  EXPECT_FALSE(fs::exists(Ini()));
}

TEST_F(ServedFolderDecoration, APlaceholderDesktopIniIsNeverRead) {
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  std::vector<cf::PlaceholderCreateInfo> items(1);
  items[0].relative_name = "desktop.ini";
  items[0].identity = "remote desktop.ini";
  items[0].size = 64;
  items[0].mark_in_sync = true;
  ASSERT_EQ(platform_->CreatePlaceholders(root_ + "/sub", items), cf::kS_OK);
  // No provider is connected: a read would wait for one instead of answering.
  EXPECT_THAT(MarkManagedFolder(root_ + "/sub", "/opt/icons/tavrel-folder.ico"),
              FailsWith(std::string(kForeignDecoration)));
  // The placeholder has no bytes to show a mark, so it counts as foreign and removal leaves it
  // alone.
  ASSERT_THAT(UnmarkManagedFolder(root_ + "/sub"), IsOk());
  cf::PlaceholderInfo info;
  ASSERT_EQ(platform_->GetPlaceholderInfo(root_ + "/sub/desktop.ini", &info), cf::kS_OK);
  // Still "empty": neither call made the filter fetch the content.
  EXPECT_EQ(info.state, "empty");
  // Marking failed before the folder's read-only bit was set.
  EXPECT_EQ(Word(root_ + "/sub"), 0u);
  EXPECT_TRUE(Notifications().empty());
}

}  // namespace
}  // namespace tavrel::folderdecor::detail
