/*
 * Checks the memory levels, the JSON form of the status, the guard's decisions and the reading of
 * /proc. GuardRig calls Step directly with a scripted sample and a hand-moved time, so a table can
 * state the phases expected from each tick. RunTest runs the real loop on its own thread over a
 * fake clock, and the two threads meet through atomics and WaitFor. The sampling tests read the
 * live /proc once and otherwise use small made-up proc folders.
 */
#include "pkg/memoryguard/memoryguard.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::memoryguard {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Text that does not parse fails the test but still returns a value, so the caller runs on with a
// default time.
base::ZonedTime At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::ZonedTime{});
}

// Absent times get a word of their own, so a comparison cannot confuse them with a written zero
// time.
std::string Text(const std::optional<base::ZonedTime>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string("unset");
}

// Polls against the real steady clock, not the fake one, so a condition that never comes true ends
// in a failed assertion after about ten seconds instead of a hang.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------- levels

TEST(ThresholdsTest, LevelsFollowTotalMemoryWithinTheirBounds) {
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t warning;
    uint64_t normal_below;
    uint64_t critical;
  };
  // The rows sit on the edges of the clamps. A tenth of 2560 MiB is exactly 256 MiB; ten more
  // bytes raise the tenth by 1 and the fifth by 2, while three quarters of 268435457 still rounds
  // down to 201326592. The largest total would show an overflow if the code multiplied before
  // dividing.
  const Case cases[] = {
      {"2 GiB: both lower bounds", 2 * kGiB, 256 * kMiB, 192 * kMiB, 512 * kMiB},
      {"8 GiB: a tenth and a fifth, rounded down", 8 * kGiB, 858993459, 644245094, 1717986918},
      {"16 GiB: both upper bounds", 16 * kGiB, 1 * kGiB, 768 * kMiB, 2 * kGiB},
      {"256 GiB", 256 * kGiB, 1 * kGiB, 768 * kMiB, 2 * kGiB},
      {"nothing known", 0, 256 * kMiB, 192 * kMiB, 512 * kMiB},
      {"warning reaches its lower bound exactly", 2560 * kMiB, 256 * kMiB, 192 * kMiB, 512 * kMiB},
      {"one byte more than the lower bounds", 2560 * kMiB + 10, 256 * kMiB + 1, 201326592, 512 * kMiB + 2},
      {"both reach their upper bounds exactly", 10 * kGiB, 1 * kGiB, 768 * kMiB, 2 * kGiB},
      {"largest total", UINT64_MAX, 1 * kGiB, 768 * kMiB, 2 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [warning, critical] = Thresholds(c.total);
    EXPECT_EQ(warning, c.warning);
    EXPECT_EQ(critical, c.critical);
    EXPECT_EQ(NormalBelow(warning), c.normal_below);
  }
}

// ---------------------------------------------------------------- JSON forms

TEST(StatusJSONTest, WritesKeysInOrderWithTimesAndTheirOffsets) {
  Status s;
  s.Phase = "draining";
  s.Sample = {.PrivateBytes = 2147483648,
              .TotalBytes = 17179869184,
              .AvailableBytes = 4294967296,
              .HeapBytes = 1500000000,
              .TaskCount = 12};
  s.At = At("2026-03-01T12:00:00.500+02:00");
  s.LastRestart = At("2026-03-01T10:00:01.123456789Z");
  // Compared as whole text, so key order, blanks and number forms all count. The fraction .500 is
  // written as .5, and the +02:00 offset is kept rather than converted to UTC.
  EXPECT_EQ(EncodeStatus(s), R"({"phase":"draining","sample":{"private_bytes":2147483648,"total_bytes":17179869184,)"
                             R"("available_bytes":4294967296,"heap_bytes":1500000000,"goroutines":12},)"
                             R"("at":"2026-03-01T12:00:00.5+02:00","last_restart":"2026-03-01T10:00:01.123456789Z"})");

  // Unknown times are the zero time; a zero sample keeps every key.
  EXPECT_EQ(
      EncodeStatus(Status{.Phase = "unavailable", .At = At("2026-03-01T07:30:00-05:30")}),
      R"({"phase":"unavailable","sample":{"private_bytes":0,"total_bytes":0,"available_bytes":0,)"
      R"("heap_bytes":0,"goroutines":0},"at":"2026-03-01T07:30:00-05:30","last_restart":"0001-01-01T00:00:00Z"})");
}

