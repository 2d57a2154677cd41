// atomic_file_test.cpp: atomic replacement, exclusive creation and capped reads
// on real files.
#include "pkg/base/atomic_file.hpp"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::base {
namespace {

using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// Directory iteration skips "." and ".." but does return names that begin with a dot. A leftover
// temporary file, whose default name is "." plus the target's name plus ".", therefore shows up in
// the set and breaks the comparisons made with it.
std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
// result compares directly with a value such as 0600. stat follows links, so for a link this is
// the mode of its target.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back on every way out of the scope, a
// failed ASSERT included. Tests declare the guard after their TempDir: the folder is then made
// before the umask changes, and the umask is restored before the folder is destroyed.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Makes writes beyond limit bytes fail with EFBIG, for the failure paths that
// happen after the temporary file exists.
class FileSizeLimit {
 public:
  // A write that crosses the limit is cut short at it, and the next one fails. With a limit of 4,
  // the first write of a longer text takes 4 bytes, WriteAll goes on with the rest and gets EFBIG.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ ends the process by default. It has to be ignored before the limit drops, or the
    // write would kill the test instead of returning EFBIG.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    // Lowering just the soft limit leaves the hard one in place, so an unprivileged process can
    // raise the soft limit again in the destructor.
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // The limit goes back up before the signal's old handling returns, so at no point is the low
  // limit in force with the default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(WriteFileAtomic, ReplacesContentWithExactModeWhateverTheUmask) {
  // The pairs cover a umask that leaves the mode alone and ones that narrow it. For 0077 with
  // 0644, open creates the file as 0600 and fchmod widens it to 0644. For 0777, open creates it
  // with no permissions at all, yet the descriptor stays writable because permissions are checked
  // at open.
  struct Case {
    mode_t umask, mode;
  } cases[] = {{0, 0600}, {0077, 0600}, {0077, 0644}, {0022, 0640}, {0777, 0600}};
  for (const Case& c : cases) {
    TempDir dir;
    auto target = dir / "state.json";
    // The old file is then made 0666, a mode no case asks for, so a mode carried over from the
    // replaced file would be noticed. The rename puts a different inode under the name, with the
    // temporary file's mode.
    WriteFile(target, "old");
    ::chmod(target.c_str(), 0666);
    UmaskGuard um(c.umask);
    ASSERT_TRUE(WriteFileAtomic(target, "new content", {.mode = c.mode})) << std::oct << c.umask;
    EXPECT_EQ(ReadFile(target), "new content");
    EXPECT_EQ(ModeOf(target), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomic, WritesItsPiecesOneAfterAnother) {
  TempDir dir;
  auto target = dir / "state.json";
  WriteFile(target, "old");
  const std::string big(100000, 'b');
  // The empty piece must be harmless: WriteAll's loop does not run for it, so no write is issued
  // and the next piece follows directly. The result is 1 + 0 + 100000 + 2 = 100003 bytes.
  const std::vector<std::string_view> pieces = {"[", "", big, "]\n"};
  ASSERT_TRUE(WriteFileAtomic(target, pieces, {.mode = 0644}));
  EXPECT_EQ(ReadFile(target), "[" + big + "]\n");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state.json"});
}

TEST(WriteFileAtomic, CreatesMissingFolderOwnerOnlyWhenAsked) {
  TempDir dir;
  auto target = dir / "a" / "b" / "f";
  // Without create_dir the missing folder is first met when the temporary file is created in it,
  // and that open's ENOENT is what comes back.
  Status st = WriteFileAtomic(target, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().Message();

  UmaskGuard um(0022);
  ASSERT_TRUE(WriteFileAtomic(target, "x", {.create_dir = true}));
  EXPECT_EQ(ReadFile(target), "x");
  // Both levels are checked because MakeDirs recurses: mkdir of a/b fails with ENOENT, a is made
  // and given its mode, then b is made inside it.
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);
}

TEST(WriteFileAtomic, UsesTheGivenTemporaryNames) {
  TempDir dir;
  auto target = dir / "f";
  // Renaming over a non-empty folder fails, which leaves the temporary
  // file's name visible in the error.
  std::filesystem::create_directories(target / "x");
  Status st = WriteFileAtomic(target, "x", {.temp_prefix = "tmp-", .temp_suffix = ".part"});
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  // The random digits between prefix and suffix differ from run to run, so the message is matched
  // in two parts around them.
  EXPECT_NE(msg.find((dir / "tmp-").native()), std::string::npos) << msg;
  EXPECT_NE(msg.find(".part -> " + target.native()), std::string::npos) << msg;
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "target";
  // The file inside turns the target into a folder. A regular file cannot be renamed onto a
  // folder, so the write gets through every step up to the rename and fails there.
  WriteFile(target / "inner", "keep me");
  Status st = WriteFileAtomic(target, "replacement");
  ASSERT_FALSE(st);
  EXPECT_NE(ErrnoOf(st.error()), 0) << st.error().Message();
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  // It shows that the rename failed and not an earlier step.
  EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  EXPECT_EQ(ReadFile(target / "inner"), "keep me");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"target"});
}

TEST(WriteFileAtomic, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "target";
  WriteFile(target, "old content");
  {
    // The limit covers the failing call alone. It is lifted at the end of this block, before the
    // checks below and the folder's cleanup run.
    FileSizeLimit limit(4);
    Status st = WriteFileAtomic(target, "much longer new content");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrnoOf(st.error()), EFBIG) << st.error().Message();
  }
  EXPECT_EQ(ReadFile(target), "old content");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"target"});
}

