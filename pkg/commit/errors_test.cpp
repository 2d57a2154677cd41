// errors_test.cpp: the journal tests, the refusal order and the guarded remote mutations.
#include <gtest/gtest.h>

#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Leaves an empty journal or marker in the working copy's state folder.
void PutJournal(const fs::path& wc, const char* name) { WriteFile(StateDir(wc) / name, "{}"); }

using PendingJournalFixture = WorkingCopyFixture;

// Pairs sets of journals with the one message expected, so each added journal shows which refusal
// outranks the others. The marker ranks last: together with a release journal, the release wins.
TEST_F(PendingJournalFixture, RefusalFollowsTheFixedOrder) {
  struct Case {
    std::vector<const char*> files;
    std::string want;
  } cases[] = {
      {{kFileReleaseJournal}, "local file release recovery is pending"},
      {{kFileReleaseJournal, kRemoteTreeJournal}, "local tree move recovery is pending"},
      {{kFileReleaseJournal, kRemoteTreeJournal, kRemoteFileDeleteJournal}, "local file deletion recovery is pending"},
      {{kWorkingCopyRecoveryMarker}, "unfinished local SVN operation is awaiting recovery"},
      {{kWorkingCopyRecoveryMarker, kFileReleaseJournal}, "local file release recovery is pending"},
      // Nothing found: a refusal of the moment, not a recovery claim.
      {{}, "working copy writer is busy"},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps the journals of one case from deciding the next.
    TempDir t;
    fs::path w = MakeWorkingCopy(t.path());
    for (const char* f : c.files) WriteFile(StateDir(w) / f, "{}");
    EXPECT_EQ(LocalMutationPendingError(w).Message(), c.want);
    // Any single file makes a mutation pending. In the empty row the refusal still has a message
    // although nothing is pending.
    EXPECT_EQ(HasPendingLocalMutation(w), !c.files.empty());
  }
}

// The marker belongs only to the wider of the two combined tests, so code that asks about
// transactions alone does not see it.
TEST_F(PendingJournalFixture, RecoveryMarkerAloneIsAMutationButNoTransaction) {
  PutJournal(wc, kWorkingCopyRecoveryMarker);
  EXPECT_FALSE(HasPendingLocalTransaction(wc));
  EXPECT_TRUE(HasPendingLocalMutation(wc));
  // A dangling link still counts: the path exists as an entry.
  fs::create_symlink("/nonexistent/target", StateDir(wc) / kRemoteTreeJournal);
  // Holds because lstat inspects the link itself; following it would give ENOENT and answer false.
  EXPECT_TRUE(HasPendingRemoteTree(wc));
}

// Matching goes by identity and survives both ways of wrapping, Wrap and "%w". The error built
// from the same text as the tree refusal must not match, which rules out comparison by message.
TEST(Refusals, IdentityThroughWrapping) {
  EXPECT_TRUE(IsLocalMutationPending(base::Wrap(ErrRemoteTreePending(), "tree")));
  EXPECT_TRUE(IsLocalMutationPending(base::Errorf("x: %w", ErrWorkingCopyRecoveryPending())));
  EXPECT_FALSE(IsLocalMutationPending(ErrLocalStatusBusy()));
  EXPECT_FALSE(IsLocalMutationPending(ErrFileReleaseLocalWork()));
  EXPECT_FALSE(IsLocalMutationPending(base::Error::New("local tree move recovery is pending")));
  EXPECT_EQ(ErrFileReleaseLocalWork().Message(), "file release awaits publication of local changes");
}

// Covers each kind of rejection in SafeIntentPath. "a/.SVN/b" needs the lowercase comparison,
// "a/b/" fails only because cleaning drops the slash, and "x..y" passes because its dots are part
// of a longer name.
TEST(SafeIntentPathTest, Table) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {{"a/b.txt", true},   {"", false},        {".", false},    {"..", false},   {"../a", false},
               {"/a", false},       {"a\\b", false},    {"a:b", false},  {"a//b", false}, {"a/./b", false},
               {"a/.SVN/b", false}, {".tavrel", false}, {"a/b/", false}, {"x..y", true}};
  for (const Case& c : cases) EXPECT_EQ(SafeIntentPath(c.path), c.safe) << c.path;
}

