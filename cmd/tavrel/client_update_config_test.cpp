/*
 * Tests the update decision from its smallest rule up to the whole preparation: mode and package,
 * keyring, distribution defaults, then PrepareClientUpdate. Many cases copy the settings compiled
 * into the test program and change one or two fields, so one cause explains each refusal. Cases
 * that need a real release key are skipped or cut short when the build has none. Errors are
 * compared by their text, so rewording a message in the code means changing it here too.
 */
#include "cmd/tavrel/client_update_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using testing::FailsWith;

TEST(ClientSelfUpdateAllowedTest, Decision) {
  EXPECT_EQ(*ClientSelfUpdateAllowed(false, ""), true);
  EXPECT_EQ(*ClientSelfUpdateAllowed(false, "store"), false);
  // The store mode wins over the package check, so a packaged store build is no error.
  EXPECT_EQ(*ClientSelfUpdateAllowed(true, "store"), false);
  EXPECT_THAT(ClientSelfUpdateAllowed(true, ""), FailsWith("packaged Windows client requires a Store update build"));
  EXPECT_THAT(ClientSelfUpdateAllowed(false, "msix"), FailsWith("unknown Windows client update mode \"msix\""));
  // Both refusals apply here; this pins that the package one is reported first.
  EXPECT_THAT(ClientSelfUpdateAllowed(true, "msix"),
              FailsWith("packaged Windows client requires a Store update build"));
  // Linux has no package identity.
  EXPECT_EQ(*WindowsPackageIdentityPresent(), false);
}

// The test build trusts its own test key under "tavrel-test-01".
TEST(ClientReleaseKeyringTest, BuildKey) {
  const ReleaseSettings s = BuildReleaseSettings();
  if (s.PublicKeyB64.empty()) GTEST_SKIP() << "a build without a release key";
  auto keyring = ClientReleaseKeyring(s);
  ASSERT_TRUE(keyring);
  ASSERT_EQ(keyring->Keys.size(), 1u);
  EXPECT_EQ(keyring->Keys.begin()->first, s.KeyID);
  // Holds only while the configured key file is already in canonical form, because the keyring
  // stores the canonical text and not the decoded input.
  EXPECT_EQ(keyring->Keys.begin()->second, *base::json::Base64Decode(s.PublicKeyB64));
}

// Starts from a key and identifier that work, then spoils one of them at a time.
TEST(ClientReleaseKeyringTest, NoKeyring) {
  const ReleaseSettings build = BuildReleaseSettings();
  if (build.PublicKeyB64.empty()) GTEST_SKIP() << "a build without a release key";
  const std::string key = *base::json::Base64Decode(build.PublicKeyB64);
  std::string crlf = key;
  // After the insertion the "\r" is at position at and the same "\n" at at + 1, so the search
  // resumes at at + 2. Resuming one earlier would find that newline again without end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  auto with = [&](std::string b64, std::string id) {
    ReleaseSettings s = build;
    s.PublicKeyB64 = std::move(b64);
    s.KeyID = std::move(id);
    return ClientReleaseKeyring(s);
  };
  // A key file with CRLF line ends is accepted, and the entry equals the key with plain newlines.
  auto lenient = with(base::json::Base64Encode(crlf), "tavrel-test-01");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Keys.at("tavrel-test-01"), key);

  // An empty base64 value makes ClientReleaseKeyring take EmbeddedKey, which is then refused.
  EXPECT_FALSE(with("", "tavrel-test-01")) << "the placeholder";
  EXPECT_FALSE(with("not base64!", "tavrel-test-01"));
  // Only the comment line is replaced and the real key line stays, so the marker text alone causes
  // the refusal.
  EXPECT_FALSE(with(base::json::Base64Encode("untrusted comment: PLACEHOLDER\n" + key.substr(key.find('\n') + 1)),
                    "tavrel-test-01"));
  EXPECT_FALSE(
      with(base::json::Base64Encode("untrusted comment: xxxx\n" + key.substr(key.find('\n') + 1)), "tavrel-test-01"));
  // Valid base64 without a marker, so it gets as far as CanonicalSignifyPublicKey and is refused
  // there.
  EXPECT_FALSE(with(base::json::Base64Encode("untrusted comment: c\nRWQ=\n"), "tavrel-test-01"));
  // The leading blank counts: unlike the URL and the channel, the identifier is not trimmed.
  EXPECT_FALSE(with(build.PublicKeyB64, " tavrel-test-01"));
  // With the next case this pins the length limit: 129 characters are refused, 128 accepted.
  EXPECT_FALSE(with(build.PublicKeyB64, std::string(129, 'k')));
  EXPECT_TRUE(with(build.PublicKeyB64, std::string(128, 'k')));
}

