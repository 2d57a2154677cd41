// tar_reader_test.cpp: what the bundle unpacking takes and what it refuses,
// archive by archive.
#include "pkg/clientupdate/tar_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/clientupdate/stager.hpp"
#include "pkg/clientupdate/test_support.hpp"

namespace tavrel::clientupdate {
namespace {

using namespace testsupport;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Runs one in-memory archive through ExtractTarGzip. The default limits let a test name only the
// limit it wants to reach, and entries come before bytes in the argument order.
base::Status Extract(const std::string& gz, const fs::path& dest, int max_entries = kDefaultMaxFiles,
                     int64_t max_bytes = kDefaultMaxBundleSize) {
  // The source keeps a view of gz and copies nothing. That holds here because extraction has
  // finished before this function returns, so a temporary passed as gz is still alive.
  StringSource src(gz);
  return ExtractTarGzip(src, dest, max_entries, max_bytes);
}

// Table of archives, one per reason to refuse. A row fixes the expected message as well as the
// failure, so rewording an error in the extraction code means changing the row too.
TEST(ExtractTarGzip, HostileArchives) {
  const std::string pax_size_lie = TarWriter::PaxRecord("size", "5");
  // An empty want marks an archive that must extract without error. The name is more than a label:
  // the loop below compares it to pick the limits.
  struct Case {
    std::string name;
    std::string gz;
    std::string want;
  };
  // Five one-byte files, one more than the limit of 4 that the loop sets for this case.
  std::string many;
  {
    TarWriter w;
    for (int i = 0; i < 5; ++i) w.File("f" + std::to_string(i), "x");
    many = Gzip(w.End().Bytes());
  }
  // A well-formed archive that two rows reuse: one cuts its compressed bytes in half, the other
  // damages its trailer.
  const std::string good = Gzip(TarWriter().File("VERSION", "1\n").End().Bytes());
  // The refused type is printed as the decimal code of its type byte, so '2' gives 50, 'g' gives
  // 103 and 'V' gives 86. Paths are compared in their normalised form: "./bin/tavrel" and
  // "bin\tavrel" both become "bin/tavrel", which makes the second one a duplicate.
  const std::vector<Case> cases = {
      {"symbolic link", Gzip(TarWriter().Entry("bin/tavrel", '2', "", 0777, false, "/etc/passwd").End().Bytes()),
       "bundle entry \"bin/tavrel\" has forbidden type 50"},
      {"hard link", Gzip(TarWriter().File("a", "x").Entry("b", '1', "", 0644, false, "a").End().Bytes()),
       "bundle entry \"b\" has forbidden type 49"},
      {"parent folder", Gzip(TarWriter().File("../evil", "x").End().Bytes()), "unsafe bundle path \"../evil\""},
      {"inner parent", Gzip(TarWriter().File("bin/../../evil", "x").End().Bytes()),
       "unsafe bundle path \"bin/../../evil\""},
      {"absolute name", Gzip(TarWriter().File("/etc/cron.d/x", "x").End().Bytes()),
       "unsafe bundle path \"/etc/cron.d/x\""},
      {"pax global header",
       Gzip(TarWriter().Entry("pax_global_header", 'g', TarWriter::PaxRecord("path", "x")).File("a", "1").End().Bytes()),
       "bundle entry \"pax_global_header\" has forbidden type 103"},
      {"vendor type", Gzip(TarWriter().Entry("bin/tavrel", 'V', "volume").End().Bytes()),
       "bundle entry \"bin/tavrel\" has forbidden type 86"},
      {"character device", Gzip(TarWriter().Entry("dev", '3').End().Bytes()), "bundle entry \"dev\" has forbidden type 51"},
      {"fifo", Gzip(TarWriter().Entry("fifo", '6').End().Bytes()), "bundle entry \"fifo\" has forbidden type 54"},
      {"gnu sparse", Gzip(TarWriter().Entry("s", 'S', "", 0644, true).End().Bytes()),
       "bundle entry \"s\" has forbidden type 83"},
      {"oversize", Gzip(TarWriter().File("a", std::string(600, 'a')).File("b", std::string(500, 'b')).End().Bytes()),
       "expanded bundle exceeds size limit"},
      {"duplicate", Gzip(TarWriter().File("./bin/tavrel", "1").File("bin\\tavrel", "2").End().Bytes()),
       "duplicate bundle entry \"bin/tavrel\""},
      {"folder then file of one name", Gzip(TarWriter().Entry("bin", '5').File("bin", "x").End().Bytes()),
       "duplicate bundle entry \"bin\""},
      {"file named as a folder", Gzip(TarWriter().File("bin/", "").End().Bytes()), "unsafe bundle path \"bin/\""},
      {"current folder", Gzip(TarWriter().Entry("./", '5').File("a", "1").End().Bytes()), "unsafe bundle path \"\""},
      {"double slash", Gzip(TarWriter().File("a//b", "1").End().Bytes()), "unsafe bundle path \"a//b\""},
      {"too many entries", many, "bundle contains more than 4 entries"},
      {"truncated stream", good.substr(0, good.size() / 2), "read bundle tar: unexpected EOF"},
      {"tar without its end", Gzip(TarWriter().File("a", "1").Bytes()), "read bundle tar: unexpected EOF"},
      {"cut inside data", Gzip(TarWriter().File("a", std::string(2000, 'a')).Bytes().substr(0, 1024)),
       "read bundle tar: unexpected EOF"},
      {"zero block then data", Gzip(TarWriter().Raw(std::string(512, '\0')).File("a", "1").End().Bytes()),
       "read bundle tar: invalid tar header"},
      {"pax sparse map", Gzip(TarWriter().Entry("x", 'x', TarWriter::PaxRecord("GNU.sparse.major", "1")).File("a", "1").End().Bytes()),
       "read bundle tar: invalid tar header"},
      {"extended header with no entry", Gzip(TarWriter().Entry("x", 'x', TarWriter::PaxRecord("path", "a")).End().Bytes()),
       "read bundle tar: invalid tar header"},
      {"two long names", Gzip(TarWriter().Entry("././@LongLink", 'L', "a").Entry("././@LongLink", 'L', "b").File("c", "1").End().Bytes()),
       "read bundle tar: invalid tar header"},
      {"old format", [] {
         std::string t = TarWriter().File("a", "1").End().Bytes();
         // Clears the six magic bytes and the two version bytes after Entry has summed the header.
         // A bad checksum and an unknown format give the same message, so this row does not show
         // which check refused it.
         std::memset(t.data() + 257, 0, 8);  // no magic: a V7 header, its checksum then wrong too
         return Gzip(t);
       }(), "read bundle tar: invalid tar header"},
      {"not gzip", TarWriter().File("a", "1").End().Bytes(), "open bundle gzip: gzip: invalid header"},
      {"damaged checksum of the gzip member", [&] {
         // Works on a copy, since good itself must stay intact for the other row.
         std::string g = good;
         // A gzip member ends with a four-byte CRC-32 and a four-byte length, so size - 8 is the
         // first CRC byte. XOR with a nonzero value is certain to change it.
         g[g.size() - 8] ^= 0x55;  // the CRC-32 of the trailer
         return g;
       }(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new destination for each case, so files left by a refused archive cannot turn up as
    // duplicates in the next.
    TempDir dest;
    // Renaming this row without changing the comparison would bring back the default limit, and
    // the five small files would no longer exceed it.
    const int entries = c.name == "too many entries" ? 4 : kDefaultMaxFiles;
    // The oversize row holds 600 + 500 = 1100 bytes of data, one more than this limit.
    const int64_t bytes = c.name == "oversize" ? 1099 : kDefaultMaxBundleSize;
    const base::Status st = Extract(c.gz, dest.path(), entries, bytes);
    if (c.want.empty()) {
      // The stream ends at its archive's end marker; a damaged trailer after
      // it is the file digest's to refuse, which covers every byte.
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, FailsWith(c.want));
    }
    // Nothing is ever written outside the destination.
    EXPECT_FALSE(fs::exists(dest.path().parent_path() / "evil"));
  }
}

// Four files of 250 bytes meet both limits exactly: 4 entries and 1000 bytes. Four 512-byte
// headers alone would come to 2048, so the pass also shows that only file data counts towards the
// byte limit.
TEST(ExtractTarGzip, LimitsAreInclusive) {
  TempDir a;
  TarWriter w;
  for (int i = 0; i < 4; ++i) w.File("f" + std::to_string(i), std::string(250, 'x'));
  EXPECT_THAT(Extract(Gzip(w.End().Bytes()), a.path(), 4, 1000), IsOk());
  TempDir b;
  // End changed the writer in place above, so Bytes already includes the end marker; calling End
  // again would append two more zero blocks.
  EXPECT_THAT(Extract(Gzip(w.Bytes()), b.path(), 4, 999), FailsWith("expanded bundle exceeds size limit"));
}

TEST(ExtractTarGzip, NamesModesAndWhatFollowsTheEnd) {
  // 127 characters, more than the 100 bytes Entry can put in a header's name field, so the name
  // has to travel in a long-name entry.
  const std::string long_name = std::string(120, 'n') + "/tavrel";
  // The 'L' and 'x' entries apply to the file right after them and replace its header name. The
  // long name is stored with a closing NUL that must not reach the path, the mtime record must be
  // accepted beside path, and type '\0' must extract as a regular file.
  std::string tar =
      TarWriter()
          .Entry("bin", '5', "", 0755)
          .File("./bin/tavrel", "daemon", 0755)
          .File("bin\\notes.txt", "notes", 0600)
          .Entry("././@LongLink", 'L', long_name + std::string(1, '\0'))
          .File("short-name-replaced", "long")
          .Entry("PaxHeaders/x", 'x', TarWriter::PaxRecord("path", "pax/name") + TarWriter::PaxRecord("mtime", "1.5"))
          .File("ignored", "pax")
          .Entry("old", '\0', "old type")
          .End()
          .Bytes();
  // Record padding, and garbage after the gzip member: not part of the
  // archive, covered by the bundle's digest.
  tar += std::string(4096, '\0');
  TempDir dest;
  ASSERT_THAT(Extract(Gzip(tar) + "trailing garbage", dest.path()), IsOk());
  EXPECT_EQ(ReadFile(dest / "bin/tavrel"), "daemon");
  EXPECT_EQ(ReadFile(dest / "bin/notes.txt"), "notes");
  EXPECT_EQ(ReadFile(dest.path() / long_name), "long");
  EXPECT_EQ(ReadFile(dest / "pax/name"), "pax");
  EXPECT_EQ(ReadFile(dest / "old"), "old type");
  // The names in the replaced headers must not appear as files of their own.
  EXPECT_FALSE(fs::exists(dest / "ignored"));
  EXPECT_FALSE(fs::exists(dest / "short-name-replaced"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "bin/tavrel").c_str(), &st), 0);
  // The mask drops the file-type bits but keeps setuid, setgid and sticky, so an unexpected one of
  // those would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest / "bin/notes.txt").c_str(), &st), 0);
  // The entry was stored as 0600, so the expected 0644 shows that the archive's mode is not copied
  // as it stands.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ExtractTarGzip, SeveralGzipMembersReadAsOneStream) {
  const std::string tar = TarWriter().File("a", std::string(3000, 'a')).File("b", "b").End().Bytes();
  TempDir dest;
  // The cut at byte 1000 falls inside the data of "a": the first member carries the 512-byte
  // header and 488 data bytes, the second the remaining 2512. Stopping at the end of the first
  // member would lose the rest.
  ASSERT_THAT(Extract(Gzip(tar.substr(0, 1000)) + Gzip(tar.substr(1000)), dest.path()), IsOk());
  EXPECT_EQ(ReadFile(dest / "a"), std::string(3000, 'a'));
  EXPECT_EQ(ReadFile(dest / "b"), "b");
}

TEST(SafeArchivePath, Table) {
  // Columns are the stored name, whether the entry is a folder, and the expected path, where empty
  // means refused. The flag decides "bin/": accepted as "bin" for a folder, refused for a file.
  // "./" is refused even for a folder because no name is left.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"bin/tavrel", false, "bin/tavrel"},
      {"./bin/tavrel", false, "bin/tavrel"},
      {"bin\\tavrel", false, "bin/tavrel"},
      {"bin/", true, "bin"},
      {"bin/", false, ""},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"../a", false, ""},
      {"/a", false, ""},
      {"a//b", false, ""},
      {"a/./b", false, ""},
      {"a/../b", false, ""},
      {"./", true, ""},
  };
  for (const auto& [name, dir, want] : cases) {
    SCOPED_TRACE(name);
    auto got = SafeArchivePath(name, dir);
    if (want.empty()) {
      EXPECT_FALSE(got);
    } else {
      // Must be ASSERT, because the next line dereferences the result. A failure here ends the
      // whole test, so later rows are not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace tavrel::clientupdate
