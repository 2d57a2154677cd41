/*
 * Exercises the detachment store through real files in a temporary folder and a fake clock that
 * moves only when a test advances it. The fixture opens stores on one path with one shared clock,
 * so a second Open shows what actually reached the disk and sees the same present time. File text
 * is compared byte for byte where the format matters. The age tests rest on the clock's fixed
 * start and step across the 48-hour limit by single nanoseconds or whole hours.
 */
#include "pkg/detachment/detachment.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::detachment {
namespace {

namespace fs = std::filesystem;
using base::Clock;
using std::chrono::hours;
using std::chrono::nanoseconds;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// Success is tested before the value is read, so an error result simply fails to match, even when
// false is expected.
MATCHER_P(Holds, value, "") { return arg.has_value() && *arg == value; }

Clock::WallTime T(std::string_view text) { return base::ParseRFC3339(text).value().time; }

class DetachmentStoreTest : public ::testing::Test {
 protected:
  // Every "now" in these tests is this instant until Advance is called; literal times elsewhere
  // are chosen relative to it.
  DetachmentStoreTest() : clock_(std::make_shared<base::FakeClock>(T("2026-12-14T04:35:38Z"))) {}

  // The fixture does not create the "tavrel" folder, so a first write has to make it, and its mode
  // can be checked.
  fs::path path() const { return dir_ / "tavrel" / "server-detachments.json"; }

  // Gives null after a reported failure, so each test asserts the pointer before using it.
  std::unique_ptr<Store> Open() {
    auto store = Store::Open(path(), {.clock = clock_});
    EXPECT_THAT(store, IsOk());
    return store ? std::move(*store) : nullptr;
  }

  // Leaves the optional members empty; passing {} as the time gives the zero time, which Record
  // replaces with the clock's.
  static detachment::Record Rec(std::string server, std::string_view cause, Clock::WallTime at) {
    detachment::Record r;
    r.ServerID = std::move(server);
    r.Cause = std::string(cause);
    r.At = at;
    return r;
  }

  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
};

TEST_F(DetachmentStoreTest, WritesTheFileByteForByteAndOwnerOnly) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(path()));  // opening a missing file creates nothing
  // This is a quarter of a second after the clock's present, so the record's age is negative when
  // it is listed below. It also shows that fractions are written without trailing zeros.
  detachment::Record r = Rec("srv-1", kCauseSelf, T("2026-12-14T04:35:38.25Z"));
  r.DisplayName = "Home NAS";
  r.Address = "nas.example.org";
  r.WorkingCopies = {"/home/u/Docs", "/home/u/<Photos>"};
  ASSERT_THAT(store->Record(r), IsOk());
  // Hidden and reattached are set by hand to cover the two members that are otherwise left out;
  // the empty name, address and working copies must not appear.
  detachment::Record bare = Rec("srv-2", kCauseForced, T("2026-12-13T00:00:00Z"));
  bare.Hidden = true;
  bare.ReattachedAt = T("2026-12-14T01:02:03.000000001Z");
  ASSERT_THAT(store->Record(bare), IsOk());

  EXPECT_EQ(ReadFile(path()),
            "{\n"
            "  \"schema\": \"tavrel.server-detachment/v1\",\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"server_id\": \"srv-1\",\n"
            "      \"display_name\": \"Home NAS\",\n"
            "      \"address\": \"nas.example.org\",\n"
            "      \"cause\": \"self\",\n"
            "      \"at\": \"2026-12-14T04:35:38.25Z\",\n"
            "      \"working_copies\": [\n"
            "        \"/home/u/Docs\",\n"
            "        \"/home/u/\\u003cPhotos\\u003e\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"server_id\": \"srv-2\",\n"
            "      \"cause\": \"forced\",\n"
            "      \"at\": \"2026-12-13T00:00:00Z\",\n"
            "      \"hidden\": true,\n"
            "      \"reattached_at\": \"2026-12-14T01:02:03.000000001Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(path().parent_path())) {
    EXPECT_EQ(e.path().filename(), "server-detachments.json");  // no temporary file left
  }

  auto again = Open();
  ASSERT_TRUE(again);
  r.At = T("2026-12-14T04:35:38.25Z");
  // Only the first record is visible. The second is hidden and reattached, so this call also drops
  // it from the store.
  EXPECT_EQ(again->List(), std::vector<detachment::Record>{r});
  EXPECT_TRUE(again->Current("srv-1"));
  // False in any case: the record carried a reattachment time before List removed it.
  EXPECT_FALSE(again->Current("srv-2"));
}

