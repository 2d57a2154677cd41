// The release fence in a working copy served by the real tavrel-cloudfs
// (its sync root made by the real `tavrel-cfapi register`), its journal in
// a store outside the root. Mounting needs root and /dev/fuse; the cases
// skip elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/testing/mounted_anchor.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/anchorrelease/testing/retained_journal.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::anchorrelease {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// Runs the fence against a mounted working copy whose journal lives in a store outside the mount.
// SetUp makes the state folder and a retained journal, and the cases then try to write the fence,
// load it, clear it or replace its bytes. AwaitOpenNowhere separates the cases' own file access
// from the opens that the platform makes next, so that a refusal comes from the fence's content
// and not from a file still open.
constexpr char kBytes[] = "retained\n";

class FenceTest : public anchorguard::testing::MountedAnchorTest {
 protected:
  void SetUp() override {
    MountedAnchorTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // tested here before root() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(fs::path(root()) / ".tavrel" / "state");
    store_ = outside() / "store";
    fs::create_directories(store_);
    journal_ = Journal();
  }

  // Each call makes a journal with the same identity in the same store, which lets a case set two
  // releases of one working copy against each other.
  AnchorReleaseJournal Journal() {
    const AnchorReleaseIdentity identity{.ServerID = "srv",
                                         .RepoID = "repo",
                                         .RepoURL = "svn+ssh://host/repo",
                                         .RepoUUID = "0b6c7f5e-9d1a-4c3e-8f2b-1a2b3c4d5e6f",
                                         .WC = root(),
                                         .Rel = "f.txt",
                                         .Revision = 3};
    return testing::RetainedJournal(store_, identity, kBytes);
  }

  fs::path fence() const { return AnchorReleaseFencePath(root()); }

  // The kernel hands the filter a close through the mount only after
  // close has returned, and until then the file counts as open: waits
  // until a probe that shares nothing is admitted (a refused probe holds
  // nothing).
  void AwaitOpenNowhere(const fs::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::unique_ptr<winlayer::cloudfiles::ProtectedHandle> probe;
      // Share mode 0 conflicts with every other open handle, so being admitted shows that there is
      // none. The probe must also close cleanly, or the file would stay open through the probe
      // itself.
      if (platform().OpenFileShared(path.string(), winlayer::cloudfiles::kAccessRead, 0, &probe) ==
              winlayer::cloudfiles::kS_OK &&
          probe->Close() == winlayer::cloudfiles::kS_OK) {
        return;
      }
      // A fatal assertion leaves only this function, so callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE to stop as well.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << path << " stays open";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  base::Context ctx_ = base::Context::Background();
  fs::path store_;
  AnchorReleaseJournal journal_;
};

TEST_F(FenceTest, AFenceIsWrittenOnceBeforeEveryEffectAndLoadsBackFromTheWorkingCopy) {
  auto fenced = PersistFence(platform(), journal_, ctx_);
  ASSERT_THAT(fenced, IsOk());
  const std::string text = ReadFile(fence());
  // Compares raw text, so it also fixes the order of the members: Schema first, then Record
  // beginning with Version.
  EXPECT_TRUE(text.starts_with(R"({"Schema":"tavrel.explorer-release-pending/v1","Record":{"Version":2,)")) << text;

  // A second release of the same working copy finds the fence in place.
  const AnchorReleaseJournal second = Journal();
  auto again = PersistFence(platform(), second, ctx_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExist(again.error())) << again.error().Message();
  EXPECT_EQ(ReadFile(fence()), text);

  // These three fields are not compared by the load. Clearing them shows that it takes them from
  // the fence's record.
  AnchorReleaseIdentity expected = journal_.identity();
  expected.RepoUUID.clear();
  expected.Rel.clear();
  expected.Revision = 0;
  auto loaded = LoadAnchorReleaseFence(platform(), ctx_, store_.string(), expected);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->journal.id(), journal_.id());
  EXPECT_EQ(loaded->fence.file, fenced->file);
  expected.RepoURL = "svn+ssh://host/other";
  EXPECT_THAT(LoadAnchorReleaseFence(platform(), ctx_, store_.string(), expected),
              FailsWith("release fence differs from activated repository"));

  // Not before the release is retired.
  EXPECT_THAT(ClearFence(platform(), journal_, ctx_, &*fenced),
              FailsWith("release fence cannot clear an unfinished mutation"));
  EXPECT_TRUE(fs::exists(fence()));
}

TEST_F(FenceTest, AFenceAfterTheFirstEffectIsRefused) {
  // The request adds 01.json, so the journal's last phase is no longer retained when PersistFence
  // inspects it.
  ASSERT_THAT(journal_.Request(platform(), ctx_, kPhasePrepareRequested), IsOk());
  EXPECT_THAT(PersistFence(platform(), journal_, ctx_), FailsWith("release fence must precede every effect"));
  EXPECT_FALSE(fs::exists(fence()));
}

TEST_F(FenceTest, AFenceOfAnotherFormIsNeverTakenForOne) {
  auto fenced = PersistFence(platform(), journal_, ctx_);
  ASSERT_THAT(fenced, IsOk());
  const std::string good = ReadFile(fence());
  struct testCase {
    std::string name;
    std::string bytes;
    std::string fails;
  };
  // Changes the first occurrence only. The text must occur in the fence, since
  // std::string::replace throws when find returned npos.
  const auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The digest case is valid JSON with a hash of the right length, so only the comparison with the
  // journal can refuse it. The last case pads a good fence with spaces: a fence of 700 bytes would
  // get 15685 of them to reach 16385, and only its size is then wrong.
  const std::vector<testCase> cases = {
      {"another schema", replace("pending/v1", "pending/v2"), "unsupported release fence; preserve retained data"},
      {"another phase", replace(R"("Phase":"retained")", R"("Phase":"prepare_requested")"),
       "unsupported release fence; preserve retained data"},
      {"version 3", replace(R"("Version":2)", R"("Version":3)"), "unsupported release fence; preserve retained data"},
      {"another digest", replace(base::Sha256Hex(kBytes), std::string(64, 'a')),
       "release fence differs from retained evidence"},
      {"a second value", good + "{}", "release fence has trailing data"},
      {"an unknown member", replace(R"({"Schema")", R"({"Extra":1,"Schema")"), "Extra"},
      {"one byte over 16 KiB", good + std::string(kRecordLimit + 1 - good.size(), ' '),
       "release fence exceeds size limit"},
  };
  AnchorReleaseIdentity expected = journal_.identity();
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's load may still count as open, which could get in the way of replacing
    // the file.
    ASSERT_NO_FATAL_FAILURE(AwaitOpenNowhere(fence()));
    fs::remove(fence());
    WriteFile(fence(), c.bytes);
    // Waits for the writer's close too, or the load could fail on sharing before it looks at the
    // bytes.
    ASSERT_NO_FATAL_FAILURE(AwaitOpenNowhere(fence()));
    EXPECT_THAT(LoadAnchorReleaseFence(platform(), ctx_, store_.string(), expected), FailsContaining(c.fails));
  }
}

}  // namespace
}  // namespace tavrel::anchorrelease
