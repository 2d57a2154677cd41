// owned_access_test.cpp: write access of owned files after polls, and shout notices from real commits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/transaction_fixture.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Checks which polls reach the owned-file unlock hook and how its failures are logged and
// reported, then how shout commits become notices. OwnedFixture replaces the hook with one that
// records the realm and returns whatever answer holds, and it collects error-sink lines, so a test
// steers the outcome by changing answer between polls and moving the fake clock. The notice and
// shout tests build their own Service instead, with a fake client for the failure paths and a real
// repository for the rest. Those that need the repository are skipped when the helper program is
// absent.
struct OwnedFixture : ::testing::Test {
  TempDir tmp;
  // Initialised from tmp, and ctx from clock, so the order of these members matters.
  fs::path wc = MakeWorkingCopy(tmp.path());
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::vector<std::string> errors;  // structured error lines
  std::vector<std::string> calls;   // realms handed to the hook
  // Read at each hook call, so a change takes effect from the next poll.
  base::Status answer = base::Ok();
  Service svc;

  OwnedFixture() {
    svc.Clock = clock;
    svc.BindWorkingCopy("repo1", wc.string());
    svc.ErrSink = std::make_shared<errmap::Sink>(
        [this](std::string_view line) {
          errors.emplace_back(line);
          return base::Ok();
        },
        "commit:repo1");
    svc.RealmID = "realm-a";
    svc.OwnerRealmID = "realm-a";
    PassportsOf(svc).AutoUnlockOwned = [this](const base::Context&, const std::string& root, const std::string& realm) {
      EXPECT_EQ(root, wc.string());
      calls.push_back(realm);
      return answer;
    };
  }
};

// Walks a table of realm, owner, ownership mode, hook and leftover journal, and checks for each
// row whether the hook was called. In per-path mode an owner realm that differs or is empty does
// not matter, but an empty own realm still stops the call.
TEST_F(OwnedFixture, HookRunsOnlyWhereThisRealmMayOwnFiles) {
  struct Case {
    std::string realm;
    std::string owner;
    bool per_path;
    bool hook;
    // Name of a file put in the state folder to stand for unfinished local work; nullptr for none.
    const char* journal;
    bool called;
  } cases[] = {
      {"realm-a", "realm-a", false, true, nullptr, true},
      {"realm-a", "realm-b", false, true, nullptr, false},
      {"realm-a", "realm-b", true, true, nullptr, true},
      {"realm-a", "", true, true, nullptr, true},
      {"", "", true, true, nullptr, false},
      {"", "", false, true, nullptr, false},
      {"realm-a", "realm-a", false, false, nullptr, false},
      {"realm-a", "realm-a", false, true, kFileReleaseJournal, false},
      {"realm-a", "realm-a", true, true, kRemoteTreeJournal, false},
      {"realm-a", "realm-a", false, true, kRemoteFileDeleteJournal, false},
      {"realm-a", "realm-a", false, true, kWorkingCopyRecoveryMarker, false},
  };
  // Kept as a copy because one row drops the delegate that carries the hook, and later rows need
  // it back.
  const auto hook = PassportsOf(svc).AutoUnlockOwned;
  for (const auto& c : cases) {
    calls.clear();
    // Rebuilt for each row, so a journal written for one cannot block the next.
    fs::remove_all(StateDir(wc));
    fs::create_directories(StateDir(wc));
    if (c.journal) WriteFile(StateDir(wc) / c.journal, "{}");
    svc.RealmID = c.realm;
    svc.OwnerRealmID = c.owner;
    svc.PerPathOwnership = c.per_path;
    if (c.hook) {
      PassportsOf(svc).AutoUnlockOwned = hook;
    } else {
      ServiceTestPeer(svc).delegates().passports = nullptr;  // no passports at all
    }
    svc.ReconcileOwnedAccess(ctx, wc.string());
    // Comparing the whole list also catches a second call or a wrong realm, not just a missing
    // call.
    EXPECT_EQ(calls, c.called ? std::vector<std::string>{c.realm} : std::vector<std::string>{})
        << c.realm << "/" << c.owner << " " << c.per_path << " " << (c.journal ? c.journal : "");
  }
  // Skipping the hook is normal and must not leave an error line.
  EXPECT_TRUE(errors.empty());
}

