// A virtual folder's life as the user sees it, with real processes only
// (tavrel-server on loopback, the daemon with the built cloud-files helper
// and filter): a fresh folder and the files read in it count no change of
// the user's, while a file the user adds is counted and journalled; a
// detached folder keeps no attribute of the filter on any of its items.
// Needs root and /dev/fuse; skips where mounting is refused.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"

namespace tavrel::cmd::testsupport {
namespace {

// A tree of tens of folders, each holding a file, the way a project
// folder looks.
std::map<std::string, std::string> NestedTree() {
  std::map<std::string, std::string> files = {{"top.txt", "top\n"}};
  for (int i = 0; i < 6; i++) {
    const std::string dir = "part" + std::to_string(i);
    files[dir + "/index.txt"] = "part " + std::to_string(i) + "\n";
    for (int j = 0; j < 5; j++) {
      const std::string sub = dir + "/chapter" + std::to_string(j);
      files[sub + "/text.txt"] = std::string(100 + 10 * j, static_cast<char>('a' + i));
    }
  }
  return files;
}

std::string PendingText(const cv1::PendingStats& p) {
  return "added " + std::to_string(p.Added) + ", modified " + std::to_string(p.Modified) + ", deleted " +
         std::to_string(p.Deleted) + ", renamed " + std::to_string(p.Renamed) + ", uncertain " +
         std::to_string(p.RenameUncertain);
}

bool NothingPending(const cv1::PendingStats& p) {
  return p.Added == 0 && p.Modified == 0 && p.Deleted == 0 && p.Renamed == 0 && p.RenameUncertain == 0;
}

// The names of the extended attributes of ours that a backing item carries,
// read without following a link.
std::vector<std::string> OurAttributes(const fs::path& item) {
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

// Lines "path: attribute" for every item of the tree at root (itself
// included) that carries an attribute of ours.
std::vector<std::string> AttributesLeft(const fs::path& root) {
  std::vector<std::string> left;
  for (const std::string& name : OurAttributes(root)) left.push_back(". " + name);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    for (const std::string& name : OurAttributes(it->path()))
      left.push_back(it->path().lexically_relative(root).string() + " " + name);
  }
  return left;
}

class VirtualFolderLifecycle : public VirtualFolders {
 protected:
  // The read of one file of the folder, through the filter, until it is
  // adopted: clean and versioned in the working copy.
  void ReadAndAdopt(const std::string& rel, const std::string& text) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << rel << ": " << cat.stderr_data << "\n" << Logs();
    EXPECT_EQ(cat.stdout_data, text) << rel;
    ASSERT_TRUE(Eventually("the read file is adopted", kRunLimit,
                           [&] {
                             auto st = Tool({"svn", "status", "-v", (folder_ / rel).string()});
                             return st.exit.Success() && st.stdout_data.starts_with(" ");
                           }))
        << rel << "\n"
        << Logs();
  }

  // Waits until the scanner and the publication service have each been
  // round twice since now: whatever the folder held before is then in the
  // counts.
  void WaitTwoCycles(const std::string& repo_id) {
    auto before = Status(repo_id);
    ASSERT_TRUE(before) << last_;
    const uint64_t from = before->Cycle.CycleID;
    ASSERT_TRUE(Eventually("two publication cycles pass", kRunLimit, [&] {
      auto st = Status(repo_id);
      return st && st->Cycle.CycleID >= from + 2;
    })) << last_;
  }

