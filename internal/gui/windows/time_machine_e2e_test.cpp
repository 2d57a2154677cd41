// time_machine_e2e_test.cpp: the time machine's service over a real daemon
// enrolled with the user's server on loopback, whose repository has a past
// on fixed dates: the window offers it, shows the commits of those dates,
// steps back to an earlier moment and exports that state into a picked
// folder whose files equal `svn export` of that revision; a destination
// that is relative or missing is refused.
#include <gtest/gtest.h>

#include <map>

#include "internal/gui/windows/test_support.hpp"
#include "internal/gui/windows/time_machine.hpp"
#include "internal/gui/windows/time_machine_test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::daemon::kRunLimit;
using ::tavrel::testing::daemon::kServerID;

// The regular files below root with their text, as relative paths.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) {
      out[fs::relative(e.path(), root).string()] = ::tavrel::testing::ReadFile(e.path());
    }
  }
  return out;
}

using testing::AnsweringPicker;
using testing::DaemonHost;

class TimeMachineEndToEnd : public ::tavrel::testing::daemon::DaemonEndToEnd {
 protected:
  // A repository of this client with the dated past, listed as its own.
  void MakeHistory() {
    ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s"));
    repo_id_ = server_.Admin("create-repo", {"chronik", ClientID()});
    ASSERT_FALSE(repo_id_.empty());
    server_repo_ = ServerRepository(repo_id_);
    auto built = testing::BuildDatedHistory(server_repo_, URL(server_repo_), tmp_.path());
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    history_ = *built;
    ASSERT_TRUE(Eventually("the daemon lists the repository as its realm's", kRunLimit, [&] {
      auto s = Listed(repo_id_);
      return s && !s->OwnerRealmID.empty();
    }));
  }

  // Polls the operation until it reaches one of states.
  std::optional<cv1::RepoHistoryOperation> Settled(TimeMachineService& service, const std::string& id,
                                                   std::initializer_list<std::string_view> states) {
    std::optional<cv1::RepoHistoryOperation> got;
    const bool reached = Eventually("the export moves on", kRunLimit, [&] {
      auto op = service.Operation(id);
      if (op) got = *op;
      return op && std::find(states.begin(), states.end(), op->State) != states.end();
    });
    if (!reached) return std::nullopt;
    return got;
  }

  std::string repo_id_;
  fs::path server_repo_;
  testing::DatedHistory history_;
};

