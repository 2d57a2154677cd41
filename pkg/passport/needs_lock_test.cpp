/*
 * Runs the marking and its removal against real checkouts, then checks what the server holds, how
 * many revisions appeared and which log messages they carry. Every fixture test starts from a
 * fresh repository, and reading the youngest revision just before a call makes the difference
 * afterwards the number of commits that call made. Failures in the middle of a run come from a
 * client wrapped around the real one, with a single operation replaced. Batching, the missing
 * client and the two helpers are tested without a repository, from scripted answers.
 */
#include "pkg/passport/needs_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/passport/test_support.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using testing::ForwardingClient;
using testing::ListingClient;

// Failed with the dirty working copy's error somewhere in its chain.
bool IsDirty(const NeedsLockOutcome& o) { return !o.Err && base::Is(o.Err.error(), ErrWorkingCopyDirty()); }

// A repository with three files and a folder, checked out into wc.
class NeedsLockTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps googletest from running the test body, so the tests
  // can use repo_ and cli_ without checking them again.
  void SetUp() override {
    if (testing::HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_.emplace(std::move(*r));
    ASSERT_THAT(repo_->Commit({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"dir/c.txt", "c\n"}}, "initial"), IsOk());
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    // The daemon's own folder sits unversioned in every working copy.
    WriteFile(fs::path(wc_) / ".tavrel" / "state" / "daemon.pid", "1\n");
    cli_ = testing::RealClient();
  }

  // A failed lookup is recorded as a test failure and answered with -1, which no revision can
  // have, so later comparisons cannot match by accident.
  long Youngest() {
    auto y = repo_->Youngest();
    EXPECT_THAT(y, IsOk());
    return y ? *y : -1;
  }
  std::string LogOf(long rev) {
    auto m = repo_->Revprop(rev, "svn:log");
    EXPECT_THAT(m, IsOk());
    return m ? *m : "";
  }
  // The paths that carry the property at the youngest revision.
  std::set<std::string> ServerCarrying(const std::string& prop) {
    std::set<std::string> out;
    // Asking by repository URL instead of by folder shows committed properties; a property that is
    // set but still local does not appear in the answer.
    auto r = repo_->SvnOk({"propget", "-R", prop, repo_->url()});
    EXPECT_THAT(r, IsOk());
    if (!r) return out;
    const std::string prefix = repo_->url() + "/";
    size_t at = 0;
    while (at < r->out.size()) {
      size_t end = r->out.find('\n', at);
      // A last line without a newline still counts: its end becomes the end of the output, and the
      // next start lies past it, which stops the loop.
      if (end == std::string::npos) end = r->out.size();
      std::string line = r->out.substr(at, end - at);
      at = end + 1;
      size_t sep = line.find(" - ");
      // A line such as "<url>/dir/c.txt - *" gives "dir/c.txt". Lines without the separator or
      // outside the repository URL are passed over. The first " - " ends the path, so file names
      // in these tests must not contain it.
      if (sep == std::string::npos || !line.starts_with(prefix)) continue;
      out.insert(line.substr(prefix.size(), sep - prefix.size()));
    }
    return out;
  }
  // The assertion leaves this helper only; a test whose command failed is marked as failed but
  // carries on with its next statement.
  void Svn(const std::vector<std::string>& args) {
    svntest::SvnOptions o;
    o.cwd = wc_;
    ASSERT_THAT(repo_->SvnOk(args, o), IsOk());
  }

  base::Context ctx_ = base::Context::Background();
  // Empty until SetUp has created the repository, because the fixture object exists before that
  // step, which can fail or be skipped.
  std::optional<svntest::Repo> repo_;
  std::string wc_;
  std::shared_ptr<client::Client> cli_;
};

