// The seed recovery and the retirement of a release, step by step, on a
// checkout of a real repository inside a root served by the real
// tavrel-cloudfs: the path's exclusion is made by the real svn, the
// exclusion and the server's bytes are read by the real tavrel-svn, and the
// path's state by the real `tavrel-cfapi file-state`. The one stand-in is
// the restore: the real one is a command to a connected helper, which needs
// a daemon, so the tests make the seed through the filter as the helper
// does. A state a kill leaves is written as the kill leaves it. Mounting
// needs root and /dev/fuse; the cases skip elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchorguard/testing/mounted_anchor.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/anchorrelease/testing/retained_journal.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/exec_client.hpp"

namespace tavrel::anchorrelease {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// Bytes that differ from block to block.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

const std::string kBig = Pattern(200000);

class ReleaseStepsTest : public anchorguard::testing::MountedAnchorTest {
 protected:
  void SetUp() override {
    MountedAnchorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*made));
    svntest::FileTree files = {{"big.bin", kBig}, {"empty.bin", ""}, {"d/g.txt", "g\n"}};
    for (int i = 0; i < 4; ++i) files[Row(i)] = kBig;
    ASSERT_TRUE(repo_->Commit(files).has_value());
    ASSERT_THAT(repo_->Checkout(root()), IsOk());
    // The working copy of an anchor, as tavrel-svn expects it.
    fs::create_directories(fs::path(root()) / ".tavrel" / "state");
    client::Options o;
    o.NativeSVNPath = TAVREL_SVN_PATH;
    svn_ = std::make_unique<client::ExecClient>(std::move(o), &cache_, &budget_);
    store_ = outside() / "store";
    fs::create_directories(store_);
    io_.svn = svn_.get();
    io_.inspect = [this](const base::Context&, const std::string& rel) { return Inspect(rel); };
    io_.restore = [this](const base::Context&, const std::string& rel, int64_t size) -> base::Status {
      restores_++;
      Seed(rel, size, 1);
      return restore_answer_;
    };
  }

  // The file of one row of a table: each row releases a path of its own.
  static std::string Row(int i) { return "row" + std::to_string(i) + ".bin"; }

  base::Result<anchorbridge::cfapiAnswer> Inspect(const std::string& rel) {
    base::RunResult r = RunCfapi({"file-state", "--root", root(), "--rel", rel});
    return anchorbridge::decodeCfapiAnswer(base::TrimSpace(r.stdout_data));
  }

  // A remote placeholder of the filter at rel, as the helper's restore
  // makes it.
  void Seed(const std::string& rel, int64_t size, int64_t revision) {
    const fs::path path = fs::path(root()) / rel;
    const std::string identity =
        "tavrel.remote/v1:" + std::to_string(revision) + ":" + std::to_string(size) + ":" + rel;
    MakePlaceholder(path.parent_path().string(), path.filename().string(), cfapi::IdentityBytes(identity), size, false);
  }

  void Exclude(const std::string& rel) {
    auto ran = repo_->SvnOk({"update", "-q", "--set-depth", "exclude", rel}, {.cwd = root()});
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  // A journal of rel whose copy holds copy, at exclude_requested, the path
  // excluded by svn unless told otherwise.
  AnchorReleaseJournal Journal(const std::string& rel, const std::string& copy, bool exclude = true) {
    auto ex = svn_->InspectPathExclusion(ctx_, root(), rel);
    EXPECT_THAT(ex, IsOk());
    const AnchorReleaseIdentity identity{.ServerID = "srv",
                                         .RepoID = "repo",
                                         .RepoURL = repo_->url(),
                                         .RepoUUID = ex ? ex->RepositoryUUID : "",
                                         .WC = root(),
                                         .Rel = rel,
                                         .Revision = ex ? ex->Revision : 0};
    AnchorReleaseJournal j = testing::RetainedJournal(store_, identity, copy);
    EXPECT_THAT(j.Request(platform(), ctx_, kPhasePrepareRequested), IsOk());
    EXPECT_THAT(j.Request(platform(), ctx_, kPhaseExcludeRequested), IsOk());
    if (exclude) Exclude(rel);
    return j;
  }

  // What the journal folder holds, names and bytes.
  std::map<std::string, std::string> Files(const AnchorReleaseJournal& j) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(j.dir())) {
      if (e.path().filename() != kResumeLock) out[e.path().filename().string()] = ReadFile(e.path());
    }
    return out;
  }

  bool IsSeed(const std::string& rel) {
    auto a = Inspect(rel);
    return a && a->ok && a->placeholder && !a->local;
  }

  AnchorReleaseRecoveryIO io_;
  base::Status restore_answer_ = base::Ok();
  int restores_ = 0;
  std::unique_ptr<svntest::Repo> repo_;
  client::FeatureCache cache_;
  client::ProcessBudget budget_;
  std::unique_ptr<client::ExecClient> svn_;
  fs::path store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ReleaseStepsTest, TheSeedIsRestoredOnceAndASecondRunChangesNothing) {
  const AnchorReleaseJournal j = Journal("big.bin", kBig);
  ASSERT_FALSE(fs::exists(fs::path(root()) / "big.bin"));
  auto seed = RecoverSeed(platform(), j, ctx_, io_);
  ASSERT_THAT(seed, IsOk());
  EXPECT_TRUE(*seed);
  EXPECT_EQ(restores_, 1);
  EXPECT_TRUE(IsSeed("big.bin"));
  auto latest = j.InspectRecords(platform(), ctx_);
  ASSERT_THAT(latest, IsOk());
  EXPECT_EQ(latest->Phase, kPhaseRestoreRequested);

  const auto before = Files(j);
  auto again = RecoverSeed(platform(), j, ctx_, io_);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(*again);
  EXPECT_EQ(restores_, 1);
  EXPECT_EQ(Files(j), before);
}