TEST_F(DetachmentStoreTest, RefusesBadInputs) {
  EXPECT_THAT(Store::Open("relative/server-detachments.json"), FailsWith("detachment store path must be absolute"));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_THAT(store->Record(Rec("  \t", kCauseSelf, {})), FailsWith("detachment record needs a server id"));
  EXPECT_THAT(store->RecordFirstNoticed(Rec(" ", kCauseSelf, {})), FailsWith("detachment record needs a server id"));
  // An empty text, a wrong letter case and an unrelated word cover the exact comparison of causes.
  for (const char* cause : {"", "Self", "deleted"}) {
    EXPECT_THAT(store->Record(Rec("srv", cause, {})), FailsWith("detachment record needs a known cause")) << cause;
  }
  // Refusal comes before any change or write, so not even the file exists afterwards.
  EXPECT_FALSE(fs::exists(path()));
}

// Each case is well-formed apart from one point, and the expected text is only a fragment of the
// error. The padded case puts 1,048,576 blanks between two good records: the read stops inside the
// blanks, the array is never closed, and decoding fails although the full text is valid.
TEST_F(DetachmentStoreTest, OpenRefusesFilesItDoesNotUnderstand) {
  const std::string good_record = R"({"server_id":"s","cause":"self","at":"2026-12-14T04:35:38Z"})";
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {R"({"schema":"tavrel.server-detachment/v2","records":[]})", "unexpected server detachment schema"},
      {R"({"schema":"tavrel.server-detachments/v1"})", "unexpected server detachment schema"},
      {R"({"records":[]})", "unexpected server detachment schema"},
      {R"({"schema":"tavrel.server-detachment/v1","records":[{"server_id":"s","cause":"self","colour":1}]})",
       "unknown member \"colour\""},
      {R"({"schema":"tavrel.server-detachment/v1","extra":true,"records":[]})", "unknown member \"extra\""},
      {R"({"schema":"tavrel.server-detachment/v1","records":[{"server_id":"s","at":"yesterday"}]})", "parse time"},
      {R"({"schema":"tavrel.server-detachment/v1","records":[)", "json: "},
      // A valid document padded past 1 MiB is cut at the limit.
      {R"({"schema":"tavrel.server-detachment/v1","records":[)" + good_record + "," + std::string(1 << 20, ' ') +
           good_record + "]}",
       "json: "},
  };
  for (const auto& c : cases) {
    WriteFile(path(), c.bytes);
    // The printed text is cut because one case is longer than a mebibyte.
    EXPECT_THAT(Store::Open(path()), FailsContaining(c.error)) << c.bytes.substr(0, 120);
  }
  // The file left by the last case must go before a folder can take its name. Reading that folder
  // has to give an error; only a missing path may pass as an empty store.
  fs::remove(path());
  fs::create_directories(path());
  EXPECT_THAT(Store::Open(path()), ::testing::Not(IsOk()));  // a folder in its place
}

// The first record triggers the repair, and the rewrite then carries the whole list. That is why
// the second record also changes: 03:00 at +01:00 comes back as 02:00 in UTC.
TEST_F(DetachmentStoreTest, ZeroReattachedTimeIsRepairedOnOpen) {
  WriteFile(path(), R"({"schema":"tavrel.server-detachment/v1","records":[
    {"server_id":"s","cause":"revoked","at":"2026-12-14T04:00:00Z","reattached_at":"0001-01-01T00:00:00Z"},
    {"server_id":"t","cause":"self","at":"2026-12-14T03:00:00+01:00"}]})");
  auto store = Open();
  ASSERT_TRUE(store);
  // The zero time must not count as a reattachment, so the server is still detached.
  EXPECT_TRUE(store->Current("s"));
  EXPECT_EQ(ReadFile(path()),
            "{\n  \"schema\": \"tavrel.server-detachment/v1\",\n  \"records\": [\n"
            "    {\n      \"server_id\": \"s\",\n      \"cause\": \"revoked\",\n"
            "      \"at\": \"2026-12-14T04:00:00Z\"\n    },\n"
            "    {\n      \"server_id\": \"t\",\n      \"cause\": \"self\",\n"
            "      \"at\": \"2026-12-14T02:00:00Z\"\n    }\n  ]\n}");
}

