// What svnserve lets each client reach: real svn through the svnserve relay
// of the local exec program, the rules made from the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::IsOk;

using test::kClient;
using test::kOther;
// Gets no grant in SetUp, so in the access table this client is the stranger, known to the server
// with a working key but no right to docs.
constexpr char kCarol[] = "3c1d2e3f-5a6b-4c7d-8e9f-1a2b3c4d5e6f";

// The text svn prints when the access rules refuse a client. A non-zero exit alone could also come
// from a failed login or a missing repository, so refusals are matched on this text too.
constexpr std::string_view kDenied = "Authorization failed";

// Gives each test three enrolled clients with keys of their own and one repository, docs, which
// Alice owns, Bob may read and Carol may not reach. Tests change that state through server
// commands, control tickets or the registry, then judge the effect by running svn as one of the
// clients.
class AccessTest : public test::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // code below would go on with a half-built state.
    if (HasFatalFailure()) return;
    // The pairs hold pointers to the fixture's key members, so the loop fills alice_, bob_ and
    // carol_ in place.
    const std::pair<const char*, test::KeyPair*> clients[] = {{kClient, &alice_}, {kOther, &bob_}, {kCarol, &carol_}};
    for (auto& [id, key] : clients) {
      *key = AddClientWithKey(id, id);
      // Each one's service repository, as its enrolment leaves it.
      ASSERT_THAT(EnsureServiceRepository(*state_, Enrolment{.ClientID = id}), IsOk());
    }
    // Alice's own repository with a first file, which Bob may read.
    ASSERT_THAT(state_->CreateRepository("docs", kClient), IsOk());
    // The import becomes revision 1 of docs, which the revision count in the first test builds on.
    // Importing a folder puts its contents at the repository's top, so the file is reached as
    // docs/notes.txt.
    auto imported = Svn(alice_, {"import", "-m", "first files", Seed().string(), Url("docs")});
    ASSERT_THAT(imported, IsOk());
    ASSERT_EQ(imported->exit_code, 0) << imported->err;
    ASSERT_THAT(state_->GrantRepository(kOther, "docs", "r", Now()), IsOk());
  }

  static std::string Url(std::string_view path) { return "svn+ssh://localhost/" + std::string(path); }
  static base::WallTime Now() { return base::Clock::Real()->WallNow(); }

  fs::path Seed() {
    const fs::path seed = tmp_ / "seed";
    testing::WriteFile(seed / "notes.txt", "first\n");
    return seed;
  }

  // Checks out url into a fresh folder, adds a file and commits it; the
  // first failure's result.
  base::Result<svntest::CommandResult> CheckoutAndCommit(const test::KeyPair& key, const std::string& url,
                                                         const std::string& account = "_tavrel-client") {
    // One random name serves both the working copy and the new file, so repeated calls, by the
    // same client or another, never collide on disk or in the repository.
    const std::string name = base::Uuid::NewRandom().String();
    const fs::path wc = tmp_ / ("wc-" + name);
    auto co = TAVREL_TRY(Svn(key, {"checkout", url, wc.string()}, account));
    // A refusal by svn is not an error of the Result: it comes back as a value with a non-zero
    // exit code, so callers check both. A client without access stops here, while a reader gets
    // through the checkout and the add and fails at the commit.
    if (co.exit_code != 0) return co;
    testing::WriteFile(wc / (name + ".txt"), "added\n");
    auto add = TAVREL_TRY(Svn(key, {"add", (wc / (name + ".txt")).string()}, account));
    if (add.exit_code != 0) return add;
    return Svn(key, {"commit", "-m", "added", wc.string()}, account);
  }

  test::KeyPair alice_, bob_, carol_;
};

