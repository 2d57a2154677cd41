// The budget and the journal on real files; the watch loop on a fake clock
// over a stated process list (the real web process cannot be made to vanish
// at a chosen tick: the program's end-to-end test kills the real one).
#include "internal/gui/watchdog/watchdog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests run from stored files up to the whole loop. The budget and journal tests call the free
// functions on files in a temporary folder. The browser tests give BrowserProcesses a FakeTree as
// its lister and a real child from Sleeper as the process to follow. The Watching fixture joins
// these, runs WatchDisplayHealth on a worker thread and moves it on with Tick, which returns once
// the loop has armed its next timer or ended. Results are then read from the journal file, the
// budget file and the counters and notes that the hooks fill.
std::vector<base::json::Value> Journal(const fs::path& dir) {
  std::vector<base::json::Value> out;
  std::ifstream in(dir / kJournalName);
  for (std::string line; std::getline(in, line);) out.push_back(base::json::Value::parse(line));
  return out;
}

// Keeps the names in file order, so a comparison with a whole list also fails on an extra, missing
// or misplaced entry.
std::vector<std::string> Events(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : Journal(dir)) out.push_back(e["event"].get<std::string>());
  return out;
}

// Each row is one stored file judged at the same fixed time. The window is 15 minutes, so a start
// 5 minutes ago still counts and one 16 minutes ago does not: that row stores two attempts and is
// still available with 0 taken.
TEST(Budget, StoredBudgetsAreReadOrRefused) {
  const base::Clock::WallTime now = base::Clock::WallTime(1'800'000'000s);
  const std::string five_ago = base::FormatRFC3339Nano(base::LocalZoned(now - 5min));
  const std::string later = base::FormatRFC3339Nano(base::LocalZoned(now + 1min));
  const std::string long_ago = base::FormatRFC3339Nano(base::LocalZoned(now - 16min));
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string error;                // empty: available
    // Compared only for rows without an error; the refused rows leave it at 0.
    int attempts = 0;
  } cases[] = {
      {"no file", std::nullopt, "", 0},
      {"one taken", R"({"started":")" + five_ago + R"(","attempts":1})", "", 1},
      {"window over", R"({"started":")" + long_ago + R"(","attempts":2})", "", 0},
      {"limit", R"({"started":")" + five_ago + R"(","attempts":2})", "automatic recovery limit reached"},
      {"zero attempts", R"({"started":")" + five_ago + R"(","attempts":0})", "invalid recovery budget"},
      {"three attempts", R"({"started":")" + five_ago + R"(","attempts":3})", "invalid recovery budget"},
      {"future", R"({"started":")" + later + R"(","attempts":1})", "recovery clock moved backwards"},
      {"over 1024 bytes", R"({"started":")" + five_ago + R"(","attempts":1)" + std::string(1024, ' ') + "}",
       "invalid recovery budget"},
      {"duplicate", R"({"started":")" + five_ago + R"(","attempts":1,"attempts":1})", "invalid recovery budget"},
      {"not json", "{", "invalid recovery budget"},
      {"trailing", R"({"started":")" + five_ago + R"(","attempts":1} {})", "invalid recovery budget"},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file named after the row keeps one row's budget from being read by the next. The "no file"
    // row leaves its path missing, which must read as an untouched budget and not as a failure.
    const fs::path path = tmp.path() / (c.name + ".json");
    if (c.file) std::ofstream(path) << *c.file;
    base::Result<Budget> got = DisplayRecoveryAvailable(path, now);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // Taking has to make the same checks as asking, or a broken or used-up file could be
      // replaced by a fresh count.
      EXPECT_FALSE(TakeDisplayRecovery(path, now).has_value()) << "nothing is taken from a refused budget";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->attempts, c.attempts);
  }
}

// Takes at 0 and 1 minute fill the window, so minute 14 is refused. Minute 15 is already outside
// it: the take there starts a window of its own with one attempt, and the old two are forgotten.
TEST(Budget, TwoRecoveriesInAWindowThenTheLimit) {
  testing::TempDir tmp;
  // The "state" folder does not exist yet, so the first take must create it.
  const fs::path path = tmp.path() / "state" / kBudgetName;
  const base::Clock::WallTime t0 = base::Clock::WallTime(1'800'000'000s);
  ASSERT_TRUE(TakeDisplayRecovery(path, t0));
  ASSERT_TRUE(TakeDisplayRecovery(path, t0 + 1min));
  base::Result<Budget> third = DisplayRecoveryAvailable(path, t0 + 14min);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "automatic recovery limit reached");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(TakeDisplayRecovery(path, t0 + 15min)) << "a new window";
  base::Result<Budget> after = DisplayRecoveryAvailable(path, t0 + 16min);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->attempts, 1);
  EXPECT_EQ(after->started, t0 + 15min);
}

