// The onboarding account's token buckets and the settings that size them.
#include "cmd/tavrel-server/onboard_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::server {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using namespace std::chrono_literals;

// One request after the clock moved by `after`, and the refusal it gets
// (empty: taken).
struct Step {
  // Time since the previous step, not since the start of the list; 0ms puts a step at the same
  // instant as the one before it.
  std::chrono::milliseconds after;
  std::string source;
  std::string refusal;
};

// Plays the steps in order against one limiter and one fake clock, so tokens spent in one step are
// still missing in the next. Both are created anew per call, which keeps tests from sharing
// buckets.
void ExpectAnswers(const OnboardLimits& limits, const std::vector<Step>& steps) {
  OnboardRateLimiter limiter;
  base::FakeClock clock;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // The clock moves before the request is judged, so a refill due within the step's delay counts
    // for that request.
    clock.Advance(s.after);
    const base::Status got = limiter.Admit(s.source, clock.Now(), limits);
    // The index counts through the whole joined list: after a Repeat of 10, the first step that
    // follows is step 10.
    if (s.refusal.empty()) EXPECT_THAT(got, IsOk()) << "step " << i;
    else EXPECT_THAT(got, FailsWith(s.refusal)) << "step " << i;
  }
}

std::vector<Step> Repeat(int n, const std::string& source) { return std::vector<Step>(n, {0ms, source, ""}); }

// Flattens the parts into one sequence. Delays carry on across the seams, as each is relative to
// the last step of the preceding part.
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The wait for an empty bucket under the defaults: 60 s / 10 requests = 6 s per token.
constexpr char kBusySource[] = "too many onboarding requests from this address; try again in 6s";

TEST(OnboardRateLimiter, TakesABurstPerSourceThenOneForEachPartOfItsWindow) {
  // The defaults: ten a minute from one address, one more every 6 s.
  ExpectAnswers({}, Join({Repeat(10, "192.0.2.1"),
                          {{0ms, "192.0.2.1", kBusySource},
                           {0ms, "192.0.2.1", kBusySource},
                           // Another address has a bucket of its own.
                           {0ms, "192.0.2.2", ""},
                           // Refusals took nothing: one token is back after 6 s, not later.
                           {5999ms, "192.0.2.1", "too many onboarding requests from this address; try again in 1s"},
                           {1ms, "192.0.2.1", ""},
                           {0ms, "192.0.2.1", kBusySource},
                           // A whole window fills the bucket again, and no more.
                           {60s, "192.0.2.1", ""}},
                          Repeat(9, "192.0.2.1"),
                          {{0ms, "192.0.2.1", kBusySource}}}));
}

TEST(OnboardRateLimiter, EverybodyTogetherIsHeldToTheOverallBucket) {
  OnboardLimits limits;
  limits.SourceRequests = 2;
  limits.Requests = 3;
  limits.Window = 30s;
  ExpectAnswers(limits, Join({Repeat(2, "10.0.0.1"),
                              {{0ms, "10.0.0.2", ""},
                               // Within its own bucket, over everybody's.
                               {0ms, "10.0.0.2", "too many onboarding requests; try again in 10s"},
                               {0ms, "10.0.0.3", "too many onboarding requests; try again in 10s"},
                               {10s, "10.0.0.3", ""},
                               {0ms, "10.0.0.2", "too many onboarding requests; try again in 10s"}}}));
}

TEST(OnboardRateLimiter, DefaultsLeaveAHandfulAMinuteFromLoopbackUntouched) {
  // Five enrolments a minute from one address for an hour, each retried
  // once, among a few more from elsewhere.
  std::vector<Step> steps;
  for (int minute = 0; minute < 60; ++minute) {
    for (int i = 0; i < 5; ++i) {
      // At one token per 6 s, the 12 s gap returns two, which this request and its retry spend.
      // The bucket is thus full again before each pair, even though ten requests a minute equal
      // the whole allowance.
      steps.push_back({12s, "127.0.0.1", ""});
      steps.push_back({0ms, "127.0.0.1", ""});
    }
    steps.push_back({0ms, "::1", ""});
  }
  ExpectAnswers({}, steps);
}

