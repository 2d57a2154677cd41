// shout_test.cpp: the shout marker and comment rules, and the shout inbox
// over real files and a real Subversion repository.
#include "pkg/shout/shout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::shout {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// Each test gets a new fixture and with it an empty temporary folder as working copy, so last seen
// and the inbox start out missing. The files are real; the log comes from Log below, so no
// repository is needed.
class InboxTest : public ::testing::Test {
 protected:
  std::string wc() const { return dir_.path().string(); }
  fs::path state(const char* name) const { return dir_.path() / ".tavrel" / "state" / name; }
  tavrel::testing::TempDir dir_;
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the created_at expected
  // below.
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'700'000'000));
};

// A log of the given entries that records every range it is asked for.
LogReader Log(std::vector<LogEntry> entries, std::vector<std::pair<int64_t, int64_t>>* asked = nullptr) {
  // The entries are copied into the reader, but asked is only a pointer: the vector must outlive
  // the reader.
  return [entries, asked](int64_t from, int64_t to) -> base::Result<std::vector<LogEntry>> {
    if (asked) asked->emplace_back(from, to);
    std::vector<LogEntry> out;
    for (const auto& e : entries) {
      // Filters as a real log would, so a wrong range from Advance shows up as missing or extra
      // notices.
      if (e.Revision >= from && e.Revision <= to) out.push_back(e);
    }
    return out;
  };
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask removes the file type and keeps the permission bits with set-id and sticky, so an
  // unexpected special bit fails the comparison too.
  return st.st_mode & 07777;
}

TEST(Parse, OnlyAMarkerAtTheStartFollowedByTextIsAShout) {
  // Besides the position of the marker, the cases fix that it is matched by exact case and that
  // the blank after it is optional when reading.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"[!shout@#!] Release 2.0 is out", "Release 2.0 is out"},
      {"  \n\t[!shout@#!] Release 2.0 is out", "Release 2.0 is out"},
      {"[!shout@#!]   spaced out  \n", "spaced out"},
      {"[!shout@#!]no blank", "no blank"},
      {"[!shout@#!]", std::nullopt},
      {"[!shout@#!]   \n ", std::nullopt},
      {"note [!shout@#!] late marker", std::nullopt},
      {"[!SHOUT@#!] capitals", std::nullopt},
      {"plain commit", std::nullopt},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(Parse(message), want) << message;
}

TEST(ValidateComment, EmptyControlAndLengthInThatOrder) {
  // 500 letters make 1000 bytes: accepted only if characters are counted, and one more letter tips
  // it over.
  std::string polish;
  for (int i = 0; i < 500; ++i) polish += "ż";  // two bytes each
  // A null pointer means the comment is accepted; otherwise it names the expected sentinel. The
  // NUL case needs its length of 8, since the literal would otherwise end after "nul".
  const std::pair<std::string, const base::Error*> cases[] = {
      {polish, nullptr},
      {polish + "ż", &ErrCommentTooLong()},
      {std::string(501, 'x'), &ErrCommentTooLong()},
      {"tab\tinside", nullptr},
      {"\nline feeds at both ends are trimmed\n", nullptr},
      {"two\nlines", &ErrCommentHasControl()},
      {"carriage\rreturn", &ErrCommentHasControl()},
      {std::string("nul\0byte", 8), &ErrCommentHasControl()},
      {"   ", &ErrEmptyComment()},
      {"", &ErrEmptyComment()},
  };
  for (const auto& [comment, want] : cases) {
    const base::Status st = ValidateComment(comment);
    if (want == nullptr) {
      EXPECT_THAT(st, IsOk()) << comment;
    } else {
      ASSERT_FALSE(st) << comment;
      // Matches the sentinel itself rather than its wording, as callers of ValidateComment can.
      EXPECT_TRUE(base::Is(st.error(), *want)) << comment << ": " << st.error().Message();
    }
  }
}

