/*
 * Runs the initial import end to end against a real Subversion repository and an operation store,
 * once through the svn command line and once through the helper program. A test calls Begin to
 * register a pending import request, writes files below root_ and calls Publish, which needs that
 * request. It then compares the repository's history, the stored operation or the progress reports
 * with what it expects. Wrapper stands between the import and the real adapter, so that a failure,
 * a changed status or a changed file can be placed at an exact step.
 */
#include "pkg/provisioning/import.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/client.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/provisioning/provisioning_test_support.hpp"

namespace tavrel::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace ::tavrel::provisioning::testing;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;

// One id per registered request: the first creates the repository, the others are import attempts.
// Once an attempt is recorded as failed, the next one is started under a new id.
constexpr char kReqCreate[] = "1e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e51";
constexpr char kReqImport[] = "2e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e52";
constexpr char kReqRetry[] = "3e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e53";
constexpr char kReqThird[] = "4e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e54";

// Every progress report of a run; reports may come from the commit's
// progress reader.
struct Progress {
  std::mutex mu;
  std::vector<ImportProgress> reports;
  // The returned function holds this, so the Progress has to outlive the run it is given to.
  ImportProgressFunc Func() {
    return [this](const ImportProgress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p);
    };
  }
  // No report goes beyond the totals of the first, none goes back, and the
  // totals never change.
  void ExpectBounded() {
    // Takes mu itself, and std::mutex is not recursive: call this before locking mu to look at
    // reports.
    std::lock_guard lock(mu);
    ASSERT_FALSE(reports.empty());
    const ImportProgress first = reports.front();
    EXPECT_EQ(first.FilesDone, 0);
    EXPECT_EQ(first.BytesSent, 0);
    ImportProgress last = first;
    for (const ImportProgress& p : reports) {
      EXPECT_EQ(p.FilesTotal, first.FilesTotal);
      EXPECT_EQ(p.BytesTotal, first.BytesTotal);
      EXPECT_LE(p.FilesDone, p.FilesTotal);
      EXPECT_LE(p.BytesSent, p.BytesTotal);
      EXPECT_GE(p.FilesDone, last.FilesDone);
      EXPECT_GE(p.BytesSent, last.BytesSent);
      last = p;
    }
  }
};

// An InitialSVN in front of another one, offering no revert, with hooks a
// test sets.
class Wrapper : public InitialSVN {
 public:
  // Not being an InitialReverter hides a revert that real may offer, which is how a test reaches
  // the import's refusal to recover. real is referenced, not owned.
  explicit Wrapper(InitialSVN& real) : real_(real) {}

  std::function<base::Status(int commit)> before_commit;  // 1 for the first commit of this wrapper
  // Runs after each successful Status, so an entry it appends is there again when the import reads
  // the status a second time after a revert.
  std::function<void(std::vector<client::StatusEntry>&)> edit_status;
  std::function<void()> after_add;
  std::function<void()> after_checkout;

  base::Status Checkout(const base::Context& ctx, const std::string& url, const std::string& root) override {
    TAVREL_TRY(real_.Checkout(ctx, url, root));
    if (after_checkout) after_checkout();
    return base::Ok();
  }
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                        const std::vector<std::string>& paths) override {
    auto entries = real_.Status(ctx, root, paths);
    if (entries && edit_status) edit_status(*entries);
    return entries;
  }
  base::Status Add(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) override {
    TAVREL_TRY(real_.Add(ctx, root, paths));
    if (after_add) after_add();
    return base::Ok();
  }
  base::Status Commit(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                      const std::string& message) override {
    // Counted before the hook, so an attempt the hook refuses has a number too, though it does not
    // reach the repository. The count goes on over several runs with the same wrapper.
    ++commits_;
    if (before_commit) TAVREL_TRY(before_commit(commits_));
    return real_.Commit(ctx, root, paths, message);
  }
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) override {
    return real_.Revision(ctx, url);
  }

 protected:
  InitialSVN& real_;
  int commits_ = 0;
};

