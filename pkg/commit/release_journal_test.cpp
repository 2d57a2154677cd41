// release_journal_test.cpp: the road of Explorer file releases: refusals before the operation, journals, status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/svntest/repo.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/integrity.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// A clean status answer for every asked path.
std::shared_ptr<FakeClient> CleanClient() {
  auto cli = std::make_shared<FakeClient>();
  cli->status = [](const std::vector<std::string>& paths) {
    std::vector<client::StatusEntry> out;
    // Echoes the asked path back with item normal, props none and no conflict, which is what
    // WithFileRelease demands of the one entry it accepts.
    for (const auto& p : paths) out.push_back({p, "normal", "none", false});
    return base::Result<std::vector<client::StatusEntry>>(out);
  };
  return cli;
}

// A service bound to one fresh working copy, with counters for the operation and the completion.
// The client is left unset, because some tests need a service without one while they stage events
// or provoke a busy refusal.
struct ReleaseFixture : ::testing::Test {
  TempDir tmp;
  // Built from tmp, so tmp has to be declared before it: members are initialised in the order of
  // their declaration.
  fs::path wc = MakeWorkingCopy(tmp.path());
  base::Context ctx = base::Context::Background();
  Service svc;
  int ran = 0;
  int completed = 0;

  ReleaseFixture() {
    svc.BindWorkingCopy("repo1", wc.string());
    svc.setCachePath((wc / ".tavrel" / "commit_cache" / "cache.json").string());
  }
  // The closure counts and then succeeds, so ran stays put when a release is refused before its
  // operation and grows by one when the operation is entered, even if a later step fails.
  std::function<base::Status()> Op() {
    return [this] {
      ++ran;
      return base::Ok();
    };
  }
  // A list of one, the largest size that WithFileRelease accepts. It runs after the operation and
  // after a further look at the context, so completed can lag behind ran.
  std::vector<std::function<base::Status()>> Completion() {
    return {[this] {
      ++completed;
      return base::Ok();
    }};
  }
  base::Status Release(const std::string& path, bool recovery = false) {
    return svc.WithFileRelease(ctx, wc.string(), path, recovery, Op(), Completion());
  }
  // The body is the same for any name, so the differing errors in the journal table come from
  // which files are present and not from what they hold.
  void Journal(const char* name) { WriteFile(StateDir(wc) / name, "{}"); }
};

// The argument check is the first statement of WithFileRelease, ahead of the pause, the locks and
// the client, so a refusal here must leave no trace in any counter.
TEST_F(ReleaseFixture, RefusesBadPathsAndOperationsBeforeAnything) {
  svc.Cli = CleanClient();
  // Backslash, colon, NUL, tab and line breaks are refused wherever they stand; the empty path,
  // the dots, a leading slash and a leading "../" have tests of their own; the rest, such as
  // "a//f" or "d/.Svn/x", falls to CleanSegments. The NUL case needs its explicit length of 3, or
  // the literal would end at the NUL and become the valid path "a".
  const std::string bad[] = {"",
                             ".",
                             "..",
                             "/abs/f.txt",
                             "a\\b.txt",
                             "c:f.txt",
                             "a\tb",
                             "a\nb",
                             "a\rb",
                             std::string("a\0b", 3),
                             "./f.txt",
                             "a/./f",
                             "a//f",
                             "a/",
                             "a/../f",
                             "../f",
                             ".svn",
                             ".SVN/wc",
                             "d/.Svn/x",
                             ".tavrel",
                             "d/.TAVREL/state"};
  for (const auto& p : bad) {
    EXPECT_EQ(base::ErrorText(Release(p)), "invalid file release operation") << p;
  }
  // A nullptr becomes an empty std::function, which the check for a missing operation catches. The
  // empty completion list is valid, so it is not the cause of the refusal.
  EXPECT_EQ(base::ErrorText(svc.WithFileRelease(ctx, wc.string(), "f.txt", false, nullptr, {})),
            "invalid file release operation");
  // Path and operation are valid here, so the count of two completions is all that can lead to the
  // refusal.
  auto two = Completion();
  two.push_back(two.front());
  EXPECT_EQ(base::ErrorText(svc.WithFileRelease(ctx, wc.string(), "f.txt", false, Op(), two)),
            "invalid file release operation");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(completed, 0);
  auto* cli = static_cast<FakeClient*>(svc.Cli.get());
  // The client would have answered with a clean status, so zero calls show that the refusals came
  // before it was asked.
  EXPECT_EQ(cli->status_calls, 0);

  // Names that merely contain the administrative names are fine.
  EXPECT_TRUE(Release("d/.svnignore.txt"));
  EXPECT_TRUE(Release("my.tavrel/f"));
  // Just the two accepted names reached the operation; the refused ones above added nothing.
  EXPECT_EQ(ran, 2);
}

