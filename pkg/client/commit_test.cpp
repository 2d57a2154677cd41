// Commits, the commit identifier lookup and recovery against real
// repositories on both roads, and the refusals before anything runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ops_test_support.hpp"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using base::ErrorText;
using tavrel::testing::WriteFile;

// The name is outside ASCII, so every call that carries it also exercises UTF-8 path handling on
// both roads.
constexpr char kPolishCommitFile[] = "źdźbło.txt";
// Subversion reads text after the last @ of a target as a peg revision, so this name would be
// split at its own @. Raw svn calls in the tests append one more @, which leaves an empty peg and
// keeps the name whole.
constexpr char kAtCommitFile[] = "c@3.txt";

// Fixture for the parameterised tests: each one runs once per road, and helper_road() tells which.
// Where the roads word the same outcome differently, the expectation branches on it; everything
// else must hold on both.
class CommitTest : public testing::RoadTest {
 protected:
  // Both roads refuse an identifier found on two revisions, but each reports it in its own words.
  std::string AmbiguousMessage() const {
    return helper_road() ? "ambiguous commit receipt marker" : "commit receipt contains invalid revision";
  }
  // A durable commit request of paths of wc at the test repository.
  CommitRequest Durable(const std::string& wc, std::vector<std::string> paths, const std::string& message,
                        const std::string& id, int64_t first_revision, bool keep_locks = false) const {
    // Nothing is checked here, so tests can pass a malformed identifier, an empty list or revision
    // 0 and watch the client refuse them. ExactRevision is left at its default: the non-durable
    // requests in this suite set that flag instead.
    return {.Root = wc,
            .Paths = std::move(paths),
            .Message = message,
            .KeepLocks = keep_locks,
            .Durable = true,
            .URL = repo_->url(),
            .CommitID = id,
            .FirstRevision = first_revision};
  }
};

TEST_P(CommitTest, CommitWithRevisionAndFindItAgain) {
  TAVREL_REQUIRE_HELPER_WORDS("commit", "log", "info", "commit_targets_stdin_v1", "writer_lease_v1");
  // The seed takes revision 1, so the commit under test must become revision 2.
  ASSERT_TRUE(repo_->Commit({{"seed.txt", "s\n"}}));
  std::string wc = CheckoutWC();
  auto c = MakeClient();
  WriteFile(wc + "/" + kPolishCommitFile, "p\n");
  WriteFile(wc + "/" + kAtCommitFile, "a\n");
  ASSERT_TRUE(c->Add(ctx_, wc, {kPolishCommitFile, kAtCommitFile}));

  auto head = c->CommitHead(ctx_, repo_->url());
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, 1);

  // One path is absolute and the other relative to the root, and both must be accepted in the same
  // request. The message holds non-ASCII letters, and no CommitID is given.
  auto o = c->Commit(ctx_, {.Root = wc,
                            .Paths = {wc + "/" + kPolishCommitFile, kAtCommitFile},
                            .Message = "zażółć",
                            .KeepLocks = false,
                            .ExactRevision = true,
                            .URL = repo_->url()});
  ASSERT_TRUE(o.Err) << o.Err.error().Message();
  EXPECT_EQ(o.Revision, 2);
  // The request named no identifier, yet the revision must carry a well-formed UUID: the client
  // makes one itself, and the lookups below depend on it.
  auto id = repo_->Revprop(2, "tavrel:commit-id");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(base::Uuid::Parse(*id));
  if (helper_road()) {
    EXPECT_THAT(o.Output, HasSubstr(R"("revision":2)"));
  }

  // The last argument is the lowest revision searched, here exactly the one that holds the
  // identifier, so the lower bound is inclusive.
  auto found = c->FindCommit(ctx_, repo_->url(), *id, 2);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, 2);

  // The identifier only below the first possible revision.
  ASSERT_TRUE(repo_->Commit({{"later.txt", "l\n"}}));
  // The head is now 3 and the identifier sits on revision 2. A search starting at 3 must report it
  // absent, although it does exist further down.
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), *id, 3)),
            "commit receipt marker is absent from repository log");
  // Never committed.
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), base::Uuid::NewRandom().String(), 1)),
            "commit receipt marker is absent from repository log");

  // A second revision carrying the same identifier makes the answer
  // ambiguous; a range that holds only one of them is not.
  ASSERT_TRUE(repo_->AllowRevpropChanges());
  // Subversion refuses revision property changes until the repository allows them, hence the call
  // before this one. Revisions 2 and 3 now share one identifier.
  ASSERT_TRUE(repo_->SvnOk({"propset", "--revprop", "-r", "3", "tavrel:commit-id", *id, repo_->url()}));
  // Starting at 2 or at 1 covers both marked revisions, so neither may win; starting at 3 leaves a
  // single match.
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), *id, 2)), AmbiguousMessage());
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), *id, 1)), AmbiguousMessage());
  auto only_later = c->FindCommit(ctx_, repo_->url(), *id, 3);
  ASSERT_TRUE(only_later) << only_later.error().Message();
  EXPECT_EQ(*only_later, 3);

  // A malformed identifier, a first revision below 1 and a blank URL all get the same refusal,
  // which differs from the absent answer so that a caller cannot mistake bad input for a missing
  // commit.
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), "not-a-uuid", 2)), "invalid durable commit identity");
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), *id, 0)), "invalid durable commit identity");
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, " ", *id, 1)), "invalid durable commit identity");
}

