// The reservation and lock-release commands over the daemon's real socket
// and dispatcher: live repository records with scripted snapshot and
// release functions, a scripted owner-label resolver and lock-release
// service, and the server's projected requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rows the snapshots below are built from. Mine becomes CanRelease, which is what separates a
// lock this installation may release from somebody else's. The fields not set here keep their
// defaults, so local_changes and active_passport read false in every expected row.
cv1::Reservation Row(std::string repo, std::string wc, std::string path, std::string token, std::string owner,
                     bool mine) {
  return cv1::Reservation{.RepoID = std::move(repo),
                          .WorkingCopy = std::move(wc),
                          .Path = std::move(path),
                          .Token = std::move(token),
                          .OwnerID = std::move(owner),
                          .CanRelease = mine};
}

// Labels of the owners it knows, each ask recorded.
class ScriptedLabels final : public OwnerLabelResolver {
 public:
  // Answers with both labels whatever owners were asked for. The handler looks labels up by each
  // row's own owner, so a surplus entry changes nothing. The call is recorded with the server and
  // the owners in the order they arrived, which lets a test see duplicates or a missing owner.
  base::Result<std::map<std::string, std::string>> Resolve(const Ctx& ctx, const std::string& server,
                                                           const std::vector<std::string>& owners) override {
    std::string call = "Resolve [" + server + "]";
    for (const auto& o : owners) call += " " + o;
    // Saw records the call before the scripted failure is returned, so a failed ask still counts
    // in Seen.
    if (auto e = log.Saw(ctx, call)) return base::Fail(*e);
    return std::map<std::string, std::string>{{"u-ann", "Ann"}, {"u-bob", "Bob"}};
  }
  CallLog log;
};

// Stands in for the server's side of a lock release. It keeps a log of its own, apart from the
// repository hooks, so a test can tell what the server was asked from what was done to the working
// copy.
class ScriptedLockReleases final : public LockReleaseService {
 public:
  base::Result<cv1::LockReleaseRequest> Request(const Ctx& ctx, const cv1::LockReleaseRequestPayload& p) override {
    // The payload is logged in its marshalled form, so a test can compare it with the very JSON it
    // sent and would notice a field lost on the way through the handler.
    if (auto e = log.Saw(ctx, base::Sprintf("Request %s", cv1::Marshal(p)))) return base::Fail(*e);
    return cv1::LockReleaseRequest{.RequestID = "q1",
                                   .ServerID = p.ServerID,
                                   .RepoID = p.RepoID,
                                   .Path = p.Path,
                                   .ObservedLockID = p.ObservedLockID,
                                   .Role = "requester",
                                   .State = "pending"};
  }
  // The answer carries no repository, path or lock. The handler therefore has to take what it
  // releases from the projected request, and a release with the right path in the hook log proves
  // that it does.
  base::Result<cv1::LockReleaseRequest> Accept(const Ctx& ctx, const cv1::LockReleaseDecisionPayload& p) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Accept %s", cv1::Marshal(p)))) return base::Fail(*e);
    return cv1::LockReleaseRequest{.RequestID = p.RequestID, .Role = "holder", .State = accept_state};
  }
  base::Result<cv1::LockReleaseRequest> Dismiss(const Ctx& ctx, const cv1::LockReleaseDecisionPayload& p) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Dismiss %s", cv1::Marshal(p)))) return base::Fail(*e);
    return cv1::LockReleaseRequest{.RequestID = p.RequestID, .Role = "holder", .State = "dismissed"};
  }
  CallLog log;
  // The state the next Accept answers. The handler releases the lock only on exactly "accepted"; a
  // test sets another value to see the release held back.
  std::string accept_state = "accepted";
};

