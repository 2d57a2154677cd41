// A virtual folder's seed interrupted by a kill, end to end with real
// processes only: tavrel-server on loopback and the daemon with the built
// cloud-files helper and filter. The helper killed inside a batch, and the
// daemon killed between two of its commands, each leave a seed that the
// next start completes, every placeholder once, whole, with no local bytes.
// Needs root and /dev/fuse; skips where mounting is refused.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "pkg/base/format.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {
namespace {

class AnchorSeedKill : public VirtualFolders {
 protected:
  // A tree of three depths, each folder with more than one entry.
  static std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> files = {{"top.txt", "top\n"}, {"empty.bin", ""}};
    for (int d = 0; d < 4; d++) {
      files[base::Sprintf("d%d/a.txt", d)] = std::string(100 + d, 'a');
      for (int s = 0; s < 2; s++) {
        for (int f = 0; f < 3; f++) {
          files[base::Sprintf("d%d/s%d/f%d.txt", d, s, f)] = std::string(static_cast<size_t>(10 * f + s + d), 'f');
        }
      }
    }
    return files;
  }

  // Enrols, makes the repository holding files, switches virtual folders on
  // and asks for the repository in desk/docs, the daemon started with more
  // in its environment; it does not wait for the folder.
  void AskForTheFolder(const std::map<std::string, std::string>& files, const std::vector<std::string>& more) {
    ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", Env()));
    repo_id_ = server_.Admin("create-repo", {"docs", ClientID()});
    ASSERT_FALSE(repo_id_.empty());
    Write(tmp_ / "seed", files);
    auto seeded =
        Tool({"svn", "import", "-q", "-m", "seed", (tmp_ / "seed").string(), URL(ServerRepository(repo_id_))});
    ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;
    ASSERT_TRUE(Eventually("the daemon offers the repository", kRunLimit, [&] {
      auto s = Listed(repo_id_);
      return s && !s->Attached && s->Access == "rw";
    }));
    cv1::VirtualFoldersPayload on;
    on.ServerID = kServerID;
    on.Enabled = true;
    ASSERT_TRUE(CallFor<cv1::VirtualFoldersStatus>("server.virtual_folders", cv1::Marshal(on))) << last_ << Logs();

    ASSERT_NO_FATAL_FAILURE(StopDaemon());
    std::vector<std::string> env = Env();
    env.insert(env.end(), more.begin(), more.end());
    ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
    folder_ = tmp_ / "desk" / "docs";
    fs::create_directories(folder_);
    cv1::RepoAnchorCreatePayload create;
    create.ServerID = kServerID;
    create.RepoID = repo_id_;
    create.LocalPath = folder_.string();
    ASSERT_TRUE(Eventually("the anchor is asked for", kRunLimit, [&] {
      return CallFor<cv1::RepoHeadWriteResult>("repo.anchor_create", cv1::Marshal(create)).has_value();
    })) << last_;
  }

  void StartAgainUntilReady() {
    ASSERT_NO_FATAL_FAILURE(StartDaemon(Env()));
    std::string detail;
    ASSERT_TRUE(
        Eventually("the virtual folder is ready", kAttachLimit, [&] { return Phase(repo_id_, &detail) == "ready"; }))
        << Phase(repo_id_, &detail) << ": " << detail << "\n"
        << Logs();
    ASSERT_TRUE(cf::testing::MountedAt(folder_.string()));
  }

  // Every entry of the tree once through the mount, and nothing else; each
  // file a placeholder of its size with none of its bytes local.
  void ExpectTheWholeTree(const std::map<std::string, std::string>& files) {
    std::set<std::string> want;
    for (const auto& [rel, _] : files) {
      for (fs::path p = rel; !p.empty(); p = p.parent_path()) want.insert(p.string());
    }
    std::multiset<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(folder_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), folder_).string();
      // The folder's own metadata and its working copy's, and the folder's
      // decoration, are no entries of the tree.
      if (rel == ".tavrel" || rel == ".svn" || rel == "desktop.ini") {
        it.disable_recursion_pending();
        continue;
      }
      seen.insert(rel);
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want) << Logs();
    EXPECT_EQ(seen.size(), want.size());

    std::vector<std::string> rels;
    for (const auto& [rel, _] : files) rels.push_back(rel);
    const std::vector<base::json::Value> states = FileStates(rels);
    ASSERT_EQ(states.size(), rels.size());
    for (size_t i = 0; i < rels.size(); i++) {
      const base::json::Value& s = states[i];
      EXPECT_TRUE(s.value("ok", false) && s.value("placeholder", false)) << rels[i] << " " << base::json::Encode(s);
      EXPECT_EQ(s.value("size", int64_t{-1}), static_cast<int64_t>(files.at(rels[i]).size())) << rels[i];
      EXPECT_EQ(s.value("on_disk", int64_t{-1}), 0) << rels[i];
      EXPECT_FALSE(s.value("local", true)) << rels[i];
    }
  }

  std::string repo_id_;
};

TEST_F(AnchorSeedKill, AHelperKilledInsideABatchFinishesTheSeedOnceItIsLeftToRun) {
  const auto files = Tree();
  ASSERT_NO_FATAL_FAILURE(AskForTheFolder(
      files, {std::string(runtime::kKillPointEnv) + "=" + std::string(runtime::kKillPlaceholdersBatchMade)}));
  std::string detail;
  ASSERT_TRUE(Eventually(
      "the seed fails with its helper killed", kAttachLimit,
      [&] { return Phase(repo_id_, &detail) == "failed" && detail.find("placeholders") != std::string::npos; }))
      << Phase(repo_id_, &detail) << ": " << detail << "\n"
      << Logs();
  EXPECT_FALSE(fs::exists(folder_ / ".tavrel" / "anchor-seed.json"));

  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(StartAgainUntilReady());
  ExpectTheWholeTree(files);
}

TEST_F(AnchorSeedKill, ADaemonKilledBetweenSeedCommandsFinishesTheSeedAfterItsRestart) {
  const auto files = Tree();
  ASSERT_NO_FATAL_FAILURE(
      AskForTheFolder(files, {std::string(runtime::kKillPointEnv) + "=" + std::string(runtime::kKillSeedCommandDone)}));
  ASSERT_TRUE(WaitUntil(
      "the daemon is killed after its first seed command", kAttachLimit, [&] { return Ended(); }, 100ms,
      [] { return std::string(); }, [&] { return Logs(); }));
  EXPECT_FALSE(fs::exists(folder_ / ".tavrel" / "anchor-seed.json"));
  KillLeftovers();

  ASSERT_NO_FATAL_FAILURE(StartAgainUntilReady());
  EXPECT_TRUE(fs::exists(folder_ / ".tavrel" / "anchor-seed.json")) << Logs();
  ExpectTheWholeTree(files);
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
