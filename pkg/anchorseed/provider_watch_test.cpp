// The provider watch on a fake clock: the status answers are scripted, as
// no real platform can be made to report a lost provider at a chosen tick.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::anchorseed {
namespace {

using anchorbridge::cfapiAnswer;
using namespace std::chrono_literals;

constexpr auto kInterval = 30s;
constexpr auto kBound = 20s;  // only bounds a failing wait

base::Result<cfapiAnswer> Report(int64_t status, bool ours = true, bool ok = true) {
  cfapiAnswer a;
  a.ok = ok;
  a.ours = ours;
  a.status = status;
  return a;
}
base::Result<cfapiAnswer> Lost() { return Report(kProviderDisconnected); }

class Watch {
 public:
  explicit Watch(std::deque<base::Result<cfapiAnswer>> answers, bool with_source = true)
      : answers_(std::move(answers)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
    cancel_ = cancel;
    suspicionSource source;
    if (with_source) {
      source = [this] {
        std::lock_guard l(mu_);
        asked_++;
        cv_.notify_all();
        return suspicion_;
      };
    }
    thread_ = std::thread([this, ctx, source] {
      watchAnchorProvider(
          ctx, kInterval, source,
          [this](const base::Context&) {
            std::lock_guard l(mu_);
            queries_++;
            cv_.notify_all();
            if (answers_.empty()) return Report(4);
            auto a = answers_.front();
            answers_.pop_front();
            return a;
          },
          [this] {
            std::lock_guard l(mu_);
            lost_++;
          });
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    // The ticker is armed once the watch has started.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (clock_->PendingTimers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  ~Watch() {
    cancel_();
    thread_.join();
  }

  void Tick() { clock_->Advance(kInterval); }
  // Raises the suspicion the watch waits for now: the watch asks for the
  // current signal before each wait, so a signal replaced before it asked
  // would never reach it.
  void Suspect() {
    base::Signal fired;
    {
      std::unique_lock l(mu_);
      EXPECT_TRUE(cv_.wait_for(l, kBound, [&] { return asked_ > queries_; })) << "the watch did not wait again";
      fired = suspicion_;
      suspicion_ = base::Signal();  // the next one, as the manager replaces it
    }
    fired.Fire();
  }
  // Waits until the n-th query has been made.
  bool Queried(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBound, [&] { return queries_ >= n; });
  }
  bool Ended() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBound, [&] { return ended_; });
  }
  int lost() {
    std::lock_guard l(mu_);
    return lost_;
  }
  int queries() {
    std::lock_guard l(mu_);
    return queries_;
  }
  void Cancel() { cancel_(); }

 private:
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<cfapiAnswer>> answers_;
  base::Signal suspicion_;
  int queries_ = 0;
  int asked_ = 0;
  int lost_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

TEST(ProviderWatch, TwoConsecutiveLostReportsAtTicks) {
  Watch w({Lost(), Report(kProviderTerminated)});
  w.Tick();
  ASSERT_TRUE(w.Queried(1));
  EXPECT_EQ(w.lost(), 0);
  w.Tick();
  ASSERT_TRUE(w.Ended());
  EXPECT_EQ(w.queries(), 2);
  EXPECT_EQ(w.lost(), 1);
}

TEST(ProviderWatch, OneLostReportAfterASuspicion) {
  Watch w({Lost()});
  w.Suspect();
  ASSERT_TRUE(w.Ended());
  EXPECT_EQ(w.queries(), 1);
  EXPECT_EQ(w.lost(), 1);
}

TEST(ProviderWatch, ASuspicionAfterOneLostTickIsEnough) {
  Watch w({Lost(), Lost()});
  w.Tick();
  ASSERT_TRUE(w.Queried(1));
  w.Suspect();
  ASSERT_TRUE(w.Ended());
  EXPECT_EQ(w.lost(), 1);
}

TEST(ProviderWatch, AnyOtherAnswerStartsTheCountAgain) {
  struct Case {
    const char* name;
    base::Result<cfapiAnswer> between;
  };
  const Case cases[] = {
      {"connected", Report(2)},
      {"not ours", Report(kProviderDisconnected, false)},
      {"not ok", Report(kProviderDisconnected, true, false)},
      {"query failed", base::Fail("tavrel-cfapi info: killed")},
  };
  for (const auto& c : cases) {
    Watch w({Lost(), c.between, Lost(), Lost()});
    for (int n = 1; n <= 3; n++) {
      w.Tick();
      ASSERT_TRUE(w.Queried(n)) << c.name;
    }
    EXPECT_EQ(w.lost(), 0) << c.name;
    w.Tick();
    ASSERT_TRUE(w.Ended()) << c.name;
    EXPECT_EQ(w.queries(), 4) << c.name;
    EXPECT_EQ(w.lost(), 1) << c.name;
  }
}

TEST(ProviderWatch, TheContextsEndReturnsWithoutTheLostAction) {
  Watch w({Lost()}, /*with_source=*/false);
  w.Tick();
  ASSERT_TRUE(w.Queried(1));
  w.Cancel();
  ASSERT_TRUE(w.Ended());
  EXPECT_EQ(w.lost(), 0);
}

}  // namespace
}  // namespace tavrel::anchorseed
