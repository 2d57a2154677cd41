/*
 * Checks the snapshot rules and the inbox's behaviour against real files in a temporary folder.
 * The snapshot tests edit one valid document at a time and compare the exact error text from
 * Decode. The inbox tests share a fixture with a fake clock, so staleness depends only on explicit
 * advances. They drive Open, Accept, Ack and Failed, then look at both Notices and the stored
 * file, since the two must agree after success and stay unchanged after failure.
 */
#include "pkg/alertchannel/alertchannel.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::alertchannel {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// Validate compares the realm as text and parses the UUIDs, so these values must stay well formed
// and the two epochs different.
constexpr std::string_view kRealm = "0b8f2f5e-6a57-4c61-9d4c-2f0c7e1e3a10";
constexpr std::string_view kEpoch = "5d7a2c1e-1f0b-4a3e-8a77-0e4b6f9c1d22";
constexpr std::string_view kOtherEpoch = "9e1c0a4b-3d2f-4b5a-9c8d-7e6f5a4b3c2d";
constexpr std::string_view kID1 = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kID2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr std::string_view kServer = "srv-1";

// Both times are the same instant, the earliest ChangedAt that Validate allows. The +02:00 offset
// also lets a test see that the zone is kept in a notice.
Incident incident(std::string_view id, std::string key, int64_t version = 1, std::string status = "active") {
  auto t = base::ParseRFC3339("2026-03-01T10:00:00+02:00");
  return Incident{.ID = std::string(id),
                  .Key = std::move(key),
                  .Version = version,
                  .Severity = "warning",
                  .Status = std::move(status),
                  .Text = "Disk nearly full",
                  .FirstSeen = *t,
                  .ChangedAt = *t};
}

// The defaults make a snapshot that passes Validate, provided the generation is at least 1 and the
// incidents are valid and distinct.
Snapshot snapshot(int64_t generation, std::vector<Incident> incidents, std::string_view epoch = kEpoch) {
  return Snapshot{.Schema = std::string(kSchema),
                  .RealmID = std::string(kRealm),
                  .Epoch = std::string(epoch),
                  .Generation = generation,
                  .Incidents = std::move(incidents)};
}

// A valid one-incident document, changed by edit.
std::string document(const std::function<void(Value&)>& edit) {
  // The edit works on the JSON value, not on the struct, so a case can also remove members, add
  // unknown ones or set null.
  Value v = ToJSON(snapshot(3, {incident(kID1, "disk.space")}));
  edit(v);
  return base::json::Encode(v);
}

