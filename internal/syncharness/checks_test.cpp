#include "internal/syncharness/checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::syncharness {
namespace {

using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

LogEntry Rev(int64_t n, std::string id, std::vector<std::pair<std::string, std::string>> paths) {
  LogEntry e;
  e.revision = n;
  if (!id.empty()) e.revprops[kCommitIDProperty] = std::move(id);
  e.paths = std::move(paths);
  return e;
}

// A real repository's head against the model: the same tree matches; a
// changed, a missing and an unknown file, and a gone path still there, are
// each told apart.
TEST(SyncChecks, HeadAgainstTheModel) {
  TempDir tmp;
  const auto repo = tmp / "repo";
  ASSERT_THAT(RunTool({"svnadmin", "create", repo.string()}), IsOk());
  WriteFile(tmp / "import" / "a" / "one.txt", "one\n");
  WriteFile(tmp / "import" / "old.txt", "old\n");
  WriteFile(tmp / "import" / "stray.txt", "stray\n");
  ASSERT_THAT(RunTool({"svn", "import", "-q", "-m", "first", (tmp / "import").string(), "file://" + repo.string()}),
              IsOk());
  auto head = ReadHead(repo, tmp / "scratch");
  ASSERT_TRUE(head.has_value()) << head.error().Message();

  Model m;
  m.Seed({{"a/one.txt", "one\n"}, {"old.txt", "old\n"}, {"stray.txt", "stray\n"}});
  EXPECT_TRUE(CompareHead(m, *head).Matches(true)) << CompareHead(m, *head).Describe();

  m.Record({.kind = OpKind::kRenameFile, .path = "old.txt", .to = "new.txt"});
  m.Record({.kind = OpKind::kChangeFile, .path = "a/one.txt", .content = "changed\n"});
  Model unknown;
  unknown.Seed({{"a/one.txt", "one\n"}, {"old.txt", "old\n"}});
  const HeadDiff d = CompareHead(m, *head);
  EXPECT_EQ(d.missing, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(d.wrong, std::vector<std::string>{"a/one.txt"});
  EXPECT_EQ(d.lingering, std::vector<std::string>{"old.txt"});
  EXPECT_TRUE(d.unexpected.empty());
  EXPECT_EQ(CompareHead(unknown, *head).unexpected, std::vector<std::string>{"stray.txt"});
  EXPECT_TRUE(Verify(repo, 0, 1));
}

// The history: an identifier on two revisions, a revision without one, a
// file changed more often than written and a path deleted twice are found;
// a history that matches the writes is clean.
TEST(SyncChecks, HistoryAgainstTheWrites) {
  Model m;
  m.Seed({{"a.txt", "a\n"}});
  m.Record({.kind = OpKind::kChangeFile, .path = "a.txt", .content = "a2\n"});
  m.Record({.kind = OpKind::kNewFile, .path = "b.txt", .content = "b\n"});
  const std::vector<LogEntry> clean = {Rev(2, "x", {{"M", "a.txt"}}), Rev(3, "y", {{"A", "b.txt"}, {"A", "b.txt"}})};
  EXPECT_TRUE(CheckHistory(m, clean).Clean()) << CheckHistory(m, clean).Describe();
  EXPECT_EQ(Touches(clean, "b.txt"), 1);

  const std::vector<LogEntry> bad = {Rev(2, "x", {{"M", "a.txt"}}), Rev(3, "x", {{"A", "b.txt"}}),
                                     Rev(4, "", {{"M", "b.txt"}}),  Rev(5, "z", {{"D", "c.txt"}}),
                                     Rev(6, "w", {{"D", "c.txt"}}), Rev(7, "v", {{"M", "a.txt"}})};
  const HistoryFindings f = CheckHistory(m, bad);
  EXPECT_EQ(f.doubled_ids.at("x"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(f.unidentified, std::vector<int64_t>{4});
  EXPECT_EQ(f.doubled_changes.at("b.txt"), 2);
  EXPECT_EQ(f.doubled_changes.at("c.txt"), 2);
  EXPECT_EQ(f.doubled_changes.count("a.txt"), 0u) << "a.txt was written twice (seed and change)";

  // A renamed folder may come as a copy, or as additions of each folder and
  // file it carried.
  m.Seed({{"d/sub/c.txt", "c\n"}});
  m.Record({.kind = OpKind::kRenameFolder, .path = "d", .to = "e"});
  const std::vector<LogEntry> moved = {Rev(8, "m", {{"A", "e"}, {"A", "e/sub"}, {"A", "e/sub/c.txt"}, {"D", "d"}})};
  EXPECT_TRUE(CheckHistory(m, moved).Clean()) << CheckHistory(m, moved).Describe();
}

// A real repository's log: each revision's number, author, changed paths
// with their actions and revision properties.
TEST(SyncChecks, TheLogOfARealRepository) {
  TempDir tmp;
  const std::string url = "file://" + (tmp / "repo").string();
  ASSERT_TRUE(RunTool({"svnadmin", "create", (tmp / "repo").string()}));
  WriteFile(tmp / "f.txt", "one\n");
  ASSERT_TRUE(RunTool({"svnmucc", "--config-dir", (tmp / "cfg").string(), "--username", "ann", "-m", "one",
                       "--with-revprop", "agitator:outside=step 1", "put", (tmp / "f.txt").string(), url + "/f.txt"}));
  ASSERT_TRUE(RunTool({"svnmucc", "--config-dir", (tmp / "cfg").string(), "--username", "bob", "-m", "two", "mv",
                       url + "/f.txt", url + "/g.txt"}));
  auto log = ReadLog(tmp / "repo", 1, 2);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].revision, 1);
  EXPECT_EQ((*log)[0].author, "ann");
  EXPECT_EQ((*log)[0].paths, (std::vector<std::pair<std::string, std::string>>{{"A", "f.txt"}}));
  EXPECT_EQ((*log)[0].revprops.at("agitator:outside"), "step 1");
  EXPECT_EQ((*log)[0].message, "one");
  EXPECT_EQ((*log)[1].author, "bob");
  EXPECT_EQ((*log)[1].paths, (std::vector<std::pair<std::string, std::string>>{{"D", "f.txt"}, {"A", "g.txt"}}));
}

}  // namespace
}  // namespace tavrel::syncharness
