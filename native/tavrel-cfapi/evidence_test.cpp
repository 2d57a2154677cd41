/*
 * Tests the one-line JSON record that BuildRegistrationEvidence writes about a sync root, and the
 * rules for two environment variables that steer registration tracing. The fixture's tests go
 * through Build, which supplies the fixed arguments, and Members, which checks the record's form
 * and splits it into raw values to compare. The platform and the root come from the base fixture,
 * while the registry, notification and bookmark files lie in a temporary directory of the
 * fixture's own. A test that needs a registered root registers it before building, because the
 * record shows what the platform holds at that moment.
 */
#include "native/tavrel-cfapi/evidence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/testing/scoped_env.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/shell_registration.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;

using tavrel::testing::ScopedEnv;

// Writes each byte as two lowercase digits, high half first, so 0x1f becomes "1f". The expected
// values below are built with it from raw bytes, which keeps them independent of the encoder under
// test.
std::string EvidenceHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned char because a plain char of 0x80 or more can be negative, and
  // the shift would then give a negative index into kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Puts every file of the shell environment under dir, so fixtures with different directories share
// no registry or bookmark state.
ShellEnvironment EvidenceShell(const std::filesystem::path& dir) {
  return ShellEnvironment{winlayer::Registry({dir / "reg" / "HKCU.json", dir / "reg" / "HKLM.json"}),
                          winlayer::ShellNotifier(dir / "notify.log"), dir / "bookmarks", "S-1-5-21-0-0-0-4242"};
}

TEST(RegistrationEvidence, ModeAndOperationIdRules) {
  struct ModeCase {
    std::optional<std::string> value;
    std::string mode;
  };
  // A mode counts only when the whole value matches one of three lowercase words. A capital
  // letter, a trailing blank or a doubled word gives the empty mode, the same as an unset
  // variable.
  const ModeCase modes[] = {
      {std::nullopt, ""},
      {"sample", "sample"},
      {"anomaly", "anomaly"},
      {"mutation", "mutation"},
      {"Mutation", ""},
      {"mutation ", ""},
      {"", ""},
      {"mutationmutation", ""},
      {"1", ""},
  };
  for (const auto& c : modes) {
    // The variable is set for one iteration only, as env is destroyed before the next case starts.
    ScopedEnv env("TAVREL_REGISTRATION_TRACE", c.value);
    EXPECT_EQ(RegistrationTraceMode(), c.mode) << c.value.value_or("(unset)");
  }
  struct IdCase {
    std::optional<std::string> value;
    bool kept;
  };
  // An id is kept whole or dropped whole, not cut or repaired. The kept ones have 1 to 64
  // characters out of lowercase hex digits and dashes: 64 times 'a' is kept and 65 times is
  // dropped, as are a capital, a blank and an underscore.
  const IdCase ids[] = {
      {std::nullopt, false},
      {"", false},
      {"0123456789abcdef-", true},
      {"6f1e4c3a-9b2d-4e58", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"6F1E", false},
      {"abc g", false},
      {"abc_1", false},
  };
  for (const auto& c : ids) {
    ScopedEnv env("TAVREL_REGISTRATION_OPERATION", c.value);
    EXPECT_EQ(RegistrationOperationId(), c.kept ? *c.value : std::string()) << c.value.value_or("(unset)");
  }
}

