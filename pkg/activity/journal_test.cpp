// journal_test.cpp: the journal against real files in temporary folders.
#include "pkg/activity/journal.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/activity/document.hpp"
#include "pkg/activity/test_support.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::activity {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Paths;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2023-11-14T22:13:20Z
const base::Clock::WallTime kStart{seconds(1'700'000'000)};
constexpr const char* kStartText = "2023-11-14T22:13:20Z";

Entry E(std::string repo, std::string path, std::string_view kind, std::string_view stage, int64_t rev = 0,
        std::string error = "", std::optional<int64_t> size = std::nullopt) {
  Entry e;
  e.RepoID = std::move(repo);
  e.Path = std::move(path);
  e.Kind = std::string(kind);
  e.Stage = std::string(stage);
  e.Revision = rev;
  e.ErrorID = std::move(error);
  e.Size = size;
  return e;
}

WallTime At(base::Clock::WallTime t) { return WallTime(t.time_since_epoch()); }

class JournalTest : public ::testing::Test {
 protected:
  // Inode of the journal file, or 0 when missing: every write renames a new
  // file over it, so an unchanged inode proves that nothing was written.
  ino_t Inode() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string Bytes() const { return tavrel::testing::ReadFile(path_); }

  std::shared_ptr<Journal> OpenJournal(int limit = 20) {
    auto j = Open(path_, limit, clock_);
    EXPECT_TRUE(j.has_value()) << base::ErrorText(j);
    return j ? *j : nullptr;
  }

  // Makes every later write fail at its rename: a non-empty folder cannot be
  // replaced by a file. Works for root too, unlike permissions.
  void BlockWrites() {
    fs::remove(path_);
    fs::create_directories(path_ / "blocker");
  }
  void UnblockWrites() { fs::remove_all(path_); }

  tavrel::testing::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  fs::path path_ = dir_.path() / "share" / "tavrel" / "recent-activity.json";
};

TEST_F(JournalTest, MissingFileOpensEmptyAndFirstRecordCreatesFolderAndFile) {
  auto j = OpenJournal();
  EXPECT_TRUE(j->List().empty());
  EXPECT_TRUE(j->Sessions().empty());
  EXPECT_FALSE(fs::exists(path_.parent_path().parent_path())) << "open must not write";

  ASSERT_TRUE(j->Record(E("r1", "a.txt", kKindAdded, kStageDetected)));
  struct stat st;
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path_.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Bytes(), std::string(R"({
  "schema": "tavrel.activity/v1",
  "entries": [
    {
      "repo_id": "r1",
      "path": "a.txt",
      "kind": "added",
      "stage": "detected",
      "detected_at": ")") +
                         kStartText + R"(",
      "updated_at": ")" + kStartText +
                         R"("
    }
  ]
}
)");
}

TEST_F(JournalTest, FileBytesOrderAndOptionalMembers) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r1", "docs/b&c.txt", kKindAdded, kStagePending, 0, "", 0)));
  clock_->Advance(milliseconds(1500));
  ASSERT_TRUE(j->Record(E("r1", "docs/a.txt", kKindModified, kStagePublished, 7, "", 120)));
  // Same instant: ordered by repository identifier, then path.
  ASSERT_TRUE(j->Record(E("r0", "z.txt", kKindDeleted, kStageFailed, 0, "2023-11-14T22:13:21Z:SYNC-0101")));
  ASSERT_TRUE(j->RecordSession({"4f7d1c2e-0000-4000-8000-000000000001", "started", "0.1.0", kZeroTime}));

  EXPECT_EQ(Bytes(), R"({
  "schema": "tavrel.activity/v1",
  "entries": [
    {
      "repo_id": "r0",
      "path": "z.txt",
      "kind": "deleted",
      "stage": "failed",
      "detected_at": "2023-11-14T22:13:21.5Z",
      "updated_at": "2023-11-14T22:13:21.5Z",
      "error_id": "2023-11-14T22:13:21Z:SYNC-0101"
    },
    {
      "repo_id": "r1",
      "path": "docs/a.txt",
      "kind": "modified",
      "stage": "published",
      "detected_at": "2023-11-14T22:13:21.5Z",
      "updated_at": "2023-11-14T22:13:21.5Z",
      "revision": 7,
      "size": 120
    },
    {
      "repo_id": "r1",
      "path": "docs/b\u0026c.txt",
      "kind": "added",
      "stage": "pending",
      "detected_at": "2023-11-14T22:13:20Z",
      "updated_at": "2023-11-14T22:13:20Z",
      "size": 0
    }
  ],
  "sessions": [
    {
      "id": "4f7d1c2e-0000-4000-8000-000000000001",
      "phase": "started",
      "version": "0.1.0",
      "at": "2023-11-14T22:13:21.5Z"
    }
  ]
}
)");
  EXPECT_THAT(Paths(j->List()), ElementsAre("z.txt", "docs/a.txt", "docs/b&c.txt"));

  // No temporary file is left beside the journal.
  std::vector<std::string> names;
  for (const auto& d : fs::directory_iterator(path_.parent_path())) names.push_back(d.path().filename());
  EXPECT_THAT(names, ElementsAre("recent-activity.json"));

  // Reopening reads back the same journal, and rewriting it gives the same bytes.
  const std::string before = Bytes();
  auto again = OpenJournal();
  EXPECT_EQ(again->List(), j->List());
  EXPECT_EQ(again->Sessions(), j->Sessions());
  ASSERT_TRUE(again->Forget("r9", "none"));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(again->Record(E("r2", "n.txt", kKindAdded, kStageDetected)));
  ASSERT_TRUE(again->Forget("r2", "n.txt"));
  EXPECT_EQ(Bytes(), before);
}

