// meter_test.cpp: the path rules, the probe, walks of real folders against
// an independent sum of their blocks, reuse and staleness, the cache's
// refusals, rounds on a fake clock, and one paced run in real time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/gui/localallocation/cache.hpp"
#include "internal/gui/localallocation/localallocation.hpp"
#include "internal/gui/localallocation/paths.hpp"
#include "internal/gui/localallocation/rounds.hpp"
#include "internal/gui/localallocation/scan.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/special_files.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::localallocation {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using namespace std::chrono_literals;

// What the file system itself says a tree occupies: every folder's and
// file's blocks, links not followed.
int64_t blocksOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks are
  // 4096 bytes.
  return static_cast<int64_t>(st.st_blocks) * 512;
}
int64_t treeBlocks(const fs::path& root) {
  // The iterator does not yield its starting folder, so the root's own blocks are added first.
  int64_t total = blocksOf(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) total += blocksOf(e.path());
  return total;
}

void writeBytes(const fs::path& p, size_t n) { WriteFile(p, std::string(n, 'x')); }

// A small tree: three levels, files of several sizes, an empty folder.
void makeTree(const fs::path& root) {
  // Folders appear as the files are written. The sizes differ widely so that a file missed or
  // counted twice shows in the sum.
  writeBytes(root / "top.txt", 10);
  writeBytes(root / "docs" / "plan.txt", 5000);
  writeBytes(root / "docs" / "deep" / "big.bin", 70000);
  writeBytes(root / ".svn" / "wc.db", 30000);
  fs::create_directories(root / "empty");
  // Folders written a moment ago could keep the same last-write time
  // through a later change: give them one from the past.
  const struct timespec past[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  // Comes after all writes, because adding a name to a folder renews its last-write time. A test
  // that adds a file later is then sure to change the stamp.
  for (const fs::path& d : {root, root / "docs", root / "docs" / "deep", root / ".svn", root / "empty"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << d;
  }
}

// The wait succeeds at once, so these walks need neither a clock nor a Manager. Tests of the
// folder limit pass a smaller number.
Scanner unpaced(size_t max_dirs = 100000) {
  return Scanner{
      .Probe = FileSystemProber().get(), .Wait = [] { return base::Status(base::Ok()); }, .MaxDirectories = max_dirs};
}

// Minutes after a fixed instant, 2027-01-15 08:00:00 UTC. The walks take their time from here, so
// the age of a reading is exact and does not depend on how fast the test runs.
base::WallTime at(int minutes) {
  return base::WallTime(std::chrono::seconds(1'800'000'000) + std::chrono::minutes(minutes));
}

Root rootAt(const fs::path& p, std::string server = "srv", std::string repo = "r1") {
  return Root{.Server = std::move(server), .Repo = std::move(repo), .Path = p.string(), .Hints = {}};
}

// --- path rules -----------------------------------------------------------------

TEST(LocalAllocationPaths, RootsOverlapsAndRelativePaths) {
  EXPECT_TRUE(ValidRoot("/home/ala/Desk"));
  // Judged after cleaning: this one becomes /home/ala/Desk, while "/.." below becomes "/" and is
  // refused.
  EXPECT_TRUE(ValidRoot("/home/ala/missing/../Desk"));
  EXPECT_FALSE(ValidRoot("/"));
  EXPECT_FALSE(ValidRoot("/.."));
  EXPECT_FALSE(ValidRoot("Desk"));
  EXPECT_FALSE(ValidRoot(""));
  EXPECT_FALSE(ValidRoot("/proc")) << "a mount root stands for a volume root";

  struct Pair {
    std::string a, b;
    bool overlap;
  };
  // Overlap means equal or one inside the other, with letter case ignored. It goes by whole names,
  // so /a/b and /a/bc are apart though one text begins the other.
  for (const Pair& c : {Pair{"/a/b", "/a/b", true}, Pair{"/a/b/", "/a/b", true}, Pair{"/a/B", "/a/b/c", true},
                        Pair{"/a/b/c", "/A/b", true}, Pair{"/a/b", "/a/bc", false}, Pair{"/a/b", "/a/c", false}}) {
    EXPECT_EQ(Overlaps(c.a, c.b), c.overlap) << c.a << " " << c.b;
  }

  struct Rel {
    std::string rel;
    bool safe;
  };
  // The separator is a backslash on every platform, so a forward slash is refused. Names that
  // Windows reserves for devices are refused too, with or without an extension.
  for (const Rel& c : {Rel{".", true}, Rel{"docs", true}, Rel{"docs\\deep", true}, Rel{".svn", true}, Rel{"", false},
                       Rel{"..", false}, Rel{"docs\\..\\x", false}, Rel{"docs\\.", false}, Rel{"docs\\", false},
                       Rel{"\\docs", false}, Rel{"docs\\\\deep", false}, Rel{"/etc", false}, Rel{"docs/deep", false},
                       Rel{"nul", false}, Rel{"docs\\COM1.txt", false}}) {
    EXPECT_EQ(SafeRel(c.rel), c.safe) << c.rel;
  }
  // JoinRel turns a relative path into one the system can open, and ChildRel builds the relative
  // path of a subfolder. In both, "." adds nothing.
  EXPECT_EQ(JoinRel("/w", "docs\\deep"), "/w/docs/deep");
  EXPECT_EQ(JoinRel("/w", "."), "/w");
  EXPECT_EQ(ChildRel(".", "docs"), "docs");
  EXPECT_EQ(ChildRel("docs", "deep"), "docs\\deep");
}

// --- probe ----------------------------------------------------------------------

TEST(LocalAllocationProbe, ReadsBlocksAndRefusesLinksAndSecondNames) {
  TempDir tmp;
  writeBytes(tmp / "f", 9000);
  fs::create_symlink(tmp / "f", tmp / "link");
  writeBytes(tmp / "shared", 10);
  // Both names now have a link count of 2. Counting the blocks under each would count the same
  // space twice.
  fs::create_hard_link(tmp / "shared", tmp / "second");
  const auto& probe = *FileSystemProber();

  auto f = probe.Probe((tmp / "f").string());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Bytes, blocksOf(tmp / "f"));
  EXPECT_FALSE(f->Directory);
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "f").c_str(), &st), 0);
  // The stamp is the last-write time in nanoseconds, seconds times 1,000,000,000 plus the rest, so
  // two writes within one second can still differ.
  EXPECT_EQ(f->Stamp, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);

  auto dir = probe.Probe(tmp.path().string());
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->Directory);

  // The target is an ordinary file that was just read without trouble, so the refusal is due to
  // the link itself.
  EXPECT_THAT(probe.Probe((tmp / "link").string()), FailsWith("allocation: unsupported reparse point"));
  EXPECT_THAT(probe.Probe((tmp / "second").string()), FailsWith("allocation: shared hardlink"));
  // The message comes from the system here, so only the failure is checked.
  EXPECT_FALSE(probe.Probe((tmp / "missing").string()).has_value());
  EXPECT_THAT(probe.OpenDirectory((tmp / "f").string()), FailsWith("allocation: not a directory"));
  fs::create_directories(tmp / "d");
  fs::create_directory_symlink(tmp / "d", tmp / "dlink");
  // A link to a folder is not one: it is not opened.
  EXPECT_THAT(probe.OpenDirectory((tmp / "dlink").string()), FailsWith("allocation: not a directory"));
}

