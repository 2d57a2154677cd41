/*
 * Checks the tree file's life on disk: saving as compact JSON, strict loading, the cached load,
 * and the guarded run of a create step. The tests build a record and a small tree, save or damage
 * the file, then load it and compare the tree or the exact error text. A load succeeds only when
 * the record and the folder binding passed in agree with those stored in the file, so the helpers
 * derive all three from one folder. One fixture uses plain folders with no service, the other a
 * mounted sync root; outside programs such as mv and ln make the interfering changes.
 */
#include "pkg/anchortree/tree_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorguard/testing/mounted_anchor.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchortree::detail {
namespace {

namespace cf = winlayer::cloudfiles;
namespace fs = std::filesystem;
namespace ag = anchorguard;
using anchorguard::testing::Succeeds;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// OperationID and RepoURL are compared with the file on each load, and LocalPath decides where the
// metadata folder is looked for. The hand-written JSON in the strict loading test repeats these
// values, so a change here must be made there too.
localrepo::Record RecordAt(const fs::path& folder) {
  localrepo::Record r;
  r.OperationID = "op-1";
  r.RepoURL = "svn+ssh://_tavrel-client@127.0.0.1/docs";
  r.LocalPath = folder.string();
  r.Anchor = true;
  return r;
}

// The binding of folder, read from a guard of it as callers do.
AnchorReleaseFileID BindingOf(cf::Platform& platform, const fs::path& folder, const std::string& sync_root) {
  // The guard returns the chain of folders down to the requested one, so the last entry carries
  // the binding of the folder itself.
  auto g = ag::GuardAnchorReleaseDirectories(platform, folder.string(), sync_root);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
  // error text is only evaluated when the check fails, so a good result is never asked for its
  // error.
  EXPECT_TRUE(g.has_value()) << g.error().Message();
  return g ? g->back().info.ID() : AnchorReleaseFileID{};
}

// The initialiser is positional and follows the member order of AnchorRemoteTree, starting with an
// empty Projection. The folder has Size -1 but its identity is formed with size 0, while the file
// uses 3 in both places. "docs" has to be listed, since a node whose parent is absent is refused
// on load.
AnchorRemoteTree SmallTree(const localrepo::Record& r, AnchorReleaseFileID root) {
  return {
      "",
      std::string(kTreeSchema),
      r.OperationID,
      r.RepoURL,
      root,
      7,
      {{"docs", "dir", -1, "tavrel.remote/v1:7:0:docs"}, {"docs/a.txt", "file", 3, "tavrel.remote/v1:7:3:docs/a.txt"}}};
}

// Collects names by the prefix that saves give their temporary files, looking only at the folder's
// direct entries. An empty result after a save means the temporary file was renamed or removed.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".anchor-tree-")) out.push_back(e.path().filename());
  }
  return out;
}

// Plain anchor folders, outside every sync root (no service answers).
class TreeFileTest : public ::testing::Test {
 protected:
  // The folder must exist before its binding can be read, which is why root_ is filled here and
  // not by a member initialiser.
  void SetUp() override {
    fs::create_directories(anchor_ / ".tavrel");
    root_ = BindingOf(platform_, anchor_, anchor_.string());
  }
  // Members are built in this order, and the three after it use dir_ or anchor_, so the order must
  // stay. Destruction runs backwards, so the temporary folder outlives the platform.
  TempDir dir_;
  cf::Platform platform_{dir_ / "no-service.sock"};
  fs::path anchor_ = dir_ / "anchor";
  localrepo::Record record_ = RecordAt(anchor_);
  AnchorReleaseFileID root_;
};

