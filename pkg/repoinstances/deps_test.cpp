// deps_test.cpp: the per-repository client settings and hooks, and the
// merge revision of an anchor read from a real lifecycle store.
#include "pkg/repoinstances/deps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::repoinstances::detail {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// The baseline that the tests below vary one field at a time. The mixed case in LocalPath matters:
// completion accepts the root in any case, while the merge revision compares it byte for byte.
config::Repo Anchor() {
  config::Repo r;
  r.ID = "r1";
  r.ServerID = "s1";
  r.RepoURL = "svn+ssh://host/r1";
  r.LocalPath = "/home/u/Work/Point";
  r.Anchor = true;
  return r;
}

// Counts the mutation fences it hands out and ends.
class FakeReservations : public ReservationCoordinator {
 public:
  void AttachLocal(const reposupervisor::Key&, std::shared_ptr<client::Client>, const std::string&,
                   std::shared_ptr<PassportManager>) override {}
  void DetachLocal(const reposupervisor::Key&) override {}
  void RequestRefresh(const std::string&, bool) override {}
  // The returned function captures this, so the fake must outlive it; the fencing test keeps it
  // alive through its shared_ptr. Nothing guards against a second call: ending one fence twice
  // would count 2.
  std::function<void()> BeginMutation(const reposupervisor::Key& key) override {
    begun.push_back(key);
    return [this] { ++ended; };
  }
  void ObserveRelease(const reposupervisor::Key&, const std::string&, const std::string&, const std::string&) override {
  }
  base::Status CheckStorage(const base::Context&, const reposupervisor::Key&) override { return base::Ok(); }

  std::vector<reposupervisor::Key> begun;
  int ended = 0;
};

TEST(RepoSVN, SessionTimeOutOrHalfAnHour) {
  struct Case {
    std::chrono::nanoseconds session;
    std::chrono::nanoseconds want;
  };
  // Zero and negative both count as unset and give 30 minutes; a positive value such as 45 s
  // passes through unchanged.
  for (const Case& c : std::vector<Case>{{std::chrono::seconds(0), std::chrono::minutes(30)},
                                         {std::chrono::seconds(-5), std::chrono::minutes(30)},
                                         {std::chrono::seconds(45), std::chrono::seconds(45)}}) {
    config::Repo r = Anchor();
    r.SessionTimeout = c.session;
    auto svn = newRepoSVN(r, {});
    // The timeout is read from the concrete client, so the cast must succeed before it is used.
    auto* exec = dynamic_cast<client::ExecClient*>(svn.get());
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(exec->timeout(), c.want) << c.session.count();
  }
}

TEST(RepoSVN, CompletionIsAcceptedForTheRepositoryRootInAnyCaseOrTrailingSeparator) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // A "." segment, a closing slash and a difference in case do not change the root. "Pointer"
  // shows that a common prefix is not enough, and neither the parent nor a folder below the root
  // stands in for it.
  const std::vector<Case> cases = {
      {"/home/u/Work/Point", true},      {"/home/u/work/POINT", true},    {"/home/u/Work/Point/", true},
      {"/home/u/Work/./Point", true},    {"/home/u/Work/Pointer", false}, {"/home/u/Work", false},
      {"/home/u/Work/Point/sub", false},
  };
  std::vector<config::Repo> completed;
  repoSVNHooks hooks;
  // Fails on purpose with a text of its own, so an accepted path is told apart from one refused by
  // the root check, which has another message.
  hooks.completeWorkItems = [&](const base::Context&, const config::Repo& r) {
    completed.push_back(r);
    return base::Status(base::Fail("completion ran"));  // its own result comes back unchanged
  };
  const client::Options o = repoSVNOptions(Anchor(), hooks);
  ASSERT_TRUE(o.ProjectionComplete);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The list grows over all cases, so each is measured against the count before it: an accepted
    // path adds exactly one entry, a refused one none.
    const size_t before = completed.size();
    auto st = o.ProjectionComplete(base::Context::Background(), c.path);
    if (c.accepted) {
      EXPECT_THAT(st, FailsWith("completion ran"));
      ASSERT_EQ(completed.size(), before + 1);
      EXPECT_EQ(completed.back().ID, "r1");
    } else {
      EXPECT_THAT(st, FailsWith("projection completion root differs"));
      EXPECT_EQ(completed.size(), before);
    }
  }
}

