// privatefile_test.cpp: owner-only files and folders on a real file system.
#include "pkg/privatefile/privatefile.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::privatefile {
namespace {

using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// An id no account on a test machine has, so ACL entries show as numbers.
constexpr uid_t kStranger = 54321;

// The mask keeps the set-id and sticky bits along with the permissions, so a set-user-id bit left
// behind by Harden would show up. A failed stat is recorded as a test failure and yields 0 from
// the zeroed struct.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Read from the object instead of the process, because a new file can take its group from the
// folder it is created in.
gid_t GroupOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_gid;
}

// Sets the mode explicitly, since the mode given at creation is narrowed by the umask. A failed
// ASSERT leaves only this helper, not the calling test.
void Chmod(const std::filesystem::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }

// False covers both text that doesn't parse and a file system that refuses the list. The parsed
// list belongs to the caller of acl_from_text and is freed on either outcome of acl_set_file.
bool SetAcl(const std::filesystem::path& p, acl_type_t type, const char* text) {
  acl_t acl = ::acl_from_text(text);
  if (acl == nullptr) return false;
  const bool ok = ::acl_set_file(p.c_str(), type, acl) == 0;
  ::acl_free(acl);
  return ok;
}

std::string Expected(const std::filesystem::path& p, const std::string& who) {
  return "path is not private to the current user: " + p.native() + " grants access to " + who;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  // Whether the temporary file system keeps POSIX ACLs.
  bool AclSupported() {
    auto probe = dir_ / "acl-probe";
    WriteFile(probe, "");
    // The named user matters: a list with only owner, group and other entries is equivalent to
    // plain mode bits and would prove nothing about ACL support. A named entry in turn requires
    // the mask entry m::.
    const bool ok = SetAcl(probe, ACL_TYPE_ACCESS, "u::rw-,g::---,o::---,u:54321:r--,m::r--");
    std::filesystem::remove(probe);
    return ok;
  }
  TempDir dir_;
};

TEST_F(PrivateFileTest, VerifyNamesWhoeverTheModeLetsIn) {
  struct Case {
    mode_t mode;
    std::string who;  // empty: private
  };
  const gid_t gid = GroupOf(dir_.path());
  const std::string g = std::to_string(gid);
  // Any single bit counts as access, so 0610 is reported for its lone execute bit. With 0666 both
  // group and other get in, but only the group is named because it is listed first.
  const std::vector<Case> cases = {
      {0600, ""},
      {0400, ""},
      {0700, ""},
      {0640, "group " + g + " (r--)"},
      {0660, "group " + g + " (rw-)"},
      {0610, "group " + g + " (--x)"},
      {0604, "other (r--)"},
      {0666, "group " + g + " (rw-)"},  // the first party in list order
      {0607, "other (rwx)"},
  };
  for (const Case& c : cases) {
    auto p = dir_ / "f";
    WriteFile(p, "secret");
    Chmod(p, c.mode);
    // The expected texts were built from the folder's group, so they hold only if the file
    // received the same one.
    ASSERT_EQ(GroupOf(p), gid);
    auto st = Verify(p);
    if (c.who.empty()) {
      EXPECT_TRUE(st.has_value()) << std::oct << c.mode << ": " << base::ErrorText(st);
    } else {
      ASSERT_FALSE(st.has_value()) << std::oct << c.mode;
      EXPECT_EQ(st.error().Message(), Expected(p, c.who));
      EXPECT_TRUE(base::Is(st.error(), ErrNotPrivate()));
    }
    // Every case starts from a new file; one left at 0400 could refuse the next write.
    std::filesystem::remove(p);
  }
}

TEST_F(PrivateFileTest, HardenMakesOwnerOnly) {
  struct Case {
    bool folder;
    mode_t before;
    mode_t after;
  };
  // The owner always ends up with read and write, even from 0400 or 0000, and a file keeps its
  // execute bit: 0755 becomes 0700 while 0644 becomes 0600. Set-id bits go, as 04750 and 02775
  // both end as 0700.
  const std::vector<Case> cases = {
      {false, 0644, 0600}, {false, 0666, 0600}, {false, 0755, 0700}, {false, 04750, 0700}, {false, 0400, 0600},
      {false, 0000, 0600}, {true, 0755, 0700},  {true, 02775, 0700}, {true, 0500, 0700},
  };
  for (const Case& c : cases) {
    auto p = dir_ / "obj";
    if (c.folder) {
      std::filesystem::create_directory(p);
    } else {
      WriteFile(p, "x");
    }
    Chmod(p, c.before);
    ASSERT_TRUE(Harden(p).has_value()) << std::oct << c.before;
    EXPECT_EQ(ModeOf(p), c.after) << std::oct << c.before;
    EXPECT_TRUE(Verify(p).has_value()) << std::oct << c.before << ": " << base::ErrorText(Verify(p));
    std::filesystem::remove(p);
  }
}

TEST_F(PrivateFileTest, GroupReadableFileFailsUntilHardened) {
  auto p = dir_ / "id_ed25519";
  WriteFile(p, "key");
  Chmod(p, 0640);
  auto before = Verify(p);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(), Expected(p, "group " + std::to_string(GroupOf(p)) + " (r--)"));
  ASSERT_TRUE(Harden(p).has_value());
  EXPECT_TRUE(Verify(p).has_value()) << base::ErrorText(Verify(p));
  // Hardening changes access only; the content stays as written.
  EXPECT_EQ(tavrel::testing::ReadFile(p), "key");
}