TEST_F(JournalTest, EmptyJournalStillWritesEntriesArray) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "a", kKindAdded, kStagePending)));
  ASSERT_TRUE(j->Forget("r", "a"));
  EXPECT_EQ(Bytes(), "{\n  \"schema\": \"tavrel.activity/v1\",\n  \"entries\": []\n}\n");
}

TEST_F(JournalTest, OpenRefusals) {
  const std::string entry_head =
      R"({"schema":"tavrel.activity/v1","entries":[{"repo_id":"r","path":"a","kind":"added",)";
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"schema version 2", R"({"schema":"tavrel.activity/v2","entries":[]})", "activity journal is invalid"},
      {"no schema", R"({"entries":[]})", "activity journal is invalid"},
      {"empty file", "", "activity journal is invalid"},
      {"text after the object", "{\"schema\":\"tavrel.activity/v1\"}\nextra", "activity journal is invalid"},
      {"second object", "{\"schema\":\"tavrel.activity/v1\"}{}", "activity journal is invalid"},
      {"not an object", "[]", "activity journal is invalid"},
      {"null document", "null", "activity journal is invalid"},
      {"bad time text",
       entry_head + R"("stage":"pending","detected_at":"yesterday","updated_at":"2023-11-14T22:13:20Z"}]})",
       "activity journal is invalid"},
      {"revision as text",
       entry_head + R"("stage":"published","detected_at":"2023-11-14T22:13:20Z",)" +
           R"("updated_at":"2023-11-14T22:13:20Z","revision":"7"}]})",
       "activity journal is invalid"},
      {"fractional revision",
       entry_head + R"("stage":"published","detected_at":"2023-11-14T22:13:20Z",)" +
           R"("updated_at":"2023-11-14T22:13:20Z","revision":7.5}]})",
       "activity journal is invalid"},
      {"entries not an array", R"({"schema":"tavrel.activity/v1","entries":{}})", "activity journal is invalid"},
      {"published with revision 0",
       entry_head + R"("stage":"published","detected_at":"2023-11-14T22:13:20Z",)" +
           R"("updated_at":"2023-11-14T22:13:20Z"}]})",
       "published activity requires a revision"},
      {"missing detection time", entry_head + R"("stage":"pending","updated_at":"2023-11-14T22:13:20Z"}]})",
       "activity timestamps are invalid"},
      {"zero detection time as written elsewhere",
       entry_head + R"("stage":"pending","detected_at":"0001-01-01T00:00:00Z",)" +
           R"("updated_at":"2023-11-14T22:13:20Z"}]})",
       "activity timestamps are invalid"},
      {"null entry", R"({"schema":"tavrel.activity/v1","entries":[null]})",
       "activity repository and relative path are required"},
      {"negative size",
       entry_head + R"("stage":"pending","detected_at":"2023-11-14T22:13:20Z",)" +
           R"("updated_at":"2023-11-14T22:13:20Z","size":-1}]})",
       "activity size is invalid"},
  };
  for (const Case& c : cases) {
    tavrel::testing::WriteFile(path_, c.bytes);
    auto j = Open(path_, 20, clock_);
    ASSERT_FALSE(j.has_value()) << c.name;
    EXPECT_EQ(j.error().Message(), c.want) << c.name;
    EXPECT_EQ(Bytes(), c.bytes) << c.name << ": nothing is repaired";
  }

  auto rel = Open("share/recent-activity.json", 20, clock_);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Message(), "activity journal path must be absolute");

  // A read error other than a missing file is returned as it is.
  fs::remove(path_);
  fs::create_directories(path_);
  auto dir = Open(path_, 20, clock_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(dir.error().Message(), ::testing::HasSubstr(path_.native()));
}