TEST(RepoSVN, ProjectionHooksOnlyForAnchorsAndRefusedWithoutTheProvisioner) {
  config::Repo plain = Anchor();
  plain.Anchor = false;
  repoSVNHooks hooks;
  // Both hooks are supplied, so the empty callbacks expected below follow from Anchor being false
  // and not from missing hooks.
  hooks.projectWorkItem = [](const base::Context&, const config::Repo&, const client::ProjectionRemoval&) {
    ADD_FAILURE() << "a repository that is not an anchor reached a work item";
    return base::Ok();
  };
  hooks.completeWorkItems = [](const base::Context&, const config::Repo&) {
    ADD_FAILURE() << "a repository that is not an anchor reached a work item";
    return base::Ok();
  };
  const client::Options not_anchor = repoSVNOptions(plain, hooks);
  EXPECT_FALSE(not_anchor.ProjectionRemove);
  EXPECT_FALSE(not_anchor.ProjectionComplete);

  // An anchor gets both callbacks even without hooks. They answer with an error, so a caller sees
  // a refusal and not an empty function.
  const client::Options bare = repoSVNOptions(Anchor(), {});
  ASSERT_TRUE(bare.ProjectionRemove);
  ASSERT_TRUE(bare.ProjectionComplete);
  EXPECT_THAT(bare.ProjectionRemove(base::Context::Background(), client::ProjectionRemoval{}),
              FailsWith("CFAPI projection coordinator is unavailable"));
  // The path equals the root, so this refusal comes from the absent hook and not from the root
  // comparison.
  EXPECT_THAT(bare.ProjectionComplete(base::Context::Background(), "/home/u/Work/Point"),
              FailsWith("CFAPI projection coordinator is unavailable"));
}

TEST(RepoSVN, RemovalReachesTheWorkItemWithTheSettingsOfItsCreation) {
  config::Repo r = Anchor();
  std::vector<std::pair<config::Repo, client::ProjectionRemoval>> seen;
  repoSVNHooks hooks;
  hooks.projectWorkItem = [&](const base::Context&, const config::Repo& repo, const client::ProjectionRemoval& rm) {
    seen.emplace_back(repo, rm);
    return base::Ok();
  };
  const client::Options o = repoSVNOptions(r, hooks);
  // The options must hold their own copy of the repository: the hook still has to see the path
  // from before this change.
  r.LocalPath = "/changed/afterwards";
  // The sequence lies above the signed 32-bit maximum of 2147483647, so passing it through such a
  // type would give -294967296 and break the comparison of the whole removal below.
  const client::ProjectionRemoval removal{.Schema = "tavrel.svn-projection/v1",
                                          .Operation = "op-7",
                                          .Sequence = 4000000000u,
                                          .Root = "/home/u/Work/Point",
                                          .Path = "docs/a.txt",
                                          .FileID = "12:34"};
  EXPECT_THAT(o.ProjectionRemove(base::Context::Background(), removal), IsOk());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first.LocalPath, "/home/u/Work/Point");
  EXPECT_EQ(seen[0].second, removal);
}

TEST(RepoSVN, MutationsAreFencedInTheReservationCoordinator) {
  auto reservations = std::make_shared<FakeReservations>();
  config::Repo r = Anchor();
  // Fencing does not depend on Anchor, unlike the projection callbacks.
  r.Anchor = false;
  EXPECT_FALSE(repoSVNOptions(r, {}).BeginMutation);  // nothing to tell without a coordinator

  const client::Options o = repoSVNOptions(r, {.reservations = reservations});
  ASSERT_TRUE(o.BeginMutation);
  client::MutationEndFunc end = o.BeginMutation();
  ASSERT_EQ(reservations->begun.size(), 1u);
  // The key is the server ID followed by the repository ID.
  EXPECT_EQ(reservations->begun[0], (reposupervisor::Key{"s1", "r1"}));
  // Beginning a mutation must not end it; the count moves only when the returned function is
  // called.
  EXPECT_EQ(reservations->ended, 0);
  ASSERT_TRUE(end);
  end();
  EXPECT_EQ(reservations->ended, 1);
}