TEST(AlertSnapshotTest, DecodingRules) {
  // The text is captured by value because the returned lambda outlives this call's parameter.
  const auto text = [](std::string t) { return [t](Value& v) { v["incidents"][0]["text"] = t; }; };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  Value many = Value::array();
  // All 129 incidents have their own id and key and are valid alone, so only the limit of 128 can
  // refuse the list.
  for (int i = 0; i < 129; ++i) {
    Incident in = incident(base::Uuid::NewRandom().String(), "k" + std::to_string(i));
    // A one-incident snapshot is converted and its first element taken, which gives the incident
    // in document form through the public ToJSON.
    many.push_back(ToJSON(snapshot(1, {in}))["incidents"][0]);
  }
  // Pairs of cases pin the limits from both sides. A key of "a" and 127 colons has 128 characters
  // and passes, while "a" and 128 letters has 129 and fails. For text, 4094 letters and a two-byte
  // letter make 4096 bytes and pass; 4097 letters fail.
  const std::vector<Case> cases = {
      {"valid", document([](Value&) {}), ""},
      {"null incidents", document([](Value& v) { v["incidents"] = nullptr; }), ""},
      {"trailing white space", document([](Value&) {}) + " \n\t", ""},
      {"generation 0", document([](Value& v) { v["generation"] = 0; }), "invalid alert snapshot"},
      {"foreign realm", document([](Value& v) { v["realm_id"] = "0B8F2F5E-6A57-4C61-9D4C-2F0C7E1E3A10"; }),
       "invalid alert snapshot"},
      {"other schema", document([](Value& v) { v["schema"] = "tavrel.alert-channel/v2"; }), "invalid alert snapshot"},
      {"129 incidents", document([&](Value& v) { v["incidents"] = many; }), "invalid alert snapshot"},
      {"epoch not a UUID", document([](Value& v) { v["epoch"] = "e1"; }), "invalid UUID \"e1\""},
      {"incident id not a UUID", document([](Value& v) { v["incidents"][0]["id"] = "x"; }), "invalid UUID \"x\""},
      {"same key, other id", document([](Value& v) {
         // The copy gets a new id but keeps its key, so the key set alone must catch it.
         Value second = v["incidents"][0];
         second["id"] = kID2;
         v["incidents"].push_back(second);
       }),
       "invalid alert incident"},
      {"same id, other key", document([](Value& v) {
         // The reverse of the case above: only the id repeats.
         Value second = v["incidents"][0];
         second["key"] = "other";
         v["incidents"].push_back(second);
       }),
       "invalid alert incident"},
      {"key of 128", document([](Value& v) { v["incidents"][0]["key"] = "a" + std::string(127, ':'); }), ""},
      {"key of 129", document([](Value& v) { v["incidents"][0]["key"] = "a" + std::string(128, 'b'); }),
       "invalid alert incident"},
      {"key starting with a dot", document([](Value& v) { v["incidents"][0]["key"] = ".disk"; }),
       "invalid alert incident"},
      {"key with a slash", document([](Value& v) { v["incidents"][0]["key"] = "a/b"; }), "invalid alert incident"},
      {"version 0", document([](Value& v) { v["incidents"][0]["version"] = 0; }), "invalid alert incident"},
      {"text with a tab", document(text("a\tb")), "invalid alert incident"},
      {"text with a line break", document(text("a\nb")), "invalid alert incident"},
      {"text with U+0085", document(text("a\u0085b")), "invalid alert incident"},
      {"text with DEL", document(text("a\x7f")), "invalid alert incident"},
      {"empty text", document(text("")), "invalid alert incident"},
      {"text of 4096 bytes", document(text(std::string(4094, 'x') + "\u00e9")), ""},
      {"text of 4097 bytes", document(text(std::string(4097, 'x'))), "invalid alert incident"},
      {"zero first_seen", document([](Value& v) { v["incidents"][0]["first_seen"] = "0001-01-01T00:00:00Z"; }),
       "invalid alert incident"},
      {"absent first_seen", document([](Value& v) { v["incidents"][0].erase("first_seen"); }),
       "invalid alert incident"},
      {"changed_at equal to first_seen", document([](Value& v) {
         // Both texts name the same instant in different zones, so a comparison of the written
         // hours would not do. Equal times are accepted.
         v["incidents"][0]["first_seen"] = "2026-03-01T08:00:00.000000001Z";
         v["incidents"][0]["changed_at"] = "2026-03-01T10:00:00.000000001+02:00";
       }),
       ""},
      {"changed_at one nanosecond before", document([](Value& v) {
         // The change lies one nanosecond before the first sighting, which shows that fractions of
         // a second take part in the comparison.
         v["incidents"][0]["first_seen"] = "2026-03-01T08:00:00.000000001Z";
         v["incidents"][0]["changed_at"] = "2026-03-01T08:00:00Z";
       }),
       "invalid alert incident"},
      {"status Active", document([](Value& v) { v["incidents"][0]["status"] = "Active"; }), "invalid alert status"},
      {"severity critical", document([](Value& v) { v["incidents"][0]["severity"] = "critical"; }),
       "invalid alert severity"},
      {"unknown member", document([](Value& v) { v["extra"] = 1; }), "alert snapshot: unknown member \"extra\""},
      {"unknown incident member", document([](Value& v) { v["incidents"][0]["url"] = "x"; }),
       "alert incident: unknown member \"url\""},
      {"second value", document([](Value&) {}) + " {}", "trailing alert data"},
      {"not an object", "[]", "alert snapshot: value is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.bytes, kRealm);
    // An empty error means the document must be accepted, and then the snapshot must be there as
    // well.
    if (c.error.empty()) {
      ASSERT_TRUE(d.status) << d.status.error().Message();
      ASSERT_TRUE(d.snapshot.has_value());
    } else {
      ASSERT_FALSE(d.status);
      // The whole message is compared, so a document refused by a different rule than the intended
      // one fails the case when the messages differ.
      EXPECT_EQ(d.status.error().Message(), c.error);
    }
  }
}

TEST(AlertSnapshotTest, SizeLimitIsExact) {
  std::string bytes = document([](Value&) {});
  // Trailing white space is allowed, so padding with spaces reaches the exact limit without
  // changing the content. One more space then fails on size alone.
  bytes.append(kMaxSnapshotBytes - bytes.size(), ' ');
  Decoded exact = Decode(bytes, kRealm);
  EXPECT_TRUE(exact.status) << exact.status.error().Message();
  bytes.push_back(' ');
  Decoded over = Decode(bytes, kRealm);
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().Message(), "alert snapshot too large");
}