// --- walks ------------------------------------------------------------------------

TEST(LocalAllocationWalk, AFullWalkCountsEveryBlockOfTheTree) {
  TempDir tmp;
  makeTree(tmp.path());
  // An empty earlier record leaves nothing to reuse, so each folder is read.
  auto r = unpaced().Scan(rootAt(tmp.path()), at(0), Record{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      r->Result,
      (Value{
          .Bytes = treeBlocks(tmp.path()), .Known = true, .State = "ready", .MeasuredAt = base::FormatRFC3339(at(0))}));
  std::vector<std::string> dirs;
  for (const auto& [rel, _] : r->Directories) dirs.push_back(rel);
  // The map sorts by text, which puts "." first. The keys use backslashes although the disk paths
  // here use slashes.
  EXPECT_THAT(dirs, ::testing::ElementsAre(".", ".svn", "docs", "docs\\deep", "empty"));
  // Children are kept as paths from the root, not as bare names, so they can be looked up directly
  // among the directories.
  EXPECT_THAT(r->Directories.at("docs").Children, ::testing::ElementsAre("docs\\deep"));
  // An entry holds the folder's own blocks and those of its direct files. The 70000 bytes of
  // big.bin belong to docs\deep, so adding up the entries counts nothing twice.
  EXPECT_EQ(r->Directories.at("docs").Bytes, blocksOf(tmp / "docs") + blocksOf(tmp / "docs" / "plan.txt"));
}

TEST(LocalAllocationWalk, WhatCannotBeCountedMakesItPartialWithTheEarlierValue) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  // Each case adds one name to a tree that was fully counted before, so any change in the result
  // comes from that name.
  const Case cases[] = {
      {"a link to a file", [](const fs::path& p) { fs::create_symlink(p / "top.txt", p / "docs" / "link"); }},
      {"a link to a folder", [](const fs::path& p) { fs::create_directory_symlink(p / "docs", p / "again"); }},
      {"a second name of a file",
       [](const fs::path& p) { fs::create_hard_link(p / "top.txt", p / "docs" / "deep" / "twin"); }},
      {"a name with a backslash", [](const fs::path& p) { writeBytes(p / "docs" / "a\\b", 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    makeTree(tmp.path());
    const Scanner s = unpaced();
    auto first = s.Scan(rootAt(tmp.path()), at(0), Record{});
    ASSERT_TRUE(first.has_value());
    // The new name changes its folder's stamp, so the second walk has to read that folder again
    // and meets the obstacle.
    c.spoil(tmp.path());
    auto second = s.Scan(rootAt(tmp.path()), at(1), *first);
    ASSERT_TRUE(second.has_value());
    // Bytes and MeasuredAt both stay those of the first walk. An incomplete sum would look like
    // space that was freed, so only the state changes.
    Value kept = first->Result;
    kept.State = "partial";
    EXPECT_EQ(second->Result, kept);
    // Without an earlier value the partial reading is what there is.
    auto alone = s.Scan(rootAt(tmp.path()), at(1), Record{});
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->Result.State, "partial");
    // Known although incomplete: the page can show a lower bound, with the state as its warning.
    EXPECT_TRUE(alone->Result.Known);
    EXPECT_GT(alone->Result.Bytes, 0);
  }
}

TEST(LocalAllocationWalk, AMissingRootOrOneOverTheFolderLimitIsPartial) {
  TempDir tmp;
  makeTree(tmp.path());
  auto missing = unpaced().Scan(rootAt(tmp / "gone"), at(0), Record{});
  ASSERT_TRUE(missing.has_value());
  // Nothing was counted, so the value is not known, yet it carries the time of the attempt.
  EXPECT_EQ(missing->Result,
            (Value{.Bytes = 0, .Known = false, .State = "partial", .MeasuredAt = base::FormatRFC3339(at(0))}));

  auto full = unpaced().Scan(rootAt(tmp.path()), at(0), Record{});
  ASSERT_TRUE(full.has_value());
  // The tree has five folders and the limit is three, so the walk has to give up part of the way.
  auto limited = unpaced(3).Scan(rootAt(tmp.path()), at(1), *full);
  ASSERT_TRUE(limited.has_value());
  EXPECT_LE(limited->Directories.size(), 3u);
  Value kept = full->Result;
  kept.State = "partial";
  EXPECT_EQ(limited->Result, kept);
}

TEST(LocalAllocationWalk, AFolderIsReadAgainOnlyWhenItChangedItsHintMovedOrItsReadingAged) {
  TempDir tmp;
  makeTree(tmp.path());
  const Scanner s = unpaced();
  Root root = rootAt(tmp.path());
  // The hint stands for a change marker from outside the file system; its text is only compared,
  // never read.
  root.Hints = {{"docs", "h1"}};
  auto first = s.Scan(root, at(0), Record{});
  ASSERT_TRUE(first.has_value());
  // The file grows while its folder's last-write time stays as it was.
  const int64_t before = blocksOf(tmp / "docs" / "plan.txt");
  {
    // Appending changes the file's last-write time but not its folder's, so the stamp of docs
    // cannot reveal the growth. The stream closes with the scope, which writes its data out before
    // the blocks are counted.
    std::ofstream grow(tmp / "docs" / "plan.txt", std::ios::app);
    grow << std::string(200000, 'y');
  }
  const int64_t growth = blocksOf(tmp / "docs" / "plan.txt") - before;
  // Without real growth the checks below would pass or fail for the wrong reason.
  ASSERT_GT(growth, 0);

  // The reading is 10 minutes old, the stamp and the hint are the same, so docs is not read and
  // the old figure stands.
  auto reused = s.Scan(root, at(10), *first);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->Result.Bytes, first->Result.Bytes);
  EXPECT_EQ(reused->Directories.at("docs").At, first->Directories.at("docs").At);

  Root hinted = root;
  hinted.Hints["docs"] = "h2";
  // Same time and same stamp as before; only the changed hint makes docs be read again.
  auto by_hint = s.Scan(hinted, at(10), *first);
  ASSERT_TRUE(by_hint.has_value());
  EXPECT_EQ(by_hint->Result.Bytes, first->Result.Bytes + growth);
  EXPECT_EQ(by_hint->Directories.at("docs").At, at(10));
  EXPECT_EQ(by_hint->Directories.at(".").At, at(0)) << "other folders keep their readings";

  // With stamp and hint unchanged, age alone forces the reading at 30 minutes. This bounds how
  // long growth inside a file can stay unseen.
  auto aged = s.Scan(root, at(30), *first);
  ASSERT_TRUE(aged.has_value());
  EXPECT_EQ(aged->Result.Bytes, first->Result.Bytes + growth);

  // A new file changes its folder's last-write time.
  writeBytes(tmp / "empty" / "new.bin", 40000);
  // Measured against the first record, in which docs has its old size. At one minute docs is
  // reused, so the sum rises by the new file alone and not by the growth of plan.txt.
  auto added = s.Scan(root, at(1), *first);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->Result.Bytes, first->Result.Bytes + blocksOf(tmp / "empty" / "new.bin"));
}

