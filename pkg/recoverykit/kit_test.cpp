// Recovery kits: the file's exact form, drafts, binding the server's
// manifest, the checks of the identity, the host pin and the manifest, and
// the refusals of a kit file that is not the owner's alone or not a kit.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/recoverykit/test_support.hpp"

namespace tavrel::recoverykit {
namespace {

using namespace testsupport;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The access list of that type in its long text form; "" when there is none
// or the file system keeps none.
std::string AclText(const fs::path& p, acl_type_t type) {
  acl_t acl = ::acl_get_file(p.c_str(), type);
  if (acl == nullptr) return "";
  char* text = ::acl_to_text(acl, nullptr);
  std::string out = text ? text : "";
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

bool SetAcl(const fs::path& p, acl_type_t type, const char* text) {
  acl_t acl = ::acl_from_text(text);
  if (acl == nullptr) return false;
  const bool ok = ::acl_set_file(p.c_str(), type, acl) == 0;
  ::acl_free(acl);
  return ok;
}

// A JSON string's inner text, as the kit file writes it.
std::string Escaped(std::string_view s) {
  std::string q = base::json::Encode(base::json::Value(std::string(s)));
  return q.substr(1, q.size() - 2);
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

sshconv::Ed25519Key KeyOfSeed(char fill) {
  auto k = sshconv::Ed25519Key::FromSeed(std::string(32, fill));
  EXPECT_THAT(k, IsOk());
  return k ? std::move(*k) : sshconv::Ed25519Key{};
}

class KitTest : public ::testing::Test {
 protected:
  const sshconv::Ed25519Key server_key_ = NewKey();
  const std::string address_ = "127.0.0.1:2222";
  const std::string pin_ = PinLine("[127.0.0.1]:2222", server_key_);
  TempDir dir_;
};

// The file form of a kit, written out by hand: keys in order, two blanks of
// indentation, a final line feed; a draft's manifest empty with a null list
// and zero times.
TEST_F(KitTest, StoresTheExactFileFormAndReadsItBack) {
  const sshconv::Ed25519Key key = KeyOfSeed('\x07');
  Kit draft;
  draft.Schema = "tavrel.recovery-kit/v1";
  draft.OperationID = kOperation;
  draft.ServerAddress = address_;
  draft.KnownHost = pin_;
  auto pem = key.EncodeOpenSSH("tavrel-recovery:" + std::string(kOperation), [](std::span<unsigned char> out) {
    std::fill(out.begin(), out.end(), 0x2a);
    return base::Ok();
  });
  ASSERT_THAT(pem, IsOk());
  draft.PrivateKey = *pem;
  draft.PublicKey = key.AuthorizedKey() + "\n";

  const std::string draft_golden = R"({
  "schema": "tavrel.recovery-kit/v1",
  "operation_id": "5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10",
  "realm_id": "",
  "server_address": "127.0.0.1:2222",
  "known_host": "@PIN@",
  "private_key": "@PRIVATE@",
  "public_key": "@PUBLIC@",
  "manifest": {
    "schema": "",
    "operation_id": "",
    "realm_id": "",
    "archives": null,
    "download_until": "0001-01-01T00:00:00Z",
    "admin_grace_until": "0001-01-01T00:00:00Z",
    "created_at": "0001-01-01T00:00:00Z"
  }
}
)";
  const auto fill = [&](std::string text) {
    text = Replace(text, "@PIN@", Escaped(pin_));
    text = Replace(text, "@PRIVATE@", Escaped(*pem));
    return Replace(text, "@PUBLIC@", Escaped(draft.PublicKey));
  };
  const fs::path path = dir_ / "kits" / "op.tkr";
  ASSERT_THAT(Store(path, draft), IsOk());
  EXPECT_EQ(ReadFile(path), fill(draft_golden));
  ASSERT_NE(draft.PrivateKey.find("\n"), std::string::npos);

  RecoveryManifest m = Manifest({ArchiveOf(kArchiveA, kRepoA, "dump\n")});
  m.CreatedAt = At("2025-12-31T23:59:59.25Z");
  auto final_kit = Finalize(draft, m);
  ASSERT_THAT(final_kit, IsOk());
  const std::string final_golden = R"({
  "schema": "tavrel.recovery-kit/v1",
  "operation_id": "5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10",
  "realm_id": "a3e9b5c1-7f24-4d68-9b0a-1c5e8f3d2a47",
  "server_address": "127.0.0.1:2222",
  "known_host": "@PIN@",
  "private_key": "@PRIVATE@",
  "public_key": "@PUBLIC@",
  "manifest": {
    "schema": "tavrel.realm-recovery-manifest/v1",
    "operation_id": "5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10",
    "realm_id": "a3e9b5c1-7f24-4d68-9b0a-1c5e8f3d2a47",
    "archives": [
      {
        "archive_id": "e4a2c6b8-1d3f-4a57-9c0e-8b6d2f4a1c73",
        "repo_id": "0c7d3e91-4a5b-4f62-8e17-b93a6d2c5f08",
        "sha256": "@SHA@",
        "size": 5
      }
    ],
    "download_until": "2026-02-01T00:00:00Z",
    "admin_grace_until": "2026-03-01T00:00:00Z",
    "created_at": "2025-12-31T23:59:59.25Z"
  }
}
)";
  ASSERT_THAT(Store(path, *final_kit), IsOk());
  EXPECT_EQ(ReadFile(path), Replace(fill(final_golden), "@SHA@", base::Sha256Hex("dump\n")));

