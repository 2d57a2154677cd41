// files_test.cpp: manifest rules, verification and publication of installed sets.
#include "internal/nativeruntime/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::nativeruntime {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Tests the name rules, manifest parsing, folder verification and publishing against small sets of
// files built in memory. One list of name and content pairs feeds both sides: Manifest turns it
// into JSON with real digests, and Lay writes it to disk, so the two agree until a test changes
// one of them. Parsing tests need no disk and use made-up digests. The InstalledSet fixture
// publishes a good set before each of its tests, which then republish, damage or relocate it and
// compare exact error messages.
struct File {
  std::string name;
  std::string data;
};

// Listed in ascending byte order, as the parser demands. The two libraries are optional; the other
// five entries are required, so dropping one of those makes the manifest invalid.
std::vector<File> GoodSet() {
  return {
      {"libapr-1.so.0", "apr library"},
      {"libsvn_client-1.so.1", "svn client library"},
      {"notices/DEPENDENCIES.json", "{}"},
      {"notices/LIBRARY-LICENSES.txt", "library licences"},
      {"notices/RUNTIME-NOTICE.txt", "runtime notice"},
      {"notices/Tavrel-LICENSE.txt", "licence"},
      {"tavrel-svn", "#!/bin/sh\nexit 0\n"},
  };
}

// Digest and size are taken as given, so a test can state wrong ones. Nothing is escaped: names
// must not contain quotes or backslashes.
std::string Entry(const std::string& name, const std::string& sha, long long size) {
  return "{\"name\":\"" + name + "\",\"sha256\":\"" + sha + "\",\"size\":" + std::to_string(size) + "}";
}

// Keeps the order of files and adds no blanks. The bytes matter, because the installed folder is
// named after their digest.
std::string Manifest(const std::vector<File>& files) {
  std::string out = "{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"linux-amd64\",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ",";
    out += Entry(files[i].name, ID(files[i].data), static_cast<long long>(files[i].data.size()));
  }
  return out + "]}";
}

void Lay(const fs::path& root, const std::vector<File>& files) {
  for (const auto& f : files) WriteFile(root / f.name, f.data);
}

