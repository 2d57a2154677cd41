/*
 * Sends repo.lock, repo.unlock and repo.publish requests to a served daemon and compares the
 * answer with the exact error body or result wanted. The fixture registers repositories whose
 * hooks write down what they were given and then succeed or return an armed error. A test can
 * therefore tell a request refused before its hook from a hook failure that was mapped for the
 * client. The recorded calls and the armed error share one mutex, because hooks and test body run
 * on different threads. The last test swaps the recording publish hook for one that enters the
 * daemon's own sync pause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/edit_hold.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/runtime/sync_pause.hpp"
#include "pkg/shout/shout.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;

// Answers one exact question, owner-7 on server s1, and fails on every other. A body that holds
// "Ann Example" therefore also proves that the server id of the repository and the owner of the
// hold both reached the resolver unchanged.
struct Labels : OwnerLabelResolver {
  base::Result<std::map<std::string, std::string>> Resolve(const base::Context& ctx, const std::string& server_id,
                                                           const std::vector<std::string>& owner_ids) override {
    // An ask without a deadline fails, so the row that expects a holder's name would lose it if
    // the lookup were made without a time limit.
    if (!ctx.Deadline().has_value()) return base::Fail("no deadline");
    if (server_id != "s1" || owner_ids != std::vector<std::string>{"owner-7"}) return base::Fail("unexpected ask");
    return std::map<std::string, std::string>{{"owner-7", "Ann Example"}};
  }
};

struct LockCommands : ServedDaemon {
  // The space and the capitals matter: refusal rows use the same path in lower case and with a 2
  // appended, and both must count as outside.
  const std::string wc = "/home/u/Work Copy";
  // What the hooks were given, in call order; they run on connection threads.
  std::mutex mu;
  // Guarded by mu, as are next_error and fail; read it through Calls(), which returns a copy.
  std::vector<std::string> calls;
  // Has a meaning only while fail is true, so the empty error here is not returned by a hook
  // before something has been armed.
  base::Error next_error = base::Error::New("");
  bool fail = false;

  void Saw(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // The error stays armed for every later lock, unlock and publish call, not just the next one. A
  // test that wants a success afterwards has to set fail back to false under mu.
  void FailWith(base::Error e) {
    std::lock_guard l(mu);
    next_error = std::move(e);
    fail = true;
  }

  // Registers a read-write repository with recording hooks for all three commands. Every
  // repository made here shares the one working copy path, so two of them differ by id, URL and
  // possibly server. The hooks capture the fixture itself and write into its members.
  std::shared_ptr<RepoState> Writable(const std::string& id = "r1", const std::string& server = "s1") {
    auto rec = daemon.RegisterRepoAccess(id, "svn://h/" + id, wc, server, "rw");
    // Builds one hook per verb. The verb is captured by value because the returned lambda outlives
    // this call; it starts the recorded line and the output, so "lock" with path /a records "lock
    // /a" and returns "lock done".
    auto hook = [this](std::string what) {
      return
          [this, what](const base::Context& ctx, const std::vector<std::string>& paths) -> base::Result<std::string> {
            std::string c = what;
            for (const auto& p : paths) c += " " + p;
            // A missing deadline is written into the record instead of failing here, and
            // HookFailuresAreMapped searches the recorded lines for this text.
            if (!ctx.Deadline().has_value()) c += " (no deadline)";
            // Saw takes mu and lets it go before the guard below takes it again. The mutex is not
            // recursive, so calling Saw under that guard would lock it twice on one thread.
            Saw(c);
            std::lock_guard l(mu);
            if (fail) return base::Fail(next_error);
            return what + " done";
          };
    };
    testsupport::SetLockFuncs(*rec, hook("lock"), hook("unlock"));
    testsupport::SetPublishFunc(*rec,
                                [this](const base::Context& ctx, const std::string& comment) -> base::Result<int64_t> {
                                  // Recorded before the comment is validated, so a refused
                                  // publication leaves a line too. The token is read from the
                                  // context, which shows that draft_token travelled from the
                                  // payload into it.
                                  Saw("publish " + comment + " token=" + runtime::DraftToken(ctx));
                                  // Validation comes before the armed error, so rows with a bad
                                  // comment get the validator's own error. It is wrapped, which
                                  // makes the mapping find the cause beneath added text.
                                  if (auto v = shout::ValidateComment(comment); !v)
                                    return base::Fail(base::Wrap(v.error(), "publish"));
                                  std::lock_guard l(mu);
                                  if (fail) return base::Fail(next_error);
                                  return int64_t{42};
                                });
    return rec;
  }
};

// Each row must be refused before a hook runs. The rows also pin the order of checks: an unknown
// repository with an empty payload is reported as not found, while the same payload on r1 is
// reported as invalid paths.
TEST_F(LockCommands, RequestRefusals) {
  Writable();
  // An empty array, an absent payload and a string in place of the array share this body with its
  // detail. The publish row with a numeric comment expects the same key without details.
  const auto invalid_paths =
      ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE", {{"detail", "paths must be a non-empty array"}});
  auto bad_path = [](std::string detail, std::string path) {
    return ErrBody("LOCK-2002", "lock.invalid_path", "ERROR", "REQUIRE_ACTION",
                   {{"detail", std::move(detail)}, {"path", std::move(path)}});
  };
  struct Case {
    std::string command;
    std::string repo_id;
    std::string payload;
    cv1::ErrorBody want;
  };
  // The path rows show that containment goes by whole components after dot segments are resolved.
  // "/home/u/Work Copy2/a" starts with the same characters but is a sibling, and "/home/u/Work
  // Copy/../Other/a" resolves to /home/u/Other/a. A backslash is no separator, so "Work Copy\a" is
  // one name directly under /home/u. The path in the body is the text that was sent, not the
  // resolved form.
  const std::vector<Case> cases = {
      {"repo.lock", "", "", ErrBody("PROTO-0001", "proto.missing_repo_id", "ERROR", "NONE")},
      {"repo.unlock", "", "", ErrBody("PROTO-0001", "proto.missing_repo_id", "ERROR", "NONE")},
      {"repo.publish", "", "", ErrBody("PROTO-0001", "proto.missing_repo_id", "ERROR", "NONE")},
      {"repo.lock", "nope", "", ErrBody("PROTO-0001", "proto.repo_not_found", "ERROR", "NONE", {{"repo_id", "nope"}})},
      {"repo.publish", "nope", R"({"comment":"x"})",
       ErrBody("PROTO-0001", "proto.repo_not_found", "ERROR", "NONE", {{"repo_id", "nope"}})},
      {"repo.publish", "r1", R"({"comment":5})", ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE")},
      {"repo.lock", "r1", R"({"paths":[]})", invalid_paths},
      {"repo.lock", "r1", "", invalid_paths},
      {"repo.unlock", "r1", R"({"paths":"a"})", invalid_paths},
      {"repo.lock", "r1", R"({"paths":["Work Copy/a.txt"]})", bad_path("path must be absolute", "Work Copy/a.txt")},
      // The first failing path ends the request.
      {"repo.lock", "r1", R"({"paths":["/home/u/Work Copy/a","rel","/etc/x"]})",
       bad_path("path must be absolute", "rel")},
      {"repo.lock", "r1", R"({"paths":["/home/u/work copy/a.txt"]})",
       bad_path("path is outside repository working copy", "/home/u/work copy/a.txt")},
      {"repo.lock", "r1", R"({"paths":["/home/u/Work Copy2/a"]})",
       bad_path("path is outside repository working copy", "/home/u/Work Copy2/a")},
      {"repo.unlock", "r1", R"({"paths":["/home/u/Work Copy/../Other/a"]})",
       bad_path("path is outside repository working copy", "/home/u/Work Copy/../Other/a")},
      {"repo.lock", "r1", R"({"paths":["/home/u/Work Copy\\a"]})",
       bad_path("path is outside repository working copy", "/home/u/Work Copy\\a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.repo_id + " " + c.payload);
    auto r = Ask(c.command, c.repo_id, c.payload);
    EXPECT_EQ(r.status, "error");
    // Stops the test before the dereference below would read an empty optional.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  // Checked once after the loop: one hook call from any row would leave a line here.
  EXPECT_TRUE(Calls().empty());
}

// Paths are resolved to decide whether they are inside, yet handed on untouched. "/home/u//Work
// Copy/./d/../f.txt" resolves to /home/u/Work Copy/f.txt and is accepted, and the hook still sees
// the original spelling. The working copy root counts as inside, with or without a trailing slash.
TEST_F(LockCommands, PathsInsideTheWorkingCopyReachTheHooksAsSent) {
  Writable();
  auto r = Ask("repo.lock", "r1", R"({"paths":["/home/u/Work Copy","/home/u//Work Copy/./d/../f.txt"]})");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"output":"lock done"})");
  r = Ask("repo.unlock", "r1", R"({"paths":["/home/u/Work Copy/"]})");
  EXPECT_EQ(r.result, R"({"output":"unlock done"})");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"lock /home/u/Work Copy /home/u//Work Copy/./d/../f.txt",
                                               "unlock /home/u/Work Copy/"}));
}

// The alias is demanded per server and for locking alone. Two repositories on two servers show
// this: r1 on s1 is held back while r2 on s2 is not.
TEST_F(LockCommands, LockNeedsARealmAliasOnAnActivatedServer) {
  Writable("r1", "s1");
  Writable("r2", "s2");
  // Activates s1 without a realm alias, which is the one state that refuses a lock here.
  daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = "s1"});
  // Refused before the payload is even decoded.
  auto r = Ask("repo.lock", "r1", R"({"paths":"not a list"})");
  // The payload sent above is itself invalid, so getting the alias error rather than
  // proto.invalid_payload proves which check comes first.
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("REALM-2001", "realm.alias_required", "ERROR", "REQUIRE_ACTION"));
  // Unlocking goes through in the same state, so a missing alias does not keep a user from
  // releasing a lock.
  r = Ask("repo.unlock", "r1", R"({"paths":["/home/u/Work Copy/a"]})");
  EXPECT_EQ(r.status, "ok");
  // A server without an activation is not checked.
  r = Ask("repo.lock", "r2", R"({"paths":["/home/u/Work Copy/a"]})");
  EXPECT_EQ(r.status, "ok");
  // Registering s1 again takes the place of the earlier activation, and the request that needed an
  // alias now passes.
  daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = "s1", .RealmAlias = "acme"});
  r = Ask("repo.lock", "r1", R"({"paths":["/home/u/Work Copy/a"]})");
  EXPECT_EQ(r.status, "ok");
}

// Arms one hook error per row and checks the body the client gets. Coded faults keep their own
// key, holds by another owner are rebuilt from their fields, certain svn codes become a milder
// warning for lock, and the rest turns into lock.operation_failed with the error text as detail.
TEST_F(LockCommands, HookFailuresAreMapped) {
  Writable();
  // The extra 250 milliseconds must vanish on the wire: the rows expect 2024-05-01T10:20:30Z, in
  // whole seconds and UTC.
  const auto until = base::WallTime(std::chrono::seconds(1'714'558'830) + std::chrono::milliseconds(250));
  const auto fault = errcat::New("lock.held_by_other", {{"path", "x.txt"}}).Err();
  struct Case {
    std::string name;
    std::string command;
    // Left empty, it stands for the payload with the single path held in one below.
    std::vector<std::string> paths;
    base::Error err;
    // Whether an owner label resolver is installed for this row; without one the body has no
    // holder.
    bool resolver;
    cv1::ErrorBody want;
  };
  const std::string one = R"(["/home/u/Work Copy/dir/new.txt"])";
  // A hold shows just the last path component, so "/srv/dir/held.txt" becomes "held.txt", and
  // until and holder appear only when known. For lock.not_published the path comes from the
  // request and is given when there was exactly one; with two, the error does not tell which
  // failed. The same E155010 on unlock stays an ordinary failure with its text.
  const std::vector<Case> cases = {
      {"fault passes through",
       "repo.lock",
       {},
       base::Wrap(fault, "lock"),
       false,
       ErrBody("LOCK-2001", "lock.held_by_other", "ERROR", "REQUIRE_ACTION", {{"path", "x.txt"}})},
      {"hold with label and end",
       "repo.lock",
       {},
       base::Wrap(client::HeldByOther({.Path = "/srv/dir/held.txt", .OwnerID = "owner-7", .Until = until}), "lock"),
       true,
       ErrBody("LOCK-2001", "lock.held_by_other", "ERROR", "REQUIRE_ACTION",
               {{"path", "held.txt"}, {"until", "2024-05-01T10:20:30Z"}, {"holder", "Ann Example"}})},
      {"hold without resolver",
       "repo.unlock",
       {},
       client::HeldByOther({.Path = "dir/held.txt", .OwnerID = "owner-7", .Until = until}),
       false,
       ErrBody("LOCK-2001", "lock.held_by_other", "ERROR", "REQUIRE_ACTION",
               {{"path", "held.txt"}, {"until", "2024-05-01T10:20:30Z"}})},
      {"hold of an unknown owner, no end",
       "repo.lock",
       {},
       client::HeldByOther({.Path = "held.txt"}),
       true,
       ErrBody("LOCK-2001", "lock.held_by_other", "ERROR", "REQUIRE_ACTION", {{"path", "held.txt"}})},
      {"not published, one path",
       "repo.lock",
       {},
       base::Error::New("svn: E155010: The node '/home/u/Work Copy/dir/new.txt' was not found."),
       false,
       ErrBody("LOCK-2003", "lock.not_published", "WARN", "RETRY_LOCAL", {{"path", "new.txt"}})},
      {"not published, two paths",
       "repo.lock",
       {"/home/u/Work Copy/a", "/home/u/Work Copy/b"},
       base::Error::New("svn: E200009: Could not lock"),
       false,
       ErrBody("LOCK-2003", "lock.not_published", "WARN", "RETRY_LOCAL")},
      {"not published is a lock refusal only",
       "repo.unlock",
       {},
       base::Error::New("svn: E155010: gone"),
       false,
       ErrBody("LOCK-2001", "lock.operation_failed", "ERROR", "REQUIRE_ACTION", {{"detail", "svn: E155010: gone"}})},
      {"anything else",
       "repo.lock",
       {},
       base::Error::New("context deadline exceeded"),
       false,
       ErrBody("LOCK-2001", "lock.operation_failed", "ERROR", "REQUIRE_ACTION",
               {{"detail", "context deadline exceeded"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every row, with null to remove the resolver an earlier row installed; otherwise the
    // row without a resolver would still receive a name.
    daemon.SetOwnerLabelResolver(c.resolver ? std::make_shared<Labels>() : nullptr);
    FailWith(c.err);
    base::json::Value paths = base::json::Value::array();
    for (const auto& p : c.paths) paths.push_back(p);
    // Paths from a row are encoded as JSON; the default is spliced in as text that is already an
    // array.
    const std::string payload =
        c.paths.empty() ? R"({"paths":)" + one + "}" : base::json::Encode(base::json::Value{{"paths", paths}});
    auto r = Ask(c.command, "r1", payload);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  // Every hook call carried a deadline.
  for (const auto& call : Calls()) EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("no deadline")));
}

// Neither repository gets hooks, so the answers come from the daemon itself. Both lack a publish
// hook, yet "ro" is told it is read-only and "bare" that publishing is not available, which shows
// that access is looked at before the hook.
TEST_F(LockCommands, ReadOnlyAndHooklessRepositories) {
  daemon.RegisterRepoAccess("ro", "svn://h/ro", wc, "s1", "r");
  daemon.RegisterRepoAccess("bare", "svn://h/bare", wc, "s1", "rw");
  auto r = Ask("repo.lock", "ro", R"({"paths":["/home/u/Work Copy/a"]})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "LOCK-2001");
  EXPECT_EQ(r.error->message_key, "lock.operation_failed");
  // Pins the marker at the start and leaves the wording after it free to change.
  EXPECT_THAT(r.error->details["detail"], ::testing::StartsWith("REPO_READ_ONLY:"));
  r = Ask("repo.publish", "ro", R"({"comment":"c"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("SHOUT-1002", "shout.read_only", "ERROR", "NONE"));
  r = Ask("repo.publish", "bare", R"({"comment":"c"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("SHOUT-1003", "shout.publish_failed", "ERROR", "REQUIRE_ACTION",
                              {{"detail", "publish not available for repo bare"}}));
}

// Covers the mapping from a publish error to the client's body: first comments the validator
// refuses, then errors armed in the hook. Wrapped errors must still be recognised by their cause.
TEST_F(LockCommands, PublishMapsItsFailures) {
  Writable();
  struct Case {
    std::string name;
    std::string comment;
    // Empty when the row relies on the validator's refusal; the armed errors go with the comment
    // "c", which passes validation.
    std::optional<base::Error> err;
    cv1::ErrorBody want;
  };
  // In the read-only row r1 is registered as writable and the error has no code, so the answer can
  // come only from the REPO_READ_ONLY text inside the message. An error that matches nothing keeps
  // its text as detail.
  const std::vector<Case> cases = {
      {"501 characters", std::string(501, 'c'), std::nullopt,
       ErrBody("SHOUT-1001", "shout.invalid_comment", "ERROR", "REQUIRE_ACTION")},
      {"blank", "  \t ", std::nullopt, ErrBody("SHOUT-1001", "shout.invalid_comment", "ERROR", "REQUIRE_ACTION")},
      {"line feed", "a\nb", std::nullopt, ErrBody("SHOUT-1001", "shout.invalid_comment", "ERROR", "REQUIRE_ACTION")},
      {"nothing to publish", "c", base::Wrap(shout::ErrNothingToPublish(), "publish"),
       ErrBody("SHOUT-1001", "shout.nothing_to_publish", "ERROR", "REQUIRE_ACTION")},
      {"paused", "c", base::Wrap(runtime::ErrSyncPaused(), "enter"),
       ErrBody("SYNC-1001", "sync.paused", "ERROR", "REQUIRE_ACTION")},
      {"lease lapsed", "c", runtime::ErrDraftExpired(),
       ErrBody("SHOUT-1006", "shout.draft_expired", "ERROR", "REQUIRE_ACTION")},
      {"coded fault", "c", errcat::New("commit.recovery_unavailable").Err(),
       ErrBody("COMMIT-3100", "commit.recovery_unavailable", "ERROR", "REQUIRE_ACTION")},
      {"read-only text", "c", base::Error::New("commit: REPO_READ_ONLY: repo r1 is read-only"),
       ErrBody("SHOUT-1002", "shout.read_only", "ERROR", "NONE")},
      {"other", "c", base::Error::New("svn: E170013: unable to connect"),
       ErrBody("SHOUT-1003", "shout.publish_failed", "ERROR", "REQUIRE_ACTION",
               {{"detail", "svn: E170013: unable to connect"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu);
      // Assigned both ways, unlike FailWith, so a row without an error also disarms what an
      // earlier row left behind.
      fail = c.err.has_value();
      if (c.err) next_error = *c.err;
    }
    // Encoding escapes the tab and the line feed; pasted raw into the payload, they would make it
    // invalid JSON and never reach the validator.
    auto r = Ask("repo.publish", "r1", base::json::Encode(base::json::Value{{"comment", c.comment}}));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  {
    std::lock_guard l(mu);
    // The last row left its error armed, and the success below needs it gone.
    fail = false;
  }
  auto r = Ask("repo.publish", "r1", R"({"comment":"done","draft_token":"tok"})");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"revision":42})");
  // Refused rows were recorded as well, so the last line is the one that belongs to this request.
  EXPECT_EQ(Calls().back(), "publish done token=tok");
}

// The real pause decides: a lease held by another client refuses a
// publication that carries no token, and admits the holder's own.
TEST_F(LockCommands, PublishUnderAnotherClientsLease) {
  auto rec = daemon.RegisterRepoAccess("r1", "svn://h/r1", wc, "s1", "rw");
  // Stands in for the recording hook so that the outcome depends on the pause. The three requests
  // below differ only in their draft token, which Enter has to find in the context.
  testsupport::SetPublishFunc(*rec, [this](const base::Context& ctx, const std::string&) -> base::Result<int64_t> {
    auto leave = daemon.SyncPause().Enter(ctx, "r1", true);
    if (!leave) return base::Fail(leave.error());
    return int64_t{7};
  });
  const std::string token = "6f1e0c4e-3c5b-4a8e-9d7a-2b1f0e9c8d7a";
  // Opens a lease on r1 under this token, outside any request, so the requests below meet a
  // repository that is already held.
  ASSERT_TRUE(daemon.SyncPause().Draft(token, "r1", "begin").has_value());
  auto r = Ask("repo.publish", "r1", R"({"comment":"c"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("SYNC-1001", "sync.paused", "ERROR", "REQUIRE_ACTION"));
  // A well-formed token that does not hold the lease gets a different answer from no token at all:
  // draft_expired instead of paused.
  r = Ask("repo.publish", "r1", R"({"comment":"c","draft_token":"00000000-0000-4000-8000-000000000000"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("SHOUT-1006", "shout.draft_expired", "ERROR", "REQUIRE_ACTION"));
  // The raw string is closed and reopened around the token to place it between the JSON quotes.
  r = Ask("repo.publish", "r1", R"({"comment":"c","draft_token":")" + token + R"("})");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"revision":7})");
}

}  // namespace
}  // namespace tavrel::ipcserver
