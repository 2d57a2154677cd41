/*
 * Drives repo.detach and repo.delete through a daemon whose lifecycle service is a recorder, so a
 * test can check both the answer the client gets and the call the service received, if there was
 * one. The fixture activates server s1 with full rights, and each test then registers repositories
 * in the state it needs. Refusals must come back with the service untouched. Accepted requests
 * must reach it with the payload's flags and the long budget, and its failures must map to the
 * right catalogue entries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/format.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using ::tavrel::testing::IsOk;

// Records each detach and delete with the budget it was given, and answers
// the result it was told to or fails with the error it was told to.
struct DetachingLifecycle : fakes::RepoLifecycle {
  // Held while a call is recorded or the list is copied. The tests set failure and read budget
  // without it, so they do that only between requests, after Ask has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  // Time left until the deadline at the latest call that had one. A call without a deadline leaves
  // the old value standing, which is why the tests reset it between requests.
  std::optional<base::Clock::Duration> budget;
  // Stays in force until it is replaced: once set, each later call fails with it.
  std::optional<base::Error> failure;
  // Must be set before a call with a deadline arrives, because Answer dereferences it. It is the
  // fixture's own clock, which lets a test ask for exactly 2700 seconds rather than a range.
  std::shared_ptr<base::Clock> clock;

  // Returns a copy made under the lock, so a matcher can walk it without holding anything.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return calls;
  }
  // The call is recorded before failure is looked at, so a failing call shows up in Seen too.
  R Answer(const Ctx& ctx, std::string call, S server_id, S repo_id) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
    if (auto d = ctx.Deadline(); d) budget = *d - clock->Now();
    if (failure) return base::Fail(*failure);
    return cv1::RepoLifecycleResult{.OperationID = "op-d", .ServerID = server_id, .RepoID = repo_id, .State = "done"};
  }
  // The display name is part of the recorded text because the handler takes it from the
  // repository's summary, not from the payload.
  R BeginDelete(const Ctx& ctx, S server, S repo, S name) override {
    return Answer(ctx, base::Sprintf("BeginDelete %s %s %s", server, repo, name), server, repo);
  }
  // Both flags are written out by name, so two swapped booleans would change the recorded text.
  R BeginDetach(const Ctx& ctx, S server, S repo, bool delete_repository, bool delete_local) override {
    return Answer(ctx,
                  base::Sprintf("BeginDetach %s %s delete_repository=%t delete_local=%t", server, repo,
                                delete_repository, delete_local),
                  server, repo);
  }
};

// Shared by the activation of s1 and the repositories by default, so the ownership check of a
// deletion passes unless a test chooses another realm.
constexpr char kRealm[] = "realm-a";
// ErrBody takes code, message key, severity and hint, in that order.
const cv1::ErrorBody kUnknownRepo = ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE");
const cv1::ErrorBody kBadPayload = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
const cv1::ErrorBody kDeleteForbidden = ErrBody("REPO-2011", "repo.delete_forbidden", "ERROR", "NONE");

// Registers repositories in the states the handler tells apart: attached, offered but not
// attached, and deleted on the server with the local copy kept.
struct DetachCommands : ServedDaemon {
  std::shared_ptr<DetachingLifecycle> svc = std::make_shared<DetachingLifecycle>();

  void SetUp() override {
    // The base set-up goes first, since the lines below take its clock and register with its
    // daemon.
    ServedDaemon::SetUp();
    svc->clock = clock;
    daemon.SetRepositoryLifecycleService(svc);
    // Passes each account check of a deletion: the role is not "ro", creation is allowed and the
    // realm is not empty. A refusal on s1 therefore comes from the repository or the payload.
    Activate("s1", "rw", true, kRealm);
  }
  void Activate(const std::string& server, const std::string& role, bool can_create, const std::string& realm) {
    daemon.RegisterActivation(cv1::ActivationStatus{
        .ServerID = server, .ClientRole = role, .RealmID = realm, .CanCreateRepositories = can_create});
  }
  // An attached repository of the realm, its working copy in the temporary
  // folder.
  std::shared_ptr<RepoState> Attached(const std::string& id, const std::string& server = "s1",
                                      const std::string& policy = "optional", const std::string& realm = kRealm) {
    const std::string url = "svn://h/" + id;
    daemon.RegisterRepoAccess(id, url, (tmp / id).string(), server, "rw");
    // The last argument makes it attached. Offered passes false there, and repo.detach then
    // answers REPO-2006.
    return daemon.RegisterProjectedRepoPolicy(id, "Name " + id, url, server, "rw", "active", realm, policy, true);
  }
  // Known to the daemon but not attached, and with no working copy registered for it.
  std::shared_ptr<RepoState> Offered(const std::string& id) {
    return daemon.RegisterProjectedRepoPolicy(id, "Name " + id, "svn://h/" + id, "s1", "rw", "active", kRealm,
                                              "optional", false);
  }
  // Deleted on the server, its local copy kept here.
  std::shared_ptr<RepoState> Preserved(const std::string& id, bool cleanup_pending) {
    // Starts from an unattached repository, so repo.detach gets through only by the handler's
    // branch for preserved copies.
    auto rec = Offered(id);
    // The handler treats a copy as preserved only when both the server deletion set here and the
    // preservation set on the next line hold.
    rec->SetDeletionMetadata(true, cleanup_pending, "2026-02-01T00:00:00Z", "", false, false, "");
    rec->SetLocalCopyPreservation(true, "kept");
    return rec;
  }
  // The extra text goes in just before the closing brace, so it has to bring its own leading
  // comma, as in ,"delete_local":true.
  static std::string Payload(const std::string& repo, const std::string& extra = "") {
    return R"({"server_id":"s1","repo_id":")" + repo + "\"" + extra + "}";
  }
  void ExpectError(const std::string& command, const std::string& payload, const cv1::ErrorBody& want) {
    SCOPED_TRACE(command + " " + payload);
    auto r = Ask(command, "", payload);
    EXPECT_EQ(r.status, "error");
    // Guards the dereference below. Inside a helper it leaves only the helper, so a loop of cases
    // goes on to the next one.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, want);
  }
};

// r1 is a valid target, so the answer can only come from the service check, which the handler
// makes before it decodes the payload.
TEST_F(DetachCommands, WithoutTheServiceBothAreUnavailable) {
  daemon.SetRepositoryLifecycleService(nullptr);
  Attached("r1");
  const auto unavailable = ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY");
  ExpectError("repo.detach", Payload("r1"), unavailable);
  ExpectError("repo.delete", Payload("r1"), unavailable);
}

TEST_F(DetachCommands, RefusalsBeforeTheService) {
  Attached("r1");
  Attached("req", "s1", "required");
  Attached("other_realm", "s1", "optional", "realm-b");
  // Deleted on the server without a preserved copy, so the handler's early branch does not catch
  // it and the admission has to refuse the deletion.
  Attached("gone")->SetDeletionMetadata(true, false, "", "", false, false, "");
  Offered("o1");
  Preserved("kept", false);
  Preserved("cleaning", true);
  // The single "added" entry written to the cache file below gives this working copy one
  // unpublished change.
  Attached("pending");
  ::tavrel::testing::WriteFile(tmp / "pending" / ".tavrel" / "commit_cache" / "cache.json",
                               R"([{"abs":"/x","op":"added"}])");
  // Has no pending files, but its first hook reports that recovery is needed, which alone counts
  // as unpublished work.
  testsupport::SetCommitRecoveryFuncs(
      *Attached("recovering"), [] { return true; }, nullptr, nullptr);
  // Payload asks for s1, so this repository must not be found: the lookup goes by server and
  // repository together.
  Attached("r2", "s2");
  // Only the role is wrong here; creation is allowed and the realm owns the repository.
  Activate("ro", "ro", true, kRealm);
  Attached("ro1", "ro");
  // Only the right to create repositories is missing.
  Activate("nc", "rw", false, kRealm);
  Attached("nc1", "nc");
  // Both realms are empty, so comparing them alone could find them equal. The admission refuses an
  // empty realm before that can count.
  Activate("norealm", "rw", true, "");
  Attached("nr1", "norealm", "optional", "");
  Attached("na1", "na");  // a server without an activation

  const auto unpublished = ErrBody("REPO-2013", "repo.detach_unpublished_changes", "WARN", "REQUIRE_ACTION");
  struct Case {
    std::string command, payload;
    cv1::ErrorBody want;
  };
  // Like Payload, but with the server named, for the repositories that are not on s1.
  const auto on = [](const std::string& server, const std::string& repo) {
    return R"({"server_id":")" + server + R"(","repo_id":")" + repo + "\"}";
  };
  // The order of the handler's checks decides several rows. Deleting "req" with delete_local
  // answers the payload error because that check runs before the admission, while without the flag
  // the admission answers forbidden. A "null" payload decodes to empty ids, so it ends as an
  // unknown repository and not as a bad payload.
  const std::vector<Case> cases = {
      {"repo.detach", R"({"server_id":5})", kBadPayload},
      {"repo.delete", "[]", kBadPayload},
      {"repo.detach", "null", kUnknownRepo},
      {"repo.detach", Payload("r2"), kUnknownRepo},
      {"repo.delete", Payload("r2"), kUnknownRepo},
      // The server has already deleted a preserved copy.
      {"repo.delete", Payload("kept"), kDeleteForbidden},
      {"repo.detach", Payload("cleaning"), ErrBody("REPO-2012", "repo.detach_failed", "ERROR", "REQUIRE_ACTION")},
      {"repo.detach", Payload("o1"), ErrBody("REPO-2006", "repo.not_attached", "ERROR", "NONE")},
      {"repo.detach", Payload("req"), ErrBody("REPO-2010", "repo.detach_required_forbidden", "ERROR", "NONE")},
      // Deleting the local copy: never with a deletion, nor without a copy.
      {"repo.delete", Payload("r1", R"(,"delete_local":true)"), kBadPayload},
      {"repo.delete", Payload("req", R"(,"delete_local":true)"), kBadPayload},
      {"repo.detach", Payload("kept", R"(,"delete_local":true)"), kBadPayload},
      {"repo.detach", Payload("pending", R"(,"delete_local":true)"), unpublished},
      {"repo.detach", Payload("recovering", R"(,"delete_local":true)"), unpublished},
      // The admission.
      {"repo.delete", Payload("req"), kDeleteForbidden},
      {"repo.delete", Payload("gone"), kDeleteForbidden},
      {"repo.delete", Payload("other_realm"), kDeleteForbidden},
      {"repo.delete", on("ro", "ro1"), kDeleteForbidden},
      {"repo.delete", on("nc", "nc1"), kDeleteForbidden},
      {"repo.delete", on("norealm", "nr1"), kDeleteForbidden},
      {"repo.delete", on("na", "na1"), kDeleteForbidden},
  };
  for (const Case& c : cases) ExpectError(c.command, c.payload, c.want);
  // One check after the loop covers all the rows, since the recorder keeps even calls that fail.
  EXPECT_TRUE(svc->Seen().empty());
}

TEST_F(DetachCommands, TheAdmissionIsAFaultOfItsOwn) {
  Attached("r1");
  Attached("r2", "s2");
  EXPECT_THAT(daemon.ValidateRepositoryDeletion("s1", "r1"), IsOk());
  // Known under another server: not found, never forbidden.
  auto other = daemon.ValidateRepositoryDeletion("s1", "r2");
  ASSERT_FALSE(other);
  // The refusal has to be a catalogue fault, because repositoryDeleteError passes such a fault on
  // with its own entry instead of turning it into repo.delete_failed.
  const errcat::Fault* fault = errcat::Find(other.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Spec.Code.str(), "PROTO-0005");
  EXPECT_FALSE(fault->Details.has_value());
  EXPECT_FALSE(fault->Cause.has_value());
}

TEST_F(DetachCommands, CallsCarryThePayloadAndALongBudget) {
  Attached("r1");
  Attached("pending");
  ::tavrel::testing::WriteFile(tmp / "pending" / ".tavrel" / "commit_cache" / "cache.json",
                               R"([{"abs":"/x","op":"added"}])");
  EXPECT_EQ(Ask("repo.detach", "", Payload("r1")).status, "ok");
  // The budget of 45 minutes arrives whole: deadline minus now is exactly what the handler
  // granted.
  EXPECT_EQ(*svc->budget, std::chrono::seconds(2700));
  svc->budget.reset();
  // Unpublished changes the user chose to throw away.
  auto r = Ask("repo.detach", "", Payload("pending", R"(,"delete_local":true,"discard_unpublished":true)"));
  EXPECT_EQ(r.status, "ok");
  EXPECT_THAT(r.result, ::testing::HasSubstr(R"("operation_id":"op-d")"));
  svc->budget.reset();
  // r1 can still be deleted after its detach above: the recorder changes nothing, and the handler
  // drops a projection only for a preserved copy.
  EXPECT_EQ(Ask("repo.delete", "", Payload("r1")).status, "ok");
  EXPECT_EQ(*svc->budget, std::chrono::seconds(2700));
  EXPECT_THAT(svc->Seen(), ::testing::ElementsAre("BeginDetach s1 r1 delete_repository=false delete_local=false",
                                                  "BeginDetach s1 pending delete_repository=false delete_local=true",
                                                  "BeginDelete s1 r1 Name r1"));
}

TEST_F(DetachCommands, FailuresAnswerTheirEntries) {
  Attached("r1");
  const auto detailed = [](std::string code, std::string key, std::string severity, std::string hint,
                           std::string text) {
    return ErrBody(std::move(code), std::move(key), std::move(severity), std::move(hint), {{"detail", text}});
  };
  struct Case {
    std::string name;
    base::Error err;
    cv1::ErrorBody want;
  };
  // The rows follow the mapping's order: a catalogue fault first, then busy, then canceled, then
  // the general failure. Wrapped errors are still recognised, and the detail keeps the wrapping
  // text. An ended budget is not a cancellation, so it falls through to REPO-2024.
  const std::vector<Case> cases = {
      {"a coded fault keeps its entry", errcat::New("repo.delete_state_changed").Err(),
       ErrBody("REPO-2026", "repo.delete_state_changed", "WARN", "REQUIRE_ACTION")},
      {"busy", base::Wrap(commit::ErrLocalStatusBusy(), "delete"),
       detailed("REPO-2025", "repo.delete_busy", "WARN", "RETRY", "delete: working copy writer is busy")},
      {"canceled", base::Wrap(base::ErrCanceled(), "delete"),
       detailed("REPO-2027", "repo.delete_canceled", "WARN", "REQUIRE_ACTION",
                "delete: " + base::ErrCanceled().Message())},
      {"budget ended", base::Wrap(base::ErrDeadlineExceeded(), "delete"),
       detailed("REPO-2024", "repo.delete_failed", "ERROR", "REQUIRE_ACTION",
                "delete: " + base::ErrDeadlineExceeded().Message())},
      {"anything else", base::Error::New("server said no"),
       detailed("REPO-2024", "repo.delete_failed", "ERROR", "REQUIRE_ACTION", "server said no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->failure = c.err;
    ExpectError("repo.delete", Payload("r1"), c.want);
  }
  // A detach does not go through the deletion's mapping: its failure gets REPO-2012 with the
  // message as the detail.
  svc->failure = base::Error::New("working copy writer is busy");
  ExpectError("repo.detach", Payload("r1"),
              detailed("REPO-2012", "repo.detach_failed", "ERROR", "REQUIRE_ACTION", "working copy writer is busy"));

  // Once the server has deleted the repository the deletion stands, with
  // what failed afterwards in the result.
  const base::Error cause = base::Error::New("remove local metadata: permission denied");
  // The error carries a lifecycle result as its payload. The handler answers ok with that result
  // only because ServerDeleteCompleted is true; otherwise it would be mapped like the failures
  // above.
  svc->failure = base::Error::WithPayload(cv1::RepoLifecycleResult{.OperationID = "op-d",
                                                                   .LastError = cause.Message(),
                                                                   .ServerDeleteCompleted = true,
                                                                   .RetainUntil = "2026-02-01T00:00:00Z"},
                                          cause.Message(), {cause});
  auto r = Ask("repo.delete", "", Payload("r1"));
  EXPECT_EQ(r.status, "ok");
  EXPECT_THAT(r.result, ::testing::HasSubstr(R"("server_delete_completed":true)"));
  EXPECT_THAT(r.result, ::testing::HasSubstr(R"("last_error":"remove local metadata: permission denied")"));
}

TEST_F(DetachCommands, DetachingAPreservedCopyDismissesItsProjection) {
  Preserved("kept", false);
  // Subscribes before the detach, so the event it causes cannot be missed.
  auto sub = ClientOf(tmp / "d.sock").Subscribe(ctx);
  ASSERT_THAT(sub, IsOk());
  auto r = Ask("repo.detach", "", Payload("kept"));
  EXPECT_EQ(r.status, "ok");
  EXPECT_THAT(svc->Seen(), ::testing::ElementsAre("BeginDetach s1 kept delete_repository=false delete_local=false"));
  // After a successful detach the handler dismisses the projection, so the record is gone although
  // the recorder itself removed nothing.
  EXPECT_EQ(daemon.RepoState("s1", "kept"), nullptr);
  auto ev = sub->Next();
  ASSERT_THAT(ev, IsOk());
  EXPECT_EQ(ev->type, "projection.changed");
}

}  // namespace
}  // namespace tavrel::ipcserver
