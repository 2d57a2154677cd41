// The refresh against the real tavrel-server on 127.0.0.1 through the
// daemon's reservation client: batches from a current server, the unpaged
// form and the single reads of older ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::statelane::detail {
namespace {

using A = ReservationProjectionTestAccess;
using ::testing::HasSubstr;
using ::tavrel::testing::IsOk;

constexpr char kServerID[] = "srv-e2e";

// A server with two repositories of one enrolled client, the first with a
// file and a lock, and a lane that holds the client's profile and view.
class RefreshEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talk::SetLevel(talk::Level::kInfo);
    key_ = server_.InitWithClient(server::test::kClient);
    server_.Admin("configure", {"--server-id", kServerID});
    docs_ = server_.Admin("create-repo", {"docs", server::test::kClient});
    art_ = server_.Admin("create-repo", {"art", server::test::kClient});
    ::tavrel::testing::WriteFile(tmp_ / "file", "content\n");
    const std::string repo = (server_.state() / "repositories" / "docs").string();
    ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "a file", "put",
                                       (tmp_ / "file").string(), server::FileURL(repo) + "/a.txt"}),
                IsOk());
    ::tavrel::testing::WriteFile(tmp_ / "comment", "held");
    ASSERT_THAT(
        svntest::RunCommandOk({"svnadmin", "lock", repo, "a.txt", server::test::kClient, (tmp_ / "comment").string()}),
        IsOk());
    {
      auto state = server::State::Open(server_.state());
      ASSERT_THAT(state, IsOk());
      ASSERT_NO_FATAL_FAILURE(server::test::EnrolOverLoopback(*state, server::test::kClient));
    }
    server_.Start();
    const auto known_hosts = server_.WriteKnownHosts(tmp_ / "known_hosts");
    auto view = clientview::Decode(
        svntest::RunCommandOk({"svnlook", "cat",
                               (server_.state() / "repositories" / "clients" / server::test::kClient).string(),
                               "view.json"})
            ->out);
    ASSERT_THAT(view, IsOk());
    view_ = *view;
    profile_ = clientprofile::Profile{.ServerID = kServerID,
                                      .Address = "127.0.0.1",
                                      .ClientID = server::test::kClient,
                                      .IdentityFile = key_.string(),
                                      .KnownHosts = known_hosts.string(),
                                      .SSHPort = server_.port(),
                                      .CachePath = (tmp_ / "cache" / "client-view.json").string()};
    lane_ = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    A::setProfile(*lane_, profile_);
    A::setView(*lane_, kServerID, view_);
    docsKey_ = {kServerID, docs_};
    artKey_ = {kServerID, art_};
  }
  void TearDown() override {
    if (lane_) lane_->Close();
  }

  ::tavrel::testing::TempDir tmp_;
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_.path()};
  std::filesystem::path key_;
  std::string docs_, art_;
  clientview::View view_;
  clientprofile::Profile profile_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::Clock::Real()->WallNow());
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<ReservationProjectionCoordinator> lane_;
  reposupervisor::Key docsKey_, artKey_;
};

