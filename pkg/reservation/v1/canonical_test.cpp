// The canonical encoding the batch digests are taken over, pinned byte for
// byte: each expected text below was written out by hand from the encoding
// rules and its SHA-256 computed from those bytes alone, so a change in the
// encoder the records share shows here.
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/digest.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservation::v1 {
namespace {

// Checks how requests, results and client views turn into JSON text, and how BatchVersion and
// BatchScope hash that text. The first test compares Encode output directly. The batch tests fill
// a record, spell out the full wrapped text, confirm that text against a literal digest, and then
// expect the function under test to return the same digest. BatchVersion wraps a result as Scope
// and Result, while BatchScope wraps a view as Server and View. The view tests share one fixture
// and two text fragments, so an edit to the fixture has to be matched in those fragments.
const std::string kScopeAB = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();
const std::string kRepoA = "8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d";
const std::string kRealmA = "4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60";

// The offset and fraction given here survive into the encoded text: a stamp written with +02:00
// comes back with +02:00 and is not converted to UTC.
Time Stamp(std::string_view text) { return base::ParseRFC3339(text).value(); }

TEST(CanonicalEncoding, WritesShortControlEscapesButKeepsEscapedBackslashes) {
  // A backslash followed by the text u0008 is not a backspace.
  EXPECT_EQ(Encode(Request{.Schema = "a\\u0008\b\f\x0b", .RepoID = "\\\\u000c"}),
            R"({"schema":"a\\u0008\b\f\u000b","repo_id":"\\\\u000c"})");
}

TEST(CanonicalEncoding, BatchVersionOfAResultWithEveryEscape) {
  Result r;
  // Set so that the test can show it stays out of the digest: the expected text has no key for it.
  r.StorageWrite =
      StorageWrite{.State = "available", .MeasuredAt = Stamp("2026-03-01T10:00:00Z"), .ValidForSeconds = 30};
  // Entries holds a list with nothing in it, which is written as [] and not as null.
  r.PathOwnership = pathownership::Snapshot{
      .RepositoryUUID = "0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d", .Revision = 12, .Entries = {{}}};
  r.RepositoryState = "active";
  r.Schema = std::string(kSchemaV3);
  r.RepoID = kRepoA;
  r.Reservations = std::vector<Reservation>{{
      .OwnerRealmID = kRealmA,
      .Path = "docs/<a>&b.txt",
      .Token = "opaquelocktoken:\"q\"\\x",
      .OwnerID = "ann\b\f\x01\x1f\x7f",
      // é, then a lone byte, a cut-off sequence, an encoded surrogate and an
      // overlong form: every byte that is not UTF-8 becomes one \ufffd.
      .Comment = "\xc3\xa9\xff\xe2\x82|\xed\xa0\x80|\xc0\x80",
      .CreatedAt = "2026-03-01T10:00:00+02:00",
  }};
  r.AsOf = Stamp("2026-03-01T10:00:00.5+05:30");
  r.Generation = "g-1";
  r.Detail = "a\u2028b\u2029c";
  r.ViewGeneration = 7;
  r.ViewGeneratedAt = Stamp("2026-03-01T09:00:00Z");

  // Raw literals cannot hold \x escapes, so the 0x7f byte and é sit in ordinary literals between
  // them.
  const std::string content =
      R"({"path_ownership":{"repository_uuid":"0b6d7c3e-6d4f-4f0e-9a58-6a2f0f1b2c3d","revision":12,"entries":[]},)"
      R"("repository_state":"active","schema":"tavrel.reservation/v3","repo_id":"8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d",)"
      R"("reservations":[{"owner_realm_id":"4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60","path":"docs/\u003ca\u003e\u0026b.txt",)"
      R"("token":"opaquelocktoken:\"q\"\\x","owner_id":"ann\b\f\u0001\u001f)"
      "\x7f"
      R"(","comment":")"
      "\xc3\xa9"
      R"(\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd","created_at":"2026-03-01T10:00:00+02:00"}],)"
      R"("stale":false,"unknown":false,"as_of":"0001-01-01T00:00:00Z","detail":"a\u2028b\u2029c","view_generation":7})";
  const std::string text = R"({"Scope":")" + kScopeAB + R"(","Result":)" + content + "}";
  const std::string digest = "607c0bffc652480bc67267a16c148472bfc2287cc66fbfdf9b8ca53dfa5eb16b";
  // Guards the hand-written text first. A slip in it ends the test here, so a later mismatch
  // points to the encoder and not to the expectation.
  ASSERT_EQ(base::Sha256Hex(text), digest);

  // Works on a copy, because BatchVersion below must get the full record and drop these four
  // values itself. A reset AsOf is still written, as year 0001, while the other three keys
  // disappear. ViewGeneration stays and counts towards the digest.
  Result stripped = r;
  stripped.AsOf.reset();
  stripped.Generation.clear();
  stripped.ViewGeneratedAt.reset();
  stripped.StorageWrite.reset();
  EXPECT_EQ(Encode(stripped), content);
  EXPECT_EQ(BatchVersion(kScopeAB, r), digest);
}