TEST_F(NeedsLockTest, EnsureMarksEveryFileInBatchesAndLeavesUnversionedFilesAlone) {
  WriteFile(fs::path(wc_) / "notes.txt", "not versioned\n");
  const long before = Youngest();

  // A batch size of 2 splits the three files into 2 and 1, so both a full and a partial batch are
  // exercised.
  NeedsLockOutcome out = EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst-7", 2);
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.Skipped, 0);

  // Three files in batches of two: two commits, each naming its own count.
  ASSERT_EQ(Youngest(), before + 2);
  EXPECT_EQ(LogOf(before + 1), "Tavrel edit-passport migration by client inst-7: 2 paths");
  EXPECT_EQ(LogOf(before + 2), "Tavrel edit-passport migration by client inst-7: 1 paths");
  EXPECT_EQ(ServerCarrying("svn:needs-lock"), (std::set<std::string>{"a.txt", "b.txt", "dir/c.txt"}));
  auto status = cli_->Status(ctx_, wc_, {"notes.txt"});
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].Item, "unversioned");

  // A second run finds everything marked and commits nothing.
  NeedsLockOutcome again = EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst-7", 2);
  EXPECT_THAT(again.Err, IsOk());
  EXPECT_EQ(Youngest(), before + 2);
}

TEST_F(NeedsLockTest, EnsureRefusesAnUnpublishedChangeBeforeChangingAnything) {
  // dirty makes one local change, and text is the path and status that must follow the colon of
  // the resulting error.
  struct Case {
    const char* name;
    std::function<void()> dirty;
    std::string text;
  };
  const fs::path wc = wc_;
  const Case cases[] = {
      {"modified", [&] { WriteFile(wc / "b.txt", "changed\n"); }, "b.txt (modified)"},
      {"missing", [&] { fs::remove(wc / "dir" / "c.txt"); }, "dir/c.txt (missing)"},
      {"deleted",
       [&] {
         Svn({"delete", "a.txt"});
       },
       "a.txt (deleted)"},
      {"added",
       [&] {
         WriteFile(wc / "new.txt", "new\n");
         Svn({"add", "new.txt"});
       },
       "new.txt (added)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one working copy, so each round first undoes the change of the round before;
    // this also brings back the missing and the deleted file.
    Svn({"revert", "-R", "."});
    // Reverting an add leaves the file on disk as unversioned, which would reach any case placed
    // after "added". In the present order there is nothing to delete, and fs::remove just returns
    // false.
    fs::remove(wc / "new.txt");
    c.dirty();
    const long before = Youngest();
    NeedsLockOutcome out = EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0);
    EXPECT_TRUE(IsDirty(out));
    EXPECT_THAT(out.Err, FailsWith("working copy must be clean before edit-passport migration: " + c.text));
    EXPECT_EQ(out.Skipped, 0);
    // The other files are clean in each case, so an unchanged revision shows that one dirty path
    // stops the whole run and not just its own batch.
    EXPECT_EQ(Youngest(), before);
    EXPECT_THAT(ServerCarrying("svn:needs-lock"), ::testing::IsEmpty());
  }
}

TEST_F(NeedsLockTest, EnsureNeverCountsAFolderAsDirty) {
  // The new folder is scheduled for addition and not committed, a state that fails the run when a
  // file is in it.
  Svn({"mkdir", "fresh"});
  NeedsLockOutcome out = EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0);
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_EQ(ServerCarrying("svn:needs-lock"), (std::set<std::string>{"a.txt", "b.txt", "dir/c.txt"}));
}

TEST_F(NeedsLockTest, ALockedFileIsCountedAndLeftUntouched) {
  ASSERT_THAT(repo_->Lock("b.txt", "bob", "editing"), IsOk());
  NeedsLockOutcome out = EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0);
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.Skipped, 1);
  EXPECT_EQ(ServerCarrying("svn:needs-lock"), (std::set<std::string>{"a.txt", "dir/c.txt"}));
  // The server's answer alone would miss a property that was set on the locked file and never
  // committed, so the working copy is asked as well.
  auto local = cli_->PropList(ctx_, wc_, "svn:needs-lock");
  ASSERT_THAT(local, IsOk());
  EXPECT_FALSE(local->contains("b.txt"));
}

