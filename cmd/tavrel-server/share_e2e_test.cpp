// The share tickets and the public-links state from the installation's side,
// against the real tavrel-server program on loopback: the daemon's control
// client and reservation client over SSH, the state folder set up through
// the program's admin commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/publicstate/publicstate.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using tavrel::testing::IsOk;
using test::kClient;

// The seed is fixed, so the same n gives the same bytes on every run and a failure can be
// repeated. The bytes cover the whole 0 to 255 range, NUL and invalid UTF-8 included, which plain
// text would not put through the JSON answer.
std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(20260301);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Each test gets its own temporary folder, server state and running server. Admin commands change
// the state on disk, while Exchange and FetchPublicLinks talk to the running server over SSH with
// the key made in SetUp.
class ShareEndToEndTest : public ::testing::Test {
 protected:
  // The client, repository and server id are in place before the server starts. The realm is read
  // straight from the registry, as the tests need it to build the binding that a snapshot is
  // checked against. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    key_ = server_.InitWithClient(kClient);
    repo_id_ = server_.Admin("create-repo", {"docs", kClient});
    server_.Admin("configure", {"--server-id", "srv-e2e"});
    auto state = State::Open(server_.state());
    ASSERT_THAT(state, IsOk());
    auto reg = state->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    realm_ = reg->FindClient(kClient)->RealmID;
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
  }

  // One ticket through the daemon's control client; the exchange's result.
  // The limit only bounds a failure: under the sanitizers both ends spend
  // about ten seconds of processor each on the 10 MiB answer's JSON, and a
  // loaded machine gives them a fraction of a core.
  template <class P>
  base::Result<v1::Result> Exchange(std::string_view type, const P& payload) {
    auto client = controlclient::Client::New({.Address = "127.0.0.1",
                                              .IdentityFile = key_.string(),
                                              .KnownHosts = known_hosts_.string(),
                                              .Port = server_.port(),
                                              .Timeout = std::chrono::minutes(5)});
    if (!client) return base::Fail(client.error());
    // Both identifiers are new on each call, so two exchanges of the same type and payload are
    // still two different tickets.
    auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), type, kClient, payload,
                           base::Clock::Real()->WallNow());
    if (!t) return base::Fail(t.error());
    return client->Exchange(base::Context::Background(), *t);
  }

  // Runs one exchange that is expected to succeed and decodes its payload into R. Failures are
  // recorded with EXPECT, not ASSERT, because a function that returns a value cannot use ASSERT.
  // The caller then gets a default R, so tests check a list's size before they index it.
  template <class R, class P>
  R Ok(std::string_view type, const P& payload) {
    auto r = Exchange(type, payload);
    EXPECT_THAT(r, IsOk());
    R rec;
    // Without a result there is no status or payload to look at, and reading r would be undefined.
    if (!r) return rec;
    // Error is tested first because a result may carry none; its code and message are printed when
    // the status is not OK.
    EXPECT_EQ(r->Status, v1::kStatusOK) << (r->Error ? r->Error->Code + " " + r->Error->Message : "");
    EXPECT_THAT(v1::DecodeResultPayload(r->Result, rec), IsOk());
    return rec;
  }

  // Same address, key and known hosts as Exchange, but through the reservation client. The error
  // is returned rather than asserted, since one test expects this call to be refused.
  base::Result<publicstate::Response> FetchPublicLinks(const publicstate::Request& req) {
    auto client = reservationclient::Client::New({.Address = "127.0.0.1",
                                                  .IdentityFile = key_.string(),
                                                  .KnownHosts = known_hosts_.string(),
                                                  .Port = server_.port(),
                                                  .Timeout = std::chrono::seconds(90)});
    if (!client) return base::Fail(client.error());
    return client->FetchPublicLinks(base::Context::Background(), req);
  }

  // tmp_ must stay declared before server_: members are built in this order, and server_ takes its
  // path from tmp_. Destruction runs the other way, so the folder outlives the server that uses
  // it.
  tavrel::testing::TempDir tmp_;
  test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_.path()};
  fs::path key_, known_hosts_;
  std::string repo_id_, realm_;
};