class InboxTest : public ::testing::Test {
 protected:
  // The two parent folders do not exist at first, so a first save has to create them.
  fs::path path() const { return dir_ / "servers" / "srv-1" / "alerts-realm.json"; }
  // For files that must restore without an error. Tests of damaged files call Open themselves.
  // Each call gives a new inbox on the same path and clock, which stands for a restart.
  std::shared_ptr<Inbox> open() {
    Opened o = Open(path(), std::string(kServer), std::string(kRealm), clock_);
    EXPECT_FALSE(o.error) << o.error->Message();
    return o.inbox;
  }
  Value stored() const { return *base::json::Decode(ReadFile(path())); }
  // The prefix must match the one save passes to the atomic write, or leftovers would go
  // unnoticed. The folder must exist when this is called.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path().parent_path())) {
      if (e.path().filename().string().starts_with(".alerts-")) out.push_back(e.path().filename());
    }
    return out;
  }

  TempDir dir_;
  // The inbox shares this clock, so a test that advances it changes the age the inbox computes.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
};

TEST_F(InboxTest, IncidentsBecomeNoticesAndReadMarksFollowVersions) {
  auto inbox = open();
  ASSERT_TRUE(inbox);
  // Without a snapshot there are no notices, and opening alone creates no file.
  EXPECT_TRUE(inbox->Notices().empty());
  EXPECT_FALSE(fs::exists(path()));

  Incident first = incident(kID1, "disk.space");
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(1, {first})));
  std::vector<contract::v1::Notice> n = inbox->Notices();
  ASSERT_EQ(n.size(), 1u);
  // The identifier is spelled out instead of taken from NoticeID, so a change of format shows.
  // Stored read marks are keyed by this text.
  const std::string id1 = "server-alert:srv-1:" + std::string(kEpoch) + ":" + std::string(kID1) + ":1";
  EXPECT_EQ(n[0].ID, id1);
  EXPECT_EQ(n[0].ServerID, kServer);
  EXPECT_EQ(n[0].Source, "server");
  EXPECT_EQ(n[0].Status, "active");
  EXPECT_EQ(n[0].Severity, "warning");
  EXPECT_EQ(n[0].Title, "Disk nearly full");
  // CreatedAt comes from ChangedAt and keeps its offset instead of being turned into UTC.
  EXPECT_EQ(n[0].CreatedAt, "2026-03-01T10:00:00+02:00");
  EXPECT_EQ(n[0].ObservedAt, base::FormatRFC3339Nano(clock_->WallNow()));
  EXPECT_FALSE(n[0].Stale);
  EXPECT_FALSE(n[0].Acked);

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Compact, members in their documented order.
  const std::string bytes = ReadFile(path());
  // The text is compared, not the parsed value, because parsing would hide a change in member
  // order.
  EXPECT_TRUE(bytes.starts_with(R"({"snapshot":{"schema":"tavrel.alert-channel/v1","realm_id":)")) << bytes;
  EXPECT_FALSE(bytes.ends_with("\n"));

  ASSERT_TRUE(inbox->Ack(id1));
  EXPECT_TRUE(inbox->Notices()[0].Acked);

  // The read mark survives a reopen; the restored notice is stale until a
  // snapshot is accepted again.
  inbox = open();
  ASSERT_TRUE(inbox);
  n = inbox->Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].Acked);
  EXPECT_TRUE(n[0].Stale);
  // Accepting generation 1 again is allowed. It ends the staleness and carries over the mark
  // restored from the file.
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(1, {first})));
  n = inbox->Notices();
  EXPECT_TRUE(n[0].Acked);
  EXPECT_FALSE(n[0].Stale);

  // A new version is a new, unread notice; a resolved incident is read; the
  // mark of the old version goes.
  Incident bumped = first;
  bumped.Version = 2;
  bumped.Text = "Disk full";
  // The new version has no old mark under its identifier and starts unread, while the second
  // incident is read from the start because it is resolved.
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(2, {bumped, incident(kID2, "backup.late", 1, "resolved")})));
  n = inbox->Notices();
  ASSERT_EQ(n.size(), 2u);
  // Only the last character, the version, differs: ":1" becomes ":2".
  EXPECT_EQ(n[0].ID, id1.substr(0, id1.size() - 1) + "2");
  EXPECT_FALSE(n[0].Acked);
  EXPECT_EQ(n[0].Title, "Disk full");
  EXPECT_EQ(n[1].Status, "resolved");
  EXPECT_TRUE(n[1].Acked);
  const Value marks = stored()["read"];
  // Two marks remain, one for each incident of the new snapshot, and the one for version 1 is
  // gone.
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_FALSE(marks.contains(id1));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(InboxTest, GenerationsOnlyGoForwardWithinAnEpoch) {
  auto inbox = open();
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(7, {incident(kID1, "a")})));
  const std::string seven = ReadFile(path());

  clock_->Advance(std::chrono::seconds(10));
  // 6 is below 7 within the same epoch, so it is refused. The empty list would clear the notices
  // if it were taken.
  auto back = inbox->Accept(clock_->WallNow(), snapshot(6, {}));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "alert generation went backwards");
  // Comparing all bytes also shows that the observed time was not renewed.
  EXPECT_EQ(ReadFile(path()), seven);
  EXPECT_EQ(inbox->Notices().size(), 1u);

  // The same generation, ten seconds later, is accepted and moves the observed time forward.
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(7, {incident(kID1, "a")})));
  EXPECT_EQ(inbox->Notices()[0].ObservedAt, base::FormatRFC3339Nano(clock_->WallNow()));

  // Generation 1 is below 7 but belongs to another epoch, so the two are not compared.
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(1, {}, kOtherEpoch)));
  EXPECT_TRUE(inbox->Notices().empty());
  EXPECT_EQ(stored()["snapshot"]["epoch"], kOtherEpoch);

  // A refused snapshot changes nothing.
  Snapshot foreign = snapshot(9, {});
  // The other realm is a well-formed UUID, so the refusal comes from the comparison with the
  // inbox's realm and not from the parser.
  foreign.RealmID = std::string(kID1);
  auto refused = inbox->Accept(clock_->WallNow(), foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid alert snapshot");
  EXPECT_EQ(stored()["snapshot"]["generation"], 1);
}

