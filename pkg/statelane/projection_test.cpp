// projection_test.cpp: a server's view, the runtimes and a real lifecycle
// store turned into the desired set and a real contract server's records.
#include "pkg/statelane/projection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::statelane::detail {

using repoinstances::RepoRuntime;
using repoinstances::RepoRuntimes;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reposupervisor::Desired;
using reposupervisor::Key;
using ::tavrel::testing::IsOk;

// The realm of every view built here. Tests look for it in the runtimes' configuration and as the
// owner of deleted entries.
constexpr const char* kRealm = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

// View addresses use another host than those of Runtime below, so a projected address tells which
// side it was taken from.
std::string Url(const std::string& id) { return "svn+ssh://_tavrel-client@srv.example/repos/" + id; }

// Purpose, policies and owner realm stay unset; a test that depends on one of them sets it on the
// returned value.
clientview::Repository ViewRepo(const std::string& id, const std::string& state = "active",
                                const std::string& access = "rw") {
  return {.RepoID = id, .DisplayName = "Repo " + id, .URL = Url(id), .Access = access, .State = state};
}

// Leaves the generation time unset, so every such view counts as older than any record when a
// local attachment is named.
clientview::View ViewOf(std::vector<clientview::Repository> repos) {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Biuro";
  v.ClientID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  v.RealmID = kRealm;
  v.Generation = 3;
  v.ClientRole = "normal";
  v.Repositories = std::move(repos);
  return v;
}

// Read access and a timeout of 45 minutes differ from what ViewRepo gives by default, which makes
// a value taken from the wrong side visible.
RepoRuntime Runtime(const std::string& server, const std::string& id, const std::string& purpose = "") {
  RepoRuntime rt;
  rt.config.ID = id;
  rt.config.ServerID = server;
  rt.config.RepoURL = "svn+ssh://_tavrel-client@local.example/" + id;
  rt.config.Access = "r";
  rt.config.Purpose = purpose;
  rt.config.SessionTimeout = std::chrono::minutes(45);
  return rt;
}

// Covers each reason for leaving a repository out: c has no runtime, shelf is a shelf in the view,
// e is a shelf in its own configuration, and f belongs to another server. What remains is a, b and
// d.
TEST(ServerViewProjection, DesiredSetOfAttachedRepositoriesAndLocalOnesTheViewDropped) {
  auto b = ViewRepo("b");
  b.EditingPolicy = "lock_required";
  auto shelf = ViewRepo("shelf", "active", "r");
  shelf.Purpose = "upload_shelf";
  // The view's order is not the desired set's.
  const auto view = ViewOf({b, ViewRepo("a", "disabled", "r"), shelf, ViewRepo("c")});
  RepoRuntimes attachments;
  // The runtime of shelf carries no purpose, so only the view's entry can exclude it.
  for (const char* id : {"a", "b", "shelf", "d"}) attachments[Key{"srv", id}] = Runtime("srv", id);
  // A value unlike the other runtimes' shows that the timeout is read from each repository's own
  // configuration.
  attachments[Key{"srv", "a"}].config.SessionTimeout = std::chrono::minutes(5);
  attachments[Key{"srv", "e"}] = Runtime("srv", "e", "upload_shelf");
  attachments[Key{"other", "f"}] = Runtime("other", "f");

  const std::vector<Desired> want = {
      {.Key = {"srv", "a"},
       .Access = "r",
       .State = "disabled",
       .URL = Url("a"),
       .DisplayName = "Repo a",
       .SessionTimeout = std::chrono::minutes(5)},
      {.Key = {"srv", "b"},
       .Access = "rw",
       .State = "active",
       .URL = Url("b"),
       .DisplayName = "Repo b",
       .EditingPolicy = "lock_required",
       .SessionTimeout = std::chrono::minutes(45)},
      // Not listed by the view any more: keeps running under its own name.
      {.Key = {"srv", "d"},
       .Access = "r",
       .State = "active",
       .URL = "svn+ssh://_tavrel-client@local.example/d",
       .DisplayName = "d",
       .SessionTimeout = std::chrono::minutes(45)},
  };
  // Compares whole vectors, which checks the order by key as well as the fields left unset, such
  // as the editing policy of a and d.
  EXPECT_EQ(AttachedProjection("srv", view, attachments), want);
}

