// A virtual folder's folders and its damaged entries as the user sees them,
// with real processes only (tavrel-server on loopback, the daemon with the
// built cloud-files helper and filter): folders whose files are all clean
// placeholders are shown in sync, a file of the user's or a changed file
// takes that away; an entry whose filter record was spoilt while the filter
// was away is shown in the repository's status until it is removed. Needs
// root and /dev/fuse; skips where mounting is refused.
#include <signal.h>
#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"

namespace tavrel::cmd::testsupport {
namespace {

const std::map<std::string, std::string> kFiles = {
    {"a/x.txt", "x\n"}, {"a/b/y.txt", "y\n"}, {"c/z.txt", "z\n"}, {"top.txt", "top\n"}};

class VirtualFolderStates : public VirtualFolders {
 protected:
  // The helper's in-sync answer for each folder ("." for the root); empty
  // when the helper did not answer for each.
  std::map<std::string, bool> InSync(const std::vector<std::string>& folders) {
    base::ProcessSpec spec;
    spec.program = TAVREL_CFAPI_BIN;
    spec.args = {"tree-states", "--root", folder_.string()};
    spec.env = home_.Env();
    base::RunOptions opts;
    std::string in;
    for (const std::string& f : folders) in += f + "\n";
    opts.stdin_data = in;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    auto r = base::Run(ctx, spec, opts);
    cancel();
    std::map<std::string, bool> out;
    auto doc = base::json::Decode(base::TrimSpace(r.stdout_data));
    if (!doc || !doc->contains("states") || (*doc)["states"].size() != folders.size()) return out;
    for (size_t i = 0; i < folders.size(); i++) out[folders[i]] = (*doc)["states"][i].value("in_sync", false);
    return out;
  }

  // The read of one file through the filter until it is adopted: clean
  // and versioned in the working copy.
  void ReadAndAdopt(const std::string& rel) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << rel << ": " << cat.stderr_data << "\n" << Logs();
    ASSERT_TRUE(Eventually("the read file is adopted", kRunLimit,
                           [&] {
                             auto st = Tool({"svn", "status", "-v", (folder_ / rel).string()});
                             return st.exit.Success() && st.stdout_data.starts_with(" ");
                           }))
        << rel << "\n"
        << Logs();
  }

  // Runs change while the daemon is held still and the filter is away,
  // so that change reaches the backing items and nobody mounts the folder
  // meanwhile; then lets both go on (a helper verb starts the filter again,
  // as the platform's filter is always there).
  void WhileTheFilterIsAway(const std::function<void()>& change) {
    ASSERT_TRUE(daemon_.has_value());
    const pid_t daemon = daemon_->pid();
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    cf::testing::StopServiceAt(home_.runtime() / "tavrel" / "cloudfs.sock");
    const bool away = !cf::testing::MountedAt(folder_.string());
    if (away) change();
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    ASSERT_TRUE(away);
    FileStates({"top.txt"});
  }

  std::optional<cv1::AnchorDamage> Damage(const std::string& repo_id) {
    auto st = Status(repo_id);
    return st ? st->AnchorDamage : std::nullopt;
  }

  int Logged(const std::string& text) const {
    const std::string logs = Logs(size_t{1} << 26);
    int n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + text.size())) n++;
    return n;
  }
};

