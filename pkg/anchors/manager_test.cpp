// The manager's run loop over a real lifecycle store: which records get an
// anchor task, what each task shows while its preparation fails, and what
// ends a task; the daemon without a usable helper; the folder check and the
// verb runner against scripts standing in for helper builds (the answers a
// real helper gives only on a foreign provider's root); the download consent
// of a connection whose script asks for too many files, seen through a real
// contract server.
#include "pkg/anchors/manager.hpp"
#include "pkg/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/provisioner/local_intent.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace ab = anchorbridge;

// Waits, bounded for a failure only, until pred holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = localrepo::Store::Open(dir_.path() / "repository-lifecycle.json");
    ASSERT_THAT(store, IsOk());
    store_ = *store;
  }

  localrepo::Record Attached(const std::string& server, const std::string& repo, const std::string& local,
                             bool anchor = true) {
    auto begun = anchor ? store_->BeginAnchorAttach(server, repo, local, false)
                        : store_->BeginAttach(server, repo, local, false);
    EXPECT_THAT(begun, IsOk());
    EXPECT_THAT(store_->ApproveAttach(begun->OperationID, server, repo, "svn+ssh://h/" + repo, "rw"), IsOk());
    auto done = store_->MarkAttached(begun->OperationID, repo);
    EXPECT_THAT(done, IsOk());
    return *done;
  }

  // A manager whose run loop turns only when woken, so that each step of a
  // test is one turn it asks for.
  std::unique_ptr<anchorManager> Manager(anchorPorts ports) {
    managerOptions o;
    o.helper = "/nonexistent/tavrel-cfapi";
    o.lifecycle = store_;
    o.reconcileEvery = 24h;
    o.retryAfter = 1ms;
    return std::make_unique<anchorManager>(std::move(o), std::move(ports));
  }

  // Options on the test's clock: a pause of 5 s after a failed attempt,
  // doubling up to 40 s, and no reconciliation tick in a test's time.
  managerOptions Paced(std::shared_ptr<base::FakeClock> clock) {
    managerOptions o;
    o.lifecycle = store_;
    o.clock = std::move(clock);
    o.reconcileEvery = 24h;
    o.retryAfter = 5s;
    o.retryLimit = 40s;
    return o;
  }

  std::optional<contract::v1::AnchorRuntimeStatus> Phase(anchorManager& m, const localrepo::Record& r) {
    return m.phases().runtimeOf(anchorKey(r));
  }

  tavrel::testing::TempDir dir_;
  std::shared_ptr<localrepo::Store> store_;
};

TEST_F(ManagerTest, ServedAnchorsGetOneTaskEachThatShowsWhyItsPreparationFails) {
  std::atomic<bool> on{true};
  std::mutex mu;
  std::multiset<std::string> prepared;
  anchorPorts ports;
  ports.virtualEnabled = [&](const std::string& server) { return on.load() && server == "srv"; };
  ports.prepare = [&](const base::Context&, const localrepo::Record& r) -> base::Status {
    std::lock_guard lock(mu);
    prepared.insert(r.RepoID);
    return base::Fail("the folder is not ready: " + r.RepoID);
  };
  auto m = Manager(std::move(ports));
  const auto served = Attached("srv", "a", (dir_.path() / "a").string());
  const auto other_server = Attached("off", "b", (dir_.path() / "b").string());
  const auto plain = Attached("srv", "d", (dir_.path() / "d").string(), /*anchor=*/false);
  EXPECT_TRUE(m->served(served));
  for (const auto& r : {other_server, plain}) EXPECT_FALSE(m->served(r)) << r.RepoID;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { m->run(ctx); });
  ASSERT_TRUE(Eventually([&] {
    auto p = Phase(*m, served);
    return p && p->Phase == "failed" && p->Detail == "the folder is not ready: a";
  }));
  // The failure stays shown while the task tries again (preparing does not
  // replace it), and only the served record is tried.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return prepared.count("a") >= 3;
  }));
  EXPECT_EQ(Phase(*m, served)->Phase, "failed");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(prepared.size(), prepared.count("a"));
  }
  EXPECT_TRUE(m->connection("srv", "a").has_value());

  // Switched off: the task ends and takes its phase with it.
  on = false;
  m->notifyLifecycle();
  ASSERT_TRUE(Eventually([&] { return !Phase(*m, served).has_value(); }));
  m->notifyLifecycle();
  ASSERT_TRUE(Eventually([&] { return !m->connection("srv", "a").has_value(); }));
  cancel();
  loop.join();
}

