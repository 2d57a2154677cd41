#include "internal/gui/app/refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/gui/app/state.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/contract_server.hpp"
#include "internal/testing/standin/script.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::app::detail {
namespace refresh_cases {

using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::standin::ContractServer;
using ::tavrel::testing::standin::ParseScript;
using ::tavrel::testing::standin::Playbook;
using ::tavrel::testing::standin::ScriptedDaemon;

// What one task sent, in order.
struct Sent {
  std::vector<refreshMsg> msgs;
  // The returned function holds a pointer to this Sent, which must therefore stay in place and
  // outlive the task. It takes no lock, so it suits tasks run on the test's own thread.
  refreshSend send() {
    return [this](refreshMsg m) { msgs.push_back(std::move(m)); };
  }
  template <class M>
  std::vector<M> all() const {
    // Copies the messages of one type in the order they were sent; an empty result shows that none
    // was sent.
    std::vector<M> out;
    for (const auto& m : msgs) {
      if (const auto* x = std::get_if<M>(&m)) out.push_back(*x);
    }
    return out;
  }
};

// Takes the capabilities from the daemon's own hello, so a refresh asks for what that server
// offers. If the hello fails, the test is marked failed and the set stays empty, which turns all
// optional reads off.
refreshCaps capsOfHello(const ipcclient::Client& client) {
  auto hello = client.Hello(base::Context::Background());
  EXPECT_THAT(hello, IsOk());
  std::set<std::string, std::less<>> caps;
  if (hello && hello->Capabilities) caps.insert(hello->Capabilities->begin(), hello->Capabilities->end());
  return refreshCapsOf(caps);
}

TEST(FullRefresh, AThousandRepositoriesComeAsListThenTwoProgressMessagesThenTheSnapshot) {
  ContractServer server;
  auto ids = server.AddRepositories(1000);
  ASSERT_THAT(server.Start(), IsOk());
  ipcclient::Client client = server.Client();
  // The clock stands still: no 50 ms ever pass between two statuses.
  auto clock = std::make_shared<base::FakeClock>();
  refreshEnv env{.client = &client, .clock = clock};
  Sent sent;
  // Generation 7 and the fence have no meaning to the task: it stamps the first on its messages
  // and hands the second back in the snapshot, which is what the checks below look for.
  fullRefreshTask(base::Context::Background(), env, 7, capsOfHello(client), {"fence-a"}, sent.send());

  // An ASSERT, because the lines below index the four messages: inventory, first progress,
  // remaining progress, snapshot.
  ASSERT_EQ(sent.msgs.size(), 4u);
  auto inventory = std::get<msgRefreshInventory>(sent.msgs[0]);
  EXPECT_EQ(inventory.gen, 7);
  EXPECT_EQ(inventory.summaries.size(), 1000u);
  auto first = std::get<msgRefreshProgress>(sent.msgs[1]);
  auto rest = std::get<msgRefreshProgress>(sent.msgs[2]);
  EXPECT_EQ(first.statuses.size(), 1u);
  // The first status goes out at once and the last one flushes the rest: 1 + 999 = 1000.
  EXPECT_EQ(rest.statuses.size(), 999u);
  EXPECT_EQ(first.gen, 7);
  EXPECT_EQ(rest.gen, 7);
  auto snap = std::get<msgFullSnapshot>(sent.msgs[3]);
  EXPECT_EQ(snap.gen, 7);
  EXPECT_EQ(snap.statuses.size(), 1000u);
  EXPECT_TRUE(snap.refusals.empty());
  EXPECT_EQ(snap.refreshed, clock->WallNow());
  EXPECT_EQ(snap.actionFences, std::vector<std::string>{"fence-a"});
  // With 1000 statuses counted above, a set equal to the 1000 ids shows that each repository was
  // read exactly once.
  std::set<std::string> read;
  for (const auto& st : snap.statuses) read.insert(st.RepoID);
  EXPECT_EQ(read, std::set<std::string>(ids.begin(), ids.end()));
}

TEST(FullRefresh, ProgressOfALongScanComesNoOftenerThanEveryFiftyMilliseconds) {
  ContractServer server;
  server.AddRepositories(300);
  ASSERT_THAT(server.Start(), IsOk());
  ipcclient::Client client = server.Client();
  refreshEnv env{.client = &client, .clock = base::Clock::Real()};
  Sent sent;
  // Measured around the whole task, so the time is at least that of the scan and the bound
  // computed from it is not too tight.
  auto started = std::chrono::steady_clock::now();
  fullRefreshTask(base::Context::Background(), env, 1, capsOfHello(client), {}, sent.send());
  auto took = std::chrono::steady_clock::now() - started;
  auto progress = sent.all<msgRefreshProgress>();
  size_t statuses = 0;
  // The sum shows that batching neither drops nor repeats a status, however the 300 were split.
  for (const auto& p : progress) statuses += p.statuses.size();
  EXPECT_EQ(statuses, 300u);
  // The first status is sent without waiting for the interval, so it travels alone.
  EXPECT_EQ(progress.front().statuses.size(), 1u);
  // The first, the last, and one per full 50 ms in between at most.
  EXPECT_LE(progress.size(), 2 + static_cast<size_t>(took / kProgressInterval));
}

// A plain loop of repo.status over one client beside the full refresh, for
// the figures of a thousand repositories.
TEST(FullRefresh, FiguresOfAThousandRepositories) {
  ContractServer server;
  auto ids = server.AddRepositories(1000);
  ASSERT_THAT(server.Start(), IsOk());
  ipcclient::Client client = server.Client();
  // No clock is given, so the task falls back to the real one.
  refreshEnv env{.client = &client};
  refreshCaps caps = capsOfHello(client);
  Sent sent;
  auto t0 = std::chrono::steady_clock::now();
  fullRefreshTask(base::Context::Background(), env, 1, caps, {}, sent.send());
  auto t1 = std::chrono::steady_clock::now();
  // The same reads one after another, without batching or the other listings, as the figure to
  // compare with.
  for (const auto& id : ids) ASSERT_THAT(client.RepoStatus(base::Context::Background(), id), IsOk());
  auto t2 = std::chrono::steady_clock::now();
  // The durations are printed and not checked, so a slow machine does not fail the test; what is
  // checked is that the refresh came to its snapshot.
  ASSERT_EQ(sent.all<msgFullSnapshot>().size(), 1u);
  using ms = std::chrono::milliseconds;
  std::cout << "full refresh of 1000: " << std::chrono::duration_cast<ms>(t1 - t0).count()
            << " ms; repo.status x 1000: " << std::chrono::duration_cast<ms>(t2 - t1).count() << " ms\n";
}

// The repository goes away after the list was read and before its status
// is: the daemon refuses that one read and every other repository keeps its
// session and status.
TEST(FullRefresh, ARepositoryRemovedBetweenListAndStatusIsRefusedAndTheSessionStays) {
  ContractServer server;
  server.AddRepositories(3);
  // One repository on a server of its own, "gone", with the id "doomed-0001": removing that server
  // later takes away this repository and leaves the other three.
  server.AddRepositories(1, "gone", "doomed-");
  ASSERT_THAT(server.Start(), IsOk());
  ipcclient::Client client = server.Client();
  auto clock = std::make_shared<base::FakeClock>();
  refreshEnv env{.client = &client, .clock = clock};
  refreshCaps caps = capsOfHello(client);

  // A first refresh while it is there.
  Sent before;
  fullRefreshTask(base::Context::Background(), env, 1, caps, {}, before.send());
  auto first = before.all<msgFullSnapshot>();
  ASSERT_EQ(first.size(), 1u);
  appState s = applyFullSnapshot(newAppState(), first[0]);
  ASSERT_TRUE(s.statusesByRepo.contains("doomed-0001"));
  // A copy, since s is moved from and replaced when the next snapshot is applied.
  cv1::RepoStatus last = s.statusesByRepo.at("doomed-0001");

  Sent during;
  auto send = during.send();
  // The task calls send on this same thread, and sends the inventory after repo.list and before
  // the first repo.status. Removing the server inside the callback therefore falls exactly between
  // the two reads, without any timing.
  fullRefreshTask(base::Context::Background(), env, 2, caps, {}, [&](refreshMsg m) {
    if (std::holds_alternative<msgRefreshInventory>(m)) server.server().RemoveServer("gone");
    send(std::move(m));
  });
  EXPECT_TRUE(during.all<msgDisconnected>().empty());
  auto second = during.all<msgFullSnapshot>();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(second[0].refusals.size(), 1u);
  const statusRefusal& refusal = second[0].refusals[0];
  EXPECT_EQ(refusal.repoID, "doomed-0001");
  EXPECT_FALSE(refusal.body.code.empty());
  // Four repositories were listed: three gave a status and one a refusal.
  EXPECT_EQ(second[0].statuses.size(), 3u);

  s = applyFullSnapshot(std::move(s), second[0]);
  // A refusal does not wipe what was known: the status from the first refresh is still there,
  // unchanged.
  EXPECT_EQ(s.statusesByRepo.at("doomed-0001"), last);
  ViewModel vm = viewModel(s, *clock);
  std::vector<ErrorViewModel> refused;
  // The refusal has to reach the user as one error entry of that repository, with the code,
  // severity, hint and message key the daemon gave.
  for (const auto& e : vm.Errors) {
    if (e.RepoID == "doomed-0001") refused.push_back(e);
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Code, refusal.body.code);
  EXPECT_EQ(refused[0].Severity, refusal.body.severity);
  EXPECT_EQ(refused[0].Hint, refusal.body.hint);
  EXPECT_EQ(refused[0].MessageKey, refusal.body.message_key);

  // The next refresh no longer lists it: the entry is rebuilt away.
  Sent after;
  // The server was removed during the second refresh, so this repo.list comes without the
  // repository and no status read is refused.
  fullRefreshTask(base::Context::Background(), env, 2, caps, {}, after.send());
  auto third = after.all<msgFullSnapshot>();
  ASSERT_EQ(third.size(), 1u);
  s = applyFullSnapshot(std::move(s), third[0]);
  for (const auto& e : viewModel(s, *clock).Errors) EXPECT_NE(e.RepoID, "doomed-0001");
}

TEST(PartialRefresh, ARefusedRepositoryIsReportedBesideTheStatusesRead) {
  ContractServer server;
  server.AddRepositories(2);
  ASSERT_THAT(server.Start(), IsOk());
  ipcclient::Client client = server.Client();
  refreshEnv env{.client = &client};
  Sent sent;
  // Neither entry has a summary and lifecycle reads are off, so repo.status is the one command
  // this task sends.
  dirtyRefreshTask(base::Context::Background(), env, 4, {{.id = "repo-0002"}, {.id = "never-there"}}, false,
                   sent.send());
  // One message carries both the status and the refusal; a lost session would have been a
  // msgDisconnected in its place.
  ASSERT_EQ(sent.msgs.size(), 1u);
  auto partial = std::get<msgPartialSnapshots>(sent.msgs[0]);
  EXPECT_EQ(partial.gen, 4);
  ASSERT_EQ(partial.statuses.size(), 1u);
  EXPECT_EQ(partial.statuses[0].RepoID, "repo-0002");
  ASSERT_EQ(partial.refusals.size(), 1u);
  EXPECT_EQ(partial.refusals[0].repoID, "never-there");
}

TEST(FullRefresh, WithoutTheOptionalCapabilitiesItStillGivesASnapshot) {
  ContractServer server(ContractServer::Services::kNone);
  server.AddRepositories(2);
  ASSERT_THAT(server.Start(), IsOk());
  ipcclient::Client client = server.Client();
  refreshEnv env{.client = &client};
  Sent sent;
  // With all capabilities false the task reads the system status, the list and the repository
  // statuses, and skips the optional listings.
  fullRefreshTask(base::Context::Background(), env, 1, refreshCaps{}, {}, sent.send());
  auto snaps = sent.all<msgFullSnapshot>();
  ASSERT_EQ(snaps.size(), 1u);
  const msgFullSnapshot& snap = snaps[0];
  EXPECT_EQ(snap.statuses.size(), 2u);
  EXPECT_TRUE(snap.errors.empty());
  EXPECT_TRUE(snap.activity.empty());
  EXPECT_TRUE(snap.reservations.empty());
  // Empty, not false for each server: no listing was tried, so nothing is recorded about any
  // server.
  EXPECT_TRUE(snap.serverReservationsKnown.empty());
  EXPECT_TRUE(snap.notices.empty());
  // These three are the values readPublicShares sets before it looks at the capability.
  EXPECT_FALSE(snap.publicSharesKnown);
  EXPECT_TRUE(snap.publicSharesStale);
  EXPECT_FALSE(snap.publicSharesLoading);
}

// The scripted daemon's answers for a refresh of two activations and one
// repository; extra rules go first and win.
std::string scriptWith(const std::string& extra_rules) {
  // Extra rules are pasted before the first common rule, so each must end with a comma. The first
  // reservation rule holds for one request and the next one refuses: since activations are read in
  // order, A gets its listing and B the refusal. The share listing is answered with a line that is
  // no JSON, which makes that read fail.
  return R"({"rules": [)" + extra_rules + R"(
    {"command": "system.status", "steps": [{"do": "answer", "result":
      {"state": "running", "uptime_sec": 5, "repos": 1, "sync_pause": {"paused": false},
       "activations": [{"server_id": "A", "display_name": "A", "client_role": "rw",
                        "can_create_repositories": false, "repositories_ready": true,
                        "pending_required_repositories": 0},
                       {"server_id": "B", "display_name": "B", "client_role": "rw",
                        "can_create_repositories": false, "repositories_ready": true,
                        "pending_required_repositories": 0}]}}]},
    {"command": "repo.list", "steps": [{"do": "answer", "result": {"repos": [
      {"id": "r1", "server_id": "A", "display_name": "r1", "attached": true, "access": "rw",
       "url": "svn+ssh://A/r1", "local_path": "/d/r1", "state": "active", "attachment_policy": ""}]}}]},
    {"command": "repo.status", "steps": [{"do": "answer", "result": {"repo_id": "r1", "server_id": "A"}}]},
    {"command": "repo.reservation_list", "times": 1, "steps": [{"do": "answer", "result":
      {"server_id": "A", "reservations": [
        {"repo_id": "r1", "working_copy": "/d/r1", "path": "a.txt", "token": "t1",
         "can_release": true, "local_changes": false, "active_passport": false}],
       "sources": [{"repo_id": "r1", "state": "fresh", "as_of": "2026-01-02T03:04:05Z"}]}}]},
    {"command": "repo.reservation_list", "steps": [{"do": "refuse", "code": "RES-1", "message_key": "res.down",
      "severity": "ERROR", "hint": "RETRY_LOCAL"}]},
    {"command": "error.list", "steps": [{"do": "answer", "result": {"errors": []}}]},
    {"command": "repo.activity", "steps": [{"do": "answer", "result": {"entries": []}}]},
    {"command": "notice.list", "steps": [{"do": "answer", "result": {"notices": []}}]},
    {"command": "repo.public_share_list_all", "steps": [{"do": "line", "text": "not json"}]}
  ]})";
}