// The steps callers hook into the one atomic write (an access list before
// the rename, a gated rename) fail like its own steps: the old file stays
// and the temporary file goes.
TEST(WriteFileAtomic, FailedHookKeepsOldContentAndLeavesNoTemporaryFile) {
  // In both cases the failure arrives after the temporary file is written, synced and closed but
  // before Release, so its destructor removes it. The expected texts are exact because
  // WriteFileAtomic hands a hook's error on without adding words of its own.
  struct Case {
    const char* name;
    AtomicWriteOptions opts;
    const char* error;
  } cases[] = {
      {"before rename",
       {.before_rename = [](const std::filesystem::path&) -> Status { return Fail("harden: refused"); }},
       "harden: refused"},
      {"replace",
       {.replace = [](const std::filesystem::path&, const std::filesystem::path&) -> Status {
         return Fail(ErrnoError("rename", "a b", EBUSY));
       }},
       "rename a b: Device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "state";
    WriteFile(target, "old content");
    EXPECT_THAT(WriteFileAtomic(target, "new content", c.opts), FailsWith(c.error));
    EXPECT_EQ(ReadFile(target), "old content");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state"});
  }
}

TEST(WriteFileAtomic, HooksSeeTheFinishedTemporaryFile) {
  TempDir dir;
  auto target = dir / "state";
  std::string seen_before, seen_at_replace;
  // before_rename runs after the write, the sync and the close, so reading by name sees the full
  // content. With replace set, WriteFileAtomic does no rename itself: the hook has to move the
  // file, and Release afterwards only gives up the old name.
  AtomicWriteOptions opts{.temp_prefix = ".s-",
                          .before_rename = [&](const std::filesystem::path& temp) -> Status {
                            seen_before = ReadFile(temp);
                            return Ok();
                          },
                          .replace = [&](const std::filesystem::path& temp, const std::filesystem::path& to) -> Status {
                            seen_at_replace = temp.filename().string();
                            if (::rename(temp.c_str(), to.c_str()) != 0)
                              return Fail(ErrnoError("rename", to.native(), errno));
                            return Ok();
                          }};
  EXPECT_THAT(WriteFileAtomic(target, "content", opts), IsOk());
  EXPECT_EQ(seen_before, "content");
  EXPECT_TRUE(seen_at_replace.starts_with(".s-")) << seen_at_replace;
  EXPECT_EQ(ReadFile(target), "content");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state"});
}

TEST(WriteFileAtomic, RenameErrorNamesBothPathsWithTheGivenSeparator) {
  TempDir dir;
  auto target = dir / "manifest.json";
  WriteFile(target / "inner", "x");
  // No suffix is set, so the random digits are followed directly by the separator and the target:
  // "rename <dir>/.t-<digits> <target>: Is a directory".
  Status st = WriteFileAtomic(target, "x", {.temp_prefix = ".t-", .rename_separator = " "});
  ASSERT_THAT(st, FailsContaining(" " + target.native() + ": Is a directory"));
  // The errno must survive beside the text, since callers branch on it rather than on the message.
  EXPECT_EQ(ErrnoOf(st.error()), EISDIR);
  EXPECT_THAT(st, FailsContaining("rename " + (dir / ".t-").native()));
}

TEST(AtomicWriteMemo, HoldsOnlyWhileTheFileIsTheOneWrittenWithTheSameBytes) {
  // What may happen to the file after the remembered write, and whether the
  // same bytes may then be left unwritten.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> after;
    std::string asked;
    bool holds;
  };
  // Each false case is caught by a different part of Holds. "13\n" has the same 3 bytes' length
  // and an unchanged file, so the digest alone tells it apart. A rename over the file brings
  // another inode, which changes the stamp even though the bytes are equal. A removed file makes
  // lstat fail.
  const std::vector<Case> cases = {
      {"nothing", [](const std::filesystem::path&) {}, "12\n", true},
      {"other bytes asked for", [](const std::filesystem::path&) {}, "13\n", false},
      {"the same bytes renamed over it by another writer",
       [](const std::filesystem::path& p) { ASSERT_TRUE(WriteFileAtomic(p, "12\n")); }, "12\n", false},
      {"changed in place",
       [](const std::filesystem::path& p) {
         // Appending takes the file from 3 to 5 bytes. The bytes asked for still match the
         // remembered size of 3, so it is the fresh lstat that reveals the change.
         FILE* f = std::fopen(p.c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs("3\n", f);
         // Closing flushes the buffered text, so the file has really grown before Holds looks at
         // it.
         std::fclose(f);
       },
       "12\n", false},
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, "12\n", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "head.rev";
    AtomicWriteMemo memo;
    EXPECT_FALSE(memo.Holds(file, "12\n")) << c.what << ": nothing remembered yet";
    ASSERT_TRUE(WriteFileAtomic(file, "12\n"));
    // Remember takes its stamp from the file as it is now, so it has to follow the write directly.
    // A change made in between would be remembered as the writer's own.
    memo.Remember(file, "12\n");
    c.after(file);
    EXPECT_EQ(memo.Holds(file, c.asked), c.holds) << c.what;
    // The path is compared before anything is looked up on disk, so a memo answers for the one
    // file it last recorded.
    EXPECT_FALSE(memo.Holds(dir.path() / "other", c.asked)) << c.what << ": another file";
  }
}

TEST(MakeDirs, CreatesMissingFoldersWithExactlyTheMode) {
  // With umask 0777 each mkdir yields a folder without permissions. MakeDirs gives a parent its
  // mode before making the child in it; in the other order an unprivileged process could not
  // create a/b.
  struct Case {
    mode_t umask, mode;
  } cases[] = {{0022, 0700}, {0077, 0755}, {0, 0700}, {0777, 0750}};
  for (const Case& c : cases) {
    TempDir dir;
    UmaskGuard um(c.umask);
    EXPECT_THAT(MakeDirs(dir / "a" / "b" / "c", c.mode), IsOk());
    for (const char* p : {"a", "a/b", "a/b/c"}) {
      EXPECT_EQ(ModeOf(dir / p), c.mode) << p << " umask " << std::oct << c.umask;
    }
    // An existing folder keeps its mode.
    ::chmod((dir / "a").c_str(), 0711);
    // mkdir answers EEXIST and stat finds a folder, so MakeDirs returns before its chmod. 0711 is
    // none of the modes in the table, so an unwanted chmod would show.
    EXPECT_THAT(MakeDirs(dir / "a", c.mode), IsOk());
    EXPECT_EQ(ModeOf(dir / "a"), 0711u);
  }
}

TEST(MakeDirs, ExistingFolderOrLinkToOneIsSuccessAFileIsNot) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  WriteFile(dir / "file", "x");
  EXPECT_THAT(MakeDirs(dir / "real"), IsOk());
  // The link is an inner element of the path here, so the system follows it and the new folder
  // appears inside real.
  EXPECT_THAT(MakeDirs(dir / "link" / "inner"), IsOk());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "real" / "inner"));
  // mkdir itself reports EEXIST for a file in the way. MakeDirs turns that into ENOTDIR, so a
  // caller cannot mistake it for a folder that is already there.
  EXPECT_THAT(MakeDirs(dir / "file"), FailsWith("mkdir " + (dir / "file").native() + ": Not a directory"));
  // Below a regular file mkdir fails with ENOTDIR, not ENOENT, so MakeDirs does not climb to the
  // parents and the error names the full path asked for.
  Status below = MakeDirs(dir / "file" / "x" / "y");
  EXPECT_THAT(below, FailsWith("mkdir " + (dir / "file" / "x" / "y").native() + ": Not a directory"));
  EXPECT_EQ(ErrnoOf(below.error()), ENOTDIR);
}

