// kill_sweep_e2e_test.cpp: publication through random crashes. A real
// daemon publishes to a real tavrel-server on loopback; each round writes a
// batch of new, changed, deleted and renamed files and folders with known
// bytes, asks for a publication and SIGKILLs the daemon's process group, the
// daemon alone, or the server at a moment drawn from the seed. After each
// crash what was killed is restarted, the daemon is left to settle (a held
// commit resolved through its recovery plan; where the plan rebuilt the copy
// from the server, every file the user left must be at the head or kept in
// the conflict folder, and the user puts the folder back as they left it),
// and the server must hold every
// change exactly once: the head is the folder, each written path is in one
// revision, no commit identifier is on two, svnadmin verify is clean, and
// the next publication goes through.
//
// TAVREL_KILL_SWEEP_SEED (default 57) chooses the batches, the crashes and
// their moments; TAVREL_KILL_SWEEP_KILLS (default 3) how many crashes;
// TAVREL_KILL_SWEEP_DELETION_EVERY (default 0: never) makes every n-th round
// wait until the daemon has noticed its deletions before the publication it
// crashes. The daemons run with TAVREL_TEST_PUBLICATION_LATENCY, so that a
// deletion is noticed (and a new file due) after seconds rather than the
// minutes of a user's installation. The run prints its
// seed, each round's edits and crash, and the figures
// "kills=N lost=N duplicated=N frozen=N".
//
// Beside the sweep, crashes at a named durable step followed by the restart
// orders the sweep meets only by chance, a helper killed inside its commit,
// the hold of an ambiguous rename whose file then goes, and the user's
// changes made while a copy the daemon has no scan of starts (see their
// tests).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/syncharness/agitator.hpp"
#include "internal/syncharness/checks.hpp"
#include "internal/syncharness/driver.hpp"
#include "internal/syncharness/model.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace sh = syncharness;
using namespace std::chrono_literals;
using testing::daemon::Attached;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? n : fallback;
}

// The limits only bound a failure. A settle may wait out a commit window and
// a scan after the daemon's restart; the final one also the wait after which
// the daemon reports a file deleted.
constexpr auto kSettleLimit = 600s;
constexpr auto kDrainLimit = 1200s;
constexpr auto kSeenLimit = 180s;
constexpr auto kDeletionLimit = 900s;
// Rebuilds one settle may go through before it counts as not settling.
constexpr int kRebuildLimit = 3;

// The wait before a missing file counts as deleted and a new file is due.
const std::string kLatencyEnv = "TAVREL_TEST_PUBLICATION_LATENCY=2s";

class KillSweep : public testing::daemon::DaemonEndToEnd {
 protected:
  // A round's finding, for the report at the end.
  void Found(int round, const std::string& what, const std::string& detail) {
    // The comparison and the daemon's state lead the detail, the logs' tails
    // follow: both ends are kept.
    const std::string shown =
        detail.size() <= 8000 ? detail : detail.substr(0, 3000) + "\n...\n" + detail.substr(detail.size() - 5000);
    const std::string line = base::Sprintf("seed %d round %d: %s\n%s", seed_, round, what, shown);
    std::cout << "  FOUND " << line << std::endl;
    findings_.push_back(line);
  }

