// checkout_update_commit_test.cpp: checkout, update and commit of the built
// tavrel-svn against real repositories over file:// and svn+ssh://, their
// receipts byte for byte, progress lines and the pull-pause mailbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using testing::HelperOptions;
using testing::ReceiptDocument;
using testing::RunHelper;
using testing::UsageDocument;

constexpr char kRevpropCommitId[] = "5d0c2a3e-8b1f-4c55-a7e2-3f9b6d1e0c42";
const char kPolishFile[] = "zażółć gęślą.txt";

// An update receipt: changes as path/action pairs.
std::string UpdateReceipt(const std::string& revision, const std::vector<std::string>& conflicts,
                          const std::vector<std::pair<std::string, char>>& changes) {
  std::string s = R"(,"revision":)" + revision + R"(,"conflicts":[)";
  for (size_t i = 0; i < conflicts.size(); ++i) s += (i ? ",\"" : "\"") + conflicts[i] + "\"";
  s += R"(],"changes":[)";
  for (size_t i = 0; i < changes.size(); ++i)
    s += std::string(i ? "," : "") + R"({"path":")" + changes[i].first + R"(","action":")" + changes[i].second + "\"}";
  return ReceiptDocument(s + "]");
}

class CheckoutUpdateCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_OK(repo);
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    ASSERT_OK(repo_->Commit(
        {{"a.txt", "alpha\n"}, {"dir/b.txt", "beta\n"}, {kPolishFile, "polski\n"}, {"x@y.txt", "at\n"}}, "first"));
    wc_ = repo_->dir() / "wc";
  }

  // Checks out with the helper into wc_ and makes it a managed working copy.
  void HelperCheckout(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"checkout", "--url", repo_->url(), "--wc", wc_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunHelper(args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    fs::create_directory(wc_ / ".tavrel");
  }
  std::string Wc() const { return wc_.string(); }
  std::string SvnOut(const std::vector<std::string>& args) {
    auto r = repo_->SvnOk(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->out : "";
  }
  std::string Depth(const std::string& rel) {
    return SvnOut({"info", "--show-item", "depth", (wc_ / rel).string() + "@"});
  }
  std::string CommitReceipt(long rev, const std::string& author) {
    return ReceiptDocument(R"(,"revision":)" + std::to_string(rev) + R"(,"date":")" +
                           repo_->Revprop(rev, "svn:date").value_or("?") + R"(","author":")" + author + "\"");
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
};

TEST_F(CheckoutUpdateCommitTest, CheckoutReceiptListsEveryAddition) {
  fs::create_directory(wc_);  // an existing empty folder is fine
  auto r = RunHelper({"checkout", "--url", repo_->url(), "--wc", Wc()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.out,
      UpdateReceipt("1", {}, {{"a.txt", 'A'}, {"dir", 'A'}, {"dir/b.txt", 'A'}, {"x@y.txt", 'A'}, {kPolishFile, 'A'}}));
  EXPECT_EQ(ReadFile(wc_ / kPolishFile), "polski\n");
  EXPECT_EQ(ReadFile(wc_ / "x@y.txt"), "at\n");
  EXPECT_EQ(RunHelper({"checkout", "--url", repo_->url(), "--wc", Wc()}).out,
            UsageDocument("destination is already a working copy"));
}

TEST_F(CheckoutUpdateCommitTest, CheckoutAtARevisionAndEmptyDepth) {
  ASSERT_OK(repo_->Commit({{"later.txt", "later\n"}}));
  auto r = RunHelper({"checkout", "--revision", "1", "--depth", "empty", "--url", repo_->url(), "--wc", Wc()});
  EXPECT_EQ(r.out, UpdateReceipt("1", {}, {}));
  EXPECT_EQ(Depth(""), "empty\n");
  EXPECT_FALSE(fs::exists(wc_ / "a.txt"));
}

TEST_F(CheckoutUpdateCommitTest, CheckoutOverUnversionedFilesOnlyWithForce) {
  WriteFile(wc_ / "a.txt", "alpha\n");
  const std::vector<std::pair<std::string, char>> rest = {
      {"dir", 'A'}, {"dir/b.txt", 'A'}, {"x@y.txt", 'A'}, {kPolishFile, 'A'}};
  // Without --force the obstruction is a tree conflict of the checkout.
  EXPECT_EQ(RunHelper({"checkout", "--url", repo_->url(), "--wc", Wc()}).out, UpdateReceipt("1", {"a.txt"}, rest));
  fs::remove_all(wc_);
  WriteFile(wc_ / "a.txt", "alpha\n");
  EXPECT_EQ(RunHelper({"checkout", "--force", "--url", repo_->url(), "--wc", Wc()}).out, UpdateReceipt("1", {}, rest));
  EXPECT_EQ(SvnOut({"status", (wc_ / "a.txt").string()}), "");
}

TEST_F(CheckoutUpdateCommitTest, CheckoutArgumentRules) {
  const std::string usage =
      "usage: tavrel-svn checkout --url URL --wc PATH [--revision N] [--force] [--depth empty|infinity]";
  const std::string url = repo_->url();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"checkout"}, "checkout requires --url and --wc"},
      {{"checkout", "--url", url}, "checkout requires --url and --wc"},
      {{"checkout", "--url", url, "--wc", Wc(), "--depth", "files"}, "checkout --depth must be empty or infinity"},
      {{"checkout", "--url", url, "--wc", Wc(), "--depth"}, usage},
      {{"checkout", "--url", url, "--disposable-wc", Wc()}, usage},
      {{"checkout", "--url", url, "--wc", "relative/wc"}, "--wc must be an absolute path"},
      {{"checkout", "--url", "not-a-url", "--wc", Wc()}, "expected a repository URL"},
      {{"checkout", "--url", url, "--wc", Wc(), "--revision", "-1"}, "--revision must be a non-negative number"},
  };
  for (const Case& c : cases) {
    auto r = RunHelper(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.message;
  }
  EXPECT_FALSE(fs::exists(wc_));
}

