// clientprofile_test.cpp: the profile record's rules and its file's bytes.
#include "pkg/clientprofile/clientprofile.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/testing/special_files.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientprofile/test_support.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::clientprofile {
namespace {

using namespace std::chrono_literals;
using testsupport::ModeOf;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// A valid profile with every field set, from which the tests derive their cases by changing a
// field or two. The 90-minute session time-out differs from the default on purpose of the file
// text: only then does Store write the member.
Profile Full() {
  Profile p;
  p.Schema = "tavrel.client-profile/v1";
  p.ServerID = "acme:prod";
  // The angle brackets and the ampersand must be escaped in the file, while the UTF-8 bytes of the
  // dash and the accented letters must pass through unchanged.
  p.DisplayName = "Acme <Prod> & Co \xE2\x80\x93 g\xC5\x82\xC3\xB3wny";
  p.Address = "svn.acme.example";
  p.ClientID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.IdentityFile = "/home/u/.local/share/tavrel/servers/acme+3Aprod/id_ed25519";
  p.KnownHosts = "/home/u/.local/share/tavrel/servers/acme+3Aprod/known_hosts";
  p.SSHPort = 2222;
  p.ServiceURL = "svn+ssh://svn.acme.example/service";
  p.ServiceWC = "/home/u/.local/share/tavrel/servers/acme+3Aprod/service";
  p.RelativeViewPath = "views/client.json";
  p.CachePath = "/home/u/.cache/tavrel/acme+3Aprod";
  p.PollInterval = 45s;
  p.SessionTimeout = 90min;
  return p;
}

// The exact bytes Store must write for Full(): a change to a field there, or to the order or
// format in Encode, has to be repeated here. FileWith relies on the layout, with one member to a
// line and two spaces before each.
constexpr std::string_view kFullText =
    "{\n"
    "  \"schema\": \"tavrel.client-profile/v1\",\n"
    "  \"server_id\": \"acme:prod\",\n"
    "  \"display_name\": \"Acme \\u003cProd\\u003e \\u0026 Co \xE2\x80\x93 g\xC5\x82\xC3\xB3wny\",\n"
    "  \"address\": \"svn.acme.example\",\n"
    "  \"client_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
    "  \"identity_file\": \"/home/u/.local/share/tavrel/servers/acme+3Aprod/id_ed25519\",\n"
    "  \"known_hosts\": \"/home/u/.local/share/tavrel/servers/acme+3Aprod/known_hosts\",\n"
    "  \"ssh_port\": 2222,\n"
    "  \"service_url\": \"svn+ssh://svn.acme.example/service\",\n"
    "  \"service_working_copy\": \"/home/u/.local/share/tavrel/servers/acme+3Aprod/service\",\n"
    "  \"relative_view_path\": \"views/client.json\",\n"
    "  \"cache_path\": \"/home/u/.cache/tavrel/acme+3Aprod\",\n"
    "  \"poll_interval\": \"45s\",\n"
    "  \"session_timeout\": \"1h30m0s\"\n"
    "}\n";

// A profile text (that of Full() unless given) with one member's raw JSON
// value replaced, or, with an empty value, the member left out.
std::string FileWith(std::string_view key, std::string_view raw, std::string_view base_text = kFullText) {
  std::string text(base_text);
  // The indentation, quotes and colon are part of the search, so a key's name inside some value
  // does not match.
  const std::string marker = "  \"" + std::string(key) + "\": ";
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << key;
  const size_t end = text.find('\n', at);
  // The last member has no comma at the end of its line; in kFullText that is session_timeout.
  const bool last = text[end - 1] != ',';
  if (raw.empty()) {
    // Takes the line feed along, so no blank line is left where the member was.
    text.erase(at, end + 1 - at);
    // The search runs backwards from the place of the erased line. With session_timeout gone, it
    // finds the comma after "45s" and removes it, since JSON allows none before the closing brace.
    if (last) text.erase(text.rfind(',', at), 1);  // the member before becomes last
  } else {
    // The raw text goes in as it is, so it may carry more than a value: "\"h\",\n  \"extra\": 1"
    // given for address also adds a member named extra. The line feed at end is not replaced.
    text.replace(at, end - at, marker + std::string(raw) + (last ? "" : ","));
  }
  return text;
}

// Counts direct entries only, a folder as one. The tests use it to notice a temporary file that
// was left behind.
size_t EntryCount(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(StoreTest, WritesTheExactTextOwnerOnly) {
  TempDir tmp;
  const auto dir = tmp / "servers" / "acme+3Aprod";
  const auto path = dir / "client-profile.json";
  // The second Store runs only when the assertion fails, to supply the message. Neither parent
  // folder exists yet, so Store has to make them.
  ASSERT_TRUE(Store(path, Full()).has_value()) << base::ErrorText(Store(path, Full()));
  EXPECT_EQ(ReadFile(path), kFullText);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_TRUE(privatefile::Verify(path).has_value()) << base::ErrorText(privatefile::Verify(path));
  EXPECT_TRUE(privatefile::Verify(dir).has_value()) << base::ErrorText(privatefile::Verify(dir));
  EXPECT_EQ(EntryCount(dir), 1u) << "no temporary file stays behind";

  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Compares every field, since Profile's equality is defaulted. It holds for the time-out because
  // 90 minutes is written out; a stored 30 minutes would come back as zero.
  EXPECT_EQ(*back, Full());
}

// Each case stores Full() with another time-out, compares the whole file, and loads it again. What
// is stored and what is loaded may differ, but the limit that SVNTimeout gives must stay the same.
TEST(StoreTest, SessionTimeoutIsLeftOutAtTheDefault) {
  struct Case {
    base::Duration stored;
    std::string member;  // raw member line, empty when left out
    base::Duration loaded;
  };
  // Zero, the default and a negative value all leave the member out and load as zero. The 31
  // minutes show that only exactly 30 counts as the default, and one minute and 24 hours are the
  // limits that Load still accepts.
  const std::vector<Case> cases = {
      {0s, "", 0s},
      {30min, "", 0s},
      {-5min, "", 0s},
      {1min, "\"1m0s\"", 1min},
      {45min, "\"45m0s\"", 45min},
      {24h, "\"24h0m0s\"", 24h},
      {31min, "\"31m0s\"", 31min},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Profile p = Full();
    p.SessionTimeout = c.stored;
    ASSERT_TRUE(Store(tmp / "client-profile.json", p).has_value());
    // An empty member makes FileWith drop the line together with the comma before it, which is the
    // text expected of Encode without a session time-out.
    EXPECT_EQ(ReadFile(tmp / "client-profile.json"), FileWith("session_timeout", c.member)) << c.stored.count();
    auto back = Load(tmp / "client-profile.json");
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->SessionTimeout, c.loaded);
    // A loaded zero must still act as 30 minutes.
    EXPECT_EQ(back->SVNTimeout(), c.loaded == 0s ? 30min : c.loaded);
  }
}

TEST(StoreTest, FailureLeavesThePreviousFile) {
  TempDir tmp;
  const auto path = tmp / "client-profile.json";
  ASSERT_TRUE(Store(path, Full()).has_value());

  Profile bad = Full();
  // Port 0 fails in Validate, before Store has written anything, so the earlier file must keep its
  // bytes.
  bad.SSHPort = 0;
  auto st = Store(path, bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "client profile transport is invalid");
  EXPECT_EQ(ReadFile(path), kFullText);

  // A target the rename cannot replace: the temporary file must not stay.
  std::filesystem::create_directory(tmp / "taken");
  // The target is now a folder with a file in it, which a rename cannot replace with a regular
  // file. This failure comes at the last step, after the temporary file was written.
  WriteFile(tmp / "taken" / "x", "");
  ASSERT_FALSE(Store(tmp / "taken", Full()).has_value());
  // The two entries are client-profile.json and the folder "taken"; a third would be the temporary
  // file.
  EXPECT_EQ(EntryCount(tmp.path()), 2u);

  // A folder that cannot be made.
  WriteFile(tmp / "plain", "");
  // The parent of this path is a regular file, so the write fails while the folder is being
  // prepared.
  EXPECT_FALSE(Store(tmp / "plain" / "client-profile.json", Full()).has_value());
}

// Each case breaks a copy of Full() and names the one message expected. Cases that break two
// fields pin down the order of the rules in Validate: schema and server ID, client ID, paths,
// transport, view path.
TEST(ValidateTest, FirstFailingRuleWins) {
  struct Case {
    std::string name;
    std::function<void(Profile&)> change;
    std::string want;  // empty: valid
  };
  const std::string kSchemaID = "client profile schema or server ID is invalid";
  const std::string kUUID = "client profile client ID must be UUID";
  const std::string kAbs = "client profile paths must be absolute";
  const std::string kTransport = "client profile transport is invalid";
  const std::string kView = "client profile view path is invalid";
  // Some values are chosen with care. The server ID with a NUL is built with its length, as the
  // literal alone would end at the NUL. The huge port is 2^32 + 22, which would pass as 22 if it
  // were cut to 32 bits. The view paths come in pairs around the cleaning step: "a/../../b" leaves
  // the folder and fails, "./a//b/../view.json" stays inside and passes.
  const std::vector<Case> cases = {
      {"full", [](Profile&) {}, ""},
      {"empty display name", [](Profile& p) { p.DisplayName = ""; }, ""},
      {"any session time-out", [](Profile& p) { p.SessionTimeout = 100h; }, ""},
      {"schema", [](Profile& p) { p.Schema = "tavrel.client-profile/v2"; }, kSchemaID},
      {"schema empty", [](Profile& p) { p.Schema = ""; }, kSchemaID},
      {"id empty", [](Profile& p) { p.ServerID = ""; }, kSchemaID},
      {"id blank", [](Profile& p) { p.ServerID = "\xC2\xA0"; }, kSchemaID},
      {"id slash", [](Profile& p) { p.ServerID = "a/b"; }, kSchemaID},
      {"id backslash", [](Profile& p) { p.ServerID = "a\\b"; }, kSchemaID},
      {"id NUL", [](Profile& p) { p.ServerID = std::string("a\0b", 3); }, kSchemaID},
      {"id CR", [](Profile& p) { p.ServerID = "a\rb"; }, kSchemaID},
      {"id LF", [](Profile& p) { p.ServerID = "a\nb"; }, kSchemaID},
      {"id tab", [](Profile& p) { p.ServerID = "a\tb"; }, kSchemaID},
      {"id blank inside", [](Profile& p) { p.ServerID = "a b"; }, kSchemaID},
      {"id with other characters", [](Profile& p) { p.ServerID = "CON.:*?\"<>|+\x01"; }, ""},
      {"schema before UUID",
       [](Profile& p) {
         // Both fields are broken, and the schema rule must answer first.
         p.Schema = "x";
         p.ClientID = "x";
       },
       kSchemaID},
      {"uuid", [](Profile& p) { p.ClientID = "not-a-uuid"; }, kUUID},
      {"uuid empty", [](Profile& p) { p.ClientID = ""; }, kUUID},
      {"uuid braced", [](Profile& p) { p.ClientID = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; }, ""},
      {"uuid urn", [](Profile& p) { p.ClientID = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }, ""},
      {"uuid 32 digits", [](Profile& p) { p.ClientID = "0f8fad5bd9cb469fa16570867728950e"; }, ""},
      {"uuid before paths",
       [](Profile& p) {
         // An empty cache path would fail the paths rule, but the client ID is checked before it.
         p.ClientID = "";
         p.CachePath = "";
       },
       kUUID},
      {"identity relative", [](Profile& p) { p.IdentityFile = "id_ed25519"; }, kAbs},
      {"known hosts relative", [](Profile& p) { p.KnownHosts = "./known_hosts"; }, kAbs},
      {"service wc empty", [](Profile& p) { p.ServiceWC = ""; }, kAbs},
      {"cache drive letter", [](Profile& p) { p.CachePath = "C:\\cache"; }, kAbs},
      {"paths before transport",
       [](Profile& p) {
         // The relative path must be reported, not the port.
         p.CachePath = "c";
         p.SSHPort = 0;
       },
       kAbs},
      {"port zero", [](Profile& p) { p.SSHPort = 0; }, kTransport},
      {"port too big", [](Profile& p) { p.SSHPort = 65536; }, kTransport},
      {"port huge", [](Profile& p) { p.SSHPort = 4294967318; }, kTransport},
      {"port 1", [](Profile& p) { p.SSHPort = 1; }, ""},
      {"port 65535", [](Profile& p) { p.SSHPort = 65535; }, ""},
      {"poll zero", [](Profile& p) { p.PollInterval = 0s; }, kTransport},
      {"poll negative", [](Profile& p) { p.PollInterval = -1s; }, kTransport},
      {"address blank", [](Profile& p) { p.Address = " \t"; }, kTransport},
      {"url empty", [](Profile& p) { p.ServiceURL = ""; }, kTransport},
      {"transport before view",
       [](Profile& p) {
         // The empty URL must be reported, not the view path that climbs out.
         p.ServiceURL = "";
         p.RelativeViewPath = "..";
       },
       kTransport},
      {"view dot", [](Profile& p) { p.RelativeViewPath = "."; }, kView},
      {"view empty", [](Profile& p) { p.RelativeViewPath = ""; }, kView},
      {"view cleans to dot", [](Profile& p) { p.RelativeViewPath = "a/.."; }, kView},
      {"view parent", [](Profile& p) { p.RelativeViewPath = ".."; }, kView},
      {"view escapes", [](Profile& p) { p.RelativeViewPath = "../view.json"; }, kView},
      {"view escapes after cleaning", [](Profile& p) { p.RelativeViewPath = "a/../../b"; }, kView},
      {"view absolute", [](Profile& p) { p.RelativeViewPath = "/view.json"; }, kView},
      {"view dotted name", [](Profile& p) { p.RelativeViewPath = "..view.json"; }, ""},
      {"view uncleaned inside", [](Profile& p) { p.RelativeViewPath = "./a//b/../view.json"; }, ""},
  };
  for (const Case& c : cases) {
    Profile p = Full();
    c.change(p);
    // ErrorText gives an empty text for a success, so one comparison serves valid and invalid
    // cases.
    EXPECT_EQ(base::ErrorText(p.Validate()), c.want) << c.name;
  }
}

// Covers what Load accepts and, where a file has two faults, which one it reports: decoding
// errors, then trailing data, the poll interval, the session time-out, and last the rules of
// Validate.
TEST(LoadTest, ReadsStrictly) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: loads; a trailing '*' matches a prefix
  };
  const std::string kTrailing = "client profile contains trailing data";
  const std::string kPoll = "client profile poll interval is invalid";
  const std::string kSession = "client profile session timeout is invalid";
  const std::string text(kFullText);
  // Everything up to the closing brace, so a case can go on with its own ending. With ",}x" the
  // object gets a stray comma and is broken, and that must be reported rather than the x after it.
  std::string before_end = text.substr(0, text.rfind('}'));
  // Nested FileWith calls change two members: the inner call edits the session time-out or another
  // later fault, and the outer one edits its result. "poll before session" makes both durations
  // unreadable and expects the poll message; "session before rules" pairs a 59-second time-out
  // with a wrong schema and expects the session message.
  const std::vector<Case> cases = {
      {"full", text, ""},
      {"white space after", text + " \t\r\n\n", ""},
      {"no final line feed", text.substr(0, text.size() - 1), ""},
      {"second object", text + "{}", kTrailing},
      {"junk after", text + "x", kTrailing},
      {"unknown key", FileWith("address", "\"h\",\n  \"extra\": 1"),
       "decode client profile: json: unknown member \"extra\""},
      {"unknown key before trailing data", FileWith("address", "\"h\",\n  \"extra\": 1") + "{}",
       "decode client profile: json: unknown member \"extra\""},
      {"broken object with junk after", before_end + ",}x", "decode client profile: json: *"},
      {"not an object", "[1]", "decode client profile: json: value is not an object"},
      {"empty file", "", "decode client profile: json: *"},
      {"string port", FileWith("ssh_port", "\"22\""),
       "decode client profile: json: member \"ssh_port\" must be an integer"},
      {"numeric id", FileWith("server_id", "7"), "decode client profile: json: member \"server_id\" must be a string"},
      {"null id is empty", FileWith("server_id", "null"), "client profile schema or server ID is invalid"},
      {"missing display name", FileWith("display_name", ""), ""},
      {"missing schema", FileWith("schema", ""), "client profile schema or server ID is invalid"},
      {"poll missing", FileWith("poll_interval", ""), kPoll},
      {"poll blank", FileWith("poll_interval", "\" \""), kPoll},
      {"poll zero", FileWith("poll_interval", "\"0s\""), kPoll},
      {"poll negative", FileWith("poll_interval", "\"-5s\""), kPoll},
      {"poll no unit", FileWith("poll_interval", "\"45\""), kPoll},
      {"poll trimmed", FileWith("poll_interval", "\" 1m30s\\t\""), ""},
      {"poll before session", FileWith("poll_interval", "\"x\"", FileWith("session_timeout", "\"x\"")), kPoll},
      {"session 59s", FileWith("session_timeout", "\"59s\""), kSession},
      {"session 24h0m1s", FileWith("session_timeout", "\"24h0m1s\""), kSession},
      {"session 1m0s", FileWith("session_timeout", "\"1m0s\""), ""},
      {"session 24h0m0s", FileWith("session_timeout", "\"24h0m0s\""), ""},
      {"session 90s", FileWith("session_timeout", "\"90s\""), ""},
      {"session garbage", FileWith("session_timeout", "\"soon\""), kSession},
      {"session blank is default", FileWith("session_timeout", "\"  \""), ""},
      {"session before rules", FileWith("schema", "\"x\"", FileWith("session_timeout", "\"59s\"")), kSession},
      {"rules after reading", FileWith("ssh_port", "0"), "client profile transport is invalid"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    WriteFile(tmp / "p.json", c.text);
    auto r = Load(tmp / "p.json");
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << base::ErrorText(r);
    } else if (c.want.ends_with('*')) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Drops the star and compares the rest as a prefix, for cases where the JSON decoder chooses
      // the end of the message.
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << r.error().Message();
    } else {
      EXPECT_EQ(base::ErrorText(r), c.want) << c.name;
    }
  }
}

