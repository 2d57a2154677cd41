// daemon_e2e_test.cpp: the whole road with real processes only. A user's
// server (tavrel-server) runs on loopback; a daemon with a home of its own
// enrols through its contract socket, turns a local folder into a repository
// and publishes the folder's changes; the new repository is named as it was
// created before the server's view names it. A daemon killed in the middle of a
// publication, and a server that goes away in the middle of one, lose
// nothing and send nothing twice. The daemons of the publishing cases run
// with the test latency: a new or changed file is due seconds after the
// scanner saw it, not minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::LogEntry;
using testing::daemon::Tool;
using testing::daemon::kOfflineLimit;
using testing::daemon::kPublishLimit;
using testing::daemon::kRunLimit;
using testing::daemon::kTestLatencyEnv;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
namespace fs = std::filesystem;
namespace cv1 = contract::v1;

// Enrol, create a repository from a folder of 300 files, see it attached and
// running, change a file, and the change is the server's next revision.
TEST_F(DaemonEndToEnd, FolderBecomesARepositoryAndAChangeACommit) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Documents", FolderFiles(300, "part-"), repo));
  // Imported in commits of 100 files.
  const int64_t before = Youngest(repo.server_repo);
  EXPECT_GE(before, 3);

  const std::string rel = "part-1/file-150.txt";
  const std::string text = "changed on the desktop\n";
  WriteFile(repo.folder / rel, text);
  // svn cat runs again only once a revision has landed.
  HeadWatch head(repo.server_repo);
  ASSERT_TRUE(Eventually("the change is on the server", kPublishLimit,
                         [&] { return head.Moved() && Cat(repo.server_repo, rel) == text; }));
  const int64_t after = Youngest(repo.server_repo);
  EXPECT_GT(after, before);
  // One new revision carries the change and nothing else.
  const std::vector<LogEntry> log = Log(repo.server_repo);
  std::vector<LogEntry> changed;
  for (const LogEntry& e : log) {
    if (e.revision > before) changed.push_back(e);
  }
  ASSERT_EQ(changed.size(), 1u) << "revisions after r" << before << ": " << changed.size();
  EXPECT_EQ(changed[0].paths, (std::vector<std::pair<std::string, std::string>>{{"M", "/" + rel}}));
  EXPECT_TRUE(changed[0].revprops.contains("tavrel:commit-id"));
  ASSERT_TRUE(Eventually("the daemon reports the revision", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->LocalRevision >= changed[0].revision;
  }));
}

// A folder made a repository runs before the server's next client view
// (a minute away) names it: meanwhile repo.list and repo.status name it as
// it was created, not by its identifier. The name differs from the folder's
// so that only the creation can have given it.
TEST_F(DaemonEndToEnd, AFreshlyCreatedRepositoryIsNamedAsItWasCreatedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const std::string name = "Quarterly-plans";
  Attached repo;
  repo.folder = tmp_ / "desk" / "q3";
  Write(repo.folder, {{"plan.txt", "first draft\n"}});
  cv1::RepoCreateRequestPayload req;
  req.ServerID = testing::daemon::kServerID;
  req.DisplayName = name;
  req.LocalPath = repo.folder.string();
  auto created = CallFor<cv1::RepoLifecycleResult>("repo.create_request", cv1::Marshal(req));
  ASSERT_TRUE(created) << last() << "\n" << Logs();
  ASSERT_NO_FATAL_FAILURE(FollowToAttached(created->OperationID, repo));
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));

  const auto listed = Listed(repo.repo_id);
  ASSERT_TRUE(listed) << last();
  EXPECT_EQ(listed->DisplayName, name);
  const auto status = Status(repo.repo_id);
  ASSERT_TRUE(status) << last();
  EXPECT_EQ(status->DisplayName, name);
}