TEST_F(InboxTest, NoticesGoStaleFiveMinutesAfterTheLastSnapshotOrOnAFailure) {
  auto inbox = open();
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(1, {incident(kID1, "a")})));
  // 300 seconds is exactly kFreshFor and still fresh; the nanosecond added below passes the limit.
  clock_->Advance(std::chrono::seconds(300));
  EXPECT_FALSE(inbox->Notices()[0].Stale);
  clock_->Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(inbox->Notices()[0].Stale);

  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(2, {incident(kID1, "a")})));
  EXPECT_FALSE(inbox->Notices()[0].Stale);
  // No time passes between the two checks, so the staleness can only come from the failure flag.
  inbox->Failed();
  EXPECT_TRUE(inbox->Notices()[0].Stale);
}

TEST_F(InboxTest, AckOfAnUnknownNoticeWritesNothing) {
  auto inbox = open();
  // No mark exists yet, so Ack succeeds without creating the file.
  ASSERT_TRUE(inbox->Ack("server-alert:srv-1:x:y:1"));
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(1, {incident(kID1, "a")})));
  const std::string before = ReadFile(path());
  clock_->Advance(std::chrono::seconds(1));
  // Only the server part differs from the notice the inbox holds. The identifier must match as a
  // whole, so neither the file nor the mark changes.
  ASSERT_TRUE(inbox->Ack("server-alert:srv-2:" + std::string(kEpoch) + ":" + std::string(kID1) + ":1"));
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_FALSE(inbox->Notices()[0].Acked);
}