TEST_F(InboxTest, TheFirstLookOnlyRecordsTheBaselineAndTheNextReadsTheRangeAfterIt) {
  std::vector<std::pair<int64_t, int64_t>> asked;
  auto reader =
      Log({{100, "[!shout@#!] old"}, {121, "[!shout@#!] first"}, {123, "work"}, {125, "[!shout@#!] second"}}, &asked);
  // Nothing is stored yet, so this call only sets the baseline at 120. The shout at 100 lies below
  // it and must not appear in either call.
  auto first = Advance(wc(), "r1", 120, reader, now_);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->empty());
  // The first look must not even ask for the log.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ReadFile(state("shout.last_seen")), "120\n");
  // With no new notice the inbox is not written, so the file doesn't exist yet.
  EXPECT_FALSE(fs::exists(state("shouts.json")));

  auto got = Advance(wc(), "r1", 125, reader, now_);
  ASSERT_THAT(got, IsOk());
  // One request, starting at 121: the baseline revision itself is not read again.
  EXPECT_THAT(asked, ::testing::ElementsAre(std::pair<int64_t, int64_t>(121, 125)));
  // Of the range, 121 and 125 are shouts and 123 is plain work, which leaves two notices.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (Notice{.ID = "shout:r1:121",
                               .RepoID = "r1",
                               .Revision = 121,
                               .CreatedAt = "2023-11-14T22:13:20Z",
                               .Title = "first"}));
  EXPECT_EQ((*got)[1].ID, "shout:r1:125");
  EXPECT_EQ(ReadFile(state("shout.last_seen")), "125\n");
  // The inbox's own form: keys in record order, two-blank indent, newline.
  EXPECT_EQ(
      ReadFile(state("shouts.json")),
      "[\n  {\n    \"id\": \"shout:r1:121\",\n    \"repo_id\": \"r1\",\n    \"revision\": 121,\n"
      "    \"title\": \"first\",\n    \"created_at\": \"2023-11-14T22:13:20Z\",\n    \"acked\": false\n  },\n"
      "  {\n    \"id\": \"shout:r1:125\",\n    \"repo_id\": \"r1\",\n    \"revision\": 125,\n"
      "    \"title\": \"second\",\n    \"created_at\": \"2023-11-14T22:13:20Z\",\n    \"acked\": false\n  }\n]\n");

  // At the remembered revision nothing is read; below zero nothing at all.
  asked.clear();
  ASSERT_THAT(Advance(wc(), "r1", 125, reader, now_), IsOk());
  // The null reader shows that a negative revision is settled before the reader is looked at;
  // otherwise this call would fail.
  ASSERT_THAT(Advance(wc(), "r1", -1, nullptr, now_), IsOk());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ReadFile(state("shout.last_seen")), "125\n");
}

TEST_F(InboxTest, TheStateFolderAndFilesAreOwnerOnly) {
  // This first write has to create both folders. It also stores 1, so the Advance to 2 has a range
  // to read and writes the inbox.
  ASSERT_THAT(SaveLastSeen(wc(), 1), IsOk());
  ASSERT_THAT(Advance(wc(), "r1", 2, Log({{2, "[!shout@#!] hi"}}), now_), IsOk());
  EXPECT_EQ(ModeOf(dir_.path() / ".tavrel"), 0700u);
  EXPECT_EQ(ModeOf(dir_.path() / ".tavrel" / "state"), 0700u);
  EXPECT_EQ(ModeOf(state("shout.last_seen")), 0600u);
  EXPECT_EQ(ModeOf(state("shouts.json")), 0600u);
  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(dir_.path() / ".tavrel" / "state")) {
    // The prefix is the one WriteState gives its temporary files.
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".tavrel-state-")));
  }
}

TEST_F(InboxTest, AFailureLeavesLastSeenSoTheSameRangeIsReadAgain) {
  // With 2 stored, revision 3 is pending, so each Advance below gets past the early returns and
  // reaches the step meant to fail.
  ASSERT_THAT(SaveLastSeen(wc(), 2), IsOk());
  auto none = Advance(wc(), "r1", 3, nullptr, now_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrLogReaderMissing()));
  EXPECT_EQ(none.error().Message(), "shout log reader is unavailable");
  LogReader failing = [](int64_t, int64_t) -> base::Result<std::vector<LogEntry>> { return base::Fail("log down"); };
  EXPECT_THAT(Advance(wc(), "r1", 3, failing, now_), FailsWith("log down"));
  EXPECT_EQ(ReadFile(state("shout.last_seen")), "2\n");

  // A damaged inbox stops the scan before last seen moves.
  WriteFile(state("shouts.json"), "{not json");
  // The reader works here and delivers a shout, so the inbox is the only thing that can stop the
  // call.
  auto damaged = Advance(wc(), "r1", 3, Log({{3, "[!shout@#!] x"}}), now_);
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().Message(), ::testing::StartsWith("shout inbox: "));
  EXPECT_EQ(ReadFile(state("shout.last_seen")), "2\n");
  // The two functions that only read report the damage as well, instead of passing it off as an
  // empty inbox.
  EXPECT_THAT(LoadInbox(wc()).error().Message(), ::testing::StartsWith("shout inbox: "));
  EXPECT_THAT(RecentNotices(wc(), 20).error().Message(), ::testing::StartsWith("shout inbox: "));
}

