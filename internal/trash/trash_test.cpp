/*
 * Checks the move to the trash against real folders: each fixture test gets a temporary data home,
 * a temporary work folder and a fixed clock, so the info file's text can be compared exactly. The
 * fixture points XDG_DATA_HOME and TZ at its own values while a test runs and puts the old ones
 * back afterwards. A derived fixture adds a folder on a second file system and skips its test when
 * the machine has none to offer.
 */
#include "internal/trash/trash.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::trash {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// XDG_DATA_HOME and TZ point into the test for its length.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may overwrite or free the memory getenv points
    // to.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~ScopedEnv() {
    // An unset variable and an empty one differ: a variable that was set before is written back,
    // otherwise it is removed.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

class TrashTest : public ::testing::Test {
 protected:
  TrashTest()
      : data_env_("XDG_DATA_HOME", (home_.path() / "data").string()),
        // One hour east of UTC, with no zone database needed.
        tz_env_("TZ", "CET-1"),
        clock_(std::make_shared<base::FakeClock>(base::ParseRFC3339("2026-12-14T23:30:05Z").value().time)) {}

  fs::path trash() const { return home_.path() / "data" / "Trash"; }
  Options Opts() const { return {.clock = clock_}; }

  // The order of these members matters: home_ must exist before data_env_ takes its path, and the
  // environment is restored, TZ first, before the folders are removed.
  TempDir home_;
  TempDir work_;
  ScopedEnv data_env_;
  ScopedEnv tz_env_;
  std::shared_ptr<base::FakeClock> clock_;
};