TEST(CreateFileExclusive, CreatesOnceAndNeverOverwrites) {
  TempDir dir;
  auto key = dir / "identity.key";
  UmaskGuard um(0);
  ASSERT_TRUE(CreateFileExclusive(key, "secret-1"));
  EXPECT_EQ(ReadFile(key), "secret-1");
  EXPECT_EQ(ModeOf(key), 0600u);

  // The second call writes its own temporary file in full and fails at link() with EEXIST. That
  // file was not released, so its destructor removes it.
  Status again = CreateFileExclusive(key, "secret-2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error())) << again.error().Message();
  EXPECT_EQ(ReadFile(key), "secret-1");
  // This also covers the successful call: it does not release its temporary file, so the extra
  // name is unlinked while the content lives on through the hard link.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"identity.key"});
}

TEST(CreateFileExclusive, RefusesAnExistingSymbolicLink) {
  TempDir dir;
  auto key = dir / "key";
  // The link's target does not exist. link() treats the symbolic link itself as an existing name
  // and fails with EEXIST, so nothing is created through it under elsewhere.
  std::filesystem::create_symlink(dir / "elsewhere", key);
  Status st = CreateFileExclusive(key, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExist(st.error()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(CreateFileExclusive, FailedWriteLeavesNothingBehind) {
  TempDir dir;
  auto key = dir / "key";
  {
    FileSizeLimit limit(2);
    Status st = CreateFileExclusive(key, "too long for the limit");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrnoOf(st.error()), EFBIG) << st.error().Message();
  }
  EXPECT_TRUE(Names(dir.path()).empty());
  // A failed creation must leave the name free, or a retry would meet EEXIST from a file that was
  // never completed.
  ASSERT_TRUE(CreateFileExclusive(key, "later"));
  EXPECT_EQ(ReadFile(key), "later");
}

TEST(CreateFileExclusive, LastStepRunsOnTheTemporaryFileBeforeTheLink) {
  TempDir dir;
  auto key = dir / "key";
  AtomicWriteOptions opts;
  // This mode differs from the 0600 the step sets below, so the final mode shows which came last.
  // The hard link shares the temporary file's inode, so a chmod made before the link holds for
  // both names.
  opts.mode = 0640;
  opts.temp_prefix = ".identity-";
  opts.temp_suffix = ".tmp";
  std::vector<std::string> seen;
  opts.before_rename = [&](const std::filesystem::path& temp) -> Status {
    seen.push_back(temp.filename().string());
    EXPECT_FALSE(std::filesystem::exists(key));  // not linked yet
    if (::chmod(temp.c_str(), 0600) != 0) return Fail("chmod failed");
    return Ok();
  };
  ASSERT_TRUE(CreateFileExclusive(key, "secret", opts));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with(".identity-") && seen[0].ends_with(".tmp")) << seen[0];
  EXPECT_EQ(ModeOf(key), 0600u);  // the step's work shows under the final name

  // A failing step returns before link(), so the new name does not appear and the temporary file
  // is removed.
  opts.before_rename = [](const std::filesystem::path&) -> Status { return Fail("refused"); };
  Status refused = CreateFileExclusive(dir / "other", "x", opts);
  EXPECT_FALSE(refused);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"key"});  // nothing else left behind
}