// A daemon killed while it publishes 100 new files: the next daemon
// publishes the rest, every file is added once, and no commit identifier
// stands on two revisions.
TEST_F(DaemonEndToEnd, KilledDaemonPublishesEveryFileOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Photos", FolderFiles(10, "old-"), repo));
  const int64_t before = Youngest(repo.server_repo);

  // 100 files in four new folders: more than one commit of at most 100
  // entries.
  std::map<std::string, std::string> fresh;
  for (int i = 0; i < 100; ++i) {
    fresh[base::Sprintf("new-%d/photo-%03d.txt", i % 4, i)] = base::Sprintf("photo %d\n", i);
  }
  Write(repo.folder, fresh);
  ASSERT_TRUE(Eventually("the first commit of the new files lands", kPublishLimit,
                         [&] { return Youngest(repo.server_repo) > before; }));
  ASSERT_NO_FATAL_FAILURE(KillDaemon());

  ASSERT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv}));
  ASSERT_TRUE(Published(repo, fresh));

  // Each file once in the head, with its text.
  const std::vector<std::string> listed = ListFiles(repo.server_repo);
  for (const auto& [rel, text] : fresh) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), rel), 1) << rel;
  }
  auto exported = Tool({"svn", "export", "-q", URL(repo.server_repo), (tmp_ / "export").string()});
  ASSERT_TRUE(exported.exit.Success()) << exported.stderr_data;
  for (const auto& [rel, text] : fresh) EXPECT_EQ(ReadFile(tmp_ / "export" / rel), text) << rel;

  // Each added once in the history, and no commit identifier twice.
  const std::vector<LogEntry> log = Log(repo.server_repo);
  std::map<std::string, int> adds;
  std::map<std::string, std::vector<int64_t>> ids;
  for (const LogEntry& e : log) {
    for (const auto& [action, path] : e.paths) {
      if (action == "A" || action == "R") ++adds[path];
    }
    if (auto id = e.revprops.find("tavrel:commit-id"); id != e.revprops.end()) ids[id->second].push_back(e.revision);
  }
  for (const auto& [rel, text] : fresh) EXPECT_EQ(adds["/" + rel], 1) << rel;
  for (const auto& [id, revisions] : ids) {
    EXPECT_EQ(revisions.size(), 1u) << "commit identifier " << id << " on " << revisions.size() << " revisions";
  }
  for (const LogEntry& e : log) {
    if (e.revision > before) {
      EXPECT_TRUE(e.revprops.contains("tavrel:commit-id")) << "r" << e.revision;
    }
  }
}

// 100 new files, and a publication asked for as soon as the scanner has
// reported them, before the daemon's own window: one revision carries all
// of them. The loop takes the scanner's events in groups of 64, and the
// request once published the first group alone while the rest waited for
// the next window.
TEST_F(DaemonEndToEnd, APublicationRightAfterTheScanCarriesEveryNewFile) {
  // The daemon's own latency and window: nothing goes out unasked here.
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Reports", FolderFiles(10, "old-"), repo));
  const int64_t before = Youngest(repo.server_repo);
  const size_t log_from = LogText().size();
  std::map<std::string, std::string> fresh;
  for (int i = 0; i < 100; ++i) fresh[base::Sprintf("new/report-%03d.txt", i)] = base::Sprintf("report %d\n", i);
  Write(repo.folder, fresh);
  // The scan lines that follow count every file and the new folder.
  const RE2 scanned(R"(scan done in \S+ \(A=(\d+) )");
  ASSERT_TRUE(Eventually("the scanner reports the new files", kRunLimit, [&] {
    int added = 0;
    for (std::string_view line : base::SplitAt(std::string_view(LogText()).substr(log_from), "\n")) {
      int n = 0;
      if (RE2::PartialMatch(line, scanned, &n)) added += n;
    }
    return added >= 101;
  }));
  cv1::RepoPublishPayload publish;
  publish.Comment = "all the reports";
  // A loaded machine may answer a request busy (the host's helper slots
  // are shared by every daemon on it): the user asks again.
  ASSERT_TRUE(Eventually("the request publishes", kPublishLimit, [&] {
    if (PatientCallFor<cv1::RepoPublishResult>("repo.publish", cv1::Marshal(publish), repo.repo_id)) return true;
    std::cout << "repo.publish answered: " << last() << std::endl;
    return false;
  })) << last();
  std::vector<LogEntry> after;
  for (const LogEntry& e : Log(repo.server_repo)) {
    if (e.revision > before) after.push_back(e);
  }
  ASSERT_EQ(after.size(), 1u) << Logs();
  std::set<std::string> added;
  for (const auto& [action, path] : after[0].paths) {
    if (action == "A") added.insert(path.substr(1));
  }
  for (const auto& [rel, text] : fresh) EXPECT_TRUE(added.contains(rel)) << rel;
}