// Walks through reasons for which the guards report a busy writer. They are set up one at a time
// and lifted again, so the release at the end shows that none of them lingers.
TEST_F(ReleaseFixture, BusyWriterRefusals) {
  // No client.
  EXPECT_TRUE(base::Is(Release("f.txt").error(), ErrLocalStatusBusy()));
  svc.Cli = CleanClient();
  // Another root.
  TempDir other;
  // A well-formed working copy, but svc is bound to a different root, and the guards are asked
  // about the root passed in the call.
  const fs::path wc2 = MakeWorkingCopy(other.path());
  EXPECT_EQ(base::ErrorText(svc.WithFileRelease(ctx, wc2.string(), "f.txt", false, Op(), {})),
            "working copy writer is busy");
  // A blocked commit writer.
  svc.setCommitWriterBlocked(true);
  EXPECT_EQ(base::ErrorText(Release("f.txt")), "working copy writer is busy");
  // Lifted before the next step, otherwise the block would also explain the refusal that is
  // expected from the transaction file.
  svc.setCommitWriterBlocked(false);
  // An unresolved commit transaction.
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "attempting"})");
  EXPECT_EQ(base::ErrorText(Release("f.txt")), "working copy writer is busy");
  // The file is still there, but its phase is now done: a finished transaction does not hold up a
  // release, so the journal need not be deleted first.
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "done"})");
  EXPECT_TRUE(Release("f.txt"));
  // Four refusals and one success so far, hence one run of the operation and one of the
  // completion.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(completed, 1);
}

// The staging area is searched before svn status is asked, so the number of status calls tells
// which of the two checks gave the answer.
TEST_F(ReleaseFixture, StagedWorkOnThePathIsRefusedBeforeTheStatusIsRead) {
  // Staged without a client, so intake keeps every event.
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "mod.txt", OpType::Modified),
                                          MakeEvent(wc.string(), "to.txt", OpType::Renamed, "from.txt"),
                                          MakeEvent(wc.string(), "dir", OpType::Added, "", true),
                                          MakeEvent(wc.string(), "deep/x/y.txt", OpType::Added)});
  // The table below means nothing unless all four events are staged: a lost one would turn an
  // expected refusal into a success.
  ASSERT_EQ(ServiceTestPeer(svc).stagingLen(), 4);
  auto cli = CleanClient();
  svc.Cli = cli;
  // Staged and released paths clash when they are equal or one lies below the other, by whole
  // segments. "from.txt" is busy through the old name of the rename, "dir/f.txt" through the
  // staged folder above it, and "deep" through deep/x/y.txt below it. "mod.txt2" and "deep/xy/z"
  // merely share leading characters with a staged path and pass.
  struct Case {
    std::string path;
    bool busy;
  } cases[] = {
      {"mod.txt", true},       {"to.txt", true},  {"from.txt", true},   {"dir/f.txt", true},
      {"deep", true},          {"deep/x", true},  {"mod.txt2", false},  {"mo", false},
      {"from.txt.bak", false}, {"dirx/f", false}, {"deep/xy/z", false},
  };
  for (const auto& c : cases) {
    // The fake keeps counting across the cases, so each one is compared with the count taken just
    // before it.
    const int calls = cli->status_calls;
    base::Status st = Release(c.path);
    if (c.busy) {
      EXPECT_EQ(base::ErrorText(st), "working copy writer is busy") << c.path;
      EXPECT_EQ(cli->status_calls, calls) << c.path;
    } else {
      EXPECT_TRUE(st) << c.path << ": " << base::ErrorText(st);
      // A path that passes the staging search costs exactly one status read.
      EXPECT_EQ(cli->status_calls, calls + 1) << c.path;
    }
  }
  // Five of the eleven cases are not busy, and each of these ran the operation once.
  EXPECT_EQ(ran, 5);
}

