// The bridge against the real built tavrel-cfapi in its connect mode, on a
// root made by the real `tavrel-cfapi register` (which starts the real
// tavrel-cloudfs for the test's own runtime folder), with cat as the program
// that opens a placeholder. The mounted cases run as root with /dev/fuse
// and skip where that is missing.
#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/session_port_test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "pkg/anchorbridge/process_gone_test_support.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::anchorbridge {
namespace {

namespace cf = winlayer::cloudfiles;
using namespace std::chrono_literals;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using SteadyClock = std::chrono::steady_clock;

using testsupport::Gone;

// Waits, bounded for a failure only, until the signal fires.
bool WaitFor(const base::Signal& s, std::chrono::seconds limit = 60s) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  const bool fired = base::Wait(ctx, {&s}).has_value();
  cancel();
  return fired;
}

// One session served on a thread of its own, as the anchor's keeper would.
class ServedSession {
 public:
  ServedSession(anchorBridge& bridge, const std::filesystem::path& helper, const std::filesystem::path& root,
                std::shared_ptr<fetchTraceSession> trace = nullptr, helperStartOptions options = {}) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto streams = startAnchorHelper(ctx_, helper, root, std::move(trace), options);
    if (!streams) {
      ADD_FAILURE() << streams.error().Message();
      return;
    }
    streams_ = std::move(*streams);
    pid_ = static_cast<pid_t>(streams_.providerPID);
    server_ = std::thread([this, &bridge] {
      result_ = bridge.serve(ctx_, streams_);
      ended_.Fire();
    });
  }
  ~ServedSession() {
    cancel_();
    if (server_.joinable()) server_.join();
  }

  void Cancel() { cancel_(); }
  // The session's result once it has ended (bounded for a failure only).
  base::Status Result() {
    if (!WaitFor(ended_)) return base::Fail("the session did not end");
    server_.join();
    return *result_;
  }
  pid_t pid() const { return pid_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  anchorHelperStreams streams_;
  pid_t pid_ = -1;
  std::thread server_;
  std::optional<base::Status> result_;
  base::Signal ended_;
};

class AnchorBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* d : {"root", "run", "staged", "home"}) std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    root_ = (dir_ / "root").string();
    // The helper and the service it starts follow this process's user
    // folders, as they follow the daemon's.
    for (auto [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
             {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
             {"XDG_CACHE_HOME", (dir_ / "home" / "cache").string()},
             {"TAVREL_SHELL_NOTIFY_LOG", (dir_ / "home" / "notify.log").string()},
             {"TAVREL_REGISTRY_MACHINE", (dir_ / "home" / "HKLM.json").string()}}) {
      env_.push_back(std::make_unique<tavrel::testing::ScopedEnv>(name, value));
    }
    auto reg = Cfapi({"register", "--root", root_, "--identity", "srv\x1frepo"});
    if (reg.exit.code != 0 && geteuid() != 0) GTEST_SKIP() << "mounting needs root: " << reg.stdout_data;
    ASSERT_EQ(reg.exit.code, 0) << reg.stdout_data;
    ASSERT_TRUE(cf::testing::MountedAt(root_));
    service_pid_ = ServicePid();
    ASSERT_GT(service_pid_, 0);
    platform_ = std::make_unique<cf::Platform>(Socket());
  }

  void TearDown() override {
    platform_.reset();
    if (service_pid_ > 0 && ::kill(service_pid_, SIGTERM) == 0) {
      // Not this process's child: it ends when its pid is free.
      Gone(service_pid_, 30s);
      if (::kill(service_pid_, 0) == 0) ::kill(service_pid_, SIGKILL);
    }
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }

  std::filesystem::path Socket() const { return dir_ / "run" / "tavrel" / "cloudfs.sock"; }

  base::RunResult Cfapi(const std::vector<std::string>& args) {
    base::ProcessSpec spec;
    spec.program = TAVREL_CFAPI_BIN;
    spec.args = args;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    auto r = base::Run(ctx, spec);
    cancel();
    return r;
  }

  // The service the helper started, by its peer credentials.
  pid_t ServicePid() { return cf::testing::ServicePidAt(Socket()); }

  // A placeholder of the root with the remote identity the helper stores
  // (UTF-16LE with its terminator).
  std::string Placeholder(const std::string& name, int64_t size) {
    const std::string identity = "tavrel.remote/v1:1:" + std::to_string(size) + ":" + name;
    std::string stored;
    for (char c : identity) {
      stored += c;
      stored += '\0';
    }
    stored += std::string(2, '\0');
    std::vector<cf::PlaceholderCreateInfo> items(1);
    items[0].relative_name = name;
    items[0].identity = stored;
    items[0].size = size;
    items[0].mode = 0644;
    EXPECT_EQ(platform_->CreatePlaceholders(root_, items), cf::kS_OK);
    return identity;
  }

  // The helper's own answer about one item of the root.
  base::json::Value FileState(const std::string& rel) {
    auto r = Cfapi({"file-state", "--root", root_, "--rel", rel});
    auto doc = base::json::Decode(r.stdout_data);
    EXPECT_TRUE(doc.has_value()) << r.stdout_data;
    return doc ? *doc : base::json::Value();
  }

  // A bridge whose connected hook fires connected_.
  void WatchConnected(anchorBridge& bridge) {
    TestPort& port = InstallTestPort(bridge);
    port.onConnected = [this](const base::Context&) {
      connections_++;
      connected_.Fire();
    };
  }

  tavrel::testing::TempDir dir_;
  std::string root_;
  std::vector<std::unique_ptr<tavrel::testing::ScopedEnv>> env_;
  pid_t service_pid_ = -1;
  std::unique_ptr<cf::Platform> platform_;
  std::atomic<int> connections_{0};
  base::Signal connected_;
};