TEST_F(AccessTest, EachClientReachesWhatItOwnsOrWasGrantedAndNothingElse) {
  enum class Op { kList, kCheckout, kCommit };
  struct Case {
    const char* who;
    const test::KeyPair* key;
    // The login account. The same rules must hold on both accounts, so some cases are repeated on
    // the data account.
    std::string account;
    std::string path;
    Op op;
    bool allowed;
  };
  // Service repositories lie one level down, under clients/, so these cases also cover rules for a
  // nested repository path.
  const std::string alice_service = std::string("clients/") + kClient;
  const std::vector<Case> cases = {
      {"owner lists", &alice_, "_tavrel-client", "docs", Op::kList, true},
      {"owner commits", &alice_, "_tavrel-client", "docs", Op::kCommit, true},
      {"owner commits on the data account", &alice_, "_tavrel-data", "docs", Op::kCommit, true},
      {"reader lists", &bob_, "_tavrel-client", "docs", Op::kList, true},
      {"reader checks out", &bob_, "_tavrel-client", "docs", Op::kCheckout, true},
      {"reader commits", &bob_, "_tavrel-client", "docs", Op::kCommit, false},
      {"reader commits on the data account", &bob_, "_tavrel-data", "docs", Op::kCommit, false},
      {"stranger lists", &carol_, "_tavrel-client", "docs", Op::kList, false},
      {"stranger checks out", &carol_, "_tavrel-client", "docs", Op::kCheckout, false},
      {"stranger on the data account", &carol_, "_tavrel-data", "docs", Op::kList, false},
      {"own service repository", &alice_, "_tavrel-client", alice_service, Op::kCommit, true},
      {"another's service repository", &bob_, "_tavrel-client", alice_service, Op::kList, false},
      {"another's service repository on the data account", &bob_, "_tavrel-data", alice_service, Op::kCheckout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    base::Result<svntest::CommandResult> run;
    switch (c.op) {
      case Op::kList: run = Svn(*c.key, {"ls", Url(c.path)}, c.account); break;
      case Op::kCheckout:
        run = Svn(*c.key, {"checkout", Url(c.path), (tmp_ / ("co-" + base::Uuid::NewRandom().String())).string()},
                  c.account);
        break;
      case Op::kCommit: run = CheckoutAndCommit(*c.key, Url(c.path), c.account); break;
    }
    // This says only that svn could be run; whether the server let the client in is read from the
    // exit code below.
    ASSERT_THAT(run, IsOk());
    if (c.allowed) {
      EXPECT_EQ(run->exit_code, 0) << run->err;
    } else {
      EXPECT_NE(run->exit_code, 0);
      EXPECT_THAT(run->err, HasSubstr(kDenied));
      // Nothing of the repository is told to whom it is refused.
      EXPECT_THAT(run->out, Not(HasSubstr("notes.txt")));
    }
  }
  // Only the allowed commits landed: the import, the owner's two.
  auto youngest = svntest::RunCommandOk({"svnlook", "youngest", (state_->repositories_root() / "docs").string()});
  // svnlook reads the repository on disk, past svnserve and its rules. Import 1, owner's commit 2,
  // owner's commit on the data account 3; one refused commit of Bob's landing anyway would give 4.
  // Alice's service repository commit counts in another repository.
  ASSERT_THAT(youngest, IsOk());
  EXPECT_EQ(youngest->out, "3\n");
}

// The relay checks the rules and starts a fresh svnserve for each session, so a grant must show in
// the next svn command without a restart.
TEST_F(AccessTest, AChangedGrantTakesEffectOnTheNextSession) {
  auto before = CheckoutAndCommit(bob_, Url("docs"));
  ASSERT_THAT(before, IsOk());
  EXPECT_NE(before->exit_code, 0);
  EXPECT_THAT(before->err, HasSubstr(kDenied));

  // As an administrator changes it.
  auto granted = test::Server({"grant", state_->dir().string(), kOther, "docs", "rw"});
  ASSERT_THAT(granted, IsOk());
  ASSERT_EQ(granted->exit_code, 0) << granted->err;
  auto after = CheckoutAndCommit(bob_, Url("docs"));
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->exit_code, 0) << after->err;

  // Back to reading, and a first grant for Carol.
  ASSERT_EQ(test::Server({"grant", state_->dir().string(), kOther, "docs", "r"})->exit_code, 0);
  ASSERT_EQ(test::Server({"grant", state_->dir().string(), kCarol, "docs", "r"})->exit_code, 0);
  // Bob can still check out with "r"; it is the commit that must fail again.
  auto again = CheckoutAndCommit(bob_, Url("docs"));
  ASSERT_THAT(again, IsOk());
  EXPECT_NE(again->exit_code, 0);
  EXPECT_EQ(Svn(carol_, {"cat", Url("docs/notes.txt")})->out, "first\n");

  // The owner is never turned into a reader of its own repository.
  auto demoted = test::Server({"grant", state_->dir().string(), kClient, "docs", "r"});
  ASSERT_THAT(demoted, IsOk());
  EXPECT_EQ(demoted->exit_code, 1);
  EXPECT_THAT(demoted->err, HasSubstr("owns repository \"docs\" and keeps read-write access"));
  // The refused grant must also have left the rules as they were, which a commit shows and the
  // exit code above cannot.
  auto owner = CheckoutAndCommit(alice_, Url("docs"));
  ASSERT_THAT(owner, IsOk());
  EXPECT_EQ(owner->exit_code, 0) << owner->err;
}