// A kill after restore_requested was written, before or after the restore
// took effect: the next run restores only what is missing.
TEST_F(ReleaseStepsTest, AKillBeforeOrAfterTheRestoreEndsWithOneSeed) {
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "after the restore" : "before the restore");
    const std::string rel = restored ? "empty.bin" : "big.bin";
    const std::string bytes = restored ? "" : kBig;
    const AnchorReleaseJournal j = Journal(rel, bytes);
    ASSERT_THAT(j.Request(platform(), ctx_, kPhaseRestoreRequested), IsOk());
    if (restored) Seed(rel, 0, 1);
    restores_ = 0;
    auto seed = RecoverSeed(platform(), j, ctx_, io_);
    ASSERT_THAT(seed, IsOk());
    EXPECT_TRUE(*seed);
    EXPECT_EQ(restores_, restored ? 0 : 1);
    EXPECT_TRUE(IsSeed(rel));
  }
}

TEST_F(ReleaseStepsTest, ARecoveryThatCannotProveThePathChangesNothing) {
  const int64_t size = static_cast<int64_t>(kBig.size());
  struct row {
    std::string name;
    std::string rel;
    bool exclude;
    bool restore_requested;  // a kill after its record, then the path changed
    std::function<void(const std::string&)> arrange;
    std::string fails;
  };
  const std::vector<row> rows = {
      {"no exclusion", Row(0), false, false, [](const std::string&) {}, std::string(kErrExclusionUnconfirmed)},
      {"local work at the path", Row(1), true, false,
       [&](const std::string& rel) { WriteFile(fs::path(root()) / rel, "local work\n"); },
       "release path is occupied; preserve local work"},
      {"a placeholder of another revision", Row(2), true, true, [&](const std::string& rel) { Seed(rel, size, 2); },
       std::string(kErrNotRecordedSeed)},
      {"a placeholder of another size", Row(3), true, true, [&](const std::string& rel) { Seed(rel, size + 1, 1); },
       "release path is occupied; preserve local work"},
      {"the path back in the copy", "d/g.txt", true, false,
       [&](const std::string& rel) {
         auto ran = repo_->SvnOk({"update", "-q", "--set-depth", "infinity", rel}, {.cwd = root()});
         ASSERT_TRUE(ran.has_value()) << ran.error().Message();
       },
       std::string(kErrExclusionUnconfirmed)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bytes = r.rel == "d/g.txt" ? "g\n" : kBig;
    const AnchorReleaseJournal j = Journal(r.rel, bytes, r.exclude);
    if (r.restore_requested) {
      ASSERT_THAT(j.Request(platform(), ctx_, kPhaseRestoreRequested), IsOk());
    }
    ASSERT_NO_FATAL_FAILURE(r.arrange(r.rel));
    const fs::path path = fs::path(root()) / r.rel;
    const auto before = Files(j);
    const std::string at_path = fs::exists(path) ? ReadFile(path) : "";
    restores_ = 0;
    EXPECT_THAT(RecoverSeed(platform(), j, ctx_, io_), FailsContaining(r.fails));
    EXPECT_EQ(restores_, 0);
    EXPECT_EQ(Files(j), before);
    if (fs::exists(path)) {
      EXPECT_EQ(ReadFile(path), at_path);
    }
  }
}

// The state after the restore decides, not its answer.
TEST_F(ReleaseStepsTest, TheCheckAfterTheRestoreDecidesWhateverItReported) {
  const AnchorReleaseJournal made = Journal("big.bin", kBig);
  restore_answer_ = base::Fail("the helper's answer was lost");
  auto seed = RecoverSeed(platform(), made, ctx_, io_);
  ASSERT_THAT(seed, IsOk());
  EXPECT_TRUE(*seed);

  const AnchorReleaseJournal nothing = Journal("empty.bin", "");
  io_.restore = [this](const base::Context&, const std::string&, int64_t) {
    restores_++;
    return base::Ok();
  };
  EXPECT_THAT(RecoverSeed(platform(), nothing, ctx_, io_), FailsContaining(std::string(kErrSeedUnconfirmed)));
  EXPECT_FALSE(fs::exists(fs::path(root()) / "empty.bin"));
}

// Linux answers a path under a missing folder as it answers a missing
// file; only the second is a path a restore could fill.
TEST_F(ReleaseStepsTest, AMissingParentFolderIsNotAnAbsentPath) {
  const AnchorReleaseJournal j = Journal("big.bin", kBig);
  auto record = j.InspectRecords(platform(), ctx_);
  ASSERT_THAT(record, IsOk());
  auto absent = ObserveAnchorReleaseSeed(platform(), ctx_, *record, io_.inspect);
  ASSERT_THAT(absent, IsOk());
  EXPECT_FALSE(*absent);

  record->Identity.Rel = "gone/big.bin";
  EXPECT_THAT(ObserveAnchorReleaseSeed(platform(), ctx_, *record, io_.inspect),
              FailsContaining("release path's folder is missing"));
  EXPECT_FALSE(fs::exists(fs::path(root()) / "gone"));
}

class RetirementTest : public ReleaseStepsTest {
 protected:
  // A journal of rel whose copy holds copy, its seed restored.
  AnchorReleaseJournal Restored(const std::string& rel, const std::string& copy) {
    const AnchorReleaseJournal j = Journal(rel, copy);
    auto seed = RecoverSeed(platform(), j, ctx_, io_);
    EXPECT_TRUE(seed && *seed) << (seed ? "" : seed.error().Message());
    return j;
  }

  anchorguard::AnchorReleaseFileID CopyID(const AnchorReleaseJournal& j) {
    auto st = winlayer::StatNoFollow(j.copy());
    auto serial = winlayer::VolumeSerial(j.copy());
    EXPECT_TRUE(st && serial);
    return {serial ? *serial : 0, st ? st->inode : 0};
  }

  // The retirement intent as a retirement writes it before the deletion.
  void WriteIntent(const AnchorReleaseJournal& j, const AnchorReleaseRecord& record,
                   anchorguard::AnchorReleaseFileID copy) {
    const base::json::Value v{{"Version", 1},
                              {"Record", AnchorReleaseRecordJSON(record)},
                              {"Copy", anchorguard::AnchorReleaseFileIDJSON(copy)}};
    ASSERT_THAT(anchorguard::WriteAnchorReleaseJSONFileLimit(j.dir(), kRetirementIntent, v, kRecordLimit), IsOk());
  }
};

TEST_F(RetirementTest, AMatchingDownloadRetiresTheCopy) {
  for (const auto& [rel, bytes] : {std::pair{"big.bin", kBig}, std::pair{"empty.bin", std::string()}}) {
    SCOPED_TRACE(rel);
    const AnchorReleaseJournal j = Restored(rel, bytes);
    ASSERT_THAT(RetireCopy(platform(), j, ctx_, io_, svn_.get()), IsOk());
    EXPECT_FALSE(fs::exists(j.copy()));
    ASSERT_TRUE(fs::exists(j.dir() / kRetirementReceipt));
    EXPECT_EQ(ReadFile(j.dir() / kRetirementReceipt), ReadFile(j.dir() / kRetirementIntent));
    EXPECT_TRUE(IsSeed(rel));
    // Nothing of the download is left in the store.
    for (const auto& e : fs::directory_iterator(store_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".remote-proof-")) << e.path();
    }
    // A second run finds the retirement complete.
    EXPECT_THAT(RetireCopy(platform(), j, ctx_, io_, svn_.get()), IsOk());
  }
}