// The same, with a revert that passes through.
class RevertingWrapper final : public Wrapper, public InitialReverter {
 public:
  using Wrapper::Wrapper;
  base::Status Revert(const base::Context& ctx, const std::string& root,
                      const std::vector<std::string>& paths) override {
    auto* r = dynamic_cast<InitialReverter*>(&real_);
    if (r == nullptr) return base::Fail("no revert behind the wrapper");
    return r->Revert(ctx, root, paths);
  }
};

// Gives an empty path when the build names no helper or the named file does not exist; SetUp then
// skips the helper variant.
std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  if (fs::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// Parameter: true runs Subversion through the helper program of this build,
// false through the svn command line.
class ImportTest : public ::testing::TestWithParam<bool> {
 protected:
  // Also called again by tests that loop over cases: it replaces the repository, the store, the
  // client and the adapter, so that a case starts without the working copy or the records of the
  // one before.
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    root_ = (repo_->dir() / "Project").string();
    // The product's own folder, which the helper requires of a working copy
    // and which is never imported.
    fs::create_directories(fs::path(root_) / ".tavrel" / "state");
    auto store = Store::New(repo_->dir() / "data" / kStoreFolderName);
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    client::Options o;
    if (GetParam()) {
      o.NativeSVNPath = HelperPath();
      if (o.NativeSVNPath.empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    }
    client_ = client::New(o);
    svn_ = ClientInitialSVN::For(*client_);
  }

  // Drives the operation to "initial_commit_in_progress" under kReqImport.
  void Begin() {
    // The steps follow the store's order: a repository is requested, its ticket is answered with a
    // success result carrying the URL of the real test repository, and the import request is
    // registered. That URL is what the import later checks out.
    ASSERT_THAT(store_->CreateValidated(kOp, kClient, root_, "Project", 0, 0), IsOk());
    ASSERT_THAT(store_->RequestRepository(kOp, kReqCreate), IsOk());
    auto ticket = store_->CreateRepositoryTicket(kOp, kReqCreate);
    ASSERT_THAT(ticket, IsOk());
    ASSERT_THAT(
        store_->ApplyRepositoryResult(controlclient::testing::OkResult(*ticket, RepositoryCreated(repo_->url()))),
        IsOk());
    ASSERT_THAT(store_->StartInitialCommit(kOp, kReqImport), IsOk());
  }

  base::Result<Operation> Publish(InitialSVN& svn, ImportLimits limits, const ImportProgressFunc& progress = {},
                                  const std::string& request = kReqImport) {
    return PublishInitialSnapshotWithProgress(ctx_, *store_, kOp, request, svn, limits, progress);
  }

  // The recorded failure of request: state and error body.
  void ExpectRecordedFailure(const std::string& request, const std::string& message) {
    auto op = store_->Get(kOp);
    ASSERT_THAT(op, IsOk());
    EXPECT_EQ(op->State, kStateInitialCommitFailed);
    const RequestRecord& r = op->Requests.at(request);
    EXPECT_EQ(r.Status, kRequestError);
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Code, "INITIAL_IMPORT_FAILED");
    EXPECT_EQ(r.Error->Message, message);
  }

  void Write(const std::string& rel, std::string_view bytes) { WriteFile(fs::path(root_) / rel, bytes); }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<svntest::Repo> repo_;
  std::string root_;
  std::shared_ptr<Store> store_;
  // Declared before svn_, which refers to it, so that the adapter is destroyed first.
  std::shared_ptr<client::Client> client_;
  std::unique_ptr<InitialSVN> svn_;
};