// A lock-required repository that leaves the view keeps running as it ran:
// with passports, so its instance is kept rather than restarted without them.
TEST(ServerViewProjection, ARepositoryTheViewDropsKeepsTheEditingPolicyItLastHad) {
  auto b = ViewRepo("b");
  b.EditingPolicy = "lock_required";
  RepoRuntimes attachments;
  for (const char* id : {"a", "b"}) attachments[Key{"srv", id}] = Runtime("srv", id);
  // The first view still lists b and writes its policy and realm into the runtime. This stored
  // copy is what the projection falls back on later.
  ApplyRealmOwnership("srv", ViewOf({ViewRepo("a"), b}), attachments);
  const config::Repo& dropped = attachments[(Key{"srv", "b"})].config;
  EXPECT_EQ(dropped.EditingPolicy, "lock_required");
  EXPECT_EQ(dropped.RealmID, kRealm);

  const auto later = ViewOf({ViewRepo("a")});
  // The second view no longer lists b, so this call must leave its configuration as it was.
  ApplyRealmOwnership("srv", later, attachments);
  const std::vector<Desired> got = AttachedProjection("srv", later, attachments);
  ASSERT_EQ(got.size(), 2u);
  // The view still lists a, without a policy, so its entry has none; the policy of b must not
  // spread to it.
  EXPECT_EQ(got[0].EditingPolicy, "");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got[1].Key, (Key{"srv", "b"}));
  EXPECT_EQ(got[1].State, "active");
  EXPECT_EQ(got[1].DisplayName, "b");
  EXPECT_EQ(got[1].EditingPolicy, "lock_required");
}

TEST(ServerViewProjection, LockReleaseRequestsCarryTheServerAndUTCTimes) {
  clientview::LockReleaseRequest q{.RequestID = "r1",
                                   .RepoID = "a",
                                   .Path = "docs/plan.odt",
                                   .ObservedLockID = "token",
                                   .Role = "holder",
                                   .CounterpartyRealmAlias = "other",
                                   .State = "pending"};
  // One hour ahead of UTC, so 10:00 becomes 09:00Z.
  q.CreatedAt = *base::ParseRFC3339("2026-03-01T10:00:00+01:00");
  // Already in UTC; the fraction .250000 is written as .25, without its trailing zeros.
  q.UpdatedAt = *base::ParseRFC3339("2026-03-01T09:00:00.250000Z");
  // Five and a half hours behind UTC, so 10:00 becomes 15:30Z on the same day, with all nine
  // digits of the fraction kept.
  q.ExpiresAt = *base::ParseRFC3339("2026-03-02T10:00:00.123456789-05:30");
  auto got = projectLockReleaseRequests("srv", {q});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RequestID, "r1");
  EXPECT_EQ(got[0].ServerID, "srv");
  EXPECT_EQ(got[0].RepoID, "a");
  EXPECT_EQ(got[0].Path, "docs/plan.odt");
  EXPECT_EQ(got[0].ObservedLockID, "token");
  EXPECT_EQ(got[0].Role, "holder");
  EXPECT_EQ(got[0].CounterpartyRealmAlias, "other");
  EXPECT_EQ(got[0].State, "pending");
  EXPECT_EQ(got[0].CreatedAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(got[0].UpdatedAt, "2026-03-01T09:00:00.25Z");
  EXPECT_EQ(got[0].ExpiresAt, "2026-03-02T15:30:00.123456789Z");
}

// A real contract server (not listening: only its registry is used) and a
// real lifecycle store in a temporary folder, on a fake clock.
class ProjectionKnowledge : public ::testing::Test {
 protected:
  // The activation has to be known to the server before a sync, since the readiness test reads the
  // result back through it.
  void SetUp() override {
    contract::v1::ActivationStatus activation;
    activation.ServerID = "srv";
    ipc_.RegisterActivation(activation);
  }

