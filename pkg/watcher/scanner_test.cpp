// scanner_test.cpp: the scan cycle, change events, debounce, busy marker and the two tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/watcher/watcher_fixture.hpp"

namespace tavrel::watcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using ScannerTest = WatcherTest;

TEST_F(ScannerTest, ConstructionErrors) {
  Options o = Opts();
  o.WC.clear();
  EXPECT_EQ(base::ErrorText(NewScanner(o)), "watcher: Options.WC is empty");
  o.WC = wc_ / "nope";
  EXPECT_EQ(base::ErrorText(NewScanner(o)), "watcher: WC missing or not a directory");
  Write("file", "x");
  o.WC = wc_ / "file";
  EXPECT_EQ(base::ErrorText(NewScanner(o)), "watcher: WC missing or not a directory");
}

TEST_F(ScannerTest, BaselineThenOnlyLaterChanges) {
  Write("a.txt", "a");
  auto s = Make();
  auto& impl = Impl(*s);
  EXPECT_EQ(impl.mode, detail::Mode::kBaselining);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(impl.mode, detail::Mode::kActive);
  EXPECT_TRUE(fs::exists(Manifest()));
  EXPECT_FALSE(fs::exists(Manifest().parent_path() / "manifest.tmp"));
  Write("b.txt", "b");
  std::vector<Event> ev = Cycle(*s);
  ASSERT_THAT(Describe(ev), ElementsAre("Added file b.txt"));
  EXPECT_EQ(ev[0].Path, (wc_ / "b.txt").native());
  EXPECT_EQ(ev[0].Session, s->Session());
  EXPECT_EQ(ev[0].Sequence, 2u);
  EXPECT_EQ(s->WorkingCopySize(), std::make_pair(int64_t{2}, true));
}

TEST_F(ScannerTest, WithoutStatePathTheBaselineStaysInMemory) {
  Options o = Opts();
  o.StatePath.clear();
  Write("a.txt", "a");
  auto s = Make(o);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  Write("b.txt", "b");
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Added file b.txt"));
  EXPECT_FALSE(fs::exists("manifest.tmp"));
  EXPECT_FALSE(fs::exists(Manifest()));
}

// A manifest that cannot be written keeps the scanner baselining, and the
// error keeps its errno and leaves no temporary file beside the manifest.
TEST_F(ScannerTest, FailedManifestWriteKeepsBaseliningWithTheSystemError) {
  Write("a.txt", "a");
  fs::create_directories(Manifest() / "in-the-way");
  auto s = Make();
  auto& impl = Impl(*s);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(impl.mode, detail::Mode::kBaselining);
  base::Status st = impl.WriteJSON(Manifest(), base::json::Value::array());
  ASSERT_THAT(st, testing::FailsContaining(" " + Manifest().native() + ": Is a directory"));
  EXPECT_EQ(base::ErrnoOf(st.error()), EISDIR);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Manifest().parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("manifest.json"));
}

