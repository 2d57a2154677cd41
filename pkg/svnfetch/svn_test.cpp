/*
 * Reads text, binary, oversize and missing files from a local svnserve repository through Cat and
 * CatToFile, once per road, and expects the same bytes and the same cap errors from both. The
 * fixture starts and fills a repository for each test and points svn_ at it. Joining URLs,
 * stopping an endless stream and reporting a silent failure are tested without a server, the last
 * two with other programs in the place of the real reader.
 */
#include "pkg/svnfetch/svn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/testing/releasegen/distribution.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"

namespace tavrel::svnfetch {
namespace {

namespace fs = std::filesystem;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;

TEST(JoinURLTest, OneSlash) {
  const struct {
    const char* url;
    const char* path;
    const char* want;
  } cases[] = {
      {"svn://h/TAVREL-BIN", "channels/stable.v2.json", "svn://h/TAVREL-BIN/channels/stable.v2.json"},
      {" svn://h/TAVREL-BIN// ", " //channels/a ", "svn://h/TAVREL-BIN/channels/a"},
      {"svn://h/TAVREL-BIN/", "", "svn://h/TAVREL-BIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.url, c.path), c.want) << c.url << " " << c.path;
}

// Both roads read the same files of one svnserve repository: the svn
// command line, and the helper where this build has one.
enum class Road { kCommandLine, kHelper };

std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::kHelper ? "Helper" : "CommandLine";
}

class SvnFetchTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
#ifndef TAVREL_SVN_PATH
    if (GetParam() == Road::kHelper) GTEST_SKIP() << "this build has no helper";
#endif
    auto repo = releasegen::DistributionRepo::Start();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<releasegen::DistributionRepo>(std::move(*repo));
    ASSERT_THAT(repo_->Publish({{"a/text.txt", "hello\n"},
                                {"a/binary", binary_},
                                {"cap/exact", std::string(2047, 'x') + "\n"},
                                {"cap/over", std::string(2048, 'x') + "\n"},
                                {"big/nolines", big_}}),
                IsOk());
    // The trailing slash is one that JoinURL has to drop: Url builds the expected error texts with
    // a single slash.
    svn_.RepoURL = repo_->url() + "/";
#ifdef TAVREL_SVN_PATH
    if (GetParam() == Road::kHelper) svn_.NativeProgram = TAVREL_SVN_PATH;
#endif
  }

  std::string Url(std::string_view path) const { return repo_->url() + "/" + std::string(path); }
  // The helper's work folders go under the cache folder.
  bool WorkFoldersLeft() const {
    // With an error code, a folder that does not exist gives an empty range instead of an
    // exception. That is the normal case on the command line road, which makes no work folder.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_.path() / "tavrel" / "tmp", ec)) {
      if (e.path().filename().string().starts_with("tavrel-native-cat-")) return true;
    }
    return false;
  }

  testing::TempDir cache_;
  testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.path().string()};
  const base::Context ctx_ = base::Context::Background();
  // The length 10 is given because a plain C string would end at its first byte, a NUL. The CR LF
  // pair and the NULs show that neither road translates line ends or stops early.
  const std::string binary_ = std::string("\0\x01\xff\r\n\0tail", 10) + std::string(4096, '\0');
  // 4 MiB without one newline, so a cap that was only checked at line ends would not stop the read
  // in time.
  const std::string big_ = std::string(4 << 20, 'z');
  std::unique_ptr<releasegen::DistributionRepo> repo_;
  SVN svn_;
};

INSTANTIATE_TEST_SUITE_P(Roads, SvnFetchTest, ::testing::Values(Road::kCommandLine, Road::kHelper), RoadName);

TEST_P(SvnFetchTest, ReadsExactBytes) {
  EXPECT_EQ(*svn_.Cat(ctx_, "a/text.txt", 1 << 20), "hello\n");
  auto binary = svn_.Cat(ctx_, "/a/binary", 1 << 20);
  ASSERT_TRUE(binary) << binary.error().Message();
  EXPECT_EQ(*binary, binary_);
  EXPECT_FALSE(WorkFoldersLeft());
}

TEST_P(SvnFetchTest, CapOneBytePastRefused) {
  EXPECT_EQ(*svn_.Cat(ctx_, "cap/exact", 2048), std::string(2047, 'x') + "\n");
  EXPECT_THAT(svn_.Cat(ctx_, "cap/over", 2048), FailsWith(Url("cap/over") + ": file exceeds 2048 bytes"));
  EXPECT_THAT(svn_.Cat(ctx_, "big/nolines", 2048), FailsWith(Url("big/nolines") + ": file exceeds 2048 bytes"));
  EXPECT_THAT(svn_.Cat(ctx_, "big/nolines", 1 << 20), FailsWith(Url("big/nolines") + ": file exceeds 1048576 bytes"));
  EXPECT_FALSE(WorkFoldersLeft());
}

