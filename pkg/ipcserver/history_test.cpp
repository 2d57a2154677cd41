// The four history browsing commands over the real dispatcher, with a
// scripted history service: snapshots, their access rule and lifetime, the
// moments, ranges, cursors and pages, and the answers of failed reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/history.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver::historytest {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;

// The identifiers are also written out literally inside raw JSON below, in the expected snapshot
// answer and in the malformed payloads. A changed value here has to be changed there too, or those
// comparisons fail.
constexpr char kServer[] = "srv-1";
constexpr char kRepo[] = "0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f";
// The realm that the fixture activates and also names as the repository's owner. kOtherRealm takes
// its place wherever a case needs the two to differ.
constexpr char kRealm[] = "2f0e4a1b-6c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kOtherRealm[] = "8b7a6c5d-4e3f-4a2b-9c1d-0e9f8a7b6c5d";
constexpr char kURL[] = "svn+ssh://srv.test/repos/docs";
constexpr char kUUID[] = "5d0e3f7a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// A text that does not parse is reported with EXPECT, because ASSERT cannot be used in a function
// that returns a value. The test then goes on with a default time, so look for this message first
// when later comparisons fail as well.
base::WallTime At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->time : base::WallTime{};
}

// A history service over a table of commits (newest first) and folders; it
// records what it was asked.
class ScriptedHistory final : public HistoryService {
 public:
  struct Commit {
    int64_t revision;
    std::string date;
    std::vector<cv1::RepoHistoryChange> changes;
  };

  bool enabled = true;
  // The order matters. HistoryRevisionAt returns the first commit it meets that is not newer than
  // the moment, and HistoryLog stops at its limit counting from the front, so an unsorted table
  // would give wrong revisions and wrong pages.
  std::vector<Commit> commits;
  // Keyed by path, with "" for the root. A missing key answers "path absent", while a key with an
  // empty vector is an existing folder without entries; the tests rely on the difference.
  std::map<std::string, std::vector<cv1::RepoHistoryEntry>> folders;
  // While set, all four reads fail with this error, but only after the call was recorded. It stays
  // in force until the test resets it.
  std::optional<base::Error> fail;
  std::string uuid = kUUID;
  // Answers of HistoryLog replacing the table's, when set.
  std::function<std::vector<HistoryLogEntry>(int64_t newest, int64_t oldest, int64_t limit)> log_answer;

  std::vector<std::string> calls;

  // Not recorded in calls, so a test that expects no calls at all is about reads and is not
  // disturbed by the check for availability.
  bool HistoryEnabled() override { return enabled; }

  base::Result<std::vector<cv1::RepoHistoryEntry>> HistoryList(const Ctx& ctx, const std::string& server_id,
                                                               const std::string& url, const std::string& path,
                                                               int64_t revision) override {
    // The path is quoted with %q so that the root still shows in the recorded text, as "" and not
    // as a gap between two blanks.
    record(ctx, base::Sprintf("list %s %s %q r%d", server_id, url, path, revision));
    if (fail) return base::Fail(*fail);
    auto it = folders.find(path);
    // The error is wrapped, not returned bare. The command therefore has to find the absent path
    // inside the chain to answer HISTORY-2004; comparing the outer error alone would end in the
    // general read failure.
    if (it == folders.end()) return base::Fail(base::Wrap(ErrHistoryPathAbsent(), "list"));
    return it->second;
  }

  base::Result<std::vector<HistoryLogEntry>> HistoryLog(const Ctx& ctx, const std::string& server_id,
                                                        const std::string& url, int64_t newest, int64_t oldest,
                                                        int64_t limit) override {
    record(ctx, base::Sprintf("log %s %s r%d:%d %d", server_id, url, newest, oldest, limit));
    if (fail) return base::Fail(*fail);
    if (log_answer) return log_answer(newest, oldest, limit);
    std::vector<HistoryLogEntry> out;
    for (const Commit& c : commits) {
      // Both ends belong to the range: newest 3 and oldest 2 let r3 and r2 through and skip r1.
      if (c.revision > newest || c.revision < oldest) continue;
      // Checked after the range filter, so skipped commits do not use up the limit. A limit of 51
      // gives at most 51 entries of the range, the newest ones.
      if (static_cast<int64_t>(out.size()) == limit) break;
      // Only r2 carries a shout. One expected answer can thus show both forms: the key present for
      // r2 and left out for r3.
      out.push_back(HistoryLogEntry{.Revision = c.revision,
                                    .Date = c.date,
                                    .Author = "alice",
                                    .Shout = c.revision == 2 ? "hello" : "",
                                    .Changes = c.changes});
    }
    return out;
  }

  base::Result<std::string> HistoryRepositoryUUID(const Ctx& ctx, const std::string& server_id,
                                                  const std::string& url) override {
    record(ctx, base::Sprintf("uuid %s %s", server_id, url));
    if (fail) return base::Fail(*fail);
    return uuid;
  }

  base::Result<HistoryRevision> HistoryRevisionAt(const Ctx& ctx, const std::string& server_id, const std::string& url,
                                                  base::WallTime moment) override {
    record(ctx, base::Sprintf("at %s %s %s", server_id, url, base::FormatRFC3339Nano(moment)));
    if (fail) return base::Fail(*fail);
    // For 2024-05-02T12:00:00Z the loop passes over r3, dated May 3rd, and returns r2. A moment
    // equal to a commit's date selects that commit, since the comparison is "not later than".
    for (const Commit& c : commits) {
      if (At(c.date) <= moment) return HistoryRevision{c.revision, c.date};
    }
    // Nothing was committed by that moment. The default value stands for revision 0 without a
    // date, which the resolve command still answers as a success.
    return HistoryRevision{};
  }

  // Hands over the recorded calls and leaves the list empty, so each check sees only what was
  // asked since the previous one. Calling it twice in a row gives an empty second answer.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls, {});
  }

 private:
  void record(const Ctx& ctx, std::string call) {
    // Every read runs under the command's own budget, never unbounded.
    auto deadline = ctx.Deadline();
    EXPECT_TRUE(deadline.has_value()) << call;
    // The lock covers the list of calls alone. The scripted fields are read without it, so tests
    // change them between requests and not during one.
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  std::mutex mu_;
};

