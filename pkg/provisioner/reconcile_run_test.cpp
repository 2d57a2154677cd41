// reconcile_run_test.cpp: the swap of a fresh checkout into a working
// copy's place, over real folders.
#include "pkg/provisioner/reconcile_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::provisioner::detail {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// Both folder names and the swap are built from this one identifier. With a different one,
// restoreInterruptedSwap would look for the previous copy under another name and find nothing to
// put back.
constexpr char kReconcile[] = "7d0e4f2a-1b3c-4d5e-9f60-718293a4b5c6";

class ReconcileSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "folders");
    // canonical fails on a path that does not exist, so the parent is created first and "docs" is
    // appended after it is resolved.
    wc_ = (fs::canonical(tmp_ / "folders") / "docs").string();
    fresh_ = ReconcileNewFolder(wc_, kReconcile);
    old_ = ReconcileOldFolder(wc_, kReconcile);
    bin_.trash_dir = tmp_ / "Trash";
    WriteFile(fs::path(wc_) / "a.txt", "unpublished edit\n");
    WriteFile(fs::path(fresh_) / "a.txt", "loaded\n");
  }
  // The bin keeps the folder under the name it had when it was moved, so the edit is looked for in
  // files/docs.tavrel-reconcile-<identifier>-old and not in files/docs.
  fs::path Binned() const { return bin_.trash_dir / "files" / fs::path(old_).filename() / "a.txt"; }

  ::tavrel::testing::TempDir tmp_;
  std::string wc_, fresh_, old_;
  trash::Options bin_;
};

TEST_F(ReconcileSwap, InstallsTheCheckoutAndBinsThePreviousCopy) {
  ASSERT_THAT(swapReconciledWorkingCopy(wc_, fresh_, kReconcile, bin_), IsOk());
  EXPECT_EQ(ReadFile(fs::path(wc_) / "a.txt"), "loaded\n");
  EXPECT_FALSE(fs::exists(fresh_));
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(ReadFile(Binned()), "unpublished edit\n");
}

TEST_F(ReconcileSwap, AFailedInstallPutsTheWorkingCopyBack) {
  // With no fresh folder the first rename still succeeds and the second fails, which leads the
  // swap through its rename back.
  fs::remove_all(fresh_);
  EXPECT_THAT(swapReconciledWorkingCopy(wc_, fresh_, kReconcile, bin_),
              FailsContaining("install reconciled working copy: rename"));
  EXPECT_EQ(ReadFile(fs::path(wc_) / "a.txt"), "unpublished edit\n");
  EXPECT_FALSE(fs::exists(old_));
  // A relative path is refused before any rename.
  EXPECT_THAT(swapReconciledWorkingCopy("docs", fresh_, kReconcile, bin_),
              FailsWith("reconcile swap paths must be absolute"));
}

// A stop between the two renames leaves only the previous copy: it comes
// back before anything else, and the swap then goes through.
TEST_F(ReconcileSwap, AnInterruptedSwapIsRestoredFirst) {
  fs::rename(wc_, old_);
  ASSERT_THAT(restoreInterruptedSwap(wc_, kReconcile), IsOk());
  EXPECT_EQ(ReadFile(fs::path(wc_) / "a.txt"), "unpublished edit\n");
  EXPECT_FALSE(fs::exists(old_));

  // This time the swap has to restore by itself. Without that step it would bin the only copy and
  // then fail to rename the absent working copy.
  fs::rename(wc_, old_);
  ASSERT_THAT(swapReconciledWorkingCopy(wc_, fresh_, kReconcile, bin_), IsOk());
  EXPECT_EQ(ReadFile(fs::path(wc_) / "a.txt"), "loaded\n");
  EXPECT_EQ(ReadFile(Binned()), "unpublished edit\n");
}

}  // namespace
}  // namespace tavrel::provisioner::detail
