// Which page file a request names, and the worker pool's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "internal/gui/shell/scheme.hpp"
#include "internal/gui/shell/worker_pool.hpp"

namespace tavrel::shell {
namespace {

TEST(PageResource, NamesFilesUnderThePrefixOnly) {
  struct Case {
    std::string_view host, path;
    std::optional<std::string> want;
  };
  // "/locales/../../x" is refused at its first "..", whatever the path would resolve to.
  // "//index.html" fails on its empty first segment, and "index.html" on the missing leading
  // slash.
  const Case cases[] = {
      {"app", "/", "/p/index.html"},
      {"app", "", "/p/index.html"},
      {"app", "/index.html", "/p/index.html"},
      {"app", "/locales/pl.js", "/p/locales/pl.js"},
      {"other", "/index.html", std::nullopt},
      {"", "/index.html", std::nullopt},
      {"app", "/../org/gtk/libgtk/theme.css", std::nullopt},
      {"app", "/locales/../../x", std::nullopt},
      {"app", "/./index.html", std::nullopt},
      {"app", "//index.html", std::nullopt},
      {"app", "/locales/", std::nullopt},
      {"app", "/a\\b.js", std::nullopt},
      {"app", "index.html", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::PageResource("/p", c.host, c.path), c.want) << c.host << " " << c.path;
  }
}

TEST(MediaType, ModulesAreJavaScript) {
  EXPECT_EQ(detail::MediaType("/p/runtime.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(detail::MediaType("/p/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(detail::MediaType("/p/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(detail::MediaType("/p/logo"), "application/octet-stream");
}

// Fills a pool of one worker and one queue place step by step, so that each post has a single
// possible outcome; the two latches replace any sleeping.
TEST(WorkerPool, RefusesWhenFullAndRunsWhatWasQueuedAtStop) {
  WorkerPool pool(1, 1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ran = 0;
  std::function<void()> blocker = [&] {
    started.count_down();
    release.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.TryPost(blocker));
  // Without this wait the blocker might still hold the one queue place, and the next post would be
  // refused.
  started.wait();  // the one worker is busy
  std::function<void()> queued = [&] { ++ran; };
  ASSERT_TRUE(pool.TryPost(queued));
  std::function<void()> refused = [&] { ++ran; };
  EXPECT_FALSE(pool.TryPost(refused)) << "a full queue must refuse, not wait";
  EXPECT_TRUE(static_cast<bool>(refused)) << "a refused job stays with its caller";
  // Must come before Stop: the worker sits in release.wait() until then, and the blocker could not
  // finish.
  release.count_down();
  pool.Stop();
  // Two, from the blocker and the queued job; the refused job was never run.
  EXPECT_EQ(ran.load(), 2);
  std::function<void()> late = [&] { ++ran; };
  EXPECT_FALSE(pool.TryPost(late));
}

}  // namespace
}  // namespace tavrel::shell