TEST_F(InboxTest, ADamagedInboxOpensEmptyAndIsReplacedByTheNextSnapshot) {
  // The lambda's inbox is gone before the file is damaged, leaving just the bytes of a good file
  // to build the cases from.
  const std::string valid = [&] {
    auto inbox = open();
    EXPECT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(4, {incident(kID1, "a")})));
    return ReadFile(path());
  }();
  std::string foreign = valid;
  // The first occurrence is the snapshot's realm_id. Both UUIDs have the same length, so the JSON
  // stays intact and only the realm is wrong.
  foreign.replace(foreign.find(kRealm), kRealm.size(), kID2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The last case cuts off the closing brace and appends a second "read" member, and expects the
  // error for that later one.
  const std::vector<Case> cases = {
      {"not JSON", "{\"snapshot\":", "json: unexpected end of JSON input"},
      {"foreign realm", foreign, "invalid alert snapshot"},
      {"too large", std::string(kMaxInboxBytes + 1, ' '), "alert cache too large"},
      {"read mark not a boolean", valid.substr(0, valid.size() - 1) + ",\"read\":{\"x\":1}}",
       "alert inbox: read mark \"x\" must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path(), c.bytes);
    Opened o = Open(path(), std::string(kServer), std::string(kRealm), clock_);
    ASSERT_TRUE(o.inbox);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->Message(), c.error);
    EXPECT_TRUE(o.inbox->Notices().empty());
    // The file stays as it was until a snapshot is accepted.
    EXPECT_EQ(ReadFile(path()), c.bytes);
    // Generation 1 is accepted although the original file held 4, because nothing was restored and
    // there is no earlier generation to compare with.
    ASSERT_TRUE(o.inbox->Accept(clock_->WallNow(), snapshot(1, {incident(kID1, "a")})));
    EXPECT_EQ(stored()["snapshot"]["generation"], 1);
  }

  // A file that cannot be read at all gives no inbox.
  fs::remove(path());
  // A folder in the file's place makes the read fail with something other than "does not exist",
  // the one error Open treats as an empty inbox.
  fs::create_directory(path());
  Opened unreadable = Open(path(), std::string(kServer), std::string(kRealm), clock_);
  EXPECT_FALSE(unreadable.inbox);
  ASSERT_TRUE(unreadable.error);
}

TEST_F(InboxTest, AFailedWriteLeavesFileAndMemoryAsTheyWere) {
  auto inbox = open();
  ASSERT_TRUE(inbox->Accept(clock_->WallNow(), snapshot(1, {incident(kID1, "a")})));
  const std::string id = inbox->Notices()[0].ID;
  // The inbox's name is taken by a folder: the rename fails.
  fs::remove(path());
  fs::create_directory(path());
  // Ack reports the failed write, and the notice stays unread because memory is replaced only
  // after a save.
  EXPECT_FALSE(inbox->Ack(id));
  EXPECT_FALSE(inbox->Notices()[0].Acked);
  // Version 2 would have given the notice a new identifier, so finding the old one shows that the
  // earlier snapshot is still held.
  EXPECT_FALSE(inbox->Accept(clock_->WallNow(), snapshot(2, {incident(kID1, "a", 2)})));
  EXPECT_EQ(inbox->Notices()[0].ID, id);
  // The temporary files of both failed writes must be gone too.
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace tavrel::alertchannel