TEST(Journal, AFullJournalMovesAsideBeforeTheNextEntry) {
  testing::TempDir tmp;
  base::FakeClock clock;
  // The file is exactly 1,048,576 bytes, the smallest size that rotates. Its content is no JSON,
  // so Journal could not parse the current file if the old text were still in it.
  std::ofstream(tmp.path() / kJournalName) << std::string(kJournalRotateBytes, 'x');
  RecordDisplayHealth(tmp.path(), "probe_failed", "process enumeration unavailable", clock);
  EXPECT_EQ(fs::file_size(tmp.path() / (std::string(kJournalName) + ".previous")), kJournalRotateBytes);
  const auto entries = Journal(tmp.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["event"], "probe_failed");
  EXPECT_EQ(entries[0]["detail"], "process enumeration unavailable");
  EXPECT_EQ(entries[0]["pid"], ::getpid());
  EXPECT_EQ(entries[0]["time"], base::FormatRFC3339Nano(clock.WallNow()));
}

// A real process stands for the web process (its descriptor is what tells
// its end); the list names it as WebKit's, below bwrap's two processes.
struct FakeTree {
  // Guards list and fail: in the Watching tests the test's thread sets them while the loop's
  // thread reads them.
  std::mutex mu;
  std::vector<ProcessEntry> list;
  // Makes the listing itself fail, which the watchdog must tell apart from a list without a
  // browser.
  bool fail = false;
  base::Result<std::vector<ProcessEntry>> operator()() {
    std::lock_guard lock(mu);
    if (fail) return base::Fail("no /proc");
    return list;
  }
  void Set(std::vector<ProcessEntry> l) {
    std::lock_guard lock(mu);
    list = std::move(l);
  }
  void Failing(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
};

// The web process is a great-grandchild of root, so a search of direct children alone would miss
// it. The last row has the right name under parent 1 and must not count as present.
std::vector<ProcessEntry> Sandboxed(pid_t root, pid_t web) {
  return {{.pid = 900001, .parent = root, .exe_name = "bwrap"},
          {.pid = 900002, .parent = 900001, .exe_name = "bwrap"},
          {.pid = web, .parent = 900002, .exe_name = std::string(kBrowserName)},
          {.pid = 900003, .parent = 1, .exe_name = std::string(kBrowserName)}};  // another program's
}

// cat blocks on a pipe that the tests never write to, so the process lives until a test kills it.
base::Child Sleeper() {
  base::Result<base::Child> c = base::Child::Start({.program = "/bin/cat", .args = {}}, {.in = base::Stdio::Pipe()});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Browsers, TheWebProcessBelowTheSandboxIsFoundAndItsEndToldWithWebKitsCause) {
  FakeTree tree;
  const pid_t root = 4242;
  base::Child web = Sleeper();
  tree.Set(Sandboxed(root, web.pid()));
  // The tree is captured by reference: it holds a mutex and cannot be copied, and later Set calls
  // have to reach the lister.
  BrowserProcesses browsers([&tree] { return tree(); });
  base::Result<BrowserProcesses::Observation> first = browsers.Observe(root);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->present);
  EXPECT_EQ(first->exits, "");

  web.Kill();
  // Waiting makes the end certain before the next observation; after Kill alone the process might
  // still be running.
  ASSERT_TRUE(web.Wait().has_value());
  // The cause is reported before the observation, so the exit is told at once with it instead of
  // being held back for one round.
  browsers.Ended("crashed");
  tree.Set({});
  base::Result<BrowserProcesses::Observation> gone = browsers.Observe(root);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->present);
  EXPECT_EQ(gone->exits, "browser_pid=" + std::to_string(web.pid()) + " cause=crashed");
  EXPECT_EQ(browsers.Observe(root)->exits, "") << "told once";
}

