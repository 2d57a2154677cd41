/*
 * Runs State against real folders, with ssh-keygen and svnlook confirming what lands on disk. The
 * tests each begin with State::Init in a fresh temporary folder, change that state through
 * AddClient, CreateRepository or ApplyEffect, and read the registry again to see the outcome.
 * Refused calls are followed by a look at the registry or the folder, so a call that fails but
 * leaves something behind is caught too. Journal effects are applied twice, because a replay must
 * end in the same state as the first run.
 */
#include "cmd/tavrel-server/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;

using test::kClient;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link standing in for a file is not judged by
  // its target's mode. On failure st stays zeroed, the function returns 0, and the caller's
  // comparison fails as well.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits but keeps setuid, setgid and sticky: a folder with mode
  // 02700 does not pass as 0700.
  return st.st_mode & 07777;
}

TEST(StateTest, InitMakesAPrivateFolderWithAHostKeyAndRefusesAUsedOne) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "state";
  auto state = State::Init(dir);
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(ModeOf(dir), 0700u);
  // The public half of the host key is held to the same owner-only mode as the private one.
  for (const char* f : {"host_ed25519", "host_ed25519.pub", "registry.json", "svnserve.conf", "authz"})
    EXPECT_EQ(ModeOf(dir / f), 0600u) << f;
  for (const char* d : {"repositories", "journal"}) EXPECT_EQ(ModeOf(dir / d), 0700u) << d;
  auto key = state->HostPublicKey();
  ASSERT_THAT(key, IsOk());
  EXPECT_TRUE(key->starts_with("ssh-ed25519 AAAA")) << *key;
  // ssh-keygen agrees that the stored private key is the one published.
  auto derived = svntest::RunCommandOk({"ssh-keygen", "-y", "-f", (dir / "host_ed25519").string()});
  ASSERT_THAT(derived, IsOk());
  // A substring match, because ssh-keygen's output ends in a newline and can carry a key comment
  // after the key.
  EXPECT_THAT(derived->out, HasSubstr(*key));
  // No scratch folder of the key generation is left behind.
  size_t entries = 0;
  // directory_iterator skips "." and ".." but does visit hidden names, so a leftover dot folder
  // would raise the count. Anything new that Init creates has to be added to the total below.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 8u);  // the key pair, registry, svnserve.conf, authz, lock, repositories, journal

  // The first Init filled the folder, so a second one must refuse it instead of replacing the host
  // key. Open is given a path that was never created.
  EXPECT_THAT(State::Init(dir), FailsContaining("is not empty"));
  EXPECT_THAT(State::Open(tmp / "elsewhere"), FailsContaining("is not initialised"));
}

TEST(StateTest, AddClientStoresTheKeyWithoutCommentAndRefusesBadOrRepeatedInput) {
  testing::TempDir tmp;
  auto state = State::Init(tmp / "state");
  ASSERT_THAT(state, IsOk());
  const auto key = test::MakeKey(tmp.path(), "alice");
  const auto other = test::MakeKey(tmp.path(), "bob");
  // The same UUID as kClient but in upper case; the registry check below expects the lower-case
  // form.
  ASSERT_THAT(state->AddClient("6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F", key.public_line), IsOk());

  auto reg = state->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  ASSERT_EQ(reg->Clients.size(), 1u);
  EXPECT_EQ(reg->Clients[0].ClientID, kClient);  // canonical form
  EXPECT_EQ(reg->Clients[0].State, "active");
  // MakeKey writes the comment "alice@test", and the .pub file ends in a newline. Adding both back
  // to the stored text must give the original line, which proves that only the type and the key
  // data were kept.
  EXPECT_EQ(reg->Clients[0].PublicKey + " alice@test\n", key.public_line);
  EXPECT_EQ(reg->ServiceRevision, 2);
  // The lookup takes the full line, comment and newline included, and still finds the entry stored
  // without them. The result points into reg's own Clients, so it must not be used once reg is
  // assigned again.
  EXPECT_EQ(reg->FindClientByKey(key.public_line), &reg->Clients[0]);
  EXPECT_EQ(reg->FindClientByKey(other.public_line), nullptr);

  struct Case {
    std::string id, key, error;
  };
  // Each row has one fault, so the expected message can come from one check only. Rows about a bad
  // id use the unregistered key, and rows about a bad key use a free id. The row with
  // key.public_line plus a second line shows that a good first line is not enough. The last two
  // rows split the duplicate check: a known id with a new key, then a new id with a known key.
  const std::vector<Case> cases = {
      {"not-a-uuid", other.public_line, "client id must be UUID"},
      {"../../etc", other.public_line, "client id must be UUID"},
      {"0b5f6c2e-1111-4222-8333-444455556666", "ssh-rsa AAAAB3NzaC1yc2E= x", "one ssh-ed25519 key line"},
      {"0b5f6c2e-1111-4222-8333-444455556666", "ssh-ed25519 bm90IGEga2V5", "one ssh-ed25519 key line"},
      {"0b5f6c2e-1111-4222-8333-444455556666", "ssh-ed25519", "one ssh-ed25519 key line"},
      {"0b5f6c2e-1111-4222-8333-444455556666", key.public_line + "ssh-ed25519 AAAA\n", "one ssh-ed25519 key line"},
      {kClient, other.public_line, "is already registered"},
      {"0b5f6c2e-1111-4222-8333-444455556666", key.public_line,
       "already registered for client " + std::string(kClient)},
  };
  for (const auto& c : cases)
    EXPECT_THAT(state->AddClient(c.id, c.key), FailsContaining(c.error)) << c.id << " " << c.key;
  reg = state->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  // Still the one client from the start: no refused call added an entry.
  EXPECT_EQ(reg->Clients.size(), 1u);
}

