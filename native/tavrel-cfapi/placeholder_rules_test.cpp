/*
 * Checks the path rules, the stored identity forms and the content check as plain functions, then
 * the ownership and state readings against a mounted root. The mounted tests create real files,
 * folders, links and placeholders below root(), change them through platform(), and read them back
 * through a fresh attributes-only descriptor. Expected values are mostly exact HRESULTs, since
 * callers tell a refused item from a bad argument by them. The batched ReadStates is not called
 * here.
 */
#include "native/tavrel-cfapi/placeholder_rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;

TEST(PlaceholderRules, RelativePaths) {
  // These mark the near side of each rule: a backslash separates like a slash, a leading dot is
  // fine, and a reserved name counts only as a whole component, so "a/.svnx" and "x.svn" pass.
  const char* accepted[] = {"docs/a.txt", "docs\\a.txt", "a", "a b/c", ".hidden", "a/.svnx", "x.svn", "a..b"};
  for (const char* p : accepted) EXPECT_EQ(CheckRelativePath(p), cf::kS_OK) << p;
  // Both separators are tried in the leading, trailing and reserved-name cases, because a
  // backslash is an ordinary name character to Linux and would slip through a check for slashes
  // alone.
  const char* refused[] = {"",        "/docs", "\\docs",       ":x",          "\tx",  "docs//a",   "docs/", "docs\\",
                           "docs/a.", "a /b",  "x:y",          "a\tb",        "a\rb", "a\nb",      ".",     "..",
                           "a/../b",  "a/./b", ".SVN/entries", "a/.TAVREL/x", ".svn", "a\\.Tavrel"};
  for (const char* p : refused) EXPECT_EQ(CheckRelativePath(p), cf::kE_INVALIDARG) << p;
}

