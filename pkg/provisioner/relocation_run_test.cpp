// relocation_run_test.cpp: relocations carried out by the provisioner over
// real working copies of real repositories: moves with unpublished edits, a
// run cut short after every durable step and resumed by a fresh provisioner
// on the reopened store, the fresh-copy and adopt strategies, the guards that
// keep a move waiting or roll it back, a move across file systems, and a
// publication carried by a move under its proof.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/relocation.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/relocation.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/repoinstances/readwrite_instance.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/statelane/runtime_quiesce.hpp"

namespace tavrel::provisioner::detail {

using repoinstances::ReadWriteDependencies;
using repoinstances::RepoRuntime;
using repoinstances::StartReadWrite;
using statelane::AnswerAttachment;
using statelane::AttachmentQueue;
using statelane::ProvisionedAttachment;
using statelane::RecoveryRelocationResumeAllowed;
using statelane::kAttachmentQueueCapacity;
namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

constexpr char kServer[] = "s1";
constexpr char kRepo[] = "r1";
constexpr char kUnavailable[] = "attached runtime or authoritative projection is unavailable";

clientprofile::Profile BaseProfile() {
  clientprofile::Profile p;
  p.ServerID = kServer;
  p.DisplayName = "Files";
  p.Address = "files.example";
  p.ClientID = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  return p;
}

// The supervisor loop's side of the hand-over channel, as the provisioner
// sees it: a start records the folder the repository runs in; a quiesce
// stops a running one, and for a repository that does not run answers as
// the loop does (the lifecycle store and the server's view must describe the
// move exactly). A new stand-in is a restarted daemon: nothing runs.
class LoopStandIn {
 public:
  LoopStandIn(std::shared_ptr<lr::Store> store, std::string url) : store_(std::move(store)) {
    view_.Generation = 1;
    view_.Repositories.push_back(
        clientview::Repository{.RepoID = kRepo, .URL = url, .Access = "rw", .State = "active"});
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      for (;;) {
        base::Result<std::optional<ProvisionedAttachment>> m = queue->Receive(ctx_);
        if (!m) return;
        handle(**m);
      }
    });
  }
  ~LoopStandIn() {
    cancel_();
    thread_.join();
  }
  LoopStandIn(const LoopStandIn&) = delete;
  LoopStandIn& operator=(const LoopStandIn&) = delete;

  void Run(const std::string& folder) {
    std::lock_guard lock(mu_);
    running_ = folder;
  }
  std::optional<std::string> RunningAt() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // The hand-over is asynchronous: these wait until the loop has taken it.
  bool RunsAt(const std::string& folder) {
    return repoinstances::testing::Eventually([&] { return RunningAt() == folder; }, 10s);
  }
  bool StartedOnlyAt(const std::string& folder) {
    return repoinstances::testing::Eventually([&] { return Started() == std::vector<std::string>{folder}; }, 10s);
  }
  int Quiesces() {
    std::lock_guard lock(mu_);
    return quiesces_;
  }
  void FailNextQuiesce(base::Error err) {
    std::lock_guard lock(mu_);
    failNext_ = std::move(err);
  }

  std::shared_ptr<AttachmentQueue> queue = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);

 private:
  void handle(const ProvisionedAttachment& m) {
    std::lock_guard lock(mu_);
    if (!m.Quiesce) {
      running_ = m.Repo.LocalPath;
      started_.push_back(m.Repo.LocalPath);
      AnswerAttachment(m, base::Ok());
      return;
    }
    ++quiesces_;
    if (failNext_) {
      base::Error err = *failNext_;
      failNext_.reset();
      AnswerAttachment(m, base::Fail(err));
    } else if (running_) {
      running_.reset();
      AnswerAttachment(m, base::Ok());
    } else if (RecoveryRelocationResumeAllowed(store_.get(), m, view_)) {
      AnswerAttachment(m, base::Ok());
    } else {
      AnswerAttachment(m, base::Fail(kUnavailable));
    }
  }

  std::shared_ptr<lr::Store> store_;
  clientview::View view_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::string> running_;
  std::vector<std::string> started_;
  int quiesces_ = 0;
  std::optional<base::Error> failNext_;
};

