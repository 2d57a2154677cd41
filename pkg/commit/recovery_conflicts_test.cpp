// recovery_conflicts_test.cpp: conflicts of a commit recovery in real working copies, their proven copies and artifacts.
#include "pkg/commit/recovery_conflicts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/recovery_host.hpp"
#include "pkg/commit/update_conflicts.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

std::string Sha256(const std::string& bytes) { return base::Sha256Hex(bytes); }

// A service over a scripted client, outside a test fixture of its own.
template <class C = FakeClient>
struct Scripted : ServiceFixture<C> {
  // gtest declares TestBody pure virtual. Defining it lets a test create this fixture as a local
  // object, which gtest does not run, so the tests call Bind themselves.
  void TestBody() override {}
};

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a private
// folder compares equal to 0700. When lstat fails, the zeroed struct yields 0 next to the recorded
// failure.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Two working copies of one repository edit a.txt: "wc" holds a text
// conflict at head revision 2 after its update.
class RecoveryConflictsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo_.emplace(std::move(*made));
    // This is revision 1, and both checkouts start from it. The next commit, made from "other", is
    // therefore revision 2, the head the tests pass in.
    ASSERT_TRUE(repo().Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}));
    wc = repo().dir() / "wc";
    other = repo().dir() / "other";
    ASSERT_TRUE(repo().Checkout(wc));
    ASSERT_TRUE(repo().Checkout(other, "bob"));
    fs::create_directories(wc / ".tavrel" / "state");
    root = wc.string();
    client::Options o;
    o.NativeSVNPath = HelperPath();
    svc.Cli = client::New(o);
    // Service and context share the fake clock, so a test can let a plan expire by advancing it.
    svc.Clock = clock;
    // Each reported count is kept, so a test can check the value and also how often it was
    // reported.
    ObserverOf(svc).OnConflicts = [this](int n) { conflicts.push_back(n); };
    svc.BindWorkingCopy("repo1", root);
    rc = std::make_unique<RecoveryConflicts>(std::make_shared<ServiceRecoveryHost>(&svc));
  }

  svntest::Repo& repo() { return *repo_; }
  // Both copies change the same line of a.txt. Bob's text becomes revision 2, and updating with
  // "postpone" leaves the conflict open with a.txt.mine, a.txt.r1 and a.txt.r2 beside the file.
  // The two texts are 5 and 15 bytes long, so sizes differ as well as hashes.
  void MakeTextConflict() {
    WriteFile(wc / "a.txt", "mine\n");
    WriteFile(other / "a.txt", "theirs, longer\n");
    ASSERT_TRUE(repo().SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
    ASSERT_TRUE(repo().SvnOk({"update", "--accept", "postpone", root}));
    ASSERT_TRUE(fs::exists(wc / "a.txt.mine"));
  }
  // The plan captures the conflict as it is at this moment. Call it after the working copy is set
  // up, since any later change to a listed file or its status makes the plan stale. It stays valid
  // for ten minutes of the fake clock.
  RecoveryConflictPlan Plan(const std::string& id = "plan-1") {
    RecoveryConflictPlan p;
    p.HeadRevision = 2;
    auto listed = rc->inspectRecoveryConflicts(ctx, root, 2);
    EXPECT_TRUE(listed) << listed.error().Message();
    if (listed) p.Expected = *listed;
    p.Expires = clock->WallNow() + std::chrono::minutes(10);
    p.CopyFolder = *ConflictCopyFolder(root, id);
    return p;
  }
  // True needs exactly one status entry with the flag set; a failed status call reads as false.
  bool StillConflicted() {
    auto st = svc.Cli->Status(ctx, root, {"a.txt"});
    return st && st->size() == 1 && st->front().Conflicted;
  }

  // Members are destroyed in reverse order: rc, whose host points at svc, goes before svc, and the
  // repository goes last. The clock must stay above the context, whose initializer uses it.
  std::optional<svntest::Repo> repo_;
  fs::path wc, other;
  std::string root;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  Service svc;
  std::unique_ptr<RecoveryConflicts> rc;
  std::vector<int> conflicts;
};

