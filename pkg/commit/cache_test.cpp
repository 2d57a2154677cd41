// cache_test.cpp: the commit cache's bytes, loading rules and the state-file writers.
#include <sys/stat.h>

#include <tuple>

#include <gtest/gtest.h>

#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

struct CacheFixture : ::testing::Test {
  TempDir tmp;
  fs::path wc = MakeWorkingCopy(tmp.path());
  fs::path cache = wc / ".tavrel" / "commit_cache" / "cache.json";
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::WallTime(std::chrono::seconds(1'700'000'000)));
  std::unique_ptr<Service> svc = NewService();

  std::unique_ptr<Service> NewService() {
    auto s = std::make_unique<Service>();
    s->Clock = clock;
    s->RequireSVNMetadata = true;
    s->BindWorkingCopy("repo1", wc.string());
    s->setCachePath(cache.string());
    return s;
  }
};

TEST_F(CacheFixture, EmptyQueueIsAnEmptyArray) {
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  EXPECT_EQ(ReadFile(cache), "[]\n");
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(cache.parent_path())) EXPECT_EQ(e.path().filename(), "cache.json");
}

TEST_F(CacheFixture, EntriesAreSortedWithOptionalMembersAndEscapes) {
  ServiceTestPeer(*svc).acceptEvents(
      base::Context::Background(clock),
      {MakeEvent(wc, "b<&>.txt", OpType::Modified), MakeEvent(wc, "a.txt", OpType::Added),
       MakeEvent(wc, "dir", OpType::Deleted, "", true)});
  clock->Advance(std::chrono::milliseconds(1500));
  watcher::Event ren = MakeEvent(wc, "c.txt", OpType::Renamed, "old.txt");
  ren.IdentityVerified = true;
  ServiceTestPeer(*svc).acceptEvents(base::Context::Background(clock), {ren});
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  const std::string w = wc.string();
  EXPECT_EQ(ReadFile(cache),
            "[\n"
            "  {\n"
            "    \"rel\": \"a.txt\",\n"
            "    \"abs\": \"" +
                w +
                "/a.txt\",\n"
                "    \"op\": \"added\",\n"
                "    \"first_seen\": \"2023-11-14T22:13:20Z\",\n"
                "    \"last_seen\": \"2023-11-14T22:13:20Z\"\n"
                "  },\n"
                "  {\n"
                "    \"rel\": \"b\\u003c\\u0026\\u003e.txt\",\n"
                "    \"abs\": \"" +
                w +
                "/b\\u003c\\u0026\\u003e.txt\",\n"
                "    \"op\": \"modified\",\n"
                "    \"first_seen\": \"2023-11-14T22:13:20Z\",\n"
                "    \"last_seen\": \"2023-11-14T22:13:20Z\"\n"
                "  },\n"
                "  {\n"
                "    \"rel\": \"c.txt\",\n"
                "    \"abs\": \"" +
                w +
                "/c.txt\",\n"
                "    \"old_rel\": \"old.txt\",\n"
                "    \"rename_verified\": true,\n"
                "    \"op\": \"renamed\",\n"
                "    \"first_seen\": \"2023-11-14T22:13:21.5Z\",\n"
                "    \"last_seen\": \"2023-11-14T22:13:21.5Z\"\n"
                "  },\n"
                "  {\n"
                "    \"rel\": \"dir\",\n"
                "    \"abs\": \"" +
                w +
                "/dir\",\n"
                "    \"is_dir\": true,\n"
                "    \"op\": \"deleted\",\n"
                "    \"first_seen\": \"2023-11-14T22:13:20Z\",\n"
                "    \"last_seen\": \"2023-11-14T22:13:20Z\"\n"
                "  }\n"
                "]\n");
}

TEST_F(CacheFixture, ASaveOfTheBytesTheFileHoldsWritesNothingAndAnyOtherSaveWrites) {
  // The file's identity and times after each save: the same ones mean that
  // nothing was written.
  auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(cache.c_str(), &st), 0);
    return std::make_tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const base::Context bg = base::Context::Background(clock);
  ServiceTestPeer(*svc).acceptEvents(bg, {MakeEvent(wc, "a.txt", OpType::Added)});
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  const std::string first = ReadFile(cache);
  const auto written = stamp();

  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  EXPECT_EQ(stamp(), written) << "the same queue was written again";

