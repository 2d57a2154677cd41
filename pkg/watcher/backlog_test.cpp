// backlog_test.cpp: the digest backlog, its file and the worker's steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using BacklogTest = WatcherTest;

std::vector<std::string> Rels(const std::vector<detail::BacklogItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Rel);
  return out;
}

TEST_F(BacklogTest, EnqueueKeepsOnePerPathAndCaps) {
  auto s = Make();
  auto& impl = Impl(*s);
  impl.EnqueueBacklog("a", 1, 10);
  impl.EnqueueBacklog("b", 2, 20);
  // Held to show that a repeat with the same size and mtime does not restamp the entry, although
  // the clock moves on 100 seconds in between.
  const int64_t queued = impl.backlog[0].QueuedAt;
  clock_->Advance(std::chrono::seconds(100));
  impl.EnqueueBacklog("a", 1, 10);
  EXPECT_EQ(impl.backlog[0].QueuedAt, queued);  // nothing changed
  // A new size or mtime updates the entry where it stands and restamps it, so the file gets no
  // second entry.
  impl.EnqueueBacklog("a", 5, 11);
  EXPECT_THAT(Rels(impl.backlog), ElementsAre("a", "b"));  // keeps its place
  EXPECT_EQ(impl.backlog[0].Size, 5);
  EXPECT_EQ(impl.backlog[0].Mtime, 11);
  EXPECT_EQ(impl.backlog[0].QueuedAt, queued + 100);
  // With a and b already queued, 999 more distinct paths make 1001, one above the cap of 1000.
  for (int i = 0; i < 999; ++i) impl.EnqueueBacklog("f" + std::to_string(i), 1, 1);
  EXPECT_EQ(impl.backlog.size(), 1000u);
  EXPECT_EQ(impl.backlog.front().Rel, "b");  // the 1001st pushed out the first
}

TEST_F(BacklogTest, FileRoundTripAndSortOnLoad) {
  // The file has to be there before Make, which loads it. The members stand in mixed order and one
  // is unknown ("x"), which must neither refuse the list nor survive the next save.
  testing::WriteFile(
      wc_ / ".tavrel/state/md5.backlog.json",
      R"([{"size":5,"rel":"small","mtime":100,"queued_at":1,"x":true},)"
      R"({"rel":"big","size":50,"mtime":100,"queued_at":2},{"rel":"new","size":1,"mtime":200,"queued_at":3}])");
  auto s = Make();
  // The file's own order is not kept: the entry with mtime 200 leads, and of the two at mtime 100
  // the one of size 50 comes before the one of size 5.
  EXPECT_THAT(Rels(Impl(*s).backlog), ElementsAre("new", "big", "small"));
  ASSERT_TRUE(Impl(*s).SaveBacklog());
  EXPECT_EQ(testing::ReadFile(wc_ / ".tavrel/state/md5.backlog.json"),
            "[\n  {\n    \"rel\": \"new\",\n    \"size\": 1,\n    \"mtime\": 200,\n    \"queued_at\": 3\n  },\n"
            "  {\n    \"rel\": \"big\",\n    \"size\": 50,\n    \"mtime\": 100,\n    \"queued_at\": 2\n  },\n"
            "  {\n    \"rel\": \"small\",\n    \"size\": 5,\n    \"mtime\": 100,\n    \"queued_at\": 1\n  }\n]\n");
}

TEST_F(BacklogTest, AnUnchangedBacklogIsNotRewrittenButAChangedOrLostFileIs) {
  const fs::path file = wc_ / ".tavrel/state/md5.backlog.json";
  // The inode tells a replaced file from one left alone, which the bytes cannot: the same list
  // gives the same text.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  auto s = Make();
  auto& impl = Impl(*s);
  impl.EnqueueBacklog("a", 1, 10);
  ASSERT_TRUE(impl.SaveBacklog());
  const ino_t written = inode();
  // At rest every active scan saves the same list: the file stays as it is.
  ASSERT_TRUE(impl.SaveBacklog());
  EXPECT_EQ(inode(), written);
  impl.EnqueueBacklog("b", 2, 20);
  ASSERT_TRUE(impl.SaveBacklog());
  EXPECT_NE(inode(), written);
  EXPECT_NE(testing::ReadFile(file).find("\"b\""), std::string::npos);
  // A file removed or replaced by someone else is written again.
  fs::remove(file);
  ASSERT_TRUE(impl.SaveBacklog());
  // The content is checked here, not the inode, since a file system may give a removed file's
  // inode number to the next file.
  EXPECT_NE(testing::ReadFile(file).find("\"b\""), std::string::npos);
  // The list in memory has not changed since the last save, so only a look at the file itself can
  // show that it must be written again.
  testing::WriteFile(file, "[]\n");
  ASSERT_TRUE(impl.SaveBacklog());
  EXPECT_NE(testing::ReadFile(file).find("\"b\""), std::string::npos);
}

TEST_F(BacklogTest, DamagedFileGivesEmptyBacklog) {
  // In turn: an object where the list should be, text that is not JSON, and an entry whose rel is
  // a number. Each needs its own scanner, as the file is read when one is made.
  for (const char* bytes : {"{\"rel\":\"a\"}", "not json", "[{\"rel\": 5}]"}) {
    testing::WriteFile(wc_ / ".tavrel/state/md5.backlog.json", bytes);
    auto s = Make();
    EXPECT_THAT(Impl(*s).backlog, IsEmpty()) << bytes;
  }
}