TEST_F(RetirementTest, ServerBytesThatDifferKeepTheCopy) {
  std::string flipped = kBig;
  flipped[kBig.size() / 2] ^= 1;
  struct row {
    std::string name;
    std::string copy;
    std::string fails;
  };
  const std::vector<row> rows = {
      {"one byte off", flipped, "retirement remote bytes differ"},
      {"one byte longer", kBig + "x", "retirement remote size differs"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    const AnchorReleaseJournal j = Restored(Row(static_cast<int>(i)), r.copy);
    EXPECT_THAT(RetireCopy(platform(), j, ctx_, io_, svn_.get()), FailsContaining(r.fails));
    EXPECT_EQ(ReadFile(j.copy()), r.copy);
    EXPECT_FALSE(fs::exists(j.dir() / kRetirementIntent));
  }
}

// The bound BASE receipt stands for the download, but only for the copy it
// names: a copy replaced by one with the same bytes is not retired on it.
TEST_F(RetirementTest, ABoundBaseReceiptSparesTheDownloadOnlyForItsOwnCopy) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "a replaced copy" : "its own copy");
    const AnchorReleaseJournal j = Restored(replaced ? "big.bin" : "empty.bin", replaced ? kBig : "");
    auto latest = j.InspectRecords(platform(), ctx_);
    ASSERT_THAT(latest, IsOk());
    AnchorReleaseRecord excluded = *latest;
    excluded.Phase = std::string(kPhaseExcludeRequested);
    ASSERT_THAT(RecordBaseProof(j, ctx_, excluded, CopyID(j)), IsOk());
    if (replaced) {
      const fs::path other = j.dir() / "other.bin";
      WriteFile(other, kBig);
      fs::rename(other, j.copy());
      EXPECT_THAT(RetireCopy(platform(), j, ctx_, io_, nullptr), FailsContaining("bound BASE receipt differs"));
      EXPECT_EQ(ReadFile(j.copy()), kBig);
    } else {
      // No remote reader: the receipt alone proves the server's bytes.
      EXPECT_THAT(RetireCopy(platform(), j, ctx_, io_, nullptr), IsOk());
      EXPECT_FALSE(fs::exists(j.copy()));
    }
  }
}

