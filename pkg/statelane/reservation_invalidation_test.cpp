/*
 * Checks how local mutations and released locks change the cached reservation records and when
 * they lead to a refresh. The mutation tests take end functions from BeginMutation, call them in
 * various orders, and compare the open count, the mutation epoch and the refreshes that follow.
 * One of them runs real refreshes against a reader that holds each answer back, so that a mutation
 * can fall in the middle of a read. The release test feeds paths and tokens to ObserveRelease and
 * looks at which rows stay.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/statelane/reservation_projection.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"

namespace tavrel::statelane::detail {
namespace {
namespace lane_invalidation_test {

using namespace lanetest;
using Access = ReservationProjectionTestAccess;
using Key = reposupervisor::Key;

// Both the start and the end of a mutation move the epoch, so two nested mutations take it 1, 2,
// 3, 4 while the open count goes 1, 2, 1, 0. The refresh belongs to the step that brings the count
// to zero.
TEST(ReservationMutation, NestedMutationsHoldTheKeyAndOnlyTheLastEndSchedules) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  Access::setRecord(lane, kR1, laneRecord("r1"));
  Access::setRecord(lane, kR2, laneRecord("r2"));

  std::function<void()> first = lane.BeginMutation(kR1);
  std::function<void()> second = lane.BeginMutation(kR1);
  EXPECT_EQ(Access::mutating(lane, kR1), 2);
  EXPECT_EQ(Access::mutationEpoch(lane, kR1), 2u);
  EXPECT_TRUE(Access::record(lane, kR1).invalidated);
  // Invalidation marks the record but keeps its result, so there are still rows to show while the
  // mutation runs.
  EXPECT_TRUE(Access::record(lane, kR1).present);

  // Ending one twice counts it once; with the other still open, nothing runs.
  first();
  first();
  EXPECT_EQ(Access::mutating(lane, kR1), 1);
  EXPECT_EQ(Access::mutationEpoch(lane, kR1), 3u);
  EXPECT_TRUE(rig.SettledRefreshes().empty());

  second();
  EXPECT_EQ(Access::mutating(lane, kR1), 0);
  EXPECT_EQ(Access::mutationEpoch(lane, kR1), 4u);
  EXPECT_EQ(rig.SettledRefreshes(), std::vector<std::string>{"srv"});
  // The other repository of the server is not touched.
  EXPECT_EQ(Access::mutationEpoch(lane, kR2), 0u);
  EXPECT_FALSE(Access::record(lane, kR2).invalidated);
}

// A reader whose n-th read of r1 answers the lock token "t-<n>" once the
// test lets it go.
class gatedReservationReader : public ReservationFetcher {
 public:
  // The n-th call waits until n releases have been given, so one Release lets through exactly one
  // more read, even when it comes before the call.
  base::Result<resv1::Result> Fetch(const base::Context& ctx, const std::string& repo_id) override {
    std::unique_lock lock(mu_);
    const int n = ++calls_;
    cv_.notify_all();
    while (released_ < n) {
      if (ctx.IsDone()) return base::Fail(ctx.Err().error());
      // The short wait makes the loop look at the context regularly, since the end of a context
      // does not notify cv_.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return laneRecord(repo_id, {laneRow("a.txt", "t-" + std::to_string(n))}).result;
  }
  // Returns false after twenty seconds rather than hanging the test when the expected read never
  // starts.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int released_ = 0;
};

// The first read answers "t-1" and is overtaken by a mutation, so its result must not be stored;
// the refresh asked for by the end function reads "t-2".
TEST(ReservationMutation, ARefreshThatReadAcrossAMutationDropsItsResultAndTheEndBringsAFreshOne) {
  reservationLaneRig rig(nullptr, /*real_refresh=*/true);
  auto& lane = *rig.lane;
  auto reader = std::make_shared<gatedReservationReader>();
  // Set before the profile and view arrive, because those updates start the first refresh, which
  // needs this reader.
  lane.newClient = [reader](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
    return std::shared_ptr<ReservationFetcher>(reader);
  };
  lane.UpdateProfile(laneProfile());
  lane.UpdateView("srv", laneView({laneViewRepo("r1")}));
  ASSERT_TRUE(reader->WaitCalls(1));

  // The mutation begins and ends while the first read is under way.
  lane.BeginMutation(kR1)();
  reader->Release();
  // The second read starts only after the first refresh has made its
  // write check: by then the first answer must have been dropped.
  ASSERT_TRUE(reader->WaitCalls(2));
  EXPECT_FALSE(Access::record(lane, kR1).present);
  EXPECT_TRUE(Access::record(lane, kR1).invalidated);
  // Lets the second read finish; until then the record stays empty and invalidated.
  reader->Release();
  ASSERT_TRUE(laneEventually([&] { return Access::record(lane, kR1).present; }));
  cachedReservationResult written = Access::record(lane, kR1);
  EXPECT_FALSE(written.invalidated);
  ASSERT_EQ(written.result.Reservations->size(), 1u);
  // The token tells the two reads apart: "t-1" here would mean the overtaken answer had been
  // written.
  EXPECT_EQ(written.result.Reservations->at(0).Token, "t-2");
}

