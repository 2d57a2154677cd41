// The three whole-server commands over the daemon's real socket and
// dispatcher, with detach and session time-out services that answer from a
// script: the refusals before the service is asked, the failure mapping of
// each command, and what the contract server forgets or announces after a
// success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/sshconv/errors.hpp"
#include "pkg/base/format.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;

constexpr char kServer[] = "home-nas";

// What a scripted service was asked, and with what time left.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  std::optional<base::Clock::Duration> budget;
  void Saw(const Ctx& ctx, std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
    if (auto d = ctx.Deadline()) budget = *d - ctx.GetClock()->Now();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A detach service without forced removal.
class DetachOnly : public ServerDetachService {
 public:
  base::Status Detach(const Ctx& ctx, const std::string& server_id) override {
    calls.Saw(ctx, "detach " + server_id);
    return answer;
  }
  Calls calls;
  base::Status answer = base::Ok();
};

// The daemon's shape: the detach service offers forced removal too. A held
// call waits until Release.
class DetachAndDrop final : public DetachOnly, public ServerForceDropService {
 public:
  base::Status ForceDrop(const Ctx& ctx, const std::string& server_id) override {
    calls.Saw(ctx, "drop " + server_id);
    return drop_answer;
  }
  base::Status Detach(const Ctx& ctx, const std::string& server_id) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    if (ctx.IsDone()) return base::Fail("detach cancelled");
    return DetachOnly::Detach(ctx, server_id);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a detach has started.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  base::Status drop_answer = base::Ok();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
};

class ScriptedTimeout final : public SessionTimeoutService {
 public:
  base::Result<int64_t> SetSessionTimeout(const Ctx& ctx, const std::string& server_id, int64_t minutes) override {
    calls.Saw(ctx, server_id + " " + std::to_string(minutes));
    return answer;
  }
  Calls calls;
  base::Result<int64_t> answer = int64_t{45};
};

struct ServerCommands : ServedDaemon {
  void SetUp() override {
    ServedDaemon::SetUp();
    cv1::ActivationStatus a;
    a.ServerID = kServer;
    a.DisplayName = "Home NAS";
    a.SessionTimeoutMin = 30;
    a.ViewGeneration = 7;
    daemon.RegisterActivation(a);
    a.ServerID = "office";
    daemon.RegisterActivation(a);
    // One repository of each server.
    daemon.RegisterRepoAccess("docs", "svn+ssh://nas/docs", "/home/u/Docs", kServer, "rw");
    daemon.RegisterRepoAccess("plans", "svn+ssh://office/plans", "/home/u/Plans", "office", "r");
  }
  static std::string Payload(const std::string& server_id) { return R"({"server_id":")" + server_id + R"("})"; }
  cv1::ErrorBody Refusal(const char* command, const std::string& payload) {
    const cv1::Response r = Ask(command, "", payload);
    EXPECT_EQ(r.status, "error") << command << " " << payload << ": " << r.result;
    return r.error.value_or(cv1::ErrorBody{});
  }

  std::shared_ptr<DetachAndDrop> detach = std::make_shared<DetachAndDrop>();
  std::shared_ptr<ScriptedTimeout> timeout = std::make_shared<ScriptedTimeout>();
};

TEST_F(ServerCommands, WithoutTheirServiceTheCommandsAreUnavailableWhateverThePayload) {
  for (const char* payload : {"", R"(["not", "an", "object"])", R"({"server_id":"home-nas","minutes":5})"}) {
    EXPECT_EQ(Refusal("server.detach", payload), ErrBody("SERVER-0001", "server.detach_unavailable", "ERROR", "NONE"));
    EXPECT_EQ(Refusal("server.force_drop", payload),
              ErrBody("SERVER-0001", "server.force_drop_unavailable", "ERROR", "NONE"));
    EXPECT_EQ(Refusal("server.set_session_timeout", payload),
              ErrBody("SERVER-0003", "server.session_timeout_unavailable", "ERROR", "RETRY"));
  }
  // A detach service that offers no forced removal leaves force_drop
  // unavailable, before its payload is read.
  auto plain = std::make_shared<DetachOnly>();
  daemon.SetServerDetachService(plain);
  for (const char* payload : {R"(["not", "an", "object"])", R"({"server_id":"home-nas"})"}) {
    EXPECT_EQ(Refusal("server.force_drop", payload),
              ErrBody("SERVER-0001", "server.force_drop_unavailable", "ERROR", "NONE"));
  }
  EXPECT_TRUE(plain->calls.Seen().empty());
  EXPECT_TRUE(daemon.activationOf(kServer).has_value());
}

// Payload and activation refusals, the same for the three commands; the
// services are never asked.
TEST_F(ServerCommands, APayloadWithoutAnActivatedServerIsRefusedBeforeTheService) {
  daemon.SetServerDetachService(detach);
  daemon.SetSessionTimeoutService(timeout);
  const cv1::ErrorBody invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const cv1::ErrorBody inactive = ErrBody("SERVER-0002", "server.not_activated", "ERROR", "NONE");
  struct Case {
    std::string payload;
    cv1::ErrorBody want;
  };
  const std::vector<Case> cases = {
      {"", invalid},                                // the zero record names no server
      {"null", invalid},                            //
      {R"(["home-nas"])", invalid},                 // not an object
      {R"({"server_id": 7})", invalid},             // not a text
      {R"({"server_id": " \t "})", invalid},        // white space only
      {R"({"server_id": "unknown"})", inactive},    //
      {R"({"server_id": " home-nas"})", inactive},  // matched as sent, not trimmed
      {R"({"server_id": "HOME-NAS"})", inactive},   //
  };
  for (const char* command : {"server.detach", "server.force_drop", "server.set_session_timeout"}) {
    for (const Case& c : cases) EXPECT_EQ(Refusal(command, c.payload), c.want) << command << " " << c.payload;
  }
  EXPECT_TRUE(detach->calls.Seen().empty());
  EXPECT_TRUE(timeout->calls.Seen().empty());
}

base::Error Wrapped(const base::Error& cause) { return base::Errorf("send client deactivation: %w", cause); }

// A detach failure answers SERVER-1004 when the server could not be
// reached and SERVER-1001 otherwise, with the whole text; the server stays
// activated and registered either way.
TEST_F(ServerCommands, ADetachFailureTellsAnUnreachableServerApart) {
  daemon.SetServerDetachService(detach);
  const base::Error network = sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNetwork},
                                               "dial tcp 127.0.0.1:2222: connect: connection refused");
  const base::Error lookup = sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNetwork},
                                              "dial tcp nas.invalid:22: lookup nas.invalid: no address");
  const base::Error refused = base::Errorf("%w: %s", controlclient::ErrIdentityRefused(), "connection refused");
  struct Case {
    const char* what;
    base::Error err;
    bool unreachable;
  };
  const std::vector<Case> cases = {
      {"socket failure", Wrapped(network), true},
      {"name look-up", Wrapped(lookup), true},
      {"expired budget", Wrapped(base::ErrDeadlineExceeded()), true},
      {"network text in capitals", base::Error::New("svn: E170013: Unable to connect: CONNECTION REFUSED"), true},
      {"refused key beside a network text", base::Error::New("permission denied (publickey); connection refused"),
       false},
      {"identity refusal wrapping a socket failure", base::Errorf("%w: %w", refused, network), false},
      {"plain cancellation", Wrapped(base::ErrCanceled()), false},
      {"server refusal", base::Error::New("server refused the deactivation: CLIENT-2001"), false},
      {"unfinished repository", base::Error::New("repository docs is still attaching"), false},
  };
  for (const Case& c : cases) {
    detach->answer = base::Fail(c.err);
    const cv1::ErrorBody want = c.unreachable ? ErrBody("SERVER-1004", "server.action_unreachable", "ERROR",
                                                        "REQUIRE_ACTION", {{"detail", c.err.Message()}})
                                              : ErrBody("SERVER-1001", "server.detach_failed", "ERROR",
                                                        "REQUIRE_ACTION", {{"detail", c.err.Message()}});
    EXPECT_EQ(Refusal("server.detach", Payload(kServer)), want) << c.what;
  }
  EXPECT_EQ(detach->calls.Seen().size(), cases.size());
  EXPECT_TRUE(daemon.activationOf(kServer).has_value());
  EXPECT_NE(daemon.RepoState(kServer, "docs"), nullptr);
}

