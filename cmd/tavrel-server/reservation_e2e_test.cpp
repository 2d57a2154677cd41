// The daemon's reservation client against the real tavrel-server serving a
// fresh state folder on 127.0.0.1 over SSH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/reservation/v1/reservation.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::server {
namespace {

namespace rv = reservation::v1;
using ::testing::HasSubstr;
using testing::IsOk;
using test::kClient;

// One server process serves the whole test while the administrator changes its settings. No
// restart is needed between the compat levels, because each reservation session reads the settings
// and path assignments from the state folder again.
TEST(ReservationEndToEndTest, TheDaemonsClientReadsTheServerAndFallsBackOnAnOlderOne) {
  testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const std::filesystem::path key = server.InitWithClient(kClient);
  // The server names itself by the identifier in an active enrolment's invitation where there is
  // one, and by this setting otherwise.
  server.Admin("configure", {"--server-id", "srv-e2e"});
  const std::string docs = server.Admin("create-repo", {"docs"});
  server.Admin("grant", {kClient, "docs"});
  testing::WriteFile(tmp / "file", "content\n");
  testing::WriteFile(tmp / "comment", "tavrel.edit-passport/v1 {}");
  const std::string repo = (server.state() / "repositories" / "docs").string();
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp / "svn-config").string(), "-m", "a file", "put",
                                     (tmp / "file").string(), FileURL(repo) + "/a.txt"}),
              IsOk());
  // svnadmin locks only a path that exists in the youngest revision, so the commit above has to
  // come first. It takes the lock comment from a file, which is why the comment was written to
  // disk.
  ASSERT_THAT(svntest::RunCommandOk({"svnadmin", "lock", repo, "a.txt", kClient, (tmp / "comment").string()}), IsOk());
  {
    auto state = State::Open(server.state());
    ASSERT_THAT(state, IsOk());
    ASSERT_NO_FATAL_FAILURE(test::EnrolOverLoopback(*state, kClient));
  }
  server.Start();
  const auto known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  auto client = reservationclient::Client::New({.Address = "127.0.0.1",
                                                .IdentityFile = key.string(),
                                                .KnownHosts = known_hosts.string(),
                                                .Port = server.port()});
  ASSERT_THAT(client, IsOk());
  const base::Context& ctx = base::Context::Background();

  auto whole = client->FetchServerState(ctx);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->ServerID, "srv-e2e");
  // No capacity override is configured, so the figures are those of the machine's own file system
  // and only their presence can be checked.
  EXPECT_TRUE(whole->StorageCapacity.has_value());
  auto repo_state = client->FetchAutolockStorage(ctx, docs);
  ASSERT_THAT(repo_state, IsOk());
  EXPECT_EQ(repo_state->RepositoryState, "active");
  EXPECT_TRUE(repo_state->StorageWrite.has_value());
  ASSERT_EQ(repo_state->Reservations->size(), 1u);
  EXPECT_EQ(repo_state->Reservations->front().Comment, "tavrel.edit-passport/v1 {}");

  // A file assigned to a realm, through the daemon's own checks.
  const std::string realm = base::Uuid::NewRandom().String();
  server.Admin("assign-path", {"docs", "a.txt", realm});
  auto owned = client->FetchAutolock(ctx, docs);
  ASSERT_THAT(owned, IsOk());
  ASSERT_TRUE(owned->PathOwnership.has_value());
  ASSERT_EQ(owned->PathOwnership->Entries->size(), 1u);
  EXPECT_EQ(owned->PathOwnership->Entries->front().OwnerRealmID, realm);
  // The snapshot is taken at the youngest revision. The svnmucc commit made revision 1, and
  // neither the lock nor the assignment adds another.
  EXPECT_EQ(owned->PathOwnership->Revision, 1);

  // The view is read straight from the client's service repository because the batch scope is
  // derived from it and the server identifier. The server derives its own scope the same way and
  // refuses a request whose scope differs.
  auto view = clientview::Decode(
      svntest::RunCommandOk(
          {"svnlook", "cat", (server.state() / "repositories" / "clients" / kClient).string(), "view.json"})
          ->out);
  ASSERT_THAT(view, IsOk());
  auto scope = rv::BatchScope("srv-e2e", *view);
  ASSERT_THAT(scope, IsOk());
  // Without After, Known or Chunk this asks for the first page and claims no cached result.
  const rv::BatchRequest paged{.Schema = std::string(rv::kBatchSchemaV2), .Scope = *scope};
  auto page = client->FetchPagedBatch(ctx, paged);
  ASSERT_THAT(page, IsOk());
  auto results = rv::ApplyBatch(paged, *page, "srv-e2e", kClient, view->RealmID, {});
  ASSERT_THAT(results, IsOk());
  EXPECT_EQ(results->at(docs).Reservations->size(), 1u);

  // As a server without paged batches.
  server.Admin("configure", {"--reservation-compat", "batch-v1"});
  // The server refuses the v2 schema with "reservation request schema mismatch". The client has to
  // turn that into ErrBatchUnsupported, so that its caller can tell an older server from a failed
  // request.
  auto refused = client->FetchPagedBatch(ctx, paged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), reservationclient::ErrBatchUnsupported())) << refused.error().Message();
  // The scope stays valid across the change, since it depends on the server identifier and the
  // view but not on the compat level.
  EXPECT_THAT(client->FetchBatch(ctx, {.Schema = std::string(rv::kBatchSchemaV1), .Scope = *scope}), IsOk());

  // As a server without batches, v3 or the storage members: the client
  // asks again without the flag where it can.
  server.Admin("configure", {"--reservation-compat", "no-batch"});
  // The server refuses include_storage_capacity as an unknown field. The repeated request without
  // it is answered, so the fetch succeeds and just the capacity is missing.
  whole = client->FetchServerState(ctx);
  ASSERT_THAT(whole, IsOk());
  EXPECT_FALSE(whole->StorageCapacity.has_value());
  refused = client->FetchBatch(ctx, {.Schema = std::string(rv::kBatchSchemaV1), .Scope = *scope});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), reservationclient::ErrBatchUnsupported())) << refused.error().Message();
  repo_state = client->FetchAutolockStorage(ctx, docs);
  ASSERT_FALSE(repo_state.has_value());
  // The server checks the storage flag before the schema, so a request carrying the flag is
  // refused for the flag. This text therefore shows that the request was repeated without it and
  // then failed on v3.
  EXPECT_THAT(repo_state.error().Message(), HasSubstr("reservation request schema mismatch"));
  EXPECT_THAT(client->FetchState(ctx, docs), IsOk());
}