  // The head and the history against the model after a settle; round's
  // batch (if any) must be in the revisions after start exactly once.
  // Paths in the head the model never held count only when strict (see
  // HeadDiff::Matches).
  void Check(int round, const sh::Batch* batch, int64_t start, const sh::Settled& settled, bool strict = false) {
    if (!settled.ok) {
      if (settled.frozen) {
        ++fig_.frozen;
        Found(round, "frozen", settled.diff.Describe() + settled.why);
      }
      // What a frozen repository holds back is not lost (yet).
      if (!settled.frozen) {
        int lost = 0;
        for (const std::vector<std::string>* paths : {&settled.diff.missing, &settled.diff.wrong}) {
          for (const std::string& p : *paths) {
            if (lost_.insert(p).second) ++lost;
          }
        }
        fig_.lost += lost;
        Found(round, base::Sprintf("lost %d", lost), settled.diff.Describe() + settled.why);
      }
    }
    if (strict && !settled.diff.unexpected.empty()) {
      int n = 0;
      for (const std::string& p : settled.diff.unexpected) n += doubled_.insert("head " + p).second ? 1 : 0;
      fig_.duplicated += n;
      if (n > 0) Found(round, "unexpected paths in the head", settled.diff.Describe());
    }
    auto head = sh::Youngest(repo_.server_repo);
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    if (batch != nullptr) {
      auto window = sh::ReadLog(repo_.server_repo, start + 1, *head);
      ASSERT_TRUE(window.has_value()) << window.error().Message();
      for (const std::string& p : sh::WrittenPaths(*batch)) {
        if (const int t = sh::Touches(*window, p); t > 1 && doubled_.insert("round " + p).second) {
          ++fig_.duplicated;
          Found(round, base::Sprintf("%s committed %d times in the round", p, t), "");
        }
      }
    }
    auto log = sh::ReadLog(repo_.server_repo, baseline_ + 1, *head);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    const sh::HistoryFindings h = sh::CheckHistory(model_, *log);
    int n = 0;
    for (const auto& [id, revisions] : h.doubled_ids) n += doubled_.insert("id " + id).second ? 1 : 0;
    for (const auto& [path, times] : h.doubled_changes) n += doubled_.insert("round " + path).second ? 1 : 0;
    fig_.duplicated += n;
    if (n > 0) Found(round, "history", h.Describe());
    for (int64_t r : h.unidentified) {
      if (unidentified_.insert(r).second) Found(round, base::Sprintf("r%d carries no commit identifier", r), "");
    }
    if (auto st = sh::Verify(repo_.server_repo, start + 1 > *head ? *head : start + 1, *head); !st) {
      Found(round, "svnadmin verify", st.error().Message());
    }
  }

  // A settle through the rebuilds a held commit's plan may make: the rebuild
  // keeps every local file aside in the conflict folder, and the user puts
  // the folder back as they left it, after which it settles again.
  sh::Settled SettleKeepingRebuilds(sh::Driver& driver, int round, bool strict, std::chrono::seconds limit,
                                    const std::string& comment) {
    sh::Settled settled;
    for (int rebuilds = 0; rebuilds <= kRebuildLimit; ++rebuilds) {
      settled = driver.Settle(model_, strict, limit, comment);
      if (!settled.rebuilt) return settled;
      ++fig_.rebuilt;
      KeptByRebuild(round);
      if (auto st = sh::PutBack(model_, repo_.folder, ""); !st) {
        Found(round, "putting the folder back after the rebuild", st.error().Message());
        return settled;
      }
      std::cout << "  the copy was rebuilt from the server; its user put the folder back" << std::endl;
    }
    settled.why = base::Sprintf("rebuilt %d times and still held", kRebuildLimit + 1);
    return settled;
  }

  // After a rebuild every file the user left is at the head or kept in the
  // conflict folder; one that is neither is lost.
  void KeptByRebuild(int round) {
    auto head = sh::ReadHead(repo_.server_repo, tmp_ / "rebuild-export");
    if (!head) return Found(round, "reading the head after the rebuild", head.error().Message());
    auto kept = sh::ConflictCopies(repo_.folder);
    if (!kept) return Found(round, "reading the kept files after the rebuild", kept.error().Message());
    for (const auto& [path, content] : model_.files()) {
      const std::string digest = base::Sha256Hex(content);
      const auto at = head->files.find(path);
      if ((at == head->files.end() || at->second != digest) && !kept->contains(digest) && lost_.insert(path).second) {
        ++fig_.lost;
        Found(round, "lost by the rebuild", path);
      }
    }
  }