  // The hand-written text reads back as the kit it describes.
  const fs::path by_hand = dir_ / "kits" / "by-hand.tkr";
  WriteFile(by_hand, Replace(fill(final_golden), "@SHA@", base::Sha256Hex("dump\n")));
  ASSERT_EQ(::chmod(by_hand.c_str(), 0600), 0);
  auto back = Load(by_hand, At("2026-01-15T00:00:00Z"));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->PrivateKey, *pem);
  EXPECT_EQ(back->Manifest.CreatedAt, m.CreatedAt);
  ASSERT_EQ(back->Manifest.Archives.size(), 1u);
  EXPECT_EQ(back->Manifest.Archives[0].Size, 5);
}

// The whole life of a kit: a draft without a realm stored owner-only,
// reloaded, refused as a final kit, bound to the server's manifest, stored
// over the draft and loaded while its grace lasts.
TEST_F(KitTest, DraftFinalizeStoreLoadRoundTrip) {
  auto draft = CreateUnboundDraft(address_, pin_, kOperation);
  ASSERT_THAT(draft, IsOk());
  EXPECT_EQ(draft->kit.RealmID, "");
  EXPECT_EQ(draft->public_key, draft->kit.PublicKey);
  EXPECT_TRUE(draft->public_key.starts_with("ssh-ed25519 ") && draft->public_key.ends_with("\n"));
  auto key = sshconv::Ed25519Key::ParseOpenSSH(draft->kit.PrivateKey);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->comment(), "tavrel-recovery:" + std::string(kOperation));
  EXPECT_EQ(key->AuthorizedKey() + "\n", draft->public_key);
  // Every draft has a key of its own.
  auto other = CreateUnboundDraft(address_, pin_, kOperation);
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(other->public_key, draft->public_key);

  const fs::path folder = dir_ / "recovery";
  const fs::path path = folder / (std::string(kOperation) + ".tkr");
  ASSERT_THAT(Store(path, draft->kit), IsOk());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  auto reloaded = LoadDraft(path);
  ASSERT_THAT(reloaded, IsOk());
  EXPECT_EQ(reloaded->PrivateKey, draft->kit.PrivateKey);
  EXPECT_EQ(reloaded->RealmID, "");
  const base::WallTime now = At("2026-01-15T00:00:00Z");
  EXPECT_THAT(Load(path, now), FailsWith("recovery kit manifest is invalid or expired"));

  const RecoveryManifest m = Manifest({ArchiveOf(kArchiveA, kRepoA, "a"), ArchiveOf(kArchiveB, kRepoB, "bb")});
  auto final_kit = Finalize(*reloaded, m);
  ASSERT_THAT(final_kit, IsOk());
  EXPECT_EQ(final_kit->RealmID, kRealm);
  EXPECT_EQ(reloaded->RealmID, "") << "the input kit is not changed";
  ASSERT_THAT(Store(path, *final_kit), IsOk());
  EXPECT_EQ(Names(folder), std::vector<std::string>{std::string(kOperation) + ".tkr"});

  auto loaded = Load(path, now);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->RealmID, kRealm);
  EXPECT_EQ(loaded->Manifest.Archives.size(), 2u);
  EXPECT_EQ(loaded->Manifest.AdminGraceUntil, m.AdminGraceUntil);

  // Grace ends at its instant exactly.
  const base::WallTime grace = *m.AdminGraceUntil;
  EXPECT_THAT(loaded->Validate(grace - std::chrono::nanoseconds(1)), IsOk());
  EXPECT_THAT(loaded->Validate(grace), FailsWith("recovery kit manifest is invalid or expired"));
  EXPECT_THAT(Load(path, grace), FailsWith("recovery kit manifest is invalid or expired"));
}