TEST_F(CheckoutUpdateCommitTest, UpdateReceiptRecordsWhatChangedAndWhatConflicted) {
  HelperCheckout();
  const fs::path other = repo_->dir() / "other";
  ASSERT_OK(repo_->Checkout(other));
  const std::string o = other.string();
  WriteFile(other / "a.txt", "alpha changed\n");  // text only: U
  WriteFile(other / "x@y.txt", "at changed\n");   // text and property: nothing
  ASSERT_OK(repo_->SvnOk({"propset", "p", "v", o + "/x@y.txt@"}));
  ASSERT_OK(repo_->SvnOk({"propset", "p", "v", o + "/" + kPolishFile + "@"}));  // property only: nothing
  WriteFile(other / "c.txt", "gamma\n");                                        // A
  ASSERT_OK(repo_->SvnOk({"add", o + "/c.txt"}));
  ASSERT_OK(repo_->SvnOk({"delete", o + "/dir/b.txt"}));  // D
  WriteFile(other / "merge.txt", "one\ntwo\nthree\n");
  ASSERT_OK(repo_->SvnOk({"add", o + "/merge.txt"}));
  ASSERT_OK(repo_->SvnOk({"commit", "-m", "second", o}));
  ASSERT_OK(repo_->SvnOk({"update", o}));

  auto first = RunHelper({"update", "--wc", Wc()});
  EXPECT_EQ(first.out,
            UpdateReceipt("2", {}, {{"a.txt", 'U'}, {"c.txt", 'A'}, {"dir/b.txt", 'D'}, {"merge.txt", 'A'}}));

  // A local change merged cleanly records nothing; a clashing one and a
  // local edit of a file deleted upstream are conflicts.
  WriteFile(other / "merge.txt", "one\ntwo\nthree changed\n");
  WriteFile(other / "a.txt", "alpha upstream\n");
  ASSERT_OK(repo_->SvnOk({"delete", o + "/c.txt"}));
  ASSERT_OK(repo_->SvnOk({"commit", "-m", "third", o}));
  WriteFile(wc_ / "merge.txt", "one changed\ntwo\nthree\n");
  WriteFile(wc_ / "a.txt", "alpha local\n");
  WriteFile(wc_ / "c.txt", "gamma local\n");
  auto second = RunHelper({"update", "--wc", Wc()});
  EXPECT_EQ(second.exit_code, 0);
  // The tree conflict comes first: the library reports it when it meets the
  // deletion, the text conflict when it closes the file.
  EXPECT_EQ(second.out, UpdateReceipt("3", {"c.txt", "a.txt"}, {}));
  EXPECT_EQ(ReadFile(wc_ / "merge.txt"), "one changed\ntwo\nthree changed\n");
}

// A folder or file named like the administrative folder, committed below
// the root by anyone (svnmucc takes it), is one the working copy cannot
// hold: the update and the checkout leave it out with all below it, name it
// in the receipt, and bring everything else; a later change of it is left
// out again while the rest keeps updating.
TEST_F(CheckoutUpdateCommitTest, ANodeNamedLikeTheAdministrativeFolderIsLeftOut) {
  HelperCheckout();
  const fs::path blob = repo_->dir() / "blob";
  WriteFile(blob, "not a database\n");
  auto mucc = [&](std::vector<std::string> actions) {
    base::ProcessSpec spec;
    spec.program = "svnmucc";
    spec.args = {"--non-interactive", "--config-dir", (repo_->dir() / "mucc-config").string(), "-m", "outside"};
    spec.args.insert(spec.args.end(), actions.begin(), actions.end());
    auto r = base::Run(base::Context::Background(), spec);
    ASSERT_TRUE(r.err && r.exit.Success()) << r.stderr_data;
  };
  ASSERT_NO_FATAL_FAILURE(
      mucc({"mkdir", repo_->UrlOf("deep"), "mkdir", repo_->UrlOf("deep/.svn"), "put", blob.string(),
            repo_->UrlOf("deep/.svn/wc.db"), "put", blob.string(), repo_->UrlOf("deep/notes.txt")}));
  auto first = RunHelper({"update", "--wc", Wc()});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  const std::string changes =
      R"(,"revision":2,"conflicts":[],"changes":[{"path":"deep","action":"A"},{"path":"deep/notes.txt","action":"A"}])";
  EXPECT_EQ(first.out, ReceiptDocument(changes + R"(,"left_out":["deep/.svn"])"));
  EXPECT_EQ(ReadFile(wc_ / "deep" / "notes.txt"), "not a database\n");
  EXPECT_FALSE(fs::exists(wc_ / "deep" / ".svn"));
  EXPECT_EQ(SvnOut({"status", Wc()}), "?       " + (wc_ / ".tavrel").string() + "\n");

  WriteFile(blob, "changed\n");
  ASSERT_NO_FATAL_FAILURE(
      mucc({"put", blob.string(), repo_->UrlOf("deep/.svn/wc.db"), "put", blob.string(), repo_->UrlOf("a.txt")}));
  auto second = RunHelper({"update", "--wc", Wc()});
  EXPECT_EQ(second.out, ReceiptDocument(R"(,"revision":3,"conflicts":[],"changes":[{"path":"a.txt","action":"U"}])"
                                        R"(,"left_out":["deep/.svn"])"));
  // A file of that name is left out the same way.
  ASSERT_NO_FATAL_FAILURE(mucc({"put", blob.string(), repo_->UrlOf("dir/.svn")}));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}).out,
            ReceiptDocument(R"(,"revision":4,"conflicts":[],"changes":[],"left_out":["dir/.svn"])"));
  EXPECT_FALSE(fs::exists(wc_ / "dir" / ".svn"));
  EXPECT_EQ(ReadFile(wc_ / "a.txt"), "changed\n");
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}).out, UpdateReceipt("4", {}, {}));

  const fs::path fresh = repo_->dir() / "fresh";
  auto checkout = RunHelper({"checkout", "--url", repo_->url(), "--wc", fresh.string()});
  ASSERT_EQ(checkout.exit_code, 0) << checkout.out;
  EXPECT_NE(checkout.out.find(R"("left_out":[)"), std::string::npos) << checkout.out;
  EXPECT_EQ(ReadFile(fresh / "deep" / "notes.txt"), "not a database\n");
  EXPECT_FALSE(fs::exists(fresh / "deep" / ".svn"));
}

