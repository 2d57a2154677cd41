// folders_test.cpp: server folder names, the notice, listing and removal.
#include "pkg/clientprofile/folders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/clientprofile/test_support.hpp"

namespace tavrel::clientprofile {
namespace {

using namespace std::chrono_literals;
using testsupport::ModeOf;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// The notice as users find it, fixed by its length and SHA-256 digest so
// that any change to the text in the code shows up as a failing test.
constexpr size_t kNoticeSize = 1034;
// Lower-case digits, because the test compares this with the output of SHA256Hex by plain string
// equality.
constexpr std::string_view kNoticeSHA256 = "55c456a1adccc38a4fc24ec4f56ae7a008d400404b36fc0ead75d6885c4d147c";

// Gives the digest as lower-case hexadecimal, high half of each byte first, so 0x5c becomes "5c".
// If EVP_Digest fails the result is empty, which cannot equal the expected digest, so the
// comparison fails as well.
std::string SHA256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// Everything but the identifier is fixed, so two profiles built for the same identifier compare
// equal; ListTest uses this to check what comes back from disk.
Profile ProfileFor(std::string server_id) {
  Profile p;
  p.Schema = "tavrel.client-profile/v1";
  p.ServerID = std::move(server_id);
  p.Address = "svn.example";
  p.ClientID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  p.IdentityFile = "/keys/id";
  p.KnownHosts = "/keys/known_hosts";
  p.SSHPort = 22;
  p.ServiceURL = "svn+ssh://svn.example/service";
  p.ServiceWC = "/wc/service";
  p.RelativeViewPath = "view.json";
  p.CachePath = "/cache";
  p.PollInterval = 30s;
  return p;
}

// Stores a profile for server_id in the named folder of root.
void StoreIn(const std::filesystem::path& root, const std::string& folder, const std::string& server_id) {
  // Folder and identifier are separate arguments so that a test can store a pair that does not
  // match. No folder is made beforehand; the tests rely on Store to create it. A failed ASSERT
  // here leaves only this helper, and the calling test runs on.
  auto st = Store(root / folder / "client-profile.json", ProfileFor(server_id));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

using tavrel::testing::ScopedEnv;

TEST(StateDirNameTest, EncodesWhatWindowsNamesCannotHold) {
  struct Case {
    std::string id;
    std::string want;
  };
  // The steps of StateDirName show in the results. "CON." first gets its final dot encoded, and
  // "CON+2E" is then no device name, so the C stays. "aux.local" still counts as a device despite
  // its extension and starts with "+61". Only the last of several dots changes, as in "x..". A
  // plus is encoded even where it looks like a code already: "+2B" gives "+2B2B" and so stays
  // distinct from the name of "+".
  const std::vector<Case> cases = {
      {"a:b", "a+3Ab"},
      {"a+b", "a+2Bb"},
      {"x.", "x+2E"},
      {"CON", "+43ON"},
      {"aux.local", "+61ux.local"},
      {"CON.", "CON+2E"},
      {"plain-server_1", "plain-server_1"},
      {"a*b?c\"d<e>f|g", "a+2Ab+3Fc+22d+3Ce+3Ef+7Cg"},
      {"+", "+2B"},
      {"+2B", "+2B2B"},
      {"x ", "x+20"},
      {"x..", "x.+2E"},
      {".", "+2E"},
      {"..", ".+2E"},
      {std::string("a\0b", 3), "a+00b"},
      {"a\tb\x1f\x7f", "a+09b+1F+7F"},
      {"Lpt9.log", "+4Cpt9.log"},
      {"nul", "+6Eul"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"CON ", "CON+20"},
      {"serwer-\xC5\xBC\xC3\xB3\xC5\x82ty", "serwer-\xC5\xBC\xC3\xB3\xC5\x82ty"},
      {"\xC2\x85", "\xC2\x85"},  // a control character of Latin-1, but not of Windows names
      {"bad\xFF", "bad\xFF"},
      {"a/b", "a/b"},  // refused by profile validation before it ever gets here
  };
  for (const Case& c : cases) {
    auto r = StateDirName(c.id);
    ASSERT_TRUE(r.has_value()) << c.id;
    EXPECT_EQ(*r, c.want) << c.id;
  }
  // The empty identifier has to be turned away before the check of the final character, which
  // calls back() on the encoded name.
  EXPECT_EQ(base::ErrorText(StateDirName("")), "server profile ID is empty");
}

TEST(ServerDirTest, EncodedNameLeavesTheNoticeOnce) {
  TempDir tmp;
  const auto root = tmp / "data" / "servers";
  // The doubled slash, the "." and the trailing slash must be cleaned away by ServerDir: path
  // equality compares element by element and would not skip the ".".
  auto dir = ServerDir(tmp.path().native() + "/data//./servers/", "acme:prod");
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, root / "acme+3Aprod");
  EXPECT_FALSE(std::filesystem::exists(*dir)) << "only the root is created";

  const auto notice = root / "CZYTAJ-TO-nazwy-katalogow.txt";
  const std::string text = ReadFile(notice);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Nazwy katalogow w tym miejscu sa zakodowane.", 0), 0u) << text;
  EXPECT_EQ(text.size(), kNoticeSize);
  EXPECT_EQ(SHA256Hex(text), kNoticeSHA256);
  EXPECT_EQ(ModeOf(notice), 0600);
  EXPECT_EQ(ModeOf(root), 0700);
  // Both missing levels are created by the same MakeDirs call, so the parent gets the private mode
  // too, not just the root.
  EXPECT_EQ(ModeOf(tmp / "data"), 0700);

  // An existing notice is left as it is.
  WriteFile(notice, "moja notatka");
  // Another identifier that needs encoding sends ServerDir to the notice again, where the
  // existence check has to stop it before it writes.
  ASSERT_TRUE(ServerDir(root, "b:c").has_value());
  EXPECT_EQ(ReadFile(notice), "moja notatka");
}

// When the name equals the identifier ServerDir only computes a path, so not even the root may
// appear on disk.
TEST(ServerDirTest, PlainNameLeavesNoNotice) {
  TempDir tmp;
  const auto root = tmp / "servers";
  auto dir = ServerDir(root, "acme-prod");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, root / "acme-prod");
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(base::ErrorText(ServerDir(root, "")), "server profile ID is empty");
}

// A regular file stands where a parent folder is needed, so the root cannot be created, whatever
// the user's permissions. The folder path must come back all the same.
TEST(ServerDirTest, NoticeFailureIsIgnored) {
  TempDir tmp;
  WriteFile(tmp / "file", "");
  auto dir = ServerDir(tmp / "file" / "servers", "a:b");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, tmp / "file" / "servers" / "a+3Ab");
}

