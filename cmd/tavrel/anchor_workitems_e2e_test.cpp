// What a virtual folder keeps when the daemon's update of its working copy
// removes files the server deleted or replaced, with real processes only:
// tavrel-server on loopback, the daemon with the built Subversion and
// cloud-files helpers and filter, and a second plain svn working copy making
// the server's commits. Needs root and /dev/fuse; skips where mounting is
// refused.
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel/anchor_e2e_test_support.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::cmd::testsupport {
namespace {

namespace at = anchortree;

// The identity bytes the filter keeps: UTF-16LE with its terminator (the
// texts here are ASCII).
std::string IdentityBytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  out.append(2, '\0');
  return out;
}

class AnchorWorkItems : public VirtualFolders {
 protected:
  cf::Platform& Filter() {
    if (!filter_) filter_ = std::make_unique<cf::Platform>(home_.runtime() / "tavrel" / "cloudfs.sock");
    return *filter_;
  }

  // Readies the anchor of files and binds its placeholders to revision 1.
  // The test writes the tree file itself and drives each update by the
  // server's revisions, so the daemon's own remote tree refresh is held off
  // for the run: two writers of one receipt would race.
  void Ready(const std::map<std::string, std::string>& files, std::vector<std::string> more_env = {}) {
    std::string other_id;
    cv1::RepoAnchorCreatePayload create;
    std::optional<cv1::RepoHeadWriteResult> created;
    more_env.push_back("TAVREL_TEST_TREE_REFRESH=24h");
    ASSERT_NO_FATAL_FAILURE(ReadyAnchor(files, repo_id_, other_id, create, created, more_env));
    ASSERT_TRUE(created && !created->OperationID.empty());
    auto listed = Listed(repo_id_);
    ASSERT_TRUE(listed);
    record_.OperationID = created->OperationID;
    record_.LocalPath = folder_.string();
    record_.RepoURL = listed->URL;
    ASSERT_NO_FATAL_FAILURE(BindToRevisionOne(files));
  }

  // What the remote tree refresh leaves once it has projected revision 1,
  // made through the filter's own calls: every placeholder carries its
  // remote identity and the anchor tree file lists them.
  void BindToRevisionOne(const std::map<std::string, std::string>& files) {
    std::set<std::string> dirs;
    for (const auto& [rel, text] : files) {
      for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        dirs.insert(rel.substr(0, at));
    }
    at::AnchorRemoteTree tree{.Schema = std::string(at::kTreeSchema),
                              .Operation = record_.OperationID,
                              .URL = record_.RepoURL,
                              .Revision = 1};
    auto st = winlayer::StatNoFollow(folder_);
    auto serial = winlayer::VolumeSerial(folder_);
    ASSERT_TRUE(st && serial);
    tree.Root = {*serial, st->inode};
    std::vector<at::AnchorRemoteNode> nodes;
    for (const std::string& d : dirs) nodes.push_back({d, "dir", -1, *at::AnchorRemoteIdentity(d, 1, 0)});
    for (const auto& [rel, text] : files) {
      const auto size = static_cast<int64_t>(text.size());
      const std::string identity = *at::AnchorRemoteIdentity(rel, 1, size);
      nodes.push_back({rel, "file", size, identity});
      ASSERT_EQ(Filter().UpdatePlaceholder((folder_ / rel).string(), IdentityBytes(identity), 0), cf::kS_OK) << rel;
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const auto& a, const auto& b) { return at::AnchorWalkBefore(a.Path, b.Path); });
    tree.Nodes = nodes;
    ASSERT_TRUE(at::SaveAnchorRemoteTree(Filter(), record_, tree));
    bound_ = tree;
  }

  // Reads the file through the folder and waits until it is adopted: clean
  // and versioned.
  void Download(const std::string& rel, const std::string& text) {
    auto cat = Tool({"cat", (folder_ / rel).string()});
    ASSERT_TRUE(cat.exit.Success()) << cat.stderr_data << "\n" << Logs();
    ASSERT_EQ(cat.stdout_data, text);
    ASSERT_TRUE(Eventually("the read file is adopted", kRunLimit, [&] {
      auto s = Tool({"svn", "status", "-v", (folder_ / rel).string()});
      return s.exit.Success() && s.stdout_data.starts_with(" ");
    })) << Logs();
  }

  // Waits until the daemon's local-state projection has taken the
  // downloaded file as a local one: its placeholder carries the local
  // marker and is in sync. Until then the file is a downloaded remote
  // placeholder, a state that lasts only until the projection's pass
  // reaches it.
  void AwaitLocal(const std::string& rel) {
    base::json::Value last;
    ASSERT_TRUE(Eventually("the downloaded file turns local", kRunLimit,
                           [&] {
                             const auto states = FileStates({rel});
                             if (states.size() != 1) return false;
                             last = states[0];
                             return last.value("local", false) && last.value("in_sync", false);
                           }))
        << rel << ": " << base::json::Encode(last) << "\n"
        << Logs();
  }

  // A second plain working copy of the repository.
  fs::path OtherCopy() {
    const fs::path wc = tmp_ / "other-wc";
    if (!fs::exists(wc)) {
      auto co = Tool({"svn", "checkout", "-q", URL(ServerRepository(repo_id_)), wc.string()});
      EXPECT_TRUE(co.exit.Success()) << co.stderr_data;
    }
    return wc;
  }
  void Svn(std::vector<std::string> args) {
    args.insert(args.begin(), "svn");
    auto r = Tool(args);
    ASSERT_TRUE(r.exit.Success()) << args[1] << ": " << r.stderr_data;
  }
  // Deletes and adds rel again in one commit, with text.
  void Replace(const fs::path& wc, const std::string& rel, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(Svn({"rm", "-q", (wc / rel).string()}));
    WriteFile(wc / rel, text);
    ASSERT_NO_FATAL_FAILURE(Svn({"add", "-q", (wc / rel).string()}));
  }

  bool AtRevision(int64_t revision) {
    auto st = Status(repo_id_);
    return st && st->LocalRevision == revision && !st->WorkingCopyRecovery;
  }

  // Waits until the working-copy recovery asks the user; its status then,
  // none (with the failure noted) when it never does.
  std::optional<cv1::WorkingCopyRecoveryStatus> AwaitDecision(const std::string& what) {
    std::optional<cv1::WorkingCopyRecoveryStatus> recovery;
    const bool asked = Eventually(what, kRunLimit, [&] {
      auto st = Status(repo_id_);
      if (st) recovery = st->WorkingCopyRecovery;
      return recovery && recovery->Phase == "decision_required";
    });
    EXPECT_TRUE(asked) << (recovery ? recovery->Phase + ": " + recovery->Detail : "no recovery") << "\n" << Logs();
    if (!asked) return std::nullopt;
    return recovery;
  }

  std::optional<at::AnchorRemoteTree> Reprojection() {
    const fs::path file = folder_ / ".tavrel" / "anchor-reprojection.json";
    if (!fs::exists(file)) return std::nullopt;
    auto tree = at::DecodeAnchorRemoteTree(ReadFile(file));
    EXPECT_TRUE(tree) << ReadFile(file);
    if (!tree) return std::nullopt;
    return *tree;
  }

  // The one state of rel, as the helper reports it.
  base::json::Value State(const std::string& rel) {
    const auto states = FileStates({rel});
    EXPECT_EQ(states.size(), 1u);
    return states.empty() ? base::json::Value() : states[0];
  }

  std::string repo_id_;
  localrepo::Record record_;
  at::AnchorRemoteTree bound_;
  std::unique_ptr<cf::Platform> filter_;
};