  // Another writer's file of the same bytes is not the one saved: the next
  // save puts its own in place.
  ASSERT_TRUE(base::WriteFileAtomic(cache, first));
  const auto replaced = stamp();
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  EXPECT_NE(stamp(), replaced);
  EXPECT_EQ(ReadFile(cache), first);

  // A changed queue is written, and so is the file once removed.
  ServiceTestPeer(*svc).acceptEvents(bg, {MakeEvent(wc, "b.txt", OpType::Added)});
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  const std::string second = ReadFile(cache);
  EXPECT_NE(second.find("b.txt"), std::string::npos) << second;
  fs::remove(cache);
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  EXPECT_EQ(ReadFile(cache), second);
}

TEST_F(CacheFixture, ReceiptFormRoundTripsByteForByte) {
  const std::string w = wc.string();
  const std::string doc =
      "{\n"
      "  \"schema\": \"tavrel.commit-cache/v2\",\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"resolution_id\": \"plan-1\",\n"
      "      \"rel\": \"x.txt\",\n"
      "      \"abs\": \"" +
      w +
      "/x.txt\",\n"
      "      \"move_scheduled\": true,\n"
      "      \"op\": \"rename_uncertain\",\n"
      "      \"first_seen\": \"2024-05-01T12:20:30.5+02:00\",\n"
      "      \"last_seen\": \"2024-05-01T10:21:00Z\"\n"
      "    }\n"
      "  ],\n"
      "  \"intent_receipts\": [\n"
      "    {\n"
      "      \"plan_id\": \"plan-1\",\n"
      "      \"state\": \"accepted\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  WriteFile(cache, doc);
  LogCapture log;
  ServiceTestPeer(*svc).loadCache();
  EXPECT_EQ(ServiceTestPeer(*svc).stagingLen(), 1);
  EXPECT_EQ(svc->CacheResumed(), 1);
  EXPECT_TRUE(log.Contains("commit cache: resumed 1 pending entries"));
  ASSERT_TRUE(ServiceTestPeer(*svc).saveCacheChecked());
  EXPECT_EQ(ReadFile(cache), doc);
}

TEST_F(CacheFixture, LoadingRules) {
  const std::string w = wc.string();
  WriteFile(cache, R"([
  {"rel": "a.txt", "abs": "/elsewhere/a.txt", "op": "moved", "first_seen": "2024-01-01T00:00:00Z", "extra": 1},
  {"rel": "sub/.SVN/x", "abs": "/kept/abs/x", "op": "deleted", "first_seen": "2024-01-01T00:00:00Z",
   "last_seen": "2024-01-02T00:00:00Z"},
  {"rel": "../up", "abs": "/kept/up", "op": "added", "first_seen": "2024-01-01T00:00:00Z"},
  {"rel": "a.txt", "abs": "/elsewhere/a.txt", "op": "renamed", "old_rel": "z", "first_seen": "2024-01-03T00:00:00Z"}
])");
  ServiceTestPeer(*svc).loadCache();
  auto items = ServiceTestPeer(*svc).stagingSnapshot();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(svc->CacheResumed(), 4);
  // A later entry of the same rel wins; a safe rel is rebuilt under the root.
  EXPECT_EQ(items["a.txt"]->Op, OpType::Renamed);
  EXPECT_EQ(items["a.txt"]->Abs, w + "/a.txt");
  EXPECT_EQ(base::FormatRFC3339Nano(items["a.txt"]->LastSeen), "2024-01-03T00:00:00Z");
  // Entries whose rel cannot be trusted keep their stored absolute path.
  ASSERT_TRUE(items.count("sub/.SVN/x"));
  EXPECT_EQ(items["sub/.SVN/x"]->Abs, "/kept/abs/x");
  ASSERT_TRUE(items.count("../up"));
  EXPECT_EQ(items["../up"]->Abs, "/kept/up");
}

