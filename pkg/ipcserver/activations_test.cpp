/*
 * Drives the server's activation, broker-name and lock-release registries directly and checks two
 * things after each step: the stored records, and the events a real subscriber receives. The
 * fixture starts a server on a temporary socket and subscribes before the test acts; Events then
 * collects what arrived up to a marker. Because each call to Events consumes what it returns, many
 * tests call it after their set-up, so that the next call shows the effect of one action alone.
 * Other tests look at the change signal, the order of listings and the capacity lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

// Failures show the records as their JSON.
namespace tavrel::contract::v1 {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must live in the
// namespace of the records.
inline void PrintTo(const ActivationStatus& r, std::ostream* os) { *os << base::json::Encode(ToJSON(r)); }
inline void PrintTo(const LockReleaseRequest& r, std::ostream* os) { *os << base::json::Encode(ToJSON(r)); }
}  // namespace tavrel::contract::v1

namespace tavrel::ipcserver {
namespace {

using namespace testsupport;
using ::tavrel::testing::IsOk;
namespace fs = std::filesystem;

// Must differ from the event types under test, since Events stops at it and does not return it.
constexpr char kMarker[] = "test.marker";

// A started server with one subscriber on its real socket. Events are read
// up to a marker emitted after the action under test, so "no event" is
// checked without waiting for a time-out.
struct ActivationsTest : ::testing::Test {
  // The order of these members matters. sock is built from tmp and server from sock; on
  // destruction the subscription goes first, then the server, and the directory holding the socket
  // last.
  tavrel::testing::TempDir tmp;
  fs::path sock = tmp / "d.sock";
  base::Context ctx = base::Context::Background();
  Server server{sock};
  std::optional<ipcclient::Subscription> sub;

  // The server must be started before the client can subscribe, and the subscription must exist
  // before a test acts, or the first events would be missed.
  void SetUp() override {
    ASSERT_THAT(server.Start(ctx), IsOk());
    auto s = ClientOf(sock).Subscribe(ctx);
    ASSERT_THAT(s, IsOk());
    sub.emplace(std::move(*s));
  }

  // Every event since the last call, in order.
  std::vector<cv1::Event> Events() {
    // Emitted by the calling thread after the action, so events the action has already emitted
    // come ahead of it in the stream.
    server.NewRepoEvent("", kMarker);
    std::vector<cv1::Event> out;
    for (;;) {
      auto ev = sub->Next();
      // A broken subscription would never deliver the marker. The failure is recorded and the loop
      // left, with the events read so far.
      if (!ev) {
        ADD_FAILURE() << ev.error().Message();
        return out;
      }
      if (ev->type == kMarker) return out;
      out.push_back(*ev);
    }
  }

  // An unreadable payload is recorded as a failure and replaced by a default record, so the caller
  // can go on comparing without dereferencing an error.
  static cv1::ActivationStatus PayloadOf(const cv1::Event& ev) {
    auto a = cv1::Unmarshal<cv1::ActivationStatus>(ev.payload);
    EXPECT_THAT(a, IsOk()) << ev.payload;
    return a ? *a : cv1::ActivationStatus{};
  }

  // Goes through allActivations, so each call also runs the capacity source, if one is set, for
  // every attached server and not just the one looked for.
  std::optional<cv1::ActivationStatus> Stored(const std::string& server_id) {
    for (auto& a : server.allActivations()) {
      if (a.ServerID == server_id) return a;
    }
    return std::nullopt;
  }
};

// Role, address and the create flag are set to values other than the defaults, so a comparison of
// whole records notices if one gets lost.
cv1::ActivationStatus Activation(std::string server_id, std::string name) {
  cv1::ActivationStatus a;
  a.ServerID = std::move(server_id);
  a.DisplayName = std::move(name);
  a.ClientRole = "member";
  a.Address = "srv.example:22";
  a.CanCreateRepositories = true;
  return a;
}

TEST_F(ActivationsTest, RegistrationAnnouncesTheStoredRecordAndReplacesTheEarlierOne) {
  // The first record has an alias and a time-out that the second lacks. If registration merged
  // records, "acme" and 30 would show up in the second event.
  auto first = Activation("s1", "Office");
  first.RealmAlias = "acme";
  first.SessionTimeoutMin = 30;
  server.RegisterActivation(first);
  auto second = Activation("s1", "Office 2");
  server.RegisterActivation(second);

  auto evs = Events();
  ASSERT_EQ(evs.size(), 2u);
  for (const auto& ev : evs) {
    EXPECT_EQ(ev.type, "activation.changed");
    EXPECT_EQ(ev.repo_id, "");
  }
  EXPECT_EQ(PayloadOf(evs[0]), first);
  EXPECT_EQ(PayloadOf(evs[1]), second);
  // Replaced whole: nothing of the first registration survives.
  EXPECT_EQ(Stored("s1"), second);
}

TEST_F(ActivationsTest, BrokerNameRecordedBeforeTheActivationIsAppliedWhenItArrives) {
  // No activation exists yet, so the name is only remembered: there is no event, and no record
  // appears in the listing.
  server.SetBrokerServerDisplayName("s1", "Broker Name");
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(server.allActivations().empty());

  server.RegisterActivation(Activation("s1", "Own Name"));
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(PayloadOf(evs[0]).DisplayName, "Broker Name");
  EXPECT_EQ(Stored("s1")->DisplayName, "Broker Name");
}

TEST_F(ActivationsTest, BrokerNameAfterActivationEmitsOncePerChangeAndIgnoresEmptyArguments) {
  server.RegisterActivation(Activation("s1", "Own Name"));
  ASSERT_EQ(Events().size(), 1u);

  // Two equal calls, one event: the second finds the name already stored and returns early.
  server.SetBrokerServerDisplayName("s1", "Broker");
  server.SetBrokerServerDisplayName("s1", "Broker");
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  auto announced = PayloadOf(evs[0]);
  EXPECT_EQ(announced.DisplayName, "Broker");
  // The event carries the whole record, not just the changed name.
  EXPECT_EQ(announced.Address, "srv.example:22");

  // Either argument being empty makes the call return before it stores anything, so the name stays
  // and no second record appears.
  server.SetBrokerServerDisplayName("s1", "");
  server.SetBrokerServerDisplayName("", "Other");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Stored("s1")->DisplayName, "Broker");
  EXPECT_EQ(server.allActivations().size(), 1u);

  // A later registration with the server's own name keeps the broker's.
  server.RegisterActivation(Activation("s1", "Own Name"));
  evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(PayloadOf(evs[0]).DisplayName, "Broker");

  // A second server is not touched by the first one's name.
  server.RegisterActivation(Activation("s2", "Second"));
  EXPECT_EQ(Stored("s2")->DisplayName, "Second");
}

TEST_F(ActivationsTest, FreshnessCopiesTheEightViewFieldsOnlyAndAlwaysAnnounces) {
  cv1::ActivationStatus observed;
  observed.ServerID = "s1";
  observed.ViewGeneration = 7;
  observed.ViewGeneratedAt = "2026-01-02T03:04:05.5Z";
  observed.ViewSyncedAt = "2026-01-02T03:04:06Z";
  observed.ViewSyncError = "dial failed";
  observed.ViewSyncFailures = 3;
  observed.ServerViewGeneration = 9;
  observed.ServerViewProducedAt = "2026-01-02T03:04:07Z";
  observed.Detached = true;
  // Fields the freshness does not own.
  observed.DisplayName = "ignored";
  observed.ClientRole = "ignored";
  observed.RepositoriesReady = true;
  observed.PendingRequiredRepositories = 5;

  // Before registration an observation must be dropped, not turned into a record.
  server.SetActivationFreshness(observed);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(server.allActivations().empty());

  auto registered = Activation("s1", "Office");
  // Differs from the 5 in observed, so a readiness count copied by mistake would show as 5 instead
  // of 2.
  registered.PendingRequiredRepositories = 2;
  server.RegisterActivation(registered);
  ASSERT_EQ(Events().size(), 1u);

  server.SetActivationFreshness(observed);
  server.SetActivationFreshness(observed);  // unchanged, announced all the same
  auto evs = Events();
  ASSERT_EQ(evs.size(), 2u);
  // Built from the registered record plus the view fields, so the comparisons check both what was
  // copied and what was left alone.
  auto want = registered;
  want.ViewGeneration = 7;
  want.ViewGeneratedAt = "2026-01-02T03:04:05.5Z";
  want.ViewSyncedAt = "2026-01-02T03:04:06Z";
  want.ViewSyncError = "dial failed";
  want.ViewSyncFailures = 3;
  want.ServerViewGeneration = 9;
  want.ServerViewProducedAt = "2026-01-02T03:04:07Z";
  want.Detached = true;
  EXPECT_EQ(PayloadOf(evs[0]), want);
  EXPECT_EQ(PayloadOf(evs[1]), want);
  EXPECT_EQ(Stored("s1"), want);

  // Clearing works too: an observation of a fresh fetch empties the error.
  cv1::ActivationStatus cleared;
  cleared.ServerID = "s1";
  cleared.ViewGeneration = 8;
  // Only ServerID and the generation are set in this observation. The other view fields are copied
  // with their defaults, which is how the error, the failure count and the detached flag are reset
  // while the name stays.
  server.SetActivationFreshness(cleared);
  ASSERT_EQ(Events().size(), 1u);
  auto now = Stored("s1");
  EXPECT_EQ(now->ViewSyncError, "");
  EXPECT_EQ(now->ViewSyncFailures, 0);
  EXPECT_FALSE(now->Detached);
  EXPECT_EQ(now->DisplayName, "Office");
}

TEST_F(ActivationsTest, ReadinessChangesTheListingSilently) {
  // Readiness for an unknown server creates no record.
  server.SetActivationRepositoryReadiness("s1", true, 0);
  EXPECT_TRUE(server.allActivations().empty());

  server.RegisterActivation(Activation("s1", "Office"));
  ASSERT_EQ(Events().size(), 1u);
  // Storing 3 pending repositories changes the listing but sends nothing, so the next Events must
  // be empty.
  server.SetActivationRepositoryReadiness("s1", false, 3);
  EXPECT_TRUE(Events().empty());
  auto a = Stored("s1");
  EXPECT_FALSE(a->RepositoriesReady);
  EXPECT_EQ(a->PendingRequiredRepositories, 3);
  server.SetActivationRepositoryReadiness("s1", true, 0);
  EXPECT_TRUE(Stored("s1")->RepositoriesReady);
  EXPECT_EQ(Stored("s1")->PendingRequiredRepositories, 0);
}

TEST_F(ActivationsTest, RemoveServerForgetsEverythingOfThatServerAndAlwaysAnnounces) {
  // Nothing is registered, yet the removal is announced, and the event has neither a repository
  // nor a payload.
  server.RemoveServer("unknown");
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "projection.changed");
  EXPECT_EQ(evs[0].repo_id, "");
  EXPECT_EQ(evs[0].payload, "");

  server.SetBrokerServerDisplayName("s1", "Broker");
  server.RegisterActivation(Activation("s1", "Own"));
  server.RegisterActivation(Activation("s2", "Other"));
  cv1::LockReleaseRequest r1{
      .RequestID = "q1", .ServerID = "s1", .RepoID = "repo", .UpdatedAt = "2026-01-01T00:00:00Z"};
  cv1::LockReleaseRequest r2{
      .RequestID = "q2", .ServerID = "s2", .RepoID = "repo", .UpdatedAt = "2026-01-01T00:00:00Z"};
  server.SetLockReleaseProjection("s1", {r1});
  server.SetLockReleaseProjection("s2", {r2});
  // Drops the four set-up events: two registrations and two request lists. The broker name added
  // none, as it came before its activation.
  Events();

  server.RemoveServer("s1");
  evs = Events();
  // The removal also drops a request list, but projection.changed is the only event; no
  // lock_release.changed accompanies it.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "projection.changed");
  EXPECT_FALSE(Stored("s1").has_value());
  EXPECT_TRUE(Stored("s2").has_value());
  EXPECT_THAT(server.allLockReleaseRequests(), ::testing::ElementsAre(r2));
  EXPECT_TRUE(server.LockReleaseRequests("s1", "repo").empty());

  // The broker name went with it: a new registration keeps its own name,
  // and the old list does not count as stored any more.
  server.RegisterActivation(Activation("s1", "Own"));
  EXPECT_EQ(Stored("s1")->DisplayName, "Own");
  // With the old list gone, an empty list equals the missing one and emits nothing, so the
  // registration's event is the only one left to read.
  server.SetLockReleaseProjection("s1", {});
  evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "activation.changed");
}

TEST_F(ActivationsTest, RemoveServerDropsThatServersRepositoriesOnly) {
  // The two repositories differ in their server, "s1" and "s2", which is what the removal goes by.
  server.RegisterRepoAccess("r1", "svn+ssh://a/r1", (tmp / "r1").string(), "s1", "rw");
  server.RegisterRepoAccess("r2", "svn+ssh://b/r2", (tmp / "r2").string(), "s2", "rw");
  server.RemoveServer("s1");
  EXPECT_EQ(server.repoByID("r1"), nullptr);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(server.repoByID("r2"), nullptr);
  EXPECT_EQ(server.repoByID("r2")->ServerID(), "s2");
  EXPECT_EQ(server.allRepos().size(), 1u);
}

// Fills each member with a non-empty value, so that each edit in the table of changes below really
// alters the record.
cv1::LockReleaseRequest Request(std::string id, std::string repo, std::string updated) {
  return cv1::LockReleaseRequest{.RequestID = std::move(id),
                                 .ServerID = "s1",
                                 .RepoID = std::move(repo),
                                 .Path = "/docs/a.txt",
                                 .ObservedLockID = "opaquelocktoken:1",
                                 .Role = "holder",
                                 .CounterpartyRealmAlias = "acme",
                                 .State = "pending",
                                 .CreatedAt = "2026-01-01T00:00:00Z",
                                 .UpdatedAt = std::move(updated),
                                 .ExpiresAt = "2026-01-08T00:00:00Z"};
}

TEST_F(ActivationsTest, LockReleaseProjectionAnnouncesOnlyRealChanges) {
  // The change signal, which the claim tasks sleep on, fires with each event.
  base::Signal changes = server.LockReleaseChanges();
  // An empty list for a server without a stored one is no change, so neither the event nor the
  // signal may come.
  server.SetLockReleaseProjection("s1", {});
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(changes.Fired());

  const std::vector<cv1::LockReleaseRequest> base = {Request("q1", "repo", "2026-01-02T00:00:00Z"),
                                                     Request("q2", "repo", "2026-01-03T00:00:00Z")};
  server.SetLockReleaseProjection("s1", base);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "lock_release.changed");
  EXPECT_EQ(evs[0].repo_id, "");
  EXPECT_EQ(evs[0].payload, "");
  EXPECT_TRUE(changes.Fired());
  // The earlier signal has fired and was replaced in the server. A waiter has to fetch the new one
  // to hear of the next change.
  changes = server.LockReleaseChanges();
  EXPECT_FALSE(changes.Fired());

  // An equal copy, element by element, is no change.
  server.SetLockReleaseProjection("s1", std::vector<cv1::LockReleaseRequest>(base));
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(changes.Fired());

  // The server's removal takes its requests with it.
  server.RemoveServer("s1");
  EXPECT_TRUE(changes.Fired());
  EXPECT_TRUE(server.allLockReleaseRequests().empty());
  // Stores the list again as the starting point for the table; the events of the removal and of
  // this call are then discarded.
  server.SetLockReleaseProjection("s1", base);
  Events();

  // Each case edits one member of one request. A comparison that left out that member would miss
  // the change, and the case named by the trace would fail.
  struct Case {
    const char* name;
    std::function<void(cv1::LockReleaseRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"request_id", [](auto& r) { r.RequestID = "other"; }},
      {"server_id", [](auto& r) { r.ServerID = "other"; }},
      {"repo_id", [](auto& r) { r.RepoID = "other"; }},
      {"path", [](auto& r) { r.Path = "/other"; }},
      {"observed_lock_id", [](auto& r) { r.ObservedLockID = "other"; }},
      {"role", [](auto& r) { r.Role = "requester"; }},
      {"counterparty_realm_alias", [](auto& r) { r.CounterpartyRealmAlias = ""; }},
      {"state", [](auto& r) { r.State = "accepted"; }},
      {"created_at", [](auto& r) { r.CreatedAt = "2026-01-01T00:00:01Z"; }},
      {"updated_at", [](auto& r) { r.UpdatedAt = "2026-01-03T00:00:00.1Z"; }},
      {"expires_at", [](auto& r) { r.ExpiresAt = "2026-01-09T00:00:00Z"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = base;
    // The edit is made to the second request, so comparing only the first element or the list's
    // length would not be enough.
    c.change(changed[1]);
    server.SetLockReleaseProjection("s1", changed);
    evs = Events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, "lock_release.changed");
    // Going back to base is a change too and emits its own event, which has to be read here so
    // that the next case starts clean.
    server.SetLockReleaseProjection("s1", base);
    ASSERT_EQ(Events().size(), 1u);
  }

  // The same requests in another order, or fewer of them, are a change.
  server.SetLockReleaseProjection("s1", {base[1], base[0]});
  EXPECT_EQ(Events().size(), 1u);
  // Each of these calls is compared with the list stored by the one before: two requests become
  // one, then none.
  server.SetLockReleaseProjection("s1", {base[1]});
  EXPECT_EQ(Events().size(), 1u);
  // Emptying a list that held a request is a change, unlike the empty list for an unknown server
  // at the start of the test.
  server.SetLockReleaseProjection("s1", {});
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_TRUE(server.allLockReleaseRequests().empty());
}

TEST_F(ActivationsTest, LockReleaseRequestsOfOneRepositoryKeepProjectionOrder) {
  auto a = Request("q9", "repo", "2026-01-01T00:00:00Z");
  auto b = Request("q1", "other", "2026-01-05T00:00:00Z");
  auto c = Request("q5", "repo", "2026-01-09T00:00:00Z");
  // The identifiers run q9, q1, q5 and the times ascend, so the expected q9, q5 for "repo" matches
  // neither a sort by identifier nor one by newest update.
  server.SetLockReleaseProjection("s1", {a, b, c});
  EXPECT_THAT(server.LockReleaseRequests("s1", "repo"), ::testing::ElementsAre(a, c));
  EXPECT_THAT(server.LockReleaseRequests("s1", "other"), ::testing::ElementsAre(b));
  EXPECT_TRUE(server.LockReleaseRequests("s1", "none").empty());
  // An unknown server gives an empty result, just as an unknown repository does.
  EXPECT_TRUE(server.LockReleaseRequests("s2", "repo").empty());
}

TEST_F(ActivationsTest, AllLockReleaseRequestsPutTheMostRecentlyUpdatedFirstAndBreakTiesByIdentifier) {
  auto old = Request("q1", "repo", "2026-01-01T00:00:00Z");
  auto newest = Request("q7", "repo", "2026-03-01T00:00:00Z");
  // Two requests with the same time, stored with qb ahead of qa, so only the tie-break by
  // identifier can put qa first.
  auto tie_b = Request("qb", "repo", "2026-02-01T00:00:00Z");
  auto tie_a = Request("qa", "repo", "2026-02-01T00:00:00Z");
  auto frac = Request("q0", "repo", "2026-02-01T00:00:00.5Z");
  auto other_server = Request("q3", "repo", "2026-02-15T00:00:00Z");
  other_server.ServerID = "s2";
  // The list is stored in mixed order, so the listing cannot come out right by keeping the
  // projection's order.
  server.SetLockReleaseProjection("s1", {old, tie_b, newest, frac, tie_a});
  server.SetLockReleaseProjection("s2", {other_server});
  std::vector<std::string> order;
  // Comparing identifiers alone keeps a failure readable. q3 belongs to the second server and
  // still lands between q7 and qa, which shows that the lists are joined before they are sorted.
  for (const auto& r : server.allLockReleaseRequests()) order.push_back(r.RequestID);
  // The times compare as texts: within one second a time without fraction
  // sorts after one with a fraction ("Z" is above ".").
  EXPECT_THAT(order, ::testing::ElementsAre("q7", "q3", "qa", "qb", "q0", "q1"));
  EXPECT_EQ(server.allLockReleaseRequests()[1], other_server);
}

TEST_F(ActivationsTest, StorageCapacityComesFromTheSourceForAttachedServersOnly) {
  auto attached = Activation("s1", "Attached");
  auto detached = Activation("s2", "Detached");
  detached.Detached = true;
  auto unknown = Activation("s3", "Unknown to the source");
  // A capacity set by the caller makes two outcomes visible: without a source it is kept, and with
  // one that answers nullopt it is cleared.
  unknown.StorageCapacity = cv1::StorageCapacityStatus{.State = "passed by the caller"};
  server.RegisterActivation(attached);
  server.RegisterActivation(detached);
  server.RegisterActivation(unknown);

  // Without a source the records stay as registered.
  EXPECT_EQ(Stored("s3")->StorageCapacity->State, "passed by the caller");
  EXPECT_FALSE(Stored("s1")->StorageCapacity.has_value());

  std::vector<std::string> asked;
  // The lambda refers to the local vector asked, so it must not be called once this test body has
  // ended; the source is reset before that.
  server.SetServerCapacitySource([&](const std::string& id) -> std::optional<cv1::StorageCapacityStatus> {
    asked.push_back(id);
    // The source runs with the server's lock released: a write from it must
    // not wait for the reading listing.
    server.SetActivationRepositoryReadiness(id, false, 0);
    if (id == "s3") return std::nullopt;
    return cv1::StorageCapacityStatus{.State = "ok", .TotalBytes = 100, .AvailableBytes = 40};
  });
  // Each lookup lists all servers, so these three calls ask about s1 and s3 three times each. That
  // is why asked is checked only for the absence of s2.
  auto s1 = Stored("s1");
  auto s2 = Stored("s2");
  auto s3 = Stored("s3");
  ASSERT_TRUE(s1->StorageCapacity.has_value());
  EXPECT_EQ(s1->StorageCapacity->State, "ok");
  EXPECT_EQ(s1->StorageCapacity->AvailableBytes, 40u);
  EXPECT_FALSE(s2->StorageCapacity.has_value());
  // The nullopt from the source replaced the registered value in the returned copy.
  EXPECT_FALSE(s3->StorageCapacity.has_value());
  EXPECT_THAT(asked, ::testing::Not(::testing::Contains("s2")));

  // The filled copies leave the registry's records alone.
  server.SetServerCapacitySource(nullptr);
  EXPECT_EQ(Stored("s3")->StorageCapacity->State, "passed by the caller");
  EXPECT_FALSE(Stored("s1")->StorageCapacity.has_value());
}

}  // namespace
}  // namespace tavrel::ipcserver