// A file replaced by a folder of the same name, and a folder replaced by a
// file: the server ends up with what the desktop holds, and the working copy
// is left with nothing pending.
TEST_F(DaemonEndToEnd, APathThatChangesKindIsPublishedAsItNowIs) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach(
      "Kinds", {{"notes.txt", "notes\n"}, {"album/a.txt", "a\n"}, {"album/b.txt", "b\n"}, {"keep.txt", "k\n"}}, repo));
  fs::remove(repo.folder / "notes.txt");
  fs::remove_all(repo.folder / "album");
  WriteFile(repo.folder / "notes.txt" / "inside.txt", "inside\n");
  WriteFile(repo.folder / "album", "now a file\n");
  ASSERT_TRUE(Published(repo, {{"notes.txt/inside.txt", "inside\n"}, {"album", "now a file\n"}})) << Logs();
  ASSERT_TRUE(Eventually("the old children are gone from the head", kPublishLimit, [&] {
    const std::vector<std::string> listed = ListFiles(repo.server_repo);
    return std::find(listed.begin(), listed.end(), "album/a.txt") == listed.end();
  })) << Logs();
  ASSERT_TRUE(Eventually("nothing is left pending", kPublishLimit, [&] { return StatusLines(repo.folder).empty(); }))
      << Logs();
}

// A folder replaced by a file of its name, and that file renamed after the
// scanner reported it, with a change elsewhere: the folder's removal and the
// file under its new name reach the server in one revision, and nothing is
// left pending. The global pause keeps the daemon from publishing between
// the two steps; the scanner reports while it holds.
TEST_F(DaemonEndToEnd, AFileInThePlaceOfAFolderRenamedAfterTheScanIsPublished) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Shapes", {{"d/x.txt", "x\n"}, {"keep.txt", "k\n"}}, repo));
  const int64_t before = Youngest(repo.server_repo);
  ASSERT_TRUE(Call("sync.pause", R"({"paused":true})")) << last();
  fs::remove_all(repo.folder / "d");
  WriteFile(repo.folder / "d", "a file now\n");
  ASSERT_TRUE(Eventually("the scanner reports the file and the folder's removal", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->Pending.Modified + st->Pending.Added >= 1 && st->Pending.Deleted >= 1;
  })) << Logs();
  fs::rename(repo.folder / "d", repo.folder / "r.txt");
  WriteFile(repo.folder / "keep.txt", "k\nmore\n");
  ASSERT_TRUE(Eventually("the scanner reports the rename and the change", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->Pending.Renamed + st->Pending.Added >= 1 && st->Pending.Modified >= 1;
  })) << Logs();
  ASSERT_TRUE(Call("sync.pause", R"({"paused":false})")) << last();
  // The request publishes what is pending, or finds it published by the
  // daemon's own window already; a refusal is the failure.
  cv1::RepoPublishPayload publish;
  publish.Comment = "the folder became a file";
  bool answered = false;
  ASSERT_TRUE(
      Eventually("the request is answered", kPublishLimit,
                 [&] {
                   if (PatientCallFor<cv1::RepoPublishResult>("repo.publish", cv1::Marshal(publish), repo.repo_id))
                     return true;
                   answered = last().find("SHOUT-") != std::string::npos;
                   return answered;
                 }))
      << last() << "\n"
      << Logs();
  if (answered) {
    ASSERT_NE(last().find("SHOUT-1001"), std::string::npos) << last() << "\n" << Logs();
    ASSERT_TRUE(Published(repo, {{"r.txt", "a file now\n"}, {"keep.txt", "k\nmore\n"}})) << Logs();
  }
  EXPECT_EQ(Cat(repo.server_repo, "r.txt"), "a file now\n");
  EXPECT_EQ(Cat(repo.server_repo, "keep.txt"), "k\nmore\n");
  // The folder's removal and the file under its new name are one revision
  // (the removal of the folder's file may go ahead of them by itself).
  std::string revisions;
  std::set<std::pair<std::string, std::string>> added;
  for (const LogEntry& e : Log(repo.server_repo)) {
    if (e.revision <= before) continue;
    revisions += "r" + std::to_string(e.revision) + ":";
    for (const auto& [action, path] : e.paths) revisions += " " + action + " " + path;
    revisions += "\n";
    const std::set<std::pair<std::string, std::string>> changed(e.paths.begin(), e.paths.end());
    if (changed.contains({"A", "/r.txt"})) added = changed;
  }
  EXPECT_TRUE(added.contains({"D", "/d"})) << revisions;
  ASSERT_TRUE(Eventually("nothing is left pending", kPublishLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->Pending.Added + st->Pending.Modified + st->Pending.Deleted + st->Pending.Renamed == 0 &&
           StatusLines(repo.folder).empty();
  })) << Logs();
}

