/*
 * Tests when the density service starts runs, what it answers during and after them, and how it
 * stops. The fixture's source function counts its calls, holds each run at a gate and then hands
 * out a fake log or an error. Tests ask, open the gate, wait for the run and ask again, moving a
 * hand-set clock to get past the pause. Runs work on other threads, so what they share with a test
 * is atomic, guarded by a mutex or set before they start.
 */
#include "pkg/reads/history_density_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/historyindex/test_support.hpp"

namespace tavrel::reads {
namespace {

using namespace std::chrono_literals;
using historyindex::testsupport::FakeSource;
using historyindex::testsupport::kKey;

constexpr const char* kServer = "home";
constexpr const char* kURL = "svn+ssh://127.0.0.1/repo";

// The service over a real index in a temporary folder, a fake log, a clock
// the test moves, and a gate that can hold every run before it reads.
class DensityService : public ::testing::Test {
 protected:
  void SetUp() override { Make(std::make_shared<historyindex::Index>(tmp_.path() / "history-index", 100)); }

  // The old service goes first, and its destructor waits for its runs, so a run still held at the
  // gate would block here. The new service starts with no run records, hence with no pause left
  // over from an earlier one.
  void Make(std::shared_ptr<historyindex::Index> index) {
    service_.reset();
    service_ = std::make_unique<HistoryDensityService>(
        std::move(index),
        [this](const std::string& server_id,
               const std::string& url) -> base::Result<std::shared_ptr<historyindex::Source>> {
          EXPECT_EQ(server_id, kServer);
          EXPECT_EQ(url, kURL);
          ++sources_;
          gate_.WaitForever();
          std::lock_guard lock(mu_);
          if (unreachable_) return base::Fail("ssh: connection refused");
          return std::shared_ptr<historyindex::Source>(source_);
        },
        [this] { return base::WallTime(std::chrono::seconds(now_.load())); }, runs_);
  }
  // The gate opens before the service goes; otherwise a run held there would never end and the
  // destructor would wait for good.
  void TearDown() override {
    gate_.Fire();
    service_.reset();
  }

  ipcserver::HistoryDensity Ask() {
    historyindex::Query q;
    q.BucketSeconds = 24 * 3600;
    auto got = service_->HistoryDensity(base::Context::Background(), kServer, kURL, kKey, q);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(ipcserver::HistoryDensity{});
  }
  void Unreachable(bool on) {
    std::lock_guard lock(mu_);
    unreachable_ = on;
  }
  void Pass(std::chrono::seconds d) { now_ += d.count(); }