// One attached repository with a working copy that holds unpublished
// edits, and a destination beside it whose parent exists.
struct Attached {
  std::string wc, dest;
  fs::path storePath;
  std::shared_ptr<lr::Store> store;
  std::string id;
};

// One repository with "a.txt" and "docs/b.txt", served over svn+ssh by the
// loopback sshd rig for the whole suite; each test checks its own working
// copies out in a temporary folder.
class RelocationRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_ = new svntest::Repo(std::move(*repo));
    ASSERT_THAT(repo_->Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}), IsOk());
    auto ssh = svntest::SshServer::Start({.svn_root = repo_->served_root(), .tunnel_users = {"alice"}});
    ASSERT_THAT(ssh, IsOk());
    ssh_ = new svntest::SshServer(std::move(*ssh));
  }
  static void TearDownTestSuite() {
    delete ssh_;
    ssh_ = nullptr;
    delete repo_;
    repo_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(ssh_, nullptr);
    root_ = fs::canonical(tmp_.path());
  }

  static svntest::Repo& repo() { return *repo_; }
  static std::string URL() { return ssh_->Url(repo_->name()); }

  // The server's profile: the loopback sshd with its pinned key.
  static clientprofile::Profile Profile() {
    clientprofile::Profile p = BaseProfile();
    p.Address = "127.0.0.1";
    p.SSHPort = ssh_->port();
    p.IdentityFile = ssh_->key("alice").string();
    p.KnownHosts = ssh_->known_hosts().string();
    return p;
  }
  // A client of the helper through the pinned tunnel.
  static std::shared_ptr<client::Client> Client(const std::string& scope) {
    client::Options o = lifecycleSVNOptions(Profile(), scope);
    o.NativeSVNPath = repoinstances::testing::HelperPath();
    return client::New(o);
  }
  // A file as the repository's head has it (an earlier test of the suite may
  // have published to it).
  static std::string HeadText(const std::string& rel) {
    auto cat = repo_->SvnOk({"cat", repo_->UrlOf(rel)});
    EXPECT_THAT(cat, IsOk());
    return cat ? cat->out : "";
  }
  // The read-write settings of the repository at folder.
  static config::Repo Config(const std::string& folder) {
    config::Repo r = DaemonProvisioner::repoFromRecord(
        lr::Record{.RepoID = kRepo, .RepoURL = URL(), .Access = "rw", .LocalPath = folder}, Profile());
    r.WatchInterval = 100ms;
    r.CommitInterval = 1s;
    r.PollInterval = 300ms;
    r.ShutdownCommitTimeout = 20s;
    return r;
  }

  // A fresh checkout at <name>/wc with an edited and a new file, its
  // attached record in a store of its own, the destination <name>/moved/wc.
  Attached Make(const std::string& name) {
    Attached a;
    const fs::path base = root_ / name;
    fs::create_directories(base / "moved");
    EXPECT_THAT(Client("svn:test")->Checkout(ctx_, URL(), (base / "wc").string()), IsOk());
    a.wc = fs::canonical(base / "wc").string();
    a.dest = (base / "moved" / "wc").string();
    WriteFile(fs::path(a.wc) / "a.txt", "edited before the move\n");
    WriteFile(fs::path(a.wc) / "new.txt", "not yet added\n");
    a.storePath = base / "state" / lr::kLifecycleFileName;
    a.store = OpenStore(a.storePath);
    auto made = a.store->EnsureConfiguredAttached(kServer, kRepo, URL(), "rw", a.wc, kRepo);
    EXPECT_THAT(made, IsOk());
    if (made) a.id = made->Record.OperationID;
    return a;
  }

  static std::shared_ptr<lr::Store> OpenStore(const fs::path& path) {
    auto s = lr::Store::Open(path);
    EXPECT_THAT(s, IsOk());
    return s ? *s : nullptr;
  }

  std::unique_ptr<DaemonProvisioner> Provisioner(std::shared_ptr<lr::Store> store, LoopStandIn& loop) {
    auto p =
        std::make_unique<DaemonProvisioner>(std::move(store), nullptr, std::vector<clientprofile::Profile>{Profile()});
    p->SetAttachments(loop.queue);
    p->SetAttachmentSVNFactory([](const clientprofile::Profile&, const std::string& id) {
      return attachmentSVNOver(Client("svn:attachment:" + id));
    });
    ProvisionerOperationHooks hooks;
    InstallRelocationHooks(*p, hooks);
    p->SetOperationHooks(hooks);
    return p;
  }

  // Everything the provisioner restores at start, run to the end.
  static void RestoreAndDrain(DaemonProvisioner& p, const base::Context& ctx) {
    ASSERT_TRUE(p.restoreOperations(ctx));
    while (std::optional<std::string> id = p.nextQueued()) p.runOne(ctx, *id);
  }

  // The move is complete: attached in the new folder with every edit, the
  // old folder gone, the repository running in the new one.
  void ExpectMoved(const Attached& a, lr::Store& store, LoopStandIn& loop) {
    const lr::Record r = *store.Get(a.id);
    EXPECT_EQ(r.State, lr::kStateAttached);
    EXPECT_EQ(r.LocalPath, a.dest);
    EXPECT_EQ(r.PendingLocalPath, "");
    EXPECT_FALSE(r.RelocationQueued);
    EXPECT_EQ(r.LastError, "");
    EXPECT_FALSE(fs::exists(a.wc));
    EXPECT_EQ(ReadFile(fs::path(a.dest) / "a.txt"), "edited before the move\n");
    EXPECT_EQ(ReadFile(fs::path(a.dest) / "new.txt"), "not yet added\n");
    EXPECT_TRUE(fs::exists(fs::path(a.dest) / ".tavrel" / "state" / "working-copy.json"));
    EXPECT_TRUE(loop.RunsAt(a.dest)) << loop.RunningAt().value_or("(nothing)");
  }

  // The move was rolled back with cause: attached in the old folder, which
  // is untouched and runs again.
  void ExpectRolledBack(const Attached& a, lr::Store& store, LoopStandIn& loop, const std::string& cause) {
    const lr::Record r = *store.Get(a.id);
    EXPECT_EQ(r.State, lr::kStateAttached);
    EXPECT_EQ(r.LocalPath, a.wc);
    EXPECT_FALSE(r.RelocationQueued);
    EXPECT_EQ(r.PendingLocalPath, "");
    EXPECT_EQ(r.LastError.substr(0, cause.size()), cause) << r.LastError;
    EXPECT_EQ(ReadFile(fs::path(a.wc) / "a.txt"), "edited before the move\n");
    EXPECT_TRUE(loop.RunsAt(a.wc)) << loop.RunningAt().value_or("(nothing)");
  }

  static inline svntest::Repo* repo_ = nullptr;
  static inline svntest::SshServer* ssh_ = nullptr;
  tavrel::testing::TempDir tmp_;
  fs::path root_;
  base::Context ctx_ = base::Context::Background();
};

