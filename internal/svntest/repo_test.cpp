// repo_test.cpp: the repository fixture against the real svn tools.
#include "internal/svntest/repo.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include "internal/svntest/command.hpp"
#include "internal/svntest/xattr_dir.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::svntest {
namespace {

using ::tavrel::testing::ReadFile;

// The auto&& keeps a temporary result alive until the message is built and evaluates the
// expression just once. ASSERT_TRUE returns from the enclosing function on failure, so this works
// only in functions returning void. Brace lists with commas are fine inside a call's parentheses;
// a bare comma would split the macro's argument.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Message(); \
  } while (0)

TEST(XattrDir, PicksAFolderWithUserXattrs) {
  auto parent = XattrTempParent();
  ASSERT_OK(parent);
  EXPECT_TRUE(SupportsUserXattrs(*parent));
  // A missing folder has to give plain false, not an error or a crash.
  EXPECT_FALSE(SupportsUserXattrs(*parent / "no-such-folder"));
}

TEST(Repo, CommitsAndLocksByAnotherUserAreSeenByACheckout) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  EXPECT_TRUE(SupportsUserXattrs(repo->dir()));
  ASSERT_EQ(repo->Youngest().value_or(-1), 0);

  // The nested path needs its parent folders added too. "é.o" covers two cases at once: a
  // non-ASCII name, and the *.o pattern that svn ignores by default.
  auto r1 =
      repo->Commit({{"a.txt", "one\n"}, {"dir/sub/b.txt", "two"}, {"é.o", "ignored by default"}}, "first", "alice");
  ASSERT_OK(r1);
  EXPECT_EQ(*r1, 1);
  // Only b.txt changes here, so its last author becomes "other" while a.txt still belongs to
  // "alice"; the info query below relies on that.
  auto r2 = repo->Commit({{"dir/sub/b.txt", "two, changed"}}, "second", "other");
  ASSERT_OK(r2);
  EXPECT_EQ(*r2, 2);
  ASSERT_OK(repo->Lock("a.txt", "other", "mine now"));

  EXPECT_EQ(repo->Youngest().value_or(-1), 2);
  EXPECT_EQ(repo->Revprop(1, "svn:author").value_or(""), "alice");
  EXPECT_EQ(repo->Revprop(2, "svn:author").value_or(""), "other");
  EXPECT_EQ(repo->Revprop(2, "svn:log").value_or(""), "second");
  // An unset property must fail rather than come back as an empty value.
  EXPECT_FALSE(repo->Revprop(2, "no:such").has_value());

  const auto wc = repo->dir() / "wc";
  ASSERT_OK(repo->Checkout(wc, "me"));
  EXPECT_EQ(ReadFile(wc / "a.txt"), "one\n");
  EXPECT_EQ(ReadFile(wc / "dir/sub/b.txt"), "two, changed");
  EXPECT_EQ(ReadFile(wc / "é.o"), "ignored by default");

  SvnOptions in_wc;
  in_wc.cwd = wc;
  auto author = repo->SvnOk({"info", "--show-item", "last-changed-author", "dir/sub/b.txt"}, in_wc);
  ASSERT_OK(author);
  EXPECT_EQ(author->out, "other\n");
  // Without -u, status looks only at the working copy, which knows nothing of a lock taken
  // directly in the repository.
  auto status = repo->SvnOk({"status", "-u", "--xml"}, in_wc);
  ASSERT_OK(status);
  EXPECT_NE(status->out.find("<owner>other</owner>"), std::string::npos) << status->out;
  EXPECT_NE(status->out.find("<comment>mine now</comment>"), std::string::npos) << status->out;

  // The lock is a real one: nobody else can commit over it.
  auto blocked = repo->Commit({{"a.txt", "mine"}}, "over the lock", "alice");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().Message().find("locked"), std::string::npos) << blocked.error().Message();

  // Revision 1 predates the change to b.txt, so "two" must come back although the youngest
  // revision holds "two, changed".
  auto old = repo->Checkout(repo->dir() / "wc1", "", 1);
  ASSERT_OK(old);
  EXPECT_EQ(ReadFile(repo->dir() / "wc1/dir/sub/b.txt"), "two");
}

TEST(Repo, CommitWithoutChangesFails) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  ASSERT_OK(repo->Commit({{"a.txt", "x"}}));
  // The same content leaves nothing modified, and Commit must report that instead of returning
  // revision 1 again.
  auto again = repo->Commit({{"a.txt", "x"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "commit: nothing to commit");
}

TEST(Repo, HooksRunAndRevpropChangesNeedTheirHook) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  const auto marker = repo->dir() / "post-commit-ran";
  // Subversion passes the repository path as $1 and the new revision as $2, so the first commit
  // writes "1" and a newline. svn waits for the hook, so the marker is complete when Commit
  // returns.
  ASSERT_OK(repo->InstallHook("post-commit", "#!/bin/sh\necho \"$2\" > '" + marker.string() + "'\n"));
  ASSERT_OK(repo->Commit({{"a.txt", "x"}}, "log one"));
  EXPECT_EQ(ReadFile(marker), "1\n");

  // Svn, not SvnOk: the refusal is the expected outcome and shows up as a non-zero exit inside a
  // successful result.
  auto refused = repo->Svn({"propset", "--revprop", "-r", "1", "svn:log", "new log", repo->url()});
  ASSERT_OK(refused);
  EXPECT_FALSE(refused->ok());
  EXPECT_EQ(repo->Revprop(1, "svn:log").value_or(""), "log one");

  ASSERT_OK(repo->AllowRevpropChanges());
  ASSERT_OK(repo->SvnOk({"propset", "--revprop", "-r", "1", "svn:log", "new log", repo->url()}));
  EXPECT_EQ(repo->Revprop(1, "svn:log").value_or(""), "new log");
}

TEST(Repo, UrlsAreFileUrlsOfTheRepository) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  EXPECT_EQ(repo->url(), "file://" + repo->path().string());
  // The leading slash is not doubled, the blank becomes %20, and the separators stay as they are.
  EXPECT_EQ(repo->UrlOf("/a b/c.txt"), repo->url() + "/a%20b/c.txt");
  EXPECT_EQ(repo->path(), repo->served_root() / repo->name());
}

TEST(RunCommand, ReportsExitCodesAndEnforcesTheTimeout) {
  // printf adds no newline, so "out" runs straight into the echoed line. LC_ALL is not passed
  // here, so its value shows that RunCommand sets it besides the extra entry.
  auto r = RunCommand({"sh", "-c", "printf out; printf err >&2; echo \"$LC_ALL $EXTRA\"; exit 3"},
                      CommandOptions{.env = {"EXTRA=yes"}});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "outC.UTF-8 yes\n");
  EXPECT_EQ(r->Describe(), "exit status 3: err");
  auto ok = RunCommandOk({"sh", "-c", "exit 3"});
  ASSERT_FALSE(ok.has_value());
  // With nothing on stderr the message ends after the status, unlike "exit status 3: err" above.
  EXPECT_EQ(ok.error().Message(), "sh -c: exit status 3");

  // The 5 second bound leaves a slow machine plenty of room beyond 200 ms, yet is short enough to
  // prove that the 10 second sleep was not waited out.
  auto start = std::chrono::steady_clock::now();
  auto slow = RunCommand({"sleep", "10"}, CommandOptions{.timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Message(), "sleep: timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrel::svntest
