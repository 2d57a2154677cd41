// sync_pause_test.cpp: admissions, pauses, the lease and the pause file.
#include "pkg/runtime/sync_pause.hpp"

#include <chrono>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/snapshotfile/snapshot_file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// These tests drive one SyncPause through admissions, pauses, the announcement lease and the pause
// file, and read the outcome back through returned errors, status calls and signals. The fixture
// builds it on a fake clock, which the contexts share, so a lease ages only when a test advances
// that clock. Each admission hands back a Leave, and the in-flight count behind the draining flags
// drops only once it is called. Tests of the file call LoadRepoPauses first, since that call sets
// the path; without it SetRepo changes memory alone.
class SyncPauseTest : public ::testing::Test {
 protected:
  // The rename hook is set through a free function and so outlives a test. Clearing it here covers
  // a test that returns early from a failed assertion, whose hook would otherwise still refer to
  // that test's dead locals.
  void TearDown() override { snapshotfile::testing::SetRenameForTesting(nullptr); }

  // A refusal is reported with EXPECT because the ASSERT macros return without a value and cannot
  // be used in a function that returns a Leave.
  Leave MustEnter(const Context& ctx, std::string_view repo, bool commit) {
    auto r = sp_.Enter(ctx, repo, commit);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Leave();
  }

  // A failed ASSERT here leaves only this helper, and the calling test carries on with its next
  // line.
  void ExpectRefused(const base::Result<Leave>& r, const base::Error& want) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), want)) << r.error().Message();
  }

  // Declared before sp_ and ctx_ because both are initialised from it, and members are initialised
  // in declaration order.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  SyncPause sp_{clock_};
  Context ctx_ = Context::Background(clock_);
  TempDir dir_;
};

TEST_F(SyncPauseTest, ErrorTexts) {
  EXPECT_EQ(ErrSyncPaused().Message(), "synchronization is paused");
  EXPECT_EQ(ErrDraftExpired().Message(), "announcement editor lease is no longer active");
}

TEST_F(SyncPauseTest, ManualAndRepoPausesRefuseAdmission) {
  // The pause is tied to one working copy: "a" is refused for commits and polls alike, while "b"
  // is still admitted.
  ASSERT_TRUE(sp_.SetRepo("a", true));
  ExpectRefused(sp_.Enter(ctx_, "a", true), ErrSyncPaused());
  ExpectRefused(sp_.Enter(ctx_, "a", false), ErrSyncPaused());
  // Calling the returned Leave in the same statement enters and leaves at once, so nothing stays
  // in flight for the checks that follow.
  MustEnter(ctx_, "b", true)();
  EXPECT_TRUE(sp_.Paused("a"));
  EXPECT_FALSE(sp_.Paused("b"));

  sp_.SetManual(true);
  EXPECT_TRUE(sp_.Paused("b"));
  ExpectRefused(sp_.Enter(ctx_, "b", false), ErrSyncPaused());
  sp_.SetManual(false);
  MustEnter(ctx_, "b", false)();
}

TEST_F(SyncPauseTest, EndedContextIsRefusedFirst) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  // Nothing is paused here, so the context's own error is the only ground for refusal. The null
  // form has to report it too, although it admits everything else.
  ExpectRefused(sp_.Enter(ctx, "a", true), base::ErrCanceled());
  ExpectRefused(Enter(nullptr, ctx, "a", true), base::ErrCanceled());
}

TEST_F(SyncPauseTest, DrainingFollowsCommitsAndPullsInFlight) {
  Leave commit = MustEnter(ctx_, "a", true);
  EXPECT_FALSE(sp_.RepoStatus("a").draining) << "not paused, so not draining";
  // Pausing does not wait for the commit admitted above, nor fail because of it. The pause holds
  // at once, and draining tells that old work is still running.
  ASSERT_TRUE(sp_.SetRepo("a", true));
  EXPECT_TRUE(sp_.RepoStatus("a").paused);
  EXPECT_TRUE(sp_.RepoStatus("a").draining);
  commit();
  // If the second call lowered the count again, it would go from 0 to -1, and the next commit
  // would bring it back to 0 and look idle.
  commit();  // once-only
  EXPECT_FALSE(sp_.RepoStatus("a").draining);

  Leave poll = MustEnter(ctx_, "b", false);
  // A poll is in flight, but draining is reported only together with a pause, a lease or an
  // announcement commit, so it is still false.
  EXPECT_FALSE(sp_.Status().draining);
  sp_.SetManual(true);
  auto st = sp_.Status();
  EXPECT_TRUE(st.manual);
  EXPECT_TRUE(st.draining);
  EXPECT_FALSE(sp_.RepoStatus("b").paused) << "the manual pause is not the working copy's own";
  poll();
  EXPECT_FALSE(sp_.Status().draining);
}