TEST(Browsers, AnEndWithoutWebKitsCauseIsToldAtTheNextObservation) {
  FakeTree tree;
  base::Child web = Sleeper();
  tree.Set(Sandboxed(7, web.pid()));
  BrowserProcesses browsers([&tree] { return tree(); });
  ASSERT_TRUE(browsers.Observe(7)->present);
  // The list is left unchanged and still names this pid, so the end has to be learned from the
  // process descriptor. The first observation holds the exit back, and the second tells it as
  // unknown.
  web.Kill();
  ASSERT_TRUE(web.Wait().has_value());
  EXPECT_EQ(browsers.Observe(7)->exits, "") << "the cause may still come";
  EXPECT_EQ(browsers.Observe(7)->exits, "browser_pid=" + std::to_string(web.pid()) + " cause=unknown");
}

// The watch loop on a fake clock, one tick after another.
class Watching : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.journal_dir = tmp_.path() / "logs";
    deps_.budget_path = tmp_.path() / "state" / kBudgetName;
    deps_.version = "1.2.3";
    deps_.clock = clock_;
    deps_.root = 77;
    deps_.browsers = &browsers_;
    // The hooks run on the loop's thread, hence the atomics here and the lock around notes_.
    deps_.admit = [this] { return admit_.load(); };
    deps_.restart = [this] { ++restarts_; };
    deps_.resume = [this] { ++resumes_; };
    deps_.notify = [this](const std::string& body, bool critical) {
      std::lock_guard lock(mu_);
      notes_.push_back((critical ? "critical: " : "normal: ") + body);
    };
    deps_.text = [](std::string_view, std::string_view fallback) { return std::string(fallback); };
  }
  // The loop listens to ctx_ and not to the jthread's stop token, so without this cancel the join
  // in the thread's destructor would not return after a test that left the loop running.
  void TearDown() override { Stop(); }

  void Start() {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    // Cleared before the thread starts: a true left from an earlier run in the same test would let
    // WaitArmed return before the loop has armed its timer.
    done_ = false;
    worker_ = std::jthread([this] {
      WatchDisplayHealth(ctx_, deps_);
      done_ = true;
    });
    // Time advanced before the first timer is armed would be lost to the loop, and the tick counts
    // of the tests would be off by one.
    WaitArmed();
  }
  // Runs a second time from TearDown when a test has already called it; joinable keeps the thread
  // from being joined twice.
  void Stop() {
    if (cancel_) cancel_();
    if (worker_.joinable()) worker_.join();
  }
  // The loop waits for its next tick once its ticker is armed again (or it
  // has ended).
  void WaitArmed() {
    while (clock_->PendingTimers() == 0 && !done_) std::this_thread::yield();
  }
  void Tick() {
    clock_->Advance(kTick);
    // The tick's timer fired and the loop arms the next one when it has
    // taken the tick, or it ends.
    WaitArmed();
  }
  // Only the list changes; web_ keeps running. The browser_exit entries in the loop's tests
  // therefore come from a tracked process leaving the list.
  void Present(bool yes) { tree_.Set(yes ? Sandboxed(77, web_.pid()) : std::vector<ProcessEntry>{}); }

  testing::TempDir tmp_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  FakeTree tree_;
  BrowserProcesses browsers_{[this] { return tree_(); }};
  base::Child web_ = Sleeper();
  Deps deps_;
  std::atomic<bool> admit_{true};
  std::atomic<int> restarts_{0};
  std::atomic<int> resumes_{0};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> notes_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  // Declared last so that it is destroyed, and joined, before the members its thread uses.
  std::jthread worker_;
};

TEST_F(Watching, ABrowserNeverSeenIsNeverLost) {
  Start();
  // Eight ticks are 40 s, twice the limit for a missing browser, so a wrongly counted absence
  // would show.
  for (int i = 0; i < 8; ++i) Tick();
  Stop();
  EXPECT_EQ(Events(deps_.journal_dir), std::vector<std::string>{"watch_started"});
  EXPECT_EQ(Journal(deps_.journal_dir)[0]["detail"], "build=1.2.3; browser-loss only");
  EXPECT_EQ(restarts_, 0);
}

