/*
 * Drives a store on real files through the life of an archive import: selection, staging, loading,
 * completion and discard. Most tests select one generated dump under one operation id and then
 * disturb the source, the staged copy or the folders around it. They check the error text, and
 * also what stays behind in the JSON record and the carrier folder. A process-wide copy hook lets
 * a test act in the middle of a copy, so it has to be cleared before the state it refers to goes
 * away.
 */
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/provisioning/detail.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/provisioning/provisioning_test_support.hpp"

namespace tavrel::provisioning {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::provisioning::testing::kOp;
using ::tavrel::provisioning::testing::kRepoID;
using ::tavrel::provisioning::testing::kReq1;
using ::tavrel::provisioning::testing::kReq2;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// The same UUID as in the header of the generated dump, though the store takes it from the caller
// and does not read it from the file.
constexpr char kLoaded[] = "5d0c4f3e-2b1a-4c9d-8e7f-6a5b4c3d2e1f";

// A dump of several copy pieces, so that a copy can be interrupted midway.
std::string DumpBytes() {
  std::string s = "SVN-fs-dump-format-version: 2\n\nUUID: 5d0c4f3e-2b1a-4c9d-8e7f-6a5b4c3d2e1f\n\n";
  // 700 KiB against pieces of 256 KiB gives three reads with data, so a hook that fires on the
  // first piece still has most of the copy ahead of it. The text is the same on every call, which
  // lets tests rebuild it for comparison.
  for (int i = 0; s.size() < 700 * 1024; ++i) s += "Revision-number: " + std::to_string(i) + "\n";
  return s;
}

// The error code swallows a missing folder, so an empty result means either no folder or nothing
// in it. The checks on the carrier below rely on accepting both.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(dir_ / "store", std::make_shared<base::FakeClock>());
    ASSERT_THAT(s, IsOk());
    store_ = *s;
    fs::create_directories(dir_ / "in");
    fs::create_directories(target_);
    WriteFile(source_, DumpBytes());
  }
  // The hook outlives the fixture, and the lambdas set by tests refer to their local variables.
  void TearDown() override { detail::SetArchiveCopyHook(nullptr); }

  fs::path Carrier() const { return store_->root() / "archives" / kOp / "carrier"; }

  // Uses fixed arguments: a second call repeats the same request, unless the dump itself has
  // changed in between.
  base::Result<Operation> Create() {
    return store_->CreateValidatedArchive(kOp, "client-1", target_.native(), "Imported", source_.native());
  }

  base::Result<Operation> Prepare() { return store_->PrepareArchive(base::Context::Background(), kOp); }

  v1::Result Answer(std::string_view type, const std::string& req, std::string result) {
    v1::Result r;
    r.Schema = std::string(v1::kSchema);
    r.OperationID = kOp;
    r.RequestID = req;
    r.Type = std::string(type);
    r.Status = "ok";
    r.CompletedAt = "2026-01-02T03:04:05Z";
    r.Result = std::move(result);
    return r;
  }

  // The create conversation up to the acknowledged initial import.
  void ToActive() {
    // The steps have to run in this order, and each answer carries the request id of the step it
    // belongs to, kReq1 for the repository and kReq2 for the commit. A failed assertion leaves
    // only this helper, not the calling test.
    ASSERT_THAT(store_->RequestRepository(kOp, kReq1), IsOk());
    ASSERT_THAT(store_->ApplyRepositoryResult(Answer(
                    v1::kCreateRepository, kReq1, R"({"repo_id":")" + std::string(kRepoID) + R"(","repo_url":"u"})")),
                IsOk());
    ASSERT_THAT(store_->StartInitialCommit(kOp, kReq2), IsOk());
    ASSERT_THAT(store_->MarkInitialSnapshotPublished(kOp, kReq2, 1, 1), IsOk());
    ASSERT_THAT(store_->ApplyInitialCommitResult(Answer(v1::kInitialCommit, kReq2, R"({"acknowledged":true})")),
                IsOk());
  }

  // Declared before source_ and target_, whose initialisers use it; members are initialised in
  // order of declaration.
  TempDir dir_;
  fs::path source_ = dir_ / "in" / "repo.svndump";
  fs::path target_ = dir_ / "target";
  std::shared_ptr<Store> store_;
};

