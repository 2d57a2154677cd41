// server_monitor_test.cpp: a server's monitor over a real service
// repository, a real repository supervisor and a real contract server; the
// service working-copy updater; the cached view.
#include "pkg/statelane/server_monitor.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::statelane::detail {

using repoinstances::RepoRuntime;
using repoinstances::RepoRuntimes;
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using publicshares::PublicShareBinder;
using publicshares::PublicShareCacheSetter;
using publicshares::PublicShareLister;
using publicshares::PublicShareRefreshCoordinator;
using publicshares::PublicShareTracker;

constexpr char kMonitorServer[] = "srv-1";
constexpr char kClientID[] = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
constexpr char kMonitorRealm[] = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
// Both repository ids are also spelled out inside the JSON of ViewText, which does not take them
// as arguments. A change here must be repeated there, or the runtime keyed by kR1 no longer
// matches a repository of the view.
constexpr char kR1[] = "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d";
constexpr char kR2[] = "4e1d0b63-7a2f-4c8b-8d3e-6f9a2b1c5d7e";

// A view of generation g: kR1 attached here, kR2 required and not.
std::string ViewText(int64_t generation, const char* name = "Biuro") {
  // The arguments fill the placeholders in order: server name, client, realm, generation, then the
  // realm twice more as owner of the two repositories. The time stamp is fixed, so equal arguments
  // give equal bytes; the updater tests rely on that when they compare view.json with ViewText(1)
  // or ViewText(2).
  return base::Sprintf(R"({
  "schema": "tavrel.client-view/v2",
  "server_display_name": "%s",
  "client_id": "%s",
  "realm_id": "%s",
  "realm_alias": "biuro",
  "generation": %d,
  "generated_at": "2026-03-01T12:00:00Z",
  "client_role": "normal",
  "repositories": [
    {"repo_id": "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d", "display_name": "Projekty", "url": "svn+ssh://_tavrel-client@srv.example/repos/r1",
     "access": "rw", "state": "active", "owner_realm_id": "%s", "attachment_policy": "required"},
    {"repo_id": "4e1d0b63-7a2f-4c8b-8d3e-6f9a2b1c5d7e", "display_name": "Archiwum", "url": "svn+ssh://_tavrel-client@srv.example/repos/r2",
     "access": "r", "state": "active", "owner_realm_id": "%s", "attachment_policy": "required"}
  ],
  "active_operations": null
}
)",
                       name, kClientID, kMonitorRealm, generation, kMonitorRealm, kMonitorRealm);
}

// A text that does not decode is recorded as a non-fatal failure and an empty view comes back, so
// the caller goes on with a test already marked as failed.
clientview::View Decoded(const std::string& text) {
  auto v = clientview::Decode(text);
  EXPECT_THAT(v, IsOk());
  return v ? *v : clientview::View{};
}

std::shared_ptr<client::Client> SvnClient() {
  client::Options o;
  o.SvnPath = "svn";
  return client::New(std::move(o));
}

// Starts nothing real: records what the supervisor asked for.
class RecordingStarter : public reposupervisor::Starter {
 public:
  // Stopping succeeds without work, so the supervisor's Stop in TearDown has nothing to wait for.
  struct Noop : reposupervisor::Instance {
    base::Status Stop(const base::Context&) override { return base::Ok(); }
  };
  base::Result<std::shared_ptr<reposupervisor::Instance>> Start(const base::Context&,
                                                                const reposupervisor::Desired& d) override {
    std::lock_guard lock(mu);
    started.push_back(d.Key.String() + " " + d.URL + " " + d.Access);
    return std::shared_ptr<reposupervisor::Instance>(std::make_shared<Noop>());
  }
  std::mutex mu;
  std::vector<std::string> started;
};