class RegistrationEvidenceTest : public testing::MountedRootTest {
 protected:
  // The record's members by name, checked to come in the record's order.
  std::map<std::string, std::string> Members(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline must also be the last character, so the record is exactly one line and can
    // be appended to a line-based log.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The values stay raw JSON text: a string keeps its quotes and an object its braces. That is
    // why the tests expect "\"op-1\"" and not the bare text.
    auto members = base::json::RawMembers(line);
    EXPECT_TRUE(members.has_value()) << line;
    std::map<std::string, std::string> out;
    // A failed EXPECT does not end the function, so this return keeps the loop below from
    // dereferencing an empty optional.
    if (!members) return out;
    // The full list of names in their fixed order. A member added to the record, removed from it
    // or moved within it needs the same change here.
    static const std::vector<std::string> kOrder = {"schema",
                                                    "operation_id",
                                                    "operation",
                                                    "phase",
                                                    "pid",
                                                    "helper_version",
                                                    "utc_filetime",
                                                    "result",
                                                    "requested_policy",
                                                    "root_utf16_hex",
                                                    "input_identity_hex",
                                                    "open_error",
                                                    "attributes_error",
                                                    "volume",
                                                    "file_id",
                                                    "attributes",
                                                    "reparse_tag",
                                                    "reparse_returned",
                                                    "reparse_error",
                                                    "healthy",
                                                    "anomaly",
                                                    "basic",
                                                    "provider",
                                                    "standard",
                                                    "shell",
                                                    "windows_status",
                                                    "windows_build",
                                                    "platform_hr",
                                                    "platform_build",
                                                    "platform_revision",
                                                    "platform_integration"};
    // The names are collected in a vector as well, because the map sorts by key and would lose the
    // order in which they came.
    std::vector<std::string> names;
    for (auto& [k, v] : *members) {
      names.push_back(k);
      out[k] = v;
    }
    EXPECT_EQ(names, kOrder);
    // Tests read this map with operator[], which yields an empty string for an unknown name, so a
    // misspelt member shows up as a mismatch against "".
    return out;
  }

  std::string Build(const std::string& root, const std::string* identity,
                    std::string_view op = "native_register_update", std::string_view phase = "after") {
    // The result code and the operation id are the same for every record built here. The tests
    // find them again as 2147942405, which is 0x80070005 in decimal, and "op-1". A null identity
    // means that the caller has none to compare.
    return BuildRegistrationEvidence(platform(), shell_, root, op, phase, 0x80070005, identity, "op-1");
  }

  // Must stay declared before shell_: members are initialised in declaration order, and the
  // initialiser of shell_ reads this directory's path.
  tavrel::testing::TempDir shell_dir_;
  ShellEnvironment shell_ = EvidenceShell(shell_dir_.path());
};

