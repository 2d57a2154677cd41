// state_files_test.cpp: activation.json, the reconnect key and the deploy
// endpoint's host key in real temporary folders, with keys of ssh-keygen for
// the files this installation never writes itself.
#include "pkg/deploy/state_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/deploy/test_keys.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using testkeys::Keygen;
using testkeys::ModeOf;

constexpr std::string_view kDeployID = "3e1f6c2a-9b84-4d57-a0c3-5f2e8d71b694";

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ActivationSession, IsCreatedOnceAndReadBack) {
  TempDir tmp;
  const auto root = tmp / "servers/home";
  auto first = PrepareActivationSession(root);
  ASSERT_THAT(first, IsOk());
  auto uuid = base::Uuid::Parse(first->DeployRequestID);
  ASSERT_THAT(uuid, IsOk());
  EXPECT_EQ(uuid->Version(), 4);
  EXPECT_EQ(uuid->String(), first->DeployRequestID);
  EXPECT_EQ(ReadFile(root / "activation.json"),
            "{\n  \"schema\": \"tavrel.activation-session/v1\",\n"
            "  \"deploy_request_id\": \"" +
                first->DeployRequestID + "\"\n}\n");
  EXPECT_EQ(ModeOf(root / "activation.json"), 0600u);
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_THAT(privatefile::Verify(root / "activation.json"), IsOk());

  auto second = PrepareActivationSession(root.string() + "/./");
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->DeployRequestID, first->DeployRequestID);
  EXPECT_EQ(Names(root), std::vector<std::string>{"activation.json"});
}

TEST(ActivationSession, ConcurrentPreparationsAgree) {
  TempDir tmp;
  std::vector<std::string> ids(8);
  {
    std::vector<std::jthread> tasks;
    for (auto& id : ids) {
      tasks.emplace_back([&] { id = PrepareActivationSession(tmp.path()).value().DeployRequestID; });
    }
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"activation.json"});
}

TEST(ActivationSession, RefusesARecordItCannotTrustAndLeavesItAlone) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::string id(kDeployID);
  const Case cases[] = {
      {"{\"schema\":\"tavrel.activation-session/v1\",\"deploy_request_id\":\"" + id + "\",\"extra\":1}\n",
       "decode activation session: json: unknown member \"extra\""},
      {"{\"schema\":\"tavrel.activation-session/v2\",\"deploy_request_id\":\"" + id + "\"}\n",
       "unsupported activation session schema"},
      {"{\"deploy_request_id\":\"" + id + "\"}\n", "unsupported activation session schema"},
      {"{\"schema\":\"tavrel.activation-session/v1\",\"deploy_request_id\":\"deploy-7\"}\n",
       "activation deploy request ID must be UUID"},
      {"{\"schema\":\"tavrel.activation-session/v1\",\"deploy_request_id\":7}\n",
       "decode activation session: json: member \"deploy_request_id\" must be a string"},
      {"", "decode activation session: json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    WriteFile(tmp / "activation.json", c.content);
    EXPECT_THAT(PrepareActivationSession(tmp.path()), FailsWith(c.error)) << c.content;
    EXPECT_EQ(ReadFile(tmp / "activation.json"), c.content);
  }
}

TEST(ActivationSession, AcceptsEveryTextualUUIDFormAndRefusesARelativeRoot) {
  TempDir tmp;
  const std::string braced = "{3E1F6C2A-9B84-4D57-A0C3-5F2E8D71B694}";
  WriteFile(tmp / "activation.json",
            "{\"schema\":\"tavrel.activation-session/v1\",\"deploy_request_id\":\"" + braced + "\"}");
  EXPECT_EQ(PrepareActivationSession(tmp.path()).value().DeployRequestID, braced);
  EXPECT_THAT(PrepareActivationSession("state/home"), FailsWith("activation session root must be absolute"));
}

TEST(ReconnectIdentity, IsGeneratedOnceInItsOwnPrivateFolder) {
  TempDir tmp;
  int draws = 0;
  const sshconv::RandomSource counting = [&](std::span<unsigned char> out) {
    ++draws;
    return sshconv::SecureRandom(out);
  };
  auto identity = PrepareReconnectIdentity(tmp.path(), kDeployID, counting);
  ASSERT_THAT(identity, IsOk());
  EXPECT_GT(draws, 0);
  const auto folder = tmp / std::string(kDeployID);
  EXPECT_EQ(identity->DeployRequestID, kDeployID);
  EXPECT_EQ(identity->PrivateKeyPath, folder / "reconnect_ed25519");
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "reconnect_ed25519"), 0600u);
  EXPECT_THAT(privatefile::Verify(folder / "reconnect_ed25519"), IsOk());
  EXPECT_EQ(Names(folder), std::vector<std::string>{"reconnect_ed25519"});  // no public-key file

  auto key = sshconv::Ed25519Key::ParseOpenSSH(ReadFile(folder / "reconnect_ed25519"));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->comment(), "tavrel-reconnect:" + std::string(kDeployID));
  EXPECT_EQ(identity->PublicKey, key->AuthorizedKey());

  const std::string bytes = ReadFile(folder / "reconnect_ed25519");
  const int before = draws;
  auto again = PrepareReconnectIdentity(tmp.path(), kDeployID, counting);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->PublicKey, identity->PublicKey);
  EXPECT_EQ(draws, before);  // read, not generated
  EXPECT_EQ(ReadFile(folder / "reconnect_ed25519"), bytes);

  auto signer = LoadReconnectSigner(identity->PrivateKeyPath);
  ASSERT_THAT(signer, IsOk());
  EXPECT_EQ(signer->AuthorizedKey(), identity->PublicKey);
}

