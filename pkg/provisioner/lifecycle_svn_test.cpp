// lifecycle_svn_test.cpp: the URL and control-folder tests of the lifecycle
// operations, and the initial import's checkout that refuses a folder bound
// elsewhere, over real repositories.
#include "pkg/provisioner/lifecycle_svn.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <string>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"

namespace tavrel::provisioner::detail {

using wcidentity::ExpectedWorkingCopyIdentity;
using wcidentity::ValidateWorkingCopyIdentity;
using wcidentity::WorkingCopyIdentity;

namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Checks the text and path matching with tables, and the identity-bound checkout against two
// repositories made for each test. The fixture commits a different file to each repository, so the
// file that turns up in a folder tells which one was checked out. For builds a lifecycleSVN that
// accepts a single URL, which lets a test set the expected identity against the requested URL or
// against what the folder already holds. The refusal tests look at the folder as well as the
// error, since a refusal must leave it as it was.
TEST(InfoHasURL, Table) {
  const std::string url = "svn+ssh://host/srv/repos/docs";
  struct Case {
    const char* name;
    std::string info;
    std::string want;
    bool match;
  };
  // The "another repository" row appends "2" to the URL, which a prefix comparison would wrongly
  // accept. The rows with words or blanks before "URL:" pin the rule that the key must open the
  // line.
  const Case cases[] = {
      {"plain line", "Path: .\nURL: " + url + "\nRevision: 3\n", url, true},
      {"trailing slash in the text", "URL: " + url + "/\n", url, true},
      {"trailing slash in the wanted URL", "URL: " + url + "\n", url + "/", true},
      {"carriage returns", "Path: .\r\nURL: " + url + "\r\nRevision: 3\r\n", url, true},
      {"blanks around the value", "URL:   " + url + "  \n", url, true},
      {"blanks before URL:", "  URL: " + url + "/\n", url, false},
      {"other words before URL:", "Repository URL: " + url + "\n", url, false},
      {"Repository Root is not the URL", "Repository Root: " + url + "\n", url, false},
      {"case-sensitive", "URL: " + url + "\n", "svn+ssh://HOST/srv/repos/docs", false},
      {"another repository", "URL: " + url + "2\n", url, false},
      {"no URL line", "Path: .\n", url, false},
  };
  // The case name is streamed into the failure text, and EXPECT lets the remaining rows run after
  // a mismatch.
  for (const Case& c : cases) EXPECT_EQ(infoHasURL(c.info, c.want), c.match) << c.name;
}

TEST(IsTavrelControlPath, Table) {
  const std::string root = "/home/u/Docs";
  struct Case {
    const char* entry;
    bool control;
  };
  // The false rows cover near misses: a longer name, other letter case, a nested ".tavrel", and
  // "/home/u/Docsx", which shares the root's characters but not its slash. The root itself is
  // false too, because it is reduced to "." and not to the control folder.
  const Case cases[] = {
      {".tavrel", true},
      {".tavrel/state/working-copy.json", true},
      {"./.tavrel//state", true},
      {"sub/../.tavrel/state", true},
      {"/home/u/Docs/.tavrel/state/working-copy.json", true},
      {"/home/u/Docs/.tavrel", true},
      {".tavrelx", false},
      {".tavrel-native-probe", false},
      {".Tavrel/state", false},
      {"docs/.tavrel", false},
      {"/home/u/Other/.tavrel/state", false},
      {"/home/u/Docs", false},
      {"/home/u/Docsx/.tavrel", false},
      {"../Docs/.tavrel", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTavrelControlPath(root, c.entry), c.control) << c.entry;
}

// The test framework builds a new fixture for each test, so no test sees the repositories or
// folders of another.
class LifecycleCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = svntest::Repo::Create();
    // A fatal assertion in SetUp keeps the test body from running, so the bodies can dereference
    // a_ and b_ unchecked.
    ASSERT_TRUE(a) << a.error().Message();
    a_.emplace(std::move(*a));
    auto b = svntest::Repo::Create();
    ASSERT_TRUE(b) << b.error().Message();
    b_.emplace(std::move(*b));
    ASSERT_TRUE(a_->Commit({{"a.txt", "a\n"}}));
    ASSERT_TRUE(b_->Commit({{"b.txt", "b\n"}}));
    client::Options o;
    o.NativeSVNPath = repoinstances::testing::HelperPath();
    o.LogScope = "svn:lifecycle-test";
    svn_ = client::New(o);
  }

  lifecycleSVN For(const std::string& url) {
    // url is captured by value because the lambda is kept in the returned object, beyond the life
    // of the caller's argument. The server and repository ids are fixed, so only the URL decides
    // between acceptance and refusal.
    return lifecycleSVN(svn_, [url](const std::string& want, const std::string&) -> base::Result<WorkingCopyIdentity> {
      if (want != url) return base::Fail("initial import does not match durable provisioning authority");
      return ExpectedWorkingCopyIdentity("home", "r1", url);
    });
  }

  ::tavrel::testing::TempDir tmp_;
  std::optional<svntest::Repo> a_;
  std::optional<svntest::Repo> b_;
  std::shared_ptr<client::Client> svn_;
};