// Reservations is left unset, so its key is still written, with null. The unset path ownership,
// detail and view generation leave no key at all.
TEST(CanonicalEncoding, BatchVersionKeepsNullApartFromAnEmptyList) {
  Result r;
  r.OwnershipDetail = "not indexed yet";
  r.RepositoryState = "active";
  r.Schema = std::string(kSchemaV3);
  r.RepoID = kRepoA;
  r.AsOf = Stamp("2026-03-01T10:00:00-07:00");
  r.Generation = "g-2";
  const std::string text = R"({"Scope":")" + kScopeAB +
                           R"(","Result":{"ownership_detail":"not indexed yet","repository_state":"active",)"
                           R"("schema":"tavrel.reservation/v3","repo_id":"8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d",)"
                           R"("reservations":null,"stale":false,"unknown":false,"as_of":"0001-01-01T00:00:00Z"}})";
  const std::string digest = "b3aacf3c8d527ebe6b2aed6cdda977692bd090738242d79e44ab613c5dc9d858";
  ASSERT_EQ(base::Sha256Hex(text), digest);
  EXPECT_EQ(BatchVersion(kScopeAB, r), digest);
  // Engages the field with an empty list; nothing else changes, so the digest must differ because
  // of that alone.
  r.Reservations.emplace();
  EXPECT_NE(BatchVersion(kScopeAB, r), digest);
}

// Fills a view with characters that need escaping and with stamps of mixed offsets.
// ActiveOperations is left unset, and callers clear or replace fields on their own copy.
clientview::View EscapingView() {
  clientview::View v;
  v.Schema = std::string(clientview::kSchema);
  v.ServerDisplayName = "Home & Office";
  v.ClientID = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  v.RealmID = kRealmA;
  v.RealmAlias = "acme";
  v.Generation = 42;
  v.GeneratedAt = Stamp("2026-03-01T08:00:00+01:00");
  v.MinimumClientVersion = "1.2\b";
  v.ClientRole = "normal";
  v.Capabilities = clientview::Capabilities{.CanCreateRepositories = true};
  v.Repositories = {{.RepoID = kRepoA,
                     .DisplayName = "Plans\u2028Q1",
                     .URL = "svn+ssh://_tavrel-client@host/repos/plans",
                     .Access = "rw",
                     .State = "active",
                     .MetadataDigest = "\f"}};
  v.LockReleaseRequests = {{.RequestID = "1d2c3b4a-5f60-4c1e-8a52-3b7d4d2a8f0e",
                            .RepoID = kRepoA,
                            .Path = "docs/plan.txt",
                            .ObservedLockID = "opaquelocktoken:1",
                            .Role = "holder",
                            .State = "pending",
                            .CreatedAt = Stamp("2026-03-01T10:00:00.120+02:00"),
                            .UpdatedAt = Stamp("2026-03-01T10:00:00.120000001-03:30"),
                            .ExpiresAt = Stamp("2026-03-02T10:00:00Z")}};
  return v;
}

// Ends in a comma right after realm_id, because the next key varies: realm_alias if set, otherwise
// generation. The braces opened here are closed by each test's last fragment.
const std::string kViewHead =
    R"({"Server":"srv\u003c1\u003e","View":{"schema":"tavrel.client-view/v2","server_display_name":"Home \u0026 Office",)"
    R"("client_id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","realm_id":"4c1e0a52-3b7d-4d2a-8f0e-1d2c3b4a5f60",)";
// Has no trailing comma, so whatever follows must start with one.
const std::string kViewRepos =
    R"("repositories":[{"repo_id":"8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d","display_name":"Plans\u2028Q1",)"
    R"("url":"svn+ssh://_tavrel-client@host/repos/plans","access":"rw","state":"active","metadata_digest":"\f"}])";