TEST_F(NeedsLockTest, EnsureCommitsAMarkingLeftLocalByAFailedRun) {
  // The state a run leaves when its property change succeeded and its
  // commit did not.
  Svn({"propset", "svn:needs-lock", "*", "a.txt"});
  // Everything but the commit goes to the real client, so the property changes really happen in
  // wc_ and stay there when the commit fails.
  auto flaky = std::make_shared<ListingClient>(cli_);
  flaky->commit = [](const std::vector<std::string>&, const std::string&) -> base::Result<std::string> {
    return base::Fail("connection dropped");
  };
  NeedsLockOutcome failed = EnsureNeedsLock(ctx_, flaky.get(), wc_, "inst", 0);
  // The expected text ends in a newline that the fake's own message does not have.
  EXPECT_THAT(failed.Err, FailsWith("commit svn:needs-lock migration: connection dropped\n"));
  EXPECT_THAT(ServerCarrying("svn:needs-lock"), ::testing::IsEmpty());

  // By now a.txt carries the property locally but not on the server. A run that left out every
  // file already carrying it would never publish this change.
  NeedsLockOutcome out = EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0);
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_EQ(ServerCarrying("svn:needs-lock"), (std::set<std::string>{"a.txt", "b.txt", "dir/c.txt"}));
  auto status = cli_->Status(ctx_, wc_, {"a.txt"});
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(status->size(), 1u);
  // The property status returns to "normal" once the change is committed, so nothing is left
  // pending on a.txt.
  EXPECT_EQ((*status)[0].Props, "normal");
}

TEST_F(NeedsLockTest, ABatchFailureKeepsTheCountAndTheEarlierBatches) {
  ASSERT_THAT(repo_->Lock("a.txt", "bob"), IsOk());
  auto flaky = std::make_shared<ListingClient>(cli_);
  int commits = 0;
  flaky->commit = [&](const std::vector<std::string>& paths, const std::string& message) -> base::Result<std::string> {
    // With a.txt locked and one path per batch, the first commit publishes b.txt and the second,
    // for dir/c.txt, fails. The skipped count of 1 must survive that failure.
    if (++commits == 2) return base::Fail("disk full");
    return client::CommitPaths(*cli_, ctx_, wc_, paths, message);
  };
  const long before = Youngest();
  NeedsLockOutcome out = EnsureNeedsLock(ctx_, flaky.get(), wc_, "inst", 1);
  EXPECT_THAT(out.Err, FailsContaining("commit svn:needs-lock migration: disk full"));
  // A failed commit must not look like a dirty working copy to a caller that tests for that error.
  EXPECT_FALSE(IsDirty(out));
  EXPECT_EQ(out.Skipped, 1);
  EXPECT_EQ(Youngest(), before + 1);
  EXPECT_EQ(ServerCarrying("svn:needs-lock"), (std::set<std::string>{"b.txt"}));
}

TEST_F(NeedsLockTest, ClearRemovesTheMarkingButKeepsItOnAppendOnlyAndLockedFiles) {
  ASSERT_THAT(EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0).Err, IsOk());
  Svn({"propset", "tavrel:append-only", "1", "dir/c.txt"});
  // Committed before the removal runs, since a pending property change would make it refuse the
  // working copy.
  Svn({"commit", "-m", "append-only", "dir/c.txt"});
  ASSERT_THAT(repo_->Lock("b.txt", "bob"), IsOk());
  // Read after the append-only commit, so that the one new revision expected below belongs to the
  // removal alone.
  const long before = Youngest();

  NeedsLockOutcome out = ClearNeedsLock(ctx_, cli_.get(), wc_, "inst-9", 0);
  ASSERT_THAT(out.Err, IsOk());
  // Only the locked b.txt is counted; dir/c.txt keeps its marking because of its own property and
  // is not reported as skipped. That leaves a.txt as the single path in the commit.
  EXPECT_EQ(out.Skipped, 1);
  ASSERT_EQ(Youngest(), before + 1);
  EXPECT_EQ(LogOf(before + 1), "Tavrel edit-passport rollback by client inst-9: 1 paths");
  EXPECT_EQ(ServerCarrying("svn:needs-lock"), (std::set<std::string>{"b.txt", "dir/c.txt"}));
}

