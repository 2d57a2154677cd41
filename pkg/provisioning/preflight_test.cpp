/*
 * Drives the check of a prospective local root against real directories, links, pipes, sockets and
 * extended attributes made in a temporary folder. A case compares the returned record as a whole,
 * or matches the refusal text and the catalogue fault, which FaultOf reduces to its code and key.
 * Expected paths are built from the link-resolved temporary folder, because the check answers
 * canonical paths and a folder reached through a link would not compare equal. The closing tests
 * call the helpers in detail directly, with inputs such as bare mode bits.
 */
#include "pkg/provisioning/preflight.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/svntest/xattr_dir.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::provisioning {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// "code key" of the catalogue fault in a failed result, "" when none.
template <class R>
std::string FaultOf(const R& r) {
  // A success and a plain error both come back as the empty text, so a case that expects no fault
  // has to assert IsOk as well, as the mode table below does.
  if (r.has_value()) return "";
  const errcat::Fault* f = errcat::Find(r.error());
  return f == nullptr ? "" : f->Spec.Code.str() + " " + f->Spec.Key.str();
}

// The temporary folder with links resolved, as the canonical form names it.
std::string Real(const TempDir& tmp) { return fs::canonical(tmp.path()).string(); }

// Every bad mode is paired with a relative path, so seeing the mode refusal proves that the mode
// is judged before the path. The match is exact: a capital letter or a trailing blank is enough to
// be refused.
TEST(PreflightLocalPath, RefusesUnknownModesAndRelativePathsFirst) {
  TempDir tmp;
  for (const char* mode : {"Create", "", "detach", "attach "}) {
    EXPECT_THAT(PreflightLocalPath("rel", mode, {}),
                FailsContaining(std::string("unsupported local path mode \"") + mode))
        << mode;
  }
  EXPECT_THAT(PreflightLocalPath("rel/dir", "create", {}), FailsWith("local path must be absolute"));
  // The empty path counts as relative and has no message of its own.
  EXPECT_THAT(PreflightLocalPath("", "create", {}), FailsWith("local path must be absolute"));
}

TEST(PreflightLocalPath, RefusesTheFilesystemRootBeforeAndAfterResolvingLinks) {
  // All four spellings clean to "/". The last one does so by its text, so no folder "/a" has to
  // exist.
  for (const char* root : {"/", "/./", "//", "/a/.."}) {
    auto r = PreflightLocalPath(root, "create", {});
    EXPECT_EQ(FaultOf(r), "REPO-2023 repo.local_volume_root") << root;
    EXPECT_THAT(r, FailsContaining("filesystem root cannot be a repository root")) << root;
  }
  // The link's own text is not "/", so only the second look, after links are resolved, can refuse
  // it. The different message tells which of the two looks did.
  TempDir tmp;
  fs::create_directory_symlink("/", tmp / "up");
  auto r = PreflightLocalPath((tmp / "up").string(), "create", {});
  EXPECT_EQ(FaultOf(r), "REPO-2023 repo.local_volume_root");
  EXPECT_THAT(r, FailsContaining("resolved folder is a filesystem root"));
}

TEST(PreflightLocalPath, MissingFolderKeepsGivenSpellingBelowTheResolvedAncestor) {
  TempDir tmp;
  fs::create_directory(tmp / "Real");
  fs::create_directory_symlink(tmp / "Real", tmp / "link");
  // The existing part, "link", resolves to "Real". The missing part "New/Deeper" is joined below
  // it as spelled, once the dot, the doubled slash and the trailing slash are cleaned away.
  auto r = PreflightLocalPath((tmp / "link").string() + "/./New//Deeper/", "create", {});
  ASSERT_THAT(r, IsOk());
  // A missing path reports Exists as false but Empty as true, so a caller that must tell a missing
  // folder from an empty one has to read both.
  EXPECT_EQ(*r, (LocalPathCheck{Real(tmp) + "/Real/New/Deeper", false, true}));
  EXPECT_FALSE(fs::exists(tmp / "Real" / "New")) << "the check must not create anything";
}

