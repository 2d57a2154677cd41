// The delete of a virtual folder's file through the mount, with real
// processes only: tavrel-server on loopback, the daemon with the built
// Subversion and cloud-files helpers and filter. An rm of a placeholder is
// one server commit deleting that file; a daemon killed after the request
// mark or after the commit never deletes twice. Needs root and /dev/fuse;
// skips where mounting is refused.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/base/json.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {
namespace {

constexpr std::string_view kDeleteMessage = "Tavrel: delete file";

class AnchorDelete : public VirtualFolders {
 protected:
  void Ready(const std::map<std::string, std::string>& files) {
    std::string other_id;
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id_, other_id, create, created, Quiet()));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id_));
    ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
  }

  // The server's delete commits: for each, the paths it deleted, and
  // whether it carries the operation identifier.
  struct deleteCommit {
    std::vector<std::string> deleted;
    bool identified = false;
  };
  std::vector<deleteCommit> DeleteCommits() {
    auto log = Tool({"svn", "log", "-v", "--xml", "--with-all-revprops", URL(ServerRepository(repo_id_))});
    EXPECT_TRUE(log.exit.Success()) << log.stderr_data;
    std::vector<deleteCommit> out;
    const std::string& xml = log.stdout_data;
    for (size_t at = xml.find("<logentry"); at != std::string::npos; at = xml.find("<logentry", at + 1)) {
      const size_t end = xml.find("</logentry>", at);
      const std::string entry = xml.substr(at, end - at);
      if (entry.find("<msg>" + std::string(kDeleteMessage) + "</msg>") == std::string::npos) continue;
      deleteCommit c;
      c.identified = entry.find("name=\"tavrel:commit-id\"") != std::string::npos;
      for (size_t p = entry.find("action=\"D\""); p != std::string::npos; p = entry.find("action=\"D\"", p + 1)) {
        const size_t open = entry.find('>', p) + 1;
        c.deleted.push_back(entry.substr(open, entry.find('<', open) - open));
      }
      out.push_back(std::move(c));
    }
    return out;
  }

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

  fs::path State() const { return folder_ / ".tavrel" / "state"; }
  // The delete evidence left in the state folder.
  std::vector<std::string> Evidence() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(State(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("remote-file-delete.")) out.push_back(name);
    }
    return out;
  }
  bool InTree(const std::string& rel) const {
    const base::json::Value tree = TreeFile(folder_);
    if (!tree.is_object() || !tree.contains("nodes") || !tree["nodes"].is_array()) return true;
    for (const auto& n : tree["nodes"]) {
      if (n.value("Path", std::string()) == rel) return true;
    }
    return false;
  }
  // Settled: the tree and the working copy lack the file, no evidence.
  bool Retired(const std::string& rel) { return Evidence().empty() && !InTree(rel); }

  // While the rm waits for its decision the kernel holds the file's
  // folder, so a scan walking it cannot end, and the preparation, which
  // waits for the scan, is refused as busy. The test holds new scan cycles
  // back around its rm, and repeats the rm as the user would after a busy
  // refusal (a cycle that was walking when the rm came) or a cancelled one.
  fs::path HoldFile() const { return tmp_ / "scan-hold"; }
  // The rig's daemon, its scans held on demand.
  std::vector<std::string> Quiet(std::vector<std::string> more = {}) const {
    more.push_back(HoldScans());
    return more;
  }
  std::string HoldScans() const {
    return "TAVREL_TEST_HOLD_POINT=" + std::string(runtime::kHoldScanCycle) + "=" + HoldFile().string();
  }
  base::RunResult Remove(const std::string& rel) {
    WriteFile(HoldFile(), "");
    base::RunResult rm = RemoveRepeatingBusy(rel);
    fs::remove(HoldFile());
    return rm;
  }
  base::RunResult RemoveRepeatingBusy(const std::string& rel) {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      const size_t seen = Refusals();
      auto rm = Tool({"rm", (folder_ / rel).string()});
      if (rm.exit.Success() || std::chrono::steady_clock::now() > until) return rm;
      // A provider that reconnects (the shell's registration turn) fails
      // the question it was asked with EIO: the user repeats then too.
      const bool reconnected = rm.stderr_data.find("Input/output error") != std::string::npos;
      if (!reconnected && (Refusals() == seen || !LastRefusalBusy())) return rm;
    }
  }
  size_t Refusals() const {
    const std::string logs = LogText();
    size_t n = 0;
    for (size_t at = logs.find(kRefused); at != std::string::npos; at = logs.find(kRefused, at + 1)) n++;
    return n;
  }
  bool LastRefusalBusy() const {
    const std::string logs = LogText();
    const size_t at = logs.rfind(kRefused);
    if (at == std::string::npos) return false;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    return line.find("context deadline exceeded") != std::string::npos ||
           line.find("context canceled") != std::string::npos ||
           line.find("working copy writer is busy") != std::string::npos;
  }
  static constexpr std::string_view kRefused = "file deletion refused; evidence preserved if pending: ";

  std::string repo_id_;
};