// The server goes away in the middle of a publication: the daemon reports
// the repository offline, and once the server is back on the same port the
// pending change is published.
TEST_F(DaemonEndToEnd, StoppedServerGoesOfflineAndThePendingChangeIsPublished) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kTestLatencyEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Letters", FolderFiles(10, "old-"), repo));
  const int port = server_.port();

  std::map<std::string, std::string> change;
  for (int i = 0; i < 20; ++i) change[base::Sprintf("drafts/letter-%02d.txt", i)] = base::Sprintf("letter %d\n", i);
  Write(repo.folder, change);
  // The publication has begun once the daemon holds the change staged or
  // sends it; the server goes away then.
  HeadWatch head(repo.server_repo);
  ASSERT_TRUE(Eventually("the daemon publishes the change", kPublishLimit, [&] {
    auto st = Status(repo.repo_id);
    if (st && (st->Pending.Added > 0 || st->PublishProgress.has_value())) return true;
    if (!head.Moved()) return false;
    const std::vector<std::string> listed = ListFiles(repo.server_repo);
    return std::find(listed.begin(), listed.end(), change.begin()->first) != listed.end();
  }));
  server_.Stop();
  // Whatever made it before the stop, this one waits for the server.
  const std::map<std::string, std::string> late = {{"drafts/late.txt", "written while the server was away\n"}};
  Write(repo.folder, late);
  change.insert(late.begin(), late.end());

  ASSERT_TRUE(Eventually("the daemon reports the repository offline", kOfflineLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->Connectivity == "offline";
  }));
  // The known-hosts pin stays valid: same state folder, same port.
  ASSERT_NO_FATAL_FAILURE(server_.Start(port));
  ASSERT_TRUE(Published(repo, change));
  for (const auto& [rel, text] : change) EXPECT_EQ(Cat(repo.server_repo, rel), text) << rel;
  ASSERT_TRUE(Eventually("the daemon reports the repository online", kOfflineLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->Connectivity == "online" && st->State == "active";
  }));
}

