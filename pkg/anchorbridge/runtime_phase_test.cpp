// The runtime phases of anchors on their own, with a fake clock, a live
// state stand-in that keeps the installed sources and a record of events.
#include "pkg/anchorbridge/runtime_phase.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.hpp"

namespace tavrel::anchorbridge {
namespace {

using namespace std::chrono_literals;

class RuntimePhaseTest : public ::testing::Test {
 protected:
  RuntimePhaseTest()
      : clock_(std::make_shared<base::FakeClock>()),
        phases_(
            [this](const AnchorKey& a, RuntimeSource s) {
              if (live_.contains(a.repository_id)) live_[a.repository_id] = std::move(s);
            },
            [this](const std::string& repo) { events_.push_back(repo); }, clock_) {}

  std::optional<contract::v1::AnchorRuntimeStatus> Shown(const std::string& repo) {
    auto it = live_.find(repo);
    if (it == live_.end() || !it->second) return std::nullopt;
    return it->second();
  }

  std::shared_ptr<base::FakeClock> clock_;
  std::map<std::string, RuntimeSource> live_;  // repository -> installed source
  std::vector<std::string> events_;
  anchorRuntimePhases phases_;
  const AnchorKey anchor_{"srv", "repo"};
};

TEST_F(RuntimePhaseTest, AFailureOutlivesARetryUntilReady) {
  live_["repo"] = nullptr;
  phases_.setRuntime("failed", "helper start failed", anchor_);
  auto failed = Shown("repo");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Phase, "failed");
  EXPECT_EQ(failed->Detail, "helper start failed");
  EXPECT_EQ(events_.size(), 1u);

  clock_->Advance(3s);
  for (const char* retry : {"preparing", "connecting"}) {
    phases_.setRuntime(retry, "", anchor_);
    EXPECT_EQ(Shown("repo"), failed) << retry;
  }
  EXPECT_EQ(events_.size(), 1u);

  clock_->Advance(1s);
  phases_.setRuntime("ready", "", anchor_);
  auto ready = Shown("repo");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Phase, "ready");
  EXPECT_EQ(ready->Detail, "");
  EXPECT_NE(ready->Since, failed->Since);
  EXPECT_EQ(events_, (std::vector<std::string>{"repo", "repo"}));

  // Once ready, a new attempt is shown again.
  phases_.setRuntime("preparing", "", anchor_);
  EXPECT_EQ(Shown("repo")->Phase, "preparing");
}

TEST_F(RuntimePhaseTest, AnUnchangedPhaseKeepsItsTimeAndRaisesNoSecondEvent) {
  phases_.setRuntime("connecting", "", anchor_);
  const auto first = phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_));
  ASSERT_TRUE(first);
  clock_->Advance(5s);
  phases_.setRuntime("connecting", "", anchor_);
  EXPECT_EQ(phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_)), first);
  EXPECT_EQ(events_.size(), 1u);
  // Another detail of the same phase is a change.
  phases_.setRuntime("failed", "a", anchor_);
  phases_.setRuntime("failed", "b", anchor_);
  EXPECT_EQ(phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_))->Detail, "b");
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(RuntimePhaseTest, ALongDetailIsKeptAsItsFirst2048Bytes) {
  std::string detail;
  for (int i = 0; detail.size() < 5000; i++) detail += std::to_string(i) + ",";
  detail.resize(5000);
  phases_.setRuntime("failed", detail, anchor_);
  auto st = phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Detail, detail.substr(0, 2048));
  // The same long detail again is no change.
  clock_->Advance(1s);
  phases_.setRuntime("failed", detail, anchor_);
  EXPECT_EQ(phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_)), st);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(RuntimePhaseTest, TheTimeIsLocalRfc3339WithItsFraction) {
  clock_->SetWall(base::Clock::WallTime(std::chrono::seconds(1'700'000'000) + 250ms));
  setenv("TZ", "UTC", 1);
  tzset();
  phases_.setRuntime("ready", "", anchor_);
  EXPECT_EQ(phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_))->Since, "2023-11-14T22:13:20.25Z");
}

TEST_F(RuntimePhaseTest, ARepositoryThatIsNotLiveGetsNoSourceButPhasesAndEvents) {
  phases_.setRuntime("failed", "x", anchor_);
  EXPECT_FALSE(live_.contains("repo"));
  EXPECT_EQ(events_.size(), 1u);
  // It becomes live: the next publication installs the source.
  live_["repo"] = nullptr;
  phases_.publishRuntime(anchor_);
  ASSERT_TRUE(Shown("repo"));
  EXPECT_EQ(Shown("repo")->Detail, "x");

  // Cleared: the installed source answers none, and the change is announced.
  phases_.clearRuntime(anchor_);
  EXPECT_FALSE(Shown("repo"));
  EXPECT_EQ(events_.size(), 2u);
  // Another anchor of the same server is its own entry.
  phases_.setRuntime("ready", "", {"srv", "other"});
  EXPECT_FALSE(phases_.runtimeOf(anchorRuntimePhases::KeyOf(anchor_)));
  EXPECT_EQ(anchorRuntimePhases::KeyOf({"a", "b"}), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tavrel::anchorbridge