  std::vector<cv1::ActivityRecord> Activity(const std::string& repo_id) {
    std::vector<cv1::ActivityRecord> out;
    auto act = CallFor<cv1::RepoActivityResult>("repo.activity", "{}");
    if (!act || !act->Entries) return out;
    for (const cv1::ActivityRecord& r : *act->Entries) {
      if (r.RepoID == repo_id) out.push_back(r);
    }
    return out;
  }
};

TEST_F(VirtualFolderLifecycle, AFreshFolderAndTheFilesReadInItCountOnlyWhatTheUserAdds) {
  const std::map<std::string, std::string> files = NestedTree();
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));

  // The server's own folders are no change of the user's.
  ASSERT_NO_FATAL_FAILURE(WaitTwoCycles(repo_id));
  auto st = Status(repo_id);
  ASSERT_TRUE(st) << last_;
  EXPECT_TRUE(NothingPending(st->Pending)) << PendingText(st->Pending);
  EXPECT_EQ(st->Pending.TotalBytes, 0);

  // Nor are the files read and adopted since.
  for (const std::string rel : {"top.txt", "part2/index.txt", "part4/chapter3/text.txt"}) {
    ASSERT_NO_FATAL_FAILURE(ReadAndAdopt(rel, files.at(rel)));
  }
  ASSERT_NO_FATAL_FAILURE(WaitTwoCycles(repo_id));
  st = Status(repo_id);
  ASSERT_TRUE(st) << last_;
  EXPECT_TRUE(NothingPending(st->Pending)) << PendingText(st->Pending);
  for (const cv1::ActivityRecord& r : Activity(repo_id)) {
    EXPECT_EQ(r.Stage, "received") << r.Path;
    EXPECT_TRUE(files.contains(r.Path)) << r.Path << " " << r.Stage;
  }

  // A file the user really adds is one addition, and the journal shows it
  // beside the arrivals alone.
  const std::string mine = "part1/chapter0/mine.txt";
  WriteFile(folder_ / mine, "my own words\n");
  ASSERT_TRUE(Eventually("the addition is counted and journalled", kRunLimit,
                         [&] {
                           auto now = Status(repo_id);
                           const auto act = Activity(repo_id);
                           return now && now->Pending.Added >= 1 &&
                                  std::any_of(act.begin(), act.end(),
                                              [&](const cv1::ActivityRecord& r) { return r.Path == mine; });
                         }))
      << last_ << "\n"
      << Logs();
  st = Status(repo_id);
  ASSERT_TRUE(st) << last_;
  EXPECT_EQ(st->Pending.Added, 1) << PendingText(st->Pending);
  EXPECT_EQ(st->Pending.Modified + st->Pending.Deleted + st->Pending.Renamed + st->Pending.RenameUncertain, 0)
      << PendingText(st->Pending);
  for (const cv1::ActivityRecord& r : Activity(repo_id)) {
    if (r.Path == mine) continue;
    EXPECT_EQ(r.Stage, "received") << r.Path;
    EXPECT_TRUE(files.contains(r.Path)) << r.Path << " " << r.Stage;
  }
}

TEST_F(VirtualFolderLifecycle, ADetachedFolderKeepsNoAttributeOfTheFilter) {
  const std::map<std::string, std::string> files = NestedTree();
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id, other_id, create, created));
  // A file read whole stays as an ordinary file; one the user added too.
  ASSERT_NO_FATAL_FAILURE(ReadAndAdopt("part3/chapter1/text.txt", files.at("part3/chapter1/text.txt")));
  WriteFile(folder_ / "notes.txt", "kept\n");

  cv1::RepoDetachPayload detach{.ServerID = kServerID, .RepoID = repo_id};
  ASSERT_TRUE(Detach(detach)) << last_ << "\n" << Logs();
  ASSERT_TRUE(Eventually("the folder is detached and no longer mounted", kRunLimit,
                         [&] {
                           auto s = Listed(repo_id);
                           return s && !s->Attached && !cf::testing::MountedAt(folder_.string());
                         }))
      << last_ << "\n"
      << Logs();

  // What the filter kept lived in the backing items, which the folder now
  // shows as they are.
  EXPECT_EQ(AttributesLeft(folder_), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(folder_ / "part3" / "chapter1" / "text.txt"), files.at("part3/chapter1/text.txt"));
  EXPECT_EQ(ReadFile(folder_ / "notes.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(folder_ / "part0" / "index.txt"));
}

// A file manager goes by the attribute word inside a virtual folder, so the
// metadata folder is hidden there, and stays so after a restart.
TEST_F(VirtualFolderLifecycle, TheMetadataFolderIsHidden) {
  std::string repo_id, other_id;
  cv1::RepoAnchorCreatePayload create;
  std::optional<cv1::RepoHeadWriteResult> created;
  ASSERT_NO_FATAL_FAILURE(ReadyAnchor({{"a.txt", "a\n"}}, repo_id, other_id, create, created));
  cf::Platform platform(home_.runtime() / "tavrel" / "cloudfs.sock");
  const auto hidden = [&] {
    cf::FileBasicInfo info;
    return platform.GetFileBasicInfo((folder_ / ".tavrel").string(), &info) == cf::kS_OK &&
           (info.file_attributes & cf::kFileAttributeHidden) != 0;
  };
  EXPECT_TRUE(Eventually("the metadata folder is hidden", kRunLimit, hidden)) << Logs();
  StopDaemon();
  StartDaemon(Env());
  ASSERT_TRUE(Eventually("the folder is served again", kRunLimit, [&] { return Phase(repo_id) == "ready"; })) << Logs();
  EXPECT_TRUE(hidden());
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