TEST_F(TreeFileTest, SavesCompactJsonByRenameAndLoadsItBack) {
  AnchorRemoteTree tree = SmallTree(record_, root_);
  ASSERT_TRUE(SaveAnchorRemoteTree(platform_, record_, tree).has_value());
  const fs::path file = anchor_ / ".tavrel" / "anchor-tree.json";
  // The whole text is compared, which fixes member order, spelling and the lack of white space. An
  // empty Projection must leave no member at all, so the text starts with "schema".
  EXPECT_EQ(ReadFile(file),
            R"({"schema":"tavrel.anchor-tree/v1","operation":"op-1",)"
            R"("url":"svn+ssh://_tavrel-client@127.0.0.1/docs",)"
            R"("root":{"Volume":)" +
                std::to_string(root_.Volume) + R"(,"Index":)" + std::to_string(root_.Index) +
                R"(},"revision":7,)"
                R"("nodes":[{"Path":"docs","Kind":"dir","Size":-1,"identity":"tavrel.remote/v1:7:0:docs"},)"
                R"({"Path":"docs/a.txt","Kind":"file","Size":3,"identity":"tavrel.remote/v1:7:3:docs/a.txt"}]})");
  EXPECT_TRUE(Leftovers(anchor_ / ".tavrel").empty());
  auto loaded = LoadAnchorRemoteTree(platform_, root_, record_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, tree);

  // The reprojection record: the same record under another name, with its mark.
  tree.Projection = "op-9:4";
  // Revision 0 is accepted only together with an empty node list, so the nodes are cleared along
  // with it.
  tree.Nodes.clear();
  tree.Revision = 0;
  const fs::path reprojection = anchor_ / ".tavrel" / "anchor-reprojection.json";
  ASSERT_TRUE(SaveAnchorRemoteTreeAt(platform_, reprojection, record_, tree).has_value());
  EXPECT_TRUE(ReadFile(reprojection).starts_with(R"({"projection":"op-9:4","schema":)"));
  EXPECT_TRUE(ReadFile(reprojection).ends_with(R"("revision":0,"nodes":null})"));
  auto again = LoadAnchorRemoteTreeAt(platform_, root_, reprojection, record_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The null written for the empty list comes back as an empty list, so the two trees are still
  // equal.
  EXPECT_EQ(*again, tree);
}

TEST_F(TreeFileTest, LoadsStrictlyAndRefusesAnotherBinding) {
  // Uses the real binding of the test folder, so a case fails for the member it changes and not
  // for its root.
  const std::string root =
      R"("root":{"Volume":)" + std::to_string(root_.Volume) + R"(,"Index":)" + std::to_string(root_.Index) + "}";
  // Left without its closing brace, so that each case can append its own ending.
  const std::string head = R"({"schema":"tavrel.anchor-tree/v1","operation":"op-1",)"
                           R"("url":"svn+ssh://_tavrel-client@127.0.0.1/docs",)" +
                           root;
  // This node has no parent to miss, and the case that pairs it with revision 0 expects the
  // binding error, not a node error.
  const std::string node = R"({"Path":"a","Kind":"file","Size":1,"identity":"a"})";
  // Some cases rest on decoding rules: an absent revision is read as -1 and so fails the binding
  // check like a negative one, and member names are case-sensitive, so "path" is unknown where
  // "Path" is valid.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" loads
  } cases[] = {
      {"revision 0 without nodes", head + R"(,"revision":0,"nodes":null})", ""},
      {"nodes left out", head + R"(,"revision":3})", ""},
      {"no revision", head + R"(,"nodes":null})", std::string(kErrBindingChanged)},
      {"negative revision", head + R"(,"revision":-2,"nodes":null})", std::string(kErrBindingChanged)},
      {"revision 0 with nodes", head + R"(,"revision":0,"nodes":[)" + node + "]}", std::string(kErrBindingChanged)},
      {"other schema",
       R"({"schema":"tavrel.anchor-tree/v2","operation":"op-1","url":"svn+ssh://_tavrel-client@127.0.0.1/docs",)" +
           root + R"(,"revision":1})",
       std::string(kErrBindingChanged)},
      {"other operation",
       R"({"schema":"tavrel.anchor-tree/v1","operation":"op-2","url":"svn+ssh://_tavrel-client@127.0.0.1/docs",)" +
           root + R"(,"revision":1})",
       std::string(kErrBindingChanged)},
      {"other url",
       R"({"schema":"tavrel.anchor-tree/v1","operation":"op-1","url":"svn+ssh://x/docs",)" + root + R"(,"revision":1})",
       std::string(kErrBindingChanged)},
      {"other root",
       R"({"schema":"tavrel.anchor-tree/v1","operation":"op-1",)"
       R"("url":"svn+ssh://_tavrel-client@127.0.0.1/docs","root":{"Volume":1,"Index":2},"revision":1})",
       std::string(kErrBindingChanged)},
      {"unknown member", head + R"(,"revision":1,"extra":true})", R"(remote tree: unknown tree member "extra")"},
      {"unknown node member", head + R"(,"revision":1,"nodes":[{"Path":"a","path":"b"}]})",
       R"(remote tree: unknown node member "path")"},
      {"repeated member", head + R"(,"revision":1,"revision":2})", R"(json: duplicate member "revision")"},
      {"two objects", head + R"(,"revision":1}{})", std::string(kErrTrailingData)},
      {"other data after", head + R"(,"revision":1} x)", std::string(kErrTrailingData)},
      {"white space after", head + R"(,"revision":1})" + "\n", ""},
      {"invalid nodes", head + R"(,"revision":1,"nodes":[{"Path":"a/b","Kind":"file","Size":1,"identity":"a/b"}]})",
       std::string(kErrParentMissing)},
      {"not json", "{", "json: unexpected end of JSON input"},
  };
  const fs::path file = anchor_ / ".tavrel" / "anchor-tree.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first round passes here too.
    fs::remove(file);
    WriteFile(file, c.bytes);
    auto loaded = LoadAnchorRemoteTree(platform_, root_, record_);
    // An accepted file gives an empty text, so one comparison covers both outcomes. The full
    // message is compared, so a refusal for another reason fails the case.
    EXPECT_EQ(loaded ? "" : loaded.error().Message(), c.want);
  }
}

