/*
 * Drives the resume loop without a server. A scripted exchanger plays back queued failures and
 * answers and keeps the tickets it was sent, while an injected pause either records the waits or
 * moves a fake clock. Together they show which errors are retried, how the waits grow, and what is
 * returned when the budget runs out. One test uses the real pause to prove that a context can cut
 * it short.
 */
#include "pkg/controlclient/deletion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"

namespace tavrel::controlclient {
namespace {

using std::chrono::seconds;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using testing::kClient;
using testing::kRepo;
using testing::ScriptedExchanger;

// A well-formed identifier, so an answer naming it decodes and is refused only by the comparison
// with the ticket.
constexpr const char* kOtherRepo = "9e8d7c6b-5a49-4837-a625-1403f2e1d0c9";
constexpr const char* kRecoveryKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

// The request identifier is a name-based UUID over the operation identifier and the suffix, so the
// same pair always gives the same one. The operation is random, so each call still makes a
// distinct ticket. The payload goes in as raw JSON text, which lets a test choose its exact
// content.
v1::Ticket SuffixedTicket(std::string_view type, std::string payload, std::string_view suffix) {
  const std::string op = base::Uuid::NewRandom().String();
  const std::string req = base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), op + std::string(suffix)).String();
  auto t =
      v1::NewTicketRaw(op, req, type, kClient, std::move(payload), base::WallTime(std::chrono::seconds(1'772'000'000)));
  EXPECT_THAT(t, IsOk());
  return t.value_or(v1::Ticket{});
}
v1::Ticket Deletion() {
  return SuffixedTicket(v1::kDeleteRepository, std::string(R"({"repo_id":")") + kRepo + "\"}", ":delete-repository");
}
v1::Ticket RecoveryPreparation() {
  return SuffixedTicket(v1::kPrepareRepositoryRecovery,
                        std::string(R"({"repo_id":")") + kRepo + R"(","recovery_public_key":")" + kRecoveryKey + "\"}",
                        ":prepare-repository-recovery");
}
std::string DeletionReceipt(std::string_view repo) {
  return R"({"repo_id":")" + std::string(repo) + R"(","retain_until":"2026-04-01T00:00:00Z"})";
}
// The digit completes the first group of the identifier, so archives in one manifest stay
// distinct: '1' gives 11111111-2222-... and '2' gives 11111112-2222-.... It must be a hexadecimal
// digit.
std::string Archive(std::string_view repo, char digit) {
  return R"({"archive_id":"1111111)" + std::string(1, digit) + R"(-2222-4333-8444-555555555555","repo_id":")" +
         std::string(repo) + R"(","sha256":")" + std::string(64, 'a') + R"(","size":42})";
}
// The operation is a parameter because the manifest has to name the ticket's own operation to be
// accepted; passing another one tests the refusal.
std::string Manifest(std::string_view operation, const std::vector<std::string>& archives) {
  std::string list;
  // The comma goes in front of every entry but the first, so no archives give "[]" and two give
  // "[a,b]".
  for (const auto& a : archives) list += (list.empty() ? "" : ",") + a;
  return R"({"manifest":{"schema":"tavrel.realm-recovery-manifest/v1","operation_id":")" + std::string(operation) +
         R"(","realm_id":"abcdefab-cdef-4abc-8def-abcdefabcdef","archives":[)" + list +
         R"(],"download_until":"2026-04-01T00:00:00Z","admin_grace_until":"2026-05-01T00:00:00Z","created_at":"2026-03-01T00:00:00Z"}})";
}

// A pause that waits for nothing and remembers what it was asked.
struct RecordingPause {
  // Shared with the closures made by fn(), so the test can still read the waits after the pause
  // has been copied into a std::function.
  std::shared_ptr<std::vector<base::Duration>> asked = std::make_shared<std::vector<base::Duration>>();
  DeletionPause fn() const {
    return [asked = asked](const base::Context& ctx, base::Duration d) {
      asked->push_back(d);
      // Ok while the context lives, so the loop goes on at once; an ended context stops it as a
      // real pause would.
      return ctx.Err();
    };
  }
};

std::vector<base::Duration> Seconds(std::initializer_list<int> s) {
  std::vector<base::Duration> out;
  for (int v : s) out.push_back(seconds(v));
  return out;
}