// A copy that an update without the filter left behind on such a node (the
// stock client's, or this helper's before it had one: the root marked at
// the new revision, the holding folder incomplete, the working copy locked)
// is completed by a clean-up and the next update, which the daemon runs at
// every start.
TEST_F(CheckoutUpdateCommitTest, ACopyLeftIncompleteOnSuchANodeIsCompletedByTheNextUpdate) {
  HelperCheckout();
  const fs::path blob = repo_->dir() / "blob";
  WriteFile(blob, "beside it\n");
  base::ProcessSpec spec;
  spec.program = "svnmucc";
  spec.args = {"--non-interactive",
               "--config-dir",
               (repo_->dir() / "mucc-config").string(),
               "-m",
               "outside",
               "mkdir",
               repo_->UrlOf("deep"),
               "mkdir",
               repo_->UrlOf("deep/.svn"),
               "put",
               blob.string(),
               repo_->UrlOf("deep/notes.txt")};
  auto made = base::Run(base::Context::Background(), spec);
  ASSERT_TRUE(made.err && made.exit.Success()) << made.stderr_data;
  auto stock = repo_->Svn({"update", Wc()});
  ASSERT_TRUE(stock.has_value());
  ASSERT_NE(stock->exit_code, 0) << stock->out;
  ASSERT_EQ(SvnOut({"info", "--show-item", "revision", Wc()}), "2\n");

  auto cleaned = RunHelper({"cleanup", "--wc", Wc()});
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.out;
  auto updated = RunHelper({"update", "--wc", Wc()});
  ASSERT_EQ(updated.exit_code, 0) << updated.out;
  EXPECT_NE(updated.out.find(R"("left_out":["deep/.svn"])"), std::string::npos) << updated.out;
  EXPECT_EQ(ReadFile(wc_ / "deep" / "notes.txt"), "beside it\n");
  EXPECT_EQ(SvnOut({"status", Wc()}), "?       " + (wc_ / ".tavrel").string() + "\n");
}

TEST_F(CheckoutUpdateCommitTest, UpdateOfTargetsToARevision) {
  HelperCheckout();
  ASSERT_OK(repo_->Commit({{"a.txt", "two\n"}, {"dir/b.txt", "two\n"}}));
  ASSERT_OK(repo_->Commit({{"a.txt", "three\n"}}));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--revision", "2", "--", "a.txt", "dir/b.txt"}).out,
            UpdateReceipt("2", {}, {{"a.txt", 'U'}, {"dir/b.txt", 'U'}}));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--", "a.txt"}).out, UpdateReceipt("3", {}, {{"a.txt", 'U'}}));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--", "../a.txt"}).out,
            UsageDocument("expected canonical relative data paths"));
}

// An empty revision word is refused, not read as revision 0: an update to 0
// would delete every file of the working copy.
TEST_F(CheckoutUpdateCommitTest, UpdateRefusesAnEmptyRevision) {
  HelperCheckout();
  WriteFile(wc_ / "dir/b.txt", "beta local\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "--wc", Wc(), "--revision", ""},
        std::vector<std::string>{"update", "--wc", Wc(), "--revision", "", "--", "a.txt"},
        std::vector<std::string>{"update", "--wc", Wc(), "--set-depth", "empty", "--adopt", "--revision", "", "--",
                                 "a.txt"}}) {
    auto r = RunHelper(args);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(r.out, UsageDocument("--revision must be a non-negative number")) << args.size();
  }
  EXPECT_EQ(ReadFile(wc_ / "a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(wc_ / "dir/b.txt"), "beta local\n");
  EXPECT_EQ(SvnOut({"info", "--show-item", "revision", (wc_ / "a.txt").string()}), "1\n");
  EXPECT_EQ(SvnOut({"status", (wc_ / "dir").string()}), "M       " + (wc_ / "dir/b.txt").string() + "\n");
  EXPECT_EQ(
      RunHelper({"checkout", "--revision", "", "--url", repo_->url(), "--wc", (repo_->dir() / "co").string()}).out,
      UsageDocument("--revision must be a non-negative number"));
  EXPECT_FALSE(fs::exists(repo_->dir() / "co"));
}

// What went missing from disk stays missing with --keep-missing (a deletion
// or rename the daemon has not published yet), unless the update brings a
// change of it; without the flag, as for a read-only copy, the library
// writes it again. At empty depth a missing folder is still restored: the
// daemon restores one that way to schedule its deletion.
TEST_F(CheckoutUpdateCommitTest, KeepMissingLeavesWhatWentMissingMissing) {
  HelperCheckout();
  ASSERT_OK(repo_->Commit({{"a.txt", "alpha 2\n"}, {"dir/sub/deep.txt", "deep\n"}}));
  ASSERT_OK(repo_->Commit({{"c.txt", "gamma\n"}}));
  ASSERT_EQ(RunHelper({"update", "--wc", Wc(), "--revision", "2"}).exit_code, 0);
  for (const char* rel : {"a.txt", kPolishFile, "dir"}) fs::remove_all(wc_ / rel);

  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--keep-missing", "--depth", "empty", "--", "dir"}).out,
            UpdateReceipt("3", {}, {}));
  EXPECT_TRUE(fs::is_directory(wc_ / "dir"));
  EXPECT_FALSE(fs::exists(wc_ / "dir/b.txt"));
  fs::remove_all(wc_ / "dir");
  ASSERT_OK(repo_->Commit({{"a.txt", "alpha 3\n"}}));

  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--keep-missing"}).out,
            UpdateReceipt("4", {}, {{"a.txt", 'U'}, {"c.txt", 'A'}}));
  EXPECT_EQ(ReadFile(wc_ / "a.txt"), "alpha 3\n");
  EXPECT_EQ(ReadFile(wc_ / "c.txt"), "gamma\n");
  EXPECT_FALSE(fs::exists(wc_ / kPolishFile));
  EXPECT_FALSE(fs::exists(wc_ / "dir"));
  EXPECT_EQ(SvnOut({"status", "-q", Wc()}),
            "!       " + (wc_ / "dir").string() + "\n!       " + (wc_ / "dir/b.txt").string() + "\n!       " +
                (wc_ / "dir/sub").string() + "\n!       " + (wc_ / "dir/sub/deep.txt").string() + "\n!       " +
                (wc_ / kPolishFile).string() + "\n");

  ASSERT_EQ(RunHelper({"update", "--wc", Wc()}).exit_code, 0);
  EXPECT_EQ(ReadFile(wc_ / kPolishFile), "polski\n");
  EXPECT_EQ(ReadFile(wc_ / "dir/sub/deep.txt"), "deep\n");
  EXPECT_EQ(SvnOut({"status", "-q", Wc()}), "");
}