// The fixture of all tests here. Nothing is wired to the daemon at the start: each test sets the
// label resolver or the lock-release service itself when it needs one, which leaves room to check
// the commands without them. The doubles are held by shared pointer so that the test can still
// script them and read their logs after handing them over.
struct ReservationCommands : SharingDaemon {
  // The hooks' calls land in one log, in order, with the service's.
  CallLog hooks;
  std::shared_ptr<ScriptedLabels> labels = std::make_shared<ScriptedLabels>();
  std::shared_ptr<ScriptedLockReleases> releases = std::make_shared<ScriptedLockReleases>();

  // An attached repository of the server whose snapshot function answers
  // snap (or fails with err) and whose release function is recorded.
  std::shared_ptr<RepoState> Live(const std::string& server, const std::string& id,
                                  base::Result<ReservationSnapshot> snap, const std::string& access = "rw") {
    // Server and id together are the key by which the handlers find a record, so the same id under
    // another server is another repository. Access "r" makes the copy read-only.
    auto rec = daemon.RegisterRepoAccess(id, "svn+ssh://" + server + "/" + id, (tmp / id).string(), server, access);
    // The snapshot is captured by value and given again on every call, so it stays as scripted
    // even after a release. To change it a test calls Live again with the same server and id.
    rec->SetReservationListFunc([this, id, snap](const base::Context& ctx) -> base::Result<ReservationSnapshot> {
      // The result of Saw is dropped on purpose of the flow: a failure scripted on hooks hits only
      // the release function, while the snapshot is still answered. The accept test needs this,
      // since there the listing must succeed before the release can fail.
      hooks.Saw(ctx, "list " + id);
      return snap;
    });
    testsupport::SetReservationReleaseFunc(
        *rec, [this, id](const base::Context& ctx, const std::string& path, const std::string& token, bool risk) {
          // The brackets show where path and token begin and end, so a trimmed or padded value
          // would not pass unnoticed.
          if (auto e = hooks.Saw(ctx, base::Sprintf("release %s [%s] [%s] risk=%t", id, path, token, risk))) {
            return base::Status(base::Fail(*e));
          }
          return base::Ok();
        });
    return rec;
  }
};