TEST(LocalAllocationWalk, AWalkThatRestsOnReadingsFiveMinutesOldIsStale) {
  TempDir tmp;
  makeTree(tmp.path());
  const Scanner s = unpaced();
  auto first = s.Scan(rootAt(tmp.path()), at(0), Record{});
  ASSERT_TRUE(first.has_value());
  // The edge lies between four and five minutes: at 4 the reused readings still count as ready, at
  // 5 they do not.
  auto later = s.Scan(rootAt(tmp.path()), at(4), *first);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Result.State, "ready");
  auto five = s.Scan(rootAt(tmp.path()), at(5), *first);
  ASSERT_TRUE(five.has_value());
  // MeasuredAt is the time of the readings, not of the walk that reused them, so the page shows
  // how old the figure really is.
  EXPECT_EQ(
      five->Result,
      (Value{.Bytes = first->Result.Bytes, .Known = true, .State = "stale", .MeasuredAt = base::FormatRFC3339(at(0))}));
}

TEST(LocalAllocationWalk, AFailedWaitDropsTheWalk) {
  TempDir tmp;
  makeTree(tmp.path());
  int calls = 0;
  const Scanner s{.Probe = FileSystemProber().get(),
                  .Wait = [&calls]() -> base::Status {
                    // The first five waits succeed, so the failure comes in the middle of the
                    // tree. Scan then returns the error itself and no half-filled record.
                    if (++calls == 6) return base::Fail("stop");
                    return base::Ok();
                  },
                  .MaxDirectories = 100000};
  EXPECT_THAT(s.Scan(rootAt(tmp.path()), at(0), Record{}), FailsWith("stop"));
}