// An update killed after the library restored a missing file but before it
// took the file away again leaves it noted in its journal (the state made
// here: the restore done by an update, the journal's lines as the killed
// process wrote them). The next update takes away what is untouched since;
// a file written since is the user's and stays, and a torn last line is no
// entry. The journal is empty afterwards.
TEST_F(CheckoutUpdateCommitTest, AFileAKilledUpdateRestoredGoesWithTheNextUpdate) {
  HelperCheckout();
  ASSERT_OK(repo_->Commit({{"c.txt", "gamma\n"}}));
  fs::remove(wc_ / "a.txt");
  fs::remove(wc_ / kPolishFile);
  // Restored by an update as a killed one would have left them.
  ASSERT_EQ(RunHelper({"update", "--wc", Wc(), "--revision", "1"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(wc_ / "a.txt"));
  const auto line = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((wc_ / rel).c_str(), &st), 0) << rel;
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + " " + std::to_string(st.st_ctim.tv_nsec) + " " + rel + "\n";
  };
  const std::string journal = line("a.txt") + line(kPolishFile) + "1 2 3 4 5 6 7 dir/b.t";
  WriteFile(wc_ / kPolishFile, "the user's own words\n");
  WriteFile(wc_ / ".svn/tavrel-restored-v1", journal);

  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--keep-missing"}).out, UpdateReceipt("2", {}, {{"c.txt", 'A'}}));
  EXPECT_FALSE(fs::exists(wc_ / "a.txt"));
  EXPECT_EQ(ReadFile(wc_ / kPolishFile), "the user's own words\n");
  EXPECT_EQ(ReadFile(wc_ / "dir/b.txt"), "beta\n");
  EXPECT_EQ(ReadFile(wc_ / ".svn/tavrel-restored-v1"), "");
  EXPECT_EQ(SvnOut({"status", "-q", Wc()}),
            "!       " + (wc_ / "a.txt").string() + "\nM       " + (wc_ / kPolishFile).string() + "\n");
}

TEST_F(CheckoutUpdateCommitTest, SparseDepths) {
  HelperCheckout({"--depth", "empty"});
  ASSERT_OK(repo_->Commit({{"dir/sub/deep.txt", "deep\n"}}));
  // --set-depth on one path makes it part of the sparse tree.
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--set-depth", "files", "--", "dir"}).out,
            UpdateReceipt("2", {}, {{"dir", 'A'}, {"dir/b.txt", 'A'}}));
  EXPECT_EQ(Depth("dir"), "files\n");
  // --parents brings a deep path with the folders above it, at depth empty.
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--depth", "empty", "--parents", "--", "dir/sub/deep.txt"}).out,
            UpdateReceipt("2", {}, {{"dir/sub", 'A'}, {"dir/sub/deep.txt", 'A'}}));
  EXPECT_EQ(Depth("dir/sub"), "empty\n");
  // --depth without --set-depth is not sticky.
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--depth", "infinity", "--", "dir"}).out, UpdateReceipt("2", {}, {}));
  EXPECT_EQ(Depth("dir"), "files\n");
  // Cropping removes nodes without update deletions: no changes recorded.
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--set-depth", "empty", "--", "dir"}).out, UpdateReceipt("2", {}, {}));
  EXPECT_EQ(Depth("dir"), "empty\n");
  EXPECT_FALSE(fs::exists(wc_ / "dir/b.txt"));
}

// What the working copy at wc records of rel: size and modification time
// (microseconds), empty when nothing.
std::string RecordedSizeAndTime(const fs::path& wc, const std::string& rel) {
  auto r = svntest::RunCommand({"sqlite3", (wc / ".svn" / "wc.db").string(),
                                "select translated_size || '|' || last_mod_time from nodes where op_depth = 0 and "
                                "local_relpath = '" +
                                    rel + "'"});
  EXPECT_TRUE(r) << rel;
  return r ? std::string(base::TrimSpace(r->out)) : std::string();
}

// The same of the file itself.
std::string SizeAndTimeOnDisk(const fs::path& wc, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::stat((wc / rel).c_str(), &st), 0) << rel;
  return std::to_string(st.st_size) + "|" +
         std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000 + st.st_mtim.tv_nsec / 1000);
}

// An adopted file holding the revision's bytes gets the working copy's
// recorded size and time of the file itself, so that a status needs no
// reading of it; one that differs keeps none and shows modified.
TEST_F(CheckoutUpdateCommitTest, AdoptionTakesOverUnversionedFiles) {
  HelperCheckout({"--depth", "empty"});
  WriteFile(wc_ / "a.txt", "alpha\n");
  WriteFile(wc_ / kPolishFile, "polski\n");
  WriteFile(wc_ / "x@y.txt", "at\n");
  WriteFile(wc_ / "dir" / "b.txt", "not beta\n");
  auto recorded = [&](const std::string& rel) { return RecordedSizeAndTime(wc_, rel); };
  auto onDisk = [&](const std::string& rel) { return SizeAndTimeOnDisk(wc_, rel); };
  EXPECT_EQ(
      RunHelper({"update", "--wc", Wc(), "--set-depth", "empty", "--adopt", "--revision", "1", "--", "a.txt"}).out,
      UpdateReceipt("1", {}, {}));  // an adopted obstruction is no update addition
  EXPECT_EQ(SvnOut({"status", (wc_ / "a.txt").string()}), "");
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--adopt-batch", "--set-depth", "empty", "--revision", "1", "--",
                       kPolishFile, "x@y.txt"})
                .out,
            UpdateReceipt("1", {}, {}));
  EXPECT_EQ(SvnOut({"status", (wc_ / kPolishFile).string() + "@"}), "");
  EXPECT_EQ(SvnOut({"status", (wc_ / "x@y.txt").string() + "@"}), "");
  for (const std::string& rel : std::vector<std::string>{"a.txt", kPolishFile, "x@y.txt"}) {
    EXPECT_EQ(recorded(rel), onDisk(rel)) << rel;
  }

  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--set-depth", "empty", "--parents", "--adopt", "--revision", "1", "--",
                       "dir/b.txt"})
                .out,
            UpdateReceipt("1", {}, {}));
  EXPECT_EQ(recorded("dir/b.txt"), "");
  EXPECT_EQ(SvnOut({"status", (wc_ / "dir" / "b.txt").string()}).substr(0, 1), "M");
}