TEST_F(TreeFileTest, RefusesFilesThatAreMissingLinkedOrTooLarge) {
  const fs::path file = anchor_ / ".tavrel" / "anchor-tree.json";
  // SetUp makes only the metadata folder, so nothing has been saved yet at this point.
  auto missing = LoadAnchorRemoteTree(platform_, root_, record_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();

  ASSERT_TRUE(SaveAnchorRemoteTree(platform_, record_, SmallTree(record_, root_)).has_value());
  // A second hard link leaves the content untouched but raises the link count to two, which is
  // enough for the load to refuse the file.
  ASSERT_TRUE(Succeeds({"/bin/ln", file.string(), (dir_ / "second-link.json").string()}));
  auto linked = LoadAnchorRemoteTree(platform_, root_, record_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), anchorguard::kErrNotSingleLinkLocal);
  // Brings the link count back to one, so that the next refusal can only come from the size.
  fs::remove(dir_ / "second-link.json");

  // A sparse file one byte past the cap is refused before it is read.
  ASSERT_EQ(::truncate(file.c_str(), kTreeFileMaxBytes + 1), 0);
  auto large = LoadAnchorRemoteTree(platform_, root_, record_);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().Message(), kErrTreeTooLarge);
}

// The same pointer back shows that nothing was decoded.
TEST_F(TreeFileTest, ACachedLoadDecodesAgainOnlyWhenTheFileChanged) {
  const fs::path file = anchor_ / ".tavrel" / "anchor-tree.json";
  AnchorRemoteTree tree = SmallTree(record_, root_);
  ASSERT_TRUE(SaveAnchorRemoteTree(platform_, record_, tree).has_value());
  AnchorRemoteTreeCache cache;
  auto first = LoadAnchorRemoteTreeCached(platform_, root_, record_, cache);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(**first, tree);
  auto same = LoadAnchorRemoteTreeCached(platform_, root_, record_, cache);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  // The first result still owns its tree, so its address cannot be reused and equal pointers
  // really mean the same decoded object.
  EXPECT_EQ(same->get(), first->get());

  // Rewritten in place at the same size, its times set apart: decoded again.
  std::string bytes = ReadFile(file);
  const size_t at = bytes.find(R"("revision":7)");
  ASSERT_NE(at, std::string::npos);
  // The match starts at the opening quote: "revision" with its quotes takes offsets 0 to 9, the
  // colon 10 and the digit 11. Swapping one digit keeps the size unchanged.
  bytes[at + 11] = '8';
  {
    // Opened without truncation or replacement, so the inode stays the same and only the times can
    // give the change away.
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // A fixed time far in the past differs from the first save's time even if the clock is too
    // coarse to separate two quick writes.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }
  auto rewritten = LoadAnchorRemoteTreeCached(platform_, root_, record_, cache);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().Message();
  EXPECT_NE(rewritten->get(), first->get());
  // The node identities still name revision 7, and the load accepts them beside a tree revision of
  // 8.
  EXPECT_EQ((*rewritten)->Revision, 8);

  // Replaced by a save: another inode.
  tree.Revision = 9;
  ASSERT_TRUE(SaveAnchorRemoteTree(platform_, record_, tree).has_value());
  auto saved = LoadAnchorRemoteTreeCached(platform_, root_, record_, cache);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(**saved, tree);

  // The binding is checked on every load, and a refusal keeps nothing.
  AnchorReleaseFileID other = root_;
  // The file is unchanged and the cache is warm, so only a binding check made on the cached tree
  // can refuse this load.
  other.Index++;
  auto refused = LoadAnchorRemoteTreeCached(platform_, other, record_, cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kErrBindingChanged);
  EXPECT_EQ(cache.tree, nullptr);
  auto again = LoadAnchorRemoteTreeCached(platform_, root_, record_, cache);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The file is still the same one, but the refusal emptied the cache, so it is decoded into a new
  // object. The pointer kept in saved rules out a reused address.
  EXPECT_NE(again->get(), saved->get());
  EXPECT_EQ(**again, tree);

  fs::remove(file);
  auto missing = LoadAnchorRemoteTreeCached(platform_, root_, record_, cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  // A failed open must not leave the earlier tree behind to be served for a file that is gone.
  EXPECT_EQ(cache.tree, nullptr);
}

// The anchor folder moved away and made anew by other programs: the copied
// tree file names the old folder and is refused, its record still handed
// back.
TEST_F(TreeFileTest, ATreeFileIsRefusedOnceItsFolderIsMadeAnew) {
  const AnchorRemoteTree tree = SmallTree(record_, root_);
  ASSERT_TRUE(SaveAnchorRemoteTree(platform_, record_, tree).has_value());
  // The old folder is moved and not deleted, so it keeps its file ID and the new folder at the
  // same path must get another.
  ASSERT_TRUE(Succeeds({"/bin/mv", anchor_.string(), (dir_ / "anchor-old").string()}));
  ASSERT_TRUE(Succeeds({"/bin/mkdir", anchor_.string()}));
  ASSERT_TRUE(Succeeds({"/bin/cp", "-a", (dir_ / "anchor-old" / ".tavrel").string(), anchor_.string()}));
  const AnchorReleaseFileID fresh = BindingOf(platform_, anchor_, anchor_.string());
  ASSERT_NE(fresh, root_);
  AnchorRemoteTree decoded;
  auto loaded = LoadAnchorRemoteTree(platform_, fresh, record_, &decoded);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), kErrBindingChanged);
  // The caller can still see what the refused file recorded, because decoded is filled before the
  // binding is checked.
  EXPECT_EQ(decoded, tree);
}