TEST_F(TimeMachineEndToEnd, TheWindowShowsTheDatedCommitsStepsBackAndExportsThatState) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  const ipcclient::Client client = GUIClient();
  ContractTimeMachine daemon(client);
  DaemonHost host(GUIClient());
  TimeMachineService service(daemon, host);
  testing::RecordingEmitter emitter;
  service.AttachEmitter(&emitter);
  AnsweringPicker picker;
  service.AttachPicker(&picker);

  const auto rows = service.Repositories();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RepoID, repo_id_);
  EXPECT_EQ(rows[0].ServerName, "Dom");
  ASSERT_TRUE(service.Open(std::string(kServerID), repo_id_).has_value());
  ASSERT_TRUE(emitter.WaitFor(1));

  // The present: the head, saved on the busy day.
  auto now = service.Resolve({.ServerID = std::string(kServerID),
                              .RepoID = repo_id_,
                              .MomentUTC = base::FormatRFC3339Nano(base::Clock::Real()->WallNow()),
                              .Boundary = "at"});
  ASSERT_TRUE(now.has_value()) << now.error().Message() << "\n" << Logs();
  EXPECT_EQ(now->Revision, history_.head);

  // Daily buckets: two saves on the first, one on the fourth, the busy day.
  std::optional<cv1::RepoHistoryDensityResult> density;
  ASSERT_TRUE(Eventually("the density index reaches the head", kRunLimit, [&] {
    auto got = service.Density({.SnapshotID = now->SnapshotID, .BucketHours = 24, .UTCOffsetMinutes = 0});
    if (got) density = *got;
    return got && !got->Indexing && got->IndexedRevision == history_.head;
  })) << Logs();
  std::map<std::string, int64_t> per_day;
  for (const auto& b : *density->Buckets) {
    if (b.Commits > 0) per_day[b.Start.substr(0, 10)] = b.Commits;
  }
  EXPECT_EQ(per_day, (std::map<std::string, int64_t>{
                         {"2024-03-01", 2}, {"2024-03-04", 1}, {"2024-03-06", testing::kBusyDayCommits}}));

  // The first day's commits, newest first, on their own dates; the busy
  // day's come fifty to a page.
  auto first_day = service.Commits(
      {.SnapshotID = now->SnapshotID, .From = "2024-03-01T00:00:00.000Z", .To = "2024-03-01T23:59:59.999Z"});
  ASSERT_TRUE(first_day.has_value()) << first_day.error().Message();
  ASSERT_EQ(first_day->Commits->size(), 2u);
  EXPECT_EQ((*first_day->Commits)[0].Revision, 2);
  EXPECT_EQ(base::ParseRFC3339((*first_day->Commits)[0].Date)->time, base::ParseRFC3339(history_.dates[1])->time);
  EXPECT_EQ((*first_day->Commits)[1].Revision, 1);
  EXPECT_EQ(first_day->NextCursor, "");
  auto busy = service.Commits(
      {.SnapshotID = now->SnapshotID, .From = "2024-03-06T00:00:00.000Z", .To = "2024-03-06T23:59:59.999Z"});
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->Commits->size(), 50u);
  EXPECT_NE(busy->NextCursor, "");

  // Back to the evening of the first day: the edit of r2, before r3's.
  auto back = service.Resolve({.ServerID = std::string(kServerID),
                               .RepoID = repo_id_,
                               .MomentUTC = "2024-03-01T20:00:00.000Z",
                               .Boundary = "at"});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->Revision, 2);
  auto docs = service.List({.SnapshotID = back->SnapshotID, .Path = "docs"});
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->Entries->size(), 1u);
  EXPECT_EQ(docs->Entries->front().Name, "plan.txt");
  // A commit's own date names that commit; "before" names the one before.
  auto at_first = service.Resolve(
      {.ServerID = std::string(kServerID), .RepoID = repo_id_, .MomentUTC = history_.dates[0], .Boundary = "at"});
  ASSERT_TRUE(at_first.has_value());
  EXPECT_EQ(at_first->Revision, 1);
  auto before_first = service.Resolve(
      {.ServerID = std::string(kServerID), .RepoID = repo_id_, .MomentUTC = history_.dates[0], .Boundary = "before"});
  ASSERT_TRUE(before_first.has_value());
  EXPECT_EQ(before_first->Revision, 0);

  // The state of r2 into a picked folder, as `svn export` gives it.
  const fs::path downloads = tmp_.path() / "Pobrane";
  fs::create_directories(downloads);
  picker.folder = downloads.string();
  auto chosen = service.ChooseDestination();
  ASSERT_TRUE(chosen.has_value());
  auto begun = service.Fetch({.SnapshotID = back->SnapshotID, .Selection = "all", .DestinationParent = *chosen});
  ASSERT_TRUE(begun.has_value()) << begun.error().Message() << "\n" << Logs();
  auto planned = Settled(service, begun->OperationID, {"planned", "failed"});
  ASSERT_TRUE(planned.has_value()) << Logs();
  ASSERT_EQ(planned->State, "planned") << planned->Diagnostic;
  EXPECT_GE(planned->SpaceAvailable, planned->BytesTotal + (int64_t{64} << 20));
  ASSERT_TRUE(service.Confirm(begun->OperationID).has_value());
  auto done = Settled(service, begun->OperationID, {"complete", "failed", "interrupted"});
  ASSERT_TRUE(done.has_value()) << Logs();
  ASSERT_EQ(done->State, "complete") << done->Diagnostic;
  EXPECT_EQ(fs::path(done->FinalPath).parent_path(), downloads);

  const fs::path plain = tmp_.path() / "svn-export-r2";
  auto exported =
      ::tavrel::testing::daemon::Tool({"svn", "export", "-q", "-r", "2", URL(server_repo_), plain.string()});
  ASSERT_TRUE(exported.exit.Success()) << exported.stderr_data;
  // A name this drive cannot hold is left out, as the plan said.
  std::map<std::string, std::string> want = FilesBelow(plain);
  ASSERT_TRUE(done->Skipped.has_value());
  ASSERT_EQ(done->Skipped->size(), 1u);
  EXPECT_EQ(done->Skipped->front().RepoPath, testing::kHostileName);
  EXPECT_EQ(done->Skipped->front().Reason, "reserved_rune");
  want.erase(std::string(testing::kHostileName));
  std::map<std::string, std::string> have = FilesBelow(done->FinalPath);
  have.erase("tavrel-export.json");
  EXPECT_EQ(have, want);
  EXPECT_EQ(have.at("notes.txt"), "second\n");
}

// Destinations the export cannot take: a relative one never reaches the
// daemon, a missing folder is the daemon's refusal; neither leaves a file.
TEST_F(TimeMachineEndToEnd, AnExportIsRefusedARelativeOrMissingDestination) {
  ASSERT_NO_FATAL_FAILURE(MakeHistory());
  const ipcclient::Client client = GUIClient();
  ContractTimeMachine daemon(client);
  DaemonHost host(GUIClient());
  TimeMachineService service(daemon, host);
  auto snap = service.Resolve({.ServerID = std::string(kServerID),
                               .RepoID = repo_id_,
                               .MomentUTC = "2024-03-05T00:00:00.000Z",
                               .Boundary = "at"});
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  ASSERT_EQ(snap->Revision, 3);
  struct Case {
    std::string name;
    std::string destination;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"relative", "Pobrane", "HISTORY-2005 history.destination_refused"},
      {"relative with dots", "../Pobrane", "HISTORY-2005 history.destination_refused"},
      {"missing", (tmp_.path() / "nie-ma").string(), ""},
  };
  for (const Case& c : cases) {
    auto got = service.Fetch({.SnapshotID = snap->SnapshotID, .Selection = "all", .DestinationParent = c.destination});
    if (!c.text.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.text) << c.name;
    } else if (got) {
      // The daemon may take the request and fail it while planning.
      auto end = Settled(service, got->OperationID, {"failed", "planned"});
      ASSERT_TRUE(end.has_value()) << c.name;
      EXPECT_EQ(end->State, "failed") << c.name;
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("HISTORY-")) << c.name << ": " << got.error().Message();
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "nie-ma")) << c.name;
  }
  // A repository the dashboard does not offer is forbidden here.
  auto foreign =
      service.Resolve({.ServerID = std::string(kServerID), .RepoID = "r-unknown", .MomentUTC = "", .Boundary = "at"});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "HISTORY-2001 history.forbidden");
}

}  // namespace
}  // namespace tavrel::windows