TEST_F(AccessTest, ADeletedRepositoryIsUnreachableAndItsGrantsDoNotPassToANewOneOfTheSameName) {
  // The payload names the repository by its id, not its name, and relies on docs being the first
  // record in the registry.
  auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kDeleteRepository,
                         kClient, v1::DeleteRepositoryPayload{state_->ReadRegistry()->Repositories[0].RepoID}, Now());
  ASSERT_THAT(t, IsOk());
  // ServeControl is called directly on in-memory streams, without an ssh session; the ticket goes
  // in as one line, hence the added newline.
  test::MemoryStreams io(*v1::MarshalTicket(*t) + "\n");
  ASSERT_EQ(ServeControl(*state_, kClient, io, base::Clock::Real()), 0) << io.err();
  ASSERT_THAT(io.out(), HasSubstr("\"status\":\"ok\""));
  for (const test::KeyPair* key : {&alice_, &bob_}) {
    auto ls = Svn(*key, {"ls", Url("docs")});
    ASSERT_THAT(ls, IsOk());
    // The error text is left open here because the repository is gone. In the loop below a docs
    // exists again, so there the refusal must come from the rules.
    EXPECT_NE(ls->exit_code, 0);
  }

  // Carol's new "docs" is hers alone.
  ASSERT_THAT(state_->CreateRepository("docs", kCarol), IsOk());
  auto mine = CheckoutAndCommit(carol_, Url("docs"));
  ASSERT_THAT(mine, IsOk());
  EXPECT_EQ(mine->exit_code, 0) << mine->err;
  // Alice owned the old docs and Bob could read it. If rights followed the name instead of the
  // repository id, both would get in here.
  for (const test::KeyPair* key : {&alice_, &bob_}) {
    auto ls = Svn(*key, {"ls", Url("docs")});
    ASSERT_THAT(ls, IsOk());
    EXPECT_NE(ls->exit_code, 0);
    EXPECT_THAT(ls->err, HasSubstr(kDenied));
  }
}