TEST_F(TrashTest, MovesAFolderWithItsInfoIntoTheHomeTrash) {
  const fs::path folder = work_ / "My Docs 100%";
  WriteFile(folder / "a.txt", "alpha");
  WriteFile(folder / "sub" / "b.txt", "beta");

  ASSERT_THAT(Move(folder, Opts()), IsOk());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(ReadFile(trash() / "files" / "My Docs 100%" / "sub" / "b.txt"), "beta");
  // The clock stands at 23:30:05 UTC and TZ is one hour ahead, so the local date rolls over to the
  // 15th at 00:30:05. Blank and percent sign become %20 and %25, while the slashes stay.
  EXPECT_EQ(ReadFile(trash() / "info" / "My Docs 100%.trashinfo"),
            "[Trash Info]\nPath=" + work_.path().string() + "/My%20Docs%20100%25\nDeletionDate=2026-12-15T00:30:05\n");
  for (const fs::path& p : {trash(), trash() / "files", trash() / "info"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((trash() / "info" / "My Docs 100%.trashinfo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TrashTest, NumbersNamesThatAreTaken) {
  // One name taken by an earlier item, the next by an item whose info file
  // is missing, the one after by an info file without its item.
  WriteFile(trash() / "files" / "report.pdf", "old");
  WriteFile(trash() / "info" / "report.pdf.trashinfo", "[Trash Info]\n");
  WriteFile(trash() / "files" / "report.pdf.2", "orphan");
  WriteFile(trash() / "info" / "report.pdf.3.trashinfo", "[Trash Info]\n");
  WriteFile(work_ / "report.pdf", "new");

  // The plain name and .2 are passed over because an item exists there, .3 because creating its
  // info file fails with EEXIST, so the new item lands on .4.
  ASSERT_THAT(Move(work_ / "report.pdf", Opts()), IsOk());
  EXPECT_EQ(ReadFile(trash() / "files" / "report.pdf"), "old");
  EXPECT_EQ(ReadFile(trash() / "files" / "report.pdf.2"), "orphan");
  EXPECT_EQ(ReadFile(trash() / "files" / "report.pdf.4"), "new");
  EXPECT_THAT(ReadFile(trash() / "info" / "report.pdf.4.trashinfo"),
              ::testing::HasSubstr("Path=" + work_.path().string() + "/report.pdf\n"));
}

TEST_F(TrashTest, LongNamesAreShortenedToFitTheInfoFile) {
  // 250 bytes: "é" (two bytes) repeated; the name in the trash must leave
  // room for ".trashinfo" and must not split a character.
  std::string name;
  while (name.size() < 250) name += "\xc3\xa9";
  WriteFile(work_ / name, "long");
  ASSERT_THAT(Move(work_ / name, Opts()), IsOk());
  // The name may take 255 - 10 = 245 bytes beside the ten of .trashinfo. Byte 245 is the second
  // half of a character, so the cut moves back to 244, which is 122 whole characters.
  std::string kept(name.substr(0, 244));
  EXPECT_EQ(ReadFile(trash() / "files" / kept), "long");
  EXPECT_TRUE(fs::exists(trash() / "info" / (kept + ".trashinfo")));
}

TEST_F(TrashTest, MovesALinkItselfAndEncodesEveryOddByte) {
  const std::string odd = "caf\xc3\xa9 #?&\xff";
  WriteFile(work_ / "target", "kept");
  fs::create_symlink(work_ / "target", work_ / odd);
  ASSERT_THAT(Move(work_ / odd, Opts()), IsOk());
  // The link is renamed without being followed: it arrives as a link and its target stays where it
  // was.
  EXPECT_TRUE(fs::is_symlink(trash() / "files" / odd));
  EXPECT_EQ(ReadFile(work_ / "target"), "kept");
  EXPECT_THAT(ReadFile(trash() / "info" / (odd + ".trashinfo")), ::testing::HasSubstr("/caf%C3%A9%20%23%3F%26%FF\n"));
}

TEST_F(TrashTest, RefusesWhatItMustNotMove) {
  EXPECT_THAT(Move("relative/dir"), FailsWith("recycle bin: path must be absolute: \"relative/dir\""));
  EXPECT_THAT(Move("/"), FailsWith("recycle bin: a filesystem root cannot be moved"));
  EXPECT_THAT(Move("//./"), FailsWith("recycle bin: a filesystem root cannot be moved"));
  // The data home holds the trash: moving it would move the trash into itself.
  fs::create_directories(trash());
  EXPECT_THAT(Move(home_.path() / "data", Opts()), FailsContaining("holds the trash folder"));
  EXPECT_THAT(Move(trash(), Opts()), FailsContaining("holds the trash folder"));
  EXPECT_TRUE(fs::exists(trash()));
  // The refusal comes before the files and info folders are made, so a refused move adds nothing
  // to the trash.
  EXPECT_FALSE(fs::exists(trash() / "info"));
}

TEST_F(TrashTest, MissingPathIsNothingToDo) {
  EXPECT_THAT(Move(work_ / "gone", Opts()), IsOk());
  EXPECT_FALSE(fs::exists(trash()));
}

TEST_F(TrashTest, FailedRenameLeavesNoInfoBehind) {
  const fs::path locked = work_ / "locked";
  WriteFile(locked / "f", "x");
  fs::permissions(work_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // A user such as root can write despite the mode, and the rename would then succeed. The
  // permissions go back first so that the folder can be cleaned up.
  if (::access(work_.path().c_str(), W_OK) == 0) {
    fs::permissions(work_.path(), fs::perms::owner_all);
    GTEST_SKIP() << "running with permission overrides";
  }
  EXPECT_THAT(Move(locked, Opts()), FailsContaining("rename"));
  fs::permissions(work_.path(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(locked / "f"));
  // The info file was created before the rename was tried, so an empty folder shows that the
  // failure path removed it again.
  EXPECT_TRUE(fs::is_empty(trash() / "info"));
}

// Another file system: the shared-memory folder, when it is one.
class CrossFileSystemTest : public TrashTest {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
    other_ = std::make_unique<TempDir>("/dev/shm");
    fs::create_directories(trash());
    struct stat a {
    }, b{};
    // Equal device numbers mean that a rename would work directly and the copy path would not be
    // reached.
    if (::stat(other_->path().c_str(), &a) != 0 || ::stat(trash().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      GTEST_SKIP() << "/dev/shm is on the trash's file system";
    }
  }
  std::unique_ptr<TempDir> other_;
};

TEST_F(CrossFileSystemTest, FolderIsRefusedAndFileIsCopied) {
  const fs::path folder = other_->path() / "photos";
  WriteFile(folder / "p.jpg", "jpeg");
  EXPECT_THAT(Move(folder, Opts()), FailsContaining("is on another file system than the trash"));
  EXPECT_EQ(ReadFile(folder / "p.jpg"), "jpeg");
  EXPECT_TRUE(fs::is_empty(trash() / "info"));
  EXPECT_TRUE(fs::is_empty(trash() / "files"));

  const fs::path file = other_->path() / "notes.txt";
  WriteFile(file, "notes");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_THAT(Move(file, Opts()), IsOk());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFile(trash() / "files" / "notes.txt"), "notes");
  // The copy is created with mode 0600 and gets the original's 0640 only after its data is
  // written, so this checks that last step.
  EXPECT_EQ(fs::status(trash() / "files" / "notes.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::exists(trash() / "info" / "notes.txt.trashinfo"));
}

TEST(TrashErrorTest, CancelledIsASentinel) {
  EXPECT_EQ(ErrCancelled().Message(), "moving to the recycle bin was cancelled");
  EXPECT_TRUE(base::Is(ErrCancelled(), ErrCancelled()));
}

}  // namespace
}  // namespace tavrel::trash
