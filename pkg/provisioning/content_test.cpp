/*
 * Exercises the scan, the folder check, the path check and the placeholder check against real
 * files, links, pipes and sockets in a temporary folder. Placeholders are imitated with a user
 * extended attribute set by MarkPlaceholder, and MARK_OR_SKIP turns a file system without such
 * attributes into a skipped test. Some tests run in stages on one tree, moving a mark between
 * them, so the order of their steps matters. ExpectContentFault looks for the fault beneath
 * whatever text was wrapped around it.
 */
#include "pkg/provisioning/content.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::provisioning {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Marks path as a placeholder in the given state; false (with the reason in
// why) when the file system refuses user extended attributes.
bool MarkPlaceholder(const fs::path& path, std::string_view state, std::string* why) {
  // Acts on the path itself, not on a link's target. Flags of 0 create the attribute or replace
  // it, and the value is stored without a terminating null.
  if (::lsetxattr(path.c_str(), "user.tavrel.placeholder", state.data(), state.size(), 0) == 0) return true;
  *why = std::string("user extended attributes unavailable here: ") + std::strerror(errno);
  return false;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on.
#define MARK_OR_SKIP(path, state)                                   \
  do {                                                              \
    std::string why_;                                               \
    if (!MarkPlaceholder(path, state, &why_)) GTEST_SKIP() << why_; \
  } while (0)

// The content-unavailable fault of path, checked in full.
void ExpectContentFault(const base::Error& err, const fs::path& path) {
  const errcat::Fault* fault = errcat::Find(err);
  // A failed ASSERT here leaves this helper, not the calling test, which goes on with the failure
  // recorded.
  ASSERT_NE(fault, nullptr) << err.Message();
  EXPECT_EQ(fault->Spec.Code.str(), "REPO-2022");
  EXPECT_EQ(fault->Spec.Key.str(), "repo.initial_content_unavailable");
  ASSERT_TRUE(fault->Details.has_value());
  EXPECT_EQ(fault->Details->at("detail"), path.native());
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("initial import requires local content at \"" + path.native() +
                                                  "\"; provider bytes unavailable"));
}

// Keeps the snapshot's order, so ElementsAre on the result also checks the sorting.
std::vector<std::string> FilePaths(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.Files) out.push_back(f.Path);
  return out;
}

TEST(ScanInitialSnapshot, CountsFoldersAndFilesLeavingOutMetadataAndIgnoredEntries) {
  TempDir dir;
  const fs::path root = dir / "project";
  // a/y and b/z stay empty and must still be listed as folders.
  for (const char* d : {"b/z", "a/y", "a/x", "a/.svn", "node_modules/pkg", "a/__pycache__"}) {
    fs::create_directories(root / d);
  }
  WriteFile(root / "top.txt", "12345");
  WriteFile(root / "a" / "x" / "deep.bin", "123");
  WriteFile(root / "a" / ".svn" / "kept", "1");  // not at the top: content
  WriteFile(root / "node_modules" / "pkg" / "big", std::string(1000, 'x'));
  WriteFile(root / "a" / "__pycache__" / "m.pyc", "zz");
  WriteFile(root / "a" / "notes.tmp", "zzzz");
  WriteFile(root / ".svn" / "wc.db", "metadata");
  // The top-level exclusion goes by name, so a plain file called .tavrel is left out like a
  // folder.
  WriteFile(root / ".tavrel", "a file named like the metadata folder");
  // Ignored objects are left out before they are looked at, so an ignored
  // link or pipe is no refusal.
  fs::create_symlink("/etc", root / "b" / "link.bak");

  auto snap = ScanInitialSnapshot(root);
  ASSERT_THAT(snap, IsOk());
  EXPECT_THAT(snap->Directories, ElementsAre("a", "b", "a/.svn", "a/x", "a/y", "b/z"));
  EXPECT_THAT(FilePaths(*snap), ElementsAre("a/.svn/kept", "a/x/deep.bin", "top.txt"));
  EXPECT_EQ(snap->Files[1].Size, 3);
  // 5 bytes of top.txt, 3 of deep.bin and 1 of kept; the 1000 bytes under node_modules do not
  // count.
  EXPECT_EQ(snap->TotalBytes, 9);
  EXPECT_THAT(CheckInitialContent(root), IsOk());
}