TEST(ResumeRepositoryDeletion, RetriesOnlyInterruptedTransports) {
  struct Case {
    std::string name;
    bool recovery;  // a PREPARE_REPOSITORY_RECOVERY ticket, else DELETE_REPOSITORY
    // Receives the ticket so that an answer can name its random operation identifier.
    std::function<void(ScriptedExchanger&, const v1::Ticket&)> script;
    std::string error;  // empty: a result comes back
    std::string status;
    std::vector<base::Duration> pauses;
    // In each row this is one more than the number of pauses, as a pause comes only between two
    // attempts.
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"error answer at once",
       false,
       [](auto& x, auto&) { x.ThenError("REPO-4040", "repository not found"); },
       "",
       "error",
       {},
       1},
      {"refused twice, answered third", false,
       [](auto& x, auto&) {
         // The first refusal is followed by a 2 s pause, the second by 4 s, and the third attempt
         // is answered.
         x.ThenFail(testing::ConnectRefused()).ThenFail(testing::ConnectRefused()).ThenOk(DeletionReceipt(kRepo));
       },
       "", "ok", Seconds({2, 4}), 3},
      {"stream cut, no exit status, then answered", true,
       [](auto& x, auto& t) {
         // Both failures leave it open whether the server did the work, so both are retried. The
         // manifest lists no archives, which is accepted.
         x.ThenFail(testing::StreamCut()).ThenFail(testing::NoExitStatus()).ThenOk(Manifest(t.OperationID, {}));
       },
       "", "ok", Seconds({2, 4}), 3},
      {"identity refused",
       false,
       [](auto& x, auto&) { x.ThenFail(testing::IdentityRefused()); },
       "control identity refused by pinned server",
       "",
       {},
       1},
      {"host key changed after a break", false,
       [](auto& x, auto&) { x.ThenFail(testing::ConnectRefused()).ThenFail(testing::HostKeyChanged()); },
       "repository control SSH handshake", "", Seconds({2}), 2},
      {"non-zero exit",
       true,
       [](auto& x, auto&) { x.ThenFail(testing::ExitedWithFailure()); },
       "repository control failed",
       "",
       {},
       1},
      {"oversized reply",
       false,
       [](auto& x, auto&) { x.ThenFail(v1::ErrResultTooLarge()); },
       "repository control result exceeds limit",
       "",
       {},
       1},
      {"deletion of another repository",
       false,
       [](auto& x, auto&) { x.ThenOk(DeletionReceipt(kOtherRepo)); },
       "repository deletion receipt names another repository",
       "",
       {},
       1},
      {"manifest of another operation",
       true,
       [](auto& x, auto&) { x.ThenOk(Manifest(base::Uuid::NewRandom().String(), {Archive(kRepo, '1')})); },
       "repository recovery manifest names another operation",
       "",
       {},
       1},
      {"manifest with one archive of another repository",
       true,
       [](auto& x, auto& t) {
         // The first archive is right and the second is not, so the check has to look past the
         // first.
         x.ThenOk(Manifest(t.OperationID, {Archive(kRepo, '1'), Archive(kOtherRepo, '2')}));
       },
       "repository recovery manifest names another repository",
       "",
       {},
       1},
      {"manifest of the right repository",
       true,
       [](auto& x, auto& t) {
         x.ThenOk(Manifest(t.OperationID, {Archive(kRepo, '1'), Archive(kRepo, '2')}));
       },
       "",
       "ok",
       {},
       1},
      {"answer to another request",
       false,
       [](auto& x, auto&) {
         // The receipt names the right repository and only the operation identifier is altered, so
         // the refusal can come from the echo check alone.
         x.Then([](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
           v1::Result r = testing::OkResult(t, DeletionReceipt(kRepo));
           r.OperationID = base::Uuid::NewRandom().String();
           return r;
         });
       },
       "repository deletion response mismatch",
       "",
       {},
       1},
      {"invalid answer",
       false,
       [](auto& x, auto&) { x.ThenOk(R"({"repo_id":"not-a-uuid"})"); },
       "DELETE_REPOSITORY result.repo_id must be UUID",
       "",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const v1::Ticket ticket = c.recovery ? RecoveryPreparation() : Deletion();
    ScriptedExchanger x;
    c.script(x, ticket);
    RecordingPause pause;
    auto r = resumeRepositoryDeletion(base::Context::Background(), &x, ticket, pause.fn());
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->Status, c.status);
      EXPECT_EQ(r->RequestID, ticket.RequestID);
    } else {
      EXPECT_THAT(r, FailsContaining(c.error));
    }
    // Checked for failing rows too: an error that counts as an answer must not cost a pause.
    EXPECT_EQ(*pause.asked, c.pauses);
    const auto sent = x.Tickets();
    ASSERT_EQ(sent.size(), c.attempts);
    // Compares the serialized form, so a change in any serialized field between attempts would
    // show. The server recognises a repeat by the unchanged ticket.
    for (const auto& t : sent) EXPECT_EQ(v1::MarshalTicket(t).value(), v1::MarshalTicket(ticket).value());
  }
}