TEST_F(LifecycleCheckout, BindsANewWorkingCopyToItsIdentity) {
  const std::string wc = (tmp_.path() / "wc").string();
  lifecycleSVN svn = For(a_->url());
  ASSERT_THAT(svn.Checkout(base::Context::Background(), a_->url(), wc), IsOk());
  EXPECT_TRUE(fs::exists(fs::path(wc) / "a.txt"));
  // The identity file is written by the check after the checkout, as the folder did not exist when
  // the checkout began.
  EXPECT_THAT(ValidateWorkingCopyIdentity(wc, ExpectedWorkingCopyIdentity("home", "r1", a_->url())), IsOk());
  EXPECT_TRUE(fs::exists(fs::path(wc) / ".tavrel" / "state" / "working-copy.json"));
  // A second checkout resumes the same working copy.
  EXPECT_THAT(svn.Checkout(base::Context::Background(), a_->url(), wc), IsOk());
}

TEST_F(LifecycleCheckout, RefusesAWorkingCopyOfAnotherURLBeforeTouchingIt) {
  const fs::path wc = tmp_.path() / "wc";
  ASSERT_THAT(b_->Checkout(wc), IsOk());
  // The database's write time is kept so that the test can show the refusal came before Subversion
  // wrote to the working copy.
  const auto before = fs::last_write_time(wc / ".svn" / "wc.db");
  lifecycleSVN svn = For(a_->url());
  EXPECT_THAT(svn.Checkout(base::Context::Background(), a_->url(), wc.string()),
              FailsWith("working copy URL does not match lifecycle authority"));
  EXPECT_EQ(fs::last_write_time(wc / ".svn" / "wc.db"), before);
  EXPECT_FALSE(fs::exists(wc / "a.txt"));
  // No control folder may appear either: the URL is compared before the identity file is written.
  EXPECT_FALSE(fs::exists(wc / ".tavrel"));
}

// A checkout cut before it wrote its database leaves an empty wc.db: the
// next checkout starts afresh over the folder's files, where any other
// unreadable working copy is refused untouched.
TEST_F(LifecycleCheckout, ACheckoutCutBeforeItsDatabaseStartsAgain) {
  const fs::path wc = tmp_.path() / "wc";
  // SQLite opens an empty file as a database without tables, so reading it gives the missing
  // "wcroot" table that unwrittenWorkingCopy looks for.
  fs::create_directories(wc / ".svn");
  { std::ofstream(wc / ".svn" / "wc.db"); }
  { std::ofstream(wc / "own.txt") << "own\n"; }
  lifecycleSVN svn = For(a_->url());
  ASSERT_THAT(svn.Checkout(base::Context::Background(), a_->url(), wc.string()), IsOk());
  EXPECT_TRUE(fs::exists(wc / "a.txt"));
  // The file beside ".svn" must survive, which shows that only the metadata folder was removed.
  EXPECT_TRUE(fs::exists(wc / "own.txt"));
  EXPECT_THAT(ValidateWorkingCopyIdentity(wc.string(), ExpectedWorkingCopyIdentity("home", "r1", a_->url())), IsOk());

  // This text is no SQLite database, so the error is a different one and the restart must not
  // happen; the wc.db still in place shows that nothing was removed.
  const fs::path broken = tmp_.path() / "broken";
  fs::create_directories(broken / ".svn");
  { std::ofstream(broken / ".svn" / "wc.db") << "not a database at all, and longer than a header would be\n"; }
  EXPECT_FALSE(svn.Checkout(base::Context::Background(), a_->url(), broken.string()).has_value());
  EXPECT_TRUE(fs::exists(broken / ".svn" / "wc.db"));
  EXPECT_FALSE(fs::exists(broken / "a.txt"));
}

TEST_F(LifecycleCheckout, RefusedIdentityCreatesNoFolder) {
  const fs::path wc = tmp_.path() / "wc";
  // The expected identity is for b_ while the checkout asks for a_, so the identity function fails
  // before the folder is examined.
  lifecycleSVN svn = For(b_->url());
  EXPECT_THAT(svn.Checkout(base::Context::Background(), a_->url(), wc.string()),
              FailsWith("initial import does not match durable provisioning authority"));
  EXPECT_FALSE(fs::exists(wc));
}

TEST_F(LifecycleCheckout, AttachmentViewOffersBothAbilities) {
  std::shared_ptr<attachmentSVN> view = attachmentSVNOver(svn_);
  EXPECT_NE(dynamic_cast<sparseAttachmentSVN*>(view.get()), nullptr);
  EXPECT_NE(dynamic_cast<depthAttachmentSVN*>(view.get()), nullptr);
  const std::string wc = (tmp_.path() / "sparse").string();
  auto* sparse = dynamic_cast<sparseAttachmentSVN*>(view.get());
  ASSERT_TRUE(sparse->CheckoutDepthEmpty(base::Context::Background(), a_->url(), wc));
  // The depth-empty checkout makes the working copy without the repository's files. Asking again
  // is refused even for the same URL, unlike lifecycleSVN::Checkout, which resumes.
  EXPECT_FALSE(fs::exists(fs::path(wc) / "a.txt"));
  EXPECT_THAT(sparse->CheckoutDepthEmpty(base::Context::Background(), a_->url(), wc),
              FailsWith("sparse checkout refuses an existing working copy"));
}

}  // namespace
}  // namespace tavrel::provisioner::detail