// Three commits a day apart: r1 on May 1st, r2 on May 2nd, r3 on May 3rd.
std::vector<ScriptedHistory::Commit> ThreeCommits() {
  // r3 carries half a second, which makes a range end at 10:00:00 miss it. r2 names z.txt before
  // a.txt, so an answer in path order proves that the command sorted the changes itself.
  return {
      {3, "2024-05-03T10:00:00.5Z", {{.Path = "b.txt", .Action = "M", .Kind = "file"}}},
      {2,
       "2024-05-02T10:00:00Z",
       {{.Path = "z.txt", .Action = "A", .Kind = "file"},
        {.Path = "a.txt", .Action = "A", .Kind = "file", .CopyfromPath = "old.txt", .CopyfromRev = 1}}},
      {1, "2024-05-01T10:00:00Z", {{.Path = "old.txt", .Action = "A", .Kind = "file"}}},
  };
}

// The fixture's members are public: the cases' table entries set it up.
class HistoryCommandsTest : public ::testing::Test {
 public:
  // Declared before the server because members are initialised in this order and the server's
  // socket path is built from it. Destruction runs the other way round, so the directory outlives
  // the server.
  tavrel::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Server server{tmp / "d.sock", clock};
  // Shared with the server: a test keeps its handle and can change the script after the service
  // was set, with effect on the next command.
  std::shared_ptr<ScriptedHistory> history = std::make_shared<ScriptedHistory>();

  // Browsing needs all three: a service, an activation with a realm, and a projected repository
  // owned by that same realm. The refusal tests start from this state and take one part away.
  void SetUp() override {
    history->commits = ThreeCommits();
    server.SetHistoryService(history);
    Activate(kRealm);
    Project({});
  }

  void Activate(const std::string& realm) {
    server.RegisterActivation(cv1::ActivationStatus{.ServerID = kServer, .RealmID = realm});
  }
  // The docs repository owned by kRealm at kURL, changed by edit.
  void Project(const std::function<void(ProjectedRepo&)>& edit) {
    ProjectedRepo p;
    p.ID = kRepo;
    p.DisplayName = "docs";
    p.URL = kURL;
    p.Access = "rw";
    p.State = "active";
    p.OwnerRealmID = kRealm;
    // An empty function is allowed, so Project({}) restores the plain repository. The edit runs
    // after the defaults and can therefore overwrite any of them.
    if (edit) edit(p);
    // The list given is the server's whole view, not an addition to it. Each call replaces what an
    // earlier one projected, and an empty list leaves the repository unregistered.
    server.ReconcileProjectedRepos(kServer, {p});
  }

  // Calls the dispatcher directly and returns its answer, without a socket in between. The payload
  // is always well-formed JSON here; AskRaw is for payloads that a JSON value cannot express, such
  // as a lone brace.
  cv1::Response Ask(const std::string& command, const base::json::Value& payload) {
    return server.dispatchAdmitted(RequestOf(command, "h1", base::json::Encode(payload)));
  }
  cv1::Response AskRaw(const std::string& command, std::string payload) {
    return server.dispatchAdmitted(RequestOf(command, "h1", std::move(payload)));
  }

  // A fresh snapshot at moment (the current time when empty).
  std::string Resolve(const std::string& moment = "2024-05-02T12:00:00Z") {
    base::json::Value p = {{"server_id", kServer}, {"repo_id", kRepo}};
    // With an empty moment the key is left out altogether, which is not the same as sending an
    // empty string: the command then takes the clock's time.
    if (!moment.empty()) p["moment_utc"] = moment;
    auto r = Ask("repo.history_resolve", p);
    EXPECT_EQ(r.status, "ok") << (r.error ? r.error->code : "");
    auto snap = cv1::Unmarshal<cv1::RepoHistorySnapshot>(r.result);
    EXPECT_TRUE(snap.has_value());
    // Drops the reads made by the resolve itself, so a test's later check of the calls covers only
    // the command it is about.
    history->Calls();
    // Failures above do not stop the test; the caller then gets an empty identifier, and the
    // commands that use it fail in turn.
    return snap ? snap->SnapshotID : "";
  }

  static std::string Code(const cv1::Response& r) { return r.error ? r.error->code : "ok"; }
};

// Refusals are compared as whole bodies, so a changed message key or hint breaks a test even when
// the code stays the same.
cv1::ErrorBody Body(const char* code, const char* key, const char* hint) { return ErrBody(code, key, "ERROR", hint); }