TEST_F(NeedsLockTest, ClearRefusesPendingPropertyChangesAnywhere) {
  ASSERT_THAT(EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0).Err, IsOk());
  struct Case {
    const char* target;
    std::string text;
  };
  // (The helper's status leaves the root out, so a change of the root's own
  // properties is not seen on this road.)
  const Case cases[] = {{"a.txt", "a.txt (properties modified)"}, {"dir", "dir (properties modified)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The property has nothing to do with locking: any pending property change is refused, on a
    // folder as well as on a file.
    Svn({"propset", "team", "x", c.target});
    const long before = Youngest();
    NeedsLockOutcome out = ClearNeedsLock(ctx_, cli_.get(), wc_, "inst", 0);
    EXPECT_TRUE(IsDirty(out));
    EXPECT_THAT(out.Err, FailsWith("working copy must be clean before edit-passport migration: " + c.text));
    EXPECT_EQ(Youngest(), before);
    Svn({"revert", c.target});
  }
  // A modified file's content counts as well.
  fs::permissions(fs::path(wc_) / "b.txt", fs::perms::owner_write, fs::perm_options::add);
  WriteFile(fs::path(wc_) / "b.txt", "edited\n");
  EXPECT_THAT(ClearNeedsLock(ctx_, cli_.get(), wc_, "inst", 0).Err,
              FailsContaining("edit-passport migration: b.txt (modified)"));
}

TEST_F(NeedsLockTest, ClearWithoutAnyMarkingReadsNothingFurther) {
  auto spy = std::make_shared<ListingClient>(cli_);
  const long before = Youngest();
  NeedsLockOutcome out = ClearNeedsLock(ctx_, spy.get(), wc_, "inst", 0);
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_EQ(out.Skipped, 0);
  // A fresh checkout carries no marking, so the property listing settles the matter and neither
  // the status nor the locks are asked for.
  EXPECT_EQ(spy->Calls(), (std::vector<std::string>{"PropList"}));
  EXPECT_EQ(Youngest(), before);
}

TEST_F(NeedsLockTest, ClearFailsOnAFailingLockListing) {
  ASSERT_THAT(EnsureNeedsLock(ctx_, cli_.get(), wc_, "inst", 0).Err, IsOk());
  auto broken = std::make_shared<ListingClient>(cli_);
  // Without a listing the removal cannot tell which files are locked, so it has to stop before its
  // first commit.
  broken->list = []() -> base::Result<std::vector<client::LockEntry>> { return base::Fail("server gone"); };
  NeedsLockOutcome out = ClearNeedsLock(ctx_, broken.get(), wc_, "inst", 0);
  EXPECT_THAT(out.Err, FailsWith("inspect locks before needs-lock sanitation: server gone"));
  EXPECT_EQ(broken->Count("Commit"), 0);
  // The marking treats the same failure as no locks.
  EXPECT_THAT(EnsureNeedsLock(ctx_, broken.get(), wc_, "inst", 0).Err, IsOk());
}