TEST_F(SyncPauseTest, PullAdmittedBeforePauseSeesItsSignalFire) {
  auto pull = sp_.EnterPull(ctx_, "a");
  ASSERT_TRUE(pull);
  // A second pull on another working copy shows which pauses reach it: the pause of "a" must pass
  // it by, the manual pause must stop it.
  auto other = sp_.EnterPull(ctx_, "b");
  ASSERT_TRUE(other);
  auto sig = PullPauseSignal(pull->ctx);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->Fired());
  // The signal is attached to the child context that EnterPull returns; the parent context stays
  // without one.
  EXPECT_FALSE(PullPauseSignal(ctx_));

  ASSERT_TRUE(sp_.SetRepo("a", true));
  EXPECT_TRUE(sig->Fired());
  EXPECT_FALSE(PullPauseSignal(other->ctx)->Fired());
  // A resume does not un-stop the pull.
  ASSERT_TRUE(sp_.SetRepo("a", false));
  EXPECT_TRUE(sig->Fired());

  sp_.SetManual(true);
  EXPECT_TRUE(PullPauseSignal(other->ctx)->Fired());
  // A fired signal only asks the pull to stop. The pull counts as in flight until its Leave is
  // called, so with the manual pause still on, draining clears only after both calls.
  pull->leave();
  other->leave();
  EXPECT_FALSE(sp_.Status().draining);
}

TEST_F(SyncPauseTest, PullUnderManualPauseIsRefusedBeforeAnySignal) {
  sp_.SetManual(true);
  // A refused pull yields an error in place of a PullAdmission, so there is no child context and
  // no signal to wait on.
  auto pull = sp_.EnterPull(ctx_, "a");
  ASSERT_FALSE(pull);
  EXPECT_TRUE(base::Is(pull.error(), ErrSyncPaused()));
  sp_.SetManual(false);
  EXPECT_FALSE(sp_.Status().draining);
}

TEST_F(SyncPauseTest, LeaseBlocksOrdinaryCommitsButNotPolls) {
  auto ready = sp_.Draft("t1", "a", "begin");
  // The result itself tests true when the call succeeded; the ready flag is the value inside it. A
  // successful Draft can therefore still carry false.
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_TRUE(sp_.Status().draft);

  MustEnter(ctx_, "a", false)();
  ExpectRefused(sp_.Enter(ctx_, "a", true), ErrSyncPaused());
  // The lease names "a", yet it holds back ordinary commits to every working copy, "b" included.
  ExpectRefused(sp_.Enter(ctx_, "b", true), ErrSyncPaused());

  auto with_token = WithDraft(ctx_, "t1");
  EXPECT_EQ(DraftToken(with_token), "t1");
  EXPECT_EQ(DraftToken(ctx_), "");
  // Admitted because the token and the working copy both match the lease and no other commit is in
  // flight.
  Leave announce = MustEnter(with_token, "a", true);
  // A second commit with the token while the first is in flight.
  ExpectRefused(sp_.Enter(with_token, "a", true), ErrDraftExpired());
  EXPECT_TRUE(sp_.Status().draining);
  announce();
  // The lease outlives the announcement commit.
  EXPECT_TRUE(sp_.Status().draft);
  ExpectRefused(sp_.Enter(ctx_, "a", true), ErrSyncPaused());
}

TEST_F(SyncPauseTest, TokenCommitIsAdmittedOnlyWhenNoOtherCommitIsInFlight) {
  Leave ordinary = MustEnter(ctx_, "a", true);
  // A lease can begin while an ordinary commit runs. It keeps further ordinary commits out, and
  // the false ready flag tells the holder to wait for the running one.
  auto ready = sp_.Draft("t1", "a", "begin");
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready) << "an ordinary commit is still running";
  EXPECT_TRUE(sp_.Status().draining);
  auto with_token = WithDraft(ctx_, "t1");
  ExpectRefused(sp_.Enter(with_token, "a", true), ErrDraftExpired());
  ordinary();
  // Renewing doubles as the way to ask again: ready was false with one commit in flight and turns
  // true once that commit has left.
  EXPECT_TRUE(*sp_.Draft("t1", "a", "renew"));
  MustEnter(with_token, "a", true)();
}

