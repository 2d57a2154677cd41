// The runner's road against the real daemon and the user's server on
// loopback: an edit reaches a new view model by event, a killed daemon turns
// the view disconnected and is reconnected at the back-off, and a daemon
// down at start leaves the mirrored reservations on show.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/app/runner.hpp"
#include "internal/gui/projectionmirror/store.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::app {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The suite's one enrolled daemon.
using Rig = tdaemon::DaemonRig;

// Every view model the observer got, with when it came.
class Views {
 public:
  void Add(ViewModelRef vm) {
    std::lock_guard lock(mu_);
    views_.push_back({std::move(vm), Steady::now()});
    cv_.notify_all();
  }
  struct Seen {
    ViewModelRef vm;
    Steady::time_point at;
  };
  // The first view from index from on that passes pred; none after limit.
  std::optional<std::pair<size_t, Seen>> WaitFor(size_t from, std::chrono::seconds limit,
                                                 const std::function<bool(const ViewModel&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<std::pair<size_t, Seen>> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < views_.size(); ++i) {
        if (pred(*views_[i].vm)) {
          found.emplace(i, views_[i]);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return views_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return views_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> views_;
};

// One App on a thread of its own with the real clock; no periodic refresh,
// so that whatever it re-reads it re-reads because of an event.
class Running {
 public:
  explicit Running(Config config) {
    config.OnChange = [views = views_](ViewModelRef vm) { views->Add(std::move(vm)); };
    if (config.Periodic == std::chrono::nanoseconds::zero()) config.Periodic = -1s;
    app_ = App::New(std::move(config));
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { app_->Run(ctx_); });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    cancel_();
    thread_.join();
  }
  Views& views() { return *views_; }
  App& app() { return *app_; }

 private:
  std::shared_ptr<Views> views_ = std::make_shared<Views>();
  std::unique_ptr<App> app_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
};

const RepoViewModel* RepoOf(const ViewModel& vm, const std::string& id) {
  for (const auto& r : vm.Repos) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

bool Fresh(const ViewModel& vm) { return vm.Connected && !vm.Stale; }

class RunnerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<Rig>();
    rig_->Begin();
    ASSERT_FALSE(HasFatalFailure());
    // The daemon follows the server every 2 s, so that its own locks reach
    // its reservation listing within seconds.
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv});
    ASSERT_FALSE(HasFatalFailure());
    repo_ = std::make_unique<tdaemon::Attached>();
    rig_->CreateAndAttach("Desk", {{"plan.txt", "first\n"}, {"notes.txt", "notes\n"}}, *repo_);
    ASSERT_FALSE(HasFatalFailure());
  }
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
    repo_.reset();
  }
  void SetUp() override {
    if (!rig_->Running()) rig_->StartDaemon({tdaemon::kTestLatencyEnv});
    ASSERT_TRUE(rig_->Answers()) << rig_->last() << "\n" << rig_->Logs();
  }

  static inline std::unique_ptr<Rig> rig_;
  static inline std::unique_ptr<tdaemon::Attached> repo_;
};

TEST_F(RunnerEndToEnd, AnEditInTheAttachedFolderReachesANewViewModelByEvent) {
  Running run({.Client = rig_->GUIClient()});
  const std::string id = repo_->repo_id;
  auto fresh = run.views().WaitFor(0, tdaemon::kAnswerLimit, [&](const ViewModel& vm) {
    const RepoViewModel* r = RepoOf(vm, id);
    return Fresh(vm) && r != nullptr && r->Pending.Modified == 0 && r->HeadRev > 0;
  });
  ASSERT_TRUE(fresh) << rig_->Logs();
  const int64_t head = RepoOf(*fresh->second.vm, id)->HeadRev;

  tdaemon::RepositoryReads::Write(repo_->folder, {{"plan.txt", "second\n"}});
  // Only events re-read the daemon here: no periodic refresh runs.
  auto edited = run.views().WaitFor(fresh->first + 1, tdaemon::kPublishLimit, [&](const ViewModel& vm) {
    const RepoViewModel* r = RepoOf(vm, id);
    return r != nullptr && (r->Pending.Modified > 0 || r->HeadRev > head);
  });
  ASSERT_TRUE(edited) << rig_->Logs();
  EXPECT_TRUE(edited->second.vm->Connected);
}