TEST_F(DetachmentStoreTest, FileWithoutRepairIsNotRewritten) {
  // The text is on one line, while the store writes indented JSON, so any rewrite would change
  // these bytes.
  const std::string bytes =
      R"({"schema":"tavrel.server-detachment/v1","records":[{"server_id":"s","cause":"self","at":"2026-12-14T04:00:00Z"}]})";
  WriteFile(path(), bytes);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ReadFile(path()), bytes);
}

TEST_F(DetachmentStoreTest, VisibilityEndsAtExactly48Hours) {
  auto store = Open();
  ASSERT_TRUE(store);
  const auto now = clock_->WallNow();
  // Exactly 48 hours old, which is already hidden because the limit is inclusive; the next record
  // is one nanosecond younger and still shown.
  ASSERT_THAT(store->Record(Rec("old", kCauseRevoked, now - hours(48))), IsOk());
  ASSERT_THAT(store->Record(Rec("young", kCauseRevoked, now - hours(48) + nanoseconds(1))), IsOk());
  const auto listed = store->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ServerID, "young");
  // Never reattached: hidden but kept, and the server stays detached.
  EXPECT_TRUE(store->Current("old"));
  // The clock's start less 48 hours is 2026-12-12T04:35:38Z. Finding the hidden member in the file
  // shows that List saved its own change.
  EXPECT_THAT(ReadFile(path()), ::testing::HasSubstr("\"server_id\": \"old\",\n      \"cause\": \"revoked\",\n"
                                                     "      \"at\": \"2026-12-12T04:35:38Z\",\n"
                                                     "      \"hidden\": true\n"));
  // The one nanosecond brings the second record to exactly 48 hours.
  clock_->Advance(nanoseconds(1));
  EXPECT_TRUE(store->List().empty());
  EXPECT_TRUE(store->Current("young"));
}

TEST_F(DetachmentStoreTest, ListOrdersNewestFirstThenByServer) {
  auto store = Open();
  ASSERT_TRUE(store);
  const auto now = clock_->WallNow();
  // Ages are in hours. Three records share an age of one hour and are added out of order, so only
  // the identifier can settle their places, with the capital letter first.
  for (const auto& [id, age] :
       std::vector<std::pair<std::string, int>>{{"b", 1}, {"a", 1}, {"c", 2}, {"B", 1}, {"z", 0}}) {
    ASSERT_THAT(store->Record(Rec(id, kCauseSelf, now - hours(age))), IsOk());
  }
  std::vector<std::string> ids;
  for (const auto& r : store->List()) ids.push_back(r.ServerID);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "B", "a", "b", "c"}));
}

TEST_F(DetachmentStoreTest, ReattachedRecordStaysVisibleThenLeavesTheFile) {
  auto store = Open();
  ASSERT_TRUE(store);
  const auto at = clock_->WallNow() - hours(1);
  ASSERT_THAT(store->Record(Rec("s", kCauseRevoked, at)), IsOk());
  // The zero time stands for now, so the mark equals the clock's present, as checked further down.
  EXPECT_THAT(store->Reattached("s", Clock::WallTime{}), Holds(true));
  // A later time is offered on purpose: the first mark must survive, and the result must say that
  // nothing changed.
  EXPECT_THAT(store->Reattached("s", clock_->WallNow() + hours(1)), Holds(false));  // already marked
  EXPECT_THAT(store->Reattached("other", Clock::WallTime{}), Holds(false));
  EXPECT_FALSE(store->Current("s"));
  auto listed = store->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ReattachedAt, clock_->WallNow());

  // The record was one hour old, so 47 more make exactly 48. This single List hides it and, as it
  // is reattached, drops it as well.
  clock_->Advance(hours(47));
  EXPECT_TRUE(store->List().empty());
  // The last record went: the file goes too, rather than being written empty.
  EXPECT_FALSE(fs::exists(path()));
  // Only the file is removed; its folder stays for the next write.
  EXPECT_TRUE(fs::exists(path().parent_path()));
}