// A folder that keeps failing is tried at a pause that doubles up to its
// limit, and its failure is logged when it first appears and when it
// changes, not at every attempt; an attempt whose helper connected starts
// the pause over. The clock is the test's, so each pause is seen to hold
// until its very end.
TEST_F(ManagerTest, AnAnchorThatKeepsFailingIsTriedLessOftenAndItsFailureLoggedOnce) {
  auto clock = std::make_shared<base::FakeClock>();
  const std::filesystem::path helper = dir_.path() / "helper";
  // Reports the connection and ends, as a helper does whose folder went.
  tavrel::testing::WriteFile(
      helper, "#!/bin/sh\necho '{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}'\n");
  ::chmod(helper.c_str(), 0755);
  std::mutex mu;
  int attempts = 0;
  std::string why = "the folder is not ready";
  anchorPorts ports;
  ports.virtualEnabled = [](const std::string&) { return true; };
  ports.prepare = [&](const base::Context&, const localrepo::Record&) -> base::Status {
    std::lock_guard lock(mu);
    attempts++;
    if (why.empty()) return base::Ok();
    return base::Fail(why);
  };
  managerOptions o = Paced(clock);
  o.helper = helper;
  auto m = std::make_unique<anchorManager>(std::move(o), std::move(ports));
  const auto record = Attached("srv", "a", (dir_.path() / "a").string());
  tavrel::testing::LogCapture log;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  std::thread loop([&, ctx = ctx] { m->run(ctx); });
  // The run loop's tick and the anchor's pause are the clock's two timers
  // while the anchor waits for its next attempt.
  const auto asleepAfter = [&](int n) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return attempts == n && clock->PendingTimers() == 2;
    });
  };
  const auto count = [&] {
    std::lock_guard lock(mu);
    return attempts;
  };
  const auto set = [&](std::string text) {
    std::lock_guard lock(mu);
    why = std::move(text);
  };
  ASSERT_TRUE(asleepAfter(1));
  int n = 1;
  for (const auto pause : {5s, 10s, 20s, 40s, 40s}) {
    SCOPED_TRACE(::testing::Message() << "after attempt " << n);
    clock->Advance(pause - 1s);
    EXPECT_EQ(count(), n);
    clock->Advance(1s);
    ASSERT_TRUE(asleepAfter(++n)) << count();
  }
  const std::string line = "prepare " + record.LocalPath + ": the folder is not ready";
  EXPECT_EQ(log.Count(line), 1) << log.Text();
  EXPECT_EQ(Phase(*m, record)->Detail, "the folder is not ready");

  // Another failure is logged once as well, and the pause keeps its length.
  set("the folder is gone");
  clock->Advance(40s);
  ASSERT_TRUE(asleepAfter(++n));
  clock->Advance(40s);
  ASSERT_TRUE(asleepAfter(++n));
  EXPECT_EQ(log.Count("prepare " + record.LocalPath + ": the folder is gone"), 1) << log.Text();
  EXPECT_EQ(log.Count(line), 1) << log.Text();

  // A connection that came up and went starts the pause over. Its session
  // observes the folder until the helper's output ends, so the attempt is
  // over once its end is logged.
  set("");
  clock->Advance(40s);
  // The session's own timers can make the count of two while it still
  // runs: its end is its log line.
  ASSERT_TRUE(Eventually([&] { return log.Count("went offline") == 1; })) << log.Text();
  ASSERT_TRUE(asleepAfter(++n)) << log.Text();
  set("the folder is not ready");
  clock->Advance(5s);
  ASSERT_TRUE(asleepAfter(++n));
  clock->Advance(10s);
  ASSERT_TRUE(asleepAfter(++n));
  // Logged again: the failure came back after a connection.
  EXPECT_EQ(log.Count(line), 2) << log.Text();
  cancel();
  loop.join();
}

