// shelf_placement_test.cpp: the staged placement of a shelf item into a
// parent folder, its recognition after a restart, and the clean-up of the
// stage, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"

namespace tavrel::provisioner::detail {
namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

constexpr char kBytes[] = "the delivered report\n";
constexpr char kExists[] = "destination already exists; nothing overwritten";

// Each test gets a parent folder with docs and .tavrel/state already in it, and a source file
// outside that parent. The stage folder shelf-imports is left out on purpose, so a placement has
// to make at least that one itself.
class ShelfPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that a link on the way to the temp folder cannot show up in the parent
    // root or in the error texts compared below.
    base_ = fs::canonical(dir_.path());
    fs::create_directories(parent() / "docs");
    fs::create_directories(parent() / ".tavrel" / "state");
    WriteFile(source(), kBytes);
  }

  fs::path parent() const { return base_ / "parent"; }
  fs::path source() const { return base_ / "shelf" / "in" / "report.txt"; }
  fs::path destination() const { return parent() / "docs" / "report.txt"; }
  // The stage path is spelled out here instead of taken from shelfStageRelative, so a change of
  // the layout fails these tests.
  fs::path stage() const { return parent() / ".tavrel" / "shelf-imports" / kFetchID; }

  // Size and digest describe the bytes argument, not the file on disk; a test can therefore change
  // the source or the receipt independently of the other.
  static lr::ShelfFetch Fetch(const fs::path& root, std::string bytes = kBytes) {
    lr::ShelfFetch f;
    f.ID = kFetchID;
    f.UploadID = "u1";
    f.RepoPath = "in/report.txt";
    f.SHA256 = base::Sha256Hex(bytes);
    f.Size = static_cast<int64_t>(bytes.size());
    f.State = "running";
    f.Placement = lr::ShelfPlacement{.ParentRepoID = "p1",
                                     .ParentRoot = root.string(),
                                     .ParentURL = "svn+ssh://files.example/p1",
                                     .RelativePath = "docs/report.txt"};
    return f;
  }
  lr::ShelfFetch Fetch() const { return Fetch(parent()); }

  // The answer is yes only for two names of one inode. lstat keeps a symbolic link from counting
  // as its target, and a missing file gives false. Inode numbers are unique only within a device,
  // hence both comparisons.
  static bool SameFile(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Holds no slash, which cleanupShelfStage requires before it removes anything.
  static constexpr char kFetchID[] = "0b8f3c1e-5a2d-4e6f-9a7b-1c2d3e4f5a6b";
  tavrel::testing::TempDir dir_;
  fs::path base_;
};

TEST_F(ShelfPlacementTest, PublishesOnceAndASecondRunOnlyVerifies) {
  // An absent destination is an answer of false, not an error.
  auto before = shelfPlacementPublished(Fetch());
  ASSERT_THAT(before, IsOk());
  EXPECT_FALSE(*before);

  fs::remove_all(parent() / ".tavrel");  // the stage's folders are made with their parents
  ASSERT_THAT(placeShelfFile(source().string(), Fetch()), IsOk());
  EXPECT_EQ(ReadFile(destination()), kBytes);
  // The stage stays after publishing. Sharing its inode is how a later run recognises the
  // destination as its own work.
  EXPECT_TRUE(SameFile(stage(), destination()));
  EXPECT_EQ(Mode(stage()), 0600u);
  EXPECT_EQ(Mode(stage().parent_path()), 0700u);
  EXPECT_EQ(Mode(parent() / ".tavrel"), 0700u);

  auto published = shelfPlacementPublished(Fetch());
  ASSERT_THAT(published, IsOk());
  EXPECT_TRUE(*published);

  // The second run copies nothing: a source that changed since is not read.
  WriteFile(source(), "something else entirely\n");
  EXPECT_THAT(placeShelfFile(source().string(), Fetch()), IsOk());
  EXPECT_EQ(ReadFile(destination()), kBytes);
  EXPECT_TRUE(SameFile(stage(), destination()));
}

TEST_F(ShelfPlacementTest, AFileThatAppearedAtTheDestinationIsLeftUntouched) {
  struct Case {
    const char* name;
    bool stale_stage;  // a stage of an earlier copy that is another file
  };
  for (const Case c : {Case{"no stage", false}, Case{"another file as stage", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent() / ".tavrel" / "shelf-imports");
    if (c.stale_stage) {
      fs::create_directories(stage().parent_path());
      // The stale stage has exactly the expected bytes, so only the inode comparison can tell that
      // the destination is not this fetch's file.
      WriteFile(stage(), kBytes);
    }
    WriteFile(destination(), "the user's own file\n");
    EXPECT_THAT(placeShelfFile(source().string(), Fetch()), FailsWith(kExists));
    EXPECT_THAT(shelfPlacementPublished(Fetch()), FailsWith(kExists));
    EXPECT_EQ(ReadFile(destination()), "the user's own file\n");
    EXPECT_FALSE(SameFile(stage(), destination()));
  }
}

TEST_F(ShelfPlacementTest, AStageLeftByAnInterruptedCopyIsWrittenAgain) {
  fs::create_directories(stage().parent_path());
  // Both the content and the mode set next are wrong. placeShelfFile unlinks the stage and creates
  // it anew, so the 0600 checked at the end shows a new file and not an old one overwritten.
  WriteFile(stage(), "the first half of the rep");
  ::chmod(stage().c_str(), 0644);
  auto published = shelfPlacementPublished(Fetch());
  ASSERT_THAT(published, IsOk());
  EXPECT_FALSE(*published);

  ASSERT_THAT(placeShelfFile(source().string(), Fetch()), IsOk());
  EXPECT_EQ(ReadFile(destination()), kBytes);
  EXPECT_TRUE(SameFile(stage(), destination()));
  EXPECT_EQ(Mode(stage()), 0600u);
}

TEST_F(ShelfPlacementTest, ACopyThatDoesNotMatchTheReceiptPlacesNothing) {
  struct Case {
    const char* name;
    int64_t size_delta;
    std::string digest_of;
  };
  // The size case asks for 22 bytes where the source has 21, with the right digest. The digest
  // case keeps 21 bytes but hashes a text that differs in one character. Either difference alone
  // must refuse the copy.
  const Case cases[] = {
      {"size", 1, kBytes},
      {"digest", 0, "the delivered repor!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lr::ShelfFetch f = Fetch();
    f.Size += c.size_delta;
    f.SHA256 = base::Sha256Hex(c.digest_of);
    EXPECT_THAT(placeShelfFile(source().string(), f), FailsWith("shelf copy checksum mismatch"));
    // symlink_status looks at the name itself, so a dangling link would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination())));
    // A mismatch is found after the stage was written and leaves it in place; this call is what
    // removes it.
    cleanupShelfStage(f);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage())));
  }
}