TEST_F(RegistrationEvidenceTest, HealthyRootRecordsWhatThePlatformHolds) {
  const std::string identity = "s1\x1fr1";
  ASSERT_EQ(platform().RegisterSyncRoot(root(), {IdentityBytes(identity), "Tavrel", "1"}), cf::kS_OK);
  // The inode number from stat serves as an independent source for the record's file id, which
  // also opens the basic and standard blocks.
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  auto serial = winlayer::VolumeSerial(root());
  ASSERT_TRUE(serial.has_value());

  // Taken before the record is built, so it is a lower bound for the time stamp in it.
  const auto before = std::chrono::system_clock::now();
  auto m = Members(Build(root(), &identity));
  // Converts to FILETIME: nanoseconds divided by 100 give ticks of 100 ns, and the constant is the
  // number of such ticks from 1601 to 1970.
  const int64_t filetime_now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count() / 100 +
      116444736000000000LL;
  EXPECT_EQ(m["schema"], "\"tavrel.registration-evidence/v1\"");
  EXPECT_EQ(m["operation_id"], "\"op-1\"");
  EXPECT_EQ(m["operation"], "\"native_register_update\"");
  EXPECT_EQ(m["phase"], "\"after\"");
  EXPECT_EQ(m["pid"], std::to_string(::getpid()));
  EXPECT_EQ(m["helper_version"], "\"0.2.0\"");
  int64_t filetime = std::stoll(m["utc_filetime"]);
  EXPECT_GE(filetime, filetime_now);
  // Ten million ticks make a second, so the record may be up to 600 seconds younger than the lower
  // bound, which leaves room for a slow machine.
  EXPECT_LT(filetime, filetime_now + 600LL * 10000000);
  EXPECT_EQ(m["result"], "2147942405");
  EXPECT_EQ(m["requested_policy"], "\"Tavrel/v1;progressive;always_full;track_all;no_hardlinks\"");
  EXPECT_EQ(m["root_utf16_hex"], "\"" + EvidenceHex(winlayer::Utf16Le(root())) + "\"");
  // UTF-16LE with a terminator: five characters and the closing zero make 12 bytes, and 0x1f
  // appears as "1f00".
  EXPECT_EQ(m["input_identity_hex"], "\"730031001f00720031000000\"");
  EXPECT_EQ(m["open_error"], "0");
  EXPECT_EQ(m["attributes_error"], "0");
  EXPECT_EQ(m["volume"], std::to_string(*serial));
  EXPECT_EQ(m["file_id"], std::to_string(st.st_ino));
  EXPECT_EQ(m["attributes"], std::to_string(kFileAttributeDirectory | kFileAttributeReparsePoint));
  EXPECT_EQ(m["reparse_tag"], "0");
  EXPECT_EQ(m["reparse_returned"], "0");
  // 4390 is the Win32 code ERROR_NOT_A_REPARSE_POINT. The reparse query reports it with no tag and
  // no bytes, although the attributes above carry the reparse flag, and the root still counts as
  // healthy.
  EXPECT_EQ(m["reparse_error"], "4390");
  EXPECT_EQ(m["healthy"], "true");
  EXPECT_EQ(m["anomaly"], "false");

  // The file id as eight bytes, lowest first. Shifting by 8 * i picks byte i whatever the byte
  // order of the host.
  std::string index_le;
  for (int i = 0; i < 8; i++)
    index_le.push_back(static_cast<char>((static_cast<uint64_t>(st.st_ino) >> (8 * i)) & 0xff));
  EXPECT_EQ(m["basic"], "{\"hr\":0,\"returned\":8,\"capacity\":4096,\"raw_hex\":\"" + EvidenceHex(index_le) + "\"}");
  // Name and version are fixed fields of 512 bytes, filled up with zeros. "Tavrel" covers the
  // first 12 bytes and "1" the first 2; replacing equal lengths keeps the field size, so the
  // provider block has 4 + 512 + 512 = 1028 bytes.
  std::string name(512, '\0'), version(512, '\0');
  name.replace(0, 12, winlayer::Utf16Le("Tavrel"));
  version.replace(0, 2, winlayer::Utf16Le("1"));
  const std::string provider_bytes = std::string(4, '\0') + name + version;  // no provider connected
  EXPECT_EQ(m["provider"],
            "{\"hr\":0,\"returned\":1028,\"capacity\":4096,\"raw_hex\":\"" + EvidenceHex(provider_bytes) + "\"}");
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain C
  // string would end. The sizes add up to 8 + 8 + 4 + 4 + 1028 + 4 + 12 = 1068, where 0x0c is the
  // length of the identity that follows it.
  const std::string standard_bytes = index_le + std::string("\x01\x00\x00\x00\x03\x00\x00\x00", 8) +
                                     std::string("\xff\xff\xff\x00", 4) + std::string(4, '\0') + provider_bytes +
                                     std::string("\x0c\x00\x00\x00", 4) + IdentityBytes(identity);
  EXPECT_EQ(m["standard"],
            "{\"hr\":0,\"returned\":1068,\"capacity\":4096,\"raw_hex\":\"" + EvidenceHex(standard_bytes) + "\"}");
  EXPECT_EQ(m["shell"], CollectShellRegistration(shell_, root()));
  // Nothing was registered with the shell here; the number is 0x80070490, the HRESULT form of
  // ERROR_NOT_FOUND.
  EXPECT_EQ(m["shell"], "{\"hr\":2147943568}");
  EXPECT_EQ(m["windows_status"], "-1");
  EXPECT_EQ(m["windows_build"], "0");
  EXPECT_EQ(m["platform_hr"], "0");
  EXPECT_EQ(m["platform_build"], std::to_string(cf::kPlatformInfo.build_number));
  EXPECT_EQ(m["platform_revision"], std::to_string(cf::kPlatformInfo.revision_number));
  EXPECT_EQ(m["platform_integration"], std::to_string(cf::kPlatformInfo.integration_number));

  // Without an identity of its own the writer accepts any non-empty one.
  auto without = Members(Build(root(), nullptr, "lifecycle", "move_before"));
  EXPECT_EQ(without["input_identity_hex"], "\"\"");
  EXPECT_EQ(without["healthy"], "true");
}