TEST(ScanInitialSnapshot, EmptyAndMissingRoots) {
  TempDir dir;
  auto empty = ScanInitialSnapshot(dir.path());
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->Directories.empty());
  EXPECT_TRUE(empty->Files.empty());
  EXPECT_EQ(empty->TotalBytes, 0);

  auto missing = ScanInitialSnapshot(dir / "gone");
  ASSERT_FALSE(missing.has_value());
  // The not-exist error must remain recognisable through the added prefix, while
  // CheckInitialContent accepts the same missing folder.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_THAT(missing, FailsContaining("scan initial snapshot: "));
  // The check lets a folder that does not exist yet pass.
  EXPECT_THAT(CheckInitialContent(dir / "gone"), IsOk());
}

TEST(ScanInitialSnapshot, RefusesWhatCannotBeImportedFaithfully) {
  struct Case {
    const char* name;
    // Adds one offending object to a fresh tree that already holds sub/ok.txt. An ASSERT failing
    // inside it ends the lambda, not the test.
    std::function<void(const fs::path& root)> make;
    // Matched as a substring. The first case also spells out the prefix, and CheckInitialContent
    // must give the same text because it passes the scan's error on.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](const fs::path& r) { fs::create_symlink("/etc/hostname", r / "sub" / "l"); },
       R"(scan initial snapshot: initial snapshot contains symbolic link "sub/l")"},
      {"link to a folder", [](const fs::path& r) { fs::create_symlink(r / "sub", r / "lnk"); },
       R"(initial snapshot contains symbolic link "lnk")"},
      {"dangling link", [](const fs::path& r) { fs::create_symlink(r / "nowhere", r / "sub" / "d"); },
       R"(initial snapshot contains symbolic link "sub/d")"},
      {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "sub" / "p").c_str(), 0600), 0); },
       R"(initial snapshot contains unsafe filesystem object "sub/p" (named pipe))"},
      {"socket",
       [](const fs::path& r) {
         const std::string path = (r / "s").native();
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Strictly less, because the copy below includes the terminating null. A temporary folder
         // with a very long path would fail here.
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         // bind creates the socket's entry in the file system, and that entry outlives the close
         // of the descriptor.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       R"(initial snapshot contains unsafe filesystem object "s" (socket))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "sub");
    WriteFile(dir / "sub" / "ok.txt", "x");
    c.make(dir.path());
    EXPECT_THAT(ScanInitialSnapshot(dir.path()), FailsContaining(c.error));
    EXPECT_THAT(CheckInitialContent(dir.path()), FailsContaining(c.error));
  }
}

TEST(ScanInitialSnapshot, AFolderThatCannotBeReadStopsTheScan) {
  // Permission bits do not stop root, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  // lstat on the locked folder still works, since it needs rights on the parent only; the error
  // therefore comes from opendir. EXPECT rather than ASSERT lets the next line restore the
  // permissions even on failure.
  EXPECT_THAT(ScanInitialSnapshot(dir.path()), FailsContaining("scan initial snapshot: open "));
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(RequireInitialContent, OnlyPlaceholdersWithoutLocalBytesAreRefused) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  WriteFile(dir / "full", "x");
  WriteFile(dir / "partial", "x");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "odd", "x");
  // Checked before the first mark, so this part runs even where extended attributes are refused.
  EXPECT_THAT(RequireInitialContent(dir / "plain"), IsOk());
  MARK_OR_SKIP(dir / "full", "full");
  MARK_OR_SKIP(dir / "partial", "partial");
  MARK_OR_SKIP(dir / "empty", "empty");
  // "later" is none of the other states used here; a state that is not recognised must be refused
  // like missing bytes.
  MARK_OR_SKIP(dir / "odd", "later");
  EXPECT_THAT(RequireInitialContent(dir / "full"), IsOk());
  // The file named empty has no bytes at all and is refused all the same: the mark counts, not the
  // size.
  for (const char* name : {"partial", "empty", "odd"}) {
    SCOPED_TRACE(name);
    auto st = RequireInitialContent(dir / name);
    ASSERT_FALSE(st.has_value());
    ExpectContentFault(st.error(), dir / name);
  }
}