// The conflict lists the conflicted file with the base, mine and theirs
// files, sorted, each with its hash, size and status.
TEST_F(RecoveryConflictsTest, ATextConflictListsItsFourFilesWithHashesAndStatuses) {
  MakeTextConflict();
  // Scheduling the mine file for addition gives it the status "added", the one that makes a
  // conflict file an artifact.
  ASSERT_TRUE(repo().SvnOk({"add", (wc / "a.txt.mine").string()}));
  auto listed = rc->inspectRecoveryConflicts(ctx, root, 2);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  const RecoveryConflict& c = (*listed)[0];
  EXPECT_EQ(c.Path, "a.txt");
  std::vector<std::string> names;
  for (const auto& f : c.Files) {
    names.push_back(f.Path);
    const std::string bytes = ReadFile(wc / f.Path);
    EXPECT_EQ(f.SHA256, Sha256(bytes)) << f.Path;
    EXPECT_EQ(f.Size, static_cast<int64_t>(bytes.size())) << f.Path;
  }
  // Byte order puts the bare a.txt first and "mine" before "r1" and "r2".
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt.mine", "a.txt.r1", "a.txt.r2"}));
  EXPECT_EQ(c.Files[0].Item, "conflicted");
  EXPECT_EQ(c.Files[0].Props, "none");
  EXPECT_EQ(c.Files[1].Item, "added");
  // The status run lists unversioned files too, so this field is filled and not left empty.
  EXPECT_EQ(c.Files[2].Item, "unversioned");

  // The file stands at revision 2, so asking for head 3 is refused although the conflict itself is
  // valid.
  EXPECT_THAT(rc->inspectRecoveryConflicts(ctx, root, 3), FailsWith("conflict is not at inspected HEAD: a.txt"));
}

// The server wins, but only after every local file of the conflict sits in
// the plan's copy folder byte for byte with its record; the artifact that
// was scheduled for addition is recorded and then cleaned up.
TEST_F(RecoveryConflictsTest, ApplyingKeepsProvenCopiesResolvesAndCleansTheArtifacts) {
  MakeTextConflict();
  ASSERT_TRUE(repo().SvnOk({"add", (wc / "a.txt.mine").string()}));
  RecoveryConflictPlan plan = Plan();
  std::map<std::string, std::string> originals;
  // The contents are read now because resolving replaces a.txt and removes the other files.
  for (const auto& f : plan.Expected[0].Files) originals[f.Path] = ReadFile(wc / f.Path);
  std::vector<std::string> order;
  std::string recorded_folder;
  std::vector<std::string> recorded_artifacts;
  auto record = [&](const std::string& folder, const std::vector<std::string>& artifacts) -> base::Status {
    order.push_back("record");
    recorded_folder = folder;
    recorded_artifacts = artifacts;
    return base::Ok();
  };
  auto release = [&]() -> base::Status {
    order.push_back("release");
    // The conflict must still be open when release runs; this fails if resolving ever moves ahead
    // of it.
    EXPECT_TRUE(StillConflicted());
    return base::Ok();
  };
  // The clock is not advanced before the application, so this is the same stamp the metadata files
  // receive.
  const std::string stamp = base::FormatRFC3339Nano(clock->WallNow());
  ASSERT_THAT(rc->applyRecoveryConflicts(ctx, root, plan, record, release), IsOk());

  EXPECT_EQ(order, (std::vector<std::string>{"record", "release"}));
  const fs::path folder = wc / "!kolizje" / "conflicted-copy-plan-1";
  EXPECT_EQ(recorded_folder, folder.string());
  // The r1 and r2 files are unversioned, so they are copied but not recorded as artifacts.
  EXPECT_EQ(recorded_artifacts, std::vector<std::string>{"a.txt.mine"});
  EXPECT_EQ(Mode(wc / "!kolizje"), 0700u);
  EXPECT_EQ(Mode(folder), 0700u);
  std::vector<std::string> inside;
  for (const auto& e : fs::recursive_directory_iterator(folder)) inside.push_back(e.path().filename().string());
  std::sort(inside.begin(), inside.end());
  // Four files, each with its ".meta" companion, make eight names and leave no room for a stray
  // temporary file.
  EXPECT_EQ(inside, (std::vector<std::string>{"a.txt", "a.txt.meta", "a.txt.mine", "a.txt.mine.meta", "a.txt.r1",
                                              "a.txt.r1.meta", "a.txt.r2", "a.txt.r2.meta"}));
  for (const auto& f : plan.Expected[0].Files) {
    const std::string copy = ReadFile(folder / f.Path);
    EXPECT_EQ(copy, originals[f.Path]) << f.Path;
    EXPECT_EQ(Sha256(copy), f.SHA256) << f.Path;
    EXPECT_EQ(Mode(folder / f.Path), 0600u) << f.Path;
    // The metadata is compared as exact text, so a changed key, order or indent fails here. Both
    // name fields are equal because each copy keeps its original name.
    EXPECT_EQ(ReadFile(folder / (f.Path + ".meta")),
              base::Sprintf("{\n  \"orig_rel\": \"%s\",\n  \"saved_as\": \"%s\",\n  \"timestamp\": \"%s\",\n"
                            "  \"size\": %d,\n  \"type\": \"lokalne\"\n}",
                            f.Path, f.Path, stamp, f.Size));
  }
  EXPECT_EQ(ReadFile(wc / "a.txt"), "theirs, longer\n");
  EXPECT_FALSE(StillConflicted());
  // One single report is expected, made after the last inspection found nothing left.
  EXPECT_EQ(conflicts, std::vector<int>{0});
  auto left = rc->inspectRecoveryConflicts(ctx, root, 2);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Resolving took the artifact's file but left its addition scheduled.
  auto scheduled = svc.Cli->Status(ctx, root, {"a.txt.mine"});
  ASSERT_TRUE(scheduled) << scheduled.error().Message();
  ASSERT_EQ(scheduled->size(), 1u);
  EXPECT_EQ(scheduled->front().Item, "missing");
  // The artifact is passed twice on purpose: the first pass reverts the addition, the second is
  // skipped as already seen.
  ASSERT_THAT(rc->cleanRecoveryArtifacts(ctx, root, {"a.txt.mine", "a.txt.mine"}), IsOk());
  auto st = svc.Cli->Status(ctx, root, {"a.txt.mine"});
  ASSERT_TRUE(st) << st.error().Message();
  // An empty status list passes as well as "none"; both mean Subversion no longer knows the file.
  for (const auto& e : *st) EXPECT_EQ(e.Item, "none") << e.Path;
  EXPECT_FALSE(fs::exists(wc / "a.txt.mine"));

  // A second application for the same plan finds nothing left to do but
  // the release.
  order.clear();
  // The expected list must match the inspection, which is now empty. The copy folder still exists,
  // so reaching mkdir again would fail; success shows that the call returned before it.
  plan.Expected.clear();
  auto release_again = [&]() -> base::Status {
    order.push_back("release");
    return base::Ok();
  };
  EXPECT_THAT(rc->applyRecoveryConflicts(ctx, root, plan, record, release_again), IsOk());
  EXPECT_EQ(order, std::vector<std::string>{"release"});
}