TEST_F(OwnedFixture, UnavailableOwnerIsQuietForTenMinutesThenReportedOnce) {
  LogCapture log;
  answer = base::Fail(errcat::New("passport.path_owner_unavailable", {{"path", "a.txt"}}).Err());
  const std::string quiet = "autolock local access waits for path ownership: ";
  // Not contained in the quiet prefix, which goes on with "waits" where this one has a colon, so
  // the two counts never overlap.
  const std::string loud = "autolock local access: ";
  // A poll every minute for 25 minutes: minutes 0..9 quiet, 10 reported, then quiet.
  std::vector<size_t> loud_after;
  for (int minute = 0; minute < 25; ++minute) {
    svc.ReconcileOwnedAccess(ctx, wc.string());
    // The count is cumulative: entry i holds all loud lines up to and including the poll at minute
    // i.
    loud_after.push_back(Occurrences(log.Text(), loud));
    clock->Advance(std::chrono::minutes(1));
  }
  // 25 polls less the one loud poll at minute 10.
  EXPECT_EQ(Occurrences(log.Text(), quiet), 24u) << log.Text();
  ASSERT_EQ(loud_after.size(), 25u);
  EXPECT_EQ(loud_after[9], 0u);
  EXPECT_EQ(loud_after[10], 1u);
  EXPECT_EQ(loud_after[24], 1u);
  // The sink gets one line for the whole run, together with the single warning.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("passport.path_owner_unavailable"), std::string::npos) << errors[0];

  // One success starts a new run: quiet again for ten minutes.
  answer = base::Ok();
  svc.ReconcileOwnedAccess(ctx, wc.string());
  answer = base::Fail(errcat::New("passport.path_owner_unavailable").Err());
  // The clock has not moved since the success, so this failure opens the new run and the next ten
  // minutes count from here.
  svc.ReconcileOwnedAccess(ctx, wc.string());
  clock->Advance(std::chrono::minutes(9));
  svc.ReconcileOwnedAccess(ctx, wc.string());
  EXPECT_EQ(Occurrences(log.Text(), loud), 1u);
  clock->Advance(std::chrono::minutes(1));
  // Ten minutes into the second run: the second loud line and the second sink entry.
  svc.ReconcileOwnedAccess(ctx, wc.string());
  EXPECT_EQ(Occurrences(log.Text(), loud), 2u);
  EXPECT_EQ(errors.size(), 2u);
  // 25 polls in the first run, one success and three in the second run.
  EXPECT_EQ(calls.size(), 29u);
}

TEST_F(OwnedFixture, OtherFailuresAreReportedEveryTimeAndOwnCancellationNever) {
  LogCapture log;
  answer = base::Fail("chmod a.txt: permission denied");
  // The clock stands still here, so a quiet period applied to this kind of error would show up as
  // fewer than three lines.
  for (int i = 0; i < 3; ++i) svc.ReconcileOwnedAccess(ctx, wc.string());
  EXPECT_EQ(Occurrences(log.Text(), "autolock local access: chmod a.txt: permission denied"), 3u) << log.Text();
  EXPECT_EQ(errors.size(), 3u);

  // The hook ends with the caller's own cancellation: nothing at all.
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // Wraps the context's error, so the cancellation has to be recognised through the added text.
  PassportsOf(svc).AutoUnlockOwned = [&](const base::Context& c, const std::string&,
                                         const std::string&) -> base::Status {
    return base::Fail(base::Errorf("walk: %w", c.Err().error()));
  };
  svc.ReconcileOwnedAccess(cctx, wc.string());
  // Searched without the colon, so neither the loud nor the quiet line may have been added.
  EXPECT_EQ(Occurrences(log.Text(), "autolock local access"), 3u) << log.Text();
  EXPECT_EQ(errors.size(), 3u);

  // A real failure under an ended context is still reported.
  PassportsOf(svc).AutoUnlockOwned = [&](const base::Context&, const std::string&, const std::string&) -> base::Status {
    return base::Fail("walk broke");
  };
  // The same ended context as before; only the error differs, which shows that the context alone
  // does not silence a report.
  svc.ReconcileOwnedAccess(cctx, wc.string());
  EXPECT_EQ(Occurrences(log.Text(), "autolock local access: walk broke"), 1u) << log.Text();
  EXPECT_EQ(errors.size(), 4u);
}

// With no working copy bound, both operations succeed and do nothing, so a caller need not check
// for a binding first.
TEST(Notices, UnboundServiceListsNothingAndAcksNothing) {
  Service svc;
  auto list = svc.RecentNotices();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(svc.AckNotice("shout:repo1:3"));
}

