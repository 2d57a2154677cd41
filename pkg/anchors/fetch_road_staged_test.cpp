// The files a folder download reads from the server together, against a
// repository of the real tavrel-server on loopback read by the real
// tavrel-svn through the daemon's ssh tunnel: the fetch road serves each
// staged file at its revision without the server while the holder lives,
// refuses one of another size, and reads alone again once it is gone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/client/test_helpers.hpp"

namespace tavrel::anchors {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;

class StagedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    key_ = server_.InitWithClient(server::test::kClient);
    server_.Admin("create-repo", {"docs", server::test::kClient});
    Mucc({"mkdir", "box", "put", File("one"), "box/a.txt", "put", File("second file"), "box/b.txt"});
    Mucc({"put", File("one, changed"), "box/a.txt"});
    server_.Start();
    const fs::path known_hosts = server_.WriteKnownHosts(tmp_ / "known_hosts");
    ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
    client::Options opts;
    opts.NativeSVNPath = TAVREL_SVN_PATH;
    opts.SSHIdentityFile = key_.string();
    opts.SSHKnownHosts = known_hosts.string();
    opts.SSHPort = server_.port();
    opts.SSHHostName = "127.0.0.1";
    svn_ = std::make_shared<client::ExecClient>(std::move(opts), &cache_, &budget_);
    record_.ServerID = "srv";
    record_.RepoID = "docs";
    record_.RepoURL = "svn+ssh://_tavrel-client@127.0.0.1/docs";
    record_.LocalPath = (tmp_ / "anchor").string();
    fs::create_directories(fs::path(record_.LocalPath) / ".tavrel");
    anchorPorts ports;
    ports.svn = [this](const std::string&) -> base::Result<std::shared_ptr<client::Client>> { return svn_; };
    manager_ = std::make_unique<anchorManager>(managerOptions{.helper = "/nonexistent/tavrel-cfapi"}, std::move(ports));
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  void Mucc(std::vector<std::string> actions) {
    std::vector<std::string> argv = {"svnmucc",
                                     "--config-dir",
                                     (tmp_ / "svn-config").string(),
                                     "-m",
                                     "change",
                                     "-U",
                                     server::FileURL(server_.state() / "repositories" / "docs")};
    argv.insert(argv.end(), actions.begin(), actions.end());
    ASSERT_THAT(svntest::RunCommandOk(argv), IsOk());
  }
  std::string File(const std::string& bytes) {
    const fs::path p = tmp_ / ("content-" + std::to_string(++files_));
    tavrel::testing::WriteFile(p, bytes);
    return p.string();
  }
  base::Result<anchorbridge::materialized> Read(const std::string& path, int64_t revision, int64_t size) {
    return manager_->materializeCached(base::Context::Background(), path, revision, size, nullptr, record_);
  }

  tavrel::testing::TempDir tmp_;
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path key_;
  client::FeatureCache cache_;
  client::ProcessBudget budget_;
  std::shared_ptr<client::ExecClient> svn_;
  localrepo::Record record_;
  std::unique_ptr<anchorManager> manager_;
  int files_ = 0;
};

TEST_F(StagedFetchTest, StagedFilesAreServedAtTheirRevisionsWithoutTheServerUntilTheHolderGoes) {
  auto held =
      manager_->stageBulk(base::Context::Background(), record_, {{"box/a.txt", 1}, {"box/b.txt", 1}, {"box/a.txt", 2}});
  ASSERT_THAT(held, IsOk());
  // Nothing read from here on can come from the server.
  server_.Stop();
  struct row {
    std::string path;
    int64_t revision;
    std::string bytes;
  };
  for (const row& r :
       std::vector<row>{{"box/a.txt", 1, "one"}, {"box/b.txt", 1, "second file"}, {"box/a.txt", 2, "one, changed"}}) {
    auto got = Read(r.path, r.revision, static_cast<int64_t>(r.bytes.size()));
    ASSERT_THAT(got, IsOk()) << r.path << "@" << r.revision;
    EXPECT_EQ(got->revision, r.revision);
    EXPECT_EQ(ReadFile(got->path), r.bytes) << r.path << "@" << r.revision;
    EXPECT_THAT(Read(r.path, r.revision, static_cast<int64_t>(r.bytes.size()) + 1),
                FailsContaining("download size differs from confirmed metadata"))
        << r.path << "@" << r.revision;
  }
  EXPECT_FALSE(Read("box/b.txt", 2, 11)) << "a revision not staged goes to the server";
  held->reset();
  EXPECT_FALSE(Read("box/a.txt", 1, 3)) << "with its holder gone nothing is served from the staged folder";
}

}  // namespace
}  // namespace tavrel::anchors