// Answers with an empty list, which is a success without shares, and notes "server/repository" for
// the call. The notes show which repositories a refresh asked about and in what order.
class RecordingLister : public PublicShareLister {
 public:
  base::Result<std::vector<cv1::PublicShareSummary>> ListPublicShares(const base::Context&, const std::string& s,
                                                                      const std::string& r) override {
    std::lock_guard lock(mu);
    calls.push_back(s + "/" + r);
    return std::vector<cv1::PublicShareSummary>{};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// One object plays three roles. The loop receives it as a PublicShareCacheSetter, yet the
// first-start test expects Bind and Track entries, so the monitor has to reach the other two
// interfaces through that same pointer. Set drops its lists because no test looks at them. Unlike
// the recorders above, the log has no mutex; the tests read it right after StartMonitor returns.
class TrackingCache : public PublicShareCacheSetter, public PublicShareTracker, public PublicShareBinder {
 public:
  void Set(const std::string&, std::vector<cv1::PublicShareSummary>) override {}
  void Track(const std::string& s) override { log.push_back("track " + s); }
  void Bind(const std::string& s, const std::string& c, const std::string& a, int64_t port,
            const std::string& file) override {
    log.push_back("bind " + s + " " + c + " " + a + " " + std::to_string(port) + " " + file);
  }
  std::vector<std::string> log;
};

class ServiceRepo : public ::testing::Test {
 protected:
  // Commits a view of generation 1 and points url_ at the client's folder, not at the file. A
  // checkout of url_ therefore has view.json at its top, which is why the monitor parameters can
  // use the bare relative path "view.json".
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    ASSERT_THAT(repo_->Commit({{ViewPath(), ViewText(1)}}), IsOk());
    url_ = repo_->UrlOf(std::string("clients/") + kClientID);
  }
  static std::string ViewPath() { return std::string("clients/") + kClientID + "/view.json"; }

  std::unique_ptr<svntest::Repo> repo_;
  std::string url_;
  tavrel::testing::TempDir state_;
  // Both paths are built from state_, so state_ has to stay declared before them. Nothing creates
  // the folders here: the updater test checks that the checkout makes the missing parent itself,
  // with the right mode.
  fs::path wc_ = state_ / "servers" / kMonitorServer / "service-wc";
  fs::path cache_ = state_ / "servers" / kMonitorServer / "cache" / "view.json";
  base::Context ctx_ = base::Context::Background();
};

using ServiceUpdater = ServiceRepo;

// The first Update finds no working copy and checks out; the second finds one and updates it to
// generation 2. The mode is checked on the parent folder servers/srv-1, which did not exist
// before. The identity file is the work of the preparation, and Cleanup must pass that same
// preparation afterwards.
TEST_F(ServiceUpdater, ChecksOutANewWorkingCopyOwnerOnlyThenUpdatesIt) {
  auto svn = SvnClient();
  ServiceProjectionUpdater updater(svn, url_, ServiceWCPreparation(kMonitorServer, kClientID, url_, svn));
  ASSERT_THAT(updater.Update(ctx_, wc_.string()), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(wc_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tavrel::testing::ReadFile(wc_ / "view.json"), ViewText(1));
  auto identity = tavrel::testing::ReadFile(wc_ / ".tavrel" / "state" / "working-copy.json");
  EXPECT_THAT(identity, HasSubstr(std::string("\"service/") + kClientID + "\""));
  EXPECT_THAT(identity, HasSubstr("\"server_id\": \"srv-1\""));

  ASSERT_THAT(repo_->Commit({{ViewPath(), ViewText(2)}}), IsOk());
  ASSERT_THAT(updater.Update(ctx_, wc_.string()), IsOk());
  EXPECT_EQ(tavrel::testing::ReadFile(wc_ / "view.json"), ViewText(2));
  EXPECT_THAT(updater.Cleanup(ctx_, wc_.string()), IsOk());
}

// An updater without a preparation first checks out generation 1, and only then is generation 2
// committed. A view.json still at generation 1 after the refused calls thus proves that the
// preparation ran before svn changed anything.
TEST_F(ServiceUpdater, AWorkingCopyThatFailsItsPreparationIsNotUpdated) {
  auto svn = SvnClient();
  ServiceProjectionUpdater plain(svn, url_);
  ASSERT_THAT(plain.Update(ctx_, wc_.string()), IsOk());
  ASSERT_THAT(repo_->Commit({{ViewPath(), ViewText(2)}}), IsOk());
  struct Case {
    const char* name;
    serviceWCPrepare prepare;
    const char* error;
  };
  // The first two cases fail on an empty text. In the third all texts are filled, but the
  // preparation expects clients/other while the working copy was checked out from url_, so the
  // comparison of the two URLs refuses it.
  const std::vector<Case> cases = {
      {"no client identifier", ServiceWCPreparation(kMonitorServer, "", url_, svn),
       "service working-copy authority is incomplete"},
      {"no server identifier", ServiceWCPreparation("", kClientID, url_, svn),
       "service working-copy authority is incomplete"},
      {"another service URL", ServiceWCPreparation(kMonitorServer, kClientID, repo_->UrlOf("clients/other"), svn),
       "working copy URL does not match lifecycle authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProjectionUpdater updater(svn, url_, c.prepare);
    EXPECT_THAT(updater.Update(ctx_, wc_.string()), FailsWith(c.error));
    EXPECT_THAT(updater.Cleanup(ctx_, wc_.string()), FailsWith(c.error));
    EXPECT_EQ(tavrel::testing::ReadFile(wc_ / "view.json"), ViewText(1));
  }
  // A refused preparation must not leave an identity behind, since that file would claim the
  // working copy for a server or client that was never confirmed.
  EXPECT_FALSE(fs::exists(wc_ / ".tavrel" / "state" / "working-copy.json"));
}

// Covers the four outcomes a caller has to tell apart: no file (neither exists nor rejected), a
// valid view, an invalid file that is removed with the reason kept in rejected, and an invalid one
// that cannot be removed, which is the sole error.
TEST(LoadMonitorCache, ReadsDiscardsOrRefusesTheCachedView) {
  tavrel::testing::TempDir tmp;
  auto missing = loadMonitorCache((tmp / "none.json").string());
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->exists);
  EXPECT_FALSE(missing->rejected.has_value());

  tavrel::testing::WriteFile(tmp / "valid.json", ViewText(4));
  auto valid = loadMonitorCache((tmp / "valid.json").string());
  ASSERT_THAT(valid, IsOk());
  EXPECT_TRUE(valid->exists);
  EXPECT_EQ(valid->view.Generation, 4);

  // Well-formed JSON, but with schema v1 where the accepted text of ViewText says v2, and with the
  // other fields absent. It is refused for its content, not its syntax.
  tavrel::testing::WriteFile(tmp / "broken.json", "{\"schema\": \"tavrel.client-view/v1\"}");
  auto broken = loadMonitorCache((tmp / "broken.json").string());
  ASSERT_THAT(broken, IsOk());
  EXPECT_FALSE(broken->exists);
  ASSERT_TRUE(broken->rejected.has_value());
  EXPECT_FALSE(fs::exists(tmp / "broken.json"));

  // A folder in the file's place can be neither read nor removed.
  tavrel::testing::WriteFile(tmp / "stuck.json" / "inside", "x");
  // The file inside matters: a plain remove would succeed on an empty folder, and the case would
  // end as a discarded cache instead of an error.
  auto stuck = loadMonitorCache((tmp / "stuck.json").string());
  ASSERT_FALSE(stuck.has_value());
  EXPECT_THAT(stuck.error().Message(), HasSubstr("discard invalid cached projection after "));
}

// The loop's side of the monitors, with the real supervisor and contract
// server.
class Monitors : public ServiceRepo {
 protected:
  // An ASSERT in the base SetUp returns from that function alone, hence the check for a fatal
  // failure before going on. The contract server starts under root_, not daemon_, so cancelling
  // the daemon does not end it and TearDown stops it explicitly.
  void SetUp() override {
    ServiceRepo::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_THAT(ipc_.Start(root_), IsOk());
    // Only kR1 gets a runtime. The view requires kR2 as well, so the tests count one pending
    // required repository. The old URL differs from the one in the view, which lets a recorded
    // start show where its URL came from.
    runtimes_[reposupervisor::Key{kMonitorServer, kR1}] = RepoRuntime{
        .config = {.ID = kR1, .ServerID = kMonitorServer, .Access = "rw"},
        .state = ipc_.RegisterRepoAccess(kR1, "svn+ssh://old/r1", (state_ / "r1").string(), kMonitorServer, "rw")};
    loop_.daemonCtx = daemon_;
    loop_.ipc = &ipc_;
    loop_.supervisor = &supervisor_;
    loop_.runtimes = &runtimes_;
    loop_.currentViews = &current_;
    loop_.monitored = &monitored_;
    loop_.freshness = std::make_shared<ViewFreshness>();
    loop_.registry = std::make_shared<MonitorRegistry>();
    loop_.updates = std::make_shared<base::BoundedQueue<ProjectionUpdate>>(kProjectionQueueCapacity);
    loop_.syncs = std::make_shared<base::BoundedQueue<ProjectionUpdate>>(kProjectionQueueCapacity);
    loop_.shareCache = cache_setter_;
    // Created under daemon_, so waiting for lifetime_ after cancel_ also covers the refreshes it
    // runs; the cached-view test depends on this before it reads the lister's calls.
    loop_.shareRefresh = PublicShareRefreshCoordinator::Create(daemon_, lister_, cache_setter_, &ipc_);
    loop_.updateView = [this](const std::string& s, const clientview::View& v) {
      std::lock_guard lock(mu_);
      hooks_.push_back("updateView " + s + " " + std::to_string(v.Generation));
    };
  }
  // The order matters. The monitor tasks hold plain pointers to ipc_ and supervisor_ through the
  // loop, so they are cancelled and waited for before either is stopped. The supervisor is stopped
  // under root_ because daemon_ is already cancelled by then.
  void TearDown() override {
    cancel_();
    lifetime_.Wait();
    base::IgnoreError(supervisor_.Stop(root_), "the recording starter's instances stop at once");
    ipc_.Stop();
  }

  // With an interval of one hour a test sees a single poll unless it shortens it. The display name
  // differs from the view's "Biuro", so an activation shows whether its name came from the
  // parameters or from a view. The timeout stays zero and so stands for 30 minutes.
  MonitorParams Params() {
    MonitorParams p;
    p.serverID = kMonitorServer;
    p.displayName = "srv-1 as enrolled";
    p.address = "srv.example";
    p.clientID = kClientID;
    p.sshPort = 2222;
    p.serviceURL = url_;
    p.syncConfig = {.WorkingCopy = wc_.string(), .RelativeViewPath = "view.json", .CachePath = cache_.string()};
    p.interval = 1h;
    return p;
  }
  // The next element of a loop queue, within a minute.
  ProjectionUpdate Next(base::BoundedQueue<ProjectionUpdate>& q) {
    // The wait hangs from root_, so it still works after the daemon is cancelled. When the minute
    // runs out, the failure is recorded and an empty update is returned, so the checks that follow
    // fail too instead of the test hanging.
    auto [ctx, cancel] = base::Context::WithTimeout(root_, 60s);
    auto got = q.Receive(ctx);
    cancel();
    EXPECT_THAT(got, IsOk());
    return got ? **got : ProjectionUpdate{};
  }
  cv1::ActivationStatus Activation() {
    auto a = ipc_.activationOf(kMonitorServer);
    EXPECT_TRUE(a.has_value());
    return a.value_or(cv1::ActivationStatus{});
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(starter_->mu);
    return starter_->started;
  }
  // The ASSERT leaves just this helper, not the calling test, which would go on without a cached
  // view.
  void CacheView(int64_t generation) {
    ASSERT_THAT(clientview::StoreIfNewer(cache_, Decoded(ViewText(generation))), IsOk());
  }

  // Members are initialised in the order of declaration, and several depend on earlier ones:
  // daemon_pair_ on root_ and lifetime_, ipc_ on sock_dir_, supervisor_ on starter_. loop_ comes
  // last, so it is destroyed before the objects its pointers name.
  base::Context root_ = base::Context::Background();
  runtime::Lifetime lifetime_;
  // The lifetime is attached below the cancellable context, so tasks started from daemon_ are
  // counted in lifetime_ and can be waited for. The pair is kept as a member because a class
  // cannot declare structured bindings.
  std::pair<base::Context, base::CancelFunc> daemon_pair_ =
      base::Context::WithCancel(runtime::WithLifetime(root_, &lifetime_));
  base::Context daemon_ = daemon_pair_.first;
  base::CancelFunc cancel_ = daemon_pair_.second;
  tavrel::testing::TempDir sock_dir_;
  ipcserver::Server ipc_{sock_dir_ / "d.sock"};
  std::shared_ptr<RecordingStarter> starter_ = std::make_shared<RecordingStarter>();
  reposupervisor::Supervisor supervisor_{starter_};
  RepoRuntimes runtimes_;
  std::map<std::string, clientview::View> current_;
  std::map<std::string, bool> monitored_;
  std::shared_ptr<RecordingLister> lister_ = std::make_shared<RecordingLister>();
  std::shared_ptr<TrackingCache> cache_setter_ = std::make_shared<TrackingCache>();
  std::mutex mu_;
  std::vector<std::string> hooks_;
  MonitorLoop loop_;
};

// Plays the loop's part by hand: StartMonitor registers an activation, then the test itself takes
// the polled views off the two queues. The short interval gives several polls of an unchanged
// view, needed to show that repeats stay off the updates queue.
TEST_F(Monitors, AFirstStartChecksOutThePolledViewAndFeedsTheLoop) {
  MonitorParams p = Params();
  p.interval = 300ms;
  ASSERT_THAT(StartMonitor(loop_, p), IsOk());
  EXPECT_TRUE(monitored_[kMonitorServer]);
  EXPECT_THAT(cache_setter_->log, ElementsAre("bind srv-1 6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f srv.example 2222 " +
                                                  cache_.string() + ".public-shares.json",
                                              "track srv-1"));

  // Registered before the first poll, without a cached view.
  cv1::ActivationStatus start = Activation();
  // Without a view the name comes from the parameters and the role falls back to "normal". Zero
  // pending repositories does not mean ready here: until a view is known, readiness stays false.
  // The 30 comes from the zero timeout.
  EXPECT_EQ(start.DisplayName, "srv-1 as enrolled");
  EXPECT_EQ(start.ClientRole, "normal");
  EXPECT_FALSE(start.CanCreateRepositories);
  EXPECT_FALSE(start.RepositoriesReady);
  EXPECT_EQ(start.PendingRequiredRepositories, 0);
  EXPECT_EQ(start.SessionTimeoutMin, 30);
  EXPECT_EQ(start.Address, "srv.example");
  EXPECT_EQ(start.SSHPort, 2222);

  ProjectionUpdate sync = Next(*loop_.syncs);
  EXPECT_EQ(sync.serverID, kMonitorServer);
  EXPECT_EQ(sync.view.Generation, 1);
  ProjectionUpdate update = Next(*loop_.updates);
  EXPECT_EQ(update.serverID, kMonitorServer);
  EXPECT_EQ(update.displayName, "Biuro");
  EXPECT_EQ(update.address, "srv.example");
  EXPECT_EQ(update.clientID, kClientID);
  EXPECT_EQ(update.sshPort, 2222);
  EXPECT_EQ(update.view.Generation, 1);
  // Read once the update has arrived, so the monitor must publish the view's freshness to the
  // contract server before it queues the update; the other order would make this check race.
  EXPECT_EQ(Activation().ViewGeneration, 1);
  EXPECT_TRUE(fs::exists(wc_ / ".tavrel" / "state" / "working-copy.json"));

  // Later polls of the same generation reach syncs only.
  EXPECT_EQ(Next(*loop_.syncs).view.Generation, 1);
  // Receiving a third sync means the second poll is over, so an update wrongly queued by that poll
  // would already be counted in the size checked next.
  EXPECT_EQ(Next(*loop_.syncs).view.Generation, 1);
  EXPECT_EQ(loop_.updates->Size(), 0u);

  // A second start of a monitored server does nothing.
  ASSERT_THAT(StartMonitor(loop_, p), IsOk());
  // Still the one bind and the one track of the first start, so the second call returned before
  // touching the share cache.
  EXPECT_EQ(cache_setter_->log.size(), 2u);

  // The activation status of the update, as the loop registers it.
  cv1::ActivationStatus upd = ProjectionUpdateActivation(update, runtimes_, {});
  EXPECT_EQ(upd.DisplayName, "Biuro");
  EXPECT_EQ(upd.RealmID, kMonitorRealm);
  EXPECT_EQ(upd.RealmAlias, "biuro");
  EXPECT_TRUE(upd.CanCreateRepositories);
  // The view requires two repositories and one, kR1, has a runtime: 2 - 1 = 1 pending, which also
  // keeps RepositoriesReady false.
  EXPECT_EQ(upd.PendingRequiredRepositories, 1);
  EXPECT_FALSE(upd.RepositoriesReady);
  EXPECT_EQ(upd.SessionTimeoutMin, 30);
  // While the runtime's session time-out is unset the activation reports 30 minutes; with 45
  // minutes set on the runtime it reports 45. The update itself carries no time-out.
  runtimes_[reposupervisor::Key{kMonitorServer, kR1}].config.SessionTimeout = 45min;
  EXPECT_EQ(ProjectionUpdateActivation(update, runtimes_, {}).SessionTimeoutMin, 45);
}

TEST_F(Monitors, ACachedViewIsAppliedBeforeTheFirstPoll) {
  CacheView(1);
  // Shortens the realm to its first four characters, giving "srv-1:0b9e:biuro". The odd form
  // proves that the alias went through the projector with all three arguments in place.
  loop_.projectRealmAlias = [](const std::string& s, const std::string& realm, const std::string& alias) {
    return s + ":" + realm.substr(0, 4) + ":" + alias;
  };
  MonitorParams p = Params();
  p.timeout = 45min;
  ASSERT_THAT(StartMonitor(loop_, p), IsOk());

  // Starts happen within StartMonitor, before any queue is read. kR2 is in the view but has no
  // runtime, so it is not started, and kR1 starts with the view's URL rather than the old one it
  // was registered with.
  EXPECT_THAT(Started(),
              ElementsAre(std::string("srv-1/") + kR1 + " svn+ssh://_tavrel-client@srv.example/repos/r1 rw"));
  ASSERT_TRUE(current_.contains(kMonitorServer));
  EXPECT_EQ(current_[kMonitorServer].Generation, 1);
  const config::Repo& r1 = runtimes_[reposupervisor::Key{kMonitorServer, kR1}].config;
  EXPECT_EQ(r1.RealmID, kMonitorRealm);
  EXPECT_EQ(r1.OwnerRealmID, kMonitorRealm);
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(hooks_, ElementsAre("updateView srv-1 1"));
  }
  cv1::ActivationStatus a = Activation();
  EXPECT_EQ(a.DisplayName, "Biuro");
  EXPECT_EQ(a.RealmID, kMonitorRealm);
  EXPECT_EQ(a.RealmAlias, "srv-1:0b9e:biuro");
  EXPECT_TRUE(a.CanCreateRepositories);
  EXPECT_EQ(a.PendingRequiredRepositories, 1);
  EXPECT_FALSE(a.RepositoriesReady);
  EXPECT_EQ(a.SessionTimeoutMin, 45);

  // The poll of the same generation is a sync, not an update.
  EXPECT_EQ(Next(*loop_.syncs).view.Generation, 1);
  // The committed view and the cached one are both generation 1, so the poll brings nothing new.
  // Had the cached view not been applied first, this poll would have counted as a change.
  EXPECT_EQ(loop_.updates->Size(), 0u);
  // The refresh runs on its own task, so the calls are complete only after the tasks have ended.
  // Both repositories are listed, kR2 too although it is not attached here, and each once.
  cancel_();
  lifetime_.Wait();
  std::lock_guard lock(lister_->mu);
  EXPECT_THAT(lister_->calls, ElementsAre(std::string("srv-1/") + kR1, std::string("srv-1/") + kR2));
}

TEST_F(Monitors, AnActivationOfAMonitoredServerResumesItsCachedView) {
  CacheView(3);
  clientprofile::Profile profile;
  profile.ServerID = kMonitorServer;
  profile.DisplayName = "srv-1";
  profile.Address = "srv.example";
  profile.ClientID = kClientID;
  profile.ServiceURL = url_;
  profile.ServiceWC = wc_.string();
  profile.RelativeViewPath = "view.json";
  profile.CachePath = cache_.string();
  profile.PollInterval = 1h;
  std::vector<std::string> calls;
  // Both hooks write to the same list, so it also fixes their order: the plain start gives
  // "profile", and the activation gives "resume" before its "profile".
  loop_.resume = [&](const std::string& s) {
    calls.push_back("resume " + s);
    return true;
  };
  loop_.updateProfile = [&](const clientprofile::Profile& p) { calls.push_back("profile " + p.ServerID); };

  ASSERT_THAT(StartProfileMonitor(loop_, profile, false), IsOk());
  EXPECT_EQ(Started().size(), 1u);
  ASSERT_THAT(StartProfileMonitor(loop_, profile, true), IsOk());
  EXPECT_THAT(calls, ElementsAre("profile srv-1", "resume srv-1", "profile srv-1"));
  EXPECT_TRUE(monitored_[kMonitorServer]);
  // Same generation, same desired set: the running instance is kept.
  EXPECT_EQ(Started().size(), 1u);

  // An activation of a server never monitored reconciles instead, which the
  // supervisor refuses at a generation it already applied.
  monitored_.erase(kMonitorServer);
  // With the mark gone, the activation no longer counts as a replacement and does not resume. It
  // reconciles, which needs a generation above the last one applied; the cached view is still at
  // 3, and 3 is not newer than 3.
  EXPECT_THAT(StartProfileMonitor(loop_, profile, true), FailsContaining("apply cached projection: "));
  // Accepts a missing entry as well as one set to false. contains is asked first, so the subscript
  // does not insert an entry.
  EXPECT_FALSE(monitored_.contains(kMonitorServer) && monitored_[kMonitorServer]);
}

TEST_F(Monitors, AResumeAtAnotherGenerationFailsAndLeavesTheServerUnmonitored) {
  CacheView(2);
  // Applies an empty desired set at generation 1 while the cache holds 2. A resume must match the
  // last applied generation exactly, so 2 against 1 fails even though the cached view is newer.
  ASSERT_THAT(supervisor_.ApplyWithTransition(root_, kMonitorServer, 1, {}), IsOk());
  MonitorParams p = Params();
  p.resumeCached = true;
  auto st = StartMonitor(loop_, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("resume cached projection: "));
  EXPECT_FALSE(monitored_[kMonitorServer]);
  EXPECT_THAT(Started(), ::testing::IsEmpty());
  // Nothing polls: the service working copy is never checked out.
  cancel_();
  // The absence of the working copy proves something only after the tasks have ended; checked
  // earlier, a checkout still under way could be missed.
  lifetime_.Wait();
  EXPECT_FALSE(fs::exists(wc_));
}

TEST_F(Monitors, AnInvalidCachedViewIsDiscardedAndTheMonitorStarts) {
  tavrel::testing::LogToFile log(state_ / "log.txt");
  tavrel::testing::WriteFile(cache_, "not a view");
  ASSERT_THAT(StartMonitor(loop_, Params()), IsOk());
  // The first poll may already have written a fresh view to this path, so the file may be gone or
  // hold other content; just the old text must not be there.
  EXPECT_FALSE(fs::exists(cache_) && tavrel::testing::ReadFile(cache_) == "not a view");
  cv1::ActivationStatus a = Activation();
  EXPECT_EQ(a.ClientRole, "normal");
  EXPECT_FALSE(a.CanCreateRepositories);
  EXPECT_FALSE(a.RepositoriesReady);
  EXPECT_THAT(log.Text(), HasSubstr("discard invalid cached projection and fetch current view: "));
  EXPECT_THAT(log.Text(), HasSubstr("projection:srv-1"));
  // With the cache discarded there is no known view, so the first polled one counts as changed and
  // reaches the updates queue.
  EXPECT_EQ(Next(*loop_.updates).view.Generation, 1);
}

TEST_F(Monitors, AFailedPollIsCountedAndPublishedUnlessTheServerDetachedThisClient) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "failing");
    runtime::Lifetime lifetime;
    auto [daemon, cancel] = base::Context::WithCancel(runtime::WithLifetime(root_, &lifetime));
    std::map<std::string, bool> monitored;
    // A copy of the fixture's loop with its own context, monitored map and freshness, so the
    // second round starts with no failures counted and the server unmonitored. The queues, the
    // supervisor and the contract server are still shared.
    MonitorLoop loop = loop_;
    loop.daemonCtx = daemon;
    loop.monitored = &monitored;
    loop.freshness = std::make_shared<ViewFreshness>();
    // Atomic because the hook runs on the monitor's task while the test waits on its own.
    std::atomic<int> detections{0};
    base::WakeOne detected;
    loop.isDetachedClient = [detached](const base::Error&) { return detached; };
    loop.detectDetached = [&](const std::string& s, const base::Error&) {
      EXPECT_EQ(s, kMonitorServer);
      ++detections;
      detected.Signal();
    };
    tavrel::testing::LogToFile log(state_ / "log.txt");
    MonitorParams p = Params();
    // This folder is never committed, so the checkout fails. With the interval of one hour there
    // is one attempt, which is why exactly one failure or one detection is expected.
    p.serviceURL = repo_->UrlOf("clients/nobody");
    ASSERT_THAT(StartMonitor(loop, p), IsOk());
    if (detached) {
      base::Signal ready = detected.Ready();
      auto [wait_ctx, release] = base::Context::WithTimeout(root_, 60s);
      EXPECT_THAT(base::Wait(wait_ctx, {&ready}), IsOk());
      release();
    } else {
      // The failure reaches the contract server's activation.
      for (int i = 0; i < 600 && Activation().ViewSyncFailures == 0; ++i) std::this_thread::sleep_for(100ms);
    }
    // Cancelled and waited for before the results are read, and before the locals that the hooks
    // hold by reference go out of scope.
    cancel();
    lifetime.Wait();
    auto entry = loop.freshness->Entry(kMonitorServer);
    if (detached) {
      EXPECT_EQ(detections.load(), 1);
      // An entry may exist without a failure; what counts is that a detached client is handed to
      // detectDetached instead of being counted and logged as a failed sync.
      EXPECT_FALSE(entry.has_value() && entry->failures > 0);
      EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("sync failed")));
    } else {
      EXPECT_EQ(detections.load(), 0);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->failures, 1);
      EXPECT_EQ(Activation().ViewSyncFailures, 1);
      EXPECT_FALSE(Activation().ViewSyncError.empty());
      EXPECT_THAT(log.Text(), HasSubstr("sync failed: "));
    }
  }
}

}  // namespace
}  // namespace tavrel::statelane::detail
