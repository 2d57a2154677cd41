// storm_test.cpp: the change-storm hold: start, marker, quiet scans and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

using StormTest = WatcherTest;

// Exercises the hold both through the scanner's own calls and by driving its storm object
// directly. Tests that call Start, Collected and Complete by hand choose exact counts, while those
// using Cycle let files in the working copy produce them. The path built here lets a test plant a
// marker before construction, so that the scanner starts held, or check what was written or
// removed. Quiet time passes by advancing the fixture's clock.
fs::path Marker(const fs::path& wc) { return wc / ".tavrel/state/change-storm.json"; }

TEST_F(StormTest, ThresholdOfCollectedChanges) {
  auto s = Make();
  auto& st = *Impl(*s).storm;
  st.Start();
  st.Collected(255);
  st.Complete(true, 255);
  EXPECT_FALSE(s->ChangeStormPaused());
  st.Start();
  st.Collected(256);
  EXPECT_TRUE(s->ChangeStormPaused());
  EXPECT_EQ(testing::ReadFile(Marker(wc_)), "{\n  \"version\": 1\n}\n");
  std::optional<ChangeStormStatus> status = s->ChangeStormStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Phase, "collecting");
  EXPECT_EQ(status->Changes, 256);
  // Pending events span both scans, 255 + 256, since nothing was accepted; Changes restarted with
  // the hold.
  EXPECT_EQ(status->PendingEvents, 511);
}

TEST_F(StormTest, MarkerErrorsStopConstruction) {
  const struct {
    const char* bytes;
    const char* want;
  } cases[] = {
      {"{\"version\": 2}", "invalid change storm marker; preserve state for diagnosis"},
      {"", "invalid change storm marker; preserve state for diagnosis"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(Marker(wc_), c.bytes);
    EXPECT_EQ(base::ErrorText(NewScanner(Opts())), c.want) << c.bytes;
    EXPECT_EQ(testing::ReadFile(Marker(wc_)), c.bytes);  // kept for diagnosis
  }
  fs::remove(Marker(wc_));
  // A folder gets past lstat but fails the regular-file check, before any attempt to read it.
  fs::create_directory(Marker(wc_));
  EXPECT_EQ(base::ErrorText(NewScanner(Opts())), "change storm marker is not a regular file");
}

TEST_F(StormTest, RestartWithMarkerIsCollecting) {
  // Only the version is checked, so the extra key does no harm.
  testing::WriteFile(Marker(wc_), "{\"version\": 1, \"other\": true}");
  auto s = Make();
  std::optional<ChangeStormStatus> st = s->ChangeStormStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, "collecting");
  EXPECT_EQ(st->Changes, 0);
  EXPECT_EQ(st->QuietScans, 0);
  EXPECT_EQ(st->Since, clock_->WallNow());
  base::json::Value v = ToJSON(*st);
  EXPECT_EQ(v["phase"], "collecting");
  EXPECT_FALSE(v.contains("detail"));
  // The time ends in 500 milliseconds, which must print as .5 without trailing zeros.
  ChangeStormStatus fixed{"settling", base::Clock::WallTime(std::chrono::milliseconds(1'700'000'000'500)), 3, 1, 0,
                          "boom"};
  EXPECT_EQ(
      base::json::Encode(ToJSON(fixed)),
      R"({"phase":"settling","since":"2023-11-14T22:13:20.5Z","changes":3,"quiet_scans":1,"pending_events":0,"detail":"boom"})");
}

