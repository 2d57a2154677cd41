// gui_service_e2e_test.cpp: the bridge and the page test host on the real
// daemon and the user's server on loopback: the Snapshot of an attached
// folder, one unacknowledged emission under a burst of edits, the daemon's
// messages in Polish and English, and the test host driven as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "cmd/tavrel-gui/snapshot_keys_test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/messagerender/domain_catalogues.hpp"

namespace tavrel::gui {
namespace {

namespace tdaemon = ::tavrel::testing::daemon;
using base::json::Value;
using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(120);

// The page's end: every "tavrel:snapshot" it got, never acknowledging on
// its own.
class RecordingPage final : public SnapshotEmitter {
 public:
  bool Emit(std::string_view event, const Value& data) override {
    std::lock_guard lock(mu_);
    if (event == kSnapshotEvent) snapshots_.push_back(data);
    cv_.notify_all();
    return false;
  }
  std::optional<Value> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return snapshots_.size() >= count; })) return std::nullopt;
    return snapshots_[count - 1];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return snapshots_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Value> snapshots_;
};

// The suite's one enrolled daemon.
using Rig = tdaemon::DaemonRig;

const Value* rowOf(const Value& snapshot, const std::string& repo_id) {
  for (const Value& row : snapshot["repositories"]) {
    if (row["id"] == repo_id) return &row;
  }
  return nullptr;
}

class BridgeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<Rig>();
    rig_->Begin();
    ASSERT_FALSE(HasFatalFailure());
    // The server measures a disk of its own whose free space stands still:
    // this machine's moves with whatever else runs on it, and a gauge that
    // moves by a percent is news.
    rig_->server_.Admin("configure", {"--storage-capacity", "1000000000000:400000000000"});
    ASSERT_FALSE(HasFatalFailure());
    // The daemon measures its memory every second, so that its first
    // reading comes at once and a rest sees readings change.
    rig_->EnrolFollowingEvery("2s", {tdaemon::kTestLatencyEnv, "TAVREL_TEST_MEMORY_SAMPLE_INTERVAL=1s"});
    ASSERT_FALSE(HasFatalFailure());
    repo_ = std::make_unique<tdaemon::Attached>();
    rig_->CreateAndAttach("Desk", {{"plan.txt", "first\n"}}, *repo_);
    ASSERT_FALSE(HasFatalFailure());
  }
  static void TearDownTestSuite() {
    if (rig_) rig_->End();
    rig_.reset();
    repo_.reset();
  }
  void SetUp() override { ASSERT_TRUE(rig_->Answers()) << rig_->last() << "\n" << rig_->Logs(); }

  static ipcclient::Client GUIClient() { return rig_->GUIClient(); }
  static void Edit(const std::string& name, const std::string& text) {
    std::ofstream(repo_->folder / name, std::ios::binary | std::ios::trunc) << text;
  }

  static std::unique_ptr<Rig> rig_;
  static std::unique_ptr<tdaemon::Attached> repo_;
};
std::unique_ptr<Rig> BridgeEndToEnd::rig_;
std::unique_ptr<tdaemon::Attached> BridgeEndToEnd::repo_;

// The system clock whose wall time stands still at its start. The journal's
// times ("just now", then the hour) are worded at the bridge's now; a rest
// that crossed such a minute would rightly make a Snapshot, so the rest's
// test holds them still. Its timers run on the real monotonic clock.
class StillWallClock final : public base::Clock {
 public:
  TimePoint Now() override { return base::Clock::Real()->Now(); }
  WallTime WallNow() override { return wall_; }
  base::Timer AfterFunc(TimePoint when, std::function<void()> fn) override {
    return base::Clock::Real()->AfterFunc(when, std::move(fn));
  }

 private:
  const WallTime wall_ = base::Clock::Real()->WallNow();
};

// What the bridge's newest view says of the daemon's readings that change
// at rest: its uptime, its memory and the server's storage.
struct Readings {
  int64_t uptime = 0;
  std::string memory_measured;
  std::string storage_measured;
};

