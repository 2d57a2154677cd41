/*
 * Drives the server's table of repository records through registration, per-server projections,
 * detaching and dismissal, and checks both the records and the server-wide events that follow.
 * Each test runs against a started server with a live subscriber, so the events are read as a
 * client receives them. The checks rest on two things: a held record pointer shows whether a
 * record was updated in place or replaced, and an event drain covers the time since the previous
 * drain. A test that wants to judge one step must therefore drain what earlier steps may have
 * emitted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using ::tavrel::testing::IsOk;

// A started server with one subscriber; Events() answers the types of the
// server-wide events emitted since the last call.
struct Registry : ::testing::Test {
  tavrel::testing::TempDir tmp;
  base::Context ctx = base::Context::Background();
  // The members depend on their order: the socket lies inside tmp, so tmp is built first.
  // Destruction runs in reverse, so the subscription goes before the server and the server before
  // its directory.
  Server server{tmp / "s.sock"};
  std::optional<ipcclient::Subscription> sub;

  void SetUp() override {
    ASSERT_THAT(server.Start(ctx), IsOk());
    // The server must be listening before the client connects, and the subscription must exist
    // before the test body changes anything, or events from the first steps would not reach it.
    auto s = ipcclient::Client{.socket_path = tmp / "s.sock", .timeout = std::chrono::seconds(5), .client_id = "t"}
                 .Subscribe(ctx);
    ASSERT_THAT(s, IsOk());
    sub.emplace(std::move(*s));
  }
  // Emits a marker and reads until it comes back, so an empty answer means that nothing was
  // emitted, without waiting for a timeout. This relies on events arriving in the order they were
  // emitted. A failed read is reported and ends the loop with what was collected so far.
  std::vector<std::string> Events() {
    server.NewRepoEvent("", "test.marker");
    std::vector<std::string> out;
    for (;;) {
      auto ev = sub->Next();
      if (!ev) {
        ADD_FAILURE() << ev.error().Message();
        return out;
      }
      if (ev->type == "test.marker") return out;
      // The records' own events are not the registry's business here.
      if (!ev->repo_id.empty()) continue;
      // A server-wide event carries no data of its own here; a subscriber learns that something
      // changed and has to ask for the details.
      EXPECT_EQ(ev->payload, "");
      out.push_back(ev->type);
    }
  }
  // Sorted, so that the comparisons do not depend on the order in which the server lists its
  // records.
  std::vector<std::string> IDs() {
    std::vector<std::string> ids;
    for (const auto& r : server.allRepos()) ids.push_back(r->ID());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

ProjectedRepo Entry(std::string id, std::string state = "active", bool attached = false) {
  return ProjectedRepo{.ID = std::move(id),
                       .DisplayName = "Name",
                       .URL = "svn://h/r",
                       .Access = "rw",
                       .State = std::move(state),
                       .Attached = attached};
}

TEST_F(Registry, RegisterRepoAccessMakesAFreshAttachedRecord) {
  struct Case {
    std::string local_path;
    std::string want_name;
  };
  // The display name is the last component of the cleaned path: a trailing slash is ignored and
  // a/../b counts as b. A path that leaves no name, such as the root, the empty text or a dot,
  // falls back to the repository identifier.
  const std::vector<Case> cases = {
      {"/home/u/Projects/Site/", "Site"}, {"/home/u/a/../b", "b"}, {"/", "r1"}, {"", "r1"}, {".", "r1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_path);
    // The same identifier is registered again in every round, so each round also shows that the
    // table hands out the newest record and not the one from the round before.
    auto rec = server.RegisterRepoAccess("r1", "svn://h/r1", c.local_path, "s1", "rw");
    auto sum = rec->Summary();
    EXPECT_EQ(sum.DisplayName, c.want_name);
    EXPECT_TRUE(sum.Attached);
    EXPECT_EQ(sum.State, "initializing");
    EXPECT_EQ(rec->Snapshot().Connectivity, "online");
    EXPECT_EQ(server.repoByID("r1"), rec);
  }
  // A projected record is replaced whole: no realm, policies or lifecycle.
  ProjectedRepo p = Entry("r2", "active", false);
  p.OwnerRealmID = "realm";
  p.AttachmentPolicy = "required";
  p.EditingPolicy = "lock_required";
  p.Purpose = "upload_shelf";
  p.LifecycleOperationID = "op";
  // A projection stands for the server's whole view, so r1 is listed beside r2 although only r2
  // matters here. Leaving it out would put r1 up for removal and could add an event that the last
  // check does not expect.
  server.ReconcileProjectedRepos("s1", {Entry("r1", "active", true), p});
  auto old = server.repoByID("r2");
  // Gives the old record a plan hook, so that the empty hook checked below proves that the new
  // record did not inherit it.
  testsupport::SetIntentFuncs(
      *old, [](const base::Context&) { return base::Result<cv1::IntentPlan>(cv1::IntentPlan{}); }, nullptr);
  auto fresh = server.RegisterRepoAccess("r2", "svn://h/r2", "/wc/r2", "s1", "rw");
  EXPECT_NE(fresh, old);
  auto sum = fresh->Summary();
  EXPECT_EQ(sum.OwnerRealmID, "");
  EXPECT_EQ(sum.AttachmentPolicy, "");
  EXPECT_EQ(sum.Purpose, "");
  EXPECT_EQ(sum.LifecycleOperationID, "");
  EXPECT_EQ(fresh->Snapshot().EditingPolicy, "");
  EXPECT_FALSE(fresh->intentHooks().plan);
  // No drain came before this one, so it covers the whole test: neither registering nor projecting
  // a new record emits a server-wide event.
  EXPECT_TRUE(Events().empty());
}

TEST_F(Registry, ProjectionAppliesEveryField) {
  // The text fields mostly hold different values, such as "rec" and "op" for the two operation
  // identifiers, so that a value copied into the wrong field shows up in the comparison.
  ProjectedRepo p{.ID = "r1",
                  .DisplayName = "Shelf",
                  .URL = "svn://h/r1",
                  .Access = "r",
                  .State = "deleted",
                  .OwnerRealmID = "realm",
                  .AttachmentPolicy = "required",
                  .EditingPolicy = "lock_required",
                  .Purpose = "upload_shelf",
                  .ParentRepoID = "parent",
                  .Attached = false,
                  .PendingLocalPath = "/retained/r1",
                  .ServerDeleted = true,
                  .LocalCleanupPending = true,
                  .LocalCopyPreserved = true,
                  .LocalCopyStatus = "kept",
                  .RetainUntil = "2024-06-01T00:00:00Z",
                  .RecoveryOperationID = "rec",
                  .RecoveryAvailable = true,
                  .RecoveryPending = true,
                  .CleanupError = "busy",
                  .LifecycleOperationID = "op",
                  .LifecycleError = "failed",
                  .CanRetryLifecycle = true,
                  .CanAbandonLifecycle = true};
  server.ReconcileProjectedRepos("s1", {p});
  auto rec = server.RepoState("s1", "r1");
  ASSERT_NE(rec, nullptr);
  auto s = rec->Summary();
  // The comparison covers the whole summary, so a member not named here must still hold its
  // default. PendingLocalPath comes out as LocalPath, because this record is not attached and has
  // no working copy path of its own.
  cv1::RepoSummary want{.ID = "r1",
                        .ServerID = "s1",
                        .DisplayName = "Shelf",
                        .Attached = false,
                        .Access = "r",
                        .URL = "svn://h/r1",
                        .LocalPath = "/retained/r1",
                        .State = "deleted",
                        .OwnerRealmID = "realm",
                        .AttachmentPolicy = "required",
                        .ServerDeleted = true,
                        .LocalCopyPreserved = true,
                        .LocalCopyStatus = "kept",
                        .LocalCleanupPending = true,
                        .RetainUntil = "2024-06-01T00:00:00Z",
                        .RecoveryOperationID = "rec",
                        .RecoveryAvailable = true,
                        .RecoveryPending = true,
                        .CleanupError = "busy",
                        .Purpose = "upload_shelf",
                        .ParentRepoID = "parent",
                        .LifecycleOperationID = "op",
                        .LifecycleError = "failed",
                        .CanRetryLifecycle = true,
                        .CanAbandonLifecycle = true};
  EXPECT_EQ(s, want);
  // The editing policy is read from the snapshot, as the expected summary does not carry it.
  // Connectivity is online even though the state is deleted: the two are kept apart.
  EXPECT_EQ(rec->Snapshot().EditingPolicy, "lock_required");
  EXPECT_EQ(rec->Snapshot().Connectivity, "online");
  // The look-up needs both parts of the pair to match, so a known repository under the wrong
  // server gives null just as an unknown one does.
  EXPECT_EQ(server.RepoState("s2", "r1"), nullptr);
  EXPECT_EQ(server.RepoState("s1", "nope"), nullptr);
  // Adding and updating is announced by the projection itself.
  EXPECT_TRUE(Events().empty());
}

TEST_F(Registry, ReconcileRemovesOnlyThatServersMissingRecordsAndAnnouncesOnce) {
  server.ReconcileProjectedRepos("s1", {Entry("a"), Entry("b"), Entry("c")});
  server.ReconcileProjectedRepos("s2", {Entry("x")});
  EXPECT_TRUE(Events().empty());

  // Only updates: no event.
  server.ReconcileProjectedRepos("s1", {Entry("a", "disabled"), Entry("b"), Entry("c")});
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(server.repoByID("a")->Summary().State, "disabled");

  // Two records, a and c, disappear in one pass, yet one event is expected: the announcement is
  // made per projection, not per record. The record x stays because it belongs to s2.
  server.ReconcileProjectedRepos("s1", {Entry("b")});
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(IDs(), (std::vector<std::string>{"b", "x"}));

  server.ReconcileProjectedRepos("s1", {});
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(IDs(), std::vector<std::string>{"x"});

  // Nothing of that server left: an empty projection says nothing.
  server.ReconcileProjectedRepos("s1", {});
  EXPECT_TRUE(Events().empty());
}

TEST_F(Registry, ProjectionOfAnAttachedRecordKeepsItsLiveParts) {
  auto rec = server.RegisterRepoAccess("r1", "svn://h/r1", "/wc/r1", "s1", "rw");
  // The projection that follows says active and attached. For an attached record this must not
  // overwrite the state the running side has set, so offline survives, and so do the working copy
  // path and the publish function.
  rec->SetState("offline");
  testsupport::SetPublishFunc(*rec, [](const base::Context&, const std::string&) { return base::Result<int64_t>(4); });
  auto same = server.RegisterProjectedRepoPolicy("r1", "Name", "svn://h/r1", "s1", "rw", "active", "realm", "", true);
  EXPECT_EQ(same, rec);
  EXPECT_EQ(rec->Summary().State, "offline");
  EXPECT_EQ(rec->Summary().LocalPath, "/wc/r1");
  EXPECT_THAT(rec->Publish(ctx, "c"), IsOk());

  // A state such as disabled does override the live one, unlike active above. The record and its
  // publish function still stay in place.
  server.RegisterProjectedRepoPolicy("r1", "Name", "svn://h/r1", "s1", "rw", "disabled", "realm", "", true);
  EXPECT_EQ(rec->Summary().State, "disabled");
  EXPECT_THAT(rec->Publish(ctx, "c"), IsOk());
}

TEST_F(Registry, AnotherServersProjectionCannotRewriteARecord) {
  auto rec = server.RegisterRepoAccess("r1", "svn://h/r1", "/wc/r1", "s1", "rw");
  rec->SetState("active");
  server.ReconcileProjectedRepos("s1", {Entry("r1", "active", true)});
  Events();

  // s2 claims s1's repository identifier, as a direct call and in its view.
  EXPECT_EQ(server.RegisterProjectedRepoPolicy("r1", "Evil", "svn://evil/r1", "s2", "r", "revoked", "x", "", false),
            nullptr);
  ProjectedRepo evil = Entry("r1", "deleted", false);
  evil.URL = "svn://evil/r1";
  evil.ServerDeleted = true;
  evil.PendingLocalPath = "/tmp/evil";
  evil.LifecycleOperationID = "op";
  // The foreign claim on r1 is refused entry by entry: the second entry of the same projection,
  // own, is still accepted and becomes a record of s2.
  server.ReconcileProjectedRepos("s2", {evil, Entry("own")});

  EXPECT_EQ(server.repoByID("r1"), rec);
  auto s = rec->Summary();
  EXPECT_EQ(s.ServerID, "s1");
  EXPECT_EQ(s.URL, "svn://h/r");
  EXPECT_EQ(s.State, "active");
  EXPECT_TRUE(s.Attached);
  EXPECT_EQ(s.LocalPath, "/wc/r1");
  EXPECT_FALSE(s.ServerDeleted);
  EXPECT_EQ(s.LifecycleOperationID, "");
  EXPECT_NE(server.RepoState("s2", "own"), nullptr);
  EXPECT_TRUE(Events().empty());

  // s2's later projection without the entry does not remove s1's record.
  server.ReconcileProjectedRepos("s2", {});
  EXPECT_EQ(server.repoByID("r1"), rec);
}

TEST_F(Registry, MarkRepoDetachedOnlyForTheOwningServer) {
  auto rec = server.RegisterRepoAccess("r1", "svn://h/r1", "/wc/r1", "s1", "rw");
  // The policy is put on the record before it is detached; the state expected after the detach is
  // then policy_pending and not the earlier active.
  server.ReconcileProjectedRepos("s1", {[] {
                                   auto e = Entry("r1", "active", true);
                                   e.AttachmentPolicy = "required";
                                   return e;
                                 }()});
  rec->SetState("active");
  // Working lock functions are installed first, so the failing lock at the end shows that
  // detaching took them away and not that there were none.
  testsupport::SetLockFuncs(
      *rec, [](auto&, auto&) { return base::Result<std::string>("x"); },
      [](auto&, auto&) { return base::Result<std::string>("y"); });
  Events();

  // A wrong server and an unknown identifier are both ignored without an event, so a caller gets
  // no sign that nothing was detached.
  server.MarkRepoDetached("s2", "r1");
  server.MarkRepoDetached("s1", "unknown");
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(rec->Summary().Attached);

  server.MarkRepoDetached("s1", "r1");
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  // The pointer taken before the detach shows the new values: the record is changed in place, and
  // holders of it see the attachment and the path disappear.
  auto s = rec->Summary();
  EXPECT_FALSE(s.Attached);
  EXPECT_EQ(s.LocalPath, "");
  EXPECT_EQ(s.State, "policy_pending");
  EXPECT_THAT(rec->Lock(ctx, {"a"}), ::tavrel::testing::FailsWith("lock not available for repo r1"));
}

TEST_F(Registry, DismissedPairsAreSkippedForTheLifeOfTheProcess) {
  ProjectedRepo deleted = Entry("r1", "deleted");
  deleted.ServerDeleted = true;
  server.ReconcileProjectedRepos("s1", {deleted, Entry("r2")});
  Events();

  // Another server's identifier or an unknown one changes nothing and says
  // nothing, but the dismissal is remembered.
  server.dismissDeletedProjection("s2", "r1", true);
  server.dismissDeletedProjection("s1", "unknown", true);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(IDs(), (std::vector<std::string>{"r1", "r2"}));

  server.ReconcileProjectedRepos("s2", {Entry("unknown")});
  server.ReconcileProjectedRepos("s1", {deleted, Entry("r2"), Entry("unknown")});
  EXPECT_EQ(server.repoByID("unknown")->ServerID(), "s2");
  Events();

  server.dismissDeletedProjection("s1", "r1", true);
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(IDs(), (std::vector<std::string>{"r2", "unknown"}));

  // Later projections skip the pair.
  server.ReconcileProjectedRepos("s1", {deleted, Entry("r2")});
  EXPECT_EQ(server.repoByID("r1"), nullptr);
  EXPECT_TRUE(Events().empty());

  // Without the local copy flag the next projection brings it back.
  ProjectedRepo gone = Entry("r3", "deleted");
  gone.ServerDeleted = true;
  server.ReconcileProjectedRepos("s1", {Entry("r2"), gone});
  // The last argument decides whether the dismissal outlives the next projection. With false the
  // record is removed now, but nothing is remembered, so the same entry creates it again.
  server.dismissDeletedProjection("s1", "r3", false);
  EXPECT_EQ(server.repoByID("r3"), nullptr);
  server.ReconcileProjectedRepos("s1", {Entry("r2"), gone});
  EXPECT_NE(server.repoByID("r3"), nullptr);
}

TEST_F(Registry, DismissalDuringCleanupWithdrawsOnlyTheRecoveryOffer) {
  ProjectedRepo p = Entry("r1", "deleted");
  p.ServerDeleted = true;
  p.LocalCleanupPending = true;
  p.RetainUntil = "2024-06-01T00:00:00Z";
  p.RecoveryOperationID = "rec";
  p.RecoveryAvailable = true;
  p.RecoveryPending = true;
  p.CleanupError = "busy";
  server.ReconcileProjectedRepos("s1", {p});
  auto rec = server.repoByID("r1");
  Events();

  // While local cleanup is pending the record has to stay, as it still carries the cleanup's state
  // and error. The dismissal clears the two recovery flags in place, keeps the operation
  // identifier and is announced like a removal.
  server.dismissDeletedProjection("s1", "r1", false);
  EXPECT_EQ(Events(), std::vector<std::string>{"projection.changed"});
  EXPECT_EQ(server.repoByID("r1"), rec);
  auto s = rec->Summary();
  EXPECT_TRUE(s.ServerDeleted);
  EXPECT_TRUE(s.LocalCleanupPending);
  EXPECT_EQ(s.RetainUntil, "2024-06-01T00:00:00Z");
  EXPECT_EQ(s.RecoveryOperationID, "rec");
  EXPECT_EQ(s.CleanupError, "busy");
  EXPECT_FALSE(s.RecoveryAvailable);
  EXPECT_FALSE(s.RecoveryPending);
}

}  // namespace
}  // namespace tavrel::ipcserver