// The whole road: a queued move of a working copy with unpublished edits
// stops the runtime, renames the folder, binds it to its attachment there
// and starts the repository in the new folder, where the edit is then
// published.
TEST_F(RelocationRun, AMoveKeepsUnpublishedEditsWhichPublishFromTheNewFolder) {
  Attached a = Make("plain");
  LoopStandIn loop(a.store, URL());
  loop.Run(a.wc);
  ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
  auto p = Provisioner(a.store, loop);
  p->runOne(ctx_, a.id);
  ExpectMoved(a, *a.store, loop);
  EXPECT_EQ(loop.Quiesces(), 1);
  EXPECT_TRUE(loop.StartedOnlyAt(a.dest));

  // The read-write pipeline at the new folder publishes the edit.
  tavrel::testing::TempDir tmp;
  ipcserver::Server server{tmp / "d.sock"};
  std::shared_ptr<ipcserver::RepoState> state = server.RegisterRepoAccess(kRepo, URL(), a.dest, kServer, "rw");
  auto journal = activity::Open(tmp / "activity.json", 20);
  ASSERT_THAT(journal, IsOk());
  ReadWriteDependencies deps;
  deps.activity = *journal;
  deps.ipc = &server;
  const config::Repo cfg = Config(a.dest);
  reposupervisor::Desired d;
  d.Key = reposupervisor::Key{kServer, kRepo};
  d.Access = "rw";
  d.State = "active";
  d.URL = URL();
  runtime::Lifetime lifetime;
  auto inst =
      StartReadWrite(runtime::WithLifetime(ctx_, &lifetime), RepoRuntime{cfg, state}, Client("svn:r1"), d, deps);
  EXPECT_THAT(inst, IsOk());
  if (inst) {
    // A change after the start is what the scanner reports; the file still
    // carries the edit made before the move.
    WriteFile(fs::path(a.dest) / "a.txt", "edited before the move\nand after it\n");
    EXPECT_TRUE(repoinstances::testing::Eventually([&] { return state->Snapshot().Pending.Modified >= 1; }, 150s));
    EXPECT_THAT(state->Publish(ctx_, "moved"), IsOk());
    EXPECT_THAT((*inst)->Stop(ctx_), IsOk());
  }
  lifetime.Wait();
  auto cat = repo().SvnOk({"cat", repo().UrlOf("a.txt")});
  ASSERT_THAT(cat, IsOk());
  EXPECT_EQ(cat->out, "edited before the move\nand after it\n");
}