// Every refusal before the copies keeps the working copy as it was: the
// conflict stays, nothing is recorded or released.
TEST_F(RecoveryConflictsTest, RefusalsBeforeTheCopiesLeaveEverythingAsItWas) {
  MakeTextConflict();
  // The counters run across all cases, so one call in any of them also fails the cases after it.
  int records = 0;
  int releases = 0;
  auto record = [&](const std::string&, const std::vector<std::string>&) {
    ++records;
    return base::Ok();
  };
  auto release = [&] {
    ++releases;
    return base::Ok();
  };
  struct Case {
    const char* name;
    // The change is applied after planning, to the plan, the working copy or the clock, so that
    // the plan no longer fits.
    std::function<void(RecoveryConflictPlan&)> change;
    const char* error;
    // Whether the copy folder exists after the refusal; true only where the case itself created
    // it.
    bool folder_made;
  };
  const std::vector<Case> cases = {
      {"conflicted file edited since the plan", [&](RecoveryConflictPlan&) { WriteFile(wc / "a.txt", "edited\n"); },
       "conflicts or file contents changed; request a new plan", false},
      {"plan expired", [&](RecoveryConflictPlan&) { clock->Advance(std::chrono::minutes(11)); },
       "recovery plan expired during inspection", false},
      {"copy folder outside the conflict folder",
       [&](RecoveryConflictPlan& p) { p.CopyFolder = (wc / "docs" / "conflicted-copy-plan-1").string(); },
       "invalid conflict copy folder", false},
      {"copy folder already there", [&](RecoveryConflictPlan& p) { fs::create_directories(p.CopyFolder); },
       "File exists", true},
  };
  for (const Case& c : cases) {
    const std::string before = ReadFile(wc / "a.txt");
    // Each case needs its own plan: the expiry case leaves the clock 11 minutes ahead, past the 10
    // minutes of its plan, and a new plan counts from the advanced time.
    RecoveryConflictPlan plan = Plan();
    c.change(plan);
    EXPECT_THAT(rc->applyRecoveryConflicts(ctx, root, plan, record, release), FailsContaining(c.error)) << c.name;
    EXPECT_EQ(fs::exists(plan.CopyFolder), c.folder_made) << c.name;
    if (fs::exists(plan.CopyFolder)) {
      // A folder that was already there must not receive any copies.
      EXPECT_TRUE(fs::is_empty(plan.CopyFolder)) << c.name;
    }
    EXPECT_EQ(records, 0) << c.name;
    EXPECT_EQ(releases, 0) << c.name;
    EXPECT_TRUE(StillConflicted()) << c.name;
    // The folder and the edited text are put back to the starting state, so each later case meets
    // only its own obstacle.
    fs::remove_all(wc / "!kolizje");
    WriteFile(wc / "a.txt", before);
  }
  // The first identifier fails on its characters, the second on its length of zero.
  EXPECT_THAT(ConflictCopyFolder(root, "../x"), FailsWith("invalid conflict copy folder"));
  EXPECT_THAT(ConflictCopyFolder(root, ""), FailsWith("invalid conflict copy folder"));
}