TEST(Shouts, ClientWithoutLogReadingReportsTheInboxFailureOnceThereIsSomethingToRead) {
  TempDir tmp;
  const fs::path wc = MakeWorkingCopy(tmp.path());
  Service svc;
  svc.BindWorkingCopy("repo1", wc.string());
  auto cli = std::make_shared<FakeClient>();
  int64_t rev = 4;
  // Reads rev through a reference, so the test moves the working copy simply by assigning to it.
  cli->revision = [&](const std::string&) -> base::Result<int64_t> { return rev; };
  svc.Cli = cli;
  std::vector<std::string> events;
  ObserverOf(svc).Emit = [&](const std::string& type, const base::json::Value&) { events.push_back(type); };
  LogCapture log;
  const auto ctx = base::Context::Background();
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());  // first look: only remembers 4
  EXPECT_EQ(ReadFile(StateDir(wc) / "shout.last_seen").find('4') != std::string::npos, true);
  EXPECT_FALSE(log.Contains("shout inbox"));
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());  // nothing new
  EXPECT_FALSE(log.Contains("shout inbox"));
  // From 4 to 6 leaves revisions to read, and only then is the absent log reader a failure.
  rev = 6;
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  EXPECT_EQ(Occurrences(log.Text(), "shout inbox: shout log reader is unavailable"), 1u) << log.Text();
  // The failure stays in the log; no notice is made up for revisions that could not be read.
  EXPECT_TRUE(events.empty());

  // A failed revision read or a pending intent stops silently.
  cli->revision = [](const std::string&) -> base::Result<int64_t> { return base::Fail("no revision"); };
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  cli->revision = [&](const std::string&) -> base::Result<int64_t> { return rev; };
  // An unfinished file release counts as pending intent and ends the call before the revision is
  // read.
  WriteFile(StateDir(wc) / kFileReleaseJournal, "{}");
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  // Removed so that the commit transaction written next is the only thing that can stop the
  // following call.
  fs::remove(StateDir(wc) / kFileReleaseJournal);
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "attempting"})");
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  // An empty path is turned away as quietly as a pending intent.
  ServiceTestPeer(svc).reconcileShouts(ctx, "");
  EXPECT_EQ(Occurrences(log.Text(), "shout inbox:"), 1u) << log.Text();
}

// Runs against a real repository: one pass to set the baseline, one update that brings three
// commits, then a pass with nothing new and the acknowledgements.
TEST(Shouts, NewShoutCommitsBecomeNoticesInOrder) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo repo = std::move(*made);
  // Becomes revision 1, a shout older than the first look, which must never be announced.
  ASSERT_TRUE(repo.Commit({{"a.txt", "1\n"}}, "[!shout@#!] old news"));
  const fs::path wc = repo.dir() / "wc";
  ASSERT_TRUE(repo.Checkout(wc));
  fs::create_directories(wc / ".tavrel" / "state");
  fs::create_directories(wc / ".tavrel" / "commit_cache");

  Service svc;
  client::Options o;
  o.NativeSVNPath = HelperPath();
  // Wraps the real client and counts log reads, which the single-read check below relies on.
  auto counted = std::make_shared<FaultClient>(client::New(o));
  svc.Cli = counted;
  svc.RepoURL = repo.url();
  svc.BindWorkingCopy("repo1", wc.string());
  std::vector<std::pair<std::string, std::string>> events;
  ObserverOf(svc).Emit = [&](const std::string& type, const base::json::Value& payload) {
    events.emplace_back(type, payload.dump());
  };
  LogCapture log;
  const auto ctx = base::Context::Background();

  // The first pass creates nothing for shouts already there.
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  EXPECT_TRUE(events.empty()) << log.Text();
  auto list = svc.RecentNotices();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  // The last-commit record follows the working copy's revision.
  const fs::path last = StateDir(wc) / "last_commit.json";
  ASSERT_TRUE(fs::exists(last)) << log.Text();
  // The date varies from run to run, so only its shape is matched, while the revision must be
  // exactly 1.
  EXPECT_TRUE(std::regex_match(ReadFile(last), std::regex(R"(\{"revision":1,"date":"[0-9T:.-]+Z"\})")))
      << ReadFile(last);

  // Two shouts and a plain commit arrive in one update.
  ASSERT_TRUE(repo.Commit({{"a.txt", "2\n"}}, "[!shout@#!] first"));
  ASSERT_TRUE(repo.Commit({{"b.txt", "3\n"}}, "plain work"));
  // The blanks around the marker and the text must not hide the shout or end up in its title.
  ASSERT_TRUE(repo.Commit({{"a.txt", "4\n"}}, "  [!shout@#!] second  "));
  // The update runs outside the service, so the working copy is already at revision 4 when
  // reconcileShouts looks.
  ASSERT_TRUE(repo.SvnOk({"update", wc.string()}));
  // Taken just before the call, so reads made by the first pass do not count.
  const int reads = counted->logReads.load();
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  // One read of the log brings the shouts and the last revision's date.
  EXPECT_EQ(counted->logReads.load(), reads + 1);
  ASSERT_EQ(events.size(), 2u) << log.Text();
  EXPECT_EQ(events[0].first, "notice.created");
  // The identifier joins the repository name and the revision: the shouts are 2 and 4, and the
  // plain commit 3 yields nothing.
  EXPECT_EQ(events[0].second, R"({"notice_id":"shout:repo1:2","title":"first"})");
  EXPECT_EQ(events[1].second, R"({"notice_id":"shout:repo1:4","title":"second"})");
  EXPECT_TRUE(std::regex_match(ReadFile(last), std::regex(R"(\{"revision":4,"date":"[0-9T:.-]+Z"\})")))
      << ReadFile(last);

  // Nothing new: nothing emitted again.
  ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
  // The last seen revision is now 4, so the same shouts are not raised a second time.
  EXPECT_EQ(events.size(), 2u);

  list = svc.RecentNotices();
  ASSERT_TRUE(list) << list.error().Message();
  // Checked before indexing; the list holds both shouts, the older one first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "shout:repo1:2");
  EXPECT_EQ((*list)[0].RepoID, "repo1");
  EXPECT_EQ((*list)[0].Revision, 2);
  EXPECT_EQ((*list)[0].Title, "first");
  EXPECT_FALSE((*list)[0].Acked);
  EXPECT_TRUE(svc.AckNotice("shout:repo1:2"));
  // Acknowledging an unknown identifier succeeds as well, and the checks below show that it
  // neither adds a notice nor marks another one.
  EXPECT_TRUE(svc.AckNotice("shout:repo1:99"));
  list = svc.RecentNotices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Acked);
  EXPECT_FALSE((*list)[1].Acked);
}