TEST(ResumeRepositoryDeletion, PausesDoubleUpToThirtySeconds) {
  const v1::Ticket ticket = Deletion();
  ScriptedExchanger x;
  // Two kinds of interruption alternate, to show that the pause keeps growing whichever kind came
  // last.
  for (int i = 0; i < 6; ++i) x.ThenFail(i % 2 == 0 ? testing::ConnectRefused() : testing::NoExitStatus());
  x.ThenOk(DeletionReceipt(kRepo));
  RecordingPause pause;
  auto r = resumeRepositoryDeletion(base::Context::Background(), &x, ticket, pause.fn());
  ASSERT_THAT(r, IsOk());
  // Six failures give six pauses. Doubling 16 would give 32, which the limit cuts to 30.
  EXPECT_EQ(*pause.asked, Seconds({2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(x.Tickets().size(), 7u);
}

// Drives the budget on a fake clock: the pause moves time on by what it was
// asked, and the exchanger by what each attempt takes.
struct FakeTime {
  // Declared first because root and start are initialized from it. Contexts derived from root
  // measure their deadlines on this clock.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context root = base::Context::Background(clock);
  base::Clock::TimePoint start = clock->Now();
  std::vector<base::Duration> attempts_at;

  // The closure keeps a pointer to this object, as do the steps made by Break, so the FakeTime
  // must outlive the run. Once the clock has moved past the deadline, ctx.Err() reports it and the
  // pause fails.
  DeletionPause pause() {
    return [this](const base::Context& ctx, base::Duration d) {
      clock->Advance(d);
      return ctx.Err();
    };
  }
  ScriptedExchanger::Step Break(base::Duration takes, base::Error err) {
    return [this, takes, err](const base::Context&, const v1::Ticket&) -> base::Result<v1::Result> {
      // Noted before the clock moves, so the list holds the start of each attempt and not its end.
      attempts_at.push_back(clock->Now() - start);
      clock->Advance(takes);
      return base::Fail(err);
    };
  }
  base::Duration Elapsed() { return clock->Now() - start; }
};

TEST(ResumeRepositoryDeletion, CallerDeadlineBoundsTheResumption) {
  FakeTime t;
  auto [ctx, cancel] = base::Context::WithTimeout(t.root, std::chrono::minutes(1));
  const v1::Ticket ticket = Deletion();
  ScriptedExchanger x;
  // More failures than the minute has room for, so the deadline ends the run and not the script.
  for (int i = 0; i < 20; ++i) x.Then(t.Break({}, testing::ConnectRefused()));
  auto r = resumeRepositoryDeletion(ctx, &x, ticket, t.pause());
  ASSERT_THAT(r, FailsContaining("repository deletion result still unconfirmed: context deadline exceeded\n"
                                 "connect repository control: dial tcp"));
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_TRUE(sshconv::IsTransportFailure(r.error()));
  // Pauses of 2, 4, 8 and 16 s put the attempts at 0, 2, 6, 14 and 30. The next pause, 30 s,
  // reaches the deadline at 60 and fails, so no sixth attempt starts.
  EXPECT_EQ(t.attempts_at, Seconds({0, 2, 6, 14, 30}));
  EXPECT_EQ(t.Elapsed(), seconds(60));
  cancel();
}

TEST(ResumeRepositoryDeletion, GivesUpAfterFortyFiveMinutes) {
  FakeTime t;
  const v1::Ticket ticket = Deletion();
  ScriptedExchanger x;
  for (int i = 0; i < 200; ++i) x.Then(t.Break({}, testing::StreamCut()));
  // The root context has no deadline of its own, so the limit seen here is kDeletionBudget.
  auto r = resumeRepositoryDeletion(t.root, &x, ticket, t.pause());
  ASSERT_THAT(r, FailsWith("repository deletion result still unconfirmed: context deadline exceeded\n"
                           "repository control result interrupted: unexpected EOF"));
  EXPECT_EQ(t.Elapsed(), std::chrono::minutes(45));
  ASSERT_GE(t.attempts_at.size(), 6u);
  EXPECT_EQ(std::vector<base::Duration>(t.attempts_at.begin(), t.attempts_at.begin() + 6),
            Seconds({0, 2, 6, 14, 30, 60}));
  // After the first minute, one attempt every 30 s up to the last start
  // before the end: 0, 2, 6, 14 and 30, 60, ..., 2670.
  EXPECT_EQ(t.attempts_at.size(), 4u + 89u);
  // The pause that follows would end at 2700 s, exactly the 45 minutes, so this is the last
  // attempt.
  EXPECT_EQ(t.attempts_at.back(), seconds(2670));
}

// With a 10 s budget, the first attempt runs from 0 to 1, the pause lasts until 3, and the second
// attempt runs until 23. Its error would normally be retried, but the budget is over by then, so
// it is returned as it is, without the "still unconfirmed" wrapping.
TEST(ResumeRepositoryDeletion, EndOfBudgetDuringAnAttemptReturnsThatAttemptsError) {
  FakeTime t;
  auto [ctx, cancel] = base::Context::WithTimeout(t.root, seconds(10));
  const v1::Ticket ticket = Deletion();
  const base::Error last = testing::NoExitStatus();
  ScriptedExchanger x;
  x.Then(t.Break(seconds(1), testing::ConnectRefused())).Then(t.Break(seconds(20), last));
  auto r = resumeRepositoryDeletion(ctx, &x, ticket, t.pause());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(last));
  EXPECT_EQ(x.Tickets().size(), 2u);
  cancel();
}

// The first attempt fails at once and a 2 s pause begins, which the 1 s context has to cut short.
// The upper bound lies below 2 s, so a sleep that ignored the context would fail the test.
TEST(ResumeRepositoryDeletion, RealPauseEndsWithARealOneSecondContext) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), seconds(1));
  const v1::Ticket ticket = Deletion();
  ScriptedExchanger x;
  for (int i = 0; i < 5; ++i) x.ThenFail(testing::ConnectRefused());
  const auto started = std::chrono::steady_clock::now();
  auto r = ResumeRepositoryDeletion(ctx, &x, ticket);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(r, FailsContaining("repository deletion result still unconfirmed: context deadline exceeded\n"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(x.Tickets().size(), 1u);
  cancel();
}

TEST(ResumeRepositoryDeletion, RefusesWithoutTrafficWhatItCannotResume) {
  const v1::Ticket deactivate = SuffixedTicket(v1::kClientDeactivate, "{}", ":client-deactivate");
  v1::Ticket invalid = Deletion();
  // Type and identifiers stay valid, so only the ticket's own validation can refuse it.
  invalid.CreatedAt = "yesterday";
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the cases run. The loop checks its budget ahead of every attempt, so this
  // context must yield its error with nothing sent.
  cancel();
  struct Case {
    std::string name;
    base::Context ctx;
    bool transport;
    v1::Ticket ticket;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no exchanger", base::Context::Background(), false, Deletion(), "repository control transport is unavailable"},
      {"client deactivation", base::Context::Background(), true, deactivate,
       "not a resumable repository deletion ticket"},
      {"invalid ticket", base::Context::Background(), true, invalid, "invalid created_at"},
      {"caller already gone", ended, true, Deletion(), "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchanger x;
    // A good answer is queued, so a ticket that slipped through would succeed and be recorded
    // instead of failing for want of a script.
    x.ThenOk(DeletionReceipt(kRepo));
    RecordingPause pause;
    auto r = resumeRepositoryDeletion(c.ctx, c.transport ? &x : nullptr, c.ticket, pause.fn());
    EXPECT_THAT(r, FailsContaining(c.error));
    EXPECT_TRUE(x.Tickets().empty());
    EXPECT_TRUE(pause.asked->empty());
  }
}

TEST(ValidateDeletionTarget, ErrorResultsPassUnexamined) {
  const v1::Ticket ticket = Deletion();
  EXPECT_THAT(validateDeletionTarget(ticket, testing::ErrorResult(ticket, "REPO-1", "gone")), IsOk());
  // The same ticket with an "ok" status is examined: repo_id is a number here, and the decoding
  // error comes back with its text unchanged.
  EXPECT_THAT(validateDeletionTarget(ticket, testing::OkResult(ticket, R"({"repo_id":1})")),
              FailsWith("json: cannot unmarshal number into field DeleteRepositoryResult.repo_id of type string"));
}

}  // namespace
}  // namespace tavrel::controlclient