TEST(LoadTest, ReadsOnlyTheFirstMebibyte) {
  TempDir tmp;
  // Whatever lies past the first MiB is never read.
  std::string padded(kFullText);
  // Fills the text with spaces to exactly 1,048,576 bytes, so that "junk" starts at the first byte
  // Load does not read. The spaces themselves are allowed after the object.
  padded.append((1 << 20) - padded.size(), ' ');
  WriteFile(tmp / "padded.json", padded + "junk");
  EXPECT_TRUE(Load(tmp / "padded.json").has_value()) << base::ErrorText(Load(tmp / "padded.json"));

  // An object longer than that is cut off, and so broken.
  WriteFile(tmp / "long.json", FileWith("display_name", "\"" + std::string(1 << 20, 'x') + "\""));
  // The name alone is 1,048,576 characters long, so the cut falls inside its string, and neither
  // the closing quote nor the brace is read.
  auto r = Load(tmp / "long.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("decode client profile: ")) << r.error().Message();
}

TEST(LoadTest, OpenFailureIsReturnedUnchanged) {
  TempDir tmp;
  auto r = Load(tmp / "missing.json");
  ASSERT_FALSE(r.has_value());
  // Callers tell a missing profile from a broken one by this test, so the open error has to arrive
  // without the "decode client profile" prefix that a failed read gets.
  EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("decode"), std::string::npos);
}