TEST_F(ArchiveTest, CreateRecordsTheResolvedSelectionOnceAndRefusesAnotherOne) {
  fs::create_symlink(source_, dir_ / "link.svndump");
  // The id is in upper case, the target has a needless "/./" and the source is a link. The checks
  // below expect the canonical form of all three in the record.
  auto op = store_->CreateValidatedArchive("0B7F6C1E-3A52-4C55-9D0E-6F2F1F0B9A01", "client-1", target_.native() + "/./",
                                           "Imported", (dir_ / "link.svndump").native());
  ASSERT_THAT(op, IsOk());
  ASSERT_TRUE(op->Archive.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(source_.c_str(), &st), 0);
  EXPECT_EQ(op->OperationID, kOp);
  EXPECT_EQ(op->Archive->Source, fs::canonical(source_).native());
  EXPECT_EQ(op->Archive->Target, target_.native());
  EXPECT_EQ(op->Archive->Size, st.st_size);
  EXPECT_EQ(op->Archive->Modified, detail::ArchiveModifiedText(st.st_mtim));
  EXPECT_EQ(op->LocalPath, Carrier().native());
  EXPECT_EQ(op->SnapshotBytes, st.st_size);
  EXPECT_EQ(op->SnapshotPaths, 1);
  EXPECT_EQ(op->State, "local_validated");
  // Selection writes only the record; nothing is staged yet.
  EXPECT_FALSE(fs::exists(store_->root() / "archives"));

  // Naming the dump directly resolves to the same selection as the link did, so this counts as a
  // repeat and not as a conflict.
  EXPECT_THAT(Create(), IsOk());
  fs::create_directories(dir_ / "other");
  EXPECT_THAT(store_->CreateValidatedArchive(kOp, "client-1", (dir_ / "other").native(), "Imported", source_.native()),
              FailsWith("operation_id already exists with different parameters"));
  // Touching the dump changes what would be selected.
  const auto later = fs::last_write_time(source_) + std::chrono::seconds(2);
  // Only the time moves, the bytes stay. The recorded Modified text is a parameter of the
  // operation, so that is enough for a conflict.
  fs::last_write_time(source_, later);
  EXPECT_THAT(Create(), FailsWith("operation_id already exists with different parameters"));
}

