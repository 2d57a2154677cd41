// The files a folder download reads from the server together, against a
// repository of the real tavrel-server on loopback read by the real
// tavrel-svn through the daemon's ssh tunnel: the fetch road serves each
// staged file at its revision without the server while the holder lives,
// refuses one of another size, and reads alone again once it is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/served/served_repository.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchors/manager.hpp"

namespace tavrel::anchors {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;

class StagedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(served_.Start({
        {"mkdir", "box", "put", served_.File("one"), "box/a.txt", "put", served_.File("second file"), "box/b.txt"},
        {"put", served_.File("one, changed"), "box/a.txt"},
    }));
    record_.ServerID = "srv";
    record_.RepoID = "docs";
    record_.RepoURL = std::string(tavrel::testing::ServedRepository::kURL);
    record_.LocalPath = (served_.tmp() / "anchor").string();
    fs::create_directories(fs::path(record_.LocalPath) / ".tavrel");
    anchorPorts ports;
    ports.svn = [this](const std::string&) -> base::Result<std::shared_ptr<client::Client>> { return served_.svn(); };
    manager_ = std::make_unique<anchorManager>(managerOptions{.helper = "/nonexistent/tavrel-cfapi"}, std::move(ports));
  }

  base::Result<anchorbridge::materialized> Read(const std::string& path, int64_t revision, int64_t size) {
    return manager_->materializeCached(base::Context::Background(), path, revision, size, nullptr, record_);
  }

  tavrel::testing::ServedRepository served_{TAVREL_SVN_PATH};
  localrepo::Record record_;
  std::unique_ptr<anchorManager> manager_;
};

TEST_F(StagedFetchTest, StagedFilesAreServedAtTheirRevisionsWithoutTheServerUntilTheHolderGoes) {
  auto held =
      manager_->stageBulk(base::Context::Background(), record_, {{"box/a.txt", 1}, {"box/b.txt", 1}, {"box/a.txt", 2}});
  ASSERT_THAT(held, IsOk());
  // Nothing read from here on can come from the server.
  served_.StopServer();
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
