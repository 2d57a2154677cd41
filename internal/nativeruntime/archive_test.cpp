// archive_test.cpp: checking and unpacking runtime archives.
#include "internal/nativeruntime/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/nativeruntime/files.hpp"
#include "internal/nativeruntime/testdata/zip_builder.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::nativeruntime {
namespace {

namespace fs = std::filesystem;
using testdata::BuildZip;
using testdata::Inventory;
using testdata::LinuxRuntimeEntries;
using testdata::ZipEntry;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Tests the archive checks and the unpacked folder, starting from one good set of six Linux
// entries. The helpers return altered copies of that set, and Refusals turns each copy into a ZIP
// and compares the error with the expected text. The Ensure tests work in a temporary folder: one
// unpacks, reuses and then damages a single runtime step by step, so its steps depend on their
// order. The other gives a relative path.
std::vector<ZipEntry> Without(std::vector<ZipEntry> entries, const std::string& name) {
  std::erase_if(entries, [&](const ZipEntry& e) { return e.name == name; });
  return entries;
}

// Replaces the content in place and leaves the other entries as they were, so a test can make the
// inventory disagree with the files. A set without an inventory comes back unchanged.
std::vector<ZipEntry> WithInventory(std::vector<ZipEntry> entries, const std::string& inventory) {
  for (auto& e : entries) {
    if (e.name == "notices/DEPENDENCIES.json") e.data = inventory;
  }
  return entries;
}

TEST(Unpack, GoodLinuxRuntime) {
  auto entries = detail::Unpack(BuildZip(LinuxRuntimeEntries()));
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(entries->size(), 6u);
  EXPECT_EQ(entries->at("notices/RUNTIME-NOTICE.txt"), "runtime notice");
}

TEST(Unpack, Refusals) {
  const auto good = LinuxRuntimeEntries();
  // The two top-level files, the executable and the library, which are what an inventory has to
  // list.
  const std::vector<ZipEntry> top = {good[0], good[1]};
  auto many = good;
  // Starts at 6 entries and adds 123, which makes 129, one over the limit. The count is judged
  // before names and contents, so these fillers are not examined.
  for (int i = 0; many.size() < 129; ++i) many.push_back({"notices/n" + std::to_string(i) + ".txt", "x"});
  auto with_dir = good;
  // A directory has no content, yet the expected error is about the entry and not its size,
  // because the type is checked first.
  with_dir.insert(with_dir.begin(), {"notices/", "", ZipEntry::Kind::kDir});
  auto with_link = good;
  with_link.push_back({"libz.so.1", "/etc/passwd", ZipEntry::Kind::kSymlink});
  auto empty_entry = good;
  empty_entry.push_back({"notices/empty.txt", ""});
  auto case_dup = good;
  case_dup.push_back({"notices/tavrel-license.txt", "again"});
  auto unlisted = good;
  unlisted.push_back({"libz.so.1", "zlib"});
  // Listed in an inventory for Linux, this file exists and has the right digest, so only the
  // platform rule can refuse it.
  auto windows_lib = good;
  windows_lib.push_back({"svn.dll", "dll"});
  const std::vector<ZipEntry> windows_listed = {top[0], top[1], {"svn.dll", "dll"}};

  // An empty want means that only the start of the message is compared, since the rest is
  // libarchive's own wording.
  struct Case {
    std::string what;
    std::string archive;
    std::string want;
  };
  // Each archive must break the intended rule before any other, as the first failure decides the
  // message. "listed twice" passes the digest check the first time and fails as a repeat the
  // second. "unknown member" also lacks files, but decoding fails before the identity is looked
  // at. "one file listed" stops at the count, before the unlisted library could be noticed.
  const std::vector<Case> cases = {
      {"not a zip", "not a zip at all", ""},
      {"129 entries", BuildZip(many), "invalid native runtime entry count"},
      {"directory entry", BuildZip(with_dir), "invalid or duplicate native runtime entry \"notices/\""},
      {"link entry", BuildZip(with_link), "invalid or duplicate native runtime entry \"libz.so.1\""},
      {"declared size 0", BuildZip(empty_entry), "invalid native runtime size: notices/empty.txt"},
      {"names equal without case", BuildZip(case_dup),
       "invalid or duplicate native runtime entry \"notices/tavrel-license.txt\""},
      {"invalid name", BuildZip({{"readme.txt", "x"}}), "invalid or duplicate native runtime entry \"readme.txt\""},
      {"no licence", BuildZip(Without(good, "notices/Tavrel-LICENSE.txt")),
       "native runtime missing notices/Tavrel-LICENSE.txt"},
      {"no inventory", BuildZip(Without(good, "notices/DEPENDENCIES.json")),
       "native runtime missing notices/DEPENDENCIES.json"},
      {"missing notice", BuildZip(Without(good, "notices/LIBRARY-LICENSES.txt")),
       "native runtime missing notice LIBRARY-LICENSES.txt"},
      {"unlisted library", BuildZip(unlisted), "native runtime inventory missing libz.so.1"},
      {"wrong digest", BuildZip(WithInventory(good, Inventory({top[0], {"libsvn_client-1.so.1", "other"}}))),
       "native runtime inventory mismatch: libsvn_client-1.so.1"},
      {"listed twice", BuildZip(WithInventory(good, Inventory({top[0], top[1], top[1]}))),
       "native runtime inventory mismatch: libsvn_client-1.so.1"},
      {"platform mismatch", BuildZip(WithInventory(windows_lib, Inventory(windows_listed))),
       "native runtime platform mismatch: svn.dll"},
      {"one file listed", BuildZip(WithInventory(good, Inventory({top[0]}))),
       "invalid native runtime inventory identity"},
      {"unknown platform", BuildZip(WithInventory(good, Inventory(top, "linux-arm64"))),
       "invalid native runtime inventory identity"},
      {"unknown member", BuildZip(WithInventory(good, "{\"schema\":\"tavrel.native-runtime/v1\",\"extra\":true}")),
       "native runtime inventory: json: unknown member \"extra\""},
      {"trailing inventory", BuildZip(WithInventory(good, Inventory(top) + "{}")),
       "trailing native runtime inventory data"},
  };
  for (const auto& c : cases) {
    auto r = detail::Unpack(c.archive);
    // ASSERT leaves the whole test at the first archive that is wrongly accepted, because r holds
    // no error to read below.
    ASSERT_FALSE(r) << c.what;
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().Message().starts_with("native runtime archive: ")) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want) << c.what;
    }
  }
}