TEST_F(SyncPauseTest, TokenMismatchesAreRefusedAsExpired) {
  ASSERT_TRUE(sp_.Draft("t1", "a", "begin"));
  // Each of the three attempts differs from a valid announcement commit in one point: the working
  // copy, the token, then a poll in place of a commit. The poll is refused although one without a
  // token would be admitted.
  ExpectRefused(sp_.Enter(WithDraft(ctx_, "t1"), "b", true), ErrDraftExpired());
  ExpectRefused(sp_.Enter(WithDraft(ctx_, "t2"), "a", true), ErrDraftExpired());
  ExpectRefused(sp_.Enter(WithDraft(ctx_, "t1"), "a", false), ErrDraftExpired());
  ASSERT_TRUE(sp_.Draft("t1", "a", "end"));
  ExpectRefused(sp_.Enter(WithDraft(ctx_, "t1"), "a", true), ErrDraftExpired());
}

TEST_F(SyncPauseTest, AnnouncementInFlightBlocksBeginAndOrdinaryCommits) {
  ASSERT_TRUE(sp_.Draft("t1", "a", "begin"));
  Leave announce = MustEnter(WithDraft(ctx_, "t1"), "a", true);
  // Ending the lease does not end the commit admitted under it. Until that commit leaves, Status
  // reports a draft, and neither a new lease nor an ordinary commit gets in.
  ASSERT_TRUE(sp_.Draft("t1", "a", "end"));
  EXPECT_TRUE(sp_.Status().draft) << "announcement commit still in flight";
  auto begin = sp_.Draft("t2", "b", "begin");
  ASSERT_FALSE(begin);
  EXPECT_TRUE(base::Is(begin.error(), ErrSyncPaused()));
  ExpectRefused(sp_.Enter(ctx_, "b", true), ErrSyncPaused());
  // The lease is already gone, so this Leave removes the last thing that blocked ordinary commits.
  announce();
  EXPECT_FALSE(sp_.Status().draft);
  MustEnter(ctx_, "b", true)();
}

TEST_F(SyncPauseTest, LeaseExpiresAfterSixtySecondsWithoutRenew) {
  ASSERT_TRUE(sp_.Draft("t1", "a", "begin"));
  auto second = sp_.Draft("t2", "a", "begin");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrSyncPaused()));

  // Counted from the begin at 0 s, the lease would end at 60 s. The renewal at 59 s moves that to
  // 119 s, so it is still held at 118 s and gone at exactly 119 s.
  clock_->Advance(59s);
  ASSERT_TRUE(sp_.Draft("t1", "a", "renew"));
  clock_->Advance(59s);
  EXPECT_FALSE(sp_.Draft("t2", "a", "begin")) << "renewed 59 s ago";
  clock_->Advance(1s);
  // Once expired, a lease cannot be renewed even by its former holder; it takes a new begin, which
  // is then open to any token.
  auto renew = sp_.Draft("t1", "a", "renew");
  ASSERT_FALSE(renew);
  EXPECT_TRUE(base::Is(renew.error(), ErrDraftExpired()));
  EXPECT_FALSE(sp_.Status().draft);
  EXPECT_TRUE(sp_.Draft("t2", "a", "begin"));
}

struct DraftCase {
  const char* token;
  const char* repo;
  const char* action;
  const char* want_error;  // "" for success
  // Compared only in rows where want_error is empty.
  bool want_ready;
};

TEST_F(SyncPauseTest, DraftRequestTable) {
  ASSERT_TRUE(sp_.Draft("held", "a", "begin"));
  // The rows share one lease and run in order, so moving one changes what later rows meet. An end
  // by "other" succeeds but leaves the lease alone, as the renewal by "held" two rows on shows.
  // The first end by "held" releases it, the second is a harmless repeat, and the last renewal
  // then finds no lease. The same token with "b" counts as another holder.
  const DraftCase cases[] = {
      {"", "a", "begin", "announcement editor lease is no longer active", false},
      {"held", "", "end", "announcement editor lease is no longer active", false},
      {"held", "a", "abandon", "announcement editor lease is no longer active", false},
      {"other", "a", "renew", "announcement editor lease is no longer active", false},
      {"held", "b", "renew", "announcement editor lease is no longer active", false},
      {"held", "b", "begin", "synchronization is paused", false},
      {"other", "a", "end", "", true},
      {"held", "a", "begin", "", true},
      {"held", "a", "renew", "", true},
      {"held", "a", "end", "", true},
      {"held", "a", "end", "", true},
      {"held", "a", "renew", "announcement editor lease is no longer active", false},
  };
  for (const DraftCase& c : cases) {
    SCOPED_TRACE(std::string(c.token) + "/" + c.repo + "/" + c.action);
    auto r = sp_.Draft(c.token, c.repo, c.action);
    if (*c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want_ready);
    }
  }
}