Readings readingsOf(const app::ViewModel& v) {
  Readings r{.uptime = v.UptimeSec, .memory_measured = {}, .storage_measured = {}};
  if (v.MemorySafety) r.memory_measured = v.MemorySafety->MeasuredAt;
  if (!v.Servers.empty() && v.Servers[0].StorageCapacity) r.storage_measured = v.Servers[0].StorageCapacity->MeasuredAt;
  return r;
}

TEST_F(BridgeEndToEnd, TheDaemonAtRestMakesNoSnapshotAndAPauseMakesOneThatIsShown) {
  // Frequent full refreshes, so that the rest sees many answers of the
  // daemon, each with new readings.
  auto service = NewGUIServiceWithProjection(
      GUIClient(), {.Clock = std::make_shared<StillWallClock>(), .Periodic = std::chrono::milliseconds(250)});
  RecordingPage page;
  service->AttachEmitter(&page);
  // Every Snapshot made, for the failure's account of what changed.
  std::mutex made_mu;
  std::vector<Value> made;
  service->AttachSnapshotObserver([&](const Snapshot& s) {
    std::lock_guard lock(made_mu);
    made.push_back(s.ToJson());
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_THAT(service->Run(ctx), IsOk()); });
  base::ScopeExit stop([&] {
    cancel();
    run.join();
  });

  // Everything the daemon tells once has arrived and its work on the new
  // folder is done: the folder at the server's head with its first cycle and
  // no operation, the server's reservations and storage, the public shares
  // and the daemon's memory reading.
  Value last;
  ASSERT_TRUE(rig_->Eventually("a settled Snapshot", kLimit, [&] {
    last = service->SnapshotJson();
    const Value* row = rowOf(last, repo_->repo_id);
    return last["connected"] == true && last["stale"] == false && last["projection"]["state"] == "current" &&
           last["reservation_status"]["state"] == "complete" && last["public_shares_known"] == true &&
           last["public_shares_loading"] == false && last.contains("memory_safety") && !last["servers"].empty() &&
           last["servers"][0].contains("storage_capacity") &&
           last["servers"][0]["storage_capacity"]["state"] == "fresh" && row != nullptr && (*row)["attached"] == true &&
           (*row)["cycle"]["cycle_id"].get<uint64_t>() != 0 && (*row)["pending_files"] == 0 &&
           (*row)["display_state"] == "active" && (*row)["local_revision"] == (*row)["head_revision"];
  })) << base::json::Encode(last, {.indent = 1});
  // The page acknowledges what it got, so that a new Snapshot would be
  // emitted at once.
  ASSERT_TRUE(page.WaitFor(1));
  const auto emitted = [&page] { return page.Count(); };
  service->AcknowledgeSnapshot(service->CurrentSnapshot().Revision);
  const uint64_t rested = service->CurrentSnapshot().Revision;
  service->AcknowledgeSnapshot(rested);
  const size_t at_page = emitted();
  // What each Snapshot made since revision from changed, for the failure.
  const auto since = [&](uint64_t from) {
    std::lock_guard lock(made_mu);
    std::string account;
    for (size_t i = 1; i < made.size(); ++i) {
      if (made[i]["revision"].get<uint64_t>() <= from) continue;
      account += base::json::Encode(Value::diff(made[i - 1], made[i])) + "\n";
    }
    return account;
  };
  // Whether every Snapshot made since revision from came with a commit
  // cycle's start or end: the commit loop ticks on its own period, and a
  // tick caught running is news of its own.
  const auto onlyCycles = [&](uint64_t from) {
    std::lock_guard lock(made_mu);
    for (size_t i = 1; i < made.size(); ++i) {
      if (made[i]["revision"].get<uint64_t>() <= from) continue;
      const Value diff = Value::diff(made[i - 1], made[i]);
      if (std::none_of(diff.begin(), diff.end(), [](const Value& op) {
            const std::string path = op.value("path", "");
            return path == "/cycle_running" || path.ends_with("/cycle/phase");
          })) {
        return false;
      }
    }
    return true;
  };

  // The rest: answers of the daemon whose uptime moved on by seconds, with
  // its memory and the server's storage measured again twice each, reach
  // the bridge, and none of them makes a Snapshot.
  const auto rest = [&] {
    const Readings from = readingsOf(*service->ViewModel());
    Readings seen = from;
    int memory = 0;
    int storage = 0;
    EXPECT_TRUE(rig_->Eventually(
        "a rest of the daemon's answers", kLimit,
        [&] {
          const Readings now = readingsOf(*service->ViewModel());
          memory += now.memory_measured != seen.memory_measured ? 1 : 0;
          storage += now.storage_measured != seen.storage_measured ? 1 : 0;
          seen = now;
          return memory >= 2 && storage >= 2 && now.uptime >= from.uptime + 4;
        },
        std::chrono::milliseconds(50)));
  };
  rest();
  EXPECT_TRUE(onlyCycles(rested)) << since(rested);
  EXPECT_LE(emitted(), at_page + 1);
  service->AcknowledgeSnapshot(service->CurrentSnapshot().Revision);
  const size_t rested_at_page = emitted();

  // One change of the daemon's state reaches the page at once.
  ASSERT_TRUE(rig_->Call("sync.pause", R"({"paused":true})")) << rig_->last();
  base::ScopeExit resume([] { static_cast<void>(rig_->Call("sync.pause", R"({"paused":false})")); });
  const auto paused = page.WaitFor(rested_at_page + 1);
  ASSERT_TRUE(paused);
  // A poll or commit in flight when the pause came drains first, and its
  // end is news of its own: the pause is settled once nothing drains.
  ASSERT_TRUE(rig_->Eventually("the pause at the page", kLimit, [&] {
    const auto shown = page.WaitFor(emitted());
    if (shown && (*shown)["sync_pause"]["manual"] == true && (*shown)["sync_pause"]["draining"] == false) return true;
    if (shown) service->AcknowledgeSnapshot((*shown)["revision"].get<uint64_t>());
    return false;
  }));
  const uint64_t with_pause = service->CurrentSnapshot().Revision;
  EXPECT_GT(with_pause, rested);
  service->AcknowledgeSnapshot(with_pause);
  const size_t after_pause = emitted();

  // And the rest after it is quiet again: a paused loop runs no cycle.
  rest();
  EXPECT_EQ(service->CurrentSnapshot().Revision, with_pause) << since(with_pause);
  EXPECT_EQ(emitted(), after_pause);
}