TEST(ReadFileLimited, AcceptsExactlyTheLimitAndRefusesOneMore) {
  TempDir dir;
  // The limit is inclusive. ReadFileLimited asks for one byte more than it: with limit 10, a file
  // of 11 bytes yields 11 and is refused, while one of 10 yields 10 and passes. Limit 0 still
  // reads one byte, which tells an empty file from a longer one.
  struct Case {
    size_t size, limit;
    bool ok;
  } cases[] = {{0, 0, true},    {1, 0, false},          {10, 10, true},
               {11, 10, false}, {200000, 200000, true}, {200001, 200000, false}};
  for (const Case& c : cases) {
    auto p = dir / ("f" + std::to_string(c.size));
    WriteFile(p, std::string(c.size, 'z'));
    auto r = ReadFileLimited(p, c.limit);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), p.native() + ": file exceeds " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(ReadFileLimited, MissingFileIsNotExist) {
  TempDir dir;
  auto r = ReadFileLimited(dir / "absent", 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Message(), "open " + (dir / "absent").native() + ": No such file or directory");
}

TEST(ReadFilePrefix, ReadsUpToTheLimitAndIgnoresTheRest) {
  TempDir dir;
  const std::string big(200000, 'q');
  WriteFile(dir / "f", big);
  // Limit 0 returns an empty string without entering the read loop. The values around 200000 sit
  // on either side of the file's end, and SIZE_MAX checks that the buffer is sized by the file,
  // 200001 bytes, rather than by the limit.
  const struct {
    size_t limit;
    size_t want;
  } cases[] = {{0, 0},           {10, 10},         {65536, 65536},   {65537, 65537},
               {199999, 199999}, {200000, 200000}, {200001, 200000}, {SIZE_MAX, 200000}};
  for (const auto& c : cases) {
    auto r = ReadFilePrefix(dir / "f", c.limit);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, big.substr(0, c.want)) << c.limit;
  }
}