TEST(StatusJSONTest, ReadsLenientlyAndBackToTheSameBytes) {
  // The private bytes are the largest uint64_t, a number that a detour through a signed integer or
  // a double would change.
  const std::string written =
      R"({"phase":"draining","sample":{"private_bytes":18446744073709551615,"total_bytes":8,)"
      R"("available_bytes":4,"heap_bytes":2,"goroutines":3},"at":"2026-03-01T12:00:00.25+01:00",)"
      R"("last_restart":"2026-03-01T11:00:00Z"})";
  auto s = DecodeStatus(written);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->Sample.PrivateBytes, UINT64_MAX);
  EXPECT_EQ(s->Sample.TaskCount, 3);
  // Encoding the decoded status must give the input again byte for byte, which also shows that the
  // +01:00 offset and the .25 fraction survive.
  EXPECT_EQ(EncodeStatus(*s), written);

  struct Case {
    const char* name;
    const char* text;
    std::string phase;
    Sample sample;
    std::string at;
    std::string last_restart;
  };
  // Expected times are given as text, with "unset" for an absent one. The zero time counts as
  // absent even with a fraction or a +00:00 offset, while a real time with +00:00 comes back
  // ending in Z.
  const Case cases[] = {
      {"unknown members are ignored",
       R"({"phase":"warning","extra":{"x":[1]},"sample":{"private_bytes":5,"future":true},"at":"2026-01-01T00:00:00Z"})",
       "warning", Sample{.PrivateBytes = 5}, "2026-01-01T00:00:00Z", "unset"},
      {"null members keep their zero value", R"({"phase":null,"sample":null,"at":null,"last_restart":null})", "",
       Sample{}, "unset", "unset"},
      {"the zero time in its spellings",
       R"({"at":"0001-01-01T00:00:00.000Z","last_restart":"0001-01-01T00:00:00+00:00"})", "", Sample{}, "unset",
       "unset"},
      {"a zero offset written out reads back as Z", R"({"last_restart":"2026-01-01T00:00:00+00:00"})", "", Sample{},
       "unset", "2026-01-01T00:00:00Z"},
      {"null document", "null", "", Sample{}, "unset", "unset"},
      {"empty object", " {} \n", "", Sample{}, "unset", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeStatus(c.text);
    // Ends the whole test at the first row that fails to decode, because the lines after it
    // dereference the result.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Phase, c.phase);
    EXPECT_EQ(got->Sample, c.sample);
    EXPECT_EQ(Text(got->At), c.at);
    EXPECT_EQ(Text(got->LastRestart), c.last_restart);
  }
}

TEST(StatusJSONTest, RefusesWhatIsNotAStatus) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 9223372036854775808 is one more than int64_t holds, so it passes as a JSON integer and is
  // refused only by the range check. An empty array is refused both as the document and as the
  // sample, although null is accepted in either place.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {R"({"phase":"normal"} {})", "json: trailing data after value"},
      {"[]", "memory status: value is not an object"},
      {R"({"phase":1})", R"(member "phase" must be a string)"},
      {R"({"sample":[]})", R"(member "sample" must be an object)"},
      {R"({"sample":{"private_bytes":-1}})", R"(member "private_bytes" must be an unsigned integer)"},
      {R"({"sample":{"total_bytes":1.5}})", R"(member "total_bytes" must be an unsigned integer)"},
      {R"({"sample":{"goroutines":"many"}})", R"(member "goroutines" must be an integer)"},
      {R"({"sample":{"goroutines":9223372036854775808}})", R"(member "goroutines" is out of range)"},
      {R"({"at":"yesterday"})", R"(member "at": parse time "yesterday")"},
      {R"({"last_restart":12})", R"(member "last_restart" must be a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(DecodeStatus(c.text), FailsContaining(c.error));
  }
}

// ---------------------------------------------------------------- steps

// A guard over a scripted sample, a hand-moved clock and recording owner
// functions.
class GuardRig {
 public:
  // The functions installed here capture this, so a rig must stay where it was built and must not
  // be copied or moved. Restart and Stopped stay empty for each test to fill in; Interval is not
  // needed, since only Run reads it.
  explicit GuardRig(const fs::path& status_path) {
    guard.Path = status_path;
    guard.Now = [this] { return now; };
    // An error text, when set, wins over the sample. Both are read at the time of the call, so a
    // test changes the next tick by assigning to the rig's fields.
    guard.Sample = [this]() -> base::Result<Sample> {
      if (sample_error) return base::Fail(*sample_error);
      return sample;
    };
    // Keeps every published status in order, so that tests can look at the phases a single step
    // passes through and not just the last one.
    guard.Publish = [this](Status s) { published.push_back(std::move(s)); };
    guard.Diagnostic = [this](const base::Error& e) { diagnostics.push_back(e.Message()); };
    guard.Cleanup = [this] { ++cleanups; };
  }

  // One tick: the phases it published.
  std::vector<std::string> Tick(bool* restarted = nullptr) {
    // Only entries added after this point belong to the tick. A step can publish nothing at all,
    // when the memory lies between the levels, or up to three phases, when a restart succeeds.
    const size_t before = published.size();
    const bool done = guard.Step(ctx);
    if (restarted) *restarted = done;
    std::vector<std::string> phases;
    for (size_t i = before; i < published.size(); ++i) phases.push_back(published[i].Phase);
    return phases;
  }

  Guard guard;
  base::Context ctx = base::Context::Background();
  // Does not move by itself: ticks without an explicit change all happen at the same moment.
  base::ZonedTime now = At("2026-03-01T12:00:00+01:00");
  // A quiet machine by default: 100 MiB is far below the 768 MiB that count as normal with 16 GiB
  // of memory.
  Sample sample{.PrivateBytes = 100 * kMiB,
                .TotalBytes = 16 * kGiB,
                .AvailableBytes = 8 * kGiB,
                .HeapBytes = 50 * kMiB,
                .TaskCount = 9};
  std::optional<std::string> sample_error;
  std::vector<Status> published;
  std::vector<std::string> diagnostics;
  int cleanups = 0;
};