TEST_F(BridgeEndToEnd, AnAttachedFolderReachesThePageOneSnapshotAtATime) {
  auto service = NewGUIServiceWithProjection(GUIClient(), {.Periodic = -1s});
  RecordingPage page;
  service->AttachEmitter(&page);
  PageCalls calls(*service);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_THAT(service->Run(ctx), IsOk()); });
  base::ScopeExit stop([&] {
    cancel();
    run.join();
  });

  // The first emission stays unacknowledged while the views go on.
  auto first = page.WaitFor(1);
  ASSERT_TRUE(first);
  uint64_t in_flight = (*first)["revision"].get<uint64_t>();
  auto shown = [&](const Value& s) {
    const Value* row = rowOf(s, repo_->repo_id);
    return s["connected"] == true && s["stale"] == false && row != nullptr && (*row)["attached"] == true &&
           (*row)["display_name"] == "Desk";
  };
  Value last;
  ASSERT_TRUE(rig_->Eventually("the folder in a fresh Snapshot", kLimit, [&] {
    auto s = calls.Dispatch(PageMethodId("GUIService", "Snapshot"), Value::array());
    if (s) last = *s;
    return s && shown(*s);
  })) << base::json::Encode(last, {.indent = 1});
  Value pulled = *calls.Dispatch(PageMethodId("GUIService", "Snapshot"), Value::array());
  EXPECT_EQ(page.Count(), 1u);
  const Value& server = pulled["servers"][0];
  EXPECT_EQ(server["health"], "current");
  EXPECT_EQ(server["repository_count"], 1);
  const Value& row = *rowOf(pulled, repo_->repo_id);
  EXPECT_EQ(row["display_name"], "Desk");
  EXPECT_EQ(row["attached"], true);
  EXPECT_EQ(row["access"], "rw");
  EXPECT_EQ(row["local_path"], repo_->folder.string());
  // The real daemon's Snapshot has the form the fixtures have.
  EXPECT_TRUE(testkeys::inOrder(testkeys::keysOf(pulled), testkeys::kSnapshotKeys));
  EXPECT_TRUE(testkeys::inOrder(testkeys::keysOf(server), testkeys::kServerKeys));
  EXPECT_TRUE(testkeys::inOrder(testkeys::keysOf(row), testkeys::kRepoKeys));
  for (const char* list : {"capabilities", "servers", "repositories", "reservations", "lock_release_requests", "errors",
                           "activity", "journal", "pending_actions", "notices", "detachments"}) {
    EXPECT_TRUE(pulled[list].is_array()) << list;
  }
  EXPECT_TRUE(pulled["public_shares"].is_null() || !pulled["public_shares"].empty());

  // A burst of edits makes several new Snapshots and still no emission.
  const int64_t before = row["local_revision"].get<int64_t>();
  for (int i = 0; i < 5; ++i) Edit("burst.txt", "edit " + std::to_string(i) + "\n");
  ASSERT_TRUE(rig_->Eventually("the burst published", kLimit, [&] {
    Value s = service->SnapshotJson();
    const Value* r = rowOf(s, repo_->repo_id);
    return r != nullptr && (*r)["local_revision"].get<int64_t>() > before && (*r)["pending_files"] == 0;
  }));
  uint64_t latest = service->CurrentSnapshot().Revision;
  EXPECT_GT(latest, in_flight + 1);
  EXPECT_EQ(page.Count(), 1u);

  // Acknowledging the one in flight delivers the newest at once.
  service->AcknowledgeSnapshot(in_flight);
  auto second = page.WaitFor(2);
  ASSERT_TRUE(second);
  EXPECT_GE((*second)["revision"].get<uint64_t>(), latest);
}