TEST_F(BacklogTest, WorkerHashesSmallestFirstAndNextScanStoresDigest) {
  Options o = Opts();
  o.UseMD5 = true;
  // Both files, of 10 and 5 bytes, are above this cutoff, so the scan queues them instead of
  // hashing them itself.
  o.MD5PerFileCutoff = 4;
  Write("big.bin", "0123456789");
  Write("mid.bin", "01234");
  auto s = Make(o);
  Cycle(*s);
  auto& impl = Impl(*s);
  ASSERT_EQ(impl.backlog.size(), 2u);
  const base::Context ctx = base::Context::Background(clock_);
  // One call takes one item. The digest waits in pending_md5 until a scan moves it into the index,
  // and the shortened backlog is saved at once.
  impl.ProcessOneBacklogItem(ctx);
  ASSERT_EQ(impl.pending_md5.size(), 1u);
  EXPECT_EQ(impl.pending_md5.begin()->first, "mid.bin");
  EXPECT_THAT(Rels(impl.backlog), ElementsAre("big.bin"));
  EXPECT_NE(testing::ReadFile(wc_ / ".tavrel/state/md5.backlog.json").find("big.bin"), std::string::npos);
  // A digest that arrives late must not look like an edit, so this scan stores it and reports
  // nothing.
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(impl.cur["mid.bin"].MD5, "4100c4d44da9177247e44a5fc1546778");
  EXPECT_TRUE(impl.pending_md5.empty());
}

TEST_F(BacklogTest, ChangedFileIsDroppedAndPlaceholderWaits) {
  auto s = Make();
  auto& impl = Impl(*s);
  Write("grown.bin", "abc");
  SetMtime("grown.bin", 1'600'000'000);
  // The mtime matches but the queued size is 2 while the file holds 3 bytes, so the size alone
  // marks the item as stale.
  impl.EnqueueBacklog("grown.bin", 2, 1'600'000'000);
  impl.ProcessOneBacklogItem(base::Context::Background(clock_));
  EXPECT_THAT(impl.backlog, IsEmpty());
  EXPECT_TRUE(impl.pending_md5.empty());
  Write("ph.bin", "");
  SetMtime("ph.bin", 1'600'000'000);
  ASSERT_EQ(::setxattr(P("ph.bin").c_str(), "user.tavrel.placeholder", "empty", 5, 0), 0);
  // Size and mtime both match here, so only the placeholder attribute keeps the file from being
  // hashed. The item stays queued rather than being dropped.
  impl.EnqueueBacklog("ph.bin", 0, 1'600'000'000);
  impl.ProcessOneBacklogItem(base::Context::Background(clock_));
  EXPECT_THAT(Rels(impl.backlog), ElementsAre("ph.bin"));
}

TEST_F(BacklogTest, CancelledWorkerLeavesItem) {
  auto s = Make();
  auto& impl = Impl(*s);
  Write("f.bin", "abc");
  SetMtime("f.bin", 1'600'000'000);
  impl.EnqueueBacklog("f.bin", 3, 1'600'000'000);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
  // The item matches its file and would be hashed, so the context ended beforehand is what keeps
  // it in the backlog.
  cancel();
  impl.ProcessOneBacklogItem(ctx);
  EXPECT_THAT(Rels(impl.backlog), ElementsAre("f.bin"));
}

TEST_F(BacklogTest, DigestReadsWholeChunksWithinBudget) {
  std::string big(300 * 1024 + 7, 'z');
  Write("f.bin", big);
  base::Result<detail::Digest> d = detail::MD5FileBudgetedContext(base::Context::Background(clock_), P("f.bin"), 1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, 1000);
  // A budget one byte above the expected size lets a caller notice growth: a count equal to the
  // size means the file ended there.
  d = detail::MD5FileBudgetedContext(base::Context::Background(clock_), P("f.bin"), big.size() + 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(detail::MD5FileBudgetedContext(base::Context::Background(clock_), P("none"), 10));
}

// A file swapped for a pipe between the walk's examination and its digest
// must not stop the scan task (which holds the scan lock) for good.
TEST_F(BacklogTest, DigestOfAPipeDoesNotWaitForAWriter) {
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  // The digest runs on its own thread so that a blocked open fails the test instead of hanging it.
  auto digest = std::async(std::launch::async, [&] {
    return detail::MD5FileBudgetedContext(base::Context::Background(clock_), P("pipe"), 10);
  });
  if (digest.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // FAIL returns from the test, and the destructor of a future from std::async waits for its
    // task. Without a writer to release the reader, that wait would never end.
    const int w = ::open(P("pipe").c_str(), O_WRONLY | O_CLOEXEC);  // let the reader go
    if (w >= 0) ::close(w);
    FAIL() << "the digest waited for a writer of the pipe";
  }
  base::Result<detail::Digest> d = digest.get();
  // Refusing the pipe and reading nothing from it are both accepted.
  if (d) {
    EXPECT_EQ(d->bytes, 0);
  }
}

}  // namespace
}  // namespace tavrel::watcher