// A caller that recorded the head plus one and crashed before its commit
// reached the server looks the identifier up above the head: that is the
// absent answer it retries on, not the log's refusal of a future revision.
TEST_P(CommitTest, FindCommitAboveTheHeadIsAbsent) {
  TAVREL_REQUIRE_HELPER_WORDS("log", "commit_targets_stdin_v1", "writer_lease_v1");
  auto c = MakeClient();
  const std::string id = base::Uuid::NewRandom().String();
  auto head = c->CommitHead(ctx_, repo_->url());
  ASSERT_TRUE(head) << head.error().Message();
  // The repository must be empty here, because the next lookup starts at revision 1 and is meant
  // to lie just above the head.
  ASSERT_EQ(*head, 0);
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), id, 1)), "commit receipt marker is absent from repository log");
  ASSERT_TRUE(repo_->Commit({{"seed.txt", "s\n"}}));
  // With the head at 1, 2 is the next revision and 9 lies well beyond it; the distance above the
  // head must not change the answer.
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), id, 2)), "commit receipt marker is absent from repository log");
  EXPECT_EQ(ErrorText(c->FindCommit(ctx_, repo_->url(), id, 9)), "commit receipt marker is absent from repository log");
  // Another failure of the log stays what it is.
  auto missing = c->FindCommit(ctx_, repo_->url() + "/no-such-folder", id, 1);
  // If this failure were reported as absent, a caller would take a lookup that never worked as
  // proof that nothing was committed, and would commit again.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message(), "commit receipt marker is absent from repository log");
}