// A daemon that stops after any durable step of a move (its provisioner and
// its loop gone, the store read again from its file) finishes the move at
// its next start: nothing is lost, nothing is done twice.
TEST_F(RelocationRun, AMoveCutShortAfterAnyStepCompletesAfterARestart) {
  for (const char* step : {kRelocationStepStarted, kRelocationStepQuiesced, kRelocationStepBound,
                           kRelocationStepRenamed, kRelocationStepIdentity, kRelocationStepCompleted}) {
    SCOPED_TRACE(step);
    Attached a = Make(std::string("cut-") + step);
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    {
      LoopStandIn loop(a.store, URL());
      loop.Run(a.wc);
      auto p = Provisioner(a.store, loop);
      std::vector<std::string> seen;
      p->SetRelocationStepHook([&](std::string_view s) {
        seen.emplace_back(s);
        return s == step;
      });
      p->runOne(ctx_, a.id);
      EXPECT_EQ(seen.back(), step);
    }
    std::shared_ptr<lr::Store> reopened = OpenStore(a.storePath);
    LoopStandIn loop(reopened, URL());
    auto p = Provisioner(reopened, loop);
    RestoreAndDrain(*p, ctx_);
    ExpectMoved(a, *reopened, loop);
    EXPECT_TRUE(loop.StartedOnlyAt(a.dest));
  }
}

// The fresh-copy strategy checks a new working copy out and leaves the old
// one as it is; the adopt strategy takes over a copy the user moved, local
// edits and all, but not one of another repository.
TEST_F(RelocationRun, AFreshCopyAndAnAdoptedCopy) {
  Attached fresh = Make("fresh");
  LoopStandIn loop(fresh.store, URL());
  loop.Run(fresh.wc);
  ASSERT_THAT(fresh.store->BeginRelocation(kServer, kRepo, fresh.dest, false), IsOk());
  Provisioner(fresh.store, loop)->runOne(ctx_, fresh.id);
  EXPECT_EQ(fresh.store->Get(fresh.id)->LocalPath, fresh.dest);
  EXPECT_EQ(fresh.store->Get(fresh.id)->State, lr::kStateAttached);
  EXPECT_EQ(ReadFile(fs::path(fresh.dest) / "a.txt"), HeadText("a.txt"));
  EXPECT_EQ(ReadFile(fs::path(fresh.wc) / "a.txt"), "edited before the move\n");
  EXPECT_TRUE(loop.RunsAt(fresh.dest));

  Attached adopted = Make("adopted");
  LoopStandIn loop2(adopted.store, URL());
  loop2.Run(adopted.wc);
  fs::rename(adopted.wc, adopted.dest);
  ASSERT_THAT(adopted.store->BeginLocate(kServer, kRepo, adopted.dest), IsOk());
  Provisioner(adopted.store, loop2)->runOne(ctx_, adopted.id);
  ExpectMoved(adopted, *adopted.store, loop2);

  Attached foreign = Make("foreign");
  auto other = svntest::Repo::Create();
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(other->Checkout(foreign.dest), IsOk());
  LoopStandIn loop3(foreign.store, URL());
  loop3.Run(foreign.wc);
  ASSERT_THAT(foreign.store->BeginLocate(kServer, kRepo, foreign.dest), IsOk());
  Provisioner(foreign.store, loop3)->runOne(ctx_, foreign.id);
  ExpectRolledBack(foreign, *foreign.store, loop3, "[REPO-2010] repo.locate_other_repository");
  EXPECT_EQ(foreign.store->Get(foreign.id)->LastErrorKey, "repo.locate_other_repository");
}

