// metadata_watch_test.cpp: the one watch over the pipelines' metadata folders, over real folders.
#include "pkg/repoinstances/metadata_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A working copy's metadata folder and what its watch was told.
struct Copy {
  explicit Copy(const fs::path& root) : wc(root) { fs::create_directories(wc / ".svn"); }
  std::function<void()> Lost() {
    return [this] {
      if (++calls == 1) told.set_value();
    };
  }
  // Waits for the call; the limit only bounds a failure.
  bool Told() { return told_future.wait_for(20s) == std::future_status::ready; }
  fs::path wc;
  std::atomic<int> calls{0};
  std::promise<void> told;
  std::future<void> told_future = told.get_future();
};

TEST(MetadataWatch, EachCopyIsToldOnceThatItsMetadataWentAndAnEndedWatchIsNot) {
  tavrel::testing::TempDir tmp;
  metadataWatch watch;
  Copy a(tmp / "a"), b(tmp / "b"), ended(tmp / "ended"), last(tmp / "last");
  auto wa = watch.Start(a.wc.string(), a.Lost());
  auto wb = watch.Start(b.wc.string(), b.Lost());
  auto we = watch.Start(ended.wc.string(), ended.Lost());
  we.reset();
  fs::remove_all(ended.wc / ".svn");

  fs::remove_all(a.wc / ".svn");
  ASSERT_TRUE(a.Told());
  EXPECT_EQ(b.calls, 0);
  // A link in the metadata's place is not the working copy's own folder.
  fs::remove_all(b.wc / ".svn");
  fs::create_directory_symlink(tmp / "a", b.wc / ".svn");
  ASSERT_TRUE(b.Told());
  // Looks went on after both were told: neither is told again, and the
  // watch that ended before its metadata went never is.
  auto wl = watch.Start(last.wc.string(), last.Lost());
  fs::remove_all(last.wc / ".svn");
  ASSERT_TRUE(last.Told());
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(ended.calls, 0);
}

// The last watch to end stops the thread; a later one starts it again.
// A watch that ends from its own call does not wait for itself.
TEST(MetadataWatch, WatchesComeAndGoAndOneMayEndFromItsOwnCall) {
  tavrel::testing::TempDir tmp;
  metadataWatch watch;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Copy c(tmp / ("c" + std::to_string(round)));
    std::mutex mu;
    std::unique_ptr<metadataWatch::Watch> w;
    std::function<void()> told = c.Lost();
    {
      std::lock_guard lock(mu);
      w = watch.Start(c.wc.string(), [&mu, &w, told] {
        std::lock_guard inner(mu);
        w.reset();
        told();
      });
    }
    fs::remove_all(c.wc / ".svn");
    ASSERT_TRUE(c.Told());
    Copy d(tmp / ("d" + std::to_string(round)));
    auto wd = watch.Start(d.wc.string(), d.Lost());
    fs::remove_all(d.wc / ".svn");
    ASSERT_TRUE(d.Told());
  }
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