TEST_F(SyncPauseTest, ChangesFiresOnceAtEachChange) {
  base::Signal first = sp_.Changes();
  // Setting the value already in force is not a change, so waiters are not woken.
  sp_.SetManual(false);  // no change
  EXPECT_FALSE(first.Fired());
  sp_.SetManual(true);
  EXPECT_TRUE(first.Fired());
  base::Signal second = sp_.Changes();
  // A signal stays fired, so each change must put a fresh one in its place; a waiter that got the
  // old one again would wake at once every time.
  EXPECT_FALSE(second.SameAs(first));
  EXPECT_FALSE(second.Fired());
  ASSERT_TRUE(sp_.SetRepo("a", false));  // no change
  EXPECT_FALSE(second.Fired());
  ASSERT_TRUE(sp_.SetRepo("a", true));
  EXPECT_TRUE(second.Fired());
  ASSERT_TRUE(sp_.Draft("t", "a", "begin"));
  EXPECT_FALSE(sp_.Changes().Fired());
}

TEST_F(SyncPauseTest, MissingSyncPauseAdmitsEverything) {
  auto leave = Enter(nullptr, ctx_, "a", true);
  ASSERT_TRUE(leave);
  (*leave)();
  auto pull = EnterPull(nullptr, ctx_, "a");
  ASSERT_TRUE(pull);
  // With no SyncPause the caller's own context comes back, so code that waits on a pause signal
  // must cope with having none.
  EXPECT_FALSE(PullPauseSignal(pull->ctx));
  pull->leave();
  EXPECT_FALSE(Paused(nullptr, "a"));
  EXPECT_FALSE(RepoStatus(nullptr, "a").paused);
  EXPECT_FALSE(StatusOf(nullptr).manual);
  EXPECT_FALSE(Changes(nullptr).Fired());
}

TEST_F(SyncPauseTest, SetRepoRequiresIdentity) {
  // An empty identity must be refused here because LoadRepoPauses rejects a file holding one, and
  // the next start would then fail to load its pauses.
  auto st = sp_.SetRepo("", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "working-copy identity is required");
}

// --- the pause file -------------------------------------------------------

TEST(RepoPauseFileTest, EncodingIsCompactAndSorted) {
  EXPECT_EQ(EncodeRepoPauses({}), R"({"schema":"tavrel.repo-pauses/v1","paused":{}})");
  // Bytes decide the order, not letters: B is 0x42, a is 0x61, b is 0x62 and the accented letter
  // starts with 0xC3. That letter is written as its UTF-8 bytes, not as an escape.
  EXPECT_EQ(EncodeRepoPauses({"b", "a", "B", "\xc3\xa9"}),
            "{\"schema\":\"tavrel.repo-pauses/v1\",\"paused\":{\"B\":true,\"a\":true,\"b\":true,\"\xc3\xa9\":true}}");
}

TEST_F(SyncPauseTest, PausesPersistAndSurviveARestart) {
  // Neither folder of this path exists yet, so the first SetRepo that changes something has to
  // create them.
  fs::path file = dir_ / "profiles" / "root" / "repo-pauses.json";
  ASSERT_TRUE(sp_.LoadRepoPauses(file));
  EXPECT_FALSE(fs::exists(file)) << "loading a missing file writes nothing";

  ASSERT_TRUE(sp_.SetRepo("b", true));
  ASSERT_TRUE(sp_.SetRepo("a", true));
  // "b" was paused first but "a" stands first: each write encodes the whole set in order and does
  // not append.
  EXPECT_EQ(ReadFile(file), R"({"schema":"tavrel.repo-pauses/v1","paused":{"a":true,"b":true}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // Folder and file are open to their owner only. The mask drops the file-type bits that st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SyncPause restarted;
  ASSERT_TRUE(restarted.LoadRepoPauses(file));
  EXPECT_TRUE(restarted.Paused("a"));
  EXPECT_TRUE(restarted.Paused("b"));
  EXPECT_FALSE(restarted.Paused("c"));

  ASSERT_TRUE(sp_.SetRepo("a", false));
  ASSERT_TRUE(sp_.SetRepo("b", false));
  // Resuming the last working copy leaves a file with an empty set; the file is not deleted.
  EXPECT_EQ(ReadFile(file), R"({"schema":"tavrel.repo-pauses/v1","paused":{}})");
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "repo-pauses.json") << "temporary file left behind";
  }
}

