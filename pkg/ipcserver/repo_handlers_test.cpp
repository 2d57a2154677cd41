/*
 * Sends repo.list, repo.status, repo.activity and error.list requests to a served daemon and
 * checks the answers, partly as exact JSON. The error tests write real log files into temporary
 * working copies and register these with the daemon, so reading, parsing, merging and limiting are
 * covered together. The other tests plug small in-memory sources and services into the daemon,
 * whose fixed answers show which of them a handler asked and with what arguments. Several tests
 * install a service halfway through, so the order of their steps matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/activity/entry.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/base/json.hpp"
#include "pkg/ipcserver/repo_handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace testsupport;
using ::tavrel::testing::IsOk;

// Builds a complete log line with all eight members as texts. The key is derived from the code, so
// A-1 gets k.A-1, and the scope is written although no record shows it.
std::string ErrLine(const std::string& ts, const std::string& code, const std::string& msg = "m") {
  base::json::Value v = {{"ts", ts},           {"scope", "commit:x"}, {"code", code},
                         {"key", "k." + code}, {"severity", "ERROR"}, {"hint", "NONE"},
                         {"msg", msg},         {"details", "d"}};
  return base::json::Encode(v);
}

struct RepoCommands : ServedDaemon {
  // A registered repository whose working copy holds an error log of lines.
  fs::path Repo(const std::string& id, const std::vector<std::string>& lines, const std::string& server = "s1") {
    const fs::path wc = tmp / ("wc-" + id);
    fs::create_directories(wc / ".tavrel" / "logs");
    // The stream is closed when the method returns, so the log is complete before a test sends its
    // first request, although the registration happens while it is still open. Binary mode keeps
    // the line ends as written.
    std::ofstream out(wc / ".tavrel" / "logs" / "errors.jsonl", std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
    daemon.RegisterRepoAccess(id, "svn://h/" + id, wc.string(), server, "rw");
    return wc;
  }
  // Maps a null list to an empty vector, so a caller that cares about null against [] has to look
  // at the raw result instead. A failed decode is reported and also gives an empty vector.
  std::vector<cv1::ErrorRecord> Errors(const std::string& payload) {
    auto r = Ask("error.list", "", payload);
    EXPECT_EQ(r.status, "ok") << r.result;
    auto res = cv1::Unmarshal<cv1::ErrorListResult>(r.result);
    EXPECT_THAT(res, IsOk());
    return res && res->Errors ? *res->Errors : std::vector<cv1::ErrorRecord>{};
  }
  static std::vector<std::string> Ids(const std::vector<cv1::ErrorRecord>& rs) {
    std::vector<std::string> out;
    // With the record's identifier being time and code, one text such as
    // ra/2024-05-01T10:00:00Z:X-3 shows repository, time and code, enough to check an order at a
    // glance.
    for (const auto& r : rs) out.push_back(r.RepoID + "/" + r.ID);
    return out;
  }
};

// Turns a count of seconds after 10:00:00 into a time text: 100 gives 10:01:40 and 1199 gives
// 10:19:59. The count must be from 0 to 3599, as the minutes are not carried into the hour.
std::string Ts(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:%02dZ", second / 60, second % 60);
  return buf;
}

TEST_F(RepoCommands, ErrorListWithoutPayloadAnswersTheNewestTwentyOldestFirst) {
  std::vector<std::string> a, b;
  // The even seconds go to one log and the odd ones to the other. Each log holds just 15 records,
  // so an answer of 20 has to come from both, merged by time.
  for (int i = 0; i < 15; ++i) a.push_back(ErrLine(Ts(2 * i), "A-" + std::to_string(i)));
  for (int i = 0; i < 15; ++i) b.push_back(ErrLine(Ts(2 * i + 1), "B-" + std::to_string(i)));
  Repo("ra", a);
  Repo("rb", b);
  auto got = Errors("");
  ASSERT_EQ(got.size(), 20u);
  // 30 records interleaved by time: the last 20 are seconds 10..29.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Ts, Ts(static_cast<int>(i) + 10)) << i;
  EXPECT_EQ(got.front().RepoID, "ra");
  EXPECT_EQ(got.front().ID, Ts(10) + ":A-5");
  EXPECT_EQ(got.back().RepoID, "rb");
  EXPECT_EQ(got.back(), (cv1::ErrorRecord{.ID = Ts(29) + ":B-14",
                                          .Ts = Ts(29),
                                          .RepoID = "rb",
                                          .Code = "B-14",
                                          .Severity = "ERROR",
                                          .Hint = "NONE",
                                          .MessageKey = "k.B-14",
                                          .Msg = "m",
                                          .Details = "d"}));
}

TEST_F(RepoCommands, ErrorListWithNothingLoggedAnswersNull) {
  // Three different ways of having nothing to report: an empty log file, a working copy path that
  // does not exist, and a projected record with no path. None of them is an error.
  Repo("empty", {});
  daemon.RegisterRepoAccess("nolog", "svn://h/nolog", (tmp / "missing").string(), "s1", "rw");
  daemon.RegisterProjectedRepoPolicy("nopath", "No path", "svn://h/nopath", "s1", "rw", "active", "", "", false);
  auto r = Ask("error.list");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"errors":null})");
}

TEST_F(RepoCommands, ErrorListOrdering) {
  // The time 12:00:00+02:00 is the same instant as 10:00:00Z, so the instant alone cannot order
  // the two. X-2 is written before X-1 on purpose: with equal time texts the identifier decides
  // within rb, and ra comes before rb.
  Repo("rb", {ErrLine("2024-05-01T10:00:00Z", "X-2"), ErrLine("2024-05-01T10:00:00Z", "X-1"),
              ErrLine("not a time", "T-1"), ErrLine("2024-05-01T12:00:00+02:00", "Z-1")});
  Repo("ra", {ErrLine("2024-05-01T10:00:00Z", "X-3"), ErrLine("2024-05-01T09:59:59.5Z", "E-1")});
  // Same instant written twice differently: ordered by the time text.
  // "not a time" sorts after every "2024-..." text.
  EXPECT_EQ(Ids(Errors("")), (std::vector<std::string>{"ra/2024-05-01T09:59:59.5Z:E-1", "ra/2024-05-01T10:00:00Z:X-3",
                                                       "rb/2024-05-01T10:00:00Z:X-1", "rb/2024-05-01T10:00:00Z:X-2",
                                                       "rb/2024-05-01T12:00:00+02:00:Z-1", "rb/not a time:T-1"}));
}

TEST_F(RepoCommands, ErrorListReadsLogsLeniently) {
  // The number as code spoils its whole line, while the null time yields a record with an empty
  // time text, which sorts first. The line of 70 KiB ends the reading, so A-3 is absent even
  // though it is well formed.
  Repo("r1", {ErrLine(Ts(1), "A-1"), "not json", R"([1,2])", R"({"ts":"x","code":5})", R"({"ts":null,"code":"N"})", "",
              ErrLine(Ts(2), "A-2"), std::string(70 * 1024, 'x'), ErrLine(Ts(3), "A-3")});
  // Lines after the first line longer than 64 KiB are not read; lines that
  // are not objects of texts are skipped; a null member is empty.
  EXPECT_EQ(Ids(Errors("")), (std::vector<std::string>{"r1/:N", "r1/" + Ts(1) + ":A-1", "r1/" + Ts(2) + ":A-2"}));
}

TEST_F(RepoCommands, ErrorListThirdLineTooLongKeepsTheFirstTwo) {
  // The third line is valid JSON and fails by its length alone. A-4 is lost with it, so the answer
  // holds the two oldest records instead of the newest ones.
  Repo("r1", {ErrLine(Ts(1), "A-1"), ErrLine(Ts(2), "A-2"), ErrLine(Ts(3), "A-3", std::string(65 * 1024, 'y')),
              ErrLine(Ts(4), "A-4")});
  EXPECT_EQ(Ids(Errors("")), (std::vector<std::string>{"r1/" + Ts(1) + ":A-1", "r1/" + Ts(2) + ":A-2"}));
}

TEST_F(RepoCommands, ErrorListPayloadSelectsAndLimits) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back(ErrLine(Ts(i), "A-" + std::to_string(i)));
  Repo("ra", lines);
  Repo("rb", {ErrLine(Ts(100), "B-1")});
  struct Case {
    std::string payload;
    size_t want;
    std::string newest;
  };
  // The expected counts follow from 30 records in ra and one in rb: a limit of 100 gives all 31.
  // In the case with two wrong types neither member counts, so both repositories are read and the
  // default of 20 applies. In the last case the repository still selects rb although the
  // fractional limit is ignored.
  const std::vector<Case> cases = {
      {R"({"repo_id":"ra","limit":3})", 3, Ts(29)},
      {R"({"repo_id":"ra"})", 20, Ts(29)},
      {R"({"repo_id":"ra","limit":-4})", 20, Ts(29)},
      {R"({"limit":100})", 31, Ts(100)},
      // A member of the wrong type keeps its zero value; text that is not
      // JSON counts as empty.
      {R"({"repo_id":7,"limit":"3"})", 20, Ts(100)},
      {R"("just text")", 20, Ts(100)},
      {R"({"repo_id":"rb","limit":2.5})", 1, Ts(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = Errors(c.payload);
    ASSERT_EQ(got.size(), c.want);
    EXPECT_EQ(got.back().Ts, c.newest);
  }
}

TEST_F(RepoCommands, ErrorListIsCapped) {
  std::vector<std::string> lines;
  // With 1200 records and a cap of 1000 the oldest 200 are dropped, so the answer runs from second
  // 200 to second 1199.
  for (int i = 0; i < 1200; ++i) lines.push_back(ErrLine(Ts(i), "A-" + std::to_string(i)));
  Repo("r1", lines);
  // The second limit is the largest signed 64-bit value. It must end at the cap as 5000 does, and
  // not wrap to a negative number, which would give the default of 20.
  for (const std::string payload : {R"({"limit":5000})", R"({"limit":9223372036854775807})"}) {
    SCOPED_TRACE(payload);
    auto got = Errors(payload);
    ASSERT_EQ(got.size(), detail::kErrorListCap);
    EXPECT_EQ(got.front().Ts, Ts(200));
    EXPECT_EQ(got.back().Ts, Ts(1199));
  }
}

TEST_F(RepoCommands, ErrorListForAnUnknownRepository) {
  Repo("r1", {ErrLine(Ts(1), "A-1")});
  // The request itself names the existing r1 and the payload an unknown one. The refusal shows
  // that the payload's identifier is the one that counts.
  auto r = Ask("error.list", "r1", R"({"repo_id":"nope"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE", {{"repo_id", "nope"}}));
}

// Covers both sides of each edge: zero and less give the default, 1000 passes unchanged and 1001
// is cut to the cap.
TEST(ErrorListLimit, DefaultsAndCap) {
  EXPECT_EQ(detail::errorListLimit(0), 20u);
  EXPECT_EQ(detail::errorListLimit(-1), 20u);
  EXPECT_EQ(detail::errorListLimit(7), 7u);
  EXPECT_EQ(detail::errorListLimit(1000), 1000u);
  EXPECT_EQ(detail::errorListLimit(1001), 1000u);
}

// ---- repo.activity ----

struct Journal : activity::Lister, activity::SessionLister {
  // A source that offers both entries and sessions; the handler finds the second interface by a
  // cast at run time.
  std::vector<activity::Entry> entries;
  std::vector<activity::SessionEvent> sessions;
  std::vector<activity::Entry> List() override { return entries; }
  std::vector<activity::SessionEvent> Sessions() override { return sessions; }
};
// Lacks the session interface on purpose, so that the answer can be checked for having no sessions
// member at all.
struct EntriesOnly : activity::Lister {
  std::vector<activity::Entry> List() override { return {}; }
};

// A time the given number of nanoseconds after 2024-05-01T10:20:30Z. Negative values give earlier
// times.
base::WallTime At(int64_t ns) { return base::WallTime(std::chrono::nanoseconds(1'714'558'830'000'000'000 + ns)); }

TEST_F(RepoCommands, ActivityRefusals) {
  auto r = Ask("repo.activity");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("REPO-3001", "repo.activity_unavailable", "ERROR", "NONE"));
  daemon.SetActivitySource(std::make_shared<EntriesOnly>());
  // A limit of the wrong type is refused here, unlike in error.list, which ignores it. The source
  // has to be set first, or the answer would be the refusal checked above.
  r = Ask("repo.activity", "", R"({"limit":"x"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE"));
}

TEST_F(RepoCommands, ActivityWithoutEntriesAnswersAnEmptyListAndNoSessions) {
  daemon.SetActivitySource(std::make_shared<EntriesOnly>());
  // The payload null is accepted like an absent one. The exact text matters: the entries are an
  // empty list, and the sessions are left out instead of being empty.
  auto r = Ask("repo.activity", "", "null");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.result, R"({"entries":[]})");
}

TEST_F(RepoCommands, ActivityConvertsEntriesAndSessions) {
  auto j = std::make_shared<Journal>();
  // The two entries differ in which optional members they set. Size is given as 0 in the first and
  // must appear as "size":0, whereas the second leaves size and revision unset and must not show
  // them. The times check that trailing zeros are cut: 500000000 ns prints as .5 and 10 ns as
  // .00000001.
  j->entries = {activity::Entry{.RepoID = "r1",
                                .Path = "a/b.txt",
                                .Kind = "file",
                                .Stage = "published",
                                .DetectedAt = At(500'000'000),
                                .UpdatedAt = At(123'456'789),
                                .Revision = 7,
                                .Size = 0},
                activity::Entry{.RepoID = "r1",
                                .Path = "c",
                                .Kind = "file",
                                .Stage = "failed",
                                .DetectedAt = At(0),
                                .UpdatedAt = At(0),
                                .ErrorID = "e1"}};
  j->sessions = {{.ID = "s-1", .Phase = "started", .Version = "1.2", .At = At(10)}};
  daemon.SetActivitySource(j);
  // The request names a repository that does not exist, yet the entries of r1 are returned: this
  // command does not filter by it.
  auto r = Ask("repo.activity", "ignored");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(
      r.result,
      R"({"entries":[{"repo_id":"r1","path":"a/b.txt","kind":"file","stage":"published",)"
      R"("detected_at":"2024-05-01T10:20:30.5Z","updated_at":"2024-05-01T10:20:30.123456789Z","revision":7,)"
      R"("size":0},{"repo_id":"r1","path":"c","kind":"file","stage":"failed","detected_at":"2024-05-01T10:20:30Z",)"
      R"("updated_at":"2024-05-01T10:20:30Z","error_id":"e1"}],)"
      R"("sessions":[{"id":"s-1","phase":"started","version":"1.2","at":"2024-05-01T10:20:30.00000001Z"}]})");
}

TEST_F(RepoCommands, ActivityGroupLimit) {
  auto j = std::make_shared<Journal>();
  // 150 groups of one "failed" entry each, newest first.
  for (int i = 0; i < 150; ++i) {
    // Each entry is one nanosecond older than the one before, which keeps the list newest first,
    // and its own path and error identifier keep it a group of its own.
    j->entries.push_back(activity::Entry{.RepoID = "r1",
                                         .Path = "f" + std::to_string(i),
                                         .Kind = "file",
                                         .Stage = "failed",
                                         .DetectedAt = At(0),
                                         .UpdatedAt = At(-i),
                                         .ErrorID = "e" + std::to_string(i)});
  }
  daemon.SetActivitySource(j);
  // Values outside 1 to 100 fall back to 20 instead of being cut to the nearest bound, which is
  // why 101 gives fewer groups than 100. The newest entry, f0, must come first in every case, so
  // the limit takes away from the old end.
  const std::vector<std::pair<std::string, size_t>> cases = {{"", 20},
                                                             {R"({"limit":0})", 20},
                                                             {R"({"limit":101})", 20},
                                                             {R"({"limit":-3})", 20},
                                                             {R"({"limit":1})", 1},
                                                             {R"({"limit":100})", 100}};
  for (const auto& [payload, want] : cases) {
    SCOPED_TRACE(payload);
    auto r = Ask("repo.activity", "", payload);
    auto res = cv1::Unmarshal<cv1::RepoActivityResult>(r.result);
    ASSERT_THAT(res, IsOk());
    ASSERT_TRUE(res->Entries.has_value());
    EXPECT_EQ(res->Entries->size(), want);
    EXPECT_EQ(res->Entries->front().Path, "f0");
  }
}

// ---- repo.status and repo.list ----

struct Locals : LocalRepositorySource {
  std::vector<cv1::RepoSummary> rows;
  std::vector<cv1::RepoSummary> LocalRepositories() override { return rows; }
};
// Separates the two ways of asking about a shortcut. The command fails on every call, with its own
// message when it would have changed something, so a list that used it could not produce the
// expected values.
struct Shortcuts : ExplorerShortcutService {
  base::Result<cv1::RepoExplorerShortcutStatus> ExplorerShortcut(const base::Context&, const std::string&,
                                                                 const std::string&, std::optional<bool> enabled,
                                                                 const std::string& name) override {
    if (enabled.has_value() || !name.empty()) return base::Fail("changed a visibility");
    return base::Fail("the list reads the saved choice, not the command");
  }
  // Gives each of the three possible answers: no value for broken, true for r1 and false for any
  // other identifier.
  std::optional<bool> ListedExplorerShortcut(const std::string&, const std::string& repo_id) override {
    if (repo_id == "broken") return std::nullopt;
    return repo_id == "r1";
  }
};
struct Conversions : WCConversionService {
  base::Result<cv1::WCConversionStatus> WCConversion(const base::Context&, const cv1::WCConversionPayload&) override {
    return base::Fail("unused");
  }
  // Echoes the identifiers it was given, so a test can see which server the handler passed on. The
  // repository r2 stands for one without a status.
  std::optional<cv1::WCConversionStatus> WCConversionStatus(const std::string& server_id,
                                                            const std::string& repo_id) override {
    if (repo_id == "r2") return std::nullopt;
    return cv1::WCConversionStatus{.ServerID = server_id, .RepoID = repo_id};
  }
};

TEST_F(RepoCommands, StatusRefusalsAndLocalCopies) {
  auto locals = std::make_shared<Locals>();
  // This repository is known to the local source alone and belongs to s9, a server for which
  // nothing is registered.
  locals->rows = {cv1::RepoSummary{
      .LocalCopy = cv1::LocalCopySummary{.Path = (tmp / "l1").string()}, .ID = "local1", .ServerID = "s9"}};
  daemon.SetLocalRepositorySource(locals);
  auto r = Ask("repo.status");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("PROTO-0004", "proto.missing_repo_id", "ERROR", "NONE"));
  r = Ask("repo.status", "nope");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE", {{"repo_id", "nope"}}));

  daemon.SetWCConversionService(std::make_shared<Conversions>());
  r = Ask("repo.status", "local1");
  ASSERT_EQ(r.status, "ok");
  auto local = cv1::Unmarshal<cv1::RepoStatus>(r.result);
  ASSERT_THAT(local, IsOk());
  EXPECT_EQ(local->RepoID, "local1");
  ASSERT_TRUE(local->Conversion.has_value());
  // The request carried no server, so s9 can only have come from the status that the local source
  // supplied.
  EXPECT_EQ(local->Conversion->ServerID, "s9");

  Repo("r1", {});
  r = Ask("repo.status", "r1");
  ASSERT_EQ(r.status, "ok");
  auto live = cv1::Unmarshal<cv1::RepoStatus>(r.result);
  ASSERT_THAT(live, IsOk());
  EXPECT_EQ(live->ServerID, "s1");
  ASSERT_TRUE(live->Conversion.has_value());
  EXPECT_EQ(live->Conversion->RepoID, "r1");
}

TEST_F(RepoCommands, ListAddsShortcutsLocalRowsAndConversions) {
  Repo("r1", {});
  Repo("r2", {});
  Repo("broken", {});
  // The shortcut service would answer false for this identifier. Finding no value for it below
  // therefore proves that unattached records are not asked about.
  daemon.RegisterProjectedRepoPolicy("unattached", "U", "svn://h/u", "s1", "rw", "active", "", "", false);
  auto locals = std::make_shared<Locals>();
  locals->rows = {cv1::RepoSummary{
      .LocalCopy = cv1::LocalCopySummary{.Path = (tmp / "l1").string()}, .ID = "local1", .ServerID = "s9"}};
  daemon.SetLocalRepositorySource(locals);

  // Collects the rows by identifier, so the order of the list is not checked and rows with the
  // same identifier would count once.
  auto list = [&] {
    auto r = Ask("repo.list");
    EXPECT_EQ(r.status, "ok");
    auto res = cv1::Unmarshal<cv1::RepoListResult>(r.result);
    EXPECT_THAT(res, IsOk());
    std::map<std::string, cv1::RepoSummary> by_id;
    if (res && res->Repos) {
      for (auto& s : *res->Repos) by_id[s.ID] = s;
    }
    return by_id;
  };
  // Taken before any service is set: five rows, four from the daemon's table and one local, with
  // both optional members unset.
  auto plain = list();
  ASSERT_EQ(plain.size(), 5u);
  for (const auto& [id, s] : plain) {
    EXPECT_FALSE(s.ExplorerShortcut.has_value()) << id;
    EXPECT_FALSE(s.Conversion.has_value()) << id;
  }

  daemon.SetExplorerShortcutService(std::make_shared<Shortcuts>());
  daemon.SetWCConversionService(std::make_shared<Conversions>());
  auto full = list();
  ASSERT_EQ(full.size(), 5u);
  // False and no value mean different things here: r2 has a saved choice of hidden, while for
  // broken no choice could be told.
  EXPECT_EQ(full["r1"].ExplorerShortcut, std::optional<bool>(true));
  EXPECT_EQ(full["r2"].ExplorerShortcut, std::optional<bool>(false));
  EXPECT_FALSE(full["broken"].ExplorerShortcut.has_value());
  EXPECT_FALSE(full["unattached"].ExplorerShortcut.has_value());
  EXPECT_TRUE(full["r1"].Conversion.has_value());
  EXPECT_FALSE(full["r2"].Conversion.has_value());
  // The local row is not in the daemon's table, so its conversion status shows that conversions
  // are looked up after the merge, with the row's own server.
  ASSERT_TRUE(full["local1"].Conversion.has_value());
  EXPECT_EQ(full["local1"].Conversion->ServerID, "s9");
}

}  // namespace
}  // namespace tavrel::ipcserver
