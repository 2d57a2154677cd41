// aggregate_test.cpp: density answers from index files written by hand.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/historyindex/index.hpp"
#include "pkg/historyindex/test_support.hpp"

namespace tavrel::historyindex {
namespace {

using testsupport::kKey;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::WriteFile;

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// Encodes through the same AppendEntry that the index uses for its lines, so these files follow
// the real format. The newline matters: it marks the entry as finished, and a last line without
// one is ignored.
std::string Line(Entry e) {
  std::string out;
  detail::AppendEntry(out, e);
  return out + "\n";
}

class AggregateTest : public ::testing::Test {
 protected:
  // The file name is the key plus ".ndjson", which is where Aggregate looks for the key's entries.
  // Tests that loop over cases call this again and expect the new content to replace the old.
  void Write(const std::string& content) { WriteFile(tmp_ / (std::string(kKey) + ".ndjson"), content); }
  base::Result<Result> Ask(Query q) { return index_.Aggregate(kKey, q); }

  testing::TempDir tmp_;
  // Must stay declared after tmp_, since members are initialised in declaration order and this one
  // needs the directory's path.
  Index index_{tmp_.path()};
};

// Nothing is written first, so the key has no file. That has to come back as a success with zero
// counts and times, not as an error.
TEST_F(AggregateTest, MissingFileIsAnEmptyAnswer) {
  base::Result<Result> r = Ask({.BucketSeconds = kDay});
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Buckets.empty());
  EXPECT_EQ(r->Indexed, 0);
  EXPECT_EQ(r->FirstUnix, 0);
  EXPECT_EQ(r->LastUnix, 0);
  EXPECT_FALSE(r->More);
}

// A bucket start is found by adding the offset to the time, rounding down to a multiple of the
// width, and taking the offset off again. With 1700000000 and offset 3600, local time 1700003600
// rounds down to 1699920000, which gives 1699916400. Rounding has to go towards minus infinity: -1
// with an hour's width belongs to the bucket at -3600, while plain integer division would put it
// at 0.
TEST_F(AggregateTest, BucketsFollowTheClientsZone) {
  struct Case {
    int64_t t, width, offset, start;
  };
  const Case cases[] = {
      // 2023-11-14T22:13:20Z at UTC+1: local midnight is 23:00 UTC the day before.
      {1'700'000'000, kDay, 3600, 1'699'916'400},
      // Unix 0 at UTC-5: the day began 19 hours before.
      {0, kDay, -18000, -19 * kHour},
      {-1, kHour, 0, -kHour},
      {1'700'000'000, 2 * kHour, 0, 1'699'999'200},
      {1'700'000'000, kHour, 50400, 1'699'999'200},
  };
  for (const Case& c : cases) {
    Write(Line({.Revision = 1, .Unix = c.t, .Changed = 0}));
    base::Result<Result> r = Ask({.BucketSeconds = c.width, .OffsetSeconds = c.offset});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->Buckets.size(), 1u) << c.t;
    EXPECT_EQ(r->Buckets[0].Start, c.start) << c.t << " " << c.offset;
    EXPECT_EQ(r->Buckets[0].End, c.start + c.width);
  }
}

TEST_F(AggregateTest, CountsCommitsPathsAndAnnouncements) {
  const int64_t day1 = 1'699'920'000;  // 2023-11-14T00:00:00Z
  // Revision 2 shares path 2 with revision 1, so the first day has four changed paths but three
  // distinct ones. Revision 6 is older than revision 1, so buckets and FirstUnix must follow time
  // and not file order. It also has one hash for two changes, which makes its bucket inexact.
  Write(Line({.Revision = 1, .Unix = day1 + 10, .Changed = 2, .Paths = {1, 2}}) +
        Line({.Revision = 2, .Unix = day1 + 20, .Changed = 2, .Shout = true, .Paths = {2, 3}}) +
        Line({.Revision = 3, .Unix = day1 + kDay, .Changed = 1, .Paths = {1}}) +
        Line({.Revision = 4, .Unix = day1 + kDay + 5, .Changed = 0, .Shout = true}) +
        // Hashes no longer written: counts stay, distinct paths are a floor.
        Line({.Revision = 5, .Unix = day1 + 2 * kDay, .Changed = 3, .Capped = true}) +
        Line({.Revision = 6, .Unix = day1 - 1, .Changed = 2, .Paths = {9}}));
  base::Result<Result> r = Ask({.BucketSeconds = kDay});
  ASSERT_THAT(r, IsOk());
  // Six commits are reached, and the first and last times are the smallest and largest seen, here
  // taken from revisions 6 and 5.
  EXPECT_EQ(r->Indexed, 6);
  EXPECT_EQ(r->FirstUnix, day1 - 1);
  EXPECT_EQ(r->LastUnix, day1 + 2 * kDay);
  EXPECT_FALSE(r->More);
  EXPECT_THAT(r->Buckets, ::testing::ElementsAre(Bucket{day1 - kDay, day1, 2, 1, false, 1, 0},
                                                 Bucket{day1, day1 + kDay, 4, 3, true, 2, 1},
                                                 Bucket{day1 + kDay, day1 + 2 * kDay, 1, 1, true, 2, 1},
                                                 Bucket{day1 + 2 * kDay, day1 + 3 * kDay, 3, 0, false, 1, 0}));

  // Pins the JSON member names and their order, using the bucket of the first full day.
  base::json::Value j = r->Buckets[1];
  EXPECT_EQ(base::json::Encode(j), R"({"start":1699920000,"end":1700006400,"changed_paths":4,"unique_paths":3,)"
                                   R"("unique_exact":true,"commits":2,"shouts":1})");
}

