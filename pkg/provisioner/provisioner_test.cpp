// provisioner_test.cpp: the provisioner's queue, worker timers, restoration,
// dispatch without a profile, running registry and repair refusals, over
// real lifecycle and provisioning stores in a temporary folder.
#include "pkg/provisioner/provisioner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"

namespace tavrel::provisioner::detail {

using statelane::AttachmentQueue;
using statelane::ProvisionedAttachment;
using statelane::kAttachmentQueueCapacity;
namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Home() and Creation() share this identifier, and the match matters: a creation whose client
// differs from the profile's ClientID is refused as belonging to another activation.
constexpr char kClient[] = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";

// Waits up to a generous limit for cond.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  // Real time, also in the test that hands the provisioner a fake clock, so the limit still runs
  // out while that clock stands still.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts. With a zero limit this is the only check.
  return cond();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count:
  // "aa" occurs twice in "aaa". An empty what would match at each position and at the end, giving
  // the length of text plus one.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// GoogleTest builds a new fixture object for each test, so the stores and the folder are never
// shared between tests; only the helper setting is made once for the suite.
class Provisioner : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the helper is chosen before any test makes a
  // provisioner.
  static void SetUpTestSuite() {
    nativesvn::NativeSettings settings;
    settings.explicit_helper = repoinstances::testing::HelperPath();
    nativesvn::ConfigureNativeSVN(std::move(settings));
  }

  // A failed ASSERT here keeps the test body from running, so the tests can use both store
  // pointers without checking them.
  void SetUp() override {
    auto local = lr::Store::Open(tmp_.path() / "state" / lr::kLifecycleFileName);
    ASSERT_TRUE(local) << local.error().Message();
    local_ = *local;
    auto prov = provisioning::Store::New(tmp_.path() / "data" / provisioning::kStoreFolderName);
    ASSERT_TRUE(prov) << prov.error().Message();
    provisioning_ = *prov;
    // Folder() calls fs::canonical on this directory, which throws if the path does not exist.
    fs::create_directories(tmp_.path() / "folders");
  }

  // The restoration test reads these values back from the message it receives. SessionTimeout is
  // left alone on purpose of that test, which expects 30 minutes for such a profile.
  static clientprofile::Profile Home() {
    clientprofile::Profile p;
    p.ServerID = "home";
    p.DisplayName = "Home server";
    p.Address = "files.example";
    p.ClientID = kClient;
    p.IdentityFile = "/keys/id";
    p.KnownHosts = "/keys/known_hosts";
    p.SSHPort = 2222;
    return p;
  }

  // Only the parent is resolved; the name is appended as it stands. The folder therefore need not
  // exist yet, and a symbolic link in the last part stays unresolved, which the moved-folder test
  // depends on.
  std::string Folder(const std::string& name) { return (fs::canonical(tmp_.path() / "folders") / name).string(); }

  // A creation waiting in "request_pending" with its durable operation.
  std::string Creation(const std::string& name) {
    const std::string id = base::Uuid::NewRandom().String();
    auto rec = local_->BeginCreateOperation(id, "home", name, Folder(name));
    EXPECT_TRUE(rec) << rec.error().Message();
    // The same id goes into both stores, which ties the local record to its durable operation.
    // EXPECT is used because ASSERT needs a function returning void.
    auto op = provisioning_->CreateValidated(id, kClient, Folder(name), name, 0, 0);
    EXPECT_TRUE(op) << op.error().Message();
    return id;
  }

  // Makes a record that is attached from the start, with "rw" access and the repository name used
  // as id, folder name and display text alike.
  lr::Record Attached(const std::string& server, const std::string& repo) {
    auto made =
        local_->EnsureConfiguredAttached(server, repo, "svn+ssh://files.example/" + repo, "rw", Folder(repo), repo);
    EXPECT_TRUE(made) << made.error().Message();
    return made->Record;
  }

  ::tavrel::testing::TempDir tmp_;
  // The tests hand these same objects to the provisioner and also change records through them
  // directly, to bring an operation into a wanted state. Being declared after tmp_, both pointers
  // are released before the folder object is destroyed.
  std::shared_ptr<lr::Store> local_;
  std::shared_ptr<provisioning::Store> provisioning_;
};