// Covers names from both platforms, since ValidName accepts ".exe" and ".dll" names that the
// manifest parser refuses later.
TEST(ValidName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tavrel-svn", true},
      {"tavrel-svn.exe", true},
      {"libsvn_client-1.dll", true},
      {"libsvn_client-1.so.1", true},
      {"libapr-1.so", true},
      {"libssl.so.3", true},
      {"notices/Tavrel-LICENSE.txt", true},
      {"notices/apr-copyright.txt", true},
      {"readme.txt", false},   // top level: executable or library only
      {"libfoo.so.x", false},  // version parts are numbers
      {"a/b/c.dll", false},    // three segments
      {"docs/x.txt", false},   // only notices
      {"notices/..", false},   // two full stops
      {"notices/a..b", false},
      {"con.dll", false},
      {"COM1.dll", false},
      {"notices/lpt9.txt", false},
      {"notices/nul", false},
      {"com10.dll", true},         // only one digit is reserved
      {"notices/x.", false},       // trailing full stop
      {"notices/a b.txt", false},  // blank
      {"lib foo.so", false},
      {"notices/", false},
      {"", false},
      {"notices/.hidden", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(detail::ValidName(name), want) << name;
}

TEST(ID, IsLowerHexSha256) {
  EXPECT_EQ(ID(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(detail::RuntimeID(ID("x")));
  // Right length and right digits, but in capitals, so it does not have the form of an ID.
  EXPECT_FALSE(detail::RuntimeID("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
  EXPECT_FALSE(detail::RuntimeID("abc"));
}

TEST(ParseFileManifest, AcceptsGoodManifest) {
  auto m = ParseFileManifest(Manifest(GoodSet()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->files.size(), 7u);
  // Order is kept from the manifest, and "tavrel-svn" sorts after the "lib" and "notices" names.
  EXPECT_EQ(m->files.back().name, "tavrel-svn");
}

TEST(ParseFileManifest, Refusals) {
  // Well formed but the digest of nothing here; parsing checks only the form of a digest.
  const std::string sha(64, 'a');
  // Joins entries exactly as given, so a case can leave one out or put them in the wrong order.
  auto with = [&](std::vector<std::string> entries) {
    std::string out = "{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"linux-amd64\",\"files\":[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  };
  const std::string exe = Entry("tavrel-svn", sha, 1);
  const std::string dep = Entry("notices/DEPENDENCIES.json", sha, 1);
  const std::string lib = Entry("notices/LIBRARY-LICENSES.txt", sha, 1);
  const std::string rt = Entry("notices/RUNTIME-NOTICE.txt", sha, 1);
  const std::string lic = Entry("notices/Tavrel-LICENSE.txt", sha, 1);
  struct Case {
    std::string manifest;
    // An empty text means the manifest must be accepted.
    std::string want;
  };
  // Each manifest breaks one rule and is otherwise good enough to reach that check. The first is
  // 1048576 blanks plus "{}", two bytes over the limit. A second object after the record is
  // refused while a final newline is accepted. "libA.so" and "liba.so" are in ascending order, so
  // only the case-insensitive check stops them. The size 268435457 is one byte more than 256 MiB.
  const std::vector<Case> cases = {
      {std::string(1 << 20, ' ') + "{}", "native file manifest too large"},
      {with({dep, lib, rt, lic, exe}) + " {}", "trailing native file manifest"},
      {with({dep, lib, rt, lic, exe}) + "\n", ""},
      {"{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"windows-amd64\",\"files\":[" + dep + "," + exe + "]}",
       "invalid native file manifest identity"},
      {with({exe}), "invalid native file manifest identity"},
      {"{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"linux-amd64\",\"files\":[],\"extra\":1}",
       "native file manifest: unknown member \"extra\""},
      {with({exe, dep}), "invalid native file \"notices/DEPENDENCIES.json\""},  // not ascending
      {with({Entry("libA.so", sha, 1), Entry("liba.so", sha, 1), dep, lib, rt, lic, exe}),
       "invalid native file \"liba.so\""},
      {with({dep, lib, rt, lic, Entry("tavrel-svn", std::string(64, 'A'), 1)}), "invalid native file \"tavrel-svn\""},
      {with({dep, lib, rt, lic, Entry("tavrel-svn", sha, 0)}), "invalid native file \"tavrel-svn\""},
      {with({dep, lib, rt, lic, Entry("tavrel-svn", sha, 268435457)}), "invalid native file \"tavrel-svn\""},
      {with({Entry("a/b/c.so", sha, 1), dep, lib, rt, lic, exe}), "invalid native file \"a/b/c.so\""},
      {with({Entry("libsvn.dll", sha, 1), dep, lib, rt, lic, exe}), "Windows file in Linux runtime"},
      {with({dep, lib, lic, exe}), "missing native file notices/RUNTIME-NOTICE.txt"},
      {with({dep, lib, rt, lic}), "missing native file tavrel-svn"},
      {"{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"linux-amd64\",\"files\":[{\"name\":\"x\",\"crc\":1}]}",
       "native file manifest file: unknown member \"crc\""},
  };
  for (const auto& c : cases) {
    auto m = ParseFileManifest(c.manifest);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << m.error().Message();
    } else {
      // Stops the test here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(m) << c.want;
      EXPECT_EQ(m.error().Message(), c.want);
    }
  }
}

class InstalledSet : public ::testing::Test {
 protected:
  void SetUp() override {
    Lay(source_ / "src", GoodSet());
    manifest_ = Manifest(GoodSet());
    // A fatal failure in SetUp keeps the test body from running against a folder that was never
    // installed.
    ASSERT_TRUE(PublishFiles(source_ / "src", base_.path(), manifest_));
    root_ = FilesRoot(base_.path(), manifest_);
  }
  // The fixture is built anew for each test, so damage done by one test does not reach the next.
  TempDir source_, base_;
  std::string manifest_;
  fs::path root_;
};

TEST_F(InstalledSet, PublishedFolderVerifies) {
  EXPECT_EQ(root_, base_.path() / "native-svn" / ID(manifest_));
  auto exe = VerifyFiles(root_, manifest_);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, root_ / "tavrel-svn");
  EXPECT_EQ(::access(exe->c_str(), X_OK), 0);
  EXPECT_EQ(ReadFile(root_ / "notices/RUNTIME-NOTICE.txt"), "runtime notice");
  // Nothing but the target is left in native-svn: the staging folder is gone.
  std::vector<std::string> names;
  // The iterator also returns names that start with a full stop, so a leftover ".install-" folder
  // would show up here.
  for (const auto& e : fs::directory_iterator(base_.path() / "native-svn")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre(ID(manifest_)));
}

// A strict umask of the daemon must not narrow the installed modes.
TEST(PublishFiles, InstalledModesIgnoreTheUmask) {
  TempDir source, base;
  Lay(source.path() / "src", GoodSet());
  const std::string manifest = Manifest(GoodSet());
  // The umask belongs to the whole process. It is put back before the first assertion, because a
  // failing ASSERT returns at once and would leave it set for later tests.
  const mode_t old = ::umask(077);
  auto published = PublishFiles(source.path() / "src", base.path(), manifest);
  ::umask(old);
  ASSERT_TRUE(published) << published.error().Message();
  const fs::path root = FilesRoot(base.path(), manifest);
  struct stat st {};
  ASSERT_EQ(::stat((root / "tavrel-svn").c_str(), &st), 0);
  // With a umask of 077, a mode given only at creation would come out as 0700 here and 0600 for
  // the notice.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root / "notices/RUNTIME-NOTICE.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(InstalledSet, ReformattedManifestNamesAnotherFolder) {
  // Puts one blank before the closing brace: the same record, but different bytes and so a
  // different ID.
  const std::string spaced = manifest_.substr(0, manifest_.size() - 1) + " }";
  ASSERT_TRUE(ParseFileManifest(spaced));
  EXPECT_NE(FilesRoot(base_.path(), spaced), root_);
  auto r = VerifyFiles(FilesRoot(base_.path(), spaced), spaced);
  ASSERT_FALSE(r);
  // Missing components pass PlainPath, so the not-exist error comes from the walk, when it tries
  // to list the root.
  EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().Message();
}

TEST_F(InstalledSet, RepublishingLeavesExistingCopyUntouched) {
  struct stat before, after;
  ASSERT_EQ(::stat((root_ / "tavrel-svn").c_str(), &before), 0);
  ASSERT_TRUE(PublishFiles(source_ / "src", base_.path(), manifest_));
  ASSERT_EQ(::stat((root_ / "tavrel-svn").c_str(), &after), 0);
  // A second copy renamed into place would bring a new inode, so equal numbers show that the first
  // file is still there.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(InstalledSet, DamagedTargetIsAnErrorNotRewritten) {
  // Same length as the original, so the size check passes and only the digest can reveal the
  // change.
  WriteFile(root_ / "notices/RUNTIME-NOTICE.txt", "runtime notiCe");
  auto s = PublishFiles(source_ / "src", base_.path(), manifest_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "native hash mismatch: notices/RUNTIME-NOTICE.txt");
}

TEST_F(InstalledSet, TamperedFoldersFail) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> tamper;
    std::string want;
  };
  // "apr librarY" keeps the length and fails on the digest; "apr library!" is one byte longer and
  // fails on the size. In both link cases the content behind the link is unchanged, so the refusal
  // rests on the kind of object alone.
  const std::vector<Case> cases = {
      {"flipped byte", [](const fs::path& r) { WriteFile(r / "libapr-1.so.0", "apr librarY"); },
       "native hash mismatch: libapr-1.so.0"},
      {"longer file", [](const fs::path& r) { WriteFile(r / "libapr-1.so.0", "apr library!"); },
       "native size mismatch: libapr-1.so.0"},
      {"extra file", [](const fs::path& r) { WriteFile(r / "libextra.so", "x"); },
       "unexpected native file libextra.so"},
      {"extra notice", [](const fs::path& r) { WriteFile(r / "notices/extra.txt", "x"); },
       "unexpected native file notices/extra.txt"},
      {"other subfolder", [](const fs::path& r) { fs::create_directory(r / "docs"); }, "unexpected native file docs"},
      {"missing file", [](const fs::path& r) { fs::remove(r / "libapr-1.so.0"); }, "native runtime files are missing"},
      {"link in place of notices",
       [](const fs::path& r) {
         // Moved beside the set, not inside it, so that the link is the only irregular entry the
         // walk can meet.
         fs::rename(r / "notices", r.parent_path() / "elsewhere");
         fs::create_directory_symlink(r.parent_path() / "elsewhere", r / "notices");
       },
       "unexpected native file notices"},
      {"link in place of a file",
       [](const fs::path& r) {
         fs::rename(r / "libapr-1.so.0", r.parent_path() / "apr");
         fs::create_symlink(r.parent_path() / "apr", r / "libapr-1.so.0");
       },
       "unexpected native file libapr-1.so.0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Lay(dir / "set", GoodSet());
    // Shows that the set was good beforehand, so the later failure is due to the tampering.
    ASSERT_TRUE(VerifyFiles(dir / "set", manifest_)) << c.what;
    c.tamper(dir / "set");
    auto r = VerifyFiles(dir / "set", manifest_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.want) << c.what;
  }
}

TEST_F(InstalledSet, RootMustBeAbsoluteAndPlain) {
  auto r = VerifyFiles("relative/root", manifest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "native directory must be absolute");

  TempDir dir;
  Lay(dir / "real" / "set", GoodSet());
  // The set itself is a real folder; only its parent is reached through a link. This shows that
  // the check climbs past the root, and the message names the link.
  fs::create_directory_symlink(dir / "real", dir / "link");
  r = VerifyFiles(dir / "link" / "set", manifest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "native runtime requires a plain directory: " + (dir / "link").string());
}

TEST_F(InstalledSet, SourceThatDoesNotVerifyIsNotPublished) {
  // Needs a base of its own, because the fixture has already installed this manifest under base_.
  TempDir other;
  // Changes the exit code from 0 to 1, which keeps the size and leaves the digest to catch it.
  WriteFile(source_ / "src" / "tavrel-svn", "#!/bin/sh\nexit 1\n");
  auto s = PublishFiles(source_ / "src", other.path(), manifest_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "native hash mismatch: tavrel-svn");
  // Not even the parent folder exists, which shows that the source is verified before any
  // directory is made.
  EXPECT_FALSE(fs::exists(other / "native-svn"));
}

}  // namespace
}  // namespace tavrel::nativeruntime
