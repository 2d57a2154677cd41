/*
 * Records events on a tracker with a fake clock and checks the statuses and entries that come out.
 * The clock moves only when a test advances it, so the fetch times can be compared as exact
 * strings. The input status carries made-up freshness values, which shows field by field what
 * Apply replaces and what it leaves alone.
 */
#include "pkg/statelane/view_freshness.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/base/clock.hpp"

namespace tavrel::statelane::detail {
namespace {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using WallTime = base::Clock::WallTime;

// 2023-11-14T22:13:20Z
constexpr WallTime kStart = WallTime(1'700'000'000s);

// The clock is declared before the tracker because members are built in that order and the tracker
// takes the pointer. Both share one clock, so Advance in a test moves the time that Synced stores.
struct ViewFreshnessTest : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kStart);
  ViewFreshness tracker{clock};

  // A status as the supervisor registers it, with freshness values of its
  // own that the tracker may or may not replace.
  static cv1::ActivationStatus Status(const std::string& server_id) {
    cv1::ActivationStatus s;
    s.ServerID = server_id;
    s.DisplayName = "Office";
    s.ClientRole = "member";
    // These values differ from those the tests record, so a field that Apply failed to replace
    // shows up in the comparison.
    s.ViewGeneration = 99;
    s.ViewGeneratedAt = "given-generated";
    s.ViewSyncedAt = "given-synced";
    s.ViewSyncError = "given-error";
    s.ViewSyncFailures = 42;
    s.ServerViewGeneration = 98;
    s.ServerViewProducedAt = "given-produced";
    return s;
  }
};

TEST_F(ViewFreshnessTest, FailedWithoutAnErrorChangesNothingAndCreatesNoEntry) {
  tracker.Failed("s1", std::nullopt);
  EXPECT_FALSE(tracker.Entry("s1").has_value());
  EXPECT_EQ(tracker.Apply(Status("s1")), Status("s1"));

  // The second half repeats the call with an entry present: the defaulted comparison covers every
  // field, so a raised count or a changed text would fail it.
  tracker.Synced("s1", 3, kStart - 10s);
  auto before = tracker.Entry("s1");
  tracker.Failed("s1", std::nullopt);
  EXPECT_EQ(tracker.Entry("s1"), before);
}

TEST_F(ViewFreshnessTest, FailuresCountUpAfterASuccessAndTheNextSuccessResetsThem) {
  tracker.Synced("s1", 7, kStart - 30s);
  clock->Advance(1500ms);
  // The blanks and line feed around the messages are there to be trimmed; the second message is
  // expected back without its trailing space.
  tracker.Failed("s1", base::Error::New("  dial tcp: connection refused\n"));
  clock->Advance(1s);
  tracker.Failed("s1", base::Error::New("handshake failed "));

  auto got = tracker.Apply(Status("s1"));
  EXPECT_EQ(got.ViewGeneration, 7);
  EXPECT_EQ(got.ViewGeneratedAt, "2023-11-14T22:12:50Z");
  EXPECT_EQ(got.ViewSyncedAt, "2023-11-14T22:13:20Z");  // the success, not the failures
  EXPECT_EQ(got.ViewSyncError, "handshake failed");
  EXPECT_EQ(got.ViewSyncFailures, 2);

  clock->Advance(250ms);
  // The generation time comes from the caller and keeps its nanoseconds, while the fetch time
  // comes from the clock: 1.5 s, 1 s and 0.25 s after 22:13:20 give 22:13:22.75.
  tracker.Synced("s1", 8, kStart + 2s + 123456789ns);
  got = tracker.Apply(Status("s1"));
  EXPECT_EQ(got.ViewGeneration, 8);
  EXPECT_EQ(got.ViewGeneratedAt, "2023-11-14T22:13:22.123456789Z");
  EXPECT_EQ(got.ViewSyncedAt, "2023-11-14T22:13:22.75Z");
  EXPECT_EQ(got.ViewSyncError, "");
  EXPECT_EQ(got.ViewSyncFailures, 0);
}

TEST_F(ViewFreshnessTest, DetachingClearsFailuresButKeepsGenerationsAndAttachingChangesOnlyTheFlag) {
  tracker.Synced("s1", 5, kStart - 5s);
  // Produced fills fields of its own, so generation 6 stands beside the fetched 5 and does not
  // replace it.
  tracker.Produced("s1", 6, kStart - 1s);
  tracker.Failed("s1", base::Error::New("refused"));

  tracker.Detached("s1", true);
  auto detached = tracker.Apply(Status("s1"));
  EXPECT_TRUE(detached.Detached);
  EXPECT_EQ(detached.ViewSyncError, "");
  EXPECT_EQ(detached.ViewSyncFailures, 0);
  EXPECT_EQ(detached.ViewGeneration, 5);
  EXPECT_EQ(detached.ServerViewGeneration, 6);
  EXPECT_EQ(detached.ServerViewProducedAt, "2023-11-14T22:13:19Z");

  // Recorded while detached, so that there is a failure for the attaching call to leave in place.
  tracker.Failed("s1", base::Error::New("still refused"));
  auto before = *tracker.Entry("s1");
  tracker.Detached("s1", false);
  auto after = *tracker.Entry("s1");
  EXPECT_FALSE(after.detached);
  // Puts the flag back by hand, so that comparing the two entries covers everything else.
  after.detached = true;
  EXPECT_EQ(after, before);  // the failure stays: only the flag moved
}

TEST_F(ViewFreshnessTest, ApplyReplacesOnlyWhatTheTrackerKnows) {
  // No entry: unchanged.
  EXPECT_EQ(tracker.Apply(Status("s1")), Status("s1"));

  // An entry never synced keeps the status's own times but not its counts.
  tracker.Produced("s1", 4, std::nullopt);
  // Produced made the entry, so the fetched generation is still its default 0 and replaces the
  // given 99. None of the times is known, so all three given strings stay.
  auto got = tracker.Apply(Status("s1"));
  auto want = Status("s1");
  want.ViewGeneration = 0;
  want.ViewSyncError = "";
  want.ViewSyncFailures = 0;
  want.ServerViewGeneration = 4;
  want.Detached = false;
  EXPECT_EQ(got, want);

  // A server first met detached is recorded as such; others are untouched.
  tracker.Detached("s2", true);
  // Detached creates the entry itself; no earlier fetch is needed for the flag to reach the
  // status.
  EXPECT_TRUE(tracker.Apply(Status("s2")).Detached);
  EXPECT_EQ(tracker.Apply(Status("s3")), Status("s3"));
  // Apply itself records nothing.
  EXPECT_FALSE(tracker.Entry("s3").has_value());
}

// The two times are independent: the view states no generation time, yet the fetch time is still
// taken from the clock.
TEST_F(ViewFreshnessTest, AViewWithoutAGenerationTimeLeavesTheStatussOwn) {
  tracker.Synced("s1", 2, std::nullopt);
  auto got = tracker.Apply(Status("s1"));
  EXPECT_EQ(got.ViewGeneratedAt, "given-generated");
  EXPECT_EQ(got.ViewSyncedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(got.ViewGeneration, 2);
}

}  // namespace
}  // namespace tavrel::statelane::detail