TEST_F(SyncPauseTest, UnchangedPauseWritesNoFile) {
  fs::path file = dir_ / "repo-pauses.json";
  ASSERT_TRUE(sp_.LoadRepoPauses(file));
  ASSERT_TRUE(sp_.SetRepo("a", false));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(sp_.SetRepo("a", true));
  // The sentinel reveals a write: had the repeated pause been persisted, the encoded document
  // would have replaced this text.
  WriteFile(file, "sentinel");
  ASSERT_TRUE(sp_.SetRepo("a", true));
  EXPECT_EQ(ReadFile(file), "sentinel");
}

TEST_F(SyncPauseTest, FailedPersistChangesNothing) {
  fs::path blocker = dir_ / "not-a-folder";
  // Loaded before the blocker exists, so the pause file merely counts as missing. With a regular
  // file in the middle of the path, opening would fail with ENOTDIR, which is not the missing-file
  // case.
  ASSERT_TRUE(sp_.LoadRepoPauses(blocker / "state" / "repo-pauses.json"));
  // The file's folder cannot be made: its parent is a regular file (a
  // permission bit would not stop a test running as root).
  WriteFile(blocker, "x");
  auto pull = sp_.EnterPull(ctx_, "a");
  ASSERT_TRUE(pull);
  base::Signal changes = sp_.Changes();
  auto st = sp_.SetRepo("a", true);
  ASSERT_FALSE(st);
  // An error from making the folder comes through unchanged, without the "persist working-copy
  // pause" prefix that a failed write or rename gets.
  EXPECT_EQ(st.error().Message(), "mkdir " + (blocker / "state").string() + ": Not a directory");
  // SetRepo writes the file before it touches memory, so a failure must leave the pause unset, the
  // change signal unfired and the running pull undisturbed.
  EXPECT_FALSE(sp_.Paused("a"));
  EXPECT_FALSE(changes.Fired());
  EXPECT_FALSE(PullPauseSignal(pull->ctx)->Fired());
  pull->leave();
}

TEST_F(SyncPauseTest, FailedRenameKeepsTheOldFileWhole) {
  fs::path file = dir_ / "repo-pauses.json";
  ASSERT_TRUE(sp_.LoadRepoPauses(file));
  ASSERT_TRUE(sp_.SetRepo("a", true));
  std::string before = ReadFile(file);
  fs::path renamed;
  // The hook stands in for the rename: it records the temporary file's path and returns an errno
  // value, here the one for a move between file systems.
  snapshotfile::testing::SetRenameForTesting([&renamed](const fs::path& from, const fs::path&) {
    renamed = from;
    return EXDEV;
  });
  auto st = sp_.SetRepo("b", true);
  snapshotfile::testing::SetRenameForTesting(nullptr);
  // The temporary file must sit in the target's own folder, since a rename cannot cross file
  // systems.
  EXPECT_EQ(renamed.parent_path(), file.parent_path());
  EXPECT_TRUE(renamed.filename().string().starts_with(".repo-pauses-")) << renamed;
  // The name must be longer than the bare prefix, so some suffix has been added to it.
  EXPECT_GT(renamed.filename().string().size(), std::string(".repo-pauses-").size()) << renamed;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("persist working-copy pause: rename ")) << st.error().Message();
  // The errno has to survive the wrapping, so that callers can still tell the cause from the
  // error.
  EXPECT_EQ(base::ErrnoOf(st.error()), EXDEV);
  EXPECT_FALSE(sp_.Paused("b"));
  EXPECT_EQ(ReadFile(file), before);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "temporary file left behind";
}

TEST_F(SyncPauseTest, OversizedStoreIsRefusedOnWriting) {
  ASSERT_TRUE(sp_.LoadRepoPauses(dir_ / "repo-pauses.json"));
  // The identity alone fills the limit of 1048576 bytes, so the JSON around it must push the
  // document over.
  std::string huge(kRepoPauseFileLimit, 'x');
  auto st = sp_.SetRepo(huge, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "working-copy pause store exceeds limit");
  EXPECT_FALSE(sp_.Paused(huge));
  EXPECT_FALSE(fs::exists(dir_ / "repo-pauses.json"));
}