TEST_F(StormTest, QuietScansReleaseAfterThirtySeconds) {
  testing::WriteFile(Marker(wc_), "{\"version\": 1}");
  int notified = 0;
  Options o = Opts();
  o.StormChanged = [&] { ++notified; };
  auto s = Make(o);
  Cycle(*s);  // baseline: quiet scan 1
  EXPECT_EQ(s->ChangeStormStatus()->Phase, "settling");
  EXPECT_EQ(notified, 1);
  clock_->Advance(std::chrono::seconds(15));
  Cycle(*s);  // quiet scan 2, too early
  EXPECT_EQ(s->ChangeStormStatus()->QuietScans, 2);
  Write("a.txt", "a");
  clock_->Advance(std::chrono::seconds(15));
  EXPECT_EQ(Cycle(*s).size(), 1u);  // a change resets the quiet run
  EXPECT_EQ(s->ChangeStormStatus()->QuietScans, 0);
  EXPECT_EQ(s->ChangeStormStatus()->Phase, "collecting");
  clock_->Advance(std::chrono::seconds(15));
  Cycle(*s);  // pending_events 1: still not quiet
  EXPECT_EQ(s->ChangeStormStatus()->PendingEvents, 1);
  EXPECT_EQ(s->ChangeStormStatus()->QuietScans, 0);
  // Accepting 5 with 1 pending would give -4; the count stops at 0, which the next scans need to
  // be quiet.
  s->AcceptStormEvents(5);
  EXPECT_EQ(s->ChangeStormStatus()->PendingEvents, 0);
  // The 30 seconds are measured from this scan, as the earlier quiet run was reset.
  Cycle(*s);  // quiet 1
  clock_->Advance(std::chrono::seconds(15));
  Cycle(*s);  // quiet 2 at +15 s
  EXPECT_TRUE(s->ChangeStormPaused());
  clock_->Advance(std::chrono::seconds(15));
  // Exactly 30 seconds is enough, because Complete refuses only times before that instant.
  Cycle(*s);  // quiet 3 at +30 s: released
  EXPECT_FALSE(s->ChangeStormPaused());
  EXPECT_FALSE(s->ChangeStormStatus());
  EXPECT_FALSE(fs::exists(Marker(wc_)));
}

TEST_F(StormTest, RestoredBacklog) {
  auto s = Make();
  // Each backlog is judged alone: 255 leaves nothing behind to add to the next call.
  s->RestoreStormBacklog(255);
  EXPECT_FALSE(s->ChangeStormPaused());
  s->RestoreStormBacklog(256);
  EXPECT_TRUE(s->ChangeStormPaused());
  auto& st = *Impl(*s).storm;
  st.Start();
  st.Collected(0);
  st.Complete(true, 0);
  // Restored does not add to the pending count, so the first empty scan is already quiet.
  ASSERT_EQ(s->ChangeStormStatus()->QuietScans, 1);
  s->RestoreStormBacklog(300);  // a held storm is left as it is
  EXPECT_EQ(s->ChangeStormStatus()->QuietScans, 1);
}

TEST_F(StormTest, InvalidCycleResetsQuietRun) {
  testing::WriteFile(Marker(wc_), "{\"version\": 1}");
  auto s = Make();
  auto& st = *Impl(*s).storm;
  st.Start();
  st.Complete(true, 0);
  EXPECT_EQ(s->ChangeStormStatus()->QuietScans, 1);
  st.Start();
  // No changes were found, but an incomplete scan cannot prove the tree quiet.
  st.Complete(false, 0);
  EXPECT_EQ(s->ChangeStormStatus()->QuietScans, 0);
}

TEST_F(StormTest, WalkStartsHoldAtTheTwoHundredFiftySixthChange) {
  auto s = Make();
  Cycle(*s);
  // Each file is a new path and counts once in the walk; the root folder is already known and adds
  // nothing.
  for (int i = 0; i < 256; ++i) Write("f" + std::to_string(i), "x");
  bool held_during_walk = false;
  int notified = 0;
  auto& impl = Impl(*s);
  impl.storm_changed = [&] {
    ++notified;
    // Called from the walk, before the cycle's events are counted.
    if (impl.scan_activity == 256 && s->ChangeStormPaused()) held_during_walk = true;
  };
  EXPECT_EQ(Cycle(*s).size(), 256u);
  EXPECT_TRUE(held_during_walk);
  EXPECT_TRUE(s->ChangeStormPaused());
}

TEST_F(StormTest, FailedMarkerWriteShowsDetailAndForbidsCheckpoint) {
  auto s = Make();
  fs::remove_all(wc_ / ".tavrel/state");  // the marker's folder is never created for it
  s->RestoreStormBacklog(256);
  std::optional<ChangeStormStatus> st = s->ChangeStormStatus();
  ASSERT_TRUE(st);
  // The hold stands in memory although its marker could not be written.
  EXPECT_FALSE(st->Detail.empty());
  // Nothing is pending here, so the stored write error alone forbids the checkpoint.
  EXPECT_FALSE(Impl(*s).storm->CheckpointAllowed());
}

}  // namespace
}  // namespace tavrel::watcher
