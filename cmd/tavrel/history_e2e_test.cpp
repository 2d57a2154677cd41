// history_e2e_test.cpp: a repository's past browsed through a real daemon:
// the user's server (tavrel-server on loopback) holds a repository of the
// installation's realm with commits on fixed dates, the daemon resolves a
// moment into a snapshot over its contract socket and pages the commits,
// the changes of one commit and the root folder through the native helper
// over SSH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/tavrel/history_fixture_test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using testing::daemon::Tool;

namespace fs = std::filesystem;
namespace cv1 = contract::v1;

constexpr int kCommits = 60;

// Revision r is dated midnight of the r-th day after 2024-01-01, in the
// form Subversion stores (microseconds always written).
std::string DateOf(int64_t revision) {
  auto start = base::ParseRFC3339("2024-01-01T00:00:00Z");
  EXPECT_TRUE(start.has_value());
  std::string text = base::FormatRFC3339(start->time + std::chrono::hours(24 * revision));
  text.insert(text.size() - 1, ".000000");
  return text;
}

class HistoryEndToEnd : public DaemonEndToEnd {};

TEST_F(HistoryEndToEnd, ASnapshotOfTheRealmsRepositoryPagesItsPast) {
  // The repository reaches the daemon with the server's next client view:
  // within seconds, not at the profile's default minute.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s"));

  // The administrator makes the repository this client's own and gives it
  // a past: one folder per commit, the seventh with a shout.
  const std::string repo_id = server_.Admin("create-repo", {"chronik", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path server_repo = ServerRepository(repo_id);
  const int64_t base = Youngest(server_repo);
  for (int i = 1; i <= kCommits; ++i) {
    const std::string message = i == 7 ? "[!shout@#!] seventh folder" : base::Sprintf("folder %d", i);
    auto made = Tool({"svn", "mkdir", "-q", "-m", message, URL(server_repo) + base::Sprintf("/d%02d", i)});
    ASSERT_TRUE(made.exit.Success()) << made.stderr_data;
  }
  tavrel::testing::WriteFile(server_repo / "hooks" / "pre-revprop-change", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((server_repo / "hooks" / "pre-revprop-change").c_str(), 0755), 0);
  for (int64_t rev = 0; rev <= base + kCommits; ++rev) {
    auto dated = Tool(
        {"svn", "propset", "-q", "--revprop", "-r", std::to_string(rev), "svn:date", DateOf(rev), URL(server_repo)});
    ASSERT_TRUE(dated.exit.Success()) << dated.stderr_data;
  }

  // The daemon learns of it with the server's next client view, as its
  // realm's repository.
  ASSERT_TRUE(Eventually("the daemon lists the repository as its realm's", kRunLimit, [&] {
    auto s = Listed(repo_id);
    return s && !s->OwnerRealmID.empty() && !s->URL.empty();
  }));
  auto hello = CallFor<cv1::HelloResult>("system.hello", "{}");
  ASSERT_TRUE(hello.has_value()) << last_;
  ASSERT_TRUE(hello->Capabilities &&
              std::count(hello->Capabilities->begin(), hello->Capabilities->end(), "repo.history") == 1)
      << last_;

  // Noon of the thirtieth commit's day: that commit is in force.
  const int64_t thirtieth = base + 30;
  const std::string noon = base::FormatRFC3339Nano(base::ParseRFC3339(DateOf(thirtieth))->time + 12h);
  cv1::RepoHistoryResolvePayload resolve{.ServerID = kServerID, .RepoID = repo_id, .MomentUTC = noon};
  auto snap = PatientCallFor<cv1::RepoHistorySnapshot>("repo.history_resolve", cv1::Marshal(resolve));
  ASSERT_TRUE(snap.has_value()) << last_ << "\n" << Logs();
  EXPECT_EQ(snap->Revision, thirtieth);
  EXPECT_EQ(snap->RequestedMoment, noon);
  EXPECT_EQ(base::ParseRFC3339(snap->SavedAt)->time, base::ParseRFC3339(DateOf(thirtieth))->time) << snap->SavedAt;
  EXPECT_EQ(snap->RepositoryUUID.size(), 36u);

  // Every commit of the year, newest first, fifty to a page.
  cv1::RepoHistoryCommitsPayload range{
      .SnapshotID = snap->SnapshotID, .From = DateOf(base + 1), .To = "2024-12-31T00:00:00Z"};
  std::vector<int64_t> revisions;
  std::vector<std::string> cursors;
  std::string shout;
  for (int page = 0; page < 3; ++page) {
    auto got = PatientCallFor<cv1::RepoHistoryCommitsResult>("repo.history_commits", cv1::Marshal(range));
    ASSERT_TRUE(got.has_value()) << last_ << "\n" << Logs();
    ASSERT_TRUE(got->Commits.has_value());
    for (const auto& c : *got->Commits) {
      revisions.push_back(c.Revision);
      EXPECT_EQ(c.ChangedCount, 1) << c.Revision;
      if (!c.Shout.empty()) shout = base::Sprintf("r%d %s", c.Revision, c.Shout);
    }
    if (got->NextCursor.empty()) break;
    cursors.push_back(got->NextCursor);
    range.Cursor = got->NextCursor;
  }
  std::vector<int64_t> want;
  for (int64_t rev = base + kCommits; rev > base; --rev) want.push_back(rev);
  EXPECT_EQ(revisions, want);
  EXPECT_EQ(cursors, std::vector<std::string>{base::Sprintf("r%d:%d", base + 10, base + 1)});
  EXPECT_EQ(shout, base::Sprintf("r%d seventh folder", base + 7));

  cv1::RepoHistoryChangesPayload changes{.SnapshotID = snap->SnapshotID, .Revision = base + 7};
  auto changed = PatientCallFor<cv1::RepoHistoryChangesResult>("repo.history_changes", cv1::Marshal(changes));
  ASSERT_TRUE(changed.has_value()) << last_;
  ASSERT_TRUE(changed->Changed && changed->Changed->size() == 1u) << last_;
  EXPECT_EQ(changed->Changed->front().Path, "d07");
  EXPECT_EQ(changed->Changed->front().Action, "A");

  // The root as it stood at the snapshot: the first thirty folders only.
  cv1::RepoHistoryListPayload list{.SnapshotID = snap->SnapshotID};
  auto listed = PatientCallFor<cv1::RepoHistoryListResult>("repo.history_list", cv1::Marshal(list));
  ASSERT_TRUE(listed.has_value()) << last_;
  EXPECT_EQ(listed->Revision, thirtieth);
  std::set<std::string> folders;
  for (const auto& e : *listed->Entries) {
    if (e.Name.starts_with('d') && e.Kind == "dir") folders.insert(e.Name);
  }
  EXPECT_EQ(folders.size(), 30u);
  EXPECT_TRUE(folders.contains("d30") && !folders.contains("d31")) << last_;
  list.Path = "d31";
  EXPECT_FALSE(PatientCallFor<cv1::RepoHistoryListResult>("repo.history_list", cv1::Marshal(list)).has_value());
  EXPECT_NE(last_.find("HISTORY-2004"), std::string::npos) << last_;

  // How the commits spread over the days, from the daemon's own index: the
  // answers come at once while a background run fills it.
  EXPECT_EQ(std::count(hello->Capabilities->begin(), hello->Capabilities->end(), "repo.history_density"), 1);
  cv1::RepoHistoryDensityPayload density{.SnapshotID = snap->SnapshotID, .BucketHours = 24};
  std::optional<cv1::RepoHistoryDensityResult> spread;
  ASSERT_TRUE(Eventually("the density index reaches the head", kRunLimit,
                         [&] {
                           spread =
                               CallFor<cv1::RepoHistoryDensityResult>("repo.history_density", cv1::Marshal(density));
                           return spread && !spread->Indexing && spread->IndexedRevision == base + kCommits;
                         }))
      << last_ << "\n"
      << Logs();
  EXPECT_EQ(spread->HeadRevision, base + kCommits);
  EXPECT_EQ(spread->IndexDiagnostic, "");
  int64_t commits = 0;
  int64_t shouts = 0;
  for (const auto& b : *spread->Buckets) {
    EXPECT_EQ(b.Commits, 1) << b.Start;
    commits += b.Commits;
    shouts += b.Shouts;
  }
  EXPECT_EQ(commits, base + kCommits);
  EXPECT_EQ(shouts, 1);
  EXPECT_EQ(base::ParseRFC3339(spread->LastIndexedDate)->time, base::ParseRFC3339(DateOf(base + kCommits))->time);
}

// A repository this installation has just created is its realm's at once:
// its past reads before the server's next client view names the owner. The
// daemon follows the server only hourly here, so no view comes between.
TEST_F(HistoryEndToEnd, ARepositoryCreatedHereIsReadableBeforeAViewNamesItsOwner) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(FollowEvery("3600s"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));

  testing::daemon::Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Frisch", {{"erste.txt", "eins\n"}}, repo));
  const auto owner_unnamed = [&] {
    auto s = Listed(repo.repo_id);
    return s && s->OwnerRealmID.empty();
  };
  ASSERT_TRUE(owner_unnamed()) << "a client view named the owner already: " << last_;

  const std::string now = base::FormatRFC3339Nano(base::Clock::Real()->WallNow());
  cv1::RepoHistoryResolvePayload resolve{.ServerID = kServerID, .RepoID = repo.repo_id, .MomentUTC = now};
  auto snap = PatientCallFor<cv1::RepoHistorySnapshot>("repo.history_resolve", cv1::Marshal(resolve));
  ASSERT_TRUE(snap.has_value()) << last_ << "\n" << Logs();
  EXPECT_EQ(snap->Revision, Youngest(repo.server_repo));
  cv1::RepoHistoryListPayload list{.SnapshotID = snap->SnapshotID};
  auto listed = PatientCallFor<cv1::RepoHistoryListResult>("repo.history_list", cv1::Marshal(list));
  ASSERT_TRUE(listed.has_value()) << last_;
  std::set<std::string> names;
  for (const auto& e : *listed->Entries) names.insert(e.Name);
  EXPECT_TRUE(names.contains("erste.txt")) << last_;
  EXPECT_TRUE(owner_unnamed()) << "the reads above proved nothing: a client view came between";
}

// The regular files below root with their text, as relative paths.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) {
      out[fs::relative(e.path(), root).string()] = tavrel::testing::ReadFile(e.path());
    }
  }
  return out;
}