TEST(PlaceholderRules, StoredIdentityForms) {
  EXPECT_EQ(IdentityBytes(""), std::string(2, '\0'));
  EXPECT_EQ(IdentityBytes("ab"), std::string("a\0b\0\0\0", 6));
  // The marker has 15 characters; with the terminator that is 16 units of two bytes.
  EXPECT_EQ(IdentityBytes(kLocalMarker).size(), 32u);
  EXPECT_EQ(IdentityBytes("\xf0\x9f\x98\x80"), std::string("\x3d\xd8\x00\xde\0\0", 6));
  const std::string texts[] = {"", "tavrel.remote/v1:3:12:docs/a b.txt", "\xc3\xa9\xf0\x9f\x98\x80"};
  for (const auto& t : texts) {
    // ok starts out false, so the check below proves that IdentityText sets it on success.
    bool ok = false;
    auto back = IdentityText(IdentityBytes(t), &ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_EQ(*back, t);
  }
  struct Case {
    std::string stored;
    bool has_text;
    bool ok;
  };
  // Each case breaks one rule and keeps the others. The oversized one, for instance, has 1028
  // bytes, an even length and a proper terminator, so only the limit can refuse it. The lone
  // surrogates alone turn ok false.
  const Case cases[] = {
      {"", false, true},                                      // too short
      {std::string("a\0b", 3), false, true},                  // odd length
      {std::string("a\0b\0", 4), false, true},                // no terminator
      {std::string("a\0\0\0b\0\0\0", 8), false, true},        // an earlier zero unit
      {std::string(1026, 'a').append(2, '\0'), false, true},  // over 1024 bytes
      {std::string("\x00\xd8\0\0", 4), false, false},         // a lone high surrogate
      {std::string("\x00\xdc\0\0", 4), false, false},         // a lone low surrogate
  };
  for (const auto& c : cases) {
    // Here ok starts out true, so a lone surrogate has to clear it actively.
    bool ok = true;
    EXPECT_EQ(IdentityText(c.stored, &ok).has_value(), c.has_text) << c.stored.size();
    EXPECT_EQ(ok, c.ok) << c.stored.size();
  }
}

TEST(PlaceholderRules, ContentCheck) {
  tavrel::testing::TempDir tmp;
  auto open_file = [&](const std::string& name, const std::string& bytes) {
    tavrel::testing::WriteFile(tmp / name, bytes);
    return base::UniqueFd(open((tmp / name).c_str(), O_RDONLY | O_CLOEXEC));
  };
  // The size is above three pieces of 65536 bytes and no multiple of one, so the check has to loop
  // and finish with a shorter piece.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  auto empty = open_file("empty", "");
  auto one = open_file("one", "x");
  auto large = open_file("large", big);
  const std::string empty_sha = base::Sha256Hex("");
  struct Case {
    int fd;
    int64_t size;
    std::string sha;
    HRESULT want;
  };
  // The right digest in capitals has to be refused as an argument, not reported as differing
  // content.
  std::string upper = base::Sha256Hex("x");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Several cases share a descriptor, so its offset is left wherever the case before stopped. The
  // large file is checked twice for that reason: the second run starts at its end and passes only
  // because ContentCheck goes back to 0.
  const Case cases[] = {
      {empty.get(), 0, empty_sha, cf::kS_OK},
      {one.get(), 0, empty_sha, cf::kE_FAIL},  // longer than the size
      {one.get(), 1, base::Sha256Hex("x"), cf::kS_OK},
      {one.get(), 1, upper, cf::kE_INVALIDARG},
      {one.get(), 1, base::Sha256Hex("y"), cf::kE_FAIL},
      {one.get(), 2, base::Sha256Hex("x"), cf::kE_FAIL},  // shorter than the size
      {one.get(), -1, base::Sha256Hex("x"), cf::kE_INVALIDARG},
      {one.get(), 1, base::Sha256Hex("x").substr(1), cf::kE_INVALIDARG},
      {large.get(), static_cast<int64_t>(big.size()), base::Sha256Hex(big), cf::kS_OK},  // read in pieces, from 0
      {large.get(), static_cast<int64_t>(big.size()), base::Sha256Hex(big), cf::kS_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentCheck(c.fd, c.size, c.sha), c.want) << c.size << " " << c.sha;
}

class PlaceholderRulesMounted : public testing::MountedRootTest {
 protected:
  // Opens and reads in one step, with want as the expected result of the reading; the open itself
  // must succeed. When a failure is wanted, the returned state holds only defaults. EXPECT is used
  // because gtest's ASSERT macros cannot return from a function that yields a value.
  PlaceholderState Read(const std::string& full, HRESULT want = cf::kS_OK) {
    base::UniqueFd fd;
    EXPECT_EQ(OpenAttributes(full, &fd), cf::kS_OK) << full;
    PlaceholderState s;
    EXPECT_EQ(ReadState(platform(), fd.get(), root(), &s), want) << full;
    return s;
  }
};

TEST_F(PlaceholderRulesMounted, ReadingsOfEachKindOfItem) {
  ASSERT_EQ(mkdir((root() + "/dir").c_str(), 0755), 0);
  tavrel::testing::WriteFile(root() + "/plain.txt", "hello");
  MakePlaceholder(root(), "remote.bin", IdentityBytes("tavrel.remote/v1:3:9:remote.bin"), 9);
  tavrel::testing::WriteFile(root() + "/local.txt", "mine");
  ASSERT_EQ(
      platform().ConvertToPlaceholder(root() + "/local.txt", IdentityBytes(kLocalMarker), cf::kCfConvertFlagMarkInSync),
      cf::kS_OK);

  PlaceholderState d = Read(root() + "/dir");
  EXPECT_TRUE(d.directory);
  EXPECT_FALSE(d.partial);
  EXPECT_EQ(d.size, 0);
  base::UniqueFd dfd(open((root() + "/dir").c_str(), O_PATH | O_CLOEXEC));
  // The reading builds its binding itself, while FileBinding makes one from a descriptor. The
  // download check compares the two as text, so their formats must agree.
  EXPECT_EQ(d.binding, *cf::FileBinding(dfd.get()));

  PlaceholderState p = Read(root() + "/plain.txt");
  EXPECT_FALSE(p.placeholder);
  EXPECT_TRUE(p.identity.empty());
  EXPECT_EQ(p.size, 5);
  // A plain file needs a usn too, since a reading with 0 fails.
  EXPECT_GT(p.usn, 0);

  PlaceholderState r = Read(root() + "/remote.bin");
  EXPECT_TRUE(r.placeholder);
  // None of the 9 bytes is on disk yet, so the file is partial although it is in sync.
  EXPECT_TRUE(r.partial);
  EXPECT_TRUE(r.in_sync);
  EXPECT_FALSE(r.local);
  EXPECT_EQ(r.size, 9);
  EXPECT_EQ(r.on_disk, 0);
  EXPECT_EQ(r.identity, "tavrel.remote/v1:3:9:remote.bin");

  PlaceholderState l = Read(root() + "/local.txt");
  EXPECT_TRUE(l.placeholder);
  EXPECT_TRUE(l.local);
  // Converting a file keeps its bytes, so a local placeholder is complete from the start.
  EXPECT_FALSE(l.partial);
  EXPECT_EQ(l.identity, "tavrel.local/v1");

  // The root folder counts as an item of its own root and can be read like any other.
  PlaceholderState rs = Read(root());
  EXPECT_TRUE(rs.directory);
}

// The attribute bits and the pin state the platform keeps for an item are
// part of its reading, and the word then no longer says normal.
TEST_F(PlaceholderRulesMounted, AReadingCarriesTheKeptBitsAndThePinState) {
  tavrel::testing::WriteFile(root() + "/plain.txt", "hello");
  MakePlaceholder(root(), "remote.bin", IdentityBytes("tavrel.remote/v1:3:9:remote.bin"), 9);
  ASSERT_EQ(mkdir((root() + "/dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    uint32_t set;  // attribute bits
    uint32_t pin;
    // The normal bit of "plain.txt" is missing from its expected word because other bits joined
    // it. "remote.bin" keeps its reparse and recall bits beside the new ones, and the inherited
    // pin state of "dir" adds no bit.
    uint32_t want;
  } cases[] = {
      {"plain.txt", cf::kFileAttributeReadonly | cf::kFileAttributeHidden, cf::kCfPinStatePinned,
       cf::kFileAttributeReadonly | cf::kFileAttributeHidden | cf::kFileAttributePinned},
      {"remote.bin", cf::kFileAttributeSystem, cf::kCfPinStateUnpinned,
       cf::kFileAttributeSystem | cf::kFileAttributeUnpinned | kFileAttributeReparsePoint |
           kFileAttributeRecallOnDataAccess},
      {"dir", cf::kFileAttributeReadonly, cf::kCfPinStateInherit, cf::kFileAttributeReadonly | kFileAttributeDirectory},
  };
  for (const auto& c : cases) {
    const std::string full = root() + "/" + c.name;
    // The kept bits must be clear beforehand, or the exact comparison below could pass on bits
    // that were there already.
    EXPECT_EQ(Read(full).attributes & cf::kFileAttributesKept, 0u) << c.name;
    ASSERT_EQ(platform().SetFileBasicInfo(full, {.file_attributes = c.set}), cf::kS_OK) << c.name;
    ASSERT_EQ(platform().SetPinState(full, c.pin), cf::kS_OK) << c.name;
    EXPECT_EQ(Read(full).attributes, c.want) << c.name;
  }
  // Changing attributes and pin state brings no data in, so the file is still partial.
  EXPECT_TRUE(Read(root() + "/remote.bin").partial);
}

TEST_F(PlaceholderRulesMounted, LinksAndOtherRootsAreRefused) {
  std::filesystem::create_symlink("/etc/hostname", root() + "/link");
  // Read expects the open to succeed: the link itself is opened, its target plays no part, and the
  // refusal comes from the reading.
  Read(root() + "/link", cf::kE_ACCESSDENIED);

  std::filesystem::create_directories(dir() / "other");
  const std::string other = (dir() / "other").string();
  ASSERT_EQ(platform().RegisterSyncRoot(other, {"y", "Tavrel", "1"}), cf::kS_OK);
  tavrel::testing::WriteFile(other + "/f", "x");
  base::UniqueFd fd;
  ASSERT_EQ(OpenAttributes(other + "/f", &fd), cf::kS_OK);
  // The same descriptor is judged against two roots, so the refusal here and the success below
  // depend on the root given and not on the item.
  EXPECT_EQ(ItemOwnership(platform(), fd.get(), root()), cf::kE_ACCESSDENIED);
  EXPECT_EQ(ItemOwnership(platform(), fd.get(), other), cf::kS_OK);
  // A root given as a folder inside the root is not the root.
  ASSERT_EQ(mkdir((root() + "/sub").c_str(), 0755), 0);
  tavrel::testing::WriteFile(root() + "/sub/g", "x");
  ASSERT_EQ(OpenAttributes(root() + "/sub/g", &fd), cf::kS_OK);
  // The platform names the registered root for this item, and its index differs from the inode of
  // "sub".
  EXPECT_EQ(ItemOwnership(platform(), fd.get(), root() + "/sub"), cf::kE_ACCESSDENIED);
  std::string full;
  // Resolve refuses such a root too, before any item is opened.
  EXPECT_EQ(Resolve(platform(), root() + "/sub", "g", &full), cf::kE_ACCESSDENIED);
  EXPECT_EQ(platform().UnregisterSyncRoot(other), cf::kS_OK);
}

TEST_F(PlaceholderRulesMounted, ResolveAndStateAtRelative) {
  tavrel::testing::WriteFile(root() + "/docs/a.txt", "abc");
  std::string full;
  ASSERT_EQ(Resolve(platform(), root(), "docs/a.txt", &full), cf::kS_OK);
  EXPECT_EQ(full, root() + "/docs/a.txt");
  EXPECT_EQ(Resolve(platform(), root(), "docs/../x", &full), cf::kE_INVALIDARG);
  // The name's length is worked out from the root's, so the joined path is always 1100 bytes plus
  // the separator, over the limit of 1024 wherever the test's folder lies.
  EXPECT_EQ(Resolve(platform(), root(), std::string(1100 - root().size(), 'n'), &full), cf::kE_INVALIDARG);
  PlaceholderState s;
  ASSERT_EQ(StateAtRelative(platform(), root(), "docs/a.txt", &s), cf::kS_OK);
  EXPECT_EQ(s.size, 3);
  // The folder resolves, opens and reads without error; only the last step refuses it as not being
  // a file.
  EXPECT_EQ(StateAtRelative(platform(), root(), "docs", &s), cf::kE_INVALIDARG);
  // The system's error from the open arrives in its Windows form.
  EXPECT_EQ(StateAtRelative(platform(), root(), "missing", &s), cf::HresultFromWin32(cf::kErrorFileNotFound));
}

}  // namespace
}  // namespace tavrel::cfapi
