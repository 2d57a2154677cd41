// lifecycle_bench.cpp: what a folder's creation and move cost through the
// desktop program's action controller, each beside the plain tools that do
// the same work, with real processes only.
//
// A user's server (tavrel-server) runs on loopback and a daemon enrols with
// it; the controller runs over the real lifecycle adapters and the
// presentation runner's live view, its questions answered at once.
//
//   create  a folder of --files files (default 300, about 220 bytes each, a
//           hundred to a folder): from the creation's confirmation to the
//           controller's "created" notice, which it gives once the daemon
//           reports the folder attached; beside `svnadmin create` + `svn
//           import` + `svn checkout` of the same files, the import and the
//           checkout over svn+ssh to the same server through the daemon's
//           own tunnel (`tavrel ssh-exec` with the enrolment's key).
//   move    that folder renamed beside itself through the settings' move:
//           from its confirmation to the controller's "moved" notice; beside
//           `mv` of a copy of the folder (its working copy included) within
//           the same parent.
//
// The controller polls the daemon at its product interval (3 s), so the
// figures carry what a user waits for; the daemon's own part of a creation
// (its contract request until it lists the folder attached, polled every
// 250 ms) is a row of its own. Each row is the median of --runs
// runs (default 3), each with a fresh folder. Figures mean something only
// from the optimised tree (`cmake --preset release`).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/live_desk.hpp"
#include "internal/gui/actions/user_fakes.hpp"
#include "internal/gui/adapters/lifecycle.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace tdaemon = ::tavrel::testing::daemon;
using Clock = std::chrono::steady_clock;
using testing::Answers;
using testing::LiveView;
using testing::User;

int g_files = 300;
int g_runs = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
using ::tavrel::testing::Median;

