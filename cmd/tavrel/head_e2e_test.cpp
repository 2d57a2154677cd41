// head_e2e_test.cpp: browsing a repository's current tree with real
// processes only. A daemon enrolled with the user's server on loopback
// creates a repository from a folder, then lists its tree on the server and
// previews one file through its contract socket.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using testing::daemon::Attached;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kServerID;
using ::tavrel::testing::ReadFile;

std::map<std::string, cv1::RepoHeadEntry> ByName(const cv1::RepoHeadListResult& r) {
  std::map<std::string, cv1::RepoHeadEntry> out;
  for (const auto& e : r.Entries.value_or(std::vector<cv1::RepoHeadEntry>{})) out[e.Name] = e;
  return out;
}

TEST_F(DaemonEndToEnd, ListsTheServerTreeAndPreviewsAFileOfIt) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(
      CreateAndAttach("browse", {{"docs/report.txt", "the report"}, {"readme.txt", "hello"}}, repo));

  auto hello = CallFor<cv1::HelloResult>("system.hello", "{}");
  ASSERT_TRUE(hello) << last();
  const auto caps = hello->Capabilities.value_or(std::vector<std::string>{});
  EXPECT_NE(std::find(caps.begin(), caps.end(), "repo.head_browse"), caps.end());
  // On this computer a partial copy is a virtual folder.
  EXPECT_NE(std::find(caps.begin(), caps.end(), "repo.partial_anchor"), caps.end());

  cv1::RepoHeadListPayload list{.ServerID = kServerID, .RepoID = repo.repo_id, .Path = "/"};
  auto root = PatientCallFor<cv1::RepoHeadListResult>("repo.head_list", cv1::Marshal(list));
  ASSERT_TRUE(root) << last() << "\n" << Logs();
  EXPECT_EQ(root->Path, "");
  auto entries = ByName(*root);
  EXPECT_EQ(entries["docs"].Kind, "dir");
  EXPECT_TRUE(entries["docs"].Local);
  EXPECT_EQ(entries["readme.txt"].Kind, "file");
  EXPECT_EQ(entries["readme.txt"].Size, 5);
  EXPECT_TRUE(entries["readme.txt"].Local);
  EXPECT_EQ(entries["readme.txt"].Availability, "local");

  list.Path = "docs";
  auto docs = PatientCallFor<cv1::RepoHeadListResult>("repo.head_list", cv1::Marshal(list));
  ASSERT_TRUE(docs) << last();
  ASSERT_EQ(ByName(*docs).count("report.txt"), 1u) << last();

  cv1::RepoHeadCatPayload cat{.ServerID = kServerID, .RepoID = repo.repo_id, .Path = "docs\\report.txt"};
  auto preview = PatientCallFor<cv1::RepoHeadCatResult>("repo.head_cat", cv1::Marshal(cat));
  ASSERT_TRUE(preview) << last() << "\n" << Logs();
  EXPECT_EQ(preview->Path, "docs/report.txt");
  const fs::path file = preview->File;
  EXPECT_EQ(file.filename(), "report.txt");
  EXPECT_EQ(file.parent_path().parent_path(), home().runtime() / "tavrel" / "head-previews");
  EXPECT_EQ(ReadFile(file), "the report");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A repository detached here does not come back as a plain partial copy:
// on this computer a partial copy is a virtual folder, asked for with
// repo.anchor_create, whatever the folder named.
TEST_F(DaemonEndToEnd, MaterializeOfADetachedRepositoryPointsToTheVirtualFolder) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached first;
  ASSERT_NO_FATAL_FAILURE(
      CreateAndAttach("sparse", {{"docs/report.txt", "the report"}, {"readme.txt", "hello"}}, first));
  cv1::RepoDetachPayload detach{.ServerID = kServerID, .RepoID = first.repo_id};
  ASSERT_TRUE(Detach(detach)) << last() << "\n" << Logs();
  ASSERT_TRUE(Eventually("the repository is detached", testing::daemon::kRunLimit, [&] {
    auto s = Listed(first.repo_id);
    return s && !s->Attached;
  }));

  for (const std::string& folder : {(tmp_ / "desk" / "sparse-again").string(), std::string()}) {
    cv1::RepoHeadMaterializePayload materialize{
        .ServerID = kServerID, .RepoID = first.repo_id, .Path = "docs", .LocalPath = folder};
    EXPECT_FALSE(Call("repo.head_materialize", cv1::Marshal(materialize)).has_value());
    EXPECT_NE(last().find("HEAD-2012 head.partial_is_anchor"), std::string::npos) << last();
  }
  EXPECT_FALSE(fs::exists(tmp_ / "desk" / "sparse-again"));
}

}  // namespace
}  // namespace tavrel::cmd