TEST_F(CheckoutUpdateCommitTest, UpdateArgumentRules) {
  HelperCheckout();
  const fs::path probe = repo_->dir() / "probe";
  ASSERT_OK(repo_->Checkout(probe));
  WriteFile(probe / ".tavrel-native-probe", "");
  const std::string wc = Wc();
  const std::string batch = "batch adoption requires 1..16 pinned live targets at empty or infinity depth";
  const std::string set_depth = "--set-depth changes one live working copy path at a time";
  const std::string parents = "--parents requires one targeted live depth-empty or --set-depth update";
  const std::string adopt = "--adopt requires one live --set-depth path and --revision";
  std::vector<std::string> seventeen = {"update",     "--wc", wc,  "--adopt-batch", "--set-depth", "empty",
                                        "--revision", "1",    "--"};
  for (int i = 0; i < 17; ++i) seventeen.push_back("f" + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"update"}, "update requires --wc|--disposable-wc"},
      {{"update", "--wc", wc, "--bogus"},
       "usage: tavrel-svn update --wc WC [--depth empty | --set-depth DEPTH] [--parents] [--adopt] [--revision N] "
       "[--keep-missing] [-- REL...]"},
      {{"update", "--wc", wc, "--depth", "files"}, "--depth must be empty or infinity"},
      {{"update", "--wc", wc, "--set-depth", "exclude"}, "--set-depth must be empty, files, immediates or infinity"},
      {seventeen, batch},
      {{"update", "--disposable-wc", probe.string(), "--adopt-batch", "--set-depth", "empty", "--revision", "1", "--",
        "a.txt"},
       batch},
      {{"update", "--wc", wc, "--adopt-batch", "--set-depth", "empty", "--", "a.txt"}, batch},
      {{"update", "--wc", wc, "--adopt-batch", "--set-depth", "files", "--revision", "1", "--", "a.txt"}, batch},
      {{"update", "--wc", wc, "--set-depth", "empty", "--", "a.txt", "dir"}, set_depth},
      {{"update", "--disposable-wc", probe.string(), "--set-depth", "empty", "--", "a.txt"}, set_depth},
      {{"update", "--wc", wc, "--parents", "--", "a.txt"}, parents},
      {{"update", "--wc", wc, "--parents", "--depth", "empty"}, parents},
      {{"update", "--wc", wc, "--adopt", "--set-depth", "empty", "--", "a.txt"}, adopt},
      {{"update", "--wc", wc, "--adopt", "--revision", "1", "--", "a.txt"}, adopt},
      {{"update", "--wc", wc, "--projection-replay", "0123"}, "projection requires one operation token"},
      {{"update", "--wc", wc, "--keep-missing", "--set-depth", "files", "--", "dir"},
       "--keep-missing goes with neither adoption, --set-depth nor a projection"},
  };
  for (const Case& c : cases) {
    auto r = RunHelper(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.message;
  }
}

