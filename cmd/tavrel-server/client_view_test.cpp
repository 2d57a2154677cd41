// The client views this server commits into the service repositories of
// enrolled clients: read back from real repositories with the daemon's own
// decoder, after an enrolment, a creation through a control ticket, a grant
// and a removal, and under concurrent changes.
#include "cmd/tavrel-server/client_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;

// Both are lower-case UUIDs, the form in which the views give the client's identifier back.
constexpr char kAlice[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr char kBob[] = "0b5f6c2e-1111-4222-8333-444455556666";
using test::kReached;

// Gives each test a fresh state with one repository, docs, that no client owns or is granted.
// Enrol brings a client to its first generation, Control and Exchange change things as a client
// would, and View, Generations and Youngest read the outcome from the repository itself, not from
// what the calls answered.
class ClientViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = State::Init(tmp_ / "state");
    ASSERT_THAT(s, IsOk());
    state_.emplace(std::move(*s));
    alice_ = test::MakeKey(tmp_.path(), "alice");
    bob_ = test::MakeKey(tmp_.path(), "bob");
    auto docs = state_->CreateRepository("docs");
    ASSERT_THAT(docs, IsOk());
    docs_ = docs->RepoID;
  }

  // What the enrolment leaves behind: the client registered, its service
  // repository made, the address its session came from noted and its view
  // published.
  void Enrol(const std::string& id, const test::KeyPair& key, const std::string& address = kReached,
             const std::string& realm = {}) {
    // With the default empty realm, the publication at the end of this method is what gives the
    // client one.
    ASSERT_THAT(state_->AddClient(id, key.public_line, realm), IsOk());
    // The service repository must exist before the publication, which otherwise commits nothing
    // and still succeeds.
    Enrolment e;
    e.ClientID = id;
    ASSERT_THAT(EnsureServiceRepository(*state_, e), IsOk());
    // Held until the method returns, because the publication relies on its caller's lock. The
    // fatal assertions here leave only this method, which is why the tests wrap their calls in
    // ASSERT_NO_FATAL_FAILURE.
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    ASSERT_THAT(state_->NoteClientAddress(id, address, clock_->WallNow()), IsOk());
    ASSERT_THAT(PublishClientView(*state_, id, clock_->WallNow()), IsOk());
  }

  fs::path Repo(const std::string& id) { return ServiceRepository(*state_, id); }

  // The number of commits so far, as a new repository stands at revision 0. A test that expects
  // nothing to be published checks that this number stays put. Answers -1 when svnlook fails,
  // which no repository can have.
  int64_t Youngest(const std::string& id) {
    auto r = svntest::RunCommandOk({"svnlook", "youngest", Repo(id).string()});
    EXPECT_THAT(r, IsOk());
    return r ? std::stoll(std::string(base::TrimSpace(r->out))) : -1;
  }

  // A negative rev reads the youngest revision.
  std::string Text(const std::string& id, int64_t rev = -1) {
    std::vector<std::string> argv = {"svnlook", "cat", Repo(id).string(), "view.json"};
    // Puts the option between the subcommand and its operands: for revision 2 the command is
    // svnlook cat -r 2 REPO view.json.
    if (rev >= 0) argv.insert(argv.begin() + 2, {"-r", std::to_string(rev)});
    auto r = svntest::RunCommandOk(argv);
    EXPECT_THAT(r, IsOk());
    return r ? r->out : "";
  }

  // The committed view as the daemon reads it; the document is exactly
  // what the daemon's cache would write of it.
  clientview::View View(const std::string& id, int64_t rev = -1) {
    const std::string text = Text(id, rev);
    auto v = clientview::Decode(text);
    EXPECT_THAT(v, IsOk()) << text;
    // The failure is already recorded, so the test goes on with an empty view instead of reading
    // through a failed result.
    if (!v) return {};
    auto again = clientview::Encode(*v, clientview::Layout::kIndented);
    EXPECT_THAT(again, IsOk());
    if (again) {
      EXPECT_EQ(*again, text);
    }
    return *v;
  }

  // Every generation committed so far, oldest first.
  std::vector<int64_t> Generations(const std::string& id) {
    std::vector<int64_t> out;
    // Starts at 1 because revision 0 is empty. Each later revision must hold a view that decodes,
    // so this suits repositories written by publications alone.
    for (int64_t rev = 1; rev <= Youngest(id); ++rev) out.push_back(View(id, rev).Generation);
    return out;
  }

  // Keeps the order of the view. A test whose changes can land in any order sorts the names first.
  static std::vector<std::string> Names(const clientview::View& v) {
    std::vector<std::string> names;
    for (const auto& r : v.Repositories) names.push_back(r.DisplayName);
    return names;
  }

  // One control ticket of client from kReached; the result.
  template <class P>
  v1::Result Control(const std::string& client, std::string_view type, const P& payload) {
    // Fresh identifiers on each call make this a new request each time. To send one ticket twice,
    // a test builds it itself and calls Exchange.
    auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), type, client, payload,
                           clock_->WallNow());
    EXPECT_THAT(t, IsOk());
    return Exchange(client, *t);
  }
  // Serves one control connection in this process, with memory streams in place of the ssh
  // session: one ticket line goes in, the input ends, and one result line is read back. The
  // connection carries kReached as its address, so even a ticket that changes no repository can
  // bring the server an address it did not know.
  v1::Result Exchange(const std::string& client, const v1::Ticket& t) {
    auto line = v1::MarshalTicket(t);
    EXPECT_THAT(line, IsOk());
    test::MemoryStreams io(*line + "\n");
    EXPECT_EQ(ServeControl(*state_, client, io, clock_, kReached), 0) << io.err();
    auto r = v1::ParseResult(base::TrimSpace(io.out()));
    EXPECT_THAT(r, IsOk()) << io.out();
    return r ? *r : v1::Result{};
  }

  // Stands still unless a test advances it, so times in a view can be compared exactly.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Declared before state_, so the directory is removed only after the state that lives in it is
  // gone.
  testing::TempDir tmp_;
  // Empty until SetUp has a state that initialised without error.
  std::optional<State> state_;
  test::KeyPair alice_, bob_;
  std::string docs_;
};