TEST_F(PrivateFileTest, EnsureDirFolderPassesAndPassesItOnToNewFiles) {
  if (!AclSupported()) GTEST_SKIP() << "the temporary file system keeps no POSIX ACLs";
  auto leaf = dir_ / "a" / "b" / "servers";
  ASSERT_TRUE(EnsureDir(leaf).has_value());
  EXPECT_EQ(ModeOf(leaf), 0700);
  EXPECT_EQ(::acl_extended_file((dir_ / "a").c_str()), 0) << "parents are not hardened";
  EXPECT_TRUE(Verify(leaf).has_value()) << base::ErrorText(Verify(leaf));

  // Created the usual way, with the widest mode the caller asks for.
  auto file = leaf / "client-profile.json";
  // In a folder with a default ACL the umask is not applied; the requested mode is cut down by the
  // inherited entries instead. With nothing granted to group and other, 0666 comes out as 0600.
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_TRUE(Verify(file).has_value()) << base::ErrorText(Verify(file));

  auto sub = leaf / "cache";
  // A subfolder inherits the default list as its own, so the protection continues below the first
  // level.
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  EXPECT_EQ(ModeOf(sub), 0700);
  EXPECT_TRUE(Verify(sub).has_value()) << base::ErrorText(Verify(sub));

  // An existing folder is hardened too.
  Chmod(leaf, 0755);
  ASSERT_TRUE(EnsureDir(leaf).has_value());
  EXPECT_EQ(ModeOf(leaf), 0700);
}

TEST_F(PrivateFileTest, EnsureDirStopsAtAFile) {
  // A regular file stands where a parent folder is needed, and the platform's errno must survive
  // the wrapping.
  WriteFile(dir_ / "plain", "");
  auto st = EnsureDir(dir_ / "plain" / "sub");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(base::ErrnoOf(st.error()), ENOTDIR) << st.error().Message();
}

TEST_F(PrivateFileTest, ExtendedEntriesFailUntilHardened) {
  if (!AclSupported()) GTEST_SKIP() << "the temporary file system keeps no POSIX ACLs";
  struct Case {
    bool folder;
    acl_type_t type;
    const char* acl;
    std::string who;
  };
  // The first case gives the file mode 0640, because the group bits show the mask once an extended
  // entry exists, yet the named user is reported, not the group. The folder cases have a private
  // access list and fail on the default list alone.
  const std::vector<Case> cases = {
      {false, ACL_TYPE_ACCESS, "u::rw-,g::---,o::---,u:54321:r--,m::r--", "user:54321"},
      {false, ACL_TYPE_ACCESS, "u::rw-,g::---,o::---,g:54321:rw-,m::rw-", "group:54321"},
      // Denying entries name someone else all the same.
      {false, ACL_TYPE_ACCESS, "u::rw-,g::---,o::---,u:54321:---,m::---", "user:54321"},
      {true, ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---,u:54321:rwx,m::rwx", "default user:54321"},
      {true, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,o::---", "default group (r-x)"},
      {true, ACL_TYPE_DEFAULT, "u::rwx,g::---,o::r--", "default other (r--)"},
  };
  for (const Case& c : cases) {
    auto p = dir_ / "obj";
    if (c.folder) {
      std::filesystem::create_directory(p);
      Chmod(p, 0700);
    } else {
      WriteFile(p, "x");
      Chmod(p, 0600);
    }
    // Must follow Chmod: on an object with extended entries, chmod would rewrite the mask instead
    // of the group entry and alter the list under test.
    ASSERT_TRUE(SetAcl(p, c.type, c.acl)) << c.acl;
    auto st = Verify(p);
    ASSERT_FALSE(st.has_value()) << c.acl;
    EXPECT_EQ(st.error().Message(), Expected(p, c.who));
    EXPECT_TRUE(base::Is(st.error(), ErrNotPrivate()));

    ASSERT_TRUE(Harden(p).has_value()) << c.acl;
    EXPECT_TRUE(Verify(p).has_value()) << c.acl << ": " << base::ErrorText(Verify(p));
    EXPECT_EQ(::acl_extended_file(p.c_str()), c.folder ? 1 : 0) << c.acl;  // a folder keeps its default list
    std::filesystem::remove(p);
  }
}

TEST_F(PrivateFileTest, ForeignOwnerFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  auto p = dir_ / "f";
  WriteFile(p, "x");
  Chmod(p, 0600);
  // A group id of -1 leaves the group unchanged, so the owner is the only difference from a
  // private 0600 file.
  ASSERT_EQ(::chown(p.c_str(), kStranger, static_cast<gid_t>(-1)), 0);
  auto st = Verify(p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), Expected(p, "owner 54321 (rw-)"));
  EXPECT_TRUE(base::Is(st.error(), ErrNotPrivate()));
}

TEST_F(PrivateFileTest, MissingPathIsAPlatformFailure) {
  auto p = dir_ / "missing";
  auto v = Verify(p);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::IsNotExist(v.error())) << v.error().Message();
  // Keeps "could not be read" apart from "someone else has access", so callers can tell a missing
  // file from an exposed one.
  EXPECT_FALSE(base::Is(v.error(), ErrNotPrivate()));
  auto h = Harden(p);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::IsNotExist(h.error())) << h.error().Message();
}

}  // namespace
}  // namespace tavrel::privatefile