class AnchorMergeRevision : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = localrepo::Store::Open(tmp_ / "repository-lifecycle.json");
    ASSERT_THAT(store, IsOk());
    store_ = *store;
  }

  // An approved anchor record of r, still attaching.
  localrepo::Record Attaching(const config::Repo& r) {
    // Approval needs the operation ID that this first step hands out, so the two steps cannot be
    // swapped.
    auto rec = store_->BeginAnchorAttach(r.ServerID, r.ID, r.LocalPath, false);
    // ASSERT works only in functions returning void. These helpers therefore record the failure
    // and return an empty record, whose state or ID then fails the caller's checks.
    EXPECT_THAT(rec, IsOk());
    if (!rec) return {};
    auto approved = store_->ApproveAttach(rec->OperationID, r.ServerID, r.ID, r.RepoURL, "rw");
    EXPECT_THAT(approved, IsOk());
    return approved ? *approved : localrepo::Record{};
  }
  localrepo::Record Attached(const localrepo::Record& rec) {
    auto done = store_->MarkAttached(rec.OperationID, rec.RepoID);
    EXPECT_THAT(done, IsOk());
    return done ? *done : localrepo::Record{};
  }

  ::tavrel::testing::TempDir tmp_;
  // Declared after tmp_, so this reference is dropped first, while the folder holding the store's
  // file still exists.
  std::shared_ptr<localrepo::Store> store_;
};

TEST_F(AnchorMergeRevision, BoundRevisionOfTheAttachedAnchorRecordOnly) {
  const config::Repo r = Anchor();
  // Operation IDs of the records for which a revision was requested. It shows both that no lookup
  // happens without a matching record and which record is passed.
  std::vector<std::string> asked;
  auto bound = [&](const localrepo::Record& rec) -> base::Result<int64_t> {
    asked.push_back(rec.OperationID);
    return 42;
  };
  auto merge = AnchorMergeRevisionFrom(store_, bound);

  // The store is still empty here, so there is no record to match.
  EXPECT_THAT(merge(r), FailsWith("virtual folder merge lifecycle unavailable"));
  config::Repo other = r;
  other.ID = "r2";
  other.LocalPath = "/home/u/Work/Other";
  // Now the store has an attached record with the wrong ID and, next, one with the right ID in the
  // wrong state. Neither may serve r, and the revision function must not be asked.
  Attached(Attaching(other));
  const localrepo::Record attaching = Attaching(r);
  ASSERT_EQ(attaching.State, localrepo::kStateAttaching);
  EXPECT_THAT(merge(r), FailsWith("virtual folder merge lifecycle unavailable"));
  EXPECT_TRUE(asked.empty());

  const localrepo::Record attached = Attached(attaching);
  ASSERT_EQ(attached.State, localrepo::kStateAttached);
  auto got = merge(r);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 42);
  // Exactly one lookup, made with the record of r1 and not that of r2.
  EXPECT_EQ(asked, std::vector<std::string>{attached.OperationID});

  // Every compared field must be equal, byte for byte.
  struct Case {
    std::string name;
    std::function<void(config::Repo&)> change;
  };
  const std::vector<Case> cases = {
      {"server", [](config::Repo& c) { c.ServerID = "s9"; }},
      {"url", [](config::Repo& c) { c.RepoURL += "/"; }},
      {"local path case", [](config::Repo& c) { c.LocalPath = "/home/u/work/point"; }},
  };
  // The attached record stays as it is and each case changes one field of a fresh copy, so a
  // refusal can come only from that field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Repo changed = r;
    c.change(changed);
    EXPECT_THAT(merge(changed), FailsWith("virtual folder merge lifecycle unavailable"));
  }

  // The record matches here, so the missing revision function gets its own message; a missing
  // store reads the same as a missing record.
  EXPECT_THAT(AnchorMergeRevisionFrom(store_, nullptr)(r),
              FailsWith("virtual folder merge has no bound remote revision"));
  EXPECT_THAT(AnchorMergeRevisionFrom(nullptr, bound)(r), FailsWith("virtual folder merge lifecycle unavailable"));
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