// One action of the controller with its answers: the seconds from the
// user's confirmation to the notice whose title is done.
class Action {
 public:
  Action(tdaemon::DaemonRig& rig, LiveView& view, Answers answers) : rig_(rig), view_(view), client_(rig.GUIClient()) {
    answers.on_confirm = [this] {
      std::lock_guard lock(mu_);
      confirmed_ = Clock::now();
    };
    user_->Answer(std::move(answers));
    Config cfg;
    cfg.Intents = intents_;
    cfg.ViewModel = [this] { return view_.Now(); };
    cfg.Prompter = user_;
    cfg.FolderPicker = user_;
    cfg.Picker = user_;
    cfg.Notifier = user_;
    cfg.Progress = user_;
    cfg.SettingsBrowser = user_;
    cfg.RepositoryCreator = std::make_shared<adapters::RepositoryCreateAdapter>(client_);
    cfg.RepositoryRelocator = std::make_shared<adapters::RepositoryRelocateAdapter>(client_);
    controller_ = std::make_unique<Controller>(std::move(cfg));
    runtime::Go(runtime::WithLifetime(ctx_, &life_), "action loop", [this] { controller_->Run(ctx_); });
  }
  ~Action() {
    cancel_();
    life_.Wait();
  }
  double Run(std::string kind, const std::string& repo_id, const std::string& done) {
    tray::Intent i;
    i.Kind = std::move(kind);
    i.ServerID = tdaemon::kServerID;
    i.RepoID = repo_id;
    EXPECT_TRUE(intents_->Send(std::move(i)));
    Clock::time_point told{};
    EXPECT_TRUE(rig_.Eventually(
        "the action's notice", tdaemon::kRunLimit,
        [&] {
          for (const std::string& line : user_->log.Items()) {
            if (line.find("|" + done + "|") != std::string::npos) {
              told = Clock::now();
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(5)))
        << ::testing::PrintToString(user_->log.Items());
    std::lock_guard lock(mu_);
    return told == Clock::time_point{} ? 0 : Seconds(told - confirmed_);
  }

 private:
  tdaemon::DaemonRig& rig_;
  LiveView& view_;
  const adapters::RepositoryContractClient client_;
  std::shared_ptr<User> user_ = std::make_shared<User>();
  std::shared_ptr<IntentQueue> intents_ = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  std::unique_ptr<Controller> controller_;
  std::mutex mu_;
  Clock::time_point confirmed_{};
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  runtime::Lifetime life_;
};

class LifecycleBench : public tdaemon::DaemonEndToEnd {
 protected:
  // The seconds of a command that must succeed.
  double Timed(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    const auto from = Clock::now();
    auto r = svntest::RunCommandOk(argv, {.cwd = {}, .env = env, .timeout = std::chrono::minutes(30)});
    const double took = Seconds(Clock::now() - from);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    last_out_ = r ? r->out : "";
    return took;
  }
  std::vector<std::string> Svn(std::vector<std::string> args) {
    std::vector<std::string> argv = {"svn", "--non-interactive", "--config-dir", (tmp_ / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The tunnel command line svn+ssh runs through for the enrolment's key,
  // known hosts and the host of url.
  std::string TunnelFor(const std::string& url) {
    if (auto st = client::UseSSHTunnelProgram(TAVREL_BIN); !st) ADD_FAILURE() << st.error().Message();
    auto profile = base::json::Decode(::tavrel::testing::ReadFile(ProfileFile()));
    EXPECT_TRUE(profile.has_value());
    if (!profile) return "";
    std::string host = url.substr(url.find("://") + 3);
    host = host.substr(0, host.find('/'));
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    return client::BuildSSHCommand(profile->value("identity_file", ""), profile->value("known_hosts", ""),
                                   profile->value("ssh_port", 0), host);
  }
  std::string last_out_;
};

void Row(const char* what, double ours, double theirs, const std::string& baseline) {
  std::printf("%-40s %8.2f s   %-44s %8.2f s   ratio %.2f\n", what, ours, baseline.c_str(), theirs,
              theirs > 0 ? ours / theirs : 0.0);
  std::fflush(stdout);
}

TEST_F(LifecycleBench, CreationAndMoveBesideThePlainTools) {
  EnrolFollowingEvery("2s");
  ASSERT_FALSE(HasFatalFailure());
  LiveView view(GUIClient());
  ASSERT_TRUE(Eventually("the view offers creation", tdaemon::kRunLimit, [&] {
    const app::ViewModel vm = view.Now();
    return vm.Connected && !vm.Stale && std::ranges::any_of(vm.Servers, [](const app::ServerViewModel& s) {
             return s.ID == tdaemon::kServerID && s.CanOfferRepositoryCreation();
           });
  }));
  const std::map<std::string, std::string> files = FolderFiles(g_files, "d");
  std::vector<double> create, create_daemon, create_plain, move, move_plain;
  for (int run = 0; run < g_runs; ++run) {
    const std::string name = "Projekt" + std::to_string(run);
    const fs::path folder = fs::canonical(tmp_.path()) / "desk" / name;
    Write(folder, files);
    {
      Action a(
          *this, view,
          {.picked = folder.string(), .name = name, .choice = {}, .archives = {}, .confirm = true, .on_confirm = {}});
      create.push_back(a.Run("create_repository", {}, "Repozytorium utworzone"));
    }
    ASSERT_FALSE(HasFatalFailure());
    std::string repo_id;
    ASSERT_TRUE(Eventually("the view lists it movable", tdaemon::kRunLimit, [&] {
      const app::ViewModel vm = view.Now();
      for (const app::RepoViewModel& r : vm.Repos) {
        if (fs::path(r.LocalPath) == folder && r.Attached && vm.CanMoveRepository(r)) repo_id = r.ID;
      }
      return !repo_id.empty();
    }));

    // The same files by the plain tools, through the same server.
    ASSERT_NO_FATAL_FAILURE(Timed(Svn({"info", "--show-item", "url", folder.string()})));
    const std::string url(base::TrimSpace(last_out_));
    const std::string tunnel = TunnelFor(url);
    const std::string plain_id = server_.Admin("create-repo", {"Plain" + std::to_string(run), ClientID()});
    ASSERT_FALSE(plain_id.empty());
    // The server serves a repository by its folder's name.
    const std::string plain_url = url.substr(0, url.rfind('/') + 1) + ServerRepository(plain_id).filename().string();
    const fs::path scratch = tmp_ / ("svnadmin-" + std::to_string(run));
    const fs::path source = tmp_ / ("plain-source-" + std::to_string(run));
    Write(source, files);
    double plain = Timed({"svnadmin", "create", scratch.string()});
    plain += Timed(Svn({"import", "-q", "-m", "import", source.string(), plain_url}), {"SVN_SSH=" + tunnel});
    plain += Timed(Svn({"checkout", "-q", plain_url, (tmp_ / ("plain-wc-" + std::to_string(run))).string()}),
                   {"SVN_SSH=" + tunnel});
    create_plain.push_back(plain);
    ASSERT_FALSE(HasFatalFailure());

    // The daemon's own part: the contract's request until it lists the
    // folder attached, polled every 250 ms.
    {
      tdaemon::Attached direct;
      std::string operation_id;
      // The writing of the files (milliseconds) counts too.
      const auto from = Clock::now();
      RequestCreate("Direct" + std::to_string(run), files, direct, operation_id);
      ASSERT_FALSE(HasFatalFailure());
      FollowToAttached(operation_id, direct);
      ASSERT_FALSE(HasFatalFailure());
      create_daemon.push_back(Seconds(Clock::now() - from));
    }

    // The move beside itself, and mv of a copy of the moved folder.
    const fs::path target = folder.parent_path() / (name + "-moved");
    {
      Action a(*this, view,
               {.picked = folder.parent_path().string(),
                .name = target.filename().string(),
                .choice = {},
                .archives = {},
                .confirm = true,
                .on_confirm = {},
                .settings = {.action = "move_folder", .server_id = tdaemon::kServerID, .repo_id = repo_id}});
      move.push_back(a.Run("settings", repo_id, "Folder przeniesiony"));
    }
    ASSERT_FALSE(HasFatalFailure());
    const fs::path copy = tmp_ / ("mv-" + std::to_string(run));
    fs::copy(target, copy, fs::copy_options::recursive);
    move_plain.push_back(Timed({"mv", copy.string(), copy.string() + "-moved"}));
  }
  std::printf("lifecycle_bench: %d files, %d runs, medians\n", g_files, g_runs);
  Row("create: confirmation to attached", Median(create), Median(create_plain),
      "svnadmin create + svn import + svn checkout");
  Row("create: the daemon's request to attached", Median(create_daemon), Median(create_plain),
      "svnadmin create + svn import + svn checkout");
  Row("move: confirmation to moved", Median(move), Median(move_plain), "mv");
}

}  // namespace
}  // namespace tavrel::actions

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--files=")) {
      tavrel::actions::g_files = std::atoi(std::string(a.substr(8)).c_str());
    } else if (a.starts_with("--runs=")) {
      tavrel::actions::g_runs = std::atoi(std::string(a.substr(7)).c_str());
    } else {
      std::fprintf(stderr, "usage: gui_actions_lifecycle_bench [--files=N] [--runs=N]\n");
      return 2;
    }
  }
  if (tavrel::actions::g_files < 1 || tavrel::actions::g_runs < 1) {
    std::fprintf(stderr, "gui_actions_lifecycle_bench: the counts must be positive\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
