// codec_test.cpp: strict decoding and encoding of control records.
#include "pkg/control/v1/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::control::v1 {
namespace {

using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

TEST(StrictDecoding, Table) {
  struct Case {
    std::string json;
    const char* want;  // nullptr: decodes
  };
  // Rows that look alike differ on purpose. The empty text is refused while "null" and "{}"
  // decode, and keys match by exact case. After the first value, white space is accepted, a second
  // value gives "multiple JSON values", and a stray x gives a syntax error. In the row with
  // "extra" followed by {}, the unknown field is the expected error, so a fault in the first value
  // wins over what trails it.
  const Case cases[] = {
      {R"({"content_bytes":1,"paths":2})", nullptr},
      {"{\"content_bytes\":1}\n\t ", nullptr},
      {"null", nullptr},
      {"{}", nullptr},
      {R"({"content_bytes":null})", nullptr},
      {"", "payload is required"},
      {R"({"content_bytes":1,"extra":true})", "json: unknown field \"extra\""},
      {R"({"Content_Bytes":1})", "json: unknown field \"Content_Bytes\""},
      {R"({"content_bytes":1} {})", "multiple JSON values"},
      {R"({"content_bytes":1} 7)", "multiple JSON values"},
      {R"({"content_bytes":1} x)", "json: invalid character 'x' looking for beginning of value"},
      {R"({"extra":1} {})", "json: unknown field \"extra\""},
      {R"({"content_bytes":"1"})",
       "json: cannot unmarshal string into field StoragePreflightPayload.content_bytes of type int64"},
      {R"({"content_bytes":1.5})",
       "json: cannot unmarshal number 1.5 into field StoragePreflightPayload.content_bytes of type int64"},
      {R"({"content_bytes":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field StoragePreflightPayload.content_bytes of type "
       "int64"},
      {"[]", "json: cannot unmarshal array into value of type StoragePreflightPayload"},
      {R"({"content_bytes":)", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps values decoded by an earlier row out of the next one.
    StoragePreflightPayload p;
    if (c.want == nullptr) {
      EXPECT_THAT(DecodeStrict(c.json, p), IsOk()) << c.json;
    } else {
      EXPECT_THAT(DecodeStrict(c.json, p), FailsWith(c.want)) << c.json;
    }
  }
  StoragePreflightPayload p;
  // The decoder checks type and width, not meaning: -3 passes as a byte count. 9223372036854775807
  // is the largest int64, one below the number the table expects to be refused.
  ASSERT_THAT(DecodeStrict(R"({"content_bytes":-3,"paths":9223372036854775807})", p), IsOk());
  EXPECT_EQ(p.ContentBytes, -3);
  EXPECT_EQ(p.Paths, INT64_MAX);
}

TEST(StrictDecoding, NestedRecordsAndInlineKeys) {
  UpdatePublicSharePayload p;
  // The slug, object_map and do-not-follow keys sit beside channel_id in the JSON, yet they land
  // in the nested Declaration member.
  ASSERT_THAT(DecodeStrict(R"({"channel_id":"c","keep_password":true,"slug":"s","object_map":[{"public_id":"p",)"
                           R"("repo_path":"a","display_name":"A","size":7}],"do-not-follow":2})",
                           p),
              IsOk());
  EXPECT_EQ(p.ChannelID, "c");
  EXPECT_TRUE(p.KeepPassword);
  EXPECT_EQ(p.Declaration.Slug, "s");
  // This has to be an ASSERT, since the next check indexes element 0.
  ASSERT_EQ(p.Declaration.Objects.size(), 1u);
  EXPECT_EQ(p.Declaration.Objects[0].Size, 7);
  EXPECT_EQ(p.Declaration.DoNotFollow, 2);

  // Strictness reaches into array elements; the message gives the bare key without its path.
  EXPECT_THAT(DecodeStrict(R"({"object_map":[{"public_id":"p","colour":"red"}]})", p),
              FailsWith("json: unknown field \"colour\""));
  // The path in a type error follows the JSON keys: it has neither the array index nor the
  // Declaration member that holds object_map.
  EXPECT_THAT(DecodeStrict(R"({"object_map":[{"size":"7"}]})", p),
              FailsWith("json: cannot unmarshal string into field UpdatePublicSharePayload.object_map.size of type "
                        "int64"));
  EXPECT_THAT(DecodeStrict(R"({"recipients":"a@b"})", p),
              FailsWith("json: cannot unmarshal string into field UpdatePublicSharePayload.recipients of type "
                        "[]string"));

  // Maps take any key; their values must be texts.
  LoadRepositoryDumpResult r;
  ASSERT_THAT(DecodeStrict(R"({"tool_versions":{"svnadmin":"1.14.2","any key":"x"}})", r), IsOk());
  EXPECT_EQ(r.ToolVersions.at("any key"), "x");
  // For a map, the offending key becomes the last part of the path. The message says just
  // "number", whereas a bad integer field also quotes the literal.
  EXPECT_THAT(DecodeStrict(R"({"tool_versions":{"svnadmin":1}})", r),
              FailsWith("json: cannot unmarshal number into field LoadRepositoryDumpResult.tool_versions.svnadmin of "
                        "type string"));
}

TEST(StrictDecoding, RawAndBase64Members) {
  Result r;
  // A raw member keeps the JSON text itself, so null arrives as the four letters "null". Validate
  // for results accepts both that text and an empty one as no payload in an error result.
  ASSERT_THAT(DecodeStrict(R"({"result":null})", r), IsOk());
  EXPECT_EQ(r.Result, "null");
  ASSERT_THAT(DecodeStrict(R"({"result":{"b":[1,"<"]}})", r), IsOk());
  EXPECT_EQ(r.Result, R"({"b":[1,"<"]})");
  // Unlike the raw member, an optional record given as null stays empty.
  ASSERT_THAT(DecodeStrict(R"({"error":null})", r), IsOk());
  EXPECT_FALSE(r.Error.has_value());

  FetchQuarantineResult f;
  // Eight base64 characters with one pad give 8 / 4 * 3 - 1 = 5 bytes. Without the pad, the seven
  // characters below are refused.
  ASSERT_THAT(DecodeStrict(R"({"payload":"aGVsbG8="})", f), IsOk());
  EXPECT_EQ(f.Payload, "hello");
  EXPECT_THAT(DecodeStrict(R"({"payload":"aGVsbG8"})", f),
              FailsWith("illegal base64 data: length is not a multiple of 4"));
}

TEST(Encoding, DeclaredOrderAndLeftOutMembers) {
  UpdatePublicSharePayload p;
  p.ChannelID = "c";
  p.Declaration.RepoID = "r";
  p.Declaration.SourceRoot = ".";
  p.Declaration.Slug = "s";
  // False keep_password and unset do-not-follow are left out, but an empty object_map is still
  // written as [].
  EXPECT_EQ(*Marshal(p), R"({"channel_id":"c","repo_id":"r","source_root":".","slug":"s","object_map":[]})");
  p.KeepPassword = true;
  p.Declaration.DoNotFollow = 0;  // present, even though zero
  p.Declaration.Objects.push_back({.PublicID = "p", .RepoPath = "a<b", .DisplayName = "A"});
  EXPECT_EQ(*Marshal(p), R"({"channel_id":"c","keep_password":true,"repo_id":"r","source_root":".","slug":"s",)"
                         R"("do-not-follow":0,"object_map":[{"public_id":"p","repo_path":"a\u003cb",)"
                         R"("display_name":"A"}]})");

  Result r;
  // Marshal applies no envelope rules: a blank record encodes, although Validate would refuse its
  // schema. An empty raw result is omitted here, while the ticket below writes its empty payload
  // as null.
  EXPECT_EQ(*Marshal(r), R"({"schema":"","operation_id":"","request_id":"","type":"","status":"","completed_at":""})");
  Ticket t;
  EXPECT_EQ(
      *Marshal(t),
      R"({"schema":"","operation_id":"","request_id":"","type":"","client_id":"","created_at":"","payload":null})");
  // Raw text is compacted on the way out, and text that is not complete JSON, such as the lone
  // brace below, makes the whole encoding fail.
  t.Payload = "{ \"a\" : 1 }";
  EXPECT_THAT(Marshal(t), IsOk());
  EXPECT_NE(Marshal(t)->find(R"("payload":{"a":1})"), std::string::npos);
  t.Payload = "{";
  EXPECT_FALSE(Marshal(t).has_value());

  // A record read back from its own encoding is the same record.
  UpdatePublicSharePayload back;
  ASSERT_THAT(DecodeStrict(*Marshal(p), back), IsOk());
  // The encodings are compared rather than the records; p still carries the zero do-not-follow and
  // the escaped <, so both must survive the trip.
  EXPECT_EQ(*Marshal(back), *Marshal(p));
}

TEST(Encoding, TimesRoundTrip) {
  RealmRecoveryManifest m;
  // The offset is not preserved: 10:00:00.5 at +01:00 is written as 09:00:00.5Z, the same instant
  // in UTC.
  m.CreatedAt = base::ParseRFC3339("2026-03-01T10:00:00.5+01:00")->time;
  auto text = Marshal(m);
  ASSERT_THAT(text, IsOk());
  EXPECT_NE(text->find(R"("created_at":"2026-03-01T09:00:00.5Z")"), std::string::npos);
  // An absent time is the zero time, and reads back as absent.
  EXPECT_NE(text->find(R"("download_until":"0001-01-01T00:00:00Z")"), std::string::npos);
  RealmRecoveryManifest back;
  ASSERT_THAT(DecodeStrict(*text, back), IsOk());
  EXPECT_EQ(back.CreatedAt, m.CreatedAt);
  EXPECT_FALSE(back.DownloadUntil.has_value());
  // A string that is not a full timestamp fails in the time parser, while a number is refused
  // earlier as a type mismatch.
  EXPECT_THAT(DecodeStrict(R"({"created_at":"2026-03-01"})", back),
              FailsWith("parse time \"2026-03-01\": not in the form 2006-01-02T15:04:05Z07:00"));
  EXPECT_THAT(DecodeStrict(R"({"created_at":5})", back),
              FailsWith("json: cannot unmarshal number into field RealmRecoveryManifest.created_at of type time"));
}

}  // namespace
}  // namespace tavrel::control::v1