TEST_F(TreeFileTest, AFailedSaveLeavesTheOldFileAndNoTemporaryOne) {
  const AnchorRemoteTree tree = SmallTree(record_, root_);
  ASSERT_TRUE(SaveAnchorRemoteTree(platform_, record_, tree).has_value());
  const std::string before = ReadFile(anchor_ / ".tavrel" / "anchor-tree.json");
  // A metadata folder swapped for a link by another program is refused by
  // the guard before anything is written.
  AnchorRemoteTree bad = tree;
  // Another revision makes the bytes differ, so a write that slipped through would show in the
  // comparison with before.
  bad.Revision = 8;
  ASSERT_TRUE(Succeeds({"/bin/mv", (anchor_ / ".tavrel").string(), (dir_ / "meta").string()}));
  ASSERT_TRUE(Succeeds({"/bin/ln", "-s", (dir_ / "meta").string(), (anchor_ / ".tavrel").string()}));
  auto refused = SaveAnchorRemoteTree(platform_, record_, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), anchorguard::kErrNotOrdinaryDirectory);
  // Read through the folder's real place, where a save that followed the link would have landed.
  EXPECT_EQ(ReadFile(dir_ / "meta" / "anchor-tree.json"), before);
  EXPECT_TRUE(Leftovers(dir_ / "meta").empty());
}