TEST_F(BridgeEndToEnd, TheDaemonsCatalogueWordsErrorsInPolishAndEnglish) {
  auto service = NewGUIServiceWithProjection(GUIClient(), {.Periodic = -1s});
  auto cache = std::make_shared<messagerender::DomainCatalogues>(GUIClient());
  service->SetDomainCatalogues(cache);
  auto all = std::make_shared<NativeTexts::Catalogues>();
  (*all)["en"] = {};
  (*all)["pl"] = {};
  service->SetPresentationLanguage(std::make_shared<const NativeTexts>(all, "en"));
  RecordingPage page;
  service->AttachEmitter(&page);
  cache->Use("en");

  const messagerender::Details held{{"path", "plan.txt"}, {"holder", "ala"}};
  ASSERT_TRUE(rig_->Eventually("English from the daemon", kLimit, [&] {
    return service->DomainMessage("LOCK-2001", "lock.held_by_other", &held) == "plan.txt is locked by ala.";
  }));
  EXPECT_EQ(service->DomainHint("ADMIN_ONLY"), "Contact your administrator");

  // A refused status of the view is worded with its own parameters, and
  // again in Polish once the page reports its language.
  auto view = std::make_shared<app::ViewModel>();
  view->Connected = true;
  view->Errors = {{.ID = "repo-status:x",
                   .Code = "LOCK-2001",
                   .MessageKey = "lock.held_by_other",
                   .Params = {{"path", "plan.txt"}, {"holder", "ala"}}}};
  service->OnChange(view);
  EXPECT_EQ(service->CurrentSnapshot().Errors[0].Message, "plan.txt is locked by ala.");
  ASSERT_TRUE(service->OnNativeLanguage(Value("pl")));
  ASSERT_TRUE(rig_->Eventually("Polish in the Snapshot", kLimit, [&] {
    auto s = service->CurrentSnapshot();
    return !s.Errors.empty() && s.Errors[0].Message == "Plik plan.txt jest zablokowany przez użytkownika ala.";
  }));
  EXPECT_EQ(service->DomainHint("RETRY"), "Spróbuj ponownie");
}

