// Lock-release requests against real Subversion locks taken through
// svnserve: both sides' views, the holder's decisions, and the requests that
// end with their lock or their time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/tavrel-server/realm_test_support.hpp"
#include "cmd/tavrel-server/realm_tickets.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {
namespace {

namespace v1 = control::v1;
using ::testing::IsEmpty;
using testing::IsOk;
using test::kClient;
using test::kOther;

// Bob writes docs through a grant and holds a real svn lock on x.txt.
class LockReleaseTest : public test::RealmFixture {
 protected:
  // A fatal failure inside a called function ends only that function, so the wrapper is needed to
  // stop here as well. The aliases are claimed because the views name the other side by alias, and
  // the grant must exist before Bob can take his lock.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RealmFixture::SetUp());
    Ok<v1::ClaimRealmAliasResult>(kClient, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"alices"});
    Ok<v1::ClaimRealmAliasResult>(kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"bobs"});
    Ok<v1::RealmGrantResult>(kClient, v1::kGrantAccess, v1::GrantAccessPayload{docs_, bob_realm_, "rw"});
    testing::WriteFile(tmp_ / "x.txt", "x\n");
    const std::string repo = "file://" + (state_->repositories_root() / "docs").string();
    // Commits x.txt straight into the repository on disk, since svn can lock only a file that is
    // already committed. The separate config folder keeps the user's Subversion settings out.
    ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "x", "put",
                                       (tmp_ / "x.txt").string(), repo + "/x.txt"}),
                IsOk());
    ASSERT_NO_FATAL_FAILURE(LockAsBob());
  }

  // Takes the lock as a user would, then reads its token from the repository itself. Every call
  // replaces token_, so a test that loses the lock has to call this again before its next Request.
  void LockAsBob() {
    auto r = Svn(bob_, {"lock", "-m", "editing", "svn+ssh://localhost/docs/x.txt"});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->exit_code, 0) << r->err;
    auto token = svntest::RunCommandOk({"svnlook", "lock", (state_->repositories_root() / "docs").string(), "x.txt"});
    ASSERT_THAT(token, IsOk());
    const size_t at = token->out.find("UUID Token: ");
    ASSERT_NE(at, std::string::npos) << token->out;
    // 12 is the length of "UUID Token: ". With "UUID Token: opaquelocktoken:ab" at 0 and the
    // newline at 30, the token starts at 12 and is 30 - 0 - 12 = 18 characters long.
    token_ = token->out.substr(at + 12, token->out.find('\n', at) - at - 12);
  }

  // Asks as the owner of docs and names the lock by token_, so it succeeds only while that lock is
  // the current one.
  v1::LockReleaseResult Request() {
    return Ok<v1::LockReleaseResult>(kClient, v1::kRequestLockRelease,
                                     v1::RequestLockReleasePayload{docs_, "x.txt", token_});
  }

  // Reads the view straight from the state and opens no session. After a lock or the clock has
  // changed, the tests therefore run a session first.
  std::vector<clientview::LockReleaseRequest> Requests(const std::string& client) {
    return test::CommittedViewOf(*state_, client).LockReleaseRequests;
  }

  std::string token_;
};