// Two services open the same working copy one after the other, so whatever the second one knows
// about notices must come from what the first left on disk.
TEST(Shouts, TheFirstStartRecordsTheBaselineSoTheFirstUpdatesShoutIsAnnouncedAndAcksOutliveTheService) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto made = svntest::Repo::Create();
  ASSERT_TRUE(made) << made.error().Message();
  svntest::Repo repo = std::move(*made);
  ASSERT_TRUE(repo.Commit({{"a.txt", "1\n"}}, "[!shout@#!] old news"));
  const fs::path wc = repo.dir() / "wc";
  ASSERT_TRUE(repo.Checkout(wc));
  const auto ctx = base::Context::Background();
  // Gives both services the same client options, repository and binding, so they differ only in
  // when they start.
  const auto open = [&](Service& svc) {
    client::Options o;
    o.NativeSVNPath = HelperPath();
    svc.Cli = client::New(o);
    svc.RepoURL = repo.url();
    svc.BindWorkingCopy("repo1", wc.string());
  };
  LogCapture log;
  {
    // Lives only inside this block, so it is gone before its successor opens the copy.
    Service svc;
    open(svc);
    std::vector<std::string> events;
    ObserverOf(svc).Emit = [&](const std::string& type, const base::json::Value& payload) {
      // Start-up may emit other events too; only notices matter to this test.
      if (type == "notice.created") events.push_back(payload.dump());
    };
    // The start-up restore looks before any update: the baseline, in an
    // owner-only state folder, and nothing announced.
    ASSERT_TRUE(ServiceTestPeer(svc).restoreStartup(ctx, wc.string()));
    // The baseline is the checked-out revision 1, so the old shout counts as seen and revision 2
    // will be new.
    EXPECT_EQ(ReadFile(StateDir(wc) / "shout.last_seen"), "1\n") << log.Text();
    // Masked to the nine permission bits, which must be full access for the owner and none for
    // group or others.
    EXPECT_EQ(fs::status(StateDir(wc)).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(events.empty());

    // Another working copy shouts; the next update brings it as one notice.
    ASSERT_TRUE(repo.Commit({{"a.txt", "2\n"}}, "[!shout@#!] Deploy at noon"));
    ASSERT_TRUE(repo.SvnOk({"update", wc.string()}));
    ServiceTestPeer(svc).reconcileShouts(ctx, wc.string());
    EXPECT_THAT(events, ::testing::ElementsAre(R"({"notice_id":"shout:repo1:2","title":"Deploy at noon"})"))
        << log.Text();
    // Acknowledged through the first service only; the second one never repeats this.
    EXPECT_TRUE(svc.AckNotice("shout:repo1:2"));
  }

  // A new service over the same working copy (the daemon restarted): the
  // acknowledgement stands and the restore announces nothing again.
  Service svc;
  open(svc);
  std::vector<std::string> events;
  ObserverOf(svc).Emit = [&](const std::string& type, const base::json::Value&) { events.push_back(type); };
  ASSERT_TRUE(ServiceTestPeer(svc).restoreStartup(ctx, wc.string()));
  auto list = svc.RecentNotices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "shout:repo1:2");
  // True without an AckNotice call on this service, so the mark was stored with the working copy.
  EXPECT_TRUE((*list)[0].Acked);
  // Looks for the one type rather than an empty list, since the restore may emit events of other
  // kinds.
  EXPECT_THAT(events, ::testing::Not(::testing::Contains("notice.created")));
}

}  // namespace
}  // namespace tavrel::commit