  // Writes the records as the store's file and opens it.
  void OpenStore(const std::vector<localrepo::Record>& records) {
    // Checks each record first, so that a badly built one fails here under its own name and not
    // later as a puzzling projection. A failed assertion leaves only this helper; the test itself
    // goes on.
    for (const auto& r : records) ASSERT_THAT(localrepo::Validate(r), IsOk()) << r.RepoID;
    tavrel::testing::WriteFile(StorePath(), localrepo::EncodeDocument(records));
    OpenStore();
  }
  void OpenStore() {
    // The store runs on the fixture's fake clock, the same one Sync passes on, so its own time
    // stamps and the retention check agree on the present.
    auto store = localrepo::Store::Open(StorePath(), {.clock = clock_});
    ASSERT_THAT(store, IsOk());
    store_ = *store;
  }
  fs::path StorePath() const { return tmp_ / "state" / localrepo::kLifecycleFileName; }

  // Builds a record in the given state with read-write access and no error. The folder is named
  // after the repository, so two records of one repository share it unless the test changes one.
  localrepo::Record Rec(const std::string& repo, const std::string& state, const std::string& server = "srv") {
    localrepo::Record r;
    r.OperationID = base::Uuid::NewRandom().String();
    r.ServerID = server;
    r.RepoID = repo;
    r.RepoURL = Url(repo);
    r.Access = "rw";
    r.LocalPath = (tmp_ / "w" / repo).string();
    r.State = state;
    // Records are an hour old and created and updated at the same moment. Two of them tie on the
    // update time until a test moves one.
    r.CreatedAt = clock_->WallNow() - 1h;
    r.UpdatedAt = r.CreatedAt;
    // These states also carry a detach operation, whose identifier the projection hands out as the
    // recovery operation.
    if (state == localrepo::kStateDeleting || state == localrepo::kStateDetaching ||
        state == localrepo::kStateDetached) {
      r.DetachOperationID = base::Uuid::NewRandom().String();
      r.DeleteRepository = state == localrepo::kStateDeleting;
    }
    return r;
  }
  // A repository the server deleted at this client's request.
  localrepo::Record ServerDeleted(const std::string& repo, const std::string& retain_until, bool cleaned) {
    // Starts from the deleting state, so the record is both a deleted entry and a lifecycle step.
    // With cleaned false the clean-up counts as pending, whatever the retention says.
    localrepo::Record r = Rec(repo, std::string(localrepo::kStateDeleting));
    r.ServerDeleteCompleted = true;
    r.RetainUntil = retain_until;
    r.LocalCleanupCompleted = cleaned;
    return r;
  }

  // May be called again within a test: the server, the runtimes and the store keep their state
  // between calls. Without OpenStore the store pointer is null, which tests the path without
  // lifecycle records.
  void Sync(const clientview::View& view) {
    SyncProjectionKnowledge(&ipc_, "srv", view, attachments_, store_.get(), clock_);
  }
  std::shared_ptr<ipcserver::RepoState> Live(const std::string& id) { return ipc_.RepoState("srv", id); }
  // A function that returns a value cannot use the fatal assertions, so a missing repository is
  // reported here and an empty summary returned in place of a null access.
  contract::v1::RepoSummary Summary(const std::string& id) {
    auto live = Live(id);
    EXPECT_NE(live, nullptr) << id << " is not projected";
    return live ? live->Summary() : contract::v1::RepoSummary{};
  }

