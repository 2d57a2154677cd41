// repo.recovery_dismiss over the daemon's real socket and dispatcher with a
// lifecycle service that counts its dismissals: the refusals that come
// before any dismissal, the failure that leaves the offer in place, and the
// registry and event after a success, with and without a local copy still
// waiting for its clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;

// Repositories are put into the daemon's registry as deleted on their server, with or without a
// recovery offer, and then dismissed by command. The fake service records each request and answers
// with a preset failure or success, so the tests can separate what the handler refuses itself from
// what the service refuses. After each command they look at the registry record, and after a
// success also at the events, since a dismissal has to change both. The pending clean-up is held
// twice, in the registry record and in the fake's answer, and a test that needs it must set both.
constexpr char kOperation[] = "0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01";

// Records each dismissal; answers the store's record of it, or a failure.
class CountingDismissal final : public fakes::RepoLifecycle {
 public:
  base::Result<cv1::RepoRecoveryDismissResult> DismissRecovery(S server, S repo, S operation) override {
    std::lock_guard lock(mu_);
    // Noted before the failure is looked at, so a dismissal that fails still counts as asked for.
    seen_.push_back(base::Sprintf("DismissRecovery %s %s %s", server, repo, operation));
    if (failure_) return base::Fail(*failure_);
    // Dismissed left false: the answer says so, not the service's echo.
    return cv1::RepoRecoveryDismissResult{
        .OperationID = operation, .ServerID = server, .RepoID = repo, .LocalCleanupPending = cleanup_pending_};
  }
  // Stays in force for every later dismissal; nothing here clears it.
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // Affects only the service's answer. Whether the registry keeps the repository depends on the
  // record's own flag, set through `Deleted`.
  void CleanupPending(bool pending) {
    std::lock_guard lock(mu_);
    cleanup_pending_ = pending;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::optional<std::string> failure_;
  bool cleanup_pending_ = false;
};

struct RecoveryDismissCommand : ServedDaemon {
  std::shared_ptr<CountingDismissal> svc = std::make_shared<CountingDismissal>();

  void SetUp() override {
    ServedDaemon::SetUp();
    daemon.SetRepositoryLifecycleService(svc);
  }

  // A repository of server that the server deleted, its recovery offered
  // under operation while offered.
  std::shared_ptr<RepoState> Deleted(const std::string& id, const std::string& server = "s1", bool offered = true,
                                     const std::string& operation = kOperation, bool cleanup_pending = false) {
    // Registers the repository as live first, then marks it deleted. `offered` sets both the
    // available and the pending flag, while the operation is stored either way, so a withdrawn
    // offer differs from an open one in its flags alone.
    auto rec =
        daemon.RegisterProjectedRepoPolicy(id, "Name " + id, "svn://h/" + id, server, "rw", "active", "", "", false);
    rec->SetDeletionMetadata(true, cleanup_pending, "2026-02-01T00:00:00Z", operation, offered, offered, "");
    return rec;
  }