TEST_F(InboxTest, LastSeenRefusesNegativeAndNonNumericContent) {
  auto missing = LoadLastSeen(wc());
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_THAT(SaveLastSeen(wc(), -1), FailsWith("shout last_seen: negative revision"));
  // The refusal comes before the write, so not even an empty file is left.
  EXPECT_FALSE(fs::exists(state("shout.last_seen")));

  // Blanks around the number are trimmed before parsing.
  WriteFile(state("shout.last_seen"), " 42 \n");
  EXPECT_EQ(*LoadLastSeen(wc()), std::optional<int64_t>(42));
  // "-3" is a well-formed number, so it passes the parser and is caught by the separate check for
  // negative values.
  WriteFile(state("shout.last_seen"), "-3\n");
  EXPECT_THAT(LoadLastSeen(wc()), FailsWith("shout last_seen: negative revision"));
  WriteFile(state("shout.last_seen"), "abc\n");
  auto letters = LoadLastSeen(wc());
  ASSERT_FALSE(letters);
  EXPECT_THAT(letters.error().Message(), ::testing::StartsWith("shout last_seen: "));
  // The parse error is wrapped as a cause, not merely copied into the text, so callers can still
  // reach it.
  EXPECT_EQ(letters.error().Causes().size(), 1u);
  // Advance fails the same way every time and repairs nothing.
  EXPECT_FALSE(Advance(wc(), "r1", 9, Log({}), now_));
  EXPECT_EQ(ReadFile(state("shout.last_seen")), "abc\n");
}

TEST_F(InboxTest, ARevisionAlreadyInTheInboxIsNotAddedAgain) {
  // Storing 0 first matters: without a baseline the next Advance would only record 2 and create
  // nothing.
  ASSERT_THAT(SaveLastSeen(wc(), 0), IsOk());
  ASSERT_THAT(Advance(wc(), "r1", 2, Log({{2, "[!shout@#!] once"}}), now_), IsOk());
  // Last seen lost (restored from an older copy, say): the range is read again.
  ASSERT_THAT(SaveLastSeen(wc(), 0), IsOk());
  auto again = Advance(wc(), "r1", 3, Log({{2, "[!shout@#!] once"}, {3, "[!shout@#!] new"}}), now_);
  ASSERT_THAT(again, IsOk());
  // The range 1 to 3 brings back 2, which the inbox already holds, so only 3 is new and the result
  // lists just that one.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].ID, "shout:r1:3");
  EXPECT_EQ(LoadInbox(wc())->size(), 2u);
}

TEST_F(InboxTest, AcknowledgementsKeepTheNewestFiftyAndListsTheNewestTwenty) {
  ASSERT_THAT(SaveLastSeen(wc(), 0), IsOk());
  std::vector<LogEntry> log;
  // 53 notices allow 51 acknowledgements, one more than Ack keeps, and still leave two open.
  for (int64_t r = 1; r <= 53; ++r) log.push_back({r, "[!shout@#!] n" + std::to_string(r)});
  ASSERT_THAT(Advance(wc(), "r1", 53, Log(log), now_), IsOk());
  // Acknowledge 1..51; 52 and 53 stay open.
  for (int r = 1; r <= 51; ++r) ASSERT_THAT(Ack(wc(), "shout:r1:" + std::to_string(r)), IsOk());
  auto inbox = LoadInbox(wc());
  ASSERT_THAT(inbox, IsOk());
  // The 51st acknowledgement drops one record: 53 - 1 = 52, made up of the acknowledged 2 to 51
  // and the open 52 and 53.
  ASSERT_EQ(inbox->size(), 52u);
  EXPECT_EQ(inbox->front().ID, "shout:r1:2") << "the oldest acknowledged record goes";
  EXPECT_FALSE(inbox->back().Acked);

  auto recent = RecentNotices(wc(), 20);
  ASSERT_THAT(recent, IsOk());
  // Of the 50 acknowledged left, the newest 20 are 32 to 51; with the two open ones that makes 22.
  // Index 19 is thus the last acknowledged and index 20 the first open one.
  ASSERT_EQ(recent->size(), 22u);
  EXPECT_EQ(recent->front().ID, "shout:r1:32");
  EXPECT_EQ((*recent)[19].ID, "shout:r1:51");
  EXPECT_EQ((*recent)[20].ID, "shout:r1:52");
  // A negative limit counts as 0, which leaves just the two open notices.
  EXPECT_EQ(RecentNotices(wc(), -4)->size(), 2u);

  // Unknown and repeated acknowledgements write nothing.
  const auto before = fs::last_write_time(state("shouts.json"));
  const std::string bytes = ReadFile(state("shouts.json"));
  ASSERT_THAT(Ack(wc(), "shout:r1:999"), IsOk());
  ASSERT_THAT(Ack(wc(), "shout:r1:51"), IsOk());
  EXPECT_EQ(ReadFile(state("shouts.json")), bytes);
  EXPECT_EQ(fs::last_write_time(state("shouts.json")), before);
}

