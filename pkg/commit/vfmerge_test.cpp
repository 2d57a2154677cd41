// vfmerge_test.cpp: the virtual-folder merge of an anchor's local items that the repository already holds.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "internal/svntest/repo.hpp"
#include "pkg/base/format.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/merge_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Drives prepareAnchorMerge against fake clients and, in the last test, a whole publication
// attempt against a real repository. Each fixture test describes the remote tree and local states
// in cli_, creates local files, then calls Merge and compares three records: the returned error
// text, the client calls in order and the progress reports. The client type is a parameter because
// the merge plans differently per client: MergeClient is listed folder by folder, while
// TreeMergeClient is read once and adopts in batches. Both share one service, whose revision hook
// and progress hook write into the fixture.
template <typename C>
class MergeTest : public ::testing::Test {
 public:
  void SetUp() override {
    wc_ = MakeWorkingCopy(tmp_.path()).string();
    cli_ = std::make_shared<C>();
    svc_.Cli = cli_;
    svc_.Anchor = true;
    svc_.RepoURL = "file:///repo";
    // Reads revision_ when the merge asks, so a test can change the number after SetUp; the
    // counter proves whether the merge asked at all.
    AnchorsOf(svc_).AnchorMergeRevision = [this]() -> base::Result<int64_t> {
      ++revisionCalls_;
      return revision_;
    };
    // Flattens each report to text such as "adopting 1/3", and the closing empty report to "none",
    // so that a whole run compares as one list.
    ViewsOf(svc_).OnReconcileProgress = [this](const std::optional<ReconcileProgress>& p) {
      progress_.push_back(
          p ? base::Sprintf("%s %d/%d", p->phase, static_cast<int64_t>(p->done), static_cast<int64_t>(p->total))
            : "none");
    };
  }
  void File(const std::string& rel) { WriteFile(fs::path(wc_) / rel, "local\n"); }
  void Dir(const std::string& rel) { fs::create_directories(fs::path(wc_) / rel); }
  // An empty string means success, which lets a refusal and a success be checked with the same
  // comparison.
  std::string Merge(const std::vector<std::string>& candidates) {
    auto st = ServiceTestPeer(svc_).prepareAnchorMerge(ctx_, wc_, candidates);
    return st ? "" : st.error().Message();
  }

  tavrel::testing::TempDir tmp_;
  std::string wc_;
  std::shared_ptr<C> cli_;
  Service svc_;
  int64_t revision_ = 5;
  int revisionCalls_ = 0;
  std::vector<std::string> progress_;
  base::Context ctx_ = base::Context::Background();
};

using ListingMerge = MergeTest<MergeClient>;
using TreeMerge = MergeTest<TreeMergeClient>;

// Candidates that are already versioned drop out before the revision hook, the client or the
// progress hook is touched.
TEST_F(ListingMerge, NothingToMergeAsksNothing) {
  File("a.txt");
  File("b.txt");
  cli_->states = {{"a.txt", "normal"}, {"b.txt", "modified"}};
  EXPECT_EQ(Merge({"a.txt", "b.txt"}), "");
  EXPECT_EQ(revisionCalls_, 0);
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(cli_->calls.empty());

  // Placeholder files are the provider's, never merged.
  File("ph.txt");
  // Some file systems refuse user attributes, so this part runs only where the attribute could be
  // set. The length 5 is that of "empty" without its terminator.
  if (::setxattr((fs::path(wc_) / "ph.txt").c_str(), "user.tavrel.placeholder", "empty", 5, 0) == 0) {
    EXPECT_EQ(Merge({"ph.txt"}), "");
    EXPECT_EQ(revisionCalls_, 0);
  }
  svc_.Anchor = false;
  EXPECT_EQ(Merge({"new.txt"}), "");
  EXPECT_EQ(Merge({"../x"}), "");  // not an anchor: nothing is looked at
}

// The candidates come child before parent on purpose. "photos" is only scheduled locally, so it is
// unscheduled from the child up and adopted again from the parent down. "docs" is already normal
// and needs no adoption of its own. "new" is absent from the root listing, so it is neither listed
// nor adopted.
TEST_F(ListingMerge, PlansRemoteHeldItemsParentsFirst) {
  cli_->tree = {{"docs", "dir"}, {"docs/report.txt", "file"}, {"photos", "dir"}, {"photos/a.jpg", "file"}};
  cli_->states = {{"docs", "normal"}, {"photos", "added"}, {"photos/a.jpg", "added"}};
  File("docs/report.txt");
  File("photos/a.jpg");
  File("new/a.txt");
  EXPECT_EQ(Merge({"photos/a.jpg", "docs/report.txt", "new/a.txt", "photos"}), "");
  EXPECT_EQ(revisionCalls_, 1);
  EXPECT_EQ(cli_->calls, (std::vector<std::string>{
                             "list file:///repo @5",
                             "list file:///repo/docs @5",
                             "list file:///repo/photos @5",
                             "unschedule photos/a.jpg photos",
                             "adopt photos empty @5",
                             "adopt docs/report.txt infinity @5",
                             "adopt photos/a.jpg infinity @5",
                         }));
  // The total is unknown while planning, hence 0/0. The three adoptions are photos,
  // docs/report.txt and photos/a.jpg, and each one moves the count by one.
  EXPECT_EQ(progress_, (std::vector<std::string>{"planning 0/0", "adopting 0/3", "adopting 1/3", "adopting 2/3",
                                                 "adopting 3/3", "none"}));
}