TEST(PreflightLocalPath, ExistingFolderStateByMode) {
  TempDir tmp;
  fs::create_directory(tmp / "empty");
  WriteFile(tmp / "full" / "a.txt", "x");
  const std::string full = Real(tmp) + "/full";
  const std::string empty = Real(tmp) + "/empty";

  // The same full folder passes for create, with Empty false in the answer, and is refused for
  // attach further down; an empty one passes for both.
  EXPECT_EQ(PreflightLocalPath(full, "create", {}).value(), (LocalPathCheck{full, true, false}));
  EXPECT_EQ(PreflightLocalPath(empty, "create", {}).value(), (LocalPathCheck{empty, true, true}));
  EXPECT_EQ(PreflightLocalPath(empty, "attach", {}).value(), (LocalPathCheck{empty, true, true}));
  auto attach = PreflightLocalPath(full, "attach", {});
  EXPECT_EQ(FaultOf(attach), "REPO-2014 repo.attach_target_not_empty");
  EXPECT_THAT(attach, FailsContaining("attach target must be absent or empty"));
  // A folder holding only a hidden entry is not empty.
  WriteFile(tmp / "hidden" / ".keep", "");
  EXPECT_FALSE(PreflightLocalPath((tmp / "hidden").string(), "create", {}).value().Empty);
}

// The plain modes refuse a working copy at the path or above it. The resume modes accept one
// rooted at the path itself, which an interrupted run may have left there, but still refuse one
// further up. Only attach_resume insists on finding one; create_resume also takes a plain folder.
TEST(PreflightLocalPath, WorkingCopiesByMode) {
  TempDir tmp;
  const std::string wc = Real(tmp) + "/wc";
  fs::create_directories(wc + "/.svn");
  fs::create_directories(wc + "/sub");
  fs::create_directories(Real(tmp) + "/plain");
  WriteFile(Real(tmp) + "/fake/.svn", "not a folder");  // a .svn file is no working copy
  fs::create_directories(Real(tmp) + "/linked");
  // The link points at a real ".svn" directory, so a check that followed links would take "linked"
  // for a working copy and these rows would fail.
  fs::create_directory_symlink(wc + "/.svn", Real(tmp) + "/linked/.svn");  // nor is a link to one

  struct Case {
    std::string path;
    std::string mode;
    std::string fault;  // "" for success
    std::string text;
  };
  // The refusal names the root of the working copy, not the path asked about, so one text serves
  // "wc", "wc/sub" and the missing "wc/sub/new".
  const std::string inside = "local path is inside an existing Subversion working copy rooted at \"" + wc + "\"";
  const std::vector<Case> cases = {
      {wc + "/sub", "create", "REPO-2010 repo.locate_overlaps", inside},
      {wc + "/sub/new", "create", "REPO-2010 repo.locate_overlaps", inside},
      {wc, "create", "REPO-2010 repo.locate_overlaps", inside},
      {wc, "attach", "REPO-2010 repo.locate_overlaps", inside},
      {wc, "create_resume", "", ""},
      {wc, "attach_resume", "", ""},
      {wc + "/sub", "create_resume", "REPO-2010 repo.locate_overlaps", inside},
      {wc + "/sub", "attach_resume", "REPO-2010 repo.locate_overlaps", inside},
      {Real(tmp) + "/plain", "attach_resume", "REPO-2010 repo.locate_not_working_copy",
       "resumed attachment is not a Subversion working copy"},
      {Real(tmp) + "/missing", "attach_resume", "REPO-2010 repo.locate_not_working_copy", ""},
      {Real(tmp) + "/fake", "attach_resume", "REPO-2010 repo.locate_not_working_copy", ""},
      {Real(tmp) + "/linked", "attach_resume", "REPO-2010 repo.locate_not_working_copy", ""},
      {Real(tmp) + "/fake", "create", "", ""},
      {Real(tmp) + "/linked", "create", "", ""},
      {Real(tmp) + "/plain", "create_resume", "", ""},
  };
  for (const Case& c : cases) {
    auto r = PreflightLocalPath(c.path, c.mode, {});
    EXPECT_EQ(FaultOf(r), c.fault) << c.path << " " << c.mode;
    if (c.fault.empty()) {
      EXPECT_THAT(r, IsOk()) << c.path << " " << c.mode;
    } else {
      // Rows with an empty text pin the fault alone, since every message contains the empty
      // string.
      EXPECT_THAT(r, FailsContaining(c.text)) << c.path << " " << c.mode;
    }
  }
}

