// The delete of a virtual folder's file through the mount, with real
// processes only: tavrel-server on loopback, the daemon with the built
// Subversion and cloud-files helpers and filter. An rm of a placeholder is
// one server commit deleting that file; a downloaded file goes at the
// user's repeat once its bytes are proven; a folder moved out of the anchor
// deletes nothing on the server; a daemon killed after the request mark or
// after the commit never deletes twice. Needs root and /dev/fuse;
// skips where mounting is refused.
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_delete_e2e_test_support.hpp"
#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {
namespace {

class AnchorDelete : public AnchorDeleteRig {
 protected:
  // The daemon's lines about anchors, for the messages of failures.
  std::string AnchorLogs() const {
    std::string out;
    for (std::string_view line : base::SplitFields(LogText(), '\n')) {
      if (line.find("anchor") != std::string_view::npos || line.find("delet") != std::string_view::npos ||
          line.find("commit:") != std::string_view::npos) {
        out.append(line).push_back('\n');
      }
    }
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
  }

  // Every daemon's whole log: a kill test's failure is read from the road
  // the delete took, which a cut log may not show.
  std::string WholeLogs() const { return Logs(std::string::npos); }

  // One server commit more than before, deleting exactly rel and carrying
  // its operation identifier.
  void ExpectDeletedOnce(const std::string& rel, size_t before) {
    const std::vector<deleteCommit> commits = DeleteCommits();
    ASSERT_EQ(commits.size(), before + 1) << WholeLogs();
    EXPECT_EQ(commits.front().deleted, std::vector<std::string>{"/" + rel});
    EXPECT_TRUE(commits.front().identified);
  }

  // The user's rm of rel is one server commit deleting it, and no evidence
  // stays.
  void ExpectRemovedOnce(const std::string& rel, size_t before) {
    auto rm = Remove(rel);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << AnchorLogs();
    ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(rel); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << AnchorLogs();
    ASSERT_NO_FATAL_FAILURE(ExpectDeletedOnce(rel, before));
  }

  // The names of the extended attributes of ours an item carries.
  static std::vector<std::string> OurAttributes(const fs::path& item) {
    std::string names(64 * 1024, '\0');
    const ssize_t got = ::llistxattr(item.c_str(), names.data(), names.size());
    EXPECT_GE(got, 0) << item << ": " << std::strerror(errno);
    std::vector<std::string> ours;
    for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
      const std::string name(names.c_str() + at);
      if (name.starts_with("user.tavrel.")) ours.push_back(name);
      at += name.size() + 1;
    }
    return ours;
  }
};

