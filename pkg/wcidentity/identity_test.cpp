// identity_test.cpp: the identity file of a working copy and the root guard.
#include "pkg/wcidentity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::wcidentity {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// Runs the identity functions and the root guard against real files in a temporary folder. Each
// fixture test starts from a root without .tavrel, so the first successful Ensure writes the file
// and later calls read it back; other tests plant bytes, folders or links at that path and expect
// a refusal. Error texts are compared literally, so rewording a message in identity.cpp breaks
// these tests. The guard test needs no identity file and uses a folder of its own.
constexpr char kURL[] = "svn+ssh://_tavrel-data@host/repos/docs";

class WorkingCopyIdentityTest : public ::testing::Test {
 protected:
  // Makes the root but no .tavrel, which lets a test tell whether the code under test created it.
  void SetUp() override { fs::create_directories(root_ / ".svn"); }
  // Spelled out again because IdentityFile is private to identity.cpp; a change of location has to
  // be made in both.
  fs::path file() const { return root_ / ".tavrel" / "state" / "working-copy.json"; }
  std::string root() const { return root_.string(); }

  // Must stay above root_, whose initializer calls dir_.path(): members are initialised in the
  // order of their declaration.
  tavrel::testing::TempDir dir_;
  fs::path root_ = dir_.path() / "wc";
  WorkingCopyIdentity want_ = ExpectedWorkingCopyIdentity("srv-1", "repo-7", kURL);
};

TEST_F(WorkingCopyIdentityTest, WrittenOnceByTheFirstEnsure) {
  EXPECT_THAT(ValidateWorkingCopyIdentity(root(), want_), IsOk()) << "a missing file passes";
  ASSERT_THAT(EnsureWorkingCopyIdentity(root(), want_), IsOk());
  const std::string written = ReadFile(file());
  // Pins the exact bytes: two-space indent, a final newline, and the keys in the order in which
  // ToJSON assigns them.
  EXPECT_EQ(written, std::string("{\n  \"schema\": \"tavrel.working-copy/v1\",\n  \"server_id\": \"srv-1\",\n"
                                 "  \"repo_id\": \"repo-7\",\n  \"repo_url\": \"") +
                         kURL + "\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
  // and sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((root_ / ".tavrel" / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Equal bytes would not show a rewrite with the same content; replacing the file through a
  // rename would change its inode number.
  const ino_t ino = st.st_ino;
  ASSERT_THAT(EnsureWorkingCopyIdentity(root(), want_), IsOk());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino) << "a second ensure leaves the file alone";
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(e.path().filename(), "working-copy.json") << "no temporary file is left";
  }
}

TEST_F(WorkingCopyIdentityTest, FileOfAnotherAttachmentOrUnreadable) {
  ASSERT_THAT(EnsureWorkingCopyIdentity(root(), want_), IsOk());
  constexpr char kOther[] = "working-copy identity belongs to another Tavrel attachment";
  // Each record differs from the written one in a single field: a slash after the URL, another
  // server, a capital letter in the repository identifier.
  for (const WorkingCopyIdentity& other : {
           ExpectedWorkingCopyIdentity("srv-1", "repo-7", std::string(kURL) + "/"),
           ExpectedWorkingCopyIdentity("srv-2", "repo-7", kURL),
           ExpectedWorkingCopyIdentity("srv-1", "Repo-7", kURL),
       }) {
    EXPECT_THAT(ValidateWorkingCopyIdentity(root(), other), FailsWith(kOther)) << other.RepoURL;
    EXPECT_THAT(EnsureWorkingCopyIdentity(root(), other), FailsWith(kOther)) << other.RepoURL;
  }

  struct Case {
    const char* bytes;
    const char* error;
  };
  // The line between the two errors: well-formed JSON with a wrong or absent member belongs to
  // another attachment, while a member of the wrong type, broken JSON or a second value after the
  // first is invalid. In the second case the absent schema reads as empty and so does not match.
  for (const Case& c : {
           Case{R"({"schema":"tavrel.working-copy/v2","server_id":"srv-1","repo_id":"repo-7","repo_url":"x"})", kOther},
           Case{R"({"server_id":"srv-1","repo_id":"repo-7"})", kOther},
           Case{R"({"schema":"tavrel.working-copy/v1","server_id":1})", "working-copy identity is invalid"},
           Case{"{not json", "working-copy identity is invalid"},
           Case{"{} {}", "working-copy identity is invalid"},
       }) {
    WriteFile(file(), c.bytes);
    EXPECT_THAT(ValidateWorkingCopyIdentity(root(), want_), FailsWith(c.error)) << c.bytes;
  }
  // Members of later writers are not this reader's business.
  WriteFile(file(), std::string(R"({"schema":"tavrel.working-copy/v1","server_id":"srv-1","repo_id":"repo-7",)") +
                        R"("repo_url":")" + kURL + R"(","note":"x"})");
  EXPECT_THAT(ValidateWorkingCopyIdentity(root(), want_), IsOk());
}