// The test host as the page tests run it: a child process fed JSON lines.
class TestHost {
 public:
  TestHost(const std::filesystem::path& socket, const std::filesystem::path& profiles) {
    base::ProcessSpec spec{.program = TAVREL_GUI_TESTHOST,
                           .args = {"--socket", socket.string(), "--activation-state", profiles.string()}};
    auto child = base::Child::Start(
        spec, {.in = base::Stdio::Pipe(), .out = base::Stdio::Pipe(), .err = base::Stdio::Inherit()});
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { Read(); });
  }
  ~TestHost() {
    if (!child_) return;
    child_->stdin_pipe().Reset();  // the end of input ends the host
    auto status = child_->Wait();
    EXPECT_TRUE(status && status->Success()) << (status ? status->ToString() : status.error().Message());
    reader_.join();
  }
  void Send(const std::string& line) {
    ASSERT_THAT(base::WriteToPipe(child_->stdin_pipe().get(), line + "\n"), IsOk());
  }
  // The first line from index from on that passes pred.
  std::optional<Value> WaitFor(const std::function<bool(const Value&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Value> found;
    cv_.wait_for(lock, kLimit, [&] {
      for (; seen_ < lines_.size(); ++seen_) {
        if (pred(lines_[seen_])) {
          found = lines_[seen_++];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::vector<Value> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Read() {
    std::string pending;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(child_->stdout_pipe().get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        auto v = base::json::Decode(pending.substr(0, nl), {.max_bytes = 16 << 20});
        pending.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        lines_.push_back(v ? *v : Value("undecodable: " + v.error().Message()));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::optional<base::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Value> lines_;
  size_t seen_ = 0;
  bool ended_ = false;
};

TEST_F(BridgeEndToEnd, ThePageTestHostAnswersCallsAndSendsAnEventAfterAChange) {
  TestHost host(GUIClient().socket_path, rig_->ProfileRoot());
  auto snapshotEvent = [](const Value& line) { return line.contains("event") && line["event"] == "tavrel:snapshot"; };
  auto first = host.WaitFor(snapshotEvent);
  ASSERT_TRUE(first) << ::testing::PrintToString(host.Lines().size());
  const uint64_t in_flight = (*first)["data"]["revision"].get<uint64_t>();

  // A page call by identifier, answered on its own line.
  host.Send(R"({"id":1,"call":1886500514,"args":[]})");
  auto answer = host.WaitFor([](const Value& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("result"));
  EXPECT_GE((*answer)["result"]["revision"].get<uint64_t>(), in_flight);
  const Value* row = rowOf((*answer)["result"], repo_->repo_id);
  const int64_t before = row != nullptr ? (*row)["local_revision"].get<int64_t>() : 0;
  host.Send(R"({"id":2,"call":7,"args":[]})");
  auto refused = host.WaitFor([](const Value& line) { return line.contains("id") && line["id"] == 2; });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "unknown page call 7");
  host.Send(R"({"id":3,"event":"tavrel:native-language","data":"pl"})");
  auto taken = host.WaitFor([](const Value& line) { return line.contains("id") && line["id"] == 3; });
  ASSERT_TRUE(taken);
  EXPECT_TRUE((*taken)["result"].is_null());

  // As a page does, every event is acknowledged; an edit reaches the page
  // as a later event.
  host.Send(R"({"id":4,"call":1985692882,"args":[)" + std::to_string(in_flight) + "]}");
  Edit("host.txt", "from the host test\n");
  int next_id = 5;
  std::optional<Value> published;
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!published && std::chrono::steady_clock::now() < end) {
    auto event = host.WaitFor(snapshotEvent);
    if (!event) break;
    const Value* r = rowOf((*event)["data"], repo_->repo_id);
    if (r != nullptr && (*r)["local_revision"].get<int64_t>() > before) published = event;
    host.Send(R"({"id":)" + std::to_string(next_id++) + R"(,"call":1985692882,"args":[)" +
              std::to_string((*event)["data"]["revision"].get<uint64_t>()) + "]}");
  }
  ASSERT_TRUE(published);
  EXPECT_GT((*published)["data"]["revision"].get<uint64_t>(), in_flight);
  // Every acknowledgement was answered on its own line, before the answer
  // of a later call: the host takes its input in order.
  host.Send(R"({"id":999,"call":2696308997,"args":[]})");
  ASSERT_TRUE(host.WaitFor([](const Value& line) { return line.contains("id") && line["id"] == 999; }));
  auto lines = host.Lines();
  for (int id = 4; id < next_id; ++id) {
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const Value& l) {
      return l.contains("id") && l["id"] == id && l.contains("result") && l["result"].is_null();
    })) << id;
  }
}

}  // namespace
}  // namespace tavrel::gui