TEST(ReadFilePrefix, ErrorsNameTheStepAndKeepErrno) {
  TempDir dir;
  auto missing = ReadFilePrefix(dir / "absent", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "absent").native() + ": No such file or directory");

  // A folder opens read-only, but is no file to read.
  auto folder = ReadFilePrefix(dir.path(), 10);
  // The open succeeds, so this refusal comes from the file kind fstat reports, and the word in
  // brackets is KindOf's.
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "open " + dir.path().native() + ": not a regular file (directory)");
}

TEST(ReadFilePrefix, FollowsALinkOnlyWhenAsked) {
  TempDir dir;
  WriteFile(dir / "target", "abc");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  auto refused = ReadFilePrefix(dir / "link", 100);
  ASSERT_FALSE(refused);
  // O_NOFOLLOW makes open fail with ELOOP when the last element is a link, which is why the text
  // speaks of too many levels although there is just one link.
  EXPECT_EQ(ErrnoOf(refused.error()), ELOOP);
  EXPECT_EQ(refused.error().Message(), "open " + (dir / "link").native() + ": Too many levels of symbolic links");
  auto followed = ReadFilePrefix(dir / "link", 100, FileLinks::kFollow);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(*followed, "abc");
}

// What stands under a state file's name is read only when it is a regular
// file within the cap: a pipe without a writer or a device answers at once
// (a blocking open would hold the reader for ever, /dev/zero would fill its
// memory), followed or not.
TEST(ReadFileLimited, ReadsOnlyARegularFileWithinItsCap) {
  TempDir dir;
  const std::filesystem::path file = dir / "file", pipe = dir / "pipe", folder = dir / "folder";
  WriteFile(file, "abc");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  // Links are made while the table below is filled in, from top to bottom. Later rows name an
  // existing link by its path, because creating the same one twice would throw.
  const auto link = [&](const std::filesystem::path& to, const std::string& name) {
    std::filesystem::create_symlink(to, dir / name);
    return dir / name;
  };
  struct Case {
    std::string name;
    std::filesystem::path path;
    FileLinks links;
    // The file holds 3 bytes, so 3 is an exact fit and 2 is one too few. For the other kinds the
    // cap plays no part: they are refused before any read.
    size_t cap;
    std::string want;  // the content, or the error
    bool ok;
  };
  const std::string loop = ": Too many levels of symbolic links";
  const Case cases[] = {
      {"regular file", file, FileLinks::kRefuse, 3, "abc", true},
      {"regular file through a followed link", link(file, "to-file"), FileLinks::kFollow, 3, "abc", true},
      {"regular file through a link", dir / "to-file", FileLinks::kRefuse, 3,
       "open " + (dir / "to-file").native() + loop, false},
      {"one byte over the cap", file, FileLinks::kRefuse, 2, file.native() + ": file exceeds 2 bytes", false},
      {"named pipe without a writer", pipe, FileLinks::kRefuse, 100,
       "open " + pipe.native() + ": not a regular file (named pipe)", false},
      {"named pipe through a followed link", link(pipe, "to-pipe"), FileLinks::kFollow, 100,
       "open " + (dir / "to-pipe").native() + ": not a regular file (named pipe)", false},
      {"/dev/zero", "/dev/zero", FileLinks::kRefuse, 100, "open /dev/zero: not a regular file (character device)",
       false},
      {"/dev/zero through a link", link("/dev/zero", "to-zero"), FileLinks::kRefuse, 100,
       "open " + (dir / "to-zero").native() + loop, false},
      {"/dev/zero through a followed link", dir / "to-zero", FileLinks::kFollow, 100,
       "open " + (dir / "to-zero").native() + ": not a regular file (character device)", false},
      {"directory", folder, FileLinks::kRefuse, 100, "open " + folder.native() + ": not a regular file (directory)",
       false},
  };
  for (const Case& c : cases) {
    auto r = ReadFileLimited(c.path, c.cap, c.links);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST(TempFile, RemovedUnlessReleased) {
  TempDir dir;
  std::filesystem::path dropped, kept;
  {
    auto a = TempFile::Create(dir.path(), "pre-", ".tmp", 0640);
    ASSERT_TRUE(a);
    dropped = a->path();
    EXPECT_EQ(dropped.parent_path(), dir.path());
    std::string name = dropped.filename().string();
    // 4 for "pre-", 16 hex digits from 8 random bytes and 4 for ".tmp" make 24.
    EXPECT_EQ(name.size(), 4 + 16 + 4u);
    EXPECT_EQ(name.rfind("pre-", 0), 0u);
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_EQ(ModeOf(dropped), 0640u);
    ASSERT_TRUE(a->Write("abc"));

    auto b = TempFile::Create(dir.path(), "pre-", ".tmp");
    ASSERT_TRUE(b);
    EXPECT_NE(b->path(), dropped);
    // The path is copied before the move below, which takes it out of b. The moved-from object
    // also gives up ownership, so its destructor does not unlink the file.
    kept = b->path();
    // Moving hands over ownership: only the final owner removes the file.
    TempFile moved = std::move(*b);
    ASSERT_TRUE(moved.Write("kept"));
    ASSERT_TRUE(moved.Sync());
    ASSERT_TRUE(moved.Close());
    EXPECT_EQ(moved.fd(), -1);
    // With the descriptor closed and ownership dropped, the destructor has nothing left to do. a
    // is neither closed nor released, so leaving the block closes its descriptor and removes its
    // file.
    moved.Release();
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_EQ(ReadFile(kept), "kept");
}

TEST(SyncDir, MissingFolderFails) {
  TempDir dir;
  // This holds on a file system that cannot sync folders too, because SyncDir counts EINVAL from
  // fsync as success.
  EXPECT_TRUE(SyncDir(dir.path()));
  Status st = SyncDir(dir / "absent");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotExist(st.error()));
}

}  // namespace
}  // namespace tavrel::base