TEST_F(CacheFixture, UnknownOperationLoadsAsModification) {
  WriteFile(cache, R"([{"rel": "a", "abs": "/a", "op": "whatever", "first_seen": "2024-01-01T00:00:00Z"}])");
  ServiceTestPeer(*svc).loadCache();
  auto items = ServiceTestPeer(*svc).stagingSnapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items["a"]->Op, OpType::Modified);
  EXPECT_EQ(base::FormatRFC3339Nano(items["a"]->LastSeen), "2024-01-01T00:00:00Z");
}

TEST_F(CacheFixture, BrokenFiles) {
  struct Case {
    std::string content;
    std::string warning;  // empty: no warning
  } cases[] = {
      {"null", ""},
      {"", "commit cache: parse error: "},
      {"  \n", "commit cache: parse error: "},
      {"[{\"rel\": \"a\"", "commit cache: parse error: "},
      {R"({"schema": "tavrel.commit-cache/v3", "entries": []})",
       "commit cache: parse error: unsupported commit cache schema — starting fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(cache, c.content);
    auto s = NewService();
    LogCapture log;
    ServiceTestPeer(*s).loadCache();
    EXPECT_EQ(ServiceTestPeer(*s).stagingLen(), 0);
    if (c.warning.empty()) {
      EXPECT_FALSE(log.Contains("parse error"));
    } else {
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
      EXPECT_TRUE(log.Contains("— starting fresh"));
    }
    EXPECT_EQ(ReadFile(cache), c.content);  // left as it is until the next save
  }
}

TEST_F(CacheFixture, MissingMetadataWritesNothing) {
  ServiceTestPeer(*svc).acceptEvents(base::Context::Background(clock), {MakeEvent(wc, "a.txt", OpType::Added)});
  WriteFile(cache, "[]\n");
  fs::remove_all(wc / ".svn");
  auto st = ServiceTestPeer(*svc).saveCacheChecked();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCacheUnavailable()));
  EXPECT_EQ(ReadFile(cache), "[]\n");
  auto head = ServiceTestPeer(*svc).writeStateString(wc / ".tavrel" / "state" / "head.rev", "12\n");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "working copy metadata is missing");
}

TEST_F(CacheFixture, DisabledCacheRefusesEverySave) {
  svc->setCachePath("");
  auto st = ServiceTestPeer(*svc).saveCacheChecked();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "commit cache is unavailable");
  LogCapture log;
  ServiceTestPeer(*svc).saveCache();  // silent while disabled
  EXPECT_EQ(log.Text(), "");
}

TEST_F(CacheFixture, StateTextWriters) {
  const fs::path head = wc / ".tavrel" / "state" / "head.rev";
  ASSERT_TRUE(ServiceTestPeer(*svc).writeStateString(head, "1234\n"));
  EXPECT_EQ(ReadFile(head), "1234\n");
  struct stat st;
  ASSERT_EQ(::stat(head.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // With metadata required nothing creates folders.
  EXPECT_FALSE(ServiceTestPeer(*svc).writeStateString(wc / ".tavrel" / "nowhere" / "x", "1"));
  EXPECT_FALSE(fs::exists(wc / ".tavrel" / "nowhere"));
  // The plain writers create them.
  ASSERT_TRUE(atomicWriteString(wc / "made" / "deep" / "x.txt", "t"));
  EXPECT_EQ(ReadFile(wc / "made" / "deep" / "x.txt"), "t");
  ASSERT_TRUE(atomicWriteJSONSlice(wc / "made2" / "x.json", base::json::Value::array({1, "<"})));
  EXPECT_EQ(ReadFile(wc / "made2" / "x.json"), "[\n  1,\n  \"\\u003c\"\n]\n");
  for (const auto& e : fs::directory_iterator(wc / ".tavrel" / "state")) EXPECT_EQ(e.path().filename(), "head.rev");
}

}  // namespace
}  // namespace tavrel::commit