TEST_F(RunnerEndToEnd, AKilledDaemonTurnsTheViewDisconnectedAndItSettlesAfterTheBackOff) {
  Running run({.Client = rig_->GUIClient()});
  auto fresh = run.views().WaitFor(0, tdaemon::kAnswerLimit, Fresh);
  ASSERT_TRUE(fresh) << rig_->Logs();

  rig_->KillDaemon();
  const auto killed = Steady::now();
  // The event stream breaks: no read of the runner has to time out first.
  auto lost = run.views().WaitFor(fresh->first + 1, 30s, [](const ViewModel& vm) { return !vm.Connected && vm.Stale; });
  ASSERT_TRUE(lost);
  EXPECT_LT(lost->second.at - killed, 10s);
  const auto& kept = *lost->second.vm;
  EXPECT_EQ(kept.Repos.size(), fresh->second.vm->Repos.size()) << "the last picture stays";
  EXPECT_EQ(kept.Icon, IconState::kDisconnected);

  rig_->StartDaemon({tdaemon::kTestLatencyEnv});
  ASSERT_FALSE(HasFatalFailure());
  auto back = run.views().WaitFor(lost->first + 1, tdaemon::kAnswerLimit, Fresh);
  ASSERT_TRUE(back) << rig_->Logs();
  // The first attempt waits a second after the loss.
  EXPECT_GE(back->second.at - lost->second.at, 1s);
  // From the loss to the settled view: disconnected until one session
  // connects, and that session is never lost again.
  auto views = run.views().All();
  size_t first_connected = 0;
  for (size_t i = lost->first; i <= back->first; ++i) {
    if (views[i].vm->Connected) {
      first_connected = i;
      break;
    }
  }
  ASSERT_GT(first_connected, lost->first);
  for (size_t i = first_connected; i <= back->first; ++i) EXPECT_TRUE(views[i].vm->Connected) << i;
  for (size_t i = first_connected; i < back->first; ++i) EXPECT_TRUE(views[i].vm->Stale) << i;
  EXPECT_EQ(back->second.vm->Repos.size(), fresh->second.vm->Repos.size());
}

TEST_F(RunnerEndToEnd, WithTheDaemonDownAtStartTheMirrorShowsEachKnownServersLastReservations) {
  ::tavrel::testing::TempDir tmp;
  auto mirror = projectionmirror::Store::Open(tmp.path() / "projection-mirror");
  ASSERT_TRUE(mirror) << mirror.error().Message();

  // A reservation of our own, seen live and kept in the mirror; locks are
  // taken under the realm's alias.
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = tdaemon::kServerID;
  claim.Alias = "desk-studio";
  ASSERT_TRUE(rig_->CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim)))
      << rig_->last() << "\n"
      << rig_->Logs();
  const std::string path = (repo_->folder / "notes.txt").string();
  cv1::RepoLockPayload lock;
  lock.Paths = std::vector<std::string>{path};
  ASSERT_TRUE(rig_->Eventually("the lock of notes.txt", tdaemon::kRunLimit, [&] {
    return rig_->CallFor<cv1::LockResult>("repo.lock", cv1::Marshal(lock), repo_->repo_id).has_value();
  })) << rig_->last();
  auto status = rig_->CallFor<cv1::SystemStatusResult>("system.status", "{}");
  ASSERT_TRUE(status && status->Activations && !status->Activations->empty()) << rig_->last();
  std::vector<Reservation> live;
  {
    // The listing follows the server's state lane, so the lock shows in a
    // full refresh a little later: this runner refreshes every second.
    Running run({.Client = rig_->GUIClient(), .Periodic = 1s, .Mirror = *mirror});
    auto seen = run.views().WaitFor(0, tdaemon::kRunLimit,
                                    [](const ViewModel& vm) { return Fresh(vm) && !vm.Reservations.empty(); });
    ASSERT_TRUE(seen) << rig_->Logs();
    live = seen->second.vm->Reservations;
  }

  rig_->StopDaemon();
  Running offline({.Client = rig_->GUIClient(), .Mirror = *mirror, .OfflineActivations = *status->Activations});
  auto first = offline.views().WaitFor(0, 30s, [](const ViewModel&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0u);
  const ViewModel& vm = *first->second.vm;
  EXPECT_FALSE(vm.Connected);
  EXPECT_EQ(vm.Reservations, live);
  ASSERT_EQ(vm.Servers.size(), status->Activations->size());
  for (const auto& server : vm.Servers) {
    SCOPED_TRACE(server.ID);
    EXPECT_TRUE(server.ReservationsKnown);
    EXPECT_EQ(server.ReservationCount, static_cast<int64_t>(live.size()));
  }
}

