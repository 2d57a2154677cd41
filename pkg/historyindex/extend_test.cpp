// extend_test.cpp: filling index files from a log source, on real files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/historyindex/index.hpp"
#include "pkg/historyindex/test_support.hpp"

namespace tavrel::historyindex {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeSource;
using testsupport::kKey;
using testsupport::LogCall;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using ::testing::ElementsAre;

// Dir() names a folder the fixture does not create, so a test can see whether Extend makes it or
// leaves it absent.
class ExtendTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return tmp_ / "history-index"; }
  fs::path File() const { return Dir() / (std::string(kKey) + ".ndjson"); }
  std::string Bytes() const { return ReadFile(File()); }
  // The file of revisions 1 to n as the default source writes it.
  std::string Indexed(int64_t n) {
    // The reference is built in a folder of its own with one large page. Comparing against it also
    // shows that the page size a test uses leaves no trace in the bytes.
    testing::TempDir other;
    Index index(other.path(), 1000);
    FakeSource src(n);
    Extension x = index.Extend(ctx_, kKey, src, 1000);
    EXPECT_THAT(x.Err, IsOk());
    return n == 0 ? std::string() : ReadFile(other / (std::string(kKey) + ".ndjson"));
  }
  // Bytes after the last line feed are dropped, as the index's own reader does.
  static std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nl; (nl = bytes.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      out.push_back(bytes.substr(pos, nl - pos));
    }
    return out;
  }

  testing::TempDir tmp_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ExtendTest, WritesOneOwnerOnlyLinePerRevision) {
  FakeSource src(3);
  // The three dates cover the conversion to whole seconds. Revision 1 loses its .75; revision 2
  // lies half a second before the epoch and must become -1, where plain truncation would give 0;
  // revision 3 is 12:00 at +02:00, which is 10:00 UTC and so the same 1714557600 as revision 1.
  src.SetCommit([](int64_t rev) {
    switch (rev) {
      case 1: return Commit{1, "2024-05-01T10:00:00.75Z", false, {"a"}};
      case 2: return Commit{2, "1969-12-31T23:59:59.5Z", true, {}};
      default: return Commit{3, "2024-05-01T12:00:00+02:00", false, {"trunk/a.txt", "a"}};
    }
  });
  // Two folder levels are missing here, and both have to be created with mode 0700. The page size
  // of 2 splits three revisions into the requests 2 to 1 and 3 to 3.
  Index index(Dir() / "nested", 2);
  Extension x = index.Extend(ctx_, kKey, src, 10);
  ASSERT_THAT(x.Err, IsOk());
  EXPECT_EQ(x.Indexed, 3);
  EXPECT_EQ(x.Head, 3);
  EXPECT_EQ(ReadFile(Dir() / "nested" / (std::string(kKey) + ".ndjson")),
            "{\"r\":1,\"t\":1714557600,\"c\":1,\"p\":[12638187200555641996]}\n"
            "{\"r\":2,\"t\":-1,\"c\":0,\"s\":true}\n"
            "{\"r\":3,\"t\":1714557600,\"c\":2,\"p\":[2161720333962416659,12638187200555641996]}\n");
  EXPECT_THAT(src.Calls(), ElementsAre(LogCall{2, 1, 2}, LogCall{3, 3, 1}));
  struct stat st {};
  ASSERT_EQ(::stat((Dir() / "nested" / (std::string(kKey) + ".ndjson")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& d : {Dir(), Dir() / "nested"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(ExtendTest, ContinuesTheFileAcrossRestarts) {
  {
    Index index(Dir(), 100);
    FakeSource src(150);
    Extension x = index.Extend(ctx_, kKey, src, 10);
    ASSERT_THAT(x.Err, IsOk());
    EXPECT_EQ(x.Indexed, 150);
  }
  const std::string before = Bytes();
  // This object shares nothing with the first one but the folder, so where to continue can only
  // come from the file's last line.
  Index index(Dir(), 100);  // a new daemon over the same folder
  FakeSource src(230);
  Extension x = index.Extend(ctx_, kKey, src, 10);
  ASSERT_THAT(x.Err, IsOk());
  EXPECT_EQ(x.Indexed, 230);
  // 230 - 150 = 80 revisions are missing, fewer than a page, so one request from r151 covers them.
  EXPECT_THAT(src.Calls(), ElementsAre(LogCall{230, 151, 80}));
  const std::string after = Bytes();
  // Lines already written are never rewritten; an extension only adds bytes behind them.
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_EQ(after, Indexed(230));

  // Nothing new on the server: no log request, nothing written.
  FakeSource same(230);
  x = index.Extend(ctx_, kKey, same, 10);
  ASSERT_THAT(x.Err, IsOk());
  EXPECT_EQ(x.Indexed, 230);
  EXPECT_TRUE(same.Calls().empty());
  EXPECT_EQ(Bytes(), after);
}

TEST_F(ExtendTest, CutsWhatAnInterruptedWriteLeft) {
  const std::string two = Indexed(2);
  struct Case {
    std::string name;
    std::string content;
    LogCall first;
  };
  // The expected request shows what survived the cut: two whole lines leave r3 and r4 to ask for,
  // while a lone line without its line feed counts for nothing and everything from r1 is read
  // again.
  const Case cases[] = {
      {"half a line", two + "{\"r\":3,\"t\":17", {4, 3, 2}},
      {"no line feed at all", "{\"r\":1,\"t\":1700000000,\"c\":1", {4, 1, 4}},
      {"empty file", "", {4, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File(), c.content);
    Index index(Dir());
    // A reader that comes before the repair must already ignore the fragment, so it reports the
    // revision just before the oldest one requested: 2 in the first case, 0 in the second.
    if (!c.content.empty()) {
      base::Result<Result> seen = index.Aggregate(kKey, Query{.BucketSeconds = 3600});
      ASSERT_THAT(seen, IsOk());
      EXPECT_EQ(seen->Indexed, c.first.oldest - 1);
    }
    FakeSource src(4);
    Extension x = index.Extend(ctx_, kKey, src, 10);
    ASSERT_THAT(x.Err, IsOk());
    EXPECT_THAT(src.Calls(), ElementsAre(c.first));
    EXPECT_EQ(Bytes(), Indexed(4));
  }
}

TEST_F(ExtendTest, DamagedLastLineStopsEveryExtend) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The second line decodes without error and is refused for its number alone. Taken as the last
  // revision, it would make the distance to HEAD overflow: 5 + 9223372036854775807 does not fit 64
  // bits.
  const Case cases[] = {
      {"{\"r\":3,\"t\":\"soon\",\"c\":0}", R"(entry: member "t" must be an integer)"},
      {"{\"r\":-9223372036854775807,\"t\":0,\"c\":0}", "revision -9223372036854775807 is below 1"},
  };
  for (const Case& c : cases) {
    const std::string content = Indexed(2) + c.line + "\n";
    WriteFile(File(), content);
    Index index(Dir());
    // The second attempt shows that the first neither cut nor repaired anything. A damaged line
    // that ends in a line feed is not treated as an interrupted write.
    for (int attempt = 0; attempt < 2; ++attempt) {
      FakeSource src(5);
      Extension x = index.Extend(ctx_, kKey, src, 10);
      EXPECT_THAT(x.Err, FailsWith("history index: damaged last entry: " + c.error));
      EXPECT_EQ(x.Indexed, 0);
      // The last line is checked before the source is asked, so a damaged file costs no request.
      EXPECT_EQ(src.HeadCalls(), 0);
    }
    EXPECT_EQ(Bytes(), content);
  }
}

TEST_F(ExtendTest, HeadBehindTheIndexChangesNothing) {
  Index index(Dir());
  FakeSource src(5);
  ASSERT_THAT(index.Extend(ctx_, kKey, src, 10).Err, IsOk());
  const std::string content = Bytes();
  src.SetHead(3);
  Extension x = index.Extend(ctx_, kKey, src, 10);
  ASSERT_FALSE(x.Err.has_value());
  EXPECT_TRUE(base::Is(x.Err.error(), ErrInconsistent()));
  EXPECT_EQ(x.Err.error().Message(),
            "history index: source is inconsistent with the index: HEAD r3 is behind the indexed r5");
  // Indexed still reports what the file holds, while Head stays 0 because the HEAD that was read
  // has been refused.
  EXPECT_EQ(x.Indexed, 5);
  EXPECT_EQ(x.Head, 0);
  EXPECT_EQ(Bytes(), content);
}

TEST_F(ExtendTest, RefusesAnInconsistentPageWhole) {
  using testsupport::DefaultCommit;
  // Makes a log that ignores the request and answers the given revisions in the given order.
  auto revs = [](std::vector<int64_t> rs) {
    return [rs](int64_t, int64_t, int64_t) -> base::Result<std::vector<Commit>> {
      std::vector<Commit> out;
      for (int64_t r : rs) out.push_back(DefaultCommit(r));
      return out;
    };
  };
  struct Case {
    std::string name;
    FakeSource::LogFn log;
    std::string error;
  };
  // The index ends at r2 and HEAD is r5, so each case answers a request for r5 to r3. The count is
  // checked first, then the order from the oldest end, and the error names the first revision that
  // does not fit: for 5, 4, 2 the walk expects r3 and meets r2.
  const Case cases[] = {
      {"too few", revs({5, 4}), "log r5:3 answered 2 revisions"},
      {"too many", revs({6, 5, 4, 3}), "log r5:3 answered 4 revisions"},
      {"skips one", revs({5, 4, 2}), "log r5:3 out of order at r2"},
      {"answers one twice", revs({5, 4, 4}), "log r5:3 out of order at r4"},
      {"oldest first", revs({3, 4, 5}), "log r5:3 out of order at r5"},
      {"undated",
       [](int64_t, int64_t, int64_t) -> base::Result<std::vector<Commit>> {
         // r3 has a good date and is encoded before r4 fails. It must still not reach the file,
         // because a page is written only once all of it is encoded.
         std::vector<Commit> out{DefaultCommit(5), DefaultCommit(4), DefaultCommit(3)};
         out[1].Date = "yesterday";
         return out;
       },
       "r4 has no usable date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Index index(dir.path(), 10);
    FakeSource src(2);
    ASSERT_THAT(index.Extend(ctx_, kKey, src, 10).Err, IsOk());
    const std::string content = ReadFile(dir / (std::string(kKey) + ".ndjson"));
    src.SetHead(5);
    src.OnLog(c.log);
    Extension x = index.Extend(ctx_, kKey, src, 10);
    ASSERT_FALSE(x.Err.has_value());
    EXPECT_TRUE(base::Is(x.Err.error(), ErrInconsistent()));
    EXPECT_EQ(x.Err.error().Message(), "history index: source is inconsistent with the index: " + c.error);
    EXPECT_EQ(x.Indexed, 2);
    // HEAD was accepted before the page was refused, so it is reported here, unlike when HEAD
    // itself is behind the index.
    EXPECT_EQ(x.Head, 5);
    EXPECT_EQ(ReadFile(dir / (std::string(kKey) + ".ndjson")), content);
  }
}

TEST_F(ExtendTest, StopsAfterItsPages) {
  Index index(Dir(), 100);
  FakeSource src(50);
  ASSERT_THAT(index.Extend(ctx_, kKey, src, 1).Err, IsOk());
  src.SetHead(500);
  // Two pages of 100 on top of 50 end at r250. Running out of pages is a success, and a caller
  // sees from Indexed being below Head that more remains.
  Extension x = index.Extend(ctx_, kKey, src, 2);
  ASSERT_THAT(x.Err, IsOk());
  EXPECT_EQ(x.Indexed, 250);
  EXPECT_EQ(x.Head, 500);
  EXPECT_THAT(src.Calls(), ElementsAre(LogCall{50, 1, 50}, LogCall{150, 51, 100}, LogCall{250, 151, 100}));
  EXPECT_EQ(Lines(Bytes()).size(), 250u);
}

TEST_F(ExtendTest, CapsPathHashesPerCommitAndPerFile) {
  // Page 2 and a byte limit that the first page crosses: the second page
  // keeps counts and flags only.
  FakeSource src(4);
  src.SetCommit([](int64_t rev) {
    Commit c = testsupport::DefaultCommit(rev);
    // 5000 paths exceed the 4096 hashes a line may hold, and those hashes alone take the file far
    // past the limit of 1000 bytes.
    if (rev == 1) {
      c.Paths.clear();
      for (int i = 0; i < 5000; ++i) c.Paths.push_back("p" + std::to_string(i));
    }
    if (rev == 4) c.Paths.clear();
    return c;
  });
  Index index(Dir(), 2, 1000);
  ASSERT_THAT(index.Extend(ctx_, kKey, src, 10).Err, IsOk());
  const std::vector<std::string> lines = Lines(Bytes());
  ASSERT_EQ(lines.size(), 4u);
  base::Result<Entry> first = detail::DecodeEntry(lines[0]);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Changed, 5000);
  EXPECT_EQ(first->Paths.size(), kMaxPathHashes);
  // The hashes kept are those of the first 4096 paths, p0 to p4095, while Changed still counts all
  // 5000.
  EXPECT_EQ(first->Paths.back(), detail::hashPath("p4095"));
  EXPECT_TRUE(first->Capped);
  // r2 keeps its hash although r1 before it already crossed the limit: the limit is compared once
  // per page, with the offset at which the page starts.
  EXPECT_EQ(lines[1],
            "{\"r\":2,\"t\":1700003600,\"c\":1,\"p\":[" + std::to_string(detail::hashPath("trunk/file-2.txt")) + "]}");
  EXPECT_EQ(lines[2], "{\"r\":3,\"t\":1700007200,\"c\":1,\"x\":true}");
  // A revision without paths lacks no hash, so it is not marked capped even past the limit.
  EXPECT_EQ(lines[3], "{\"r\":4,\"t\":1700010800,\"c\":0}");
}

TEST_F(ExtendTest, ReturnsSourceAndContextFailuresWithTheProgress) {
  Index index(Dir(), 10);
  FakeSource src(20);
  ASSERT_THAT(index.Extend(ctx_, kKey, src, 1).Err, IsOk());

  // The source's error comes back without added text. Head is 0 because it was not learned, and
  // Indexed tells what the file already holds.
  src.FailHead(base::Error::New("ssh: connection refused"));
  Extension x = index.Extend(ctx_, kKey, src, 10);
  EXPECT_THAT(x.Err, FailsWith("ssh: connection refused"));
  EXPECT_EQ(x.Indexed, 10);
  EXPECT_EQ(x.Head, 0);

  FakeSource failing(20);
  failing.OnLog([](int64_t, int64_t, int64_t) -> base::Result<std::vector<Commit>> {
    return base::Fail("native SVN: log failed");
  });
  x = index.Extend(ctx_, kKey, failing, 10);
  EXPECT_EQ(x.Err.error().Message(), "native SVN: log failed");
  EXPECT_EQ(x.Indexed, 10);
  EXPECT_EQ(x.Head, 20);

  // The source here still answers HEAD under the ended context. The check before the first page is
  // what stops the run, so no log is requested.
  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  FakeSource idle(20);
  x = index.Extend(ended, kKey, idle, 10);
  EXPECT_TRUE(base::Is(x.Err.error(), base::ErrCanceled()));
  EXPECT_EQ(x.Indexed, 10);
  EXPECT_EQ(x.Head, 20);
  EXPECT_TRUE(idle.Calls().empty());
}

TEST_F(ExtendTest, StopsBetweenPagesAtTheDeadline) {
  // Each log request takes ten minutes of the fake clock; a run allowed 15
  // minutes writes two whole pages and stops before the third.
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(clock), std::chrono::minutes(15));
  FakeSource src(1000);
  // The context is checked before each page, at 0, 10 and 20 minutes. The second request starts in
  // time and ends past the 15 minutes, yet its page is written, since the context is not checked
  // again once the log has answered.
  src.OnLog([&clock](int64_t newest, int64_t, int64_t limit) -> base::Result<std::vector<Commit>> {
    clock->Advance(std::chrono::minutes(10));
    std::vector<Commit> out;
    for (int64_t r = newest; r > newest - limit; --r) out.push_back(testsupport::DefaultCommit(r));
    return out;
  });
  Index index(Dir(), 100);
  Extension x = index.Extend(ctx, kKey, src, 250);
  cancel();
  ASSERT_FALSE(x.Err.has_value());
  EXPECT_TRUE(base::Is(x.Err.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(x.Indexed, 200);
  EXPECT_EQ(x.Head, 1000);
  EXPECT_EQ(src.Calls().size(), 2u);
  EXPECT_EQ(Bytes(), Indexed(200));
}

TEST_F(ExtendTest, FailedWriteLeavesNoPartialPage) {
  Index index(Dir(), 100);
  FakeSource src(100);
  ASSERT_THAT(index.Extend(ctx_, kKey, src, 1).Err, IsOk());
  const std::string content = Bytes();

  // The file may grow by a few bytes only: the page's write stops partway.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // The first write can store 10 bytes and the next one fails, so a fragment is in the file that
  // Extend then has to remove.
  tight.rlim_cur = content.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  src.SetHead(200);
  Extension x = index.Extend(ctx_, kKey, src, 1);
  // The limit holds for the whole process, so it is lifted before the checks and before the retry
  // that must write in full.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_THAT(x.Err, FailsContaining("write "));
  EXPECT_EQ(x.Indexed, 100);
  EXPECT_EQ(Bytes(), content);

  // The same Index can go on after the failure and asks again for the page that was lost.
  x = index.Extend(ctx_, kKey, src, 1);
  ASSERT_THAT(x.Err, IsOk());
  EXPECT_EQ(Bytes(), Indexed(200));
}

TEST_F(ExtendTest, ReadersAreNotHeldByTheSource) {
  Index index(Dir(), 100);
  FakeSource src(200);
  std::promise<void> asked, answer;
  std::shared_future<void> go = answer.get_future().share();
  src.OnLog([&, go](int64_t newest, int64_t oldest, int64_t limit) -> base::Result<std::vector<Commit>> {
    // Only the second page waits, so r1 to r100 are in the file when the reader comes.
    if (oldest == 101) {
      asked.set_value();
      go.wait();
    }
    std::vector<Commit> out;
    for (int64_t r = newest; r > newest - limit; --r) out.push_back(testsupport::DefaultCommit(r));
    return out;
  });
  std::thread extender([&] { EXPECT_THAT(index.Extend(ctx_, kKey, src, 2).Err, IsOk()); });
  asked.get_future().wait();
  // Extend is inside the source at this point. If it held the file's lock there, this call would
  // wait for it and the test would hang, as the answer is released only afterwards.
  base::Result<Result> mid = index.Aggregate(kKey, Query{.BucketSeconds = 86400});
  answer.set_value();
  // The thread is joined before the first ASSERT, because leaving the test with a joinable
  // std::thread would terminate the process.
  extender.join();
  ASSERT_THAT(mid, IsOk());
  EXPECT_EQ(mid->Indexed, 100);
  base::Result<Result> end = index.Aggregate(kKey, Query{.BucketSeconds = 86400});
  ASSERT_THAT(end, IsOk());
  EXPECT_EQ(end->Indexed, 200);
}

TEST_F(ExtendTest, RefusesKeysThatAreNoRepositoryIdentity) {
  // The limit is 64 characters, so 65 is the shortest key that is too long. The explicit length of
  // 3 keeps the NUL in the string; without it the key would read as a valid "ab".
  const std::string bad[] = {"",      std::string(65, 'a'),   "../etc",       "abc/def", "g",
                             "ab cd", std::string("ab\0", 3), "5F0C2D9E_1B7A"};
  for (const std::string& key : bad) {
    Index index(Dir());
    FakeSource src(3);
    Extension x = index.Extend(ctx_, key, src, 10);
    ASSERT_FALSE(x.Err.has_value()) << key;
    EXPECT_TRUE(base::Is(x.Err.error(), ErrInvalidRepository())) << key;
    base::Result<Result> r = index.Aggregate(key, Query{.BucketSeconds = 60});
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRepository())) << key;
    EXPECT_EQ(src.HeadCalls(), 0);
  }
  // The key is checked before anything is created, so not even the folder appears.
  EXPECT_FALSE(fs::exists(Dir()));

  for (const std::string& key : {std::string(64, 'F'), std::string("-"), std::string("0123456789abcdefABCDEF")}) {
    Index index(Dir());
    FakeSource src(1);
    EXPECT_THAT(index.Extend(ctx_, key, src, 1).Err, IsOk()) << key;
    EXPECT_TRUE(fs::exists(Dir() / (key + ".ndjson"))) << key;
  }
}

}  // namespace
}  // namespace tavrel::historyindex
