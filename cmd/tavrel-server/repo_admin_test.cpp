// An administrator's editing policy and deletion of a hosted repository, as
// the clients see them: in the views committed to their service
// repositories, and in the answers of the reservation command.
#include "cmd/tavrel-server/repo_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace rv = reservation::v1;
using ::testing::HasSubstr;
using testing::IsOk;
using test::kClient;
using test::kOther;

constexpr char kThird[] = "2c9a7e41-5d3b-4f60-9a8e-7b6c5d4e3f21";

// Alice (kClient) owns docs, Bob (kOther) may write it, Carol (kThird) has
// nothing of it; all three are enrolled over loopback.
class RepoAdminTest : public test::StateFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::StateFixture::SetUp());
    alice_ = AddClientWithKey(kClient, "alice");
    bob_ = AddClientWithKey(kOther, "bob");
    carol_ = AddClientWithKey(kThird, "carol");
    for (const char* id : {kClient, kOther, kThird}) ASSERT_NO_FATAL_FAILURE(test::EnrolOverLoopback(*state_, id));
    auto docs = state_->CreateRepository("docs", kClient);
    ASSERT_THAT(docs, IsOk());
    docs_ = docs->RepoID;
    ASSERT_THAT(state_->GrantRepository(kOther, "docs", "rw", base::Clock::Real()->WallNow()), IsOk());
  }

  svntest::CommandResult Admin(std::vector<std::string> args) {
    args.insert(args.begin() + 1, state_->dir().string());
    auto r = test::Server(std::move(args));
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  }

  clientview::View View(const std::string& client) {
    auto text = svntest::RunCommandOk({"svnlook", "cat", ServiceRepository(*state_, client).string(), "view.json"});
    EXPECT_THAT(text, IsOk());
    auto view = clientview::Decode(text ? text->out : "");
    EXPECT_THAT(view, IsOk());
    return view ? *view : clientview::View{};
  }
  const clientview::Repository* Docs(const clientview::View& v) {
    for (const auto& r : v.Repositories) {
      if (r.RepoID == docs_) return &r;
    }
    return nullptr;
  }

  // One "tavrel reservation-v1" request of key's client.
  svntest::CommandResult Reserve(const test::KeyPair& key, const rv::Request& req) {
    auto r = svntest::RunCommand({TAVREL_SERVER_EXEC_LOCAL, state_->dir().string(), "_tavrel-client",
                                  key.public_file.string(), "localhost", "tavrel", "reservation-v1"},
                                 {.stdin_data = rv::Encode(req) + "\n"});
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  }

  test::KeyPair alice_, bob_, carol_;
  std::string docs_;
};