// The root listing alone shows that "new" is not in the repository, so nothing below it is asked
// for. The adopting phase is still reported, with a total of zero.
TEST_F(ListingMerge, PurelyLocalAdditionsPlanNothing) {
  File("new/a.txt");
  EXPECT_EQ(Merge({"new", "new/a.txt"}), "");
  EXPECT_EQ(cli_->calls, std::vector<std::string>{"list file:///repo @5"});
  EXPECT_EQ(progress_, (std::vector<std::string>{"planning 0/0", "adopting 0/0", "none"}));
}

TEST_F(ListingMerge, Refusals) {
  struct Case {
    std::string name;
    // Takes the fixture as an argument, so the table's lambdas need no capture, and runs after the
    // loop has reset the state.
    std::function<void(ListingMerge&)> setup;
    std::vector<std::string> candidates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unsafe", [](ListingMerge&) {}, {"a/../b"}, "invalid virtual folder merge path"},
      {"kind",
       [](ListingMerge& t) {
         t.cli_->tree = {{"x", "dir"}};
         t.File("x");
       },
       {"x"},
       "virtual folder merge kind mismatch"},
      {"file over folder",
       [](ListingMerge& t) {
         // The reverse of the case before, with its own message: a remote file needs a regular
         // file on the local side.
         t.cli_->tree = {{"x", "file"}};
         t.Dir("x");
       },
       {"x"},
       "virtual folder merge requires an ordinary local file"},
      {"deleted",
       [](ListingMerge& t) {
         // Only the parent "d" has a status here, so the refusal shows that a candidate's
         // ancestors are checked too.
         t.cli_->tree = {{"d", "dir"}, {"d/x.txt", "file"}};
         t.cli_->states = {{"d", "deleted"}};
         t.File("d/x.txt");
       },
       {"d/x.txt"},
       "virtual folder merge refuses local status \"deleted\""},
      {"no hook",
       [](ListingMerge& t) {
         t.File("x");
         ServiceTestPeer(t.svc_).delegates().anchors = nullptr;
       },
       {"x"},
       "virtual folder merge has no bound remote revision"},
      {"hook fails",
       [](ListingMerge& t) {
         t.File("x");
         AnchorsOf(t.svc_).AnchorMergeRevision = []() -> base::Result<int64_t> { return base::Fail("offline"); };
       },
       {"x"},
       "virtual folder publication: bound remote baseline unavailable: offline"},
      {"negative",
       [](ListingMerge& t) {
         t.File("x");
         t.revision_ = -1;
       },
       {"x"},
       "invalid virtual folder merge revision"},
      {"revision zero",
       [](ListingMerge& t) {
         // This client can only list folders. TreeMerge.RevisionZero shows the same revision
         // accepted from a client that reads the whole tree.
         t.File("x");
         t.revision_ = 0;
       },
       {"x"},
       "empty virtual folder baseline requires an explicit revision-zero tree read"},
      {"url query",
       [](ListingMerge& t) {
         t.File("x");
         t.svc_.RepoURL = "https://h/r?x=1";
       },
       {"x"},
       "invalid virtual folder merge repository URL"},
      {"url host",
       [](ListingMerge& t) {
         t.File("x");
         t.svc_.RepoURL = "https:///r";
       },
       {"x"},
       "invalid virtual folder merge repository URL"},
      {"bad child",
       [](ListingMerge& t) {
         // The bad name is not a candidate; a listing is refused for any child name it cannot
         // accept.
         t.File("x");
         t.cli_->tree = {{"a:b", "file"}};
       },
       {"x"},
       "invalid virtual folder merge remote child"},
  };
  // The cases share one fixture, so whatever a setup may change is put back before the next one
  // runs.
  for (const Case& c : cases) {
    progress_.clear();
    fs::remove_all(wc_);
    // The index comes from the element's address, which works only while c is a reference into
    // cases. It gives each round its own folder, wc-0 to wc-10.
    wc_ = MakeWorkingCopy(tmp_.path(), "wc-" + std::to_string(&c - cases.data())).string();
    cli_->tree.clear();
    cli_->states.clear();
    cli_->calls.clear();
    svc_.RepoURL = "file:///repo";
    revision_ = 5;
    // Two cases remove or replace the hook, so it is bound anew each round, here without counting
    // calls.
    AnchorsOf(svc_).AnchorMergeRevision = [this]() -> base::Result<int64_t> { return revision_; };
    c.setup(*this);
    EXPECT_EQ(Merge(c.candidates), c.want) << c.name;
    // A refusal may come before the first report. Once anything was reported, the last report must
    // be "none", or the live state would go on showing a merge.
    if (!progress_.empty()) {
      EXPECT_EQ(progress_.back(), "none") << c.name;
    }
  }
}

