// Anchor repair run by the real controller, its view model from the real
// presentation runner over the daemon's contract server with stand-in
// services (the real daemon cannot be made to damage an anchor on demand),
// the repair itself the real "tavrel anchor-repair" through the adapters'
// elevator against the real tavrel-cloudfs with a mounted root whose
// placeholders were damaged while the service was away. The damage the view
// shows is read from the root itself, so it leaves only when the command
// really removed the entries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/cloudfs/service.hpp"
#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/latest_view.hpp"
#include "internal/gui/actions/test_fakes.hpp"
#include "internal/gui/adapters/adapters.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/contract_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "internal/winlayer/elevator.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {
namespace {

namespace fs = std::filesystem;
namespace wcf = winlayer::cloudfiles;
namespace cv1 = contract::v1;
using testing::Calls;

constexpr auto kLimit = std::chrono::seconds(120);

// Clicks "yes" on every confirmation and keeps every window's key.
class Yes : public platform::Prompter {
 public:
  base::Result<bool> Confirm(const base::Context&, const platform::ConfirmRequest& r) override {
    shown.Add(r.presentation_key + "|" + r.text);
    return true;
  }
  base::Result<platform::PromptTextResult> PromptText(const base::Context&,
                                                      const platform::PromptTextRequest&) override {
    return platform::PromptTextResult{.value = {}, .cancelled = true};
  }
  base::Status ShowInfo(const base::Context&, const platform::InfoRequest& r) override {
    shown.Add(r.presentation_key + "|" + r.title);
    return base::Ok();
  }
  Calls<std::string> shown;
};

// The real repairer; once the command ended, the change is announced as the
// daemon's damage watch announces what it found.
class Announcing : public AnchorRepairer {
 public:
  Announcing(std::shared_ptr<AnchorRepairer> real, ipcserver::Server& server, std::string repo_id)
      : real_(std::move(real)), server_(server), repo_id_(std::move(repo_id)) {}
  std::pair<AnchorRepairOutcome, std::optional<base::Error>> RepairAnchor(const base::Context& ctx,
                                                                          const std::string& root,
                                                                          bool reattach_only) override {
    auto outcome = real_->RepairAnchor(ctx, root, reattach_only);
    server_.NewRepoEvent(repo_id_, "repo.state_changed");
    return outcome;
  }