// The browser is seen at 5 s and absent from 10 to 25 s, which is 15 s and too short. Its return
// at 30 s clears the count. The second absence starts at 35 s and reaches the 20 s limit at 55 s.
// Both disappearances are journalled as exits, but only the second becomes a loss.
TEST_F(Watching, AbsentFourTicksAndBackIsNoLossButTwentySecondsIs) {
  Present(true);
  Start();
  Tick();
  Present(false);
  for (int i = 0; i < 4; ++i) Tick();
  Present(true);
  Tick();
  EXPECT_EQ(restarts_, 0) << "back at the fifth tick";
  Present(false);
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_EQ(restarts_, 0);
  Tick();
  ASSERT_TRUE(done_) << "the fifth absent tick is 20 s";
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(Events(deps_.journal_dir), (std::vector<std::string>{"watch_started", "browser_exit", "browser_exit",
                                                                 "browser_missing", "recovery_requested"}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(notes_, std::vector<std::string>{"normal: Tavrel is restoring its window. The daemon continues working."});
  EXPECT_TRUE(DisplayRecoveryAvailable(deps_.budget_path, clock_->WallNow()).has_value());
  EXPECT_EQ(DisplayRecoveryAvailable(deps_.budget_path, clock_->WallNow())->attempts, 1);
}

TEST_F(Watching, ARefusedAdmissionIsReportedOnceAndAskedAgainEachTick) {
  Present(true);
  admit_ = false;
  Start();
  Tick();
  Present(false);
  // The fifth of these ticks finds the loss and the other three ask again, yet one deferred entry
  // and one critical note are expected.
  for (int i = 0; i < 8; ++i) Tick();
  EXPECT_EQ(restarts_, 0);
  admit_ = true;  // the dialog closed
  Tick();
  ASSERT_TRUE(done_);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(Events(deps_.journal_dir), (std::vector<std::string>{"watch_started", "browser_exit", "browser_missing",
                                                                 "recovery_deferred", "recovery_requested"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0],
            "critical: The Tavrel window is unavailable. Automatic recovery is waiting for an operation or an open "
            "dialog. The daemon continues working.");
}

TEST_F(Watching, AnExhaustedOrBrokenBudgetStopsWithoutARestart) {
  struct Case {
    std::string name;
    std::string budget;
    std::string detail;
  } cases[] = {
      {"limit", "", "automatic recovery limit reached"},
      {"oversized", std::string(1025, ' '), "invalid recovery budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same folder, so the old journal has to go before the entries are counted.
    fs::remove_all(deps_.journal_dir);
    fs::create_directories(deps_.budget_path.parent_path());
    if (c.budget.empty()) {
      ASSERT_TRUE(TakeDisplayRecovery(deps_.budget_path, clock_->WallNow()));
      ASSERT_TRUE(TakeDisplayRecovery(deps_.budget_path, clock_->WallNow()));
    } else {
      // 1025 bytes is one more than the largest budget file that is read.
      std::ofstream(deps_.budget_path) << c.budget;
    }
    Present(true);
    Start();
    Tick();
    Present(false);
    for (int i = 0; i < 5; ++i) Tick();
    ASSERT_TRUE(done_);
    Stop();
    EXPECT_EQ(restarts_, 0);
    const auto entries = Journal(deps_.journal_dir);
    // The four are watch_started, browser_exit, browser_missing and the stop, so no
    // recovery_requested may come before it.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3]["event"], "recovery_stopped");
    EXPECT_EQ(entries[3]["detail"], c.detail);
    fs::remove(deps_.budget_path);
  }
}

TEST_F(Watching, ARecoveryAdmittedAndThenRefusedItsBudgetOpensTheAdmissionAgain) {
  // The budget turns unreadable between its check and its taking.
  deps_.admit = [this] {
    // A folder now stands where the budget file belongs. The check before the admission found no
    // file and passed; the take after it fails, so the admission already given has to be handed
    // back through resume.
    fs::create_directories(deps_.budget_path);
    return true;
  };
  Present(true);
  Start();
  Tick();
  Present(false);
  for (int i = 0; i < 5; ++i) Tick();
  ASSERT_TRUE(done_);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(resumes_, 1) << "gestures and display calls work again";
  EXPECT_EQ(Events(deps_.journal_dir).back(), "recovery_stopped");
}

TEST_F(Watching, AProbeFailureIsNoAbsenceAndIsJournalledOncePerRun) {
  Present(true);
  Start();
  Tick();
  tree_.Failing(true);
  // Six failed ticks are 30 s, beyond the 20 s limit, and still no loss or exit may follow. The
  // good tick after them ends the run of failures, so the next failure is journalled again.
  for (int i = 0; i < 6; ++i) Tick();
  tree_.Failing(false);
  Tick();
  tree_.Failing(true);
  Tick();
  tree_.Failing(false);
  Stop();
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(Events(deps_.journal_dir), (std::vector<std::string>{"watch_started", "probe_failed", "probe_failed"}));
}

}  // namespace
}  // namespace tavrel::watchdog