// The daemon's own update of a folder just attached can still run when the
// folder is first kept: the preparation waits for it, the folder showing as
// being prepared rather than as not working, and goes on once it ended.
TEST_F(ManagerTest, AFolderIsPreparedOnceTheUpdateRunningInItHasEnded) {
  auto clock = std::make_shared<base::FakeClock>();
  std::atomic<int> attempts{0};
  anchorPorts ports;
  ports.virtualEnabled = [](const std::string&) { return true; };
  ports.prepare = [&](const base::Context&, const localrepo::Record&) -> base::Status {
    attempts++;
    return base::Fail("prepared");
  };
  auto m = std::make_unique<anchorManager>(Paced(clock), std::move(ports));
  const auto record = Attached("srv", "a", (dir_.path() / "a").string());
  const auto marker = commit::StateDir(record.LocalPath) / commit::kWorkingCopyRecoveryMarker;
  tavrel::testing::WriteFile(marker, commit::EncodeRecoveryMarker(record.LocalPath, {.Phase = "running"}));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  std::thread loop([&, ctx = ctx] { m->run(ctx); });
  // The run loop's tick, and the wait's limit and pause.
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 3; }));
  EXPECT_EQ(attempts.load(), 0);
  ASSERT_TRUE(Phase(*m, record).has_value());
  EXPECT_EQ(Phase(*m, record)->Phase, "preparing");
  std::filesystem::remove(marker);
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    auto p = Phase(*m, record);
    return attempts.load() == 1 && p && p->Phase == "failed" && p->Detail == "prepared";
  }));
  cancel();
  loop.join();
}