TEST_F(ShelfPlacementTest, APlacedFileChangedBeforeTheRestartNeedsManualReview) {
  ASSERT_THAT(placeShelfFile(source().string(), Fetch()), IsOk());
  {
    // Appending writes to the shared inode, so the edit shows under both names and the identity
    // check still passes. Only hashing against the receipt finds it.
    std::ofstream out(destination(), std::ios::app);
    out << "an edit\n";
  }
  // Without this identity the calls below would fail with the already-exists error instead.
  ASSERT_TRUE(SameFile(stage(), destination()));
  constexpr char kChanged[] = "placed file changed; manual review required";
  EXPECT_THAT(placeShelfFile(source().string(), Fetch()), FailsWith(kChanged));
  EXPECT_THAT(shelfPlacementPublished(Fetch()), FailsWith(kChanged));
  EXPECT_THAT(verifyShelfCopy(destination().string(), Fetch()), FailsWith(kChanged));
  EXPECT_EQ(ReadFile(destination()), std::string(kBytes) + "an edit\n");
}

TEST_F(ShelfPlacementTest, InvalidPlacementsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    void (*change)(lr::ShelfFetch&);
  };
  // Each case starts from a valid fetch and breaks one field.
  const Case cases[] = {
      {"relative root", [](lr::ShelfFetch& f) { f.Placement.ParentRoot = "parent"; }},
      {"path leaving the root", [](lr::ShelfFetch& f) { f.Placement.RelativePath = "../report.txt"; }},
      {"path into the control folder", [](lr::ShelfFetch& f) { f.Placement.RelativePath = ".tavrel/report.txt"; }},
      {"empty fetch id", [](lr::ShelfFetch& f) { f.ID = ""; }},
      {"fetch id leaving the stage folder", [](lr::ShelfFetch& f) { f.ID = "../state"; }},
  };
  // With the control folder gone, its absence at the end proves that the placement check runs
  // before makeStageFolders.
  fs::remove_all(parent() / ".tavrel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lr::ShelfFetch f = Fetch();
    c.change(f);
    EXPECT_THAT(placeShelfFile(source().string(), f), FailsWith("invalid placement"));
    EXPECT_THAT(shelfPlacementPublished(f), FailsWith("invalid placement"));
  }
  EXPECT_FALSE(fs::exists(parent() / ".tavrel"));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ShelfPlacementTest, AStageFolderThatIsALinkIsNeverUsed) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to a real folder, so mkdir alone would report EEXIST and be content; the
  // refusal has to come from shelfSafeTarget.
  fs::create_directory_symlink(elsewhere, parent() / ".tavrel" / "shelf-imports");
  // Sits under the very name the stage would have, so an unlink that went through the link would
  // be noticed.
  WriteFile(elsewhere / kFetchID, "not the stage\n");
  const std::string unsafe = "unsafe shelf path: " + (parent() / ".tavrel" / "shelf-imports").string();
  EXPECT_THAT(placeShelfFile(source().string(), Fetch()), FailsWith(unsafe));
  EXPECT_FALSE(fs::exists(destination()));
  cleanupShelfStage(Fetch());
  EXPECT_EQ(ReadFile(elsewhere / kFetchID), "not the stage\n");
}

TEST_F(ShelfPlacementTest, CleanupRemovesOnlyTheStage) {
  ASSERT_THAT(placeShelfFile(source().string(), Fetch()), IsOk());
  // unlink drops one of two names; the inode and its bytes live on through the destination.
  cleanupShelfStage(Fetch());
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage())));
  EXPECT_EQ(ReadFile(destination()), kBytes);
  // The destination outlives its stage and is no longer a finished
  // placement of this fetch.
  EXPECT_THAT(shelfPlacementPublished(Fetch()), FailsWith(kExists));

  // A fetch without placement, or with an unusable one, removes nothing.
  fs::create_directories(stage().parent_path());
  // A real stage is back in place, so a clean-up that went ahead with an unusable root would have
  // something to lose.
  WriteFile(stage(), kBytes);
  lr::ShelfFetch none = Fetch();
  none.Placement = {};
  cleanupShelfStage(none);
  lr::ShelfFetch relative = Fetch();
  relative.Placement.ParentRoot = "parent";
  cleanupShelfStage(relative);
  EXPECT_TRUE(fs::exists(stage()));
  EXPECT_EQ(ReadFile(destination()), kBytes);
}

}  // namespace
}  // namespace tavrel::provisioner::detail