TEST_F(JournalTest, OpenKeepsValidSessionsAndLastOfDuplicateKeys) {
  std::string sessions;
  for (int i = 1; i <= 25; ++i) {
    if (!sessions.empty()) sessions += ",";
    sessions += R"({"id":"s)" + std::to_string(i) + R"(","phase":"started","version":"v","at":"2023-11-14T22:13:20Z"})";
  }
  sessions += R"(,{"id":"bad","phase":"paused","version":"v","at":"2023-11-14T22:13:20Z"})";
  sessions += R"(,{"id":"","phase":"stopping","version":"v","at":"2023-11-14T22:13:20Z"})";
  sessions += R"(,{"id":"nt","phase":"stopping","version":"v"})";
  sessions += R"(,null)";
  const std::string bytes = R"({"future":1,"schema":"tavrel.activity/v1","entries":[)"
                            R"({"repo_id":"r","path":"docs\\a.txt","kind":"added","stage":"pending","x":[1],)"
                            R"("detected_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"},)"
                            R"({"repo_id":"r","path":"docs/a.txt","kind":"modified","stage":"pending","size":null,)"
                            R"("detected_at":"2023-11-14T22:13:20+01:00","updated_at":"2023-11-14T22:13:20.25+01:00"})"
                            R"(],"sessions":[)" +
                            sessions + "]}";
  tavrel::testing::WriteFile(path_, bytes);
  auto j = OpenJournal();
  ASSERT_TRUE(j);
  std::vector<Entry> list = j->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "docs/a.txt");
  EXPECT_EQ(list[0].Kind, "modified");
  EXPECT_EQ(list[0].UpdatedAt, At(kStart) - std::chrono::hours(1) + milliseconds(250));
  EXPECT_FALSE(list[0].Size.has_value());
  std::vector<SessionEvent> held = j->Sessions();
  ASSERT_EQ(held.size(), 20u);
  EXPECT_EQ(held.front().ID, "s6");
  EXPECT_EQ(held.back().ID, "s25");
  EXPECT_EQ(Bytes(), bytes) << "opening never rewrites";
}

TEST_F(JournalTest, OpenTrimsInMemoryOnly) {
  {
    auto wide = OpenJournal(5);
    for (int rev = 1; rev <= 4; ++rev) {
      ASSERT_TRUE(wide->Record(E("r", "f" + std::to_string(rev), kKindModified, kStagePublished, rev)));
      clock_->Advance(seconds(1));
    }
  }
  const std::string bytes = Bytes();
  auto narrow = OpenJournal(2);
  EXPECT_THAT(Paths(narrow->List()), ElementsAre("f4", "f3"));
  EXPECT_EQ(Bytes(), bytes);
}

TEST_F(JournalTest, RecordMergesOverTheExistingEntry) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "docs/a.txt", kKindModified, kStagePending, 0, "", 120)));
  clock_->Advance(seconds(5));
  // A deletion without size keeps the known size; the detection time stays.
  ASSERT_TRUE(j->Record(E("r", "docs/a.txt", kKindDeleted, kStagePending)));
  std::vector<Entry> list = j->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Kind, "deleted");
  EXPECT_EQ(list[0].Size, 120);
  EXPECT_EQ(list[0].DetectedAt, At(kStart));
  EXPECT_EQ(list[0].UpdatedAt, At(kStart) + seconds(5));

  // An empty kind takes the existing one; the last writer's spelling is kept.
  clock_->Advance(seconds(1));
  ASSERT_TRUE(j->Record(E("r", "docs\\a.txt", "", kStagePublishing)));
  list = j->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Kind, "deleted");
  EXPECT_EQ(list[0].Path, "docs\\a.txt");
  EXPECT_EQ(list[0].Stage, "publishing");

  // Without an existing entry an empty kind is refused.
  base::Status st = j->Record(E("r", "other.txt", "", kStagePending));
  EXPECT_EQ(base::ErrorText(st), "activity kind is invalid");
}

TEST_F(JournalTest, RepeatedPublishedReportChangesNothing) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "a.txt", kKindModified, kStagePublished, 7, "", 10)));
  const ino_t ino = Inode();
  const std::string bytes = Bytes();
  clock_->Advance(seconds(30));

  ASSERT_TRUE(j->Record(E("r", "a.txt", kKindModified, kStagePublished, 7, "", 10)));
  // Absent kind and size take the existing ones and so count as equal.
  ASSERT_TRUE(j->Record(E("r", "a.txt", "", kStagePublished, 7)));
  EXPECT_EQ(Inode(), ino);
  EXPECT_EQ(Bytes(), bytes);
  EXPECT_EQ(j->List()[0].UpdatedAt, At(kStart));

  // Any difference is news.
  struct Case {
    const char* name;
    Entry e;
  };
  const Case cases[] = {
      {"other revision", E("r", "a.txt", kKindModified, kStagePublished, 8, "", 10)},
      {"other size", E("r", "a.txt", kKindModified, kStagePublished, 8, "", 11)},
      {"other kind", E("r", "a.txt", kKindAdded, kStagePublished, 8, "", 11)},
  };
  for (const Case& c : cases) {
    const ino_t before = Inode();
    clock_->Advance(seconds(1));
    ASSERT_TRUE(j->Record(c.e)) << c.name;
    EXPECT_NE(Inode(), before) << c.name;
    EXPECT_EQ(j->List()[0].UpdatedAt, At(clock_->WallNow())) << c.name;
  }
  Entry moved = E("r", "a.txt", kKindAdded, kStagePublished, 8, "", 11);
  moved.DetectedAt = At(kStart) + seconds(1);
  const ino_t before = Inode();
  ASSERT_TRUE(j->Record(moved));
  EXPECT_NE(Inode(), before) << "other detection time";
}

