/*
 * Drives the intent and commit recovery handlers through a real socket, with hook ports standing
 * in for working copies. The fixture's transport picks a handler by command prefix, and the
 * handler looks the repository up in the registry of a Server that the fixture uses for nothing
 * else. Hooks run on another thread than the test, so what they saw comes back through a list
 * under a mutex or through a Gate. The tests cover refusals made before any hook runs, plans and
 * applies that reach the hooks, and a hook that outlives its client's patience.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/socket_server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using ::tavrel::testing::IsOk;

// The four commands over a real socket, answered by their handlers against
// the registry of a Server.
struct IntentCommands : ::testing::Test {
  // Declared first, so the directory exists before the paths below are formed from it and is
  // removed after the members that use it are gone.
  tavrel::testing::TempDir tmp;
  base::Context ctx = base::Context::Background();
  // Only its registry is used: the tests register records here, and the handlers find them by id.
  // The transport listens on a different path, c.sock.
  Server daemon{tmp / "unused.sock"};
  std::unique_ptr<SocketServer> transport;

  void SetUp() override {
    SocketOptions o;
    o.socket_path = tmp / "c.sock";
    o.handler = [this](const cv1::Request& req) {
      // Whatever lacks this prefix goes to the commit recovery handler, which treats a command
      // other than its apply as a plan. A mistyped command in a test table would thus be answered
      // as a recovery plan, not rejected here.
      if (req.command.starts_with("repo.intent.")) return detail::handleRepoIntent(daemon, req);
      return detail::handleRepoCommitRecovery(daemon, req);
    };
    // The transport is created before the assertion on Start. A fatal failure in SetUp skips the
    // test body but still runs TearDown, which then has an object to stop.
    transport = std::make_unique<SocketServer>(std::move(o));
    ASSERT_THAT(transport->Start(ctx), IsOk());
  }
  // Stopping here comes before the members are destroyed. Destruction runs in reverse order of
  // declaration and would take seen and seen_mu away before the transport whose hooks use them.
  void TearDown() override { transport->Stop(); }

  cv1::Response Ask(std::string_view command, std::string_view repo_id, cv1::RawJSON payload = {}) {
    auto r = ClientOf(tmp / "c.sock").Exchange(ctx, command, repo_id, std::move(payload));
    // An ASSERT macro cannot be used in a function that returns a value. A failed exchange is
    // recorded here, and the default Response lets the caller's own checks run without reading an
    // empty result.
    EXPECT_THAT(r, IsOk());
    return r ? *r : cv1::Response{};
  }

  // A writable attached record with all four hooks; the hooks record what
  // they were given.
  std::shared_ptr<RepoState> Writable(std::string id = "r1") {
    auto rec = daemon.RegisterRepoAccess(id, "svn://h/" + id, "/wc/" + id, "s1", "rw");
    testsupport::SetIntentFuncs(
        *rec,
        [](const base::Context&) {
          return base::Result<cv1::IntentPlan>(cv1::IntentPlan{.PlanID = "ip1", .RepoID = "r1", .Choice = "keep"});
        },
        [this](const base::Context&, const std::string& plan,
               const std::string& choice) -> base::Result<cv1::IntentApplyResult> {
          // Recorded before the plan is checked, so refused applies show up in Seen() too, such as
          // "old/keep".
          Saw(plan + "/" + choice);
          if (plan != "ip1") return base::Fail("intent plan is stale; plan again");
          return cv1::IntentApplyResult{.PlanID = plan, .State = "applied"};
        });
    testsupport::SetCommitRecoveryFuncs(
        *rec, [] { return true; },
        [](const base::Context&) {
          return base::Result<cv1::CommitRecoveryPlan>(
              cv1::CommitRecoveryPlan{.PlanID = "cp1", .RepoID = "r1", .TransactionID = "tx"});
        },
        [this](const base::Context&, const std::string& plan,
               const std::string& choice) -> base::Result<cv1::CommitRecoveryApplyResult> {
          Saw(plan + "/" + choice);
          if (plan != "cp1") return base::Fail("commit recovery plan expired");
          return cv1::CommitRecoveryApplyResult{.PlanID = plan, .State = "resolved"};
        });
    return rec;
  }

  // The hooks run on the connection's thread.
  void Saw(std::string call) {
    // The test's thread reads the list while connection threads may append to it, so both sides
    // take this mutex.
    std::lock_guard lock(seen_mu);
    seen.push_back(std::move(call));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(seen_mu);
    // The copy is made while the lock is held, so the caller can compare it without holding
    // anything.
    return seen;
  }
  std::mutex seen_mu;
  std::vector<std::string> seen;
};

TEST_F(IntentCommands, RefusalsOfEachCommand) {
  // Each record isolates a cause of refusal. "rw" has everything, so only its payload can fail;
  // "ro" has intent hooks but read access; "bare" is writable without hooks; "deleted" and
  // "detached" start complete and are spoiled afterwards.
  Writable("rw");
  auto ro = daemon.RegisterRepoAccess("ro", "u", "/wc/ro", "s1", "r");
  testsupport::SetIntentFuncs(
      *ro, [](auto&) { return base::Result<cv1::IntentPlan>(cv1::IntentPlan{}); },
      [](auto&, auto&, auto&) { return base::Result<cv1::IntentApplyResult>(cv1::IntentApplyResult{}); });
  daemon.RegisterRepoAccess("bare", "u", "/wc/bare", "s1", "rw");
  auto deleted = Writable("deleted");
  deleted->SetDeletionMetadata(true, false, "", "", false, false, "");
  auto detached = Writable("detached");
  daemon.MarkRepoDetached("s1", "detached");

  const auto not_found = ErrBody("PROTO-0001", "proto.repo_not_found", "ERROR", "NONE");
  const auto intent_refused = ErrBody("INTENT-1001", "intent.resolution_refused", "ERROR", "REQUIRE_ACTION",
                                      {{"detail", "intent resolution requires an attached writable working copy"}});
  // This refusal carries no detail, whereas the intent one names its reason; the comparison of
  // whole error bodies below checks that difference as well.
  const auto recovery_unavailable = ErrBody("COMMIT-3100", "commit.recovery_unavailable", "ERROR", "REQUIRE_ACTION");
  const auto invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  struct Case {
    std::string command;
    std::string repo_id;
    std::string payload;
    cv1::ErrorBody want;
  };
  // The rows follow the handlers' order of checks: the repository lookup, then whether the record
  // can resolve anything, then the payload. An unknown id therefore wins over a bad payload, and
  // invalid is expected only on "rw", where the first two checks pass.
  const std::vector<Case> cases = {
      {"repo.intent.plan", "", "", not_found},
      {"repo.intent.plan", "unknown", "", not_found},
      {"repo.intent.apply", "unknown", "not json", not_found},
      {"repo.commit_recovery.plan", "", "", not_found},
      {"repo.commit_recovery.apply", "unknown", "", not_found},
      {"repo.intent.plan", "ro", "", intent_refused},
      {"repo.intent.apply", "ro", R"({"plan_id":"ip1","choice":"keep"})", intent_refused},
      {"repo.intent.plan", "bare", "", intent_refused},
      {"repo.intent.plan", "deleted", "", intent_refused},
      {"repo.intent.plan", "detached", "", intent_refused},
      // The refusal comes before the payload is looked at.
      {"repo.intent.apply", "bare", "[1,", intent_refused},
      {"repo.commit_recovery.plan", "ro", "", recovery_unavailable},
      {"repo.commit_recovery.plan", "bare", "", recovery_unavailable},
      {"repo.commit_recovery.apply", "deleted", "", recovery_unavailable},
      {"repo.commit_recovery.apply", "detached", "", recovery_unavailable},
      {"repo.intent.apply", "rw", R"({"plan_id":5})", invalid},
      {"repo.commit_recovery.apply", "rw", R"("just text")", invalid},
      {"repo.commit_recovery.apply", "rw", R"([1,2])", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.repo_id + " " + c.payload);
    // A payload that is not JSON at all cannot travel inside an envelope:
    // send it as a JSON text the record cannot take instead.
    auto r = Ask(c.command, c.repo_id, c.payload == "not json" || c.payload == "[1," ? R"("x")" : c.payload);
    EXPECT_EQ(r.status, "error");
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  // No row may reach an apply hook, including those on records that have one.
  EXPECT_TRUE(Seen().empty());
}

TEST_F(IntentCommands, PlansAndAppliesPassThroughTheHooks) {
  Writable();
  struct Case {
    std::string command;
    std::string payload;
    std::string want_status;
    std::string want_result;
    std::optional<cv1::ErrorBody> want_error;
  };
  // A payload of null decodes to an empty record, so the hook is called with an empty plan id and
  // choice, sees that "" is not "ip1" and refuses as for a stale plan. The unknown field "extra"
  // is ignored.
  const std::vector<Case> cases = {
      {"repo.intent.plan", "", "ok", R"({"plan_id":"ip1","repo_id":"r1","choice":"keep","expires_at":"","paths":null})",
       std::nullopt},
      {"repo.intent.apply", R"({"plan_id":"ip1","choice":"keep","extra":1})", "ok",
       R"({"plan_id":"ip1","state":"applied"})", std::nullopt},
      {"repo.intent.apply", R"({"plan_id":"old","choice":"keep"})", "error", "",
       ErrBody("INTENT-1001", "intent.resolution_refused", "ERROR", "REQUIRE_ACTION",
               {{"detail", "intent plan is stale; plan again"}})},
      {"repo.intent.apply", "null", "error", "",
       ErrBody("INTENT-1001", "intent.resolution_refused", "ERROR", "REQUIRE_ACTION",
               {{"detail", "intent plan is stale; plan again"}})},
      {"repo.commit_recovery.plan", "", "ok",
       R"({"plan_id":"cp1","repo_id":"r1","transaction_id":"tx","choice":"","first_revision":0,"head_revision":0,)"
       R"("paths":null,"expires_at":""})",
       std::nullopt},
      {"repo.commit_recovery.apply", R"({"plan_id":"cp1","choice":"accept"})", "ok",
       R"({"plan_id":"cp1","state":"resolved"})", std::nullopt},
      {"repo.commit_recovery.apply", R"({"plan_id":"stale","choice":"accept"})", "error", "",
       ErrBody("COMMIT-3100", "commit.recovery_refused", "ERROR", "REQUIRE_ACTION",
               {{"detail", "commit recovery plan expired"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    auto r = Ask(c.command, "r1", c.payload);
    EXPECT_EQ(r.status, c.want_status);
    // Compared as exact text, so field order and empty fields count too: an unset list has to
    // appear as null and an unset string as "". An error answer must leave the result empty.
    EXPECT_EQ(r.result, c.want_result);
    EXPECT_EQ(r.error, c.want_error);
  }
  // The list gathers over the whole table: of seven rows, the five applies leave an entry in order
  // and the two plans leave none. The "/" is the null payload, an empty id and an empty choice.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"ip1/keep", "old/keep", "/", "cp1/accept", "stale/accept"}));
}

// A hook that waits until the test lets it go, reporting its context.
struct Gate {
  // Guards every field below; cv signals changes in both directions, entered and finished to the
  // test, released to the hook.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool finished = false;
  bool done_when_released = false;
  std::optional<base::Clock::Duration> budget_left;

  void Run(const base::Context& hook_ctx) {
    std::unique_lock lock(mu);
    entered = true;
    // Measured on entry, before the wait, so the time spent held at the gate does not eat into the
    // figure the test checks.
    if (auto d = hook_ctx.Deadline()) budget_left = *d - hook_ctx.GetClock()->Now();
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test set released. The predicate covers a release
    // that came before the wait, and the limit of 20 seconds keeps a failed test from holding the
    // hook's thread forever.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    // Read after the release, when the client is long gone; a context tied to the connection would
    // show as done by now.
    done_when_released = hook_ctx.IsDone();
    finished = true;
    // Notified with the mutex still held, so the test cannot see finished and destroy the gate
    // before this call is over.
    cv.notify_all();
  }
};

TEST_F(IntentCommands, AClientThatGivesUpDoesNotCancelTheHook) {
  struct Case {
    std::string command;
    std::string payload;
    std::chrono::seconds budget;
  };
  const std::vector<Case> cases = {
      {"repo.intent.plan", "", std::chrono::seconds(120)},
      {"repo.intent.apply", R"({"plan_id":"p","choice":"c"})", std::chrono::seconds(120)},
      {"repo.commit_recovery.plan", "", std::chrono::seconds(120)},
      {"repo.commit_recovery.apply", R"({"plan_id":"p","choice":"c"})", std::chrono::seconds(1800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Gate gate;
    // Registered and hooked anew in each round, because the lambdas hold that round's gate by
    // reference and must not be called once it has gone.
    auto rec = daemon.RegisterRepoAccess("r1", "u", "/wc/r1", "s1", "rw");
    testsupport::SetIntentFuncs(
        *rec,
        [&](const base::Context& hc) {
          gate.Run(hc);
          return base::Result<cv1::IntentPlan>(cv1::IntentPlan{});
        },
        [&](const base::Context& hc, auto&, auto&) {
          gate.Run(hc);
          return base::Result<cv1::IntentApplyResult>(cv1::IntentApplyResult{});
        });
    // No required function is needed: plan and apply are enough for the port to offer recovery.
    testsupport::SetCommitRecoveryFuncs(
        *rec, nullptr,
        [&](const base::Context& hc) {
          gate.Run(hc);
          return base::Result<cv1::CommitRecoveryPlan>(cv1::CommitRecoveryPlan{});
        },
        [&](const base::Context& hc, auto&, auto&) {
          gate.Run(hc);
          return base::Result<cv1::CommitRecoveryApplyResult>(cv1::CommitRecoveryApplyResult{});
        });

    // The client's own deadline ends long before the hook.
    auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(200));
    auto r = ClientOf(tmp / "c.sock").Exchange(short_ctx, c.command, "r1", c.payload);
    cancel();
    // The gate is still closed at this point, so no answer can have been sent and the client must
    // have run into its 200 milliseconds.
    EXPECT_FALSE(r.has_value());
    {
      std::unique_lock lock(gate.mu);
      // The client's failure alone does not show that the request reached a hook; this makes sure
      // there is a running hook to observe before the gate opens.
      ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    // Give the connection time to notice the client is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lock(gate.mu);
      gate.released = true;
      gate.cv.notify_all();
    }
    // The hook runs to its end on a context that is still alive.
    std::unique_lock lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.finished; }));
    EXPECT_FALSE(gate.done_when_released);
    ASSERT_TRUE(gate.budget_left.has_value());
    // A window of ten seconds allows for delay before the hook starts: 120 must leave more than
    // 110 and at most 120, 1800 more than 1790. A budget taken from the client's context would
    // leave 0.2 seconds at most, and mixing up the two budgets would fail too.
    EXPECT_GT(*gate.budget_left, c.budget - std::chrono::seconds(10));
    EXPECT_LE(*gate.budget_left, c.budget);
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
