// watcher_fixture.cpp: the shared test fixture of the scanner's tests.
#include "pkg/watcher/watcher_fixture.hpp"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::watcher {

namespace fs = std::filesystem;

// Gives tests a throwaway working copy and drives a scanner over it one cycle at a time under a
// fake clock. The constructor lays out the folders and sets the clock, Opts hands both to a
// scanner, Make builds that scanner, and Cycle runs one scan and returns its events, which
// Describe and Ops turn into text for comparison. Write and SetMtime change the tree between
// cycles. The constructor relies on tmp_ being declared before wc_, whose path is derived from it.
WatcherTest::WatcherTest() : wc_(tmp_.path() / "wc") {
  fs::create_directories(wc_ / ".tavrel" / "state");
  fs::create_directories(wc_ / ".svn");
  // Rename detection by identity needs birth times: test on a file system
  // that reports them, never silently on the uncertain road only.
  if (!winlayer::BirthTimeReported(wc_)) {
    ADD_FAILURE() << "temporary folder " << wc_ << " is on a file system without birth times (statx STATX_BTIME)";
  }
  // Starts at the real wall time, because the kernel stamps the files that tests write with real
  // time; only the tests move the clock on from here.
  clock_ = std::make_shared<base::FakeClock>(base::Clock::WallTime(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())));
}

Options WatcherTest::Opts() const {
  Options o;
  o.WC = wc_;
  o.StatePath = Manifest();
  o.Clock = clock_;
  o.DeletedDebounce = std::chrono::minutes(5);
  o.LogScope = "watch:test";
  o.RequireSVNMetadata = true;
  return o;
}

std::shared_ptr<Scanner> WatcherTest::Make(Options o) {
  base::Result<std::shared_ptr<Scanner>> s = NewScanner(std::move(o));
  // Returns a value, so gtest's fatal assertions cannot be used here: the failure is recorded and
  // the test runs on, and the caller must check for null before using the scanner.
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return *s;
}

bool WatcherTest::AwaitTimer() {
  // The deadline runs on the real clock, since the fake one stands still while this loop waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock_->PendingTimers() == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<Event> WatcherTest::Cycle(Scanner& s) {
  // Nothing receives until ScanCycle has returned, so the queue is given room for a whole cycle,
  // 1,048,576 events, and the receive below takes as many.
  EventQueue q(1 << 20);
  Impl(s).ScanCycle(base::Context::Background(clock_), q);
  q.Close();
  std::vector<Event> out;
  base::IgnoreError(q.ReceiveUpTo(base::Context::Background(clock_), 1 << 20, out),
                    "the queue is closed: the receive ends with what was queued");
  return out;
}

void WatcherTest::Write(const std::string& rel, std::string_view bytes) { testing::WriteFile(wc_ / rel, bytes); }

void WatcherTest::SetMtime(const std::string& rel, int64_t sec, int64_t nsec) {
  // utimensat reads the access time from ts[0] and the modification time from ts[1]; both get the
  // same value. AT_SYMLINK_NOFOLLOW stamps a link itself, not its target. A failed ASSERT_EQ
  // leaves only this method, not the calling test.
  struct timespec ts[2];
  ts[0].tv_sec = sec;
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (wc_ / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
}

std::vector<std::string> Describe(const std::vector<Event>& events) {
  // Indexed by the numeric value of Op, so the names must stay in the order of OpType's values,
  // with one for each.
  static const char* names[] = {"Added", "Modified", "Deleted", "Renamed", "RenameUncertain"};
  std::vector<std::string> out;
  for (const Event& e : events) {
    std::string d = std::string(names[static_cast<int>(e.Op)]) + " " + e.Type + " " + e.Rel;
    // With Rel "b.txt" and OldRel "a.txt" the text ends in "b.txt<-a.txt"; a rename with
    // IdentityVerified set then gets " (identity)" as well.
    if (!e.OldRel.empty()) d += "<-" + e.OldRel;
    if (e.Op == OpType::Renamed && e.IdentityVerified) d += " (identity)";
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> Ops(const std::vector<Event>& events) {
  std::vector<std::string> d = Describe(events);
  // Sorts whole texts, so expected lists must be in that order too: "Added ..." before "Deleted
  // ...", whatever the paths. Duplicates are kept, so a repeated event still shows.
  std::sort(d.begin(), d.end());
  return d;
}

}  // namespace tavrel::watcher