  static std::string Payload(const std::string& repo, const std::string& server = "s1",
                             const std::string& operation = kOperation) {
    // Encoded rather than pasted together, so that values such as a newline or a tab arrive as
    // valid JSON and are refused for being blank.
    return base::json::Encode(base::json::Value{{"operation_id", operation}, {"server_id", server}, {"repo_id", repo}});
  }
};

TEST_F(RecoveryDismissCommand, RefusalsComeBeforeAnyDismissal) {
  Deleted("gone");
  Deleted("elsewhere", "s2");
  Deleted("withdrawn", "s1", /*offered=*/false);
  daemon.RegisterProjectedRepoPolicy("live", "Live", "svn://h/live", "s1", "rw", "active", "", "", false);
  const auto invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const auto not_found = ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE");
  const auto unavailable = ErrBody("REPO-2017", "repo.recovery_dismiss_unavailable", "ERROR", "NONE");
  struct Case {
    std::string payload;
    cv1::ErrorBody want;
  };
  // Ordered as the checks are: unreadable or blank fields first, then a repository not found under
  // the named server, then an offer that is missing or belongs to another operation. `elsewhere`
  // exists, but on `s2`, so asking for it on `s1` counts as not found.
  const Case cases[] = {
      {"{", invalid},
      {R"({"operation_id":7})", invalid},
      {"", invalid},
      {"null", invalid},
      {Payload("gone", "s1", " \t "), invalid},
      {Payload("gone", "  "), invalid},
      {Payload("\n"), invalid},
      // Trimming only tells blanks apart: padded values are looked up as
      // sent.
      {Payload(" gone"), not_found},
      {Payload("gone", "s1 "), not_found},
      {Payload("gone", "s2"), not_found},
      {Payload("elsewhere"), not_found},
      {Payload("unknown"), not_found},
      {Payload("live"), unavailable},
      {Payload("withdrawn"), unavailable},
      {Payload("gone", "s1", "1c1f6b2e-0d4a-4e8b-9f3c-5a6b7c8d9e0f"), unavailable},
      {Payload("gone", "s1", std::string(" ") + kOperation), unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Goes straight to the dispatcher, without the socket that the other tests use.
    auto r = daemon.dispatchAdmitted(RequestOf("repo.recovery_dismiss", "d1", c.payload));
    EXPECT_EQ(r.status, "error");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  EXPECT_THAT(svc->Seen(), ::testing::IsEmpty());
  // No refusal may touch the offer. The same payload is sent again below, where it can then fail
  // only for want of a service.
  ASSERT_NE(daemon.RepoState("s1", "gone"), nullptr);
  EXPECT_TRUE(daemon.RepoState("s1", "gone")->Summary().RecoveryAvailable);

  daemon.SetRepositoryLifecycleService(nullptr);
  auto r = Ask("repo.recovery_dismiss", "", Payload("gone"));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY"));
}

TEST_F(RecoveryDismissCommand, AFailedDismissalKeepsTheOffer) {
  Deleted("gone");
  svc->FailWith("recovery of operation is not prepared");
  auto r = Ask("repo.recovery_dismiss", "", Payload("gone"));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("REPO-2018", "repo.recovery_dismiss_failed", "ERROR", "REQUIRE_ACTION",
                              {{"detail", "recovery of operation is not prepared"}}));
  // Shows that the failure came from the service and that it was asked once, without a second try.
  EXPECT_THAT(svc->Seen(), ::testing::ElementsAre(base::Sprintf("DismissRecovery s1 gone %s", kOperation)));
  auto rec = daemon.RepoState("s1", "gone");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->Summary().RecoveryAvailable);
}

TEST_F(RecoveryDismissCommand, ADismissalForgetsTheRepositoryAndAnnouncesIt) {
  Deleted("gone");
  // Must come before the command, or the event could be missed.
  auto sub = Subscribe(tmp / "d.sock");
  ASSERT_NE(sub, nullptr);
  auto r = Ask("repo.recovery_dismiss", "", Payload("gone"));
  ASSERT_EQ(r.status, "ok");
  auto v = base::json::Decode(r.result);
  ASSERT_TRUE(v.has_value());
  // Compares the whole object, so a `local_cleanup_pending` field would fail the test: with
  // nothing pending it is left out.
  EXPECT_EQ(*v, (base::json::Value{
                    {"operation_id", kOperation}, {"server_id", "s1"}, {"repo_id", "gone"}, {"dismissed", true}}));
  EXPECT_EQ(daemon.RepoState("s1", "gone"), nullptr);
  // Equality, not containment: the dismissal announces itself exactly once.
  EXPECT_EQ(EventsUpToMarker(daemon, *sub), (std::vector<SeenEvent>{{"projection.changed", "", ""}}));
  // The pair is not remembered as a dismissed local copy: a later
  // projection may list the repository again.
  daemon.ReconcileProjectedRepos(
      "s1",
      {ProjectedRepo{.ID = "gone", .DisplayName = "Name", .URL = "svn://h/gone", .Access = "rw", .State = "active"}});
  // Had the pair been stored among the dismissed local copies, the reconciliation would have
  // skipped the entry and this lookup would find nothing.
  EXPECT_NE(daemon.RepoState("s1", "gone"), nullptr);
}

TEST_F(RecoveryDismissCommand, ALocalCopyWaitingForItsCleanupStaysListedWithoutTheOffer) {
  // The record's flag makes the registry keep the repository and withdraw only its offer; the
  // fake's flag on the next line puts the field into the answer.
  Deleted("gone", "s1", true, kOperation, /*cleanup_pending=*/true);
  svc->CleanupPending(true);
  auto sub = Subscribe(tmp / "d.sock");
  ASSERT_NE(sub, nullptr);
  auto r = Ask("repo.recovery_dismiss", "", Payload("gone"));
  ASSERT_EQ(r.status, "ok");
  EXPECT_THAT(r.result, ::testing::HasSubstr(R"("dismissed":true,"local_cleanup_pending":true)"));
  auto rec = daemon.RepoState("s1", "gone");
  ASSERT_NE(rec, nullptr);
  const cv1::RepoSummary sum = rec->Summary();
  EXPECT_TRUE(sum.ServerDeleted);
  EXPECT_TRUE(sum.LocalCleanupPending);
  EXPECT_FALSE(sum.RecoveryAvailable);
  // The operation outlives the offer, so the second dismissal below names the right one and is
  // still refused, because nothing is offered any more.
  EXPECT_EQ(sum.RecoveryOperationID, kOperation);
  EXPECT_EQ(EventsUpToMarker(daemon, *sub), (std::vector<SeenEvent>{{"projection.changed", "", ""}}));
  // The offer is gone, so a second dismissal is refused before the service.
  auto again = Ask("repo.recovery_dismiss", "", Payload("gone"));
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->code, "REPO-2017");
  // Still the one call from the first dismissal.
  EXPECT_EQ(svc->Seen().size(), 1u);
}

}  // namespace
}  // namespace tavrel::ipcserver