// Set by hand and not from a hello, for which the script has no rule.
refreshCaps everyCap() {
  return refreshCaps{.errorList = true,
                     .activity = true,
                     .reservationList = true,
                     .noticeList = true,
                     .publicShareList = true,
                     .lifecycleStatus = true};
}

TEST(FullRefresh, AFailedReservationListingLeavesOnlyThatServerUnknownAndIsMirroredForTheOther) {
  // Declared first and so destroyed last, after the daemon and the mirror that keep their files in
  // it.
  TempDir tmp;
  auto rules = ParseScript(scriptWith(""));
  ASSERT_THAT(rules, IsOk());
  Playbook book(std::move(*rules));
  ScriptedDaemon daemon(tmp.path() / "d.sock", book.Script());
  ipcclient::Client client{.socket_path = tmp.path() / "d.sock", .client_id = "tavrel-gui"};
  auto mirror = projectionmirror::Store::Open(tmp.path() / "mirror");
  ASSERT_THAT(mirror, IsOk());
  auto clock = std::make_shared<base::FakeClock>();
  refreshEnv env{.client = &client, .clock = clock, .mirror = *mirror};
  Sent sent;
  fullRefreshTask(base::Context::Background(), env, 3, everyCap(), {}, sent.send());
  ASSERT_TRUE(sent.all<msgDisconnected>().empty());
  auto snaps = sent.all<msgFullSnapshot>();
  ASSERT_EQ(snaps.size(), 1u);
  const msgFullSnapshot& snap = snaps[0];
  // B is present with false, yet has no entry in the counts below: its listing failed before
  // anything was counted.
  EXPECT_EQ(snap.serverReservationsKnown, (std::map<std::string, bool>{{"A", true}, {"B", false}}));
  EXPECT_EQ(snap.reservationCounts, (std::map<std::string, int64_t>{{"A", 1}}));
  EXPECT_EQ(snap.repoReservationCounts, (std::map<std::string, int64_t>{{reservationKey("A", "r1"), 1}}));
  ASSERT_EQ(snap.reservations.size(), 1u);
  EXPECT_EQ(snap.reservations[0].Path, "a.txt");
  // A share listing that cannot be read leaves the shares unknown.
  EXPECT_FALSE(snap.publicSharesKnown);
  EXPECT_TRUE(snap.publicSharesStale);

  // What was mirrored seeds a later start without the daemon, with the same
  // reservation identifiers.
  std::vector<cv1::ActivationStatus> offline{{.ServerID = "A"}, {.ServerID = "B"}};
  // Builds the state from the mirror alone, as a start without a daemon would, for the same two
  // activations.
  appState seeded = loadOfflineMirrors(newAppState(), mirror->get(), offline);
  EXPECT_EQ(seeded.reservations, snap.reservations);
  // The listing of B was never saved, because a failed read skips the save, so it is unknown
  // offline too.
  EXPECT_EQ(seeded.serverReservationsKnown.at("B"), false);
  // The fake clock stands still, so the time the listing was saved equals the time read here.
  EXPECT_EQ(seeded.refreshed, clock->WallNow());
}