// FakeClient stands in for a client without the adoption operations; the merge must refuse it
// rather than go on without them.
TEST_F(ListingMerge, RequiresAdoptionCapabilities) {
  svc_.Cli = std::make_shared<FakeClient>();
  File("x");
  EXPECT_EQ(Merge({"x"}), "virtual folder merge requires bounded SVN adoption");
}

TEST_F(TreeMerge, BatchesOfSixteenAndTheTreeReadOnce) {
  for (int i = 0; i < 20; ++i) {
    const std::string rel = base::Sprintf("f%02d.txt", static_cast<int64_t>(i));
    cli_->tree[rel] = "file";
    File(rel);
  }
  std::vector<std::string> candidates;
  for (const auto& [p, k] : cli_->tree) candidates.push_back(p);
  EXPECT_EQ(Merge(candidates), "");
  // Stops the test on a wrong count, since the lines below index the calls. Twenty files make one
  // batch of 16 and one of 4, after one tree read and one batch check.
  ASSERT_EQ(cli_->calls.size(), 4u);
  EXPECT_EQ(cli_->calls[0], "tree file:///repo @5");
  EXPECT_EQ(cli_->calls[1], "check batch");
  EXPECT_EQ(cli_->calls[2], "adopt 16 infinity @5");
  EXPECT_EQ(cli_->calls[3], "adopt 4 infinity @5");
  EXPECT_EQ(progress_,
            (std::vector<std::string>{"planning 0/0", "adopting 0/20", "adopting 16/20", "adopting 20/20", "none"}));
  // The plan folder goes with the merge.
  ASSERT_FALSE(cli_->plan.empty());
  EXPECT_FALSE(fs::exists(fs::path(cli_->plan).parent_path()));
  // rfind with position 0 tests for a prefix; the rest of the folder's name is left open.
  EXPECT_EQ(fs::path(cli_->plan).parent_path().filename().string().rfind("tavrel-merge-plan-", 0), 0u);
}

TEST_F(TreeMerge, RevisionZero) {
  revision_ = 0;
  File("x");
  EXPECT_EQ(Merge({"x"}), "");  // empty repository: nothing planned
  // Checked before the next merge, because progress_ is not cleared between the calls.
  EXPECT_EQ(progress_, (std::vector<std::string>{"planning 0/0", "adopting 0/0", "none"}));
  cli_->tree = {{"y", "file"}};
  EXPECT_EQ(Merge({"x"}), "revision-zero repository tree is not empty");
  revision_ = 3;
  // "a/b" is given without an entry for its parent "a", so the tree cannot be complete.
  cli_->tree = {{"a/b", "file"}};
  EXPECT_EQ(Merge({"x"}), "incomplete virtual folder merge remote tree");
}

#ifdef TAVREL_SVN_PATH
// A sparse anchor checkout where the user saved a file that the repository
// already holds: the attempt adopts it and publishes it as a modification.
TEST(MergeE2E, AdoptedFileIsPublishedAsAModification) {
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo repo = std::move(*made);
  // Creates revision 1, the one the anchor hook answers below.
  ASSERT_TRUE(repo.Commit({{"docs/report.txt", "old\n"}, {"keep.txt", "kept\n"}}));
  const fs::path wc = repo.dir() / "wc";
  // Depth empty fetches neither docs nor keep.txt, so the file written next is unknown to the
  // working copy although the repository has it.
  ASSERT_TRUE(repo.SvnOk({"checkout", "--depth", "empty", repo.url(), wc.string()}));
  fs::create_directories(wc / ".tavrel" / "state");
  WriteFile(wc / "docs" / "report.txt", "new\n");

  client::Options opts;
  opts.NativeSVNPath = TAVREL_SVN_PATH;
  Service svc;
  svc.Cli = client::New(opts);
  svc.RepoURL = repo.url();
  svc.Anchor = true;
  AnchorsOf(svc).AnchorMergeRevision = []() -> base::Result<int64_t> { return 1; };
  svc.Attempter = NewPublicationAttempter(svc);
  svc.BindWorkingCopy("repo1", wc.string());
  const base::Context ctx = base::Context::Background();
  // Both events say Added, as a watcher would see it; without the adoption the commit would try to
  // add paths that already exist.
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "docs", OpType::Added, "", true),
                                          MakeEvent(wc.string(), "docs/report.txt", OpType::Added)});
  auto st = ServiceTestPeer(svc).tryCommitMode(ctx, wc.string(), AttemptMode{true, false});
  ASSERT_TRUE(st) << st.error().Message();
  auto cat = repo.SvnOk({"cat", repo.UrlOf("docs/report.txt")});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "new\n");
  // Exactly one revision follows the first, so the adoption itself commits nothing. A failed query
  // counts as 0 and fails the check.
  EXPECT_EQ(repo.Youngest().value_or(0), 2);
  EXPECT_FALSE(fs::exists(wc / "keep.txt"));  // the anchor stays sparse
}
#endif

}  // namespace
}  // namespace tavrel::commit