std::set<std::string> Paths(const at::AnchorRemoteTree& tree) {
  std::set<std::string> out;
  for (const auto& n : tree.Nodes) out.insert(n.Path);
  return out;
}

// The mark of a work item: the command's token (a UUID), a colon and its
// sequence.
bool IsMark(const std::string& mark) {
  const size_t colon = mark.rfind(':');
  return colon == 36 && mark.size() > 37 && mark.substr(37).find_first_not_of("0123456789") == std::string::npos;
}

// Local files the server dropped wait for the user, their bytes untouched,
// until the server holds those bytes again; then they stay and the
// placeholders are put back.
TEST_F(AnchorWorkItems, AnUpdateThatRemovesFilesKeepsEveryLocalByteAndPutsThePlaceholdersBack) {
  const std::map<std::string, std::string> files = {
      {"dir/kept.txt", std::string(3000, 'k')}, {"back.txt", "dropped and restored\n"}, {"stay.txt", "untouched\n"}};
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  for (const std::string rel : {"dir/kept.txt", "back.txt"}) {
    ASSERT_NO_FATAL_FAILURE(Download(rel, files.at(rel)));
    ASSERT_NO_FATAL_FAILURE(AwaitLocal(rel));
  }

  const fs::path wc = OtherCopy();
  ASSERT_NO_FATAL_FAILURE(Svn({"rm", "-q", (wc / "dir" / "kept.txt").string(), (wc / "back.txt").string()}));
  ASSERT_NO_FATAL_FAILURE(Svn({"commit", "-q", "-m", "drop", wc.string()}));

  // The local files are not the server's any more: the user decides, and
  // their bytes stay where they are.
  const std::optional<cv1::WorkingCopyRecoveryStatus> recovery = AwaitDecision("the recovery asks the user");
  ASSERT_TRUE(recovery);
  ASSERT_EQ(recovery->RetainedTotal, 2);
  std::set<std::string> retained;
  for (const auto& r : recovery->Retained) retained.insert(r.Path + " " + r.Reason);
  EXPECT_EQ(retained, (std::set<std::string>{"back.txt remote_deleted", "dir/kept.txt remote_deleted"}));
  for (const std::string rel : {"dir/kept.txt", "back.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(folder_ / rel), files.at(rel));
    EXPECT_TRUE(State(rel).value("local", false));
  }
  // Every entry a work item touched is in the record, with its folders,
  // under the mark of a work item. Which command's item wrote last depends
  // on how often the update was tried.
  auto record = Reprojection();
  ASSERT_TRUE(record) << Logs();
  EXPECT_EQ(Paths(*record), (std::set<std::string>{"back.txt", "dir", "dir/kept.txt"}));
  EXPECT_TRUE(IsMark(record->Projection)) << record->Projection;
  EXPECT_EQ(record->Revision, 1);

  // The server has the files back with the same bytes: proven against that
  // BASE they stay, taken into the working copy, and the placeholders are
  // put back.
  const std::string server = URL(ServerRepository(repo_id_));
  ASSERT_NO_FATAL_FAILURE(Svn({"copy", "-q", "-m", "restore", server + "/back.txt@1", server + "/back.txt"}));
  ASSERT_NO_FATAL_FAILURE(Svn({"copy", "-q", "-m", "restore", server + "/dir/kept.txt@1", server + "/dir/kept.txt"}));
  ASSERT_TRUE(Eventually("the decision is settled", kRunLimit, [&] { return AtRevision(4); })) << Logs();
  for (const std::string rel : {"dir/kept.txt", "back.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(folder_ / rel), files.at(rel));
    EXPECT_TRUE(State(rel).value("local", false));
    auto status = Tool({"svn", "status", "-v", (folder_ / rel).string()});
    EXPECT_TRUE(status.stdout_data.starts_with(" ")) << status.stdout_data;
  }
  EXPECT_EQ(ReadFile(folder_ / "stay.txt"), files.at("stay.txt"));

  // A record the daemon did not write is refused at the next completion,
  // and the update waits for it; the size is refused before anything is
  // read.
  const fs::path file = folder_ / ".tavrel" / "anchor-reprojection.json";
  const std::string good = ReadFile(file);
  struct Damage {
    std::string name;
    std::function<void()> apply;
    std::string detail;
  };
  const std::vector<Damage> damages = {
      {"an unknown member", [&] { WriteFile(file, good.substr(0, good.size() - 1) + R"(,"extra":1})"); },
       R"(remote tree: unknown tree member "extra")"},
      {"over its size limit",
       [&] {
         auto grown = Tool({"truncate", "-s", std::to_string(at::kTreeFileMaxBytes + 1), file.string()});
         ASSERT_TRUE(grown.exit.Success()) << grown.stderr_data;
       },
       "remote tree metadata exceeds limit"},
  };
  ASSERT_NO_FATAL_FAILURE(Svn({"update", "-q", wc.string()}));
  int revision = 4;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    WriteFile(wc / "stay.txt", "changed on the server with " + d.name + "\n");
    ASSERT_NO_FATAL_FAILURE(Svn({"commit", "-q", "-m", "another", wc.string()}));
    revision++;
    std::string shown;
    ASSERT_TRUE(Eventually("the update waits for the completion", kRunLimit,
                           [&] {
                             auto st = Status(repo_id_);
                             if (!st || !st->WorkingCopyRecovery) return false;
                             shown = st->WorkingCopyRecovery->Phase + ": " + st->WorkingCopyRecovery->Detail;
                             return st->WorkingCopyRecovery->Phase == "blocked" &&
                                    st->WorkingCopyRecovery->Detail.find(d.detail) != std::string::npos;
                           }))
        << shown << "\n"
        << Logs();
    WriteFile(file, good);
    ASSERT_TRUE(Eventually("the update finishes once the record reads", kRunLimit, [&] {
      return AtRevision(revision);
    })) << Logs();
  }
}

TEST_F(AnchorWorkItems, ALocalFileTheServerChangedOrDroppedStopsAsADecisionWithTheFileUntouched) {
  const std::map<std::string, std::string> files = {{"changed.txt", "my local copy\n"},
                                                    {"dropped.txt", "dropped on the server\n"}};
  ASSERT_NO_FATAL_FAILURE(Ready(files));
  for (const std::string rel : {"changed.txt", "dropped.txt"}) {
    ASSERT_NO_FATAL_FAILURE(Download(rel, files.at(rel)));
    ASSERT_NO_FATAL_FAILURE(AwaitLocal(rel));
  }

  const fs::path wc = OtherCopy();
  ASSERT_NO_FATAL_FAILURE(Replace(wc, "changed.txt", "the server's text\n"));
  ASSERT_NO_FATAL_FAILURE(Svn({"rm", "-q", (wc / "dropped.txt").string()}));
  ASSERT_NO_FATAL_FAILURE(Svn({"commit", "-q", "-m", "change and drop", wc.string()}));

  const std::optional<cv1::WorkingCopyRecoveryStatus> recovery = AwaitDecision("the recovery asks the user");
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->Revision, 2);
  EXPECT_EQ(recovery->RetainedTotal, 2);
  std::vector<std::string> retained;
  for (const auto& r : recovery->Retained) retained.push_back(r.Path + " " + r.Reason);
  EXPECT_EQ(retained, (std::vector<std::string>{"changed.txt remote_changed", "dropped.txt remote_deleted"}));

  // The user's bytes are where they were, still local; nothing was
  // published over the server's revision.
  for (const std::string rel : {"changed.txt", "dropped.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(folder_ / rel), files.at(rel));
    EXPECT_TRUE(State(rel).value("local", false));
  }
  auto head = Tool({"svn", "info", "--show-item", "revision", URL(ServerRepository(repo_id_))});
  EXPECT_EQ(base::TrimSpace(head.stdout_data), "2");
  auto cat = Tool({"svn", "cat", URL(ServerRepository(repo_id_)) + "/changed.txt"});
  EXPECT_EQ(cat.stdout_data, "the server's text\n");
  // The record names what the work items touched for the decision.
  auto record = Reprojection();
  ASSERT_TRUE(record);
  EXPECT_EQ(Paths(*record), (std::set<std::string>{"changed.txt", "dropped.txt"}));
}

TEST_F(AnchorWorkItems, AHelperKilledMidProjectionLeavesTheRecordForTheNextRecoveryToComplete) {
  const fs::path hold = tmp_ / "hold-projection";
  const std::map<std::string, std::string> files = {{"kept.txt", "downloaded before\n"}, {"stay.txt", "untouched\n"}};
  ASSERT_NO_FATAL_FAILURE(Ready(files, {"TAVREL_TEST_HOLD_POINT=anchor-projection.saved=" + hold.string()}));
  ASSERT_NO_FATAL_FAILURE(Download("kept.txt", files.at("kept.txt")));
  ASSERT_NO_FATAL_FAILURE(AwaitLocal("kept.txt"));
  WriteFile(hold, "");

  const fs::path wc = OtherCopy();
  ASSERT_NO_FATAL_FAILURE(Svn({"rm", "-q", (wc / "kept.txt").string()}));
  ASSERT_NO_FATAL_FAILURE(Svn({"commit", "-q", "-m", "drop", wc.string()}));

  // Held with the entry in the record and the Subversion helper waiting
  // for its answer: the helper dies there.
  pid_t helper = 0;
  ASSERT_TRUE(Eventually("the work item is recorded and held", kRunLimit, [&] {
    helper = ProcessWith(std::vector<std::string>{"--projection-replay", "--wc " + folder_.string()});
    return helper > 0 && Reprojection().has_value();
  })) << Logs();
  const at::AnchorRemoteTree first = *Reprojection();
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  fs::remove(hold);

  // The next recovery takes the record up again and ends where one that
  // was never killed ends: the local file waits for the user.
  const std::optional<cv1::WorkingCopyRecoveryStatus> recovery = AwaitDecision("the next recovery asks the user");
  ASSERT_TRUE(recovery);
  ASSERT_EQ(recovery->RetainedTotal, 1);
  EXPECT_EQ(recovery->Retained[0].Path + " " + recovery->Retained[0].Reason, "kept.txt remote_deleted");
  auto record = Reprojection();
  ASSERT_TRUE(record);
  EXPECT_EQ(Paths(*record), (std::set<std::string>{"kept.txt"}));
  EXPECT_TRUE(IsMark(record->Projection)) << record->Projection;
  EXPECT_EQ(Paths(first), Paths(*record));
  EXPECT_EQ(ReadFile(folder_ / "kept.txt"), files.at("kept.txt"));

  // With the file back on the server the completion finishes.
  const std::string server = URL(ServerRepository(repo_id_));
  ASSERT_NO_FATAL_FAILURE(Svn({"copy", "-q", "-m", "restore", server + "/kept.txt@1", server + "/kept.txt"}));
  ASSERT_TRUE(Eventually("the next recovery completes", kRunLimit, [&] { return AtRevision(3); })) << Logs();
  EXPECT_EQ(ReadFile(folder_ / "kept.txt"), files.at("kept.txt"));
  EXPECT_TRUE(State("kept.txt").value("local", false));
  EXPECT_EQ(ReadFile(folder_ / "stay.txt"), files.at("stay.txt"));
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