// The cache folder does not exist yet, so the first call also covers creating it. The later calls
// find the runtime there and take the verifying path.
TEST(Ensure, UnpacksOnceAndVerifiesAfterwards) {
  TempDir cache;
  const std::string zip = BuildZip(LinuxRuntimeEntries());
  const fs::path folder = cache / "managed-v1";
  auto exe = Ensure(folder, zip);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, folder / ID(zip) / "tavrel-svn");
  EXPECT_EQ(ReadFile(folder / ID(zip) / "notices/Tavrel-LICENSE.txt"), "licence");
  struct stat st;
  ASSERT_EQ(::stat(exe->c_str(), &st), 0);
  // Without the execute bit the helper could not be started; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / ID(zip)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the runtime folder: the staging folder went with the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  auto again = Ensure(folder, zip);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *exe);

  // Same length as the right content, 13 bytes, so the size check passes and only the byte
  // comparison can find the change.
  WriteFile(folder / ID(zip) / "libsvn_client-1.so.1", "library byteS");
  auto damaged = Ensure(folder, zip);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(),
            "native runtime content mismatch: " + (folder / ID(zip) / "libsvn_client-1.so.1").string());
  // The library is restored first, because Verify stops at the first difference and would report
  // it instead of the extra file.
  WriteFile(folder / ID(zip) / "libsvn_client-1.so.1", "library bytes");
  WriteFile(folder / ID(zip) / "notices/extra.txt", "x");
  damaged = Ensure(folder, zip);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(),
            "unexpected native runtime entry " + (folder / ID(zip) / "notices/extra.txt").string());
  // The extra file has to go too, or it would be reported before the count is reached. What
  // remains is 5 correct files of 6, which only the final count can refuse.
  fs::remove(folder / ID(zip) / "notices/extra.txt");
  fs::remove(folder / ID(zip) / "notices/RUNTIME-NOTICE.txt");
  damaged = Ensure(folder, zip);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "native runtime is incomplete");
}

TEST(Ensure, FolderMustBeAbsolute) {
  // The archive must be a good one: Ensure unpacks it before it looks at the path, so a bad
  // archive would give a different error.
  auto r = Ensure("relative", BuildZip(LinuxRuntimeEntries()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "native runtime cache must be absolute");
}

}  // namespace
}  // namespace tavrel::nativeruntime
