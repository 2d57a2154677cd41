// mobile_pairing.begin over the daemon's real dispatcher with a pairing
// service that counts its calls: every refusal comes before the service is
// asked, a failure says nothing of its cause, and a success is the
// service's record with a budget of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;

constexpr char kServer[] = "home-nas";

// Writes down each server id before it decides the outcome, so failed calls count as asked too.
// The mutex covers every member, because Begin can run on a connection thread while the test body
// calls the other methods.
class CountingPairing final : public MobilePairingService {
 public:
  base::Result<cv1::MobilePairingBeginResult> Begin(const Ctx& ctx, const std::string& server_id) override {
    std::lock_guard lock(mu_);
    asked_.push_back(server_id);
    // Measured on the context's own clock rather than the system's. The exact comparison with 20
    // seconds holds only if no time passes on that clock between setting the deadline and this
    // line.
    if (auto d = ctx.Deadline()) budget_ = *d - ctx.GetClock()->Now();
    if (failure_) return base::Fail(*failure_);
    // The token is built from the server id, so the answer itself shows which server was asked
    // for.
    return cv1::MobilePairingBeginResult{.Token = "tok-" + server_id,
                                         .ExpiresAt = "2026-03-01T10:05:00Z",
                                         .Address = "nas.example.org",
                                         .HostPublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA"};
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    // Stays set for all later calls; nothing in this class clears it.
    failure_ = std::move(text);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::optional<base::Clock::Duration> Budget() {
    std::lock_guard lock(mu_);
    return budget_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  // Remains empty when a call came without a deadline, which then fails the comparison in the
  // success test.
  std::optional<base::Clock::Duration> budget_;
  std::optional<std::string> failure_;
};

struct MobilePairingCommand : ServedDaemon {
  // Shared with the daemon, so the test can still read the record after the daemon has been given
  // another service or none.
  std::shared_ptr<CountingPairing> pairing = std::make_shared<CountingPairing>();

  void SetUp() override {
    ServedDaemon::SetUp();
    daemon.SetMobilePairingService(pairing);
    // Makes home-nas the one server this fixture activates; the refusal rows are variations on
    // that name.
    daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = kServer, .ClientRole = "rw"});
  }

  // The answer to a payload exactly as given, which no client library
  // would send for some of the rows.
  cv1::Response Direct(const std::string& payload) {
    // Goes to the dispatcher without passing through a client, so even a payload that is not valid
    // JSON arrives unaltered.
    return daemon.dispatchAdmitted(RequestOf("mobile_pairing.begin", "p1", payload));
  }
};

// Runs every refusal against an installed service and checks afterwards that it was not asked
// once. Removing the service at the end gives the one refusal that does not depend on the request.
TEST_F(MobilePairingCommand, RefusalsComeBeforeTheServiceIsAsked) {
  const auto invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const auto not_activated = ErrBody("MOBILE-1001", "mobile_pairing.server_not_activated", "ERROR", "NONE");
  struct Case {
    std::string payload;
    cv1::ErrorBody want;
  };
  // The first three rows fail to decode. The next three decode to an empty server id and are
  // turned away by the activation lookup instead, which is why their error differs.
  const Case cases[] = {
      {"{", invalid},
      {R"({"server_id":5})", invalid},
      {"[]", invalid},
      // No payload is the empty identifier, which no activation has.
      {"", not_activated},
      {"null", not_activated},
      {"{}", not_activated},
      // The identifier is matched exactly as sent, never trimmed.
      {R"({"server_id":" home-nas"})", not_activated},
      {R"({"server_id":"HOME-NAS"})", not_activated},
      {R"({"server_id":"office"})", not_activated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = Direct(c.payload);
    EXPECT_EQ(r.status, "error");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, c.want);
  }
  // Must be read before the service is taken away, while the counted calls still belong to the
  // rows above.
  EXPECT_THAT(pairing->Asked(), ::testing::IsEmpty());

  // Uses an activated server and a valid payload, so the missing service is the only possible
  // reason for the refusal.
  daemon.SetMobilePairingService(nullptr);
  auto r = Ask("mobile_pairing.begin", "", R"({"server_id":"home-nas"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("MOBILE-0001", "mobile_pairing.unavailable", "ERROR", "RETRY"));
}

TEST_F(MobilePairingCommand, ASuccessIsTheServicesRecordUnderATwentySecondBudget) {
  // Keys the payload does not have are ignored.
  auto r = Ask("mobile_pairing.begin", "", R"({"server_id":"home-nas","device":"phone"})");
  ASSERT_EQ(r.status, "ok");
  auto v = base::json::Decode(r.result);
  ASSERT_TRUE(v.has_value());
  // Compares the whole decoded object, so a missing, renamed or additional member fails the test.
  EXPECT_EQ(*v, base::json::Value({{"token", "tok-home-nas"},
                                   {"expires_at", "2026-03-01T10:05:00Z"},
                                   {"address", "nas.example.org"},
                                   {"host_public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA"}}));
  EXPECT_EQ(pairing->Asked(), std::vector<std::string>{kServer});
  // Also proves that a deadline was set at all, since an empty optional does not equal 20 seconds.
  EXPECT_EQ(pairing->Budget(), std::optional<base::Clock::Duration>(20s));
}

// An empty identifier is not refused for being empty. Without a payload the server id is "", and
// once an activation is registered under that key the lookup succeeds and the service is asked
// with the same empty string.
TEST_F(MobilePairingCommand, AnActivationOfTheEmptyIdentifierIsAskedForWithoutAPayload) {
  daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = ""});
  auto r = Direct("");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(pairing->Asked(), std::vector<std::string>{""});
}

TEST_F(MobilePairingCommand, AFailureTellsNothingOfItsCause) {
  // The text contains a file path and a token so that a leak would show: the body below is
  // compared in full and has no details.
  pairing->FailWith("no usable host key entry in /home/u/known_hosts: secret-token-abc");
  auto r = Ask("mobile_pairing.begin", "", R"({"server_id":"home-nas"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("MOBILE-1002", "mobile_pairing.begin_failed", "ERROR", "RETRY"));
  // One entry means that the failed call was not repeated by the handler; trying again is left to
  // the client, as RETRY says.
  EXPECT_EQ(pairing->Asked().size(), 1u);
}

}  // namespace
}  // namespace tavrel::ipcserver
