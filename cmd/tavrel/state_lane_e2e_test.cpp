// state_lane_e2e_test.cpp: a server set up as the README sets it up (init,
// the bootstrap key, serve; no server identifier configured) serves a real
// daemon's reservation reads: enrolment names the server, a lock taken on
// the server reaches repo.reservation_list, and a storage report that holds
// publication is shown with its cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "internal/svntest/command.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/reservationclient/server_state.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using testing::daemon::Attached;
using testing::daemon::kPublishLimit;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

class StateLaneEndToEnd : public testing::daemon::DaemonEndToEnd {
 protected:
  std::optional<cv1::RepoReservationListResult> Reservations() {
    cv1::RepoReservationListPayload p;
    p.ServerID = kServerID;
    return CallFor<cv1::RepoReservationListResult>("repo.reservation_list", cv1::Marshal(p));
  }
  std::vector<cv1::ErrorRecord> Errors(const std::string& repo_id) {
    cv1::ErrorListPayload p;
    p.RepoID = repo_id;
    auto r = CallFor<cv1::ErrorListResult>("error.list", cv1::Marshal(p), repo_id);
    if (!r || !r->Errors) return {};
    return *r->Errors;
  }
};

TEST_F(StateLaneEndToEnd, AServerWithoutAConfiguredIdentifierServesTheStateLane) {
  // The lane follows the server every few seconds, and a new file is due
  // seconds after it was seen.
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("5s", {testing::daemon::kTestLatencyEnv}));
  // The enrolment named the server; it answers under that name from now on.
  auto settings = base::json::Decode(ReadFile(server_.state() / "reservation.json"));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  EXPECT_EQ(settings->value("server_id", ""), kServerID);

  Attached docs;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("docs", {{"plan.txt", "first\n"}}, docs));

  // A lock someone else took on the server reaches the reservation list.
  WriteFile(tmp_ / "lock-comment", "held elsewhere");
  auto locked = svntest::RunCommandOk(
      {"svnadmin", "lock", docs.server_repo.string(), "plan.txt", "someone-else", (tmp_ / "lock-comment").string()});
  ASSERT_TRUE(locked.has_value()) << locked.error().Message();
  ASSERT_TRUE(Eventually("the server's lock is listed", kRunLimit, [&] {
    auto list = Reservations();
    if (!list || !list->Reservations) return false;
    for (const cv1::Reservation& r : *list->Reservations) {
      if (r.RepoID == docs.repo_id && r.Path == "plan.txt") return true;
    }
    return false;
  }));

  // The server reports the repository's storage as blocked: publication is
  // held, and error.list shows the hold with its cause.
  server_.Admin("configure", {"--storage-write", docs.repo_id + "=blocked"});
  // The file is written once the lane has latched the hold: its
  // publication, due seconds later, meets the hold rather than racing it.
  auto profile = base::json::Decode(ReadFile(ProfileFile()));
  ASSERT_TRUE(profile.has_value()) << profile.error().Message();
  const std::string cache_path = profile->value("cache_path", "");
  ASSERT_TRUE(Eventually("the daemon holds the repository's storage", kRunLimit, [&] {
    const reservationclient::StorageHold hold = reservationclient::StorageBlocked(cache_path, kServerID, docs.repo_id);
    return hold.Held && !hold.Err;
  }));
  WriteFile(docs.folder / "notes.txt", "kept here\n");
  ASSERT_TRUE(Eventually("the storage hold is in error.list", kPublishLimit, [&] {
    for (const cv1::ErrorRecord& e : Errors(docs.repo_id)) {
      if (e.Code == "STORAGE-3001") return true;
    }
    return false;
  }));
  // From the second refused attempt on, publication counts as held and
  // repo.status reads "degraded", as for any held publication; the status
  // record has no member for a hold's cause, which error.list carries.
  ASSERT_TRUE(Eventually("repo.status shows the hold", kPublishLimit, [&] {
    auto status = Status(docs.repo_id);
    return status.has_value() && status->State == "degraded";
  }));
  const std::vector<std::string> on_server = ListFiles(docs.server_repo);
  EXPECT_EQ(std::count(on_server.begin(), on_server.end(), "notes.txt"), 0) << "nothing is published while held";
}

}  // namespace
}  // namespace tavrel::cmd