// The refusals on the way: pending publication work keeps a move waiting,
// a busy writer defers a started one, the server's withdrawal of authority
// ends it, and a destination that is not what was asked for rolls it back.
TEST_F(RelocationRun, GuardsKeepAMoveWaitingDeferItOrRollItBack) {
  {
    // An unfinished publication: never started, tried again by the re-queue.
    Attached a = Make("pending");
    WriteFile(commit::TransactionPath(a.wc), "{}");
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    auto p = Provisioner(a.store, loop);
    p->runOne(ctx_, a.id);
    const lr::Record r = *a.store->Get(a.id);
    EXPECT_EQ(r.State, lr::kStateAttached);
    EXPECT_TRUE(r.RelocationQueued);
    EXPECT_EQ(loop.Quiesces(), 0);
    p->requeuePendingRelocations();
    EXPECT_EQ(p->nextQueued(), a.id);
  }
  {
    // "working copy writer is busy" while the runtime stops: back to waiting,
    // the runtime running again in the old folder.
    Attached a = Make("busy");
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    loop.FailNextQuiesce(commit::ErrLocalStatusBusy());
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    Provisioner(a.store, loop)->runOne(ctx_, a.id);
    const lr::Record r = *a.store->Get(a.id);
    EXPECT_EQ(r.State, lr::kStateAttached);
    EXPECT_TRUE(r.RelocationQueued);
    EXPECT_EQ(r.LastError, "");
    EXPECT_TRUE(loop.StartedOnlyAt(a.wc));
    EXPECT_TRUE(fs::exists(a.wc));
  }
  {
    // The server no longer authorises the repository at that URL.
    Attached a = Make("revoked");
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    auto p = Provisioner(a.store, loop);
    ProvisionerAnchorHooks anchors;
    anchors.relocationCheck = [](const lr::Record&) {
      return base::Status(base::Fail("repository relocation authority is no longer available"));
    };
    p->SetAnchorHooks(anchors);
    p->runOne(ctx_, a.id);
    ExpectRolledBack(a, *a.store, loop, "repository relocation authority is no longer available");
    EXPECT_EQ(loop.Quiesces(), 0);
  }
  {
    // An empty folder appeared at the destination while the move waited.
    Attached a = Make("occupied");
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    fs::create_directory(a.dest);
    Provisioner(a.store, loop)->runOne(ctx_, a.id);
    ExpectRolledBack(a, *a.store, loop, "move destination must not exist");
    EXPECT_TRUE(fs::is_empty(a.dest));
  }
  {
    // The destination names a folder through a link.
    Attached a = Make("linked");
    fs::create_directory_symlink(fs::path(a.dest).parent_path(), root_ / "linked" / "link");
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    a.dest = (root_ / "linked" / "link" / "wc").string();
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    Provisioner(a.store, loop)->runOne(ctx_, a.id);
    ExpectRolledBack(a, *a.store, loop, "relocation target location changed while queued");
  }
  {
    // Both folders hold a working copy: nothing is renamed and the intent
    // stays for the user to sort out.
    repoinstances::testing::LogCapture log;
    Attached a = Make("both");
    ASSERT_THAT(Client("svn:test")->Checkout(ctx_, URL(), a.dest), IsOk());
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
    Provisioner(a.store, loop)->runOne(ctx_, a.id);
    const lr::Record r = *a.store->Get(a.id);
    EXPECT_EQ(r.State, lr::kStateRelocating);
    EXPECT_TRUE(r.RelocationQueued);
    EXPECT_EQ(ReadFile(fs::path(a.wc) / "a.txt"), "edited before the move\n");
    EXPECT_EQ(ReadFile(fs::path(a.dest) / "a.txt"), HeadText("a.txt"));
    EXPECT_TRUE(log.Contains("move requires exactly one working-copy root; source present=true target present=true"))
        << log.Text();
  }
}