// A working copy of a real repository and the log of that repository, read
// the way the daemon's reader hands it on: one entry per revision.
struct RealRepo : ::testing::Test {
  void SetUp() override {
    auto made = svntest::Repo::Create();
    ASSERT_TRUE(made) << made.error().Message();
    repo.emplace(std::move(*made));
    // Committed before the checkout, so this shout is revision 1 and the working copy starts at
    // it.
    ASSERT_TRUE(repo->Commit({{"a.txt", "1\n"}}, "[!shout@#!] before this client existed"));
    wc = repo->dir() / "wc";
    ASSERT_THAT(repo->Checkout(wc), IsOk());
  }
  LogReader Reader() const {
    // The lambda holds the fixture's this pointer and reads repo when called, so it must not
    // outlive the test.
    return [this](int64_t from, int64_t to) -> base::Result<std::vector<LogEntry>> {
      std::vector<LogEntry> out;
      for (int64_t r = from; r <= to; ++r) {
        auto msg = repo->Revprop(r, "svn:log");
        // One unreadable message fails the whole range. Advance then leaves last seen alone, so
        // the shout isn't skipped for good.
        if (!msg) return base::Fail(msg.error());
        out.push_back({r, *msg});
      }
      return out;
    };
  }
  int64_t Revision() const {
    // Asks the working copy, not the repository, for its revision: commits made elsewhere don't
    // change it until an update.
    auto r = repo->SvnOk({"info", "--show-item", "revision", wc.string()});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // On failure -1 is returned, which Advance treats as nothing to do; the EXPECT above has
    // already marked the test as failed.
    return r ? std::stoll(r->out) : -1;
  }
  std::optional<svntest::Repo> repo;
  fs::path wc;
  base::WallTime now = base::WallTime(std::chrono::seconds(1'700'000'000));
};

TEST_F(RealRepo, AShoutFromAnotherWorkingCopyBecomesOneNoticeAfterTheUpdate) {
  // First start: the baseline, and the shout already there is old news.
  ASSERT_EQ(Revision(), 1);
  auto first = Advance(wc.string(), "repo1", Revision(), Reader(), now);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(ModeOf(wc / ".tavrel" / "state"), 0700u);

  // Another working copy publishes plain work and a shout.
  ASSERT_TRUE(repo->Commit({{"b.txt", "2\n"}}, "plain work"));
  ASSERT_TRUE(repo->Commit({{"a.txt", "3\n"}}, "[!shout@#!] Server maintenance tonight"));
  // The repository is at 3 by now, but the working copy is still at 1, equal to last seen, so no
  // log is read.
  auto before = Advance(wc.string(), "repo1", Revision(), Reader(), now);
  ASSERT_THAT(before, IsOk());
  EXPECT_TRUE(before->empty()) << "nothing before the working copy moves";

  ASSERT_TRUE(repo->SvnOk({"update", wc.string()}));
  auto got = Advance(wc.string(), "repo1", Revision(), Reader(), now);
  ASSERT_THAT(got, IsOk());
  // After the update the range is 2 to 3: revision 2 is plain work and 3 is the shout.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "shout:repo1:3");
  EXPECT_EQ((*got)[0].Title, "Server maintenance tonight");

  // The acknowledgement is on disk: a reader that starts afresh sees it.
  ASSERT_THAT(Ack(wc.string(), "shout:repo1:3"), IsOk());
  auto reopened = RecentNotices(wc.string(), 20);
  ASSERT_THAT(reopened, IsOk());
  // The notice is listed although acknowledged, since one is within the limit of 20.
  ASSERT_EQ(reopened->size(), 1u);
  EXPECT_TRUE((*reopened)[0].Acked);
  // Last seen is now 3, the working copy's revision, so the acknowledged shout is not announced a
  // second time.
  auto later = Advance(wc.string(), "repo1", Revision(), Reader(), now);
  ASSERT_THAT(later, IsOk());
  EXPECT_TRUE(later->empty());
}

}  // namespace
}  // namespace tavrel::shout