// A commit left "attempting" by a crash whose helper nobody recorded, while
// someone else committed: nothing proves whether it landed, so the daemon
// holds the repository. The plan it offers through the contract is the
// server rebuild; applying it rebuilds the working copy at the server's head
// with every local file kept byte for byte in the plan's conflict-copy
// folder, and the repository publishes again.
TEST_F(DaemonEndToEnd, HeldCommitAfterTheHeadMovedIsRebuiltKeepingEveryLocalFile) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  const std::map<std::string, std::string> old = FolderFiles(10, "old-");
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Projects", old, repo));
  ASSERT_NO_FATAL_FAILURE(StopDaemon());

  // What the crash left: local work, and the journal of a commit of it.
  const std::map<std::string, std::string> work = {
      {"old-0/file-001.txt", "changed before the crash\n"},
      {"fresh/notes.txt", "written before the crash\n"},
  };
  Write(repo.folder, work);
  auto url = Tool({"svn", "info", "--show-item", "url", repo.folder.string()});
  ASSERT_TRUE(url.exit.Success()) << url.stderr_data;
  const int64_t head = Youngest(repo.server_repo);
  const std::string id = base::Uuid::NewRandom().String();
  base::json::Value intent = base::json::Value::object();
  intent["schema"] = "tavrel.commit-intent/v1";
  intent["id"] = id;
  intent["repo_url"] = std::string(base::TrimSpace(url.stdout_data));
  intent["repo_id"] = repo.repo_id;
  intent["wc"] = fs::weakly_canonical(repo.folder).string();
  intent["phase"] = "attempting";
  intent["first_revision"] = head + 1;
  intent["revision"] = 0;
  intent["paths"] = base::json::Value::array({"fresh", "fresh/notes.txt", "old-0/file-001.txt"});
  intent["items"] = base::json::Value();
  WriteFile(repo.folder / ".tavrel" / "commit_cache" / "transaction.json",
            base::json::Encode(intent, {.indent = 2, .trailing_newline = true}));
  // Someone else commits meanwhile.
  const fs::path other = tmp_ / "other";
  auto co = Tool({"svn", "checkout", "-q", URL(repo.server_repo), other.string()});
  ASSERT_TRUE(co.exit.Success()) << co.stderr_data;
  WriteFile(other / "outside.txt", "committed by someone else\n");
  ASSERT_TRUE(Tool({"svn", "add", "-q", (other / "outside.txt").string()}).exit.Success());
  auto ci = Tool({"svn", "commit", "-q", "-m", "outside", other.string()});
  ASSERT_TRUE(ci.exit.Success()) << ci.stderr_data;
  const std::map<std::string, std::string> before = RepositoryReads::FileDigests(repo.folder);

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(Eventually("the repository is held for recovery", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && st->CommitRecoveryRequired;
  }));
  EXPECT_EQ(Youngest(repo.server_repo), head + 1) << "nothing is sent while the commit is held";
  auto plan = CallFor<cv1::CommitRecoveryPlan>("repo.commit_recovery.plan", "{}", repo.repo_id);
  ASSERT_TRUE(plan) << last_ << "\n" << Logs();
  EXPECT_EQ(plan->Choice, "server_rebuild_preserve_local");
  EXPECT_EQ(plan->TransactionID, id);
  EXPECT_EQ(plan->HeadRevision, head + 1);
  cv1::CommitRecoveryApplyPayload apply;
  apply.PlanID = plan->PlanID;
  apply.Choice = plan->Choice;
  auto applied =
      PatientCallFor<cv1::CommitRecoveryApplyResult>("repo.commit_recovery.apply", cv1::Marshal(apply), repo.repo_id);
  ASSERT_TRUE(applied) << last_ << "\n" << Logs();
  EXPECT_EQ(applied->State, "rebuilt");

  // The server's head wins in the working copy, and every local file stands
  // byte for byte in the plan's conflict-copy folder.
  ASSERT_FALSE(plan->ConflictCopy.empty());
  const std::map<std::string, std::string> after = RepositoryReads::FileDigests(repo.folder);
  for (const auto& [rel, digest] : before) {
    auto kept = after.find(plan->ConflictCopy + "/" + rel);
    ASSERT_NE(kept, after.end()) << rel << " is not kept in " << plan->ConflictCopy;
    EXPECT_EQ(kept->second, digest) << rel;
  }
  for (const std::string& rel : ListFiles(repo.server_repo)) {
    auto local = after.find(rel);
    ASSERT_NE(local, after.end()) << rel << " of the head is missing in the working copy";
    EXPECT_EQ(local->second, base::Sha256Hex(Cat(repo.server_repo, rel))) << rel;
  }
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));
  ASSERT_TRUE(Eventually("the hold is over", kRunLimit, [&] {
    auto st = Status(repo.repo_id);
    return st && !st->CommitRecoveryRequired;
  }));
  // Publication works again: a change published on request.
  WriteFile(repo.folder / "outside.txt", "answered after the rebuild\n");
  cv1::RepoPublishPayload publish;
  publish.Comment = "after the rebuild";
  ASSERT_TRUE(Eventually("the change is published on request", kPublishLimit, [&] {
    return PatientCallFor<cv1::RepoPublishResult>("repo.publish", cv1::Marshal(publish), repo.repo_id).has_value() &&
           Cat(repo.server_repo, "outside.txt") == "answered after the rebuild\n";
  }));
  // The held commit never reached the server, and nothing went out twice.
  for (const LogEntry& e : Log(repo.server_repo)) {
    auto marker = e.revprops.find("tavrel:commit-id");
    if (marker != e.revprops.end()) {
      EXPECT_NE(marker->second, id) << "r" << e.revision;
    }
  }
}
}  // namespace
}  // namespace tavrel::cmd