TEST_F(WorkingCopyIdentityTest, PathsThatAreNotPlainAreRefused) {
  const std::string plain = "working-copy identity requires a plain path: ";
  // The identity file is a folder.
  fs::create_directories(file());
  EXPECT_THAT(ValidateWorkingCopyIdentity(root(), want_), FailsWith(plain + file().string()));
  // The folder has to go, or the next steps would meet this refusal again.
  fs::remove(file());
  // The metadata folder is a link.
  fs::remove_all(root_ / ".tavrel");
  // The link's target already has a state folder, so a write through the link would find its place
  // ready.
  fs::create_directories(dir_.path() / "elsewhere" / "state");
  fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / ".tavrel");
  // The file is missing and state is a real folder when reached through the link, so both pass;
  // the climb stops at .tavrel, and the message names that path.
  EXPECT_THAT(EnsureWorkingCopyIdentity(root(), want_), FailsWith(plain + (root_ / ".tavrel").string()));
  // Looks at the link's target: the refusal must come before anything is written there.
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "state" / "working-copy.json"));
  // The root sits below a link.
  fs::create_directory_symlink(root_, dir_.path() / "via");
  EXPECT_THAT(ValidateIdentityPath((dir_.path() / "via").string()),
              FailsContaining(plain + (dir_.path() / "via").string()));
}

TEST_F(WorkingCopyIdentityTest, BlankFieldsAreNotWritten) {
  // One field is blank in each record, once empty and twice whitespace only.
  for (const WorkingCopyIdentity& blank : {
           ExpectedWorkingCopyIdentity("srv-1", "", kURL),
           ExpectedWorkingCopyIdentity(" \t", "repo-7", kURL),
           ExpectedWorkingCopyIdentity("srv-1", "repo-7", "\n"),
       }) {
    EXPECT_THAT(EnsureWorkingCopyIdentity(root(), blank), FailsWith("working-copy identity is incomplete"));
    // Not even the folder may appear; this also leaves the root unbound for the next record.
    EXPECT_FALSE(fs::exists(root_ / ".tavrel"));
  }
}

TEST(WorkingCopyGuard, HoldsTheRootAndNoticesAMove) {
  tavrel::testing::TempDir dir;
  const fs::path root = dir.path() / "wc";
  fs::create_directories(root);
  auto guard = AcquireWorkingCopyGuard(root.string());
  ASSERT_THAT(guard, IsOk());
  EXPECT_TRUE(guard->held());
  EXPECT_THAT(guard->Verify(), IsOk());
  // The folder itself lives on under another name; only the path the guard was taken on no longer
  // leads to it.
  fs::rename(root, dir.path() / "moved");
  EXPECT_THAT(guard->Verify(), FailsWith("held folder " + root.string() + " was moved or replaced"));
  // Closing works even though the root has moved.
  EXPECT_THAT(guard->Close(), IsOk());
  EXPECT_FALSE(guard->held());

  // After the rename nothing exists at the old path, so taking a new guard there fails.
  auto missing = AcquireWorkingCopyGuard(root.string());
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves open the
  // wrapped cause after it.
  EXPECT_EQ(missing.error().Message().rfind("guard working-copy root " + root.string() + ": ", 0), 0u)
      << missing.error().Message();
}

}  // namespace
}  // namespace tavrel::wcidentity