TEST(DistributionClientUpdateConfigTest, Defaults) {
  const fs::path root = "/home/u/.local/share/tavrel/servers";
  ReleaseSettings s;
  // The star opens the Result and the expectation tests the optional inside, so this means success
  // with no configuration.
  EXPECT_FALSE(*DistributionClientUpdateConfig(s, root));
  s.RepoURL = " svn://updates.example.org/TAVREL-BIN ";
  EXPECT_THAT(DistributionClientUpdateConfig(s, root),
              FailsWith("client update distribution defaults require both repository URL and channel"));
  s.Channel = " alpha ";
  auto cfg = DistributionClientUpdateConfig(s, root);
  // Two layers are checked: the call succeeded, and it returned a configuration. The message tells
  // which one was missing.
  ASSERT_TRUE(cfg && *cfg) << (cfg ? "none" : cfg.error().Message());
  EXPECT_EQ((*cfg)->RepoURL, "svn://updates.example.org/TAVREL-BIN");
  EXPECT_EQ((*cfg)->Channel, "alpha");
  EXPECT_EQ((*cfg)->Component, "desktop");
  EXPECT_EQ((*cfg)->Platform, "linux-amd64");
  EXPECT_EQ((*cfg)->StatePath, "/home/u/.local/share/tavrel/update/state.json");
  EXPECT_EQ((*cfg)->StageRoot, "/home/u/.local/share/tavrel/update/stage");
  EXPECT_EQ((*cfg)->SVNProgram, "svn");
  EXPECT_FALSE((*cfg)->SSH);
  // Both settings are present, so the refusal comes from NewUpdateConfig and carries the added
  // prefix.
  s.RepoURL = "http://updates.example.org/TAVREL-BIN";
  EXPECT_THAT(DistributionClientUpdateConfig(s, root),
              FailsWith("invalid client update distribution defaults: config.update.repo_url: svn, svn+ssh or https "
                        "URL required"));
}

// Keeps the state, the stage and the XDG data folder inside a temporary directory. dir_ must be
// declared before data_, whose initializer uses it, since members are built in order of
// declaration.
class PrepareClientUpdateTest : public ::testing::Test {
 protected:
  config::UpdateConfig Block(std::string platform = "linux-amd64") const {
    // The last argument, the svn program, is left empty; SelfUpdateParts then expects "svn" in the
    // reader, so the default is covered as well.
    auto cfg = config::NewUpdateConfig("svn://127.0.0.1:3690/TAVREL-BIN", "beta", "", platform,
                                       (dir_ / "update/state.json").string(), (dir_ / "update/stage").string(), "");
    // ASSERT macros need a function returning void, so a broken fixture stops the program instead.
    if (!cfg) std::abort();
    return *cfg;
  }
  testing::TempDir dir_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
};