TEST_F(VirtualFolderStates, FoldersOfCleanPlaceholdersShowInSyncAndAUsersOrAChangedFileTakesThatAway) {
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(kFiles, repo_id, other_id, create, created));
  // The folder states are decided against the anchor's tree file, which
  // the remote tree refresh writes.
  ASSERT_TRUE(Eventually("the anchor's tree file is written", kAttachLimit, [&] {
    return fs::exists(folder_ / ".tavrel" / "anchor-tree.json");
  })) << Logs();

  // The root holds the folder's decoration, a file of no tree: it is
  // never all clean placeholders, so only the folders below it are asked.
  const std::vector<std::string> folders = {"a/b", "a", "c"};
  auto answered = [&](const std::map<std::string, bool>& now) { return now.size() == folders.size(); };
  auto text = [&] {
    std::string out;
    for (const auto& [f, in_sync] : InSync(folders)) out += f + (in_sync ? " in sync, " : " not in sync, ");
    return out;
  };
  const std::map<std::string, bool> all_in_sync = {{"a/b", true}, {"a", true}, {"c", true}};
  ASSERT_TRUE(Eventually("every folder is shown in sync", kRunLimit, [&] { return InSync(folders) == all_in_sync; }))
      << text() << "\n"
      << Logs();

  // A file of the user's in a: a is no longer in sync, and once it is gone
  // a is in sync again.
  WriteFile(folder_ / "a" / "mine.txt", "my own words\n");
  ASSERT_TRUE(Eventually("a folder holding a file of the user's is not in sync", kRunLimit,
                         [&] {
                           auto now = InSync(folders);
                           return answered(now) && !now["a"];
                         }))
      << text() << "\n"
      << Logs();
  EXPECT_TRUE(fs::remove(folder_ / "a" / "mine.txt"));
  ASSERT_TRUE(Eventually("the folder is in sync again", kRunLimit, [&] { return InSync(folders) == all_in_sync; }))
      << text() << "\n"
      << Logs();

  // A file of c read and then changed: c is no longer in sync.
  ASSERT_NO_FATAL_FAILURE(ReadAndAdopt("c/z.txt"));
  WriteFile(folder_ / "c" / "z.txt", "z changed\n");
  ASSERT_TRUE(Eventually("a folder holding a changed file is not in sync", kRunLimit,
                         [&] {
                           auto now = InSync(folders);
                           return answered(now) && !now["c"];
                         }))
      << text() << "\n"
      << Logs();
  EXPECT_TRUE(InSync(folders)["a/b"]);
}

TEST_F(VirtualFolderStates, AnEntryWhoseRecordWasSpoiltIsShownInTheStatusUntilItIsRemoved) {
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(kFiles, repo_id, other_id, create, created, {"TAVREL_TEST_DAMAGE_WATCH=200ms"}));
  EXPECT_FALSE(Damage(repo_id).has_value());

  // The filter's record of a placeholder spoilt on its backing file.
  const fs::path spoilt = folder_ / "c" / "z.txt";
  ASSERT_NO_FATAL_FAILURE(WhileTheFilterIsAway([&] {
    EXPECT_EQ(::setxattr(spoilt.c_str(), "user.tavrel.ranges", "9-1", 3, 0), 0) << spoilt;
    EXPECT_EQ(::setxattr(spoilt.c_str(), "user.tavrel.placeholder", "partial", 7, 0), 0) << spoilt;
  }));
  ASSERT_TRUE(Eventually("the damaged entry is shown", kRunLimit,
                         [&] {
                           auto d = Damage(repo_id);
                           return d && d->Entries == 1;
                         }))
      << last_ << "\n"
      << Logs();
  EXPECT_EQ(Damage(repo_id)->Sample, std::vector<std::string>{"c/z.txt"});
  const std::string warning =
      "1 entries at " + folder_.string() +
      " have cloud metadata the cloud-files filter cannot read; removing them needs administrator rights";
  EXPECT_EQ(Logged(warning), 1) << Logs();

  // Removed as the repair removes it, from the backing folder while the
  // filter is away.
  ASSERT_NO_FATAL_FAILURE(WhileTheFilterIsAway([&] { EXPECT_TRUE(fs::remove(spoilt)) << spoilt; }));
  ASSERT_TRUE(Eventually("the damage is no longer shown", kRunLimit,
                         [&] {
                           auto st = Status(repo_id);
                           return st && !st->AnchorDamage.has_value();
                         }))
      << last_ << "\n"
      << Logs();
  EXPECT_EQ(Logged("no unreadable entries remain at " + folder_.string()), 1) << Logs();
  EXPECT_EQ(Logged(warning), 1);
  std::string detail;
  EXPECT_TRUE(
      Eventually("the virtual folder is ready again", kRunLimit, [&] { return Phase(repo_id, &detail) == "ready"; }))
      << detail << "\n"
      << Logs();
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