TEST(ReconnectIdentity, ConcurrentPreparationsShareOneKey) {
  TempDir tmp;
  std::vector<std::string> keys(6);
  {
    std::vector<std::jthread> tasks;
    for (auto& key : keys) {
      tasks.emplace_back([&] { key = PrepareReconnectIdentity(tmp.path(), kDeployID).value().PublicKey; });
    }
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(Names(tmp / std::string(kDeployID)), std::vector<std::string>{"reconnect_ed25519"});
}

TEST(ReconnectIdentity, RefusesBadInputBeforeTouchingTheDisk) {
  TempDir tmp;
  EXPECT_THAT(PrepareReconnectIdentity(tmp.path(), "deploy-1"), FailsWith("deploy_request_id must be a UUID"));
  EXPECT_THAT(PrepareReconnectIdentity("", kDeployID), FailsWith("reconnect identity root must be absolute"));
  EXPECT_THAT(PrepareReconnectIdentity("  ", kDeployID), FailsWith("reconnect identity root must be absolute"));
  EXPECT_THAT(PrepareReconnectIdentity("state", kDeployID), FailsWith("reconnect identity root must be absolute"));
  EXPECT_TRUE(Names(tmp.path()).empty());

  // A key file that is not an unencrypted Ed25519 key stays as it is.
  const auto folder = tmp / std::string(kDeployID);
  std::filesystem::create_directories(folder);
  Keygen(folder / "reconnect_ed25519", "rsa");
  const std::string rsa = ReadFile(folder / "reconnect_ed25519");
  EXPECT_THAT(PrepareReconnectIdentity(tmp.path(), kDeployID), FailsWith("invalid reconnect private key"));
  EXPECT_EQ(ReadFile(folder / "reconnect_ed25519"), rsa);
  EXPECT_THAT(ReconnectIdentityFromPrivate(folder / "x", kDeployID, "not a key"),
              FailsWith("invalid reconnect private key"));
}

TEST(LoadReconnectSigner, RefusesAnythingButAnOwnerOnlyUnencryptedEd25519File) {
  TempDir tmp;
  const auto good = PrepareReconnectIdentity(tmp.path(), kDeployID).value().PrivateKeyPath;
  std::filesystem::create_symlink(good, tmp / "link");
  std::filesystem::copy_file(good, tmp / "shared");
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0644), 0);
  Keygen(tmp / "locked", "ed25519", "pass phrase");
  Keygen(tmp / "rsa", "rsa");
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_EQ(::chmod((tmp / "folder").c_str(), 0700), 0);

  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"", "reconnect private key path must be absolute"},
      {"keys/reconnect_ed25519", "reconnect private key path must be absolute"},
      {tmp / "link", "reconnect private key must be a regular file"},
      {tmp / "folder", "reconnect private key must be a regular file"},
      {tmp / "shared", "reconnect private key must be owner-only: path is not private to the current user: " +
                           (tmp / "shared").string() + " grants access to group"},
      {tmp / "locked", "reconnect private key must be unencrypted Ed25519"},
      {tmp / "rsa", "reconnect private key must be unencrypted Ed25519"},
      {tmp / "missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(LoadReconnectSigner(c.path), FailsContaining(c.error)) << c.path;
  }
  auto shared = LoadReconnectSigner(tmp / "shared");
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(base::Is(shared.error(), privatefile::ErrNotPrivate()));
  EXPECT_THAT(LoadReconnectSigner("  " + good.string() + "/. "), IsOk());
}

TEST(HelperHostSigner, IsGeneratedOnceAndRefusesAnotherKeyType) {
  TempDir tmp;
  auto first = PrepareHelperHostSigner(tmp.path(), kDeployID);
  ASSERT_THAT(first, IsOk());
  const auto path = tmp / "helper_host_ed25519";
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"helper_host_ed25519"});
  EXPECT_EQ(sshconv::Ed25519Key::ParseOpenSSH(ReadFile(path)).value().comment(),
            "tavrel-helper:" + std::string(kDeployID));
  auto second = PrepareHelperHostSigner(tmp.path(), kDeployID);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->PublicBlob(), first->PublicBlob());

  TempDir other;
  Keygen(other / "helper_host_ed25519", "ecdsa");
  const std::string ecdsa = ReadFile(other / "helper_host_ed25519");
  EXPECT_THAT(PrepareHelperHostSigner(other.path(), kDeployID), FailsWith("helper host private key is not Ed25519"));
  EXPECT_EQ(ReadFile(other / "helper_host_ed25519"), ecdsa);
  EXPECT_THAT(ParseHelperHostSigner(""), FailsWith("helper host private key is not Ed25519"));
}

}  // namespace
}  // namespace tavrel::deploy
