// identity_test.cpp: generation, completion after interruptions, conflicts
// and the active-identity check of the installation identity, in real
// temporary folders.
#include "pkg/deploy/identity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/deploy/test_keys.hpp"
#include "pkg/deploy/writers.hpp"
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

constexpr std::string_view kOperation = "c4a1e2b3-7d6f-4e58-9a0b-1c2d3e4f5a6b";
constexpr std::string_view kOtherOperation = "d5b2f3c4-8e70-4f69-8b1c-2d3e4f5a6b7c";

class IdentityTest : public ::testing::Test {
 protected:
  std::filesystem::path Root() const { return tmp_ / "identity"; }
  IdentityGenerator Generator() const {
    IdentityGenerator generator;
    generator.Root = Root();
    return generator;
  }
  std::string State() const { return ReadFile(Root() / "identity.json"); }
  void WriteState(std::string_view state, std::string_view operation = kOperation) {
    base::json::Value v = base::json::Value::object();
    v["schema"] = "tavrel.installation-identity/v1";
    v["operation_id"] = operation;
    v["client_id"] = "client-7";
    v["state"] = state;
    v["private_key_path"] = (Root() / "id_ed25519").string();
    WriteFile(Root() / "identity.json", EncodeIndentedJSON(v));
  }

  TempDir tmp_;
};

TEST_F(IdentityTest, FreshFolderGetsAnActiveIdentityInTheCrashSafeOrder) {
  IdentityGenerator generator = Generator();
  std::string state_at_keygen;
  bool key_at_keygen = true;
  generator.Random = [&](std::span<unsigned char> out) {
    // The key is drawn after the "generating" record and before the key file.
    if (state_at_keygen.empty()) {
      state_at_keygen = ReadFile(Root() / "identity.json");
      key_at_keygen = std::filesystem::exists(Root() / "id_ed25519");
    }
    return sshconv::SecureRandom(out);
  };
  auto identity = generator.GenerateInstallationIdentity(kOperation, "  client-7 ");
  ASSERT_THAT(identity, IsOk());
  EXPECT_NE(state_at_keygen.find("\"state\": \"generating\""), std::string::npos) << state_at_keygen;
  EXPECT_FALSE(key_at_keygen);

  const std::string key_path = (Root() / "id_ed25519").string();
  auto key = sshconv::Ed25519Key::ParseOpenSSH(ReadFile(key_path));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->comment(), "tavrel:client-7:" + std::string(kOperation));
  EXPECT_EQ(identity->State, "active");
  EXPECT_EQ(identity->ClientID, "client-7");
  EXPECT_EQ(identity->PublicKey, key->AuthorizedKey() + " tavrel:client-7");
  EXPECT_EQ(identity->Fingerprint, key->Fingerprint());
  EXPECT_EQ(identity->PrivateKeyPath, key_path);
  EXPECT_EQ(ReadFile(key_path + ".pub"), identity->PublicKey + "\n");
  EXPECT_EQ(State(), "{\n  \"schema\": \"tavrel.installation-identity/v1\",\n  \"operation_id\": \"" +
                         std::string(kOperation) +
                         "\",\n  \"client_id\": \"client-7\",\n  \"state\": \"active\",\n  \"public_key\": \"" +
                         identity->PublicKey + "\",\n  \"fingerprint\": \"" + identity->Fingerprint +
                         "\",\n  \"private_key_path\": \"" + key_path + "\"\n}\n");
  EXPECT_EQ(ModeOf(Root()), 0700u);
  EXPECT_EQ(ModeOf(key_path), 0600u);
  EXPECT_EQ(ModeOf(Root() / "identity.json"), 0600u);
  EXPECT_EQ(ModeOf(key_path + ".pub"), 0644u);
  EXPECT_THAT(privatefile::Verify(key_path), IsOk());

  auto loaded = LoadActiveIdentity(Root());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->PublicKey, identity->PublicKey);
}

TEST_F(IdentityTest, RepeatedRequestReturnsTheSameKeyAndOthersAreRefused) {
  auto first = Generator().GenerateInstallationIdentity(kOperation, "client-7");
  ASSERT_THAT(first, IsOk());
  const std::string key_bytes = ReadFile(Root() / "id_ed25519");
  auto second = Generator().GenerateInstallationIdentity(kOperation, "client-7");
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->PublicKey, first->PublicKey);
  EXPECT_EQ(second->Fingerprint, first->Fingerprint);
  EXPECT_EQ(ReadFile(Root() / "id_ed25519"), key_bytes);

  const std::string state = State();
  for (auto [operation, client] : {std::pair{kOtherOperation, std::string_view("client-7")},
                                   std::pair{kOperation, std::string_view("client-8")}}) {
    auto refused = Generator().GenerateInstallationIdentity(operation, client);
    EXPECT_THAT(refused, FailsWith("installation identity belongs to another deploy operation"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrIdentityConflict()));
  }
  EXPECT_EQ(State(), state);
  EXPECT_EQ(ReadFile(Root() / "id_ed25519"), key_bytes);
}