TEST_P(CommitTest, CommitWithIdentifierAndKeepLocks) {
  TAVREL_REQUIRE_HELPER_WORDS("commit", "log", "info", "commit_targets_stdin_v1", "writer_lease_v1");
  ASSERT_TRUE(repo_->Commit({{kAtCommitFile, "1\n"}}));
  std::string wc = CheckoutWC();
  // The lock has to exist before the commit, since the test is about whether it is still there
  // afterwards. The trailing @ protects the @ inside the file name.
  ASSERT_TRUE(repo_->SvnOk({"lock", "-m", "mine", "--", wc + "/" + kAtCommitFile + "@"}));
  auto c = MakeClient();
  WriteFile(wc + "/" + kAtCommitFile, "2\n");
  const std::string id = base::Uuid::NewRandom().String();
  // Revision 1 is the seed, so 2 is the first revision this commit can get. Subversion releases
  // the locks of committed files by default, so without keep_locks the token looked for below
  // would be gone.
  auto o = c->Commit(ctx_, Durable(wc, {kAtCommitFile}, "with id", id, 2, /*keep_locks=*/true));
  ASSERT_TRUE(o.Err) << o.Err.error().Message();
  EXPECT_EQ(o.Revision, 2);
  // An identifier supplied by the caller is stored unchanged, which lets the caller search for it
  // later without having seen the commit's result.
  EXPECT_EQ(*repo_->Revprop(2, "tavrel:commit-id"), id);
  // The lock survived the commit.
  auto locks = repo_->SvnOk({"info", "--", wc + "/" + kAtCommitFile + "@"});
  ASSERT_TRUE(locks) << locks.error().Message();
  EXPECT_THAT(locks->out, HasSubstr("Lock Token:"));

  // Each of these three requests breaks one rule of a durable commit: the identifier is no UUID,
  // the path list is empty, or the first revision is 0.
  EXPECT_EQ(ErrorText(c->Commit(ctx_, Durable(wc, {kAtCommitFile}, "m", "x", 2)).Err),
            "invalid durable commit request");
  EXPECT_EQ(ErrorText(c->Commit(ctx_, Durable(wc, {}, "m", id, 2)).Err), "invalid durable commit request");
  EXPECT_EQ(ErrorText(c->Commit(ctx_, Durable(wc, {kAtCommitFile}, "m", id, 0)).Err), "invalid durable commit request");
  // Without Durable the same empty list is refused with a different message, so the two kinds of
  // request are validated separately.
  EXPECT_EQ(ErrorText(c->Commit(ctx_, {.Root = wc,
                                       .Paths = {},
                                       .Message = "m",
                                       .KeepLocks = false,
                                       .ExactRevision = true,
                                       .URL = repo_->url()})
                          .Err),
            "svn commit refused: empty path list");
  // ExactRevision needs a repository URL, and one made only of spaces counts as missing.
  EXPECT_EQ(ErrorText(c->Commit(ctx_, {.Root = wc,
                                       .Paths = {kAtCommitFile},
                                       .Message = "m",
                                       .KeepLocks = false,
                                       .ExactRevision = true,
                                       .URL = "  "})
                          .Err),
            "svn commit receipt requires repository URL");
}

TEST_P(CommitTest, ReconcileAndWriterRecord) {
  TAVREL_REQUIRE_HELPER_WORDS("commit", "recover-commit", "writer-inspect", "writer-release", "recover_plain_add_v1",
                              "writer_inspect_v1", "writer_release_v1");
  std::string wc = CheckoutWC();
  auto c = MakeClient();
  WriteFile(wc + "/" + kPolishCommitFile, "p\n");
  ASSERT_TRUE(c->Add(ctx_, wc, {kPolishCommitFile}));
  const std::string id = base::Uuid::NewRandom().String();
  // The repository is still empty, so the first possible revision is 1.
  auto o = c->Commit(ctx_, Durable(wc, {kPolishCommitFile}, "m", id, 1));
  ASSERT_TRUE(o.Err) << o.Err.error().Message();
  // The commit has already finished normally, so this checks that reconciling a completed commit
  // succeeds and does not fail for want of work.
  auto st = c->ReconcileCommit(ctx_, wc, repo_->url(), {kPolishCommitFile}, id, o.Revision);
  ASSERT_TRUE(st) << st.error().Message();
  auto writer = c->InspectCommitWriter(ctx_, wc);
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_EQ(*writer, "");
  // Revision 0 cannot be a confirmed commit, so it is refused even though the identifier and paths
  // are good.
  EXPECT_EQ(ErrorText(c->ReconcileCommit(ctx_, wc, repo_->url(), {kPolishCommitFile}, id, 0)),
            "invalid confirmed commit identity");
  if (helper_road()) {
    // The working copy's own root is passed as the path here; recovery takes only targets below
    // it.
    EXPECT_EQ(ErrorText(c->ReconcileCommit(ctx_, wc, repo_->url(), {wc}, id, 1)),
              "native recovery refuses WC root targets");
  }
}

