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

#include "cmd/tavrel/daemon_e2e_test_support.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using testsupport::Attached;
using testsupport::DaemonEndToEnd;
using testsupport::kServerID;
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
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "repo.partial_anchor"), caps.end());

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

// A repository detached here is brought back one folder at a time: the
// chosen folder arrives in a sparse working copy, the rest with the fill.
TEST_F(DaemonEndToEnd, MaterializeAttachesOneFolderAndFillBringsTheRest) {
  // The attachment runs at the daemon's next look at the server: within
  // seconds.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("5s"));
  Attached first;
  ASSERT_NO_FATAL_FAILURE(
      CreateAndAttach("sparse", {{"docs/report.txt", "the report"}, {"readme.txt", "hello"}}, first));
  cv1::RepoDetachPayload detach{.ServerID = kServerID, .RepoID = first.repo_id};
  ASSERT_TRUE(CallFor<cv1::RepoLifecycleResult>("repo.detach", cv1::Marshal(detach))) << last() << "\n" << Logs();
  ASSERT_TRUE(Eventually("the repository is detached", testsupport::kRunLimit, [&] {
    auto s = Listed(first.repo_id);
    return s && !s->Attached;
  }));

  Attached again;
  again.folder = tmp_ / "desk" / "sparse-again";
  cv1::RepoHeadMaterializePayload materialize{
      .ServerID = kServerID, .RepoID = first.repo_id, .Path = "docs", .LocalPath = again.folder.string()};
  auto begun = PatientCallFor<cv1::RepoHeadWriteResult>("repo.head_materialize", cv1::Marshal(materialize));
  ASSERT_TRUE(begun) << last() << "\n" << Logs();
  EXPECT_EQ(begun->State, "attaching");
  EXPECT_EQ(begun->Path, "docs");
  ASSERT_FALSE(begun->OperationID.empty()) << last();
  ASSERT_NO_FATAL_FAILURE(FollowToAttached(begun->OperationID, again));
  ASSERT_NO_FATAL_FAILURE(WaitRunning(first.repo_id));
  EXPECT_EQ(ReadFile(again.folder / "docs" / "report.txt"), "the report");
  EXPECT_FALSE(fs::exists(again.folder / "readme.txt"));
  auto status = Status(first.repo_id);
  ASSERT_TRUE(status) << last();
  EXPECT_TRUE(status->Sparse);

  cv1::RepoHeadFillPayload fill{.ServerID = kServerID, .RepoID = first.repo_id};
  auto filled = PatientCallFor<cv1::RepoHeadWriteResult>("repo.head_fill", cv1::Marshal(fill));
  ASSERT_TRUE(filled) << last() << "\n" << Logs();
  EXPECT_EQ(filled->Path, ".");
  EXPECT_EQ(filled->State, "attached");
  EXPECT_EQ(ReadFile(again.folder / "readme.txt"), "hello");
  status = Status(first.repo_id);
  ASSERT_TRUE(status) << last();
  EXPECT_FALSE(status->Sparse);

  // The lifecycle record says so too: the next start begins at full depth.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitRunning(first.repo_id));
  status = Status(first.repo_id);
  ASSERT_TRUE(status) << last();
  EXPECT_FALSE(status->Sparse);
}

}  // namespace
}  // namespace tavrel::cmd
