// anchors_test.cpp: the Explorer shortcut mark and the retirement guard of
// Explorer points.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::localrepo {
namespace {

using testsupport::StoreTest;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Only the start of the message, which is why it is matched with FailsContaining.
constexpr char kRetirement[] = "this release has no Explorer point support";

TEST_F(StoreTest, RecordsThatNeedRetirement) {
  struct Row {
    const char* name;
    std::function<void(Record&)> change;
    bool needs;
  };
  // An attached or abandoned point needs retirement; a detached or deleted one does not. If the
  // server's deletion was observed, a detached point still counts until its local cleanup is
  // completed. The last row shows that a conversion ID alone makes an ordinary copy count.
  const std::vector<Row> rows = {
      {"ordinary attached copy", [](Record&) {}, false},
      {"attached point", [](Record& r) { r.Anchor = r.Sparse = true; }, true},
      {"abandoned point",
       [](Record& r) {
         r.Anchor = true;
         r.State = "abandoned";
       },
       true},
      {"point detached normally",
       [](Record& r) {
         r.Anchor = true;
         r.State = "detached";
       },
       false},
      {"withdrawn point awaiting cleanup",
       [](Record& r) {
         r.Anchor = true;
         r.State = "detached";
         r.RemoteDeletionObserved = true;
       },
       true},
      {"withdrawn point cleaned up",
       [](Record& r) {
         r.Anchor = true;
         r.State = "detached";
         r.RemoteDeletionObserved = r.LocalCleanupCompleted = true;
       },
       false},
      {"deleted point",
       [](Record& r) {
         r.Anchor = true;
         r.State = "deleted";
       },
       false},
      {"ordinary copy reserved for conversion",
       [](Record& r) { r.ConversionID = "33333333-3333-4333-8333-333333333333"; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh attached record, so a change function states only the
    // difference.
    Record r = Attached("repo", "/w/repo");
    row.change(r);
    EXPECT_EQ(r.NeedsAnchorRetirement(), row.needs);
  }
}

TEST_F(StoreTest, RetirementChecksVisitAllOrOneServer) {
  Record point = Attached("pt", "/w/pt");
  point.Anchor = point.Sparse = true;
  point.State = "abandoned";
  Record plain = Attached("repo", "/w/repo");
  // With the plain copy on a server of its own, the check for "other" can succeed while the point
  // on "srv" still blocks the check over all servers.
  plain.ServerID = "other";
  WriteRecords({point, plain});
  auto store = Open();
  EXPECT_THAT(store->CheckAnchorRetirement(), FailsContaining(kRetirement));
  EXPECT_THAT(store->CheckServerAnchorRetirement("srv"), FailsContaining(kRetirement));
  EXPECT_THAT(store->CheckServerAnchorRetirement("other"), IsOk());
  EXPECT_THAT(store->CheckServerAnchorRetirement(""), FailsWith("server ID is required"));
  EXPECT_THAT(store->RetireAnchors(), FailsContaining(kRetirement));
  // A refused retirement must not switch points off: a new one can still begin afterwards.
  EXPECT_THAT(store->BeginAnchorAttach("srv", "pt2", "/w/pt2", false), IsOk());
}

TEST_F(StoreTest, RetiredStoreRefusesNewPointsUntilReopened) {
  auto store = Open();
  ASSERT_THAT(store->RetireAnchors(), IsOk());
  EXPECT_THAT(store->BeginAnchorAttach("srv", "pt", "/w/pt", false),
              FailsWith("Explorer points are disabled until the client restarts after its update"));
  // Retirement concerns points only, so an ordinary attachment still begins on the same store.
  EXPECT_THAT(store->BeginAttach("srv", "repo", "/w/repo", false), IsOk());
  // The flag belongs to the open store object and is not read back, so a newly opened store
  // accepts points again.
  EXPECT_THAT(Open()->BeginAnchorAttach("srv", "pt", "/w/pt", false), IsOk());
}

TEST_F(StoreTest, ShortcutMarkNeedsAnAttachedPointWithoutTarget) {
  Record point = Attached("pt", "/w/pt");
  point.Anchor = point.Sparse = true;
  Record plain = Attached("repo", "/w/repo");
  WriteRecords({point, plain});
  auto store = Open();
  auto shown = store->SetExplorerShortcut(point.OperationID, true);
  ASSERT_THAT(shown, IsOk());
  EXPECT_TRUE(shown->ExplorerShortcut);
  EXPECT_THAT(store->SetExplorerShortcut(plain.OperationID, true), FailsWith("an attached virtual folder is required"));
  // Locating gives the point a pending path. From then on even taking the mark away is refused.
  ASSERT_THAT(store->BeginLocate("srv", "pt", "/n/pt"), IsOk());
  EXPECT_THAT(store->SetExplorerShortcut(point.OperationID, false),
              FailsWith("an attached virtual folder is required"));
}

}  // namespace
}  // namespace tavrel::localrepo