// The same on an anchor whose folder is a sync root served by the real
// filter: the save guards the chain into the root, the load pins the file.
class TreeFileInRootTest : public anchorguard::testing::MountedAnchorTest {};

TEST_F(TreeFileInRootTest, SavesAndLoadsInsideTheServedRoot) {
  const localrepo::Record record = RecordAt(root());
  fs::create_directories(fs::path(root()) / ".tavrel");
  const AnchorReleaseFileID binding = BindingOf(platform(), root(), root());
  const AnchorRemoteTree tree = SmallTree(record, binding);
  ASSERT_TRUE(SaveAnchorRemoteTree(platform(), record, tree).has_value());
  EXPECT_TRUE(Leftovers(fs::path(root()) / ".tavrel").empty());
  auto loaded = LoadAnchorRemoteTree(platform(), binding, record);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, tree);
  // A second save replaces the first by its rename.
  AnchorRemoteTree next = tree;
  next.Revision = 8;
  // Drops the file and keeps its folder, so the remaining list is still valid without a missing
  // parent.
  next.Nodes.pop_back();
  ASSERT_TRUE(SaveAnchorRemoteTree(platform(), record, next).has_value());
  auto reloaded = LoadAnchorRemoteTree(platform(), binding, record);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Message();
  EXPECT_EQ(reloaded->Revision, 8);
  // A binding of another folder is refused.
  auto other = LoadAnchorRemoteTree(platform(), BindingOf(platform(), outside(), ""), record);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), kErrBindingChanged);
}

TEST_F(TreeFileInRootTest, SeedingRunsOnlyUnderAGuardedChain) {
  fs::create_directories(fs::path(root()) / "docs" / "deep");
  bool ran = false;
  // The callback fails on purpose, to show that its own error is handed back unchanged.
  auto st = GuardAnchorSeedDirectory(platform(), root(), "docs/deep", [&]() -> base::Status {
    ran = true;
    // While the create operation runs, another program cannot move the
    // folder being seeded nor its parent.
    EXPECT_FALSE(Succeeds({"/bin/mv", root() + "/docs", root() + "/moved"}));
    EXPECT_FALSE(Succeeds({"/bin/mv", root() + "/docs/deep", root() + "/deep"}));
    return base::Fail("created nothing");
  });
  // Without this check, a callback that was never called would let the move checks inside it pass
  // unnoticed.
  EXPECT_TRUE(ran);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "created nothing");
  // The same move that failed inside the callback now succeeds, so the guard is released even
  // after a failed create. It also makes the "moved" folder that the last case below needs.
  EXPECT_TRUE(Succeeds({"/bin/mv", root() + "/docs", root() + "/moved"}));

  ran = false;
  auto plain = GuardAnchorSeedDirectory(platform(), outside(), "", [&]() -> base::Status {
    ran = true;
    return base::Ok();
  });
  EXPECT_TRUE(plain.has_value());  // a folder outside every root is guarded as an ordinary one
  EXPECT_TRUE(ran);
  ran = false;
  // The allowed root is now the parent folder, so the chain enters the served sync root on its way
  // to "moved" without that root being the allowed one.
  auto crossing = GuardAnchorSeedDirectory(platform(), dir(), "root/moved", [&]() -> base::Status {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(crossing.has_value());
  EXPECT_EQ(crossing.error().Message(), anchorguard::kErrCrossesSyncRoot);
  // The refusal comes before the callback, so nothing is created under a chain that could not be
  // guarded.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavrel::anchortree::detail