// The fetch timing trace starts with the loop only when its variable is
// exactly "1": then the anchor's helper is started traced and its session's
// records reach the trace folder beside the profile root; otherwise no
// folder appears and the helper runs without the variable.
TEST_F(ManagerTest, TheFetchTraceRunsWithTheLoopOnlyWhenSwitchedOn) {
  const std::filesystem::path helper = dir_.path() / "helper";
  const std::filesystem::path marker = dir_.path() / "helper-env";
  tavrel::testing::WriteFile(
      helper, "#!/bin/sh\necho \"${TAVREL_CFAPI_FETCH_TRACE-unset}\" >> '" + marker.string() + "'\ncat > /dev/null\n");
  ::chmod(helper.c_str(), 0755);
  const auto record = Attached("srv", "a", (dir_.path() / "a").string());
  const std::filesystem::path folder = dir_.path() / "cfapi-fetch-trace";
  struct Case {
    std::optional<std::string> value;
    bool traced;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"1 ", false}, Case{"true", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::filesystem::remove_all(folder);
    std::filesystem::remove(marker);
    tavrel::testing::ScopedEnv env("TAVREL_CFAPI_FETCH_TRACE", c.value);
    std::vector<std::string> warnings;
    managerOptions o;
    o.helper = helper;
    o.lifecycle = store_;
    o.reconcileEvery = 24h;
    o.retryAfter = 24h;
    o.profiles = dir_.path() / "servers";
    o.daemonVersion = "3.2.1";
    anchorPorts ports;
    ports.virtualEnabled = [](const std::string& server) { return server == "srv"; };
    auto m = std::make_unique<anchorManager>(std::move(o), std::move(ports));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread loop([&, ctx = ctx] { m->run(ctx); });
    // The session is opened before the helper starts.
    const bool started = Eventually([&] { return std::filesystem::exists(marker); });
    cancel();
    loop.join();
    ASSERT_TRUE(started);
    const std::string seen = tavrel::testing::ReadFile(marker);
    EXPECT_EQ(seen.substr(0, seen.find('\n')), c.traced ? "1" : "unset");
    if (!c.traced) {
      EXPECT_EQ(m->openFetchTrace(record.LocalPath, record.RepoID), nullptr);
    }
    // The loop does not wait for the trace's writer; the manager's end does.
    m.reset();
    const std::filesystem::path first = folder / "fetch-00.jsonl";
    if (!c.traced) {
      EXPECT_FALSE(std::filesystem::exists(folder));
      continue;
    }
    const std::string bytes = tavrel::testing::ReadFile(first);
    for (const char* want : {R"("phase":"chunk_begin")", R"("daemon_version":"3.2.1")", R"("phase":"connection_begin")",
                             R"("repo_id":"a")", R"("phase":"provider_started")", R"("phase":"capture_end")"}) {
      EXPECT_NE(bytes.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(bytes.find(record.LocalPath), std::string::npos);
  }
}

TEST_F(ManagerTest, WithoutAUsableHelperEveryAttachedAnchorShowsWhy) {
  const auto a = Attached("srv", "a", (dir_.path() / "a").string());
  const auto off = Attached("off", "b", (dir_.path() / "b").string());
  const auto plain = Attached("srv", "d", (dir_.path() / "d").string(), /*anchor=*/false);
  auto m = Manager({});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { m->runUnavailable(ctx, std::string(kHelperMissing)); });
  // Whatever the server's switch says: the anchor cannot be served here.
  ASSERT_TRUE(Eventually([&] { return Phase(*m, a).has_value() && Phase(*m, off).has_value(); }));
  EXPECT_EQ(Phase(*m, a)->Phase, "failed");
  EXPECT_EQ(Phase(*m, a)->Detail, kHelperMissing);
  EXPECT_EQ(Phase(*m, off)->Detail, kHelperMissing);
  EXPECT_FALSE(Phase(*m, plain).has_value());
  cancel();
  loop.join();
}

// A recovery of an anchor's working copy finishes its projection here: a
// fresh anchor has no reprojection record and nothing to put back, so its
// recovery is not held up; a record left behind is not passed over.
TEST_F(ManagerTest, AProjectionCompletesAtOnceWithoutAReprojectionRecord) {
  auto m = Manager({});
  const auto root = dir_.path() / "anchor";
  std::filesystem::create_directories(root / ".tavrel");
  config::Repo repo;
  repo.LocalPath = root.string();
  repo.Anchor = true;
  EXPECT_THAT(m->completeSVNWorkItems(base::Context::Background(), repo), IsOk());
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  repo.LocalPath = (dir_.path() / "other").string();
  EXPECT_FALSE(m->completeSVNWorkItems(ended, repo));
}

// A connected anchor whose helper is a script: it reports the connection,
// asks for 21 files as one program once the test creates "go", and stops
// once it creates "stop". The contract server is real, so the block is seen
// in the repository's status and its events on a real subscription.
class ConsentTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_THAT(server_.Start(base::Context::Background()), IsOk());
    record_ = Attached("srv", "a", (dir_.path() / "a").string());
    server_.RegisterRepoAccess("a", record_.RepoURL, record_.LocalPath, "srv", "rw");
    const auto script = dir_.path() / "helper";
    const std::string go = (dir_.path() / "go").string(), stop = (dir_.path() / "stop").string();
    const std::string until_go = "until [ -e '" + go + "' ]; do [ -e '" + stop + "' ] && exit 0; sleep 0.01; done\n";
    const std::string until_stop = "until [ -e '" + stop + "' ]; do sleep 0.01; done\n";
    const std::string fetches =
        "i=1\nwhile [ $i -le 21 ]; do\n"
        "  printf 'fetch\\t%d\\t0\\t5\\ttavrel.remote/v1:2:5:f%d.txt\\t/usr/bin/Indexer\\n' $i $i\n"
        "  i=$((i+1))\ndone\n";
    tavrel::testing::WriteFile(
        script, "#!/bin/sh\necho '{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}'\n" + until_go +
                    fetches + until_stop);
    ::chmod(script.c_str(), 0755);
    managerOptions o;
    o.helper = script;
    o.contract = &server_;
    o.lifecycle = store_;
    o.reconcileEvery = 24h;
    // No second connection within a test: its end stays visible.
    o.retryAfter = 24h;
    o.localIntent = lock_;
    anchorPorts ports;
    ports.virtualEnabled = [](const std::string&) { return true; };
    // Started after the connection's ready phase is announced, so that a
    // test that sees it watching has every event of the connection's start.
    ports.watchProvider = [this](const base::Context& session, providerStatus, std::function<void()>) {
      watching_ = true;
      while (session.Sleep(24h)) {
      }
      watching_ = false;
    };
    manager_ = std::make_unique<anchorManager>(std::move(o), std::move(ports));
    loop_ = std::thread([this, ctx = loop_ctx_.first] { manager_->run(ctx); });
  }
  void TearDown() override {
    tavrel::testing::WriteFile(dir_.path() / "stop", "");
    loop_ctx_.second();
    if (loop_.joinable()) loop_.join();
    server_.Stop();
  }
  std::vector<contract::v1::AnchorDownloadBlock> Blocks() {
    auto state = server_.RepoState("srv", "a");
    if (!state) return {};
    return state->Snapshot().AnchorDownloadBlocks;
  }
  bool Connected() {
    auto c = manager_->connection("srv", "a");
    return c && c->bridge != nullptr && watching_.load();
  }
  // The type and repository of the next event on a subscription.
  static std::string NextEvent(ipcserver::testsupport::Raw& events) {
    std::optional<std::string> line = events.Line(30s);
    if (!line) return "(no event)";
    auto v = base::json::Decode(*line);
    if (!v) return v.error().Message();
    return v->value("type", "") + " " + v->value("repo_id", "");
  }
  base::Status Consent(const std::string& block, bool allow, const std::string& server = "srv",
                       const std::string& repo = "a") {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    base::Status st = manager_->consent(ctx, server, repo, block, allow);
    cancel();
    return st;
  }

  ipcserver::Server server_{dir_.path() / "d.sock"};
  std::shared_ptr<provisioner::LocalIntentLock> lock_ = std::make_shared<provisioner::LocalIntentLock>();
  localrepo::Record record_;
  std::unique_ptr<anchorManager> manager_;
  std::atomic<bool> watching_{false};
  std::pair<base::Context, base::CancelFunc> loop_ctx_ = base::Context::WithCancel(base::Context::Background());
  std::thread loop_;
};