TEST_F(ClientViewTest, EnrolmentPublishesTheFirstGeneration) {
  const std::string realm = base::Uuid::NewRandom().String();
  ASSERT_NO_FATAL_FAILURE(Enrol(kAlice, alice_, kReached, realm));
  const clientview::View v = View(kAlice);
  EXPECT_EQ(v.Schema, "tavrel.client-view/v2");
  EXPECT_THAT(clientview::ValidateServerDisplayName(v.ServerDisplayName), IsOk());
  EXPECT_EQ(v.ClientID, kAlice);
  EXPECT_EQ(v.RealmID, realm);
  EXPECT_EQ(v.Generation, 1);
  ASSERT_TRUE(v.GeneratedAt.has_value());
  // Exact equality holds because the clock has not moved since the enrolment.
  EXPECT_EQ(v.GeneratedAt->time, clock_->WallNow());
  EXPECT_EQ(v.ClientRole, "normal");
  EXPECT_TRUE(v.CanCreateRepositories());
  ASSERT_TRUE(v.Capabilities.has_value());
  EXPECT_TRUE(v.Capabilities->CanCreateRepositories);
  EXPECT_TRUE(v.Repositories.empty()) << "docs is granted to nobody";

  // Nothing changed: nothing is committed, whatever the time.
  clock_->Advance(std::chrono::minutes(5));
  {
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    auto again = PublishClientView(*state_, kAlice, clock_->WallNow());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, 0);
  }
  // Checked besides the answer, so that a commit made but not reported would be noticed as well.
  EXPECT_EQ(Youngest(kAlice), 1);

  // A client enrolled without an invitation's realm gets one of its own.
  ASSERT_NO_FATAL_FAILURE(Enrol(kBob, bob_));
  const clientview::View b = View(kBob);
  EXPECT_THAT(base::Uuid::Parse(b.RealmID), IsOk());
  EXPECT_NE(b.RealmID, realm);
  // The realm made for Bob has to be stored in the registry, not only written into the document;
  // otherwise the two would disagree on who he is.
  EXPECT_EQ(state_->ReadRegistry()->FindClient(kBob)->RealmID, b.RealmID);
}

