// Single requests and results: each check in its order and with its text,
// the canonical byte form, and strict decoding.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1 {
namespace {

using testing::IsOk;

// Exercises requests and results through the public functions Validate, Encode, DecodeExactlyOne
// and ParseResult. Small builders return one accepted result of each kind, and most tables take
// such a result, change it and name the expected error text. RunResultCases sends the changed
// result through its encoded bytes before judging it, so writer, reader and checks are tested
// together. Where a case breaks several rules, the expected text also fixes which check comes
// first. An empty error text stands for acceptance throughout.
const std::string kRepo = "8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d";
const std::string kRealm = "4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60";
// Differs from kRepo, and WithOwnership is still accepted: the checks want the snapshot's id to be
// a UUID but do not compare it with the result's repository id.
const std::string kRepoUUID = "0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d";

// Calls the base parser directly, so the zero-offset handling of the codec's own ParseTime is not
// applied; TimeText settles that when the value is written.
Time At(std::string_view text) { return base::ParseRFC3339(text).value(); }

// The base for most repository cases. It has no ownership snapshot, so the v3 rules require the
// ownership detail to hold some text.
Result ActiveV3() {
  Result r;
  r.Schema = std::string(kSchemaV3);
  r.RepoID = kRepo;
  r.RepositoryState = "active";
  // The row satisfies the v3 rules by itself: a canonical path, a token and a UUID as realm. Cases
  // that append a row can therefore fail only through the row they add.
  r.Reservations = std::vector<Reservation>{
      {.OwnerRealmID = kRealm, .Path = "docs/plan.txt", .Token = "opaquelocktoken:1", .OwnerID = "ann"}};
  r.OwnershipDetail = "ownership index is rebuilding";
  // A result that is not unknown needs both a time and a generation; the freshness cases take them
  // away one at a time.
  r.AsOf = At("2026-03-01T10:00:00Z");
  r.Generation = "g-17";
  return r;
}

Result WithOwnership() {
  Result r = ActiveV3();
  // Needed because a snapshot and a detail text may not appear together.
  r.OwnershipDetail.clear();
  pathownership::Snapshot s;
  s.RepositoryUUID = kRepoUUID;
  // Equal to the entry's created revision below, the highest value that entry may have. Raising
  // the entry to 6 makes it invalid.
  s.Revision = 5;
  s.Entries = std::vector<pathownership::Entry>{
      {.Path = "docs/plan.txt",
       .Object = {.ID = std::string(64, 'f'), .CreatedRevision = 5, .FirstCommitter = "ann", .Kind = "file"},
       .OwnerRealmID = kRealm}};
  r.PathOwnership = s;
  return r;
}

// The empty repository id together with v2 marks the record as the server's. The row list, as_of
// and generation stay unset, as such a record may hold no rows, time or generation of its own.
Result ServerWide() {
  Result r;
  r.Schema = std::string(kSchemaV2);
  r.ServerID = "srv-home";
  r.ServerDisplayName = "Home server";
  r.ViewGeneration = 3;
  // The +01:00 offset has to survive writing and reading, or the byte comparison in RunResultCases
  // fails.
  r.ViewGeneratedAt = At("2026-03-01T09:00:00+01:00");
  return r;
}

Result DeletedV3() {
  Result r;
  r.Schema = std::string(kSchemaV3);
  r.RepoID = kRepo;
  r.RepositoryState = "deleted";
  // Present but empty, which counts as having no rows; a deleted repository may not list any.
  r.Reservations.emplace();
  // Deleted and server-wide records must name a view by a positive generation and a non-zero time.
  r.ViewGeneration = 9;
  r.ViewGeneratedAt = At("2026-03-01T09:00:00Z");
  return r;
}

// Carries no repository state, which v1 forbids. The leading slash in the path would fail under
// v3, but v1 and v2 do not check row paths, so cases can switch this base to v2.
Result LegacyV1() {
  Result r;
  r.Schema = std::string(kSchemaV1);
  r.RepoID = kRepo;
  r.Reservations = std::vector<Reservation>{{.Path = "/trunk/a.txt", .Token = "t"}};
  r.AsOf = At("2026-03-01T10:00:00Z");
  r.Generation = "7";
  return r;
}

TEST(ReservationRequest, ValidatesInOrder) {
  struct Case {
    Request req;
    std::string error;  // empty: valid
  };
  const std::string v1(kSchemaV1), v2(kSchemaV2), v3(kSchemaV3);
  // The first six rows are valid and include braced, urn and undashed UUID spellings. The row with
  // schema "x" breaks two rules and must report the capacity one, because that check runs first. A
  // write request for v2 without an id fails just for its flag: the same selector alone is the
  // first valid row.
  const Case cases[] = {
      {{.Schema = v2}, ""},
      {{.IncludeStorageCapacity = true, .Schema = v2}, ""},
      {{.IncludeStorageWrite = true, .Schema = v3, .RepoID = kRepo}, ""},
      {{.Schema = v1, .RepoID = "{8F14E45F-CEEA-467F-A0E6-4C8A1E2B3C4D}"}, ""},
      {{.Schema = v2, .RepoID = "urn:uuid:" + kRepo}, ""},
      {{.Schema = v3, .RepoID = "8f14e45fceea467fa0e64c8a1e2b3c4d"}, ""},
      // The capacity rule comes before the schema is looked at.
      {{.IncludeStorageCapacity = true, .Schema = v1, .RepoID = kRepo},
       "storage capacity requires the authenticated server selector"},
      {{.IncludeStorageCapacity = true, .Schema = "x"}, "storage capacity requires the authenticated server selector"},
      {{.IncludeStorageCapacity = true, .Schema = v2, .RepoID = kRepo},
       "storage capacity requires the authenticated server selector"},
      {{.IncludeStorageWrite = true, .Schema = v2}, "storage write selector requires a v2/v3 repository"},
      {{.IncludeStorageWrite = true, .Schema = v1, .RepoID = kRepo},
       "storage write selector requires a v2/v3 repository"},
      {{.Schema = "tavrel.reservation/v4", .RepoID = kRepo}, "reservation request schema mismatch"},
      {{.Schema = v3}, "reservation request repo id must be a UUID"},
      {{.Schema = v1}, "reservation request repo id must be a UUID"},
      {{.Schema = v2, .RepoID = "not-a-uuid"}, "reservation request repo id must be a UUID"},
  };
  // The encoded request is printed on failure to show which row went wrong.
  for (const Case& c : cases) {
    EXPECT_EQ(base::ErrorText(c.req.Validate()), c.error) << Encode(c.req);
  }
}

TEST(ReservationRequest, EncodesAndDecodesTheWireForm) {
  // The empty repo_id is still written, while the two false flags are not.
  EXPECT_EQ(Encode(Request{.Schema = std::string(kSchemaV2)}), R"({"schema":"tavrel.reservation/v2","repo_id":""})");
  // Validate would refuse this request, yet it encodes and decodes, since neither step looks at
  // the values.
  const Request full{.IncludeStorageCapacity = true, .IncludeStorageWrite = true, .Schema = "s", .RepoID = "r"};
  const std::string text =
      R"({"include_storage_capacity":true,"include_storage_write":true,"schema":"s","repo_id":"r"})";
  EXPECT_EQ(Encode(full), text);
  Request back;
  ASSERT_THAT(DecodeExactlyOne(text, back), IsOk());
  EXPECT_EQ(back, full);
  EXPECT_EQ(base::ErrorText(DecodeExactlyOne(R"({"schema":"s","scope":"x"})", back)), "json: unknown field \"scope\"");
}

TEST(ReservationDecode, AcceptsOnlyWhiteSpaceAfterTheValue) {
  // Serves as a complete value to which the cases append other text.
  const std::string good = Encode(ActiveV3());
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Text that breaks off early reports the decoder's own error, not the one for trailing data,
  // because the first value is judged first. The unknown members inside reservations, storage and
  // ownership show that nested records are read as strictly as the outer one. The last row passes
  // because null decodes to a default Result; it is ParseResult that refuses it.
  const Case cases[] = {
      {good, ""},
      {good + " \n\t\r\n", ""},
      {good + "{}", "reservation protocol: unexpected data after the JSON value"},
      {good + " 1", "reservation protocol: unexpected data after the JSON value"},
      {good + "x", "reservation protocol: unexpected data after the JSON value"},
      {good + "}", "reservation protocol: unexpected data after the JSON value"},
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {R"({"schema":)", "json: unexpected end of JSON input"},
      {R"({"schema":"tavrel.reservation/v3","Schema":"x"})", "json: unknown field \"Schema\""},
      {R"({"reservations":[{"path":"a","token":"t","lock":1}]})", "json: unknown field \"lock\""},
      {R"({"storage_write":{"state":"unknown","until":1}})", "json: unknown field \"until\""},
      {R"({"storage_capacity":{"state":"unknown","free":1}})", "json: unknown field \"free\""},
      {R"({"path_ownership":{"revision":1,"entries":[{"path":"a","x":1}]}})", "json: unknown field \"x\""},
      {R"({"stale":"yes"})", "json: member \"stale\" must be a boolean"},
      {R"({"storage_capacity":{"state":"observed","total_bytes":-1}})",
       "json: member \"total_bytes\" must be an unsigned integer"},
      {R"({"as_of":"yesterday"})", "parse time \"yesterday\""},
      {"[]", "json: value is not an object"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    Result r;
    const base::Status st = DecodeExactlyOne(c.bytes, r);
    // Kept apart because an empty expected text would match the start of any error below.
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.bytes;
    } else {
      // Compares just the beginning of the message, so a row such as the one for "yesterday" need
      // not spell out the rest of the parse error.
      EXPECT_EQ(base::ErrorText(st).substr(0, c.error.size()), c.error) << c.bytes;
    }
  }
}

// Compares whole texts, so member order, omitted members, escapes and time forms are all fixed at
// once.
TEST(ReservationResult, EncodesTheCanonicalByteForm) {
  Result r = WithOwnership();
  // The fraction .250 is expected back as .25, with the +02:00 offset kept.
  r.StorageWrite =
      StorageWrite{.State = "blocked", .MeasuredAt = At("2026-03-01T11:30:00.250+02:00"), .ValidForSeconds = 60};
  r.Reservations->push_back({.Path = "docs/b.txt", .Token = "t2", .Comment = "<x> & y", .CreatedAt = "yesterday"});
  // A stale result with a snapshot breaks the ownership rules, so the text is read back with
  // DecodeExactlyOne and not with ParseResult.
  r.Stale = true;
  // All nine fraction digits and the half-hour offset have to be preserved.
  r.AsOf = At("2026-03-01T10:00:00.123456789-05:30");
  r.Detail = "line\nnext";
  r.ViewGeneration = 4;
  r.ViewGeneratedAt = Time{};  // present, the zero instant
  const std::string want =
      R"({"storage_write":{"state":"blocked","measured_at":"2026-03-01T11:30:00.25+02:00","valid_for_seconds":60},)"
      R"("path_ownership":{"repository_uuid":"0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d","revision":5,"entries":[)"
      R"({"path":"docs/plan.txt","object_id":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("created_revision":5,"first_committer":"ann","kind":"file","owner_realm_id":"4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60"}]},)"
      R"("repository_state":"active","schema":"tavrel.reservation/v3","repo_id":"8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d",)"
      R"("reservations":[{"owner_realm_id":"4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60","path":"docs/plan.txt",)"
      R"("token":"opaquelocktoken:1","owner_id":"ann"},{"path":"docs/b.txt","token":"t2",)"
      R"("comment":"\u003cx\u003e \u0026 y","created_at":"yesterday"}],"stale":true,"unknown":false,)"
      R"("as_of":"2026-03-01T10:00:00.123456789-05:30","generation":"g-17","detail":"line\nnext",)"
      R"("view_generation":4,"view_generated_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(Encode(r), want);

  Result back;
  ASSERT_THAT(DecodeExactlyOne(want, back), IsOk());
  // Encoding the decoded result again shows that no member was lost, including the zero view time,
  // which has to stay present.
  EXPECT_EQ(Encode(back), want);

  // A default result shows which members are written regardless of value: an absent list becomes
  // null and an unset time the zero text.
  Result zero;
  EXPECT_EQ(
      Encode(zero),
      R"({"schema":"","repo_id":"","reservations":null,"stale":false,"unknown":false,"as_of":"0001-01-01T00:00:00Z"})");
  // Turns the expected null into [].
  zero.Reservations.emplace();
  // Of the capacity, just the state and the zero validity appear; the zero counts and the missing
  // time are left out.
  zero.StorageCapacity = StorageCapacity{.State = "unknown"};
  EXPECT_EQ(
      Encode(zero),
      R"({"storage_capacity":{"state":"unknown","valid_for_seconds":0},"schema":"","repo_id":"","reservations":[],"stale":false,"unknown":false,"as_of":"0001-01-01T00:00:00Z"})");
}

TEST(ReservationResult, WritesAZeroOffsetAsZ) {
  Result r = ActiveV3();
  // Read from a numeric zero offset rather than from "Z".
  r.AsOf = At("2026-03-01T10:00:00+00:00");
  EXPECT_NE(Encode(r).find(R"("as_of":"2026-03-01T10:00:00Z")"), std::string::npos);
  base::ZonedTime z = *At("2026-03-01T10:00:00Z");
  // Clears the flag by hand, leaving the offset alone to say that the time is UTC. TimeText has to
  // set the flag again before formatting.
  z.utc_z = false;
  r.AsOf = z;
  EXPECT_NE(Encode(r).find(R"("as_of":"2026-03-01T10:00:00Z")"), std::string::npos);
}

// The base is a function, not a value, so each case starts from a fresh result and changes cannot
// leak from one row into the next.
struct ResultCase {
  std::string name;
  std::function<Result()> base;
  std::function<void(Result&)> change;
  std::string error;  // empty: accepted
};

// Changes reach the checks through the encoded text, so a case can only test what the writer puts
// into the bytes.
void RunResultCases(const std::vector<ResultCase>& cases) {
  for (const ResultCase& c : cases) {
    Result r = c.base();
    c.change(r);
    const std::string bytes = Encode(r);
    auto parsed = ParseResult(bytes);
    if (c.error.empty()) {
      // A fatal assertion leaves this helper at once, so the rows after a wrongly refused one are
      // not run. The error branch uses a non-fatal check and continues.
      ASSERT_THAT(parsed, IsOk()) << c.name << ": " << bytes;
      // An accepted result must encode to the very bytes it was parsed from, offsets and null
      // lists included.
      EXPECT_EQ(Encode(*parsed), bytes) << c.name;
    } else {
      EXPECT_EQ(base::ErrorText(parsed), c.error) << c.name << ": " << bytes;
    }
  }
}

// For rows that test the base as it is.
const auto kSame = [](Result&) {};

TEST(ReservationResult, AcceptsEachKindOfResult) {
  RunResultCases({
      {"active v3 with detail", ActiveV3, kSame, ""},
      {"active v3 with ownership", WithOwnership, kSame, ""},
      {"server-wide", ServerWide, kSame, ""},
      {"deleted v3", DeletedV3, kSame, ""},
      {"legacy v1", LegacyV1, kSame, ""},
      {"unknown v2", ActiveV3,
       [](Result& r) {
         // An unknown result may hold no rows, no as_of and no generation, and v2 allows no
         // ownership detail, so all four are removed. The state stays "active", which v2 requires
         // for a repository that is not deleted.
         r.Schema = std::string(kSchemaV2);
         r.Reservations.reset();
         r.OwnershipDetail.clear();
         r.Unknown = true;
         r.AsOf.reset();
         r.Generation.clear();
       },
       ""},
      {"stale v2 without owner realms", LegacyV1,
       [](Result& r) {
         // The base has neither a realm nor ownership data, so it needs just a schema and a state
         // to pass as v2. Its time and generation remain because a stale result must have them
         // too.
         r.Schema = std::string(kSchemaV2);
         r.RepositoryState = "active";
         r.Stale = true;
       },
       ""},
      {"server-wide with capacity", ServerWide,
       [](Result& r) {
         // Takes the upper edge, where all bytes are available. The validity is not given and
         // stays 0, which an observed capacity allows.
         r.StorageCapacity = StorageCapacity{
             .State = "observed", .TotalBytes = 100, .AvailableBytes = 100, .MeasuredAt = At("2026-03-01T10:00:00Z")};
       },
       ""},
      {"active v2 with storage write", LegacyV1,
       [](Result& r) {
         r.Schema = std::string(kSchemaV2);
         r.RepositoryState = "active";
         // The unknown state goes with no measuring time and a validity of 0.
         r.StorageWrite = StorageWrite{.State = "unknown"};
       },
       ""},
  });
}

TEST(ReservationResult, ChecksStorageBeforeTheSchema) {
  // The inner lambda copies its values because the case table keeps it after this call has
  // returned.
  const auto write = [](std::string state, OptionalTime at, int64_t secs) {
    return [=](Result& r) { r.StorageWrite = StorageWrite{.State = state, .MeasuredAt = at, .ValidForSeconds = secs}; };
  };
  const OptionalTime at = At("2026-03-01T10:00:00Z");
  // The first rows put a storage write where no active v2 or v3 repository is described, and the
  // storage message must win even when the schema is unknown as well. The rows for 0, 1, 180 and
  // 181 seconds mark both edges of the range. An empty {} leaves the time absent and Time{} makes
  // it present but zero: a measured state refuses both, and the unknown state refuses the latter.
  RunResultCases({
      {"v1 with storage write", LegacyV1, write("unknown", {}, 0),
       "storage write state outside active repository selector"},
      {"unknown schema with storage write", ActiveV3,
       [&](Result& r) {
         // Sets the write state first and then spoils the schema, so that two rules are broken at
         // once.
         write("unknown", {}, 0)(r);
         r.Schema = "x";
       },
       "storage write state outside active repository selector"},
      {"server-wide with storage write", ServerWide, write("unknown", {}, 0),
       "storage write state outside active repository selector"},
      {"deleted with storage write", DeletedV3, write("unknown", {}, 0),
       "storage write state outside active repository selector"},
      {"blocked for 180 seconds", ActiveV3, write("blocked", at, 180), ""},
      {"available for 1 second", ActiveV3, write("available", at, 1), ""},
      {"blocked for 0 seconds", ActiveV3, write("blocked", at, 0), "invalid storage write observation"},
      {"blocked for 181 seconds", ActiveV3, write("blocked", at, 181), "invalid storage write observation"},
      {"available unmeasured", ActiveV3, write("available", {}, 10), "invalid storage write observation"},
      {"available measured at the zero time", ActiveV3, write("available", Time{}, 10),
       "invalid storage write observation"},
      {"unknown measured", ActiveV3, write("unknown", at, 0), "invalid storage write observation"},
      {"unknown measured at the zero time", ActiveV3, write("unknown", Time{}, 0), "invalid storage write observation"},
      {"unknown with validity", ActiveV3, write("unknown", {}, 5), "invalid storage write observation"},
      {"other state", ActiveV3, write("full", at, 5), "invalid storage write observation"},
      {"capacity on a repository", ActiveV3, [](Result& r) { r.StorageCapacity = StorageCapacity{.State = "unknown"}; },
       "invalid server storage capacity"},
      {"invalid capacity", ServerWide, [](Result& r) { r.StorageCapacity = StorageCapacity{.State = "observed"}; },
       "invalid server storage capacity"},
      {"capacity with unknown schema", ServerWide,
       [](Result& r) {
         // With schema "x" the record no longer selects the server, so the capacity is refused
         // before the schema is looked at.
         r.StorageCapacity = StorageCapacity{.State = "unknown"};
         r.Schema = "x";
       },
       "invalid server storage capacity"},
      {"unknown schema", ActiveV3, [](Result& r) { r.Schema = "tavrel.reservation/v9"; },
       "reservation result schema or repo id missing"},
      {"empty schema", ActiveV3, [](Result& r) { r.Schema.clear(); }, "reservation result schema or repo id missing"},
  });
}

// Calls Validate directly instead of going through JSON, so a failure points at the capacity rules
// alone.
TEST(StorageCapacity, ValidatesEachState) {
  struct Case {
    StorageCapacity c;
    bool ok;
  };
  const OptionalTime at = At("2026-03-01T10:00:00Z");
  // 9007199254740991, the largest total accepted; the table also tries max + 1.
  const uint64_t max = (uint64_t{1} << 53) - 1;
  // Every rule of the unknown state is broken by itself, including a time that is present but
  // zero. For the observed state the rows cover both ends of the total, one byte more available
  // than exists, and validities of -1 and 181. The last row shows that state names are
  // case-sensitive.
  const Case cases[] = {
      {{.State = "unknown"}, true},
      {{.State = "unknown", .TotalBytes = 1}, false},
      {{.State = "unknown", .AvailableBytes = 1}, false},
      {{.State = "unknown", .MeasuredAt = Time{}}, false},
      {{.State = "unknown", .ValidForSeconds = 1}, false},
      {{.State = "observed", .TotalBytes = 10, .AvailableBytes = 4, .MeasuredAt = at, .ValidForSeconds = 0}, true},
      {{.State = "observed", .TotalBytes = max, .AvailableBytes = max, .MeasuredAt = at, .ValidForSeconds = 180}, true},
      {{.State = "observed", .TotalBytes = max + 1, .MeasuredAt = at}, false},
      {{.State = "observed", .TotalBytes = 0, .MeasuredAt = at}, false},
      {{.State = "observed", .TotalBytes = 10, .AvailableBytes = 11, .MeasuredAt = at}, false},
      {{.State = "observed", .TotalBytes = 10, .MeasuredAt = at, .ValidForSeconds = 181}, false},
      {{.State = "observed", .TotalBytes = 10, .MeasuredAt = at, .ValidForSeconds = -1}, false},
      {{.State = "observed", .TotalBytes = 10}, false},
      {{.State = "observed", .TotalBytes = 10, .MeasuredAt = Time{}}, false},
      {{.State = "Observed", .TotalBytes = 10, .MeasuredAt = at}, false},
  };
  for (const Case& c : cases) {
    Result r;
    // Wrapped in a result so that Encode can print the capacity on failure.
    r.StorageCapacity = c.c;
    EXPECT_EQ(base::ErrorText(c.c.Validate()), c.ok ? "" : "invalid storage capacity observation") << Encode(r);
  }
}

TEST(ReservationResult, ChecksAuthoritativeOwnership) {
  const std::string kOwnership = "invalid authoritative path ownership";
  // Appends to the rows of the base, so ActiveV3 already holds docs/plan.txt and a second row with
  // that path is a duplicate. The base must have a list, as the pointer is not tested.
  const auto row = [](Reservation res) { return [=](Result& r) { r.Reservations->push_back(res); }; };
  // Edits the first entry of the snapshot, so it works with a base that has one, such as
  // WithOwnership.
  const auto entry = [](std::function<void(pathownership::Entry&)> f) {
    return [=](Result& r) { f(r.PathOwnership->Entries->front()); };
  };
  // The ownership check has a single message, so each row's name has to say which rule is meant.
  // Accepted rows stand among the refused ones to mark the limits: a braced realm, an unchecked v1
  // path, a missing entry list and an object id in upper case.
  RunResultCases({
      {"duplicate lock path", ActiveV3, row({.Path = "docs/plan.txt", .Token = "t2"}), kOwnership},
      {"lock without token", ActiveV3, row({.Path = "docs/other.txt"}), kOwnership},
      {"lock path with a dot segment", ActiveV3, row({.Path = "docs/./x", .Token = "t"}), kOwnership},
      {"lock path with a leading slash", ActiveV3, row({.Path = "/docs/x", .Token = "t"}), kOwnership},
      {"lock path with a trailing slash", ActiveV3, row({.Path = "docs/", .Token = "t"}), kOwnership},
      {"lock path with a backslash", ActiveV3, row({.Path = "docs\\x", .Token = "t"}), kOwnership},
      {"lock path above the root", ActiveV3, row({.Path = "../x", .Token = "t"}), kOwnership},
      {"lock path dot", ActiveV3, row({.Path = ".", .Token = "t"}), kOwnership},
      {"lock owner realm not a UUID", ActiveV3, row({.OwnerRealmID = "realm", .Path = "x", .Token = "t"}), kOwnership},
      {"lock owner realm braced", ActiveV3, row({.OwnerRealmID = "{" + kRealm + "}", .Path = "x", .Token = "t"}), ""},
      {"v2 lock with owner realm", LegacyV1,
       [](Result& r) {
         // Everything but the realm is valid for v2, so the realm causes the refusal.
         r.Schema = std::string(kSchemaV2);
         r.RepositoryState = "active";
         r.Reservations->front().OwnerRealmID = kRealm;
       },
       kOwnership},
      {"v1 lock path unchecked", LegacyV1, row({.Path = "/a//b/", .Token = ""}), ""},
      {"v1 with ownership detail", LegacyV1, [](Result& r) { r.OwnershipDetail = "x"; }, kOwnership},
      {"v2 with ownership", WithOwnership, [](Result& r) { r.Schema = std::string(kSchemaV2); }, kOwnership},
      {"deleted with ownership detail", DeletedV3, [](Result& r) { r.OwnershipDetail = "gone"; }, kOwnership},
      {"deleted with ownership", DeletedV3, [](Result& r) { r.PathOwnership = WithOwnership().PathOwnership; },
       kOwnership},
      {"blank ownership detail", ActiveV3, [](Result& r) { r.OwnershipDetail = " \t "; }, kOwnership},
      {"no ownership and no detail", ActiveV3, [](Result& r) { r.OwnershipDetail.clear(); }, kOwnership},
      {"ownership and detail", WithOwnership, [](Result& r) { r.OwnershipDetail = "x"; }, kOwnership},
      {"ownership of a stale result", WithOwnership, [](Result& r) { r.Stale = true; }, kOwnership},
      {"negative revision", WithOwnership,
       [](Result& r) {
         r.PathOwnership->Revision = -1;
         // Without this the entry, created in revision 5, would be refused too and hide the check
         // on the negative revision.
         r.PathOwnership->Entries->clear();
       },
       kOwnership},
      {"revision 0 without entries", WithOwnership,
       [](Result& r) {
         r.PathOwnership->Revision = 0;
         // Revision 0 passes just because no entry is left; one created in revision 5 would lie
         // beyond it.
         r.PathOwnership->Entries->clear();
       },
       ""},
      {"null entries", WithOwnership, [](Result& r) { r.PathOwnership->Entries.reset(); }, ""},
      {"repository uuid missing", WithOwnership, [](Result& r) { r.PathOwnership->RepositoryUUID.clear(); },
       kOwnership},
      {"entry created in the snapshot's revision", WithOwnership, kSame, ""},
      {"entry created after the snapshot", WithOwnership,
       entry([](pathownership::Entry& e) { e.Object.CreatedRevision = 6; }), kOwnership},
      {"entry created in revision 0", WithOwnership,
       entry([](pathownership::Entry& e) { e.Object.CreatedRevision = 0; }), kOwnership},
      {"object id of 63 digits", WithOwnership, entry([](pathownership::Entry& e) { e.Object.ID.pop_back(); }),
       kOwnership},
      {"object id of 65 digits", WithOwnership, entry([](pathownership::Entry& e) { e.Object.ID += "f"; }), kOwnership},
      {"object id in upper case", WithOwnership,
       entry([](pathownership::Entry& e) { e.Object.ID = std::string(64, 'A'); }), ""},
      {"object id not hexadecimal", WithOwnership,
       entry([](pathownership::Entry& e) { e.Object.ID = std::string(64, 'g'); }), kOwnership},
      {"entry kind link", WithOwnership, entry([](pathownership::Entry& e) { e.Object.Kind = "link"; }), kOwnership},
      {"entry without owner realm", WithOwnership, entry([](pathownership::Entry& e) { e.OwnerRealmID.clear(); }),
       kOwnership},
      {"entry path not canonical", WithOwnership, entry([](pathownership::Entry& e) { e.Path = "docs//plan.txt"; }),
       kOwnership},
      {"entry paths repeated", WithOwnership,
       [](Result& r) { r.PathOwnership->Entries->push_back(r.PathOwnership->Entries->front()); }, kOwnership},
  });
}

TEST(ReservationResult, ChecksServerAndRepositoryRecords) {
  // Server rows share one message, as do the deleted ones, so the row name tells which field is at
  // fault. An empty lock list is accepted on a server record because it holds no rows. Two rows
  // without a repository id differ by schema: v1 reaches the rule on server metadata, while v3
  // already fails in the ownership check that runs before it.
  RunResultCases({
      {"server id with a blank", ServerWide, [](Result& r) { r.ServerID = "srv home"; },
       "invalid server metadata state"},
      {"server id with a slash", ServerWide, [](Result& r) { r.ServerID = "srv/home"; },
       "invalid server metadata state"},
      {"server id with a tab", ServerWide, [](Result& r) { r.ServerID = "srv\thome"; },
       "invalid server metadata state"},
      {"server id missing", ServerWide, [](Result& r) { r.ServerID.clear(); }, "invalid server metadata state"},
      {"display name with a leading blank", ServerWide, [](Result& r) { r.ServerDisplayName = " Home"; },
       "invalid server metadata state"},
      {"display name of 80 characters", ServerWide,
       [](Result& r) {
         r.ServerDisplayName.clear();
         // Adds a two-byte character 80 times. The resulting 160 bytes are accepted while 81 plain
         // letters are refused, so the limit counts characters and not bytes.
         for (int i = 0; i < 80; ++i) r.ServerDisplayName += "\xc3\xa9";
       },
       ""},
      {"display name of 81 characters", ServerWide, [](Result& r) { r.ServerDisplayName = std::string(81, 'a'); },
       "invalid server metadata state"},
      {"display name missing", ServerWide, [](Result& r) { r.ServerDisplayName.clear(); },
       "invalid server metadata state"},
      {"server-wide with a state", ServerWide, [](Result& r) { r.RepositoryState = "active"; },
       "invalid server metadata state"},
      {"server-wide unknown", ServerWide, [](Result& r) { r.Unknown = true; }, "invalid server metadata state"},
      {"server-wide with a lock", ServerWide,
       [](Result& r) { r.Reservations = std::vector<Reservation>{{.Path = "a", .Token = "t"}}; },
       "invalid server metadata state"},
      {"server-wide with an empty lock list", ServerWide, [](Result& r) { r.Reservations.emplace(); }, ""},
      {"server-wide with as_of", ServerWide, [](Result& r) { r.AsOf = At("2026-03-01T10:00:00Z"); },
       "invalid server metadata state"},
      {"server-wide with a generation", ServerWide, [](Result& r) { r.Generation = "1"; },
       "invalid server metadata state"},
      {"server-wide with detail", ServerWide, [](Result& r) { r.Detail = "x"; }, "invalid server metadata state"},
      {"server-wide with view generation 0", ServerWide, [](Result& r) { r.ViewGeneration = 0; },
       "invalid server metadata state"},
      {"server-wide without view_generated_at", ServerWide, [](Result& r) { r.ViewGeneratedAt.reset(); },
       "invalid server metadata state"},
      {"server-wide with a zero view_generated_at", ServerWide, [](Result& r) { r.ViewGeneratedAt = Time{}; },
       "invalid server metadata state"},
      {"repository with a server id", ActiveV3, [](Result& r) { r.ServerID = "srv"; },
       "server metadata outside v2 server selector"},
      {"repository with a display name", LegacyV1, [](Result& r) { r.ServerDisplayName = "Home"; },
       "server metadata outside v2 server selector"},
      {"v1 without repository", LegacyV1, [](Result& r) { r.RepoID.clear(); },
       "server metadata outside v2 server selector"},
      {"v3 without repository", ActiveV3,
       [](Result& r) {
         // Under v3 a missing id does not select the server as it does under v2.
         r.RepoID.clear();
         r.Reservations->clear();
       },
       "invalid authoritative path ownership"},
      {"v1 with a state", LegacyV1, [](Result& r) { r.RepositoryState = "active"; },
       "legacy reservation result carries lifecycle state"},
      {"v1 with any repository id", LegacyV1, [](Result& r) { r.RepoID = "legacy-name"; }, ""},
      {"v3 with a repository id that is no UUID", ActiveV3, [](Result& r) { r.RepoID = "repo-1"; },
       "state result repo id must be UUID"},
      {"v2 without a state", LegacyV1, [](Result& r) { r.Schema = std::string(kSchemaV2); },
       "invalid repository state"},
      {"v3 with another state", ActiveV3, [](Result& r) { r.RepositoryState = "disabled"; },
       "invalid repository state"},
      {"deleted with a lock", DeletedV3,
       [](Result& r) { r.Reservations = std::vector<Reservation>{{.Path = "a", .Token = "t"}}; },
       "invalid terminal repository state"},
      {"deleted stale", DeletedV3, [](Result& r) { r.Stale = true; }, "invalid terminal repository state"},
      {"deleted with as_of", DeletedV3, [](Result& r) { r.AsOf = At("2026-03-01T10:00:00Z"); },
       "invalid terminal repository state"},
      {"deleted without view_generated_at", DeletedV3, [](Result& r) { r.ViewGeneratedAt.reset(); },
       "invalid terminal repository state"},
      {"deleted with view generation 0", DeletedV3, [](Result& r) { r.ViewGeneration = 0; },
       "invalid terminal repository state"},
  });
}

TEST(ReservationResult, ChecksFreshness) {
  // Makes a valid unknown result out of a v1 or v3 base. It needs a base with a row list, which it
  // empties but keeps.
  const auto unknown = [](Result& r) {
    r.Unknown = true;
    r.Reservations->clear();
    r.AsOf.reset();
    r.Generation.clear();
  };
  // The rules for unknown results run in two steps, first stale and rows, then time and
  // generation. Each case adds back one forbidden thing after calling the helper, so the order of
  // the two calls matters.
  RunResultCases({
      {"unknown", LegacyV1, unknown, ""},
      {"unknown and stale", LegacyV1,
       [&](Result& r) {
         unknown(r);
         r.Stale = true;
       },
       "reservation result unknown must carry no data and not also be stale"},
      {"unknown with a lock", LegacyV1,
       [&](Result& r) {
         unknown(r);
         // The list still exists after the helper has emptied it, so a row can be added directly.
         r.Reservations->push_back({.Path = "a", .Token = "t"});
       },
       "reservation result unknown must carry no data and not also be stale"},
      {"unknown with a generation", LegacyV1,
       [&](Result& r) {
         unknown(r);
         r.Generation = "3";
       },
       "reservation result unknown must not carry as_of/generation"},
      {"unknown with as_of", ActiveV3,
       [&](Result& r) {
         unknown(r);
         // The v3 base keeps its ownership detail, which is allowed for an unknown result without
         // a snapshot.
         r.AsOf = At("2026-03-01T10:00:00Z");
       },
       "reservation result unknown must not carry as_of/generation"},
      {"fresh without as_of", ActiveV3, [](Result& r) { r.AsOf.reset(); },
       "reservation result fresh/stale must carry a non-zero as_of and generation"},
      {"stale without generation", LegacyV1,
       [](Result& r) {
         // Stale data must still say which generation it comes from; the time is left in place so
         // that the generation alone is missing.
         r.Stale = true;
         r.Generation.clear();
       },
       "reservation result fresh/stale must carry a non-zero as_of and generation"},
  });
}

TEST(ReservationResult, ReadsTheZeroTimeAsUnset) {
  std::string text = Encode(LegacyV1());
  const std::string from = R"("as_of":"2026-03-01T10:00:00Z")";
  // Edits the text because Encode writes the zero time in one form only. This spelling, with a
  // fraction and a numeric offset, must be taken for the zero time too. If the searched member
  // were not found, replace would throw instead of testing an unchanged text.
  text.replace(text.find(from), from.size(), R"("as_of":"0001-01-01T00:00:00.000+00:00")");
  // The time was given, but it reads as unset, so the result fails the freshness rule rather than
  // the time parser.
  EXPECT_EQ(base::ErrorText(ParseResult(text)),
            "reservation result fresh/stale must carry a non-zero as_of and generation");
  // Null passes decoding as a default result and is stopped by the schema check.
  EXPECT_EQ(base::ErrorText(ParseResult("null")), "reservation result schema or repo id missing");
  // A failed parse hands back nothing that looks like a result.
  EXPECT_FALSE(ParseResult(Encode(LegacyV1()) + "x").has_value());
}

}  // namespace
}  // namespace tavrel::reservation::v1