TEST_F(ConsentTest, TheBlockOfALiveConnectionIsShownAndDecidedUnderTheLocalIntentLock) {
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  auto events = ipcserver::testsupport::Subscribe(server_.socket_path());
  ASSERT_NE(events, nullptr);
  ipcserver::testsupport::EventsUpToMarker(server_, *events);
  EXPECT_TRUE(Blocks().empty());

  tavrel::testing::WriteFile(dir_.path() / "go", "");
  ASSERT_TRUE(Eventually([&] { return Blocks().size() == 1; }));
  const contract::v1::AnchorDownloadBlock block = Blocks().at(0);
  EXPECT_EQ(block.Program, "Indexer");
  EXPECT_EQ(block.Files, 21);
  // The block is listed before its event goes out (the event is sent once
  // the guard's lock is free), so the event is waited for.
  EXPECT_EQ(NextEvent(*events), "repo.state_changed a");
  EXPECT_TRUE(ipcserver::testsupport::EventsUpToMarker(server_, *events).empty());

  // Another anchor, or an unknown block, changes nothing.
  EXPECT_THAT(Consent(block.ID, true, "other"), FailsWith(std::string(kErrAttachmentChanged)));
  EXPECT_THAT(Consent(block.ID, true, "srv", "b"), FailsWith(std::string(kErrAttachmentChanged)));
  EXPECT_THAT(Consent(std::string(32, '0'), true),
              FailsWith("download consent expired or belongs to a different provider session"));

  // While a detach or move holds the lock, the consent gives up with its
  // budget instead of waiting on.
  {
    std::optional<provisioner::LocalIntentRelease> held = lock_->TryEnter();
    ASSERT_TRUE(held);
    auto [short_ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
    base::Status st = manager_->consent(short_ctx, "srv", "a", block.ID, true);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Message();
  }
  EXPECT_EQ(Blocks().size(), 1u);
  EXPECT_TRUE(ipcserver::testsupport::EventsUpToMarker(server_, *events).empty());

  EXPECT_THAT(Consent(block.ID, false), IsOk());
  EXPECT_TRUE(Blocks().empty());
  using Seen = ipcserver::testsupport::SeenEvent;
  EXPECT_EQ(ipcserver::testsupport::EventsUpToMarker(server_, *events),
            (std::vector<Seen>{{"repo.state_changed", "a", ""}}));
  EXPECT_THAT(Consent(block.ID, true),
              FailsWith("download consent expired or belongs to a different provider session"));
  // The consent let go of the lock on every path.
  EXPECT_TRUE(lock_->TryEnter());
}

TEST_F(ConsentTest, AnEndedConnectionShowsNoBlocksAndTakesNoConsent) {
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  tavrel::testing::WriteFile(dir_.path() / "go", "");
  ASSERT_TRUE(Eventually([&] { return Blocks().size() == 1; }));
  const std::string id = Blocks().at(0).ID;
  tavrel::testing::WriteFile(dir_.path() / "stop", "");
  ASSERT_TRUE(Eventually([&] { return !Connected(); }));
  EXPECT_TRUE(Blocks().empty());
  EXPECT_THAT(Consent(id, true), FailsWith(std::string(kErrAttachmentChanged)));
}

TEST_F(ManagerTest, AConsentWithoutTheLocalIntentLockIsRefused) {
  auto m = Manager({});
  EXPECT_THAT(m->consent(base::Context::Background(), "srv", "a", std::string(32, '0'), true),
              FailsWith(std::string(kErrAnchorLifecycleUnavailable)));
}

class HelperScriptTest : public ManagerTest {
 protected:
  // A stand-in helper that logs its arguments and prints answer.
  std::unique_ptr<anchorManager> ScriptedManager(const std::string& answer) {
    const auto script = dir_.path() / "helper";
    tavrel::testing::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + Log().string() + "'\necho '" + answer + "'\n");
    ::chmod(script.c_str(), 0755);
    managerOptions o;
    o.helper = script;
    o.lifecycle = store_;
    return std::make_unique<anchorManager>(std::move(o), anchorPorts{});
  }
  std::filesystem::path Log() const { return dir_.path() / "calls.log"; }
  std::string Calls() const {
    std::error_code ec;
    if (!std::filesystem::exists(Log(), ec)) return "";
    return tavrel::testing::ReadFile(Log());
  }
};