// Steps one record through its states: absent and "done" are resolved, while another phase or text
// that does not decode leaves the commit unresolved.
TEST_F(PendingJournalFixture, UnresolvedCommitRecord) {
  EXPECT_FALSE(HasUnresolvedCommit(wc));
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "done"})");
  EXPECT_FALSE(HasUnresolvedCommit(wc));
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "confirmed"})");
  EXPECT_TRUE(HasUnresolvedCommit(wc));
  WriteFile(TransactionPath(wc), "{broken");
  EXPECT_TRUE(HasUnresolvedCommit(wc));
}

// Binds a service and replaces the four scanner hooks with fakes that run the given operation at
// once. The counter fenced shows that a request reached the scanner, and ran that the caller's
// operation was executed, so a test can tell where a refusal happened.
struct MutationFixture : ServiceFixture<> {
  int fenced = 0;
  int ran = 0;
  MutationFixture() {
    Bind();
    // Builds the snapshot from the arguments, as a new move has none yet; the recovery fakes
    // ignore theirs, because the service already binds it into the operation.
    ScannerOf(svc).FenceTreeMove = [&](const base::Context&, const std::string& s, const std::string& d,
                                       const std::function<base::Status(const watcher::TreeMoveSnapshot&)>& op) {
      ++fenced;
      watcher::TreeMoveSnapshot snap;
      snap.WC = wc.string();
      snap.Source = s;
      snap.Destination = d;
      return op(snap);
    };
    ScannerOf(svc).RecoverTreeMove = [&](const base::Context&, const watcher::TreeMoveSnapshot&,
                                         const std::function<base::Status()>& op) {
      ++fenced;
      return op();
    };
    ScannerOf(svc).FenceFileDelete = [&](const base::Context&, const std::string& s,
                                         const std::function<base::Status(const watcher::FileDeleteSnapshot&)>& op) {
      ++fenced;
      watcher::FileDeleteSnapshot snap;
      snap.WC = wc.string();
      snap.Source = s;
      return op(snap);
    };
    ScannerOf(svc).RecoverFileDelete = [&](const base::Context&, const watcher::FileDeleteSnapshot&,
                                           const std::function<base::Status()>& op) {
      ++fenced;
      return op();
    };
  }
  // A null rec asks for a new move, a non-null one for recovery. The source is fixed to "a", so
  // only dest can disagree with a snapshot, and no completion is passed.
  base::Status Tree(const watcher::TreeMoveSnapshot* rec, const std::string& dest = "b") {
    return svc.WithRemoteTreeMove(ctx, wc.string(), "a", dest, rec,
                                  [&](const watcher::TreeMoveSnapshot&) {
                                    ++ran;
                                    return base::Ok();
                                  },
                                  {});
  }
  // The flag chooses between an empty std::function and one that succeeds, because the service
  // tests for its presence: recovery requires a completion and a new deletion refuses one.
  base::Status Del(const watcher::FileDeleteSnapshot* rec, bool completion) {
    std::function<base::Status()> done;
    if (completion) done = [] { return base::Ok(); };
    return svc.WithRemoteFileDelete(
        ctx, wc.string(), "a", rec,
        [&](const watcher::FileDeleteSnapshot&) {
          ++ran;
          return base::Ok();
        },
        done);
  }
};