TEST_F(JournalTest, RefusedEntriesChangeNothing) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "keep.txt", kKindAdded, kStagePending)));
  const ino_t ino = Inode();
  Entry future = E("r", "keep.txt", kKindAdded, kStagePending);
  future.DetectedAt = At(kStart) + seconds(60);
  struct Case {
    Entry e;
    const char* want;
  };
  const Case cases[] = {
      {E("r", "..", kKindAdded, kStagePending), "activity repository and relative path are required"},
      {E("r", ".", kKindAdded, kStagePending), "activity repository and relative path are required"},
      {E("r", "../x.txt", kKindAdded, kStagePending), "activity repository and relative path are required"},
      {E(" ", "x.txt", kKindAdded, kStagePending), "activity repository and relative path are required"},
      {E("r", "keep.txt", kKindAdded, kStagePending, 3), "unfinished activity cannot have a result"},
      {E("r", "keep.txt", kKindAdded, kStageReceived), "published activity requires a revision"},
      {future, "activity timestamps are invalid"},
  };
  const std::vector<Entry> before = j->List();
  for (const Case& c : cases) {
    EXPECT_EQ(base::ErrorText(j->Record(c.e)), c.want) << c.e.Path;
    EXPECT_EQ(j->List(), before);
    EXPECT_EQ(Inode(), ino);
  }
}

TEST_F(JournalTest, TwoSpellingsOfOnePathAreOneEntry) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "docs\\a.txt", kKindAdded, kStageDetected)));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(j->Record(E("r", "docs/a.txt", kKindAdded, kStagePending)));
  EXPECT_THAT(Paths(j->List()), ElementsAre("docs/a.txt"));
  ASSERT_TRUE(j->Forget("r", "docs\\a.txt"));
  EXPECT_TRUE(j->List().empty());
}

TEST_F(JournalTest, TrimmingKeepsNewestGroupsOfEachCategory) {
  auto j = OpenJournal(2);
  for (int rev = 7; rev <= 9; ++rev) {
    ASSERT_TRUE(j->Record(E("r", "p" + std::to_string(rev), kKindModified, kStagePublished, rev)));
    ASSERT_TRUE(j->Record(E("r", "q" + std::to_string(rev), kKindModified, kStagePublished, rev)));
    clock_->Advance(seconds(1));
  }
  for (int rev = 1; rev <= 3; ++rev) {
    ASSERT_TRUE(j->Record(E("r", "v" + std::to_string(rev), kKindAdded, kStageReceived, rev)));
    clock_->Advance(seconds(1));
  }
  EXPECT_THAT(Paths(j->List()), ElementsAre("v3", "v2", "p9", "q9", "p8", "q8"));
  // The file holds what memory holds.
  auto reread = OpenJournal(100);
  EXPECT_EQ(reread->List(), j->List());

  // A new group pushes the oldest other group out.
  ASSERT_TRUE(j->Record(E("r", "new", kKindAdded, kStagePending)));
  EXPECT_THAT(Paths(j->List()), ElementsAre("new", "v3", "v2", "p9", "q9"));
}

TEST_F(JournalTest, FailedWriteKeepsRecordAndForgetInMemory) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "gone.txt", kKindAdded, kStagePending)));
  BlockWrites();
  base::Status st = j->Record(E("r", "a.txt", kKindAdded, kStagePending));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("rename"));
  EXPECT_FALSE(j->Forget("r", "gone.txt"));
  EXPECT_THAT(Paths(j->List()), ElementsAre("a.txt"));
  std::vector<std::string> names;
  for (const auto& d : fs::directory_iterator(path_.parent_path())) names.push_back(d.path().filename());
  EXPECT_THAT(names, ElementsAre("recent-activity.json")) << "temporary files are removed";

  UnblockWrites();
  clock_->Advance(seconds(1));
  ASSERT_TRUE(j->Record(E("r", "b.txt", kKindAdded, kStagePending)));
  EXPECT_THAT(Paths(OpenJournal()->List()), ElementsAre("b.txt", "a.txt"));
}