// An import still running shows its progress as the repository's publish
// progress, but only when the lifecycle answer is about this very import.
TEST(PartialRefresh, AnImportShowsItsProgressOnlyWhenTheLifecycleAnswerMatches) {
  // Ends without a comma, while match below ends with one, so that match + progress joins into one
  // valid JSON object.
  const std::string progress = R"("import_progress": {"files_done": 3, "files_total": 9, "bytes_sent": 30,
                                  "bytes_total": 90, "started_at": "2026-01-01T00:00:00Z"})";
  auto lifecycle = [&](const std::string& fields) {
    return R"({"command": "repo.lifecycle_status", "steps": [{"do": "answer", "result": {)" + fields + "}}]},";
  };
  const std::string match = R"("operation_id": "op", "server_id": "A", "repo_id": "r1", "local_path": "/d/r1",
                               "state": "repository_created", )";
  // The first case is the one that shows progress; each later one breaks a single condition of
  // withImportProgress. The empty local_path in some answers plays no part, as that field is not
  // compared.
  struct Case {
    std::string name;
    std::string rule;
    bool enabled;
    bool candidate;
    bool shown;
  } cases[] = {
      {"running import", lifecycle(match + progress), true, true, true},
      {"disabled", lifecycle(match + progress), false, true, false},
      {"not a candidate", lifecycle(match + progress), true, false, false},
      {"another operation",
       lifecycle(R"("operation_id": "op2", "server_id": "A", "repo_id": "r1", "local_path": "",
                    "state": "repository_created", )" +
                 progress),
       true, true, false},
      {"with an error", lifecycle(match + R"("last_error": "boom", )" + progress), true, true, false},
      {"another state",
       lifecycle(R"("operation_id": "op", "server_id": "A", "repo_id": "r1", "local_path": "",
                    "state": "importing", )" +
                 progress),
       true, true, false},
      {"without progress", lifecycle(R"("operation_id": "op", "server_id": "A", "repo_id": "r1",
                                        "local_path": "", "state": "repository_created")"),
       true, true, false},
      {"refused", R"({"command": "repo.lifecycle_status", "steps": [{"do": "refuse", "code": "L-1"}]},)", true, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto rules = ParseScript(scriptWith(c.rule));
    ASSERT_THAT(rules, IsOk());
    Playbook book(std::move(*rules));
    ScriptedDaemon daemon(tmp.path() / "d.sock", book.Script());
    ipcclient::Client client{.socket_path = tmp.path() / "d.sock", .client_id = "tavrel-gui"};
    refreshEnv env{.client = &client};
    // A case that is no candidate differs by its empty LocalPath. LocalCopy is left unset, which
    // importProgressCandidate accepts.
    cv1::RepoSummary importing{.ID = "r1",
                               .ServerID = "A",
                               .Attached = false,
                               .LocalPath = c.candidate ? "/d/r1" : "",
                               .LifecycleOperationID = "op"};
    Sent sent;
    dirtyRefreshTask(base::Context::Background(), env, 1, {{.id = "r1", .summary = importing}}, c.enabled, sent.send());
    ASSERT_EQ(sent.msgs.size(), 1u);
    auto partial = std::get<msgPartialSnapshots>(sent.msgs[0]);
    // The status arrives in every case, even when the lifecycle read is refused; only the progress
    // may be missing.
    ASSERT_EQ(partial.statuses.size(), 1u);
    const auto& shown = partial.statuses[0].PublishProgress;
    EXPECT_EQ(shown.has_value(), c.shown);
    // The EXPECT above does not stop the test, so the value is looked at only when it is there.
    if (c.shown && shown) {
      EXPECT_EQ(shown->FilesDone, 3);
    }
  }
}