TEST_F(HistoryEndToEnd, AnExportBringsThePastIntoANewFolderUnderNamesThisComputerCanHold) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s"));
  const std::string repo_id = server_.Admin("create-repo", {"archiv", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path server_repo = ServerRepository(repo_id);
  ASSERT_EQ(Youngest(server_repo), 0);
  auto fixture = test::BuildHistoryFixture(server_repo, URL(server_repo), tmp_.path());
  ASSERT_TRUE(fixture.has_value()) << fixture.error().Message();
  ASSERT_TRUE(Eventually("the daemon lists the repository as its realm's", kRunLimit, [&] {
    auto s = Listed(repo_id);
    return s && !s->OwnerRealmID.empty() && !s->URL.empty();
  }));

  // The tree as it stood after the second commit: the names a Windows folder
  // cannot hold, the link and the whale folder, none of the third's edits.
  cv1::RepoHistoryResolvePayload resolve{.ServerID = kServerID, .RepoID = repo_id, .MomentUTC = "2024-03-03T00:00:00Z"};
  auto snap = PatientCallFor<cv1::RepoHistorySnapshot>("repo.history_resolve", cv1::Marshal(resolve));
  ASSERT_TRUE(snap.has_value()) << last_ << "\n" << Logs();
  ASSERT_EQ(snap->Revision, 2);
  const fs::path downloads = tmp_.path() / "Downloads";
  fs::create_directories(downloads);
  cv1::RepoHistoryFetchPayload fetch{
      .SnapshotID = snap->SnapshotID, .Selection = "all", .DestinationParent = downloads.string()};
  auto begun = PatientCallFor<cv1::RepoHistoryOperation>("repo.history_fetch", cv1::Marshal(fetch));
  ASSERT_TRUE(begun.has_value()) << last_ << "\n" << Logs();
  EXPECT_EQ(begun->State, "planning");
  cv1::RepoHistoryOperationPayload op{.OperationID = begun->OperationID};
  std::optional<cv1::RepoHistoryOperation> got;
  auto settled = [&](std::initializer_list<std::string_view> states) {
    return Eventually("the export moves on", kRunLimit, [&] {
      got = PatientCallFor<cv1::RepoHistoryOperation>("repo.history_operation", cv1::Marshal(op));
      return got && std::find(states.begin(), states.end(), got->State) != states.end();
    });
  };
  ASSERT_TRUE(settled({"planned", "failed"})) << last_ << "\n" << Logs();
  ASSERT_EQ(got->State, "planned") << got->Diagnostic;

  // Every regular file of r2 is planned but the whale folder's and the
  // names Windows refuses, which are skipped with their reasons; of two
  // names that differ only by case one is renamed.
  const std::map<std::string, std::string>& r2 = fixture->files.at(2);
  std::map<std::string, std::string> renamed;
  for (const auto& r : *got->Renamed) renamed[r.RepoPath] = r.LocalPath;
  std::map<std::string, std::string> skipped;
  for (const auto& k : *got->Skipped) skipped[k.RepoPath] = k.Reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"aux.txt", "reserved_device"},
                                                         {"trailing.", "trailing_dot_or_space"},
                                                         {"what?.txt", "reserved_rune"}}));
  EXPECT_EQ(renamed.contains("Readme.txt") + renamed.contains("README.txt"), 1)
      << "one of the two names clashing by case";
  // The link counts as a file until the fetch finds it special.
  EXPECT_EQ(got->FilesTotal, static_cast<int64_t>(r2.size()) - 1 - 3 + 1);
  EXPECT_TRUE(got->VozuvExcluded);

  auto confirmed = PatientCallFor<cv1::RepoHistoryOperation>("repo.history_confirm", cv1::Marshal(op));
  ASSERT_TRUE(confirmed.has_value()) << last_;
  ASSERT_TRUE(settled({"complete", "failed", "interrupted"})) << last_ << "\n" << Logs();
  ASSERT_EQ(got->State, "complete") << got->Diagnostic;
  ASSERT_FALSE(got->FinalPath.empty());
  EXPECT_EQ(fs::path(got->FinalPath).parent_path(), downloads);

  // Each file once, under its own name or its new one, with r2's text; the
  // link is skipped as special and nothing of the whale folder arrives.
  std::map<std::string, std::string> want;
  for (const auto& [path, text] : r2) {
    if (path.starts_with(".tavrel-whales/") || skipped.contains(path)) continue;
    want[renamed.contains(path) ? renamed[path] : path] = text;
  }
  std::map<std::string, std::string> have = FilesBelow(got->FinalPath);
  have.erase("tavrel-export.json");
  EXPECT_EQ(have, want);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(got->FinalPath) / "latest")));
  bool link_skipped = false;
  for (const auto& k : *got->Skipped) link_skipped = link_skipped || (k.RepoPath == "latest" && k.Reason == "special");
  EXPECT_TRUE(link_skipped) << last_;
  // Nothing of the export's staging is left beside it.
  for (const auto& e : fs::directory_iterator(downloads)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tavrel-export-")) << e.path();
  }
}

