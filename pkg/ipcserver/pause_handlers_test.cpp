/*
 * Drives the notice, draft-lease and pause commands through a daemon that answers requests, and
 * compares the replies and error bodies exactly. The fixture puts notices into registered
 * repositories through replaceable functions, while a fake source supplies the server's own
 * notices; both record the acknowledgements they receive. Lease expiry is tested by advancing the
 * fixture's clock, so no test waits. Repository pauses are also checked through the file that
 * holds them, which has to be named with LoadRepoPauses before a pause is expected to reach the
 * disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace testsupport;
using ::tavrel::testing::IsOk;

// Stands in for the server's notice source. Ack records the identifier before it looks at
// fail_ack, so a test can tell a call that failed from a call that was not made.
struct ServerNotices : ServerNoticeSource {
  std::mutex mu;
  std::vector<cv1::Notice> notices;
  std::vector<std::string> acked;
  bool fail_ack = false;
  std::vector<cv1::Notice> Notices() override {
    std::lock_guard l(mu);
    return notices;
  }
  base::Status Ack(const std::string& id) override {
    std::lock_guard l(mu);
    acked.push_back(id);
    if (fail_ack) return base::Fail("alert inbox unwritable");
    return base::Ok();
  }
};

struct PauseCommands : ServedDaemon {
  std::mutex mu;
  // Acknowledgements from all repositories in one list, as "repository:notice", for example
  // "ra:n1"; mu guards it because every repository's function appends here.
  std::vector<std::string> acks;

  // Registers a repository under server s1 and replaces its notice functions. An empty fail_list
  // or fail_ack means success; other text becomes the error message. The notices are captured by
  // value, so changing the caller's vector afterwards does not alter what the repository lists.
  std::shared_ptr<RepoState> WithNotices(const std::string& id, std::vector<cv1::Notice> notices,
                                         std::string fail_list = "", std::string fail_ack = "") {
    auto rec = daemon.RegisterRepoAccess(id, "svn://h/" + id, (tmp / id).string(), "s1", "rw");
    testsupport::SetNoticeFuncs(
        *rec,
        [notices, fail_list]() -> base::Result<std::vector<cv1::Notice>> {
          if (!fail_list.empty()) return base::Fail(fail_list);
          return notices;
        },
        [this, id, fail_ack](const std::string& notice_id) -> base::Status {
          std::lock_guard l(mu);
          acks.push_back(id + ":" + notice_id);
          if (!fail_ack.empty()) return base::Fail(fail_ack);
          return base::Ok();
        });
    return rec;
  }
  // A failed request or an unreadable result is reported as a test failure but still yields an
  // empty vector, so callers that index the list must first assert its size.
  std::vector<cv1::Notice> List() {
    auto r = Ask("notice.list");
    EXPECT_EQ(r.status, "ok");
    auto res = cv1::Unmarshal<cv1::NoticeListResult>(r.result);
    EXPECT_THAT(res, IsOk());
    return res && res->Notices ? *res->Notices : std::vector<cv1::Notice>{};
  }
};

// Source and Status stay empty, so an acknowledged notice built here counts as settled; a server
// alert has to set both fields itself.
cv1::Notice N(std::string id, std::string created, int64_t rev = 0, bool acked = false) {
  return cv1::Notice{.ID = std::move(id), .Revision = rev, .CreatedAt = std::move(created), .Acked = acked};
}

// Gives the time i seconds after 10:00:00, so Day(75) is "2024-05-01T10:01:15Z". Both fields are
// padded to two digits because creation times are compared as strings: without the zero, second 9
// would sort after second 10. Holds for i from 0 up to 3599.
std::string Day(int i) {
  std::ostringstream s;
  s << "2024-05-01T10:" << (i / 60 < 10 ? "0" : "") << i / 60 << ":" << (i % 60 < 10 ? "0" : "") << i % 60 << "Z";
  return s.str();
}

TEST_F(PauseCommands, NoticeListKeepsUnsettledAndTheFiftyNewestSettled) {
  std::vector<cv1::Notice> a, b;
  // Odd numbers go to one repository and even ones to the other, so the newest fifty can be right
  // only if the limit applies to the merged list and not to each repository.
  for (int i = 0; i < 120; ++i) (i % 2 ? a : b).push_back(N("ack" + std::to_string(i), Day(i), 0, true));
  a.push_back(N("new1", Day(1)));
  b.push_back(N("new2", Day(200)));
  a.push_back(N("new3", Day(0)));
  WithNotices("ra", a);
  WithNotices("rb", b);
  auto server = std::make_shared<ServerNotices>();
  // Acknowledged but still active, so it does not count towards the fifty. At Day(3) it is older
  // than the settled notices that are kept and would be dropped if it were counted.
  cv1::Notice alert = N("alert", Day(3), 0, true);
  alert.Source = "server";
  alert.Status = "active";
  cv1::Notice resolved = N("resolved", Day(119), 0, true);
  resolved.Source = "server";
  resolved.Status = "resolved";
  server->notices = {alert, resolved};
  daemon.SetServerNoticeSource(server);

  auto got = List();
  // Three new notices, one active alert and fifty settled ones out of 121 (120 from the
  // repositories plus "resolved").
  ASSERT_EQ(got.size(), 3u + 1u + 50u);
  std::vector<std::string> ids;
  for (const auto& n : got) ids.push_back(n.ID);
  // Day(200) is later than every other time, so this unsettled notice leads the list and the
  // settled ones start at index 1.
  EXPECT_EQ(ids.front(), "new2");
  // The 50 newest settled: the resolved alert (same time as ack119), then ack118 ... ack70.
  EXPECT_EQ(ids[1], "resolved");
  // "resolved" and "ack119" share time and revision, so the greater identifier goes first. Index 2
  // is then ack119 and index 50 is ack71: 49 notices, which with "resolved" make fifty.
  EXPECT_EQ(ids[2], "ack119");
  EXPECT_EQ(ids[50], "ack71");
  EXPECT_THAT(ids, ::testing::Contains("alert"));
  EXPECT_THAT(ids, ::testing::Contains("new1"));
  EXPECT_THAT(ids, ::testing::Contains("new3"));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains("ack70")));
  // The oldest notice of all, at Day(0), is still listed because it was never acknowledged.
  EXPECT_EQ(ids.back(), "new3");
}

TEST_F(PauseCommands, NoticeOrderAndEmptyList) {
  auto r = Ask("notice.list");
  // With nothing to list, the result carries an empty array and not a missing field.
  EXPECT_EQ(r.result, R"({"notices":[]})");
  WithNotices("ra", {N("a", Day(5), 3), N("b", Day(5), 4), N("c", Day(5), 4), N("z", Day(1), 9)});
  std::vector<std::string> ids;
  for (const auto& n : List()) ids.push_back(n.ID);
  // Each sort key is decisive once: c precedes b by identifier, b precedes a by revision 4 over 3,
  // and z comes last by its earlier time although its revision 9 is the highest.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a", "z"}));
}

TEST_F(PauseCommands, NoticeListFailsWholeOnAFailingInbox) {
  WithNotices("ra", {N("a", Day(1))});
  // The healthy repository's notice must not come back as a partial list: one failing inbox turns
  // the whole answer into an error.
  WithNotices("rb", {}, "shout inbox: not a list of notices");
  auto r = Ask("notice.list");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("SHOUT-1004", "shout.list_failed", "ERROR", "RETRY_LOCAL",
                              {{"detail", "shout inbox: not a list of notices"}}));
}

TEST_F(PauseCommands, NoticeAckReachesEveryHolder) {
  WithNotices("ra", {});
  WithNotices("rb", {});
  // Has no notice functions installed; acknowledging must still succeed when it is among the
  // holders.
  daemon.RegisterRepoAccess("hookless", "svn://h/x", (tmp / "x").string(), "s1", "rw");
  auto server = std::make_shared<ServerNotices>();
  daemon.SetServerNoticeSource(server);
  // A blank identifier, one of the wrong type and an empty payload are all refused before any
  // holder is told, which the exact contents of acks confirm further down.
  for (const std::string payload : {R"({"notice_id":"   "})", R"({"notice_id":7})", ""}) {
    auto r = Ask("notice.ack", "", payload);
    ASSERT_TRUE(r.error.has_value()) << payload;
    EXPECT_EQ(*r.error, ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE"));
  }
  auto r = Ask("notice.ack", "", R"({"notice_id":"nobody-knows"})");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"acked":true})");
  {
    std::lock_guard l(mu);
    // Sorted because the test does not depend on the order in which the daemon visits its
    // repositories.
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(acks, (std::vector<std::string>{"ra:nobody-knows", "rb:nobody-knows"}));
  }
  EXPECT_EQ(server->acked, std::vector<std::string>{"nobody-knows"});

  server->fail_ack = true;
  r = Ask("notice.ack", "", R"({"notice_id":"n1"})");
  ASSERT_TRUE(r.error.has_value());
  // A failing server source is answered without a detail, unlike a failing repository inbox, whose
  // message is passed on.
  EXPECT_EQ(*r.error, ErrBody("SHOUT-1005", "shout.ack_failed", "ERROR", "RETRY_LOCAL"));
}

TEST_F(PauseCommands, NoticeAckStopsAtTheFirstFailingInbox) {
  WithNotices("ra", {}, "", "inbox locked");
  auto server = std::make_shared<ServerNotices>();
  daemon.SetServerNoticeSource(server);
  auto r = Ask("notice.ack", "", R"({"notice_id":"n1"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("SHOUT-1005", "shout.ack_failed", "ERROR", "RETRY_LOCAL", {{"detail", "inbox locked"}}));
  // Repositories are told before the server source, so a failure in one of them ends the command
  // before the source hears of it.
  EXPECT_TRUE(server->acked.empty());
}

TEST_F(PauseCommands, ShoutDraftLease) {
  daemon.RegisterRepoAccess("r1", "svn://h/r1", (tmp / "r1").string(), "s1", "rw");
  const std::string t1 = "6f1e0c4e-3c5b-4a8e-9d7a-2b1f0e9c8d7a";
  // Differs from t1 in the last digit only, and is written with braces and capitals, a form the
  // token check must accept as well.
  const std::string t2 = "{6F1E0C4E-3C5B-4A8E-9D7A-2B1F0E9C8D7B}";
  auto draft = [&](const std::string& token, const std::string& action, const std::string& repo = "r1") {
    return Ask("shout.draft", repo, base::json::Encode(base::json::Value{{"token", token}, {"action", action}}));
  };
  const auto invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const auto not_found = ErrBody("PROTO-0001", "proto.repo_not_found", "ERROR", "NONE");
  const auto paused = ErrBody("SYNC-1001", "sync.paused", "ERROR", "REQUIRE_ACTION");
  const auto expired = ErrBody("SHOUT-1006", "shout.draft_expired", "ERROR", "REQUIRE_ACTION");
  struct Step {
    std::string token, action, repo;
    std::optional<cv1::ErrorBody> want;
    int advance_seconds = 0;
  };
  // The steps share one lease and depend on their order. Time moves before a step's request:
  // renewals at 50 s and 100 s succeed, the one at 161 s comes 61 s after the last renewal and
  // finds the lease expired, and only then can t2 begin.
  const std::vector<Step> steps = {
      {"abc", "begin", "r1", invalid},       {t1, "start", "r1", invalid},
      {t1, "begin", "nope", not_found},      {t1, "renew", "", not_found},
      {t1, "begin", "r1", std::nullopt},     {t2, "begin", "r1", paused},
      {t2, "end", "r1", std::nullopt},  // a wrong token ends nothing, and is fine
      {t2, "begin", "r1", paused},           {t1, "renew", "r1", std::nullopt, 50},
      {t1, "renew", "r1", std::nullopt, 50},  // renewed 50 s ago: still held
      {t1, "renew", "r1", expired, 61},      {t2, "begin", "r1", std::nullopt},
      {t2, "end", "gone", std::nullopt},  // "end" does not look the repository up
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.token + " " + s.action + " " + s.repo);
    if (s.advance_seconds) clock->Advance(std::chrono::seconds(s.advance_seconds));
    auto r = draft(s.token, s.action, s.repo);
    if (s.want) {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(*r.error, *s.want);
    } else {
      EXPECT_EQ(r.status, "ok");
      EXPECT_EQ(r.result, R"({"ready":true})");
    }
  }
}

TEST_F(PauseCommands, SyncPauseSetsAndClearsTheManualPause) {
  auto r = Ask("sync.pause", "", R"({"paused":true})");
  EXPECT_EQ(r.result, R"({"manual":true,"draft":false,"draining":false})");
  // The manual pause covers every repository, even an identifier that was never registered.
  EXPECT_TRUE(daemon.SyncPause().Paused("any"));
  // An empty payload decodes to the default, paused = false, and therefore clears the pause.
  r = Ask("sync.pause", "", "");
  EXPECT_EQ(r.result, R"({"manual":false,"draft":false,"draining":false})");
  EXPECT_FALSE(daemon.SyncPause().Paused("any"));
  r = Ask("sync.pause", "", R"({"paused":"yes"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE"));
}

TEST_F(PauseCommands, RepoPauseChecksTheRepositoryAndPersists) {
  const fs::path pause_file = tmp / "state" / "repo-pauses.json";
  // The file does not exist yet, which loading accepts; the call also fixes where later pauses are
  // written.
  ASSERT_THAT(daemon.SyncPause().LoadRepoPauses(pause_file), IsOk());
  daemon.RegisterRepoAccess("r1", "svn://h/r1", (tmp / "r1").string(), "s1", "rw");
  // This repository and the next three are known to s1, yet each misses a condition for pausing:
  // deleted on the server, serving a special purpose, detached, or without a local path.
  daemon.RegisterRepoAccess("gone", "svn://h/g", (tmp / "g").string(), "s1", "rw")
      ->SetDeletionMetadata(true, false, "", "", false, false, "");
  daemon.RegisterRepoAccess("special", "svn://h/sp", (tmp / "sp").string(), "s1", "rw")->SetPurpose("recovery");
  daemon.RegisterRepoAccess("det", "svn://h/d", (tmp / "d").string(), "s1", "rw");
  daemon.MarkRepoDetached("s1", "det");
  daemon.RegisterProjectedRepoPolicy("nopath", "N", "svn://h/n", "s1", "rw", "active", "", "", true);

  const auto invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const auto not_found = ErrBody("PROTO-0001", "proto.repo_not_found", "ERROR", "NONE");
  const std::vector<std::tuple<std::string, std::string, std::string, cv1::ErrorBody>> refusals = {
      {"repo.pause", "r1", "", invalid},
      {"repo.pause", "r1", R"({"server_id":1})", invalid},
      {"repo.pause", "r1", R"({"server_id":"s2"})", not_found},
      {"repo.resume", "", R"({"server_id":"s1"})", not_found},
      {"repo.pause", "gone", R"({"server_id":"s1"})", not_found},
      {"repo.pause", "special", R"({"server_id":"s1"})", not_found},
      {"repo.pause", "det", R"({"server_id":"s1"})", not_found},
      {"repo.pause", "nopath", R"({"server_id":"s1"})", not_found},
  };
  for (const auto& [command, repo, payload, want] : refusals) {
    SCOPED_TRACE(command + " " + repo + " " + payload);
    auto r = Ask(command, repo, payload);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, want);
  }
  // None of the refusals may have got as far as saving a pause.
  EXPECT_FALSE(fs::exists(pause_file));

  // Subscribed before the pause is requested, so that its event cannot be missed.
  auto sub = ClientOf(tmp / "d.sock").Subscribe(ctx);
  ASSERT_THAT(sub, IsOk());
  auto r = Ask("repo.pause", "r1", R"({"server_id":"s1"})");
  EXPECT_EQ(r.result, R"({"paused":true,"draining":false})");
  auto ev = sub->Next();
  ASSERT_THAT(ev, IsOk());
  EXPECT_EQ(ev->type, "projection.changed");
  EXPECT_EQ(ev->repo_id, "r1");
  EXPECT_EQ(ev->payload, "");
  auto read = [&] {
    std::ifstream in(pause_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), runtime::EncodeRepoPauses({"r1"}));

  // Pausing again writes nothing: a file removed behind the pause's back
  // stays removed.
  fs::remove(pause_file);
  r = Ask("repo.pause", "r1", R"({"server_id":"s1"})");
  EXPECT_EQ(r.result, R"({"paused":true,"draining":false})");
  EXPECT_FALSE(fs::exists(pause_file));
  ASSERT_TRUE(fs::exists(pause_file.parent_path()));
  // Put back by hand, since the repeated pause left nothing on disk for the next instance to load.
  std::ofstream(pause_file, std::ios::binary) << runtime::EncodeRepoPauses({"r1"});

  // A new pause over the same file finds the working copy paused.
  {
    // Shares no memory with the daemon's instance, so a pause seen here can only have come from
    // the file.
    runtime::SyncPause fresh;
    ASSERT_THAT(fresh.LoadRepoPauses(pause_file), IsOk());
    EXPECT_TRUE(fresh.RepoStatus("r1").paused);
  }
  r = Ask("repo.resume", "r1", R"({"server_id":"s1"})");
  EXPECT_EQ(r.result, R"({"paused":false,"draining":false})");
  runtime::SyncPause after;
  ASSERT_THAT(after.LoadRepoPauses(pause_file), IsOk());
  EXPECT_FALSE(after.RepoStatus("r1").paused);
}

TEST_F(PauseCommands, RepoPauseReportsAFailedWrite) {
  // The pause file's folder turns out to be a regular file: the write
  // cannot succeed.
  const fs::path folder = tmp / "state";
  // Must come before the regular file is created, so that loading succeeds and only the later
  // write fails.
  ASSERT_THAT(daemon.SyncPause().LoadRepoPauses(folder / "repo-pauses.json"), IsOk());
  std::ofstream(folder) << "x";
  daemon.RegisterRepoAccess("r1", "svn://h/r1", (tmp / "r1").string(), "s1", "rw");
  auto r = Ask("repo.pause", "r1", R"({"server_id":"s1"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "SYNC-1002");
  EXPECT_EQ(r.error->message_key, "sync.pause_persist_failed");
  EXPECT_EQ(r.error->severity, "ERROR");
  EXPECT_EQ(r.error->hint, "RETRY");
  // The message comes from the failed write and may differ between systems, so only its presence
  // is checked.
  EXPECT_FALSE(r.error->details["detail"].empty());
  // A pause that could not be saved must not take effect in memory either, or it would silently
  // vanish at the next start.
  EXPECT_FALSE(daemon.SyncPause().RepoStatus("r1").paused);
}

}  // namespace
}  // namespace tavrel::ipcserver