TEST_F(HistoryCommandsTest, ResolveMakesASnapshotOfTheRevisionInForce) {
  // 12:00:00.1234567 at +02:00 is 10:00:00.1234567 in UTC. That is a fraction of a second after r2
  // was committed, so r2 is in force.
  auto r = Ask("repo.history_resolve",
               {{"server_id", kServer}, {"repo_id", kRepo}, {"moment_utc", "2024-05-02T12:00:00.1234567+02:00"}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  auto v = base::json::Decode(r.result);
  ASSERT_TRUE(v.has_value());
  // The identifier differs from run to run. Its form is checked first, then it is overwritten with
  // a fixed text so that the rest of the answer can be compared exactly, including the order of
  // its keys.
  const std::string id = (*v)["snapshot_id"].get<std::string>();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  (*v)["snapshot_id"] = "ID";
  // The fraction is cut, not rounded, to microseconds; the URL stays inside.
  EXPECT_EQ(base::json::Encode(*v),
            R"({"snapshot_id":"ID","server_id":"srv-1","repo_id":"0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f",)"
            R"("repository_uuid":"5d0e3f7a-1b2c-4d5e-8f90-a1b2c3d4e5f6","revision":2,)"
            R"("requested_moment":"2024-05-02T10:00:00.123456Z","saved_at":"2024-05-02T10:00:00Z"})");
  // The order is part of the check: the repository's UUID is read first, then the revision, and
  // the moment reaches the service already converted to UTC and cut.
  EXPECT_THAT(history->Calls(), ::testing::ElementsAre(base::Sprintf("uuid srv-1 %s", kURL),
                                                       base::Sprintf("at srv-1 %s 2024-05-02T10:00:00.123456Z", kURL)));
}

TEST_F(HistoryCommandsTest, ResolveMomentsAndBoundaries) {
  // Refused cases fill only the first three fields. "before" asks the service for one microsecond
  // less, so 10:00:00 becomes 09:59:59.999999 and falls short of r2. The fraction of a picosecond
  // is cut to nothing, and 11:00 at -01:00 is 12:00 UTC. A moment in 2020 lies before r1 and
  // yields revision 0, not an error.
  struct Case {
    std::string moment;
    std::string boundary;
    std::string code;
    int64_t revision = 0;
    std::string requested;  // also what the service is asked, unless asked is set
    std::string asked;
  } cases[] = {
      {"2024-05-02T10:00:00Z", "", "ok", 2, "2024-05-02T10:00:00Z"},
      {"2024-05-02T10:00:00Z", "at", "ok", 2, "2024-05-02T10:00:00Z"},
      // Before a commit's own date: the revision before it; the moment shown
      // is the one asked for.
      {"2024-05-02T10:00:00Z", "before", "ok", 1, "2024-05-02T10:00:00Z", "2024-05-02T09:59:59.999999Z"},
      {"2024-05-02T11:00:00.000000000001-01:00", "", "ok", 2, "2024-05-02T12:00:00Z"},
      {"2020-01-01T00:00:00Z", "", "ok", 0, "2020-01-01T00:00:00Z"},
      {"2024-05-02T10:00:00", "", "HISTORY-2003"},
      {"2024-05-02 10:00:00Z", "", "HISTORY-2003"},
      {"2024-05-02T10:00:00.Z", "", "HISTORY-2003"},
      {"2024-05-02t10:00:00Z", "", "HISTORY-2003"},
      {"2024-05-02T10:00:00z", "", "HISTORY-2003"},
      {"yesterday", "", "HISTORY-2003"},
      {"2024-05-02T10:00:00Z", "after", "HISTORY-2003"},
      {"2024-05-02T10:00:00Z", "AT", "HISTORY-2003"},
  };
  for (const auto& c : cases) {
    base::json::Value p = {{"server_id", kServer}, {"repo_id", kRepo}, {"moment_utc", c.moment}};
    // An empty boundary leaves the key out. The first two cases differ only in this and expect the
    // same, which fixes "at" as the default.
    if (!c.boundary.empty()) p["boundary"] = c.boundary;
    auto r = Ask("repo.history_resolve", p);
    ASSERT_EQ(Code(r), c.code) << c.moment << " " << c.boundary;
    auto calls = history->Calls();
    if (c.code != "ok") {
      EXPECT_EQ(*r.error, Body("HISTORY-2003", "history.invalid_request", "REQUIRE_ACTION"));
      // A bad moment or boundary is refused before the first read, so it costs no request to the
      // repository.
      EXPECT_THAT(calls, ::testing::IsEmpty());
      continue;
    }
    auto snap = cv1::Unmarshal<cv1::RepoHistorySnapshot>(r.result);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->Revision, c.revision) << c.moment << " " << c.boundary;
    EXPECT_EQ(snap->RequestedMoment, c.requested);
    // The size is asserted because the next line takes the second element. The first call reads
    // the UUID; the second ends with the moment the service was asked for.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1], ::testing::EndsWith(c.asked.empty() ? c.requested : c.asked));
    if (c.revision == 0) {
      // Revision 0 has no commit and so no date. The key has to be missing, not present with an
      // empty text.
      EXPECT_THAT(r.result, ::testing::Not(::testing::HasSubstr("saved_at")));
    }
  }
}

TEST_F(HistoryCommandsTest, ResolveWithoutAMomentTakesTheCurrentTimeInMicroseconds) {
  // The seventh digit is a 9, so rounding would give .123457 where cutting gives .123456. The time
  // lies after r3, hence revision 3.
  clock->SetWall(At("2024-05-04T08:30:00.1234569Z"));
  auto r = Ask("repo.history_resolve", {{"server_id", kServer}, {"repo_id", kRepo}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  auto snap = cv1::Unmarshal<cv1::RepoHistorySnapshot>(r.result);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->RequestedMoment, "2024-05-04T08:30:00.123456Z");
  EXPECT_EQ(snap->Revision, 3);
}

TEST_F(HistoryCommandsTest, ResolveRefusals) {
  // The service is looked at before the payload.
  history->enabled = false;
  // The payload is broken as well, yet the answer is about the service. The three commands that
  // take a snapshot check in the opposite order, as a later test shows.
  EXPECT_EQ(*AskRaw("repo.history_resolve", "{").error, Body("HISTORY-0001", "history.unavailable", "RETRY"));
  history->enabled = true;
  // A missing service and a disabled one give the same answer, so a client need not tell them
  // apart.
  server.SetHistoryService(nullptr);
  EXPECT_EQ(Code(AskRaw("repo.history_resolve", "{")), "HISTORY-0001");
  server.SetHistoryService(history);

  // Empty, null and cut-off payloads, each required field missing in turn, and a number where a
  // text belongs all end in the same protocol error.
  for (const std::string payload :
       {"", "null", "{", R"({"server_id":"srv-1"})", R"({"repo_id":"0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f"})",
        R"({"server_id":7,"repo_id":"x"})"}) {
    auto r = AskRaw("repo.history_resolve", payload);
    ASSERT_TRUE(r.error.has_value()) << payload;
    EXPECT_EQ(*r.error, Body("PROTO-0001", "proto.invalid_payload", "NONE")) << payload;
  }
  EXPECT_THAT(history->Calls(), ::testing::IsEmpty());
}

TEST_F(HistoryCommandsTest, OnlyTheOwnerRealmBrowsesARepositoryWithoutPurpose) {
  // Each setup breaks a single condition of the access rule, so a case that passes by mistake
  // points to the condition that is no longer checked.
  struct Case {
    const char* name;
    std::function<void(HistoryCommandsTest&)> setup;
  } cases[] = {
      {"another realm owns it", [](auto& t) { t.Project([](ProjectedRepo& p) { p.OwnerRealmID = kOtherRealm; }); }},
      {"no owner", [](auto& t) { t.Project([](ProjectedRepo& p) { p.OwnerRealmID = ""; }); }},
      {"an upload shelf", [](auto& t) { t.Project([](ProjectedRepo& p) { p.Purpose = "upload_shelf"; }); }},
      {"no URL", [](auto& t) { t.Project([](ProjectedRepo& p) { p.URL = ""; }); }},
      {"not registered", [](auto& t) { t.server.ReconcileProjectedRepos(kServer, {}); }},
      {"activation without a realm", [](auto& t) { t.Activate(""); }},
      {"no activation", [](auto& t) { t.server.RemoveServer(kServer); }},
  };
  for (const auto& c : cases) {
    // Activation and projection are both restored before each case, since a setup may have changed
    // either. Without this, one broken condition would carry over and hide a later case that no
    // longer refuses.
    Activate(kRealm);
    Project({});
    c.setup(*this);
    auto r = Ask("repo.history_resolve", {{"server_id", kServer}, {"repo_id", kRepo}});
    ASSERT_TRUE(r.error.has_value()) << c.name;
    // The body is the same for every reason. A client cannot learn from it whether the repository
    // is unknown, has no address or belongs to somebody else.
    EXPECT_EQ(*r.error, Body("HISTORY-2001", "history.forbidden", "NONE")) << c.name;
  }
  EXPECT_THAT(history->Calls(), ::testing::IsEmpty());
  // Read-only access of the owner realm is enough; the identifiers match
  // exactly.
  Activate(kRealm);
  Project([](ProjectedRepo& p) { p.Access = "r"; });
  EXPECT_EQ(Code(Ask("repo.history_resolve", {{"server_id", kServer}, {"repo_id", kRepo}})), "ok");
  EXPECT_EQ(Code(Ask("repo.history_resolve", {{"server_id", "SRV-1"}, {"repo_id", kRepo}})), "HISTORY-2001");
}

// A repository this installation has just created runs before the server's
// next client view names its owner: it is the activated realm's meanwhile,
// and only while no view names another owner.
TEST_F(HistoryCommandsTest, ARepositoryCreatedHereIsTheRealmsUntilAViewNamesItsOwner) {
  // Takes away the view made by SetUp, so that nothing names an owner. Registering local access
  // alone must not be enough, as the first refusal shows.
  server.ReconcileProjectedRepos(kServer, {});
  server.RegisterRepoAccess(kRepo, kURL, (tmp / "docs").string(), kServer, "rw");
  const base::json::Value ask = {{"server_id", kServer}, {"repo_id", kRepo}};
  EXPECT_EQ(Code(Ask("repo.history_resolve", ask)), "HISTORY-2001") << "attached elsewhere, owner unknown";
  // The callback is asked for the exact pair of server and repository. It fills in only for a
  // missing owner: once a view names another realm, it no longer helps.
  server.SetRepositoryCreatedHere([](const std::string& server_id, const std::string& repo_id) {
    return server_id == kServer && repo_id == kRepo;
  });
  EXPECT_EQ(Code(Ask("repo.history_resolve", ask)), "ok");
  EXPECT_EQ(Code(Ask("repo.history_resolve", {{"server_id", "SRV-1"}, {"repo_id", kRepo}})), "HISTORY-2001");
  Project([](ProjectedRepo& p) { p.OwnerRealmID = kOtherRealm; });
  EXPECT_EQ(Code(Ask("repo.history_resolve", ask)), "HISTORY-2001") << "the view's owner wins";
  Project({});
  EXPECT_EQ(Code(Ask("repo.history_resolve", ask)), "ok");
  // Here the view names kRealm and the callback still says yes, but the activation has no realm to
  // compare with, so the answer is a refusal.
  Activate("");
  EXPECT_EQ(Code(Ask("repo.history_resolve", ask)), "HISTORY-2001");
}

TEST_F(HistoryCommandsTest, FailedReadsAnswerReadFailed) {
  const cv1::ErrorBody failed = Body("HISTORY-1001", "history.read_failed", "RETRY");
  // The error's text must not reach the client: the whole body is compared, and it is the same
  // fixed one for any failed read.
  history->fail = base::Error::New("native SVN: exit status 1");
  EXPECT_EQ(*Ask("repo.history_resolve", {{"server_id", kServer}, {"repo_id", kRepo}}).error, failed);
  history->fail.reset();
  // The read succeeds but brings no UUID. Such an answer counts as a failed read, so no snapshot
  // is made without the repository's identity.
  history->uuid = "";
  EXPECT_EQ(*Ask("repo.history_resolve", {{"server_id", kServer}, {"repo_id", kRepo}}).error, failed);
  history->uuid = kUUID;

  // The snapshot has to exist before the reads start failing, because resolving one needs working
  // reads itself.
  const std::string id = Resolve();
  history->fail = base::Error::New("native SVN: exit status 1");
  // The cursor leads straight to the log read. With a time range, the failure would already come
  // from looking up the revision of a moment.
  EXPECT_EQ(*Ask("repo.history_commits", {{"snapshot_id", id}, {"cursor", "r3:1"}}).error, failed);
  EXPECT_EQ(*Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", 2}}).error, failed);
  EXPECT_EQ(*Ask("repo.history_list", {{"snapshot_id", id}}).error, failed);
}

TEST_F(HistoryCommandsTest, SnapshotsLiveForSixtyFourNewerOnesHoweverOftenUsed) {
  const std::string first = Resolve();
  const std::string second = Resolve();
  // With the two above, these 62 make 64 snapshots, and the first must survive all of them.
  // HISTORY-2004 is the proof: no folder is scripted, so this answer comes only after the snapshot
  // was found and the service asked.
  for (int i = 0; i < 62; ++i) {
    Resolve();
    ASSERT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", first}})), "HISTORY-2004") << i;
  }
  // The 65th pushes the first out, the second is next.
  Resolve();
  // The first was used more recently than the second and still goes, so age decides and not use.
  // Refreshing a snapshot on use would fail here.
  EXPECT_EQ(*Ask("repo.history_list", {{"snapshot_id", first}}).error,
            Body("HISTORY-2002", "history.snapshot_unknown", "REQUIRE_ACTION"));
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", second}})), "HISTORY-2004");
  Resolve();
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", second}})), "HISTORY-2002");
  // Well-formed but never issued. It is answered like a snapshot that was pushed out.
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", "0123456789abcdef0123456789abcdef"}})), "HISTORY-2002");
}

TEST_F(HistoryCommandsTest, AMovedRepositoryEndsTheSnapshotAnotherOwnerOnlyHoldsItBack) {
  history->folders[""] = {};
  const std::string id = Resolve();
  // The owner is checked at every use and not only when the snapshot is made. The refusal leaves
  // the snapshot in place, so it works again once the owner is back.
  Project([](ProjectedRepo& p) { p.OwnerRealmID = kOtherRealm; });
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", id}})), "HISTORY-2001");
  Project({});
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", id}})), "ok");

  Project([](ProjectedRepo& p) { p.URL = "svn+ssh://srv.test/repos/docs-moved"; });
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", id}})), "HISTORY-2002");
  // Forgotten, not only hidden: the old address does not bring it back.
  Project({});
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", id}})), "HISTORY-2002");
  // Four listings were asked for and one got through. The other three were refused before the
  // service was read.
  EXPECT_THAT(history->Calls(), ::testing::SizeIs(1));
}

TEST_F(HistoryCommandsTest, SnapshotCommandsDecodeBeforeTheyLookAtTheService) {
  // Resolved while the service is still enabled; afterwards no snapshot could be made.
  const std::string id = Resolve();
  history->enabled = false;
  for (const std::string command : {"repo.history_commits", "repo.history_changes", "repo.history_list"}) {
    EXPECT_EQ(Code(AskRaw(command, "{")), "PROTO-0001") << command;
    EXPECT_EQ(Code(AskRaw(command, R"({"cursor":"o1"})")), "PROTO-0001") << command;
    // One payload serves all three commands: the changes command needs the revision, and the
    // others accept the surplus key.
    EXPECT_EQ(Code(Ask(command, {{"snapshot_id", id}, {"revision", 1}})), "HISTORY-0001") << command;
  }
}

TEST_F(HistoryCommandsTest, CommitsOfATimeRangeBothEndsIncluded) {
  const std::string id = Resolve();
  auto r = Ask("repo.history_commits",
               {{"snapshot_id", id}, {"from", "2024-05-02T10:00:00Z"}, {"to", "2024-05-03T10:00:00.5Z"}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  EXPECT_EQ(r.result,
            R"({"commits":[{"revision":3,"date":"2024-05-03T10:00:00.5Z","author":"alice","changed_count":1},)"
            R"({"revision":2,"date":"2024-05-02T10:00:00Z","author":"alice","shout":"hello",)"
            R"("changed_count":2}]})");
  // The end of the range is looked up first and gives r3. The start is moved back by a
  // microsecond, gives r1, and the range begins one above it, at r2; this keeps a commit dated
  // exactly at the start. The limit of 51 is a page of 50 plus one entry that tells whether more
  // exist. r3 is listed although the snapshot is at r2, so the snapshot does not cap the range.
  EXPECT_THAT(history->Calls(), ::testing::ElementsAre(base::Sprintf("at srv-1 %s 2024-05-03T10:00:00.5Z", kURL),
                                                       base::Sprintf("at srv-1 %s 2024-05-02T09:59:59.999999Z", kURL),
                                                       base::Sprintf("log srv-1 %s r3:2 51", kURL)));

  // A range without commits: an empty list, no log read, no cursor.
  r = Ask("repo.history_commits",
          {{"snapshot_id", id}, {"from", "2024-05-02T10:00:01Z"}, {"to", "2024-05-03T10:00:00Z"}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  EXPECT_EQ(r.result, R"({"commits":[]})");
  // The end falls half a second short of r3 and gives r2. The start also gives r2, so the range
  // would begin at r3. An oldest revision above the newest means no commits, and the log is not
  // asked.
  EXPECT_THAT(history->Calls(), ::testing::SizeIs(2));
}

TEST_F(HistoryCommandsTest, CommitRangesAndCursorsRefused) {
  const std::string id = Resolve();
  // A time range needs both ends, in order. A cursor has the form "r", newest, ":", oldest, where
  // oldest is at least 1 and not above newest. The last case has twenty digits and does not fit 64
  // bits; it has to be refused, not wrapped around.
  const base::json::Value cases[] = {
      {{"snapshot_id", id}, {"from", "2024-05-03T00:00:00Z"}, {"to", "2024-05-02T00:00:00Z"}},
      {{"snapshot_id", id}, {"to", "2024-05-02T00:00:00Z"}},
      {{"snapshot_id", id}, {"from", "2024-05-02T00:00:00Z"}},
      {{"snapshot_id", id}, {"from", "2024-05-02"}, {"to", "2024-05-03T00:00:00Z"}},
      {{"snapshot_id", id}, {"cursor", "r5:0"}},
      {{"snapshot_id", id}, {"cursor", "r3:5"}},
      {{"snapshot_id", id}, {"cursor", "x5:1"}},
      {{"snapshot_id", id}, {"cursor", "r5"}},
      {{"snapshot_id", id}, {"cursor", "r5:1:1"}},
      {{"snapshot_id", id}, {"cursor", "r 5:1"}},
      {{"snapshot_id", id}, {"cursor", "r99999999999999999999:1"}},
  };
  for (const auto& p : cases) {
    auto r = Ask("repo.history_commits", p);
    ASSERT_TRUE(r.error.has_value()) << base::json::Encode(p);
    EXPECT_EQ(*r.error, Body("HISTORY-2003", "history.invalid_request", "REQUIRE_ACTION")) << base::json::Encode(p);
  }
  // The whole request is checked before the first read, so a valid start with a missing or bad end
  // asks nothing either.
  EXPECT_THAT(history->Calls(), ::testing::IsEmpty());
}

TEST_F(HistoryCommandsTest, CommitPagesOfFiftyFollowTheirCursor) {
  // r100..r1, one a day: a range cursor reads the log only, whatever from
  // and to say.
  history->commits.clear();
  // Counts down to keep the table newest first, as the scripted service expects.
  for (int64_t rev = 100; rev >= 1; --rev) {
    history->commits.push_back(
        {rev, base::FormatRFC3339(At("2024-01-01T00:00:00Z") + std::chrono::hours(24 * rev)), {}});
  }
  const std::string id = Resolve();
  auto r = Ask("repo.history_commits", {{"snapshot_id", id}, {"cursor", "r90:5"}, {"from", "nonsense"}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  auto page = cv1::Unmarshal<cv1::RepoHistoryCommitsResult>(r.result);
  ASSERT_TRUE(page.has_value());
  // Asserted, since front and back are read next. Fifty revisions from r90 downwards end at 90 -
  // 50 + 1 = 41.
  ASSERT_EQ(page->Commits->size(), 50u);
  EXPECT_EQ(page->Commits->front().Revision, 90);
  EXPECT_EQ(page->Commits->back().Revision, 41);
  // The next page starts one below the last revision shown, while the oldest end is carried along
  // unchanged. The cursor thus holds the whole range by itself.
  EXPECT_EQ(page->NextCursor, "r40:5");
  // No moment is looked up: with a cursor, from is not even parsed, or "nonsense" would have been
  // refused.
  EXPECT_THAT(history->Calls(), ::testing::ElementsAre(base::Sprintf("log srv-1 %s r90:5 51", kURL)));

  r = Ask("repo.history_commits", {{"snapshot_id", id}, {"cursor", "r40:5"}});
  page = cv1::Unmarshal<cv1::RepoHistoryCommitsResult>(r.result);
  ASSERT_TRUE(page.has_value());
  // r40 down to r5 are 40 - 5 + 1 = 36 commits. Fewer than 51 entries came back, so this is the
  // last page and the cursor key is left out.
  ASSERT_EQ(page->Commits->size(), 36u);
  EXPECT_EQ(page->Commits->back().Revision, 5);
  EXPECT_EQ(page->NextCursor, "");
  EXPECT_THAT(r.result, ::testing::Not(::testing::HasSubstr("next_cursor")));
}

TEST_F(HistoryCommandsTest, ALogAnswerOutsideItsRangeIsAFailedRead) {
  const std::string id = Resolve();
  // The range asked for is r3 to r1, so r7 cannot belong to it. One such entry spoils the whole
  // answer; it is not dropped quietly while the rest is shown.
  history->log_answer = [](int64_t, int64_t, int64_t) {
    return std::vector<HistoryLogEntry>{{.Revision = 3}, {.Revision = 7}};
  };
  EXPECT_EQ(Code(Ask("repo.history_commits", {{"snapshot_id", id}, {"cursor", "r3:1"}})), "HISTORY-1001");
  // A fifty-first entry only says that more exist; none past the range's
  // oldest revision makes a cursor.
  history->log_answer = [](int64_t newest, int64_t, int64_t limit) {
    // For r51:2 and a limit of 51 this answers r51 down to r1. The page holds the first fifty, r51
    // to r2. The last one, r1, lies below the range's end and neither fails the read nor leads to
    // another page.
    std::vector<HistoryLogEntry> out;
    for (int64_t i = 0; i < limit; ++i) out.push_back({.Revision = newest - i});
    return out;
  };
  auto r = Ask("repo.history_commits", {{"snapshot_id", id}, {"cursor", "r51:2"}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  auto page = cv1::Unmarshal<cv1::RepoHistoryCommitsResult>(r.result);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Commits->size(), 50u);
  EXPECT_EQ(page->NextCursor, "");
}

TEST_F(HistoryCommandsTest, ChangesOfOneCommitSortedAndPaged) {
  const std::string id = Resolve();
  auto r = Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", 2}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  EXPECT_EQ(r.result, R"({"revision":2,"changed":[{"path":"a.txt","action":"A","kind":"file",)"
                      R"("copyfrom_path":"old.txt","copyfrom_rev":1},{"path":"z.txt","action":"A","kind":"file"}]})");
  // One revision is read as a log range of its own, with both ends equal and a limit of 1.
  EXPECT_THAT(history->Calls(), ::testing::ElementsAre(base::Sprintf("log srv-1 %s r2:2 1", kURL)));

  std::vector<cv1::RepoHistoryChange> many;
  // Built from f1199 down to f0000, so the answer must be sorted. The padding to four digits makes
  // text order and number order agree.
  for (int i = 1199; i >= 0; --i) many.push_back({.Path = base::Sprintf("f%04d", i), .Action = "A"});
  // Revision 9 is newer than the snapshot's r2 and can be read all the same. The snapshot gives
  // the repository, not an upper limit for this command.
  history->commits = {{9, "2024-05-09T00:00:00Z", many}};
  std::string cursor;
  std::vector<size_t> sizes;
  std::vector<std::string> cursors;
  // Starts empty, which sorts before every path, and is not reset between pages. The strict
  // comparison therefore also catches a path repeated or out of order across a page border.
  std::string last;
  do {
    base::json::Value p = {{"snapshot_id", id}, {"revision", 9}};
    if (!cursor.empty()) p["cursor"] = cursor;
    r = Ask("repo.history_changes", p);
    ASSERT_EQ(r.status, "ok") << Code(r);
    auto page = cv1::Unmarshal<cv1::RepoHistoryChangesResult>(r.result);
    ASSERT_TRUE(page.has_value());
    sizes.push_back(page->Changed->size());
    for (const auto& c : *page->Changed) {
      EXPECT_LT(last, c.Path);
      last = c.Path;
    }
    cursor = page->NextCursor;
    if (!cursor.empty()) cursors.push_back(cursor);
  } while (!cursor.empty() && sizes.size() < 5);
  // 1200 changes make pages of 500, 500 and 200. Each cursor is the offset of the next entry, and
  // the third page ends the list without one. The loop's bound of five pages stops a cursor that
  // would never run out.
  EXPECT_THAT(sizes, ::testing::ElementsAre(500, 500, 200));
  EXPECT_THAT(cursors, ::testing::ElementsAre("o500", "o1000"));
}

TEST_F(HistoryCommandsTest, ChangesRefusals) {
  const std::string id = Resolve();
  // r2 has two changes, so o1200 is well-formed but past the end. o0 is refused as well, because
  // the first page is asked for without a cursor. The others lack the letter or are not plain
  // decimal digits.
  for (const char* cursor : {"o0", "o1200", "o-1", "o", "500", "o+5", "o1e3"}) {
    auto r = Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", 2}, {"cursor", cursor}});
    EXPECT_EQ(Code(r), "HISTORY-2003") << cursor;
  }
  EXPECT_EQ(Code(Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", 0}})), "HISTORY-2003");
  EXPECT_EQ(Code(Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", -3}})), "HISTORY-2003");
  // A revision the log does not answer with exactly itself.
  EXPECT_EQ(Code(Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", 8}})), "HISTORY-2003");
  // The log answers r1 to a question about r2. Passing this on would show another commit's changes
  // under the requested revision.
  history->log_answer = [](int64_t, int64_t, int64_t) { return std::vector<HistoryLogEntry>{{.Revision = 1}}; };
  EXPECT_EQ(Code(Ask("repo.history_changes", {{"snapshot_id", id}, {"revision", 2}})), "HISTORY-2003");
}

TEST_F(HistoryCommandsTest, ListingOfAFolderAtTheSnapshotsRevision) {
  // The file's size is set to 0 and the folder's is left unset. The answer must keep these apart:
  // "size":0 for the empty file and no key for the folder.
  history->folders["a/b"] = {
      {.Name = "z.txt", .Kind = "file", .Size = 0, .LastChangedRevision = 2, .LastAuthor = "bob"},
      {.Name = "sub", .Kind = "dir", .LastChangedRevision = 1, .LastChangedDate = "2024-05-01T10:00:00Z"},
  };
  const std::string id = Resolve();
  auto r = Ask("repo.history_list", {{"snapshot_id", id}, {"path", "a/b"}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  // The service's order is kept; a folder has no size.
  EXPECT_EQ(r.result, R"({"revision":2,"path":"a/b","entries":[{"name":"z.txt","kind":"file","size":0,)"
                      R"("last_changed_revision":2,"last_author":"bob"},{"name":"sub","kind":"dir",)"
                      R"("last_changed_revision":1,"last_changed_date":"2024-05-01T10:00:00Z"}]})");
  // The folder is read at the snapshot's revision, r2, and not at the newest one.
  EXPECT_THAT(history->Calls(), ::testing::ElementsAre(base::Sprintf("list srv-1 %s \"a/b\" r2", kURL)));

  EXPECT_EQ(*Ask("repo.history_list", {{"snapshot_id", id}, {"path", "gone"}}).error,
            Body("HISTORY-2004", "history.path_absent", "NONE"));
  // Leaving out the path means the root. It exists here but has no entries, so the answer holds an
  // empty list and no error.
  history->folders[""] = {};
  r = Ask("repo.history_list", {{"snapshot_id", id}});
  ASSERT_EQ(r.status, "ok") << Code(r);
  EXPECT_EQ(r.result, R"({"revision":2,"path":"","entries":[]})");
}

TEST_F(HistoryCommandsTest, ListingPathsAreTakenOnlyInTheirCleanForm) {
  history->folders["a/b"] = {};
  history->folders["ü/x y"] = {};
  const std::string id = Resolve();
  for (const std::string path : {"a/b", "ü/x y"}) {
    EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", id}, {"path", path}})), "ok") << path;
  }
  for (const std::string path : {"/a", "a/", "a//b", "a/./b", "a/../b", "..", ".", "a\\b", "a\tb", "a\x7f"}) {
    // The path is encoded as JSON, so the backslash, the tab and the control character arrive in
    // the command as real characters. The refusal is then about the path and not about a broken
    // payload.
    auto r = AskRaw("repo.history_list",
                    R"({"snapshot_id":")" + id + R"(","path":)" + base::json::Encode(base::json::Value(path)) + "}");
    EXPECT_EQ(Code(r), "HISTORY-2003") << path;
  }
  // Only the two accepted paths were read; the refused ones never got to the service.
  EXPECT_THAT(history->Calls(), ::testing::SizeIs(2));
  // The contract's JSON cannot carry broken UTF-8; other callers of the rule
  // may.
  EXPECT_FALSE(detail::cleanHistoryPath("a/\xff\xfe"));
}

TEST_F(HistoryCommandsTest, ListingPages) {
  std::vector<cv1::RepoHistoryEntry> entries;
  // One entry more than a page holds. The numbers are not padded, so sorting by name would put n99
  // last instead of n500; finding n500 on the second page shows that the service's order was kept.
  for (int i = 0; i < 501; ++i) entries.push_back({.Name = base::Sprintf("n%d", i), .Kind = "file"});
  history->folders[""] = entries;
  const std::string id = Resolve();
  auto r = Ask("repo.history_list", {{"snapshot_id", id}});
  auto page = cv1::Unmarshal<cv1::RepoHistoryListResult>(r.result);
  ASSERT_TRUE(page.has_value()) << Code(r);
  EXPECT_EQ(page->Entries->size(), 500u);
  EXPECT_EQ(page->NextCursor, "o500");
  r = Ask("repo.history_list", {{"snapshot_id", id}, {"cursor", "o500"}});
  page = cv1::Unmarshal<cv1::RepoHistoryListResult>(r.result);
  ASSERT_TRUE(page.has_value()) << Code(r);
  ASSERT_EQ(page->Entries->size(), 1u);
  EXPECT_EQ(page->Entries->front().Name, "n500");
  EXPECT_EQ(page->NextCursor, "");
  // An offset equal to the number of entries points at nothing and is refused, not answered with
  // an empty page.
  EXPECT_EQ(Code(Ask("repo.history_list", {{"snapshot_id", id}, {"cursor", "o501"}})), "HISTORY-2003");
}

// A density service that answers what the test sets and records the
// question.
class ScriptedDensity final : public HistoryDensityService {
 public:
  // The type has to be qualified, because inside this class the plain name means the method below.
  ipcserver::HistoryDensity answer;
  std::optional<base::Error> fail;
  std::vector<std::string> calls;
  // Empty until the service is asked, then the latest question. It is stored before a scripted
  // failure is returned.
  std::optional<historyindex::Query> query;

  base::Result<ipcserver::HistoryDensity> HistoryDensity(const Ctx&, const std::string& server_id,
                                                         const std::string& url, const std::string& uuid,
                                                         const historyindex::Query& q) override {
    calls.push_back(base::Sprintf("density %s %s %s", server_id, url, uuid));
    query = q;
    if (fail) return base::Fail(*fail);
    return answer;
  }
};

TEST_F(HistoryCommandsTest, DensityRefusesWhatItCannotAsk) {
  // Without a density service even a broken payload gets the unavailable
  // answer.
  EXPECT_EQ(*AskRaw("repo.history_density", "{").error, Body("HISTORY-0001", "history.unavailable", "RETRY"));
  auto density = std::make_shared<ScriptedDensity>();
  server.SetHistoryDensityService(density);
  const std::string id = Resolve();
  struct Case {
    base::json::Value extra;
    std::string code;
  } cases[] = {
      {{{"bucket_hours", 3}}, "HISTORY-2003"},
      {{{"bucket_hours", 48}}, "HISTORY-2003"},
      {{{"bucket_hours", 0}}, "HISTORY-2003"},
      {{{"utc_offset_minutes", -721}}, "HISTORY-2003"},
      {{{"utc_offset_minutes", 841}}, "HISTORY-2003"},
      {{{"utc_offset_minutes", -720}}, "ok"},
      {{{"utc_offset_minutes", 840}}, "ok"},
      {{{"from", "2024-05-03T00:00:00Z"}, {"to", "2024-05-01T00:00:00Z"}}, "HISTORY-2003"},
      {{{"from", "2024-05-03"}}, "HISTORY-2003"},
      {{{"to", "soon"}}, "HISTORY-2003"},
      {{{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-01T00:00:00Z"}}, "ok"},
      {{{"cursor", "b0"}}, "HISTORY-2003"},
      {{{"cursor", "b"}}, "HISTORY-2003"},
      {{{"cursor", "b12x"}}, "HISTORY-2003"},
      {{{"cursor", "o12"}}, "HISTORY-2003"},
      {{{"cursor", "b-3600"}}, "ok"},
  };
  for (const Case& c : cases) {
    // A valid request on its own; each case adds to it or overwrites one of its fields, so the
    // outcome depends on the extra part alone.
    base::json::Value p = {{"snapshot_id", id}, {"bucket_hours", 24}, {"utc_offset_minutes", 0}};
    for (const auto& [k, v] : c.extra.items()) p[k] = v;
    // Offsets are accepted from -720 to 840 minutes, that is from -12 to +14 hours, both ends
    // included. Equal ends of a time range are allowed, reversed ones are not. A cursor may be
    // negative, since it holds seconds around the epoch, but b0 is refused.
    EXPECT_EQ(Code(Ask("repo.history_density", p)), c.code) << base::json::Encode(c.extra);
  }
  EXPECT_EQ(Code(Ask("repo.history_density", {{"bucket_hours", 24}})), "PROTO-0001");
  EXPECT_EQ(Code(Ask("repo.history_density", {{"snapshot_id", "feed"}, {"bucket_hours", 24}})), "HISTORY-2002");
  density->fail = base::Errorf("history index: damaged entry");
  EXPECT_EQ(*Ask("repo.history_density", {{"snapshot_id", id}, {"bucket_hours", 24}}).error,
            Body("HISTORY-1001", "history.read_failed", "RETRY"));
}

TEST_F(HistoryCommandsTest, DensityAnswersTheIndexWithItsRunAndTheNextCursor) {
  auto density = std::make_shared<ScriptedDensity>();
  server.SetHistoryDensityService(density);
  const std::string id = Resolve();
  density->answer.Index.FirstUnix = 1714557600;  // 2024-05-01T10:00:00Z
  density->answer.Index.LastUnix = 1714730400;   // 2024-05-03T10:00:00Z
  density->answer.Index.Indexed = 3;
  density->answer.Index.More = true;
  // The bucket runs from midnight to 06:00 UTC on May 1st, six hours or 21600 seconds.
  density->answer.Index.Buckets = {{.Start = 1714521600,
                                    .End = 1714543200,
                                    .ChangedPaths = 2,
                                    .UniquePaths = 1,
                                    .UniqueExact = false,
                                    .Commits = 2,
                                    .Shouts = 1}};
  // A run that reported no head yet: the index's own revision shows.
  density->answer.Head = 0;
  density->answer.Indexing = true;
  density->answer.Diagnostic = "ssh: connection refused";
  auto r = Ask("repo.history_density", {{"snapshot_id", id},
                                        {"bucket_hours", 6},
                                        {"utc_offset_minutes", 120},
                                        {"from", "2024-05-01T00:00:00+02:00"},
                                        {"cursor", "b1714500000"}});
  ASSERT_EQ(Code(r), "ok");
  // More is set, so a cursor follows, made of the bucket's start. The reported head is 0 and gives
  // way to the indexed revision 3. A diagnostic does not fail the command; it is passed on beside
  // the data.
  EXPECT_EQ(r.result, R"({"first_date":"2024-05-01T10:00:00Z","last_indexed_date":"2024-05-03T10:00:00Z",)"
                      R"("head_revision":3,"indexed_revision":3,"indexing":true,"buckets":[{"start":)"
                      R"("2024-05-01T00:00:00Z","end":"2024-05-01T06:00:00Z","changed_paths":2,"unique_paths":1,)"
                      R"("unique_exact":false,"commits":2,"shouts":1}],"next_cursor":"b1714521600",)"
                      R"("index_diagnostic":"ssh: connection refused"})");
  // The service is given the UUID stored with the snapshot. The command does not ask the history
  // service for it again.
  EXPECT_THAT(density->calls, ::testing::ElementsAre(base::Sprintf("density srv-1 %s %s", kURL, kUUID)));
  ASSERT_TRUE(density->query.has_value());
  // The command converts its units: hours and minutes become seconds, and the cursor's number is
  // handed on as After. The limit of 5000 is the command's own, as the request names none.
  EXPECT_EQ(density->query->BucketSeconds, 6 * 3600);
  EXPECT_EQ(density->query->OffsetSeconds, 120 * 60);
  EXPECT_EQ(density->query->Limit, 5000);
  EXPECT_EQ(density->query->After, 1714500000);
  // Midnight at +02:00 is 22:00 UTC on the day before.
  EXPECT_EQ(density->query->From, At("2024-04-30T22:00:00Z"));
  // A single end is enough here, unlike for the commits command, which refuses a range with one
  // end missing.
  EXPECT_FALSE(density->query->To.has_value());

  // An empty index: an empty list, never null, and no dates.
  density->answer = ipcserver::HistoryDensity{.Head = 7, .Indexing = true};
  r = Ask("repo.history_density", {{"snapshot_id", id}, {"bucket_hours", 1}});
  ASSERT_EQ(Code(r), "ok");
  // The reported head of 7 is shown as it is, even though nothing is indexed yet. The cursor and
  // the diagnostic are left out as well.
  EXPECT_EQ(r.result, R"({"head_revision":7,"indexed_revision":0,"indexing":true,"buckets":[]})");
}

}  // namespace
}  // namespace tavrel::ipcserver::historytest