// --- cache ----------------------------------------------------------------------

Record sampleRecord() {
  // Covers the less common forms in one record: a folder with a child and one without, a missing
  // time, a negative stamp and a hint. The total is 4096 + 8192 = 12288.
  return Record{
      .Directories = {{".", DirEntry{.Bytes = 4096, .Stamp = 17, .At = at(0), .Children = {"docs"}}},
                      {"docs", DirEntry{.Bytes = 8192, .Stamp = -3, .At = std::nullopt, .Children = {}}}},
      .Result = Value{.Bytes = 12288, .Known = true, .State = "partial", .MeasuredAt = "2027-01-01T10:00:00Z"},
      .Hints = {{".svn", "4:2026-12-01T00:00:00Z"}}};
}

std::string validCache() {
  return R"({"version":1,"records":{"s\u0000r\u0000/w":{"directories":{".":{"bytes":4096,"stamp":17,)"
         R"("at":"2027-01-15T08:00:00.25+01:00"}},"value":{"bytes":4096,"known":true,"state":"ready"}}}})";
}

TEST(LocalAllocationCache, SavedRecordsReadBackOwnerOnly) {
  TempDir tmp;
  const fs::path path = tmp / "gui" / "local-allocation.json";
  // The length is given because the key holds NULs; without it the string would end after the "s".
  const std::map<std::string, Record> records = {{std::string("s\0r\0/w", 6), sampleRecord()}};
  ASSERT_THAT(SaveCache(path, records), ::tavrel::testing::IsOk());
  EXPECT_EQ(LoadCache(path), records);
  // Read and write for the owner alone, and for the folder below the owner's search right as well.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string text = ReadFile(path);
  // Written for docs, which has no time. The comparison above shows that it reads back as none.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("at":"0001-01-01T00:00:00Z")"));
  EXPECT_THAT(text, ::testing::StartsWith(R"({"version":1,"records":{"s\u0000r\u0000/w":)"));
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename(), "local-allocation.json") << "no temporary file is left";
  }
}

TEST(LocalAllocationCache, AFileThatIsNotAValidCacheGivesNone) {
  TempDir tmp;
  const std::string good = validCache();
  // Proves that this text loads before the cases spoil it, so an empty result below is due to the
  // one thing each case changes.
  ASSERT_EQ(LoadCache([&] {
              WriteFile(tmp / "good.json", good);
              return tmp / "good.json";
            }())
                .size(),
            1u);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"another version", [&](const fs::path& p) { WriteFile(p, R"({"version":2,"records":{}})"); }},
      {"version as text", [&](const fs::path& p) { WriteFile(p, R"({"version":"1","records":{}})"); }},
      {"trailing data", [&](const fs::path& p) { WriteFile(p, good + " {}"); }},
      {"a member named twice", [&](const fs::path& p) { WriteFile(p, R"({"version":1,"version":1,"records":{}})"); }},
      {"over 32 MiB",
       [&](const fs::path& p) {
         std::string big = good;
         // The spaces go before the closing brace, so the text is still valid JSON and only its
         // size can be the reason for refusal.
         big.insert(big.size() - 1, std::string(kMaxCacheBytes, ' '));
         WriteFile(p, big);
       }},
      {"a link to a valid cache", [&](const fs::path& p) { fs::create_symlink(tmp / "good.json", p); }},
      {"a folder", [&](const fs::path& p) { fs::create_directories(p); }},
      {"not JSON", [&](const fs::path& p) { WriteFile(p, "version 1"); }},
  };
  // Adds the kinds of path that are not regular files, each with its own way of making one.
  for (const auto& nf : ::tavrel::testing::NotFiles()) cases.push_back({nf.name, nf.make});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, since some of them leave a folder or a link behind that the next
    // could not write over.
    const fs::path p = tmp / ("case-" + std::to_string(n++));
    c.make(p);
    EXPECT_TRUE(LoadCache(p).empty());
  }
  EXPECT_TRUE(LoadCache(tmp / "missing.json").empty());
}