// How the owner answers a due restart. kNoRestart leaves the function empty, kRestartFails gives
// up before the checkpoint, and kRestartFailsAfterStop writes the checkpoint, marks itself stopped
// and then fails.
enum class Owner { kNoRestart, kRestartSucceeds, kRestartFails, kRestartFailsAfterStop };

struct Tick {
  // Private bytes of the sample (16 GiB machine: warning 1 GiB, normal below
  // 768 MiB, critical 2 GiB), or a failing sample, or zero total memory.
  uint64_t private_bytes = 0;
  // The exact phases in order; an empty list demands that the step publishes nothing.
  std::vector<std::string> phases;
  // Added to the clock before the sample is taken, so with the default the first tick is at 12:01
  // and the fourth at 12:04, local time +01:00. In the release case the ticks fall 0, 29, 30, 31,
  // 59 and 89 minutes after the first one, and memory is released at 0, 30 and 89.
  minutes after = minutes(1);  // since the previous tick
  bool fails = false;
  // The sample succeeds but reports no total memory, which the guard treats as unavailable without
  // a diagnostic.
  bool zero_total = false;
};

// One row of the table: the state before loading, the ticks, and what must have happened by the
// end. Fields left out mean no status file, no restart function and an owner that has not stopped.
struct StepCase {
  const char* name;
  Owner owner = Owner::kNoRestart;
  // The status file's content when the guard loads it (none: no file).
  std::optional<std::string> status_file;
  bool status_file_is_folder = false;
  bool stopped = false;
  std::vector<Tick> ticks;
  // Totals over all ticks of the row, compared after the last one. A restart counts whenever the
  // owner is asked, even if it then fails, and diagnostics include those from loading the file.
  int cleanups = 0;
  int restarts = 0;
  int diagnostics = 0;
  // The index of the tick whose Step answers true, or -1.
  int restarted_at = -1;
};

// Levels for the 16 GiB machine of the rig. kWarning and kCritical are exactly the thresholds, so
// they also check that reaching a level is enough; one byte less belongs to the band below.
const uint64_t kNormal = 700 * kMiB;
const uint64_t kBetween = 900 * kMiB;
const uint64_t kWarning = 1 * kGiB;
const uint64_t kCritical = 2 * kGiB;

// The cooldown rows depend on this stamp. With 05:05:00Z, which is 06:05 at +01:00, the fourth
// tick at 12:04 comes after 5 h 59 min and is refused, and the fifth at 12:05 comes after exactly
// six hours and goes ahead.
std::string StatusFileWithLastRestart(std::string_view when) {
  return R"({"phase":"draining","sample":{"private_bytes":2147483648,"total_bytes":17179869184,)"
         R"("available_bytes":1,"heap_bytes":1,"goroutines":1},"at":")" +
         std::string(when) + R"(","last_restart":")" + std::string(when) + R"("})";
}

const std::vector<std::string> kWarn = {"warning"};
const std::vector<std::string> kNone = {};

// GoogleTest finds this overload by name and prints the row's name for a parameter, instead of
// falling back to a dump of its bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepTest, PublishesThePhasesOfEachTick) {
  const StepCase& c = GetParam();
  TempDir dir;
  GuardRig rig(dir / "state" / "memory-restart.json");
  // Has to be on disk before Load below, which is the one place where the guard reads it.
  if (c.status_file) WriteFile(rig.guard.Path, *c.status_file);
  // A folder in the file's place exists but cannot be read as a file, so Load takes the blocking
  // path and not the one for a missing file.
  if (c.status_file_is_folder) fs::create_directories(rig.guard.Path);

  // Captured by reference, so the restart function can flip it in the middle of a step and the
  // guard sees the change when it asks again.
  bool stopped = c.stopped;
  int restarts = 0;
  rig.guard.Stopped = [&] { return stopped; };
  if (c.owner != Owner::kNoRestart) {
    rig.guard.Restart = [&](const base::Context&, const Guard::CheckpointFunc& checkpoint) -> base::Status {
      ++restarts;
      // The draining phase must be out before the owner is asked to drain. This checks the order
      // from inside the call, where the finished list of phases could not show it.
      EXPECT_EQ(rig.published.back().Phase, "draining");
      if (c.owner == Owner::kRestartFails) return base::Fail("drain admissions: context deadline exceeded");
      // A failed checkpoint returns from here, before the owner marks itself stopped.
      TAVREL_TRY(checkpoint());
      if (c.owner == Owner::kRestartFailsAfterStop) {
        stopped = true;
        return base::Fail("final state write: disk full");
      }
      return base::Ok();
    };
  }
  // Run would do this itself; with Step called directly the test has to, or the row's status file
  // would have no effect.
  rig.guard.Load();

  for (size_t i = 0; i < c.ticks.size(); ++i) {
    const Tick& t = c.ticks[i];
    SCOPED_TRACE(::testing::Message() << "tick " << i);
    rig.now.time += t.after;
    rig.sample.PrivateBytes = t.private_bytes;
    // Set afresh on every tick, so a row with zero total memory does not leak into the next one.
    rig.sample.TotalBytes = t.zero_total ? 0 : 16 * kGiB;
    rig.sample_error =
        t.fails ? std::optional<std::string>("memory status: open /proc/meminfo: Permission denied") : std::nullopt;
    bool restarted = false;
    const size_t before = rig.published.size();
    // The phases are compared before the restart flag, and both are non-fatal, so one bad tick
    // does not hide the state of the later ones.
    EXPECT_EQ(rig.Tick(&restarted), t.phases);
    EXPECT_EQ(restarted, static_cast<int>(i) == c.restarted_at);
    for (size_t k = before; k < rig.published.size(); ++k) {
      const Status& s = rig.published[k];
      // Unavailable is published with an empty sample even when the sample itself had private
      // bytes, as in the zero-total tick. Recovery_required carries the real sample unless
      // sampling failed.
      const bool zero = s.Phase == "unavailable" || (s.Phase == "recovery_required" && (t.fails));
      EXPECT_EQ(s.Sample, zero ? Sample{} : rig.sample) << s.Phase;
      // Each publication is stamped with the guard's own clock, not with the system's.
      EXPECT_EQ(Text(s.At), Text(rig.now)) << s.Phase;
    }
  }
  EXPECT_EQ(rig.cleanups, c.cleanups);
  EXPECT_EQ(restarts, c.restarts);
  EXPECT_EQ(rig.diagnostics.size(), static_cast<size_t>(c.diagnostics)) << ::testing::PrintToString(rig.diagnostics);
}