TEST(ServerDirTest, FolderIsOneEntryOfTheRoot) {
  TempDir tmp;
  const auto root = tmp / "servers";
  struct Case {
    std::string id;
    std::string want;  // the folder name, or empty when refused
  };
  // The encoding keeps slashes and backslashes, so those identifiers are refused by ServerDir's
  // own check on the name. The dot names pass it because their final dot has become "+2E" by then.
  const std::vector<Case> cases = {
      {"../../../tmp/evil", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"/abs", ""},
      {"..", ".+2E"},  // the final dot is encoded, so the name stays inside the root
      {".", "+2E"},
      {"home:1", "home+3A1"},
  };
  for (const Case& c : cases) {
    auto dir = ServerDir(root, c.id);
    if (c.want.empty()) {
      ASSERT_FALSE(dir.has_value()) << c.id << " gave " << dir->native();
      // The expected text is built with the same %q format, so the quoting of the backslash in a\b
      // matches without being spelled out here.
      EXPECT_EQ(base::ErrorText(dir),
                base::Errorf("server profile ID %q does not name a single folder", c.id).Message())
          << c.id;
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << c.id << ": " << dir.error().Message();
    EXPECT_EQ(*dir, root / c.want) << c.id;
    // Comparing the parent shows that the folder lies directly in the root and not merely
    // somewhere below it.
    EXPECT_EQ(dir->parent_path(), root) << c.id;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "tmp")) << "nothing may be created outside the root";
}