TEST_F(HelperScriptTest, TheFolderCheckAsksAboutTheNearestFolderThatExists) {
  const auto base = dir_.path() / "existing";
  std::filesystem::create_directories(base);
  struct Case {
    const char* answer;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"ok":false,"error":"sync_root_info","hresult":"0x80070186"})", ""},
      {R"({"ok":false,"error":"sync_root_boundary","hresult":"0x800700ce"})",
       "cannot verify synchronised folder boundary: 0x800700ce"},
      {R"({"ok":true,"provider":"OtherSync","ours":false})",
       "[HEAD-2013] head.anchor_under_provider: folder is inside an existing synchronisation point"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Log());
    auto m = ScriptedManager(c.answer);
    // Two levels below the folder that exists: that folder is asked.
    const auto st = m->precheck("  " + (base / "new" / "deeper").string() + " ");
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.answer;
    } else {
      EXPECT_THAT(st, FailsWith(c.want)) << c.answer;
    }
    EXPECT_EQ(Calls(), "info --root " + base.string() + "\n") << c.answer;
  }
  // The provider is named for the user, "another program" when it has no
  // name of its own.
  for (const auto& [answer, provider] :
       std::vector<std::pair<std::string, std::string>>{{R"({"ok":true,"provider":"OtherSync"})", "OtherSync"},
                                                        {R"({"ok":true,"provider":""})", "another program"}}) {
    auto m = ScriptedManager(answer);
    auto st = m->precheck(base.string());
    ASSERT_FALSE(st);
    const errcat::Fault* f = errcat::Find(st.error());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->Details.has_value());
    EXPECT_EQ(f->Details->at("provider"), provider);
  }
  std::filesystem::remove(Log());
  auto m = ScriptedManager(R"({"ok":true})");
  EXPECT_THAT(m->precheck("relative/folder"), FailsWith("the anchor folder must be an absolute path"));
  EXPECT_EQ(Calls(), "");
  // The root folder always exists here, so a folder with no other existing
  // ancestor is judged by it.
  EXPECT_THAT(m->precheck("/nonexistent-tavrel-root/a/b"), FailsContaining("[HEAD-2013]"));
  EXPECT_EQ(Calls(), "info --root /\n");
}

