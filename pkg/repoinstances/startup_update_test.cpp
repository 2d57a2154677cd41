// startup_update_test.cpp: the first pull of a read-write start, over a real
// repository, the real helper and the publication service as the daemon
// assembles it.
#include "pkg/repoinstances/startup_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/repoinstances/rw_settings.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// The real client, except that its clean-up always fails.
class failingCleanup : public client::Client {
 public:
  // The wrapped client is held by shared pointer, so it lives at least as long as this wrapper.
  explicit failingCleanup(std::shared_ptr<client::Client> c) : c_(std::move(c)) {}
  // Fails without calling the wrapped client, so no real clean-up runs. The first test looks for
  // this message in the log, after the text "svn cleanup failed: ".
  base::Result<std::string> Cleanup(const base::Context&, const std::string&) override {
    return base::Fail("svn: E155004: working copy locked");
  }
  // Status and Update must really work: after a failed clean-up the recovery still asks for the
  // status and then updates, and the test checks the file that the update brings in.
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                        const std::vector<std::string>& paths) override {
    return c_->Status(ctx, root, paths);
  }
  base::Result<std::string> Update(const base::Context& ctx, const std::string& local) override {
    return c_->Update(ctx, local);
  }
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& target) override {
    return c_->Revision(ctx, target);
  }
  // Operations the start-up update does not ask of its client answer with an error, so a stray
  // call cannot change the working copy. The service was built with the real client and does not
  // go through this wrapper.
  base::Result<std::string> Add(const base::Context&, const std::string&, const std::vector<std::string>&) override {
    return No();
  }
  base::Result<std::string> Checkout(const base::Context&, const std::string&, const std::string&) override {
    return No();
  }
  // The outcome is a struct that carries its error as the last member, so the string result of
  // No() does not fit here.
  client::CommitOutcome Commit(const base::Context&, const client::CommitRequest&) override {
    return {{}, 0, base::Fail("unexpected call")};
  }
  base::Result<std::string> Delete(const base::Context&, const std::string&, const std::vector<std::string>&) override {
    return No();
  }
  base::Result<std::string> DeleteKeepLocal(const base::Context&, const std::string&,
                                            const std::vector<std::string>&) override {
    return No();
  }
  base::Result<std::string> GetInfo(const base::Context&, const std::string&) override { return No(); }
  base::Result<std::string> PropDel(const base::Context&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override {
    return No();
  }
  base::Result<std::string> PropGet(const base::Context&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override {
    return No();
  }
  base::Result<client::PropertyMap> PropList(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("unexpected call");
  }
  base::Result<std::string> PropSet(const base::Context&, const std::string&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override {
    return No();
  }
  base::Result<std::string> Resolve(const base::Context&, const std::string&, const std::vector<std::string>&,
                                    const std::string&) override {
    return No();
  }
  base::Result<std::string> UpdateDepthEmpty(const base::Context&, const std::string&,
                                             const std::vector<std::string>&) override {
    return No();
  }
  client::TextOutcome Lock(const base::Context&, const std::string&, const std::vector<std::string>&) override {
    return {"", base::Fail("unexpected call")};
  }
  client::TextOutcome LockWithComment(const base::Context&, const std::string&, const std::vector<std::string>&,
                                      const std::string&, bool) override {
    return {"", base::Fail("unexpected call")};
  }
  client::TextOutcome Unlock(const base::Context&, const std::string&, const std::vector<std::string>&) override {
    return {"", base::Fail("unexpected call")};
  }
  base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context&, const std::string&,
                                                         const std::string&) override {
    return base::Fail("unexpected call");
  }

 private:
  static base::Result<std::string> No() { return base::Fail("unexpected call"); }
  std::shared_ptr<client::Client> c_;
};

// Fixture with a real working copy and a publication service built by buildCommitService. A test
// lets Bob commit docs/b.txt, runs the recovery and reads the file back through B(): "base\n"
// means that no update took place. The state registered in SetUp is the one given to the service,
// so a test can read there what the service reports.
class StartupUpdate : public testing::RepoRig {
 protected:
  void SetUp() override {
    RepoRig::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the code
    // below would go on with a half-built repository.
    if (HasFatalFailure()) return;
    state = server.RegisterRepoAccess("r1", repo().url(), wc.string(), "s1", "rw");
    commitServiceInputs in;
    in.repo = Config();
    in.client = cli;
    in.rules = buildCommitRules(in.repo, kPublicationLatency);
    in.state = state;
    in.instanceID = "id-1";
    auto built = buildCommitService(in);
    // The result is dereferenced on the next line, so a failed build has to stop here.
    ASSERT_TRUE(built) << built.error().Message();
    assembly = *built;
    // The pending file release case puts its journal in this state folder.
    fs::create_directories(wc / ".tavrel" / "state");
    fs::create_directories(wc / ".tavrel" / "commit_cache");
    // The id is the same "r1" that Target() passes as repoID when the pull is entered.
    assembly.service->BindWorkingCopy("r1", wc.string());
    sink = errmap::NewSink(
        [this](std::string_view line) {
          // The same mutex guards records where the failed-update test clears and counts them. The
          // line is copied into a string, because a string_view does not own its text.
          std::lock_guard lock(mu);
          records.emplace_back(line);
          return base::Ok();
        },
        "commit:r1");
  }

  // Built anew for each Run. The raw pointers stay owned by assembly, and anchor keeps its default
  // of false, so the tests take the path of clean-up, status and update.
  startupUpdateTarget Target() {
    startupUpdateTarget t;
    t.service = assembly.service.get();
    t.recovery = assembly.recovery.get();
    t.repoID = "r1";
    // Reads storm when it is called, so a test can switch the hold on and off between runs.
    t.syncHeld = [this] { return storm; };
    return t;
  }

  // The one record callback is called only on success, so the size of outputs counts the runs that
  // updated.
  bool Run(client::Client& c) {
    return recoverReadWriteWorkingCopy(ctx, c, wc.string(), Target(), sink.get(), talk::With("repo:r1"),
                                       {[this](const std::string& out) { outputs.push_back(out); }});
  }
  std::string B() { return ReadFile(wc / "docs" / "b.txt"); }

  testing::LogCapture log;
  base::Context ctx = base::Context::Background();
  // Has to stand before server: members are initialised in declaration order, and the socket path
  // is made from this folder.
  tavrel::testing::TempDir tmp;
  ipcserver::Server server{tmp / "d.sock"};
  std::shared_ptr<ipcserver::RepoState> state;
  commitAssembly assembly;
  std::shared_ptr<errmap::Sink> sink;
  std::mutex mu;
  std::vector<std::string> records;
  std::vector<std::string> outputs;
  bool storm = false;
};

// The update runs and its output goes to every record callback, also when
// the clean-up before it fails.
TEST_F(StartupUpdate, UpdatesEvenWhenTheCleanupFails) {
  BobCommits("docs/b.txt", "from bob\n");
  ASSERT_TRUE(Run(*cli));
  EXPECT_EQ(B(), "from bob\n");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_FALSE(log.Contains("svn cleanup failed"));

  // A second commit is needed. After the first run the file is already current, and an update that
  // did nothing would look the same as one that worked.
  BobCommits("docs/b.txt", "again from bob\n");
  failingCleanup broken(cli);
  ASSERT_TRUE(Run(broken));
  EXPECT_EQ(B(), "again from bob\n");
  EXPECT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(log.Contains("svn cleanup failed: svn: E155004: working copy locked")) << log.Text();
  // A failed clean-up is only a warning in the log; it does not go through recordSyncFailure, so
  // the sink stays empty.
  EXPECT_TRUE(records.empty());
}

// A paused repository is left alone, and its recovery is marked so that
// the service's next pull after the pause brings it up to date.
TEST_F(StartupUpdate, APausedRepositoryDefersToTheServicesRecovery) {
  runtime::SyncPause pause;
  pause.SetManual(true);
  // The recovery hands this pointer to EnterPull, which refuses with ErrSyncPaused. That branch
  // calls DeferWorkingCopyRecovery, and its effect is the "waiting" phase checked below.
  assembly.service->Pause = &pause;
  BobCommits("docs/b.txt", "from bob\n");
  EXPECT_FALSE(Run(*cli));
  EXPECT_EQ(B(), "base\n");
  EXPECT_TRUE(outputs.empty());
  auto recovery = state->Snapshot().WorkingCopyRecovery;
  ASSERT_TRUE(recovery.has_value());
  EXPECT_EQ(recovery->Phase, "waiting");
  // Every guarded write now waits for that recovery.
  EXPECT_FALSE(assembly.service->WithWorkingCopyWrite(ctx, wc.string(), [] { return base::Ok(); }));
  // The pause is a local of this test while the service belongs to the fixture, so the pointer
  // must not outlive this body.
  assembly.service->Pause = nullptr;
}

// Each reason to keep the working copy as it is: nothing is updated, the
// reason is in the log, and nothing is written to the error log.
TEST_F(StartupUpdate, LocalWorkThatAnUpdateWouldDisturbDefersIt) {
  // The cases share one working copy, so undo has to take back exactly what arrange did; otherwise
  // a later case would be deferred for an earlier reason.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    const char* logged;  // null: nothing to say
  };
  const fs::path state_dir = wc / ".tavrel" / "state";
  const std::vector<Case> cases = {
      {"interrupted commit transaction",
       [&] { WriteFile(commit::TransactionPath(wc), R"({"schema":"tavrel.commit-intent/v1","phase":"attempting"})"); },
       [&] { fs::remove(commit::TransactionPath(wc)); },
       "startup update deferred: durable local operation recovery pending"},
      {"pending file release", [&] { WriteFile(state_dir / commit::kFileReleaseJournal, "{}"); },
       [&] { fs::remove(state_dir / commit::kFileReleaseJournal); },
       "startup update deferred: durable local operation recovery pending"},
      {"change storm", [&] { storm = true; }, [&] { storm = false; },
       "startup update deferred: mass changes are still settling"},
      {"local removal", [&] { fs::remove(wc / "a.txt"); },
       [&] {
         // The assertion leaves only this lambda, not the test. The revert brings a.txt back,
         // which the last check of the test relies on.
         ASSERT_TRUE(repo().SvnOk({"revert", (wc / "a.txt").string()}));
       },
       "svn update deferred: working copy contains local removals"},
      {"no metadata", [&] { fs::rename(wc / ".svn", wc / ".svn-away"); },
       [&] { fs::rename(wc / ".svn-away", wc / ".svn"); }, nullptr},
  };
  // One commit serves the whole table: a deferred run leaves it unfetched, so it is still there
  // for the next case and for the final update.
  BobCommits("docs/b.txt", "from bob\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing over the cases, so only the text after this offset counts. The first
    // two cases expect the same sentence, and without the offset the second would pass on the line
    // of the first.
    const size_t before = log.Text().size();
    c.arrange();
    EXPECT_FALSE(Run(*cli));
    EXPECT_EQ(B(), "base\n");
    const std::string said = log.Text().substr(before);
    // With .svn moved away the lstat check answers false without a log line, so that case has no
    // text to look for.
    if (c.logged != nullptr) {
      EXPECT_NE(said.find(c.logged), std::string::npos) << said;
    }
    c.undo();
  }
  EXPECT_TRUE(outputs.empty());
  EXPECT_TRUE(records.empty());
  // With every reason gone the same working copy updates.
  ASSERT_TRUE(Run(*cli));
  EXPECT_EQ(B(), "from bob\n");
  EXPECT_TRUE(fs::exists(wc / "a.txt"));
}