TEST_F(JournalTest, RecordHydration) {
  struct Case {
    const char* name;
    std::optional<Entry> existing;
    int64_t rev;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, 5, true},
      {"same received revision", E("r", "a.txt", kKindModified, kStageReceived, 5), 5, false},
      {"older received revision", E("r", "a.txt", kKindModified, kStageReceived, 4), 5, true},
      {"newer published revision", E("r", "a.txt", kKindModified, kStagePublished, 6), 5, false},
      {"older published revision", E("r", "a.txt", kKindModified, kStagePublished, 4), 5, true},
      {"pending local change", E("r", "a.txt", kKindModified, kStagePending), 5, false},
      {"detected local change", E("r", "a.txt", kKindModified, kStageDetected), 5, false},
      {"publishing local change", E("r", "a.txt", kKindModified, kStagePublishing), 5, false},
      {"failed local change", E("r", "a.txt", kKindModified, kStageFailed, 0, "x"), 5, false},
      {"reconciled", E("r", "a.txt", kKindModified, kStageReconciled), 5, true},
  };
  for (const Case& c : cases) {
    tavrel::testing::TempDir dir;
    auto opened = Open(dir / "recent-activity.json", 20, clock_);
    ASSERT_TRUE(opened);
    auto j = *opened;
    if (c.existing) {
      ASSERT_TRUE(j->Record(*c.existing)) << c.name;
    }
    const std::vector<Entry> before = j->List();
    clock_->Advance(seconds(1));
    auto got = j->RecordHydration(E("r", "a.txt", kKindModified, kStageReceived, c.rev));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    if (c.want) {
      ASSERT_EQ(j->List().size(), 1u);
      EXPECT_EQ(j->List()[0].Stage, "received") << c.name;
      EXPECT_EQ(j->List()[0].Revision, c.rev) << c.name;
    } else {
      EXPECT_EQ(j->List(), before) << c.name;
    }
  }

  auto j = OpenJournal();
  EXPECT_EQ(base::ErrorText(j->RecordHydration(E("r", "a.txt", kKindAdded, kStagePublished, 5))),
            "hydration requires a received revision");
  EXPECT_EQ(base::ErrorText(j->RecordHydration(E("r", "a.txt", kKindAdded, kStageReceived, 0))),
            "hydration requires a received revision");
  EXPECT_EQ(base::ErrorText(j->RecordHydration(E("r", "../a.txt", kKindAdded, kStageReceived, 3))),
            "activity repository and relative path are required");
  EXPECT_EQ(Inode(), 0u);
}

TEST_F(JournalTest, RepairCompletedPublication) {
  struct Case {
    const char* name;
    Entry existing;
    Entry receipt;
    seconds receipt_after;  // receipt time relative to the entry's UpdatedAt
    bool want;
  };
  const Entry pending = E("r", "a.txt", kKindModified, kStagePending, 0, "", 3);
  const Entry receipt = E("r", "a.txt", kKindModified, kStagePublished, 12);
  const std::vector<Case> cases = {
      {"pending entry", pending, receipt, seconds(1), true},
      {"receipt at the same instant", pending, receipt, seconds(0), true},
      {"detected entry", E("r", "a.txt", kKindModified, kStageDetected), receipt, seconds(1), true},
      {"publishing entry", E("r", "a.txt", kKindModified, kStagePublishing), receipt, seconds(1), true},
      {"other spelling of the path", pending, E("r", "./a.txt", kKindModified, kStagePublished, 12), seconds(1), true},
      {"entry changed after the receipt", pending, receipt, seconds(-1), false},
      {"failed entry", E("r", "a.txt", kKindModified, kStageFailed, 0, "e"), receipt, seconds(1), false},
      {"published entry", E("r", "a.txt", kKindModified, kStagePublished, 11), receipt, seconds(1), false},
      {"other kind", E("r", "a.txt", kKindAdded, kStagePending), receipt, seconds(1), false},
      {"other path", pending, E("r", "b.txt", kKindModified, kStagePublished, 12), seconds(1), false},
  };
  for (const Case& c : cases) {
    tavrel::testing::TempDir dir;
    auto opened = Open(dir / "recent-activity.json", 20, clock_);
    ASSERT_TRUE(opened);
    auto j = *opened;
    ASSERT_TRUE(j->Record(c.existing)) << c.name;
    const Entry before = j->List()[0];
    clock_->Advance(seconds(10));
    auto got = j->RepairCompletedPublication(c.receipt, before.UpdatedAt + c.receipt_after);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    Entry after = j->List()[0];
    if (c.want) {
      Entry expect = before;
      expect.Stage = "published";
      expect.Revision = 12;
      EXPECT_EQ(after, expect) << c.name << ": times, size and spelling stay";
      auto reread = Open(dir / "recent-activity.json", 20, clock_);
      ASSERT_TRUE(reread);
      EXPECT_EQ((*reread)->List(), std::vector<Entry>{expect}) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
    }
  }

  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(pending));
  const ino_t ino = Inode();
  EXPECT_EQ(*j->RepairCompletedPublication(receipt, kZeroTime), false);
  EXPECT_EQ(base::ErrorText(j->RepairCompletedPublication(E("r", "a.txt", kKindModified, kStagePending), At(kStart))),
            "completed activity repair requires a published receipt");
  EXPECT_EQ(
      base::ErrorText(j->RepairCompletedPublication(E("r", "a.txt", kKindModified, kStagePublished, 0), At(kStart))),
      "completed activity repair requires a published receipt");
  EXPECT_EQ(base::ErrorText(
                j->RepairCompletedPublication(E("r", "a.txt", kKindModified, kStagePublished, 3, "e"), At(kStart))),
            "completed activity repair requires a published receipt");
  EXPECT_EQ(Inode(), ino);

  // A failed write puts the journal back as it was.
  const std::vector<Entry> before = j->List();
  BlockWrites();
  auto failed = j->RepairCompletedPublication(receipt, clock_->WallNow());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(j->List(), before);
}

