/*
 * Drives the feature cache and the trace queue through their public calls. The cache tests write a
 * helper file into a temporary folder and count how often it is probed, either through the file's
 * own probe count or through a counter that a probe lambda captures. Each cache test builds its
 * own FeatureCache, so no result carries over from one test to another. The trace tests attach a
 * queue to a context, open a span on it and read the begin and end events back in the order they
 * were sent, or use a queue directly to check when its signal fires.
 */
#include "pkg/client/features.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "internal/testing/temp_dir.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/test_helpers.hpp"

namespace tavrel::client {
namespace {

using tavrel::testing::TempDir;

using testing::kPlain;

using testing::Bg;

TEST(FeatureCache, ProbesOncePerImageAndAgainAfterReplacement) {
  TempDir dir;
  FeatureCache cache;
  ProcessBudget budget;
  auto helper = testing::WriteHelper(dir / "tavrel-svn", kPlain, R"("a","b")");
  Options o;
  o.NativeSVNPath = helper.string();
  ExecClient c(o, &cache, &budget);
  EXPECT_TRUE(c.NativeRequireFeature(Bg(), "a"));
  EXPECT_TRUE(c.NativeRequireFeature(Bg(), "b"));
  // One probe answers both questions, because the set kept after asking for "a" holds "b" as well.
  EXPECT_EQ(testing::ProbeCount(helper), 1);
  EXPECT_EQ(base::ErrorText(c.NativeRequireFeature(Bg(), "c")),
            "native SVN helper lacks c; upgrade helper before mutation");
  // A feature that is missing is also answered from the kept set, so the count stays at 1.
  EXPECT_EQ(testing::ProbeCount(helper), 1);
  // A new image (size and modification time change) is probed again.
  std::filesystem::remove(helper.string() + ".probes");
  testing::WriteHelper(helper, kPlain, R"("a","b","c")");
  EXPECT_TRUE(c.NativeRequireFeature(Bg(), "c"));
  // The probe count file was removed above, so 1 means one new probe since the replacement, not a
  // running total.
  EXPECT_EQ(testing::ProbeCount(helper), 1);
}

TEST(FeatureCache, ConcurrentCallersShareOneProbe) {
  TempDir dir;
  FeatureCache cache;
  auto helper = testing::WriteHelper(dir / "h", kPlain);
  std::atomic<int> probes{0};
  base::Signal release;
  FeatureProbe probe = [&](const base::Context&) -> base::Result<base::json::Value> {
    ++probes;
    // Holds the probe open until the test fires release, so that callers arriving meanwhile find
    // it still running and have to wait for its result.
    release.WaitForever();
    return base::json::Value::parse(R"({"schema":"tavrel.native-svn/v1","ok":true,"features":["x"]})");
  };
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // has_value() adds 0 or 1, so ok ends as the number of callers that got a feature set.
    ts.emplace_back([&] { ok += cache.Get(Bg(), helper.string(), probe).has_value(); });
  }
  // Gives the threads time to reach Get. A thread that comes later finds the finished entry for
  // the same image, so the probe count is 1 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(ok.load(), 4);
}

TEST(FeatureCache, RefusalsAreNotRemembered) {
  TempDir dir;
  FeatureCache cache;
  auto helper = testing::WriteHelper(dir / "h", kPlain);
  int calls = 0;
  auto probe_with = [&](std::string receipt) {
    // The receipt is captured by value because the returned probe outlives this call's parameter;
    // calls is shared by reference to count across probes.
    return FeatureProbe([&calls, receipt](const base::Context&) -> base::Result<base::json::Value> {
      ++calls;
      return base::json::Value::parse(receipt);
    });
  };
  const std::pair<std::string, std::string> bad[] = {
      {R"({"schema":"tavrel.native-svn/v1","ok":true,"features":["a",1]})", "native SVN invalid capability name"},
      {R"({"schema":"tavrel.native-svn/v1","ok":true,"features":[""]})", "native SVN invalid capability name"},
      {R"({"schema":"tavrel.native-svn/v1","ok":true})", "native SVN invalid capability receipt"},
      {R"({"schema":"tavrel.native-svn/v1","ok":"true","features":[]})", "native SVN invalid capability receipt"},
  };
  for (auto& [receipt, want] : bad) {
    EXPECT_EQ(base::ErrorText(cache.Get(Bg(), helper.string(), probe_with(receipt))), want) << receipt;
  }
  // The file did not change between the four cases, so a remembered failure would have left this
  // count below 4.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(cache.Size(), 0u);
  // A "{}" receipt would be refused as invalid if it were read, so the path errors below show that
  // the file is checked before the probe runs.
  EXPECT_EQ(base::ErrorText(cache.Get(Bg(), "rel/h", probe_with("{}"))),
            "native SVN capability probe requires absolute executable");
  EXPECT_EQ(base::ErrorText(cache.Get(Bg(), dir.path().string(), probe_with("{}"))),
            "native SVN image is not a regular file");
  std::filesystem::create_symlink(helper, dir / "link");
  // The link points to a regular file and is still refused, since the image is that of the link
  // itself.
  EXPECT_EQ(base::ErrorText(cache.Get(Bg(), (dir / "link").string(), probe_with("{}"))),
            "native SVN image is not a regular file");
  EXPECT_TRUE(base::ErrorText(cache.Get(Bg(), (dir / "missing").string(), probe_with("{}")))
                  .starts_with("inspect native SVN image: lstat "));
  // A file changed while probing.
  auto changing = FeatureProbe([&](const base::Context&) -> base::Result<base::json::Value> {
    // The new content differs in length, so the image changes even if both writes carry the same
    // modification time. The receipt is valid, which leaves the changed image as the only ground
    // for refusal.
    testing::WriteHelper(helper, "exit 0; # longer now");
    return base::json::Value::parse(R"({"schema":"tavrel.native-svn/v1","ok":true,"features":["a"]})");
  });
  EXPECT_EQ(base::ErrorText(cache.Get(Bg(), helper.string(), changing)),
            "native SVN image changed during capability probe");
}

TEST(FeatureCache, RealHelperAnnouncesItsFeatures) {
#ifdef TAVREL_SVN_PATH
  ASSERT_TRUE(std::filesystem::exists(TAVREL_SVN_PATH)) << "tavrel-svn not built: " << TAVREL_SVN_PATH;
  FeatureCache cache;
  ProcessBudget budget;
  Options o;
  o.NativeSVNPath = TAVREL_SVN_PATH;
  ExecClient c(o, &cache, &budget);
  auto receipt = c.NativeCommandInput(Bg(), {}, std::chrono::seconds(30), std::nullopt, {"--version"});
  ASSERT_TRUE(receipt) << receipt.error().Message();
  // Pins the number of verbs, so adding or removing one in the helper means changing this line
  // too.
  EXPECT_EQ((*receipt)["verbs"].size(), 35u);
  for (const auto& f : (*receipt)["features"]) {
    EXPECT_TRUE(c.NativeRequireFeature(Bg(), f.get<std::string>()));
  }
  EXPECT_EQ(base::ErrorText(c.NativeRequireFeature(Bg(), "no_such_feature_v9")),
            "native SVN helper lacks no_such_feature_v9; upgrade helper before mutation");
  // The helper's own error document on a usage error maps to a bare failure.
  auto r = c.NativeCommandInput(Bg(), {}, std::chrono::seconds(30), std::nullopt, {"no-such-verb"});
  ASSERT_FALSE(r);
  const NativeFailure* f = base::As<NativeFailure>(r.error());
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(f->Entries.empty());
  EXPECT_EQ(f->Entries[0].Code, 200004);
#else
  FAIL() << "tavrel-svn is part of this tree and must be built for this test";
#endif
}

TEST(Trace, TokensAndOperations) {
  auto q = std::make_shared<TraceQueue>(8);
  // 129 bytes is one over the limit, so the context comes back without a link; the loop below uses
  // 128, the longest token accepted.
  EXPECT_EQ(WithNativeCommandTrace(Bg(), std::string(129, 't'), q).Value<int>(nullptr), nullptr);
  auto none = NativeTraceSpan(WithNativeCommandTrace(Bg(), std::string(129, 't'), q), "process", false);
  none(base::Ok());
  EXPECT_FALSE(q->TryReceive());
  const std::pair<std::string, std::string> ops[] = {
      {"update", "update"}, {"remote-tree-move", "remote-tree-move"}, {"Update", "other"},
      {"log2", "other"},    {std::string(33, 'a'), "other"},          {"", "other"}};
  for (auto& [verb, want] : ops) {
    auto ctx = NativeTraceOperation(WithNativeCommandTrace(Bg(), std::string(128, 't'), q), verb);
    // Opening the span sends the begin event, and calling the returned function at once sends the
    // end event with the outcome taken from the status.
    NativeTraceSpan(ctx, "process", true)(base::Fail(base::ErrCanceled()));
    auto begin = q->TryReceive();
    auto end = q->TryReceive();
    ASSERT_TRUE(begin && end);
    EXPECT_EQ(begin->Operation, want) << verb;
    EXPECT_EQ(end->Outcome, "canceled");
    EXPECT_TRUE(end->Remote);
    base::json::Value j = *end;
    EXPECT_EQ(j["phase"], "process");
    // Nothing here sets an admission on the context, so this is the value a span reports by
    // default.
    EXPECT_EQ(j["admission"], "background");
  }
}

// A loop that serves the queue beside other sources waits on Ready: it is
// fired while an event waits and fresh again once the queue is empty.
TEST(Trace, ReadyFiresWhileAnEventWaits) {
  TraceQueue q(2);
  EXPECT_FALSE(q.Ready().Fired());
  ASSERT_TRUE(q.TrySend({}));
  ASSERT_TRUE(q.TrySend({}));
  EXPECT_FALSE(q.TrySend({}));
  EXPECT_TRUE(q.Ready().Fired());
  EXPECT_EQ(q.Size(), 2u);
  ASSERT_TRUE(q.TryReceive());
  // One of the two events is still queued, so taking the other must not reset the signal.
  EXPECT_TRUE(q.Ready().Fired());
  auto last = q.Receive(Bg());
  ASSERT_TRUE(last);
  EXPECT_FALSE(q.Ready().Fired());
  EXPECT_EQ(q.Size(), 0u);
  ASSERT_TRUE(q.TrySend({}));
  // Firing a second time shows that the signal renewed after the queue was emptied still works.
  EXPECT_TRUE(q.Ready().Fired());
}

}  // namespace
}  // namespace tavrel::client