// A folder another program keeps from being renamed is tried every 100 ms
// for 5 seconds, then the move rolls back with the last rename error.
TEST_F(RelocationRun, ARenameThatKeepsFailingRollsBackAfterFiveSeconds) {
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context ctx = base::Context::Background(clock);
  Attached a = Make("held");
  LoopStandIn loop(a.store, URL());
  loop.Run(a.wc);
  ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
  auto p = Provisioner(a.store, loop);
  std::atomic<int> tries{0};
  ProvisionerAnchorHooks anchors;
  anchors.moveWorkingCopy = [&](const std::string& source, const std::string&) {
    ++tries;
    return base::Status(base::Fail(base::ErrnoError("rename", source, EBUSY)));
  };
  p->SetAnchorHooks(anchors);
  std::atomic<bool> done{false};
  // Time moves one retry interval after each try, so a loaded machine that
  // holds the worker back between tries skips none of them (time that ran on
  // while the worker was held back counted several intervals as one tick).
  std::thread advance([&] {
    int seen = 0;
    while (!done) {
      if (const int now = tries.load(); now > seen) {
        seen = now;
        clock->Advance(100ms);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  p->runOne(ctx, a.id);
  done = true;
  advance.join();
  EXPECT_GE(tries, 45);
  EXPECT_LE(tries, 55);
  ExpectRolledBack(a, *a.store, loop, "move working copy within one volume: rename " + a.wc);
  EXPECT_FALSE(fs::exists(a.dest));
}

// A move onto another file system is refused at the first try without
// copying anything; the working copy runs on in its old folder.
TEST_F(RelocationRun, AMoveToAnotherFileSystemRollsBackAtOnce) {
  Attached a = Make("cross");
  struct stat here {
  }, there{};
  ASSERT_EQ(::stat(a.wc.c_str(), &here), 0);
  if (::stat("/dev/shm", &there) != 0 || there.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/tavrel-reloc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  struct removeAtEnd {
    std::string path;
    ~removeAtEnd() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{other};
  a.dest = other + "/wc";
  LoopStandIn loop(a.store, URL());
  loop.Run(a.wc);
  ASSERT_THAT(a.store->QueueRelocation(kServer, kRepo, a.dest), IsOk());
  auto p = Provisioner(a.store, loop);
  std::atomic<int> tries{0};
  ProvisionerAnchorHooks anchors;
  anchors.moveWorkingCopy = [&](const std::string& source, const std::string& target) {
    ++tries;
    return renameWorkingCopy(source, target);
  };
  p->SetAnchorHooks(anchors);
  p->runOne(ctx_, a.id);
  EXPECT_EQ(tries, 1);
  ExpectRolledBack(a, *a.store, loop, kCrossVolumeUnavailable);
  EXPECT_EQ(a.store->Get(a.id)->LastError, kCrossVolumeUnavailable);
  EXPECT_EQ(a.store->Get(a.id)->RelocationCopyJournal, "");
  EXPECT_TRUE(fs::is_empty(other));
}

TEST(MoveWorkingCopyWithRetry, RefusalsThatNeedNoWait) {
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(moveWorkingCopyWithRetry(ctx, "/a", "/b", nullptr),
              FailsWith("working-copy rename function is unavailable"));
  int tries = 0;
  base::Status cross = moveWorkingCopyWithRetry(ctx, "/a", "/b", [&](const std::string&, const std::string&) {
    ++tries;
    return base::Status(base::Fail(base::ErrnoError("rename", "/a", EXDEV)));
  });
  EXPECT_EQ(base::ErrnoOf(cross.error()), EXDEV);
  EXPECT_EQ(tries, 1);
  // A stop while the rename is retried ends the wait with both errors.
  auto [stopping, stop] = base::Context::WithCancel(ctx);
  base::Status stopped = moveWorkingCopyWithRetry(stopping, "/a", "/b", [&](const std::string&, const std::string&) {
    stop();
    return base::Status(base::Fail("rename /a: Device or resource busy"));
  });
  EXPECT_THAT(stopped, FailsWith("rename /a: Device or resource busy\ncontext canceled"));
}

// A move that keeps recovery data takes an unfinished publication along
// under its proof; the first start in the new folder rebinds the journals
// once. A publication that finished while the move was cut short stops it.
class PublicationMove : public RelocationRun {
 protected:
  // An unfinished publication in a.wc: the journals and the writer record.
  void Publication(const Attached& a) {
    commit::CommitIntent in;
    in.id = base::Uuid::NewRandom().String();
    in.repo_url = URL();
    in.repo_id = kRepo;
    in.wc = a.wc;
    in.phase = commit::kPhaseAttempting;
    in.first_revision = 1;
    in.paths = {"a.txt"};
    commit::CommitIntent previous = in;
    previous.id = base::Uuid::NewRandom().String();
    previous.phase = commit::kPhaseDone;
    previous.revision = 1;
    WriteFile(commit::TransactionPath(a.wc), commit::EncodeIntent(in));
    WriteFile(fs::path(a.wc) / ".tavrel" / "commit_cache" / "previous-transaction.json",
              commit::EncodeIntent(previous));
    WriteFile(fs::path(a.wc) / commit::kNativeWriterRecord,
              std::string(commit::kNativeWriterSchema) + "\n" + in.id + "\n");
  }
  config::Repo At(const std::string& folder) { return Config(folder); }
};

TEST_F(PublicationMove, TravelsUnderItsProofAndIsReboundAtTheFirstStart) {
  Attached a = Make("carried");
  Publication(a);
  LoopStandIn loop(a.store, URL());
  loop.Run(a.wc);
  ASSERT_THAT(a.store->QueueRecoveryRelocation(kServer, kRepo, a.dest), IsOk());
  Provisioner(a.store, loop)->runOne(ctx_, a.id);
  ExpectMoved(a, *a.store, loop);
  const lr::Record moved = *a.store->Get(a.id);
  EXPECT_EQ(moved.PublicationRelocationSource, a.wc);
  EXPECT_EQ(moved.PublicationRelocationProof.size(), 64u);
  EXPECT_TRUE(commit::HasUnresolvedCommit(a.dest));

  // A start anywhere else is refused; the start in the new folder rebinds
  // the journal to it and clears the binding; a later start does nothing.
  EXPECT_THAT(finishPublicationRelocation(a.store.get(), At(a.wc)),
              FailsWith("publication relocation activation does not match runtime"));
  EXPECT_THAT(finishPublicationRelocation(a.store.get(), At(a.dest)), IsOk());
  const std::string journal = ReadFile(commit::TransactionPath(a.dest));
  EXPECT_NE(journal.find("\"" + a.dest + "\""), std::string::npos) << journal;
  EXPECT_EQ(journal.find("\"" + a.wc + "\""), std::string::npos) << journal;
  const lr::Record finished = *a.store->Get(a.id);
  EXPECT_EQ(finished.PublicationRelocationProof, "");
  EXPECT_EQ(finished.PublicationRelocationSource, "");
  EXPECT_THAT(finishPublicationRelocation(a.store.get(), At(a.dest)), IsOk());
  EXPECT_EQ(*a.store->Get(a.id), finished);
}

TEST_F(PublicationMove, APublicationThatFinishedMeanwhileStopsTheMove) {
  repoinstances::testing::LogCapture log;
  Attached a = Make("vanished");
  Publication(a);
  ASSERT_THAT(a.store->QueueRecoveryRelocation(kServer, kRepo, a.dest), IsOk());
  {
    LoopStandIn loop(a.store, URL());
    loop.Run(a.wc);
    auto p = Provisioner(a.store, loop);
    p->SetRelocationStepHook([](std::string_view s) { return s == kRelocationStepBound; });
    p->runOne(ctx_, a.id);
  }
  ASSERT_EQ(a.store->Get(a.id)->PublicationRelocationProof.size(), 64u);
  fs::remove(commit::TransactionPath(a.wc));
  LoopStandIn loop(a.store, URL());
  auto p = Provisioner(a.store, loop);
  RestoreAndDrain(*p, ctx_);
  const lr::Record r = *a.store->Get(a.id);
  EXPECT_EQ(r.State, lr::kStateRelocating);
  EXPECT_EQ(r.LocalPath, a.wc);
  EXPECT_TRUE(fs::exists(a.wc));
  EXPECT_FALSE(fs::exists(a.dest));
  EXPECT_TRUE(
      log.Contains("publication relocation snapshot refused: publication disappeared after relocation snapshot"))
      << log.Text();
}

// What unfinished local work holds a move back: any of it for a plain move;
// for a move that keeps recovery data, a local transaction or a publication
// without a proof, but not a pending working-copy recovery.
TEST(RelocationMutationBlocked, Table) {
  struct Case {
    const char* name;
    bool preserve;
    std::string file;  // relative to the working copy; "" for none
    bool blocked;
  };
  const std::string recovery = std::string(".tavrel/state/") + commit::kWorkingCopyRecoveryMarker;
  const std::string release = std::string(".tavrel/state/") + commit::kFileReleaseJournal;
  const std::vector<Case> cases = {
      {"plain, nothing pending", false, "", false},
      {"plain, recovery pending", false, recovery, true},
      {"plain, file release pending", false, release, true},
      {"plain, unfinished publication", false, ".tavrel/commit_cache/transaction.json", true},
      {"keeping recovery, nothing pending", true, "", false},
      {"keeping recovery, recovery pending", true, recovery, false},
      {"keeping recovery, file release pending", true, release, true},
      {"keeping recovery, publication without a proof", true, ".tavrel/commit_cache/transaction.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempDir tmp;
    const fs::path wc = fs::canonical(tmp.path());
    fs::create_directories(wc / "wc");
    if (!c.file.empty()) WriteFile(wc / "wc" / c.file, "{}");
    lr::Record r{.RepoID = kRepo,
                 .RepoURL = "svn+ssh://h/r",
                 .Access = "rw",
                 .LocalPath = (wc / "wc").string(),
                 .PendingLocalPath = (wc / "moved").string(),
                 .RelocationQueued = true,
                 .RelocationMoveExisting = true,
                 .RelocationPreserveRecovery = c.preserve};
    EXPECT_EQ(relocationMutationBlocked(r), c.blocked);
  }
}

// The 2-second re-queue offers the waiting moves oldest first.
TEST(RequeuePendingRelocations, OldestFirst) {
  tavrel::testing::TempDir tmp;
  auto clock = std::make_shared<base::FakeClock>();
  auto store = lr::Store::Open(tmp.path() / lr::kLifecycleFileName, {.clock = clock});
  ASSERT_THAT(store, IsOk());
  std::vector<std::string> ids;
  for (const char* name : {"c", "a", "b"}) {
    auto made = (*store)->EnsureConfiguredAttached(kServer, name, "svn+ssh://h/r/" + std::string(name), "rw",
                                                   (tmp.path() / name).string(), name);
    ASSERT_THAT(made, IsOk());
    ids.push_back(made->Record.OperationID);
  }
  for (const char* name : {"b", "c", "a"}) {
    clock->Advance(1s);
    ASSERT_THAT((*store)->QueueRelocation(kServer, name, (tmp.path() / "moved" / name).string()), IsOk());
  }
  DaemonProvisioner p(*store, nullptr, {BaseProfile()});
  p.requeuePendingRelocations();
  EXPECT_EQ(p.nextQueued(), ids[2]);
  EXPECT_EQ(p.nextQueued(), ids[0]);
  EXPECT_EQ(p.nextQueued(), ids[1]);
  EXPECT_EQ(p.nextQueued(), std::nullopt);
}

}  // namespace
}  // namespace tavrel::provisioner::detail