TEST_F(JournalTest, RecordSession) {
  auto j = OpenJournal();
  const SessionEvent started{"s1", "started", "1.2.3", kZeroTime};
  ASSERT_TRUE(j->RecordSession(started));
  const ino_t ino = Inode();
  clock_->Advance(seconds(1));
  ASSERT_TRUE(j->RecordSession(started));
  ASSERT_TRUE(j->RecordSession({"s1", "started", "other", At(kStart) + seconds(9)}));
  EXPECT_EQ(Inode(), ino) << "the same identifier and phase is written once";
  EXPECT_EQ(j->Sessions(), (std::vector<SessionEvent>{{"s1", "started", "1.2.3", At(kStart)}}));

  for (const SessionEvent& bad :
       {SessionEvent{"", "started", "v", kZeroTime}, SessionEvent{"s2", "paused", "v", kZeroTime},
        SessionEvent{"s2", "", "v", kZeroTime}}) {
    EXPECT_EQ(base::ErrorText(j->RecordSession(bad)), "invalid session event") << bad.Phase;
  }
  EXPECT_EQ(Inode(), ino);

  ASSERT_TRUE(j->RecordSession({"s1", "stopping", "1.2.3", kZeroTime}));
  for (int i = 2; i <= 21; ++i) ASSERT_TRUE(j->RecordSession({"s" + std::to_string(i), "started", "v", kZeroTime}));
  std::vector<SessionEvent> held = j->Sessions();
  ASSERT_EQ(held.size(), 20u);
  EXPECT_EQ(held.front().ID, "s2");
  EXPECT_EQ(OpenJournal()->Sessions(), held);

  BlockWrites();
  EXPECT_FALSE(j->RecordSession({"s22", "started", "v", kZeroTime}));
  EXPECT_EQ(j->Sessions(), held) << "a failed write puts the events back";
}

TEST_F(JournalTest, ForgetUnknownKeyDoesNotWrite) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Forget("r", "a.txt"));
  EXPECT_EQ(Inode(), 0u);
  ASSERT_TRUE(j->Record(E("r", "a.txt", kKindAdded, kStagePending)));
  const ino_t ino = Inode();
  ASSERT_TRUE(j->Forget("r", "b.txt"));
  ASSERT_TRUE(j->Forget("r2", "a.txt"));
  EXPECT_EQ(Inode(), ino);
  ASSERT_TRUE(j->Forget("r", "a.txt"));
  EXPECT_NE(Inode(), ino);
}

TEST_F(JournalTest, ForgetBatchRemovesTheRepositorysPathsInOneWrite) {
  auto j = OpenJournal();
  for (const char* p : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(j->Record(E("r", p, kKindAdded, kStagePending)));
  ASSERT_TRUE(j->Record(E("r2", "a.txt", kKindAdded, kStagePending)));
  const ino_t ino = Inode();
  const std::vector<std::string> unknown = {"x.txt", "y/z.txt"};
  ASSERT_TRUE(j->ForgetBatch("r", unknown));
  EXPECT_EQ(Inode(), ino) << "nothing to forget writes nothing";

  const std::vector<std::string> paths = {"a.txt", "x.txt", "c.txt", "a.txt"};
  ASSERT_TRUE(j->ForgetBatch("r", paths));
  EXPECT_NE(Inode(), ino);
  std::vector<std::string> left;
  for (const Entry& e : j->List()) left.push_back(e.RepoID + ":" + e.Path);
  EXPECT_THAT(left, UnorderedElementsAre("r:b.txt", "r2:a.txt"));
  EXPECT_EQ(OpenJournal()->List(), j->List());

  BlockWrites();
  const std::vector<std::string> rest = {"b.txt"};
  EXPECT_FALSE(j->ForgetBatch("r", rest));
  EXPECT_THAT(Paths(j->List()), ElementsAre("a.txt")) << "a failed write keeps the removal in memory";
}

TEST_F(JournalTest, NarrowViewsFindTheOthers) {
  std::shared_ptr<Writer> writer = OpenJournal();
  ASSERT_TRUE(writer->Record(E("r", "a.txt", kKindAdded, kStagePending)));
  auto lister = std::dynamic_pointer_cast<Lister>(writer);
  ASSERT_NE(lister, nullptr);
  EXPECT_THAT(Paths(lister->List()), ElementsAre("a.txt"));
  EXPECT_NE(std::dynamic_pointer_cast<CompletedRepairer>(writer), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SessionLister>(lister), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<BatchRecorder>(writer), nullptr);
  std::shared_ptr<Recorder> recorder = writer;
  ASSERT_TRUE(recorder->Record(E("r", "b.txt", kKindAdded, kStageReceived, 2)));
  ASSERT_TRUE(writer->Forget("r", "a.txt"));
  EXPECT_THAT(Paths(lister->List()), ElementsAre("b.txt"));
}

TEST_F(JournalTest, ListAndSessionsAreCopies) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->Record(E("r", "a.txt", kKindAdded, kStagePending)));
  std::vector<Entry> list = j->List();
  list[0].Stage = "published";
  list.clear();
  EXPECT_EQ(j->List()[0].Stage, "pending");
}