TEST_F(AnchorDelete, AnRmOfAPlaceholderIsOneServerCommitDeletingThatFile) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"docs/deep/b.txt", "beta"},
                                 {"docs/deep/c.txt", "gamma"},
                                 {"docs/deep/d.txt", "delta"},
                                 {"docs/deep/e.txt", "echo"},
                                 {"tree/x.txt", "x-ray"},
                                 {"tree/sub/y.txt", "yankee"},
                                 {"keep.txt", "kept"}}));
  // While the rm waits, the kernel holds the file's folder: a scan cycle
  // and the portable-name sweep about to read the tree must not keep the
  // delete from its decision. They stay held until the rm is allowed, which
  // is repeated as a user does after a busy or late refusal (a staged entry
  // the commit has yet to take, a helper slowed by a loaded machine): one
  // that waited for a held reader would never be allowed.
  {
    const std::string rel = "docs/deep/b.txt";
    const size_t before = DeleteCommits().size();
    ASSERT_NO_FATAL_FAILURE(HoldWalkers("docs/NUL.txt"));
    auto rm = RemoveRepeatingBusy(rel);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << Logs();
    EXPECT_FALSE(fs::exists(folder_ / rel));
    // The completion, too, goes while the walk stands: a program's next
    // unlink may hold the folder that walk is in.
    ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(rel); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << AnchorLogs();
    ReleaseWalkers();
    ASSERT_NO_FATAL_FAILURE(ExpectDeletedOnce(rel, before));
    auto status = Tool({"svn", "status", (folder_ / rel).string()});
    EXPECT_EQ(status.stdout_data, "") << status.stderr_data;
  }
  // The same for the folder's own observers: the local-state pass about to
  // walk its slice, and the folder-state refresh about to read a folder.
  for (const auto& [rel, hold] : {std::pair{std::string("docs/deep/d.txt"), LocalWalkHold()},
                                  std::pair{std::string("docs/deep/e.txt"), FolderLookHold()}}) {
    SCOPED_TRACE(rel);
    const size_t before = DeleteCommits().size();
    ASSERT_NO_FATAL_FAILURE(HoldReader(hold));
    auto rm = RemoveRepeatingBusy(rel);
    Release(hold);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << Logs();
    ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(rel); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << AnchorLogs();
    ASSERT_NO_FATAL_FAILURE(ExpectDeletedOnce(rel, before));
  }
  // The kernel refuses a rename across the mount, so mv copies the folder
  // (each placeholder fetched) and deletes file by file: each of those is a
  // downloaded file, refused at its first delete, so nothing goes from the
  // server, and the copies carry no attribute of ours.
  {
    const size_t before = DeleteCommits().size();
    const fs::path out = tmp_ / "moved-out";
    fs::create_directories(out);
    auto mv = Tool({"mv", (folder_ / "tree").string(), out.string()});
    EXPECT_FALSE(mv.exit.Success());
    for (const char* rel : {"tree/x.txt", "tree/sub/y.txt"}) {
      SCOPED_TRACE(rel);
      EXPECT_TRUE(fs::exists(folder_ / rel));
      EXPECT_TRUE(InTree(rel));
      ASSERT_TRUE(fs::exists(out / rel));
      EXPECT_EQ(OurAttributes(out / rel), std::vector<std::string>{});
    }
    EXPECT_EQ(ReadFile(out / "tree/sub/y.txt"), "yankee");
    EXPECT_EQ(DeleteCommits().size(), before);
  }
  EXPECT_TRUE(fs::exists(folder_ / "docs" / "deep" / "c.txt"));
  EXPECT_TRUE(InTree("docs/deep/c.txt"));
  EXPECT_TRUE(InTree("keep.txt"));
}

// An rm of several files of one folder: each unlink waits for its decision
// while the kernel holds the folder, and that decision comes only after the
// file before it is completed. A scan cycle standing in its walk, and a poll
// about to read the copy's status because the server is ahead of it (each
// delete moves the server's head on), both read that folder: neither may
// keep a decision or a completion waiting. Each file is one server commit.
TEST_F(AnchorDelete, AnRmOfSeveralFilesIsOneCommitEachWhileAWalkAndAPollReadTheirFolder) {
  const std::vector<std::string> rels = {"many/f1.txt", "many/f2.txt", "many/f3.txt", "many/f4.txt", "many/f5.txt"};
  std::map<std::string, std::string> files = {{"many/f0.txt", "zero"}, {"keep.txt", "kept"}};
  for (const std::string& rel : rels) files[rel] = "file " + rel;
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  // The first delete leaves the copy behind the server, so the next poll
  // reads the status before its update.
  WriteFile(PollStatusHold(), "");
  ASSERT_NO_FATAL_FAILURE(ExpectRemovedOnce("many/f0.txt", DeleteCommits().size()));
  ASSERT_TRUE(Eventually("a poll reads the status", kRunLimit, [&] { return fs::exists(Held(PollStatusHold())); }))
      << AnchorLogs();
  WriteFile(WalkHold(), "");
  ASSERT_TRUE(Eventually("a walk is held", kRunLimit, [&] { return fs::exists(Held(WalkHold())); })) << Logs();
  const size_t before = DeleteCommits().size();
  WriteFile(HoldFile(), "");
  auto rm = RemoveRepeatingBusy(rels);
  fs::remove(HoldFile());
  ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << AnchorLogs();
  ASSERT_TRUE(Eventually("the deletes are retired", kRunLimit,
                         [&] { return std::ranges::all_of(rels, [&](const std::string& r) { return Retired(r); }); }))
      << ::testing::PrintToString(Evidence()) << "\n"
      << AnchorLogs();
  Release(WalkHold());
  Release(PollStatusHold());
  const std::vector<deleteCommit> commits = DeleteCommits();
  ASSERT_EQ(commits.size(), before + rels.size()) << WholeLogs();
  std::vector<std::string> deleted;
  for (size_t i = 0; i < rels.size(); i++) {
    EXPECT_EQ(commits[i].deleted.size(), 1u);
    EXPECT_TRUE(commits[i].identified);
    deleted.insert(deleted.end(), commits[i].deleted.begin(), commits[i].deleted.end());
  }
  std::ranges::sort(deleted);
  std::vector<std::string> expected;
  for (const std::string& rel : rels) expected.push_back("/" + rel);
  EXPECT_EQ(deleted, expected);
  // Once let go, the poll brings the copy to the server's head.
  ASSERT_TRUE(Eventually("the copy is at the server's head", kRunLimit, [&] {
    auto info = Tool({"svn", "info", "--show-item", "revision", folder_.string()});
    return info.exit.Success() && std::stoll(info.stdout_data) == ServerHead();
  })) << AnchorLogs();
  EXPECT_TRUE(InTree("keep.txt"));
}