// A release needs exactly one status entry, for the very path, with normal content, normal or no
// properties and no conflict. Anything else counts as local work that is not published yet.
TEST_F(ReleaseFixture, StatusMustBeOneCleanEntryForThePath) {
  auto cli = std::make_shared<FakeClient>();
  // The fake captures this by reference, so assigning a new value changes its next reply without
  // replacing the client.
  std::vector<client::StatusEntry> answer;
  cli->status = [&](const std::vector<std::string>& paths) -> base::Result<std::vector<client::StatusEntry>> {
    // Status must be asked for the released file alone; a wider question could bring back more
    // than the single entry the check allows.
    EXPECT_EQ(paths, std::vector<std::string>{"d/f.txt"});
    return answer;
  };
  svc.Cli = cli;
  // "d\f.txt" passes as an answer because backslashes are turned into slashes before the
  // comparison, although the same spelling is refused as a request. Empty props fail, since just
  // "normal" and "none" are accepted. Two entries fail even though both are clean, and so does an
  // empty answer.
  struct Case {
    std::vector<client::StatusEntry> status;
    bool ok;
  } cases[] = {
      {{{"d/f.txt", "normal", "none", false}}, true},
      {{{"d/f.txt", "normal", "normal", false}}, true},
      {{{"d\\f.txt", "normal", "none", false}}, true},
      {{{"d/f.txt", "modified", "none", false}}, false},
      {{{"d/f.txt", "normal", "modified", false}}, false},
      {{{"d/f.txt", "normal", "", false}}, false},
      {{{"d/f.txt", "normal", "none", true}}, false},
      {{{"d/f.txt", "unversioned", "none", false}}, false},
      {{{"d/g.txt", "normal", "none", false}}, false},
      {{}, false},
      {{{"d/f.txt", "normal", "none", false}, {"d/f.txt", "normal", "none", false}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    answer = cases[i].status;
    base::Status st = Release("d/f.txt");
    EXPECT_EQ(base::ErrorText(st), cases[i].ok ? "" : "file release awaits publication of local changes") << i;
    if (!cases[i].ok) {
      EXPECT_TRUE(base::Is(st.error(), ErrFileReleaseLocalWork())) << i;
    }
  }
  // The first three rows are the ones that pass.
  EXPECT_EQ(ran, 3);

  // A status that can't be read is not taken for local work: the client's own error comes back,
  // and the operation is not run.
  cli->status = [](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    return base::Fail("svn status exploded");
  };
  EXPECT_EQ(base::ErrorText(Release("d/f.txt")), "svn status exploded");
  EXPECT_EQ(ran, 3);
}

// The recovery flag must agree with the presence of the release journal, while a file deletion or
// tree move journal stops both kinds of call.
TEST_F(ReleaseFixture, JournalsDecideBetweenNewReleasesAndRecoveries) {
  svc.Cli = CleanClient();
  // In the second row a recovery finds no journal; the guards would call that a busy writer, so
  // WithFileRelease replaces the error with the pending release. The third row keeps the marker's
  // own message, because just the busy error is replaced. Where a deletion or tree journal stands
  // beside the release journal, the error names the former.
  struct Case {
    std::vector<const char*> journals;
    bool recovery;
    std::string err;
  } cases[] = {
      {{}, false, ""},
      {{}, true, "local file release recovery is pending"},
      {{kWorkingCopyRecoveryMarker}, true, "unfinished local SVN operation is awaiting recovery"},
      {{kFileReleaseJournal}, false, "local file release recovery is pending"},
      {{kFileReleaseJournal}, true, ""},
      {{kRemoteFileDeleteJournal}, false, "local file deletion recovery is pending"},
      {{kRemoteFileDeleteJournal, kFileReleaseJournal}, true, "local file deletion recovery is pending"},
      {{kRemoteTreeJournal}, false, "local tree move recovery is pending"},
      {{kRemoteTreeJournal, kFileReleaseJournal}, true, "local tree move recovery is pending"},
  };
  for (const auto& c : cases) {
    // Clears the journals of the previous row, which would otherwise decide this one too. The
    // folder is made again so that the journals can be written into it.
    fs::remove_all(StateDir(wc));
    fs::create_directories(StateDir(wc));
    for (const char* j : c.journals) Journal(j);
    const int before = ran;
    base::Status st = Release("f.txt", c.recovery);
    EXPECT_EQ(base::ErrorText(st), c.err) << c.recovery << " " << c.journals.size();
    EXPECT_EQ(ran, before + (c.err.empty() ? 1 : 0));
    if (!c.err.empty()) {
      // Holds for each refused row, including the one whose busy error was replaced, so a caller
      // can recognise them by this one test.
      EXPECT_TRUE(IsLocalMutationPending(st.error())) << c.err;
    }
  }
}

// The staged change and the failing status would each refuse an ordinary release of f.txt. A
// recovery finishes a release that was already begun, so it goes through neither check.
TEST_F(ReleaseFixture, RecoverySkipsTheStagingAndStatusTests) {
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "f.txt", OpType::Modified)});
  auto cli = std::make_shared<FakeClient>();  // any status read fails
  svc.Cli = cli;
  // Without this file the call would be refused before the skipped checks matter, since a recovery
  // requires a pending release.
  Journal(kFileReleaseJournal);
  EXPECT_TRUE(Release("f.txt", true));
  EXPECT_EQ(cli->status_calls, 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(completed, 1);
}