TEST(DefaultRootTest, FollowsTheDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;
  };
  // The second value is trimmed and then cleaned: "/data//x/../share/" becomes "/data/share". A
  // relative, blank, empty or unset XDG_DATA_HOME falls back to HOME.
  const std::vector<Case> cases = {
      {"/data/share", "/home/u", "/data/share/tavrel/servers"},
      {" \t/data//x/../share/ \n", "/home/u", "/data/share/tavrel/servers"},
      {"relative/share", "/home/u", "/home/u/.local/share/tavrel/servers"},
      {"   ", "/home/u", "/home/u/.local/share/tavrel/servers"},
      {std::nullopt, "/home/u", "/home/u/.local/share/tavrel/servers"},
      {"", "/home/u/", "/home/u/.local/share/tavrel/servers"},
  };
  for (const Case& c : cases) {
    // Both variables are controlled in each case, so the environment of the machine cannot decide
    // the result. The guards live for one pass of the loop and are gone before the next case sets
    // its own.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(DefaultRoot(), std::filesystem::path(c.want)) << c.xdg.value_or("(unset)");
  }
}

TEST(ListTest, SortsByServerID) {
  TempDir tmp;
  const auto root = tmp / "servers";
  // Folder order (a+3A, a5, b) differs from identifier order (a5, a:, b).
  StoreIn(root, "b", "b");
  // The orders differ because '+' (0x2B) sorts before '5' (0x35) and ':' (0x3A) after it. Without
  // the final sort in List the result would be a:, a5, b.
  StoreIn(root, "a+3A", "a:");
  StoreIn(root, "a5", "a5");
  std::filesystem::create_directory(root / "empty");  // no profile: skipped
  WriteFile(root / "stray.json", "{}");               // not a folder: ignored
  std::filesystem::create_directory_symlink(root / "b", root / "link-to-b");

  // If the link counted as a folder, List would load b's profile under the name link-to-b and fail
  // on the mismatch, so success here also shows that links are passed over.
  auto list = List(tmp.path().native() + "/servers/");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> ids;
  for (const Profile& p : *list) ids.push_back(p.ServerID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a5", "a:", "b"}));
  EXPECT_EQ((*list)[0], ProfileFor("a5"));
}

// Only a root that does not exist counts as empty; other failures to open it are errors, as the
// end of the next test shows.
TEST(ListTest, MissingRootIsEmpty) {
  TempDir tmp;
  auto list = List(tmp / "nothing" / "here");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

TEST(ListTest, FailsAsAWhole) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> setup;
    std::string want;
  };
  // A want ending in "*" is compared as a prefix, for messages whose tail depends on the JSON
  // parser or on the temporary path. The name cases all fail because List encodes the stored
  // identifier again and needs the whole folder name to equal it.
  const std::vector<Case> cases = {
      {"folder renamed by hand", [](const auto& root) { StoreIn(root, "renamed", "alpha"); },
       "client profile directory does not match server ID \"alpha\""},
      // The server's folder path ends in "b" too, but the folder's name is not
      // the whole encoded identifier.
      {"folder named by the end of the identifier", [](const auto& root) { StoreIn(root, "b", "ab"); },
       "client profile directory does not match server ID \"ab\""},
      {"folder named by the end of the encoded identifier", [](const auto& root) { StoreIn(root, "3Ab", "a:b"); },
       "client profile directory does not match server ID \"a:b\""},
      {"folder not encoded", [](const auto& root) { StoreIn(root, "a:b", "a:b"); },
       "client profile directory does not match server ID \"a:b\""},
      {"identifier quoted with escapes", [](const auto& root) { StoreIn(root, "x", "a\"b\x01"); },
       "client profile directory does not match server ID \"a\\\"b\\x01\""},
      {"broken profile among good ones",
       [](const auto& root) {
         StoreIn(root, "good", "good");
         WriteFile(root / "broken" / "client-profile.json", "{\"schema\":");
       },
       "load client profile broken: decode client profile: json: *"},
      {"invalid profile",
       [](const auto& root) {
         // The schema is the right one here, so it is the absent server ID that brings up the
         // shared message.
         WriteFile(root / "bad" / "client-profile.json",
                   "{\"schema\": \"tavrel.client-profile/v1\", \"poll_interval\": \"1s\"}");
       },
       "load client profile bad: client profile schema or server ID is invalid"},
      // Neither holds the listing: the daemon and the desktop program list
      // the profiles at their start.
      {"pipe in place of a profile",
       [](const auto& root) {
         // "good" sorts before "pipe", so one profile is already loaded when the failure comes,
         // and it must not be returned.
         StoreIn(root, "good", "good");
         std::filesystem::create_directories(root / "pipe");
         // Opening a pipe for reading normally waits for a writer, and none ever comes here; a
         // loader that waited would hang the test.
         ASSERT_EQ(::mkfifo((root / "pipe" / "client-profile.json").c_str(), 0600), 0);
       },
       "load client profile pipe: open *"},
      {"link to /dev/zero in place of a profile",
       [](const auto& root) {
         std::filesystem::create_directories(root / "zero");
         // The folder itself is real, so SubFolders reports it and the refusal has to come from
         // Load. Reading this device to its end would never finish.
         std::filesystem::create_symlink("/dev/zero", root / "zero" / "client-profile.json");
       },
       "load client profile zero: open *"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const auto root = tmp / "servers";
    c.setup(root);
    auto list = List(root);
    // error() may be asked for only when there is no value, so an unexpected success is recorded
    // and the case left.
    if (list.has_value()) {
      ADD_FAILURE() << c.name << ": listed " << list->size() << " profiles";
      continue;
    }
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(list.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << list.error().Message();
    } else {
      EXPECT_EQ(list.error().Message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(base::ErrorText(List("servers")), "client profile root must be absolute");
  TempDir tmp;
  WriteFile(tmp / "file", "");
  // A file as root fails to open with "not a directory", which must not be mistaken for a missing
  // root and an empty list.
  EXPECT_FALSE(List(tmp / "file").has_value());
}

TEST(RemoveTest, DeletesTheServerFolder) {
  TempDir tmp;
  const auto root = tmp / "servers";
  StoreIn(root, "acme+3Aprod", "acme:prod");
  WriteFile(root / "acme+3Aprod" / "cache" / "blob", "x");
  StoreIn(root, "other", "other");

  ASSERT_TRUE(Remove(tmp.path().native() + "/servers/.", "acme:prod").has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "acme+3Aprod"));
  EXPECT_TRUE(std::filesystem::exists(root / "other" / "client-profile.json"));
  // Removing a server that has no folder succeeds, since neither remove nor remove_all treats a
  // missing path as an error. A repeated removal is therefore harmless.
  EXPECT_TRUE(Remove(root, "never-there").has_value());

  auto list = List(root);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ServerID, "other");
}

TEST(RemoveTest, RefusesBadArguments) {
  TempDir tmp;
  const std::string kInvalid = "client profile root or server ID is invalid";
  EXPECT_EQ(base::ErrorText(Remove("servers", "a")), kInvalid);
  // An empty root is cleaned to ".", which is not absolute.
  EXPECT_EQ(base::ErrorText(Remove("", "a")), kInvalid);
  for (std::string id : {"", " ", "../x", "a/b", "..\\x", "a b", "a\tb", "a\rb", "a\nb"}) {
    EXPECT_EQ(base::ErrorText(Remove(tmp.path(), id)), kInvalid) << id;
  }
  // The explicit length keeps the NUL inside the identifier; a plain literal would end at "a",
  // which is valid.
  EXPECT_EQ(base::ErrorText(Remove(tmp.path(), std::string("a\0b", 3))), kInvalid);
  // ".." is a name like any other once encoded: it stays inside the root.
  std::filesystem::create_directory(tmp / ".+2E");
  // ValidServerID lets ".." through, and the encoded name leads to the folder created above.
  // Joined unencoded, it would have meant the parent of the root.
  EXPECT_TRUE(Remove(tmp.path(), "..").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / ".+2E"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path()));
}

}  // namespace
}  // namespace tavrel::clientprofile