TEST_F(AnchorDelete, AKillAfterTheCommitOrAfterTheRequestMarkNeverDeletesTwice) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"k1.txt", "one"}, {"k2.txt", "two"}, {"keep.txt", "kept"}}));
  // After the commit the history holds it; after the request mark nothing
  // was sent, and the restart sends it, bound to the revision it was
  // decided at. Either way one commit deletes the file and no fence stays.
  const std::vector<std::pair<std::string_view, std::string>> kills = {{runtime::kKillDeleteCommitted, "k1.txt"},
                                                                       {runtime::kKillDeleteRequested, "k2.txt"}};
  for (const auto& [point, rel] : kills) {
    SCOPED_TRACE(std::string(point));
    const size_t before = DeleteCommits().size();
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    ASSERT_NO_FATAL_FAILURE(RestartUntilReady(repo_id_, Quiet({"TAVREL_TEST_KILL_POINT=" + std::string(point)})));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
    ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
    auto rm = Remove(rel);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << WholeLogs();
    ASSERT_TRUE(Eventually("the daemon is killed", kRunLimit, [&] { return Ended(); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << ::testing::PrintToString(DeleteCommits().size()) << " delete commits\n"
        << WholeLogs();
    KillLeftovers();
    ASSERT_NO_FATAL_FAILURE(RestartUntilReady(repo_id_, Quiet()));
    ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(rel); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << WholeLogs();
    ASSERT_NO_FATAL_FAILURE(ExpectDeletedOnce(rel, before));
    auto status = Tool({"svn", "status", (folder_ / rel).string()});
    EXPECT_EQ(status.stdout_data, "") << status.stderr_data;
  }
  EXPECT_TRUE(InTree("keep.txt"));
}

// The server takes a delete only at the revision the folder's tree was
// decided at. An rm while the server is ahead of the folder is refused and
// the file stays; once the folder has taken the new revision in, the repeat
// is one server delete. A delete the server moved past between its decision
// and its send is withdrawn: no fence stays, the file comes back as the
// server has it, and the repeat deletes it. A daemon killed in the middle
// of the withdrawal leaves neither a fence nor records that refuse the next
// delete.
TEST_F(AnchorDelete, ADeleteTheServerHasMovedPastIsRefusedOrWithdrawnAndNoFenceStays) {
  const std::map<std::string, std::string> files = {{"ahead/a.txt", "alpha"},
                                                    {"ahead/w.txt", "whiskey"},
                                                    {"ahead/k1.txt", "kilo one"},
                                                    {"ahead/k2.txt", "kilo two"},
                                                    {"keep.txt", "kept"}};
  // The folder takes a server revision in at its tree's refresh, which the
  // daemon runs this often here.
  const std::string quick = "TAVREL_TEST_TREE_REFRESH=200ms";
  ASSERT_NO_FATAL_FAILURE(Ready(files, {quick}));
  int elsewhere = 0;
  const auto commitElsewhere = [&] {
    auto mk = Tool({"svn", "mkdir", "-q", "-m", "elsewhere",
                    URL(ServerRepository(repo_id_)) + "/elsewhere-" + std::to_string(++elsewhere)});
    ASSERT_TRUE(mk.exit.Success()) << mk.stderr_data;
  };
  const auto inStep = [&] { return TreeRevision() == ServerHead(); };
  const auto back = [&](const std::string& rel) {
    return Eventually("the file is back", kRunLimit,
                      [&] { return inStep() && Evidence().empty() && fs::exists(folder_ / rel) && InTree(rel); });
  };
  {
    const std::string rel = "ahead/a.txt";
    const size_t before = DeleteCommits().size();
    ASSERT_NO_FATAL_FAILURE(HoldReader(PollHold()));
    ASSERT_NO_FATAL_FAILURE(commitElsewhere());
    // Only looked at, never read: a file read whole would be adopted in time
    // and then go by the helper's own delete.
    auto rm = Remove(rel);
    EXPECT_FALSE(rm.exit.Success());
    EXPECT_TRUE(fs::exists(folder_ / rel));
    const std::vector<std::string> recorded = Refusals(rel);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), std::string(anchordelete::kErrServerAhead)), 1)
        << ::testing::PrintToString(recorded) << "\n"
        << AnchorLogs();
    Release(PollHold());
    ASSERT_TRUE(Eventually("the folder takes the revision in", kRunLimit, inStep)) << AnchorLogs();
    ASSERT_NO_FATAL_FAILURE(ExpectRemovedOnce(rel, before));
  }
  // The withdrawal, whole and then cut by a kill after each of its steps.
  for (const auto& [rel, point] : {std::pair{std::string("ahead/w.txt"), std::string_view()},
                                   std::pair{std::string("ahead/k1.txt"), runtime::kKillDeleteWithdrawing},
                                   std::pair{std::string("ahead/k2.txt"), runtime::kKillDeleteWithdrawn}}) {
    SCOPED_TRACE(rel);
    const size_t before = DeleteCommits().size();
    if (!point.empty()) {
      ASSERT_NO_FATAL_FAILURE(StopDaemon());
      ASSERT_NO_FATAL_FAILURE(
          RestartUntilReady(repo_id_, Quiet({quick, "TAVREL_TEST_KILL_POINT=" + std::string(point)})));
      ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
      ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
    }
    WriteFile(SendHold(), "");
    auto rm = Remove(rel);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << AnchorLogs();
    ASSERT_TRUE(Eventually("the send is held", kRunLimit, [&] { return fs::exists(Held(SendHold())); }))
        << AnchorLogs();
    ASSERT_NO_FATAL_FAILURE(commitElsewhere());
    Release(SendHold());
    if (!point.empty()) {
      ASSERT_TRUE(Eventually("the daemon is killed", kRunLimit, [&] { return Ended(); })) << WholeLogs();
      KillLeftovers();
      ASSERT_NO_FATAL_FAILURE(RestartUntilReady(repo_id_, Quiet({quick})));
    }
    ASSERT_TRUE(back(rel)) << ::testing::PrintToString(Evidence()) << "\n" << AnchorLogs();
    EXPECT_EQ(fs::file_size(folder_ / rel), files.at(rel).size());
    EXPECT_EQ(DeleteCommits().size(), before);
    if (point.empty()) {
      const std::vector<std::string> recorded = Refusals(rel);
      ASSERT_EQ(recorded.size(), 1u) << AnchorLogs();
      EXPECT_TRUE(recorded[0].starts_with(anchordelete::kErrWithdrawn)) << recorded[0];
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRemovedOnce(rel, before));
  }
  EXPECT_TRUE(InTree("keep.txt"));
}