// A kit written into a folder the user already has (a shared documents
// folder, say) leaves that folder's mode and access lists as they were: the
// kit file alone is made the owner's, also against a default access list
// that would hand new files to someone else.
TEST_F(KitTest, AnExistingFolderIsLeftAsItWasAndOnlyTheKitIsOwnerOnly) {
  auto draft = CreateDraft(address_, pin_, kOperation, kRealm);
  ASSERT_THAT(draft, IsOk());
  const fs::path folder = dir_ / "Documents";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // Someone else may read the folder and, by its default list, whatever is
  // created in it; where the file system keeps no lists the mode still tells.
  const bool acls = SetAcl(folder, ACL_TYPE_ACCESS, "u::rwx,g::r-x,o::r-x,u:54321:r-x,m::r-x") &&
                    SetAcl(folder, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,o::r-x,u:54321:rw-,m::rwx");
  const std::string access_before = AclText(folder, ACL_TYPE_ACCESS);
  const std::string default_before = AclText(folder, ACL_TYPE_DEFAULT);

  const fs::path path = folder / "tavrel-recovery-home-op.tkr";
  ASSERT_THAT(Store(path, draft->kit), IsOk());
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(AclText(folder, ACL_TYPE_ACCESS), access_before);
  EXPECT_EQ(AclText(folder, ACL_TYPE_DEFAULT), default_before);
  if (acls) {
    EXPECT_NE(default_before.find("user:54321:rw-"), std::string::npos) << default_before;
  }
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(privatefile::Verify(path), IsOk());
  EXPECT_THAT(LoadDraft(path), IsOk());

  // Stored again over the draft: still the folder as it was.
  ASSERT_THAT(Store(path, draft->kit), IsOk());
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(AclText(folder, ACL_TYPE_DEFAULT), default_before);
  EXPECT_THAT(privatefile::Verify(path), IsOk());

  // A folder the kit needs and nobody made yet is the kit's own.
  const fs::path made = folder / "kits" / "new";
  ASSERT_THAT(Store(made / "op.tkr", draft->kit), IsOk());
  EXPECT_EQ(ModeOf(made), 0700u);
  EXPECT_THAT(privatefile::Verify(made), IsOk());
  EXPECT_THAT(privatefile::Verify(made / "op.tkr"), IsOk());
}

TEST_F(KitTest, DraftCreationRefusals) {
  struct Case {
    std::string address, pin, operation, realm, error;
  };
  const std::vector<Case> cases = {
      {"", pin_, std::string(kOperation), "", "recovery kit endpoint is incomplete"},
      {address_, "", std::string(kOperation), "", "recovery kit endpoint is incomplete"},
      {address_, pin_, "not-a-uuid", "", "recovery kit operation_id must be UUID"},
      {address_, pin_, std::string(kOperation), "realm", "recovery kit realm_id must be UUID"},
      {"127.0.0.1:0", pin_, std::string(kOperation), "", "server port is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(CreateDraft(c.address, c.pin, c.operation, c.realm), FailsWith(c.error)) << c.address << " " << c.pin;
  }
}

TEST_F(KitTest, HostPinRules) {
  const std::string key = server_key_.AuthorizedKey();
  struct Case {
    std::string address, pin, error;  // empty error: accepted
  };
  const std::vector<Case> cases = {
      {"example.org", "example.org " + key, ""},
      {"example.org:22", "example.org " + key, ""},
      {"example.org:22", "  example.org " + key + " comment \n", ""},
      {"example.org:2222", "[example.org]:2222 " + key, ""},
      {"[::1]:2222", "[::1]:2222 " + key, ""},
      {"example.org", "[example.org]:2222 " + key, "recovery kit host pin does not match server address"},
      {"example.org:2223", "[example.org]:2222 " + key, "recovery kit host pin does not match server address"},
      {"example.org", "other.org " + key, "recovery kit host pin does not match server address"},
      {"example.org", "*.org " + key, "recovery kit host pin does not match server address"},
      {"example.org", "!example.org " + key, "recovery kit host pin does not match server address"},
      {"example.org", "|1|c2FsdA==|aGFzaA== " + key, "recovery kit host pin does not match server address"},
      {"example.org", "example.org,other.org " + key, "recovery kit host pin is invalid"},
      {"example.org", "example.org " + key + "\nother.org " + key, "recovery kit host pin is invalid"},
      {"example.org", "@revoked example.org " + key, "recovery kit host pin is invalid"},
      {"example.org", "@cert-authority example.org " + key, "recovery kit host pin is invalid"},
      {"example.org", "example.org", "recovery kit host pin is invalid"},
      {"example.org", "example.org ssh-ed25519 AAAA", "recovery kit host pin is invalid"},
      {"example.org", "example.org ecdsa-sha2-nistp256 " + key.substr(12), "recovery kit host pin is invalid"},
  };
  for (const Case& c : cases) {
    auto draft = CreateDraft(c.address, c.pin, kOperation, kRealm);
    if (c.error.empty()) {
      EXPECT_THAT(draft, IsOk()) << c.address << " | " << c.pin;
    } else {
      EXPECT_THAT(draft, FailsWith(c.error)) << c.address << " | " << c.pin;
    }
  }
}

TEST_F(KitTest, IdentityCheckOfAStoredKit) {
  auto draft = CreateDraft(address_, pin_, kOperation, kRealm);
  ASSERT_THAT(draft, IsOk());
  auto other = CreateDraft(address_, pin_, kOperation, kRealm);
  ASSERT_THAT(other, IsOk());
  struct Case {
    std::function<void(Kit&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Kit& k) { k.Schema = "tavrel.recovery-kit/v2"; }, "recovery kit is incomplete"},
      {[](Kit& k) { k.PublicKey.clear(); }, "recovery kit is incomplete"},
      {[](Kit& k) { k.OperationID = "x"; }, "invalid UUID"},
      {[](Kit& k) { k.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"; },
       "recovery kit private key is invalid"},
      {[&](Kit& k) { k.PublicKey = other->public_key; }, "recovery kit public key does not match private key"},
      {[&](Kit& k) { k.PublicKey = k.PublicKey.substr(0, k.PublicKey.size() - 1) + " comment\n"; },
       "recovery kit public key does not match private key"},
  };
  for (const Case& c : cases) {
    Kit k = draft->kit;
    c.damage(k);
    EXPECT_THAT(Store(dir_ / "k.tkr", k), FailsContaining(c.error));
  }
  EXPECT_FALSE(fs::exists(dir_ / "k.tkr"));
  EXPECT_THAT(Store("relative.tkr", draft->kit), FailsWith("recovery kit path must be absolute"));
}

TEST_F(KitTest, FinalizeRequiresTheKitsOperationAndRealm) {
  auto bound = CreateDraft(address_, pin_, kOperation, kRealm);
  ASSERT_THAT(bound, IsOk());
  RecoveryManifest bad_schema = Manifest({});
  bad_schema.Schema = "tavrel.realm-recovery-manifest/v2";
  const std::vector<RecoveryManifest> refused = {
      Manifest({}, "0a4c7e1b-2d3f-4e5a-8b6c-9d0e1f2a3b4c"),
      Manifest({}, kOperation, "0a4c7e1b-2d3f-4e5a-8b6c-9d0e1f2a3b4c"),
      bad_schema,
  };
  for (const RecoveryManifest& m : refused) {
    EXPECT_THAT(Finalize(bound->kit, m), FailsWith("recovery manifest does not match kit identity"));
  }
  EXPECT_THAT(Finalize(bound->kit, Manifest({})), IsOk()) << "an empty archive list is a manifest";
}

TEST(ManifestRules, FirstBrokenRuleWins) {
  const auto with_archives = [](std::vector<RecoveryArchive> a) { return Manifest(std::move(a)); };
  RecoveryArchive a = ArchiveOf(kArchiveA, kRepoA, "x");
  RecoveryArchive b = ArchiveOf(kArchiveB, kRepoA, "y");
  const auto changed = [&](std::function<void(RecoveryArchive&)> f) {
    RecoveryArchive c = a;
    f(c);
    return with_archives({c});
  };
  RecoveryManifest no_creation = Manifest({});
  no_creation.CreatedAt.reset();
  RecoveryManifest early_end = Manifest({});
  early_end.DownloadUntil = At("2025-12-31T23:59:59Z");
  RecoveryManifest short_grace = Manifest({});
  short_grace.AdminGraceUntil = At("2026-01-31T00:00:00Z");
  RecoveryManifest equal_times = Manifest({});
  equal_times.DownloadUntil = equal_times.CreatedAt;
  equal_times.AdminGraceUntil = equal_times.CreatedAt;
  RecoveryManifest bad_schema = Manifest({});
  bad_schema.Schema = "";

  struct Case {
    RecoveryManifest m;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {Manifest({}), ""},
      {equal_times, ""},
      {with_archives({a, b}), ""},  // two archives of one repository
      {changed([](RecoveryArchive& c) { c.Size = 0; }), ""},
      {changed([](RecoveryArchive& c) { c.Size = int64_t{1} << 50; }), ""},
      {changed([](RecoveryArchive& c) { c.SHA256 = std::string(64, 'A'); }), ""},
      {bad_schema, "recovery manifest schema is invalid"},
      {Manifest({}, "op"), "recovery manifest operation_id must be UUID"},
      {Manifest({}, kOperation, ""), "recovery manifest realm_id must be UUID"},
      {no_creation, "recovery manifest retention is invalid"},
      {early_end, "recovery manifest retention is invalid"},
      {short_grace, "recovery manifest retention is invalid"},
      {with_archives({a, a}), "recovery archive is invalid"},
      {changed([](RecoveryArchive& c) { c.ArchiveID = "../x"; }), "recovery archive_id must be UUID"},
      {changed([](RecoveryArchive& c) { c.RepoID = "../x"; }), "recovery archive is invalid"},
      {changed([](RecoveryArchive& c) { c.Size = -1; }), "recovery archive is invalid"},
      {changed([](RecoveryArchive& c) { c.Size = (int64_t{1} << 50) + 1; }), "recovery archive is invalid"},
      {changed([](RecoveryArchive& c) { c.SHA256.pop_back(); }), "recovery archive is invalid"},
      {changed([](RecoveryArchive& c) { c.SHA256.back() = 'g'; }), "recovery archive digest is invalid"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].error.empty()) {
      EXPECT_THAT(Validate(cases[i].m), IsOk()) << i;
    } else {
      EXPECT_THAT(Validate(cases[i].m), FailsWith(cases[i].error)) << i;
    }
  }
}

// A kit file is refused unless it is a private regular file of at most
// 1 MiB holding exactly one kit; a missing one reports that unchanged.
TEST_F(KitTest, LoadDraftRefusesAnythingButOnePrivateKit) {
  auto draft = CreateDraft(address_, pin_, kOperation, kRealm);
  ASSERT_THAT(draft, IsOk());
  const fs::path good = dir_ / "good.tkr";
  ASSERT_THAT(Store(good, draft->kit), IsOk());
  const std::string text = ReadFile(good);

  const auto private_file = [&](std::string_view name, std::string_view bytes) {
    const fs::path p = dir_ / name;
    WriteFile(p, bytes);
    EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
    return p;
  };
  const fs::path link = dir_ / "link.tkr";
  fs::create_symlink(good, link);
  const fs::path shared = private_file("shared.tkr", text);
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  const fs::path big = private_file("big.tkr", text + std::string((1 << 20) - text.size() + 1, ' '));
  const fs::path at_limit = private_file("limit.tkr", text + std::string((1 << 20) - text.size(), ' '));
  std::string unknown = text;
  unknown.insert(unknown.rfind('}'), ",\n  \"comment\": \"x\"\n");
  const fs::path with_unknown = private_file("unknown.tkr", unknown);
  const fs::path two_values = private_file("two.tkr", text + "{}\n");

  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative.tkr", "recovery kit path must be absolute"},
      {link, "recovery kit must be a regular file"},
      {dir_.path(), "recovery kit must be a regular file"},
      {shared, "recovery kit must be private: path is not private to the current user: "},
      {big, "recovery kit exceeds 1 MiB"},
      {with_unknown, "json: unknown field \"comment\""},
      {two_values, "recovery kit contains trailing data"},
  };
  for (const Case& c : cases) EXPECT_THAT(LoadDraft(c.path), FailsContaining(c.error)) << c.path;

  EXPECT_THAT(LoadDraft(at_limit), IsOk());
  auto missing = LoadDraft(dir_ / "missing.tkr");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

}  // namespace
}  // namespace tavrel::recoverykit