// Without a repository: the batches of a large working copy, seen through a
// client whose status and property answers the test gives.
TEST(NeedsLockBatchTest, ABatchSizeOfZeroCommitsAHundredPathsAtATime) {
  tavrel::testing::TempDir wc;
  // The root entry is a folder and must not be counted, which keeps the expected total at 250
  // instead of 251.
  std::vector<client::StatusEntry> entries = {{".", "normal", "none", false}};
  for (int i = 0; i < 250; ++i) {
    // Three digits make byte order agree with numeric order. The files are really written because
    // the marking applies to regular files on disk.
    const std::string rel = base::Sprintf("f%03d.txt", i);
    WriteFile(wc / rel, "x");
    entries.push_back({rel, "normal", "none", false});
  }
  ForwardingClient fake(nullptr);
  fake.status = [&](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    return entries;
  };
  // No file carries the property yet, so all 250 need it.
  fake.prop_list = [](const std::string&) -> base::Result<client::PropertyMap> { return client::PropertyMap{}; };
  std::vector<size_t> marked;
  fake.prop_set = [&](const std::string& name, const std::vector<std::string>& paths) -> base::Result<std::string> {
    EXPECT_EQ(name, "svn:needs-lock");
    marked.push_back(paths.size());
    return std::string();
  };
  std::vector<std::string> messages;
  std::vector<std::string> committed;
  fake.commit = [&](const std::vector<std::string>& paths, const std::string& message) -> base::Result<std::string> {
    messages.push_back(message);
    committed.insert(committed.end(), paths.begin(), paths.end());
    return std::string();
  };
  // Zero and a negative size both fall back to 100, giving 100, 100 and 50. The fake answers do
  // not change between rounds, so the second starts from the same unmarked state.
  for (int64_t batch : {int64_t{0}, int64_t{-3}}) {
    SCOPED_TRACE(batch);
    marked.clear();
    messages.clear();
    committed.clear();
    NeedsLockOutcome out = EnsureNeedsLock(base::Context::Background(), &fake, wc.path().string(), "c1", batch);
    ASSERT_THAT(out.Err, IsOk());
    EXPECT_EQ(marked, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(messages, (std::vector<std::string>{"Tavrel edit-passport migration by client c1: 100 paths",
                                                  "Tavrel edit-passport migration by client c1: 100 paths",
                                                  "Tavrel edit-passport migration by client c1: 50 paths"}));
    ASSERT_EQ(committed.size(), 250u);
    // The paths are collected across all commits, so this checks the order from one batch to the
    // next as well as inside each.
    EXPECT_TRUE(std::is_sorted(committed.begin(), committed.end()));
  }
}

TEST(NeedsLockBatchTest, WithoutAClientNeitherMigrationRuns) {
  // Both functions have the same signature, so one loop covers them. The path need not exist, as
  // the null client is refused first.
  for (auto fn : {&EnsureNeedsLock, &ClearNeedsLock}) {
    NeedsLockOutcome out = fn(base::Context::Background(), nullptr, "/wc", "i", 0);
    EXPECT_THAT(out.Err, FailsWith("needs-lock migration: nil client"));
  }
}

TEST(NeedsLockHelpersTest, LockedElsewhereTakesOnlyLocksWithATokenAndCountsAFailedListingAsNone) {
  const base::Context ctx = base::Context::Background();
  ForwardingClient plain(nullptr);
  // This client offers no lock listing at all, which counts as no locks, just like the failing
  // listing further down.
  EXPECT_THAT(detail::lockedElsewhere(ctx, plain, "/wc"), ::testing::IsEmpty());

  ListingClient listing(nullptr);
  listing.list = []() -> base::Result<std::vector<client::LockEntry>> {
    // Of the four entries, the first is taken as it stands, the second has a token of blanks only,
    // the third needs its path cleaned to "dir/c.txt", and the fourth keeps its default token. Two
    // paths remain.
    std::vector<client::LockEntry> out(4);
    out[0].Path = "a.txt";
    out[0].Lock.Token = "opaquelocktoken:1";
    out[1].Path = "b.txt";
    out[1].Lock.Token = " \t ";
    out[2].Path = "dir/./c.txt";
    out[2].Lock.Token = "opaquelocktoken:3";
    out[3].Path = "d.txt";
    return out;
  };
  EXPECT_EQ(detail::lockedElsewhere(ctx, listing, "/wc"), (std::set<std::string>{"a.txt", "dir/c.txt"}));

  listing.list = []() -> base::Result<std::vector<client::LockEntry>> { return base::Fail("offline"); };
  EXPECT_THAT(detail::lockedElsewhere(ctx, listing, "/wc"), ::testing::IsEmpty());
}

TEST(NeedsLockHelpersTest, UniqueSortedOrdersByBytes) {
  // "B" (0x42) sorts before "a" (0x61), and "a" before the longer "a/b". The byte 0xc3 compares as
  // unsigned and comes last; as a signed value it would come first.
  EXPECT_EQ(detail::uniqueSorted({"b", "a/b", "B", "a", "b", "a/b", "\xc3\xa9"}),
            (std::vector<std::string>{"B", "a", "a/b", "b", "\xc3\xa9"}));
  EXPECT_THAT(detail::uniqueSorted({}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavrel::passport