TEST_F(AnchorBridgeTest, ACatOfAPlaceholderReadsTheMaterialisedBytes) {
  const std::string identity = Placeholder("a.txt", 11);
  const std::string staged = (dir_ / "staged" / "a").string();
  tavrel::testing::WriteFile(staged, "hello world");

  anchorBridge bridge;
  bridge.root = root_;
  WatchConnected(bridge);
  std::mutex mu;
  std::vector<std::string> asked;
  TestPort& port = InstallTestPort(bridge);
  port.materialize = [&](const base::Context&, const std::string& id) -> base::Result<materialized> {
    std::lock_guard lock(mu);
    asked.push_back(id);
    return materialized{staged, 1};
  };
  // Once the helper has transferred the file, the placeholder is adopted
  // at the revision materialised and turned back into an ordinary file.
  std::vector<std::string> adopted;
  base::Signal received;
  port.readyToAdopt = [&](const base::Context&, const std::string&, std::optional<int64_t> size) {
    return base::Result<bool>(size == 11);
  };
  port.adopt = [&](const base::Context&, const std::string& id, int64_t revision) {
    std::lock_guard lock(mu);
    adopted.push_back(id + " r" + std::to_string(revision));
    return base::Ok();
  };
  port.received = [&](const std::string&, int64_t, std::optional<int64_t>) { received.Fire(); };

  ServedSession session(bridge, TAVREL_CFAPI_BIN, root_);
  ASSERT_TRUE(WaitFor(connected_));
  auto cat = tavrel::testing::RunTool({"/bin/cat", root_ + "/a.txt"});
  EXPECT_TRUE(cat.exit.Success()) << cat.exit.ToString();
  EXPECT_EQ(cat.out, "hello world");
  EXPECT_TRUE(WaitFor(received));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>{identity});
    EXPECT_EQ(adopted, std::vector<std::string>{identity + " r1"});
  }
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (FileState("a.txt")["placeholder"] != false && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(FileState("a.txt")["placeholder"], false) << FileState("a.txt").dump();
  EXPECT_EQ(tavrel::testing::ReadFile(root_ + "/a.txt"), "hello world");

  // Ending the context closes the helper's input: it disconnects and ends
  // by itself, with nothing to report.
  session.Cancel();
  auto st = session.Result();
  EXPECT_THAT(st, FailsWith("explorer anchor helper stopped"));
  EXPECT_TRUE(!st && base::Is(st.error(), ErrAnchorHelperStopped()));
  EXPECT_TRUE(Gone(session.pid()));
  EXPECT_EQ(connections_.load(), 1);
  cf::SyncRootInfo info;
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), cf::kS_OK);
  EXPECT_FALSE(info.connected);
  // A closed session takes no command.
  EXPECT_THAT(bridge.setLocalState(base::Context::Background(), "a.txt", "5", true),
              FailsWith("explorer anchor helper stopped"));
}