TEST_F(RetirementTest, AKillAfterTheIntentOrTheDeletionFinishesTheRetirement) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "after the deletion" : "after the intent");
    const AnchorReleaseJournal j = Restored(deleted ? "empty.bin" : "big.bin", deleted ? "" : kBig);
    auto latest = j.InspectRecords(platform(), ctx_);
    ASSERT_THAT(latest, IsOk());
    ASSERT_NO_FATAL_FAILURE(WriteIntent(j, *latest, CopyID(j)));
    if (deleted) fs::remove(j.copy());
    ASSERT_THAT(RetireCopy(platform(), j, ctx_, io_, svn_.get()), IsOk());
    EXPECT_FALSE(fs::exists(j.copy()));
    EXPECT_EQ(ReadFile(j.dir() / kRetirementReceipt), ReadFile(j.dir() / kRetirementIntent));
  }
}

TEST_F(RetirementTest, EvidenceThatDoesNotMatchKeepsTheCopy) {
  struct row {
    std::string name;
    std::function<void(const AnchorReleaseJournal&, const AnchorReleaseRecord&)> arrange;
    std::string fails;
  };
  const std::vector<row> rows = {
      {"an intent of another record",
       [&](const AnchorReleaseJournal& j, const AnchorReleaseRecord& r) {
         AnchorReleaseRecord other = r;
         other.USN = "5";
         WriteIntent(j, other, CopyID(j));
       },
       "retirement evidence differs"},
      {"an intent of another copy",
       [&](const AnchorReleaseJournal& j, const AnchorReleaseRecord& r) {
         anchorguard::AnchorReleaseFileID other = CopyID(j);
         other.Index++;
         WriteIntent(j, r, other);
       },
       "retirement refuses a replacement copy"},
      {"a second hard link",
       [&](const AnchorReleaseJournal& j, const AnchorReleaseRecord&) {
         fs::create_hard_link(j.copy(), j.dir() / "second");
       },
       ""},
      {"an unreadable intent",
       [&](const AnchorReleaseJournal& j, const AnchorReleaseRecord&) {
         WriteFile(j.dir() / kRetirementIntent, "{\"Version\":1,");
       },
       ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    const AnchorReleaseJournal j = Restored(Row(static_cast<int>(i)), kBig);
    auto latest = j.InspectRecords(platform(), ctx_);
    ASSERT_THAT(latest, IsOk());
    ASSERT_NO_FATAL_FAILURE(r.arrange(j, *latest));
    const auto before = Files(j);
    auto retired = RetireCopy(platform(), j, ctx_, io_, svn_.get());
    ASSERT_FALSE(retired);
    if (!r.fails.empty()) {
      EXPECT_THAT(retired, FailsContaining(r.fails));
    }
    EXPECT_EQ(Files(j), before);
  }
}

}  // namespace
}  // namespace tavrel::anchorrelease