TEST_F(ClientViewTest, ACreationThroughAControlTicketIsTheCreatorsReadWriteRepository) {
  ASSERT_NO_FATAL_FAILURE(Enrol(kAlice, alice_));
  // Built here rather than through Control, because the same ticket is sent a second time below.
  auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kCreateRepository,
                         kAlice, v1::CreateRepositoryPayload{"notes"}, clock_->WallNow());
  ASSERT_THAT(t, IsOk());
  const v1::Result r = Exchange(kAlice, *t);
  ASSERT_EQ(r.Status, "ok");
  v1::CreateRepositoryResult created;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, created), IsOk());

  const clientview::View v = View(kAlice);
  // The enrolment took generation 1 and the creation takes 2, within the same control exchange: no
  // separate publication is called for here.
  EXPECT_EQ(v.Generation, 2);
  ASSERT_EQ(v.Repositories.size(), 1u);
  const clientview::Repository& repo = v.Repositories[0];
  EXPECT_EQ(repo.RepoID, created.RepoID);
  EXPECT_EQ(repo.DisplayName, "notes");
  EXPECT_EQ(repo.URL, created.RepoURL) << "the view sends the client where the answer did";
  EXPECT_EQ(repo.URL, "svn+ssh://_tavrel-client@127.0.0.1/notes");
  EXPECT_EQ(repo.Access, "rw");
  EXPECT_EQ(repo.State, "active");
  // The creator's realm owns it, which lets the creator delete it.
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  const ClientRecord* alice = reg->FindClient(kAlice);
  ASSERT_NE(alice, nullptr);
  // Ruled out first, since two empty realms would compare equal below and prove nothing.
  ASSERT_FALSE(alice->RealmID.empty());
  EXPECT_EQ(repo.OwnerRealmID, alice->RealmID);

  // The same ticket again changes nothing, so no generation is spent.
  EXPECT_EQ(Exchange(kAlice, *t).Result, r.Result);
  EXPECT_EQ(Generations(kAlice), (std::vector<int64_t>{1, 2}));
}