TEST_F(ScannerTest, RestartReportsDifferencesSinceManifest) {
  Write("keep.txt", "k");
  Write("gone.txt", "g");
  Write("mod.txt", "m");
  SetMtime("mod.txt", 1'600'000'000);
  {
    auto s = Make();
    Cycle(*s);
  }
  fs::remove(P("gone.txt"));
  Write("mod.txt", "mm");
  Write("new/n.txt", "n");
  auto s = Make();
  EXPECT_EQ(Impl(*s).mode, detail::Mode::kActive);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file mod.txt", "Added dir new", "Added file new/n.txt"));
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Deleted file gone.txt"));
}

TEST_F(ScannerTest, DeletionDebounceAndReturn) {
  Write("d/a.txt", "a");
  Write("b.txt", "b");
  auto s = Make();
  Cycle(*s);
  fs::remove_all(P("d"));
  fs::remove(P("b.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::minutes(2));
  Write("b.txt", "b");  // back within the debounce: announced as added
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Added file b.txt"));
  clock_->Advance(std::chrono::minutes(3) - std::chrono::seconds(1));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Deleted dir d", "Deleted file d/a.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

// A file replaced by a folder of the same name, and a folder by a file: each
// path is reported as what it now is, at once, and what stood below the old
// folder follows the deletion debounce like any missing path.
TEST_F(ScannerTest, APathThatChangesKindIsReportedAsWhatItNowIs) {
  Write("notes.txt", "notes");
  Write("album/a.txt", "a");
  auto s = Make();
  Cycle(*s);
  fs::remove(P("notes.txt"));
  Write("notes.txt/inside.txt", "inside");
  fs::remove_all(P("album"));
  Write("album", "now a file");
  EXPECT_THAT(Describe(Cycle(*s)),
              ElementsAre("Modified file album", "Added dir notes.txt", "Added file notes.txt/inside.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Deleted file album/a.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

TEST_F(ScannerTest, RenameByDigestAndAmbiguousContent) {
  Options o = Opts();
  o.UseMD5 = true;
  Write("a.txt", "unique content");
  Write("t1.txt", "twin");
  Write("t2.txt", "twin");
  auto s = Make(o);
  Cycle(*s);
  fs::rename(P("a.txt"), P("b.txt"));
  fs::rename(P("t1.txt"), P("u1.txt"));
  fs::rename(P("t2.txt"), P("u2.txt"));
  std::vector<Event> ev = Cycle(*s);
  EXPECT_THAT(Describe(ev), ElementsAre("Renamed file b.txt<-a.txt", "Added file u1.txt", "Added file u2.txt"));
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Deleted file t1.txt", "Deleted file t2.txt"));
}

TEST_F(ScannerTest, RenameByIdentity) {
  Options o = Opts();
  o.RequireRenameIdentity = true;
  Write("a.txt", "same");
  Write("c.txt", "same");
  auto s = Make(o);
  Cycle(*s);
  ASSERT_FALSE(Impl(*s).cur["a.txt"].Identity.empty());
  fs::rename(P("a.txt"), P("b.txt"));
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Renamed file b.txt<-a.txt (identity)"));
  // An unchanged file's entry follows its identity: a second link takes it
  // away, and the link's removal gives it back.
  const std::string own = Impl(*s).cur["c.txt"].Identity.str();
  ASSERT_FALSE(own.empty());
  fs::create_hard_link(P("c.txt"), P(".tavrel/state/c-link"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_TRUE(Impl(*s).cur["c.txt"].Identity.empty());
  fs::remove(P(".tavrel/state/c-link"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).cur["c.txt"].Identity.str(), own);
  // Without an identity on a missing file no new file's origin is certain.
  Write("linked.txt", "l");
  fs::create_hard_link(P("linked.txt"), P(".tavrel/state/extra-link"));
  Cycle(*s);
  EXPECT_TRUE(Impl(*s).cur["linked.txt"].Identity.empty());
  fs::remove(P("linked.txt"));
  Write("fresh.txt", "f");
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("RenameUncertain file fresh.txt"));
}

TEST_F(ScannerTest, DigestDecidesModification) {
  Options o = Opts();
  o.UseMD5 = true;
  Write("a.txt", "hello");
  SetMtime("a.txt", 1'600'000'000);
  auto s = Make(o);
  Cycle(*s);
  EXPECT_EQ(Impl(*s).cur["a.txt"].MD5, "5d41402abc4b2a76b9719d911017c592");
  SetMtime("a.txt", 1'600'000'100);  // touched, same content
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).cur["a.txt"].MtimeSec, 1'600'000'100);
  Write("a.txt", "jello");
  SetMtime("a.txt", 1'600'000'200);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file a.txt"));
}

// The walk meets a folder's children right after the folder, where the
// index's byte order puts a sibling such as "a-b.txt" or "a.txt" first: the
// index still ends the same, and each change is still found once.
TEST_F(ScannerTest, NamesWhoseIndexOrderDiffersFromTheWalksAreFollowed) {
  for (const char* rel : {"a/x.txt", "a/y/z.txt", "a-b.txt", "a.txt", "a0.txt", "b.txt"}) {
    Write(rel, "v1");
    SetMtime(rel, 1'600'000'000);
  }
  auto s = Make();
  Cycle(*s);
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& [rel, m] : Impl(*s).cur) out.emplace_back(rel);
    return out;
  };
  const std::vector<std::string> all = {".", "a", "a-b.txt", "a.txt", "a/x.txt", "a/y", "a/y/z.txt", "a0.txt", "b.txt"};
  EXPECT_EQ(keys(), all);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(keys(), all);
  for (const char* rel : {"a-b.txt", "a/y/z.txt", "a0.txt"}) {
    Write(rel, "version 2");
    SetMtime(rel, 1'600'000'100);
  }
  Write("a/w.txt", "new");
  fs::remove(P("a.txt"));
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Added file a/w.txt", "Modified file a-b.txt", "Modified file a/y/z.txt",
                                          "Modified file a0.txt"));
  EXPECT_EQ(Impl(*s).cur["a/y/z.txt"].Size, 9);
  // The size of the copy counts a missing file until its deletion is told.
  EXPECT_EQ(s->WorkingCopySize(), std::make_pair(int64_t{2 * 3 + 9 * 3 + 3}, true));
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Deleted file a.txt"));
  EXPECT_EQ(s->WorkingCopySize(), std::make_pair(int64_t{2 * 2 + 9 * 3 + 3}, true));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

// A folder whose listing takes the kernel several reads (1,500 long names,
// some with bytes above ASCII, which sort after every ASCII one) is walked
// whole and in the index's order: nothing is reported of an unchanged tree,
// and each change once.
TEST_F(ScannerTest, AFolderListedInSeveralReadsIsWalkedWhole) {
  const std::string pad(48, 'n');
  std::vector<std::string> rels;
  for (int i = 0; i < 1500; ++i) {
    rels.push_back(base::Sprintf("big/%s%04d%s.txt", i % 3 == 0 ? "\xc3\xa9" : "", i, pad));
    Write(rels.back(), "v1");
    SetMtime(rels.back(), 1'600'000'000);
  }
  auto s = Make();
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).cur.size(), 1502u);  // the root, big and its files
  EXPECT_THAT(Cycle(*s), IsEmpty());
  Write(rels[700], "version 2");
  SetMtime(rels[700], 1'600'000'100);
  fs::remove(P(rels[3]));
  Write("big/zz-new.txt", "new");
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file " + rels[700], "Added file big/zz-new.txt"));
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Deleted file " + rels[3]));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

// Entries keep whole seconds: a same-size edit within the second of the
// file's last write must still be told apart by its exact time, by any walk,
// with or without digests. The times lie ahead of the clock, so they fall in
// a second each walk has begun in, whenever the test runs.
TEST_F(ScannerTest, ASameSizeEditWithinTheSecondOfTheLastWriteIsReported) {
  const int64_t ahead = static_cast<int64_t>(::time(nullptr)) + 100;
  for (bool md5 : {false, true}) {
    SCOPED_TRACE(md5 ? "with digests" : "without digests");
    const std::string rel = md5 ? "md5.txt" : "plain.txt";
    Options o = Opts();
    o.UseMD5 = md5;
    auto s = Make(o);
    Cycle(*s);  // the baseline
    Write(rel, "one\n");
    SetMtime(rel, ahead, 1000);
    EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Added file " + rel));
    Write(rel, "two\n");
    SetMtime(rel, ahead, 2000);
    EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file " + rel));
    Write(rel, "six\n");
    SetMtime(rel, ahead, 3000);
    EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file " + rel));
    EXPECT_THAT(Cycle(*s), IsEmpty());
    fs::remove(P(rel));
    Cycle(*s);
    Cycle(*s);
  }
}

// A file written while a walk runs may be written again within the same tick
// of the file-time clock, after the walk read it: then not even its exact
// time changes, and the next walk must read it again.
TEST_F(ScannerTest, AnEditWithinTheTickOfOneTheWalkSawIsReported) {
  for (const char* rel : {"a.txt", "m.txt", "z.txt"}) Write(rel, "old\n");
  auto clock = std::make_shared<HookedClock>(clock_);
  Options o = Opts();
  o.UseMD5 = true;
  o.Clock = clock;
  auto s = Make(o);
  Cycle(*s);  // the baseline
  // The walk reads the edited a.txt and m.txt first; z.txt is written at the
  // next reading of the clock after a.txt is opened, before the walk reaches it.
  Write("a.txt", "new a\n");
  Write("m.txt", "new m\n");
  base::UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(in.get(), 0);
  ASSERT_GE(::inotify_add_watch(in.get(), P("a.txt").c_str(), IN_OPEN), 0);
  bool edited = false;
  clock->hook = [&] {
    alignas(struct inotify_event) char buf[4096];
    if (edited || ::read(in.get(), buf, sizeof buf) <= 0) return;
    Write("z.txt", "new\n");
    edited = true;
  };
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file a.txt", "Modified file m.txt", "Modified file z.txt"));
  clock->hook = nullptr;
  ASSERT_TRUE(edited);
  struct stat seen {};
  ASSERT_EQ(::stat(P("z.txt").c_str(), &seen), 0);
  Write("z.txt", "NEW\n");
  SetMtime("z.txt", seen.st_mtim.tv_sec, seen.st_mtim.tv_nsec);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file z.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
}

TEST_F(ScannerTest, UnchangedTreeIsNeverRead) {
  Options o = Opts();
  o.UseMD5 = true;
  o.RequireRenameIdentity = true;
  // Written in an earlier second: a file written in the tick the walk began
  // in is read once more by the next walk.
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    Write(rel, "content");
    SetMtime(rel, 1'600'000'000);
  }
  auto s = Make(o);
  Cycle(*s);
  EXPECT_EQ(Impl(*s).last_counters.md5_done, 20);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).last_counters.md5_done, 0);
  EXPECT_EQ(Impl(*s).last_counters.md5_skipped, 0);
}

// A walk keeps the names of the folders that have not changed since before
// the second it began and reads again only those whose times or identity
// differ: every kind of change to a folder's entries must still be seen.
TEST_F(ScannerTest, FoldersAtRestAreNotReadAgainYetEveryChangeOfTheirEntriesIsSeen) {
  Options o = Opts();
  o.RequireRenameIdentity = true;
  const std::vector<std::string> files = {"still/s.txt", "add/a.txt", "del/d.txt", "ren/old.txt", "up/u.txt"};
  for (const std::string& rel : files) {
    Write(rel, rel);
    SetMtime(rel, 1'600'000'000);
  }
  for (const char* folder : {".", ".tavrel", "still", "add", "del", "ren", "up"}) {
    ASSERT_TRUE(testing::WaitUntilChangeIsOlderThan(P(folder), std::chrono::seconds(1))) << folder;
  }
  auto s = Make(o);
  Cycle(*s);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).last_counters.folders_read, 0);

  // An edit in place leaves its folder's entries and times as they were.
  Write("still/s.txt", "edited in place");
  SetMtime("still/s.txt", 1'600'000'100);
  Write("add/new.txt", "new");
  fs::remove(P("del/d.txt"));
  fs::rename(P("ren/old.txt"), P("ren/new.txt"));
  // A folder replaced by another of the same name under its parent.
  fs::rename(P("up"), P(".tavrel/state/up-away"));
  Write("up/v.txt", "v");
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Added file add/new.txt", "Added file up/v.txt", "Modified file still/s.txt",
                                          "Renamed file ren/new.txt<-ren/old.txt (identity)"));
  // The three changed folders, the new one and the root, which lost the
  // first "up" and gained the second.
  EXPECT_EQ(Impl(*s).last_counters.folders_read, 5);
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Deleted file del/d.txt", "Deleted file up/u.txt"));
}

TEST_F(ScannerTest, WithoutDigestsEveryTimeChangeIsModified) {
  Write("a.txt", "hello");
  SetMtime("a.txt", 1'600'000'000);
  auto s = Make();
  Cycle(*s);
  SetMtime("a.txt", 1'600'000'100);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file a.txt"));
  EXPECT_TRUE(Impl(*s).cur["a.txt"].MD5.empty());
}

// A budget that covers only the first bytes of a file must not yield a
// digest: an edit past those bytes would then look unchanged.
TEST_F(ScannerTest, PartialDigestIsNeverTaken) {
  Options o = Opts();
  o.UseMD5 = true;
  o.MD5BudgetBytes = 10;
  std::string content(100, 'a');
  Write("big.txt", content);
  SetMtime("big.txt", 1'600'000'000);
  auto s = Make(o);
  Cycle(*s);
  EXPECT_TRUE(Impl(*s).cur["big.txt"].MD5.empty());
  content[50] = 'b';
  Write("big.txt", content);
  SetMtime("big.txt", 1'600'000'100);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file big.txt"));
  EXPECT_TRUE(Impl(*s).cur["big.txt"].MD5.empty());
  ASSERT_EQ(Impl(*s).backlog.size(), 1u);
  EXPECT_EQ(Impl(*s).backlog[0].Rel, "big.txt");
}

TEST_F(ScannerTest, LargeModifiedFileGoesToBacklog) {
  Options o = Opts();
  o.UseMD5 = true;
  o.MD5PerFileCutoff = 8;
  Write("large.bin", "0123456789");
  SetMtime("large.bin", 1'600'000'000);
  auto s = Make(o);
  Cycle(*s);  // baseline queues files above the cut-off
  ASSERT_EQ(Impl(*s).backlog.size(), 1u);
  Write("large.bin", "0123456789abc");
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file large.bin"));
  ASSERT_EQ(Impl(*s).backlog.size(), 1u);
  EXPECT_EQ(Impl(*s).backlog[0].Size, 13);
  EXPECT_TRUE(Impl(*s).cur["large.bin"].MD5.empty());
}

TEST_F(ScannerTest, BusyMarkerFreshAndStale) {
  Write("a.txt", "a");
  auto s = Make();
  Cycle(*s);
  const fs::path busy = P(".tavrel/state/commit.busy");
  Write(".tavrel/state/commit.busy", "x");
  Write(".tavrel/tickets/t1.json", "{}");
  Write("b.txt", "b");
  // A fresh marker: tickets only, after which the cycle waits TicketsPoll.
  std::vector<Event> ev;
  std::thread t([&] { ev = Cycle(*s); });
  EXPECT_TRUE(AwaitTimer()) << "the busy cycle never rested";
  // The publication that holds the marker reaches its fences while the cycle
  // rests: the rest must not keep the scan lock.
  auto snap = s->CapturePublication({"a.txt"});
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_THAT(s->AcknowledgePublication(&*snap), ::tavrel::testing::IsOk());
  clock_->Advance(std::chrono::seconds(12));
  t.join();
  EXPECT_THAT(Describe(ev), ElementsAre("Added file .tavrel/tickets/t1.json"));
  // Stale: removed, and the tree is walked.
  clock_->Advance(std::chrono::minutes(11));
  EXPECT_THAT(Describe(Cycle(*s)),
              ElementsAre("Added dir .tavrel/tickets", "Added file .tavrel/tickets/t1.json", "Added file b.txt"));
  EXPECT_FALSE(fs::exists(busy));
  // Busy again (a marker as fresh as the scanner's clock): only the ticket
  // the index does not know yet is told.
  Write(".tavrel/state/commit.busy", "x");
  SetMtime(".tavrel/state/commit.busy",
           std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  Write(".tavrel/tickets/t2.json", "{}");
  std::thread again([&] { ev = Cycle(*s); });
  EXPECT_TRUE(AwaitTimer()) << "the busy cycle never rested";
  clock_->Advance(std::chrono::seconds(12));
  again.join();
  EXPECT_THAT(Describe(ev), ElementsAre("Added file .tavrel/tickets/t2.json"));
}

// A marker that names another process was left by a daemon killed in its
// publication: the daemon now guarding the copy removes it at once and walks
// the tree, instead of resting until the marker's age runs out. One that
// names this process is as busy as its age says.
TEST_F(ScannerTest, ABusyMarkerOfAnEarlierDaemonIsStaleAtOnce) {
  auto s = Make();
  Cycle(*s);
  const fs::path busy = P(".tavrel/state/commit.busy");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  const std::string ours = base::Sprintf("ts_start=%d\npid=%d\nrepo=svn://r\n", now, static_cast<int64_t>(::getpid()));
  Write(".tavrel/state/commit.busy", ours);
  SetMtime(".tavrel/state/commit.busy", now);
  Write("a.txt", "a");
  std::vector<Event> ev;
  std::thread t([&] { ev = Cycle(*s); });
  EXPECT_TRUE(AwaitTimer()) << "the cycle did not rest for this daemon's own marker";
  clock_->Advance(std::chrono::seconds(12));
  t.join();
  EXPECT_THAT(ev, IsEmpty());

  // pid 1 is alive, and never this daemon. A cycle that rested after all is
  // let go once the wait for its end has failed.
  Write(".tavrel/state/commit.busy", base::Sprintf("ts_start=%d\npid=1\nrepo=svn://r\n", now));
  SetMtime(".tavrel/state/commit.busy", now);
  auto walked = std::async(std::launch::async, [&] { return Cycle(*s); });
  const bool ended = walked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) clock_->Advance(std::chrono::seconds(12));
  ASSERT_TRUE(ended) << "the cycle rested for an earlier daemon's marker";
  EXPECT_THAT(Describe(walked.get()), ElementsAre("Added file a.txt"));
  EXPECT_FALSE(fs::exists(busy));
}

TEST_F(ScannerTest, PublicationPendingSkipsCyclesButCountsThem) {
  bool pending = false;
  Options o = Opts();
  o.PublicationPending = [&] { return pending; };
  auto s = Make(o);
  Cycle(*s);
  pending = true;
  Write("a.txt", "a");
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_THAT(Cycle(*s), IsEmpty());
  pending = false;
  std::vector<Event> ev = Cycle(*s);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Sequence, 4u);
}

TEST_F(ScannerTest, MissingSvnFolderMakesCyclesNoOps) {
  Write("a.txt", "a");
  fs::remove_all(P(".svn"));
  auto s = Make();
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_FALSE(fs::exists(Manifest()));
  EXPECT_EQ(base::ErrorText(s->SaveState(Manifest())), "watcher: working copy metadata is missing");
}

TEST_F(ScannerTest, SkipsSvnConflictFoldersLinksPipesAndStateFiles) {
  Write(".svn/wc.db", "x");
  Write("!kolizje/a.txt", "x");
  Write(".tavrel/user_ignore.cfg", "");
  Write("real.txt", "r");
  fs::create_symlink("real.txt", P("link"));
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);  // reading it would block the walk
  Options o = Opts();
  o.UseMD5 = true;
  auto s = Make(o);
  Cycle(*s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : Impl(*s).cur) keys.emplace_back(k);
  EXPECT_THAT(keys, ElementsAre(".", "real.txt"));
}

// A folder that the user starts ignoring stays on disk (and on the server):
// its known paths are forgotten, never reported deleted.
TEST_F(ScannerTest, NewlyIgnoredKnownFolderIsNotDeleted) {
  Write("build/out.o2", "x");
  Write("build/sub/y.txt", "y");
  Write("keep.txt", "k");
  auto s = Make();
  Cycle(*s);
  Write(".tavrel/user_ignore.cfg", "build\n");
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_FALSE(Impl(*s).cur.contains("build"));
  EXPECT_FALSE(Impl(*s).cur.contains("build/sub/y.txt"));
  EXPECT_TRUE(Impl(*s).cur.contains("keep.txt"));
}

TEST_F(ScannerTest, IgnoringEverythingReportsNoDeletion) {
  Write("a.txt", "a");
  auto s = Make();
  Cycle(*s);
  Write(".tavrel/user_ignore.cfg", "**\n");
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_TRUE(Impl(*s).cur.empty());
}

// A known path is forgotten for being ignored only while it is still on disk:
// one that is gone must be published as deleted, or it stays versioned and
// blocks every update.
TEST_F(ScannerTest, NewlyIgnoredFolderStillReportsItsDeletedPaths) {
  Write("build/keep.txt", "k");
  Write("build/gone.txt", "g");
  Write("gone-dir/x.txt", "x");
  Write("cache.log", "c");
  auto s = Make();
  Cycle(*s);
  Write(".tavrel/user_ignore.cfg", "build\ngone-dir\ncache.log\n");
  fs::remove(P("build/gone.txt"));
  fs::remove_all(P("gone-dir"));
  fs::remove(P("cache.log"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Deleted dir gone-dir", "Deleted file build/gone.txt",
                                          "Deleted file cache.log", "Deleted file gone-dir/x.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_FALSE(Impl(*s).cur.contains("build"));
  EXPECT_FALSE(Impl(*s).cur.contains("build/keep.txt"));
  EXPECT_FALSE(Impl(*s).cur.contains("build/gone.txt"));
}

// A folder the scanner cannot read: what lstat still finds below it is
// forgotten, what is gone is reported deleted after the debounce, and what
// cannot be told either way keeps its entry. Runs as an unprivileged user in a
// child process, since root reads every folder.
TEST_F(ScannerTest, UnreadableKnownFolderForgetsOnlyWhatStillExists) {
  struct Case {
    const char* name;
    fs::perms mode;
    std::string want;  // events of two cycles ten minutes apart, then which paths stay known
  };
  const Case cases[] = {
      {"no access", fs::perms::none, "|a.txt kept|gone.txt kept"},
      {"search only", fs::perms::owner_exec, "Deleted file locked/gone.txt|"},
      {"read only", fs::perms::owner_read, "Deleted file locked/gone.txt|a.txt kept"},
  };
  const uid_t nobody = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(wc_ / "locked");
    fs::remove(Manifest());
    Write("locked/a.txt", "a");
    Write("locked/gone.txt", "g");
    Write("open.txt", "o");
    auto s = Make();
    Cycle(*s);
    fs::remove(P("locked/gone.txt"));
    if (geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
        ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
      }
      ASSERT_EQ(::chown(tmp_.path().c_str(), nobody, nobody), 0);
    }
    fs::permissions(P("locked"), c.mode);
    const fs::path result = tmp_.path() / "result";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(3);
      std::vector<Event> ev = Cycle(*s);
      clock_->Advance(std::chrono::minutes(10));
      std::vector<Event> later = Cycle(*s);
      if (Impl(*s).scan_complete) _exit(4);  // an unreadable folder makes the cycle incomplete
      if (!s->Fault() || s->Fault()->find("locked") == std::string::npos) _exit(6);  // and is its fault
      ev.insert(ev.end(), later.begin(), later.end());
      std::string out;
      for (const std::string& d : Ops(ev)) out += (out.empty() ? "" : ",") + d;
      out += "|";
      if (Impl(*s).cur.contains("locked/a.txt")) out += "a.txt kept";
      if (Impl(*s).cur.contains("locked/gone.txt")) out += "|gone.txt kept";
      if (!Impl(*s).cur.contains("open.txt")) out += "|open.txt lost";
      FILE* f = fopen(result.c_str(), "w");
      if (f == nullptr || fputs(out.c_str(), f) < 0 || fclose(f) != 0) _exit(5);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fs::permissions(P("locked"), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: setuid, 4: cycle complete, 5: result not written, 6: no fault";
    EXPECT_EQ(testing::ReadFile(result), c.want);
    // Readable again, the next cycle does its work.
    Cycle(*s);
    EXPECT_EQ(s->Fault(), std::nullopt);
  }
}

// A full disk keeps the scanner from saving its manifest: that is its
// fault, shown by the copy's status, while it lasts; the changes made in
// the meantime are still reported, and once there is room again the
// manifest is saved and the fault is gone. A state folder that is no folder
// any more keeps it from saving the manifest the same way.
// The save after a cycle whose changes the consumer has not accepted would
// write their earlier entries, which the file holds: it is left to the next
// cycle, once, so that a publication right after the walk does not wait for
// a rewrite of the whole file.
TEST_F(ScannerTest, ACycleWhoseChangesAreNotAcceptedYetLeavesItsSaveToTheNextCycle) {
  auto s = Make();
  Cycle(*s);
  const auto stamp = [&] { return detail::StampOfPath(Manifest()); };
  Write("new.txt", "n");
  const std::optional<base::FileStamp> before = stamp();
  ASSERT_TRUE(before.has_value());
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Added file new.txt"));
  EXPECT_EQ(stamp(), before) << "the cycle that reported the change rewrote the manifest";
  // Still not accepted: this cycle saves, the change at its earlier entry.
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_NE(stamp(), before);
  EXPECT_EQ(testing::ReadFile(Manifest()).find("new.txt"), std::string::npos);
  // Accepted: the next cycle saves it in.
  s->AcceptStormEvents(1);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_NE(testing::ReadFile(Manifest()).find("new.txt"), std::string::npos);
  const std::optional<base::FileStamp> saved = stamp();
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(stamp(), saved) << "a cycle with nothing new saved the manifest";
}

TEST_F(ScannerTest, AManifestThatCannotBeSavedIsAFaultUntilItIsSaved) {
  struct Case {
    const char* name;
    std::function<bool()> hinder;  // false: the case cannot be made here
    std::function<void()> free;
  };
  const fs::path disk = tmp_.path() / "disk";
  const fs::path filler = disk / "filler";
  const fs::path state = disk / "wc" / ".tavrel" / "state";
  const fs::path aside = disk / "state-aside";
  const Case cases[] = {
      {"full disk",
       [&] {
         // The filler takes every page: large writes while they fit, then
         // pages, then bytes.
         base::UniqueFd fd(::open(filler.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
         if (fd.get() < 0) return false;
         const std::string block(64 << 10, 'x');
         for (size_t chunk : {block.size(), size_t{4096}, size_t{1}}) {
           while (::write(fd.get(), block.data(), chunk) > 0) {
           }
         }
         return errno == ENOSPC;
       },
       [&] { fs::remove(filler); }},
      {"state folder replaced by a file",
       [&] {
         fs::rename(state, aside);
         testing::WriteFile(state, "in the way");
         return true;
       },
       [&] {
         fs::remove(state);
         fs::rename(aside, state);
       }},
  };
  fs::create_directories(disk);
  // A disk of its own where mounting is allowed; the folder as it is where not.
  const bool mounted = ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") == 0;
  struct Unmount {
    fs::path at;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{disk, mounted};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "full disk" && !mounted) {
      std::cout << "full disk left out: mounting a tmpfs is not allowed here\n";
      continue;
    }
    fs::remove_all(disk / "wc");
    fs::create_directories(state);
    fs::create_directories(disk / "wc" / ".svn");
    testing::WriteFile(disk / "wc" / "sub" / "start.txt", "start");
    Options o = Opts();
    o.WC = disk / "wc";
    o.StatePath = state / "manifest.json";
    auto s = Make(o);
    Cycle(*s);
    ASSERT_TRUE(fs::exists(state / "manifest.json"));
    EXPECT_EQ(s->Fault(), std::nullopt);

    ASSERT_TRUE(c.hinder());
    testing::WriteFile(disk / "wc" / "sub" / "during.txt", "");
    EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Added file sub/during.txt"));
    // A change the consumer has not accepted leaves the save to the next
    // cycle, which fails.
    EXPECT_EQ(s->Fault(), std::nullopt);
    EXPECT_THAT(Cycle(*s), IsEmpty());
    ASSERT_TRUE(s->Fault());
    EXPECT_THAT(*s->Fault(), ::testing::HasSubstr("manifest checkpoint not saved"));
    // A cycle with nothing new still cannot save what the last one saw.
    EXPECT_THAT(Cycle(*s), IsEmpty());
    EXPECT_TRUE(s->Fault());

    c.free();
    // The consumer has taken what was reported so far; the manifest saved
    // now holds it.
    s->AcceptStormEvents(1);
    fs::rename(disk / "wc" / "sub" / "start.txt", disk / "wc" / "sub" / "sTaRt.TXT");
    testing::WriteFile(disk / "wc" / "sub" / "after.txt", "after");
    const std::vector<Event> after = Cycle(*s);
    EXPECT_THAT(Ops(after), ElementsAre("Added file sub/after.txt", "Added file sub/sTaRt.TXT"));
    s->AcceptStormEvents(static_cast<int>(after.size()));
    EXPECT_EQ(s->Fault(), std::nullopt);
    EXPECT_THAT(Cycle(*s), IsEmpty());
    EXPECT_NE(testing::ReadFile(state / "manifest.json").find("sub/after.txt"), std::string::npos);
  }
}

// The walk never follows links: a linked root would look empty and, with an
// old manifest, every known path would be reported deleted.
TEST_F(ScannerTest, SymbolicLinkRootNeverReportsEverythingDeleted) {
  Write("a.txt", "a");
  Write("d/b.txt", "b");
  {
    auto s = Make();
    Cycle(*s);
  }
  const fs::path link = tmp_.path() / "link";
  fs::create_directory_symlink(wc_, link);
  Options o = Opts();
  for (const fs::path& root : {link, link / "", link / "."}) {
    o.WC = root;
    EXPECT_EQ(base::ErrorText(NewScanner(o)), "watcher: WC is a symbolic link") << root;
  }
  // A root swapped for a link while the scanner runs shows nothing and
  // changes nothing.
  auto s = Make();
  ASSERT_EQ(Impl(*s).mode, detail::Mode::kActive);
  const fs::path real = tmp_.path() / "real";
  fs::rename(wc_, real);
  fs::create_directory_symlink(real, wc_);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_FALSE(Impl(*s).scan_complete);
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_TRUE(Impl(*s).cur.contains("a.txt"));
  EXPECT_TRUE(Impl(*s).cur.contains("d/b.txt"));
  fs::remove(wc_);
  fs::rename(real, wc_);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_TRUE(Impl(*s).scan_complete);
}

// The manifest holds only changes the consumer has durably accepted: the
// others keep their earlier entries, so a restart reports them again rather
// than taking them as known while the consumer never staged them.
TEST_F(ScannerTest, SavedManifestLeavesOutChangesNotYetAccepted) {
  Options o = Opts();
  o.UseMD5 = true;
  Write("mod.txt", "m");
  SetMtime("mod.txt", 1'600'000'000);
  Write("gone.txt", "g");
  Write("old.txt", "rename me");
  Write("same.txt", "s");
  auto run = [&](Scanner& s) {
    std::vector<Event> first = Cycle(s);
    clock_->Advance(std::chrono::minutes(5));
    std::vector<Event> later = Cycle(s);
    return std::make_pair(first, later);
  };
  {
    auto s = Make(o);
    Cycle(*s);  // the baseline
  }
  Write("mod.txt", "mm");
  fs::remove(P("gone.txt"));
  fs::rename(P("old.txt"), P("new.txt"));
  Write("add/a.txt", "a");
  const std::vector<std::string> first_want = {"Added dir add", "Added file add/a.txt", "Modified file mod.txt",
                                               "Renamed file new.txt<-old.txt"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = Make(o);
    auto [first, later] = run(*s);
    EXPECT_THAT(Ops(first), ::testing::ElementsAreArray(first_want));
    EXPECT_THAT(Describe(later), ElementsAre("Deleted file gone.txt"));
    ASSERT_TRUE(s->SaveState(Manifest()));  // nothing accepted
  }
  {
    // Only the first cycle's events are accepted: the deletion comes again.
    auto s = Make(o);
    auto [first, later] = run(*s);
    s->AcceptStormEvents(static_cast<int>(first.size()));
    ASSERT_TRUE(s->SaveState(Manifest()));
  }
  {
    auto s = Make(o);
    auto [first, later] = run(*s);
    EXPECT_THAT(first, IsEmpty());
    EXPECT_THAT(Describe(later), ElementsAre("Deleted file gone.txt"));
    s->AcceptStormEvents(static_cast<int>(later.size()));
    ASSERT_TRUE(s->SaveState(Manifest()));
  }
  auto s = Make(o);
  auto [first, later] = run(*s);
  EXPECT_THAT(first, IsEmpty());
  EXPECT_THAT(later, IsEmpty());
  EXPECT_FALSE(Impl(*s).cur.contains("gone.txt"));
  EXPECT_TRUE(Impl(*s).cur.contains("new.txt"));
}

TEST_F(ScannerTest, NonHydratedPlaceholderIsNeitherReadNorReported) {
  Options o = Opts();
  o.UseMD5 = true;
  Write("ph.txt", "content");
  SetMtime("ph.txt", 1'600'000'000);
  auto s = Make(o);
  Cycle(*s);
  const detail::Meta before = Impl(*s).cur["ph.txt"];
  auto set_state = [&](const std::string& rel, std::string_view v) {
    ASSERT_EQ(::setxattr(P(rel).c_str(), std::string(winlayer::kPlaceholderAttr).c_str(), v.data(), v.size(), 0), 0);
  };
  // Dehydrated: the local bytes went away.
  ASSERT_EQ(::truncate(P("ph.txt").c_str(), 0), 0);
  set_state("ph.txt", winlayer::kPlaceholderEmpty);
  Write("new-ph.txt", "");
  set_state("new-ph.txt", winlayer::kPlaceholderPartial);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  EXPECT_EQ(Impl(*s).cur["ph.txt"], before);
  EXPECT_FALSE(Impl(*s).cur.contains("new-ph.txt"));
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_THAT(Cycle(*s), IsEmpty());
  // Hydrated with other content: compared like any file.
  Write("ph.txt", "changed");
  set_state("ph.txt", winlayer::kPlaceholderFull);
  set_state("new-ph.txt", winlayer::kPlaceholderFull);
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file ph.txt", "Added file new-ph.txt"));
}

// On a virtual folder a placeholder made local from the server (a folder of
// its tree, a file read whole) is no addition of the user's: it is known
// from then on without being reported, so that the user's later edit of it
// is, as are the user's own new folder and file beside and inside it.
// Elsewhere a whole placeholder is a file like any other (above).
TEST_F(ScannerTest, OnAVirtualFolderAPlaceholderMadeLocalIsKnownWithoutBeingReported) {
  Options o = Opts();
  o.UseMD5 = true;
  o.Anchor = true;
  auto s = Make(o);
  EXPECT_THAT(Cycle(*s), IsEmpty());
  auto mark = [&](const std::string& rel) {
    const std::string_view v = winlayer::kPlaceholderFull;
    ASSERT_EQ(::setxattr(P(rel).c_str(), std::string(winlayer::kPlaceholderAttr).c_str(), v.data(), v.size(), 0), 0);
  };
  fs::create_directories(P("part/chapter"));
  Write("part/chapter/read.txt", "from the server");
  for (const std::string rel : {"part", "part/chapter", "part/chapter/read.txt"}) ASSERT_NO_FATAL_FAILURE(mark(rel));
  fs::create_directories(P("own"));
  Write("part/mine.txt", "mine");
  EXPECT_THAT(Ops(Cycle(*s)), ElementsAre("Added dir own", "Added file part/mine.txt"));
  EXPECT_TRUE(Impl(*s).cur.contains("part/chapter/read.txt"));
  EXPECT_THAT(Cycle(*s), IsEmpty());

  Write("part/chapter/read.txt", "edited by the user");
  EXPECT_THAT(Describe(Cycle(*s)), ElementsAre("Modified file part/chapter/read.txt"));
}

TEST_F(ScannerTest, StartDeliversFinalCycleThenSavesAndCloses) {
  Options o = Opts();
  o.ScanPeriod = std::chrono::seconds(15);
  auto s = Make(o);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
  std::shared_ptr<EventQueue> q = s->Start(ctx);
  // The first cycle baselines at once; wait until the scan task sleeps.
  while (!fs::exists(Manifest()) || clock_->PendingTimers() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Write("a.txt", "a");
  clock_->Advance(std::chrono::seconds(15));
  base::Result<std::optional<Event>> e = q->Receive(base::Context::Background(clock_));
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_EQ((*e)->Rel, "a.txt");
  EXPECT_EQ((*e)->Sequence, 2u);
  s->AcceptStormEvents(1);  // the consumer saved it
  Write("b.txt", "b");
  cancel();
  std::vector<std::string> rest;
  for (;;) {
    base::Result<std::optional<Event>> n = q->Receive(base::Context::Background(clock_));
    ASSERT_TRUE(n.has_value());
    if (!n->has_value()) break;
    rest.push_back((*n)->Rel);
  }
  EXPECT_THAT(rest, ElementsAre("b.txt"));  // the final cycle's event, then the close
  // Saved at stop: what the consumer had accepted, not the final cycle's
  // change it had not saved yet; a restart reports that one again.
  const std::string manifest = testing::ReadFile(Manifest());
  EXPECT_NE(manifest.find("\"a.txt\""), std::string::npos);
  EXPECT_EQ(manifest.find("\"b.txt\""), std::string::npos);
  auto again = Make(o);
  EXPECT_THAT(Describe(Cycle(*again)), ElementsAre("Added file b.txt"));
}

}  // namespace
}  // namespace tavrel::watcher
