// reserved_names_e2e_test.cpp: names the system keeps for itself, met in a
// working copy, with real processes only. A folder named like Subversion's
// administrative folder, committed below the root by someone else with
// svnmucc, is left out of the daemon's working copy and named in its error
// list while the rest of the tree keeps updating; a user's ".tavrel" folder
// below the root is held back by name while the rest of the tree keeps
// publishing, and the contract renames it out of the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kPublishLimit;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using testing::daemon::kTestLatencyEnv;
using testing::daemon::Tool;
using ::tavrel::testing::WriteFile;
namespace fs = std::filesystem;
namespace cv1 = contract::v1;

class ReservedNames : public DaemonEndToEnd {
 protected:
  // A commit straight into the server's repository by another member:
  // svnmucc over file:// with the given actions.
  void OutsideCommit(const Attached& repo, const std::vector<std::string>& actions) {
    std::vector<std::string> argv = {"svnmucc", "--non-interactive",   "--config-dir", (tmp_ / "svn-config").string(),
                                     "-U",      URL(repo.server_repo), "-m",           "outside"};
    argv.insert(argv.end(), actions.begin(), actions.end());
    auto r = Tool(argv);
    ASSERT_TRUE(r.exit.Success()) << r.stderr_data;
  }
  // A file to put, with text.
  std::string Blob(const std::string& name, const std::string& text) {
    const fs::path f = tmp_ / "blobs" / name;
    WriteFile(f, text);
    return f.string();
  }
  static std::string Text(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return "";
    return ::tavrel::testing::ReadFile(file);
  }
  // Whether the daemon's error list names path.
  bool ErrorListNames(const std::string& repo_id, const std::string& path) {
    auto list = CallFor<cv1::ErrorListResult>("error.list", base::Sprintf(R"({"repo_id":%q})", repo_id), repo_id);
    if (!list || !list->Errors) return false;
    return std::any_of(list->Errors->begin(), list->Errors->end(), [&](const cv1::ErrorRecord& e) {
      return e.Details.find("left out " + path + ":") != std::string::npos;
    });
  }
  static bool Lists(const cv1::RepoStatus& st, const std::string& path) {
    return std::any_of(st.UnportableNames.begin(), st.UnportableNames.end(),
                       [&](const cv1::UnportableName& n) { return n.Path == path; });
  }
};

// Another member commits deep/.svn/wc.db: the daemon's update leaves that
// folder out, names it in error.list, and brings the rest of the tree (a
// deep/.tavrel of that member's among it), then and later; the repository
// stays active at the server's head and its own changes are still
// published.
TEST_F(ReservedNames, AnAdministrativeFolderFromTheServerIsLeftOutAndTheRestKeepsUpdating) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", {kTestLatencyEnv}));
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Shared", {{"keep.txt", "keep\n"}}, repo));

  ASSERT_NO_FATAL_FAILURE(
      OutsideCommit(repo, {"mkdir", "deep", "mkdir", "deep/.svn", "put", Blob("db", "not a database\n"),
                           "deep/.svn/wc.db", "put", Blob("notes", "beside it\n"), "deep/notes.txt"}));
  // A .tavrel below the root is the member's content: it arrives like any
  // folder.
  ASSERT_NO_FATAL_FAILURE(OutsideCommit(repo, {"put", Blob("after", "after\n"), "after.txt", "mkdir", "deep/.tavrel",
                                               "put", Blob("shared", "shared\n"), "deep/.tavrel/shared.txt"}));
  ASSERT_TRUE(Eventually("the rest of the tree arrives", kRunLimit, [&] {
    return Text(repo.folder / "after.txt") == "after\n" && Text(repo.folder / "deep" / "notes.txt") == "beside it\n" &&
           Text(repo.folder / "deep" / ".tavrel" / "shared.txt") == "shared\n";
  })) << Logs();
  EXPECT_FALSE(fs::exists(repo.folder / "deep" / ".svn" / "wc.db"));
  ASSERT_TRUE(Eventually("error.list names the folder left out", kRunLimit,
                         [&] { return ErrorListNames(repo.repo_id, "deep/.svn"); }))
      << last_ << "\n"
      << Logs();

  // A later change of it and of the rest: the rest arrives, it stays out.
  ASSERT_NO_FATAL_FAILURE(OutsideCommit(
      repo, {"put", Blob("db2", "changed\n"), "deep/.svn/wc.db", "put", Blob("after2", "after again\n"), "after.txt"}));
  ASSERT_TRUE(Eventually("the later change arrives", kRunLimit, [&] {
    return Text(repo.folder / "after.txt") == "after again\n";
  })) << Logs();
  EXPECT_FALSE(fs::exists(repo.folder / "deep" / ".svn" / "wc.db"));
  const int64_t head = Youngest(repo.server_repo);
  ASSERT_TRUE(Eventually("the repository reports the head, active", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->LocalRevision == head && st->State == "active";
  })) << last_;

  WriteFile(repo.folder / "deep" / "local.txt", "written here\n");
  ASSERT_TRUE(Published(repo, {{"deep/local.txt", "written here\n"}})) << Logs();
  ASSERT_TRUE(Eventually("nothing is left pending", kPublishLimit, [&] { return StatusLines(repo.folder).empty(); }))
      << Logs();
}

// A user's folder named .tavrel below the root: it is held back by name (the
// status lists it), the rest of the tree is published, then and later, the
// repository stays active, and renaming it through the contract publishes
// it under its new name.
TEST_F(ReservedNames, AMetadataFolderBelowTheRootIsHeldBackByNameAndTheRestKeepsPublishing) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", {kTestLatencyEnv}));
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Notes", {{"keep.txt", "keep\n"}}, repo));

  WriteFile(repo.folder / "deep" / "plain.txt", "plain\n");
  ASSERT_TRUE(Published(repo, {{"deep/plain.txt", "plain\n"}})) << Logs();
  WriteFile(repo.folder / "deep" / ".tavrel" / "notes.txt", "the user's own\n");
  WriteFile(repo.folder / "deep" / "beside.txt", "beside\n");
  ASSERT_TRUE(Published(repo, {{"deep/beside.txt", "beside\n"}})) << Logs();
  ASSERT_TRUE(Eventually("the status names the folder held back", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && Lists(*st, "deep/.tavrel");
  })) << last_;
  WriteFile(repo.folder / "later.txt", "later\n");
  ASSERT_TRUE(Published(repo, {{"later.txt", "later\n"}})) << Logs();
  for (const std::string& rel : ListFiles(repo.server_repo)) EXPECT_EQ(rel.find(".tavrel"), std::string::npos) << rel;
  auto st = Status(repo.repo_id);
  ASSERT_TRUE(st) << last_;
  EXPECT_EQ(st->State, "active");

  cv1::RepoRenameUnportablePayload rename{
      .ServerID = kServerID, .RepoID = repo.repo_id, .Path = "deep/.tavrel", .NewName = "tavrel-notes"};
  ASSERT_TRUE(Call("repo.rename_unportable", cv1::Marshal(rename), repo.repo_id)) << last_;
  ASSERT_TRUE(Published(repo, {{"deep/tavrel-notes/notes.txt", "the user's own\n"}})) << Logs();
  ASSERT_TRUE(Eventually("the status no longer names it", kRunLimit, [&] {
    auto now = Status(repo.repo_id);
    return now && !Lists(*now, "deep/.tavrel");
  })) << last_;
}

}  // namespace
}  // namespace tavrel::cmd