// A client that deactivated itself is told so by both of its commands, in
// the text the state lane reads as this server having detached it.
TEST(ReservationEndToEndTest, ADeactivatedClientIsToldItWasDetached) {
  testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const std::filesystem::path key = server.InitWithClient(kClient);
  server.Admin("configure", {"--server-id", "srv-e2e"});
  // Naming the client here gives it access at creation, in place of the separate grant in the test
  // above.
  const std::string docs = server.Admin("create-repo", {"docs", kClient});
  {
    auto state = State::Open(server.state());
    ASSERT_THAT(state, IsOk());
    ASSERT_NO_FATAL_FAILURE(test::EnrolOverLoopback(*state, kClient));
  }
  server.Start();
  const auto known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  auto reservation = reservationclient::Client::New({.Address = "127.0.0.1",
                                                     .IdentityFile = key.string(),
                                                     .KnownHosts = known_hosts.string(),
                                                     .Port = server.port()});
  ASSERT_THAT(reservation, IsOk());
  auto control = controlclient::Client::New({.Address = "127.0.0.1",
                                             .IdentityFile = key.string(),
                                             .KnownHosts = known_hosts.string(),
                                             .Port = server.port()});
  ASSERT_THAT(control, IsOk());
  const base::Context& ctx = base::Context::Background();
  // Each call draws two new random identifiers, so no two tickets made here are the same one. A
  // failed construction is recorded and yields an empty ticket instead of dereferencing an error.
  const auto ticket = [](std::string_view type, const auto& payload) {
    auto t = control::v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), type, kClient,
                                    payload, base::Clock::Real()->WallNow());
    EXPECT_THAT(t, IsOk());
    return t ? *t : control::v1::Ticket{};
  };
  // The client must be served before it deactivates itself; otherwise the refusals below would
  // prove nothing about the deactivation.
  ASSERT_THAT(reservation->FetchState(ctx, docs), IsOk());
  // Kept in a variable because the same ticket, identifiers included, is sent again at the end.
  const control::v1::Ticket deactivate = ticket(control::v1::kClientDeactivate, control::v1::EmptyPayload{});
  auto deactivated = control->Exchange(ctx, deactivate);
  ASSERT_THAT(deactivated, IsOk());
  ASSERT_EQ(deactivated->Status, "ok");

  // The message is lowered before the search, so the text looked for has to be written in lower
  // case.
  const auto detached = [](const base::Error& e) {
    return base::AsciiLower(e.Message()).find("proof does not match one live staged or active client") !=
           std::string::npos;
  };
  auto state = reservation->FetchState(ctx, docs);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(detached(state.error())) << state.error().Message();
  auto whole = reservation->FetchServerState(ctx);
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(detached(whole.error())) << whole.error().Message();
  auto deletion =
      control->Exchange(ctx, ticket(control::v1::kDeleteRepository, control::v1::DeleteRepositoryPayload{docs}));
  ASSERT_FALSE(deletion.has_value());
  EXPECT_TRUE(detached(deletion.error())) << deletion.error().Message();
  // A refusal alone would not show that nothing was deleted, so the folder itself is checked.
  EXPECT_TRUE(std::filesystem::exists(server.state() / "repositories" / "docs")) << "the ticket was carried out";
  // The deactivation itself sent again, as after a lost answer, is answered.
  auto resent = control->Exchange(ctx, deactivate);
  ASSERT_THAT(resent, IsOk());
  EXPECT_EQ(resent->Status, "ok");
}

}  // namespace
}  // namespace tavrel::server