TEST_F(AccessTest, ARepositoryMadeForNobodyIsReachedOnlyOnceGranted) {
  auto made = test::Server({"create-repo", state_->dir().string(), "board"});
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(made->exit_code, 0) << made->err;
  // Alice is tried as well: owning another repository gives no claim to one without an owner.
  for (const test::KeyPair* key : {&alice_, &bob_, &carol_}) {
    auto ls = Svn(*key, {"ls", Url("board")});
    ASSERT_THAT(ls, IsOk());
    EXPECT_THAT(ls->err, HasSubstr(kDenied));
  }
  // No access word is given, so this also covers the command's default, which must at least allow
  // listing.
  ASSERT_EQ(test::Server({"grant", state_->dir().string(), kCarol, "board"})->exit_code, 0);
  EXPECT_EQ(Svn(carol_, {"ls", Url("board")})->exit_code, 0);

  // create-repo with a client makes it that client's own.
  made = test::Server({"create-repo", state_->dir().string(), "plans", kOther});
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(made->exit_code, 0) << made->err;
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  const RepositoryRecord* plans = reg->FindRepositoryByName("plans");
  ASSERT_NE(plans, nullptr);
  EXPECT_EQ(plans->Owner, kOther);
  // Ownership is recorded twice, as the repository's Owner and as an "rw" grant on the client, and
  // both are expected. The null check must stop the test before the next line dereferences the
  // grant.
  ASSERT_NE(reg->FindClient(kOther)->FindGrant(plans->RepoID), nullptr);
  EXPECT_EQ(reg->FindClient(kOther)->FindGrant(plans->RepoID)->Access, "rw");
  auto own = CheckoutAndCommit(bob_, Url("plans"));
  ASSERT_THAT(own, IsOk());
  EXPECT_EQ(own->exit_code, 0) << own->err;
  EXPECT_THAT(Svn(alice_, {"ls", Url("plans")})->err, HasSubstr(kDenied));
  // A fresh random id belongs to no enrolled client, so the command must fail instead of making a
  // repository for an unknown owner.
  EXPECT_EQ(test::Server({"create-repo", state_->dir().string(), "x", base::Uuid::NewRandom().String()})->exit_code, 1);
}

TEST_F(AccessTest, AFolderFromBeforeTheRulesGetsThemOnFirstUse) {
  // A registry of that time: Alice's creation recorded as her grant only,
  // and no rules beside it.
  {
    // The lock covers the whole read, change and write of the registry. The enclosing block
    // releases it before the svn sessions below start.
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    auto reg = state_->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    reg->Repositories[0].Owner.clear();
    ASSERT_THAT(state_->WriteRegistry(*reg), IsOk());
  }
  // Removed after the registry write, so that no rules written along with it remain. The next
  // session has to make both files again before svnserve starts.
  fs::remove(state_->svnserve_config_file());
  fs::remove(state_->authz_file());

  // The stranger goes first on purpose: the very session that creates the rules must already be
  // bound by them.
  EXPECT_THAT(Svn(carol_, {"ls", Url("docs")})->err, HasSubstr(kDenied));
  auto owner = CheckoutAndCommit(alice_, Url("docs"));
  ASSERT_THAT(owner, IsOk());
  EXPECT_EQ(owner->exit_code, 0) << owner->err;
  EXPECT_EQ(Svn(bob_, {"cat", Url("docs/notes.txt")})->out, "first\n");
  for (const fs::path& f : {state_->svnserve_config_file(), state_->authz_file()}) {
    std::error_code ec;
    // Masked to the nine permission bits, the mode must be exactly 0600. A missing file fails as
    // well: its status carries unknown permissions, which the mask turns into 0777.
    EXPECT_EQ(fs::status(f, ec).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
}

TEST_F(AccessTest, ADeactivatedClientLosesItsRules) {
  auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kClientDeactivate,
                         kOther, v1::EmptyPayload{}, Now());
  ASSERT_THAT(t, IsOk());
  test::MemoryStreams ticket(*v1::MarshalTicket(*t) + "\n");
  ASSERT_EQ(ServeControl(*state_, kOther, ticket, base::Clock::Real()), 0) << ticket.err();
  // No svn session runs between the ticket and this read, so the deactivation itself must have
  // rewritten the rules.
  const std::string rules = testing::ReadFile(state_->authz_file());
  // Bob's id may appear nowhere, which covers both the section of his service repository and his
  // read entry under docs.
  EXPECT_THAT(rules, Not(HasSubstr(kOther)));
  // The match spans the section header and the line right after it, so Alice's entry must come
  // first in its section, in exactly this spelling.
  EXPECT_THAT(rules, HasSubstr(std::string("[clients/") + kClient + ":/]\n" + kClient + " = rw\n"));
  EXPECT_THAT(rules, HasSubstr(std::string("[docs:/]\n") + kClient + " = rw\n"));
}

}  // namespace
}  // namespace tavrel::server