TEST(LocalAllocationCache, BadRecordsAreDroppedAndTheRestKept) {
  TempDir tmp;
  auto record = [](std::string dirs, std::string value) {
    return R"({"directories":)" + dirs + R"(,"value":)" + value + "}";
  };
  const std::string dir = R"({".":{"bytes":1,"stamp":1,"at":"2027-01-01T00:00:00Z"}})";
  const std::string value = R"({"bytes":1,"known":true,"state":"ready"})";
  // Each differs from the good record in one point. The keys are the names of the cases; LoadCache
  // takes any key, so they cannot be what gets a record dropped.
  const std::pair<std::string, std::string> bad[] = {
      {"negative value", record(dir, R"({"bytes":-1,"known":true,"state":"ready"})")},
      {"unsafe folder", record(R"({"..\\x":{"bytes":1,"stamp":1,"at":"2027-01-01T00:00:00Z"}})", value)},
      {"negative folder", record(R"({".":{"bytes":-5,"stamp":1,"at":"2027-01-01T00:00:00Z"}})", value)},
      {"unsafe child",
       record(R"({".":{"bytes":1,"stamp":1,"at":"2027-01-01T00:00:00Z","children":["..\\up"]}})", value)},
      {"a time that is not one", record(R"({".":{"bytes":1,"stamp":1,"at":"yesterday"}})", value)},
      {"bytes as text", record(R"({".":{"bytes":"1","stamp":1,"at":"2027-01-01T00:00:00Z"}})", value)},
      {"no value", R"({"directories":{}})"},
  };
  // The good record comes first and shares the file with the bad ones, which shows that a bad
  // record costs only itself.
  std::string records = R"("good":)" + record(dir, value);
  for (const auto& [name, r] : bad) records += ",\"" + name + "\":" + r;
  WriteFile(tmp / "c.json", R"({"version":1,"records":{)" + records + "}}");
  auto loaded = LoadCache(tmp / "c.json");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.contains("good"));
}

TEST(LocalAllocationCache, LoadingStopsAtTheRecordAndFolderLimits) {
  TempDir tmp;
  std::map<std::string, Record> many;
  // Starting at 1000 keeps four digits in each key, so text order is number order. The keys run
  // from k1000 to k2029, and the first 1024 end at k2023.
  for (int i = 0; i < 1030; ++i) many["k" + std::to_string(1000 + i)] = sampleRecord();
  ASSERT_THAT(SaveCache(tmp / "many.json", many), ::tavrel::testing::IsOk());
  auto loaded = LoadCache(tmp / "many.json");
  ASSERT_EQ(loaded.size(), kMaxRecords);
  EXPECT_EQ(loaded.rbegin()->first, "k2023");

  std::map<std::string, Record> deep = {{"a", sampleRecord()}, {"b", sampleRecord()}, {"c", sampleRecord()}};
  // Gives b three folders while a and c have two. With the limit at 2, loading stops at b, so c is
  // lost too although it would fit.
  deep["b"].Directories["docs\\x"] = DirEntry{.Bytes = 1, .Stamp = 1, .At = at(0), .Children = {}};
  ASSERT_THAT(SaveCache(tmp / "deep.json", deep), ::tavrel::testing::IsOk());
  auto cut = LoadCache(tmp / "deep.json", 2);
  EXPECT_EQ(cut.size(), 1u) << "loading stops at the record over the folder limit";
  EXPECT_TRUE(cut.contains("a"));
}

// --- rounds on a fake clock ------------------------------------------------------------