// 250 files of 10 bytes under a limit of 100 files make commits of 100, 100 and 50, hence revision
// 3 and 2500 bytes. The folders docs, empty and empty/inner ride in the first commit and bring the
// path count to 253.
TEST_P(ImportTest, CommitsInBatchesOfTheFileLimitWithTheFoldersFirst) {
  Begin();
  // Two names Subversion ignores by default are imported like any other.
  for (int i = 0; i < 248; ++i) Write(base::Sprintf("docs/f%03d.txt", i), "0123456789");
  Write("docs/lib.so", "0123456789");
  Write("notes~", "0123456789");
  fs::create_directories(fs::path(root_) / "empty" / "inner");
  Progress progress;

  auto op = Publish(*svn_, {100, int64_t{1} << 30}, progress.Func());
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->State, kStateInitialSnapshotPublished);
  EXPECT_EQ(op->Revision, 3);
  EXPECT_EQ(op->Paths, 253);

  auto history = History(*repo_);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].Folders(), 3u);
  EXPECT_EQ(history[0].Files(), 100u);
  EXPECT_EQ(history[1].Folders(), 0u);
  EXPECT_EQ(history[1].Files(), 100u);
  EXPECT_EQ(history[2].Files(), 50u);
  EXPECT_NE(std::find(history[2].added.begin(), history[2].added.end(), "docs/lib.so"), history[2].added.end());
  EXPECT_NE(std::find(history[2].added.begin(), history[2].added.end(), "notes~"), history[2].added.end());
  for (const Revision& r : history) EXPECT_EQ(r.message, "Tavrel initial import");

  progress.ExpectBounded();
  std::lock_guard lock(progress.mu);
  EXPECT_EQ(progress.reports.front(), (ImportProgress{0, 250, 0, 2500}));
  EXPECT_EQ(progress.reports.back(), (ImportProgress{250, 250, 2500, 2500}));
  std::vector<ImportProgress> after_commits;
  // A report made during a commit can show the same file count with other bytes, so the reports
  // wanted after a commit are searched for, not expected at a fixed place.
  for (const ImportProgress& p : progress.reports) {
    if (p.FilesDone % 100 == 0 || p.FilesDone == 250) after_commits.push_back(p);
  }
  EXPECT_NE(std::find(after_commits.begin(), after_commits.end(), ImportProgress{100, 250, 1000, 2500}),
            after_commits.end());
  EXPECT_NE(std::find(after_commits.begin(), after_commits.end(), ImportProgress{200, 250, 2000, 2500}),
            after_commits.end());
}

// With 1000 bytes allowed, big.bin neither joins a.txt nor lets c.txt join it, yet it is not
// refused for its size. c.txt and d.txt fit together, which makes three commits.
TEST_P(ImportTest, FileLargerThanTheByteLimitTravelsAlone) {
  Begin();
  Write("a.txt", std::string(10, 'a'));
  Write("big.bin", std::string(3000, 'b'));
  Write("c.txt", std::string(10, 'c'));
  Write("d.txt", std::string(10, 'd'));
  Progress progress;
  auto op = Publish(*svn_, {100, 1000}, progress.Func());
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->Revision, 3);
  EXPECT_EQ(op->Paths, 4);
  auto history = History(*repo_);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].added, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(history[1].added, (std::vector<std::string>{"big.bin"}));
  EXPECT_EQ(history[2].added, (std::vector<std::string>{"c.txt", "d.txt"}));
  progress.ExpectBounded();
}

TEST_P(ImportTest, FoldersWithoutFiles) {
  struct Case {
    std::vector<std::string> folders;
    int64_t revision;
    int64_t paths;
  };
  // An empty folder makes no commit; empty subfolders make exactly one.
  const Case cases[] = {{{}, 0, 0}, {{"a", "a/b", "c"}, 1, 3}};
  for (const Case& c : cases) {
    SetUp();
    Begin();
    for (const std::string& f : c.folders) fs::create_directories(fs::path(root_) / f);
    Progress progress;
    auto op = Publish(*svn_, {100, 1000}, progress.Func());
    ASSERT_THAT(op, IsOk());
    EXPECT_EQ(op->State, kStateInitialSnapshotPublished);
    EXPECT_EQ(op->Revision, c.revision);
    EXPECT_EQ(op->Paths, c.paths);
    auto history = History(*repo_);
    ASSERT_EQ(history.size(), static_cast<size_t>(c.revision));
    if (!history.empty()) {
      EXPECT_EQ(history[0].Folders(), c.folders.size());
    }
    std::lock_guard lock(progress.mu);
    // The folder commit goes without reports, so the opening one is all there is in both cases.
    EXPECT_EQ(progress.reports, (std::vector<ImportProgress>{{0, 0, 0, 0}}));
  }
}