TEST(StateTest, CreateRepositoryMakesARealRepositoryUnderTheRootOnly) {
  testing::TempDir tmp;
  auto state = State::Init(tmp / "state");
  ASSERT_THAT(state, IsOk());
  auto rec = state->CreateRepository("Docs_2024.v1-final");
  ASSERT_THAT(rec, IsOk());
  EXPECT_THAT(base::Uuid::Parse(rec->RepoID), IsOk());
  const fs::path repo = state->repositories_root() / "Docs_2024.v1-final";
  // svnlook has to open the folder as a repository to answer, and revision 0 means that nothing
  // has been committed yet.
  auto youngest = svntest::RunCommandOk({"svnlook", "youngest", repo.string()});
  ASSERT_THAT(youngest, IsOk());
  EXPECT_EQ(youngest->out, "0\n");
  auto reg = state->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  // Must stop the test on null, since the next line dereferences the same lookup.
  ASSERT_NE(reg->FindRepository(rec->RepoID), nullptr);
  EXPECT_EQ(reg->FindRepository(rec->RepoID)->Name, "Docs_2024.v1-final");

  EXPECT_THAT(state->CreateRepository("Docs_2024.v1-final"), FailsContaining("already exists"));
  // The accepted name above has a dot, a hyphen and an underscore inside it, while here a leading
  // dot or hyphen is refused. The 65-letter name fails and the 64-letter one below passes, which
  // pins the length limit at 64.
  for (const std::string& bad : std::vector<std::string>{"", "..", ".hidden", "-x", "a/b", "../escape", "a b", "a\\b",
                                                         "ä", std::string(65, 'a')}) {
    EXPECT_THAT(state->CreateRepository(bad), FailsContaining("is invalid")) << bad;
  }
  EXPECT_THAT(state->CreateRepository(std::string(64, 'a')), IsOk());
  // Only the two repositories are there: no scratch folder is left.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state->repositories_root())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(StateTest, JournalKeepsResultBytesAndEffectsApplyOnce) {
  testing::TempDir tmp;
  auto state = State::Init(tmp / "state");
  ASSERT_THAT(state, IsOk());
  const auto key = test::MakeKey(tmp.path(), "alice");
  ASSERT_THAT(state->AddClient(kClient, key.public_line), IsOk());
  auto repo = state->CreateRepository("docs");
  ASSERT_THAT(repo, IsOk());

  const std::string op = "3b2a1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  const std::string req = "7d6c5b4a-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  // An unknown record is a successful answer without a value, not an error, so callers must test
  // both levels.
  auto none = state->ReadJournal(op, req);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  JournalRecord rec{op,
                    req,
                    "DELETE_REPOSITORY",
                    kClient,
                    "{\"repo_id\":\"" + repo->RepoID + "\"}",
                    "{\"exact\": \"bytes\\u0000\"}\n",
                    {"delete_repository", "", repo->RepoID, 0}};
  ASSERT_THAT(state->WriteJournal(rec), IsOk());
  // The operation id is now in upper case and must still find the record written under the
  // lower-case form.
  auto back = state->ReadJournal("3B2A1C0D-9E8F-4A7B-8C6D-5E4F3A2B1C0D", req);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->ResultBytes, rec.ResultBytes);
  EXPECT_EQ((*back)->Payload, rec.Payload);
  EXPECT_EQ((*back)->Effect.RepoID, repo->RepoID);
  EXPECT_THAT(state->ReadJournal("../x", req), FailsContaining("operation_id must be UUID"));

  // The second round finds the folder and the registry entry already gone and must still succeed.
  // The trash path is checked so that the deletion does not merely move the data aside.
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(state->ApplyEffect((*back)->Effect), IsOk());
    EXPECT_FALSE(fs::exists(state->repositories_root() / "docs"));
    EXPECT_FALSE(fs::exists(tmp / "state" / "trash" / repo->RepoID));
    auto reg = state->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    EXPECT_EQ(reg->FindRepository(repo->RepoID), nullptr);
  }

  // The effect carries the revision to set, not a step to add: after two rounds the registry still
  // says 9, not 10.
  const JournalEffect deactivate{"deactivate_client", kClient, "", 9};
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(state->ApplyEffect(deactivate), IsOk());
    auto reg = state->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    EXPECT_EQ(reg->FindClient(kClient)->State, "deactivated");
    EXPECT_EQ(reg->ServiceRevision, 9);
  }
}