TEST_F(HelperScriptTest, DetachOfAGoneFolderNeedsNoHelperAndAForeignRootIsLeftAlone) {
  auto gone = Attached("srv", "a", (dir_.path() / "gone").string());
  auto m = ScriptedManager(R"({"ok":true,"provider":"OtherSync","ours":false})");
  EXPECT_THAT(m->detach(base::Context::Background(), gone), IsOk());
  EXPECT_EQ(Calls(), "");
  const auto folder = dir_.path() / "foreign";
  std::filesystem::create_directories(folder);
  auto foreign = Attached("srv", "b", folder.string());
  EXPECT_THAT(m->detach(base::Context::Background(), foreign),
              FailsWith("refusing to unregister a different sync root or provider"));
  EXPECT_EQ(Calls(), "info --root " + folder.string() + "\n");
  // A record whose folder is not absolute (the store refuses to make one).
  localrepo::Record relative = foreign;
  relative.RepoID = "c";
  relative.LocalPath = "relative/c";
  EXPECT_THAT(m->detach(base::Context::Background(), relative),
              FailsWith("anchor detach requires an absolute folder path"));
  localrepo::Record relative_anchor = relative;
  EXPECT_FALSE(m->served(relative_anchor));
}

TEST(AdoptPauseSetting, AUsableValueSetsBothPacesAndAnyOtherKeepsTheDefaults) {
  struct Case {
    const char* value;
    std::chrono::milliseconds quick, held;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 2s, 30s},
                                         {"100ms", 100ms, 1500ms},
                                         {"1ms", 1ms, 15ms},
                                         {"1500ms", 1500ms, 22500ms},
                                         {"0s", 2s, 30s},
                                         {"3s", 2s, 30s},
                                         {"soon", 2s, 30s}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    managerOptions options;
    applyAdoptPauseSetting(options, c.value);
    EXPECT_EQ(options.adoptPause, c.quick);
    EXPECT_EQ(options.heldOpenPause, c.held);
  }
}

// A quiesce without a running provider still checks both fences: the
// record the provisioner holds must be the relocation on record.
TEST_F(ManagerTest, AQuiesceWithoutAProviderChecksTheRelocationOnRecord) {
  auto m = Manager({});
  Attached("srv", "a", (dir_.path() / "a").string());
  auto relocating = store_->BeginRelocation("srv", "a", (dir_.path() / "moved").string(), true);
  ASSERT_THAT(relocating, IsOk());
  EXPECT_THAT(m->quiesceRelocation(base::Context::Background(), *relocating), IsOk());
  localrepo::Record elsewhere = *relocating;
  elsewhere.PendingLocalPath = (dir_.path() / "elsewhere").string();
  EXPECT_THAT(m->quiesceRelocation(base::Context::Background(), elsewhere),
              FailsWith("anchor relocation fence changed before provider drain"));
}

