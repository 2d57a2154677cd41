// shelf_fetch_test.cpp: shelf item paths and the fetches recorded on an
// upload shelf's record, on a store in a temporary folder.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::localrepo {
namespace {

using namespace std::chrono_literals;
using testsupport::StoreTest;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;

// Runs shelf downloads against a store opened on prepared records: a test writes the records,
// opens the store, calls it and then compares the returned or stored record. The first test needs
// no store and checks item paths alone. The others cover the life of a download, the argument
// checks, the records that may take one, and a write that fails. The shared digest has 64
// lower-case hex digits, so cases can derive bad ones by cutting or replacing a digit.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Near misses such as ".svnx" and ".tavrels" are accepted, which shows that reserved names are
// matched as whole segments and not as prefixes.
TEST(ValidShelfPathTest, AcceptsOnlyPlainRelativeServerPaths) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"docs/report.pdf", true},
      {"a b/c", true},
      {"x", true},
      {".svnx/a", true},
      {"dir/.tavrels", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"C:/x", false},
      {std::string("a\0b", 3), false},
      {".SVN/x", false},
      {"dir/.Tavrel", false},
      {"dir/.svn", false},
      {"name.", false},
      {"dir./x", false},
      {"name ", false},
      {"dir\t/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidShelfPath(c.path), c.want) << '"' << c.path << '"';
  }
}

class ShelfFetchTest : public StoreTest {
 protected:
  // Turns the fixture's attached record into a shelf; the access must be lowered too, because a
  // shelf with write access is not a valid record.
  Record Shelf(const std::string& repo_id, const std::string& local_path) const {
    Record r = Attached(repo_id, local_path);
    r.Purpose = std::string(kPurposeUploadShelf);
    r.Access = "r";
    return r;
  }
};

TEST_F(ShelfFetchTest, OneFetchAtATimeThroughItsStates) {
  Record shelf = Shelf("shelf", "/w/shelf");
  WriteRecords({shelf});
  auto store = Open();
  // Six upper-case letters replace the first six digits, so the length stays 64 and the stored
  // value can show the change to lower case. A size of 0 is the smallest one accepted.
  auto queued = store->QueueShelfFetch(shelf.OperationID, "up-1", "inbox/photo.jpg", "ABCDEF" + kHash.substr(6), 0);
  ASSERT_THAT(queued, IsOk());
  // This refers into queued, which is not assigned again, so f.ID remains the first download's
  // identifier through the later calls.
  const ShelfFetch& f = queued->ShelfFetch;
  EXPECT_TRUE(base::Uuid::Parse(f.ID).has_value());
  EXPECT_EQ(f.UploadID, "up-1");
  EXPECT_EQ(f.RepoPath, "inbox/photo.jpg");
  EXPECT_EQ(f.SHA256, "abcdef" + kHash.substr(6));
  EXPECT_EQ(f.Size, 0);
  EXPECT_EQ(f.State, "queued");
  EXPECT_EQ(f.Placement, ShelfPlacement{});
  EXPECT_THAT(store->QueueShelfFetch(shelf.OperationID, "up-2", "b.txt", kHash, 1),
              FailsWith("shelf download is already pending"));

  // Running may carry an error, here the reason for a retry; repeating the state without a cause
  // empties it again.
  auto running = store->SetShelfFetchState(shelf.OperationID, f.ID, "running", base::Error::New("retrying"));
  ASSERT_THAT(running, IsOk());
  EXPECT_EQ(running->ShelfFetch.Error, "retrying");
  running = store->SetShelfFetchState(shelf.OperationID, f.ID, "running");
  ASSERT_THAT(running, IsOk());
  EXPECT_EQ(running->ShelfFetch.Error, "");
  EXPECT_THAT(store->QueueShelfFetch(shelf.OperationID, "up-2", "b.txt", kHash, 1),
              FailsWith("shelf download is already pending"));
  // A download enters the queued state through QueueShelfFetch alone and cannot be put back there.
  EXPECT_THAT(store->SetShelfFetchState(shelf.OperationID, f.ID, "queued"), FailsWith("invalid shelf download state"));
  EXPECT_THAT(store->SetShelfFetchState(shelf.OperationID, "", "complete"),
              FailsWith("shelf download is no longer pending"));

  auto failed = store->SetShelfFetchState(shelf.OperationID, f.ID, "failed", base::Error::New("hash mismatch"));
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->ShelfFetch.State, "failed");
  EXPECT_EQ(failed->ShelfFetch.Error, "hash mismatch");
  // The identifier still matches, but failed has ended the download, so it cannot become complete
  // afterwards.
  EXPECT_THAT(store->SetShelfFetchState(shelf.OperationID, f.ID, "complete"),
              FailsWith("shelf download is no longer pending"));

  // A new fetch replaces the ended one; the old fetch's holder cannot touch it.
  ShelfPlacement into{"parent", "/w/parent", "svn+ssh://host/parent", "incoming/b.txt"};
  auto next = store->QueueShelfFetch(shelf.OperationID, "up-2", "b.txt", kHash, 42, into);
  ASSERT_THAT(next, IsOk());
  EXPECT_NE(next->ShelfFetch.ID, f.ID);
  EXPECT_EQ(next->ShelfFetch.Placement, into);
  EXPECT_EQ(next->ShelfFetch.Error, "");
  EXPECT_THAT(store->SetShelfFetchState(shelf.OperationID, f.ID, "running"),
              FailsWith("shelf download is no longer pending"));
  // Completion straight from queued is accepted; passing through running is not required.
  auto complete = store->SetShelfFetchState(shelf.OperationID, next->ShelfFetch.ID, "complete");
  ASSERT_THAT(complete, IsOk());
  // A newly opened store returns an equal record, so the final state does not live only in the
  // first store's memory.
  EXPECT_EQ(Open()->Get(shelf.OperationID), *complete);
}

