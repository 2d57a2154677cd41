// journal_test.cpp: the journal of view models built here, and the two
// display forms of a time in zones set for the test process.
#include "internal/gui/journal/journal.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/testing/scoped_env.hpp"

namespace tavrel::journal {
namespace {

namespace cv1 = contract::v1;

// A text that does not parse is recorded as a failure, yet the test runs on with a default
// WallTime. Later mismatches in the same test may then only be consequences of the first one.
base::WallTime At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->time : base::WallTime{};
}

// The process's time zone for one test.
class Zone {
 public:
  // env_ is initialised before the constructor body runs, so tzset() already reads the new TZ.
  // Without that call the C library could go on converting with the zone it had loaded before.
  explicit Zone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~Zone() { tzset(); }

 private:
  testing::ScopedEnv env_;
};

TEST(Journal, RelativeAndExactTimes) {
  // A POSIX TZ offset is what must be added to local time to reach UTC, so the minus sign means
  // east: 12:00 UTC reads as 14:00 here.
  const Zone zone("XYZ-2");                               // two hours east of UTC
  const base::WallTime now = At("2026-03-05T12:00:00Z");  // 14:00 local
  struct Case {
    std::string timestamp;
    std::string relative;
    std::string exact;
  };
  // The rows sit on the edges of each form. One nanosecond under a minute is still "przed chwilą",
  // a full minute already gives the clock time. Days are local: 22:30Z on 4 March is 00:30 on the
  // 5th, hence today, and 22:00Z on 3 March is midnight of the 4th, the first moment of yesterday;
  // one second earlier falls on the 3rd and gets the dated form. The year 1 text is well formed,
  // but it too has to come back unchanged, like the unparsable and the empty one.
  const Case cases[] = {
      {"2026-03-05T11:59:30Z", "przed chwilą", "05:03:2026 13:59"},
      {"2026-03-05T11:59:00.000000001Z", "przed chwilą", "05:03:2026 13:59"},
      {"2026-03-05T12:05:00Z", "przed chwilą", "05:03:2026 14:05"},
      {"2026-03-05T11:59:00Z", "13:59", "05:03:2026 13:59"},
      {"2026-03-05T08:15:00+01:00", "09:15", "05:03:2026 09:15"},
      {"2026-03-04T22:30:00Z", "00:30", "05:03:2026 00:30"},
      {"2026-03-04T21:59:00Z", "wczoraj", "04:03:2026 23:59"},
      {"2026-03-03T22:00:00Z", "wczoraj", "04:03:2026 00:00"},
      {"2026-03-03T21:59:59Z", "03:03 23:59", "03:03:2026 23:59"},
      {"2025-12-31T23:00:00Z", "01:01 01:00", "01:01:2026 01:00"},
      {"5 March 2026", "5 March 2026", "5 March 2026"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    // The empty Texts holds no Chrome function, so the Polish defaults must appear without any
    // lookup being called.
    EXPECT_EQ(RelativeTimestamp(tc.timestamp, now, {}), tc.relative) << tc.timestamp;
    EXPECT_EQ(ExactTimestamp(tc.timestamp), tc.exact) << tc.timestamp;
  }
}

// "Yesterday" has to come from calendar dates, because a local day next to a clock change does not
// last 24 hours.
TEST(Journal, DaysAreCountedByTheCalendarAcrossTheClockChange) {
  const Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");          // spring forward on 29 March 2026
  const base::WallTime now = At("2026-03-30T08:00:00Z");  // 10:00 local
  EXPECT_EQ(RelativeTimestamp("2026-03-29T08:00:00Z", now, {}), "wczoraj");
  // Each time is converted with the offset of its own date: 28 March is still at UTC+1, so 12:00Z
  // shows as 13:00, although now is at UTC+2.
  EXPECT_EQ(RelativeTimestamp("2026-03-28T12:00:00Z", now, {}), "28:03 13:00") << "two days, 47 hours apart";
  const base::WallTime autumn = At("2026-10-26T08:00:00Z");
  // 22:30Z on 24 October is 00:30 on the 25th in summer time. Midnight of the 26th is 23:00Z on
  // the 25th, and 24 hours before that is 23:00Z on the 24th, so stepping back a fixed 24 hours
  // would miss this time by half an hour.
  EXPECT_EQ(RelativeTimestamp("2026-10-24T22:30:00Z", autumn, {}), "wczoraj") << "a day of 25 hours";
}

TEST(Journal, LookupsReplaceTheDefaults) {
  const Zone zone("UTC0");
  const base::WallTime now = At("2026-03-05T12:00:00Z");
  Texts texts;
  // Two keys get a text and the rest an empty answer, which covers both a replaced text and the
  // fallback to the default.
  texts.Chrome = [](std::string_view key, std::string_view) -> std::string {
    if (key == "journal.time.justNow") return "just now";
    if (key == "journal.time.yesterday") return "yesterday";
    return "";  // the default
  };
  EXPECT_EQ(RelativeTimestamp("2026-03-05T11:59:50Z", now, texts), "just now");
  EXPECT_EQ(RelativeTimestamp("2026-03-04T11:59:50Z", now, texts), "yesterday");
  EXPECT_EQ(RelativeTimestamp("2026-03-05T10:00:00Z", now, texts), "10:00");
}

// The part of an Entry that can be compared in one table. Times, diagnostics and the message keys
// are left out and checked on single entries instead.
struct Row {
  std::string id;
  std::string repo;
  std::string summary;
  std::string details;
  std::string severity;
  bool emphasized;
  bool operator==(const Row&) const = default;
};
// GoogleTest prints mismatching rows through this operator. It finds it by argument-dependent
// lookup, so it must stay in the same namespace as Row.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.id << " | " << r.repo << " | " << r.summary << " | " << r.details << " | " << r.severity
            << " | " << r.emphasized << "}";
}
// Keeps the order of the entries, so comparing the result with a list also checks the sorting.
std::vector<Row> Rows(const std::vector<Entry>& entries) {
  std::vector<Row> out;
  for (const Entry& e : entries) out.push_back({e.ID, e.Repo, e.Summary, e.Details, e.Severity, e.Emphasized});
  return out;
}

// Kind, revision and error come last so that they can have defaults. The initialisers below follow
// the field order of the struct instead, as C++ requires for designated initialisers. Size is not
// set here.
app::ActivityViewModel Item(std::string repo, std::string path, std::string stage, std::string at,
                            std::string kind = "modified", int64_t revision = 0, std::string error = "") {
  return {.RepoID = std::move(repo),
          .Path = std::move(path),
          .Kind = std::move(kind),
          .Stage = std::move(stage),
          .UpdatedAt = std::move(at),
          .ErrorID = std::move(error),
          .Revision = revision};
}

// Path, repository and progress are fixed, so entries made from these differ in state, time and ID
// but share "Docs" and "2 / 5".
cv1::RepoAnchorQueueResult Release(std::string intent, std::string state, std::string at, bool superseded = false) {
  cv1::RepoAnchorQueueResult q;
  q.RepoAnchorBatchResult.Path = "Docs";
  q.RepoAnchorBatchResult.State = std::move(state);
  q.RepoAnchorBatchResult.Completed = 2;
  q.RepoAnchorBatchResult.Total = 5;
  q.IntentID = std::move(intent);
  q.RepoID = "r1";
  q.UpdatedAt = std::move(at);
  q.Superseded = superseded;
  return q;
}

// Every kind of entry once, each at its own minute, so the order is the
// times' order.
app::ViewModel EveryKind() {
  app::ViewModel v;
  // The padded name must be shown trimmed as "Projekty"; the blank one counts as no name, so r2
  // appears under its ID.
  v.Repos = {{.ID = "r1", .DisplayName = "  Projekty "}, {.ID = "r2", .DisplayName = " "}};
  // Three of the four phases give an entry. "stopped" must give none, so s4 has no row in the
  // expected list.
  v.Sessions = {
      {.ID = "s1", .Phase = "started", .Version = "1.4.0", .At = "2026-03-05T10:01:00Z"},
      {.ID = "s2", .Phase = "stopping", .Version = "1.4.0", .At = "2026-03-05T10:02:00Z"},
      {.ID = "s3", .Phase = "restarting", .Version = "1.4.0", .At = "2026-03-05T10:03:00Z"},
      {.ID = "s4", .Phase = "stopped", .Version = "1.4.0", .At = "2026-03-05T10:04:00Z"},
  };
  // i4 (failed) and i5 (superseded) must stay out of the journal. i5 is "running" like i1, so the
  // flag alone makes the difference.
  v.AnchorReleaseQueue = {
      Release("i1", "running", "2026-03-05T10:05:00Z"),       Release("i2", "attached", "2026-03-05T10:06:00Z"),
      Release("i3", "queued", "2026-03-05T10:07:00Z"),        Release("i4", "failed", "2026-03-05T10:08:00Z"),
      Release("i5", "running", "2026-03-05T10:09:00Z", true),
  };
  // b.txt and c.txt share repository, stage and revision 8 and become one entry despite their
  // different kinds, while a.txt at revision 7 stays apart. The failed items with err-1 are folded
  // into that error's entry as file names, trimmed and without the duplicate g.txt. err-gone
  // matches no error below, so f.txt keeps an activity entry of its own.
  v.Activity = {
      Item("r1", "a.txt", "published", "2026-03-05T10:10:00Z", "added", 7),
      Item("r1", "b.txt", "published", "2026-03-05T10:11:00Z", "deleted", 8),
      Item("r1", "c.txt", "published", "2026-03-05T10:12:00Z", "modified", 8),
      Item("r2", "d.txt", "received", "2026-03-05T10:13:00Z", "renamed", 9),
      Item("r2", "e.txt", "pending", "2026-03-05T10:14:00Z"),
      Item("r2", "f.txt", "failed", "2026-03-05T10:15:00Z", "modified", 0, "err-gone"),
      Item("r1", " g.txt ", "failed", "2026-03-05T10:16:00Z", "modified", 0, "err-1"),
      Item("r1", "g.txt", "failed", "2026-03-05T10:17:00Z", "modified", 0, "err-1"),
      Item("r1", "h.txt", "failed", "2026-03-05T10:18:00Z", "modified", 0, "err-1"),
  };
  // 1536 / 1024 gives the "1.5 KiB" in the details. The index relies on a.txt staying first in the
  // list above.
  v.Activity[0].Size = 1536;
  // err-1 has a hint code and padded raw details, err-2 names a repository that is not in Repos,
  // and err-3 reports a resolved failure, shown without the warning prefix and code. The two
  // NET-4007 errors become connectivity entries identified by repository rather than by error ID;
  // with an empty RepoID the entry belongs to "Tavrel".
  v.Errors = {
      {.ID = "err-1",
       .RepoID = "r1",
       .Timestamp = "2026-03-05T10:19:00Z",
       .Code = "COMMIT-1",
       .Severity = "ERROR",
       .Hint = "RETRY",
       .MessageKey = "commit.failed",
       .Message = "Publikacja nie powiodła się.",
       .Details = "  svn: E160028 \n"},
      {.ID = "err-2",
       .RepoID = "r9",
       .Timestamp = "2026-03-05T10:20:00Z",
       .Code = "X-2",
       .Severity = "WARN",
       .Message = "Coś"},
      {.ID = "err-3",
       .RepoID = "r1",
       .Timestamp = "2026-03-05T10:21:00Z",
       .Code = "COMMIT-9",
       .Severity = "INFO",
       .MessageKey = "commit.recovery_resolved",
       .Message = "Potwierdzono."},
      {.ID = "net-1", .RepoID = "r2", .Timestamp = "2026-03-05T10:22:00Z", .Code = "NET-4007", .Severity = "WARN"},
      {.ID = "net-2", .RepoID = "", .Timestamp = "2026-03-05T10:23:00Z", .Code = "NET-4007", .Severity = "WARN"},
  };
  v.Notices = {{.ID = "n1", .RepoID = "r1", .Title = "Wersja 2", .CreatedAt = "2026-03-05T10:24:00Z"}};
  // One detachment per cause. Only srv-a has a display name, so the other two are shown by server
  // ID, and the two working copies of srv-b give the count at the end of its details.
  v.Detachments = {
      {.ServerID = "srv-a", .DisplayName = " Biuro ", .Cause = "forced", .At = "2026-03-05T10:25:00Z"},
      {.ServerID = "srv-b", .Cause = "self", .At = "2026-03-05T10:26:00Z", .WorkingCopies = {"C:/a", "C:/b"}},
      {.ServerID = "srv-c", .Cause = "server", .At = "2026-03-05T10:27:00Z"},
  };
  return v;
}

TEST(Journal, EveryKindOfEntry) {
  const Zone zone("UTC0");
  Texts texts;
  // Only Hint is supplied. Chrome stays absent, so the expected texts below are the Polish
  // defaults.
  texts.Hint = [](std::string_view code) -> std::string { return code == "RETRY" ? "Spróbuj ponownie" : ""; };
  const std::vector<Entry> got = BuildAt(At("2026-03-05T12:00:00Z"), texts, EveryKind());
  using namespace std::string_literals;
  const std::string connectivity_detail =
      "Tavrel zachował zmiany lokalnie i automatycznie ponawiał połączenie. Surowe próby pozostają w logu "
      "diagnostycznym.";
  // Newest first, so the reverse of the order in EveryKind. Activity IDs join their parts with NUL
  // bytes, and the s suffix is needed because a plain literal would end at the first NUL when
  // turned into a string. "\000" is written with three digits so that the revision after it is not
  // read as part of the escape: "\07" would be a single character, "\0007" is NUL and then 7.
  const std::vector<Row> want = {
      {"detachment:srv-c", "", "Serwer „srv-c” odłączył tego klienta",
       "Zauważone o tej godzinie; wymagana ponowna aktywacja klienta.", "notice", false},
      {"detachment:srv-b", "", "Odłączono od serwera „srv-b”",
       "Serwer unieważnił klucz tej instalacji, a lokalny profil został usunięty. Pliki zostały na dysku — 2.",
       "notice", false},
      {"detachment:srv-a", "", "Usunięto serwer „Biuro” z tego komputera",
       "Serwer nie potwierdził odłączenia. Lokalny profil został usunięty; klucz tej instalacji pozostaje ważny na "
       "serwerze do odwołania przez administratora.",
       "notice", false},
      {"notice:n1", "Projekty", "Wydanie — Wersja 2", "Oznacz jako przeczytane w menu Tavrel", "notice", true},
      {"connectivity:", "Tavrel", "Łączność · Tavrel — brak połączenia z serwerem", connectivity_detail, "WARN", false},
      {"connectivity:r2", "r2", "Łączność · r2 — brak połączenia z serwerem", connectivity_detail, "WARN", false},
      {"error:err-3", "Projekty", "Projekty — Potwierdzono.", "", "INFO", false},
      {"error:err-2", "r9", "⚠ BŁĄD · r9 — [X-2] Coś", "", "WARN", true},
      {"error:err-1", "Projekty", "⚠ BŁĄD · Projekty — [COMMIT-1] Publikacja nie powiodła się.",
       "Spróbuj ponownie\ng.txt\nh.txt", "ERROR", true},
      {"activity:r2\0failed\0err-gone"s, "r2", "r2 / f.txt — ⚠ BŁĄD · nie udało się opublikować", "f.txt", "", true},
      {"activity:r2\0pending"s, "r2", "r2 / e.txt — oczekuje na wysłanie", "e.txt", "", false},
      {"activity:r2\0received\0009"s, "r2", "r2 / d.txt — pobrano zmianę: zmieniono nazwę · r9", "d.txt", "", false},
      {"activity:r1\0published\0008"s, "Projekty", "Projekty — publikacja: 2 · r8", "b.txt\nc.txt", "", false},
      {"activity:r1\0published\0007"s, "Projekty", "Projekty / a.txt — dodano · r7", "a.txt · 1.5 KiB", "", false},
      {"release-queue:i3", "Projekty", "Zwalnianie miejsca czeka — Docs", "2 / 5", "info", false},
      {"release-queue:i2", "Projekty", "Zwolniono miejsce — Docs", "2 / 5", "info", false},
      {"release-queue:i1", "Projekty", "Zwalnianie miejsca trwa — Docs", "2 / 5", "info", false},
      {"session:s3:restarting", "Tavrel", "Zlecono ponowne uruchomienie Tavrel", "1.4.0", "info", false},
      {"session:s2:stopping", "Tavrel", "Planowe zatrzymanie Tavrel", "1.4.0", "info", false},
      {"session:s1:started", "Tavrel", "Uruchomiono Tavrel", "1.4.0", "info", false},
  };
  EXPECT_EQ(Rows(got), want);

  auto find = [&](std::string_view id) -> const Entry& {
    for (const Entry& e : got) {
      if (e.ID == id) return e;
    }
    // Static, because the lambda returns a reference that must outlive the call. A missing ID is
    // reported as a failure, and the checks go on against an empty entry.
    static const Entry none;
    ADD_FAILURE() << "no entry " << id;
    return none;
  };
  const Entry& error = find("error:err-1");
  // The raw details were "  svn: E160028 \n"; the surrounding white space is removed.
  EXPECT_EQ(error.Diagnostics, "svn: E160028");
  EXPECT_EQ(error.Timestamp, "2026-03-05T10:19:00Z");
  EXPECT_EQ(error.RelativeTime, "10:19");
  EXPECT_EQ(error.ExactTime, "05:03:2026 10:19");
  const Entry& published = find("activity:r1\0published\0008"s);
  EXPECT_EQ(published.Timestamp, "2026-03-05T10:12:00Z") << "the group's latest item";
  // Arguments are handed over as text, and the revision without the "r" that the summary puts
  // before it.
  EXPECT_EQ(published.SummaryMessage, (Message{.Key = "journal.queuePublished",
                                               .Args = {{"repo", "Projekty"}, {"count", "2"}, {"revision", "8"}}}));
  // A group of one names its file instead of a count, so there is no plural to choose and no
  // message.
  EXPECT_FALSE(find("activity:r1\0published\0007"s).SummaryMessage.has_value());
  // The details are two sentences, hence two messages in the same order; only the second carries a
  // count.
  EXPECT_EQ(find("detachment:srv-b").DetailsMessages,
            (std::vector<Message>{{.Key = "journal.detachedSelfDetail"},
                                  {.Key = "journal.detachedFilesKept", .Args = {{"count", "2"}}}}));
  EXPECT_TRUE(find("detachment:srv-a").DetailsMessages.empty());
  EXPECT_FALSE(find("connectivity:r2").SummaryMessage.has_value());
}

TEST(Journal, GroupedSummariesByStage) {
  const Zone zone("UTC0");
  struct Case {
    std::string stage;
    std::string summary;
    // No value means that the entry must carry no SummaryMessage at all.
    std::optional<std::string> counted_key;
  };
  // Both items of each case have revision 4, but only "received" and "published" show it. "moved"
  // has no wording of its own and gets the general count of changes.
  const Case cases[] = {
      {"failed", "⚠ BŁĄD · R — nieudane zmiany: 2", std::nullopt},
      {"pending", "R — oczekujące zmiany: 2", std::nullopt},
      {"detected", "R — wykryte zmiany: 2", std::nullopt},
      {"publishing", "R — publikowane zmiany: 2", std::nullopt},
      {"received", "R — pobrano zmiany: 2 · r4", "journal.queueReceived"},
      {"published", "R — publikacja: 2 · r4", "journal.queuePublished"},
      {"reconciled", "R — uzgodniono stan: 2 (bez wysyłania)", "journal.queueReconciled"},
      {"moved", "R — zmiany: 2", "journal.queueChanges"},
  };
  for (const Case& tc : cases) {
    app::ViewModel v;
    v.Repos = {{.ID = "r", .DisplayName = "R"}};
    // The error ID "gone" matches nothing, as the view has no errors; otherwise the failed pair
    // would be folded into an error's entry instead of forming a group.
    v.Activity = {Item("r", "a", tc.stage, "2026-03-05T10:00:00Z", "added", 4, "gone"),
                  Item("r", "b", tc.stage, "2026-03-05T10:01:00Z", "added", 4, "gone")};
    const std::vector<Entry> got = BuildAt(At("2026-03-05T12:00:00Z"), {}, v);
    // Fatal on purpose, since got[0] is read next. A failure here also skips the remaining cases.
    ASSERT_EQ(got.size(), 1u) << tc.stage;
    EXPECT_EQ(got[0].Summary, tc.summary) << tc.stage;
    EXPECT_EQ(got[0].Emphasized, tc.stage == "failed") << tc.stage;
    EXPECT_EQ(got[0].SummaryMessage.has_value(), tc.counted_key.has_value()) << tc.stage;
    // The check above does not stop the test on a mismatch, so both optionals are tested before
    // they are dereferenced.
    if (got[0].SummaryMessage && tc.counted_key) {
      EXPECT_EQ(got[0].SummaryMessage->Key, *tc.counted_key);
    }
  }
}

TEST(Journal, ConnectivityErrorsOfOneRepositoryAreCounted) {
  const Zone zone("UTC0");
  app::ViewModel v;
  // Three errors of one repository give one entry with count 3. The entry takes its time, 10:30,
  // from n2, and its severity is ERROR as there. n3 has no readable time, yet it still counts.
  v.Errors = {
      {.ID = "n1", .RepoID = "r", .Timestamp = "2026-03-05T10:00:00Z", .Code = "NET-4007", .Severity = "WARN"},
      {.ID = "n2", .RepoID = "r", .Timestamp = "2026-03-05T10:30:00Z", .Code = "NET-4007", .Severity = "ERROR"},
      {.ID = "n3", .RepoID = "r", .Timestamp = "bad", .Code = "NET-4007", .Severity = "INFO"},
  };
  Texts texts;
  texts.Chrome = [](std::string_view key, std::string_view fallback) -> std::string {
    // The template is looked up under a different key than the one handed to the page in
    // SummaryMessage. A placeholder without an argument, here {missing}, must stay in the text as
    // written.
    return key == "journal.connectivityCountedPlain" ? "No link · {repo} · {count} · {missing}" : std::string(fallback);
  };
  const std::vector<Entry> got = BuildAt(At("2026-03-05T12:00:00Z"), texts, v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "connectivity:r");
  EXPECT_EQ(got[0].Summary, "No link · r · 3 · {missing}");
  EXPECT_EQ(got[0].SummaryMessage,
            (Message{.Key = "journal.connectivityCounted", .Args = {{"repo", "r"}, {"count", "3"}}}));
  EXPECT_EQ(got[0].Timestamp, "2026-03-05T10:30:00Z");
  EXPECT_EQ(got[0].Severity, "ERROR");
}

TEST(Journal, EqualAndUnparsableTimesSortByIdentifier) {
  const Zone zone("UTC0");
  app::ViewModel v;
  // a and b are the same instant, 12:00+02:00 being 10:00Z, so the ID decides and not the text of
  // the time. The garbage and the empty time both go last, again ordered by ID, which puts y
  // before z although z was added first.
  v.Notices = {
      {.ID = "b", .Title = "B", .CreatedAt = "2026-03-05T10:00:00Z"},
      {.ID = "z", .Title = "Z", .CreatedAt = "garbage"},
      {.ID = "a", .Title = "A", .CreatedAt = "2026-03-05T12:00:00+02:00"},
      {.ID = "y", .Title = "Y", .CreatedAt = ""},
      {.ID = "c", .Title = "C", .CreatedAt = "2026-03-05T10:00:01Z"},
  };
  std::vector<std::string> ids;
  for (const Entry& e : BuildAt(At("2026-03-05T12:00:00Z"), {}, v)) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"notice:c", "notice:a", "notice:b", "notice:y", "notice:z"}));
}

TEST(Journal, RepositoryNames) {
  const Zone zone("UTC0");
  app::ViewModel v;
  // When an ID is listed twice the later name wins, trimmed to "New". r2 has no name and r3 is not
  // listed, so both are shown by ID, and a blank repository ID stands for "Tavrel".
  v.Repos = {{.ID = "r1", .DisplayName = "Old"}, {.ID = "r1", .DisplayName = " New "}, {.ID = "r2"}};
  v.Notices = {{.ID = "1", .RepoID = "r1", .CreatedAt = "2026-03-05T10:01:00Z"},
               {.ID = "2", .RepoID = "r2", .CreatedAt = "2026-03-05T10:02:00Z"},
               {.ID = "3", .RepoID = "r3", .CreatedAt = "2026-03-05T10:03:00Z"},
               {.ID = "4", .RepoID = "  ", .CreatedAt = "2026-03-05T10:04:00Z"}};
  std::vector<std::string> names;
  for (const Entry& e : BuildAt(At("2026-03-05T12:00:00Z"), {}, v)) names.push_back(e.Repo);
  // The notices were added oldest first, so the names come out in reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"Tavrel", "r3", "r2", "New"}));
}

}  // namespace
}  // namespace tavrel::journal