// A forced removal asks no server: even a network text is its own failure.
TEST_F(ServerCommands, AForceDropFailureIsNeverUnreachable) {
  daemon.SetServerDetachService(detach);
  detach->drop_answer = base::Fail("record detachment: connection refused");
  EXPECT_EQ(Refusal("server.force_drop", Payload(kServer)),
            ErrBody("SERVER-1005", "server.force_drop_failed", "ERROR", "REQUIRE_ACTION",
                    {{"detail", "record detachment: connection refused"}}));
  EXPECT_TRUE(daemon.activationOf(kServer).has_value());
}

// After a detach or a forced removal the server, its repositories and
// nothing else are forgotten, "projection.changed" goes out, and the server
// is no longer activated for any command. Each call had the long budget.
TEST_F(ServerCommands, ASuccessfulRemovalForgetsTheServer) {
  daemon.SetServerDetachService(detach);
  daemon.SetSessionTimeoutService(timeout);
  auto sub = Subscribe(tmp / "d.sock");
  ASSERT_NE(sub, nullptr);
  struct Case {
    const char* command;
    const char* server;
  };
  for (const Case c : {Case{"server.detach", kServer}, Case{"server.force_drop", "office"}}) {
    const cv1::Response r = Ask(c.command, "", Payload(c.server));
    ASSERT_EQ(r.status, "ok") << c.command << ": " << (r.error ? r.error->message_key : "");
    EXPECT_EQ(r.result, std::string(R"({"server_id":")") + c.server + R"("})");
    EXPECT_FALSE(daemon.activationOf(c.server).has_value()) << c.command;
    EXPECT_THAT(EventsUpToMarker(daemon, *sub),
                ::testing::Contains(::testing::Field(&SeenEvent::type, std::string("projection.changed"))));
    {
      std::lock_guard lock(detach->calls.mu);
      ASSERT_TRUE(detach->calls.budget.has_value());
      EXPECT_EQ(*detach->calls.budget, std::chrono::seconds(2700)) << c.command;
    }
    for (const char* again : {"server.detach", "server.force_drop", "server.set_session_timeout"}) {
      EXPECT_EQ(Refusal(again, Payload(c.server)), ErrBody("SERVER-0002", "server.not_activated", "ERROR", "NONE"));
    }
  }
  EXPECT_EQ(daemon.RepoState(kServer, "docs"), nullptr);
  EXPECT_EQ(daemon.RepoState("office", "plans"), nullptr);
  EXPECT_THAT(detach->calls.Seen(), ::testing::ElementsAre("detach home-nas", "drop office"));
}

// The client that asked may go away: the detach goes on under its own
// budget, and the server is forgotten when it succeeds.
TEST_F(ServerCommands, ADetachOutlivesTheClientThatAskedForIt) {
  daemon.SetServerDetachService(detach);
  auto sub = Subscribe(tmp / "d.sock");
  ASSERT_NE(sub, nullptr);
  detach->Hold();
  {
    Raw raw(tmp / "d.sock");
    ASSERT_TRUE(raw.Send(cv1::EncodeRequest(RequestOf("server.detach", "gone", Payload(kServer))) + "\n"));
    detach->WaitEntered();
  }
  detach->Release();
  // The removal announces itself.
  for (;;) {
    auto line = sub->Line(30s);
    ASSERT_TRUE(line.has_value()) << "no projection.changed";
    if (line->find(R"("projection.changed")") != std::string::npos) break;
  }
  EXPECT_FALSE(daemon.activationOf(kServer).has_value());
  EXPECT_THAT(detach->calls.Seen(), ::testing::ElementsAre("detach home-nas"));
}

// The service's minutes become the activation's session_timeout_min and are
// announced; a refused or failed change leaves the activation as it was.
TEST_F(ServerCommands, ASessionTimeoutChangeIsShownInTheActivation) {
  daemon.SetSessionTimeoutService(timeout);
  auto sub = Subscribe(tmp / "d.sock");
  ASSERT_NE(sub, nullptr);

  const cv1::Response ok = Ask("server.set_session_timeout", "", R"({"server_id":"home-nas","minutes":45,"x":1})");
  ASSERT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.result, R"({"server_id":"home-nas","minutes":45})");
  {
    std::lock_guard lock(timeout->calls.mu);
    EXPECT_EQ(timeout->calls.budget, std::optional<base::Clock::Duration>(std::chrono::seconds(15)));
  }
  auto stored = daemon.activationOf(kServer);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->SessionTimeoutMin, 45);
  // The rest of the record stays as registered.
  EXPECT_EQ(stored->ViewGeneration, 7);
  const std::vector<SeenEvent> events = EventsUpToMarker(daemon, *sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "activation.changed");
  EXPECT_THAT(events[0].payload, ::testing::HasSubstr(R"("session_timeout_min":45)"));

  struct Case {
    base::Error err;
    cv1::ErrorBody want;
  };
  const base::Error disk = base::Error::New("store client profile: no space left on device");
  const std::vector<Case> cases = {
      {base::Error::New("session timeout must be between 1 and 1440 minutes"),
       ErrBody("SERVER-1002", "server.session_timeout_invalid", "ERROR", "REQUIRE_ACTION")},
      {disk, ErrBody("SERVER-1003", "server.session_timeout_failed", "ERROR", "REQUIRE_ACTION",
                     {{"detail", disk.Message()}})},
  };
  for (const Case& c : cases) {
    timeout->answer = base::Fail(c.err);
    EXPECT_EQ(Refusal("server.set_session_timeout", R"({"server_id":"home-nas","minutes":1441})"), c.want);
    EXPECT_EQ(daemon.activationOf(kServer)->SessionTimeoutMin, 45);
  }
  EXPECT_TRUE(EventsUpToMarker(daemon, *sub).empty());
  EXPECT_THAT(timeout->calls.Seen(), ::testing::ElementsAre("home-nas 45", "home-nas 1441", "home-nas 1441"));
}

}  // namespace
}  // namespace tavrel::ipcserver
