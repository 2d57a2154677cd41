// entry_test.cpp: entry keys, validity rules and group trimming.
#include "pkg/activity/entry.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/activity/test_support.hpp"

namespace tavrel::activity {
namespace {

using std::chrono::seconds;
using testsupport::Paths;

// A fixed instant, well after kZeroTime, so the timestamp rule does not depend on the clock.
const WallTime kT0{seconds(1'700'000'000)};

// The baseline must pass each rule by itself; otherwise a case that edits one field could fail for
// a reason other than the one it names. DetectedAt and UpdatedAt are equal, the earliest update
// the rule allows.
Entry Valid() {
  Entry e;
  e.RepoID = "r1";
  e.Path = "docs/a.txt";
  e.Kind = std::string(kKindModified);
  e.Stage = std::string(kStagePending);
  e.DetectedAt = kT0;
  e.UpdatedAt = kT0;
  return e;
}

TEST(ValidateEntry, RulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*edit)(Entry&);
    const char* want;  // "" for valid
  };
  // The blank repository holds a space, a tab and a no-break space, so trimming has to know
  // Unicode white space and not only ASCII. The path cases cover both ways to be refused: rooted
  // as written, or leaving the root once cleaned.
  const Case cases[] = {
      {"valid pending", [](Entry&) {}, ""},
      {"blank repo", [](Entry& e) { e.RepoID = " \t\u00a0"; }, "activity repository and relative path are required"},
      {"empty path", [](Entry& e) { e.Path = ""; }, "activity repository and relative path are required"},
      {"absolute path", [](Entry& e) { e.Path = "/etc/x"; }, "activity repository and relative path are required"},
      {"backslash-rooted path", [](Entry& e) { e.Path = "\\x"; }, "activity repository and relative path are required"},
      {"dot", [](Entry& e) { e.Path = "."; }, "activity repository and relative path are required"},
      {"dot dot", [](Entry& e) { e.Path = ".."; }, "activity repository and relative path are required"},
      {"escapes root", [](Entry& e) { e.Path = "../x"; }, "activity repository and relative path are required"},
      {"escapes after cleaning", [](Entry& e) { e.Path = "a/../../x"; },
       "activity repository and relative path are required"},
      {"escapes with backslashes", [](Entry& e) { e.Path = "..\\x"; },
       "activity repository and relative path are required"},
      {"cleans to dot", [](Entry& e) { e.Path = "a/.."; }, "activity repository and relative path are required"},
      {"dotdot prefix of a name is fine", [](Entry& e) { e.Path = "..x/a"; }, ""},
      {"path rule before kind",
       [](Entry& e) {
         // The kind set next is wrong as well; the path message must win because that rule is
         // tested first.
         e.Path = "..";
         e.Kind = "moved";
       },
       "activity repository and relative path are required"},
      {"bad kind", [](Entry& e) { e.Kind = "moved"; }, "activity kind is invalid"},
      {"empty kind", [](Entry& e) { e.Kind = ""; }, "activity kind is invalid"},
      {"kind before stage",
       [](Entry& e) {
         // Kind and stage are both unknown, and only the kind is reported.
         e.Kind = "x";
         e.Stage = "x";
       },
       "activity kind is invalid"},
      {"failed without id",
       [](Entry& e) {
         e.Stage = "failed";
         // Present but blank: the ID is trimmed before the emptiness test, so two spaces count as
         // none.
         e.ErrorID = "  ";
       },
       "failed activity requires an error ID"},
      {"failed with revision",
       [](Entry& e) {
         e.Stage = "failed";
         e.ErrorID = "x";
         // The ID is good here, so the revision alone breaks the rule; the message is the same as
         // for a missing ID.
         e.Revision = 3;
       },
       "failed activity requires an error ID"},
      {"failed ok",
       [](Entry& e) {
         // Revision stays 0 from the baseline, which a failed entry needs in order to pass.
         e.Stage = "failed";
         e.ErrorID = "2024-01-01T00:00:00Z:SYNC-0001";
       },
       ""},
      {"pending with revision", [](Entry& e) { e.Revision = 1; }, "unfinished activity cannot have a result"},
      {"detected with error",
       [](Entry& e) {
         e.Stage = "detected";
         e.ErrorID = "x";
       },
       "unfinished activity cannot have a result"},
      {"publishing with revision",
       [](Entry& e) {
         e.Stage = "publishing";
         e.Revision = 2;
       },
       "unfinished activity cannot have a result"},
      {"published without revision", [](Entry& e) { e.Stage = "published"; }, "published activity requires a revision"},
      {"received negative revision",
       [](Entry& e) {
         e.Stage = "received";
         // "received" shares the branch of "published", hence the wording of the expected message.
         // The test there is for a revision above 0, so a negative one is refused like 0.
         e.Revision = -1;
       },
       "published activity requires a revision"},
      {"published with error",
       [](Entry& e) {
         e.Stage = "published";
         // A valid revision, so that the error ID set next is the only thing left to refuse.
         e.Revision = 4;
         e.ErrorID = "x";
       },
       "published activity requires a revision"},
      {"published ok",
       [](Entry& e) {
         e.Stage = "published";
         e.Revision = 4;
       },
       ""},
      {"reconciled with revision",
       [](Entry& e) {
         e.Stage = "reconciled";
         // A revision that "published" would accept is refused for this stage, which carries no
         // result.
         e.Revision = 4;
       },
       "reconciled activity cannot claim a commit"},
      {"unknown stage", [](Entry& e) { e.Stage = "done"; }, "activity stage is invalid"},
      {"zero detected", [](Entry& e) { e.DetectedAt = kZeroTime; }, "activity timestamps are invalid"},
      {"updated before detected", [](Entry& e) { e.UpdatedAt = kT0 - seconds(1); }, "activity timestamps are invalid"},
      {"negative size", [](Entry& e) { e.Size = -1; }, "activity size is invalid"},
      {"zero size", [](Entry& e) { e.Size = 0; }, ""},
      {"stage before times",
       [](Entry& e) {
         // The unknown stage returns before the timestamp rule is reached, so the zero time below
         // goes unreported.
         e.Stage = "nope";
         e.DetectedAt = kZeroTime;
       },
       "activity stage is invalid"},
  };
  for (const Case& c : cases) {
    // A fresh entry for each case, so that edits do not carry over to the next one.
    Entry e = Valid();
    c.edit(e);
    base::Status st = detail::ValidateEntry(e);
    // An accepted entry is expected to give the empty text, which lets one comparison serve both
    // outcomes; the case name tells which row failed.
    EXPECT_EQ(base::ErrorText(st), c.want) << c.name;
  }
}

TEST(EntryKey, SpellingsOfOnePathShareAKey) {
  struct Case {
    const char* a;
    const char* b;
  };
  // One pair for each thing normalizing undoes: a backslash, a doubled slash, a leading "./", a
  // ".." that cancels a directory, and a trailing slash.
  const Case same[] = {
      {"docs\\a.txt", "docs/a.txt"},     {"docs//a.txt", "docs/a.txt"}, {"./docs/a.txt", "docs/a.txt"},
      {"docs/x/../a.txt", "docs/a.txt"}, {"docs/a.txt/", "docs/a.txt"},
  };
  for (const Case& c : same) {
    EXPECT_EQ(detail::EntryKey("r", c.a), detail::EntryKey("r", c.b)) << c.a;
  }
  // The length is given because the constructor without it would stop at the NUL and yield just
  // "r". It is 1 for the repository, 1 for the NUL and 10 for the path.
  EXPECT_EQ(detail::EntryKey("r", "docs/a.txt"), std::string("r\0docs/a.txt", 12));
  EXPECT_NE(detail::EntryKey("r1", "a"), detail::EntryKey("r2", "a"));
  // Letter case is kept: the key is lexical, as the writer spelt the name.
  EXPECT_NE(detail::EntryKey("r", "A.txt"), detail::EntryKey("r", "a.txt"));
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "../../a/.." the last ".." cancels only "a", leaving "../..". In "a/../.." the second one
  // has nothing left to cancel and stays, whereas in "/../a" the root absorbs it.
  const Case cases[] = {
      {"", "."},         {".", "."},      {"a/b/", "a/b"}, {"a//b", "a/b"},    {"../a", "../a"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"/", "/"},      {"a/./b/.", "a/b"}, {"../../a/..", "../.."},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::CleanPath(c.in), c.want) << c.in;
}

// Starts from the valid entry and sets the fields that make up a group, plus the path, by which
// the tests below tell entries apart. LimitGroups does not validate, so a combination need not be
// one the journal would store.
Entry Grouped(std::string repo, std::string path, std::string_view stage, int64_t rev, std::string error = "") {
  Entry e = Valid();
  e.RepoID = std::move(repo);
  e.Path = std::move(path);
  e.Stage = std::string(stage);
  e.Revision = rev;
  e.ErrorID = std::move(error);
  return e;
}

TEST(LimitGroups, KeepsFirstGroupsPerCategory) {
  struct Case {
    const char* name;
    std::vector<Entry> in;
    int limit;
    std::vector<std::string> want;
  };
  // In the second case, limit 2, p9 and p8 fill the slots of the other stages while v5 and v4 fill
  // those of "received", so v3 and p7 go. In the third, "b" is refused but "c" is kept, since
  // revision 3 already holds the only slot. In the fourth, e1, e2 and the pending group of "r"
  // take the three slots; the pending group of "s" comes too late, while f3 and q3 join groups
  // already admitted.
  const std::vector<Case> cases = {
      {"published revisions 9, 8, 7 with limit 2 keep 9 and 8",
       {Grouped("r", "a9", kStagePublished, 9), Grouped("r", "b9", kStagePublished, 9),
        Grouped("r", "a8", kStagePublished, 8), Grouped("r", "a7", kStagePublished, 7)},
       2,
       {"a9", "b9", "a8"}},
      {"received counted apart from other groups",
       {Grouped("r", "p9", kStagePublished, 9), Grouped("r", "v5", kStageReceived, 5),
        Grouped("r", "p8", kStagePublished, 8), Grouped("r", "v4", kStageReceived, 4),
        Grouped("r", "v3", kStageReceived, 3), Grouped("r", "p7", kStagePublished, 7)},
       2,
       {"p9", "v5", "p8", "v4"}},
      {"a refused group stays refused when met again",
       {Grouped("r", "a", kStagePublished, 3), Grouped("r", "b", kStagePublished, 2),
        Grouped("r", "c", kStagePublished, 3)},
       1,
       {"a", "c"}},
      {"failures grouped by error ID, unfinished stages by repository",
       {Grouped("r", "f1", kStageFailed, 0, "e1"), Grouped("r", "f2", kStageFailed, 0, "e2"),
        Grouped("r", "f3", kStageFailed, 0, "e1"), Grouped("r", "q1", kStagePending, 0),
        Grouped("s", "q2", kStagePending, 0), Grouped("r", "q3", kStagePending, 0)},
       3,
       {"f1", "f2", "f3", "q1", "q3"}},
      {"a limit that is not positive is 20", {Grouped("r", "x", kStagePublished, 1)}, 0, {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Paths(LimitGroups(c.in, c.limit)), c.want) << c.name;
}

TEST(LimitGroups, DefaultLimitKeepsTwentyGroupsOfEachCategory) {
  std::vector<Entry> in;
  // Thirty revisions, 100 down to 71, each once as published and once as received: more groups
  // than the default limit admits in either category.
  for (int rev = 100; rev > 70; --rev) {
    in.push_back(Grouped("r", "p" + std::to_string(rev), kStagePublished, rev));
    in.push_back(Grouped("r", "v" + std::to_string(rev), kStageReceived, rev));
  }
  // The limit of -5 is replaced by 20, so revisions 100 to 81 stay in both categories, 40 entries
  // in all.
  std::vector<Entry> kept = LimitGroups(in, -5);
  // ASSERT rather than EXPECT: back() below is undefined on an empty vector, so the test must stop
  // here if the count is wrong.
  ASSERT_EQ(kept.size(), 40u);
  // Each received entry is pushed after the published one of the same revision, so the last one
  // kept is the received entry of 81.
  EXPECT_EQ(kept.back().Path, "v81");
}

TEST(LimitGroups, NoLimitWithinOneGroup) {
  std::vector<Entry> in;
  // All 5000 share repository, stage and revision, so together they use a single slot.
  for (int i = 0; i < 5000; ++i) in.push_back(Grouped("r", "f" + std::to_string(i), kStagePublished, 7));
  in.push_back(Grouped("r", "old", kStagePublished, 6));
  // With limit 1 that slot is taken, so "old", of revision 6, is the one entry dropped from 5001.
  EXPECT_EQ(LimitGroups(in, 1).size(), 5000u);
}

}  // namespace
}  // namespace tavrel::activity