// Three runs on one working copy, two files to a batch. The first commits sub, f1 and f2, then
// schedules f3 and f4 before its second commit is refused. The second stops at the deleted f1. The
// third reverts f1 and commits f3 with f4, then f5.
TEST_P(ImportTest, ResumesAfterAFailedCommitSkippingWhatIsCommitted) {
  Begin();
  for (int i = 1; i <= 5; ++i) Write(base::Sprintf("sub/f%d.txt", i), "12345");
  Wrapper flaky(*svn_);
  flaky.before_commit = [](int n) -> base::Status {
    if (n == 2) return base::Fail("connection cut");
    return base::Ok();
  };
  auto first = Publish(flaky, {2, 1000});
  EXPECT_THAT(first, FailsWith("commit initial snapshot: connection cut"));
  ExpectRecordedFailure(kReqImport, "commit initial snapshot: connection cut");
  ASSERT_EQ(History(*repo_).size(), 1u);

  // A committed file deleted after the checkout needs a revert, which the
  // wrapper does not offer.
  ASSERT_THAT(store_->StartInitialCommit(kOp, kReqRetry), IsOk());
  flaky.before_commit = nullptr;
  // Deletes the file between checkout and scan: a checkout could put back a file deleted before
  // it, and the status would then not say missing.
  flaky.after_checkout = [&] { fs::remove(fs::path(root_) / "sub" / "f1.txt"); };
  EXPECT_THAT(Publish(flaky, {2, 1000}, {}, kReqRetry),
              FailsWith("initial import recovery requires SVN revert support"));
  ExpectRecordedFailure(kReqRetry, "initial import recovery requires SVN revert support");

  ASSERT_THAT(store_->StartInitialCommit(kOp, kReqThird), IsOk());
  RevertingWrapper reverting(*svn_);
  reverting.after_checkout = flaky.after_checkout;
  Progress progress;
  auto op = Publish(reverting, {2, 1000}, progress.Func(), kReqThird);
  ASSERT_THAT(op, IsOk());
  // Revision 1 came from the first run, 2 and 3 from this one. The five paths are sub and f2.txt
  // to f5.txt.
  EXPECT_EQ(op->Revision, 3);
  // Every scanned path, not only those of this run; the scan saw the folder
  // before the revert brought f1.txt back.
  EXPECT_EQ(op->Paths, 5);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "sub" / "f1.txt"));
  auto history = History(*repo_);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].added, (std::vector<std::string>{"sub/", "sub/f1.txt", "sub/f2.txt"}));
  EXPECT_EQ(history[1].added,
            (std::vector<std::string>{"sub/f3.txt", "sub/f4.txt"}));  // scheduled before, committed now
  EXPECT_EQ(history[2].added, (std::vector<std::string>{"sub/f5.txt"}));
  std::lock_guard lock(progress.mu);
  EXPECT_EQ(progress.reports.front(), (ImportProgress{0, 3, 0, 15}));
  EXPECT_EQ(progress.reports.back(), (ImportProgress{3, 3, 15, 15}));
}