TEST_F(JournalTest, RecordBatchMatchesRecordsWithOneWrite) {
  std::vector<Entry> batch = {
      E("r", "a.txt", kKindAdded, kStageDetected, 0, "", 5),
      E("r", "../bad", kKindAdded, kStagePending),
      E("r", "b.txt", kKindModified, kStagePending),
      E("r", "a.txt", "", kStagePending),  // merges over the first one
      E("r", "c.txt", kKindModified, kStagePublished),
  };
  auto j = OpenJournal();
  std::vector<base::Status> got = j->RecordBatch(batch);
  ASSERT_EQ(got.size(), batch.size());
  std::vector<std::string> errors;
  for (const base::Status& st : got) errors.push_back(base::ErrorText(st));
  EXPECT_THAT(errors, ElementsAre("", "activity repository and relative path are required", "", "",
                                  "published activity requires a revision"));
  const std::string batched = Bytes();

  tavrel::testing::TempDir other;
  auto seq = Open(other / "recent-activity.json", 20, clock_);
  ASSERT_TRUE(seq);
  for (const Entry& e : batch) (void)(*seq)->Record(e);
  EXPECT_EQ(tavrel::testing::ReadFile(other / "recent-activity.json"), batched);
  EXPECT_EQ((*seq)->List(), j->List());

  // Nothing stored, nothing written.
  const ino_t ino = Inode();
  got = j->RecordBatch(std::vector<Entry>{E("r", "..", kKindAdded, kStagePending)});
  EXPECT_FALSE(got[0]);
  EXPECT_EQ(Inode(), ino);

  // A failed write is the answer of every entry that changed the journal.
  BlockWrites();
  got = j->RecordBatch(
      std::vector<Entry>{E("r", "d.txt", kKindAdded, kStagePending), E("r", "", kKindAdded, kStagePending)});
  EXPECT_THAT(base::ErrorText(got[0]), ::testing::HasSubstr("rename"));
  EXPECT_EQ(base::ErrorText(got[1]), "activity repository and relative path are required");
  EXPECT_EQ(j->List().size(), 3u) << "the entry stays in memory";
}

// RecordAll takes the batch where the recorder has one and each entry by
// itself where it has not: the same answers and the same file either way.
TEST_F(JournalTest, RecordAllAnswersEachEntryEitherWay) {
  struct OneByOne final : Recorder {
    explicit OneByOne(Journal& j) : journal(j) {}
    base::Status Record(const Entry& e) override { return journal.Record(e); }
    Journal& journal;
  };
  const std::vector<Entry> batch = {E("r", "a.txt", kKindAdded, kStagePending), E("r", "", kKindAdded, kStagePending),
                                    E("r", "b.txt", kKindModified, kStagePending)};
  auto j = OpenJournal();
  std::vector<std::string> batched;
  for (const base::Status& st : RecordAll(*j, batch)) batched.push_back(base::ErrorText(st));
  EXPECT_THAT(batched, ElementsAre("", "activity repository and relative path are required", ""));

  tavrel::testing::TempDir other;
  auto seq = Open(other / "recent-activity.json", 20, clock_);
  ASSERT_TRUE(seq);
  OneByOne single(**seq);
  std::vector<std::string> alone;
  for (const base::Status& st : RecordAll(single, batch)) alone.push_back(base::ErrorText(st));
  EXPECT_EQ(alone, batched);
  EXPECT_EQ(tavrel::testing::ReadFile(other / "recent-activity.json"), Bytes());
}

TEST_F(JournalTest, ConcurrentWritersAllReachTheFile) {
  // The real clock: concurrent calls take their own times.
  auto opened = Open(path_, 20);
  ASSERT_TRUE(opened);
  auto j = *opened;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
        EXPECT_TRUE(j->Record(E("r", path, kKindAdded, kStageDetected)));
        EXPECT_TRUE(j->Record(E("r", path, kKindAdded, kStagePending)));
        if (i % 10 == 0) {
          EXPECT_TRUE(j->Forget("r", path));
        }
        if (i % 10 == 1) {
          EXPECT_TRUE(j->RecordSession({"s" + std::to_string(t), "started", "v", kZeroTime}));
        }
        (void)j->List();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const size_t want = kThreads * (kPerThread - kPerThread / 10);
  EXPECT_EQ(j->List().size(), want);
  auto reread = Open(path_, 20);
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->List(), j->List());
  EXPECT_EQ((*reread)->Sessions().size(), static_cast<size_t>(kThreads));
}