TEST_F(RepoAdminTest, TheEditingPolicyReachesEveryViewOfTheRepositoryWithANewGeneration) {
  const int64_t alice = View(kClient).Generation;
  const int64_t bob = View(kOther).Generation;
  const int64_t carol = View(kThird).Generation;
  ASSERT_NE(Docs(View(kOther)), nullptr);
  EXPECT_EQ(Docs(View(kOther))->EditingPolicy, "");

  auto set = Admin({"editing-policy", "docs", "lock_required"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  for (const auto& [id, before] : {std::pair{kClient, alice}, std::pair{kOther, bob}}) {
    const clientview::View v = View(id);
    EXPECT_EQ(v.Generation, before + 1) << id;
    ASSERT_NE(Docs(v), nullptr) << id;
    EXPECT_EQ(Docs(v)->EditingPolicy, "lock_required") << id;
  }
  EXPECT_EQ(View(kThird).Generation, carol);
  EXPECT_EQ(state_->ReadRegistry()->FindRepository(docs_)->EditingPolicy, "lock_required");

  // The same policy again changes no view; none, by identifier, clears it.
  ASSERT_EQ(Admin({"editing-policy", docs_, "lock_required"}).exit_code, 0);
  EXPECT_EQ(View(kOther).Generation, bob + 1);
  ASSERT_EQ(Admin({"editing-policy", docs_, "none"}).exit_code, 0);
  EXPECT_EQ(View(kOther).Generation, bob + 2);
  EXPECT_EQ(Docs(View(kOther))->EditingPolicy, "");
  EXPECT_EQ(Docs(View(kClient))->EditingPolicy, "");
}

TEST_F(RepoAdminTest, BadEditingPolicyAndDeletionCommandsAreRefused) {
  const std::string dir = state_->dir().string();
  test::ExpectAdminAnswers({
      {{"editing-policy", dir, "docs", "Lock_Required"}, 1, "editing policy \"Lock_Required\" is not"},
      {{"editing-policy", dir, "nothing", "none"}, 1, "repository \"nothing\" is not hosted here"},
      {{"editing-policy", dir, "docs"}, 2, "editing-policy takes STATE REPO"},
      {{"delete-repo", dir, "nothing"}, 1, "repository \"nothing\" is not hosted here"},
      {{"delete-repo", dir}, 2, "delete-repo takes STATE REPO"},
  });
  EXPECT_EQ(state_->ReadRegistry()->FindRepository(docs_)->EditingPolicy, "");
}

TEST_F(RepoAdminTest, ADeletionLeavesEveryViewAndTellsEachClientThatHadItOnce) {
  const int64_t alice = View(kClient).Generation;
  const int64_t bob = View(kOther).Generation;
  const int64_t carol = View(kThird).Generation;

  auto del = Admin({"delete-repo", "docs"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  // The owner's view too, though the owner holds it by ownership.
  for (const auto& [id, before] : {std::pair{kClient, alice}, std::pair{kOther, bob}}) {
    const clientview::View v = View(id);
    EXPECT_GT(v.Generation, before) << id;
    EXPECT_EQ(Docs(v), nullptr) << id;
  }
  EXPECT_EQ(View(kThird).Generation, carol);
  EXPECT_EQ(state_->ReadRegistry()->FindRepository(docs_), nullptr);
  EXPECT_FALSE(fs::exists(state_->repositories_root() / "docs"));
  EXPECT_TRUE(fs::exists(DeletedRepositoryFolder(*state_, docs_) / "format"));

  // Each client that had it gets the terminal record, whatever it asks.
  for (const test::KeyPair* key : {&alice_, &bob_}) {
    for (std::string_view schema : {rv::kSchemaV2, rv::kSchemaV3}) {
      const auto run = Reserve(*key, {.IncludeStorageWrite = true, .Schema = std::string(schema), .RepoID = docs_});
      ASSERT_EQ(run.exit_code, 0) << run.err;
      auto r = rv::ParseResult(base::TrimSpace(run.out));
      ASSERT_THAT(r, IsOk()) << run.out;
      EXPECT_EQ(r->RepositoryState, "deleted") << key->public_file;
      EXPECT_EQ(r->RepoID, docs_);
    }
  }
  const auto stranger = Reserve(carol_, {.Schema = std::string(rv::kSchemaV2), .RepoID = docs_});
  EXPECT_NE(stranger.exit_code, 0);
  EXPECT_THAT(stranger.err, HasSubstr("is not available to this client"));

  // Done again, by name or identifier, it changes nothing.
  const int64_t after = View(kOther).Generation;
  for (const std::string& name : {std::string("docs"), docs_}) {
    auto again = Admin({"delete-repo", name});
    EXPECT_EQ(again.exit_code, 0) << name << ": " << again.err;
  }
  EXPECT_EQ(View(kOther).Generation, after);
  auto withdrawn = ReadWithdrawals(*state_);
  ASSERT_THAT(withdrawn, IsOk());
  std::vector<std::string> clients = {kClient, kOther};
  std::sort(clients.begin(), clients.end());
  EXPECT_EQ(*withdrawn, (std::vector<Withdrawal>{{docs_, "docs", clients}}));
}

// A deletion interrupted after the list of clients was written: done again,
// it still tells the clients it found the first time, and the owner's view
// drops the repository, which the registry no longer names.
TEST_F(RepoAdminTest, ADeletionDoneAgainAfterAnInterruptionFinishesIt) {
  {
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    // What the first run applied before it stopped: the clients written,
    // the repository kept aside and gone from the registry, but no view of
    // its owner published since.
    const std::string until = base::FormatRFC3339Nano(base::Clock::Real()->WallNow() + kDeletedRetention);
    Registry reg = *state_->ReadRegistry();
    const RepositoryRecord rec = *reg.FindRepository(docs_);
    ASSERT_THAT(RetainDeletedRepository(*state_, rec, "", until), IsOk());
    std::erase_if(reg.Repositories, [&](const RepositoryRecord& r) { return r.RepoID == docs_; });
    for (ClientRecord& c : reg.Clients) std::erase_if(c.Grants, [&](const auto& g) { return g.RepoID == docs_; });
    ASSERT_THAT(state_->WriteRegistry(reg), IsOk());
    testing::WriteFile(state_->dir() / "withdrawals.json",
                       R"({"schema": "tavrel-server.withdrawals/v1", "withdrawals": [{"repo_id": ")" + docs_ +
                           R"(", "name": "docs", "clients": [")" + kClient + R"(", ")" + kOther + R"("]}]})");
  }
  ASSERT_NE(Docs(View(kClient)), nullptr);
  // The first run's interrupted effect, applied again as its journal would.
  ASSERT_THAT(
      state_->ApplyEffect({.Kind = "delete_repository",
                           .RepoID = docs_,
                           .RetainUntil = base::FormatRFC3339Nano(base::Clock::Real()->WallNow() + kDeletedRetention)}),
      IsOk());
  EXPECT_EQ(Docs(View(kClient)), nullptr);
  for (const auto& [id, want] : {std::pair{kOther, true}, std::pair{kThird, false}}) {
    auto withdrawn = WithdrawnFrom(*state_, id, docs_);
    ASSERT_THAT(withdrawn, IsOk());
    EXPECT_EQ(*withdrawn, want) << id;
  }
}

}  // namespace
}  // namespace tavrel::server