TEST_F(CheckoutUpdateCommitTest, CommitCarriesRevisionPropertiesAndTheIdentifier) {
  HelperCheckout();
  WriteFile(wc_ / "a.txt", "alpha 2\n");
  WriteFile(wc_ / kPolishFile, "polski 2\n");
  WriteFile(wc_ / "x@y.txt", "at 2\n");
  auto r = RunHelper({"commit", "--wc", Wc(), "-m", "Zmiana: łódź", "--revprop", "tavrel:commit-id=earlier",
                      "--revprop", std::string("tavrel:commit-id=") + kRevpropCommitId, "--revprop", "note=a=b",
                      "--revprop", "empty=", "--", "a.txt", kPolishFile, "x@y.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, CommitReceipt(2, repo_->Revprop(2, "svn:author").value_or("?")));
  EXPECT_EQ(repo_->Revprop(2, "tavrel:commit-id").value_or(""), kRevpropCommitId);
  EXPECT_EQ(repo_->Revprop(2, "note").value_or(""), "a=b");
  EXPECT_EQ(repo_->Revprop(2, "empty").value_or("missing"), "");
  EXPECT_EQ(repo_->Revprop(2, "svn:log").value_or(""), "Zmiana: łódź");
  EXPECT_EQ(ReadFile(wc_ / ".svn" / "tavrel-native-writer-v1"), "");
  EXPECT_EQ(r.err, "");  // no progress lines without --progress

  // Nothing left to commit: a receipt without a revision.
  EXPECT_EQ(RunHelper({"commit", "--wc", Wc(), "-m", "none", "--", "a.txt"}).out,
            ReceiptDocument(R"(,"revision":null,"date":null,"author":null)"));
}

TEST_F(CheckoutUpdateCommitTest, CommitTargetsFromStdinWithProgressAndKeptLocks) {
  HelperCheckout();
  ASSERT_OK(repo_->SvnOk({"lock", (wc_ / "a.txt").string()}));
  WriteFile(wc_ / "a.txt", "alpha locked\n");
  WriteFile(wc_ / "dir/b.txt", "beta 2\n");
  WriteFile(wc_ / "new file@x.txt", "new\n");
  ASSERT_OK(repo_->SvnOk({"add", (wc_ / "new file@x.txt").string() + "@"}));
  const std::string payload = std::string("a.txt") + '\0' + "dir/b.txt" + '\0' + "new file@x.txt" + '\0';
  auto r = RunHelper({"commit", "--wc", Wc(), "--keep-locks", "--progress", "-m", "from stdin", "--targets-stdin"},
                     HelperOptions{.stdin_data = payload});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, CommitReceipt(2, repo_->Revprop(2, "svn:author").value_or("?")));
  EXPECT_EQ(r.err, "tavrel-progress\tfile\ntavrel-progress\tfile\ntavrel-progress\tfile\n");
  EXPECT_EQ(SvnOut({"status", (wc_ / "a.txt").string()}), "     K  " + (wc_ / "a.txt").string() + "\n");
  EXPECT_EQ(SvnOut({"status", (wc_ / "new file@x.txt").string() + "@"}), "");
}

// A file the user rewrites while its commit is under way (here the
// repository's pre-commit hook does, once the texts were sent) keeps its new
// bytes as a local change: the library records the working file's size and
// time as the committed text's, after which status took it for unmodified
// and the edit was never published. A moved file, sent without a text of
// its own, the same.
TEST_F(CheckoutUpdateCommitTest, AFileRewrittenDuringItsCommitStaysModified) {
  HelperCheckout();
  WriteFile(wc_ / "a.txt", "alpha 2\n");
  ASSERT_OK(repo_->SvnOk({"mv", (wc_ / "dir/b.txt").string(), (wc_ / "dir/B.txt").string()}));
  ASSERT_OK(repo_->InstallHook(
      "pre-commit", "#!/bin/sh\nprintf 'alpha 3, written meanwhile\\n' > '" + (wc_ / "a.txt").string() +
                        "'\nprintf 'beta, written meanwhile\\n' > '" + (wc_ / "dir/B.txt").string() + "'\n"));
  auto r = RunHelper({"commit", "--wc", Wc(), "-m", "m", "--", "a.txt", "dir/b.txt", "dir/B.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(SvnOut({"cat", repo_->UrlOf("a.txt")}), "alpha 2\n");
  EXPECT_EQ(SvnOut({"cat", repo_->UrlOf("dir/B.txt")}), "beta\n");
  EXPECT_EQ(ReadFile(wc_ / "a.txt"), "alpha 3, written meanwhile\n");
  EXPECT_EQ(SvnOut({"status", (wc_ / "a.txt").string(), (wc_ / "dir" / "B.txt").string()}),
            "M       " + (wc_ / "a.txt").string() + "\nM       " + (wc_ / "dir" / "B.txt").string() + "\n");
}

// The same holds however the rewritten file reaches the commit: with a text
// edited long enough before that the helper takes its state on trust unless
// it changes, inside a folder copied with history (whose files are carried,
// not sent), and inside a new folder committed whole.
TEST_F(CheckoutUpdateCommitTest, AFileRewrittenDuringItsCommitStaysModifiedHoweverItIsCommitted) {
  HelperCheckout();
  const std::string polish = (wc_ / kPolishFile).string();
  WriteFile(wc_ / kPolishFile, "polski 2\n");
  ASSERT_OK(repo_->SvnOk({"copy", (wc_ / "dir").string(), (wc_ / "copy").string()}));
  WriteFile(wc_ / "fresh/n.txt", "new\n");
  ASSERT_OK(repo_->SvnOk({"add", (wc_ / "fresh").string()}));
  // Trusted only once its change time is a second behind the commit's look.
  ASSERT_TRUE(::tavrel::testing::WaitUntilChangeIsOlderThan(polish, std::chrono::milliseconds(1100)));
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string> rewritten;
    std::vector<std::pair<std::string, std::string>> committed;
  };
  const Case cases[] = {
      {{kPolishFile, "copy"}, {kPolishFile, "copy/b.txt"}, {{kPolishFile, "polski 2\n"}, {"copy/b.txt", "beta\n"}}},
      {{"fresh", "fresh/n.txt"}, {"fresh/n.txt"}, {{"fresh/n.txt", "new\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.front());
    std::string hook = "#!/bin/sh\n";
    for (const std::string& f : c.rewritten) hook += "printf 'written meanwhile\\n' > '" + (wc_ / f).string() + "'\n";
    ASSERT_OK(repo_->InstallHook("pre-commit", hook));
    std::vector<std::string> args = {"commit", "--wc", Wc(), "-m", "m", "--"};
    args.insert(args.end(), c.targets.begin(), c.targets.end());
    auto r = RunHelper(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const auto& [path, text] : c.committed) EXPECT_EQ(SvnOut({"cat", repo_->UrlOf(path)}), text) << path;
    std::vector<std::string> status = {"status"};
    std::string expected;
    for (const std::string& f : c.rewritten) {
      status.push_back((wc_ / f).string());
      expected += "M       " + (wc_ / f).string() + "\n";
    }
    EXPECT_EQ(SvnOut(status), expected);
  }
}

// A new folder named with everything in it is committed whole; a folder
// holding an addition that is not named commits only what is named, and the
// other addition stays scheduled.
TEST_F(CheckoutUpdateCommitTest, CommitOfNewFoldersTakesOnlyTheNamedNodes) {
  HelperCheckout();
  for (const char* f : {"whole/a.txt", "whole/sub/b.txt", "part/named.txt", "part/left.txt"}) WriteFile(wc_ / f, f);
  ASSERT_OK(repo_->SvnOk({"add", (wc_ / "whole").string(), (wc_ / "part").string()}));
  auto r = RunHelper({"commit", "--wc", Wc(), "--progress", "-m", "whole", "--", "whole", "whole/a.txt", "whole/sub",
                      "whole/sub/b.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.err, "tavrel-progress\tfile\ntavrel-progress\tfile\n");
  r = RunHelper({"commit", "--wc", Wc(), "-m", "part", "--", "part", "part/named.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto listed = repo_->SvnOk({"list", "-R", repo_->url()});
  ASSERT_OK(listed);
  EXPECT_NE(listed->out.find("whole/sub/b.txt\n"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("part/named.txt\n"), std::string::npos) << listed->out;
  EXPECT_EQ(listed->out.find("part/left.txt"), std::string::npos) << listed->out;
  EXPECT_EQ(SvnOut({"status", (wc_ / "part").string()}), "A       " + (wc_ / "part" / "left.txt").string() + "\n");
}

TEST_F(CheckoutUpdateCommitTest, ProgressBytesAreThinnedToStepsOf256KiB) {
  HelperCheckout();
  // The interposed commit announces one file sent and one other action, then
  // reports these cumulative counts in turn.
  const HelperOptions shim{.env = {std::string("LD_PRELOAD=") + TAVREL_SVN_CLIENT_SHIMS,
                                   "TAVREL_SHIM_COMMIT_PROGRESS=0,100000,262144,300000,-1,524287,524288,600000"}};
  auto r = RunHelper({"commit", "--wc", Wc(), "-m", "m", "--progress", "--", "a.txt"}, shim);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":null,"date":null,"author":null)"));
  // The first count always, then only counts 256 KiB past the last line; a
  // negative count is ignored and the final one is not forced out.
  EXPECT_EQ(r.err,
            "tavrel-progress\tfile\n"
            "tavrel-progress\tbytes\t0\n"
            "tavrel-progress\tbytes\t262144\n"
            "tavrel-progress\tbytes\t524288\n");
}

TEST_F(CheckoutUpdateCommitTest, CommitRefusedBeforeTheMessageIsNotSent) {
  HelperCheckout();
  WriteFile(wc_ / "unversioned.txt", "u\n");
  auto r = RunHelper({"commit", "--wc", Wc(), "-m", "m", "--revprop",
                      std::string("tavrel:commit-id=") + kRevpropCommitId, "--", "unversioned.txt"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string file = (wc_ / "unversioned.txt").string();
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
                   R"({"code":200009,"message":"tavrel.commit-not-sent"},)"
                   R"({"code":200009,"message":"Commit failed (details follow):"},)"
                   R"({"code":200009,"message":"')" +
                       file +
                       R"(' is not under version control"}]})"
                       "\n");
  EXPECT_EQ(ReadFile(wc_ / ".svn" / "tavrel-native-writer-v1"), "");
  EXPECT_EQ(repo_->Youngest().value_or(-1), 1);
}

// The library asks for the message and only then refuses a standard property
// among the revision properties, before it opens its commit editor: nothing
// was sent, so the identifier is released and the next commit may run.
TEST_F(CheckoutUpdateCommitTest, CommitRefusedForAStandardRevisionPropertyReleasesTheIdentifier) {
  HelperCheckout();
  WriteFile(wc_ / "a.txt", "alpha 2\n");
  auto r =
      RunHelper({"commit", "--wc", Wc(), "-m", "m", "--revprop", std::string("tavrel:commit-id=") + kRevpropCommitId,
                 "--revprop", "svn:date=2020-01-01T00:00:00.000000Z", "--", "a.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
                   R"({"code":195011,"message":"tavrel.commit-not-sent"},)"
                   R"({"code":195011,"message":"Commit failed (details follow):"},)"
                   R"({"code":195011,"message":"Standard properties can't be set explicitly as revision properties"}]})"
                   "\n");
  EXPECT_EQ(ReadFile(wc_ / ".svn" / "tavrel-native-writer-v1"), "");
  EXPECT_EQ(repo_->Youngest().value_or(-1), 1);

  auto next = RunHelper({"commit", "--wc", Wc(), "-m", "m", "--revprop", "tavrel:commit-id=next", "--", "a.txt"});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(next.out, CommitReceipt(2, repo_->Revprop(2, "svn:author").value_or("?")));
  EXPECT_EQ(repo_->Revprop(2, "tavrel:commit-id").value_or(""), "next");
  EXPECT_EQ(ReadFile(wc_ / ".svn" / "tavrel-native-writer-v1"), "");
}

TEST_F(CheckoutUpdateCommitTest, CommitFailingAfterTheMessageKeepsTheIdentifier) {
  HelperCheckout();
  ASSERT_OK(repo_->InstallHook("pre-commit", "#!/bin/sh\necho refused by hook >&2\nexit 1\n"));
  WriteFile(wc_ / "a.txt", "alpha 2\n");
  auto r = RunHelper({"commit", "--wc", Wc(), "-m", "m", "--revprop",
                      std::string("tavrel:commit-id=") + kRevpropCommitId, "--", "a.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("tavrel.commit-not-sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused by hook"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(wc_ / ".svn" / "tavrel-native-writer-v1"),
            "tavrel.native-writer/v1\n" + std::string(kRevpropCommitId) + "\n");
}

TEST_F(CheckoutUpdateCommitTest, CommitArgumentRules) {
  HelperCheckout();
  const std::string wc = Wc();
  const std::string usage =
      "usage: tavrel-svn commit --wc WC -m MESSAGE [--keep-locks] [--progress] [--revprop NAME=VALUE] -- REL...";
  std::vector<std::string> nine = {"commit", "--wc", wc, "-m", "m"};
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {"--revprop", "p" + std::to_string(i) + "=v"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"commit", "-m", "m", "--", "a.txt"}, "commit requires --wc|--disposable-wc"},
      {{"commit", "--wc", wc, "-m"}, usage},
      {{"commit", "--wc", wc, "--force"}, usage},
      {{"commit", "--wc", wc, "-m", "m"}, "commit requires at least one path"},
      {{"commit", "--wc", wc, "--", "a.txt"}, "commit requires -m"},
      {{"commit", "--wc", wc, "--targets-stdin", "--targets-stdin"}, "duplicate --targets-stdin"},
      {{"commit", "--wc", wc, "--targets-stdin", "--", "a.txt"}, "stdin and argv targets are mutually exclusive"},
      {nine, "too many --revprop"},
      {{"commit", "--wc", wc, "-m", "m", "--revprop", "=v", "--", "a.txt"}, "--revprop expects NAME=VALUE"},
      {{"commit", "--wc", wc, "-m", "m", "--revprop", "novalue", "--", "a.txt"}, "--revprop expects NAME=VALUE"},
      {{"commit", "--wc", wc, "-m", "m", "--revprop", "svn:log=x", "--", "a.txt"},
       "the message is -m; --revprop must not set svn:log"},
      {{"commit", "--wc", wc, "-m", "m", "--revprop", "tavrel:commit-id=", "--", "a.txt"},
       "invalid native writer identity"},
      {{"commit", "--wc", wc, "-m", "m", "--revprop", "tavrel:commit-id=" + std::string(129, 'c'), "--", "a.txt"},
       "invalid native writer identity"},
      {{"commit", "--wc", wc, "-m", "m", "--", "a.txt", "dir/../a.txt"}, "expected canonical relative data paths"},
  };
  for (const Case& c : cases) {
    auto r = RunHelper(c.args, HelperOptions{.stdin_data = std::string("a.txt") + '\0'});
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.message;
  }
  EXPECT_EQ(RunHelper({"commit", "--wc", wc, "-m", "m", "--targets-stdin"},
                      HelperOptions{.stdin_data = std::string("a.txt") + '\0' + "a.txt" + '\0'})
                .out,
            UsageDocument("duplicate target"));
  EXPECT_EQ(repo_->Youngest().value_or(-1), 1);
}

TEST_F(CheckoutUpdateCommitTest, PullPauseMailboxStopsTheUpdate) {
  HelperCheckout();
  const std::string token = "0123456789abcdef0123456789abcdef0123";
  const fs::path mailbox = repo_->dir() / "mailbox";
  const std::string paused =
      R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200015,"message":"Tavrel pull paused"}]})"
      "\n";
  const HelperOptions with_mailbox{
      .env = {"TAVREL_SVN_PULL_PAUSE=" + mailbox.string(), "TAVREL_SVN_PULL_TOKEN=" + token}};
  WriteFile(mailbox, "1" + token);
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}, with_mailbox).out, paused);
  WriteFile(mailbox, "0" + std::string(36, 'f'));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}, with_mailbox).out, paused);
  WriteFile(mailbox, "0" + token + "x");
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}, with_mailbox).out, UsageDocument("invalid pull pause mailbox size"));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()},
                      HelperOptions{.env = {"TAVREL_SVN_PULL_TOKEN=" + token}, .unset = {"TAVREL_SVN_PULL_PAUSE"}})
                .out,
            UsageDocument("invalid pull pause mailbox"));
  WriteFile(mailbox, "0" + token);
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}, with_mailbox).out, UpdateReceipt("1", {}, {}));
}

