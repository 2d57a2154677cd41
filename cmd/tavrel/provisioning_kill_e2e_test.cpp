// provisioning_kill_e2e_test.cpp: a daemon process killed (SIGKILL) in the
// middle of bringing a folder under a repository, and the next daemon that
// finishes the work: the initial import of a new repository resumes without
// a second server repository and without a file sent twice, and the
// checkout of an offered repository resumes into a sound working copy. The
// kill lands once the server's repository or the working copy shows the
// work half done, never after a guessed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::kAttachLimit;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using testing::daemon::Tool;
using ::tavrel::testing::ReadFile;

// The watch that lands a kill polls this often: a commit or a folder of the
// checkout takes far longer.
constexpr auto kWatchStep = 1ms;

class ProvisioningKill : public testing::daemon::DaemonEndToEnd {
 protected:
  // The files of a working copy with their texts, outside its Subversion
  // and control folders and but for the folder's own decoration.
  static std::map<std::string, std::string> LocalFiles(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec) && (name == ".svn" || name == ".tavrel")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it.depth() == 0 && name == "desktop.ini") continue;
      if (it->is_regular_file(ec)) out[fs::relative(it->path(), folder).string()] = ReadFile(it->path());
    }
    return out;
  }

  // How many files of the working copy are on disk so far. The folder is
  // being written meanwhile, so entries may vanish under the walk.
  static size_t LocalFileCount(const fs::path& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code kind;
      if (name == ".svn" || name == ".tavrel") {
        it.disable_recursion_pending();
      } else if (it->is_regular_file(kind) && !(it.depth() == 0 && name == "desktop.ini")) {
        ++n;
      }
    }
    return n;
  }

  // How often each path was added or replaced in the repository's history.
  std::map<std::string, int> Additions(const fs::path& repo) {
    std::map<std::string, int> adds;
    for (const testing::daemon::LogEntry& e : Log(repo)) {
      for (const auto& [action, path] : e.paths) {
        if (action == "A" || action == "R") ++adds[path];
      }
    }
    return adds;
  }
};

// A daemon killed once the first commit of an initial import of 250 files
// (three commits of at most 100) is on the server: the next daemon takes the
// creation up from its durable records, imports the rest into the same
// server repository, attaches the folder and runs it read-write.
TEST_F(ProvisioningKill, KilledDuringInitialImportFinishesItInTheSameRepository) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const std::map<std::string, std::string> before = ServerRepositories();
  const std::map<std::string, std::string> files = FolderFiles(250, "part-");
  Attached repo;
  std::string operation_id;
  ASSERT_NO_FATAL_FAILURE(RequestCreate("Archive", files, repo, operation_id));

  // The server registers the repository before the import begins.
  std::string created_id;
  ASSERT_TRUE(Eventually(
      "the server holds the new repository", kAttachLimit,
      [&] {
        for (const auto& [id, name] : ServerRepositories()) {
          if (!before.contains(id)) created_id = id;
        }
        return !created_id.empty();
      },
      5ms));
  repo.server_repo = ServerRepository(created_id);
  ASSERT_TRUE(Eventually(
      "the first import commit is on the server", kAttachLimit, [&] { return HeadRevision(repo.server_repo) >= 1; },
      kWatchStep));
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  ASSERT_LT(HeadRevision(repo.server_repo), 3) << "the kill came after the import had ended";

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(FollowToAttached(operation_id, repo));
  EXPECT_EQ(repo.repo_id, created_id);
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));

  // One repository more on the server than before, the one first created.
  std::map<std::string, std::string> after = ServerRepositories();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(after.contains(created_id));

  // Every file once in the head with its text, added once in the history.
  std::vector<std::string> listed = ListFiles(repo.server_repo);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want;
  for (const auto& [rel, text] : files) want.push_back(rel);
  EXPECT_EQ(listed, want);
  const fs::path exported = tmp_ / "export";
  auto r = Tool({"svn", "export", "-q", URL(repo.server_repo), exported.string()});
  ASSERT_TRUE(r.exit.Success()) << r.stderr_data;
  for (const auto& [rel, text] : files) EXPECT_EQ(ReadFile(exported / rel), text) << rel;
  std::map<std::string, int> adds = Additions(repo.server_repo);
  for (const auto& [rel, text] : files) EXPECT_EQ(adds["/" + rel], 1) << rel;

  // The folder is the repository's sound working copy, its files untouched.
  EXPECT_EQ(LocalFiles(repo.folder), files);
  EXPECT_EQ(StatusLines(repo.folder), std::vector<std::string>{});
  EXPECT_EQ(Logs().find("create failed"), std::string::npos) << Logs();
}