TEST_F(ArchiveTest, CreateRefusesSelectionsThatCannotBeStaged) {
  fs::create_directories(target_ / "sub");
  WriteFile(target_ / "sub" / "inside.svndump", DumpBytes());
  WriteFile(dir_ / "in" / "empty.svndump", "");
  const std::string t = target_.native();
  struct Case {
    const char* name;
    std::string id, target, source;
    const char* error;
  };
  // Each case spoils one argument and leaves the others valid. The target below the source's path
  // does not exist, which shows that the overlap is judged on the paths alone.
  const std::vector<Case> cases = {
      {"id", "op-1", t, source_.native(), "invalid UUID"},
      {"relative source", kOp, t, "in/repo.svndump", "archive paths must be absolute"},
      {"relative target", kOp, "target", source_.native(), "archive paths must be absolute"},
      {"missing source", kOp, t, (dir_ / "in" / "gone").native(), "No such file or directory"},
      {"inside target", kOp, t, (target_ / "sub" / "inside.svndump").native(),
       "archive must be outside the selected empty folder"},
      {"target inside the source's path", kOp, source_.native() + "/x", source_.native(),
       "archive must be outside the selected empty folder"},
      {"empty file", kOp, t, (dir_ / "in" / "empty.svndump").native(), "archive must be a nonempty regular file"},
      {"folder", kOp, t, (dir_ / "in").native(), "archive must be a nonempty regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Matched as a part of the message, since system errors also carry the operation and the path.
    EXPECT_THAT(store_->CreateValidatedArchive(c.id, "client-1", c.target, "n", c.source), FailsContaining(c.error));
  }
  // Every refusal comes before the record is written, so the store folder is still empty.
  EXPECT_TRUE(Names(store_->root()).empty());
}

TEST_F(ArchiveTest, CreateRefusesAPlaceholderWithoutLocalBytes) {
  // The length 5 leaves out the terminating zero. File systems without user attributes cannot hold
  // the mark, so the test is skipped there.
  if (::lsetxattr(source_.c_str(), "user.tavrel.placeholder", "empty", 5, 0) != 0) {
    GTEST_SKIP() << "user extended attributes unavailable here";
  }
  auto op = Create();
  ASSERT_FALSE(op.has_value());
  const errcat::Fault* fault = errcat::Find(op.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Spec.Key.str(), "repo.initial_content_unavailable");
  // The fault names the resolved file, not the path as it was passed in.
  EXPECT_EQ(fault->Details->at("detail"), fs::canonical(source_).native());
}

TEST_F(ArchiveTest, PrepareStagesAPrivateHashedCopyAndLaterOnlyReprovesIt) {
  ASSERT_THAT(Create(), IsOk());
  auto staged = Prepare();
  ASSERT_THAT(staged, IsOk());
  const std::string bytes = DumpBytes();
  EXPECT_EQ(staged->Archive->Digest, base::Sha256Hex(bytes));
  EXPECT_EQ(ReadFile(Carrier() / "tavrel-archive.svndump"), bytes);
  // Exactly one name in the folder also proves that the temporary snapshot file is gone.
  EXPECT_THAT(Names(Carrier()), ::testing::ElementsAre("tavrel-archive.svndump"));
  struct stat st {};
  ASSERT_EQ(::stat(Carrier().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((Carrier() / "tavrel-archive.svndump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto back = store_->Get(kOp);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Archive->Digest, staged->Archive->Digest);

  // The source no longer matters once staged: the copy is proven by its digest.
  const std::string record = ReadFile(store_->root() / (std::string(kOp) + ".json"));
  WriteFile(source_, "changed");
  int64_t pieces = 0;
  // Counts the pieces read. More than one shows that the second call really hashes the staged copy
  // again and does not rely on the recorded digest alone.
  detail::SetArchiveCopyHook([&](int64_t) { ++pieces; });
  auto again = Prepare();
  ASSERT_THAT(again, IsOk());
  EXPECT_GT(pieces, 1);
  // An unchanged record shows that proving the copy writes nothing.
  EXPECT_EQ(ReadFile(store_->root() / (std::string(kOp) + ".json")), record);

  // A staged copy that changed is reported, not staged again.
  std::string tampered = bytes;
  // One flipped bit keeps the length, so only the digest can reveal it. The extra byte further
  // down is caught by the length, as the reader goes one byte past the recorded size.
  tampered[100] ^= 1;
  WriteFile(Carrier() / "tavrel-archive.svndump", tampered);
  EXPECT_THAT(Prepare(), FailsWith("archive snapshot changed"));
  WriteFile(Carrier() / "tavrel-archive.svndump", bytes + "x");
  EXPECT_THAT(Prepare(), FailsWith("archive snapshot changed"));
  fs::remove(Carrier() / "tavrel-archive.svndump");
  // The missing copy is an error of the open; it is not made again from the source, which by now
  // holds other bytes.
  EXPECT_THAT(Prepare(), FailsContaining("open "));
  EXPECT_EQ(ReadFile(store_->root() / (std::string(kOp) + ".json")), record);
}

TEST_F(ArchiveTest, PrepareRefusesSourcesThatAreNotTheSelectedDump) {
  struct Case {
    const char* name;
    std::string content;  // written before selection
    // Empty for the cases whose content is wrong from the start.
    std::function<void()> after_selection;
    const char* error;
  };
  // The short file lacks just the final blank, 27 characters against 28. The touched dump differs
  // only in its time. The replacing link leads to identical bytes, but the open refuses to follow
  // it.
  const std::vector<Case> cases = {
      {"short file", "SVN-fs-dump-format-version:", nullptr, "selected file is not an SVN archive"},
      {"compressed dump", std::string("\x1f\x8b\x08\x00", 4) + std::string(200, 'z'), nullptr,
       "selected file is not an SVN archive"},
      {"header without the blank", "SVN-fs-dump-format-version:2\n" + std::string(100, 'x'), nullptr,
       "selected file is not an SVN archive"},
      {"touched", DumpBytes(),
       [&] { fs::last_write_time(source_, fs::last_write_time(source_) + std::chrono::seconds(3)); },
       "archive source changed after selection"},
      {"replaced by a link", DumpBytes(),
       [&] {
         WriteFile(dir_ / "in" / "copy", DumpBytes());
         fs::remove(source_);
         fs::create_symlink(dir_ / "in" / "copy", source_);
       },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same operation id with different dumps, which one store would refuse as a
    // conflict.
    fs::remove_all(store_->root());
    auto s = Store::New(dir_ / "store", std::make_shared<base::FakeClock>());
    ASSERT_THAT(s, IsOk());
    store_ = *s;
    fs::remove(source_);
    WriteFile(source_, c.content);
    // Selection does not look at the header, so even a file that is no dump is accepted here and
    // refused only by the staging.
    ASSERT_THAT(Create(), IsOk());
    if (c.after_selection) c.after_selection();
    EXPECT_THAT(Prepare(), FailsContaining(c.error));
    auto op = store_->Get(kOp);
    ASSERT_THAT(op, IsOk());
    EXPECT_EQ(op->Archive->Digest, "");
    // These refusals come before the carrier folder is made, so there is nothing to clean up.
    EXPECT_TRUE(Names(Carrier()).empty());
  }
}

TEST_F(ArchiveTest, ASourceChangedOrACancelDuringTheCopyLeavesNothingRecorded) {
  ASSERT_THAT(Create(), IsOk());
  struct Case {
    const char* name;
    // Called once, after the first piece was copied, with the function that cancels the copy's
    // context.
    std::function<void(const base::CancelFunc&)> mid_copy;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"appended", [&](const base::CancelFunc&) { std::ofstream(source_, std::ios::app) << "more"; },
       "archive source changed while taking snapshot"},
      {"rewritten in place, same size",
       [&](const base::CancelFunc&) {
         // Opening for both reading and writing does not truncate, so the inode and the size stay
         // as they were.
         std::fstream f(source_, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f << "X";
         f.close();
         // Keep the size, move the time: only the second look can tell.
         fs::last_write_time(source_, fs::last_write_time(source_) + std::chrono::seconds(5));
       },
       "archive source changed while taking snapshot"},
      {"renamed away and replaced",
       [&](const base::CancelFunc&) {
         // The open descriptor goes on reading the renamed file to its end and sees no change;
         // only the look at the path finds another inode.
         fs::rename(source_, dir_ / "in" / "old");
         WriteFile(source_, DumpBytes());
       },
       "archive source changed while taking snapshot"},
      {"cancelled", [](const base::CancelFunc& cancel) { cancel(); }, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left by the rename case; removing a file that is not there does nothing.
    fs::remove(dir_ / "in" / "old");
    WriteFile(source_, DumpBytes());
    // A fresh dump is a fresh selection.
    fs::remove(store_->root() / (std::string(kOp) + ".json"));
    // The record was removed because a rewritten dump has a new time, which the old record would
    // turn into a conflict.
    ASSERT_THAT(Create(), IsOk());

    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    bool fired = false;
    detail::SetArchiveCopyHook([&, cancel = cancel](int64_t) {
      // Without this the append case would write to the source again after each further piece.
      if (fired) return;
      fired = true;
      c.mid_copy(cancel);
    });
    auto result = store_->PrepareArchive(ctx, kOp);
    // Cleared inside the loop, since the hook refers to fired, which ends with this round.
    detail::SetArchiveCopyHook(nullptr);
    // Guards against a pass in which the copy ended without the disturbance taking place.
    EXPECT_TRUE(fired);
    EXPECT_THAT(result, FailsWith(c.error));
    auto after = store_->Get(kOp);
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->Archive->Digest, "");
    // The failed copy takes its temporary file with it; at most the empty carrier folder remains.
    EXPECT_TRUE(Names(Carrier()).empty()) << c.name;
  }
  // A context that ended before the call stops it at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto early = store_->PrepareArchive(ctx, kOp);
  ASSERT_FALSE(early.has_value());
  // The cause stays recognisable as a cancellation for callers, not just as a text.
  EXPECT_TRUE(base::Is(early.error(), base::ErrCanceled()));
}

TEST_F(ArchiveTest, LoadedGenerationAndCompletionFollowThePublishedCarrier) {
  ASSERT_THAT(Create(), IsOk());
  // Fails on the state: the operation is not active yet.
  EXPECT_THAT(store_->MarkArchiveLoaded(kOp, kLoaded), FailsWith("archive carrier is not published"));
  ToActive();
  // Active, but the carrier was never staged.
  EXPECT_THAT(store_->MarkArchiveLoaded(kOp, kLoaded), FailsWith("archive carrier is not published"));
  ASSERT_THAT(Prepare(), IsOk());
  // An active operation with a staged copy is still not enough; the loaded UUID has to be recorded
  // first.
  EXPECT_THAT(store_->CompleteArchive(kOp), FailsWith("archive generation is not confirmed"));
  EXPECT_THAT(store_->MarkArchiveLoaded(kOp, "not-a-uuid"), FailsWith(R"(invalid UUID "not-a-uuid")"));

  auto loaded = store_->MarkArchiveLoaded(kOp, kLoaded);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Archive->LoadedUUID, kLoaded);
  const fs::path file = store_->root() / (std::string(kOp) + ".json");
  const std::string record = ReadFile(file);
  EXPECT_THAT(store_->MarkArchiveLoaded(kOp, kLoaded), IsOk());
  // Marking the same UUID twice succeeds and leaves the record byte for byte the same.
  EXPECT_EQ(ReadFile(file), record);
  // Differs from kLoaded in its first digit only. A recorded generation is not replaced by another
  // one.
  EXPECT_THAT(store_->MarkArchiveLoaded(kOp, "6d0c4f3e-2b1a-4c9d-8e7f-6a5b4c3d2e1f"),
              FailsWith("archive generation changed"));
  // Once loaded, staging again does nothing at all.
  fs::remove(Carrier() / "tavrel-archive.svndump");
  // Returns before the staged file is opened; the missing copy would otherwise be an error, as its
  // digest is recorded.
  EXPECT_THAT(Prepare(), IsOk());

  auto done = store_->CompleteArchive(kOp);
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->Archive->Completed);
  EXPECT_FALSE(done->ArchivePending());
  const std::string completed = ReadFile(file);
  EXPECT_THAT(store_->CompleteArchive(kOp), IsOk());
  EXPECT_EQ(ReadFile(file), completed);
  // A completed archive does not make the operation abandonable; being active is what counts.
  EXPECT_THAT(store_->AbandonInitialImport(kOp, kRepoID), FailsWith("active import cannot be abandoned"));
}

TEST_F(ArchiveTest, DiscardRemovesOnlyACompletedPrivateStaging) {
  ASSERT_THAT(Create(), IsOk());
  ASSERT_THAT(Prepare(), IsOk());
  // Staged but not loaded is too early for a discard, and so is loaded but not completed a few
  // lines down.
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive import is not complete"));
  ToActive();
  ASSERT_THAT(store_->MarkArchiveLoaded(kOp, kLoaded), IsOk());
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive import is not complete"));
  ASSERT_THAT(store_->CompleteArchive(kOp), IsOk());

  // The archives folder swapped for a link to elsewhere is never followed.
  const fs::path elsewhere = dir_ / "elsewhere";
  // The real staging moves to the place the link points at. A discard that followed the link would
  // find the carrier there and delete it.
  fs::rename(store_->root() / "archives", elsewhere);
  fs::create_symlink(elsewhere, store_->root() / "archives");
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive staging directory was redirected"));
  EXPECT_TRUE(fs::exists(elsewhere / kOp / "carrier" / "tavrel-archive.svndump"));
  fs::remove(store_->root() / "archives");
  fs::rename(elsewhere, store_->root() / "archives");
  // So is the staging folder itself.
  fs::rename(store_->root() / "archives" / kOp, elsewhere);
  // This time the archives folder is real and the last step is the link, so the check has to cover
  // every level down to the staging folder.
  fs::create_symlink(elsewhere, store_->root() / "archives" / kOp);
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive staging directory was redirected"));
  EXPECT_TRUE(fs::exists(elsewhere / "carrier"));
  fs::remove(store_->root() / "archives" / kOp);
  fs::rename(elsewhere, store_->root() / "archives" / kOp);

  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), IsOk());
  EXPECT_FALSE(fs::exists(store_->root() / "archives" / kOp));
  // The selected dump and the target belong to the user and survive the discard.
  EXPECT_TRUE(fs::exists(source_));
  EXPECT_TRUE(fs::exists(target_));
  // Already gone: nothing to remove. The record keeps its completion.
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), IsOk());
  auto op = store_->Get(kOp);
  ASSERT_THAT(op, IsOk());
  EXPECT_TRUE(op->Archive->Completed);
}