  // A daemon started with env and enrolled, and a repository made from
  // first and attached as name, which the model starts from.
  void AttachCopy(const std::string& name, const std::map<std::string, std::string>& first,
                  const std::vector<std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
    ASSERT_NO_FATAL_FAILURE(Enrol());
    ASSERT_NO_FATAL_FAILURE(CreateAndAttach(name, first, repo_));
    model_.Seed(first);
  }

  // The file that holds the scanner's cycles back while it exists, and the
  // daemon's setting that names it.
  fs::path ScanHold() const { return tmp_ / "hold-scans"; }
  std::string ScanHoldEnv() const {
    return std::string(runtime::kHoldPointEnv) + "=" + std::string(runtime::kHoldScanCycle) + "=" + ScanHold().string();
  }

  // A crash at the journaled commit, then the restart in the order the sweep
  // reaches only by chance: a copy named name holding first, a daemon that
  // dies once the commit of batch is journaled (asked to publish once due
  // says the batch is pending), so that nothing reached the server; then a
  // daemon with its scanner's cycles held (ScanHold) that publishes from
  // what the dead one left until published is on the server. held is that
  // daemon's driver.
  void CrashAtTheJournaledCommitThenHoldScans(const std::string& name, const std::map<std::string, std::string>& first,
                                              const sh::Batch& batch,
                                              const std::function<bool(const contract::v1::RepoStatus&)>& due,
                                              const std::string& published, std::unique_ptr<sh::Driver>& held) {
    ASSERT_NO_FATAL_FAILURE(AttachCopy(name, first, {kLatencyEnv}));
    auto start = sh::Youngest(repo_.server_repo);
    ASSERT_TRUE(start.has_value()) << start.error().Message();
    StopDaemon();

    sh::Driver armed(
        *this, server_, repo_, tmp_ / "head-export",
        {kLatencyEnv, std::string(runtime::kKillPointEnv) + "=" + std::string(runtime::kKillCommitJournaled)});
    ASSERT_TRUE(armed.StartDaemon());
    ASSERT_TRUE(model_.Apply(batch, repo_.folder));
    std::unique_ptr<sh::Publication> publication;
    ASSERT_TRUE(Eventually("the daemon dies at its journaled commit", kSeenLimit, [&] {
      if (Ended()) return true;
      if (!publication) {
        auto st = Status(repo_.repo_id);
        if (st && due(*st)) publication = armed.Publish("at a crash");
      }
      return false;
    }));
    publication.reset();
    KillGroup();
    KillLeftovers();
    ASSERT_EQ(RepositoryReads::HeadRevision(repo_.server_repo), *start);

    testing::WriteFile(ScanHold(), "");
    // Not make_unique: only the fixture itself may pass as the installation
    // it derives from.
    held.reset(new sh::Driver(*this, server_, repo_, tmp_ / "head-export", {kLatencyEnv, ScanHoldEnv()}));
    ASSERT_TRUE(held->StartDaemon());
    ASSERT_TRUE(Eventually(published + " is published", kSettleLimit, [&] {
      const std::vector<std::string> files = RepositoryReads::ListFiles(repo_.server_repo);
      return std::find(files.begin(), files.end(), published) != files.end();
    })) << Logs();
  }

  // Waits until the daemon holds something of the batch pending or has
  // published something (its scan may come before the request).
  bool Seen(int64_t start, const std::function<bool(const contract::v1::RepoStatus&)>& pending) {
    return Eventually("the daemon sees the batch", kSeenLimit, [&] {
      if (RepositoryReads::HeadRevision(repo_.server_repo) > start) return true;
      auto st = Status(repo_.repo_id);
      return st && pending(*st);
    });
  }

  uint64_t seed_ = 0;
  Attached repo_;
  sh::Model model_;
  sh::Figures fig_;
  int64_t baseline_ = 0;
  std::vector<std::string> findings_;
  std::set<std::string> lost_, doubled_;
  std::set<int64_t> unidentified_;
};

