// standin_rig.hpp: the real controller and the real lifecycle adapters
// against a daemon stand-in that answers each command from a script (a real
// daemon cannot fail, stall or report an import on demand), with the
// actions' waits on a clock the test moves.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions::testing {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;

// One daemon request: the second of the test clock it came at, its command
// and payload.
struct Sent {
  int64_t second;
  std::string command;
  std::string payload;
  bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sent& s) {
  return out << "@" << s.second << " " << s.command << " " << s.payload;
}

inline std::string Status(std::string_view state, std::string_view error = {}, std::string_view key = {}) {
  return base::Sprintf(R"({"operation_id":"op-1","server_id":"s1","local_path":"","state":"%s","last_error":"%s",)"
                       R"("last_error_key":"%s"})",
                       state, error, key);
}

// One action on a fresh stand-in, controller and folder; the clock moves
// a second at a time while the action waits on it.
class StandInRig {
 public:
  // On the real clock the actions' pauses are short instead of moved.
  explicit StandInRig(std::map<std::string, std::vector<std::string>> script, bool archives = false,
                      bool real_clock = false)
      : script_(std::move(script)),
        daemon_(tmp_ / "tavrel.sock",
                ::tavrel::testing::standin::Answer([this](const cv1::Request& q) { return answer(q); })) {
    view_.Connected = true;
    view_.Capabilities = {{"repo.create_archive", archives}};
    app::ServerViewModel s;
    s.ID = "s1";
    s.ClientRole = "rw";
    s.CanCreateRepositories = true;
    view_.Servers = {s};
    app::RepoViewModel other;
    other.ID = "other";
    other.ServerID = "s1";
    other.Attached = true;
    other.LocalPath = (tmp_ / "Work").string();
    view_.Repos = {other};
    ipcclient::Client c;
    c.socket_path = tmp_ / "tavrel.sock";
    c.timeout = std::chrono::seconds(30);
    c.client_id = "tavrel-gui";
    client_ = std::make_unique<adapters::RepositoryContractClient>(c);
    Config cfg;
    cfg.Intents = intents_;
    cfg.ViewModel = [this] {
      std::lock_guard lock(mu_);
      return view_;
    };
    cfg.Prompter = user_;
    cfg.FolderPicker = user_;
    cfg.Picker = user_;
    cfg.Notifier = user_;
    cfg.Progress = user_;
    cfg.RepositoryCreator = std::make_shared<adapters::RepositoryCreateAdapter>(*client_);
    cfg.RepositoryAttacher = std::make_shared<adapters::RepositoryAttachAdapter>(*client_);
    cfg.RepositoryRelocator = std::make_shared<adapters::RepositoryRelocateAdapter>(*client_);
    cfg.RepositoryLocator = std::make_shared<adapters::RepositoryLocateAdapter>(*client_);
    cfg.SettingsBrowser = user_;
    cfg.Refresh = [this] { refreshes.Add(true); };
    cfg.CreationStatusPollTimeout = std::chrono::seconds(60);
    if (real_clock) {
      cfg.CreationStatusPollInterval = std::chrono::milliseconds(20);
    } else {
      cfg.Clock = clock_;
    }
    cfg.Reconnect = [this] { reconnects.Add(true); };
    controller_ = std::make_unique<Controller>(std::move(cfg));
    runtime::Go(runtime::WithLifetime(ctx_, &life_), "action loop", [this] { controller_->Run(ctx_); });
  }
  ~StandInRig() {
    cancel_();
    life_.Wait();
  }
  const fs::path& dir() const { return tmp_.path(); }
  const std::string& real_dir() const { return real_dir_; }
  // What the daemon's view shows once a status read answers "attached"
  // (by default: the created folder, listed); set before the action starts.
  void OnAttached(std::function<void(app::ViewModel&)> edit) { on_attached_ = std::move(edit); }
  void EditView(const std::function<void(app::ViewModel&)>& edit) {
    std::lock_guard lock(mu_);
    edit(view_);
  }
  app::ViewModel View() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  // Called under the view's lock for every daemon request, before its
  // answer is chosen; may edit the view or move the clock.
  void OnRequest(std::function<void(const cv1::Request&, app::ViewModel&)> hook) { on_request_ = std::move(hook); }
  void Send(std::string kind = "create_repository", std::string repo = {}, std::string path = {}) {
    tray::Intent i;
    i.Kind = std::move(kind);
    i.RepoID = std::move(repo);
    i.ServerID = "s1";
    i.Path = std::move(path);
    ASSERT_TRUE(intents_->Send(std::move(i)));
  }
  // Moves the clock a step at a time while the action waits on it, until
  // no task runs. Every wait of the action must be a whole number of steps:
  // a timer that falls due inside a step lets the action read the clock
  // either at the timer or at the step's end.
  void RunToEnd(std::chrono::milliseconds step = std::chrono::seconds(1)) {
    while (true) {
      ASSERT_TRUE(WaitUntil([&] { return clock_->PendingTimers() > 0 || controller_->RunningTasks() == 0; }));
      if (controller_->RunningTasks() == 0) return;
      clock_->Advance(step);
    }
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const std::string& line : user_->log.Items()) out.push_back(Replace(line, real_dir_, "{dir}"));
    return out;
  }
  std::vector<Sent> Requests() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  Controller& controller() { return *controller_; }
  base::FakeClock& clock() { return *clock_; }
  Calls<bool> reconnects;
  Calls<bool> refreshes;
  User& user() { return *user_; }

 private:
  std::string answer(const cv1::Request& q) {
    std::lock_guard lock(mu_);
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - start_).count();
    sent_.push_back({second, q.command, Replace(q.payload, real_dir_, "{dir}")});
    if (on_request_) on_request_(q, view_);
    std::vector<std::string>& answers = script_[q.command];
    if (answers.empty()) return ::tavrel::testing::standin::OkLine(q);
    std::string next = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    if (next == "refuse") {
      return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, {.code = "REPO-2001",
                                                                   .severity = "ERROR",
                                                                   .hint = {},
                                                                   .message_key = "repo.create_failed",
                                                                   .details = {{"detail", "server full"}}})) +
             "\n";
    }
    if (next == "busy") {
      return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, {.code = "HEAD-2026",
                                                                   .severity = "INFO",
                                                                   .hint = "RETRY_LOCAL",
                                                                   .message_key = "head.anchor_busy",
                                                                   .details = {}})) +
             "\n";
    }
    if (next.find(R"("state":"attached")") != std::string::npos && on_attached_) {
      on_attached_(view_);
    } else if (next.find(R"("state":"attached")") != std::string::npos) {
      // The daemon lists the folder once it is attached.
      app::RepoViewModel made;
      made.ID = "made";
      made.ServerID = "s1";
      made.Attached = true;
      made.Access = "rw";
      made.LocalPath = real_dir_ + "/Oferta";
      view_.Repos.push_back(made);
    }
    return ::tavrel::testing::standin::OkLine(q, next);
  }

  ::tavrel::testing::TempDir tmp_;
  // The folders as the action names them.
  const std::string real_dir_ = fs::canonical(tmp_.path()).string();
  std::shared_ptr<User> user_ = std::make_shared<User>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  const base::Clock::TimePoint start_ = clock_->Now();
  mutable std::mutex mu_;
  app::ViewModel view_;
  std::map<std::string, std::vector<std::string>> script_;
  std::vector<Sent> sent_;
  std::function<void(app::ViewModel&)> on_attached_;
  std::function<void(const cv1::Request&, app::ViewModel&)> on_request_;
  ::tavrel::testing::standin::ScriptedDaemon daemon_;
  std::unique_ptr<adapters::RepositoryContractClient> client_;
  std::shared_ptr<IntentQueue> intents_ = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  std::unique_ptr<Controller> controller_;
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  runtime::Lifetime life_;
};

}  // namespace tavrel::actions::testing