// The drain of a live provider: the helper script goes on after its input
// closes until the test creates "stop", so the record changes while the
// quiesce waits for the provider's end.
TEST_F(ConsentTest, ARemoteDeletionSeenWhileTheProviderDrainsFailsTheQuiesce) {
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  auto relocating = store_->BeginRelocation("srv", "a", (dir_.path() / "moved").string(), true);
  ASSERT_THAT(relocating, IsOk());
  base::Status quiesced = base::Ok();
  std::thread quiesce([&] { quiesced = manager_->quiesceRelocation(base::Context::Background(), *relocating); });
  const bool cancelled = Eventually([&] {
    std::optional<anchorConnection> c = manager_->connection("srv", "a");
    return !c || c->ctx.IsDone();
  });
  EXPECT_THAT(store_->ObserveRemoteDeletion("srv", "a"), IsOk());
  tavrel::testing::WriteFile(dir_.path() / "stop", "");
  quiesce.join();
  ASSERT_TRUE(cancelled);
  EXPECT_THAT(quiesced, FailsWith("anchor relocation fence changed during provider drain"));
}

// The entries of the local-intent lock: observers take it only with one
// try and give way to any counted waiter; a move waits, counted, until the
// lock is free or its context ends.
TEST_F(ManagerTest, ObserversGiveWayAndAMoveWaitsItsTurn) {
  {
    anchorManager unlocked(managerOptions{.lifecycle = store_}, {});
    auto observer = unlocked.enterObserverIntent();
    ASSERT_THAT(observer, IsOk());
    EXPECT_FALSE(observer->Holds());
    auto move = unlocked.enterMoveIntent(base::Context::Background());
    ASSERT_THAT(move, IsOk());
    EXPECT_FALSE(move->Holds());
  }
  auto lock = std::make_shared<provisioner::LocalIntentLock>();
  anchorManager m(managerOptions{.lifecycle = store_, .localIntent = lock}, {});
  {
    auto observer = m.enterObserverIntent();
    ASSERT_THAT(observer, IsOk());
    EXPECT_TRUE(observer->Holds());
    EXPECT_THAT(m.enterObserverIntent(), FailsWith("working copy writer is busy"));
  }
  // A shell registration waiting gets the free lock before any observer.
  std::atomic<uint32_t> shell{1};
  m.setShellWaiters(&shell);
  EXPECT_THAT(m.enterObserverIntent(), FailsWith("working copy writer is busy"));
  shell = 0;

  std::optional<provisioner::LocalIntentRelease> held = lock->TryEnter();
  ASSERT_TRUE(held.has_value());
  base::Result<provisioner::LocalIntentRelease> moved = base::Fail("not yet");
  std::thread move([&] { moved = m.enterMoveIntent(base::Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return m.moveWaiters().load() == 1; }));
  held->Release();
  move.join();
  ASSERT_THAT(moved, IsOk());
  EXPECT_TRUE(moved->Holds());
  EXPECT_EQ(m.moveWaiters().load(), 0u);

  // A move whose caller gives up while it waits leaves nothing behind.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<provisioner::LocalIntentRelease> given_up = base::Fail("not yet");
  std::thread waiting([&, c = ctx] { given_up = m.enterMoveIntent(c); });
  ASSERT_TRUE(Eventually([&] { return m.moveWaiters().load() == 1; }));
  EXPECT_THAT(m.enterObserverIntent(), FailsWith("working copy writer is busy"));
  cancel();
  waiting.join();
  EXPECT_FALSE(given_up);
  EXPECT_EQ(m.moveWaiters().load(), 0u);
}

}  // namespace
}  // namespace tavrel::anchors
