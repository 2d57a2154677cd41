/*
 * Reads packed archives back in two ways: through libarchive's tar reader for names and bytes, and
 * through a small ustar walker for the raw headers. For the raw view, Gunzip removes only the
 * compression, Headers steps through the 512-byte blocks, and the Header lists are compared in
 * archive order. That view is needed because libarchive's tar reader consumes a pax global header
 * itself and never hands it out as an entry. The last test writes a real bundle's entries to a
 * temporary folder, where internal/nativeruntime verifies the native files.
 */
#include "internal/testing/releasegen/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/nativeruntime/files.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"

namespace tavrel::releasegen {
namespace {

namespace fs = std::filesystem;

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

// The raw format presents the decompressed stream as one entry, so the tar headers come out as
// plain bytes. Checks here are EXPECT, as ASSERT cannot be used in a function that returns a
// value.
std::string Gunzip(const std::string& gz) {
  Reader a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), gz.data(), gz.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
  std::string out;
  char buf[65536];
  // Ends on 0 (end of data) and on a negative error code alike; a stream cut short then shows up
  // as missing headers in the comparison.
  for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One header as found in the stream. The defaulted equality lets a test compare whole lists, so
// order and surplus headers count too.
struct Header {
  std::string name;
  char type;
  uint64_t size;
  bool checksum_ok;
  friend bool operator==(const Header&, const Header&) = default;
};

// Stops at the first byte that is no octal digit, which covers fields ended by NUL or a blank:
// "00000001750" gives 1000. A field without digits gives 0.
uint64_t OctalField(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + static_cast<uint64_t>(p[i] - '0');
  return v;
}

// The ustar headers of a tar stream, as a strict reader meets them.
std::vector<Header> Headers(const std::string& tar) {
  std::vector<Header> out;
  for (size_t at = 0; at + 512 <= tar.size();) {
    const char* h = tar.data() + at;
    // A block of zeros marks the end of the archive.
    if (std::all_of(h, h + 512, [](char c) { return c == '\0'; })) break;
    unsigned sum = 0;
    // The checksum is taken with its own field (bytes 148 to 155) counted as blanks, over unsigned
    // bytes.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    const uint64_t size = OctalField(h + 124, 12);
    out.push_back({std::string(h, strnlen(h, 100)), h[156], size, OctalField(h + 148, 8) == sum});
    // Data fills whole blocks: 1000 bytes occupy 1024, so the next header lies 512 + 1024 = 1536
    // bytes on; size 0 moves on by the header alone.
    at += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// The 6 and 1000 byte files both need padding, so a packer that pads wrongly would put later
// headers out of step.
const std::vector<TarEntry> kSmall = {
    {.name = "VERSION", .data = "0.3.0\n"},
    {.name = "bin/", .type = '5', .mode = 0755},
    {.name = "bin/tavrel", .data = std::string(1000, 'p'), .mode = 0755},
};

TEST(PackTarGzTest, ReadsBackByteForByte) {
  auto gz = PackTarGz(kSmall);
  ASSERT_TRUE(gz) << gz.error().Message();
  Reader a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  ASSERT_EQ(archive_read_open_memory(a.get(), gz->data(), gz->size()), ARCHIVE_OK);
  std::vector<std::string> names;
  archive_entry* e = nullptr;
  // A damaged archive also ends this loop; the check of names after it catches entries lost that
  // way.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    names.emplace_back(archive_entry_pathname(e));
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) {
      ASSERT_EQ(archive_read_data(a.get(), data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    for (const TarEntry& want : kSmall) {
      if (want.name == names.back() && want.type == '0') {
        EXPECT_EQ(data, want.data) << want.name;
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"VERSION", "bin/", "bin/tavrel"}));
}

// Expected lists name each raw header, so an added pax extended header ('x') would fail the
// comparison. Links have size 0, since their target stands in the header and not in data blocks.
TEST(PackTarGzTest, HostileEntries) {
  const struct {
    HostileTar fault;
    std::vector<Header> want;
  } cases[] = {
      {HostileTar::kPaxGlobalHeader,
       {{"pax_global_header", 'g', 19, true},
        {"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true}}},
      {HostileTar::kVendorType,
       {{"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true},
        {"bin/vendor", 'X', 7, true}}},
      {HostileTar::kSymlink,
       {{"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true},
        {"bin/tavrel-link", '2', 0, true}}},
      {HostileTar::kHardLink,
       {{"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true},
        {"bin/tavrel-hard", '1', 0, true}}},
      {HostileTar::kParentPath,
       {{"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true},
        {"../escape", '0', 8, true}}},
      {HostileTar::kAbsolutePath,
       {{"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true},
        {"/etc/escape", '0', 8, true}}},
      {HostileTar::kDotSlashDuplicate,
       {{"VERSION", '0', 6, true},
        {"bin/", '5', 0, true},
        {"bin/tavrel", '0', 1000, true},
        {"./VERSION", '0', 6, true}}},
      {HostileTar::kDuplicate,
       {{"VERSION", '0', 6, true}, {"bin/", '5', 0, true}, {"bin/tavrel", '0', 1000, true}, {"VERSION", '0', 6, true}}},
  };
  for (const auto& c : cases) {
    auto gz = PackTarGz(WithHostile(kSmall, c.fault));
    ASSERT_TRUE(gz) << gz.error().Message();
    EXPECT_EQ(Headers(Gunzip(*gz)), c.want) << static_cast<int>(c.fault);
  }
  // 3 << 20 is 3145728 bytes, or 6144 full blocks, so this size needs no padding.
  auto big = PackTarGz({ZeroFile("bin/big", 3 << 20)});
  ASSERT_TRUE(big);
  EXPECT_EQ(Headers(Gunzip(*big)), (std::vector<Header>{{"bin/big", '0', 3u << 20, true}}));
}

// The bundle of this build tree holds what the stager reads: its native
// folder, written out under the inventory's digest, verifies as
// internal/nativeruntime installs it, and SHA256SUMS names every file.
TEST(BundleEntriesTest, BuildTreeLayout) {
  BundleSources sources = BuildTreeSources("0.3.0");
  if (sources.native_folder.empty()) GTEST_SKIP() << "this build installs no native folder";
  sources.programs.clear();  // their bytes add nothing to the layout
  auto entries = BundleEntries(sources);
  ASSERT_TRUE(entries) << entries.error().Message();
  // With the programs cleared there remain VERSION, the inventory, at least one native file and
  // SHA256SUMS.
  ASSERT_GE(entries->size(), 4u);
  EXPECT_EQ(entries->front().name, "VERSION");
  EXPECT_EQ(entries->front().data, "0.3.0\n");
  EXPECT_EQ(entries->back().name, "SHA256SUMS");

  testing::TempDir dir;
  std::string inventory;
  for (const TarEntry& e : *entries) {
    testing::WriteFile(dir / e.name, e.data);
    if (e.name == "bin/native-svn.json") inventory = e.data;
    // SHA256SUMS cannot list its own digest. Other entries must appear as digest, two blanks, name
    // and line feed.
    if (e.name != "SHA256SUMS") {
      EXPECT_NE(entries->back().data.find(base::Sha256Hex(e.data) + "  " + e.name + "\n"), std::string::npos) << e.name;
    }
  }
  ASSERT_FALSE(inventory.empty());
  // The folder name derives from the inventory's bytes, so even a change of layout in the JSON
  // would move the expected root away from where the files were written.
  const fs::path root = nativeruntime::FilesRoot(dir / "bin", inventory);
  EXPECT_EQ(root, dir / "bin" / "native-svn" / base::Sha256Hex(inventory));
  EXPECT_THAT(nativeruntime::VerifyFiles(root, inventory), testing::IsOk());
}

}  // namespace
}  // namespace tavrel::releasegen