TEST(PreflightLocalPath, OverlapWithExistingRoots) {
  TempDir tmp;
  const std::string base = Real(tmp);
  fs::create_directories(base + "/Repos/A/sub");
  fs::create_directories(base + "/Repos/B");
  fs::create_directory_symlink(base + "/Repos/A", base + "/alias");
  const std::vector<std::string> roots = {base + "/Repos/A"};

  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string overlapped;  // canonical entry named by the refusal; "" for success
  };
  // Overlap is refused in both directions, for a path inside a known root and for one that
  // encloses it. Whole components are compared: "Repos/AB" begins with the text of "Repos/A" and
  // still passes. A known root need not exist, as "Repos/B/later/x" shows, and the refusal names
  // the canonical root even where the entry was given as a link or with a trailing slash.
  const std::vector<Case> cases = {
      {base + "/repos/a/sub", roots, base + "/Repos/A"},  // letter case does not separate roots
      {base + "/Repos", roots, base + "/Repos/A"},
      {base + "/Repos/A", roots, base + "/Repos/A"},
      {base + "/Repos/B", roots, ""},
      {base + "/Repos/AB", roots, ""},
      {base + "/alias/sub", roots, base + "/Repos/A"},                // the path's links are resolved
      {base + "/Repos/A/sub", {base + "/alias"}, base + "/Repos/A"},  // and so are the entry's
      {base + "/Repos/B", {base + "/Repos/B/later/x"}, base + "/Repos/B/later/x"},
      {base + "/Repos/B", {base + "/other", base + "/Repos/B/"}, base + "/Repos/B"},
  };
  for (const Case& c : cases) {
    auto r = PreflightLocalPath(c.path, "create", c.roots);
    if (c.overlapped.empty()) {
      EXPECT_THAT(r, IsOk()) << c.path;
      continue;
    }
    EXPECT_EQ(FaultOf(r), "REPO-2010 repo.locate_overlaps") << c.path;
    EXPECT_THAT(r, FailsContaining("overlaps existing repository root \"" + c.overlapped + "\"")) << c.path;
  }

  // The harmless entry in front of the relative one shows that the list is read beyond its first
  // element.
  EXPECT_THAT(PreflightLocalPath(base + "/Repos/B", "create", {base + "/other", "rel/x"}),
              FailsWith("existing repository root must be absolute: \"rel/x\""));
  WriteFile(base + "/file", "x");
  // A regular file in the middle of the path gives ENOTDIR, not a not-found error, so it is
  // reported instead of being treated as a missing component. The errno must survive the wrapping
  // for callers that ask ErrnoOf.
  auto bad = PreflightLocalPath(base + "/Repos/B", "create", {base + "/file/x"});
  EXPECT_THAT(bad, FailsContaining("resolve existing repository root \"" + base + "/file/x\": "));
  EXPECT_EQ(base::ErrnoOf(bad.error()), ENOTDIR);
}

TEST(PreflightLocalPath, ObjectsThatAreNotFolders) {
  TempDir tmp;
  const std::string base = Real(tmp);
  WriteFile(base + "/file", "x");
  ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0600), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = base + "/sock";
  // The socket path has to fit the small fixed array with room for the terminator. The strict
  // comparison keeps one byte free, and the zero-initialised address supplies the null that copy
  // does not write.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  fs::create_symlink(base + "/file", base + "/link-to-file");

  EXPECT_THAT(PreflightLocalPath(base + "/file", "create", {}),
              FailsWith("local path is not a directory (regular file)"));
  EXPECT_THAT(PreflightLocalPath(base + "/pipe", "create", {}),
              FailsWith("local path is not a directory (named pipe)"));
  EXPECT_THAT(PreflightLocalPath(base + "/sock", "create", {}), FailsWith("local path is not a directory (socket)"));
  // The link is followed first, so the message describes the file behind it and not the link.
  EXPECT_THAT(PreflightLocalPath(base + "/link-to-file", "create", {}),
              FailsWith("local path is not a directory (regular file)"));
  // A character device has no word of its own and falls through to the mode text, unlike a block
  // device.
  EXPECT_THAT(PreflightLocalPath("/dev/null", "create", {}), FailsWith("local path is not a directory (c---------)"));
  ::close(fd);

  // Here the path below a file fails while being resolved, before the object's type could be
  // examined.
  auto under_file = PreflightLocalPath(base + "/file/sub", "create", {});
  EXPECT_THAT(under_file, FailsContaining("resolve local path: "));
  EXPECT_EQ(base::ErrnoOf(under_file.error()), ENOTDIR);
}