TEST_F(ReleaseFixture, UninspectableJournalCountsAsPending) {
  // A link loop in place of the state folder: inspection fails with ELOOP.
  fs::remove_all(StateDir(wc));
  // The target is relative to the link's own folder and so names the link itself.
  fs::create_symlink("state", StateDir(wc));
  // When the folder can't be inspected the answer is "pending", which refuses new releases instead
  // of letting one start over a journal nobody could see.
  EXPECT_TRUE(HasPendingFileRelease(wc));
  // A plain absence, also through a file standing where the folder should be.
  fs::remove(StateDir(wc));
  EXPECT_FALSE(HasPendingFileRelease(wc));
  WriteFile(StateDir(wc), "not a folder");
  // Here the lookup fails because a parent is no folder, so no journal can exist below it; this
  // counts as absence and not as a failed inspection.
  EXPECT_FALSE(HasPendingFileRelease(wc));
  // A dangling link is not followed: the journal path exists.
  fs::remove(StateDir(wc));
  fs::create_directories(StateDir(wc));
  fs::create_symlink("nowhere", StateDir(wc) / kFileReleaseJournal);
  EXPECT_TRUE(HasPendingFileRelease(wc));
}

// Follows the steps around the operation in order: its own failure, the completion's failure, the
// scanner's fence, and a context that ends during or before it.
TEST_F(ReleaseFixture, FailuresFenceAndCancellation) {
  svc.Cli = CleanClient();
  // The operation's failure comes back unchanged; the completion is skipped.
  auto failing = [] { return base::Fail("release broke"); };
  EXPECT_EQ(base::ErrorText(svc.WithFileRelease(ctx, wc.string(), "f.txt", false, failing, Completion())),
            "release broke");
  EXPECT_EQ(completed, 0);
  // The completion's result is the answer.
  std::vector<std::function<base::Status()>> bad_completion{[] { return base::Fail("completion broke"); }};
  EXPECT_EQ(base::ErrorText(svc.WithFileRelease(ctx, wc.string(), "f.txt", false, Op(), bad_completion)),
            "completion broke");
  // The failing lambda above does not count, so the one run belongs to the release whose
  // completion broke: by then the operation has been done and is not undone here.
  EXPECT_EQ(ran, 1);

  // The scanner's fence wraps the operation for exactly this path.
  std::vector<std::string> fenced;
  ScannerOf(svc).FenceFileRelease = [&](const base::Context&, const std::string& path,
                                        const std::function<base::Status()>& op) {
    fenced.push_back(path);
    return op();
  };
  EXPECT_TRUE(Release("d/f.txt"));
  EXPECT_EQ(fenced, std::vector<std::string>{"d/f.txt"});
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(completed, 1);

  // A context that ends during the operation: its error, no completion.
  auto [cctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init capture puts a copy of the structured binding into the closure; ran and the rest are
  // taken by reference.
  auto cancelling = [&, cancel = cancel] {
    ++ran;
    cancel();
    // Success is returned on purpose: the error expected below must come from the look at the
    // context after the operation, not from the operation.
    return base::Ok();
  };
  base::Status st = svc.WithFileRelease(cctx, wc.string(), "f.txt", false, cancelling, Completion());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
  EXPECT_EQ(ran, 3);
  // Still 1 from the fenced release: a cancelled context keeps the completion from running
  // although the operation has finished.
  EXPECT_EQ(completed, 1);
  // A context already ended: nothing runs.
  st = svc.WithFileRelease(cctx, wc.string(), "f.txt", false, Op(), Completion());
  ASSERT_FALSE(st);
  EXPECT_EQ(ran, 3);
}

// A released file holds no delivered bytes any more: its verified receipt
// goes once the release is complete, and only then.
TEST_F(ReleaseFixture, CompletedReleaseRetiresTheVerifiedReceiptOfItsPath) {
  svc.Cli = CleanClient();
  // Begin alone leaves a receipt pending, and finish turns it into a verified one. A failed ASSERT
  // leaves just this lambda and not the test, so the later has() checks would be the ones to show
  // a missing receipt.
  auto put = [&](const std::string& path, bool finish) {
    AnchorIntegrityRecord r;
    r.path = path;
    r.url = "https://svn.example/repo";
    r.identity = "tavrel.remote/v1:7:5:" + path;
    r.file_id = "1:2";
    r.revision = 7;
    r.size = 5;
    r.sha256 = std::string(64, 'a');
    ASSERT_TRUE(BeginAnchorIntegrity(wc.string(), &r, false));
    if (finish) {
      ASSERT_TRUE(FinishAnchorIntegrity(wc.string(), true, "", r));
    }
  };
  auto has = [&](const std::string& path) { return ReadAnchorIntegrity(wc.string(), path).has_value(); };
  // Two verified receipts and one pending: f is released, g stays as the untouched neighbour, and
  // p shows what happens to an unverified one.
  put("d/f.txt", true);
  put("d/g.txt", true);
  put("d/p.txt", false);

  // A completion that fails leaves the release unfinished: the receipt stays.
  std::vector<std::function<base::Status()>> bad_completion{[] { return base::Fail("completion broke"); }};
  EXPECT_EQ(base::ErrorText(svc.WithFileRelease(ctx, wc.string(), "d/f.txt", false, Op(), bad_completion)),
            "completion broke");
  EXPECT_TRUE(has("d/f.txt"));
  // So does a refused release (staged without a client, so intake keeps it).
  svc.Cli = nullptr;
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc.string(), "d/g.txt", OpType::Modified)});
  svc.Cli = CleanClient();
  // Makes sure that the refusal below comes from the staged change and not from something else.
  ASSERT_EQ(ServiceTestPeer(svc).stagingLen(), 1);
  EXPECT_EQ(base::ErrorText(Release("d/g.txt")), "working copy writer is busy");
  EXPECT_TRUE(has("d/g.txt"));

  // The same path as in the failed attempt. Op writes no journal, so the retry is an ordinary
  // release, and this time it reaches the retirement at the end.
  EXPECT_TRUE(Release("d/f.txt"));
  auto gone = ReadAnchorIntegrity(wc.string(), "d/f.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsNotExist(gone.error())) << gone.error().Message();
  // Retirement is given just the released path, so the receipt of a neighbour in the same folder
  // survives.
  EXPECT_TRUE(has("d/g.txt"));
  // A receipt still waiting for verification is never dropped here.
  EXPECT_TRUE(Release("d/p.txt"));
  // The release itself succeeds; the receipt is still there and still pending.
  EXPECT_EQ(ReadAnchorIntegrity(wc.string(), "d/p.txt")->phase, kIntegrityPhasePending);
  // A release in an ordinary working copy has no receipts to retire.
  TempDir plain;
  const fs::path other = MakeWorkingCopy(plain.path());
  Service bare;
  bare.Cli = CleanClient();
  bare.BindWorkingCopy("repo2", other.string());
  // A failed retirement is merely logged by WithFileRelease, so this result depends on the release
  // steps alone.
  EXPECT_TRUE(bare.WithFileRelease(ctx, other.string(), "f.txt", false, Op(), Completion()));
}

