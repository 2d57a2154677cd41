// The adapters against the real daemon enrolled with the user's server on
// loopback: what it serves is echoed, what it refuses comes back unchanged
// and worded by its catalogue; and one real run of the main program's
// anchor repair through the user's elevator.
#include <gtest/gtest.h>

#include "internal/gui/adapters/adapters.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::adapters {
namespace {

namespace tdaemon = testing::daemon;

// Runs the adapters against one live daemon that the whole suite shares. The rig is started and
// enrolled once, each test that needs the daemon builds a contract client from it, and the last
// step shuts it down. Refusals are checked by sending the same command twice, once through the
// plain client and once through an adapter, and comparing the two errors. Since the daemon keeps
// its state from test to test, repositories and aliases made in one stay visible to the others.
class AdaptersEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tdaemon::DaemonRig>();
    rig_->Begin();
    // A fatal failure inside Begin leaves only Begin, so it has to be asked for here before
    // enrolment goes on.
    ASSERT_FALSE(HasFatalFailure());
    // Following the server every 2 s, the owner of a new repository is
    // known within seconds.
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
  }
  static void TearDownTestSuite() {
    // The rig is absent when setup never got as far as creating it.
    if (rig_) rig_->End();
    rig_.reset();
  }
  // Static because GoogleTest builds a new fixture object for each test, while the daemon must
  // last for all of them.
  static inline std::unique_ptr<tdaemon::DaemonRig> rig_;
};

// The daemon's own refusal, as a plain call of the contract client sees it.
std::optional<errcat::Presentation> Refusal(const base::Error& err) {
  // Gives a presentation only for an error the daemon answered with; a local text of an adapter,
  // or a failed connection, yields nullopt.
  if (const auto* re = base::As<ipcclient::ResponseError>(err)) return re->PresentationError();
  return std::nullopt;
}

