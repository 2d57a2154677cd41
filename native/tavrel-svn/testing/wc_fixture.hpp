// wc_fixture.hpp: a repository and a managed working copy for verb tests.
//
// Each test gets a fresh repository (svntest::Repo) with the given files
// committed and a working copy checked out beside it, marked as managed
// (".tavrel" folder) and as disposable (".tavrel-native-probe" file), so the
// helper can be run on it with --wc or --disposable-wc.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"

namespace tavrel::svnhelper::testing {

// Polish letters and an "@" in file names: neither may be mangled on the way
// through the libraries or into the receipts.
inline const std::string kPolish = "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.txt";  // zażółć.txt
inline const std::string kAt = "at@home.txt";

class WcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
    repo_.emplace(std::move(*repo));
    wc_ = repo_->dir() / "wc";
  }

  // Commits files (if any) and checks the working copy out.
  void CheckoutWith(const svntest::FileTree& files) {
    if (!files.empty()) {
      auto rev = repo_->Commit(files, "initial");
      ASSERT_TRUE(rev.has_value()) << rev.error().Message();
    }
    auto st = repo_->Checkout(wc_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::filesystem::create_directory(wc_ / ".tavrel");
    ::tavrel::testing::WriteFile(wc_ / ".tavrel-native-probe", "");
  }

  // svn ARGS in the working copy, as user (empty: the login name); fails
  // the test when svn fails.
  std::string Svn(const std::vector<std::string>& args, const std::string& user = {}) {
    svntest::SvnOptions opts;
    opts.cwd = wc_;
    opts.user = user;
    auto r = repo_->SvnOk(args, opts);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.has_value() ? r->out : std::string();
  }

  HelperResult Helper(const std::vector<std::string>& args, const HelperOptions& opts = {}) {
    HelperOptions o = opts;
    o.unset.push_back("TAVREL_SVN_PULL_PAUSE");
    o.unset.push_back("TAVREL_SVN_PULL_TOKEN");
    return RunHelper(args, o);
  }

  // Runs the helper and expects exit 0 and exactly want on standard output.
  void ExpectOk(const std::vector<std::string>& args, const std::string& want) {
    HelperResult r = Helper(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, want);
  }
  // Runs the helper and expects exit 1 and the usage error of message.
  void ExpectUsage(const std::vector<std::string>& args, const std::string& message) {
    HelperResult r = Helper(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, UsageDocument(message));
  }

  // The lock the repository holds on rel as a status lock object
  // ({"token":...,"owner":...,"comment":...,"created":...}), read with
  // `svn info --xml`; "null" when there is none. Comments must need no XML
  // escapes.
  std::string RepoLockJson(const std::string& rel) {
    std::string xml = Svn({"info", "--xml", repo_->UrlOf(rel)});
    if (xml.find("<lock>") == std::string::npos) return "null";
    auto field = [&](const std::string& name) { return LockXmlField(xml, name); };
    return R"({"token":")" + field("token") + R"(","owner":")" + field("owner") + R"(","comment":")" +
           field("comment") + R"(","created":")" + field("created") + R"("})";
  }

  // The text of element name inside the <lock> of `svn info --xml` output,
  // "" when there is no lock or no such element.
  static std::string LockXmlField(const std::string& xml, const std::string& name) {
    size_t lock = xml.find("<lock>");
    if (lock == std::string::npos) return "";
    size_t from = xml.find("<" + name + ">", lock);
    if (from == std::string::npos) return "";
    from += name.size() + 2;
    return xml.substr(from, xml.find("</" + name + ">", from) - from);
  }

  std::string wc() const { return wc_.string(); }
  std::filesystem::path at(const std::string& rel) const { return wc_ / rel; }
  void Write(const std::string& rel, const std::string& bytes) const { ::tavrel::testing::WriteFile(wc_ / rel, bytes); }

  // {"schema":"tavrel.native-svn/v1","ok":true<rest>} and a line feed.
  static std::string Receipt(const std::string& rest) { return ReceiptDocument(rest); }
  static std::string Plain() { return Receipt(""); }

  std::optional<svntest::Repo> repo_;
  std::filesystem::path wc_;
};

}  // namespace tavrel::svnhelper::testing