TEST_F(ShareEndToEndTest, ATenMebibyteQuarantinedUploadArrivesWhole) {
  // 10 << 20 is 10,485,760 bytes, the Size expected in the listing below.
  const std::string bytes = RandomBytes(10 << 20);
  tavrel::testing::WriteFile(tmp_ / "scan.bin", bytes);
  const std::string upload = server_.Admin("quarantine-add", {kClient, (tmp_ / "scan.bin").string(), "--name",
                                                              "skan faktury.bin", "--verdict", "suspicious"});
  // The command's answer is the new upload's identifier, which the fetch below passes back.
  // Stopping here keeps a malformed answer from showing up later as a confusing fetch failure.
  ASSERT_TRUE(base::Uuid::Parse(upload)) << upload;

  const auto listed = Ok<v1::ListQuarantineResult>(v1::kListQuarantine, v1::EmptyPayload{});
  ASSERT_EQ(listed.Items.size(), 1u);
  EXPECT_EQ(listed.Items[0].Size, 10 << 20);
  // No --hours was given, so 72 is the command's default. Time has passed since the upload was
  // added, so the figure holds because a started hour counts as a full one.
  EXPECT_EQ(listed.Items[0].RemainingHours, 72);
  const auto fetched = Ok<v1::FetchQuarantineResult>(v1::kFetchQuarantine, v1::FetchQuarantinePayload{upload});
  EXPECT_EQ(fetched.OriginalName, "skan faktury.bin");
  EXPECT_EQ(fetched.Payload.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 10 MiB strings; the size
  // check above already gives useful numbers.
  EXPECT_TRUE(fetched.Payload == bytes);
}

// The steps build on each other: the share and the channel made first are what the later listings
// and snapshots count, and the compat setting comes last because it makes the server refuse calls
// used earlier.
TEST_F(ShareEndToEndTest, SharesChannelsAndThePublicLinksStateOverSSHAndTheOlderServerSettings) {
  v1::PublicShareDeclaration d;
  d.RepoID = repo_id_;
  d.SourceRoot = ".";
  d.Slug = "plany";
  const auto share = Ok<v1::PublicShareResult>(v1::kCreatePublicShare, v1::CreatePublicSharePayload{d});
  EXPECT_EQ(share.State, "active");
  v1::UploadChannelDeclaration ch;
  ch.AuthorityRepoID = repo_id_;
  ch.Slug = "faktury";
  ch.Recipients = {"anna@example.com"};
  const auto channel = Ok<v1::UploadChannelResult>(v1::kCreateUploadChannel, v1::CreateUploadChannelPayload{ch});
  tavrel::testing::WriteFile(tmp_ / "faktura.pdf", "%PDF");
  server_.Admin("shelf-add", {channel.ChannelID, (tmp_ / "faktura.pdf").string()});
  const auto shelf = Ok<v1::ListShelfResult>(v1::kListShelf, v1::ListShelfPayload{channel.ChannelID});
  ASSERT_EQ(shelf.Items.size(), 1u);
  // No name was passed to shelf-add, so the path is the source file's own name.
  EXPECT_EQ(shelf.Items[0].RepoPath, "faktura.pdf");

  // The state the daemon's refresh reads, accepted by the daemon's checks.
  const publicstate::Binding binding{"srv-e2e", kClient, realm_};
  // An empty snapshot holds nothing yet, so the request made from it must bring back the whole
  // state.
  publicstate::Snapshot none;
  auto resp = FetchPublicLinks(none.Request());
  ASSERT_THAT(resp, IsOk());
  auto snapshot = none.Apply(none.Request(), *resp, binding);
  ASSERT_THAT(snapshot, IsOk());
  // One item, although a channel exists too: the upload channel is not part of the public-links
  // state.
  ASSERT_EQ(snapshot->Items.size(), 1u);
  EXPECT_EQ(snapshot->Items.begin()->second.Share.ChannelID, share.ChannelID);
  // Asking again from the state just received must yield no changes, and applying that empty
  // answer must still succeed.
  resp = FetchPublicLinks(snapshot->Request());
  ASSERT_THAT(resp, IsOk());
  EXPECT_TRUE(resp->Changes.empty());
  EXPECT_THAT(snapshot->Apply(snapshot->Request(), *resp, binding), IsOk());

  // An older server: the invitation listing and the public-links state are
  // refused as the daemon recognises them.
  server_.Admin("configure", {"--share-compat", "no-invitations,no-public-links"});
  // The server was not restarted after configure, so the new setting has to reach it while it
  // runs. The true asks for invitations, the part an older server does not know.
  auto refused = Exchange(v1::kListUploadChannels, v1::ListUploadChannelsPayload{true, repo_id_});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("repository control failed"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("json: unknown field \"include_invitations\""));
  // The same ticket type without invitations still works, so the setting refuses the new field and
  // not the whole listing.
  const auto older =
      Ok<v1::ListUploadChannelsResult>(v1::kListUploadChannels, v1::ListUploadChannelsPayload{false, repo_id_});
  EXPECT_EQ(older.Channels.size(), 1u);
  auto unsupported = FetchPublicLinks(none.Request());
  ASSERT_FALSE(unsupported.has_value());
  // Checked by error identity and not by text, because callers tell an unsupported server from
  // other failures this way.
  EXPECT_TRUE(base::Is(unsupported.error(), reservationclient::ErrPublicLinksUnsupported()))
      << unsupported.error().Message();

  // Each row holds a command line, its exit status and a part of its message. The state folder is
  // spelled out here, unlike in the Admin calls. The random identifier is well formed, so the
  // first row gets past parsing and fails on the lookup.
  test::ExpectAdminAnswers({
      {{"shelf-add", server_.state().string(), base::Uuid::NewRandom().String(), (tmp_ / "faktura.pdf").string()},
       1,
       "is not known"},
      {{"quarantine-add", server_.state().string(), kClient, (tmp_ / "faktura.pdf").string(), "--hours", "0"},
       1,
       "quarantine hours must be positive"},
      {{"configure", server_.state().string(), "--share-pause", "LIST_SHELF"}, 1, "is not TYPE=FILE"},
  });
}

}  // namespace
}  // namespace tavrel::server