// What a run of Records writes to disk: the whole file each time it is
// replaced (a new inode) and what the side log grows by.
struct WrittenBytes {
  fs::path file;
  ino_t file_ino = 0;
  ino_t log_ino = 0;
  off_t log_size = 0;
  uint64_t total = 0;
  uint64_t rewrites = 0;

  void Look() {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && st.st_ino != file_ino) {
      file_ino = st.st_ino;
      total += static_cast<uint64_t>(st.st_size);
      ++rewrites;
    }
    const fs::path log = fs::path(file.native() + ".log");
    if (::stat(log.c_str(), &st) != 0) {
      log_ino = 0;
      log_size = 0;
      return;
    }
    if (st.st_ino != log_ino || st.st_size < log_size) log_size = 0;
    total += static_cast<uint64_t>(st.st_size - log_size);
    log_ino = st.st_ino;
    log_size = st.st_size;
  }
};

std::vector<Entry> ManyFiles(int n, std::string_view stage) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(E("repo", "projects/batch-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat",
                    kKindAdded, stage, 0, "", 4096 + i));
  }
  return out;
}

// A mass change journaled one Record per event costs disk writes in
// proportion to the number of events, and what is on disk (the file and
// its side log) opens as the journal that wrote it.
TEST_F(JournalTest, RecordPerEventWritesLinearBytes) {
  auto run = [&](int n) {
    tavrel::testing::TempDir dir;
    WrittenBytes w{dir / "recent-activity.json"};
    auto j = Open(w.file, 20, clock_);
    EXPECT_TRUE(j);
    for (const std::string_view stage : {kStageDetected, kStagePending}) {
      for (const Entry& e : ManyFiles(n, stage)) {
        clock_->Advance(milliseconds(1));
        EXPECT_TRUE((*j)->Record(e));
        w.Look();
      }
    }
    auto reread = Open(w.file, 20, clock_);
    EXPECT_TRUE(reread);
    if (reread) {
      EXPECT_EQ((*reread)->List(), (*j)->List());
    }
    EXPECT_EQ((*j)->List().size(), static_cast<size_t>(n));
    return w;
  };
  const WrittenBytes small = run(200);
  const WrittenBytes large = run(800);
  // Four times the events: about four times the bytes (sixteen times with a
  // whole rewrite per event), and only a few more whole rewrites.
  EXPECT_LT(large.total, 6 * small.total) << small.total << " then " << large.total;
  EXPECT_LT(large.rewrites, small.rewrites + 20) << small.rewrites << " then " << large.rewrites;
}

// A side log is replayed only over the file it continues: one left behind
// by a crash after the file was rewritten is void, and a torn last record
// ends the replay.
TEST_F(JournalTest, SideLogReplaysOnlyOverItsFile) {
  const fs::path log = fs::path(path_.native() + ".log");
  auto j = OpenJournal();
  for (const Entry& e : ManyFiles(300, kStagePending)) {
    clock_->Advance(milliseconds(1));
    ASSERT_TRUE(j->Record(e));
  }
  clock_->Advance(milliseconds(1));
  ASSERT_TRUE(j->Record(E("repo", "late/one.txt", kKindAdded, kStagePending)));
  clock_->Advance(milliseconds(1));
  ASSERT_TRUE(j->Record(E("repo", "late/two.txt", kKindAdded, kStagePending)));
  ASSERT_TRUE(fs::exists(log)) << "a large journal appends";
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(OpenJournal()->List(), j->List());

  // Torn last record: everything before it is there.
  const std::string whole = tavrel::testing::ReadFile(log);
  tavrel::testing::WriteFile(log, whole.substr(0, whole.size() - 3));
  std::vector<Entry> want = j->List();
  want.erase(want.begin());  // late/two.txt, the newest
  EXPECT_EQ(OpenJournal()->List(), want);

  // A whole rewrite voids the side log; put back, it changes nothing.
  tavrel::testing::WriteFile(log, whole);
  auto k = OpenJournal();
  ASSERT_TRUE(k->Forget("repo", "late/two.txt"));
  EXPECT_FALSE(fs::exists(log));
  tavrel::testing::WriteFile(log, whole);
  EXPECT_EQ(OpenJournal()->List(), k->List());
  EXPECT_EQ(k->List().size(), 300u + 1u);
  const std::vector<Entry> listed = k->List();
  std::vector<const Entry*> order;
  for (const Entry& e : listed) order.push_back(&e);
  EXPECT_EQ(Bytes(), detail::EncodeDocument(order, {})) << "the file alone is the whole journal in its usual bytes";
}

}  // namespace
}  // namespace tavrel::activity