TEST_F(KillSweep, EveryChangeReachesTheServerOnceThroughRandomCrashes) {
  seed_ = EnvNumber("TAVREL_KILL_SWEEP_SEED", 57);
  const int kills = static_cast<int>(EnvNumber("TAVREL_KILL_SWEEP_KILLS", 3));
  const int deletion_every = static_cast<int>(EnvNumber("TAVREL_KILL_SWEEP_DELETION_EVERY", 0));
  std::cout << "kill sweep: seed=" << seed_ << " kills=" << kills << " deletion_every=" << deletion_every << std::endl;

  ASSERT_NO_FATAL_FAILURE(StartDaemon({kLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  std::map<std::string, std::string> first;
  for (const char* folder : {"alpha", "beta", "beta/deep", "gamma"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string path = base::Sprintf("%s/file-%d.txt", folder, i);
      first[path] = base::Sprintf("seed %d first %s\n%s", seed_, path, std::string(300 + 700 * i, 'f'));
    }
  }
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Sweep", first, repo_));
  model_.Seed(first);
  auto baseline = sh::Youngest(repo_.server_repo);
  ASSERT_TRUE(baseline.has_value()) << baseline.error().Message();
  baseline_ = *baseline;
  sh::Driver driver(*this, server_, repo_, tmp_ / "head-export", {kLatencyEnv});
  driver.StopAtRebuild();

  // How long a publication takes, learnt from those that answered before
  // their crash: the crashes land anywhere within it.
  auto span = std::chrono::steady_clock::duration(4s);
  for (int round = 1; round <= kills; ++round) {
    const sh::Batch batch = model_.Plan(seed_, round);
    sh::Rng rng(seed_, (uint64_t{1} << 32) + static_cast<uint64_t>(round));
    const uint64_t pick = rng.Below(10);
    const sh::Crash crash = pick < 4   ? sh::Crash::kDaemonGroup
                            : pick < 8 ? sh::Crash::kDaemonAlone
                                       : sh::Crash::kServer;
    const double moment = rng.Unit();
    const bool deletions = deletion_every > 0 && round % deletion_every == 0;
    std::cout << "round " << round << ": crash " << sh::CrashName(crash) << " at " << static_cast<int>(moment * 100)
              << "% of the publication" << (deletions ? ", after the deletions are noticed" : "") << "\n"
              << batch.Describe() << std::flush;

    auto start = sh::Youngest(repo_.server_repo);
    ASSERT_TRUE(start.has_value()) << start.error().Message();
    ASSERT_TRUE(model_.Apply(batch, repo_.folder));
    if (deletions) {
      bool any = false;
      for (const sh::Op& op : batch.ops)
        any = any || op.kind == sh::OpKind::kDeleteFile || op.kind == sh::OpKind::kDeleteFolder;
      if (any) {
        EXPECT_TRUE(Eventually("the daemon notices the deletions", kDeletionLimit, [&] {
          auto st = Status(repo_.repo_id);
          return st && st->Pending.Deleted > 0;
        }));
      }
    }
    EXPECT_TRUE(Seen(*start, [](const contract::v1::RepoStatus& st) { return sh::Driver::Pending(st) > 0; }));

    auto publication = driver.Publish(base::Sprintf("kill sweep round %d", round));
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(span * 5 / 4 * moment);
    const bool answered = publication->WaitFor(delay);
    if (answered && publication->Ok()) span = std::max<std::chrono::steady_clock::duration>(1s, publication->Took());
    ASSERT_NO_FATAL_FAILURE(driver.CrashNow(crash));
    ++fig_.kills;
    publication.reset();
    std::cout << "  crashed after " << delay.count() << " ms; the publication "
              << (answered ? "had answered" : "was under way") << std::endl;
    if (crash != sh::Crash::kServer) {
      ASSERT_TRUE(driver.StartDaemon());
    }

    const sh::Settled settled =
        SettleKeepingRebuilds(driver, round, false, kSettleLimit, base::Sprintf("kill sweep round %d", round));
    ASSERT_NO_FATAL_FAILURE(Check(round, &batch, *start, settled));
    if (settled.frozen) break;
  }

  // The deletions the daemon notices only after a wait of absence, then a
  // publication of one more file: the repository is not frozen. A frozen
  // round has said so already.
  if (fig_.frozen > 0) {
    fig_.held_resolved = driver.held_resolved();
    std::cout << "kill sweep seed=" << seed_ << ": " << fig_.Line() << " (stopped at the frozen round)" << std::endl;
    std::string report;
    for (const std::string& f : findings_) report += f + "\n";
    FAIL() << report;
  }
  std::cout << "final: every deletion and rename published" << std::endl;
  auto start = sh::Youngest(repo_.server_repo);
  ASSERT_TRUE(start.has_value());
  sh::Settled drained = SettleKeepingRebuilds(driver, kills + 1, true, kDrainLimit, "kill sweep drain");
  if (!drained.ok && !drained.frozen) {
    for (const std::string& p : drained.diff.lingering) {
      if (lost_.insert(p).second) ++fig_.lost;
    }
  }
  ASSERT_NO_FATAL_FAILURE(Check(kills + 1, nullptr, *start, drained, /*strict=*/true));
  if (!drained.frozen) {
    sh::Batch probe;
    probe.round = kills + 2;
    probe.ops.push_back({.kind = sh::OpKind::kNewFile, .path = "probe.txt", .content = "after the sweep\n"});
    ASSERT_TRUE(model_.Apply(probe, repo_.folder));
    start = sh::Youngest(repo_.server_repo);
    ASSERT_TRUE(start.has_value());
    ASSERT_NO_FATAL_FAILURE(Check(probe.round, &probe, *start,
                                  SettleKeepingRebuilds(driver, probe.round, false, kSettleLimit, "kill sweep probe")));
  }
  auto head = sh::Youngest(repo_.server_repo);
  ASSERT_TRUE(head.has_value());
  if (auto st = sh::Verify(repo_.server_repo, 0, *head); !st) Found(kills + 2, "svnadmin verify", st.error().Message());
  fig_.held_resolved = driver.held_resolved();

  std::cout << "kill sweep seed=" << seed_ << ": " << fig_.Line() << std::endl;
  std::string report;
  for (const std::string& f : findings_) report += f + "\n";
  EXPECT_EQ(fig_.lost, 0) << report;
  EXPECT_EQ(fig_.duplicated, 0) << report;
  EXPECT_EQ(fig_.frozen, 0) << report;
  EXPECT_TRUE(findings_.empty()) << report;
}

// A crash at one durable step, then a restart in the one order the sweep
// reaches only by chance: the daemon dies with a new file in its journal and
// its commit cache but not yet in its scanner's manifest; the restarted
// daemon publishes the file from the cache before its scanner has walked
// (its cycles held back here); the file is renamed after. The rename must
// reach the server: the published file has to be in the scanner's baseline,
// or its old name stays versioned and missing, which nothing publishes and
// which holds every update back.
TEST_F(KillSweep, AFileCachedAtACrashAndPublishedBeforeTheFirstWalkKeepsItsLaterRename) {
  sh::Batch add;
  add.ops.push_back({.kind = sh::OpKind::kNewFile, .path = "beta/cached.txt", .content = "from the cache\n"});
  // Its own loop may commit first; a request only makes it sooner.
  std::unique_ptr<sh::Driver> held;
  ASSERT_NO_FATAL_FAILURE(CrashAtTheJournaledCommitThenHoldScans(
      "Cached", {{"beta/kept.txt", "kept\n"}}, add,
      [](const contract::v1::RepoStatus& st) { return sh::Driver::Pending(st) > 0; }, "beta/cached.txt", held));

  sh::Batch rename;
  rename.ops.push_back({.kind = sh::OpKind::kRenameFile, .path = "beta/cached.txt", .to = "beta/renamed.txt"});
  ASSERT_TRUE(model_.Apply(rename, repo_.folder));
  fs::remove(ScanHold());
  const sh::Settled settled = held->Settle(model_, /*strict=*/true, kDeletionLimit, "after the rename");
  EXPECT_TRUE(settled.ok) << settled.diff.Describe() << settled.why;
  // A running daemon's poll may hold the working copy's lock at any moment:
  // what must be gone is what a stopped daemon leaves.
  StopDaemon();
  EXPECT_THAT(StatusLines(repo_.folder), ::testing::IsEmpty());
}

// A helper killed inside its commit leaves the library's lock of the working
// copy behind. The commit of a rename is held in the repository's pre-commit
// hook until the test lets it go (then refused), and only its tavrel-svn
// helper is SIGKILLed meanwhile; the file is renamed once more, so the next
// attempt first undoes the move the killed one had scheduled. Every helper
// call of the attempt that writes the working copy may meet the dead
// helper's lock: the rename must reach the server all the same, and nothing
// stays pending.
TEST_F(KillSweep, AHelperKilledInsideItsCommitLeavesNoLockThatHoldsTheNextRename) {
  ASSERT_NO_FATAL_FAILURE(AttachCopy("Locked", {{"notes/a.txt", "the note\n"}, {"kept.txt", "kept\n"}}, {kLatencyEnv}));

  const fs::path entered = tmp_ / "hook-entered";
  const fs::path release = tmp_ / "hook-release";
  const fs::path hook = repo_.server_repo / "hooks" / "pre-commit";
  // The hook waits for the release file; its limit (6000 polls, five
  // minutes) only ends a hook whose test failed before letting it go.
  testing::WriteFile(hook,
                     base::Sprintf("#!/bin/sh\n: > '%s'\ni=0\n"
                                   "while [ ! -e '%s' ] && [ $i -lt 6000 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                                   "echo 'held, then refused' >&2\nexit 1\n",
                                   entered.string(), release.string()));
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  sh::Driver driver(*this, server_, repo_, tmp_ / "head-export", {kLatencyEnv});

  sh::Batch rename;
  rename.ops.push_back({.kind = sh::OpKind::kRenameFile, .path = "notes/a.txt", .to = "notes/b.txt"});
  ASSERT_TRUE(model_.Apply(rename, repo_.folder));
  ASSERT_TRUE(Eventually("the daemon stages the rename", kSeenLimit, [&] {
    auto st = Status(repo_.repo_id);
    return st && st->Pending.Renamed > 0;
  })) << Logs();
  auto publication = driver.Publish("held in the hook");
  ASSERT_TRUE(Eventually("the commit reaches the hook", kSeenLimit, [&] { return fs::exists(entered); })) << Logs();
  std::optional<sh::Helper> commit;
  for (const sh::Helper& h : driver.Helpers()) {
    if (h.verb == "commit") commit = h;
  }
  ASSERT_TRUE(commit.has_value()) << "no tavrel-svn commit is running";
  ASSERT_EQ(::kill(commit->pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually("the commit's helper ends", kSeenLimit, [&] { return sh::ProcessEnded(commit->pid); }));
  testing::WriteFile(release, "");
  ASSERT_TRUE(Eventually("the publication answers", kSettleLimit, [&] { return publication->Done(); }));
  publication.reset();
  ASSERT_EQ(RepositoryReads::ListFiles(repo_.server_repo), (std::vector<std::string>{"kept.txt", "notes/a.txt"}));
  fs::remove(hook);

  sh::Batch again;
  again.ops.push_back({.kind = sh::OpKind::kRenameFile, .path = "notes/b.txt", .to = "notes/c.txt"});
  ASSERT_TRUE(model_.Apply(again, repo_.folder));
  const sh::Settled settled = driver.Settle(model_, /*strict=*/true, kDeletionLimit, "after the second rename");
  EXPECT_TRUE(settled.ok) << settled.diff.Describe() << settled.why;
  EXPECT_EQ(RepositoryReads::ListFiles(repo_.server_repo), (std::vector<std::string>{"kept.txt", "notes/c.txt"}));
  // A lock svn shows (its third column) is a running helper's, the daemon
  // polling, or the killed one's, which the next change of the copy cleans
  // away; anything else left in the copy is a finding.
  std::vector<std::string> left = StatusLines(repo_.folder);
  std::erase_if(left, [](const std::string& l) { return l.rfind("  L ", 0) == 0; });
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// The same crash with a rename: the daemon dies once the commit of a
// rename, already scheduled in the working copy, is journaled, before its
// scanner saved the rename (its manifest still holds the old name). The
// restarted daemon publishes the scheduled move before its scanner has
// walked; the file is renamed again before that walk. The published move's
// old name must be gone from the scanner's record: kept there as a missing
// file with the file's identity, it is a second candidate of the next
// rename, which is then uncertain and holds the repository until the user
// decides.
TEST_F(KillSweep, ARenamePublishedAfterACrashLeavesNoSecondCandidateForTheNextRename) {
  sh::Batch rename;
  rename.ops.push_back({.kind = sh::OpKind::kRenameFile, .path = "notes/a.txt", .to = "notes/b.txt"});
  std::unique_ptr<sh::Driver> held;
  ASSERT_NO_FATAL_FAILURE(CrashAtTheJournaledCommitThenHoldScans(
      "Renamed", {{"notes/a.txt", "the note\n"}, {"kept.txt", "kept\n"}}, rename,
      [](const contract::v1::RepoStatus& st) { return st.Pending.Renamed > 0; }, "notes/b.txt", held));

  sh::Batch again;
  again.ops.push_back({.kind = sh::OpKind::kRenameFile, .path = "notes/b.txt", .to = "notes/c.txt"});
  ASSERT_TRUE(model_.Apply(again, repo_.folder));
  fs::remove(ScanHold());
  const sh::Settled settled = held->Settle(model_, /*strict=*/true, kDeletionLimit, "after the second rename");
  EXPECT_TRUE(settled.ok) << settled.diff.Describe() << settled.why;
  EXPECT_EQ(held->held_resolved(), 0) << "the second rename was held as uncertain\n" << Logs();
  EXPECT_EQ(RepositoryReads::ListFiles(repo_.server_repo), (std::vector<std::string>{"kept.txt", "notes/c.txt"}));
}

// A file renamed and copied within one scan: the rename is certain, the copy
// an addition the scanner cannot tell from a second rename of the file,
// which holds the whole publication until the user decides. The hold shows
// in the repository's status as held publication ("degraded") with the
// uncertain addition pending, whose way out is the intent plan. The copy is
// deleted before the plan (the daemon runs with the real wait before a
// missing file counts as deleted, so the scanner has not said so yet): the
// plan holds its deletion, and after the apply the rename reaches the server.
TEST_F(KillSweep, AnAmbiguousRenameShowsHeldAndItsPlanOutlivesTheFileGoing) {
  ASSERT_NO_FATAL_FAILURE(AttachCopy("Ambiguous", {{"notes/a.txt", "the note\n"}, {"kept.txt", "kept\n"}}));
  StopDaemon();

  // Both changes in one scan: the scans are held until they are made.
  testing::WriteFile(ScanHold(), "");
  sh::Driver driver(*this, server_, repo_, tmp_ / "head-export", {ScanHoldEnv()});
  ASSERT_TRUE(driver.StartDaemon());
  sh::Batch rename;
  rename.ops.push_back({.kind = sh::OpKind::kRenameFile, .path = "notes/a.txt", .to = "notes/c.txt"});
  ASSERT_TRUE(model_.Apply(rename, repo_.folder));
  fs::copy_file(repo_.folder / "notes" / "c.txt", repo_.folder / "notes" / "d.txt");
  fs::remove(ScanHold());
  ASSERT_TRUE(Eventually("the copy is staged as an uncertain rename", kSeenLimit, [&] {
    auto st = Status(repo_.repo_id);
    return st && st->Pending.RenameUncertain == 1;
  })) << Logs();

  auto publication = driver.Publish("held by the copy");
  ASSERT_TRUE(Eventually("the publication answers", kSettleLimit, [&] { return publication->Done(); }));
  EXPECT_FALSE(publication->Ok());
  EXPECT_THAT(publication->Answer(), ::testing::HasSubstr("ambiguous file intents: 1 paths"));
  publication.reset();
  std::optional<contract::v1::RepoStatus> held;
  EXPECT_TRUE(Eventually("the status shows the hold", kSeenLimit, [&] {
    held = Status(repo_.repo_id);
    return held && held->State == "degraded";
  })) << (held ? held->State : last());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Pending.RenameUncertain, 1);

  fs::remove(repo_.folder / "notes" / "d.txt");
  auto plan = CallFor<contract::v1::IntentPlan>("repo.intent.plan", "{}", repo_.repo_id);
  ASSERT_TRUE(plan.has_value()) << last();
  std::vector<std::string> planned;
  for (const contract::v1::IntentPath& p : plan->Paths.value_or(std::vector<contract::v1::IntentPath>{})) {
    planned.push_back(p.Operation + " " + p.Path);
  }
  EXPECT_EQ(planned, (std::vector<std::string>{"delete notes/d.txt"}));
  contract::v1::IntentApplyPayload apply;
  apply.PlanID = plan->PlanID;
  apply.Choice = plan->Choice;
  auto applied =
      CallFor<contract::v1::IntentApplyResult>("repo.intent.apply", contract::v1::Marshal(apply), repo_.repo_id);
  ASSERT_TRUE(applied.has_value()) << last();

  const sh::Settled settled = driver.Settle(model_, /*strict=*/true, kSettleLimit, "after the plan");
  EXPECT_TRUE(settled.ok) << settled.diff.Describe() << settled.why;
  EXPECT_EQ(RepositoryReads::ListFiles(repo_.server_repo), (std::vector<std::string>{"kept.txt", "notes/c.txt"}));
}

// A copy the daemon has no scan of (a fresh checkout, or one rebuilt from
// the server) starts with a baseline walk. What its user does while it
// starts, after the start-up's own look at the copy and before that walk, is
// published: a file written with a time older than anything Subversion
// wrote (as a copy put back keeps its times) and a versioned file removed.
// The scans are held until both are made.
TEST_F(KillSweep, ChangesMadeBeforeTheFirstWalkOfACopyArePublished) {
  ASSERT_NO_FATAL_FAILURE(AttachCopy("FirstWalk", {{"sub/start.txt", "start\n"}, {"sub/kept.txt", "kept\n"}}));
  StopDaemon();
  fs::remove(repo_.folder / ".tavrel" / "state" / "manifest.json");

  testing::WriteFile(ScanHold(), "");
  sh::Driver driver(*this, server_, repo_, tmp_ / "head-export", {kLatencyEnv, ScanHoldEnv()});
  ASSERT_TRUE(driver.StartDaemon());
  // The commit cycle reports its phase once the start-up's look is over.
  ASSERT_TRUE(Eventually("the start-up has looked at the copy", kSeenLimit, [&] {
    auto st = Status(repo_.repo_id);
    return st && !st->Cycle.Phase.empty();
  })) << Logs();
  sh::Batch edits;
  edits.ops.push_back({.kind = sh::OpKind::kNewFile, .path = "sub/put-back.txt", .content = "put back\n"});
  edits.ops.push_back({.kind = sh::OpKind::kDeleteFile, .path = "sub/start.txt"});
  ASSERT_TRUE(model_.Apply(edits, repo_.folder));
  struct timespec old[2] = {{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}, {}};
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_.folder / "sub" / "put-back.txt").c_str(), old, 0), 0);
  fs::remove(ScanHold());

  const sh::Settled settled = driver.Settle(model_, /*strict=*/true, kSeenLimit, "after the first walk");
  EXPECT_TRUE(settled.ok) << settled.diff.Describe() << settled.why;
  EXPECT_EQ(RepositoryReads::ListFiles(repo_.server_repo),
            (std::vector<std::string>{"sub/kept.txt", "sub/put-back.txt"}));
}

}  // namespace
}  // namespace tavrel::cmd