TEST_F(ClientViewTest, AGrantPublishesTheRepositoryWithItsAccess) {
  ASSERT_NO_FATAL_FAILURE(Enrol(kAlice, alice_));
  // Called without the lock, and the new view is already committed when it returns: generation 1
  // from the enrolment, 2 from the grant.
  ASSERT_THAT(state_->GrantRepository(kAlice, "docs", "r", clock_->WallNow()), IsOk());
  clientview::View v = View(kAlice);
  EXPECT_EQ(v.Generation, 2);
  ASSERT_EQ(v.Repositories.size(), 1u);
  EXPECT_EQ(v.Repositories[0].RepoID, docs_);
  EXPECT_EQ(v.Repositories[0].URL, "svn+ssh://_tavrel-client@127.0.0.1/docs");
  EXPECT_EQ(v.Repositories[0].Access, "r");
  EXPECT_EQ(v.Repositories[0].OwnerRealmID, "") << "an administrator's repository belongs to no realm";

  // The same grant again is no change; another access is, and the
  // repository may be named by its identifier in any spelling.
  ASSERT_THAT(state_->GrantRepository(kAlice, "docs", "r", clock_->WallNow()), IsOk());
  // The repeated grant succeeds but commits nothing, so a caller cannot tell from its result
  // whether the view changed.
  EXPECT_EQ(Youngest(kAlice), 2);
  std::string upper = docs_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The upper-case spelling must find the grant already there and change its access from r to rw.
  // Were it taken for another repository, the call would fail or the view would list two.
  ASSERT_THAT(state_->GrantRepository(kAlice, upper, "rw", clock_->WallNow()), IsOk());
  v = View(kAlice);
  EXPECT_EQ(v.Generation, 3);
  ASSERT_EQ(v.Repositories.size(), 1u);
  EXPECT_EQ(v.Repositories[0].Access, "rw");

  ASSERT_THAT(state_->AddClient(kBob, bob_.public_line), IsOk());
  // Bob stays in the registry but is no longer active, which is a different refusal from that of
  // an unknown identifier in the cases below.
  ASSERT_THAT(state_->ApplyEffect({"deactivate_client", kBob, "", 0}), IsOk());
  struct Case {
    std::string client, repo, access, error;
  };
  // The cases cover each argument in turn: an access that is not r or rw, a client that is
  // malformed, unknown or inactive, and a repository that is missing by name or by identifier. The
  // last one names a client's service repository by its path, which exists on disk but cannot be
  // granted.
  const std::vector<Case> cases = {
      {kAlice, "docs", "w", "access must be r or rw"},
      {kAlice, "docs", "", "access must be r or rw"},
      {"alice", "docs", "r", "client id must be UUID"},
      {base::Uuid::NewRandom().String(), "docs", "r", "is not registered"},
      {kBob, "docs", "r", "client " + std::string(kBob) + " is not active"},
      {kAlice, "photos", "r", "repository \"photos\" is not hosted here"},
      {kAlice, base::Uuid::NewRandom().String(), "r", "is not hosted here"},
      {kAlice, "clients/" + std::string(kAlice), "r", "is not hosted here"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(state_->GrantRepository(c.client, c.repo, c.access, clock_->WallNow()), FailsContaining(c.error))
        << c.client << " " << c.repo << " " << c.access;
  }
  // Still the revision of the rw grant: enrolment 1, r 2, rw 3. None of the refused grants left a
  // commit behind.
  EXPECT_EQ(Youngest(kAlice), 3);
}

TEST_F(ClientViewTest, EachClientSeesOnlyItsOwnRepositoriesAndARemovalLeavesTheViews) {
  ASSERT_NO_FATAL_FAILURE(Enrol(kAlice, alice_));
  ASSERT_NO_FATAL_FAILURE(Enrol(kBob, bob_));
  ASSERT_EQ(Control(kAlice, v1::kCreateRepository, v1::CreateRepositoryPayload{"notes"}).Status, "ok");
  ASSERT_THAT(state_->GrantRepository(kBob, "docs", "rw", clock_->WallNow()), IsOk());
  EXPECT_THAT(Names(View(kAlice)), ElementsAre("notes"));
  EXPECT_THAT(Names(View(kBob)), ElementsAre("docs"));
  // Two for Bob as well, his enrolment and his grant. Alice's creation has not touched his count.
  EXPECT_EQ(View(kBob).Generation, 2);

  // Bob removes docs, which nobody owns and he may write: it leaves his
  // view, and Alice's stays as it was.
  ASSERT_EQ(Control(kBob, v1::kDeleteRepository, v1::DeleteRepositoryPayload{docs_}).Status, "ok");
  const clientview::View bob = View(kBob);
  EXPECT_EQ(bob.Generation, 3);
  EXPECT_TRUE(bob.Repositories.empty());
  // Alice's view did not list docs, so the removal spends no generation of hers: enrolment 1,
  // notes 2.
  EXPECT_EQ(View(kAlice).Generation, 2);
  // The grant itself has to go from the registry. Leaving it there and only hiding the repository
  // from the view would pass the checks above.
  EXPECT_EQ(state_->ReadRegistry()->FindClient(kBob)->Grants.size(), 0u);
}

TEST_F(ClientViewTest, ConcurrentChangesEachLandWithTheirOwnGeneration) {
  ASSERT_NO_FATAL_FAILURE(Enrol(kAlice, alice_));
  ASSERT_THAT(state_->CreateRepository("shared"), IsOk());
  // Two control connections and an administrator at the same time.
  std::vector<v1::Result> results(2);
  {
    // The end of this block joins the threads, so the results and the repository are read only
    // after all three changes are done.
    std::vector<std::jthread> workers;
    workers.emplace_back(
        [&] { results[0] = Control(kAlice, v1::kCreateRepository, v1::CreateRepositoryPayload{"a"}); });
    workers.emplace_back(
        [&] { results[1] = Control(kAlice, v1::kCreateRepository, v1::CreateRepositoryPayload{"b"}); });
    workers.emplace_back(
        [&] { EXPECT_THAT(state_->GrantRepository(kAlice, "shared", "r", clock_->WallNow()), IsOk()); });
  }
  for (const auto& r : results) ASSERT_EQ(r.Status, "ok");
  // One enrolment and three changes give four commits, numbered without a gap or a repeat. Two
  // publications built on the same revision would show here as a missing or doubled number.
  EXPECT_EQ(Generations(kAlice), (std::vector<int64_t>{1, 2, 3, 4}));
  std::vector<std::string> names = Names(View(kAlice));
  // Which worker comes first is open, and the order of the view follows it, so only the set of
  // names is compared.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a", "b", "shared"));
}

TEST_F(ClientViewTest, RepositoriesWaitForTheAddressTheClientReachesTheServerAt) {
  // Enrolled over a session whose address is unknown: the grant is kept,
  // but no URL can be made for it yet.
  ASSERT_NO_FATAL_FAILURE(Enrol(kAlice, alice_, ""));
  ASSERT_THAT(state_->GrantRepository(kAlice, "docs", "rw", clock_->WallNow()), IsOk());
  // The grant succeeded, yet the document reads the same as before without a URL to give, so
  // generation 1 stays the committed one.
  EXPECT_EQ(View(kAlice).Generation, 1);
  EXPECT_TRUE(View(kAlice).Repositories.empty());

  // Its next control connection brings the address, and the repository.
  ASSERT_EQ(Control(kAlice, v1::kStoragePreflight, v1::StoragePreflightPayload{1, 1}).Status, "ok");
  const clientview::View v = View(kAlice);
  EXPECT_EQ(v.Generation, 2);
  ASSERT_EQ(v.Repositories.size(), 1u);
  EXPECT_EQ(v.Repositories[0].URL, "svn+ssh://_tavrel-client@127.0.0.1/docs");
  // The address has to be stored with the client, since later publications take the host from
  // there and not from a connection.
  EXPECT_EQ(state_->ReadRegistry()->FindClient(kAlice)->Address, kReached);
  // The same address again is nothing new.
  ASSERT_EQ(Control(kAlice, v1::kStoragePreflight, v1::StoragePreflightPayload{1, 1}).Status, "ok");
  EXPECT_EQ(Youngest(kAlice), 2);
}

TEST_F(ClientViewTest, ADocumentOfTheOldFormIsReplacedByTheFirstGeneration) {
  ASSERT_THAT(state_->AddClient(kAlice, alice_.public_line), IsOk());
  Enrolment e;
  e.ClientID = kAlice;
  ASSERT_THAT(EnsureServiceRepository(*state_, e), IsOk());
  const fs::path old = tmp_ / "old.json";
  testing::WriteFile(
      old, "{\n  \"schema\": \"tavrel.client-view/v1\",\n  \"client_id\": \"" + std::string(kAlice) + "\"\n}\n");
  // svnmucc writes the file straight to the URL without a working copy, which makes the old
  // document revision 1.
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--non-interactive", "--config-dir", (tmp_ / "cfg").string(), "-m",
                                     "old", "put", old.string(), FileURL(Repo(kAlice) / "view.json")}),
              IsOk());
  {
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    auto published = PublishClientView(*state_, kAlice, clock_->WallNow());
    ASSERT_THAT(published, IsOk());
    // The old document has no generation to continue from, so counting starts at 1.
    EXPECT_EQ(*published, 1);
  }
  EXPECT_EQ(View(kAlice).Generation, 1);
  // Revision and generation part here: revision 1 is the old document, and generation 1 sits in
  // revision 2. The old text stays in the history and is not rewritten.
  EXPECT_EQ(Youngest(kAlice), 2);
  // A client without a service repository has no view to publish.
  ASSERT_THAT(state_->AddClient(kBob, bob_.public_line), IsOk());
  // The earlier lock ended with its block. This one lasts to the end of the test.
  auto lock = state_->Lock();
  ASSERT_THAT(lock, IsOk());
  auto none = PublishClientView(*state_, kBob, clock_->WallNow());
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, 0);
  // A publication must not create the repository on the side; that is left to
  // EnsureServiceRepository.
  EXPECT_FALSE(fs::exists(Repo(kBob)));
}