TEST(CheckoutUpdateCommitSsh, CheckoutAndCommitOverSvnSsh) {
  auto repo = svntest::Repo::Create();
  ASSERT_OK(repo);
  ASSERT_OK(repo->Commit({{"a.txt", "alpha\n"}, {kPolishFile, "polski\n"}}));
  auto server = svntest::SshServer::Start({.svn_root = repo->served_root()});
  ASSERT_OK(server);
  const HelperOptions ssh{.env = {server->SvnSshEnv("alice")}};
  const fs::path wc = repo->dir() / "wc";
  auto co = RunHelper({"checkout", "--url", server->Url(repo->name()), "--wc", wc.string()}, ssh);
  ASSERT_EQ(co.exit_code, 0) << co.out << server->Log();
  EXPECT_EQ(co.out, UpdateReceipt("1", {}, {{"a.txt", 'A'}, {kPolishFile, 'A'}}));
  fs::create_directory(wc / ".tavrel");

  // About 1 MiB of incompressible text, so the byte count passes several
  // steps of 256 KiB.
  std::string big;
  uint32_t x = 12345;
  while (big.size() < (1u << 20)) {
    x = x * 1103515245u + 12345u;
    big += static_cast<char>('!' + (x >> 16) % 90);
  }
  WriteFile(wc / kPolishFile, big);
  auto ci = RunHelper({"commit", "--wc", wc.string(), "-m", "over ssh", "--progress", "--revprop",
                       std::string("tavrel:commit-id=") + kRevpropCommitId, "--", kPolishFile},
                      ssh);
  ASSERT_EQ(ci.exit_code, 0) << ci.out;
  EXPECT_EQ(ci.out, ReceiptDocument(R"(,"revision":2,"date":")" + repo->Revprop(2, "svn:date").value_or("?") +
                                    R"(","author":"alice")"));
  EXPECT_EQ(repo->Revprop(2, "tavrel:commit-id").value_or(""), kRevpropCommitId);

  // One file line; bytes lines that start with the first report and then
  // grow by at least 256 KiB each.
  std::vector<long long> bytes;
  int files = 0;
  size_t start = 0;
  while (start < ci.err.size()) {
    size_t end = ci.err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << ci.err;
    const std::string line = ci.err.substr(start, end - start);
    start = end + 1;
    if (line == "tavrel-progress\tfile") {
      ++files;
    } else if (line.rfind("tavrel-progress\tbytes\t", 0) == 0) {
      bytes.push_back(std::stoll(line.substr(22)));
    }
  }
  EXPECT_EQ(files, 1) << ci.err;
  ASSERT_GE(bytes.size(), 3u) << ci.err;
  for (size_t i = 1; i < bytes.size(); ++i) EXPECT_GE(bytes[i] - bytes[i - 1], 262144) << ci.err;
}