struct FakeMeter {
  // Runs Rounds directly on the test's thread, without Run and its ticker. With the default pace
  // of zero a walk never sleeps, so a round finishes without anyone moving the clock.
  explicit FakeMeter(const fs::path& cache, std::chrono::nanoseconds pace = 0ns)
      : clock(std::make_shared<base::FakeClock>(at(0))),
        manager(
            ManagerOptions{.CachePath = cache,
                           .Clock = clock,
                           .Probe = nullptr,
                           .Bounds = Limits{.Round = 30s, .Pace = pace, .BusyPause = 1s, .MaxDirectories = 100000}}),
        rounds(manager, [this] { ++changes; }) {}
  // The order matters: the manager needs the clock, and rounds needs the manager and counts into
  // changes, so each is built after what it uses and destroyed before it.
  std::shared_ptr<base::FakeClock> clock;
  Manager manager;
  std::atomic<int> changes{0};
  Rounds rounds;
  base::Context ctx = base::Context::Background();
};

TEST(LocalAllocationRounds, ARootIsWalkedWhenNewAfterFiveMinutesOrThirtySecondsAfterItsHintChanged) {
  TempDir tmp;
  makeTree(tmp / "w");
  FakeMeter m(tmp / "gui" / "local-allocation.json");
  m.rounds.Start();
  Root root = rootAt(tmp / "w");
  root.Hints = {{".svn", "1:"}};
  m.manager.Update({root}, false);
  EXPECT_EQ(m.manager.Values().at("srv").State, "waiting");
  m.rounds.Round(m.ctx);
  const int64_t first = treeBlocks(tmp / "w");
  EXPECT_EQ(m.manager.Values().at("srv"),
            (Value{.Bytes = first, .Known = true, .State = "ready", .MeasuredAt = base::FormatRFC3339(at(0))}));
  EXPECT_EQ(m.changes, 1);

  writeBytes(tmp / "w" / "docs" / "more.bin", 50000);
  // Under five minutes since the walk and with the same hint, the root is not due even though a
  // file was added.
  m.clock->Advance(4min);
  m.rounds.Round(m.ctx);
  EXPECT_EQ(m.manager.Values().at("srv").Bytes, first) << "not due yet";
  root.Hints[".svn"] = "2:";
  // Names a folder that does not exist. Its hint must still end up in the record, or the root
  // would look changed in every later round.
  root.Hints["gone"] = "x";
  m.manager.Update({root}, false);
  m.rounds.Round(m.ctx);
  EXPECT_EQ(m.manager.Values().at("srv").Bytes, treeBlocks(tmp / "w")) << "a changed hint after 30 s";
  EXPECT_EQ(m.changes, 2);

  // More than 30 seconds after the last walk, so the hints are compared again; they match, and no
  // walk takes place.
  m.clock->Advance(4min);
  m.rounds.Round(m.ctx);
  EXPECT_EQ(m.changes, 2) << "nothing changed, and the hints are those of the record";
  // Completes five minutes since the second walk, which makes the root due whatever its hints say.
  m.clock->Advance(1min);
  writeBytes(tmp / "w" / "empty" / "x.bin", 9000);
  m.rounds.Round(m.ctx);
  EXPECT_EQ(m.manager.Values().at("srv").Bytes, treeBlocks(tmp / "w")) << "due five minutes after its last walk";
}

TEST(LocalAllocationRounds, BadOrOverlappingRootsArePartialAndABusyDesktopHoldsWalksBack) {
  TempDir tmp;
  makeTree(tmp / "w");
  makeTree(tmp / "v");
  // An empty path, so nothing is loaded or saved.
  FakeMeter m({});
  m.rounds.Start();
  // The roots of a and b differ only in letter case, and that of e lies inside a's. c is not
  // absolute and d is the top of the file system. None may be walked, and all must say so.
  m.manager.Update({rootAt(tmp / "w", "a"), rootAt(tmp / "W", "b"), rootAt("relative", "c"), rootAt("/", "d"),
                    rootAt(tmp / "w" / "docs", "e", "r2")},
                   false);
  m.rounds.Round(m.ctx);
  for (const char* server : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(m.manager.Values().at(server), (Value{.Bytes = 0, .Known = false, .State = "partial", .MeasuredAt = ""}))
        << server;
  }

  // A new path means a new key, so the partial value published for a's earlier root does not carry
  // over.
  m.manager.Update({rootAt(tmp / "v", "a")}, true);
  m.rounds.Round(m.ctx);
  EXPECT_EQ(m.manager.Values().at("a").State, "waiting");
  m.manager.Update({rootAt(tmp / "v", "a")}, false);
  m.rounds.Round(m.ctx);
  const Value measured = m.manager.Values().at("a");
  EXPECT_EQ(measured.State, "ready");

  // One measured root and one not measured yet: the measured bytes, partial.
  m.manager.Update({rootAt(tmp / "v", "a"), rootAt(tmp / "w", "a", "r2")}, true);
  EXPECT_EQ(m.manager.Values().at("a"),
            (Value{.Bytes = measured.Bytes, .Known = true, .State = "partial", .MeasuredAt = measured.MeasuredAt}));
  // A ready root that leaves the list is stale when it comes back.
  m.manager.Update({}, false);
  EXPECT_TRUE(m.manager.Values().empty());
  // Busy, and no round follows, so the state can only come from what Update did to the kept value.
  m.manager.Update({rootAt(tmp / "v", "a")}, true);
  EXPECT_EQ(m.manager.Values().at("a").State, "stale");
}