// GeneratedAt is set in the fixture yet appears as year 0001, so its value does not reach the
// digest. Lock request stamps do: .120 shortens to .12, while .120000001 keeps all nine digits.
// Unset operations are written as null.
TEST(CanonicalEncoding, BatchScopeOfAViewWithOffsetsAndEscapes) {
  const std::string text =
      kViewHead +
      R"("realm_alias":"acme","generation":42,"generated_at":"0001-01-01T00:00:00Z","minimum_client_version":"1.2\b",)"
      R"("client_role":"normal","capabilities":{"can_create_repositories":true},)" +
      kViewRepos +
      R"(,"lock_release_requests":[{"request_id":"1d2c3b4a-5f60-4c1e-8a52-3b7d4d2a8f0e",)"
      R"("repo_id":"8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d","path":"docs/plan.txt","observed_lock_id":"opaquelocktoken:1",)"
      R"("role":"holder","state":"pending","created_at":"2026-03-01T10:00:00.12+02:00",)"
      R"("updated_at":"2026-03-01T10:00:00.120000001-03:30","expires_at":"2026-03-02T10:00:00Z"}],)"
      R"("active_operations":null}})";
  const std::string digest = "73e99a1d9dbf8f1625480b001b55da8a79e313cf9733189590ec1125e408a148";
  ASSERT_EQ(base::Sha256Hex(text), digest);
  EXPECT_EQ(BatchScope("srv<1>", EscapingView()).value(), digest);
}

TEST(CanonicalEncoding, BatchScopeKeepsCarriedOperationsAsWritten) {
  clientview::View v = EscapingView();
  // Once emptied, these three leave no key behind, unlike unset operations, which still show as
  // null.
  v.RealmAlias.clear();
  v.Capabilities.reset();
  v.LockReleaseRequests.clear();
  // Raw JSON keeps its own escapes and numbers; only <, >, &, U+2028 and
  // U+2029 are escaped in it, and white space goes.
  v.ActiveOperations = std::vector<std::string>{R"({"op": "move", "note": "\u0008<x>"})", "[1, 2.50, \"\u2028\"]"};
  const std::string text =
      kViewHead +
      R"("generation":42,"generated_at":"0001-01-01T00:00:00Z","minimum_client_version":"1.2\b","client_role":"normal",)" +
      kViewRepos + R"(,"active_operations":[{"op":"move","note":"\u0008\u003cx\u003e"},[1,2.50,"\u2028"]]}})";
  const std::string digest = "9de75867f5be1c166ad7a034b0eb2ca66054166c58d3a14201da631fda1593a4";
  ASSERT_EQ(base::Sha256Hex(text), digest);
  EXPECT_EQ(BatchScope("srv<1>", v).value(), digest);
}

TEST(CanonicalEncoding, BatchScopeIsNotMisledByKeysInsideStrings) {
  clientview::View v = EscapingView();
  v.RealmAlias.clear();
  v.Capabilities.reset();
  v.LockReleaseRequests.clear();
  // The name imitates the keys generated_at and active_operations. Code that searched the encoded
  // text for them could alter this string; the expected text keeps it whole, with its quotes
  // escaped, and resets only the real generated_at.
  v.Repositories[0].DisplayName = "x\",\"generated_at\":\"y\",\"active_operations\":\b";
  // An engaged but empty list gives [], in contrast to the null of the unset field.
  v.ActiveOperations.emplace();
  const std::string text =
      kViewHead +
      R"("generation":42,"generated_at":"0001-01-01T00:00:00Z","minimum_client_version":"1.2\b","client_role":"normal",)"
      R"("repositories":[{"repo_id":"8f14e45f-ceea-467f-a0e6-4c8a1e2b3c4d",)"
      R"("display_name":"x\",\"generated_at\":\"y\",\"active_operations\":\b",)"
      R"("url":"svn+ssh://_tavrel-client@host/repos/plans","access":"rw","state":"active","metadata_digest":"\f"}],)"
      R"("active_operations":[]}})";
  const std::string digest = "30c9a8de29f93ed1b65af4d820fff7f19f4ea306ad1457de59115558ffb3c403";
  ASSERT_EQ(base::Sha256Hex(text), digest);
  EXPECT_EQ(BatchScope("srv<1>", v).value(), digest);
}

}  // namespace
}  // namespace tavrel::reservation::v1