  // Members are built in this order and destroyed in reverse. The folder comes first so that it
  // outlives the server and the store that have paths in it, and the clock comes before the server
  // that is given it.
  tavrel::testing::TempDir tmp_;
  // 2026-03-01T00:00:00Z.
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::Clock::WallTime(std::chrono::seconds(1'772'323'200)));
  ipcserver::Server ipc_{tmp_ / "d.sock", clock_};
  std::shared_ptr<localrepo::Store> store_;
  RepoRuntimes attachments_;
};

TEST_F(ProjectionKnowledge, WithoutAContractServerOnlyTheRealmsAreApplied) {
  auto a = ViewRepo("a");
  a.OwnerRealmID = "1b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
  attachments_[Key{"srv", "a"}] = Runtime("srv", "a");
  attachments_[Key{"srv", "z"}] = Runtime("srv", "z");
  // The view also names b, which has no runtime, while z has a runtime but no place in the view.
  // Neither a lifecycle store nor a clock is needed on this path.
  SyncProjectionKnowledge(nullptr, "srv", ViewOf({a, ViewRepo("b")}), attachments_, nullptr);
  const config::Repo& ca = attachments_.at(Key{"srv", "a"}).config;
  EXPECT_EQ(ca.RealmID, kRealm);
  EXPECT_EQ(ca.OwnerRealmID, a.OwnerRealmID);
  // Not in the view, so no realm was written.
  EXPECT_EQ(attachments_.at(Key{"srv", "z"}).config.RealmID, "");
  // Still two: applying the view must not create a runtime for b.
  EXPECT_EQ(attachments_.size(), 2u);
}

// Three repositories are required: a is attached, missing is active but not attached, and later is
// not active yet. No store is opened, so everything shown comes from the view and the runtimes.
TEST_F(ProjectionKnowledge, ViewRepositoriesLocalOnesRequestsAndReadiness) {
  auto a = ViewRepo("a");
  a.AttachmentPolicy = "required";
  a.Purpose = "";
  auto missing = ViewRepo("missing");
  missing.AttachmentPolicy = "required";
  auto later = ViewRepo("later", "initializing");
  later.AttachmentPolicy = "required";
  auto shelf = ViewRepo("shelf", "active", "r");
  shelf.Purpose = "upload_shelf";
  shelf.ParentRepoID = "a";
  auto view = ViewOf({a, missing, later, shelf});
  view.LockReleaseRequests = {{.RequestID = "r1",
                               .RepoID = "a",
                               .Path = "x.txt",
                               .ObservedLockID = "t",
                               .Role = "requester",
                               .State = "pending",
                               .CreatedAt = base::ZonedTime{.time = clock_->WallNow()},
                               .UpdatedAt = base::ZonedTime{.time = clock_->WallNow()},
                               .ExpiresAt = base::ZonedTime{.time = clock_->WallNow() + 24h}}};
  attachments_[Key{"srv", "a"}] = Runtime("srv", "a");
  // A runtime does not make an upload shelf attached; only its record does.
  attachments_[Key{"srv", "shelf"}] = Runtime("srv", "shelf");
  // Known only to this computer; the view does not mention it.
  attachments_[Key{"srv", "local"}] = Runtime("srv", "local");
  Sync(view);

  auto sa = Summary("a");
  EXPECT_TRUE(sa.Attached);
  EXPECT_EQ(sa.DisplayName, "Repo a");
  EXPECT_EQ(sa.AttachmentPolicy, "required");
  EXPECT_EQ(Live("a")->ProjectedState(), "active");
  EXPECT_FALSE(Summary("missing").Attached);
  // The summary's state is the contract server's own reading of the entry. The view says active,
  // but a required repository that is not attached shows as waiting for its policy.
  EXPECT_EQ(Summary("missing").State, "policy_pending");
  auto ss = Summary("shelf");
  EXPECT_FALSE(ss.Attached);
  EXPECT_EQ(ss.Purpose, "upload_shelf");
  EXPECT_EQ(ss.ParentRepoID, "a");
  auto local = Summary("local");
  EXPECT_TRUE(local.Attached);
  // There is no lifecycle record to take a name from, so the identifier stands in.
  EXPECT_EQ(local.DisplayName, "local");
  EXPECT_EQ(local.URL, "svn+ssh://_tavrel-client@local.example/local");
  EXPECT_EQ(Live("local")->ProjectedState(), "active");

  auto requests = ipc_.LockReleaseRequests("srv", "a");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ServerID, "srv");
  // The fake clock's present, as text.
  EXPECT_EQ(requests[0].CreatedAt, "2026-03-01T00:00:00Z");

  // Only the required, active repository that is not attached counts.
  auto activation = ipc_.activationOf("srv");
  ASSERT_TRUE(activation.has_value());
  EXPECT_FALSE(activation->RepositoriesReady);
  EXPECT_EQ(activation->PendingRequiredRepositories, 1);

  // With missing attached, the count falls to zero although later is still unattached, because its
  // state is not active.
  attachments_[Key{"srv", "missing"}] = Runtime("srv", "missing");
  Sync(view);
  EXPECT_TRUE(ipc_.activationOf("srv")->RepositoriesReady);
  EXPECT_EQ(ipc_.activationOf("srv")->PendingRequiredRepositories, 0);
  EXPECT_TRUE(Summary("missing").Attached);
}

TEST_F(ProjectionKnowledge, PendingCreationsRepairsAndPreservedCopies) {
  auto created = Rec("created", std::string(localrepo::kStateRepositoryCreated));
  auto failed_creation = Rec("failing", std::string(localrepo::kStateRepositoryCreated));
  failed_creation.LastError = "quota exceeded";
  // A creation record left over for a repository that is attached by now. It must not turn the
  // state back to initializing.
  auto attached_creation = Rec("a", std::string(localrepo::kStateRepositoryCreated));
  auto broken = Rec("broken", std::string(localrepo::kStateError));
  broken.Access = "r";
  broken.LastError = "checkout failed";
  auto withdrawn = Rec("withdrawn", std::string(localrepo::kStateDetached));
  // The view below still lists this repository, but the observed deletion in the record outweighs
  // that entry.
  withdrawn.RemoteDeletionObserved = true;
  withdrawn.PreservedCopyStatus = "changed";
  withdrawn.LastError = "clean-up failed";
  // Blanks only, to show that such a name is not displayed. The expected name is the identifier,
  // which is also the last part of the folder.
  withdrawn.DisplayName = "  ";
  OpenStore({created, failed_creation, attached_creation, broken, withdrawn});
  attachments_[Key{"srv", "a"}] = Runtime("srv", "a");
  Sync(ViewOf({ViewRepo("a"), ViewRepo("created"), ViewRepo("failing"), ViewRepo("broken"), ViewRepo("withdrawn")}));

  // What each repository should show; retry and abandon are false unless a row says otherwise.
  struct Want {
    std::string id, projected_state, pending_path, operation;
    bool retry = false, abandon = false;
  };
  const Want wants[] = {
      // Attached: the view's own state and no pending path.
      {"a", "active", "", attached_creation.OperationID},
      {"created", "initializing", created.LocalPath, created.OperationID},
      {"failing", "interaction_required", failed_creation.LocalPath, failed_creation.OperationID, true, true},
      {"broken", "interaction_required", broken.LocalPath, broken.OperationID, true, true},
  };
  for (const Want& w : wants) {
    auto s = Summary(w.id);
    // ProjectedState gives the state as the sync handed it over, before the summary makes its own
    // of it.
    EXPECT_EQ(Live(w.id)->ProjectedState(), w.projected_state) << w.id;
    // For an attached repository the local path is not a pending one, so it is left out of the
    // comparison.
    EXPECT_EQ(s.Attached ? "" : s.LocalPath, w.pending_path) << w.id;
    EXPECT_EQ(s.LifecycleOperationID, w.operation) << w.id;
    EXPECT_EQ(s.CanRetryLifecycle, w.retry) << w.id;
    EXPECT_EQ(s.CanAbandonLifecycle, w.abandon) << w.id;
  }
  EXPECT_EQ(Summary("failing").LifecycleError, "quota exceeded");

  // The server withdrew it: the view's entry gives way to the preserved copy.
  auto w = Summary("withdrawn");
  EXPECT_EQ(w.DisplayName, "withdrawn");
  EXPECT_EQ(Live("withdrawn")->ProjectedState(), "deleted");
  // The deleted entry is built from the record and sets no address, whereas the view's entry would
  // have brought one.
  EXPECT_EQ(w.URL, "");
  EXPECT_TRUE(w.ServerDeleted);
  EXPECT_TRUE(w.LocalCopyPreserved);
  EXPECT_EQ(w.LocalCopyStatus, "changed");
  // The record does not say that the clean-up was completed, so it is still pending.
  EXPECT_TRUE(w.LocalCleanupPending);
  EXPECT_EQ(w.LocalPath, withdrawn.LocalPath);
  EXPECT_EQ(w.CleanupError, "clean-up failed");
  EXPECT_EQ(w.AttachmentPolicy, "optional");
}

TEST_F(ProjectionKnowledge, RepositoriesDeletedOnTheServerShowWhileRetainedOrWhileCleanupIsPending) {
  // The clock stands at 2026-03-01T00:00:00Z: one limit lies seven days ahead, the other half a
  // second back.
  const std::string future = "2026-03-08T00:00:00Z", past = "2026-02-28T23:59:59.5Z";
  auto recoverable = ServerDeleted("recoverable", future, true);
  recoverable.RecoveryPrepared = true;
  recoverable.RecoveryKitPath = "/kits/recoverable";
  // Neither prepared nor given a kit path, so the recovery is pending and not yet available.
  auto preparing = ServerDeleted("preparing", future, true);
  auto expired = ServerDeleted("expired", past, true);
  // Its retention is over, but the folder has not been cleaned up, and that alone keeps it
  // visible.
  auto expired_dirty = ServerDeleted("expired-dirty", past, false);
  expired_dirty.LastError = "folder busy";
  auto dismissed = ServerDeleted("dismissed", future, true);
  dismissed.RecoveryPrepared = true;
  dismissed.RecoveryKitPath = "/kits/dismissed";
  dismissed.RecoveryDismissed = true;
  // A copy needs its own operation, repository and folder to stand as a separate record. It
  // differs from the dismissed one in its unfinished clean-up.
  auto dismissed_dirty = dismissed;
  dismissed_dirty.OperationID = base::Uuid::NewRandom().String();
  dismissed_dirty.RepoID = "dismissed-dirty";
  dismissed_dirty.LocalPath += "-dirty";
  dismissed_dirty.LocalCleanupCompleted = false;
  auto foreign = ServerDeleted("foreign", future, true);
  foreign.ServerID = "other";
  OpenStore({recoverable, preparing, expired, expired_dirty, dismissed, dismissed_dirty, foreign});
  // The view is empty, so whatever is shown comes from the records alone.
  Sync(ViewOf({}));

  struct Want {
    std::string id;
    // The three flags matter only for rows that are shown.
    bool shown, cleanup_pending = false, available = false, pending = false;
  };
  const Want wants[] = {
      {"recoverable", true, false, true, false},
      {"preparing", true, false, false, true},
      {"expired", false},
      {"expired-dirty", true, true, false, false},
      {"dismissed", false},
      {"dismissed-dirty", true, true, false, false},
      {"foreign", false},
  };
  for (const Want& w : wants) {
    auto live = Live(w.id);
    // Fatal on a mismatch; the next line then skips the rows that are rightly absent.
    ASSERT_EQ(live != nullptr, w.shown) << w.id;
    if (!live) continue;
    auto s = live->Summary();
    EXPECT_EQ(live->ProjectedState(), "deleted") << w.id;
    EXPECT_TRUE(s.ServerDeleted) << w.id;
    EXPECT_EQ(s.LocalCleanupPending, w.cleanup_pending) << w.id;
    EXPECT_EQ(s.RecoveryAvailable, w.available) << w.id;
    EXPECT_EQ(s.RecoveryPending, w.pending) << w.id;
    // The record names no owner, so the entry takes the view's realm.
    EXPECT_EQ(s.OwnerRealmID, kRealm) << w.id;
    // Set only for repositories the server withdrew, not for those deleted at this client's
    // request.
    EXPECT_FALSE(s.LocalCopyPreserved) << w.id;
  }
  auto s = Summary("recoverable");
  EXPECT_EQ(s.RetainUntil, future);
  EXPECT_EQ(s.RecoveryOperationID, recoverable.DetachOperationID);
  EXPECT_EQ(s.LocalPath, recoverable.LocalPath);
  // A deletion is also a lifecycle step waiting on its own.
  EXPECT_EQ(s.LifecycleOperationID, recoverable.OperationID);
  // The deletion has not failed, so there is nothing to retry.
  EXPECT_FALSE(s.CanRetryLifecycle);
  EXPECT_EQ(Summary("expired-dirty").CleanupError, "folder busy");
  EXPECT_EQ(Summary("expired-dirty").RetainUntil, past);

  // Once the retention has run out, the recovery offer goes with the entry.
  clock_->Advance(7 * 24h);
  Sync(ViewOf({}));
  EXPECT_EQ(Live("recoverable"), nullptr);
  // Pending clean-up does not look at the retention, so this entry outlasts it.
  EXPECT_NE(Live("expired-dirty"), nullptr);
}

TEST_F(ProjectionKnowledge, RepairableRecordsByStateAndTheLaterUpdatedWins) {
  struct Case {
    std::string repo, state, error;
    bool taken, retry, abandon;
  };
  // One row for each state and error that matters. The silent error and the attached record are
  // not taken at all; the others differ in what the user may do.
  const Case cases[] = {
      {"error-failed", "error", "boom", true, true, true},
      {"error-silent", "error", "", false, false, false},
      {"deleting", "deleting", "", true, false, false},
      {"deleting-failed", "deleting", "boom", true, true, false},
      {"detaching-failed", "detaching", "boom", true, true, false},
      {"attaching", "attaching", "boom", true, false, false},
      {"created", "repository_created", "", true, false, false},
      {"created-failed", "repository_created", "boom", true, true, true},
      {"attached", "attached", "boom", false, false, false},
  };
  std::vector<localrepo::Record> records;
  for (const Case& c : cases) {
    auto r = Rec(c.repo, c.state);
    r.LastError = c.error;
    records.push_back(r);
  }
  // An error record without an address cannot be retried.
  auto no_url = Rec("error-no-url", "error");
  no_url.RepoURL.clear();
  no_url.Access.clear();
  no_url.LastError = "boom";
  records.push_back(no_url);
  // Two records of one repository: the later updated one wins, whatever the
  // order of the file.
  auto older = Rec("twice", "error");
  older.LastError = "first";
  auto newer = Rec("twice", "error");
  newer.LastError = "second";
  newer.UpdatedAt = older.UpdatedAt + 1s;
  newer.LocalPath += "-2";
  records.push_back(newer);
  records.push_back(older);
  // Failed like the others but of another server, so it must not appear.
  records.push_back(Rec("foreign", "error", "other"));
  records.back().LastError = "boom";
  OpenStore(records);

  auto got = repairableRepositoryLifecycle("srv", store_.get());
  for (const Case& c : cases) {
    auto it = got.find(c.repo);
    // Stops at the first wrong row, before the iterator is used.
    ASSERT_EQ(it != got.end(), c.taken) << c.repo;
    if (it == got.end()) continue;
    EXPECT_EQ(it->second.record.State, c.state) << c.repo;
    EXPECT_EQ(it->second.canRetry, c.retry) << c.repo;
    EXPECT_EQ(it->second.canAbandon, c.abandon) << c.repo;
  }
  // Still listed, because an error record can be abandoned even when it cannot be retried.
  ASSERT_TRUE(got.contains("error-no-url"));
  EXPECT_FALSE(got.at("error-no-url").canRetry);
  ASSERT_TRUE(got.contains("twice"));
  EXPECT_EQ(got.at("twice").record.LastError, "second");
  EXPECT_FALSE(got.contains("foreign"));
  EXPECT_TRUE(repairableRepositoryLifecycle("srv", nullptr).empty());

  auto pending = pendingRepositoryCreations("srv", store_.get());
  // Both creation records count here, failed or not; the error only changes the state that
  // SyncProjectionKnowledge derives from them.
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending.contains("created") && pending.contains("created-failed"));
  EXPECT_TRUE(pendingRepositoryCreations("srv", nullptr).empty());
}

