// An installation following the client view of this server: the daemon's
// client view monitor keeps a real service working copy (real svn through
// the server's svnserve relay) and its cache, while the administrator grants
// a repository with the program's own command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IsOk;

// The same identifier keys the registry entry, ends the service URL and comes back as ClientID in
// the view, so all three have to spell it alike.
constexpr char kFollower[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// Measured on the monitor's fake clock: the 60 s pass when the test advances it, not while it
// waits.
constexpr auto kInterval = 60s;

// svn as the installation runs it, logged in to _tavrel-client with its key.
class Installation {
 public:
  Installation(fs::path state, fs::path public_key, fs::path dir)
      : state_(std::move(state)), public_key_(std::move(public_key)), dir_(std::move(dir)) {}

  // Runs one svn command in dir_. args must not be empty, as args.front() names the command in the
  // error. A command that runs but exits nonzero also becomes an error, so a caller that sees a
  // result has the output of a successful svn.
  base::Result<std::string> Svn(std::vector<std::string> args) const {
    // svn starts the program in SVN_SSH for svn+ssh URLs, so the connection goes to the local
    // helper with the installation's public key instead of a real ssh. svn splits this value into
    // words, hence the plain spaces between the arguments.
    const std::string tunnel =
        std::string(TAVREL_SERVER_EXEC_LOCAL) + " " + state_.string() + " _tavrel-client " + public_key_.string();
    // A configuration directory of its own keeps the user's svn settings out of the test, and
    // --non-interactive turns a prompt into a failure instead of a hang.
    std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                     (dir_ / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = TAVREL_TRY(svntest::RunCommand(argv, {.cwd = dir_, .env = {"SVN_SSH=" + tunnel}, .timeout = 60s}));
    if (!r.ok()) return base::Fail("svn " + args.front() + ": " + r.Describe());
    return r.out;
  }

 private:
  fs::path state_, public_key_, dir_;
};

// Checks the service folder out on first use and updates it afterwards.
class ServiceUpdater final : public clientview::Updater {
 public:
  ServiceUpdater(const Installation& installation, std::string url)
      : installation_(installation), url_(std::move(url)) {}
  base::Result<std::string> Update(const base::Context&, const std::string& wc) override {
    // The .svn directory tells the two cases apart: the first cycle finds none and checks out,
    // which creates it, and the second cycle then updates the same copy.
    if (!fs::exists(fs::path(wc) / ".svn")) return installation_.Svn({"checkout", url_, wc});
    return installation_.Svn({"update", wc});
  }

 private:
  // Held by reference, so the installation must outlive the monitor that shares this updater.
  const Installation& installation_;
  std::string url_;
};

TEST(ClientViewFollowTest, AMonitorPicksUpAGrantedRepositoryWithinOneCycle) {
  testing::TempDir tmp;
  auto state = State::Init(tmp / "state");
  ASSERT_THAT(state, IsOk());
  const auto key = test::MakeKey(tmp.path(), "installation");
  ASSERT_THAT(state->CreateRepository("docs"), IsOk());
  // The client as its enrolment over 127.0.0.1 leaves it.
  ASSERT_THAT(state->AddClient(kFollower, key.public_line), IsOk());
  Enrolment e;
  e.ClientID = kFollower;
  // Has to come before the publication below, which commits nothing and answers 0 for a client
  // without a service repository.
  ASSERT_THAT(EnsureServiceRepository(*state, e), IsOk());
  {
    // Covers both the address and the publication, which needs the caller to hold it. The block
    // gives it back before the grant command, a separate process, changes the same state.
    auto lock = state->Lock();
    ASSERT_THAT(lock, IsOk());
    const base::WallTime now = base::Clock::Real()->WallNow();
    // Without a known address the view would leave the granted repository out, and the second view
    // would never list docs.
    ASSERT_THAT(state->NoteClientAddress(kFollower, "127.0.0.1:22", now), IsOk());
    ASSERT_THAT(PublishClientView(*state, kFollower, now), IsOk());
  }

  // The daemon's monitor, at the service URL and paths a client profile
  // names.
  const Installation installation(state->dir(), key.public_file, tmp.path());
  auto updater = std::make_shared<ServiceUpdater>(
      installation, "svn+ssh://_tavrel-client@127.0.0.1/clients/" + std::string(kFollower) + "/");
  // What the monitor task reports to outlives it.
  std::mutex mu;
  // Guarded by mu, since the monitor can report an error while the test reads the list.
  std::vector<std::string> errors;
  const auto clock = std::make_shared<base::FakeClock>();
  runtime::Admission admission;
  runtime::Lifetime lifetime(&admission);
  auto [cancellable, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  const base::Context ctx = runtime::WithLifetime(cancellable, &lifetime);
  // Declared after mu, errors and the installation, so it is destroyed before them, also when an
  // ASSERT returns early. It cancels first: waiting on a monitor nobody has told to stop would not
  // end.
  struct Stop {
    base::CancelFunc cancel;
    runtime::Lifetime& lifetime;
    ~Stop() {
      cancel();
      lifetime.Wait();
    }
  } stop{cancel, lifetime};
  clientview::MonitorConfig cfg{.Sync = {.WorkingCopy = (tmp / "service-wc").string(),
                                         .RelativeViewPath = std::string(kViewFile),
                                         .CachePath = (tmp / "cache" / "view.json").string()},
                                .Interval = kInterval,
                                .OnError =
                                    [&](const base::Error& err) {
                                      std::lock_guard lock(mu);
                                      errors.push_back(err.Message());
                                    },
                                .OnSync = nullptr};
  auto queue = clientview::Monitor(ctx, updater, cfg);
  const auto next = [&]() -> std::optional<clientview::View> {
    // This deadline comes from a context made without the fake clock, so advancing that clock does
    // not use it up.
    auto [wait, stop_waiting] = base::Context::WithTimeout(base::Context::Background(), 120s);
    auto got = queue->Receive(wait);
    stop_waiting();
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::nullopt;
  };

  const auto first = next();
  ASSERT_TRUE(first.has_value()) << ::testing::PrintToString(errors);
  EXPECT_EQ(first->ClientID, kFollower);
  // Generation 1 is the publication made above, before the monitor started.
  EXPECT_EQ(first->Generation, 1);
  EXPECT_TRUE(first->Repositories.empty());
  // The monitor sleeps until its next tick.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (clock->PendingTimers() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The tick must be armed before the clock moves. An advance made too early would find no timer
  // to fire, and the monitor would then sleep a full interval from the new time while the test
  // waits for a view.
  ASSERT_EQ(clock->PendingTimers(), 1u);

  // Runs as its own process, so the change can reach the monitor through the service repository
  // alone.
  auto granted = svntest::RunCommand({TAVREL_SERVER_BIN, "grant", state->dir().string(), kFollower, "docs", "r"});
  ASSERT_THAT(granted, IsOk());
  ASSERT_EQ(granted->exit_code, 0) << granted->err;

  // Exactly one interval: the second view has to come from this single tick.
  clock->Advance(kInterval);
  const auto second = next();
  ASSERT_TRUE(second.has_value()) << ::testing::PrintToString(errors);
  EXPECT_EQ(second->Generation, 2);
  ASSERT_EQ(second->Repositories.size(), 1u);
  const clientview::Repository& docs = second->Repositories[0];
  EXPECT_EQ(docs.DisplayName, "docs");
  EXPECT_EQ(docs.Access, "r");
  EXPECT_EQ(docs.State, "active");
  auto cached = clientview::CachedOrNone(cfg.Sync.CachePath);
  ASSERT_THAT(cached, IsOk());
  ASSERT_TRUE(cached->has_value());
  // The cache on disk has to hold the same generation as the view just received, not the first
  // one.
  EXPECT_EQ((*cached)->Generation, 2);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  }

  // The address the view gives is one the installation checks out.
  ASSERT_THAT(installation.Svn({"checkout", docs.URL, (tmp / "docs-wc").string()}), IsOk());
  auto uuid = installation.Svn({"info", "--show-item", "repos-uuid", (tmp / "docs-wc").string()});
  ASSERT_THAT(uuid, IsOk());
  // Comparing the repository's own UUID with RepoID shows that the URL leads to the granted
  // repository and not just to one that answers.
  EXPECT_EQ(base::TrimSpace(*uuid), docs.RepoID);
}

}  // namespace
}  // namespace tavrel::server
