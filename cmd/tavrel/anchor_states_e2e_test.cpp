// The in-sync states of a virtual folder's local files end to end, with
// real processes only (tavrel-server on loopback, the daemon with the built
// cloud-files helper and filter, the shell's own tools): a read file shows
// in sync once it is the working copy's, not in sync from the moment cp
// overwrites it until its bytes are published, and in sync again after;
// a file saved into the folder is to be published and then shown in sync,
// and its rename, once the user confirms it, reaches the server under the
// new name. Needs
// root and /dev/fuse; skips where mounting is refused.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"

namespace tavrel::cmd::testsupport {
namespace {

class VirtualFolderStates : public VirtualFolders {
 protected:
  // The helper's state of one file of the folder.
  base::json::Value State(const std::string& rel) {
    const std::vector<base::json::Value> states = FileStates({rel});
    return states.size() == 1 ? states[0] : base::json::Value::object();
  }
  static bool Flag(const base::json::Value& state, const char* name) { return state.value(name, false); }

  // The server's bytes of a file at HEAD, as a plain Subversion client reads
  // them (empty when it cannot).
  std::string ServerText(const std::string& repo_id, const std::string& rel) {
    auto cat = Tool({"svn", "cat", URL(ServerRepository(repo_id)) + "/" + rel});
    return cat.exit.Success() ? cat.stdout_data : std::string();
  }

