/*
 * Tests the scripted daemon from a client's side, with the real program running and the real IPC
 * client calling it. The fixture starts a fresh program with kScript for each test, so the use
 * counts of its rules begin at zero every time. The last two tests need no fixture: one feeds bad
 * scripts straight to ParseScript, the other checks that such an error comes back through the
 * program's log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/script.hpp"
#include "internal/testing/standin/scripted_daemon_process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::testing::standin {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using namespace std::chrono_literals;

// One rule per fault, so that each call below meets one; repo.status is
// refused once and answered after.
constexpr char kScript[] = R"({"rules": [
  {"command": "system.hello", "steps": [{"do": "answer", "result": {"daemon": "scripted"}}]},
  {"command": "repo.status", "times": 1,
   "steps": [{"do": "refuse", "code": "REPO-1001", "message_key": "repo.not_found", "severity": "error"}]},
  {"command": "repo.status", "steps": [{"do": "answer", "result": {"state": "active"}}]},
  {"command": "repo.list", "steps": [{"do": "answer", "result": {}, "request_id": "elsewhere"}]},
  {"command": "repo.activity", "steps": [{"do": "line", "text": "not json"}]},
  {"command": "error.list", "steps": [{"do": "answer", "result": {"errors": []}, "cut": 25}]},
  {"command": "system.status", "steps": [{"do": "stall"}]},
  {"command": "events.subscribe", "steps": [
    {"do": "answer", "result": {"streaming": true}},
    {"do": "event", "sequence": 1, "type": "repo.state_changed", "repo_id": "r1"},
    {"do": "event", "sequence": 2, "type": "repo.state_changed", "repo_id": "r1", "payload": {"n": 2}},
    {"do": "event", "sequence": 5, "type": "projection.changed"},
    {"do": "stall", "ms": 200},
    {"do": "line", "text": "{\"protocol\": garbage"},
    {"do": "await_close"}]}
]})";

// Each call builds a new client, so cases share no client state and can have their own timeouts.
ipcclient::Client ClientOf(const std::filesystem::path& socket, std::chrono::nanoseconds timeout = 10s) {
  return ipcclient::Client{.socket_path = socket, .timeout = timeout, .client_id = "tavrel-gui"};
}

class ScriptedDaemonProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ScriptedDaemonProcess::Start(socket_, kScript, tmp_.path());
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can use daemon_
    // without checking it.
    ASSERT_THAT(p, IsOk());
    daemon_.emplace(std::move(*p));
  }

  // The order of these members matters: socket_ is built from tmp_, and daemon_, declared last, is
  // destroyed first, so the program has ended before its folder is removed.
  TempDir tmp_;
  std::filesystem::path socket_ = tmp_ / "d.sock";
  std::optional<ScriptedDaemonProcess> daemon_;
};

// The cases run in order against one program, and the two repo.status rows depend on it: the first
// uses up the "times": 1 refusal, so the second gets the answer. Swapping them would fail both.
TEST_F(ScriptedDaemonProgram, EachCallMeetsTheFaultItsRuleScripts) {
  struct Case {
    const char* command;
    std::chrono::nanoseconds timeout;
    const char* result;  // empty: fails with want
    const char* want;
  };
  // system.status has a short timeout because its stall has no "ms" and would outlast any limit.
  // The error.list answer is cut after 25 bytes, which leaves its JSON unfinished.
  const Case cases[] = {
      {"system.hello", 10s, R"({"daemon":"scripted"})", ""},
      {"repo.status", 10s, "", "[REPO-1001] repo.not_found"},
      {"repo.status", 10s, R"({"state":"active"})", ""},
      {"repo.list", 10s, "", "request_id mismatch: sent "},
      {"repo.activity", 10s, "", "receive: json: "},
      {"error.list", 10s, "", "receive: json: unexpected end of JSON input"},
      {"system.status", 300ms, "", "receive: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = ClientOf(socket_, c.timeout).Call(base::Context::Background(), c.command, "r1");
    if (std::string(c.result).empty()) {
      // Only a part of the message is compared; the mismatch text, for one, goes on with an
      // identifier the test does not know.
      EXPECT_THAT(r, FailsContaining(c.want));
    } else {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, c.result);
    }
  }
}

// The stream passes the gap on as it is, and the garbage line after the 200 ms stall ends it
// without an error.
TEST_F(ScriptedDaemonProgram, AStreamWithAGapEndsAtItsGarbageLineWhileCallsAreAnswered) {
  auto sub = ClientOf(socket_).Subscribe(base::Context::Background());
  ASSERT_THAT(sub, IsOk());
  // The stream is held open: the program serves other connections meanwhile.
  auto hello = ClientOf(socket_).Call(base::Context::Background(), "system.hello", "");
  ASSERT_THAT(hello, IsOk());

  // The bound only ends a test that would otherwise hang.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  std::vector<int64_t> seen;
  std::vector<std::string> payloads;
  for (;;) {
    auto ev = sub->Receive(ctx);
    ASSERT_THAT(ev, IsOk());
    // A successful result without an event marks the end of the stream; a failure would have
    // stopped the test at the line above.
    if (!*ev) break;
    seen.push_back((*ev)->sequence);
    payloads.push_back((*ev)->payload);
  }
  // The jump from 2 to 5 is the scripted gap: the client delivers both events and neither fills in
  // nor refuses the missing numbers.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 5}));
  // Index 1 is the event with sequence 2, the only one scripted with a payload.
  EXPECT_EQ(payloads[1], R"({"n":2})");
}

TEST_F(ScriptedDaemonProgram, StopsCleanlyOnTheTerminateSignal) {
  // Stopping here empties the handle, so the fixture's destructor does not try to end the program
  // again.
  auto st = daemon_->Stop();
  ASSERT_THAT(st, IsOk());
  // The program blocks SIGTERM and takes it through sigwait, so it returns 0 from main. Death by
  // the signal itself would not count as success.
  EXPECT_TRUE(st->Success()) << st->ToString() << "\n" << daemon_->Log();
  EXPECT_THAT(ClientOf(socket_).Call(base::Context::Background(), "system.hello", ""),
              FailsContaining("daemon unreachable"));
}

TEST(ScriptedDaemonScript, RefusesWhatItCannotPlay) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  };
  // Each script has one fault, so the expected text can only come from the check under test. The
  // step is numbered 0 because counting starts there.
  const Case cases[] = {
      {"unknown step", R"({"rules": [{"steps": [{"do": "dance"}]}]})", R"(step 0: unknown do "dance")"},
      {"unknown member", R"({"rules": [{"steps": [{"do": "stall", "for": 3}]}]})", "for"},
      {"duplicate member", R"({"rules": [], "rules": []})", "json: duplicate member"},
      {"no rules", R"({})", "script: no rules"},
      {"negative cut", R"({"rules": [{"steps": [{"do": "line", "text": "x", "cut": -1}]}]})", "cut: negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseScript(c.script), FailsContaining(c.want));
  }
}

TEST(ScriptedDaemonScript, TheProgramRefusesABadScriptAtItsStart) {
  TempDir tmp;
  // The program exits with 1 before it writes the ready file, so Start sees the child end and
  // fails with the log, which holds the parser's message.
  auto p = ScriptedDaemonProcess::Start(tmp / "d.sock", R"({"rules": [{"steps": [{"do": "dance"}]}]})", tmp.path());
  EXPECT_THAT(p, FailsContaining(R"(unknown do "dance")"));
}

}  // namespace
}  // namespace tavrel::testing::standin
