/*
 * Tests the sync root verbs by running tavrel-cfapi as a separate process against the fixture's
 * service, then checking its exit code, answer document and evidence records. RunVerb points the
 * process at shell files in a temporary folder, and Shell, UserRegistry and Bookmarks open those
 * same files from the test, so both sides see one state. Records decodes standard error, where the
 * evidence arrives as one JSON object per line. Platform state is read back through platform(), so
 * a test does not rely on the answer alone.
 */
#include "native/tavrel-cfapi/sync_root_verbs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/desktop_bookmarks.hpp"
#include "internal/winlayer/registry.hpp"
#include "internal/winlayer/shell_notify.hpp"
#include "internal/winlayer/syncroot_manager.hpp"
#include "internal/winlayer/user_sid.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "native/tavrel-cfapi/shell_registration.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {
namespace {

namespace cf = winlayer::cloudfiles;
using namespace std::chrono_literals;

using VerbRun = testing::CfapiRun;

// Runs tavrel-cfapi against the fixture's service with the user's shell
// files in a folder of the test, standard error kept apart.
class SyncRootVerbsTest : public testing::MountedRootTest {
 protected:
  VerbRun RunVerb(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    // The two trace variables are listed with no value, so a run is untraced unless the test asks
    // for tracing.
    std::map<std::string, std::optional<std::string>> vars = {
        {"XDG_DATA_HOME", (home_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
        {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
        {"TAVREL_SHELL_NOTIFY_LOG", NotifyLog().string()},
        {"TAVREL_REGISTRY_MACHINE", (home_.path() / "HKLM.json").string()},
        {"TAVREL_REGISTRATION_TRACE", std::nullopt},
        {"TAVREL_REGISTRATION_OPERATION", std::nullopt},
    };
    // Applied last, so a test's own values replace the defaults above.
    for (auto& [k, v] : extra) vars[k] = v;
    return Run(args, {}, vars);
  }

  std::filesystem::path NotifyLog() const { return home_.path() / "notify.log"; }
  // These paths must agree with the XDG_DATA_HOME and TAVREL_REGISTRY_MACHINE values in RunVerb;
  // otherwise the test would look at a registry the process never wrote.
  winlayer::Registry UserRegistry() const {
    return winlayer::Registry(
        {home_.path() / "data" / "tavrel" / "registry" / "HKCU.json", home_.path() / "HKLM.json"});
  }
  std::filesystem::path Bookmarks() const { return home_.path() / "config" / "gtk-3.0" / "bookmarks"; }
  // Lets a test call the shell lookup functions directly, on the files the process has just
  // changed.
  ShellEnvironment Shell() const {
    return ShellEnvironment{UserRegistry(), winlayer::ShellNotifier(NotifyLog()), Bookmarks(),
                            winlayer::CurrentUserSid()};
  }

  // The records of a run's standard error, one decoded object per line.
  static std::vector<base::json::Value> Records(const std::string& err) {
    std::vector<base::json::Value> out;
    size_t at = 0;
    while (at < err.size()) {
      size_t nl = err.find('\n', at);
      EXPECT_NE(nl, std::string::npos) << "a record without its line end";
      // Without a line end there is no next position to move to, so the loop stops after the
      // failed expectation.
      if (nl == std::string::npos) break;
      auto v = base::json::Decode(std::string_view(err).substr(at, nl - at));
      EXPECT_TRUE(v.has_value()) << err.substr(at, nl - at);
      // A line that does not decode fails the test but is skipped, so the records after it are
      // still returned.
      if (v) out.push_back(std::move(*v));
      at = nl + 1;
    }
    return out;
  }

  tavrel::testing::TempDir home_;
};

std::string VerbsHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: a negative char would index outside the digit table. For 0x1f the
  // shift gives 1 and the mask gives 15, which yields "1f".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

TEST_F(SyncRootVerbsTest, RegisterThenInfoIsOurs) {
  // The escape ends at 'r', which is not a hex digit, so the identity is "s1", the byte 0x1f and
  // "r1", five bytes in all.
  auto reg = RunVerb({"register", "--root", root(), "--identity", "s1\x1fr1"});
  EXPECT_EQ(reg.exit_code, 0);
  EXPECT_EQ(reg.out, SuccessDocument("registered"));
  EXPECT_EQ(reg.err, "");
  cf::SyncRootInfo info;
  ASSERT_EQ(platform().GetSyncRootInfoByPath(root(), &info), cf::kS_OK);
  EXPECT_EQ(info.identity, IdentityBytes("s1\x1fr1"));
  EXPECT_EQ(info.provider_name, "Tavrel");
  EXPECT_EQ(info.provider_version, "1");

  std::filesystem::create_directories(std::filesystem::path(root()) / "a" / "b");
  // The root takes the direct path through FolderSyncRootInfo; the nested folder makes it look up
  // the root by file index and compare paths. Both must give the same answer.
  for (const std::string& folder : {root(), root() + "/a/b"}) {
    auto r = RunVerb({"info", "--root", folder});
    EXPECT_EQ(r.exit_code, 0) << folder;
    EXPECT_EQ(r.out,
              "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"provider\":\"Tavrel\",\"status\":0,\"ours\":true}\n")
        << folder;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SyncRootVerbsTest, InfoOfAnotherProvidersRootAndOfNoRoot) {
  const std::filesystem::path other = dir() / "other";
  std::filesystem::create_directories(other / "inner");
  std::filesystem::create_directories(dir() / "plain");
  // The quotes in the provider name prove that it is escaped when it is put into the JSON answer.
  ASSERT_EQ(platform().RegisterSyncRoot(other.string(), {IdentityBytes("x"), "Other \"Cloud\"", "9"}), cf::kS_OK);

  // Asks about a subfolder, so the provider must be found from the root above it.
  auto r = RunVerb({"info", "--root", (other / "inner").string()}, {{"TAVREL_REGISTRATION_TRACE", "mutation"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"provider\":\"Other \\\"Cloud\\\"\",\"status\":0,"
            "\"ours\":false}\n");
  // A provider that is not ours is worth a record in any mode.
  auto records = Records(r.err);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["operation"], "info");
  EXPECT_EQ(records[0]["phase"], "observation");
  // The query itself succeeded; the record exists because of the provider name, not because of an
  // error.
  EXPECT_EQ(records[0]["result"], 0);

  const HRESULT not_under = HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot);
  auto none = RunVerb({"info", "--root", (dir() / "plain").string()}, {{"TAVREL_REGISTRATION_TRACE", "anomaly"}});
  EXPECT_EQ(none.exit_code, 1);
  // The stage is "sync_root_info" because being outside a sync root is an ordinary answer, unlike
  // the missing folder at the end of this test.
  EXPECT_EQ(none.out, FailureDocument("sync_root_info", not_under));
  records = Records(none.err);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], not_under);

  // Our own root is recorded only when sampling.
  auto ours = RunVerb({"info", "--root", root()}, {{"TAVREL_REGISTRATION_TRACE", "mutation"}});
  EXPECT_EQ(ours.err, "");
  auto sampled = RunVerb({"info", "--root", root()}, {{"TAVREL_REGISTRATION_TRACE", "sample"}});
  EXPECT_EQ(Records(sampled.err).size(), 1u);

  // The folder cannot be opened, so the failure comes before the platform is asked and is named as
  // a boundary failure.
  auto missing = RunVerb({"info", "--root", (dir() / "missing").string()});
  EXPECT_EQ(missing.out, FailureDocument("sync_root_boundary", HresultFromWin32(cf::kErrorFileNotFound)));
}

TEST_F(SyncRootVerbsTest, RegisterEvidenceFollowsTheMode) {
  const std::string identity = "s1\x1fr1";
  struct Case {
    std::optional<std::string> trace;
    std::optional<std::string> operation;
    size_t records;
    std::string operation_id;
  };
  // The mode is matched exactly, so "Mutation" records nothing. The operation id is kept for
  // "0123-abcdef" and for 64 letters, but "ABC" and 65 letters are dropped. A dropped id does not
  // suppress the records; they carry an empty operation_id.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, ""},           {"Mutation", "abc", 0, ""},
      {"mutation", "0123-abcdef", 2, "0123-abcdef"}, {"anomaly", "ABC", 2, ""},
      {"sample", std::string(65, 'a'), 2, ""},       {"sample", std::string(64, 'a'), 2, std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.trace) env["TAVREL_REGISTRATION_TRACE"] = *c.trace;
    if (c.operation) env["TAVREL_REGISTRATION_OPERATION"] = *c.operation;
    // Each run starts from the fixture's registration, whose identity is
    // not the one asked for.
    ASSERT_EQ(platform().RegisterSyncRoot(root(), {"srv\x1frepo", "Tavrel", "1"}), cf::kS_OK);
    auto r = RunVerb({"register", "--root", root(), "--identity", identity}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, SuccessDocument("registered"));
    auto records = Records(r.err);
    ASSERT_EQ(records.size(), c.records) << c.trace.value_or("(unset)");
    // With tracing off, only the answer and the absence of records can be checked.
    if (c.records == 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    // The expected file id and volume are taken from the folder by the test itself, so the records
    // are compared with an independent reading.
    auto serial = winlayer::VolumeSerial(root());
    ASSERT_TRUE(serial.has_value());
    const std::string phases[] = {"before", "after"};
    for (size_t i = 0; i < 2; i++) {
      auto& rec = records[i];
      EXPECT_EQ(rec["operation_id"], c.operation_id);
      EXPECT_EQ(rec["operation"], "native_register_update");
      EXPECT_EQ(rec["phase"], phases[i]);
      EXPECT_EQ(rec["result"], 0);
      EXPECT_EQ(rec["input_identity_hex"], VerbsHex(IdentityBytes(identity)));
      EXPECT_EQ(rec["file_id"], static_cast<uint64_t>(st.st_ino));
      EXPECT_EQ(rec["volume"], *serial);
      EXPECT_EQ(rec["open_error"], 0);
      // The records come from the process that ran the verb, not from the test.
      EXPECT_NE(rec["pid"], static_cast<uint32_t>(::getpid()));
      // No shell registration is made in this test. The unregister test sees the same value once
      // the shell entry has been removed.
      EXPECT_EQ(rec["shell"]["hr"], 0x80070490u);
    }
    // Before the update the root holds the old identity: a sync root that
    // does not look right; after it, exactly the asked one.
    EXPECT_EQ(records[0]["healthy"], false);
    EXPECT_EQ(records[0]["anomaly"], true);
    EXPECT_EQ(records[1]["healthy"], true);
    EXPECT_EQ(records[1]["anomaly"], false);
    cf::SyncRootInfo info;
    ASSERT_EQ(platform().GetSyncRootInfoByPath(root(), &info), cf::kS_OK);
    // The explicit length of 4 keeps the zero bytes; without it the string would end after its
    // first byte.
    std::string standard_tail = std::string("\x0c\x00\x00\x00", 4) + info.identity;
    std::string raw = records[1]["standard"]["raw_hex"];
    // Each byte is two hex digits, so the tail takes twice its size at the end of the dump.
    EXPECT_EQ(raw.substr(raw.size() - 2 * standard_tail.size()), VerbsHex(standard_tail));
    EXPECT_EQ(records[1]["standard"]["returned"], 1056 + info.identity.size());
    // Sixteen hex digits are eight raw bytes.
    EXPECT_EQ(records[1]["basic"]["raw_hex"].get<std::string>().size(), 16u);
  }
}

TEST_F(SyncRootVerbsTest, RegisterFailureCarriesThePlatformResult) {
  // A folder inside a registered root cannot become a root of its own.
  std::filesystem::create_directories(std::filesystem::path(root()) / "inner");
  // Tracing is on so that the platform's result can be read from the record as well as from the
  // answer.
  auto r = RunVerb({"register", "--root", root() + "/inner", "--identity", "x"},
                   {{"TAVREL_REGISTRATION_TRACE", "mutation"}});
  EXPECT_EQ(r.exit_code, 1);
  auto records = Records(r.err);
  ASSERT_EQ(records.size(), 2u);
  // The exact error is not fixed here. What matters is that the "after" record and the answer
  // document carry the same nonzero result.
  const uint32_t hr = records[1]["result"];
  EXPECT_NE(hr, 0u);
  EXPECT_EQ(r.out, FailureDocument("register_sync_root", hr));
}

TEST_F(SyncRootVerbsTest, UnregisterRemovesBothRegistrationsAndTheBookmark) {
  // Sets up the shell side through the real verb, so unregister has both a platform and a shell
  // registration to remove.
  auto shell = RunVerb({"shell-register", "--root", root(), "--identity", "s1\x1fr1", "--icon",
                        "/opt/tavrel/tavrel.png", "--visible", "1"});
  ASSERT_EQ(shell.exit_code, 0) << shell.out;
  std::string id;
  ASSERT_EQ(BuildSyncRootId(root(), &id), cf::kS_OK);
  std::optional<winlayer::SyncRootRegistration> found;
  ASSERT_EQ(FindSyncRootInfoById(Shell(), id, &found), cf::kS_OK);
  ASSERT_TRUE(found.has_value());
  const std::string display = found->Record.DisplayNameResource;
  ASSERT_TRUE(winlayer::ShowBookmark(Bookmarks(), root(), display).has_value());
  // A bookmark for an unrelated folder, which has to survive the removal.
  ASSERT_TRUE(winlayer::ShowBookmark(Bookmarks(), "/home/someone/else", "Else").has_value());
  // Counted before the verb runs, so that notices from the setup are not taken for its own.
  const auto notices_before = winlayer::ReadShellNotifications(NotifyLog());
  ASSERT_TRUE(notices_before.has_value());

  auto r = RunVerb({"unregister", "--root", root()}, {{"TAVREL_REGISTRATION_TRACE", "mutation"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, SuccessDocument("unregistered"));
  cf::SyncRootInfo info;
  EXPECT_EQ(platform().GetSyncRootInfoByPath(root(), &info), HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot));
  // Cleared so that the value found before the removal cannot be mistaken for the result of the
  // second lookup.
  found.reset();
  ASSERT_EQ(FindSyncRootInfoById(Shell(), id, &found), cf::kS_OK);
  EXPECT_FALSE(found.has_value());
  auto manager_keys = UserRegistry().SubKeys(winlayer::Hive::kCurrentUser, winlayer::kSyncRootManagerKey);
  ASSERT_TRUE(manager_keys.has_value());
  EXPECT_TRUE(manager_keys->empty());
  const std::string bookmarks = tavrel::testing::ReadFile(Bookmarks());
  // The space after the URI ends it, so a bookmark for a longer path that begins the same way
  // would not match.
  EXPECT_EQ(bookmarks.find(winlayer::BookmarkUri(root()) + " "), std::string::npos) << bookmarks;
  EXPECT_NE(bookmarks.find("file:///home/someone/else Else"), std::string::npos) << bookmarks;

  auto notices = winlayer::ReadShellNotifications(NotifyLog());
  ASSERT_TRUE(notices.has_value());
  // The whole removal sends exactly one new notice, an update of the root folder.
  ASSERT_EQ(notices->size(), notices_before->size() + 1);
  EXPECT_EQ(notices->back(), (winlayer::ShellNotification{winlayer::kShcneUpdateDir,
                                                          winlayer::kShcnfPathW | winlayer::kShcnfFlush, root()}));

  auto records = Records(r.err);
  ASSERT_EQ(records.size(), 4u);
  // The native pair comes first because the shell registration is removed only after the platform
  // call has been accepted.
  const std::pair<std::string, std::string> expected[] = {{"native_unregister", "before"},
                                                          {"native_unregister", "after"},
                                                          {"shell_unregister", "before"},
                                                          {"shell_unregister", "after"}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(records[i]["operation"], expected[i].first);
    EXPECT_EQ(records[i]["phase"], expected[i].second);
    EXPECT_EQ(records[i]["result"], 0);
    EXPECT_EQ(records[i]["input_identity_hex"], "");
  }
  EXPECT_EQ(records[0]["healthy"], true);
  EXPECT_EQ(records[0]["basic"]["hr"], 0);
  // The "after" record is a fresh look at the root, which no longer finds a registration.
  EXPECT_EQ(records[1]["basic"]["hr"], HresultFromWin32(cf::kErrorCloudFileNotUnderSyncRoot));
  EXPECT_EQ(records[2]["shell"]["hr"], 0);
  EXPECT_EQ(records[3]["shell"]["hr"], 0x80070490u);

  // A root that is no longer registered anywhere unregisters again.
  auto again = RunVerb({"unregister", "--root", root()});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, SuccessDocument("unregistered"));
  auto after = winlayer::ReadShellNotifications(NotifyLog());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), notices->size());  // nothing was removed, nothing to tell
}

// Refusal covers two cases: a root registered by another provider, and a plain subfolder of our
// own root. Unregistering the subfolder must not reach up and remove the root above it.
TEST_F(SyncRootVerbsTest, UnregisterOfAnotherProvidersRootIsRefused) {
  const std::filesystem::path other = dir() / "other";
  std::filesystem::create_directories(other / "inner");
  ASSERT_EQ(platform().RegisterSyncRoot(other.string(), {IdentityBytes("x"), "OtherCloud", "9"}), cf::kS_OK);
  for (const std::string& folder : {other.string(), root() + "/sub"}) {
    if (folder == root() + "/sub") std::filesystem::create_directories(folder);
    auto r = RunVerb({"unregister", "--root", folder}, {{"TAVREL_REGISTRATION_TRACE", "mutation"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, FailureDocument("unregister_root_not_owned", cf::kE_ACCESSDENIED)) << folder;
    // Tracing is on, yet there is no record, because the ownership check comes before the first
    // one is written.
    EXPECT_EQ(r.err, "");
  }
  // Neither refusal may have changed anything, so both roots must still be registered.
  cf::SyncRootInfo info;
  EXPECT_EQ(platform().GetSyncRootInfoByPath(other.string(), &info), cf::kS_OK);
  EXPECT_EQ(info.provider_name, "OtherCloud");
  EXPECT_EQ(platform().GetSyncRootInfoByPath(root(), &info), cf::kS_OK);
}

TEST_F(SyncRootVerbsTest, RevertTurnsAPlaceholderIntoAPlainFile) {
  // The last argument is 0 here and 10 for g.txt below. An empty file has no bytes to wait for, so
  // it can be reverted at once.
  MakePlaceholder(root(), "f.txt", IdentityBytes("tavrel.remote/v1:f"), 0);
  const std::string path = root() + "/f.txt";
  cf::PlaceholderInfo info;
  ASSERT_EQ(platform().GetPlaceholderInfo(path, &info), cf::kS_OK);
  auto r = RunVerb({"revert", "--root", path});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, SuccessDocument("reverted"));
  // The same query that succeeded before the verb must now say that the file is not a cloud file,
  // while the file itself remains.
  EXPECT_EQ(platform().GetPlaceholderInfo(path, &info), HresultFromWin32(cf::kErrorNotACloudFile));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  // A placeholder without its bytes cannot become a plain file.
  MakePlaceholder(root(), "g.txt", IdentityBytes("tavrel.remote/v1:g"), 10);
  auto partial = RunVerb({"revert", "--root", root() + "/g.txt"});
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_EQ(partial.out, FailureDocument("revert_placeholder", HresultFromWin32(cf::kErrorRetry)));
  auto missing = RunVerb({"revert", "--root", root() + "/missing.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  // rfind with position 0 matches only at the start, so this checks the stage name and leaves the
  // HRESULT open.
  EXPECT_EQ(missing.out.rfind("{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"revert_placeholder\"", 0), 0u);
}

TEST_F(SyncRootVerbsTest, RegistrationSnapshotAnswersWithOrWithoutEvidence) {
  // Without a trace mode the verb writes no evidence but still answers success, so a caller need
  // not know whether tracing is on.
  auto quiet = RunVerb({"registration-snapshot", "--root", root(), "--phase", "move_after"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, SuccessDocument("diagnostic_snapshot"));
  EXPECT_EQ(quiet.err, "");
  auto traced = RunVerb({"registration-snapshot", "--root", root(), "--phase", "move_after"},
                        {{"TAVREL_REGISTRATION_TRACE", "anomaly"}, {"TAVREL_REGISTRATION_OPERATION", "f00d"}});
  EXPECT_EQ(traced.out, SuccessDocument("diagnostic_snapshot"));
  auto records = Records(traced.err);
  // A snapshot writes a single record, unlike the pairs around register and unregister, and its
  // phase is the text given on the command line.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["operation"], "lifecycle");
  EXPECT_EQ(records[0]["phase"], "move_after");
  EXPECT_EQ(records[0]["operation_id"], "f00d");
  EXPECT_EQ(records[0]["result"], 0);
  // The verb passes no identity to the evidence, so the field is present but empty.
  EXPECT_EQ(records[0]["input_identity_hex"], "");
  EXPECT_EQ(records[0]["healthy"], true);
}

}  // namespace
}  // namespace tavrel::cfapi