TEST_F(ShelfFetchTest, SelectionsAndPlacementsAreCheckedBeforeTheRecord) {
  Record shelf = Shelf("shelf", "/w/shelf");
  WriteRecords({shelf});
  auto store = Open();
  // Valid in every field, so each placement row fails through the one field it edits.
  const ShelfPlacement good{"parent", "/w/parent", "svn+ssh://host/parent", "in/x"};
  struct Case {
    const char* name;
    std::function<base::Result<Record>()> call;
    const char* want;
  };
  // Edits a copy, which leaves the good placement unchanged for the next row, and keeps the other
  // arguments valid.
  auto with = [&](const std::function<void(ShelfPlacement&)>& edit) {
    ShelfPlacement p = good;
    edit(p);
    return store->QueueShelfFetch(shelf.OperationID, "up", "a.txt", kHash, 1, p);
  };
  const Case cases[] = {
      {"no parent repository", [&] { return with([](auto& p) { p.ParentRepoID = ""; }); }, "invalid shelf placement"},
      {"no parent root", [&] { return with([](auto& p) { p.ParentRoot = ""; }); }, "invalid shelf placement"},
      {"no parent URL", [&] { return with([](auto& p) { p.ParentURL = ""; }); }, "invalid shelf placement"},
      {"escaping placement", [&] { return with([](auto& p) { p.RelativePath = "../x"; }); }, "invalid shelf placement"},
      {"no upload", [&] { return store->QueueShelfFetch(shelf.OperationID, "", "a.txt", kHash, 1); },
       "invalid shelf selection"},
      {"metadata path", [&] { return store->QueueShelfFetch(shelf.OperationID, "up", ".svn/wc.db", kHash, 1); },
       "invalid shelf selection"},
      {"63 digits", [&] { return store->QueueShelfFetch(shelf.OperationID, "up", "a.txt", kHash.substr(1), 1); },
       "invalid shelf selection"},
      {"not hex", [&] { return store->QueueShelfFetch(shelf.OperationID, "up", "a.txt", "g" + kHash.substr(1), 1); },
       "invalid shelf selection"},
      {"negative size", [&] { return store->QueueShelfFetch(shelf.OperationID, "up", "a.txt", kHash, -1); },
       "invalid shelf selection"},
  };
  // The calls are stored as functions and run here, each under its own trace name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call(), FailsWith(c.want));
  }
  // No refused call may leave a trace: the record still equals the one written at the start.
  EXPECT_EQ(store->Get(shelf.OperationID), shelf);
}

TEST_F(ShelfFetchTest, OnlyAnAttachedReadOnlyShelfTakesAFetch) {
  Record rw = Attached("rw", "/w/rw");
  Record detached = Shelf("gone", "/w/gone");
  detached.State = "detached";
  // A detach identifier goes with the detached state, so that the record is refused for its state
  // and not for being incomplete.
  detached.DetachOperationID = base::Uuid::NewRandom().String();
  Record attaching = Shelf("coming", "/w/coming");
  attaching.State = "attaching";
  // This record is a read-only shelf as well, yet its message is not one of QueueShelfFetch's own:
  // update refuses a withdrawn record before the shelf checks run.
  Record withdrawn = Withdrawn("pulled", "/w/pulled");
  withdrawn.Purpose = std::string(kPurposeUploadShelf);
  withdrawn.Access = "r";
  WriteRecords({rw, detached, attaching, withdrawn});
  auto store = Open();
  EXPECT_THAT(store->QueueShelfFetch(rw.OperationID, "up", "a.txt", kHash, 1), FailsWith("shelf is not available"));
  EXPECT_THAT(store->QueueShelfFetch(detached.OperationID, "up", "a.txt", kHash, 1),
              FailsWith("shelf is not available"));
  EXPECT_THAT(store->QueueShelfFetch(withdrawn.OperationID, "up", "a.txt", kHash, 1),
              FailsWith("repository was withdrawn by server authority"));
  EXPECT_THAT(store->QueueShelfFetch(base::Uuid::NewRandom().String(), "up", "a.txt", kHash, 1),
              FailsWith("file does not exist"));
  // Attaching is accepted, so a download can be queued before the shelf is fully attached.
  EXPECT_THAT(store->QueueShelfFetch(attaching.OperationID, "up", "a.txt", kHash, 1), IsOk());
}

TEST_F(ShelfFetchTest, FailedWriteKeepsThePreviousFetch) {
  Record shelf = Shelf("shelf", "/w/shelf");
  WriteRecords({shelf});
  auto store = Open();
  Record queued = store->QueueShelfFetch(shelf.OperationID, "up", "a.txt", kHash, 1).value();
  std::string before = ReadFile(path());
  // Set only after the first download is queued, so that write succeeds and the one that follows
  // fails at the rename.
  fail_rename_ = true;
  EXPECT_THAT(store->SetShelfFetchState(shelf.OperationID, queued.ShelfFetch.ID, "complete"),
              FailsContaining("rename"));
  // Both copies must keep the queued download: the record in memory and the bytes of the file. If
  // memory changed before the write succeeded, the two would disagree.
  EXPECT_EQ(store->Get(shelf.OperationID), queued);
  EXPECT_EQ(ReadFile(path()), before);
}

}  // namespace
}  // namespace tavrel::localrepo