TEST_F(Provisioner, EnqueueDropsDuplicatesAndTheThirtyThirdWhichTheCreationRequeueRecovers) {
  tavrel::testing::LogToFile log(tmp_.path() / "log");
  DaemonProvisioner p(local_, provisioning_, {Home()});
  std::vector<std::string> ids;
  // One more than the 32 places of the queue, so exactly one creation is left over.
  for (int i = 0; i < 33; i++) ids.push_back(Creation("c" + std::to_string(i)));

  p.Enqueue(ids[0]);
  p.Enqueue(ids[0]);
  EXPECT_EQ(p.queuedCount(), 1u);
  // ids[0] is already waiting and is skipped, ids[1] to ids[31] fill the queue up to 32, and
  // ids[32] finds it full and is only logged.
  for (const std::string& id : ids) p.Enqueue(id);
  EXPECT_EQ(p.queuedCount(), 32u);
  EXPECT_EQ(Count(log.Text(), "queue full; operation " + ids[32] + " remains durable for retry"), 1u) << log.Text();

  // Leaving the queue lets the same identifier in again.
  ASSERT_EQ(p.nextQueued(), ids[0]);
  // Taking ids[0] left 31 entries, so this makes 32 again. It joins at the end, which is why it is
  // the last one taken below.
  p.Enqueue(ids[0]);
  EXPECT_EQ(p.queuedCount(), 32u);
  std::vector<std::string> taken;
  while (std::optional<std::string> id = p.nextQueued()) taken.push_back(*id);
  EXPECT_EQ(taken.size(), 32u);
  EXPECT_EQ(taken.back(), ids[0]);
  EXPECT_EQ(p.queuedCount(), 0u);

  // The others ran and failed; only the dropped one is still waiting, and
  // the creation requeue picks it up (a failed one waits for a retry).
  for (int i = 0; i < 32; i++) ASSERT_TRUE(local_->MarkError(ids[i], base::Error::New("boom")));
  p.requeuePendingCreations();
  EXPECT_EQ(p.nextQueued(), ids[32]);
  EXPECT_EQ(p.nextQueued(), std::nullopt);
}

TEST_F(Provisioner, WorkerRunsTheTimersOnTheContextClock) {
  // This clock moves only through Advance, so the test decides when a timer is due, while
  // Eventually gives the worker real time to react.
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  DaemonProvisioner p(local_, provisioning_, {Home()});

  // A deletion whose server part is done and whose server lost its profile,
  // and a plain detach of the same server.
  auto deleting = local_->BeginDelete("away", "gone", "Gone");
  ASSERT_TRUE(deleting) << deleting.error().Message();
  ASSERT_TRUE(local_->MarkServerDeleted(deleting->OperationID, "2099-01-01T00:00:00Z"));
  Attached("away", "kept");
  auto detaching = local_->BeginDetach("away", "kept", false);
  ASSERT_TRUE(detaching) << detaching.error().Message();

  // Atomic because the hook runs on the worker thread while the test thread reads the counter.
  std::atomic<int> relocations{0};
  ProvisionerOperationHooks hooks;
  hooks.requeuePendingRelocations = [&](const base::Context&) { relocations++; };
  p.SetOperationHooks(hooks);
  // The context is copied by an init-capture, since capturing a structured binding directly is not
  // portable before C++20. Everything else is captured by reference and must outlive the join at
  // the end.
  std::thread worker([&, ctx = ctx] { p.Run(ctx); });

  // The restoration ran both: the detach without a profile (which finds no
  // supervisor to stop its runtime), the deletion refused for want of one.
  ASSERT_TRUE(Eventually([&] {
    auto r = local_->Get(deleting->OperationID);
    return r && r->LastError == "activated client profile is unavailable";
  }));
  EXPECT_TRUE(Eventually([&] {
    return local_->Get(detaching->OperationID)->LastError == "repository supervisor attachment channel is unavailable";
  }));
  // The refusal is noted in LastError only; the deletion keeps its state, unlike the creation
  // further down, which ends in kStateError.
  EXPECT_EQ(local_->Get(deleting->OperationID)->State, lr::kStateDeleting);

  // A creation written after the start is only found by the 30-second
  // requeue; without a profile of its server it fails there.
  const std::string late = base::Uuid::NewRandom().String();
  ASSERT_TRUE(local_->BeginCreateOperation(late, "nowhere", "late", Folder("late")));
  ASSERT_TRUE(provisioning_->CreateValidated(late, kClient, Folder("late"), "late", 0, 0));

  // At two seconds the relocation requeue has run, but the 30-second work has not: the clean-up
  // flag is still unset and the late creation has no error.
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return relocations >= 1; }));
  EXPECT_FALSE(local_->Get(deleting->OperationID)->LocalCleanupCompleted);
  EXPECT_EQ(local_->Get(late)->LastError, "");
  // The local clean-up retry marks the deletion without a folder as cleaned;
  // it prepares no recovery, so the deletion stays open.
  clock->Advance(28s);
  ASSERT_TRUE(Eventually([&] { return local_->Get(deleting->OperationID)->LocalCleanupCompleted; }));
  EXPECT_EQ(local_->Get(deleting->OperationID)->State, lr::kStateDeleting);
  ASSERT_TRUE(Eventually([&] { return local_->Get(late)->LastError == "activated client profile is unavailable"; }));
  EXPECT_EQ(local_->Get(late)->State, lr::kStateError);

  // Cancelling makes Run return; the join must follow before the locals that the hook and the
  // thread refer to go out of scope.
  cancel();
  worker.join();
}

