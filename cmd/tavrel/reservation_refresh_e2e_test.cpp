// The refresh against the real tavrel-server on 127.0.0.1 through the
// daemon's reservation client: batches from a current server, the unpaged
// form and the single reads of older ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel/log_capture_test_support.hpp"
#include "cmd/tavrel/reservation_projection_test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::cmd {
namespace {

using A = reservationProjectionTestAccess;
using ::testing::HasSubstr;
using ::tavrel::testing::IsOk;

// Used for the server's configuration, the profile and the keys alike; the refresh and the lookups
// must agree on it.
constexpr char kServerID[] = "srv-e2e";

// Takes one coordinator through three server forms in turn. Its records and remembered deadlines
// carry over from step to step, so the steps cannot be reordered or run alone with the same
// expectations.
TEST(RefreshEndToEndTest, AServerIsFollowedInBatchesAndItsOlderFormsAreRecognised) {
  talk::SetLevel(talk::Level::kInfo);
  ::tavrel::testing::TempDir tmp;
  server::test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const std::filesystem::path key = server.InitWithClient(server::test::kClient);
  server.Admin("configure", {"--server-id", kServerID});
  // The command's output serves as the repository id in the keys below, while the path on disk
  // uses the name "docs".
  const std::string docs = server.Admin("create-repo", {"docs", server::test::kClient});
  const std::string art = server.Admin("create-repo", {"art", server::test::kClient});
  ::tavrel::testing::WriteFile(tmp / "file", "content\n");
  const std::string repo = (server.state() / "repositories" / "docs").string();
  // The file has to be committed before the lock, since svnadmin refuses to lock a path that does
  // not exist in the youngest revision.
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp / "svn-config").string(), "-m", "a file", "put",
                                     (tmp / "file").string(), server::FileURL(repo) + "/a.txt"}),
              IsOk());
  ::tavrel::testing::WriteFile(tmp / "comment", "held");
  // The contents of the comment file become the lock comment, which the first refresh must bring
  // back as "held".
  ASSERT_THAT(
      svntest::RunCommandOk({"svnadmin", "lock", repo, "a.txt", server::test::kClient, (tmp / "comment").string()}),
      IsOk());
  {
    // The inner scope releases this handle on the server's state before the server starts.
    auto state = server::State::Open(server.state());
    ASSERT_THAT(state, IsOk());
    ASSERT_NO_FATAL_FAILURE(server::test::EnrolOverLoopback(*state, server::test::kClient));
  }
  server.Start();
  const auto known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  // The view is read straight out of the client's repository with svnlook, so the test does not
  // depend on the lane fetching it.
  auto view = clientview::Decode(
      svntest::RunCommandOk({"svnlook", "cat",
                             (server.state() / "repositories" / "clients" / server::test::kClient).string(),
                             "view.json"})
          ->out);
  ASSERT_THAT(view, IsOk());

  // Starts at the real time, close to that of the server process, but moves only on Advance. That
  // lets the deadlines below be compared for equality.
  auto clock = std::make_shared<base::FakeClock>(base::Clock::Real()->WallNow());
  const base::Context ctx = base::Context::Background(clock);
  auto lane = reservationProjectionCoordinator::newReservationProjectionCoordinator(ctx, nullptr);
  clientprofile::Profile profile{.ServerID = kServerID,
                                 .Address = "127.0.0.1",
                                 .ClientID = server::test::kClient,
                                 .IdentityFile = key.string(),
                                 .KnownHosts = known_hosts.string(),
                                 .SSHPort = server.port(),
                                 .CachePath = (tmp / "cache" / "client-view.json").string()};
  std::string display;
  lane->onServerDisplayName = [&](const std::string&, const std::string& name) { display = name; };
  // Profile and view are put in place directly, and the test then calls refresh itself, so each
  // step is finished when the call returns.
  A::setProfile(*lane, profile);
  A::setView(*lane, kServerID, *view);
  const reposupervisor::Key docsKey{kServerID, docs};
  const reposupervisor::Key artKey{kServerID, art};

  // A current server: one paged batch, locks and path ownership.
  lane->refresh(ctx, kServerID);
  cachedReservationResult d = A::record(*lane, docsKey);
  ASSERT_TRUE(d.present) << (d.offlineCause ? d.offlineCause->Message() : "");
  EXPECT_EQ(d.result.Schema, resv1::kSchemaV3);
  // Must be an ASSERT, because front() on an empty list is undefined.
  ASSERT_EQ(d.result.Reservations->size(), 1u);
  EXPECT_EQ(d.result.Reservations->front().Path, "a.txt");
  EXPECT_EQ(d.result.Reservations->front().Comment, "held");
  // No lock was made in this repository, yet it still gets a record: an empty repository is a
  // result too.
  EXPECT_TRUE(A::record(*lane, artKey).present);
  EXPECT_FALSE(display.empty());
  // The server state file lands beside the view cache, in the directory of the profile's
  // CachePath.
  EXPECT_TRUE(std::filesystem::exists(tmp / "cache" / "server-state.json"));
  EXPECT_FALSE(A::batchLegacyUntil(*lane, kServerID).has_value());
  EXPECT_FALSE(A::pagedLegacyUntil(*lane, kServerID).has_value());

  // A server without paged batches: the unpaged form, remembered.
  server.Admin("configure", {"--reservation-compat", "batch-v1"});
  // The step of one second makes receivedAt tell this refresh from the one before; a record left
  // over from the first would be a second too old.
  clock->Advance(std::chrono::seconds(1));
  lane->refresh(ctx, kServerID);
  EXPECT_EQ(A::record(*lane, docsKey).receivedAt, clock->WallNow());
  // The paged form is put aside for five minutes from this refresh. The batch deadline stays
  // unset, because unpaged batches still work.
  EXPECT_EQ(A::pagedLegacyUntil(*lane, kServerID), clock->WallNow() + std::chrono::minutes(5));
  EXPECT_FALSE(A::batchLegacyUntil(*lane, kServerID).has_value());

  // A server without batches or v3: read singly, and each read refused.
  server.Admin("configure", {"--reservation-compat", "no-batch"});
  // Only one second has passed, so the paged deadline set above still has 299 s to run during this
  // refresh.
  clock->Advance(std::chrono::seconds(1));
  // Capture begins after the two good refreshes, so the summary matched below can only come from
  // the failing one.
  testsupport::LogToFile log(tmp / "log");
  lane->refresh(ctx, kServerID);
  EXPECT_EQ(A::batchLegacyUntil(*lane, kServerID), clock->WallNow() + std::chrono::minutes(5));
  d = A::record(*lane, docsKey);
  // A failed read keeps the earlier result and marks it offline, so present and offline are true
  // together.
  EXPECT_TRUE(d.present);
  EXPECT_TRUE(d.offline);
  // The two failures are docs and art, one single read each.
  EXPECT_THAT(log.Text(), HasSubstr("state refresh: 0 ok, 2 failed, 0 not active; first failure repo"));
  EXPECT_THAT(log.Text(), HasSubstr("reservation request schema mismatch"));
  lane->Close();
}

}  // namespace
}  // namespace tavrel::cmd
