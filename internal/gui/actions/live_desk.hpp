// live_desk.hpp: the desktop program around one action against a real
// daemon: the view its runner keeps, the controller with the real lifecycle
// adapters, and the controller's loop (test-only).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/adapters.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions::testing {

namespace tdaemon = ::tavrel::testing::daemon;

// The desktop program's view of the daemon, as its runner keeps it.
class LiveView {
 public:
  explicit LiveView(ipcclient::Client client) {
    app_ = app::App::New({.Client = std::move(client),
                          .OnChange =
                              [this](app::ViewModelRef vm) {
                                std::lock_guard lock(mu_);
                                latest_ = std::move(vm);
                              },
                          .Clock = nullptr,
                          .Backoff = nullptr,
                          .Debounce = {},
                          .Periodic = std::chrono::seconds(-1),
                          .Mirror = nullptr,
                          .OfflineActivations = {}});
    runtime::Go(runtime::WithLifetime(ctx_, &life_), "presentation runner", [this] { app_->Run(ctx_); });
  }
  ~LiveView() {
    cancel_();
    life_.Wait();
  }
  app::ViewModel Now() const {
    std::lock_guard lock(mu_);
    return latest_ ? *latest_ : app::ViewModel{};
  }

 private:
  mutable std::mutex mu_;
  app::ViewModelRef latest_;
  std::unique_ptr<app::App> app_;
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  runtime::Lifetime life_;
};

// The desktop program around one action: its live view, the controller
// with the real adapters, and its loop.
class Desk {
 public:
  // A clock given is the controller's, and limit its follow-ups' limit.
  Desk(tdaemon::DaemonRig& rig, Answers answers, std::shared_ptr<base::Clock> clock = nullptr,
       std::chrono::nanoseconds limit = {})
      : view_(rig.GUIClient()), client_(rig.GUIClient()), contract_(rig.GUIClient()) {
    user->Answer(std::move(answers));
    Config cfg;
    cfg.Intents = intents_;
    cfg.ViewModel = [this] { return view_.Now(); };
    cfg.Prompter = user;
    cfg.FolderPicker = user;
    cfg.Picker = user;
    cfg.Notifier = user;
    cfg.Progress = user;
    cfg.RepositoryCreator = std::make_shared<adapters::RepositoryCreateAdapter>(client_);
    cfg.RepositoryAttacher = std::make_shared<adapters::RepositoryAttachAdapter>(client_);
    cfg.RepositoryRelocator = std::make_shared<adapters::RepositoryRelocateAdapter>(client_);
    cfg.RepositoryDumpLoader = std::make_shared<adapters::RepositoryDumpLoadAdapter>(client_);
    cfg.RepositoryRepairer = std::make_shared<adapters::LifecycleRepairAdapter>(contract_);
    cfg.SettingsBrowser = user;
    cfg.CreationStatusPollInterval = std::chrono::milliseconds(500);
    cfg.CreationStatusPollTimeout = limit;
    cfg.Clock = std::move(clock);
    controller_ = std::make_unique<Controller>(std::move(cfg));
    runtime::Go(runtime::WithLifetime(ctx_, &life_), "action loop", [this] { controller_->Run(ctx_); });
  }
  ~Desk() {
    cancel_();
    life_.Wait();
  }
  // Waits until the view is fresh and shows what pred asks for.
  bool ViewShows(const std::function<bool(const app::ViewModel&)>& pred) {
    return WaitUntil([&] {
      const app::ViewModel vm = view_.Now();
      return vm.Connected && !vm.Stale && pred(vm);
    });
  }
  // Sends one intent and waits until its action and follow-ups have ended.
  ::testing::AssertionResult Run(tdaemon::DaemonRig& rig, std::string kind, std::string repo = {}) {
    tray::Intent i;
    i.Kind = std::move(kind);
    i.ServerID = tdaemon::kServerID;
    i.RepoID = std::move(repo);
    return Run(rig, std::move(i));
  }
  // The action has ended once it has shown something new and no task runs.
  ::testing::AssertionResult Run(tdaemon::DaemonRig& rig, tray::Intent i) {
    const size_t shown = user->log.Size();
    if (!intents_->Send(std::move(i))) return ::testing::AssertionFailure() << "the queue refused the intent";
    return rig.Eventually("the action is followed to its end", tdaemon::kRunLimit,
                          [&] { return user->log.Size() > shown && controller_->RunningTasks() == 0; });
  }
  // Sends one intent; true once the user was told a line that passes told.
  ::testing::AssertionResult Start(tdaemon::DaemonRig& rig, std::string kind,
                                   const std::function<bool(const std::string&)>& told) {
    tray::Intent i;
    i.Kind = std::move(kind);
    i.ServerID = tdaemon::kServerID;
    return Start(rig, std::move(i), told);
  }
  ::testing::AssertionResult Start(tdaemon::DaemonRig& rig, tray::Intent i,
                                   const std::function<bool(const std::string&)>& told) {
    if (!intents_->Send(std::move(i))) return ::testing::AssertionFailure() << "the queue refused the intent";
    return rig.Eventually("the user is told", tdaemon::kRunLimit,
                          [&] { return std::ranges::any_of(user->log.Items(), told); });
  }
  // Moves clock on whenever the action sleeps on it, until its tasks end.
  ::testing::AssertionResult RunOutOnClock(tdaemon::DaemonRig& rig, base::FakeClock& clock,
                                           std::chrono::nanoseconds step) {
    return rig.Eventually(
        "the action's tasks end on the clock", tdaemon::kRunLimit,
        [&] {
          if (controller_->RunningTasks() == 0) return true;
          if (clock.PendingTimers() > 0) clock.Advance(step);
          return false;
        },
        std::chrono::milliseconds(20));
  }
  app::ViewModel View() const { return view_.Now(); }

  std::shared_ptr<User> user = std::make_shared<User>();

 private:
  LiveView view_;
  const adapters::RepositoryContractClient client_;
  const adapters::ContractClient contract_;
  std::shared_ptr<IntentQueue> intents_ = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  std::unique_ptr<Controller> controller_;
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  runtime::Lifetime life_;
};

}  // namespace tavrel::actions::testing