// "conflicted" and "obstructed" end the run at the first status. "missing" leads to a revert and
// ends it at the second status, where the hook adds the entry again. The path docs/./x.txt shows
// that messages carry the cleaned spelling.
TEST_P(ImportTest, UnsafeWorkingCopyStatusStopsTheRun) {
  struct Case {
    std::string item;
    std::string path;  // as the status names it
    std::string want;
  };
  const Case cases[] = {
      {"conflicted", "docs/./x.txt", R"(unsafe working-copy status "conflicted" for "docs/x.txt")"},
      {"obstructed", "docs", R"(unsafe working-copy status "obstructed" for "docs")"},
      // still missing after the revert
      {"missing", "gone.txt", R"(unsafe working-copy status "missing" for "gone.txt")"},
  };
  for (const Case& c : cases) {
    SetUp();
    Begin();
    Write("docs/x.txt", "x");
    RevertingWrapper svn(*svn_);
    svn.edit_status = [&](std::vector<client::StatusEntry>& entries) {
      entries.push_back(client::StatusEntry{c.path, c.item, "", false});
    };
    EXPECT_THAT(Publish(svn, {100, 1000}), FailsWith(c.want)) << c.item;
    ExpectRecordedFailure(kReqImport, c.want);
    EXPECT_TRUE(History(*repo_).empty()) << c.item;
  }
}

// Without folders the first Add is the one for the batch, so the hook falls between the two path
// checks around it. The second check refuses b.txt before Commit is called, and a.txt, in the same
// batch, stays out of the repository as well.
TEST_P(ImportTest, FileThatLostItsLocalBytesStopsTheCommitCarryingIt) {
  Begin();
  Write("a.txt", "a");
  Write("b.txt", "b");
  Wrapper svn(*svn_);
  // The file becomes a placeholder without local bytes after the scan.
  svn.after_add = [&] {
    const std::string p = root_ + "/b.txt";
    ASSERT_EQ(::setxattr(p.c_str(), winlayer::kPlaceholderAttr.data(), winlayer::kPlaceholderEmpty.data(),
                         winlayer::kPlaceholderEmpty.size(), 0),
              0);
  };
  auto r = Publish(svn, {100, 1000});
  ASSERT_FALSE(r.has_value());
  // The import stores the message but returns the error itself, so the fault must still be found
  // in it.
  const errcat::Fault* fault = errcat::Find(r.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Spec.Key.str(), "repo.initial_content_unavailable");
  ExpectRecordedFailure(kReqImport, r.error().Message());
  EXPECT_TRUE(History(*repo_).empty());
}

TEST_P(ImportTest, RefusalsThatRecordNothing) {
  Begin();
  for (ImportLimits limits : {ImportLimits{0, 100}, ImportLimits{100, 0}, ImportLimits{-1, -1}}) {
    EXPECT_THAT(Publish(*svn_, limits), FailsWith("positive initial import limits are required"));
  }
  // A request other than the pending one.
  EXPECT_FALSE(Publish(*svn_, {100, 100}, {}, kReqRetry).has_value());
  // The refusals left the pending request as it was and did not register the other id; no .svn
  // means that no checkout ran.
  auto op = store_->Get(kOp);
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->State, kStateInitialCommitInProgress);
  EXPECT_EQ(op->Requests.at(kReqImport).Status, kRequestPending);
  EXPECT_EQ(op->Requests.count(kReqRetry), 0u);
  EXPECT_FALSE(fs::exists(fs::path(root_) / ".svn"));
}

// The cancelled context first matters at the checkout, as the content check before it takes none.
// The store is still written, so the operation does not stay in progress.
TEST_P(ImportTest, CancelledRunIsRecorded) {
  Begin();
  Write("a.txt", "a");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  ctx_ = ctx;
  auto r = Publish(*svn_, {100, 1000});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, FailsContaining("checkout initial repository: "));
  ExpectRecordedFailure(kReqImport, r.error().Message());
}

// The lambda turns the flag into the test name's suffix, so that a failure shows which of the two
// roads it took.
INSTANTIATE_TEST_SUITE_P(Roads, ImportTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Helper" : "Svn"; });

}  // namespace
}  // namespace tavrel::provisioning