  testing::TempDir tmp_;
  base::Context runs_ = base::Context::Background();
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>(120);
  base::Signal gate_;
  std::mutex mu_;
  bool unreachable_ = false;
  std::atomic<int> sources_{0};
  // Atomic because a run reads the clock on its own thread when it notes its end.
  std::atomic<int64_t> now_{1'800'000'000};
  std::unique_ptr<HistoryDensityService> service_;
};

TEST_F(DensityService, FirstQuestionAnswersAtOnceAndOneRunServesEveryQuestionWhileItGoesOn) {
  const ipcserver::HistoryDensity first = Ask();
  EXPECT_TRUE(first.Indexing);
  // The run is still held at the gate, so nothing can have been indexed yet.
  EXPECT_EQ(first.Index.Indexed, 0);
  EXPECT_TRUE(first.Index.Buckets.empty());
  EXPECT_EQ(first.Index.FirstUnix, 0);
  EXPECT_EQ(Ask().Indexing, true);
  gate_.Fire();
  service_->Wait();
  EXPECT_EQ(sources_.load(), 1) << "two questions during one run started two";

  const ipcserver::HistoryDensity done = Ask();
  EXPECT_FALSE(done.Indexing);
  EXPECT_EQ(done.Index.Indexed, 120);
  EXPECT_EQ(done.Head, 120);
  EXPECT_EQ(done.Diagnostic, "");
  EXPECT_EQ(done.Index.Buckets.size(), 6u);  // 120 hourly commits over six UTC days
}

TEST_F(DensityService, RunsThatReachedTheHeadOrFailedPauseThirtySecondsOneShortOfTheHeadDoesNot) {
  struct Case {
    const char* name;
    bool unreachable;
    int64_t page;  // revisions per log request
    std::chrono::seconds later;
    bool runs_again;
  };
  const Case cases[] = {
      {"current, 10 s later", false, 100, 10s, false},
      {"current, 31 s later", false, 100, 31s, true},
      {"failed, 10 s later", true, 100, 10s, false},
      {"failed, 31 s later", true, 100, 31s, true},
      // 250 pages of one revision leave the head of 300 out of reach.
      {"short of the head, at once", false, 1, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A new folder for each case gives an empty index, so each first run starts from nothing.
    Make(std::make_shared<historyindex::Index>(dir.path(), static_cast<int>(c.page)));
    source_->SetHead(300);
    Unreachable(c.unreachable);
    sources_ = 0;
    gate_.Fire();
    (void)Ask();
    service_->Wait();
    ASSERT_EQ(sources_.load(), 1);
    Pass(c.later);
    (void)Ask();
    service_->Wait();
    // In the last case the first run indexes 250 of 300 revisions and ends short of the head, so
    // the second question starts a run although the clock stood still.
    EXPECT_EQ(sources_.load(), c.runs_again ? 2 : 1);
    // Lets go of the index before the case's temporary folder is removed at the end of the loop
    // body.
    service_.reset();
  }
}

TEST_F(DensityService, AFailedRunIsReportedOnEveryAnswerUntilALaterRunSucceeds) {
  gate_.Fire();
  Unreachable(true);
  (void)Ask();
  service_->Wait();
  for (int i = 0; i < 2; ++i) {
    // The clock has not moved since the failure, so these questions fall within the pause and
    // start no run that could change the answer.
    const ipcserver::HistoryDensity got = Ask();
    EXPECT_FALSE(got.Indexing);
    EXPECT_EQ(got.Diagnostic, "ssh: connection refused");
    EXPECT_EQ(got.Head, 0);
  }
  Unreachable(false);
  // One second beyond the pause of 30, so the next question may try again.
  Pass(31s);
  (void)Ask();
  service_->Wait();
  const ipcserver::HistoryDensity got = Ask();
  EXPECT_EQ(got.Diagnostic, "");
  EXPECT_EQ(got.Index.Indexed, 120);
}

TEST_F(DensityService, TheDaemonsStopEndsARunAndTheIndexStaysReadable) {
  auto [runs, stop] = base::Context::WithCancel(base::Context::Background());
  // Must precede Make, because the service takes its context when it is constructed.
  runs_ = runs;
  Make(std::make_shared<historyindex::Index>(tmp_.path() / "history-index", 1));
  source_->SetHead(100'000);
  // Each page waits for the stop after the first few, as a slow server would.
  std::atomic<int> pages{0};
  source_->OnLog([&](int64_t newest, int64_t oldest, int64_t limit) -> base::Result<std::vector<historyindex::Commit>> {
    // Pages one to three return at once. The fourth sleeps, and fails only when the stop cuts that
    // sleep short.
    if (++pages > 3 && !runs.Sleep(60s)) return base::Fail("read log: context canceled");
    std::vector<historyindex::Commit> out;
    for (int64_t r = newest; r >= oldest && static_cast<int64_t>(out.size()) < limit; --r)
      out.push_back(historyindex::testsupport::DefaultCommit(r));
    return out;
  });
  gate_.Fire();
  (void)Ask();
  while (pages.load() < 4) std::this_thread::sleep_for(10ms);
  const auto asked = std::chrono::steady_clock::now();
  stop();
  service_->Wait();
  // Far below the 60 seconds the held page would sleep, so the run can only have ended through the
  // stop.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  const ipcserver::HistoryDensity got = Ask();
  // Three pages of one revision each were stored before the fourth failed, and they survive the
  // stop.
  EXPECT_EQ(got.Index.Indexed, 3);
  EXPECT_NE(got.Diagnostic, "");
}

}  // namespace
}  // namespace tavrel::reads