// A failed update is a synchronisation failure: logged with its code and,
// unless the server is only out of reach, written to the error log; the
// start goes on without the update.
TEST_F(StartupUpdate, AFailedUpdateIsRecordedAndAnswersFalse) {
  // The records member is the number of lines expected in the error log: 0 when the repository is
  // out of reach, 1 when its revision is damaged.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    size_t records;
  };
  // Appended to the string and not joined as a path, so the target is a sibling of the repository
  // and not a folder inside it.
  const fs::path away = repo().path().string() + "-away";
  // The file of revision 2 in the repository's own storage. The case relies on Bob's commit being
  // that revision.
  const fs::path rev2 = repo().path() / "db" / "revs" / "0" / "2";
  // Declared outside the lambdas because arrange fills it and undo writes it back.
  std::string saved;
  const std::vector<Case> cases = {
      {"repository out of reach", [&] { fs::rename(repo().path(), away); }, [&] { fs::rename(away, repo().path()); },
       0},
      {"revision damaged",
       [&] {
         saved = ReadFile(rev2);
         // Subversion keeps revision files read-only, so write permission is added before the
         // content is replaced.
         fs::permissions(rev2, fs::perms::owner_write, fs::perm_options::add);
         WriteFile(rev2, "not a revision\n");
       },
       [&] { WriteFile(rev2, saved); }, 1},
  };
  BobCommits("docs/b.txt", "from bob\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends before Run because the sink's callback takes the same mutex, which is not
      // recursive; holding it over the call could deadlock.
      std::lock_guard lock(mu);
      records.clear();
    }
    const size_t before = log.Text().size();
    c.arrange();
    EXPECT_FALSE(Run(*cli));
    // Restored before anything is checked, so a failed assertion does not leave the repository
    // moved or damaged.
    c.undo();
    EXPECT_EQ(B(), "base\n");
    EXPECT_TRUE(outputs.empty());
    const std::string said = log.Text().substr(before);
    // The match stops at the opening bracket, so the test does not depend on which code follows.
    EXPECT_NE(said.find("svn update failed (startup recovery) ["), std::string::npos) << said;
    std::lock_guard lock(mu);
    ASSERT_EQ(records.size(), c.records) << said;
    if (c.records > 0) {
      EXPECT_NE(records[0].find("commit:r1"), std::string::npos) << records[0];
    }
  }
}

// A cancelled start says nothing and records nothing.
TEST_F(StartupUpdate, AnEndedContextAnswersFalseQuietly) {
  BobCommits("docs/b.txt", "from bob\n");
  auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the context is already done on entry. A step that fails with the
  // context's own error then returns through endedWith, before any warning or record.
  cancel();
  EXPECT_FALSE(recoverReadWriteWorkingCopy(c, *cli, wc.string(), Target(), sink.get(), talk::With("repo:r1"), {}));
  EXPECT_EQ(B(), "base\n");
  EXPECT_TRUE(records.empty());
  // One word covers the clean-up, status and update messages, since each of them contains
  // "failed".
  EXPECT_FALSE(log.Contains("failed"));
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