TEST_F(AggregateTest, BoundsCursorAndLimitCutTheAnswer) {
  const int64_t base = 1'700'006'400;  // a midnight
  std::string content;
  // Places one commit 100 seconds into each of five consecutive days, so every day gives one
  // bucket and day numbers 0 to 4 identify them.
  for (int64_t i = 0; i < 5; ++i) content += Line({.Revision = i + 1, .Unix = base + i * kDay + 100, .Changed = 1});
  Write(content);
  // Turns bucket starts into day numbers counted from the first midnight, so the expected lists
  // stay short.
  auto starts = [](const Result& r) {
    std::vector<int64_t> out;
    for (const Bucket& b : r.Buckets) out.push_back((b.Start - 1'700'006'400) / kDay);
    return out;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  auto at = [](int64_t secs, int64_t ms = 0) { return base::WallTime(seconds(secs) + milliseconds(ms)); };
  struct Case {
    std::string name;
    Query q;
    std::vector<int64_t> days;
    bool more;
  };
  // After holds the start of a bucket already received, and the answer resumes with the next one:
  // the start of day 1 gives days 2, 3 and 4. More is true when the limit leaves buckets out, so a
  // limit of 5 over exactly five buckets must report false.
  const Case cases[] = {
      {"all", {.BucketSeconds = kDay}, {0, 1, 2, 3, 4}, false},
      {"limit 2", {.BucketSeconds = kDay, .Limit = 2}, {0, 1}, true},
      {"limit 5", {.BucketSeconds = kDay, .Limit = 5}, {0, 1, 2, 3, 4}, false},
      {"after the second", {.BucketSeconds = kDay, .After = base + kDay}, {2, 3, 4}, false},
      {"after and limit", {.BucketSeconds = kDay, .After = base + kDay, .Limit = 2}, {2, 3}, true},
      {"after the last", {.BucketSeconds = kDay, .After = base + 4 * kDay}, {}, false},
      // Bounds are inclusive in whole seconds: a fraction past a commit
      // still includes it.
      {"from and to",
       {.BucketSeconds = kDay, .From = at(base + kDay + 100, 999), .To = at(base + 3 * kDay + 100, 500)},
       {1, 2, 3},
       false},
      {"to before all", {.BucketSeconds = kDay, .To = at(base + 99)}, {}, false},
  };
  for (const Case& c : cases) {
    base::Result<Result> r = Ask(c.q);
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(starts(*r), c.days) << c.name;
    EXPECT_EQ(r->More, c.more) << c.name;
    // The bounds cut buckets, not what the index reaches.
    EXPECT_EQ(r->Indexed, 5) << c.name;
    EXPECT_EQ(r->FirstUnix, base + 100) << c.name;
  }
}

TEST_F(AggregateTest, RefusesQueriesOutOfRange) {
  Write(Line({.Revision = 1, .Unix = 1'700'000'000, .Changed = 0}));
  // These sit just outside the accepted range. The offset range is not symmetric: 50400 is
  // accepted but -50400 is refused, so the lowest valid offset is -50399.
  const Query refused[] = {
      {.BucketSeconds = 59},
      {.BucketSeconds = 3600, .OffsetSeconds = -50400},
      {.BucketSeconds = 3600, .OffsetSeconds = 50401},
      {.BucketSeconds = 3600, .Limit = -1},
  };
  for (const Query& q : refused) EXPECT_THAT(Ask(q), FailsWith("history index: invalid query"));
  // The nearest accepted values, so that a bound moved by one in either direction fails one of the
  // two loops.
  const Query accepted[] = {
      {.BucketSeconds = 60},
      {.BucketSeconds = 3600, .OffsetSeconds = -50399},
      {.BucketSeconds = 3600, .OffsetSeconds = 50400},
  };
  for (const Query& q : accepted) EXPECT_THAT(Ask(q), IsOk());
}

// The final newline decides whether bad content is tolerated. Without it the line counts as
// unfinished and is dropped, even when it is longer than the line limit; with it the same content
// is an error for the whole query.
TEST_F(AggregateTest, IgnoresTheUnfinishedLastLineOnly) {
  const std::string good = Line({.Revision = 1, .Unix = 1'700'000'000, .Changed = 1, .Paths = {7}});
  // The padding alone is 1048576 bytes, so any line holding it together with a few other
  // characters is over the limit.
  const std::string overlong(1 << 20, ' ');
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: answered with revision 1 alone
  };
  // The damaged line is followed by a good one, which must not hide the error. It lacks both "t"
  // and "c", and the message names "t" because the decoder checks for r, t and c in that order.
  const Case cases[] = {
      {"fragment", good + "{\"r\":2,\"t\":17000", ""},
      {"long fragment", good + "{\"r\":2," + overlong, ""},
      {"damaged line", good + "{\"r\":2}\n" + good, R"(history index: damaged entry: entry: member "t" is required)"},
      {"overlong line", good + "{\"r\":2," + overlong + "}\n",
       "history index: damaged entry: line exceeds 1048576 bytes"},
      {"time out of range", good + Line({.Revision = 2, .Unix = INT64_MAX, .Changed = 0}),
       "history index: damaged entry: r2 has time 9223372036854775807 out of range"},
  };
  for (const Case& c : cases) {
    Write(c.content);
    // With a positive offset, INT64_MAX plus the offset no longer fits in int64_t, so the out of
    // range case must end in an error before any such sum is used.
    base::Result<Result> r = Ask({.BucketSeconds = kDay, .OffsetSeconds = 3600});
    if (!c.error.empty()) {
      EXPECT_THAT(r, FailsWith(c.error)) << c.name;
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(r->Indexed, 1) << c.name;
    ASSERT_EQ(r->Buckets.size(), 1u) << c.name;
    EXPECT_EQ(r->Buckets[0].Commits, 1) << c.name;
  }
}

// Goes through Extend instead of a handwritten line, so it covers what the index itself stores for
// a large commit. All 5000 paths count as changed, but 4096 are counted as distinct, which makes
// that number a floor.
TEST_F(AggregateTest, CommitWithMorePathsThanHashesIsNotExact) {
  Index index(tmp_.path());
  testsupport::FakeSource src(1);
  src.SetCommit([](int64_t rev) {
    Commit c = testsupport::DefaultCommit(rev);
    c.Paths.clear();
    for (int i = 0; i < 5000; ++i) c.Paths.push_back("p" + std::to_string(i));
    return c;
  });
  ASSERT_THAT(index.Extend(base::Context::Background(), kKey, src, 1).Err, IsOk());
  base::Result<Result> r = index.Aggregate(kKey, {.BucketSeconds = kDay});
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Buckets.size(), 1u);
  EXPECT_EQ(r->Buckets[0].ChangedPaths, 5000);
  EXPECT_EQ(r->Buckets[0].UniquePaths, 4096);
  EXPECT_FALSE(r->Buckets[0].UniqueExact);
}

TEST_F(AggregateTest, DistinctPathBudgetMakesTheWholeAnswerInexact) {
  // One early bucket with a single path, then a later one whose new paths
  // spend the whole budget of two million.
  std::string content = Line({.Revision = 1, .Unix = 0, .Changed = 1, .Paths = {1}});
  // Hashes start at 100 so that they cannot collide with the 1 and 2 used by the first and last
  // lines.
  uint64_t next = 100;
  int64_t rev = 2;
  for (int64_t left = 2'000'000; left > 0; ++rev) {
    // Spreads the hashes over 489 lines, the last of which holds 1152. At up to seven digits and a
    // comma, 4096 hashes take about 32 KB, well under the line limit.
    const int64_t n = std::min<int64_t>(left, 4096);
    Entry e{.Revision = rev, .Unix = 10 * kDay, .Changed = n};
    for (int64_t i = 0; i < n; ++i) e.Paths.push_back(next++);
    content += Line(e);
    left -= n;
  }
  // Arrives when the budget is already spent, so neither path can raise the second bucket's count.
  content += Line({.Revision = rev, .Unix = 10 * kDay, .Changed = 2, .Paths = {1, 2}});
  Write(content);
  base::Result<Result> r = Ask({.BucketSeconds = kDay});
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Buckets.size(), 2u);
  // The first bucket's single path was counted in full, yet it is reported as inexact too, because
  // running out of budget affects the whole answer.
  EXPECT_EQ(r->Buckets[0].UniquePaths, 1);
  EXPECT_FALSE(r->Buckets[0].UniqueExact);
  // The budget is shared by all buckets: one path went to the first, which leaves 1999999 of the
  // two million for this one.
  EXPECT_EQ(r->Buckets[1].UniquePaths, 1'999'999);
  EXPECT_FALSE(r->Buckets[1].UniqueExact);
}

}  // namespace
}  // namespace tavrel::historyindex