TEST_F(AnchorBridgeTest, ConcurrentStateSetsEachGetTheirOwnReply) {
  constexpr int kFiles = 8;
  std::vector<std::string> usns;
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    tavrel::testing::WriteFile(root_ + "/" + name, "local " + std::to_string(i));
    auto state = FileState(name);
    ASSERT_TRUE(state.contains("usn")) << state.dump();
    EXPECT_EQ(state["placeholder"], false);
    usns.push_back(state["usn"].get<std::string>());
  }
  anchorBridge bridge;
  bridge.root = root_;
  WatchConnected(bridge);
  ServedSession session(bridge, TAVREL_CFAPI_BIN, root_);
  ASSERT_TRUE(WaitFor(connected_));

  // Every thread sends one command the helper carries out and one it
  // refuses; each reply reaches the command that waits for it.
  std::vector<std::thread> threads;
  std::vector<base::Status> done(kFiles), refused(kFiles);
  for (int i = 0; i < kFiles; i++) {
    threads.emplace_back([&, i] {
      done[i] = bridge.setLocalState(session.ctx(), "f" + std::to_string(i) + ".txt", usns[i], true);
      refused[i] = bridge.setLocalState(session.ctx(), "missing" + std::to_string(i) + ".txt", "5", true);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFiles; i++) {
    EXPECT_THAT(done[i], IsOk()) << i;
    EXPECT_THAT(refused[i], FailsWith("connected provider state-set refused: 0x80070002")) << i;
    auto state = FileState("f" + std::to_string(i) + ".txt");
    EXPECT_EQ(state["placeholder"], true) << state.dump();
    EXPECT_EQ(state["in_sync"], true) << state.dump();
  }
  session.Cancel();
  EXPECT_THAT(session.Result(), FailsWith("explorer anchor helper stopped"));
  EXPECT_TRUE(Gone(session.pid()));
}

// The one test that waits the real time-out: a helper that cannot answer is
// killed when the command has waited its 10 seconds.
TEST_F(AnchorBridgeTest, AStoppedHelperIsKilledWhenACommandRunsOutOfTime) {
  tavrel::testing::WriteFile(root_ + "/s.txt", "s");
  const std::string usn = FileState("s.txt")["usn"].get<std::string>();
  anchorBridge bridge;
  WatchConnected(bridge);
  ASSERT_EQ(bridge.commandTimeout, 10s);
  ServedSession session(bridge, TAVREL_CFAPI_BIN, root_);
  ASSERT_TRUE(WaitFor(connected_));
  ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);
  const auto start = SteadyClock::now();
  EXPECT_THAT(bridge.setLocalState(base::Context::Background(), "s.txt", usn, true),
              FailsWith("local Shell state response timed out"));
  EXPECT_GE(SteadyClock::now() - start, 10s);
  EXPECT_THAT(session.Result(), FailsWith("explorer anchor helper stopped: signal: killed"));
  EXPECT_TRUE(Gone(session.pid()));
  EXPECT_EQ(FileState("s.txt")["placeholder"], false);
}

TEST_F(AnchorBridgeTest, AHelperThatDoesNotStopWithItsContextIsKilled) {
  anchorBridge bridge;
  WatchConnected(bridge);
  // A shortened grace: the helper is stopped and cannot end by itself.
  ServedSession session(bridge, TAVREL_CFAPI_BIN, root_, nullptr, {.stopGrace = 200ms});
  ASSERT_TRUE(WaitFor(connected_));
  ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);
  session.Cancel();
  EXPECT_THAT(session.Result(), FailsWith("explorer anchor helper stopped: signal: killed"));
  EXPECT_TRUE(Gone(session.pid()));
}

TEST_F(AnchorBridgeTest, AKilledCloudFilesServiceEndsTheSession) {
  anchorBridge bridge;
  WatchConnected(bridge);
  ServedSession session(bridge, TAVREL_CFAPI_BIN, root_);
  ASSERT_TRUE(WaitFor(connected_));
  ASSERT_EQ(::kill(service_pid_, SIGKILL), 0);
  auto st = session.Result();
  EXPECT_THAT(st, FailsContaining("explorer anchor helper stopped: exit status 1: cloud-files platform: "
                                  "disconnect_sync_root (0x"));
  EXPECT_TRUE(!st && base::Is(st.error(), ErrAnchorHelperStopped()));
  EXPECT_TRUE(Gone(session.pid()));
  EXPECT_TRUE(Gone(service_pid_, 30s));
  service_pid_ = -1;
}

}  // namespace
}  // namespace tavrel::anchorbridge