TEST(StateTest, TheCreationEffectMakesTheRepositoryOnceUnderItsIdentifier) {
  testing::TempDir tmp;
  auto state = State::Init(tmp / "state");
  ASSERT_THAT(state, IsOk());
  const auto uuid_of = [&](const std::string& name) {
    auto r = svntest::RunCommandOk({"svnlook", "uuid", (state->repositories_root() / name).string()});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // string. After a failure the empty result cannot equal a real identifier.
    EXPECT_THAT(r, IsOk());
    return r ? std::string(base::TrimSpace(r->out)) : "";
  };
  auto docs = state->CreateRepository("docs");
  ASSERT_THAT(docs, IsOk());
  // The registry's RepoID doubles as the Subversion UUID of the repository.
  EXPECT_EQ(uuid_of("docs"), docs->RepoID);

  // The identifier is fixed in the journal before the repository exists, so a replay can recognise
  // its own earlier work.
  const std::string id = "5c4b3a29-1807-4f6e-8d5c-4b3a29180706";
  const std::string op = "3b2a1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  const std::string req = "7d6c5b4a-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  ASSERT_THAT(state->WriteJournal({op,
                                   req,
                                   "CREATE_REPOSITORY",
                                   kClient,
                                   "{\"name\":\"photos\"}",
                                   "{}\n",
                                   {"create_repository", "", id, 0, "photos"}}),
              IsOk());
  auto back = state->ReadJournal(op, req);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->Effect.Kind, "create_repository");
  EXPECT_EQ((*back)->Effect.RepoID, id);
  EXPECT_EQ((*back)->Effect.Name, "photos");
  for (int i = 0; i < 2; ++i) {
    auto lock = state->Lock();
    ASSERT_THAT(lock, IsOk());
    ASSERT_THAT(state->ApplyEffect((*back)->Effect), IsOk());
    auto reg = state->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    // "docs" and "photos" make two in both rounds; a replay that created again would give three or
    // fail.
    ASSERT_EQ(reg->Repositories.size(), 2u);
    ASSERT_NE(reg->FindRepository(id), nullptr);
    EXPECT_EQ(reg->FindRepository(id)->Name, "photos");
    EXPECT_EQ(uuid_of("photos"), id);
  }

  struct Case {
    JournalEffect effect;
    std::string error;
  };
  // A replay counts as done only when identifier and name both match. The first row reuses the
  // identifier of "photos" with another name, the second uses the name "docs" with a free
  // identifier, and both are conflicts. The last two show that effects go through the same kind of
  // id and name checks as direct calls.
  const std::vector<Case> cases = {
      {{"create_repository", "", id, 0, "albums"}, "is registered as \"photos\""},
      {{"create_repository", "", "6d5c4b3a-2918-4f07-8e6d-5c4b3a291807", 0, "docs"},
       "repository \"docs\" already exists"},
      {{"create_repository", "", "not-a-uuid", 0, "albums"}, "repo_id must be UUID"},
      {{"create_repository", "", "6d5c4b3a-2918-4f07-8e6d-5c4b3a291807", 0, "../albums"}, "is invalid"},
  };
  for (const auto& c : cases) EXPECT_THAT(state->ApplyEffect(c.effect), FailsContaining(c.error)) << c.effect.Name;
  auto reg = state->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ(reg->Repositories.size(), 2u);
  // The name "albums" was valid in two refused rows, so a folder made before the identifier check
  // would show up here.
  EXPECT_FALSE(fs::exists(state->repositories_root() / "albums"));
}

}  // namespace
}  // namespace tavrel::server