TEST_F(PrepareClientUpdateTest, SelfUpdateParts) {
  if (BuildReleaseSettings().PublicKeyB64.empty()) GTEST_SKIP() << "a build without a release key";
  auto d = PrepareClientUpdate(Block(), true, "/opt/tavrel/native-svn/x/tavrel-svn");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->Store);
  ASSERT_TRUE(d->SelfUpdate);
  const ClientUpdateTrust& t = *d->SelfUpdate;
  EXPECT_EQ(t.ChannelPath, "channels/beta.v2.json");
  EXPECT_EQ(t.Reader.RepoURL, "svn://127.0.0.1:3690/TAVREL-BIN");
  EXPECT_EQ(t.Reader.NativeProgram, "/opt/tavrel/native-svn/x/tavrel-svn");
  EXPECT_EQ(t.Reader.Program, "svn");
  EXPECT_EQ(t.Reader.Timeout, std::chrono::seconds(120));
  // Compares addresses after the decision was returned, which shows that the record did not move
  // and the resolver still points into it.
  EXPECT_EQ(t.Resolver.Fetcher, &t.Reader);
  EXPECT_EQ(t.Resolver.Verifier, &t.Keyring);
  EXPECT_EQ(t.Resolver.TrustedKeys, std::vector<std::string>{BuildReleaseSettings().KeyID});
  EXPECT_TRUE(t.InstallDir.is_absolute());
  struct stat st {};
  // Nothing in the fixture creates "update" or "stage", so this also shows that missing parent
  // folders are made.
  ASSERT_EQ(::stat((dir_ / "update/stage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrepareClientUpdateTest, OffStoreAndRefusals) {
  ReleaseSettings with_defaults = BuildReleaseSettings();
  with_defaults.RepoURL = "svn://updates.example.org/TAVREL-BIN";
  with_defaults.Channel = "alpha";
  // A block that says disabled wires nothing, even with build defaults.
  auto off = PrepareClientUpdate(std::nullopt, true, "", with_defaults);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->Store);
  EXPECT_FALSE(off->SelfUpdate);
  // No block at all and no defaults: off too.
  off = PrepareClientUpdate(std::nullopt, false, "", ReleaseSettings{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->SelfUpdate);

  // Keeps the valid defaults and passes a valid block, so only the mode can explain the missing
  // self-update.
  ReleaseSettings store = with_defaults;
  store.UpdateMode = "store";
  auto st = PrepareClientUpdate(Block(), true, "", store);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Store);
  EXPECT_FALSE(st->SelfUpdate);

  // The platform is checked before the keyring, so this case gives the same message in a build
  // without a release key.
  EXPECT_THAT(PrepareClientUpdate(Block("windows-amd64"), true, "", with_defaults),
              FailsWith("update platform \"windows-amd64\" does not match running client \"linux-amd64\""));
  ReleaseSettings placeholder = with_defaults;
  // Clearing the base64 value brings the embedded placeholder into use.
  placeholder.PublicKeyB64.clear();
  EXPECT_THAT(PrepareClientUpdate(Block(), true, "", placeholder),
              FailsWith("client update is enabled but this build has no production release key"));
  // Without a block the build's defaults count, and they are checked too.
  EXPECT_THAT(PrepareClientUpdate(std::nullopt, false, "", placeholder),
              FailsWith("client update is enabled but this build has no production release key"));
  config::UpdateConfig ssh = Block();
  // Changing the URL after construction bypasses NewUpdateConfig, so ValidateTransport has to
  // notice that the SSH profile is absent.
  ssh.RepoURL = "svn+ssh://_tavrel-data@updates.example.org/TAVREL-BIN";
  EXPECT_THAT(PrepareClientUpdate(ssh, true, "", with_defaults),
              FailsWith("config.update.ssh: explicit pinned transport profile required"));
  // A regular file as the parent makes creating the folder fail even for root, which a permission
  // bit would not.
  testing::WriteFile(dir_ / "blocked", "a file where the stage folder goes");
  config::UpdateConfig blocked = Block();
  blocked.StageRoot = (dir_ / "blocked" / "stage").string();
  // Without a key the keyring check fails first and staging is never reached. A plain return fits
  // here because the cases above have already run.
  if (with_defaults.PublicKeyB64.empty()) return;
  auto refused = PrepareClientUpdate(blocked, true, "", with_defaults);
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the rest is the text of the underlying error.
  EXPECT_TRUE(refused.error().Message().starts_with("prepare client update staging: ")) << refused.error().Message();
}

}  // namespace
}  // namespace tavrel::cmd