// The first warning sample releases memory and resets the count, so each
// run of critical samples below starts with that release.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StepTest,
    ::testing::Values(
        StepCase{.name = "levels_on_16_GiB",
                 .ticks = {{kNormal, {"normal"}},
                           {768 * kMiB, kNone},
                           {kBetween, kNone},
                           {kWarning, kWarn},
                           {kWarning - 1, kNone},
                           {767 * kMiB, {"normal"}}},
                 .cleanups = 1},
        StepCase{.name = "release_at_most_every_30_minutes",
                 .ticks = {{kWarning, kWarn},
                           {kWarning, kWarn, minutes(29)},
                           {kWarning, kWarn, minutes(1)},
                           {kWarning, kWarn, minutes(1)},
                           {kWarning, kWarn, minutes(28)},
                           {kWarning, kWarn, minutes(30)}},
                 .cleanups = 3},
        StepCase{.name = "third_critical_after_release_restarts",
                 .owner = Owner::kRestartSucceeds,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical - 1, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "restarting"}}},
                 .cleanups = 1,
                 .restarts = 1,
                 .restarted_at = 5},
        StepCase{.name = "lower_sample_resets_the_count",
                 .owner = Owner::kRestartSucceeds,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kBetween, kNone},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kNormal, {"normal"}},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "restarting"}}},
                 .cleanups = 1,
                 .restarts = 1,
                 .restarted_at = 9},
        StepCase{.name = "release_after_30_minutes_resets_the_count",
                 .owner = Owner::kRestartSucceeds,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn, minutes(28)},
                           {kCritical, kWarn, minutes(1)},
                           {kCritical, kWarn, minutes(1)},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "restarting"}}},
                 .cleanups = 2,
                 .restarts = 1,
                 .restarted_at = 6},
        StepCase{.name = "restart_five_hours_after_the_last_is_cooldown",
                 .owner = Owner::kRestartSucceeds,
                 .status_file = StatusFileWithLastRestart("2026-03-01T07:04:00+01:00"),
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "cooldown"}},
                           {kCritical, {"warning", "cooldown"}}},
                 .cleanups = 1},
        StepCase{.name = "restart_seven_hours_after_the_last_goes_ahead",
                 .owner = Owner::kRestartSucceeds,
                 .status_file = StatusFileWithLastRestart("2026-03-01T04:04:00Z"),
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "restarting"}}},
                 .cleanups = 1,
                 .restarts = 1,
                 .restarted_at = 3},
        StepCase{.name = "cooldown_ends_six_hours_after_the_last_restart",
                 .owner = Owner::kRestartSucceeds,
                 .status_file = StatusFileWithLastRestart("2026-03-01T05:05:00Z"),
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "cooldown"}},
                           {kCritical, {"warning", "draining", "restarting"}}},
                 .cleanups = 1,
                 .restarts = 1,
                 .restarted_at = 4},
        StepCase{.name = "undecodable_status_file_blocks_every_restart",
                 .owner = Owner::kRestartSucceeds,
                 .status_file = R"({"phase":"draining","last_restart":)",
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "cooldown"}},
                           {kCritical, {"warning", "cooldown"}},
                           {kCritical, kWarn, hours(24)},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "cooldown"}}},
                 .cleanups = 2,
                 .diagnostics = 1},
        StepCase{
            .name = "unreadable_status_file_blocks_every_restart",
            .owner = Owner::kRestartSucceeds,
            .status_file_is_folder = true,
            .ticks = {{kCritical, kWarn}, {kCritical, kWarn}, {kCritical, kWarn}, {kCritical, {"warning", "cooldown"}}},
            .cleanups = 1,
            .diagnostics = 1},
        StepCase{.name = "no_restart_function_defers_every_time",
                 .owner = Owner::kNoRestart,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "deferred"}},
                           {kCritical, {"warning", "deferred"}}},
                 .cleanups = 1},
        StepCase{.name = "failed_restart_defers_and_asks_again",
                 .owner = Owner::kRestartFails,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "deferred"}},
                           {kCritical, {"warning", "draining", "deferred"}},
                           {kNormal, {"normal"}}},
                 .cleanups = 1,
                 .restarts = 2,
                 .diagnostics = 2},
        StepCase{.name = "restart_failing_past_the_point_of_no_return",
                 .owner = Owner::kRestartFailsAfterStop,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "recovery_required"}},
                           {kCritical, {"recovery_required"}},
                           {kNormal, {"recovery_required"}},
                           {0, {"recovery_required"}, minutes(1), /*fails=*/true}},
                 .cleanups = 1,
                 .restarts = 1,
                 .diagnostics = 1},
        StepCase{.name = "stopped_owner_is_recovery_required_on_every_sample",
                 .owner = Owner::kRestartSucceeds,
                 .stopped = true,
                 .ticks = {{kNormal, {"recovery_required"}},
                           {kCritical, {"recovery_required"}},
                           {kCritical, {"recovery_required"}},
                           {kCritical, {"recovery_required"}},
                           {kCritical, {"recovery_required"}},
                           {0, {"recovery_required"}, minutes(1), /*fails=*/true}}},
        StepCase{.name = "failed_or_empty_sample_is_unavailable_and_resets_the_count",
                 .owner = Owner::kRestartSucceeds,
                 .ticks = {{kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {0, {"unavailable"}, minutes(1), /*fails=*/true},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"unavailable"}, minutes(1), false, /*zero_total=*/true},
                           {kCritical, kWarn},
                           {kCritical, kWarn},
                           {kCritical, {"warning", "draining", "restarting"}}},
                 .cleanups = 1,
                 .restarts = 1,
                 .diagnostics = 1,
                 .restarted_at = 9}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(GuardTest, CheckpointWritesTheStatusFileThatTheNextProcessHonours) {
  TempDir dir;
  // Two folder levels are missing at first, so the checkpoint has to create both.
  const fs::path path = dir / "state" / "nested" / "memory-restart.json";
  GuardRig rig(path);
  rig.now = At("2026-03-01T12:00:00.5+02:00");
  // The odd seven bytes make the number in the file recognisable as this sample: 2 GiB + 7 is
  // 2147483655.
  rig.sample = {.PrivateBytes = 2 * kGiB + 7,
                .TotalBytes = 16 * kGiB,
                .AvailableBytes = 3 * kGiB,
                .HeapBytes = 1234567,
                .TaskCount = 14};
  std::string written_at_checkpoint;
  rig.guard.Restart = [&](const base::Context&, const Guard::CheckpointFunc& checkpoint) -> base::Status {
    // The owner drains for a while before it writes the checkpoint.
    rig.now.time += seconds(3) + nanoseconds(250);
    TAVREL_TRY(checkpoint());
    // Read inside the restart function, which proves that the file is complete on disk when
    // checkpoint returns and not only once the step is over.
    written_at_checkpoint = ReadFile(path);
    return base::Ok();
  };
  rig.guard.Load();
  // The first tick releases memory and sets the count to zero; the next two bring it to 1 and 2.
  // The fourth, below, makes it 3 and the restart due.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Tick(), kWarn);
  bool restarted = false;
  EXPECT_EQ(rig.Tick(&restarted), (std::vector<std::string>{"warning", "draining", "restarting"}));
  EXPECT_TRUE(restarted);

  // The status time is that of the draining publication, 12:00:00.5, while last_restart is taken 3
  // s and 250 ns later, when the checkpoint runs. The phase is draining because restarting is
  // published only after the owner returns.
  const std::string expected =
      R"({"phase":"draining","sample":{"private_bytes":2147483655,"total_bytes":17179869184,)"
      R"("available_bytes":3221225472,"heap_bytes":1234567,"goroutines":14},)"
      R"("at":"2026-03-01T12:00:00.5+02:00","last_restart":"2026-03-01T12:00:03.50000025+02:00"})";
  EXPECT_EQ(written_at_checkpoint, expected);
  // Unchanged after the step as well: publishing the restarting phase does not write the file
  // again.
  EXPECT_EQ(ReadFile(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits together with the set-id and sticky bits and drops the file
  // type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The outer folder was also created by the checkpoint and must be just as private as the inner
  // one.
  ASSERT_EQ(::stat(path.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The atomic write goes through a temporary file beside the target; nothing but the target may
  // remain.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "memory-restart.json") << "left behind: " << entry.path();
  }
  EXPECT_EQ(Text(rig.published.back().LastRestart), "2026-03-01T12:00:03.50000025+02:00");

  // The successor reads the file: within six hours of the stamp a critical
  // run ends in cooldown, after them in a restart.
  GuardRig next(path);
  // The successor starts at the very moment of the stamp, so its first attempt falls well within
  // the six hours.
  next.now = rig.now;
  next.sample = rig.sample;
  int restarts = 0;
  // Succeeds without calling the checkpoint, so the stamp in the file stays that of the first
  // guard.
  next.guard.Restart = [&](const base::Context&, const Guard::CheckpointFunc&) -> base::Status {
    ++restarts;
    return base::Ok();
  };
  next.guard.Load();
  // Shows that the file was read and decoded; a failed load would also end in cooldown, but for
  // another reason.
  EXPECT_THAT(next.diagnostics, ::testing::IsEmpty());
  for (int i = 0; i < 3; ++i) next.Tick();
  EXPECT_EQ(next.Tick(), (std::vector<std::string>{"warning", "cooldown"}));
  // Six hours on, the first sample releases memory again; the third
  // critical one after it restarts.
  next.now.time += hours(6);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next.Tick(), kWarn);
  EXPECT_EQ(next.Tick(), (std::vector<std::string>{"warning", "draining", "restarting"}));
  // The attempt that ended in cooldown never reached the owner.
  EXPECT_EQ(restarts, 1);
}

TEST(GuardTest, FailedCheckpointDefersAndLeavesTheOldFile) {
  TempDir dir;
  GuardRig rig(dir / "state" / "memory-restart.json");
  rig.sample.PrivateBytes = kCritical;
  int restarts = 0;
  std::vector<std::string> checkpoint_errors;
  // Passes the checkpoint's own error back unchanged, so that the test can compare it with what
  // the guard reports.
  rig.guard.Restart = [&](const base::Context&, const Guard::CheckpointFunc& checkpoint) -> base::Status {
    ++restarts;
    auto st = checkpoint();
    if (!st) checkpoint_errors.push_back(st.error().Message());
    return st;
  };
  // Runs while nothing exists at the path, so the guard starts without a block. A blocked guard
  // would answer with cooldown and never reach the checkpoint.
  rig.guard.Load();
  // Once the guard has started, the status file's folder cannot be made: a
  // file stands in its way.
  WriteFile(dir / "state", "not a folder");
  for (int i = 0; i < 3; ++i) rig.Tick();
  // Deferred rather than recovery_required, because the rig has no Stopped function and so counts
  // as still running.
  EXPECT_EQ(rig.Tick(), (std::vector<std::string>{"warning", "draining", "deferred"}));
  ASSERT_EQ(checkpoint_errors.size(), 1u);
  EXPECT_THAT(checkpoint_errors[0], ::testing::HasSubstr("Not a directory"));
  // One failure gives one diagnostic with the same text: the checkpoint does not report on its
  // own, and the guard reports what the owner returned.
  EXPECT_EQ(rig.diagnostics, checkpoint_errors);
  // The stamp was made on a copy of the status, so the failed write leaves the published one
  // without a restart time. With a time kept here, the next tick would end in cooldown.
  EXPECT_FALSE(rig.published.back().LastRestart.has_value());
  // No restart began, so the next critical tick asks the owner again.
  EXPECT_EQ(rig.Tick(), (std::vector<std::string>{"warning", "draining", "deferred"}));
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(ReadFile(dir / "state"), "not a folder");
}

TEST(GuardTest, PublishedStatusCarriesTheLoadedLastRestart) {
  TempDir dir;
  GuardRig rig(dir / "memory-restart.json");
  WriteFile(rig.guard.Path, StatusFileWithLastRestart("2026-02-27T01:02:03.4Z"));
  rig.guard.Load();
  // Two ticks, because each publication replaces phase, sample and time; the loaded restart time
  // has to outlast both.
  EXPECT_EQ(rig.Tick(), (std::vector<std::string>{"normal"}));
  EXPECT_EQ(rig.Tick(), (std::vector<std::string>{"normal"}));
  ASSERT_EQ(rig.published.size(), 2u);
  EXPECT_EQ(Text(rig.published[0].LastRestart), "2026-02-27T01:02:03.4Z");
  EXPECT_EQ(Text(rig.published[1].LastRestart), "2026-02-27T01:02:03.4Z");
  EXPECT_THAT(rig.diagnostics, ::testing::IsEmpty());
}

// ---------------------------------------------------------------- the ticker

class RunTest : public ::testing::Test {
 protected:
  // Everything is installed before Start, since the guard reads its functions on the other thread
  // without a lock.
  void SetUp() override {
    guard_.Path = dir_ / "memory-restart.json";
    guard_.Interval = seconds(60);
    // Wall time comes from the same fake clock as the ticks, so the age of a release or a restart
    // grows as the test advances the clock.
    guard_.Now = [this] { return base::ZonedTime{.time = clock_->WallNow(), .offset_seconds = 0, .utc_z = true}; };
    guard_.Sample = [this]() -> base::Result<Sample> {
      // A slow sample: it waits while the test moves the clock on.
      if (hold_sample_.exchange(false)) {
        // Tells the test that the step is under way; only then does moving the clock count as time
        // spent inside the step.
        in_sample_ = true;
        EXPECT_TRUE(WaitFor([&] { return release_sample_.load(); }));
      }
      // Counted after the hold, so a waiting test sees the new number only when the sample is
      // about to be returned. The rest of the step may still be running then.
      ++samples_;
      return Sample{.PrivateBytes = private_bytes_.load(), .TotalBytes = 16 * kGiB, .TaskCount = 1};
    };
    guard_.Cleanup = [this] { ++cleanups_; };
    guard_.Diagnostic = [this](const base::Error& e) {
      // The vector is filled on the guard's thread and read by the test, so both sides take the
      // lock.
      std::lock_guard lock(mu_);
      diagnostics_.push_back(e.Message());
    };
  }

  // The context is copied into the thread's function, so it outlives this call. A test must finish
  // setting up the guard before calling this.
  void Start() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
    cancel_ = cancel;
    runner_ = std::thread([this, ctx] {
      guard_.Run(ctx);
      // Set after Run has returned, which lets a test tell a finished guard from one that is
      // merely asleep.
      returned_ = true;
    });
  }

  void TearDown() override {
    // Cancelling comes before joining: a guard asleep on the fake clock would otherwise never
    // wake, and the join would hang. The thread has to be joined before the fixture is destroyed,
    // also after a failed assertion.
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // Waits until the guard sleeps, then moves the clock by d.
  void AdvanceWhenAsleep(nanoseconds d) {
    // One pending timer means the guard is in its sleep. Moving the clock sooner could change the
    // start from which Run counts its ticks, or be taken for part of a step. A returned guard has
    // no timer, so that also ends the wait.
    ASSERT_TRUE(WaitFor([&] { return clock_->PendingTimers() == 1 || returned_; }));
    clock_->Advance(d);
  }

  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  Guard guard_;
  std::atomic<int> samples_{0};
  std::atomic<int> cleanups_{0};
  std::atomic<uint64_t> private_bytes_{100 * kMiB};
  std::atomic<bool> hold_sample_{false};
  std::atomic<bool> in_sample_{false};
  std::atomic<bool> release_sample_{false};
  std::atomic<bool> returned_{false};
  std::mutex mu_;
  std::vector<std::string> diagnostics_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(RunTest, LoadsFirstSamplesOneIntervalAfterStartAndEndsWithTheContext) {
  // Broken on purpose: the diagnostic from loading shows that the file is read at the start,
  // before any sample.
  WriteFile(guard_.Path, "{broken");
  Start();
  // One nanosecond short of the first tick.
  AdvanceWhenAsleep(seconds(60) - nanoseconds(1));
  // Moves nothing; it is used as a wait that confirms the guard is asleep before the counter is
  // read.
  AdvanceWhenAsleep(nanoseconds(0));
  EXPECT_EQ(samples_.load(), 0);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(diagnostics_.size(), 1u);
    EXPECT_THAT(diagnostics_[0], ::testing::HasSubstr("decode memory restart status"));
  }
  AdvanceWhenAsleep(nanoseconds(1));
  ASSERT_TRUE(WaitFor([&] { return samples_.load() == 1; }));
  // A step that takes longer than the interval: the ticks it missed are
  // dropped, not run in a burst, and the schedule keeps its phase.
  hold_sample_ = true;
  // The second tick, due at 120 s. The hold is set before it, so the sample taken at this tick is
  // the one that waits.
  AdvanceWhenAsleep(seconds(60));
  ASSERT_TRUE(WaitFor([&] { return in_sample_.load(); }));
  // Advances directly, because the guard is inside a step and has no timer to wait for. The clock
  // now stands at 270 s.
  clock_->Advance(seconds(150));
  release_sample_ = true;
  ASSERT_TRUE(WaitFor([&] { return samples_.load() == 2; }));
  // The ticks at 180 s and 240 s were missed and the next is at 300 s, so 29 s more must not bring
  // a sample and the last second must. Counting a full interval from the end of the step would
  // give 330 s instead.
  AdvanceWhenAsleep(seconds(29));
  AdvanceWhenAsleep(nanoseconds(0));
  EXPECT_EQ(samples_.load(), 2);
  AdvanceWhenAsleep(seconds(1));
  ASSERT_TRUE(WaitFor([&] { return samples_.load() == 3; }));

  EXPECT_FALSE(returned_.load());
  // The guard is asleep or about to be, and has to return without another sample.
  cancel_();
  ASSERT_TRUE(WaitFor([&] { return returned_.load(); }));
  EXPECT_EQ(samples_.load(), 3);
}

TEST_F(RunTest, EndsAfterASuccessfulRestart) {
  // Set before the thread starts, so every sample of this run is critical.
  private_bytes_ = kCritical;
  std::atomic<int> restarts{0};
  guard_.Restart = [&](const base::Context&, const Guard::CheckpointFunc& checkpoint) -> base::Status {
    ++restarts;
    return checkpoint();
  };
  Start();
  // Four ticks are needed: the first one releases memory and resets the count, and the next three
  // make the restart due. Waiting for each sample keeps the ticks from running together.
  for (int i = 1; i <= 4; ++i) {
    AdvanceWhenAsleep(seconds(60));
    ASSERT_TRUE(WaitFor([&] { return samples_.load() == i; }));
  }
  ASSERT_TRUE(WaitFor([&] { return returned_.load(); }));
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(cleanups_.load(), 1);
  // The stored phase is the one before the owner's call; restarting is published later and stays
  // out of the file.
  EXPECT_THAT(ReadFile(guard_.Path), ::testing::HasSubstr(R"("phase":"draining")"));
  // Time for ten more ticks, which would raise the counter if the loop were still running.
  clock_->Advance(minutes(10));
  EXPECT_EQ(samples_.load(), 4);
}

TEST_F(RunTest, ZeroIntervalMeansOneMinute) {
  guard_.Interval = nanoseconds(0);
  Start();
  // A zero interval used as it stands would make every sleep end at once, and samples would
  // already have been taken by now.
  AdvanceWhenAsleep(seconds(59));
  AdvanceWhenAsleep(nanoseconds(0));
  EXPECT_EQ(samples_.load(), 0);
  AdvanceWhenAsleep(seconds(1));
  ASSERT_TRUE(WaitFor([&] { return samples_.load() == 1; }));
  // Run stores the default in the field itself, so the owner can see which interval is in effect.
  EXPECT_EQ(guard_.Interval, seconds(60));
}

// ---------------------------------------------------------------- sampling

TEST(ReadSampleTest, MeasuresThisProcessAndThisMachine) {
  auto before = ReadSample();
  ASSERT_THAT(before, IsOk());
  EXPECT_GT(before->TotalBytes, 0u);
  EXPECT_GT(before->AvailableBytes, 0u);
  // Relations rather than exact numbers, since the values depend on the machine and change from
  // one moment to the next.
  EXPECT_LE(before->AvailableBytes, before->TotalBytes);
  EXPECT_GT(before->PrivateBytes, 0u);
  EXPECT_GE(before->TaskCount, 1);

  // Memory the process writes is private; a second thread is counted.
  constexpr size_t kBlock = 64 << 20;
  auto block = std::make_unique<char[]>(kBlock);
  // Writing to the block makes the kernel back its pages with memory; pages that are only reserved
  // would not show up in the sample.
  std::memset(block.get(), 0x5a, kBlock);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Taken while the second thread still runs and the block is still held.
  auto during = ReadSample();
  // The thread is stopped and joined before the next ASSERT. A fatal failure returns at once, and
  // destroying a thread that is still joinable ends the program.
  stop = true;
  other.join();
  ASSERT_THAT(during, IsOk());
  // Half the block is enough, which leaves room for other memory that the process gives back or
  // has swapped in between.
  EXPECT_GE(during->PrivateBytes, before->PrivateBytes + kBlock / 2);
  EXPECT_GE(during->TaskCount, 2);
  EXPECT_EQ(during->TotalBytes, before->TotalBytes);
  // A read after the sample keeps the block and its contents in use until then.
  EXPECT_NE(block[kBlock - 1], 0);
}

TEST(ReadSampleTest, ReadsTheFieldsItNeedsAndNamesWhatIsMissing) {
  const std::string meminfo = "MemTotal:       16314500 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n";
  // SwapPss stands before Swap and has another value, so a lookup that only compares the start of
  // a line would pick the wrong number. Rss and Private_Dirty are there to be ignored.
  const std::string rollup =
      "5559-7ffd ---p 00000000 00:00 0 [rollup]\nRss:  4000 kB\nPrivate_Dirty:  3000 kB\n"
      "Anonymous:   2500 kB\nSwapPss:   999 kB\nSwap:     8 kB\n";
  // ThreadsX is the same trap for the thread count: 99 in place of 5.
  const std::string status = "Name:\ttavrel\nThreadsX:\t99\nThreads:\t5\nVmSwap:\t8 kB\n";
  struct Case {
    const char* name;
    // A missing text means that the file itself is not created, which is a different failure from
    // a file without the needed line.
    std::optional<std::string> meminfo, rollup, status;
    const char* error;  // empty: succeeds
  };
  // Each failing row spoils one file and leaves the others valid, so the error names the right
  // source: "memory status" for meminfo, "process memory" for the files under self.
  const Case cases[] = {
      {"complete", meminfo, rollup, status, ""},
      {"no meminfo", std::nullopt, rollup, status, "memory status: "},
      {"no available memory", "MemTotal: 16314500 kB\n", rollup, status, "meminfo has no MemAvailable value"},
      {"total memory not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\n", rollup, status, "memory status: "},
      {"no rollup", meminfo, std::nullopt, status, "process memory: "},
      {"no swap line", meminfo, "Anonymous: 2500 kB\nSwapPss: 1 kB\n", status, "smaps_rollup has no Swap value"},
      {"no thread count", meminfo, rollup, "Name:\ttavrel\nThreadsX:\t99\n", "status has no Threads value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so files from the row before cannot stand in for a missing one.
    TempDir proc;
    if (c.meminfo) WriteFile(proc / "meminfo", *c.meminfo);
    if (c.rollup) WriteFile(proc / "self" / "smaps_rollup", *c.rollup);
    if (c.status) WriteFile(proc / "self" / "status", *c.status);
    auto got = ReadSampleFrom(proc.path());
    if (*c.error != '\0') {
      EXPECT_THAT(got, FailsContaining(c.error));
      // The checks below need a sample, and a row that expects an error has none.
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // The kB of /proc are units of 1024 bytes, and the sample holds bytes.
    EXPECT_EQ(got->TotalBytes, 16314500ull * 1024);
    EXPECT_EQ(got->AvailableBytes, 8000000ull * 1024);
    // Anonymous plus Swap, 2508 kB or 2568192 bytes; the 999 kB of SwapPss must not be included.
    EXPECT_EQ(got->PrivateBytes, (2500ull + 8) * 1024);
    EXPECT_EQ(got->TaskCount, 5);
  }
}

}  // namespace
}  // namespace tavrel::memoryguard
