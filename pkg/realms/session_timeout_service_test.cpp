// session_timeout_service_test.cpp: server.set_session_timeout end to end
// inside the daemon's parts: the real contract server on its socket, the
// session time-out service over real client-profile folders and a real
// provisioner, and the change queue of the supervisor loop, full or not.
#include "pkg/realms/session_timeout_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/lifecycle/service_test_support.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::realms::detail {

using provisioner::DaemonProvisioner;
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using ipcserver::testsupport::ErrBody;
using tavrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTimeoutServer[] = "home-nas";
constexpr char kTimeoutClient[] = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";

class SessionTimeoutCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = localrepo::Store::Open(tmp_ / "state" / localrepo::kLifecycleFileName);
    ASSERT_THAT(local, IsOk());
    auto prov = provisioning::Store::New(tmp_ / "state" / provisioning::kStoreFolderName);
    ASSERT_THAT(prov, IsOk());
    provisioner_ = std::make_shared<DaemonProvisioner>(*local, *prov, std::vector<clientprofile::Profile>{});
    ASSERT_THAT(daemon_.Start(ctx_), IsOk());
  }
  void TearDown() override {
    stop_daemon_();
    daemon_.Stop();
  }

  fs::path root() const { return tmp_ / "servers"; }
  fs::path file(const std::string& server) const { return root() / server / clientprofile::kProfileFileName; }

  // A stored profile of the server; with activated the contract server
  // holds its activation too.
  clientprofile::Profile Enrolled(const std::string& server, bool activated) {
    clientprofile::Profile p;
    p.Schema = std::string(clientprofile::kSchema);
    p.ServerID = server;
    p.DisplayName = "Home NAS";
    p.Address = "nas.example.org";
    p.ClientID = kTimeoutClient;
    p.IdentityFile = (root() / server / "identity" / "id_ed25519").string();
    p.KnownHosts = (root() / server / "known_hosts").string();
    p.SSHPort = 2222;
    p.ServiceURL = "svn+ssh://nas.example.org/service";
    p.ServiceWC = (root() / server / "service-wc").string();
    p.RelativeViewPath = "view.json";
    p.CachePath = (root() / server / "cache").string();
    p.PollInterval = 30s;
    EXPECT_THAT(clientprofile::Store(file(server), p), IsOk());
    provisioner_->AddProfile(p);
    if (activated) Activate(server);
    return p;
  }
  void Activate(const std::string& server) {
    cv1::ActivationStatus a;
    a.ServerID = server;
    a.SessionTimeoutMin = 30;
    daemon_.RegisterActivation(a);
  }
  // The service as the daemon wires it, over a queue of the given capacity.
  void Wire(size_t capacity) {
    queue_ = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(capacity);
    daemon_.SetSessionTimeoutService(
        std::make_shared<SessionTimeoutService>(root(), provisioner_, QueueSessionTimeoutChange(daemon_ctx_, queue_)));
  }
  cv1::Response Ask(const std::string& server, int64_t minutes) {
    auto client = ipcserver::testsupport::ClientOf(tmp_ / "d.sock");
    client.timeout = 60s;
    auto r = client.Exchange(ctx_, "server.set_session_timeout", "",
                             R"({"server_id":")" + server + R"(","minutes":)" + std::to_string(minutes) + "}");
    EXPECT_THAT(r, IsOk());
    return r ? *r : cv1::Response{};
  }
  int64_t Shown(const std::string& server) {
    auto a = daemon_.activationOf(server);
    return a ? a->SessionTimeoutMin : -1;
  }
  // The time-out the provisioner's copy of the profile puts in force.
  base::Duration Provisioned(const std::string& server) {
    auto p = provisioner_->Profile(server);
    return p ? p->SVNTimeout() : base::Duration(-1);
  }
  // Answers the request in a thread once the fake clock has moved past the
  // handler's budget (the budget is the only timer of the clock).
  cv1::Response AskPastTheBudget(const std::string& server, int64_t minutes, const std::function<void()>& meanwhile) {
    cv1::Response r;
    std::thread asker([&] { r = Ask(server, minutes); });
    EXPECT_TRUE(lifecycle::testsupport::Eventually([&] { return clock_->PendingTimers() == 1; }));
    meanwhile();
    asker.join();
    return r;
  }

  tavrel::testing::TempDir tmp_;
  tavrel::testing::LogToFile log_{tmp_ / "log"};
  base::Context ctx_ = base::Context::Background();
  std::pair<base::Context, base::CancelFunc> daemon_pair_ = base::Context::WithCancel(base::Context::Background());
  base::Context daemon_ctx_ = daemon_pair_.first;
  base::CancelFunc stop_daemon_ = daemon_pair_.second;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  ipcserver::Server daemon_{tmp_ / "d.sock", clock_};
  std::shared_ptr<DaemonProvisioner> provisioner_;
  std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> queue_;
};