TEST(PreflightLocalPath, LocalContentOfTheFolderAndOfAnAttachTarget) {
  auto parent = svntest::XattrTempParent();
  ASSERT_THAT(parent, IsOk());
  TempDir tmp(*parent);
  const std::string base = fs::canonical(tmp.path()).string();
  // A failed ASSERT inside the lambda leaves only the lambda; the test goes on with the failure
  // recorded.
  auto mark = [](const std::string& p, std::string_view state) {
    ASSERT_EQ(::setxattr(p.c_str(), winlayer::kPlaceholderAttr.data(), state.data(), state.size(), 0), 0) << p;
  };

  // The folder itself would have to be recalled.
  fs::create_directories(base + "/cloud");
  mark(base + "/cloud", winlayer::kPlaceholderEmpty);
  for (const char* mode : {"create", "create_resume", "attach"}) {
    EXPECT_EQ(FaultOf(PreflightLocalPath(base + "/cloud", mode, {})), "REPO-2022 repo.initial_content_unavailable")
        << mode;
  }
  // A hydrated placeholder folder is local.
  fs::create_directories(base + "/hydrated");
  mark(base + "/hydrated", winlayer::kPlaceholderFull);
  EXPECT_THAT(PreflightLocalPath(base + "/hydrated", "create", {}), IsOk());

  // Only an attach target is scanned below its root: a create keeps the
  // scan for the later content checks.
  WriteFile(base + "/deep/sub/file.txt", "x");
  mark(base + "/deep/sub/file.txt", winlayer::kPlaceholderPartial);
  // The placeholder file lies two levels down, so the attach refusal shows that the scan descends
  // into subfolders.
  EXPECT_EQ(FaultOf(PreflightLocalPath(base + "/deep", "attach", {})), "REPO-2022 repo.initial_content_unavailable");
  EXPECT_THAT(PreflightLocalPath(base + "/deep", "create", {}), IsOk());

  fs::create_directories(base + "/links");
  // The target does not exist, so the refusal must come from the link itself and not from what it
  // leads to.
  fs::create_symlink("elsewhere", base + "/links/l");
  EXPECT_THAT(PreflightLocalPath(base + "/links", "attach", {}), FailsContaining("symbolic link"));
}

// The permission bits vary from row to row and must not show in the text. The last row sets every
// type bit, a combination that matches none of the types named above it.
TEST(PreflightInternals, FileTypeNamesTheTypeBitsOnly) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  const Case cases[] = {
      {S_IFREG | 0644, "regular file"}, {S_IFIFO | 0600, "named pipe"}, {S_IFSOCK | 0777, "socket"},
      {S_IFBLK | 0660, "device"},       {S_IFLNK | 0777, "L---------"}, {S_IFCHR | 0666, "c---------"},
      {S_IFDIR | 0755, "d---------"},   {0170000, "?---------"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::FileType(c.mode), c.text) << std::oct << c.mode;
}

TEST(PreflightInternals, DirectoryEmptyAndRoots) {
  TempDir tmp;
  EXPECT_THAT(detail::DirectoryEmpty((tmp / "none").string()), FailsContaining("open local path: "));
  EXPECT_EQ(detail::DirectoryEmpty(tmp.path().string()).value(), true);
  WriteFile(tmp / "x", "");
  EXPECT_EQ(detail::DirectoryEmpty(tmp.path().string()).value(), false);

  EXPECT_TRUE(detail::IsLocalFilesystemRoot("/"));
  // The parent of the root is the root, so cleaning "/.." leaves "/".
  EXPECT_TRUE(detail::IsLocalFilesystemRoot("/.."));
  EXPECT_FALSE(detail::IsLocalFilesystemRoot("/data"));
  EXPECT_FALSE(detail::IsLocalFilesystemRoot("data"));
}

}  // namespace
}  // namespace tavrel::provisioning
