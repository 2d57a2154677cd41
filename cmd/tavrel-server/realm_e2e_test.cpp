// The realm tickets as the installation sends them: the daemon's control
// client over real SSH to the real tavrel-server program on loopback, two
// clients of two realms, and the server's own count of what it answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using tavrel::testing::IsOk;
using test::kClient;
using test::kOther;

// The steps share one running server and build on each other: the recipient list needs Bob's alias
// and visibility, the refusal needs the grant made before it, and the closing count covers the
// whole run. A ticket added anywhere in between changes that count.
TEST(RealmEndToEndTest, TwoRealmsFindEachOtherGrantAndKeepTheirInterfaceState) {
  tavrel::testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const fs::path alice_key = server.InitWithClient(kClient);
  const fs::path bob_key = tmp / "bob_ed25519";
  ASSERT_THAT(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", bob_key.string()}), IsOk());
  // The test picks Bob's realm itself and enrols his key under it, so the ids in later answers can
  // be compared with a known value.
  const std::string bob_realm = base::Uuid::NewRandom().String();
  server.Admin("add-client", {kOther, bob_key.string() + ".pub", bob_realm});
  const std::string docs = server.Admin("create-repo", {"docs", kClient});
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const fs::path known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  const auto connect = [&](const fs::path& key) {
    auto c = controlclient::Client::New({.Address = "127.0.0.1",
                                         .IdentityFile = key.string(),
                                         .KnownHosts = known_hosts.string(),
                                         .Port = server.port(),
                                         .Timeout = std::chrono::seconds(30)});
    EXPECT_THAT(c, IsOk());
    return std::move(*c);
  };
  controlclient::Client alice = connect(alice_key);
  controlclient::Client bob = connect(bob_key);

  // One ticket through the client, which validates the answer; the result
  // record decoded strictly, as the realm service does.
  const auto call = [&](controlclient::Client& c, std::string_view client_id, std::string_view type,
                        const auto& payload) {
    // Two fresh UUIDs go into each ticket, so no call repeats the identifiers of an earlier one.
    auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), type, client_id, payload,
                           base::Clock::Real()->WallNow());
    EXPECT_THAT(t, IsOk());
    auto r = c.Exchange(base::Context::Background(), *t);
    EXPECT_THAT(r, IsOk());
    // The failure is already recorded above; an empty result lets the caller's status check run
    // without reading an absent value.
    return r ? *r : v1::Result{};
  };
  // The empty record passed as rec selects the type to decode into, and comes back filled.
  const auto ok = [&]<class R>(controlclient::Client& c, std::string_view client_id, std::string_view type,
                               const auto& payload, R rec) {
    const v1::Result r = call(c, client_id, type, payload);
    EXPECT_EQ(r.Status, "ok") << (r.Error ? r.Error->Code : "");
    EXPECT_THAT(v1::DecodeResultPayload(r.Result, rec), IsOk()) << r.Result;
    return rec;
  };

  // The answer carries the canonical alias, not the text sent: "Alices" comes back as "alices".
  EXPECT_EQ(
      ok(alice, kClient, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"Alices"}, v1::ClaimRealmAliasResult{}).Alias,
      "alices");
  // Both of Bob's tickets are needed before the listing: a realm without an alias is skipped, and
  // one that is hidden and holds no grant is left out.
  ok(bob, kOther, v1::kClaimRealmAlias, v1::ClaimRealmAliasPayload{"bobs"}, v1::ClaimRealmAliasResult{});
  ok(bob, kOther, v1::kSetRealmDirectoryVisibility, v1::SetRealmDirectoryVisibilityPayload{"listed"},
     v1::SetRealmDirectoryVisibilityResult{});

  // Alice's realm has an alias too, but the caller's own realm is not listed, so exactly one
  // recipient remains.
  const auto recipients = ok(alice, kClient, v1::kListGrantRecipients, v1::ListGrantRecipientsPayload{docs},
                             v1::ListGrantRecipientsResult{});
  ASSERT_EQ(recipients.Recipients.size(), 1u);
  EXPECT_EQ(recipients.Recipients[0].RealmID, bob_realm);
  EXPECT_EQ(recipients.Recipients[0].Alias, "bobs");
  const auto granted =
      ok(alice, kClient, v1::kGrantAccess, v1::GrantAccessPayload{docs, bob_realm, "rw"}, v1::RealmGrantResult{});
  EXPECT_EQ(granted.State, "active");
  // The file is read as soon as the answer is back, so the rule for Bob's client must be on disk
  // by then.
  EXPECT_THAT(tavrel::testing::ReadFile(server.state() / "authz"), HasSubstr(std::string(kOther) + " = rw\n"));
  const auto labels = ok(alice, kClient, v1::kResolveOwnerLabels, v1::ResolveOwnerLabelsPayload{{bob_realm}},
                         v1::ResolveOwnerLabelsResult{});
  EXPECT_EQ(labels.Labels.at(bob_realm), "bobs");

  // A recipient cannot pass the repository on.
  const v1::Result refused =
      call(bob, kOther, v1::kGrantAccess, v1::GrantAccessPayload{docs, base::Uuid::NewRandom().String(), "r"});
  // The recipient is a random realm, yet that is not what refuses the ticket: ownership of the
  // repository is checked before the recipient is looked up.
  ASSERT_EQ(refused.Status, "error");
  EXPECT_EQ(refused.Error->Code, "GRANT-2001");

  // An empty expected version matches a realm that has written no blob yet, so this first write
  // goes through.
  const auto first = ok(alice, kClient, v1::kSetGUIBlob, guiblob::Write{"", "{\"pane\":\"left\"}"}, guiblob::State{});
  EXPECT_FALSE(first.Conflict);
  // The same empty expectation is out of date now that a version is stored. A conflict is an "ok"
  // answer that carries the stored state, and nothing is written.
  const auto stale = ok(alice, kClient, v1::kSetGUIBlob, guiblob::Write{"", "{}"}, guiblob::State{});
  EXPECT_TRUE(stale.Conflict);
  EXPECT_EQ(stale.Version, first.Version);

  // A ticket the installation's own rules refuse never reaches the server.
  EXPECT_FALSE(v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kClaimRealmAlias,
                             kClient, v1::ClaimRealmAliasPayload{"x"}, base::Clock::Real()->WallNow())
                   .has_value());
  const std::string counts = server.Admin("ticket-counts", {});
  // Refusals and conflicts count as answers: GRANT_ACCESS 2 is one grant and one refusal,
  // SET_GUI_BLOB 2 one write and one conflict. CLAIM_REALM_ALIAS would be 3 if the ticket refused
  // locally had been sent.
  EXPECT_EQ(counts,
            "CLAIM_REALM_ALIAS 2\nGRANT_ACCESS 2\nLIST_GRANT_RECIPIENTS 1\nRESOLVE_OWNER_LABELS 1\n"
            "SET_GUI_BLOB 2\nSET_REALM_DIRECTORY_VISIBILITY 1");
}

}  // namespace
}  // namespace tavrel::server