// The figure of a hundred attached repositories of the real daemon: from Run
// to the first fresh view, then one requested full refresh, beside
// repo.status sent a hundred times by a plain loop over one client. Printed,
// not checked; the sanitized daemon's memory guard restarts it long before a
// hundred folders, so it is read in the optimised tree.
TEST(RunnerFigures, AHundredRepositoriesOfTheRealDaemon) {
  if (::tavrel::testing::SanitizedBuild()) GTEST_SKIP() << "a figure of the optimised tree only";
  Rig rig;
  rig.Begin();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  base::ScopeExit end([&] { rig.End(); });
  rig.EnrolFollowingEvery("2s");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  constexpr size_t kRepositories = 100;
  std::vector<std::string> ids;
  const auto a0 = Steady::now();
  for (size_t i = 0; i < kRepositories; ++i) {
    tdaemon::Attached repo;
    rig.CreateAndAttach("desk" + std::to_string(i), {{"plan.txt", "plan " + std::to_string(i) + "\n"}}, repo);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "repository " << i;
    ids.push_back(repo.repo_id);
  }
  const auto a1 = Steady::now();

  const auto t0 = Steady::now();
  std::optional<std::pair<size_t, Views::Seen>> first, again;
  {
    Running run({.Client = rig.GUIClient()});
    Views* views = &run.views();
    auto all = [&](const ViewModel& vm) {
      if (!Fresh(vm)) return false;
      size_t attached = 0;
      for (const auto& r : vm.Repos) attached += r.Attached ? 1 : 0;
      return attached == kRepositories;
    };
    first = views->WaitFor(0, tdaemon::kAnswerLimit, all);
    ASSERT_TRUE(first) << rig.Logs();
    run.app().Refresh();
    again = views->WaitFor(first->first + 1, tdaemon::kAnswerLimit, [&](const ViewModel& vm) {
      return vm.LastRefresh > first->second.vm->LastRefresh && all(vm);
    });
    ASSERT_TRUE(again) << rig.Logs();
  }
  const ipcclient::Client client = rig.GUIClient();
  const auto l0 = Steady::now();
  for (const auto& id : ids) ASSERT_TRUE(client.RepoStatus(base::Context::Background(), id)) << id;
  const auto l1 = Steady::now();
  using ms = std::chrono::milliseconds;
  auto msOf = [](auto d) { return std::chrono::duration_cast<ms>(d).count(); };
  std::cout << "runner, " << kRepositories << " attached repositories of the real daemon (attached in " << msOf(a1 - a0)
            << " ms): first fresh view " << msOf(first->second.at - t0) << " ms; a requested full refresh about "
            << msOf(again->second.at - first->second.at) << " ms; repo.status x " << kRepositories
            << " over one client " << msOf(l1 - l0) << " ms; load " << ::tavrel::testing::LoadAverage() << "\n";
}

}  // namespace
}  // namespace tavrel::app