TEST(ScanInitialSnapshot, RefusesPlaceholdersAnywhereIncludingTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a" / "b");
  WriteFile(root / "a" / "b" / "f", "x");
  WriteFile(root / "hydrated", "x");
  MARK_OR_SKIP(root / "hydrated", "full");
  // Baseline: a placeholder marked full does not stop the scan, so the refusals below come from
  // the marks added later.
  ASSERT_THAT(ScanInitialSnapshot(root), IsOk());

  MARK_OR_SKIP(root / "a" / "b" / "f", "empty");
  auto deep = ScanInitialSnapshot(root);
  ASSERT_FALSE(deep.has_value());
  ExpectContentFault(deep.error(), root / "a" / "b" / "f");
  EXPECT_THAT(deep, FailsContaining("scan initial snapshot: "));

  // Removes the earlier mark so that the one on a is the only possible cause of the next refusal.
  ASSERT_EQ(::lremovexattr((root / "a" / "b" / "f").c_str(), "user.tavrel.placeholder"), 0);
  MARK_OR_SKIP(root / "a", "partial");
  auto folder = CheckInitialContent(root);
  ASSERT_FALSE(folder.has_value());
  // The fault names the folder, although nothing below it is marked: a folder is tested before it
  // is entered.
  ExpectContentFault(folder.error(), root / "a");

  ASSERT_EQ(::lremovexattr((root / "a").c_str(), "user.tavrel.placeholder"), 0);
  MARK_OR_SKIP(root, "empty");
  auto top = ScanInitialSnapshot(root);
  ASSERT_FALSE(top.has_value());
  // The root is no entry of any listing the walk reads; its own test in Run has to catch this.
  ExpectContentFault(top.error(), root);
  auto check = CheckInitialContent(root);
  ASSERT_FALSE(check.has_value());
  ExpectContentFault(check.error(), root);
}

TEST(CheckInitialPaths, LooksAtEachPathItsParentsAndTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "real");
  WriteFile(root / "a" / "b" / "f", "x");
  WriteFile(root / "real" / "g", "x");
  // The scan would refuse this pipe, but the path check must let it pass.
  ASSERT_EQ(::mkfifo((root / "a" / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "real", root / "viaLink");

  // Unsafe objects are the scan's business, not this check's.
  EXPECT_THAT(CheckInitialPaths(root, {"a/b/f", "a/pipe", "a/b"}), IsOk());
  EXPECT_THAT(CheckInitialPaths(root, {}), IsOk());
  // A link anywhere on the way up is refused by its relative path.
  EXPECT_THAT(CheckInitialPaths(root, {"a/b/f", "viaLink/g"}),
              FailsWith(R"(initial snapshot contains symbolic link "viaLink")"));
  // This error quotes the full path, unlike the link refusal, which quotes the relative one. A
  // listed path that is missing is a failure here.
  EXPECT_THAT(CheckInitialPaths(root, {"a/missing"}),
              FailsContaining("inspect initial path \"" + (root / "a" / "missing").native() + "\": lstat "));
  // Refused by its text, although it would lead back to a folder inside the root.
  EXPECT_THAT(CheckInitialPaths(root, {"../root/a"}), FailsContaining("is outside the imported folder"));
  EXPECT_THAT(CheckInitialPaths(root, {"/etc"}), FailsContaining("is outside the imported folder"));

  // A local file below a placeholder folder whose bytes are elsewhere.
  MARK_OR_SKIP(root / "a", "empty");
  // real/g and its parents pass first. Then f and a/b pass as well, and the climb reaches the
  // marked folder a.
  auto st = CheckInitialPaths(root, {"real/g", "a/b/f"});
  ASSERT_FALSE(st.has_value());
  ExpectContentFault(st.error(), root / "a");

  ASSERT_EQ(::lremovexattr((root / "a").c_str(), "user.tavrel.placeholder"), 0);
  MARK_OR_SKIP(root, "partial");
  // With no paths given, the root is still looked at, and its mark alone causes the refusal.
  auto top = CheckInitialPaths(root, {});
  ASSERT_FALSE(top.has_value());
  ExpectContentFault(top.error(), root);
}

}  // namespace
}  // namespace tavrel::provisioning