TEST(OnboardLimitsSettings, AreReadWrittenAndConfiguredByName) {
  OnboardLimits limits;
  // The blank after the comma is deliberate: names are matched without it.
  ASSERT_THAT(ApplyOnboardLimits(limits, "source_requests=3, lifetime_seconds=600,pending=7"), IsOk());
  EXPECT_EQ(limits.SourceRequests, 3);
  EXPECT_EQ(limits.Lifetime, 600s);
  EXPECT_EQ(limits.Pending, 7);
  const base::json::Value v = EncodeOnboardLimits(limits);
  // Only limits that differ from their defaults are written, and in an order of their own: pending
  // precedes lifetime_seconds here, although the list gave them the other way round.
  EXPECT_EQ(base::json::Encode(v), R"({"source_requests":3,"pending":7,"lifetime_seconds":600})");
  auto read = DecodeOnboardLimits(v, "settings.json");
  ASSERT_THAT(read, IsOk());
  // Equality covers the limits missing from the JSON too, which therefore have to decode to their
  // defaults.
  EXPECT_EQ(*read, limits);

  // An empty value returns one limit to its default, an empty list all.
  ASSERT_THAT(ApplyOnboardLimits(limits, "pending="), IsOk());
  EXPECT_EQ(limits.Pending, kOnboardPending);
  EXPECT_EQ(limits.SourceRequests, 3);
  // Empty text is a reset, not a no-op: source_requests was still 3 before this call.
  ASSERT_THAT(ApplyOnboardLimits(limits, ""), IsOk());
  EXPECT_EQ(limits, OnboardLimits{});
  EXPECT_TRUE(EncodeOnboardLimits(limits).empty());

  struct Refused {
    std::string text;
    std::string error;
  };
  for (const Refused& c : std::vector<Refused>{
           {"speed=3", "unknown onboard limit \"speed\""},
           {"pending=0", "onboard limit \"pending\" must be a positive whole number"},
           {"pending=-2", "onboard limit \"pending\" must be a positive whole number"},
           {"window_seconds=1m", "onboard limit \"window_seconds\" must be a positive whole number"},
           {"requests=5,pending=x", "onboard limit \"pending\" must be a positive whole number"},
       }) {
    OnboardLimits kept;
    // A value that is not the default, so both a partial update and a reset would show. For
    // "requests=5,pending=x" the first entry is valid, and 9 survives only if nothing is stored
    // before the whole list has passed.
    kept.Requests = 9;
    EXPECT_THAT(ApplyOnboardLimits(kept, c.text), FailsWith(c.error)) << c.text;
    EXPECT_EQ(kept.Requests, 9) << "a refused list changes nothing: " << c.text;
  }
  for (const Refused& c : std::vector<Refused>{
           {R"({"speed":3})", "settings.json: unknown onboard limit \"speed\""},
           {R"({"pending":0})", "settings.json: onboard limit \"pending\" must be a positive whole number"},
           {R"({"pending":"7"})", "settings.json: onboard limit \"pending\" must be a positive whole number"},
           {R"({"pending":1.5})", "settings.json: onboard limit \"pending\" must be a positive whole number"},
       }) {
    // The same rules as for the text form, with the given file name put before the message.
    // Numbers are not coerced: the string "7" and the fraction 1.5 are refused. The decoded value
    // is dereferenced unchecked, so each text in the table must be valid JSON.
    EXPECT_THAT(DecodeOnboardLimits(*base::json::Decode(c.text), "settings.json"), FailsWith(c.error)) << c.text;
  }
}

// The port has to go, since a client's port usually changes with each connection and would
// otherwise give every connection a fresh bucket.
TEST(OnboardSource, IsThePeersHost) {
  EXPECT_EQ(OnboardSource("127.0.0.1:40022"), "127.0.0.1");
  // An IPv6 host contains colons itself, so the brackets mark where it ends; they are not part of
  // the source.
  EXPECT_EQ(OnboardSource("[::1]:40022"), "::1");
  EXPECT_EQ(OnboardSource("[fd00::5]:22"), "fd00::5");
}

}  // namespace
}  // namespace tavrel::server