 private:
  std::shared_ptr<AnchorRepairer> real_;
  ipcserver::Server& server_;
  std::string repo_id_;
};

void Damage(const std::string& backing) {
  ASSERT_EQ(setxattr(backing.c_str(), "user.tavrel.ranges", "9-1", 3, 0), 0) << backing;
  ASSERT_EQ(setxattr(backing.c_str(), "user.tavrel.placeholder", "partial", 7, 0), 0) << backing;
}

bool Present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST(AnchorRepairEndToEnd, TheDamagedEntriesGoThroughTheElevatedCommandAndTheOutcomeWaitsForTheViewToHeal) {
  if (auto why = wcf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ::tavrel::testing::TempDir dir;
  for (const char* sub : {"root", "run", "state"}) fs::create_directories(dir.path() / sub);
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  // The command finds the cloud-files service where the user's session
  // keeps it; set before any thread of the test starts.
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1), 0);
  const std::string root = fs::canonical(dir.path() / "root").string();
  const fs::path socket = dir.path() / "run" / "tavrel" / "cloudfs.sock";
  // The user may detach the filter: the service lists this user as its
  // administrator.
  ::tavrel::testing::WriteFile(
      dir.path() / "state" / "settings.json",
      R"({"schema":"tavrel.cloudfs-settings/v1","admin_uids":[)" + std::to_string(geteuid()) + "]}\n");
  wcf::testing::ServiceProcess service;
  ASSERT_THAT(service.Start(TAVREL_CLOUDFS_BIN, dir.path() / "state", socket), ::tavrel::testing::IsOk());
  const base::ScopeExit unmount([&] { base::IgnoreError(cloudfs::ClearStaleMounts(root), "the folder goes"); });
  {
    auto platform = std::make_unique<wcf::Platform>(socket);
    wcf::HRESULT hr = platform->RegisterSyncRoot(root, {"home\x1fvf", "Tavrel", "1"});
    if (hr == wcf::HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_EQ(hr, wcf::kS_OK);
    std::vector<wcf::PlaceholderCreateInfo> items(2);
    for (size_t i = 0; i < 2; ++i) {
      items[i].relative_name = i == 0 ? "bad.bin" : "worse.bin";
      items[i].identity = "tavrel.remote/v1:1:5:" + items[i].relative_name;
      items[i].size = 5;
      items[i].mode = 0644;
    }
    ASSERT_EQ(platform->CreatePlaceholders(root, items), wcf::kS_OK);
    ::tavrel::testing::WriteFile(root + "/good.txt", "fine");
  }
  service.Stop();
  ASSERT_FALSE(wcf::testing::MountedAt(root));
  ASSERT_NO_FATAL_FAILURE(Damage(root + "/bad.bin"));
  ASSERT_NO_FATAL_FAILURE(Damage(root + "/worse.bin"));
  ASSERT_THAT(service.Start(TAVREL_CLOUDFS_BIN, dir.path() / "state", socket), ::tavrel::testing::IsOk());
  ASSERT_TRUE(wcf::testing::MountedAt(root));

  ::tavrel::testing::standin::ContractServer daemon;
  daemon.server().RegisterRepoAccess("vf", "svn+ssh://home/vf", root, "home", "rw");
  ASSERT_TRUE(daemon.SetAnchorDamageSource("home", "vf", [root]() -> std::optional<cv1::AnchorDamage> {
    const int64_t left = (Present(root + "/bad.bin") ? 1 : 0) + (Present(root + "/worse.bin") ? 1 : 0);
    if (left == 0) return std::nullopt;
    return cv1::AnchorDamage{.Entries = left};
  }));
  ASSERT_THAT(daemon.Start(), ::tavrel::testing::IsOk());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  runtime::Lifetime life;
  testing::LatestView view{kLimit};
  std::unique_ptr<app::App> runner =
      app::App::New({.Client = daemon.Client("tavrel-gui"), .OnChange = [&](app::ViewModelRef vm) { view.Set(vm); }});
  runtime::Go(runtime::WithLifetime(ctx, &life), "presentation runner", [&, ctx = ctx] { runner->Run(ctx); });
  const auto damaged = [](const app::ViewModel& v) {
    return std::ranges::any_of(v.Repos, [](const app::RepoViewModel& r) {
      return r.ID == "vf" && r.Attached && r.AnchorDamage && r.AnchorDamage->Entries == 2;
    });
  };
  ASSERT_TRUE(view.WaitFor(damaged));

  auto yes = std::make_shared<Yes>();
  auto intents = std::make_shared<IntentQueue>(kIntentQueueCapacity);
  Config cfg;
  cfg.Intents = intents;
  cfg.ViewModel = [&view] { return view.Get(); };
  cfg.Prompter = yes;
  cfg.AnchorRepairer = std::make_shared<Announcing>(
      std::make_shared<adapters::AnchorRepairAdapter>(TAVREL_MAIN_PROGRAM, std::make_shared<winlayer::UserElevator>()),
      daemon.server(), "vf");
  Controller controller(std::move(cfg));
  runtime::Go(runtime::WithLifetime(ctx, &life), "action loop", [&, ctx = ctx] { controller.Run(ctx); });
  tray::Intent repair;
  repair.Kind = "repair_anchor";
  repair.ServerID = "home";
  repair.RepoID = "vf";
  ASSERT_TRUE(intents->Send(repair));

  // The confirmation, then the outcome: said only once the view no longer
  // shows the damage (the settle would otherwise hold it for 90 s).
  ASSERT_TRUE(yes->shown.WaitFor(2));
  const std::vector<std::string> shown = yes->shown.Items();
  EXPECT_EQ(shown[0], "confirm.repairAnchor|Tavrel usunie 2 nieczytelnych wpisów z folderu " + root +
                          ". Windows na chwilę wyłączy pliki w chmurze na całym dysku " + root +
                          ". Potrzebne są uprawnienia administratora; bez zgody nic nie zostanie zmienione.");
  EXPECT_EQ(shown[1], "info.repairAnchorDone|Folder root jest naprawiony");
  const app::ViewModel healed = view.Get();
  EXPECT_TRUE(
      std::ranges::none_of(healed.Repos, [](const app::RepoViewModel& r) { return r.AnchorDamage.has_value(); }));
  EXPECT_FALSE(Present(root + "/bad.bin"));
  EXPECT_FALSE(Present(root + "/worse.bin"));
  EXPECT_TRUE(wcf::testing::MountedAt(root));
  EXPECT_EQ(::tavrel::testing::ReadFile(root + "/good.txt"), "fine");

  intents->Close();
  cancel();
  life.Wait();
  service.Stop();
}

}  // namespace
}  // namespace tavrel::actions