TEST(LocalAllocationRounds, RecordsAreSavedAtMostOnceAMinuteAndPublishedAsStaleAtTheNextStart) {
  TempDir tmp;
  makeTree(tmp / "w");
  makeTree(tmp / "v");
  const fs::path cache = tmp / "gui" / "local-allocation.json";
  Value saved;
  {
    FakeMeter m(cache);
    m.rounds.Start();
    m.manager.Update({rootAt(tmp / "w")}, false);
    m.rounds.Round(m.ctx);
    ASSERT_TRUE(fs::exists(cache)) << "the first walk is saved at once";
    const std::string once = ReadFile(cache);
    // w was walked 40 seconds ago and has no hints, so only v is measured. Its record waits in
    // memory because the last save is less than a minute old.
    m.clock->Advance(40s);
    m.manager.Update({rootAt(tmp / "w"), rootAt(tmp / "v", "srv", "r2")}, false);
    m.rounds.Round(m.ctx);
    EXPECT_EQ(ReadFile(cache), once) << "a second save within the minute waits";
    // Now 60 seconds after the save. Neither root is due, so it is the save at the end of the
    // round that writes the waiting record.
    m.clock->Advance(20s);
    m.rounds.Round(m.ctx);
    EXPECT_NE(ReadFile(cache), once);
    EXPECT_EQ(LoadCache(cache), m.rounds.Records());
    saved = m.manager.Values().at("srv");
  }
  FakeMeter again(cache);
  again.rounds.Start();
  // One notice for each of the two cached records, given before any roots are known.
  EXPECT_EQ(again.changes, 2);
  again.manager.Update({rootAt(tmp / "w"), rootAt(tmp / "v", "srv", "r2")}, true);
  // The rest must match: the sum of both roots and the older of their two times come back from the
  // file.
  Value stale = saved;
  stale.State = "stale";
  EXPECT_EQ(again.manager.Values().at("srv"), stale);
}

TEST(LocalAllocationRounds, OverTheRecordLimitTheOldestDormantRecordsGoFirst) {
  TempDir tmp;
  const fs::path cache = tmp / "local-allocation.json";
  // A current root that is never walked (its path is not absolute), so its
  // record keeps the oldest date of all.
  const Root live = rootAt("relative-live");
  std::map<std::string, Record> records;
  // With the live root's record this makes 1024, just what LoadCache takes. Each date is a minute
  // later than the one before, so dormant-1000 is the oldest.
  for (int i = 0; i < 1023; ++i) {
    Record r = sampleRecord();
    r.Result.MeasuredAt = base::FormatRFC3339(at(i));
    records["dormant-" + std::to_string(1000 + i)] = r;
  }
  Record old = sampleRecord();
  old.Result.MeasuredAt = "2000-01-01T00:00:00Z";
  records[RootKey(live)] = old;
  ASSERT_THAT(SaveCache(cache, records), ::tavrel::testing::IsOk());
  FakeMeter m(cache);
  m.rounds.Start();
  ASSERT_EQ(m.rounds.Records().size(), 1024u);
  // Two more roots' walks make 1026 records; the next round drops the two
  // oldest dormant ones.
  makeTree(tmp / "x");
  makeTree(tmp / "y");
  m.manager.Update({live, rootAt(tmp / "x", "s2"), rootAt(tmp / "y", "s3")}, false);
  m.rounds.Round(m.ctx);
  // Trimming happens at the start of a round, before the walks, so the two new records stay over
  // the limit until the next one.
  ASSERT_EQ(m.rounds.Records().size(), 1026u);
  // Lets the save interval pass, so the trimmed set is also written and can be compared with the
  // file below.
  m.clock->Advance(1min);
  m.rounds.Round(m.ctx);
  const auto& kept = m.rounds.Records();
  EXPECT_EQ(kept.size(), 1024u);
  EXPECT_TRUE(kept.contains(RootKey(live))) << "a current root's record stays, however old";
  EXPECT_FALSE(kept.contains("dormant-1000"));
  EXPECT_FALSE(kept.contains("dormant-1001"));
  EXPECT_TRUE(kept.contains("dormant-1002"));
  EXPECT_EQ(LoadCache(cache), kept);
}

// --- pacing -----------------------------------------------------------------------