// Each accepted value is written to client-profile.json (no key for the
// default), handed to the provisioner and to the loop's queue, and shown in
// the activation; a refused value changes nothing anywhere.
TEST_F(SessionTimeoutCommand, TheTimeOutIsStoredInTheClientProfile) {
  Enrolled(kTimeoutServer, true);
  Wire(8);
  struct Case {
    int64_t minutes;
    int64_t in_force;
    const char* stored;  // the member as the file holds it; null: absent
  };
  const std::vector<Case> accepted = {
      {45, 45, R"("session_timeout": "45m0s")"},   {1440, 1440, R"("session_timeout": "24h0m0s")"},
      {90, 90, R"("session_timeout": "1h30m0s")"}, {0, 30, nullptr},
      {1, 1, R"("session_timeout": "1m0s")"},
  };
  for (const Case& c : accepted) {
    const cv1::Response r = Ask(kTimeoutServer, c.minutes);
    ASSERT_EQ(r.status, "ok") << c.minutes;
    EXPECT_EQ(r.result, R"({"server_id":"home-nas","minutes":)" + std::to_string(c.in_force) + "}");
    const std::string text = tavrel::testing::ReadFile(file(kTimeoutServer));
    if (c.stored != nullptr) {
      EXPECT_THAT(text, HasSubstr(c.stored)) << c.minutes;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("session_timeout"))) << c.minutes;
    }
    auto loaded = clientprofile::Load(file(kTimeoutServer));
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->SVNTimeout(), std::chrono::minutes(c.in_force));
    EXPECT_EQ(Provisioned(kTimeoutServer), std::chrono::minutes(c.in_force));
    EXPECT_EQ(Shown(kTimeoutServer), c.in_force);
    auto queued = queue_->TryReceive();
    ASSERT_TRUE(queued.has_value()) << c.minutes;
    EXPECT_EQ(queued->ServerID, kTimeoutServer);
    EXPECT_EQ(queued->SVNTimeout(), std::chrono::minutes(c.in_force));
  }

  const std::string before = tavrel::testing::ReadFile(file(kTimeoutServer));
  for (int64_t minutes : {1441, -5}) {
    const cv1::Response r = Ask(kTimeoutServer, minutes);
    ASSERT_EQ(r.status, "error") << minutes;
    EXPECT_EQ(*r.error, ErrBody("SERVER-1002", "server.session_timeout_invalid", "ERROR", "REQUIRE_ACTION"));
    EXPECT_EQ(tavrel::testing::ReadFile(file(kTimeoutServer)), before);
    EXPECT_EQ(Shown(kTimeoutServer), 1);
    EXPECT_EQ(Provisioned(kTimeoutServer), 1min);
  }
  EXPECT_EQ(queue_->Size(), 0u);
}

// Only an activated server is changed, whatever is on disk; a server whose
// profile cannot be loaded fails, is logged, and keeps its activation.
TEST_F(SessionTimeoutCommand, AServerNeedsItsActivationAndItsProfile) {
  Enrolled("office", false);
  Activate(kTimeoutServer);  // no profile stored
  Wire(8);
  const std::string before = tavrel::testing::ReadFile(file("office"));

  const cv1::Response inactive = Ask("office", 45);
  ASSERT_EQ(inactive.status, "error");
  EXPECT_EQ(*inactive.error, ErrBody("SERVER-0002", "server.not_activated", "ERROR", "NONE"));
  EXPECT_EQ(tavrel::testing::ReadFile(file("office")), before);

  cv1::Response missing = Ask(kTimeoutServer, 45);
  ASSERT_EQ(missing.status, "error");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->code, "SERVER-1003");
  EXPECT_EQ(missing.error->message_key, "server.session_timeout_failed");
  EXPECT_EQ(missing.error->hint, "REQUIRE_ACTION");
  const std::string detail = missing.error->details["detail"];
  EXPECT_THAT(detail, HasSubstr(file(kTimeoutServer).string()));
  EXPECT_THAT(log_.Text(), HasSubstr("session-timeout:home-nas:  save failed: " + detail));
  EXPECT_EQ(Shown(kTimeoutServer), 30);
  EXPECT_FALSE(fs::exists(file(kTimeoutServer)));
  EXPECT_EQ(queue_->Size(), 0u);
}

// The loop's queue is full: the command does not wait past its budget. It
// fails saying the loop did not take the change, while the file and the
// provisioner already hold the new time-out (in force from the next start)
// and the activation keeps showing the old one.
TEST_F(SessionTimeoutCommand, AFullQueueFailsWhenTheBudgetEnds) {
  Enrolled(kTimeoutServer, true);
  Wire(1);
  ASSERT_TRUE(queue_->Send(ctx_, clientprofile::Profile{}));

  cv1::Response r = AskPastTheBudget(kTimeoutServer, 45, [&] { clock_->Advance(15s); });
  ASSERT_EQ(r.status, "error");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "SERVER-1003");
  EXPECT_EQ(r.error->details["detail"],
            "repository supervisor did not take the session timeout change: context deadline exceeded");
  EXPECT_THAT(log_.Text(), HasSubstr("save failed: repository supervisor did not take the session timeout change"));
  EXPECT_EQ(Shown(kTimeoutServer), 30);
  EXPECT_EQ(Provisioned(kTimeoutServer), 45min);
  EXPECT_THAT(tavrel::testing::ReadFile(file(kTimeoutServer)), HasSubstr(R"("session_timeout": "45m0s")"));
  EXPECT_EQ(queue_->Size(), 1u);

  // Once the loop takes changes again, the next one goes through.
  ASSERT_TRUE(queue_->TryReceive().has_value());
  EXPECT_EQ(Ask(kTimeoutServer, 50).status, "ok");
  EXPECT_EQ(Shown(kTimeoutServer), 50);
}

// A daemon that stops while the queue is full gives the wait up at once;
// the stored time-out is the answer, as the next start applies it.
TEST_F(SessionTimeoutCommand, AStoppingDaemonEndsTheWait) {
  Enrolled(kTimeoutServer, true);
  Wire(1);
  ASSERT_TRUE(queue_->Send(ctx_, clientprofile::Profile{}));
  const cv1::Response r = AskPastTheBudget(kTimeoutServer, 45, [&] { stop_daemon_(); });
  ASSERT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"server_id":"home-nas","minutes":45})");
  EXPECT_EQ(queue_->Size(), 1u);
}

}  // namespace
}  // namespace tavrel::realms::detail