// A valid pause file of exactly n bytes, padded through one long identity.
std::string PauseFileOfSize(size_t n) {
  std::string base = EncodeRepoPauses({""});  // key of length 0 as a template
  // The template takes 53 bytes, so for n = 1048576 the key gets 1048523 letters. Each "k" adds
  // one byte because it needs no escaping. n must be at least the template's size, or the unsigned
  // subtraction wraps around.
  std::string key(n - base.size(), 'k');
  std::string doc = EncodeRepoPauses({key});
  EXPECT_EQ(doc.size(), n);
  return doc;
}

TEST_F(SyncPauseTest, LoadAcceptsExactlyOneMebibyte) {
  fs::path file = dir_ / "repo-pauses.json";
  WriteFile(file, PauseFileOfSize(kRepoPauseFileLimit));
  ASSERT_TRUE(sp_.LoadRepoPauses(file));
  EXPECT_TRUE(sp_.Paused(std::string(kRepoPauseFileLimit - EncodeRepoPauses({""}).size(), 'k')));

  SyncPause other;
  // One byte over the limit makes the file invalid on loading, with a different message from the
  // one SetRepo gives for an oversized store.
  WriteFile(file, PauseFileOfSize(kRepoPauseFileLimit + 1));
  auto st = other.LoadRepoPauses(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid persisted working-copy pauses");
}

TEST_F(SyncPauseTest, LoadRefusesMalformedFilesAndChangesNothing) {
  fs::path file = dir_ / "repo-pauses.json";
  // The cases fall into two groups by message. Wrong JSON, schema or member types make the whole
  // file invalid, while a well-formed entry that is false or has an empty key is an invalid
  // identity: a resumed working copy is left out, never stored as false.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid persisted working-copy pauses"},
      {"[]", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v1","paused":{}} {})", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v1"})", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v1","paused":null})", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v2","paused":{}})", "invalid persisted working-copy pauses"},
      {R"({"paused":{}})", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v1","paused":{"a":1}})", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v1","paused":["a"]})", "invalid persisted working-copy pauses"},
      {R"({"schema":"tavrel.repo-pauses/v1","paused":{"a":false}})", "invalid paused working-copy identity"},
      {R"({"schema":"tavrel.repo-pauses/v1","paused":{"":true}})", "invalid paused working-copy identity"},
  };
  // Paused in memory before any load, so every failed load below can be checked for having left
  // the current set alone.
  ASSERT_TRUE(sp_.SetRepo("kept", true));
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    WriteFile(file, content);
    auto st = sp_.LoadRepoPauses(file);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(sp_.Paused("kept"));
  }
  // Unknown members are ignored.
  WriteFile(file, R"({"note":1,"schema":"tavrel.repo-pauses/v1","paused":{"x":true}})");
  ASSERT_TRUE(sp_.LoadRepoPauses(file));
  EXPECT_TRUE(sp_.Paused("x"));
  // A successful load replaces the set and does not merge into it, so the earlier pause is gone.
  EXPECT_FALSE(sp_.Paused("kept"));
}

TEST_F(SyncPauseTest, LoadPathRules) {
  auto rel = sp_.LoadRepoPauses("relative/repo-pauses.json");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "pause store requires an absolute path");

  fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  auto dir_read = sp_.LoadRepoPauses(folder);
  ASSERT_FALSE(dir_read);
  // Refused as it opens, as anything but a regular file is.
  EXPECT_NE(dir_read.error().Message().find("not a regular file (directory)"), std::string::npos)
      << dir_read.error().Message();

  // A poll is enough to count as an active worker; the load is refused although no commit is
  // running.
  Leave busy = MustEnter(ctx_, "a", false);
  auto active = sp_.LoadRepoPauses(dir_ / "repo-pauses.json");
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Message(), "cannot load pauses while workers are active");
  busy();

  // An empty path turns persistence off.
  ASSERT_TRUE(sp_.LoadRepoPauses(""));
  // With no path set, the pause succeeds in memory and nothing is written.
  ASSERT_TRUE(sp_.SetRepo("a", true));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "folder"));
}

}  // namespace
}  // namespace tavrel::runtime