// A daemon killed while it checks out an offered repository of 300 files in
// three folders (and a bulky one), once the first files are in the working copy: the next
// daemon resumes the checkout in the same folder, attaches it and runs it.
TEST_F(ProvisioningKill, KilledDuringCheckoutResumesIntoASoundWorkingCopy) {
  // The repository reaches the daemon with the server's next client view:
  // within seconds, not at the profile's default minute.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s"));

  // The administrator makes the repository this client's own and fills it.
  const std::string repo_id = server_.Admin("create-repo", {"shared", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path server_repo = ServerRepository(repo_id);
  std::map<std::string, std::string> files = FolderFiles(300, "team-");
  // The client installs a folder's files once the folder has arrived. A
  // file that cannot be compressed, first of the second folder, keeps the
  // checkout going for a while after the first folder stands: without it a
  // loaded machine could let the whole checkout end between the test's look
  // at the folder and its kill.
  std::string bulky(16 << 20, '\0');
  std::mt19937_64 noise(7);
  for (char& c : bulky) c = static_cast<char>(noise());
  files["team-1/a-bulky.bin"] = std::move(bulky);
  Write(tmp_ / "seed", files);
  auto seeded = Tool({"svn", "import", "-q", "-m", "seed", (tmp_ / "seed").string(), URL(server_repo)});
  ASSERT_TRUE(seeded.exit.Success()) << seeded.stderr_data;

  // The daemon learns of it with the server's next client view.
  ASSERT_TRUE(Eventually("the daemon offers the repository", kRunLimit, [&] {
    auto list = CallFor<cv1::RepoListResult>("repo.list", "{}");
    if (!list || !list->Repos) return false;
    return std::any_of(list->Repos->begin(), list->Repos->end(),
                       [&](const cv1::RepoSummary& s) { return s.ID == repo_id && !s.Attached && s.Access == "rw"; });
  }));
  Attached repo;
  repo.folder = tmp_ / "desk" / "shared";
  repo.server_repo = server_repo;
  cv1::RepoAttachIntentPayload intent;
  intent.ServerID = kServerID;
  intent.RepoID = repo_id;
  intent.LocalPath = repo.folder.string();
  auto intended = CallFor<cv1::RepoLifecycleResult>("repo.attach_intent", cv1::Marshal(intent));
  ASSERT_TRUE(intended) << last_ << "\n" << Logs();
  cv1::RepoAttachApprovePayload approve;
  approve.OperationID = intended->OperationID;
  approve.ServerID = kServerID;
  approve.RepoID = repo_id;
  // Until the projection settles the daemon answers "try again".
  ASSERT_TRUE(Eventually("the attachment is approved", kRunLimit, [&] {
    return CallFor<cv1::RepoLifecycleResult>("repo.attach_approve", cv1::Marshal(approve)).has_value();
  }));

  // Files are installed folder by folder: the kill lands once the first of
  // them stand in the working copy.
  ASSERT_TRUE(Eventually(
      "the checkout has begun to fill the folder", kAttachLimit, [&] { return LocalFileCount(repo.folder) > 0; },
      kWatchStep));
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  const size_t landed = LocalFileCount(repo.folder);
  ASSERT_LT(landed, files.size()) << "the kill came after the checkout had ended";
  ASSERT_TRUE(fs::exists(repo.folder / ".svn"));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(FollowToAttached(intended->OperationID, repo));
  EXPECT_EQ(repo.repo_id, repo_id);
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo_id));

  // Every file once with its text, nothing else, and nothing to clean up.
  EXPECT_EQ(LocalFiles(repo.folder), files) << landed << " files were there at the kill";
  EXPECT_EQ(StatusLines(repo.folder), std::vector<std::string>{});
  EXPECT_EQ(HeadRevision(server_repo), 1) << "the attachment changed the repository";
}

}  // namespace
}  // namespace tavrel::cmd