// Healthy and anomaly are not opposites: a folder that is no sync root, or does not exist, is
// neither.
TEST_F(RegistrationEvidenceTest, HealthyAndAnomalyRules) {
  const std::filesystem::path other = dir() / "other";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(dir() / "plain");
  ASSERT_EQ(platform().RegisterSyncRoot(other.string(), {IdentityBytes("x"), "OtherCloud", "9"}), cf::kS_OK);
  ASSERT_EQ(platform().RegisterSyncRoot(root(), {IdentityBytes("srv\x1frepo"), "Tavrel", "1"}), cf::kS_OK);
  std::filesystem::create_directories(std::filesystem::path(root()) / "sub");
  const std::string right = "srv\x1frepo";
  const std::string wrong = "srv\x1fother";
  // The HRESULT form of Win32 error 390, a path not under a sync root, written in decimal as the
  // record does.
  const std::string not_under = std::to_string(0x80070186u);
  struct Case {
    std::string path;
    const std::string* identity;
    std::string healthy, anomaly, basic_hr, open_error;
  };
  // The "sub" case shows that a successful basic query alone proves no sync root: it returns 0 for
  // a folder inside a root too. Both identity cases use the same root, so only the identity passed
  // in turns healthy into anomaly.
  const Case cases[] = {
      {root(), &right, "true", "false", "0", "0"},
      // A root whose identity is not the writer's does not look right.
      {root(), &wrong, "false", "true", "0", "0"},
      // Another provider's root is a sync root that is not ours.
      {other.string(), nullptr, "false", "true", "0", "0"},
      // A folder inside a root is no sync root.
      {root() + "/sub", nullptr, "false", "false", "0", "0"},
      {(dir() / "plain").string(), nullptr, "false", "false", not_under, "0"},
      {(dir() / "missing").string(), nullptr, "false", "false", std::to_string(cf::kE_FAIL), "2"},
  };
  for (const auto& c : cases) {
    auto m = Members(Build(c.path, c.identity));
    EXPECT_EQ(m["healthy"], c.healthy) << c.path;
    EXPECT_EQ(m["anomaly"], c.anomaly) << c.path;
    // Cuts the block at its first comma, leaving text such as {"hr":0, so the cases need not know
    // the raw bytes.
    EXPECT_EQ(m["basic"].substr(0, m["basic"].find(',')), "{\"hr\":" + c.basic_hr) << c.path;
    EXPECT_EQ(m["open_error"], c.open_error) << c.path;
  }
  // A missing root is read no further.
  auto missing = Members(Build((dir() / "missing").string(), nullptr));
  EXPECT_EQ(missing["attributes_error"], "2");
  EXPECT_EQ(missing["reparse_error"], "2");
  EXPECT_EQ(missing["file_id"], "0");
  EXPECT_EQ(missing["standard"], "{\"hr\":2147500037,\"returned\":0,\"capacity\":4096,\"raw_hex\":\"\"}");
  // A plain folder is a directory without a reparse point.
  auto plain = Members(Build((dir() / "plain").string(), nullptr));
  EXPECT_EQ(plain["attributes"], std::to_string(kFileAttributeDirectory));
}

TEST_F(RegistrationEvidenceTest, RecordsBeyondTheCapAreNotBuilt) {
  // Each character of a root's path is four hex digits in the record.
  const std::string within = "/" + std::string(7000, 'a');
  // This path has 8201 characters and needs 32804 hex digits, against 28004 for the 7001
  // characters of the shorter one. The cap lies between the two resulting records.
  const std::string beyond = "/" + std::string(8200, 'a');
  const std::string line = Build(within, nullptr);
  ASSERT_FALSE(line.empty());
  EXPECT_LE(line.size(), kEvidenceRecordLimit);
  // An unusable path does not stop the record: the error goes into open_error and the rest is
  // still written. Only the size of the record makes Build return an empty string.
  EXPECT_EQ(Members(line)["open_error"], "206");  // too long to open
  EXPECT_EQ(Build(beyond, nullptr), "");
}

}  // namespace
}  // namespace tavrel::cfapi
