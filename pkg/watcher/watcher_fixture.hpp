// watcher_fixture.hpp: a working copy in a temporary folder and a scanner driven cycle by cycle.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/watcher/scanner_impl.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::watcher {

// Reaches the scanner's record, for driving single cycles in tests.
class ScannerTestPeer {
 public:
  static detail::ScannerImpl& Impl(Scanner& s) { return *s.impl_; }
};

// The fake clock, with a hook run each time the scanner reads the time: a
// test acts in the middle of a walk through it.
class HookedClock final : public base::Clock {
 public:
  explicit HookedClock(std::shared_ptr<base::FakeClock> fake) : fake_(std::move(fake)) {}
  TimePoint Now() override {
    if (hook) hook();
    return fake_->Now();
  }
  WallTime WallNow() override { return fake_->WallNow(); }
  base::Timer AfterFunc(TimePoint when, std::function<void()> fn) override {
    return fake_->AfterFunc(when, std::move(fn));
  }
  std::function<void()> hook;

 private:
  std::shared_ptr<base::FakeClock> fake_;
};

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest();

  // Options with the working copy, its manifest path and the fake clock.
  Options Opts() const;
  std::shared_ptr<Scanner> Make(Options o);
  std::shared_ptr<Scanner> Make() { return Make(Opts()); }
  // Runs one scan cycle and returns its events.
  std::vector<Event> Cycle(Scanner& s);
  // Waits until a timer of the fake clock is pending (a cycle on another
  // thread has begun its rest); false when none is within 30 seconds, and
  // the caller advances the clock all the same so that the cycle can end.
  bool AwaitTimer();
  detail::ScannerImpl& Impl(Scanner& s) { return ScannerTestPeer::Impl(s); }

  void Write(const std::string& rel, std::string_view bytes);
  // Sets the modification time of rel to sec seconds and nsec nanoseconds since 1970.
  void SetMtime(const std::string& rel, int64_t sec, int64_t nsec = 0);
  std::filesystem::path P(const std::string& rel) const { return wc_ / rel; }
  std::filesystem::path Manifest() const { return wc_ / ".tavrel" / "state" / "manifest.json"; }

  testing::TempDir tmp_;
  std::filesystem::path wc_;
  std::shared_ptr<base::FakeClock> clock_;
};

// "Op rel" texts of the events, e.g. "Renamed b.txt<-a.txt", for comparisons.
std::vector<std::string> Describe(const std::vector<Event>& events);
// Describe, sorted (for cycles whose event order is not fixed).
std::vector<std::string> Ops(const std::vector<Event>& events);

}  // namespace tavrel::watcher