// A batch adoption reaches the server once, however many files it takes:
// over svn+ssh every session to the server is a connection of its own.
// Each file, in whichever of its three folders, gets its recorded size and
// time.
TEST(CheckoutUpdateCommitSsh, ABatchAdoptionTakesItsFilesOverOneConnection) {
  auto repo = svntest::Repo::Create();
  ASSERT_OK(repo);
  const svntest::FileTree files = {
      {"a.txt", "alpha\n"}, {kPolishFile, "polski\n"}, {"dir/b.txt", "beta\n"}, {"dir/sub/c.txt", "gamma\n"}};
  ASSERT_OK(repo->Commit(files));
  auto server = svntest::SshServer::Start({.svn_root = repo->served_root()});
  ASSERT_OK(server);
  const HelperOptions ssh{.env = {server->SvnSshEnv("alice")}};
  const fs::path wc = repo->dir() / "wc";
  auto co = RunHelper({"checkout", "--url", server->Url(repo->name()), "--wc", wc.string(), "--depth", "empty"}, ssh);
  ASSERT_EQ(co.exit_code, 0) << co.out << server->Log();
  fs::create_directory(wc / ".tavrel");
  std::vector<std::string> args = {"update",    "--wc",          wc.string(),  "--set-depth", "empty",
                                   "--parents", "--adopt-batch", "--revision", "1",           "--"};
  for (const auto& [rel, text] : files) {
    WriteFile(wc / rel, text);
    args.push_back(rel);
  }
  auto connections = [&] {
    const std::string log = server->Log();
    size_t n = 0;
    for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1)) {
      n++;
    }
    return n;
  };
  const size_t before = connections();
  EXPECT_EQ(RunHelper(args, ssh).out, UpdateReceipt("1", {}, {}));
  EXPECT_EQ(connections(), before + 1) << server->Log();
  for (const auto& [rel, text] : files) {
    auto st = repo->SvnOk({"status", "-v", (wc / rel).string() + "@"});
    ASSERT_TRUE(st) << rel;
    EXPECT_EQ(st->out.substr(0, 1), " ") << rel << ": " << st->out;
    EXPECT_EQ(ReadFile(wc / rel), text) << rel;
    EXPECT_EQ(RecordedSizeAndTime(wc, rel), SizeAndTimeOnDisk(wc, rel)) << rel;
  }
}

}  // namespace
}  // namespace tavrel::svnhelper