TEST_F(RefreshEndToEndTest, AServerIsFollowedInBatchesAndItsOlderFormsAreRecognised) {
  std::string display;
  lane_->onServerDisplayName = [&](const std::string&, const std::string& name) { display = name; };

  // A current server: one paged batch, locks and path ownership.
  lane_->refresh(ctx_, kServerID);
  cachedReservationResult d = A::record(*lane_, docsKey_);
  ASSERT_TRUE(d.present) << (d.offlineCause ? d.offlineCause->Message() : "");
  EXPECT_EQ(d.result.Schema, resv1::kSchemaV3);
  ASSERT_EQ(d.result.Reservations->size(), 1u);
  EXPECT_EQ(d.result.Reservations->front().Path, "a.txt");
  EXPECT_EQ(d.result.Reservations->front().Comment, "held");
  EXPECT_TRUE(A::record(*lane_, artKey_).present);
  EXPECT_FALSE(display.empty());
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "cache" / "server-state.json"));
  EXPECT_FALSE(A::batchLegacyUntil(*lane_, kServerID).has_value());
  EXPECT_FALSE(A::pagedLegacyUntil(*lane_, kServerID).has_value());

  // A server without paged batches: the unpaged form, remembered.
  server_.Admin("configure", {"--reservation-compat", "batch-v1"});
  clock_->Advance(std::chrono::seconds(1));
  lane_->refresh(ctx_, kServerID);
  EXPECT_EQ(A::record(*lane_, docsKey_).receivedAt, clock_->WallNow());
  EXPECT_EQ(A::pagedLegacyUntil(*lane_, kServerID), clock_->WallNow() + std::chrono::minutes(5));
  EXPECT_FALSE(A::batchLegacyUntil(*lane_, kServerID).has_value());

  // A server without batches or v3: read singly, and each read refused.
  server_.Admin("configure", {"--reservation-compat", "no-batch"});
  clock_->Advance(std::chrono::seconds(1));
  tavrel::testing::LogToFile log(tmp_ / "log");
  lane_->refresh(ctx_, kServerID);
  EXPECT_EQ(A::batchLegacyUntil(*lane_, kServerID), clock_->WallNow() + std::chrono::minutes(5));
  d = A::record(*lane_, docsKey_);
  EXPECT_TRUE(d.present);
  EXPECT_TRUE(d.offline);
  EXPECT_THAT(log.Text(), HasSubstr("state refresh: 0 ok, 2 failed, 0 not active; first failure repo"));
  EXPECT_THAT(log.Text(), HasSubstr("reservation request schema mismatch"));
}

// The server holds its answer while a local mutation of docs starts and
// ends: the answer read across it is not written, and the refresh the
// mutation's end asks for writes the new state.
TEST_F(RefreshEndToEndTest, AnAnswerReadAcrossALocalMutationIsDiscarded) {
  // The refreshes the lane schedules are counted here and run by hand.
  std::atomic<int> scheduled{0};
  A::useRefresh(*lane_, [&](const base::Context&, const std::string&) { ++scheduled; });
  const std::filesystem::path pause = tmp_ / "pause";
  const std::filesystem::path held = pause.string() + std::string(server::kPauseHeldSuffix);
  ::tavrel::testing::WriteFile(pause, "");
  server_.Admin("configure", {"--reservation-pause", pause.string()});
  {
    std::jthread reading([&] { lane_->refresh(ctx_, kServerID); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(held) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(held)) << "the server never held an answer";
    std::function<void()> end = lane_->BeginMutation(docsKey_);
    end();
    std::filesystem::remove(pause);
  }
  server_.Admin("configure", {"--reservation-pause", ""});
  // Only docs was mutated; art's answer of the same refresh stands.
  EXPECT_FALSE(A::record(*lane_, docsKey_).present);
  EXPECT_TRUE(A::record(*lane_, artKey_).present);
  for (int i = 0; i < 500 && scheduled.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(scheduled.load(), 1);
  lane_->refresh(ctx_, kServerID);
  EXPECT_TRUE(A::record(*lane_, docsKey_).present);
}

// The storage gate follows what the server says of a repository's storage,
// without asking it: a blocked repository holds publication until a fresh
// "available" answer arrives.
TEST_F(RefreshEndToEndTest, AStorageHoldTheServerReportsHoldsPublicationUntilItIsLifted) {
  EXPECT_THAT(lane_->CheckStorage(ctx_, docsKey_), IsOk());
  server_.Admin("configure", {"--storage-write", docs_ + "=blocked"});
  lane_->refresh(ctx_, kServerID);
  auto held = lane_->CheckStorage(ctx_, docsKey_);
  ASSERT_FALSE(held.has_value());
  const errcat::Fault* fault = errcat::Find(held.error());
  ASSERT_NE(fault, nullptr) << held.error().Message();
  EXPECT_EQ(fault->Spec.Key.str(), "commit.server_storage_held");
  EXPECT_THAT(lane_->CheckStorage(ctx_, artKey_), IsOk());
  // The hold outlives the lane: it is a latch beside the cached view.
  auto again = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
  A::setProfile(*again, profile_);
  EXPECT_FALSE(again->CheckStorage(ctx_, docsKey_).has_value());
  again->Close();

  server_.Admin("configure", {"--storage-write", docs_ + "=available"});
  lane_->refresh(ctx_, kServerID);
  EXPECT_THAT(lane_->CheckStorage(ctx_, docsKey_), IsOk());
}

}  // namespace
}  // namespace tavrel::statelane::detail