// Runs one round on a task of its own while the test moves the fake clock.
class PacedRound {
 public:
  explicit PacedRound(FakeMeter& m) : m_(m) {
    runtime::Go(runtime::WithLifetime(m.ctx, &life_), "paced round", [this] {
      m_.rounds.Round(m_.ctx);
      done_.store(true);
    });
  }
  // Waits in the body, before any member is destroyed, because the task still uses them.
  ~PacedRound() { life_.Wait(); }
  // Waits until the walk sleeps on the clock (a pacing point or the busy
  // pause) or the round has ended; false when neither happens in time.
  bool Asleep() {
    // Measured in real time, since the fake clock stands still until the test moves it.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (m_.clock->PendingTimers() == 0 && !done_.load()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool Done() const { return done_.load(); }
  // Moves the clock on each pacing point until the round ends.
  bool Finish(std::chrono::nanoseconds step) {
    while (!done_.load()) {
      if (!Asleep()) return false;
      // Asleep also returns true when the round has ended, so this is asked again before the clock
      // moves.
      if (!done_.load()) m_.clock->Advance(step);
    }
    return true;
  }

 private:
  FakeMeter& m_;
  runtime::Lifetime life_;
  std::atomic<bool> done_{false};
};

TEST(LocalAllocationPacing, ABusyDesktopPausesARunningWalkAndARemovedRootEndsIt) {
  TempDir tmp;
  makeTree(tmp / "w");
  {
    FakeMeter m({}, 10ms);
    m.manager.Update({rootAt(tmp / "w")}, false);
    PacedRound round(m);
    // The walk is now in its first pacing sleep, so the busy flag set next is sure to be seen when
    // that sleep ends.
    ASSERT_TRUE(round.Asleep());
    m.manager.Update({rootAt(tmp / "w")}, true);
    m.clock->Advance(10ms);
    ASSERT_TRUE(round.Asleep());
    // Half of the one-second busy pause. The pause is not cut short, so even after the flag is
    // cleared the other half has to pass before the walk goes on.
    m.clock->Advance(500ms);
    ASSERT_TRUE(round.Asleep());
    EXPECT_FALSE(round.Done()) << "paused for the second the busy flag holds";
    EXPECT_EQ(m.manager.Values().at("srv").State, "waiting");
    m.manager.Update({rootAt(tmp / "w")}, false);
    m.clock->Advance(500ms);
    ASSERT_TRUE(round.Finish(10ms));
    EXPECT_EQ(m.manager.Values().at("srv").Bytes, treeBlocks(tmp / "w"));
  }
  {
    FakeMeter m({}, 10ms);
    m.manager.Update({rootAt(tmp / "w")}, false);
    PacedRound round(m);
    ASSERT_TRUE(round.Asleep());
    m.clock->Advance(10ms);
    ASSERT_TRUE(round.Asleep());
    // The next wait finds the key gone and fails, which ends the walk. Nothing is stored and no
    // change is reported, as if it had never begun.
    m.manager.Update({}, false);
    ASSERT_TRUE(round.Finish(10ms));
    EXPECT_TRUE(m.rounds.Records().empty());
    EXPECT_EQ(m.changes, 0);
  }
}

// The whole task in real time: a root given after the start is walked on
// the wake-up, not the ticker, every step at least the pace apart, and the
// cache is saved by the end.
TEST(LocalAllocationPacing, ARunMeasuresAGivenRootAtItsPaceAndSavesItsRecord) {
  TempDir tmp;
  writeBytes(tmp / "w" / "a.txt", 100);
  writeBytes(tmp / "w" / "b.txt", 5000);
  writeBytes(tmp / "w" / "sub" / "c.txt", 20000);
  const fs::path cache = tmp / "gui" / "local-allocation.json";
  // With an hour between ticks and at most two minutes of waiting below, a tick cannot be what
  // starts the walk.
  Manager manager(
      ManagerOptions{.CachePath = cache, .Clock = nullptr, .Probe = nullptr, .Bounds = Limits{.Round = 1h}});
  std::mutex mu;
  std::condition_variable cv;
  bool measured = false;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  runtime::Lifetime life;
  runtime::Go(runtime::WithLifetime(ctx, &life), "meter", [&] {
    manager.Run(ctx, [&] {
      // The callback runs on the meter's task, so the flag needs the mutex it shares with the
      // waiting test.
      std::lock_guard lock(mu);
      measured = true;
      cv.notify_all();
    });
  });
  const auto start = std::chrono::steady_clock::now();
  manager.Update({rootAt(tmp / "w")}, false);
  {
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so a walk that finished earlier is not missed.
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return measured; }));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  // Run saves what is left before it returns, so the cache may be read only after this.
  life.Wait();
  EXPECT_EQ(manager.Values().at("srv").Bytes, treeBlocks(tmp / "w"));
  // Two folders: before each, before its names, before each batch of names
  // (one with names, one empty) and before each of its four entries.
  EXPECT_GE(took, 12 * 10ms);
  EXPECT_EQ(LoadCache(cache).size(), 1u);
}

}  // namespace
}  // namespace tavrel::localallocation