// Whatever is not a regular file is refused as it opens, before a read: a
// pipe without a writer answers at once, a device is never read.
TEST(LoadTest, AnythingButARegularFileIsAnOpenFailure) {
  TempDir tmp;
  const auto path = tmp / "client-profile.json";
  std::vector<tavrel::testing::NotAFile> cases = tavrel::testing::NotFiles();
  // A folder can be opened for reading on Linux, so it needs a check of the file's type rather
  // than a failed open.
  cases.push_back(
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "not a regular file (directory)"});
  for (const tavrel::testing::NotAFile& c : cases) {
    // All cases share one path, so what the previous one made has to go first. On the first round
    // there is nothing to remove, which is not an error.
    std::filesystem::remove_all(path);
    c.make(path);
    auto r = Load(path);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares the whole message, which shows that Load added nothing to it.
    EXPECT_EQ(r.error().Message(), "open " + path.native() + ": " + c.why) << c.name;
  }
}

TEST(NormalizeSessionTimeoutTest, AcceptsOneMinuteToADay) {
  struct Case {
    int64_t minutes;
    // Zero can mark a failure because no accepted input gives it: 0 minutes becomes 30.
    base::Duration want;  // zero: fails
  };
  // Both sides of each limit are here: 1 and 1440 pass, -1 and 1441 fail, and 0 is the default
  // rather than an error. The two ends of int64_t must be refused by the range check, before they
  // are converted to a duration.
  const std::vector<Case> cases = {
      {0, 30min}, {1, 1min}, {30, 30min},  {90, 90min},     {1440, 24h},
      {1441, 0s}, {-1, 0s},  {100000, 0s}, {INT64_MAX, 0s}, {INT64_MIN, 0s},
  };
  for (const Case& c : cases) {
    auto r = NormalizeSessionTimeout(c.minutes);
    if (c.want == 0s) {
      EXPECT_EQ(base::ErrorText(r), "session timeout must be between 1 and 1440 minutes") << c.minutes;
    } else {
      ASSERT_TRUE(r.has_value()) << c.minutes;
      EXPECT_EQ(*r, c.want) << c.minutes;
    }
  }
}

}  // namespace
}  // namespace tavrel::clientprofile