TEST_F(ReservationCommands, TheListShowsEachRepositorysSourceAndSortsTheRows) {
  // Any value other than WallTime{} would do. The handler copies AsOf only when it differs from
  // that, and otherwise the zero time is written.
  const base::WallTime at = base::WallTime{} + std::chrono::hours(24 * 365 * 40);
  // Home holds five live repositories and the projected "own" and
  // "foreign", which have no snapshot function.
  Live(kHome, "fresh-1",
       ReservationSnapshot{.Reservations = {Row("fresh-1", "/wc/b", "z.txt", "t1", "u-ann", true),
                                            Row("fresh-1", "/wc/a", "b.txt", "t2", "u-bob", false)},
                           .AsOf = at,
                           .Generation = "g7"});
  // This row has the same working copy and path as the second row of fresh-1, so only the
  // repository id can order the two: "fresh-1" comes before "stale-1".
  Live(kHome, "stale-1",
       ReservationSnapshot{.Reservations = {Row("stale-1", "/wc/a", "b.txt", "t3", "u-ann", false)},
                           .Stale = true,
                           .AsOf = at,
                           .Generation = "g6"});
  // Offline wins over stale, detached over both.
  Live(kHome, "offline-1", ReservationSnapshot{.Stale = true, .Offline = true});
  // Has a generation but no AsOf, which shows that the two are carried over independently: the
  // source gets "g1" and the zero time.
  Live(kHome, "detached-1", ReservationSnapshot{.Offline = true, .Detached = true, .Generation = "g1"});
  // The row is there to be dropped. The handler skips a not-active snapshot before it copies rows
  // or adds a source, so "inactive-1" may appear in neither list.
  Live(kHome, "inactive-1",
       ReservationSnapshot{.Reservations = {Row("inactive-1", "/wc/c", "x", "t9", "", false)}, .NotActive = true});
  // A failed snapshot must not fail the command. It becomes a source with state "unknown", and the
  // rows of the other repositories are still listed.
  Live(kHome, "broken-1", base::Fail("projection unreadable"));
  // Belongs to another server, so neither its row nor its source may show up in the answer for
  // home.
  Live(kOffice, "elsewhere", ReservationSnapshot{.Reservations = {Row("elsewhere", "/o", "x", "t0", "u-ann", true)}});
  daemon.SetOwnerLabelResolver(labels);

  auto result = base::json::Decode(OkResult("repo.reservation_list", R"({"server_id":"home"})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["server_id"], "home");
  // Rows by working copy, path, then repository; every owner labelled.
  EXPECT_EQ(base::json::Encode((*result)["reservations"]),
            R"([{"repo_id":"fresh-1","working_copy":"/wc/a","path":"b.txt","token":"t2","owner_label":"Bob",)"
            R"("can_release":false,"local_changes":false,"active_passport":false},)"
            R"({"repo_id":"stale-1","working_copy":"/wc/a","path":"b.txt","token":"t3","owner_label":"Ann",)"
            R"("can_release":false,"local_changes":false,"active_passport":false},)"
            R"({"repo_id":"fresh-1","working_copy":"/wc/b","path":"z.txt","token":"t1","owner_label":"Ann",)"
            R"("can_release":true,"local_changes":false,"active_passport":false}])");
  // Sources follow the registry; compare them by repository.
  std::map<std::string, std::string> sources;
  for (const auto& src : (*result)["sources"]) sources[src["repo_id"]] = base::json::Encode(src);
  const std::string as_of = base::FormatRFC3339Nano(at);
  // Comparing the whole map also proves absence: a source for "inactive-1" or "elsewhere" would
  // break the equality.
  EXPECT_EQ(sources,
            (std::map<std::string, std::string>{
                {"broken-1", R"({"repo_id":"broken-1","state":"unknown","as_of":"0001-01-01T00:00:00Z"})"},
                {"detached-1", R"({"repo_id":"detached-1","state":"detached","as_of":"0001-01-01T00:00:00Z",)"
                               R"("generation":"g1"})"},
                {"foreign", R"({"repo_id":"foreign","state":"unknown","as_of":"0001-01-01T00:00:00Z"})"},
                {"fresh-1", R"({"repo_id":"fresh-1","state":"fresh","as_of":")" + as_of + R"(","generation":"g7"})"},
                {"offline-1", R"({"repo_id":"offline-1","state":"offline","as_of":"0001-01-01T00:00:00Z"})"},
                {"own", R"({"repo_id":"own","state":"unknown","as_of":"0001-01-01T00:00:00Z"})"},
                {"stale-1", R"({"repo_id":"stale-1","state":"stale","as_of":")" + as_of + R"(","generation":"g6"})"},
            }));
  // Each owner once, in the order first seen, on the one budget.
  const std::vector<std::string> asked = labels->log.Seen();
  // Three rows with two distinct owners lead to a single call, made after all snapshots are
  // collected rather than once per repository.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0] == "Resolve [home] u-ann u-bob" || asked[0] == "Resolve [home] u-bob u-ann") << asked[0];
  // Resolver and snapshot functions are given the context of the same CallBudget, so both logs
  // report its 45 seconds.
  EXPECT_EQ(labels->log.Budget(), std::optional<base::Clock::Duration>(45s));
  EXPECT_EQ(hooks.Budget(), std::optional<base::Clock::Duration>(45s));
}

TEST_F(ReservationCommands, LabelsAreLeftOutWithoutAWorkingResolverAndEmptyListsAreNull) {
  Live(kOffice, "remote", ReservationSnapshot{.Reservations = {Row("remote", "/o", "x", "t0", "u-ann", true)}});
  // An empty label is left out of the JSON altogether, so the row has no owner_label key. The
  // closing bracket in the text also pins the list to exactly one row.
  const std::string row = R"("reservations":[{"repo_id":"remote","working_copy":"/o","path":"x","token":"t0",)"
                          R"("can_release":true,"local_changes":false,"active_passport":false}])";
  EXPECT_THAT(OkResult("repo.reservation_list", R"({"server_id":"office"})"), ::testing::HasSubstr(row));
  // From here the resolver is wired but fails. The handler treats that like having none: the
  // command succeeds and the row is the same as before.
  labels->log.FailWith(base::Fail("no answer").error());
  daemon.SetOwnerLabelResolver(labels);
  EXPECT_THAT(OkResult("repo.reservation_list", R"({"server_id":"office"})"), ::testing::HasSubstr(row));
  EXPECT_EQ(labels->log.Seen().size(), 1u);

  // Rows without owners ask nobody; a not-active repository adds nothing.
  Live(kOffice, "remote", ReservationSnapshot{.Reservations = {Row("remote", "/o", "x", "t0", "", true)}});
  labels->log.Clear();
  EXPECT_THAT(OkResult("repo.reservation_list", R"({"server_id":"office"})"), ::testing::HasSubstr(row));
  // With no owner in any row the list of owners is empty, and the handler skips the resolver
  // instead of calling it with nothing.
  EXPECT_THAT(labels->log.Seen(), IsEmpty());
  Live(kOffice, "remote", ReservationSnapshot{.NotActive = true});
  // The handler fills the two lists only when they have entries, so an empty one is written as
  // null and not as []. Here a repository exists but adds nothing; the activated server below gets
  // the same answer by another route, before any snapshot is read.
  EXPECT_EQ(OkResult("repo.reservation_list", R"({"server_id":"office"})"),
            R"({"server_id":"office","reservations":null,"sources":null})");

  // An activated server without repositories has nothing; any other server
  // is unknown.
  Activate("empty");
  EXPECT_EQ(OkResult("repo.reservation_list", R"({"server_id":"empty"})"),
            R"({"server_id":"empty","reservations":null,"sources":null})");
  // The server id is compared as sent, never trimmed: " empty" is not blank, so it passes the
  // payload check and then matches no server. "  " is blank and is refused as a payload already.
  ExpectRefusals({{"repo.reservation_list", R"({"server_id":"stranger"})", RepoNotFoundRefusal()},
                  {"repo.reservation_list", R"({"server_id":" empty"})", RepoNotFoundRefusal()},
                  {"repo.reservation_list", R"({"server_id":"  "})", InvalidPayloadRefusal()},
                  {"repo.reservation_list", "", InvalidPayloadRefusal()}},
                 labels->log);
}

TEST_F(ReservationCommands, AReleaseChecksThePathAndTheRepositoryThenCallsTheHook) {
  Live(kHome, "wc", ReservationSnapshot{});
  Live(kHome, "ro", ReservationSnapshot{}, "r");
  const auto invalid_path = Refused("LOCK-2102", "reservation.invalid_path", "NONE");
  std::vector<RefusalCase> cases;
  for (const char* path : {"/a.txt", " a.txt", "a.txt ", "a\\\\b", "a//b", "./a", "a/./b", "a/../b", "..", "a/",
                           "a\\u0000b", "a\\nb", "a\\rb"}) {
    cases.push_back({"repo.reservation_release",
                     std::string(R"({"server_id":"home","repo_id":"wc","expected_token":"t","path":")") + path + "\"}",
                     invalid_path});
  }
  cases.push_back({"repo.reservation_release", R"({"server_id":"home","repo_id":"wc","path":"a","expected_token":" "})",
                   InvalidPayloadRefusal()});
  // A path of blanks only counts as missing and is refused as a payload, before the path check. "
  // a.txt" above is present but padded, so it gets the invalid_path answer.
  cases.push_back({"repo.reservation_release", R"({"server_id":"home","repo_id":"wc","path":" ","expected_token":"t"})",
                   InvalidPayloadRefusal()});
  cases.push_back({"repo.reservation_release",
                   R"({"server_id":"office","repo_id":"wc","path":"a","expected_token":"t"})", RepoNotFoundRefusal()});
  ExpectRefusals(cases, hooks);

  // Blanks inside a path are allowed. Without confirm_risk in the payload the hook must be told
  // false.
  EXPECT_EQ(OkResult("repo.reservation_release",
                     R"({"server_id":"home","repo_id":"wc","path":"dir/my file.txt","expected_token":"t1"})"),
            R"({"output":"released"})");
  EXPECT_EQ(OkResult("repo.reservation_release",
                     R"({"server_id":"home","repo_id":"wc","path":"b","expected_token":"t2","confirm_risk":true})"),
            R"({"output":"released"})");
  // No "list" entry stands between the releases: this command does not read the snapshot first but
  // hands the expected token to the release function, which has to judge it.
  EXPECT_THAT(hooks.Seen(),
              ElementsAre("release wc [dir/my file.txt] [t1] risk=false", "release wc [b] [t2] risk=true"));
  EXPECT_EQ(hooks.Budget(), std::optional<base::Clock::Duration>(45s));

  // The hook's failure, and the record's own refusal of a read-only copy,
  // come back with their text.
  hooks.FailWith(base::Fail("local changes need confirmation").error());
  EXPECT_EQ(
      Refusal({"repo.reservation_release", R"({"server_id":"home","repo_id":"wc","path":"a","expected_token":"t"})"}),
      ErrBody("LOCK-2103", "reservation.release_failed", "ERROR", "REQUIRE_ACTION",
              {{"detail", "local changes need confirmation"}}));
  const cv1::ErrorBody ro =
      Refusal({"repo.reservation_release", R"({"server_id":"home","repo_id":"ro","path":"a","expected_token":"t"})"});
  // Only the code and the presence of a detail are checked here, so the wording of the refusal may
  // change freely.
  EXPECT_EQ(ro.code, "LOCK-2103");
  EXPECT_EQ(ro.details.count("detail"), 1u);
}

TEST_F(ReservationCommands, ARequestIsSentOnlyForAnotherInstallationsLockAsObserved) {
  // The payload is no valid request either. That the answer is still "unavailable" fixes the
  // order: the service is looked up before the payload is decoded.
  EXPECT_EQ(Refusal({"lock.release-request", "[1]"}), Refused("LOCK-2201", "lock_release.unavailable", "RETRY"));
  daemon.SetLockReleaseService(releases);
  Live(kHome, "wc",
       ReservationSnapshot{.Reservations = {Row("wc", "/wc", "theirs.txt", "t1", "u-bob", false),
                                            Row("wc", "/wc", "mine.txt", "t2", "", true)}});
  Live(kHome, "blind", ReservationSnapshot{.Unknown = true});
  Live(kHome, "broken", base::Fail("unreadable"));
  // The keys stand in the order in which the payload is marshalled, since the same text is later
  // compared with what the service logged.
  const auto payload = [](const std::string& repo, const std::string& path, const std::string& token) {
    return R"({"server_id":"home","repo_id":")" + repo + R"(","path":")" + path + R"(","observed_lock_id":")" + token +
           "\"}";
  };
  const auto stale = Refused("LOCK-2203", "lock_release.stale", "REQUIRE_ACTION");
  const auto inspection = Refused("LOCK-2202", "lock_release.inspection_failed", "RETRY");
  // These are settled before any snapshot is read. A bad path is an invalid payload here, unlike
  // in the release command, which has a code of its own for it. "remote" is not registered under
  // home.
  ExpectRefusals({{"lock.release-request", payload("wc", "../theirs.txt", "t1"), InvalidPayloadRefusal()},
                  {"lock.release-request", payload("wc", "theirs.txt", " "), InvalidPayloadRefusal()},
                  {"lock.release-request", payload("remote", "theirs.txt", "t1"), RepoNotFoundRefusal()}},
                 releases->log);
  // A snapshot that failed and one marked unknown give the same retryable answer, as neither tells
  // who holds the lock. "t-old" has the right path but another token. mine.txt matches in path and
  // token but can be released here, and the handler looks for a row with CanRelease false, so it
  // is stale too.
  ExpectRefusals({{"lock.release-request", payload("blind", "theirs.txt", "t1"), inspection},
                  {"lock.release-request", payload("broken", "theirs.txt", "t1"), inspection},
                  {"lock.release-request", payload("wc", "theirs.txt", "t-old"), stale},
                  {"lock.release-request", payload("wc", "mine.txt", "t2"), stale}},
                 releases->log);

  EXPECT_EQ(OkResult("lock.release-request", payload("wc", "theirs.txt", "t1")),
            R"({"request_id":"q1","server_id":"home","repo_id":"wc","path":"theirs.txt","observed_lock_id":"t1",)"
            R"("role":"requester","state":"pending","created_at":"","updated_at":"","expires_at":""})");
  // Of all the commands above, only the one matching the snapshot in path, token and holder gets
  // through to the service.
  EXPECT_THAT(releases->log.Seen(), ElementsAre("Request " + payload("wc", "theirs.txt", "t1")));
  EXPECT_EQ(releases->log.Budget(), std::optional<base::Clock::Duration>(45s));

  releases->log.FailWith(base::Fail("server down").error());
  EXPECT_EQ(Refusal({"lock.release-request", payload("wc", "theirs.txt", "t1")}),
            ErrBody("LOCK-2204", "lock_release.request_failed", "ERROR", "RETRY", {{"detail", "server down"}}));
}

TEST_F(ReservationCommands, AnAcceptReleasesHereOnlyWhenTheServerAccepted) {
  daemon.SetLockReleaseService(releases);
  Live(kHome, "wc",
       ReservationSnapshot{.Reservations = {Row("wc", "/wc", "mine.txt", "t2", "", true),
                                            Row("wc", "/wc", "theirs.txt", "t1", "u-bob", false)}});
  const auto request = [](std::string id, std::string repo, std::string path, std::string token, std::string role,
                          std::string state) {
    return cv1::LockReleaseRequest{.RequestID = std::move(id),
                                   .ServerID = kHome,
                                   .RepoID = std::move(repo),
                                   .Path = std::move(path),
                                   .ObservedLockID = std::move(token),
                                   .Role = std::move(role),
                                   .State = std::move(state)};
  };
  // Apart from "ok", each request misses one condition of an accept: "asked" has the wrong role,
  // "done" the wrong state, "moved" an outdated token, "theirs" a lock not releasable here, and
  // "gone" a repository that is not registered.
  daemon.SetLockReleaseProjection(kHome, {request("ok", "wc", "mine.txt", "t2", "holder", "pending"),
                                          request("asked", "wc", "theirs.txt", "t1", "requester", "pending"),
                                          request("done", "wc", "mine.txt", "t2", "holder", "accepted"),
                                          request("moved", "wc", "mine.txt", "t-old", "holder", "pending"),
                                          request("theirs", "wc", "theirs.txt", "t1", "holder", "pending"),
                                          request("gone", "vanished", "mine.txt", "t2", "holder", "pending")});
  const auto decision = [](const std::string& id) { return R"({"server_id":"home","request_id":")" + id + "\"}"; };
  const auto not_pending = Refused("LOCK-2205", "lock_release.not_pending", "REQUIRE_ACTION");
  const auto stale = Refused("LOCK-2203", "lock_release.stale", "REQUIRE_ACTION");
  // The first five stop at the payload or the projection; "ok" under office fails because requests
  // are looked up per server. "gone" passes the projection and fails at the repository. "moved"
  // and "theirs" get as far as the snapshot, where no row has that path, token and CanRelease true
  // at once.
  ExpectRefusals({{"lock.release-request-accept", R"({"server_id":"home","request_id":" "})", InvalidPayloadRefusal()},
                  {"lock.release-request-accept", decision("unknown"), not_pending},
                  {"lock.release-request-accept", R"({"server_id":"office","request_id":"ok"})", not_pending},
                  {"lock.release-request-dismiss", decision("asked"), not_pending},
                  {"lock.release-request-accept", decision("done"), not_pending},
                  {"lock.release-request-accept", decision("gone"), RepoNotFoundRefusal()},
                  {"lock.release-request-accept", decision("moved"), stale},
                  {"lock.release-request-accept", decision("theirs"), stale}},
                 releases->log);

  // Accepted: the server first, then the release with the risk confirmed.
  hooks.Clear();
  // The answer is the service's own, passed on unchanged, hence the empty fields that the scripted
  // Accept leaves unset.
  EXPECT_EQ(OkResult("lock.release-request-accept", decision("ok")),
            R"({"request_id":"ok","server_id":"","repo_id":"","path":"","observed_lock_id":"","role":"holder",)"
            R"("state":"accepted","created_at":"","updated_at":"","expires_at":""})");
  EXPECT_THAT(releases->log.Seen(), ElementsAre("Accept " + decision("ok")));
  // The decision names only the request, so path and token here come from the projection. The risk
  // is confirmed by the handler itself; the payload does not ask for it.
  EXPECT_THAT(hooks.Seen(), ElementsAre("list wc", "release wc [mine.txt] [t2] risk=true"));

  // Any other state the server answers releases nothing.
  releases->accept_state = "pending";
  hooks.Clear();
  // The command still succeeds, and the caller has to read the state to learn that the lock was
  // not given up.
  EXPECT_THAT(OkResult("lock.release-request-accept", decision("ok")), ::testing::HasSubstr(R"("state":"pending")"));
  EXPECT_THAT(hooks.Seen(), ElementsAre("list wc"));

  // A release that fails after the server accepted fails the command.
  releases->accept_state = "accepted";
  // The snapshot function ignores this failure, so the command passes the listing and the server's
  // acceptance and fails only at the release. The error then replaces the accepted answer, and the
  // caller sees the hook's text as detail.
  hooks.FailWith(base::Fail("lock changed").error());
  EXPECT_EQ(
      Refusal({"lock.release-request-accept", decision("ok")}),
      ErrBody("LOCK-2206", "lock_release.decision_failed", "ERROR", "REQUIRE_ACTION", {{"detail", "lock changed"}}));

  // A dismissal asks the server alone.
  hooks.FailWith(std::nullopt);
  // The failure and the recorded calls are reset separately; both logs start empty so that the
  // checks below see the dismissal alone.
  hooks.Clear();
  releases->log.Clear();
  // The same request was refused as stale when accepted. A dismissal gives up no lock, so it needs
  // only a pending request with the holder role and reads neither the repository nor its snapshot.
  EXPECT_THAT(OkResult("lock.release-request-dismiss", decision("theirs")),
              ::testing::HasSubstr(R"("state":"dismissed")"));
  EXPECT_THAT(releases->log.Seen(), ElementsAre("Dismiss " + decision("theirs")));
  EXPECT_EQ(releases->log.Budget(), std::optional<base::Clock::Duration>(45s));
  EXPECT_THAT(hooks.Seen(), IsEmpty());
  releases->log.FailWith(base::Fail("no").error());
  // A failed dismissal shares its code with a failed accept or release; only the detail tells them
  // apart.
  EXPECT_EQ(Refusal({"lock.release-request-dismiss", decision("theirs")}),
            ErrBody("LOCK-2206", "lock_release.decision_failed", "ERROR", "REQUIRE_ACTION", {{"detail", "no"}}));
}

}  // namespace
}  // namespace tavrel::ipcserver
