/*
 * Checks the system and update commands in two ways. SystemTest and its cases go through a started
 * Server and its socket, and so cover the drain, the parsing of lines and the order of answer and
 * lifecycle call. The clock and update tests call a handler or the dispatch directly on a server
 * that is not started, with a FakeClock, so budgets can be checked to the millisecond. Small fakes
 * record what they were called with; those reached from a connection's thread keep their records
 * in atomics or behind a mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Expects an ok answer and prints the error's key if there is one. If the result does not decode,
// the failure is recorded and a default Value returned, so the caller can go on.
base::json::Value ResultOf(const cv1::Response& resp) {
  EXPECT_EQ(resp.status, "ok");
  EXPECT_FALSE(resp.error.has_value()) << (resp.error ? resp.error->message_key : "");
  auto v = base::json::Decode(resp.result);
  EXPECT_TRUE(v.has_value());
  return v ? *v : base::json::Value();
}

// The names keep the order in which the value yields them, so a test that uses ElementsAre also
// fixes the order of the sections.
std::vector<std::string> KeysOf(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Server and client are built on the same path, but nothing listens before Start. A test can
// therefore wire its services first, or do it later to show that answers follow the wiring of the
// moment. tmp comes first because both paths are taken from it.
struct SystemTest : ::testing::Test {
  tavrel::testing::TempDir tmp;
  base::Context ctx = base::Context::Background();
  Server server{tmp / "s.sock"};
  ipcclient::Client client = ClientOf(tmp / "s.sock");

  // A failing ASSERT leaves just this method, not the test that called it; the exchanges that
  // follow then fail on their own.
  void Start() { ASSERT_THAT(server.Start(ctx), IsOk()); }
  // Exchange hands back the whole response. A refused command is thus a successful result whose
  // error is set, and tests look at both levels.
  base::Result<cv1::Response> Ask(std::string_view command) { return client.Exchange(ctx, command, ""); }
};

TEST_F(SystemTest, HelloNamesVersionProtocolAndTheCapabilitiesOfTheMoment) {
  Start();
  server.SetVersion("3.1.0");
  // Set after the server was started. The last check expects "system.shutdown" at the end of the
  // list, so hello has to read the capabilities when it is asked.
  server.SetSystemLifecycleService(std::make_shared<fakes::Lifecycle>());
  auto resp = Ask("system.hello");
  ASSERT_THAT(resp, IsOk());
  auto hello = cv1::Unmarshal<cv1::HelloResult>(resp->result);
  ASSERT_THAT(hello, IsOk());
  EXPECT_EQ(hello->DaemonVersion, "3.1.0");
  EXPECT_EQ(hello->ProtocolVersions, std::vector<std::string>{"tavrel.contract/v1"});
  EXPECT_EQ(hello->Capabilities, server.capabilities());
  ASSERT_TRUE(hello->Capabilities.has_value());
  EXPECT_EQ(hello->Capabilities->back(), "system.shutdown");
}

// While requests are quiesced for a restart, the probes still answer and
// the lifecycle commands are refused before they reach the service.
TEST_F(SystemTest, HelloAndStatusAnswerWhileRequestsAreQuiesced) {
  Start();
  // Counts the shutdowns that reach the service. Atomic, because the call would come from the
  // server's thread and not from the test's.
  struct Counting : fakes::Lifecycle {
    std::atomic<int> shutdowns{0};
    void Shutdown() override { ++shutdowns; }
  };
  auto lifecycle = std::make_shared<Counting>();
  server.SetSystemLifecycleService(lifecycle);
  // Until the returned function is called, the two probes below have to be answered ok and the
  // shutdown refused.
  auto resume = server.QuiesceRequests(ctx);
  ASSERT_THAT(resume, IsOk());

  for (const char* command : {"system.hello", "system.status"}) {
    auto resp = Ask(command);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, "ok") << command;
  }
  auto refused = Ask("system.shutdown");
  ASSERT_THAT(refused, IsOk());
  ASSERT_TRUE(refused->error.has_value());
  EXPECT_EQ(refused->error->code, "SYSTEM-0002");
  // The refusal comes from the drain, with SYSTEM-0002, although a lifecycle service is wired. An
  // action follows an ok answer, so the count must still be 0.
  EXPECT_EQ(lifecycle->shutdowns.load(), 0);

  (*resume)();
  auto hello = Ask("system.hello");
  ASSERT_THAT(hello, IsOk());
  auto decoded = cv1::Unmarshal<cv1::HelloResult>(hello->result);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->ProtocolVersions, std::vector<std::string>{"tavrel.contract/v1"});
}

// A member named twice must not let a later one win over what the earlier
// one said: the line is refused as a whole, and the daemon stays up.
TEST_F(SystemTest, EnvelopesWithDuplicateMembersAreRefused) {
  Start();
  struct Counting : fakes::Lifecycle {
    std::atomic<int> shutdowns{0};
    void Shutdown() override { ++shutdowns; }
  };
  auto lifecycle = std::make_shared<Counting>();
  server.SetSystemLifecycleService(lifecycle);
  // The start of an envelope with the id "d". The refusals below are expected with an empty id:
  // once a line is refused, nothing it said is used, not even an id given before the repeated
  // member.
  const std::string head = R"({"protocol":"tavrel.contract/v1","request_id":"d","client_id":"c",)";
  struct Case {
    std::string line;
    std::string detail;
  };
  // The repeated member is the command, then the request id, then a member inside the payload, so
  // the rule holds for nested objects as well. In the first case, letting the last one win would
  // turn a hello into a shutdown.
  const Case cases[] = {
      {head + R"("command":"system.hello","command":"system.shutdown","payload":null})",
       R"(json: duplicate member "command")"},
      {head + R"("command":"system.shutdown","request_id":"e","payload":null})",
       R"(json: duplicate member "request_id")"},
      {head + R"("command":"sync.pause","payload":{"paused":false,"paused":true}})",
       R"(json: duplicate member "paused")"},
  };
  // One connection for the three lines and the status request after them, so a refusal that closed
  // it would be noticed.
  Raw raw(tmp / "s.sock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(raw.Send(c.line + "\n"));
    auto line = raw.Line();
    ASSERT_TRUE(line.has_value());
    auto r = cv1::DecodeResponse(*line);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->request_id, "");
    EXPECT_EQ(r->error, ErrBody("PROTO-0001", "proto.parse_error", "ERROR", "NONE", {{"detail", c.detail}}));
  }
  // The same connection still serves, and nothing was shut down or paused.
  ASSERT_TRUE(raw.Send(RequestLine("system.status", "after")));
  auto line = raw.Line();
  ASSERT_TRUE(line.has_value());
  auto status = cv1::DecodeResponse(*line);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->status, "ok");
  // Manual pause is still off, so neither value of the repeated "paused" was applied.
  EXPECT_EQ(ResultOf(*status)["sync_pause"]["manual"], false);
  EXPECT_EQ(lifecycle->shutdowns.load(), 0);
}

TEST_F(SystemTest, StatusWithNothingWiredHasOnlyTheAlwaysPresentSections) {
  Start();
  auto resp = Ask("system.status");
  ASSERT_THAT(resp, IsOk());
  auto v = ResultOf(*resp);
  // The sections without a source are missing altogether, not null or empty, while "activations"
  // is there although nothing is activated.
  EXPECT_THAT(KeysOf(v), ElementsAre("sync_pause", "state", "uptime_sec", "repos", "activations"));
  EXPECT_EQ(v["state"], "running");
  EXPECT_EQ(v["repos"], 0);
  EXPECT_EQ(v["sync_pause"], (base::json::Value{{"manual", false}, {"draft", false}, {"draining", false}}));
}

// Sources that answer fill their sections; the optional sections are asked
// with the budgets of their sources, not the connection's.
TEST_F(SystemTest, StatusFillsTheSectionsOfWiredSources) {
  struct Folders : fakes::Folders {
    // The starting values are the opposite of what the test expects, so a service that was not
    // called at all would fail the checks on server_id, enabled and had_deadline.
    std::string server_id = "unset";
    std::optional<bool> enabled = true;
    bool had_deadline = true;
    base::Result<cv1::VirtualFoldersStatus> VirtualFolders(const Ctx& c, const std::string& id,
                                                           std::optional<bool> on) override {
      server_id = id;
      enabled = on;
      had_deadline = c.Deadline().has_value();
      return cv1::VirtualFoldersStatus{.ServerID = "srv-a", .Enabled = true, .Servers = {{"srv-a", true}}};
    }
  };
  struct Removal : fakes::RealmRemoval {
    base::Result<std::vector<cv1::RecoveryStatus>> List(const Ctx& c) override {
      // The removals are listed under a budget, so their context must have a deadline. The folder
      // preference is read with the server's background context, and there the test expects none.
      EXPECT_TRUE(c.Deadline().has_value());
      cv1::RecoveryStatus r;
      r.OperationID = "op-1";
      return std::vector<cv1::RecoveryStatus>{r};
    }
  };
  struct Idle : fakes::UpdateStatusOnly {
    base::Result<cv1::UpdateStatus> Status(const Ctx&) override {
      return cv1::UpdateStatus{.State = "idle", .CurrentVersion = "3.1.0"};
    }
  };
  auto folders = std::make_shared<Folders>();
  auto detachments = std::make_shared<fakes::Detachments>();
  detachments->list = {cv1::Detachment{.ServerID = "srv-b", .Cause = "revoked", .At = "2026-01-01T00:00:00Z"}};
  auto batch = std::make_shared<fakes::AnchorBatchWithQueue>();
  // A queue entry for a repository the server does not hold. It shows that the status filters the
  // queue by access and does not simply copy it.
  batch->queued.push_back(cv1::RepoAnchorQueueResult{.IntentID = "i1", .ServerID = "srv-a", .RepoID = "r1"});
  server.SetVirtualFoldersService(folders);
  server.SetDetachmentSource(detachments);
  server.SetRealmRemovalService(std::make_shared<Removal>());
  server.SetUpdateStatusSource(std::make_shared<Idle>());
  server.SetAnchorBatch(batch);
  server.SetMemorySafety("warning", 10, 20, "2026-01-02T03:04:05Z", "");
  server.SyncPause().SetManual(true);
  Start();

  auto resp = Ask("system.status");
  ASSERT_THAT(resp, IsOk());
  auto v = ResultOf(*resp);
  // The release queue stays out: its one release is of a repository this
  // daemon does not hold, whose HEAD nobody may see here.
  EXPECT_THAT(KeysOf(v), ElementsAre("virtual_folders", "sync_pause", "memory_safety", "state", "uptime_sec", "repos",
                                     "activations", "detachments", "recoveries", "update"));
  EXPECT_EQ(folders->server_id, "");
  EXPECT_EQ(folders->enabled, std::nullopt);
  EXPECT_FALSE(folders->had_deadline);
  EXPECT_EQ(v["virtual_folders"],
            (base::json::Value{{"server_id", "srv-a"}, {"enabled", true}, {"servers", {{"srv-a", true}}}}));
  EXPECT_EQ(v["sync_pause"]["manual"], true);
  EXPECT_EQ(v["memory_safety"]["phase"], "warning");
  // 20 is the third argument of SetMemorySafety above and has to come out as the physical size; 10
  // before it must not be mistaken for it.
  EXPECT_EQ(v["memory_safety"]["physical_bytes"], 20);
  EXPECT_EQ(v["detachments"][0]["server_id"], "srv-b");
  EXPECT_EQ(v["recoveries"][0]["operation_id"], "op-1");
  EXPECT_EQ(v["update"]["state"], "idle");
}

TEST_F(SystemTest, StatusLeavesOutTheSectionsOfFailingSources) {
  // The plain fakes are used here without an override. Their sections have to be missing while the
  // answer as a whole stays ok, so one broken source cannot hide the rest of the status.
  server.SetVirtualFoldersService(std::make_shared<fakes::Folders>());
  server.SetRealmRemovalService(std::make_shared<fakes::RealmRemoval>());
  server.SetUpdateStatusSource(std::make_shared<fakes::UpdateStatusOnly>());
  server.SetDetachmentSource(std::make_shared<fakes::Detachments>());  // wired, but empty
  Start();
  auto resp = Ask("system.status");
  ASSERT_THAT(resp, IsOk());
  EXPECT_THAT(KeysOf(ResultOf(*resp)), ElementsAre("sync_pause", "state", "uptime_sec", "repos", "activations"));
}

// A source that waits on its context: stands for one that takes too long.
struct SlowStatus : fakes::UpdateStatusOnly {
  // Tells the test that the handler has got as far as this source. It can be fulfilled once, so an
  // object serves a single status request.
  std::promise<void> entered;
  base::Result<cv1::UpdateStatus> Status(const Ctx& c) override {
    entered.set_value();
    // Sleeps on the context and not on the thread, so the end of the budget wakes it early with an
    // error. The hour is far beyond the 10 s the handler allows.
    auto st = c.Sleep(std::chrono::hours(1));
    if (!st) return base::Fail(st.error());
    return cv1::UpdateStatus{.State = "idle"};
  }
};

TEST(SystemClockTest, StatusAnswersWithoutUpdateWhenTheSourceOutlivesItsBudget) {
  tavrel::testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>();
  // The server shares the test's clock and is not started: the handler is called directly, and
  // time passes for it only when the test advances the clock.
  Server server(tmp / "c.sock", clock);
  auto slow = std::make_shared<SlowStatus>();
  server.SetUpdateStatusSource(slow);
  clock->Advance(42s);

  cv1::Response resp;
  std::atomic<bool> done{false};
  // Runs the handler beside the test, because the call blocks until the clock moves. done is
  // atomic since it is read during the run; resp is read after the join and needs no lock.
  std::thread t([&] {
    resp = detail::handleSystemStatus(server, RequestOf("system.status", "s1"));
    done = true;
  });
  // The budget is set up before the source is called, so once entered is set its end lies 10 s
  // ahead. Advancing the clock earlier could shift the start of the budget and spoil the count.
  ASSERT_EQ(slow->entered.get_future().wait_for(10s), std::future_status::ready);
  // 9999 ms leaves the budget one millisecond short. The real sleep after it gives a handler that
  // ended too soon the time to set done, and the last millisecond then completes the 10 s.
  clock->Advance(9999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "the budget must not end before 10 s";
  clock->Advance(1ms);
  t.join();
  auto v = ResultOf(resp);
  EXPECT_FALSE(v.contains("update"));
  // 42 and not 52: the uptime is taken before the update source is asked, so the 10 s spent
  // waiting do not count.
  EXPECT_EQ(v["uptime_sec"], 42);
}

TEST_F(SystemTest, ShutdownAnswersBeforeTheLifecycleServiceIsCalled) {
  // The service holds its caller until the test has seen the answer: a
  // daemon that stopped first would never deliver it.
  struct Blocking : SystemLifecycleService {
    // Guards calls, which the server's thread writes and the test reads at the end.
    std::mutex mu;
    std::vector<std::string> calls;
    std::promise<void> called;
    std::shared_future<void> release;
    void Restart() override { Record("restart"); }
    void Shutdown() override { Record("shutdown"); }
    void Record(const std::string& what) {
      {
        // The lock is given up before the wait below, so a held caller does not keep calls locked.
        std::lock_guard lk(mu);
        calls.push_back(what);
      }
      called.set_value();
      // Bounded, so that a test which fails before it sets release does not hang for good.
      release.wait_for(10s);
    }
  };
  auto lifecycle = std::make_shared<Blocking>();
  std::promise<void> release;
  lifecycle->release = release.get_future().share();
  server.SetSystemLifecycleService(lifecycle);
  Start();

  Raw raw(server.socket_path());
  ASSERT_TRUE(raw.Send(RequestLine("system.shutdown", "bye")));
  // The service would hold its caller for up to 10 s. If it were called before the write, no line
  // could arrive within these 5 s, so a line in time proves the order.
  auto line = raw.Line(5s);
  ASSERT_TRUE(line.has_value()) << "the answer must be written before the service runs";
  auto resp = cv1::DecodeResponse(*line);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, "ok");
  EXPECT_EQ(resp->result, R"({"action":"shutdown"})");

  // The answer alone does not show that the service is reached, so the test waits for the call
  // itself before it lets it go on.
  EXPECT_EQ(lifecycle->called.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  std::lock_guard lk(lifecycle->mu);
  EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"shutdown"});
}

TEST_F(SystemTest, RestartCallsRestartAndNothingWiredIsRefused) {
  Start();
  // With no lifecycle service wired, both commands are refused with the same body, before there is
  // anything to restart or stop.
  for (const char* command : {"system.restart", "system.shutdown"}) {
    auto resp = Ask(command);
    ASSERT_THAT(resp, IsOk());
    ASSERT_TRUE(resp->error.has_value()) << command;
    EXPECT_EQ(*resp->error, (cv1::ErrorBody{"SYSTEM-0001", "ERROR", "NONE", "system.lifecycle_unavailable", {}}));
  }

  struct Recording : SystemLifecycleService {
    std::mutex mu;
    std::vector<std::string> calls;
    void Restart() override {
      std::lock_guard lk(mu);
      calls.push_back("restart");
    }
    void Shutdown() override {
      std::lock_guard lk(mu);
      calls.push_back("shutdown");
    }
  };
  auto lifecycle = std::make_shared<Recording>();
  server.SetSystemLifecycleService(lifecycle);
  auto resp = Ask("system.restart");
  ASSERT_THAT(resp, IsOk());
  // The answer names the action asked for; the record read at the end shows that Restart was
  // called once and Shutdown not at all.
  EXPECT_EQ(resp->result, R"({"action":"restart"})");
  // The action runs on the connection's thread after the write; Stop joins it.
  server.Stop();
  std::lock_guard lk(lifecycle->mu);
  EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"restart"});
}

// ---- update commands ----

struct ScriptedUpdates : UpdateService {
  // Has to be the clock the server uses, since Note measures the deadline against it. It is a
  // reference, so the clock must outlive this object.
  base::Clock& clock;
  explicit ScriptedUpdates(base::Clock& c) : clock(c) {}
  // When set, the three methods fail with it, but only after noting the budget, so the budget can
  // be checked for refused commands too.
  std::optional<base::Error> fail;
  base::Clock::Duration budget{};
  // The time left at the moment of the call. A context without a deadline gives zero, which
  // matches none of the expected budgets. The fake clock stands still in between, so the
  // difference is exact.
  void Note(const Ctx& c) { budget = c.Deadline().value_or(clock.Now()) - clock.Now(); }
  base::Result<cv1::UpdateStatus> Status(const Ctx& c) override {
    Note(c);
    if (fail) return base::Fail(*fail);
    return cv1::UpdateStatus{.State = "available", .CurrentVersion = "1.0", .AvailableVersion = "1.1"};
  }
  base::Result<cv1::UpdatePlanResult> Plan(const Ctx& c) override {
    Note(c);
    if (fail) return base::Fail(*fail);
    return cv1::UpdatePlanResult{.CurrentVersion = "1.0", .AvailableVersion = "1.1", .ReleaseID = "rel-7"};
  }
  base::Result<cv1::UpdateApplyResult> Apply(const Ctx& c) override {
    Note(c);
    if (fail) return base::Fail(*fail);
    return cv1::UpdateApplyResult{.InstalledVersion = "1.1", .RestartRequired = true};
  }
};

// The payload sits beneath a second message, so a handler has to look through the wrapping to find
// it. The total does not fit into 32 bits, which shows that the count gets through whole.
base::Error Downloading() {
  return base::Wrap(base::Error::WithPayload(UpdateDownloading{.DownloadedBytes = 1048576, .TotalBytes = 5368709120},
                                             "update bundle is still downloading"),
                    "plan update");
}

TEST(UpdateCommandsTest, AnswersByServiceOutcome) {
  struct Case {
    const char* command;
    std::optional<base::Error> fail;
    std::chrono::seconds budget;
    std::optional<cv1::ErrorBody> body;  // none: ok
    const char* result;
  };
  // The same Downloading error is used twice: a plan answers it as progress, with level INFO and
  // the two byte counts, while an apply reports a failure with the joined message "plan update:
  // update bundle is still downloading". The budgets are 15 s, 120 s and 900 s, as the handlers
  // set them.
  const Case cases[] = {
      {"update.status", std::nullopt, 15s, std::nullopt,
       R"({"state":"available","current_version":"1.0","available_version":"1.1","restart_required":false})"},
      {"update.status", base::Error::New("state file unreadable"), 15s,
       cv1::ErrorBody{
           "UPDATE-1001", "ERROR", "RETRY_BACKOFF", "update.status_failed", {{"detail", "state file unreadable"}}},
       ""},
      {"update.plan", std::nullopt, 120s, std::nullopt,
       R"({"current_version":"1.0","available_version":"1.1","release_id":"rel-7","changes":null,"restart_required":false})"},
      {"update.plan", Downloading(), 120s,
       cv1::ErrorBody{"UPDATE-1004",
                      "INFO",
                      "RETRY_BACKOFF",
                      "update.downloading",
                      {{"downloaded_bytes", "1048576"}, {"total_bytes", "5368709120"}}},
       ""},
      {"update.plan", base::Error::New("no release"), 120s,
       cv1::ErrorBody{"UPDATE-1002", "ERROR", "RETRY_BACKOFF", "update.plan_failed", {{"detail", "no release"}}}, ""},
      {"update.apply", std::nullopt, 900s, std::nullopt, R"({"installed_version":"1.1","restart_required":true})"},
      {"update.apply", Downloading(), 900s,
       cv1::ErrorBody{"UPDATE-1003",
                      "ERROR",
                      "REQUIRE_ACTION",
                      "update.apply_failed",
                      {{"detail", "plan update: update bundle is still downloading"}}},
       ""},
  };
  tavrel::testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>();
  Server server(tmp / "u.sock", clock);
  auto updates = std::make_shared<ScriptedUpdates>(*clock);
  // Just this one setter is called, and the "update.status" cases still succeed, so the full
  // service has to act as the status source as well.
  server.SetUpdateService(updates);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    updates->fail = c.fail;
    // Goes straight to the dispatch, without a socket or a connection, so the server need not be
    // started.
    auto resp = server.dispatchAdmitted(RequestOf(c.command, "s1"));
    EXPECT_EQ(updates->budget, std::chrono::duration_cast<base::Clock::Duration>(c.budget));
    if (c.body) {
      ASSERT_TRUE(resp.error.has_value());
      EXPECT_EQ(*resp.error, *c.body);
    } else {
      EXPECT_EQ(resp.status, "ok");
      EXPECT_EQ(resp.result, c.result);
    }
  }
}

TEST(UpdateCommandsTest, TheStatusOnlyVariantAnswersStatusAndRefusesPlanAndApply) {
  tavrel::testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>();
  Server server(tmp / "v.sock", clock);
  // With no source set, the three commands must give this same body. Plan and apply must still
  // give it once there is a status source.
  const cv1::ErrorBody unavailable{"UPDATE-0001", "ERROR", "NONE", "update.unavailable", {}};
  for (const char* command : {"update.status", "update.plan", "update.apply"}) {
    auto resp = server.dispatchAdmitted(RequestOf(command, "s1"));
    ASSERT_TRUE(resp.error.has_value()) << command;
    EXPECT_EQ(*resp.error, unavailable) << command;
  }
  // The object could plan and apply as well, but it is set as a status source only. What counts is
  // how it was wired, not what its type can do.
  server.SetUpdateStatusSource(std::make_shared<ScriptedUpdates>(*clock));
  EXPECT_EQ(server.dispatchAdmitted(RequestOf("update.status", "s1")).status, "ok");
  for (const char* command : {"update.plan", "update.apply"}) {
    auto resp = server.dispatchAdmitted(RequestOf(command, "s1"));
    ASSERT_TRUE(resp.error.has_value()) << command;
    EXPECT_EQ(*resp.error, unavailable) << command;
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