TEST_F(DetachmentStoreTest, RecordingReplacesAndMovesToTheEnd) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_THAT(store->Record(Rec("a", kCauseSelf, T("2026-12-14T01:00:00Z"))), IsOk());
  ASSERT_THAT(store->Record(Rec("b", kCauseSelf, T("2026-12-14T02:00:00Z"))), IsOk());

  // Same cause: nothing written.
  const std::string before = ReadFile(path());
  // The later time shows that an existing record of the same server and cause is not refreshed.
  EXPECT_THAT(store->RecordFirstNoticed(Rec("a", kCauseSelf, T("2026-12-14T03:00:00Z"))), Holds(false));
  EXPECT_EQ(ReadFile(path()), before);

  // Another cause replaces the record and moves it to the end.
  EXPECT_THAT(store->RecordFirstNoticed(Rec("a", kCauseRevoked, {})), Holds(true));
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  const auto listed = reopened->List();
  ASSERT_EQ(listed.size(), 2u);
  // The new record takes the clock's 04:35:38, later than the 02:00:00 of "b", so it is listed
  // first although the file holds it last.
  EXPECT_EQ(listed[0].ServerID, "a");
  EXPECT_EQ(listed[0].Cause, kCauseRevoked);
  EXPECT_EQ(listed[0].At, clock_->WallNow());  // a zero time takes the clock's
  const std::string text = ReadFile(path());
  EXPECT_LT(text.find("\"b\""), text.find("\"a\""));
  // The old record of "a" is the only one with that cause and hour, so its absence shows that it
  // was replaced, not joined by a second one.
  EXPECT_EQ(text.find("\"self\",\n      \"at\": \"2026-12-14T01"), std::string::npos);
}

TEST_F(DetachmentStoreTest, FailedWriteKeepsTheChangeForTheNextWrite) {
  auto store = Open();
  ASSERT_TRUE(store);
  fs::create_directories(path().parent_path());
  // Without write permission the folder refuses new entries and renames, so the store cannot put
  // its file in place.
  fs::permissions(path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  // A privileged user may write regardless of the mode, and the failure this test needs would then
  // not happen.
  if (::access(path().parent_path().c_str(), W_OK) == 0) GTEST_SKIP() << "running with permission overrides";
  EXPECT_THAT(store->Record(Rec("a", kCauseForced, {})), ::testing::Not(IsOk()));
  // The record is in memory although Record returned an error.
  EXPECT_TRUE(store->Current("a"));
  fs::permissions(path().parent_path(), fs::perms::owner_all);
  // Recording another server writes the whole list, which carries the earlier record to disk with
  // it.
  ASSERT_THAT(store->Record(Rec("b", kCauseForced, {})), IsOk());
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Current("a"));
  EXPECT_TRUE(reopened->Current("b"));
}

TEST(DetachmentRecordTest, NameFallsBackToTheServer) {
  detachment::Record r;
  r.ServerID = "srv";
  EXPECT_EQ(r.Name(), "srv");
  // White space alone counts as no name, so the fallback depends on the trimmed text.
  r.DisplayName = " \t ";
  EXPECT_EQ(r.Name(), "srv");
  r.DisplayName = "  Home NAS\n";
  EXPECT_EQ(r.Name(), "Home NAS");
}

// Calls the free function, which tests the pointer before it touches the store.
TEST(DetachmentNullStoreTest, AbsentStoreIsEmpty) { EXPECT_FALSE(Current(nullptr, "srv")); }

}  // namespace
}  // namespace tavrel::detachment