TEST_P(SvnFetchTest, CatToFileStreams) {
  testing::TempDir dir;
  const fs::path dest = dir / "bundle.download";
  // A longer file made private beforehand is replaced and stays private.
  testing::WriteFile(dest, std::string(5 << 20, 'o'));
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_THAT(svn_.CatToFile(ctx_, "big/nolines", dest), IsOk());
  // The command line road truncates the file in place, which leaves its mode alone; the helper
  // road replaces it and has to copy the mode over first.
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  // The old content was 5 MiB, so a size of 4 MiB shows that none of its tail is left.
  EXPECT_EQ(fs::file_size(dest), big_.size());
  EXPECT_EQ(base::Sha256Hex(testing::ReadFile(dest)), base::Sha256Hex(big_));
}

TEST_P(SvnFetchTest, MissingFile) {
  if (GetParam() == Road::kCommandLine) {
    EXPECT_THAT(svn_.Cat(ctx_, "a/none", 100),
                FailsContaining("svn cat " + Url("a/none") + ": exit status 1: svn: warning: W160013: File not found"));
  } else {
    EXPECT_FALSE(svn_.Cat(ctx_, "a/none", 100));
  }
  testing::TempDir dir;
  EXPECT_FALSE(svn_.CatToFile(ctx_, "a/none", dir / "out"));
  EXPECT_FALSE(WorkFoldersLeft());
}

TEST_P(SvnFetchTest, SvnSSHNeedsThePinnedTransport) {
  svn_.RepoURL = "svn+ssh://updates.example.org/TAVREL-BIN";
  // The pinned environment is built before a program is started, so the refusal is the same on
  // both roads and the host is never contacted.
  EXPECT_THAT(svn_.Cat(ctx_, "channels/stable.v2.json", 100),
              FailsWith("SVN SSH transport requires a valid identity and pinned known_hosts profile"));
  svn_.RepoURL = repo_->url();
  svn_.SSHPort = 2222;  // any SSH field asks for the pinned transport
  EXPECT_THAT(svn_.Cat(ctx_, "a/text.txt", 100),
              FailsWith("SVN SSH transport requires a valid identity and pinned known_hosts profile"));
}

// A server that never stops sending: a real svnserve cannot serve an endless
// file, so a script stands in for the reading program, writing where that
// road's program writes (standard output, or the helper's partial file).
// The read must stop at its cap; without the stop it would run into the
// read's time limit.
TEST(SvnFetchCapTest, EndlessFileStopsAtTheCap) {
  testing::TempDir dir;
  const fs::path cli = dir / "endless-svn", helper = dir / "endless-helper";
  // In both scripts exec puts yes in the place of the shell, so the process that gets killed is
  // the one that writes.
  testing::WriteFile(cli, "#!/bin/sh\nexec yes\n");
  testing::WriteFile(helper,
                     "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --out ] && exec yes > \"$2.part\"; shift; done\n"
                     "exit 3\n");
  fs::permissions(cli, fs::perms::owner_all);
  fs::permissions(helper, fs::perms::owner_all);
  testing::TempDir cache;
  testing::ScopedEnv cache_env("XDG_CACHE_HOME", cache.path().string());
  for (const bool with_helper : {false, true}) {
    SVN s;
    s.RepoURL = "svn://127.0.0.1:9/repo";
    s.Timeout = std::chrono::minutes(2);
    if (with_helper) {
      s.NativeProgram = helper.string();
    } else {
      s.Program = cli.string();
    }
    EXPECT_THAT(s.Cat(base::Context::Background(), "channels/stable.v2.json", 1 << 20),
                FailsWith("svn://127.0.0.1:9/repo/channels/stable.v2.json: file exceeds 1048576 bytes"))
        << (with_helper ? "helper" : "command line");
  }
  std::error_code ec;
  // is_empty gives false for a missing folder, so this also shows that the helper pass did create
  // its work folder there before removing it.
  EXPECT_TRUE(fs::is_empty(cache / "tavrel" / "tmp", ec)) << "the helper's work folder is left";
}

TEST(SvnFetchCommandTest, FailureWithoutStandardError) {
  SVN s;
  // The blanks are trimmed before the program is looked up. It exits with 1 and prints nothing, so
  // the message ends after the exit status, with no colon and no text behind it.
  s.Program = " false ";
  s.RepoURL = "svn://127.0.0.1:9/repo";
  EXPECT_THAT(s.Cat(base::Context::Background(), "a", 10),
              FailsWith("svn cat svn://127.0.0.1:9/repo/a: exit status 1"));
}

}  // namespace
}  // namespace tavrel::svnfetch