TEST_F(IdentityTest, ConcurrentRequestsEndWithOneKey) {
  std::vector<std::string> keys(6);
  {
    std::vector<std::jthread> tasks;
    for (auto& key : keys) {
      tasks.emplace_back(
          [&] { key = Generator().GenerateInstallationIdentity(kOperation, "client-7").value().PublicKey; });
    }
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(ReadFile(Root() / "id_ed25519.pub"), keys.front() + "\n");
}

TEST_F(IdentityTest, InterruptedGenerationsAreCompleted) {
  // "generating" without a key: the key is made now.
  std::filesystem::create_directories(Root());
  WriteState("generating");
  auto made = Generator().GenerateInstallationIdentity(kOperation, "client-7");
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->State, "active");

  // "active" with the public-key file lost and the record back in
  // "generating": both are rebuilt from the existing key.
  const std::string key_bytes = ReadFile(Root() / "id_ed25519");
  std::filesystem::remove(Root() / "id_ed25519.pub");
  WriteState("generating");
  auto completed = Generator().GenerateInstallationIdentity(kOperation, "client-7");
  ASSERT_THAT(completed, IsOk());
  EXPECT_EQ(completed->PublicKey, made->PublicKey);
  EXPECT_EQ(ReadFile(Root() / "id_ed25519"), key_bytes);
  EXPECT_EQ(ReadFile(Root() / "id_ed25519.pub"), made->PublicKey + "\n");

  // "active" with the key gone: a new key replaces the recorded one.
  std::filesystem::remove(Root() / "id_ed25519");
  auto renewed = Generator().GenerateInstallationIdentity(kOperation, "client-7");
  ASSERT_THAT(renewed, IsOk());
  EXPECT_NE(renewed->PublicKey, made->PublicKey);
  EXPECT_EQ(LoadActiveIdentity(Root()).value().PublicKey, renewed->PublicKey);
}

TEST_F(IdentityTest, RefusesFilesItDidNotMake) {
  std::filesystem::create_directories(Root());
  Keygen(Root() / "id_ed25519", "ed25519");
  std::filesystem::remove(Root() / "id_ed25519.pub");
  auto orphan = Generator().GenerateInstallationIdentity(kOperation, "client-7");
  EXPECT_THAT(orphan, FailsWith("installation identity belongs to another deploy operation: private key exists "
                                "without deploy state"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(base::Is(orphan.error(), ErrIdentityConflict()));
  EXPECT_FALSE(std::filesystem::exists(Root() / "identity.json"));

  std::filesystem::remove(Root() / "id_ed25519");
  Keygen(Root() / "id_ed25519", "rsa");
  WriteState("generating");
  EXPECT_THAT(Generator().GenerateInstallationIdentity(kOperation, "client-7"),
              FailsWith("existing installation private key is not Ed25519"));
  std::filesystem::remove(Root() / "id_ed25519");
  WriteFile(Root() / "id_ed25519", "garbage");
  EXPECT_THAT(Generator().GenerateInstallationIdentity(kOperation, "client-7"),
              FailsContaining("parse existing installation private key: "));

  WriteFile(Root() / "identity.json", "{\"schema\":\"tavrel.installation-identity/v1\",\"colour\":\"red\"}");
  EXPECT_THAT(Generator().GenerateInstallationIdentity(kOperation, "client-7"),
              FailsWith("decode installation identity state: json: unknown member \"colour\""));
  EXPECT_THAT(LoadActiveIdentity(Root()),
              FailsWith("decode installation identity state: json: unknown member \"colour\""));

  WriteState("generating");
  std::string other_schema = State();
  other_schema.replace(other_schema.find("/v1"), 3, "/v2");
  WriteFile(Root() / "identity.json", other_schema);
  EXPECT_THAT(Generator().GenerateInstallationIdentity(kOperation, "client-7"),
              FailsWith("installation identity belongs to another deploy operation"));
}

TEST_F(IdentityTest, RefusesBadArgumentsBeforeTouchingTheDisk) {
  EXPECT_THAT(Generator().GenerateInstallationIdentity("op-1", "client-7"),
              FailsWith("operation_id must be UUID: invalid UUID \"op-1\""));
  EXPECT_THAT(Generator().GenerateInstallationIdentity(kOperation, " \t "), FailsWith("client_id is required"));
  IdentityGenerator relative;
  relative.Root = "identity";
  EXPECT_THAT(relative.GenerateInstallationIdentity(kOperation, "client-7"),
              FailsWith("identity root must be absolute"));
  EXPECT_FALSE(std::filesystem::exists(Root()));
}

TEST_F(IdentityTest, LoadActiveIdentityAcceptsOnlyAConsistentActiveRecord) {
  EXPECT_THAT(LoadActiveIdentity("identity"), FailsWith("installation identity root must be absolute"));
  auto missing = LoadActiveIdentity(Root());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  std::filesystem::create_directories(Root());
  WriteState("generating");
  EXPECT_THAT(LoadActiveIdentity(Root()), FailsWith("installation identity is not active or is inconsistent"));

  ASSERT_THAT(Generator().GenerateInstallationIdentity(kOperation, "client-7"), IsOk());
  EXPECT_THAT(LoadActiveIdentity(Root().string() + "/"), IsOk());
  std::string moved = State();
  const std::string key_path = (Root() / "id_ed25519").string();
  moved.replace(moved.find(key_path), key_path.size(), (tmp_ / "elsewhere/id_ed25519").string());
  WriteFile(Root() / "identity.json", moved);
  EXPECT_THAT(LoadActiveIdentity(Root()), FailsWith("installation identity is not active or is inconsistent"));
}

}  // namespace
}  // namespace tavrel::deploy