TEST_F(ArchiveTest, DiscardRefusesARecordWhoseStagingIsNotItsOwn) {
  // A completed archive record whose carrier is not the store's staging.
  const fs::path file = store_->root() / (std::string(kOp) + ".json");
  // Goes around CreateValidatedArchive to write a record it would not produce. Completed is set,
  // so the discard gets past its first check and has to refuse because of the paths.
  ASSERT_THAT(store_->CreateValidated(kOp, "c", (dir_ / "in").native(), "n", 5, 1,
                                      ArchiveImport{.Source = source_.native(),
                                                    .Target = target_.native(),
                                                    .Size = 5,
                                                    .Modified = "m",
                                                    .LoadedUUID = kLoaded,
                                                    .Completed = true}),
              IsOk());
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive cleanup path does not match private staging"));
  // Frees the operation id for the next record, which has other parameters.
  fs::remove(file);
  // A target that contains the staging folder.
  ASSERT_THAT(store_->CreateValidated(kOp, "c", Carrier().native(), "n", 5, 1,
                                      ArchiveImport{.Source = source_.native(),
                                                    .Target = store_->root().native(),
                                                    .Size = 5,
                                                    .Modified = "m",
                                                    .LoadedUUID = kLoaded,
                                                    .Completed = true}),
              IsOk());
  // The local path is the right one in this record, so the refusal rests on the overlap alone: the
  // staging folder lies inside the recorded target.
  fs::create_directories(Carrier());
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive cleanup path does not match private staging"));
  EXPECT_TRUE(fs::exists(Carrier()));
  // An operation without an archive part.
  fs::remove(file);
  // An ordinary creation from a folder: discarding is refused, while preparing has nothing to do
  // and hands the operation back.
  ASSERT_THAT(store_->CreateValidated(kOp, "c", "/p", "n", 0, 0), IsOk());
  EXPECT_THAT(store_->DiscardCompletedArchive(kOp), FailsWith("archive import is not complete"));
  EXPECT_THAT(Prepare(), IsOk());
}

TEST(ArchiveModifiedText, UsesTheLocalOffsetAndZForUTC) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer; afterwards old is only tested for
  // null.
  const std::string saved = old ? old : "";
  const struct timespec t { .tv_sec = 1'700'000'000, .tv_nsec = 120'000'000 };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 120000000 nanoseconds print as .12, without trailing zeros.
  EXPECT_EQ(detail::ArchiveModifiedText(t), "2023-11-14T22:13:20.12Z");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // In the TZ variable the sign counts westward, so CET-1 lies one hour east of UTC and 22:13:20
  // becomes 23:13:20.
  EXPECT_EQ(detail::ArchiveModifiedText(t), "2023-11-14T23:13:20.12+01:00");
  ::setenv("TZ", "EST+5", 1);
  ::tzset();
  // EST+5 is five hours west, giving 17:13:20. With no nanoseconds the fraction is left out
  // altogether.
  EXPECT_EQ(detail::ArchiveModifiedText({.tv_sec = 1'700'000'000, .tv_nsec = 0}), "2023-11-14T17:13:20-05:00");
  // An unset variable is restored as unset, which is not the same as an empty one.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace tavrel::provisioning