TEST_F(LockReleaseTest, TheHolderDecidesARequestBothSidesSee) {
  const v1::LockReleaseResult asked = Request();
  EXPECT_EQ(asked.State, "pending");
  EXPECT_EQ(asked.ObservedLockID, token_);
  // Asking again about the same lock is the same request.
  EXPECT_EQ(Request().RequestID, asked.RequestID);

  const auto mine = Requests(kClient);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Role, "requester");
  EXPECT_EQ(mine[0].CounterpartyRealmAlias, "bobs");
  EXPECT_EQ(mine[0].State, "pending");
  const auto theirs = Requests(kOther);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].Role, "holder");
  EXPECT_EQ(theirs[0].CounterpartyRealmAlias, "alices");
  EXPECT_EQ(theirs[0].RequestID, asked.RequestID);
  // Both times are optional and are dereferenced on the next line, so a missing one has to end the
  // test here.
  ASSERT_TRUE(theirs[0].ExpiresAt && theirs[0].CreatedAt);
  EXPECT_EQ(theirs[0].ExpiresAt->time - theirs[0].CreatedAt->time, kLockReleaseLifetime);

  const v1::DecideLockReleasePayload decision{asked.RequestID};
  // Only the holder decides: the requester is refused even though the request is still pending.
  // Repeating the same decision gives the same answer, while a different one is refused because
  // the request has been closed.
  Refused(kClient, v1::kAcceptLockRelease, decision, "LOCK-2206", "lock_release.decision_failed");
  EXPECT_EQ(Ok<v1::LockReleaseResult>(kOther, v1::kDismissLockRelease, decision).State, "dismissed");
  EXPECT_EQ(Ok<v1::LockReleaseResult>(kOther, v1::kDismissLockRelease, decision).State, "dismissed");
  Refused(kOther, v1::kAcceptLockRelease, decision, "LOCK-2205", "lock_release.not_pending");
  EXPECT_EQ(Requests(kClient).at(0).State, "dismissed");
  EXPECT_EQ(Requests(kOther).at(0).State, "dismissed");

  // A new request after the dismissal, accepted.
  const v1::LockReleaseResult again = Request();
  EXPECT_NE(again.RequestID, asked.RequestID);
  EXPECT_EQ(
      Ok<v1::LockReleaseResult>(kOther, v1::kAcceptLockRelease, v1::DecideLockReleasePayload{again.RequestID}).State,
      "accepted");
  // The dismissed request stays listed beside the accepted one.
  EXPECT_EQ(Requests(kClient).size(), 2u);
}

TEST_F(LockReleaseTest, APendingRequestEndsWithItsLockOrItsTime) {
  // A token that is not the current one and a path that holds no lock are refused alike, as stale.
  Refused(kClient, v1::kRequestLockRelease, v1::RequestLockReleasePayload{docs_, "x.txt", "opaquelocktoken:other"},
          "LOCK-2203", "lock_release.stale");
  Refused(kClient, v1::kRequestLockRelease, v1::RequestLockReleasePayload{docs_, "y.txt", token_}, "LOCK-2203",
          "lock_release.stale");
  // Nobody asks themselves.
  Refused(kOther, v1::kRequestLockRelease, v1::RequestLockReleasePayload{docs_, "x.txt", token_}, "LOCK-2204",
          "lock_release.request_failed");

  const v1::LockReleaseResult gone = Request();
  auto unlocked = Svn(bob_, {"unlock", "svn+ssh://localhost/docs/x.txt"});
  ASSERT_THAT(unlocked, IsOk());
  ASSERT_EQ(unlocked->exit_code, 0) << unlocked->err;
  // The next session finds the lock gone.
  Ok<guiblob::State>(kClient, v1::kGetGUIBlob, v1::EmptyPayload{});
  EXPECT_EQ(Requests(kOther).at(0).State, "lock_gone");
  Refused(kOther, v1::kAcceptLockRelease, v1::DecideLockReleasePayload{gone.RequestID}, "LOCK-2205",
          "lock_release.not_pending");

  // The new lock has a token of its own, which Request needs: the old one would now be stale.
  ASSERT_NO_FATAL_FAILURE(LockAsBob());
  const v1::LockReleaseResult timed = Request();
  clock_->Advance(kLockReleaseLifetime + std::chrono::minutes(1));
  Ok<guiblob::State>(kClient, v1::kGetGUIBlob, v1::EmptyPayload{});
  const auto requests = Requests(kClient);
  // The request that ended with its lock is still kept, and comes first; the timed-out one follows
  // it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].RequestID, timed.RequestID);
  EXPECT_EQ(requests[1].State, "expired");
  // A day past their end, both are forgotten.
  clock_->Advance(kLockReleaseRetention);
  Ok<guiblob::State>(kClient, v1::kGetGUIBlob, v1::EmptyPayload{});
  EXPECT_THAT(Requests(kClient), IsEmpty());
  EXPECT_THAT(Requests(kOther), IsEmpty());
}

}  // namespace
}  // namespace tavrel::server