TEST_F(ProjectionKnowledge, AnAttachedUploadShelfIsRegisteredOnceAndShowsItsFetch) {
  // Starts with an empty store and lets the store's own operations write the records, so the test
  // follows the states a shelf really passes through.
  OpenStore({});
  const std::string folder = (tmp_ / "w" / "shelf").string();
  auto begun = store_->BeginShelfAttach("srv", "shelf", Url("shelf"), folder);
  ASSERT_THAT(begun, IsOk());
  ASSERT_THAT(store_->MarkAttached(begun->OperationID, "shelf"), IsOk());
  // The same shelf under another address is not this view's shelf.
  auto other = store_->BeginShelfAttach("srv", "moved", "svn+ssh://_tavrel-client@old.example/moved",
                                        (tmp_ / "w" / "moved").string());
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(store_->MarkAttached(other->OperationID, "moved"), IsOk());

  auto shelf = ViewRepo("shelf", "active", "r");
  shelf.Purpose = "upload_shelf";
  // The view gives this shelf the address from Url, while its record holds one on another host.
  // The two do not match, so it stays unattached.
  auto moved = ViewRepo("moved", "active", "r");
  moved.Purpose = "upload_shelf";
  const auto view = ViewOf({shelf, moved});
  Sync(view);
  // Kept to compare with later lookups: every further sync must find this same object.
  auto first = Live("shelf");
  ASSERT_NE(first, nullptr);
  auto s = first->Summary();
  EXPECT_TRUE(s.Attached);
  EXPECT_EQ(s.LocalPath, folder);
  EXPECT_EQ(s.Access, "r");
  // No fetch has been queued yet, and a shelf without one reads as active.
  EXPECT_EQ(s.State, "active");
  EXPECT_FALSE(Summary("moved").Attached);

  const std::string digest(64, 'a');
  std::string fetch_id;
  // Each queued fetch gets an identifier, which is remembered because the state changes after it
  // must name the latest one.
  const auto queue = [&] {
    auto r = store_->QueueShelfFetch(begun->OperationID, "upload-1", "docs/a.txt", digest, 10);
    ASSERT_THAT(r, IsOk());
    fetch_id = r->ShelfFetch.ID;
  };
  const auto set = [&](const char* state) {
    ASSERT_THAT(store_->SetShelfFetchState(begun->OperationID, fetch_id, state), IsOk());
  };
  struct Step {
    std::function<void()> change;
    std::string want;
  };
  // The order matters, since each step starts from the state the previous one left. Queueing again
  // after the failure has to bring the shelf back from interaction_required to initializing.
  const Step steps[] = {
      {queue, "initializing"},
      {[&] { set("running"); }, "initializing"},
      {[&] { set("failed"); }, "interaction_required"},
      {queue, "initializing"},
      {[&] { set("complete"); }, "active"},
  };
  for (const Step& step : steps) {
    step.change();
    Sync(view);
    // The same pointer proves that neither a sync nor a change of the fetch replaced the
    // registration.
    EXPECT_EQ(Live("shelf"), first) << "registered again";
    EXPECT_EQ(Summary("shelf").State, step.want) << step.want;
  }

  // Only an active shelf takes its state from the fetch.
  queue();
  set("failed");
  auto disabled = view;
  // The first entry is the shelf. Its fetch has just failed, which would read interaction_required
  // if the shelf were active, but the disabled state from the view has to stay.
  disabled.Repositories[0].State = "disabled";
  Sync(disabled);
  EXPECT_EQ(Summary("shelf").State, "disabled");
}

}  // namespace
}  // namespace tavrel::statelane::detail