// Builds the document from a registry in memory, with no state, repository or lock, so the whole
// text can be fixed here down to its layout.
TEST(ClientViewOfTest, TheDocumentPassesTheClientsRules) {
  Registry reg;
  ClientRecord c{.ClientID = kAlice,
                 .PublicKey = "k",
                 .State = "active",
                 .RealmID = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b",
                 .Address = "[::ffff:10.0.0.5]:22",
                 .Grants = {{"3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d", "r"}}};
  // "other" comes first but is neither granted to the client nor owned by its realm, so the
  // document must hold "Projekty" alone.
  reg.Repositories = {{"11111111-2222-4333-8444-555555555555", "other"},
                      {"3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d", "Projekty"}};
  // The time counts seconds from the Unix epoch, and the document writes it in UTC.
  auto v = ClientViewOf(reg, c, "Biuro", 7, base::WallTime(std::chrono::seconds(1'772'366'400)));
  ASSERT_THAT(v, IsOk());
  auto text = clientview::Encode(*v, clientview::Layout::kIndented);
  ASSERT_THAT(text, IsOk());
  // Compared as a whole, so the order of the fields, the indentation and the final newline all
  // count. The repository has no owner realm, and the key for it is left out rather than written
  // empty.
  EXPECT_EQ(*text, R"({
  "schema": "tavrel.client-view/v2",
  "server_display_name": "Biuro",
  "client_id": "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
  "realm_id": "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b",
  "generation": 7,
  "generated_at": "2026-03-01T12:00:00Z",
  "client_role": "normal",
  "capabilities": {
    "can_create_repositories": true
  },
  "repositories": [
    {
      "repo_id": "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d",
      "display_name": "Projekty",
      "url": "svn+ssh://_tavrel-client@10.0.0.5/Projekty",
      "access": "r",
      "state": "active"
    }
  ],
  "active_operations": null
}
)");
  EXPECT_THAT(clientview::Decode(*text), IsOk());

  // A registry the rules would refuse never becomes a document.
  c.RealmID = "";
  // ClientViewOf refuses an empty realm and does not make one up. Giving the client a realm is the
  // work of PublishClientView, before it builds the document.
  EXPECT_THAT(ClientViewOf(reg, c, "Biuro", 7, base::WallTime(std::chrono::seconds(1))),
              FailsWith("client view of " + std::string(kAlice) + ": client view realm_id must be UUID"));
  // Put back so that the empty display name is the only thing left to refuse.
  c.RealmID = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
  EXPECT_THAT(ClientViewOf(reg, c, "", 7, base::WallTime(std::chrono::seconds(1))),
              FailsContaining("client view server_display_name"));
  // The name depends on the host the test runs on, so only its validity can be checked, which the
  // fixed fallback name has to meet too.
  EXPECT_THAT(clientview::ValidateServerDisplayName(ServerDisplayName()), IsOk());
}

}  // namespace
}  // namespace tavrel::server