  // Waits until the file is the working copy's, clean, and shown in sync
  // as a local file; every look on the way that shows it in sync must find
  // its bytes on the server.
  void AwaitInSync(const std::string& repo_id, const std::string& rel, const std::string& text) {
    base::json::Value state;
    ASSERT_TRUE(Eventually("the file is shown in sync", kRunLimit,
                           [&] {
                             state = State(rel);
                             if (!Flag(state, "in_sync")) return false;
                             EXPECT_EQ(ServerText(repo_id, rel), text)
                                 << rel << " was shown in sync before its bytes were published";
                             return Flag(state, "local");
                           }))
        << base::json::Encode(state) << "\n"
        << Logs();
    auto st = Tool({"svn", "status", (folder_ / rel).string()});
    ASSERT_TRUE(st.exit.Success()) << st.stderr_data;
    EXPECT_EQ(st.stdout_data, "") << "Subversion sees a change of " << rel;
  }
};

TEST_F(VirtualFolderStates, AReadFileOverwrittenWithCpIsNotInSyncUntilItIsPublished) {
  const std::map<std::string, std::string> files = {
      {"read.txt", "the server's first text\n"}, {"dir/clean.txt", "kept as it is\n"}, {"unread.txt", "never read\n"}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created, {kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());

  // Read files become the working copy's and are then shown in sync as
  // local files; a file never read stays a remote placeholder in sync.
  for (const std::string rel : {"read.txt", "dir/clean.txt"}) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << rel << ": " << cat.stderr_data << "\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(AwaitInSync(repo_id, rel, files.at(rel)));
  }
  base::json::Value unread = State("unread.txt");
  EXPECT_TRUE(Flag(unread, "in_sync") && !Flag(unread, "local") && Flag(unread, "partial"))
      << base::json::Encode(unread);

  // Overwritten by cp: not in sync at once, and for as long as the server
  // lacks the bytes; published, then in sync again.
  const auto overwrite = [&](const std::string& rel, const std::string& text) {
    WriteFile(tmp_ / "new.txt", text);
    auto cp = Tool({"cp", (tmp_ / "new.txt").string(), (folder_ / rel).string()});
    ASSERT_TRUE(cp.exit.Success()) << cp.stderr_data << "\n" << Logs();
    if (Flag(State(rel), "in_sync")) {
      EXPECT_EQ(ServerText(repo_id, rel), text);
    }
    ASSERT_TRUE(Eventually("the change is published", kRunLimit, [&] {
      const bool in_sync = Flag(State(rel), "in_sync");
      const bool published = ServerText(repo_id, rel) == text;
      EXPECT_FALSE(in_sync && !published) << "shown in sync before it was published";
      return published;
    })) << Logs();
    ASSERT_NO_FATAL_FAILURE(AwaitInSync(repo_id, rel, text));
    EXPECT_EQ(ReadFile(folder_ / rel), text);
  };
  ASSERT_NO_FATAL_FAILURE(overwrite("read.txt", "the user's own text, longer than the first\n"));

  // The file that stayed as it was is still in sync.
  const base::json::Value clean = State("dir/clean.txt");
  EXPECT_TRUE(Flag(clean, "in_sync") && Flag(clean, "local")) << base::json::Encode(clean);

  // A placeholder never read: the open that truncates it fetches nothing,
  // and the bytes are the user's, published as a change of the file.
  ASSERT_NO_FATAL_FAILURE(overwrite("unread.txt", "written over a file never read\n"));
}

// The addition merges at the revision of the folder's tree file, which the
// refresh of the server's tree writes at the connection's first turn.
TEST_F(VirtualFolderStates, AFileSavedIntoTheFolderIsPublishedAndThenShownInSync) {
  const std::map<std::string, std::string> files = {{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}};
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created, {kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(AwaitFirstPlan());

  const std::string text = "saved into the virtual folder\n";
  WriteFile(folder_ / "dir" / "saved.txt", text);
  // No state is given to it before it is the working copy's.
  if (Flag(State("dir/saved.txt"), "in_sync")) {
    EXPECT_EQ(ServerText(repo_id, "dir/saved.txt"), text);
  }
  ASSERT_TRUE(Eventually("the new file is published", kRunLimit, [&] {
    return ServerText(repo_id, "dir/saved.txt") == text;
  })) << Logs();
  ASSERT_NO_FATAL_FAILURE(AwaitInSync(repo_id, "dir/saved.txt", text));
  EXPECT_EQ(ReadFile(folder_ / "dir" / "saved.txt"), text);

  // The published file, renamed as a user would: the server gets the new
  // name with its bytes, not only the old name's removal.
  auto mv = Tool({"mv", (folder_ / "dir" / "saved.txt").string(), (folder_ / "dir" / "renamed.txt").string()});
  ASSERT_TRUE(mv.exit.Success()) << mv.stderr_data << "\n" << Logs();
  // Through the mount a file has no birth time, so a walk that meets the new
  // name before the old one is missing cannot prove the rename by identity:
  // then the change waits for the user's decision, and nothing of it is
  // published before.
  const auto renamed = [&] {
    return ServerText(repo_id, "dir/renamed.txt") == text && ServerText(repo_id, "dir/saved.txt").empty();
  };
  std::optional<cv1::RepoStatus> held;
  ASSERT_TRUE(Eventually("the rename is published or waits for the user", kRunLimit, [&] {
    held = Status(repo_id);
    return (held && held->Pending.RenameUncertain == 1) || renamed();
  })) << Logs();
  if (held && held->Pending.RenameUncertain == 1 && !renamed()) {
    EXPECT_EQ(ServerText(repo_id, "dir/saved.txt"), text) << "changed before the user's decision";
    auto plan = CallFor<cv1::IntentPlan>("repo.intent.plan", "{}", repo_id);
    ASSERT_TRUE(plan.has_value()) << Logs();
    cv1::IntentApplyPayload apply;
    apply.PlanID = plan->PlanID;
    apply.Choice = plan->Choice;
    ASSERT_TRUE(CallFor<cv1::IntentApplyResult>("repo.intent.apply", cv1::Marshal(apply), repo_id).has_value())
        << Logs();
  }
  ASSERT_TRUE(Eventually("the rename is published", kRunLimit, renamed)) << Logs();
  ASSERT_NO_FATAL_FAILURE(AwaitInSync(repo_id, "dir/renamed.txt", text));
  EXPECT_EQ(ReadFile(folder_ / "dir" / "renamed.txt"), text);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "dir" / "saved.txt"));
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