// A file read whole through the mount stays under its remote identity
// until the local-state pass adopts it. Its first rm is refused while
// its bytes are proven against that BASE beside the decision, and the
// user's repeat is one server delete; the proof changes nothing of the
// file. A file written after its download is out of step with the server:
// its rm is refused without that invitation, and it stays as written.
TEST_F(AnchorDelete, ADownloadedFileIsDeletedAtTheRepeatOnceItsBytesAreProvenAndAWrittenOneStays) {
  const std::map<std::string, std::string> files = {
      {"read/r.txt", "read whole"}, {"read/w.txt", "written after"}, {"keep.txt", "kept"}};
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  // The local-state pass would in time adopt a file read whole and give it
  // the local marker, whose rm the helper carries out on its own: it waits
  // at its walk while the cases below read and remove.
  ASSERT_NO_FATAL_FAILURE(HoldReader(LocalWalkHold()));
  for (const char* rel : {"read/r.txt", "read/w.txt"}) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data;
    EXPECT_EQ(cat.stdout_data, files.at(rel));
  }
  const auto refusals = [&](const std::string& rel) { return Refusals(rel); };
  const std::string wait = "verifying already downloaded file bytes; wait briefly and repeat the delete";
  {
    const std::string rel = "read/r.txt";
    const size_t before = DeleteCommits().size();
    const std::vector<base::json::Value> whole = FileStates({rel});
    auto first = Remove(rel);
    ASSERT_FALSE(first.exit.Success()) << Logs();
    ASSERT_TRUE(Eventually("the bytes are proven", kRunLimit, [&] {
      return LogText().find("file deletion content verified; repeat the explicit delete for " + rel) !=
             std::string::npos;
    })) << AnchorLogs();
    const std::vector<std::string> recorded = refusals(rel);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), wait), 1) << ::testing::PrintToString(recorded);
    EXPECT_EQ(ReadFile(folder_ / rel), files.at(rel));
    const std::vector<base::json::Value> proven = FileStates({rel});
    ASSERT_EQ(proven.size(), 1u);
    EXPECT_EQ(base::json::Encode(proven[0]), base::json::Encode(whole.at(0)));
    EXPECT_EQ(DeleteCommits().size(), before);

    auto repeat = Remove(rel);
    ASSERT_TRUE(repeat.exit.Success()) << repeat.stderr_data << "\n" << AnchorLogs();
    EXPECT_FALSE(fs::exists(folder_ / rel));
    ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(rel); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << AnchorLogs();
    ASSERT_NO_FATAL_FAILURE(ExpectDeletedOnce(rel, before));
    auto status = Tool({"svn", "status", "-v", (folder_ / "read").string()});
    EXPECT_TRUE(status.exit.Success()) << status.stderr_data;
    EXPECT_EQ(status.stdout_data.find("r.txt"), std::string::npos) << status.stdout_data;
  }
  {
    const std::string rel = "read/w.txt";
    const size_t before = DeleteCommits().size();
    // Scans are held from before the write, so the change is not taken up
    // for publication meanwhile.
    WriteFile(HoldFile(), "");
    WriteFile(folder_ / rel, "written here");
    auto rm = Remove(rel);
    EXPECT_FALSE(rm.exit.Success());
    EXPECT_EQ(ReadFile(folder_ / rel), "written here");
    EXPECT_TRUE(InTree(rel));
    const std::vector<std::string> recorded = refusals(rel);
    EXPECT_FALSE(recorded.empty()) << AnchorLogs();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), wait), 0) << ::testing::PrintToString(recorded);
    EXPECT_EQ(DeleteCommits().size(), before);
  }
  Release(LocalWalkHold());
  EXPECT_TRUE(InTree("keep.txt"));
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