// A copy that does not prove equal stops before anything is recorded: the
// copies made so far stay, and so does the conflict.
TEST_F(RecoveryConflictsTest, ACopyThatFailsItsProofKeepsTheHold) {
  MakeTextConflict();
  RecoveryConflictPlan plan = Plan();
  const fs::path folder = plan.CopyFolder;
  // The observer runs while a copy is being saved, before its hash is taken. Damaging only
  // a.txt.r1, third in byte order, stops the run between the second and fourth files.
  SetConflictSyncObserverForTesting([&](const std::string& path) {
    if (path == (folder / "a.txt.r1").string()) WriteFile(path, "damaged\n");
  });
  int records = 0;
  auto st = rc->applyRecoveryConflicts(
      ctx, root, plan,
      [&](const std::string&, const std::vector<std::string>&) {
        ++records;
        return base::Ok();
      },
      [] { return base::Ok(); });
  // The observer captures the local folder by reference, so it has to be removed before this test
  // ends.
  SetConflictSyncObserverForTesting(nullptr);
  EXPECT_THAT(st, FailsWith("conflict backup verification failed; HOLD retained"));
  EXPECT_EQ(records, 0);
  // The two copies made before the damaged one stay, and a.txt.r2 was never reached.
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  EXPECT_TRUE(fs::exists(folder / "a.txt.mine"));
  EXPECT_FALSE(fs::exists(folder / "a.txt.r2"));
  EXPECT_TRUE(StillConflicted());
}

// A failed record keeps the copies and the conflict; nothing is released.
TEST_F(RecoveryConflictsTest, AFailedRecordKeepsTheConflict) {
  MakeTextConflict();
  RecoveryConflictPlan plan = Plan();
  // After the postponed update a.txt holds the merged text with conflict markers, no longer the
  // plain "mine" text. Both versions must be found among the copies.
  const std::string merged = ReadFile(wc / "a.txt");
  bool released = false;
  EXPECT_THAT(rc->applyRecoveryConflicts(
                  ctx, root, plan,
                  [](const std::string&, const std::vector<std::string>&) { return base::Fail("intent write failed"); },
                  [&] {
                    released = true;
                    return base::Ok();
                  }),
              FailsWith("intent write failed"));
  // The record's error comes back unchanged, and neither release nor resolve has run by then.
  EXPECT_FALSE(released);
  EXPECT_TRUE(StillConflicted());
  EXPECT_EQ(ReadFile(fs::path(plan.CopyFolder) / "a.txt"), merged);
  EXPECT_EQ(ReadFile(fs::path(plan.CopyFolder) / "a.txt.mine"), "mine\n");
}

