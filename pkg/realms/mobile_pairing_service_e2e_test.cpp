// Mobile pairing against the real tavrel-server on 127.0.0.1: the daemon's
// service over a real provisioner's profile and its own SSH control client,
// and the server's MOBILE_PAIRING ticket, answered once per request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/realms/mobile_pairing_service.hpp"

namespace tavrel::realms::detail {

using provisioner::DaemonProvisioner;
namespace {

namespace v1 = control::v1;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Given to the server's configure command and to the profile alike; Begin finds the profile by
// this id.
constexpr char kServerID[] = "srv-pairing";

// gtest builds a new fixture for each test, so each test has its own server, state directory and
// ticket count. That is why the tests can compare ticket-counts with exact numbers.
class MobilePairingEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = server_.InitWithClient(server::test::kClient);
    server_.Admin("configure", {"--server-id", kServerID});
    // An ASSERT that fails inside Start only returns from Start. The wrapper makes SetUp stop too,
    // instead of building a profile for a server that is not running.
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    auto local = localrepo::Store::Open(tmp_ / "daemon" / localrepo::kLifecycleFileName);
    ASSERT_THAT(local, IsOk());
    auto prov = provisioning::Store::New(tmp_ / "daemon" / provisioning::kStoreFolderName);
    ASSERT_THAT(prov, IsOk());
    // The provisioner starts with no profiles, so the one added at the end of SetUp is the only
    // one Begin can find.
    provisioner_ = std::make_shared<DaemonProvisioner>(*local, *prov, std::vector<clientprofile::Profile>{});
    profile_ = clientprofile::Profile{.ServerID = kServerID,
                                      .Address = "127.0.0.1",
                                      .ClientID = server::test::kClient,
                                      .IdentityFile = key_.string(),
                                      .KnownHosts = server_.WriteKnownHosts(tmp_ / "known_hosts").string(),
                                      .SSHPort = server_.port()};
    provisioner_->AddProfile(profile_);
  }

  // The host key the server presents, as its state holds it.
  std::string ServerHostKey() {
    // Read from the server's state, not from the known-hosts file: Begin reads that file itself,
    // so comparing with it would say nothing about the server's real key. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto state = server::State::Open(server_.state());
    EXPECT_THAT(state, IsOk());
    if (!state) return "";
    auto key = state->HostPublicKey();
    EXPECT_THAT(key, IsOk());
    return key ? *key : "";
  }

  ::tavrel::testing::TempDir tmp_;
  // Declared after tmp_, so the directory exists before the server is built and is removed only
  // after the server is destroyed.
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_.path()};
  std::filesystem::path key_;
  std::shared_ptr<DaemonProvisioner> provisioner_;
  clientprofile::Profile profile_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MobilePairingEndToEndTest, EachPairingIsAFreshTokenWithTheProfilesAddressAndThePinnedKey) {
  // No control builder is passed, so Begin takes its other branch and gets a real client from
  // provisioner::NewControlClient.
  MobilePairingService service(provisioner_);
  // Taken before the first request to give the expiry a lower bound. With 12:00:00.7 here, an
  // expiry written as 12:10:00 lies 0.7 s under ten minutes, which the one second of slack below
  // allows for.
  const base::WallTime before = base::Clock::Real()->WallNow();
  auto first = service.Begin(ctx_, kServerID);
  ASSERT_THAT(first, IsOk());
  auto second = service.Begin(ctx_, kServerID);
  ASSERT_THAT(second, IsOk());

  EXPECT_FALSE(first->Token.empty());
  // Begin draws new operation and request ids on every call, so the server sees two separate
  // requests and issues two tokens.
  EXPECT_NE(first->Token, second->Token);
  auto expires = base::ParseRFC3339(first->ExpiresAt);
  ASSERT_THAT(expires, IsOk());
  EXPECT_TRUE(first->ExpiresAt.ends_with("Z")) << first->ExpiresAt;
  // Ten minutes from the server's answer, written in whole seconds.
  EXPECT_GE(expires->time, before + 10min - 1s);
  EXPECT_LE(expires->time, base::Clock::Real()->WallNow() + 10min);
  // The known-hosts entry names "[127.0.0.1]:port"; the address is the
  // profile's own.
  EXPECT_EQ(first->Address, "127.0.0.1");
  EXPECT_EQ(first->HostPublicKey, ServerHostKey());
  EXPECT_TRUE(first->HostPublicKey.starts_with("ssh-ed25519 ")) << first->HostPublicKey;
  EXPECT_EQ(server_.Admin("ticket-counts", {}), "MOBILE_PAIRING 2");

  EXPECT_THAT(service.Begin(ctx_, "srv-other"), FailsWith("no activated profile for server \"srv-other\""));
}

// Uses the control client directly: Begin never repeats an id, so it cannot send the same request
// twice.
TEST_F(MobilePairingEndToEndTest, TheServerAnswersATicketSentAgainWithItsFirstAnswer) {
  controlclient::Config config{.Address = profile_.Address,
                               .IdentityFile = profile_.IdentityFile,
                               .KnownHosts = profile_.KnownHosts,
                               .Port = profile_.SSHPort,
                               .Timeout = 30s};
  auto client = controlclient::Client::New(config);
  ASSERT_THAT(client, IsOk());
  const std::string operation_id = base::Uuid::NewRandom().String();
  const std::string request_id = base::Uuid::NewRandom().String();
  auto ticket = v1::NewTicket(operation_id, request_id, v1::kMobilePairing, profile_.ClientID, v1::EmptyPayload{},
                              base::Clock::Real()->WallNow());
  ASSERT_THAT(ticket, IsOk());
  auto first = client->Exchange(ctx_, *ticket);
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->Status, "ok");
  // A resend after a lost answer, created a moment later.
  auto resent = v1::NewTicket(operation_id, request_id, v1::kMobilePairing, profile_.ClientID, v1::EmptyPayload{},
                              base::Clock::Real()->WallNow() + 2s);
  ASSERT_THAT(resent, IsOk());
  auto again = client->Exchange(ctx_, *resent);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Result, first->Result);
  // An equal completion time shows that the stored answer came back, not a new one with the same
  // content.
  EXPECT_EQ(again->CompletedAt, first->CompletedAt);
  // The resend is not counted as a second ticket.
  EXPECT_EQ(server_.Admin("ticket-counts", {}), "MOBILE_PAIRING 1");
}

}  // namespace
}  // namespace tavrel::realms::detail