// The pause suppresses the refresh alone; the end function still brings the open count back to
// zero.
TEST(ReservationMutation, AMutationOfAPausedServerEndsWithoutARefresh) {
  reservationLaneRig rig;
  auto& lane = *rig.lane;
  lane.pauseRemoved("srv");
  std::function<void()> end = lane.BeginMutation(kR1);
  // A repository without an answer yet gets an invalidated empty record.
  EXPECT_TRUE(Access::record(lane, kR1).invalidated);
  EXPECT_FALSE(Access::record(lane, kR1).present);
  end();
  EXPECT_EQ(Access::mutating(lane, kR1), 0);
  EXPECT_TRUE(rig.SettledRefreshes().empty());
}

// The end function holds the coordinator weakly, so it neither keeps it alive nor touches it once
// the rig is gone.
TEST(ReservationMutation, AnEndFunctionThatOutlivesTheCoordinatorDoesNothing) {
  std::function<void()> end;
  {
    reservationLaneRig rig;
    end = rig.lane->BeginMutation(kR1);
  }
  end();
}

// A row leaves only when both its path relative to the working copy and its token match.
TEST(ReservationRelease, OnlyTheReleasedRowOfTheSameTokenLeavesTheCache) {
  const std::string wc = "/home/u/wc";
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    std::vector<std::string> kept;  // paths of the rows left
  };
  // Paths are cleaned before they are compared, so the loosely written one still becomes
  // "docs/c.txt". The path outside becomes "../docs/c.txt" and matches no row, and the relative
  // one cannot be related to an absolute working copy, so nothing happens.
  const std::vector<Case> cases = {
      {"released", wc + "/docs/c.txt", "t-c", {"a.txt", "b.txt"}},
      {"released, path written loosely", wc + "/./docs//c.txt", "t-c", {"a.txt", "b.txt"}},
      {"another token", wc + "/docs/c.txt", "t-other", {"a.txt", "docs/c.txt", "b.txt"}},
      {"another path", wc + "/a.txt", "t-c", {"a.txt", "docs/c.txt", "b.txt"}},
      {"outside the working copy", "/home/u/docs/c.txt", "t-c", {"a.txt", "docs/c.txt", "b.txt"}},
      {"not absolute", "docs/c.txt", "t-c", {"a.txt", "docs/c.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    reservationLaneRig rig;
    auto& lane = *rig.lane;
    cachedReservationResult record =
        laneRecord("r1", {laneRow("a.txt", "t-a"), laneRow("docs/c.txt", "t-c"), laneRow("b.txt", "t-b")});
    // Set to a value other than the default, so that the check below notices if the record is
    // rebuilt instead of edited.
    record.offline = true;
    Access::setRecord(lane, kR1, record);

    lane.ObserveRelease(kR1, wc, c.path, c.token);

    cachedReservationResult after = Access::record(lane, kR1);
    std::vector<std::string> kept;
    for (const resv1::Reservation& r : *after.result.Reservations) kept.push_back(r.Path);
    EXPECT_EQ(kept, c.kept) << c.name;
    // Nothing else of the record changes, and no refresh is asked for.
    EXPECT_TRUE(after.present) << c.name;
    EXPECT_TRUE(after.offline) << c.name;
    EXPECT_FALSE(after.invalidated) << c.name;
    // An unchanged epoch means that a release, unlike a mutation, does not make a refresh already
    // under way drop what it read.
    EXPECT_EQ(Access::mutationEpoch(lane, kR1), 0u) << c.name;
    EXPECT_TRUE(rig.SettledRefreshes().empty()) << c.name;
  }
}

}  // namespace lane_invalidation_test
}  // namespace
}  // namespace tavrel::statelane::detail