// The questions every attempt and poll asks of a resting working copy (is
// the writer record idle, what revision is the copy at) start the helper
// only when the answer may have moved since it last read it. A script in
// front of the real helper notes the verb of each run.
TEST_P(CommitTest, RestingQuestionsStartTheHelperOnlyAfterAChange) {
  if (!helper_road()) GTEST_SKIP() << "the answers kept are the helper's";
  TAVREL_REQUIRE_HELPER_WORDS("commit", "info", "update", "writer-inspect", "commit_targets_stdin_v1",
                              "writer_lease_v1", "writer_inspect_v1");
  ASSERT_TRUE(repo_->Commit({{"seed.txt", "s\n"}}));
  const std::string wc = CheckoutWC();
  const std::filesystem::path runs = repo_->dir() / "runs.txt";
  const std::filesystem::path counting = repo_->dir() / "counting-helper";
  // The script appends its first argument, the verb, as one line and then replaces itself with the
  // real helper through exec, so arguments, output and exit status pass through unchanged.
  WriteFile(counting.string(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + runs.string() + "'\nexec '" +
                                   testing::RealHelper() + "' \"$@\"\n");
  std::filesystem::permissions(counting, std::filesystem::perms::owner_all);
  Options o;
  o.NativeSVNPath = counting.string();
  // The client is built by hand because it must start the counting script instead of the usual
  // helper. All steps share this one client, since the answers it keeps between questions are what
  // is being measured.
  auto c = std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  // Counts the lines equal to the whole verb. Before the first run the file does not exist, which
  // counts as zero.
  auto count = [&](std::string_view verb) {
    int n = 0;
    if (!std::filesystem::exists(runs)) return n;
    for (std::string_view line : base::SplitAt(tavrel::testing::ReadFile(runs), "\n")) n += line == verb;
    return n;
  };
  // One change followed by the two questions. The steps depend on their order: each starts from
  // the answers kept by the one before, so moving or removing a step alters the expected counts of
  // later ones.
  struct Step {
    std::string name;
    std::function<void()> change;  // before the questions
    int inspects, infos;           // the helper runs each question started
    int64_t revision;              // of the working copy's root
  };
  // The commit step creates revision 2 but still expects 1, because committing a.txt does not move
  // the root of the working copy. Only the update brings the root to 2. Both steps cost one info
  // run, as both change what the kept revision was read from.
  const Step steps[] = {
      {"first questions", [] {}, 1, 1, 1},
      {"the record the first look made is read once", [] {}, 1, 0, 1},
      {"nothing changed", [] {}, 0, 0, 1},
      {"a commit with an identifier empties the record it named",
       [&] {
         WriteFile(wc + "/a.txt", "a\n");
         ASSERT_TRUE(c->Add(ctx_, wc, {"a.txt"}));
         auto out = c->Commit(ctx_, Durable(wc, {"a.txt"}, "m", base::Uuid::NewRandom().String(), 2));
         ASSERT_TRUE(out.Err) << out.Err.error().Message();
       },
       0, 1, 1},
      {"nothing changed since", [] {}, 0, 0, 1},
      {"an update writes the metadata", [&] { ASSERT_TRUE(c->Update(ctx_, wc)); }, 0, 1, 2},
      {"and rests again", [] {}, 0, 0, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // An ASSERT inside the lambda only leaves the lambda, so this wrapper is needed to end the
    // test when a change fails.
    ASSERT_NO_FATAL_FAILURE(s.change());
    // The count is taken after the change, so helper runs made by Add, Commit or Update themselves
    // are not charged to the question.
    const int inspects = count("writer-inspect");
    auto writer = c->InspectCommitWriter(ctx_, wc);
    ASSERT_TRUE(writer) << writer.error().Message();
    EXPECT_EQ(*writer, "");
    EXPECT_EQ(count("writer-inspect") - inspects, s.inspects);
    const int infos = count("info");
    auto rev = c->Revision(ctx_, wc);
    ASSERT_TRUE(rev) << rev.error().Message();
    EXPECT_EQ(*rev, s.revision);
    EXPECT_EQ(count("info") - infos, s.infos);
  }
  // The repository's head is asked of the server every time.
  for (int i = 0; i < 2; ++i) {
    // Asking twice matters: a kept answer would make the second difference 0 instead of 1.
    const int infos = count("info");
    auto head = c->Revision(ctx_, repo_->url());
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(*head, 2);
    EXPECT_EQ(count("info") - infos, 1);
  }
}

TEST_P(CommitTest, PlainCommitsOnTheCommandLineRefuseAnEmptyList) {
  // The helper road refuses an empty list too, but with its own message, which HelperCommitTargets
  // covers.
  if (helper_road()) GTEST_SKIP() << "command-line refusal";
  auto c = MakeClient();
  EXPECT_EQ(ErrorText(CommitPaths(*c, ctx_, "/w", {}, "m")), "svn commit refused: empty path list");
  EXPECT_EQ(ErrorText(CommitPaths(*c, ctx_, "/w", {}, "m", /*keep_locks=*/true)),
            "svn commit refused: empty path list");
}

// Bool() supplies false and true, so each TEST_P above is instantiated for both roads; a test
// meant for one road skips itself on the other.
INSTANTIATE_TEST_SUITE_P(Roads, CommitTest, ::testing::Bool(), testing::RoadName);

// Refusals of the helper commit, all before any process starts (the helper
// path names nothing that could run).
TEST(HelperCommitTargets, RefusedBeforeAnythingRuns) {
  FeatureCache cache;
  ProcessBudget budget;
  Options o;
  o.NativeSVNPath = "/nonexistent/tavrel-svn";
  ExecClient c(o, &cache, &budget);
  auto ctx = base::Context::Background();
  std::vector<std::string> many;
  // One more than the limit of 65,536. The names are all distinct, so it is the count that is
  // refused and not a duplicate.
  for (int i = 0; i < 65537; ++i) many.push_back(base::Sprintf("f%d", i));
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // Each entry breaks one rule. A tab and the byte 0x7f are control characters, and 0xff can never
  // occur in UTF-8. The last entry has just two targets, but at 9 MiB each they total 18 MiB and
  // pass the 16 MiB limit.
  const Case cases[] = {
      {{}, "native commit requires 1..65536 explicit targets (no split)"},
      {many, "native commit requires 1..65536 explicit targets (no split)"},
      {{"a", "b", "a"}, "native commit refuses duplicate targets"},
      {{"a\tb"}, "native commit requires canonical UTF-8 data targets"},
      {{"a\x7f"}, "native commit requires canonical UTF-8 data targets"},
      {{"bad\xff"}, "native commit requires canonical UTF-8 data targets"},
      {{"/w"}, "native commit refuses WC root targets"},
      {{"x/../y"}, "native SVN: invalid relative path \"x/../y\""},
      {{std::string(9 << 20, 'a'), std::string(9 << 20, 'b')}, "native commit target input exceeds 16 MiB (no split)"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ErrorText(CommitPaths(c, ctx, "/w", k.paths, "m")), k.want) << k.want;
  }
  // 65,536 distinct targets pass the payload rules and reach the feature
  // probe, which cannot start the missing helper.
  many.pop_back();
  // Dropping one name leaves f0 to f65535, exactly the limit, so the limit is inclusive. At six
  // bytes or fewer per name the list also stays far below 16 MiB. The changed error shows that the
  // target checks were passed.
  auto r = CommitPaths(c, ctx, "/w", many, "m");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("native SVN image"));
}

}  // namespace
}  // namespace tavrel::client
