// The fetch cache over real staged files in a temporary folder: single
// loads, failures that are not kept, waiters that give up, the count and
// byte bounds (sparse files), expiry on a fake clock and close.
#include "pkg/fetchcache/fetch_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/fetchspans/fetch_spans.hpp"

namespace tavrel::fetchcache {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace fs = std::filesystem;

// Runs the cache against real files, so pins, leases and sizes are those of the operating system,
// while time moves by a fake clock. Tests that need an order between threads hold a load open,
// wait until it has started, then wait until the others have begun their "cache_wait" span, and
// only then release, cancel or close. Counters of load calls tell a hit from a fresh load, since
// both answer the same path. Whether a pin was given up is checked from outside, by opening the
// file for writing.
constexpr int64_t kMiB = 1024 * 1024;

// The path a get answered, or its error's text marked as such.
std::string Got(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

// Counts a traced request's spans by name, so a test can wait until its
// requests are waiting inside the cache.
class spanCounter final : public fetchspans::fetchRequestSpans {
 public:
  // The returned function captures this, so the counter must outlive the spans it started. The
  // tests see to that by keeping a shared pointer in the test body for as long as their futures
  // run.
  fetchspans::fetchSpanEnd Span(std::string_view phase) override {
    const std::string name(phase);
    {
      std::lock_guard lock(mu_);
      begun_[name]++;
      cv_.notify_all();
    }
    return [this, name](const base::Status& outcome) {
      std::lock_guard lock(mu_);
      // Only failing outcomes are counted; a span that ends well leaves no mark here, so a test
      // reads 0 both for success and for a span that has not ended yet.
      if (!outcome) failed_[name]++;
    };
  }
  // Waits until n spans of name have begun; false when that does not come.
  bool WaitBegun(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping too, so spans begun before this call count and no
    // wakeup can be missed. The 30 seconds are an upper bound for a hung test, not a delay.
    return cv_.wait_for(lock, 30s, [&] { return begun_[name] >= n; });
  }
  int Failed(const std::string& name) {
    std::lock_guard lock(mu_);
    return failed_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> begun_;
  std::map<std::string, int> failed_;
};

// A load held until the test lets it finish.
class heldLoad {
 public:
  // The outcome is fixed up front, a path or an error, and is returned once Release has been
  // called.
  explicit heldLoad(base::Result<std::string> outcome) : outcome_(std::move(outcome)) {}
  // The function points back to this object, so the heldLoad must stay at its address and alive
  // until the load has returned.
  anchorFetchCache::loadFunction Function() {
    return [this]() -> base::Result<std::string> {
      calls_++;
      started_.Fire();
      release_.WaitForever();
      return outcome_;
    };
  }
  void Release() { release_.Fire(); }
  bool WaitStarted() {
    return base::Wait(base::Context::WithTimeout(base::Context::Background(), 30s).first, {&started_}).has_value();
  }
  int calls() const { return calls_; }

 private:
  base::Result<std::string> outcome_;
  // Atomic because the load runs on a task's thread while the test reads the count from its own.
  std::atomic<int> calls_{0};
  base::Signal started_;
  base::Signal release_;
};

class FetchCache : public ::testing::Test {
 protected:
  std::string Stage(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    tavrel::testing::WriteFile(p, bytes);
    return p.string();
  }
  // A file of size bytes that takes no room on disk.
  std::string StageSparse(const std::string& name, int64_t size) {
    const fs::path p = dir_ / name;
    // The descriptor closes on return, before the cache sees the path. It has to: a read lease is
    // refused while a writer still has the file open. O_EXCL makes a name used twice in one test
    // fail here.
    base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    // Growing an empty file by ftruncate sets its length without writing data, so files of
    // hundreds of MiB are staged at once.
    EXPECT_EQ(::ftruncate(fd.get(), size), 0);
    return p.string();
  }
  // A load that counts its calls and answers path.
  anchorFetchCache::loadFunction Counting(std::string path, int* calls) {
    // calls is a plain int owned by the test, which reads it after get has returned.
    return [path = std::move(path), calls]() -> base::Result<std::string> {
      ++*calls;
      return path;
    };
  }
  // Whether some program could open path for writing at once (no lease
  // is held on it any more).
  static bool Unpinned(const std::string& path) {
    // Pinning leaves the file at mode 0400, so the mode must be widened first; otherwise the open
    // could fail for lack of permission and say nothing about a lease.
    if (::chmod(path.c_str(), 0600) != 0) return false;
    // O_NONBLOCK turns the wait for a lease into an immediate failure. Such a failed open still
    // starts the lease's break, so this is for files whose pin should be gone, not for a pin the
    // test goes on using.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.valid();
  }

  tavrel::testing::TempDir dir_;
  // Shared with the cache under test; its time stands still until a test advances it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background();
};

TEST_F(FetchCache, ConcurrentRequestsOfOneKeyShareOneLoad) {
  auto spans = std::make_shared<spanCounter>();
  ctx_ = fetchspans::WithFetchRequestSpans(ctx_, spans);
  anchorFetchCache cache(clock_);
  const std::string path = Stage("a.txt", "content");
  heldLoad load(path);
  // The size 7 is the length of "content". A key whose size differs from the file would be
  // refused, as a later test shows.
  const anchorFetchKey key{"a.txt", 3, 7};
  constexpr int kWaiters = 7;

  // Declared after the cache and the load, so destroyed before them: the destructor of a future
  // from std::async waits for its task, which uses both by reference.
  std::vector<std::future<base::Result<std::string>>> got;
  got.push_back(std::async(std::launch::async, [&] { return cache.get(ctx_, key, load.Function()); }));
  // The first request must own the load before the others start, or it would be open which of the
  // eight callers loads.
  ASSERT_TRUE(load.WaitStarted());
  for (int i = 0; i < kWaiters; i++) {
    got.push_back(std::async(std::launch::async, [&] { return cache.get(ctx_, key, load.Function()); }));
  }
  // Released earlier, a late request could find a completed entry and be a plain hit, and sharing
  // a running load would go untested.
  ASSERT_TRUE(spans->WaitBegun("cache_wait", kWaiters));
  load.Release();
  for (auto& g : got) EXPECT_EQ(Got(g.get()), path);
  EXPECT_EQ(load.calls(), 1);
  EXPECT_EQ(spans->Failed("cache_load"), 0);

  // Another revision or another size of the same identity is its own file.
  int calls = 0;
  EXPECT_EQ(Got(cache.get(ctx_, {"a.txt", 4, 7}, Counting(path, &calls))), path);
  EXPECT_EQ(Got(cache.get(ctx_, {"a.txt", 3, -1}, Counting(path, &calls))), path);
  EXPECT_EQ(calls, 2);
  // The three keys (3, 7), (4, 7) and (3, -1) are three entries although they all pin the same
  // path; several read leases on one file can stand side by side.
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(FetchCache, AFailedLoadReachesItsWaitersAndIsNotKept) {
  auto spans = std::make_shared<spanCounter>();
  ctx_ = fetchspans::WithFetchRequestSpans(ctx_, spans);
  anchorFetchCache cache(clock_);
  heldLoad load(base::Fail("svn cat failed"));
  const anchorFetchKey key{"b.txt", 2, -1};
  auto first = std::async(std::launch::async, [&] { return cache.get(ctx_, key, load.Function()); });
  ASSERT_TRUE(load.WaitStarted());
  auto waiter = std::async(std::launch::async, [&] { return cache.get(ctx_, key, load.Function()); });
  ASSERT_TRUE(spans->WaitBegun("cache_wait", 1));
  load.Release();
  EXPECT_THAT(first.get(), FailsWith("svn cat failed"));
  EXPECT_THAT(waiter.get(), FailsWith("svn cat failed"));
  // Two callers got the error but one load span failed: the waiter does not report the load as its
  // own.
  EXPECT_EQ(spans->Failed("cache_load"), 1);
  EXPECT_EQ(cache.size(), 0u);

  int calls = 0;
  const std::string path = Stage("b.txt", "now it works");
  // The same key as the failed load. With calls at 1 below, the cache ran the new load instead of
  // answering the remembered error.
  EXPECT_EQ(Got(cache.get(ctx_, key, Counting(path, &calls))), path);
  EXPECT_EQ(calls, 1);
}

TEST_F(FetchCache, AWaiterThatGivesUpLeavesTheLoadToTheOthers) {
  auto spans = std::make_shared<spanCounter>();
  ctx_ = fetchspans::WithFetchRequestSpans(ctx_, spans);
  anchorFetchCache cache(clock_);
  const std::string path = Stage("c.txt", "abc");
  heldLoad load(path);
  const anchorFetchKey key{"c.txt", 1, 3};
  auto first = std::async(std::launch::async, [&] { return cache.get(ctx_, key, load.Function()); });
  ASSERT_TRUE(load.WaitStarted());
  auto [waiting, cancel] = base::Context::WithCancel(ctx_);
  // The task takes its own copy of the context; waiting itself is used again at the end of the
  // test.
  auto quitter = std::async(std::launch::async, [&, w = waiting] { return cache.get(w, key, load.Function()); });
  // Cancelling before the wait has begun would test the check at the door, not the wake of a
  // waiter.
  ASSERT_TRUE(spans->WaitBegun("cache_wait", 1));
  cancel();
  // This returns while the load is still held, which shows that the quitter does not wait for it.
  auto gave_up = quitter.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(base::Is(gave_up.error(), base::ErrCanceled())) << gave_up.error().Message();

  load.Release();
  EXPECT_EQ(Got(first.get()), path);
  int calls = 0;
  EXPECT_EQ(Got(cache.get(ctx_, key, Counting(path, &calls))), path);
  // The entry was completed and kept although one waiter had left, so this get is a hit.
  EXPECT_EQ(calls, 0);
  // A context that has already ended does not even look.
  auto ended = cache.get(waiting, key, Counting(path, &calls));
  // The path for this key is cached at this point, so the answer could have been given; the ended
  // context comes first all the same.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled())) << ended.error().Message();
}

TEST_F(FetchCache, SixtyFourLoadsInFlightRefuseTheNextKey) {
  anchorFetchCache cache(clock_);
  const std::string done_path = Stage("done.txt", "d");
  int calls = 0;
  ASSERT_EQ(Got(cache.get(ctx_, {"done.txt", 1, -1}, Counting(done_path, &calls))), done_path);

  // Held by pointer, because each load function keeps the address of its heldLoad and the vector
  // moves its elements when it grows.
  std::vector<std::unique_ptr<heldLoad>> loads;
  std::vector<std::future<base::Result<std::string>>> got;
  // i runs from 0 to 62, which makes 63 loads; with done.txt the cache then holds its 64 entries.
  for (size_t i = 0; i + 1 < kFetchCacheEntries; i++) {
    const std::string name = "f" + std::to_string(i);
    loads.push_back(std::make_unique<heldLoad>(Stage(name, "x")));
    // name and the function are captured by value, since both the loop's variable and the returned
    // function object are gone before the task may use them.
    got.push_back(std::async(std::launch::async, [&, name, fn = loads.back()->Function()] {
      return cache.get(ctx_, {name, 1, -1}, fn);
    }));
    // Waiting for each load makes sure its entry is in the cache before the next is asked for, so
    // the count is exact when "last" arrives.
    ASSERT_TRUE(loads.back()->WaitStarted());
  }
  // 63 loading and one completed: the completed entry gives way.
  const std::string last = Stage("last", "x");
  loads.push_back(std::make_unique<heldLoad>(last));
  got.push_back(std::async(std::launch::async, [&, fn = loads.back()->Function()] {
    return cache.get(ctx_, {"last", 1, -1}, fn);
  }));
  ASSERT_TRUE(loads.back()->WaitStarted());
  EXPECT_EQ(cache.size(), kFetchCacheEntries);

  // 64 loading: nothing can give way, and nothing is inserted.
  EXPECT_THAT(cache.get(ctx_, {"one more", 1, -1}, Counting(done_path, &calls)),
              FailsWith("too many distinct Explorer downloads in flight; retry later"));
  // Still the one call for done.txt: the refused key's load was not run.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache.size(), kFetchCacheEntries);

  for (auto& l : loads) l->Release();
  for (auto& g : got) EXPECT_THAT(g.get(), IsOk());
  // The evicted entry loads again.
  EXPECT_EQ(Got(cache.get(ctx_, {"done.txt", 1, -1}, Counting(done_path, &calls))), done_path);
  // The second call proves that done.txt was the entry that gave way to "last".
  EXPECT_EQ(calls, 2);
}

TEST_F(FetchCache, AFullCacheEvictsTheLeastRecentlyUsedEntry) {
  anchorFetchCache cache(clock_);
  int calls = 0;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kFetchCacheEntries; i++) {
    paths.push_back(Stage("e" + std::to_string(i), "x"));
    ASSERT_THAT(cache.get(ctx_, {"e" + std::to_string(i), 1, -1}, Counting(paths.back(), &calls)), IsOk());
    // Each entry gets its own time of use: e0 at 0 s, e1 at 1 s, up to e63 at 63 s. The whole test
    // takes 65 s of fake time, far from expiry.
    clock_->Advance(1s);
  }
  // A hit makes the oldest the most recently used; the second oldest goes.
  ASSERT_THAT(cache.get(ctx_, {"e0", 1, -1}, Counting(paths[0], &calls)), IsOk());
  clock_->Advance(1s);
  const std::string fresh = Stage("fresh", "x");
  ASSERT_THAT(cache.get(ctx_, {"fresh", 1, -1}, Counting(fresh, &calls)), IsOk());
  // 64 first loads and one for "fresh" make 65; the second get of e0 was a hit and adds nothing.
  EXPECT_EQ(calls, static_cast<int>(kFetchCacheEntries) + 1);
  EXPECT_EQ(cache.size(), kFetchCacheEntries);
  EXPECT_THAT(cache.recheckPinned(paths[0]), IsOk());
  // e0 was used again at 64 s, so e1, last used at 1 s, is the oldest and has gone. A path the
  // cache no longer holds fails the recheck.
  EXPECT_THAT(cache.recheckPinned(paths[1]), FailsWith("invalid Explorer materialization"));
  EXPECT_TRUE(Unpinned(paths[1]));
  EXPECT_TRUE(fs::exists(paths[1]));  // the cache never deletes a file
}

TEST_F(FetchCache, PinnedBytesBeyondTheBudgetEvictOlderEntries) {
  anchorFetchCache cache(clock_);
  int calls = 0;
  // 250 MiB and 300 MiB make 550 MiB, more than the cache may pin, though each fits alone and the
  // entry count is far from full.
  const std::string older = StageSparse("older", 250 * kMiB);
  ASSERT_THAT(cache.get(ctx_, {"older", 1, 250 * kMiB}, Counting(older, &calls)), IsOk());
  clock_->Advance(1s);
  const std::string newer = StageSparse("newer", 300 * kMiB);
  ASSERT_THAT(cache.get(ctx_, {"newer", 1, 300 * kMiB}, Counting(newer, &calls)), IsOk());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_THAT(cache.recheckPinned(newer), IsOk());
  EXPECT_TRUE(Unpinned(older));

  // Exactly the budget is within it.
  const std::string rest = StageSparse("rest", 212 * kMiB);
  ASSERT_THAT(cache.get(ctx_, {"rest", 1, -1}, Counting(rest, &calls)), IsOk());
  // 300 MiB and 212 MiB make 512 MiB, and both stay. The key of "rest" gives no size (-1), so its
  // bytes are counted from the file itself.
  EXPECT_EQ(cache.size(), 2u);

  // One file over the budget stays pinned on its own.
  const std::string huge = StageSparse("huge", 700 * kMiB);
  ASSERT_THAT(cache.get(ctx_, {"huge", 1, -1}, Counting(huge, &calls)), IsOk());
  // Both older entries have gone, yet the 700 MiB file is kept: the newest entry is not evicted to
  // meet the bound.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_THAT(cache.recheckPinned(huge), IsOk());
}

TEST_F(FetchCache, AMaterializationThatCannotBeServedIsNotKept) {
  anchorFetchCache cache(clock_);
  int calls = 0;
  const std::string short_file = Stage("short", "four");
  // The target is a regular file that could be pinned by its own name, so this case fails for the
  // link alone.
  fs::create_symlink(short_file, dir_ / "link");
  struct Case {
    std::string what;
    anchorFetchKey key;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"size differs", {"short", 1, 5}, short_file, "invalid Explorer materialization"},
      {"symbolic link", {"link", 1, -1}, (dir_ / "link").string(), "invalid argument"},
      {"folder", {"dir", 1, -1}, dir_.path().string(), "invalid argument"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(cache.get(ctx_, c.key, Counting(c.path, &calls)), FailsWith(c.error)) << c.what;
    EXPECT_EQ(cache.size(), 0u) << c.what;
  }
  // The size mismatch shows only after the file was opened; the refused file must not keep its
  // lease.
  EXPECT_TRUE(Unpinned(short_file));
  auto missing = cache.get(ctx_, {"gone", 1, -1}, Counting((dir_ / "gone").string(), &calls));
  ASSERT_FALSE(missing);
  // The opener's own error comes through, so a caller can tell a file that is gone from one that
  // is refused.
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_EQ(cache.size(), 0u);
  // The right size is served.
  EXPECT_THAT(cache.get(ctx_, {"short", 1, 4}, Counting(short_file, &calls)), IsOk());
}

TEST_F(FetchCache, AnEntryExpiresFifteenMinutesAfterItsLoadHitOrNot) {
  anchorFetchCache cache(clock_);
  int calls = 0;
  const std::string path = Stage("g.txt", "g");
  const anchorFetchKey key{"g.txt", 5, 1};
  ASSERT_THAT(cache.get(ctx_, key, Counting(path, &calls)), IsOk());
  clock_->Advance(10min);
  ASSERT_THAT(cache.get(ctx_, key, Counting(path, &calls)), IsOk());
  EXPECT_EQ(calls, 1);
  // 10 min and 5 min less 1 ns: the last instant at which the entry still counts. Had the hit at
  // 10 min renewed it, it would live until 25 min.
  clock_->Advance(5min - 1ns);
  EXPECT_EQ(cache.size(), 1u);
  clock_->Advance(1ns);
  EXPECT_EQ(cache.size(), 0u);
  // No get came between the expiry and this check, so the pin is given up without a new request
  // for the key.
  EXPECT_TRUE(Unpinned(path));
  ASSERT_THAT(cache.get(ctx_, key, Counting(path, &calls)), IsOk());
  EXPECT_EQ(calls, 2);
}

TEST_F(FetchCache, TheRecheckOfAServedFileFindsItReplaced) {
  anchorFetchCache cache(clock_);
  int calls = 0;
  const std::string path = Stage("served", "abc");
  ASSERT_THAT(cache.get(ctx_, {"served", 1, 3}, Counting(path, &calls)), IsOk());
  EXPECT_THAT(cache.recheckPinned(path), IsOk());
  // The new file has the same bytes and length, so only its inode tells it from the pinned one; a
  // check of name and size alone would pass.
  fs::rename(Stage("swap", "abc"), path);
  EXPECT_THAT(cache.recheckPinned(path), FailsWith("invalid Explorer materialization"));
  // A path that was not served gives the same error as a changed one.
  EXPECT_THAT(cache.recheckPinned((dir_ / "never served").string()), FailsWith("invalid Explorer materialization"));
}

TEST_F(FetchCache, CloseEndsALoadStillRunning) {
  auto spans = std::make_shared<spanCounter>();
  ctx_ = fetchspans::WithFetchRequestSpans(ctx_, spans);
  anchorFetchCache cache(clock_);
  int calls = 0;
  const std::string kept = Stage("kept", "k");
  ASSERT_THAT(cache.get(ctx_, {"kept", 1, -1}, Counting(kept, &calls)), IsOk());
  const std::string path = Stage("h.txt", "h");
  heldLoad load(path);
  auto first = std::async(std::launch::async, [&] { return cache.get(ctx_, {"h.txt", 1, 1}, load.Function()); });
  ASSERT_TRUE(load.WaitStarted());
  auto waiter = std::async(std::launch::async, [&] { return cache.get(ctx_, {"h.txt", 1, 1}, load.Function()); });
  ASSERT_TRUE(spans->WaitBegun("cache_wait", 1));

  // The load is still held here, so close has to return without waiting for it.
  cache.close();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(Unpinned(kept));
  load.Release();
  // The load itself succeeded with a good path, but it ended after close: its caller gets the stop
  // error, and the file is left without a pin.
  EXPECT_THAT(first.get(), FailsWith("explorer anchor helper stopped"));
  EXPECT_THAT(waiter.get(), FailsWith("explorer anchor helper stopped"));
  EXPECT_TRUE(Unpinned(path));
  EXPECT_THAT(cache.get(ctx_, {"kept", 1, -1}, Counting(kept, &calls)), FailsWith("explorer anchor helper stopped"));
  // "kept" was in the cache before close, yet it is neither served nor loaded again afterwards.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavrel::fetchcache