// Property conflicts are not settled here: the plan needs the rebuild.
TEST_F(RecoveryConflictsTest, APropertyConflictIsRefused) {
  // Both sides add the same property with different values and leave the text alone. The property
  // column shows the conflict while the item column does not, which the inspection refuses before
  // it asks for any details.
  ASSERT_TRUE(repo().SvnOk({"propset", "colour", "red", (wc / "a.txt").string()}));
  ASSERT_TRUE(repo().SvnOk({"propset", "colour", "blue", (other / "a.txt").string()}, {.user = "bob"}));
  ASSERT_TRUE(repo().SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
  ASSERT_TRUE(repo().SvnOk({"update", "--accept", "postpone", root}));
  EXPECT_THAT(rc->inspectRecoveryConflicts(ctx, root, 2), FailsWith("unsupported tree/property conflict: a.txt"));
}

// Artifacts that came back, or whose status is anything but gone, keep the
// hold; a client that cannot revert cannot clean.
TEST_F(RecoveryConflictsTest, ArtifactCleanupRefusesWhatItCannotProveGone) {
  // The file exists on disk, so cleanup stops before it asks for a status or reverts anything.
  WriteFile(wc / "stray.txt", "x\n");
  EXPECT_THAT(rc->cleanRecoveryArtifacts(ctx, root, {"stray.txt"}),
              FailsWith("conflict artifact reappeared: stray.txt; HOLD retained"));
  // A versioned file removed by hand and scheduled for deletion is neither
  // clean nor merely missing.
  ASSERT_TRUE(repo().SvnOk({"delete", (wc / "docs" / "b.txt").string()}));
  // The file is gone from disk and passes the existence check, but its status "deleted" is neither
  // "none" nor "missing".
  EXPECT_THAT(rc->cleanRecoveryArtifacts(ctx, root, {"docs/b.txt"}),
              FailsWith("conflict artifact status changed: docs/b.txt"));
  // The path check comes first, so nothing outside the working copy is looked at.
  EXPECT_THAT(rc->cleanRecoveryArtifacts(ctx, root, {"../escape.txt"}), FailsWith("unsafe intent path"));
  EXPECT_THAT(rc->cleanRecoveryArtifacts(ctx, root, {}), IsOk());

  Scripted<> plain;
  plain.Bind();
  RecoveryConflicts no_revert(std::make_shared<ServiceRecoveryHost>(&plain.svc));
  // Support for revert is checked before the list is walked, so the named artifact does not need
  // to exist.
  EXPECT_THAT(no_revert.cleanRecoveryArtifacts(plain.ctx, plain.wc.string(), {"a.txt.mine"}),
              FailsWith("conflict artifact cleanup requires SVN revert"));
}

// Conflict metadata that names no base or theirs file is refused.
TEST(RecoveryConflictMetadata, IncompleteMetadataIsRefused) {
  struct Reader : FakeClient {
    // Only the conflict reader is offered, which is what the inspection asks for. The test swaps
    // the detail between cases.
    bool Offers(client::Operation op) const override { return op == client::Operation::kConflictDetails; }
    client::ConflictDetail detail;
    base::Result<std::vector<client::ConflictDetail>> ConflictDetails(const base::Context&, const std::string&,
                                                                      const std::string&) override {
      return std::vector<client::ConflictDetail>{detail};
    }
  };
  Scripted<Reader> f;
  f.Bind();
  WriteFile(f.wc / "a.txt", "x\n");
  // The entry is a text conflict with clean properties, so it passes the kind check and the
  // inspection goes on to the metadata.
  f.cli->status = [](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    return std::vector<client::StatusEntry>{{"a.txt", "conflicted", "none", true}};
  };
  // This equals the head passed below; any other number would end the inspection at the revision
  // check.
  f.cli->revision = [](const std::string&) -> base::Result<int64_t> { return 4; };
  RecoveryConflicts rc(std::make_shared<ServiceRecoveryHost>(&f.svc));
  // The fields are type, base, mine and theirs. The cases lack base, lack theirs, or name every
  // file under the type "tree". An empty mine is no case here because the inspection accepts it.
  const std::vector<client::ConflictDetail> cases = {
      {"text", "", "a.txt.mine", "a.txt.r4"},
      {"text", "a.txt.r3", "a.txt.mine", ""},
      {"tree", "a.txt.r3", "a.txt.mine", "a.txt.r4"},
  };
  for (const auto& d : cases) {
    f.cli->detail = d;
    EXPECT_THAT(rc.inspectRecoveryConflicts(f.ctx, f.wc.string(), 4),
                FailsWith("unsupported or incomplete conflict metadata"))
        << d.Type << " " << d.Base << " " << d.Theirs;
  }
}

}  // namespace
}  // namespace tavrel::commit