// With nothing staged both mutations run, giving ran == 2. One staged event, even for an unrelated
// path, then refuses both before their operations, so the count stays at 2.
TEST_F(MutationFixture, NewMovesAndDeletionsNeedAnEmptyQueue) {
  ASSERT_TRUE(Tree(nullptr));
  ASSERT_TRUE(Del(nullptr, false));
  EXPECT_EQ(ran, 2);
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc, "elsewhere.txt", OpType::Added)});
  EXPECT_EQ(Tree(nullptr).error().Message(), "working copy writer is busy");
  EXPECT_EQ(Del(nullptr, false).error().Message(), "working copy writer is busy");
  EXPECT_EQ(ran, 2);
}

// Recovery and journal must agree in both directions: recovery without the journal is refused, and
// so is a new move while it exists.
TEST_F(MutationFixture, RecoveryNeedsItsJournal) {
  watcher::TreeMoveSnapshot snap;
  snap.WC = wc.string();
  snap.Source = "a";
  snap.Destination = "b";
  // No journal: the refusal names nothing that is not there.
  EXPECT_TRUE(base::Is(Tree(&snap).error(), ErrLocalStatusBusy()));
  PutJournal(wc, kRemoteTreeJournal);
  // The operation here leaves the journal in place, so the calls below still meet it.
  ASSERT_TRUE(Tree(&snap));
  EXPECT_EQ(Tree(nullptr).error().Message(), "local tree move recovery is pending");
  // Passes the journal test, then fails in the coordinator because "other" differs from the
  // snapshot's "b".
  EXPECT_EQ(Tree(&snap, "other").error().Message(), "tree recovery selection differs from its bound snapshot");
  // A tree journal also blocks deletions, which must not start over an unfinished move.
  EXPECT_EQ(Del(nullptr, false).error().Message(), "local tree move recovery is pending");
}

// Without its journal, a deletion recovery gets the deletion refusal itself, whereas a tree
// recovery in that state gets the busy one.
TEST_F(MutationFixture, DeletionRecoveryRules) {
  watcher::FileDeleteSnapshot snap;
  snap.WC = wc.string();
  snap.Source = "a";
  EXPECT_EQ(Del(&snap, true).error().Message(), "local file deletion recovery is pending");
  PutJournal(wc, kRemoteFileDeleteJournal);
  // Taken before the refused call, so that equality afterwards proves the scanner was not entered.
  const int before = fenced;
  EXPECT_EQ(Del(&snap, false).error().Message(), "file deletion recovery selection or coordinator differs");
  EXPECT_EQ(fenced, before);  // refused before the fence
  ASSERT_TRUE(Del(&snap, true));
  EXPECT_EQ(Del(nullptr, false).error().Message(), "local file deletion recovery is pending");
}

// A completion is accepted only with a recovery snapshot, and the refusal comes before the scanner
// is reached. The last two calls pass a null operation, which is rejected before any guard is
// entered.
TEST_F(MutationFixture, NewDeletionWithACompletionIsUnsupported) {
  EXPECT_EQ(Del(nullptr, true).error().Message(), "unsupported operation");
  EXPECT_EQ(fenced, 0);
  EXPECT_EQ(svc.WithRemoteTreeMove(ctx, wc.string(), "a", "b", nullptr, nullptr, {}).error().Message(),
            "missing tree move coordinator");
  EXPECT_EQ(svc.WithRemoteFileDelete(ctx, wc.string(), "a", nullptr, nullptr, nullptr).error().Message(),
            "missing file deletion coordinator");
}

// Two separate causes give the same busy answer: first a root other than the bound one, then, with
// the binding restored, a transaction record whose phase is not "done".
TEST_F(MutationFixture, BusyWhenUnbound) {
  svc.BindWorkingCopy("r", "/other");
  EXPECT_TRUE(base::Is(Tree(nullptr).error(), ErrLocalStatusBusy()));
  svc.BindWorkingCopy("r", wc.string());
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "attempting"})");
  EXPECT_TRUE(base::Is(Tree(nullptr).error(), ErrLocalStatusBusy()));
}

}  // namespace
}  // namespace tavrel::commit