// The fetch of each export is held at its start for as long as a file
// exists: one export is cancelled there, another is cut short by a crash of
// the daemon, and neither leaves anything beside the destination's files.
TEST_F(HistoryEndToEnd, AnExportCancelledOrKilledDuringItsFetchLeavesNothingBehind) {
  const fs::path hold = tmp_.path() / "hold-export-fetch";
  tavrel::testing::WriteFile(hold, "");
  const std::string held =
      std::string(runtime::kHoldPointEnv) + "=" + std::string(runtime::kHoldExportFetch) + "=" + hold.string();
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s", {held}));
  const std::string repo_id = server_.Admin("create-repo", {"archiv", ClientID()});
  ASSERT_FALSE(repo_id.empty());
  const fs::path server_repo = ServerRepository(repo_id);
  auto fixture = test::BuildHistoryFixture(server_repo, URL(server_repo), tmp_.path());
  ASSERT_TRUE(fixture.has_value()) << fixture.error().Message();
  ASSERT_TRUE(Eventually("the daemon lists the repository as its realm's", kRunLimit, [&] {
    auto s = Listed(repo_id);
    return s && !s->OwnerRealmID.empty() && !s->URL.empty();
  }));
  const fs::path downloads = tmp_.path() / "Downloads";
  fs::create_directories(downloads);
  const auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads)) out.push_back(e.path().filename().string());
    return out;
  };

  std::optional<cv1::RepoHistoryOperation> got;
  const auto settled = [&](const cv1::RepoHistoryOperationPayload& op, std::string_view state) {
    return Eventually("the export reaches " + std::string(state), kRunLimit, [&] {
      got = PatientCallFor<cv1::RepoHistoryOperation>("repo.history_operation", cv1::Marshal(op));
      return got && got->State == state;
    });
  };
  // Begins an export of r2, confirms it and waits until its fetch is held.
  const auto fetching = [&](cv1::RepoHistoryOperationPayload& op) {
    cv1::RepoHistoryResolvePayload resolve{
        .ServerID = kServerID, .RepoID = repo_id, .MomentUTC = "2024-03-03T00:00:00Z"};
    auto snap = PatientCallFor<cv1::RepoHistorySnapshot>("repo.history_resolve", cv1::Marshal(resolve));
    ASSERT_TRUE(snap.has_value()) << last_ << "\n" << Logs();
    cv1::RepoHistoryFetchPayload fetch{
        .SnapshotID = snap->SnapshotID, .Selection = "all", .DestinationParent = downloads.string()};
    auto begun = PatientCallFor<cv1::RepoHistoryOperation>("repo.history_fetch", cv1::Marshal(fetch));
    ASSERT_TRUE(begun.has_value()) << last_ << "\n" << Logs();
    op.OperationID = begun->OperationID;
    ASSERT_TRUE(settled(op, "planned")) << last_ << "\n" << Logs();
    ASSERT_TRUE(PatientCallFor<cv1::RepoHistoryOperation>("repo.history_confirm", cv1::Marshal(op)).has_value())
        << last_;
    ASSERT_TRUE(settled(op, "fetching")) << last_ << "\n" << Logs();
    EXPECT_FALSE(entries().empty()) << "the staging folder of a fetching export";
  };

  cv1::RepoHistoryOperationPayload cancelled;
  ASSERT_NO_FATAL_FAILURE(fetching(cancelled));
  auto answer = PatientCallFor<cv1::RepoHistoryOperation>("repo.history_cancel", cv1::Marshal(cancelled));
  ASSERT_TRUE(answer.has_value()) << last_ << "\n" << Logs();
  EXPECT_EQ(answer->State, "cancelled");
  ASSERT_TRUE(settled(cancelled, "cancelled"));
  EXPECT_EQ(entries(), std::vector<std::string>{});

  cv1::RepoHistoryOperationPayload killed;
  ASSERT_NO_FATAL_FAILURE(fetching(killed));
  ASSERT_NO_FATAL_FAILURE(Kill());
  KillLeftovers();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(settled(killed, "interrupted")) << last_ << "\n" << Logs();
  EXPECT_EQ(got->FinalPath, "");
  EXPECT_EQ(entries(), std::vector<std::string>{});
  // The cancelled export stays as it was closed.
  ASSERT_TRUE(settled(cancelled, "cancelled"));
}

}  // namespace
}  // namespace tavrel::cmd