TEST_F(AnchorDelete, AnRmOfAPlaceholderIsOneServerCommitDeletingThatFile) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"docs/deep/b.txt", "beta"}, {"docs/deep/c.txt", "gamma"}, {"keep.txt", "kept"}}));
  {
    const std::string rel = "docs/deep/b.txt";
    const size_t before = DeleteCommits().size();
    auto rm = Remove(rel);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << Logs();
    EXPECT_FALSE(fs::exists(folder_ / rel));
    ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(rel); }))
        << ::testing::PrintToString(Evidence()) << "\n"
        << AnchorLogs();
    const std::vector<deleteCommit> commits = DeleteCommits();
    ASSERT_EQ(commits.size(), before + 1) << Logs();
    EXPECT_EQ(commits.front().deleted, std::vector<std::string>{"/" + rel});
    EXPECT_TRUE(commits.front().identified);
    auto status = Tool({"svn", "status", (folder_ / rel).string()});
    EXPECT_EQ(status.stdout_data, "") << status.stderr_data;
  }
  EXPECT_TRUE(fs::exists(folder_ / "docs" / "deep" / "c.txt"));
  EXPECT_TRUE(InTree("docs/deep/c.txt"));
  EXPECT_TRUE(InTree("keep.txt"));
}

TEST_F(AnchorDelete, AKillAfterTheCommitOrAfterTheRequestMarkNeverDeletesTwice) {
  ASSERT_NO_FATAL_FAILURE(Ready({{"k1.txt", "one"}, {"k2.txt", "two"}, {"keep.txt", "kept"}}));
  struct kill {
    std::string_view point;
    std::string rel;
    bool committed;
  };
  // The request-mark case goes last: nothing was sent, the history cannot
  // prove it, and its fence stays.
  const std::vector<kill> kills = {{runtime::kKillDeleteCommitted, "k1.txt", true},
                                   {runtime::kKillDeleteRequested, "k2.txt", false}};
  for (const kill& k : kills) {
    SCOPED_TRACE(std::string(k.point));
    const size_t before = DeleteCommits().size();
    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    ASSERT_NO_FATAL_FAILURE(
        RestartUntilReady(repo_id_, Quiet({"TAVREL_TEST_KILL_POINT=" + std::string(k.point)})));
    ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());
    auto rm = Remove(k.rel);
    ASSERT_TRUE(rm.exit.Success()) << rm.stderr_data << "\n" << Logs();
    ASSERT_TRUE(Eventually("the daemon is killed", kRunLimit, [&] { return Ended(); })) << Logs();
    KillLeftovers();
    ASSERT_NO_FATAL_FAILURE(RestartUntilReady(repo_id_, Quiet()));
    if (k.committed) {
      ASSERT_TRUE(Eventually("the delete is retired", kRunLimit, [&] { return Retired(k.rel); }))
          << ::testing::PrintToString(Evidence()) << "\n"
          << AnchorLogs();
      const std::vector<deleteCommit> commits = DeleteCommits();
      ASSERT_EQ(commits.size(), before + 1);
      EXPECT_EQ(commits.front().deleted, std::vector<std::string>{"/" + k.rel});
    } else {
      ASSERT_TRUE(Eventually("the recovery keeps its fence", kRunLimit, [&] {
        return LogText().find("file deletion recovery retained its fence") != std::string::npos;
      })) << Logs();
      EXPECT_EQ(DeleteCommits().size(), before);
      EXPECT_TRUE(fs::exists(State() / "remote-file-delete.requested.json"));
      EXPECT_TRUE(fs::exists(State() / "remote-file-delete.pending.json"));
    }
  }
  EXPECT_TRUE(InTree("keep.txt"));
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
