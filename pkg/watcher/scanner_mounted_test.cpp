// The scanner over a virtual folder: the real filter mounted in this
// process over the working copy, whose change mark lets quiet cycles leave
// the walk out. Skips where mounting is refused (it needs root and
// /dev/fuse).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cloudfs/filesystem.hpp"
#include "internal/cloudfs/usn.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::IsOk;

class NoProvider final : public cloudfs::ProviderSink {
 public:
  void Send(const cloudfs::ProviderEvent&) override {}
};

class ScannerMountedTest : public WatcherTest {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    Write("a.txt", "one");
    Write("d/b.txt", "two");
    Write("old.txt", "moving");
    Write("gone.txt", "going");
    Write("x.log", "a log");
    for (const char* rel : {"a.txt", "d/b.txt", "old.txt", "gone.txt", "x.log"}) Settle(rel);
    // The ignore file is the user's link to one kept outside the folder,
    // whose edits the filter never sees.
    testing::WriteFile(tmp_.path() / "ignore.cfg", "**/*.log\n");
    fs::create_symlink(tmp_.path() / "ignore.cfg", wc_ / ".tavrel" / "user_ignore.cfg");
    auto usn = cloudfs::UsnCounter::Open(tmp_.path() / "usn");
    ASSERT_THAT(usn, IsOk());
    usn_ = std::move(*usn);
    cloudfs::FilesystemOptions o;
    o.root = wc_;
    o.usn = usn_.get();
    auto m = cloudfs::Filesystem::Mount(o);
    if (!m && base::ErrnoOf(m.error()) == EPERM) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_THAT(m, IsOk());
    fs_ = std::move(*m);
    ASSERT_THAT(fs_->Connect(std::make_shared<NoProvider>()), IsOk());
  }

  void TearDown() override {
    if (fs_) fs_->Stop();
  }

  // Dates rel back: a file written within the second a walk begins is
  // judged again by the next walk, which would never be spared here.
  void Settle(const std::string& rel) { SetMtime(rel, ::time(nullptr) - 100); }

  // One cycle of s: its events, and whether it walked the tree.
  struct Step {
    std::vector<std::string> events;
    bool walked = false;
  };
  Step Cycle(Scanner& s) {
    const uint32_t before = Impl(s).walks;
    Step step;
    step.events = Ops(WatcherTest::Cycle(s));
    step.walked = Impl(s).walks != before;
    return step;
  }
  // Cycles until one leaves the walk out; the events of those before it.
  std::vector<std::string> UntilSpared(Scanner& s) {
    std::vector<std::string> events;
    for (int i = 0; i < 10; i++) {
      Step step = Cycle(s);
      events.insert(events.end(), step.events.begin(), step.events.end());
      if (!step.walked) return events;
    }
    ADD_FAILURE() << "no cycle was spared its walk";
    return events;
  }

  std::unique_ptr<cloudfs::UsnCounter> usn_;
  std::unique_ptr<cloudfs::Filesystem> fs_;
};

TEST_F(ScannerMountedTest, AQuietFolderIsWalkedOnlyAfterAChangeOrOnceAMinute) {
  Options o = Opts();
  o.Anchor = true;
  o.RequireSVNMetadata = false;
  std::shared_ptr<Scanner> s = Make(std::move(o));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Cycle(*s).walked);  // the baseline
  // Quiet walks, then the walks are spared: with the scan period of 15 s,
  // three in a row, and the fourth cycle walks all the same.
  EXPECT_TRUE(UntilSpared(*s).empty());
  std::vector<bool> walked;
  for (int i = 0; i < 6; i++) {
    Step step = Cycle(*s);
    EXPECT_TRUE(step.events.empty()) << i;
    walked.push_back(step.walked);
  }
  EXPECT_EQ(walked, (std::vector<bool>{false, false, true, false, false, false}));

  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"a file written",
       [&] {
         Write("a.txt", "changed");
         Settle("a.txt");
       },
       {"Modified file a.txt"}},
      {"a file made",
       [&] {
         Write("d/new.txt", "new");
         Settle("d/new.txt");
       },
       {"Added file d/new.txt"}},
      {"a file's time set", [&] { SetMtime("d/b.txt", 1'000'000'000); }, {"Modified file d/b.txt"}},
      {"a folder made", [&] { fs::create_directory(wc_ / "e"); }, {"Added dir e"}},
      {"the ignore file changed outside the folder",
       [&] { testing::WriteFile(tmp_.path() / "ignore.cfg", "# nothing\n"); },
       {"Added file x.log"}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.change());
    Step step = Cycle(*s);
    EXPECT_TRUE(step.walked) << c.what;
    std::vector<std::string> events = step.events;
    for (const std::string& e : UntilSpared(*s)) events.push_back(e);
    EXPECT_EQ(events, c.events) << c.what;
  }

  // A file removed and one moved away stay missing for the debounce, and
  // every cycle of it walks: their deletions are reported once it passed.
  fs::remove(wc_ / "gone.txt");
  fs::rename(wc_ / "old.txt", wc_ / "e" / "old.txt");
  Step step = Cycle(*s);
  EXPECT_TRUE(step.walked);
  EXPECT_EQ(step.events, std::vector<std::string>{"Added file e/old.txt"});
  EXPECT_TRUE(Cycle(*s).walked);
  EXPECT_TRUE(Cycle(*s).walked);
  clock_->Advance(std::chrono::minutes(6));
  step = Cycle(*s);
  EXPECT_TRUE(step.walked);
  EXPECT_EQ(step.events, (std::vector<std::string>{"Deleted file gone.txt", "Deleted file old.txt"}));
  EXPECT_TRUE(UntilSpared(*s).empty());
}

}  // namespace
}  // namespace tavrel::watcher
