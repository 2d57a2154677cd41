// server_view_e2e_test.cpp: an installation enrolled with the real user's
// server on loopback follows its client view: the daemon's service-projection
// updater under the client view monitor, at the paths of the activated
// client profile, picks up a repository the administrator grants within one
// cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel/activation_service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/process.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/deploy/activation.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/statelane/server_monitor.hpp"

namespace tavrel::cmd {

using statelane::MonitorParams;
using statelane::MonitorParamsOf;
using statelane::ServiceProjectionUpdater;
using statelane::ServiceWCPreparation;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

// The server and its svn exchanges are real, but the monitor's interval runs on a fake clock. The
// second cycle therefore starts only when the test advances that clock after the grant, and one
// advance of one interval has to be enough to bring the new repository.
TEST(ServerViewE2E, AnEnrolledDaemonPicksUpAGrantedRepositoryWithinOneCycle) {
  TempDir tmp;
  server::test::LoopbackServer server{TAVREL_SERVER_BIN, tmp / "server-side"};
  auto bootstrap = deploy::BootstrapSigner();
  ASSERT_THAT(bootstrap, IsOk());
  server.Admin("init", {});
  server.UseBootstrapKey(bootstrap->AuthorizedKey());
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const fs::path known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const fs::path root = tmp / "servers";
  // The repository exists before enrolment but is granted to nobody here, so the first view must
  // come back without it and the later grant is the only change between the two views.
  ASSERT_FALSE(server.Admin("create-repo", {"docs"}).empty());

  // Enrolment as the installation runs it: begin on the command line, finish
  // in the daemon's activation service.
  ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
  auto begun =
      base::Run(base::Context::Background(),
                {.program = TAVREL_BIN,
                 .args = {"activate-begin", "--server-id", "home", "--server", address, "--known-hosts",
                          known_hosts.string(), "--state-root=" + root.string(), "--email", "ann@example.org"}});
  ASSERT_EQ(begun.exit.code, 0) << begun.stderr_data;
  // The code is read from the server's side after activate-begin has succeeded; exactly one is
  // expected, so codes[0] can only belong to this enrolment.
  const auto codes = server.OneTimeCodes();
  ASSERT_EQ(codes.size(), 1u);
  ActivationService service;
  std::optional<clientprofile::Profile> profile;
  // Set before Finish, which hands the activated profile over through this callback. The optional
  // tells a callback that never ran from one that delivered a profile.
  service.onProfile = [&](const clientprofile::Profile& p) { profile = p; };
  // The server name, address, known-hosts file and state root repeat those given to
  // activate-begin, so that both halves work on the same enrolment.
  auto finished =
      service.Finish(base::Context::Background(), {"home", address, known_hosts.string(), root.string(), 0, codes[0]});
  ASSERT_THAT(finished, IsOk());
  ASSERT_EQ(finished->State, "active");
  ASSERT_TRUE(profile.has_value());

  // The monitor's updater and paths, as the daemon builds them for the
  // profile.
  const MonitorParams params = MonitorParamsOf(*profile, false);
  client::Options opts;
  opts.SvnPath = "svn";
  opts.NativeSVNPath = nativesvn::NativeSVNPath();
  opts.Timeout = 120s;
  opts.SSHIdentityFile = params.identityFile;
  opts.SSHKnownHosts = params.knownHosts;
  opts.SSHPort = static_cast<int>(params.sshPort);
  opts.SSHHostName = "127.0.0.1";
  std::shared_ptr<client::Client> svn = client::New(std::move(opts));
  auto updater = std::make_shared<ServiceProjectionUpdater>(
      svn, params.serviceURL, ServiceWCPreparation(params.serverID, params.clientID, params.serviceURL, svn));

  // What the monitor task reports to outlives it.
  std::mutex mu;
  std::vector<std::string> errors;
  const auto clock = std::make_shared<base::FakeClock>();
  runtime::Admission admission;
  runtime::Lifetime lifetime(&admission);
  // Only the monitor's context carries the fake clock; the waits in next() use a plain background
  // context and so run in real time.
  auto [cancellable, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  const base::Context ctx = runtime::WithLifetime(cancellable, &lifetime);
  // Locals are destroyed in reverse order, so this runs before the lifetime, the error list and
  // its mutex go away, also when a failed ASSERT returns early. Cancelling must precede Wait: a
  // monitor sleeping on a clock that nobody advances would not end by itself.
  struct Stop {
    base::CancelFunc cancel;
    runtime::Lifetime& lifetime;
    ~Stop() {
      cancel();
      lifetime.Wait();
    }
  } stop{cancel, lifetime};
  const base::Clock::Duration interval = 60s;
  clientview::MonitorConfig cfg{.Sync = params.syncConfig,
                                .Interval = interval,
                                .OnError =
                                    [&](const base::Error& err) {
                                      // The monitor may report from its own thread while the test
                                      // prints the list, so both sides take the lock.
                                      std::lock_guard lock(mu);
                                      errors.push_back(err.Message());
                                    },
                                .OnSync = nullptr};
  auto queue = clientview::Monitor(ctx, updater, cfg);
  // Empty in two cases: a failed or timed-out Receive, which also records a failure here, and a
  // successful Receive that carries no view, which only the caller's ASSERT catches.
  const auto next = [&]() -> std::optional<clientview::View> {
    auto [wait, stop_waiting] = base::Context::WithTimeout(base::Context::Background(), 180s);
    auto got = queue->Receive(wait);
    stop_waiting();
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::nullopt;
  };
  const auto reported = [&] {
    std::lock_guard lock(mu);
    return ::testing::PrintToString(errors);
  };

  const auto first = next();
  ASSERT_TRUE(first.has_value()) << reported();
  EXPECT_EQ(first->ClientID, profile->ClientID);
  EXPECT_EQ(first->Generation, 1);
  EXPECT_EQ(first->ClientRole, "normal");
  EXPECT_TRUE(first->CanCreateRepositories());
  EXPECT_TRUE(first->Repositories.empty());
  // The monitor must have armed its interval timer before the clock moves. If it armed one after
  // the advance, that timer would be due 60 s past the new time and nothing would move the clock
  // again. The deadline uses the steady clock because the fake one stands still.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (clock->PendingTimers() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The loop also ends at its deadline, so the count is checked again.
  ASSERT_EQ(clock->PendingTimers(), 1u);

  // Granted while the monitor sleeps, so the next fetch is the first that can see it.
  server.Admin("grant", {profile->ClientID, "docs", "rw"});
  clock->Advance(interval);
  const auto second = next();
  ASSERT_TRUE(second.has_value()) << reported();
  EXPECT_EQ(second->Generation, 2);
  ASSERT_EQ(second->Repositories.size(), 1u);
  EXPECT_EQ(second->Repositories[0].DisplayName, "docs");
  EXPECT_EQ(second->Repositories[0].URL, "svn+ssh://_tavrel-client@127.0.0.1/docs");
  EXPECT_EQ(second->Repositories[0].Access, "rw");
  // The outer result tells whether the cache could be read, the inner optional whether a view was
  // there; the file must already hold the second generation.
  auto cached = clientview::CachedOrNone(params.syncConfig.CachePath);
  ASSERT_THAT(cached, IsOk());
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ((*cached)->Generation, 2);
  // An empty vector prints as "{}", so neither cycle may have reported an error.
  EXPECT_EQ(reported(), "{}");
}

}  // namespace
}  // namespace tavrel::cmd