TEST_F(Provisioner, RestorationHandsOverAttachedRecordsWhoseServerHasAProfile) {
  DaemonProvisioner p(local_, provisioning_, {Home()});
  // The test keeps a reference to the queue and plays the receiver, reading what the provisioner
  // hands over.
  auto attachments = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  p.SetAttachments(attachments);
  const lr::Record home = Attached("home", "docs");
  Attached("away", "board");

  // Called directly instead of through Run, so the queues are settled once it returns and need no
  // waiting.
  ASSERT_TRUE(p.restoreOperations(base::Context::Background()));
  // Of the two attached records only "docs" arrives: no profile was given for "away".
  ASSERT_EQ(attachments->Size(), 1u);
  ProvisionedAttachment msg = *attachments->TryReceive();
  EXPECT_FALSE(msg.Quiesce);
  EXPECT_FALSE(msg.Detach);
  EXPECT_EQ(msg.Result, nullptr);
  // The message joins two sources: id, URL, path and access come from the record, while display
  // name, host, port, key files and time-out come from the profile.
  EXPECT_EQ(msg.Repo.ID, "docs");
  EXPECT_EQ(msg.Repo.ServerID, "home");
  EXPECT_EQ(msg.Repo.ServerDisplayName, "Home server");
  EXPECT_EQ(msg.Repo.RepoURL, home.RepoURL);
  EXPECT_EQ(msg.Repo.LocalPath, home.LocalPath);
  EXPECT_EQ(msg.Repo.SSHHostName, "files.example");
  EXPECT_EQ(msg.Repo.SSHPort, 2222);
  EXPECT_EQ(msg.Repo.SSHIdentityFile, "/keys/id");
  EXPECT_EQ(msg.Repo.SSHKnownHosts, "/keys/known_hosts");
  EXPECT_EQ(msg.Repo.SessionTimeout, std::chrono::minutes(30));
  EXPECT_EQ(msg.Repo.ClientRole, "normal");
  EXPECT_EQ(msg.Repo.Access, "rw");
  // An attached record is handed to the receiver, not queued as an operation to run.
  EXPECT_EQ(p.queuedCount(), 0u);

  // A relocation runs at its old folder while it resumes, unless it moves
  // the working copy itself.
  Attached("home", "stay");
  Attached("home", "move");
  // The last argument makes the difference: with false the repository is still handed over at
  // restoration, with true it is held back.
  auto staying = local_->BeginRelocation("home", "stay", Folder("stay2"), false);
  auto moving = local_->BeginRelocation("home", "move", Folder("move2"), true);
  ASSERT_TRUE(staying && moving);
  // The second restoration goes through all records again, so "docs" is handed over once more
  // beside "stay", while both relocations are queued as operations.
  ASSERT_TRUE(p.restoreOperations(base::Context::Background()));
  std::vector<std::string> handed;
  while (auto m = attachments->TryReceive()) handed.push_back(m->Repo.ID);
  // Sorted because the order of the hand-over is not part of what is checked; the same goes for
  // the random operation ids below.
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"docs", "stay"}));
  std::vector<std::string> queued;
  while (auto id = p.nextQueued()) queued.push_back(*id);
  std::sort(queued.begin(), queued.end());
  std::vector<std::string> want = {staying->OperationID, moving->OperationID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(queued, want);

  // A profile's own session time-out is handed on.
  clientprofile::Profile longer = Home();
  longer.SessionTimeout = std::chrono::minutes(90);
  // The server id is already known, so this replaces the earlier profile, and the lookup on the
  // next line returns the one with 90 minutes.
  p.AddProfile(longer);
  p.publishLocalRecord(base::Context::Background(), home, *p.Profile("home"));
  EXPECT_EQ(attachments->TryReceive()->Repo.SessionTimeout, std::chrono::minutes(90));
  EXPECT_EQ(p.ClientID("home"), kClient);
  EXPECT_EQ(p.ClientID("away"), "");
}