TEST_F(AdaptersEndToEnd, ServedCommandsAreEchoedAndRefusalsPassThroughUnchanged) {
  const base::Context ctx = base::Context::Background();
  const ipcclient::Client raw = rig_->GUIClient();
  const ContractClient client(raw);

  // 45 differs from the default of 30, so an answer holding the default could not pass.
  base::Result<int64_t> minutes = SessionTimeoutAdapter(client).SetSessionTimeout(ctx, tdaemon::kServerID, 45);
  ASSERT_TRUE(minutes) << minutes.error().Message();
  EXPECT_EQ(*minutes, 45);

  using Call = std::function<base::Status()>;
  // Every row describes one command twice: as raw name, repository and payload, and as the adapter
  // call that should produce the same request. Both must be changed together, or the two errors
  // compared below answer different questions.
  const struct {
    const char* name;
    std::string command;
    std::string repo;
    std::string payload;
    Call adapter;
  } refused[] = {
      {"update plan before the update engine", "update.plan", "", "",
       [&] {
         base::Result<actions::UpdatePlan> plan = UpdateAdapter(client).PlanUpdate(ctx);
         return plan ? base::Ok() : base::Status(base::Fail(plan.error()));
       }},
      {"dismissal of a recovery nobody has", "repo.recovery_dismiss", "no-such-repo",
       R"({"operation_id":"op-none","server_id":"home","repo_id":"no-such-repo"})",
       [&] { return RecoveryDismissAdapter(&client).DismissRecovery(ctx, "home", "no-such-repo", "op-none"); }},
      {"lifecycle repair of an operation nobody started", "repo.lifecycle_repair", "no-such-repo",
       R"({"operation_id":"op-none","server_id":"home","repo_id":"no-such-repo","strategy":"retry"})",
       [&] {
         base::Result<std::string> state =
             LifecycleRepairAdapter(client).RepairRepositoryLifecycle(ctx, "op-none", "home", "no-such-repo", "retry");
         return state ? base::Ok() : base::Status(base::Fail(state.error()));
       }},
      {"lock release in a repository nobody has", "lock.release-request", "no-such-repo",
       R"({"server_id":"home","repo_id":"no-such-repo","path":"a.txt","observed_lock_id":"L1"})",
       [&] {
         return LockReleaseAdapter(client).RequestLockRelease(
             ctx, {.server_id = "home", .repo_id = "no-such-repo", .path = "a.txt", .observed_lock_id = "L1"});
       }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    // The plain call sets the expectation, so no error text of the daemon is written down in this
    // test.
    base::Result<cv1::RawJSON> direct = raw.Call(ctx, row.command, row.repo, row.payload);
    ASSERT_FALSE(direct) << "the daemon served " << row.command;
    const std::optional<errcat::Presentation> expected = Refusal(direct.error());
    // Without this check two errors that both lack a presentation would compare equal further
    // down.
    ASSERT_TRUE(expected) << direct.error().Message();
    base::Status got = row.adapter();
    ASSERT_FALSE(got);
    EXPECT_EQ(Refusal(got.error()), expected) << got.error().Message();
    EXPECT_EQ(got.error().Message(), direct.error().Message());
    // The pair must also be found in the error catalogue, which is where its wording comes from.
    EXPECT_NE(errcat::ByPair(expected->Code, expected->Key), nullptr)
        << expected->Code.str() << " " << expected->Key.str();
  }
}

TEST_F(AdaptersEndToEnd, APasswordProtectedShareIsCreatedFromItsHash) {
  tdaemon::Attached docs;
  rig_->CreateAndAttach("Cennik", {{"index.html", "<h1>cennik</h1>\n"}}, docs);
  ASSERT_FALSE(HasFatalFailure());
  // Waits until the owner is known, since the steps after it act on the new repository as its
  // owner.
  rig_->WaitOwnerKnown(docs.repo_id);
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = tdaemon::kServerID;
  claim.Alias = "cennik";
  ASSERT_TRUE(rig_->CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim))) << rig_->last();
  const ContractClient client(rig_->GUIClient());
  actions::PublicShareDeclaration d;
  d.repo_id = docs.repo_id;
  d.source_root = ".";
  d.slug = "oferta";
  d.password = contract::v1::Secret("correct horse battery");
  // The empty identifier makes the conversion draw a random one, and the size is left unknown.
  d.objects = {{.public_id = "", .repo_path = "index.html", .display_name = "index.html", .size = std::nullopt}};
  base::Status made = PublicShareAdapter(client).CreatePublicShare(base::Context::Background(), tdaemon::kServerID, d);
  ASSERT_TRUE(made) << made.error().Message();
  cv1::PublicShareListPayload ask;
  ask.ServerID = tdaemon::kServerID;
  ask.RepoID = docs.repo_id;
  auto listed = rig_->CallFor<cv1::PublicShareListResult>("repo.public_share_list", cv1::Marshal(ask), docs.repo_id);
  ASSERT_TRUE(listed) << rig_->last();
  // The list is optional, so its presence is tested before its size; the front element below
  // relies on exactly one share.
  ASSERT_TRUE(listed->Shares && listed->Shares->size() == 1) << rig_->last();
  // The daemon learned of the password only through the hash, yet lists the share as protected.
  EXPECT_TRUE(listed->Shares->front().PasswordProtected);
}

TEST_F(AdaptersEndToEnd, TheRealRepairCommandRunsAsTheUserAndAPlainFolderIsNoAnchor) {
  testing::TempDir plain;
  // Uses the built main program and the user's own elevator, so a process really runs; no daemon
  // takes part. The slash added to the folder is removed again before the command sees it.
  AnchorRepairAdapter repairer(TAVREL_MAIN_PROGRAM, std::make_shared<winlayer::UserElevator>());
  auto [outcome, err] = repairer.RepairAnchor(base::Context::Background(), plain.path().string() + "/", false);
  // The command refuses a folder that is not a virtual folder (exit 4):
  // nothing changed, and no error comes with it.
  EXPECT_EQ(outcome, actions::AnchorRepairOutcome::kFailed);
  EXPECT_FALSE(err) << err->Message();
}

}  // namespace
}  // namespace tavrel::adapters
