// tar_differential_test.cpp: our reader against libarchive over the
// archives GNU tar and Python's tarfile write, in each of their formats:
// the same entries, in the same order, with the same names, sizes and bytes,
// and every one of them unpacks.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/random.hpp"
#include "pkg/clientupdate/stager.hpp"
#include "pkg/clientupdate/tar_reader.hpp"
#include "pkg/clientupdate/test_support.hpp"

namespace tavrel::clientupdate {
namespace {

using namespace testsupport;
using tavrel::testing::IsOk;

// What both readers are reduced to, so that their lists can be compared directly. The size is
// counted from the data actually read, not copied from the header.
struct Seen {
  std::string name;  // without a folder's trailing "/"
  bool directory = false;
  int64_t size = 0;
  std::string sha256;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints a mismatch through this. Twelve digits of the hash keep the line short; the
// comparison still uses all of them.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.name << (s.directory ? "/" : "") << " " << s.size << " " << s.sha256.substr(0, 12);
}

std::string Unslashed(std::string name) {
  // Only one slash is removed and a lone "/" is kept, so "bin/" becomes "bin" and no name becomes
  // empty.
  if (name.size() > 1 && name.ends_with('/')) name.pop_back();
  return name;
}

std::vector<Seen> Ours(const std::string& gz) {
  // Must outlive the decompressor, which holds only a reference to it.
  StringSource raw(gz);
  auto unzip = GzipSource::Open(raw);
  EXPECT_TRUE(unzip) << unzip.error().Message();
  if (!unzip) return {};
  TarReader tar(**unzip);
  std::vector<Seen> out;
  for (;;) {
    auto next = tar.Next();
    EXPECT_TRUE(next) << next.error().Message();
    // An error and the end of the archive both stop here with the entries read so far; the error
    // has already failed the test above.
    if (!next || !*next) return out;
    Seen s{Unslashed((*next)->Name), (*next)->Type == '5', 0, ""};
    std::string data;
    // 7000 bytes are 13 tar blocks of 512 and 344 more, so reads of a large file stop in the
    // middle of blocks.
    char buf[7000];
    for (;;) {
      auto n = tar.ReadData(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      data.append(buf, *n);
    }
    s.size = static_cast<int64_t>(data.size());
    s.sha256 = base::Sha256Hex(data);
    out.push_back(s);
  }
}

std::vector<Seen> Libarchive(const std::string& gz) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), gz.data(), gz.size()), ARCHIVE_OK);
  std::vector<Seen> out;
  archive_entry* e = nullptr;
  // A warning is libarchive's note on a name's character set; the entry
  // itself is whole.
  for (int rc; (rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    const char* utf8 = archive_entry_pathname_utf8(e);
    // The UTF-8 name is null when libarchive cannot convert it, hence the fallback. The name is
    // copied because the next header reuses the entry.
    Seen s{Unslashed(utf8 ? utf8 : archive_entry_pathname(e)), archive_entry_filetype(e) == AE_IFDIR, 0, ""};
    std::string data;
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    s.size = static_cast<int64_t>(data.size());
    s.sha256 = base::Sha256Hex(data);
    out.push_back(s);
  }
  return out;
}

// A release-like tree; with long, the names that only GNU and pax
// archives can hold (one component beyond 100 bytes).
void Tree(const fs::path& root, bool long_component) {
  Files f = ReleaseFiles("1.2.3");
  // Random bytes hardly compress, so these 3 MiB take many refills of the decompressor's 64 KiB
  // input.
  f["bin/big"] = *base::RandomBytes(3 << 20);
  // An entry without data has no data blocks, so the next header follows at once.
  f["bin/empty"] = "";
  f["notes/zażółć gęślą jaźń.txt"] = "polskie litery";
  // The path has 172 bytes, too long for the 100-byte name field, but ustar can split it at a
  // slash: 126 bytes of prefix and 45 of name.
  f[std::string("deep/") + std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(40, 'c') + "/file"] =
      "deep";
  // A single component has no slash to split at, so the ustar writers go without this file.
  if (long_component) f["bin/" + std::string(150, 'L')] = "long component";
  Lay(root, f);
  // No file lies below this folder, so only its own entry can bring it into the lists.
  fs::create_directories(root / "empty-folder");
}

TEST(TarDifferential, SameAsLibarchiveForEveryWriter) {
  // libarchive converts pax names to the locale's character set.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Writer {
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> pack;
    bool long_component;
  };
  const std::vector<Writer> writers = {
      {"gnu tar, gnu format", [](auto& d, auto& o) { GnuTar(d, o); }, true},
      {"gnu tar, pax format", [](auto& d, auto& o) { GnuTar(d, o, {"--format=pax"}); }, true},
      {"gnu tar, posix format", [](auto& d, auto& o) { GnuTar(d, o, {"--format=posix"}); }, true},
      {"gnu tar, ustar format", [](auto& d, auto& o) { GnuTar(d, o, {"--format=ustar"}); }, false},
      {"gnu tar, oldgnu format", [](auto& d, auto& o) { GnuTar(d, o, {"--format=oldgnu"}); }, true},
      {"python, pax format", [](auto& d, auto& o) { PythonTar(d, o, "PAX_FORMAT"); }, true},
      {"python, gnu format", [](auto& d, auto& o) { PythonTar(d, o, "GNU_FORMAT"); }, true},
      {"python, ustar format", [](auto& d, auto& o) { PythonTar(d, o, "USTAR_FORMAT"); }, false},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    TempDir tmp;
    Tree(tmp / "tree", w.long_component);
    // The archive is written beside the tree, not inside it, so it cannot pack itself.
    w.pack(tmp / "tree", tmp / "bundle.tar.gz");
    const std::string gz = ReadFile(tmp / "bundle.tar.gz");
    const std::vector<Seen> ours = Ours(gz);
    // Two empty lists would be equal, and the comparison below would pass without having read
    // anything.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, Libarchive(gz));
    // Unpacking starts from a new source at the first byte, as Ours read its own to the end.
    StringSource raw(gz);
    fs::create_directory(tmp / "out");
    ASSERT_THAT(ExtractTarGzip(raw, tmp / "out", kDefaultMaxFiles, kDefaultMaxBundleSize), IsOk());
    for (const Seen& s : ours) {
      if (!s.directory) {
        // Ties the unpacked files to the entries compared above: each must hold on disk the bytes
        // the reader gave.
        EXPECT_EQ(base::Sha256Hex(ReadFile(tmp / "out" / s.name)), s.sha256) << s.name;
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::clientupdate