TEST_F(Provisioner, StopRepositoryWaitsForTheRunningOperation) {
  DaemonProvisioner p(local_, provisioning_, {Home()});
  Attached("home", "docs");
  auto moving = local_->BeginRelocation("home", "docs", Folder("moved"), false);
  ASSERT_TRUE(moving) << moving.error().Message();

  std::atomic<bool> started{false}, finished{false};
  ProvisionerOperationHooks hooks;
  // Stands in for a long relocation: it reports its start, blocks until its context is cancelled,
  // then keeps going for 300 ms before it sets finished.
  hooks.runRelocate = [&](const base::Context& ctx, const lr::Record&, const clientprofile::Profile&) {
    started = true;
    // Nothing triggers this signal, so only the end of ctx can end the wait.
    base::Signal never;
    base::IgnoreError(base::Wait(ctx, {&never}), "the wait ends with the stop");
    std::this_thread::sleep_for(300ms);  // the stop must wait for the rest of the run
    finished = true;
    return base::Ok();
  };
  p.SetOperationHooks(hooks);

  EXPECT_THAT(p.StopRepository(base::Context::Background(), "home", "docs"), IsOk());  // nothing runs
  // runOne does not return before the hook does, so it needs a thread of its own while this one
  // calls the stop.
  std::thread worker([&] { p.runOne(base::Context::Background(), moving->OperationID); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Same server but another repository: the call succeeds at once and leaves the running operation
  // alone.
  EXPECT_THAT(p.StopRepository(base::Context::Background(), "home", "other"), IsOk());
  EXPECT_FALSE(finished);
  auto [limited, cancel] = base::Context::WithTimeout(base::Context::Background(), 35s);
  EXPECT_THAT(p.StopRepository(limited, "home", "docs"), IsOk());
  // Read before the join, so it is the stop itself that must have waited through the remaining 300
  // ms.
  EXPECT_TRUE(finished);
  worker.join();
  cancel();

  // Removing the server's profile cancels its running operation without
  // waiting for it.
  started = false;
  finished = false;
  // The hook returned success without touching the record, so the same relocation is still pending
  // and can be run again.
  std::thread again([&] { p.runOne(base::Context::Background(), moving->OperationID); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  p.RemoveProfile("home");
  // The hook is still within its 300 ms here. A removal that waited for the operation would find
  // finished already set.
  EXPECT_FALSE(finished);
  EXPECT_EQ(p.Profile("home"), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
  again.join();
}

TEST_F(Provisioner, MissingHooksLeaveTheRecordDurable) {
  tavrel::testing::LogToFile log(tmp_.path() / "log");
  DaemonProvisioner p(local_, provisioning_, {Home()});
  Attached("home", "docs");
  auto moving = local_->BeginRelocation("home", "docs", Folder("moved"), false);
  ASSERT_TRUE(moving);
  p.runOne(base::Context::Background(), moving->OperationID);
  // The whole record is compared, so not even an error text may have been written.
  EXPECT_EQ(*local_->Get(moving->OperationID), *moving);
  EXPECT_EQ(Count(log.Text(), "relocation is unavailable; operation remains durable"), 1u) << log.Text();
}

TEST_F(Provisioner, DispatchWithoutAProfileFailsTheOperation) {
  // The empty profile list is the point here: the server is known to the records but not to the
  // provisioner.
  DaemonProvisioner p(local_, provisioning_, {});
  Attached("home", "docs");
  auto moving = local_->BeginRelocation("home", "docs", Folder("moved"), false);
  ASSERT_TRUE(moving);
  p.runOne(base::Context::Background(), moving->OperationID);
  // A refused relocation falls back to attached and carries the error, while the refused
  // attachment below, which has nothing to fall back to, ends in kStateError.
  EXPECT_EQ(local_->Get(moving->OperationID)->State, lr::kStateAttached);
  EXPECT_EQ(local_->Get(moving->OperationID)->LastError, "activated client profile is unavailable");

  auto attaching = local_->BeginAttach("home", "board", Folder("board"), false);
  ASSERT_TRUE(attaching);
  ASSERT_TRUE(local_->ApproveAttach(attaching->OperationID, "home", "board", "svn+ssh://files.example/board", "r"));
  p.runOne(base::Context::Background(), attaching->OperationID);
  EXPECT_EQ(local_->Get(attaching->OperationID)->State, lr::kStateError);
  EXPECT_EQ(local_->Get(attaching->OperationID)->LastError, "activated client profile is unavailable");
}

TEST_F(Provisioner, AttachmentIntoAFolderWithFilesIsRefused) {
  DaemonProvisioner p(local_, provisioning_, {Home()});
  ::tavrel::testing::WriteFile(fs::path(Folder("board")) / "mine.txt", "mine\n");
  auto attaching = local_->BeginAttach("home", "board", Folder("board"), false);
  ASSERT_TRUE(attaching);
  ASSERT_TRUE(local_->ApproveAttach(attaching->OperationID, "home", "board", "svn+ssh://files.example/board", "r"));
  p.runOne(base::Context::Background(), attaching->OperationID);
  const lr::Record failed = *local_->Get(attaching->OperationID);
  EXPECT_EQ(failed.State, lr::kStateError);
  EXPECT_EQ(failed.LastErrorKey, "repo.attach_target_not_empty") << failed.LastError;
  // The refusal comes before anything is checked out, so the folder gains no working copy data
  // beside the user's file.
  EXPECT_FALSE(fs::exists(fs::path(Folder("board")) / ".svn"));
}

TEST_F(Provisioner, FailedCreationsWaitForAnExplicitRetry) {
  tavrel::testing::LogToFile log(tmp_.path() / "log");
  DaemonProvisioner p(local_, provisioning_, {Home()});

  // Failed before the server made anything: an enqueue changes nothing and
  // logs nothing.
  const std::string early = Creation("early");
  ASSERT_TRUE(local_->MarkError(early, base::Error::New("storage refused")));
  const lr::Record before = *local_->Get(early);
  p.runOne(base::Context::Background(), early);
  // Comparing against the snapshot covers each field, including the error and the state.
  EXPECT_EQ(*local_->Get(early), before);

  // Failed after the server made the repository: only the warning.
  const std::string created = Creation("created");
  ASSERT_TRUE(local_->MarkRepositoryCreated(created, "r-created", "svn+ssh://files.example/created"));
  ASSERT_TRUE(local_->MarkError(created, base::Error::New("import interrupted")));
  const lr::Record stuck = *local_->Get(created);
  // MarkError keeps this state once the repository exists on the server, so the record still tells
  // that only the import is outstanding.
  EXPECT_EQ(stuck.State, lr::kStateRepositoryCreated);
  p.runOne(base::Context::Background(), created);
  EXPECT_EQ(*local_->Get(created), stuck);
  EXPECT_EQ(Count(log.Text(), "creation requires explicit retry: import interrupted"), 1u) << log.Text();
  // The log holds everything since the start of the test, so this also shows that the first runOne
  // wrote nothing about that creation.
  EXPECT_EQ(Count(log.Text(), early), 0u) << log.Text();
  p.requeuePendingCreations();
  EXPECT_EQ(p.queuedCount(), 0u);

  // The durable creation does not name that repository, so the retry is
  // refused and nothing is queued.
  EXPECT_THAT(p.RepairLifecycle(base::Context::Background(), created, "retry"),
              FailsWith("initial import no longer matches durable provisioning authority"));
  EXPECT_EQ(p.queuedCount(), 0u);
  // The refused retry leaves the earlier error in place instead of replacing it with its own.
  EXPECT_EQ(local_->Get(created)->LastError, "import interrupted");
}

TEST_F(Provisioner, CreationWhoseFolderMovedIsRefused) {
  DaemonProvisioner p(local_, provisioning_, {Home()});
  fs::create_directories(Folder("real"));
  // The creation below records the path of the link. Once resolved it leads to "real", which
  // differs from the recorded target, and the run is refused.
  fs::create_directory_symlink(Folder("real"), Folder("link"));
  const std::string id = Creation("link");
  p.runOne(base::Context::Background(), id);
  EXPECT_EQ(local_->Get(id)->State, lr::kStateError);
  EXPECT_EQ(local_->Get(id)->LastError, "queued creation target location changed");

  // Another activation's creation is refused as well.
  clientprofile::Profile other = Home();
  // Differs from kClient in the first character only. Creation() still writes kClient, so the
  // record in the shared stores does not fit this provisioner.
  other.ClientID = "0f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  DaemonProvisioner q(local_, provisioning_, {other});
  const std::string foreign = Creation("foreign");
  q.runOne(base::Context::Background(), foreign);
  EXPECT_EQ(local_->Get(foreign)->LastError, "queued creation belongs to another activation");
}

TEST_F(Provisioner, RepairRefusals) {
  DaemonProvisioner p(local_, provisioning_, {Home()});
  const lr::Record attached = Attached("home", "docs");
  const std::string creation = Creation("fresh");
  EXPECT_THAT(p.RepairLifecycle(base::Context::Background(), attached.OperationID, "retry"),
              FailsWith("local repository operation does not require repair"));
  // The same healthy record as above now gives the strategy error, so the strategy is checked
  // before the need for repair.
  EXPECT_THAT(p.RepairLifecycle(base::Context::Background(), attached.OperationID, "rebuild"),
              FailsWith("repository lifecycle repair strategy is invalid"));
  EXPECT_THAT(p.RepairLifecycle(base::Context::Background(), creation, "abandon"),
              FailsWith("local operation with unknown server outcome cannot be abandoned"));
  auto missing = p.RepairLifecycle(base::Context::Background(), "no-such-operation", "retry");
  ASSERT_FALSE(missing);
  // Compared by error identity and not by text, so callers can tell a missing operation from a
  // refused repair.
  EXPECT_TRUE(base::Is(missing.error(), lr::ErrNotExist()));

  // An Explorer point whose folder cannot be inspected is not abandoned.
  auto anchor = local_->BeginAnchorAttach("home", "pics", Folder("pics"), false);
  ASSERT_TRUE(anchor) << anchor.error().Message();
  ASSERT_TRUE(local_->ApproveAttach(anchor->OperationID, "home", "pics", "svn+ssh://files.example/pics", "r"));
  ASSERT_TRUE(local_->MarkError(anchor->OperationID, base::Error::New("checkout failed")));
  // An empty ".svn" directory looks like an existing working copy but holds nothing that could be
  // inspected.
  fs::create_directories(fs::path(Folder("pics")) / ".svn");
  // Only the beginning is compared, because the rest of the message comes from the failed
  // inspection.
  EXPECT_THAT(p.RepairLifecycle(base::Context::Background(), anchor->OperationID, "abandon"),
              FailsContaining("verify existing anchor before repair: "));
  EXPECT_EQ(local_->Get(anchor->OperationID)->State, lr::kStateError);

  // Retry of a failed attachment makes it attach again.
  auto retried = p.RepairLifecycle(base::Context::Background(), anchor->OperationID, "retry");
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(retried->State, lr::kStateAttaching);
  // The retry also queues the operation; resetting the state alone would not make it run.
  EXPECT_EQ(p.nextQueued(), anchor->OperationID);
}

TEST_F(Provisioner, ImportRetryOfACreatedRepository) {
  DaemonProvisioner p(local_, provisioning_, {Home()});
  const std::string id = Creation("docs");
  // Not created on the server: nothing to retry.
  EXPECT_THAT(p.queueInitialImportRetry(base::Context::Background(), *local_->Get(id)),
              FailsWith("queued creation intent no longer active"));
  // The refused retry leaves no progress entry behind for this operation.
  EXPECT_EQ(p.ImportProgress(id), std::nullopt);
}

}  // namespace
}  // namespace tavrel::provisioner::detail