// The pause is asked right after the argument check, before admission, the operation lock and the
// client.
TEST_F(ReleaseFixture, PausedRepositoryIsRefusedFirst) {
  svc.Cli = CleanClient();
  runtime::SyncPause pause;
  svc.Pause = &pause;
  pause.SetManual(true);
  base::Status st = Release("f.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), runtime::ErrSyncPaused())) << st.error().Message();
  EXPECT_EQ(ran, 0);
  // The same call passes once the pause is lifted, so the refusal left nothing behind that blocks
  // the path.
  pause.SetManual(false);
  EXPECT_TRUE(Release("f.txt"));
  // pause is a local and is destroyed before the fixture's service, which must not be left with a
  // pointer to it.
  svc.Pause = nullptr;
}

// The status test against a real working copy and the real helper.
TEST(FileReleaseRealStatus, OnlyCleanVersionedFilesAreReleased) {
  // Needs the built helper program; without it the test is skipped and does not count as failed.
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo repo = std::move(*made);
  ASSERT_TRUE(repo.Commit({{"clean.txt", "c\n"},
                           {"mod.txt", "m\n"},
                           {"prop.txt", "p\n"},
                           {"conflict.txt", "base\n"},
                           {"d/deep.txt", "d\n"}}));
  const fs::path wc = repo.dir() / "wc";
  // A second checkout, used to commit a competing change so that the update of wc meets a real
  // conflict.
  const fs::path other = repo.dir() / "other";
  ASSERT_TRUE(repo.Checkout(wc));
  ASSERT_TRUE(repo.Checkout(other, "bob"));
  // A checkout brings just the committed files, so the service's own folders are made by hand.
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");
  WriteFile(wc / "mod.txt", "changed\n");
  // Changes a property but not the content: svn then reports a normal item with modified props,
  // the case that the item test alone would miss.
  ASSERT_TRUE(repo.SvnOk({"propset", "k", "v", (wc / "prop.txt").string()}));
  WriteFile(wc / "new.txt", "unversioned\n");
  // Both checkouts change the same single line of the file. The other one commits first, and the
  // postponed update leaves the conflict unresolved in wc.
  WriteFile(wc / "conflict.txt", "mine\n");
  WriteFile(other / "conflict.txt", "theirs\n");
  ASSERT_TRUE(repo.SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
  ASSERT_TRUE(repo.SvnOk({"update", "--accept", "postpone", wc.string()}));

  Service svc;
  client::Options o;
  o.NativeSVNPath = HelperPath();
  svc.Cli = client::New(o);
  svc.BindWorkingCopy("repo1", wc.string());
  const auto ctx = base::Context::Background();
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {"clean.txt", ""},
      {"d/deep.txt", ""},
      {"mod.txt", "file release awaits publication of local changes"},
      {"prop.txt", "file release awaits publication of local changes"},
      {"new.txt", "file release awaits publication of local changes"},
      {"conflict.txt", "file release awaits publication of local changes"},
  };
  for (const auto& c : cases) {
    bool ran = false;
    base::Status st = svc.WithFileRelease(ctx, wc.string(), c.path, false,
                                          [&] {
                                            ran = true;
                                            return base::Ok();
                                          },
                                          {});
    EXPECT_EQ(base::ErrorText(st), c.err) << c.path;
    // The operation must run exactly when no error is expected, so a refusal that came too late
    // would show up here.
    EXPECT_EQ(ran, c.err.empty()) << c.path;
  }
}

}  // namespace
}  // namespace tavrel::commit