// Faults a daemon makes on a status read; each loses the session.
TEST(FullRefresh, AStatusReadThatFailsOtherwiseThanByARefusalLosesTheSession) {
  // None of these faults is an answer with an error code, so refusalOf finds no refusal and the
  // task gives the session up. Each rule stands before the common repo.status rule and replaces
  // it.
  struct Case {
    std::string name;
    std::string rule;
  } cases[] = {
      {"garbage line", R"({"command": "repo.status", "steps": [{"do": "line", "text": "{{{"}]},)"},
      {"close in mid-answer",
       R"({"command": "repo.status", "steps": [{"do": "answer", "result": {"repo_id": "r1"}, "cut": 20}]},)"},
      {"answer to another request",
       R"({"command": "repo.status", "steps": [{"do": "answer", "request_id": "other", "result": {}}]},)"},
      {"closed without an answer", R"({"command": "repo.status", "steps": []},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto rules = ParseScript(scriptWith(c.rule));
    ASSERT_THAT(rules, IsOk());
    Playbook book(std::move(*rules));
    ScriptedDaemon daemon(tmp.path() / "d.sock", book.Script());
    ipcclient::Client client{.socket_path = tmp.path() / "d.sock", .client_id = "tavrel-gui"};
    refreshEnv env{.client = &client};
    Sent sent;
    fullRefreshTask(base::Context::Background(), env, 9, everyCap(), {}, sent.send());
    // The inventory went out before the status scan began, and the loss follows it. The single
    // repository gave no status, so there is no progress message, and no snapshot comes after a
    // loss.
    ASSERT_EQ(sent.msgs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<msgRefreshInventory>(sent.msgs[0]));
    ASSERT_TRUE(std::holds_alternative<msgDisconnected>(sent.msgs[1]));
    EXPECT_EQ(std::get<msgDisconnected>(sent.msgs[1]).gen, 9);

    Sent partial;
    // The fault rule has no limit on its uses, so the partial refresh meets the same fault. It
    // sends no inventory, which leaves the loss as its one message.
    dirtyRefreshTask(base::Context::Background(), env, 9, {{.id = "r1"}}, false, partial.send());
    ASSERT_EQ(partial.msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<msgDisconnected>(partial.msgs[0]));
  }
}

// A session that ends while its refresh waits on a stalled daemon sends
// nothing more: neither a loss nor a snapshot.
TEST(FullRefresh, AnEndedSessionSendsNothingWhileTheDaemonStalls) {
  TempDir tmp;
  auto rules = ParseScript(scriptWith(R"({"command": "repo.status", "steps": [{"do": "stall"}]},)"));
  ASSERT_THAT(rules, IsOk());
  Playbook book(std::move(*rules));
  ScriptedDaemon daemon(tmp.path() / "d.sock", book.Script(), ScriptedDaemon::Options{.concurrent = true});
  ipcclient::Client client{.socket_path = tmp.path() / "d.sock", .client_id = "tavrel-gui"};
  refreshEnv env{.client = &client};
  auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::vector<refreshMsg> msgs;
  // The thread gets its own copy of the scope, while the mutex and the messages are shared by
  // reference and must outlive it; the join below sees to that.
  std::thread task([&, scope = scope] {
    fullRefreshTask(scope, env, 2, everyCap(), {}, [&](refreshMsg m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    });
  });
  // Wait until the status read is on its way, then end the session.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Looks through the request lines the daemon has received. Ending the session before the status
  // read would test a different path, in which the read is not yet waiting.
  auto asked = [&] {
    for (const auto& l : daemon.lines()) {
      if (l.find("repo.status") != std::string::npos) return true;
    }
    return false;
  };
  while (!asked() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Kept for later and not asserted yet: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the whole program.
  bool was_asked = asked();
  cancel();
  // Returns only if the cancel wakes the read that waits on the stalled daemon.
  task.join();
  ASSERT_TRUE(was_asked);
  std::lock_guard lock(mu);
  // The interrupted read fails, but sendLost sees that the scope is done and stays silent, so the
  // inventory sent before the stall is all there is.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msgRefreshInventory>(msgs[0]));
}

}  // namespace refresh_cases
}  // namespace tavrel::app::detail
