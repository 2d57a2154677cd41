/*
 * Fixes the JSON form of the Vozuv records and the errors of their parsers. The encode tests
 * compare complete strings, which pins key order, escaping and the choice of which zero fields are
 * dropped. The parse tests build bodies from small text pieces, or from Encode itself, and check
 * that strict decoding refuses unknown members, wrong types and trailing text. ParseResponse must
 * also enforce the status rules, while ParseRequest has to let a rule-breaking request through.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::vozuv::v1 {
namespace {

using testing::IsOk;

// Lower case and hyphenated, so that it passes the canonical check in ParseResponse.
constexpr const char* kID = "fedcba98-7654-4321-8fed-cba987654321";
const std::string kDigest(64, 'a');

TEST(RecordEncode, RequestLeavesOutZeroFields) {
  Request r;
  r.RequestID = kID;
  r.Operation = std::string(kOperationPutWindow);
  // Filled by position: repository, path, generation, size, digest.
  r.Identity = {"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "a/b", "11111111-2222-4333-8444-555555555555", 10, kDigest};
  r.PayloadSize = 10;
  // Revision, offset, transfer_id and confirmation_token are zero or empty and must not appear,
  // whereas payload_size 10 follows directly after the identity. The schema is present without
  // having been set.
  EXPECT_EQ(Encode(r),
            "{\"schema\":\"tavrel.vozuv/v1\",\"request_id\":\"fedcba98-7654-4321-8fed-cba987654321\","
            "\"operation\":\"PUT_WINDOW\",\"identity\":{\"logical_repo_id\":\"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0\","
            "\"logical_path\":\"a/b\",\"generation_id\":\"11111111-2222-4333-8444-555555555555\",\"expected_size\":10,"
            "\"sha256\":\"" +
                kDigest + "\"},\"payload_size\":10}");
}

TEST(RecordEncode, DiscoveryKeepsEmptyIdentityKeysAndAllFieldsInOrder) {
  Request d;
  d.RequestID = kID;
  d.Operation = std::string(kOperationGetDiscover);
  d.Identity = {"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "x<y>&z", "", 0, ""};
  d.Revision = 4;
  EXPECT_EQ(Encode(d),
            "{\"schema\":\"tavrel.vozuv/v1\",\"request_id\":\"fedcba98-7654-4321-8fed-cba987654321\","
            "\"operation\":\"GET_DISCOVER\",\"identity\":{\"logical_repo_id\":\"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0\","
            "\"logical_path\":\"x\\u003cy\\u003e\\u0026z\",\"generation_id\":\"\",\"expected_size\":0,\"sha256\":\"\"},"
            "\"revision\":4}");

  // Starts from d, so revision 4 is kept, and sets the remaining optional members.
  Request g = d;
  g.TransferID = "t";
  g.ConfirmationToken = "c";
  g.Offset = 5;
  g.PayloadSize = 6;
  // The closing brace in the searched text shows that payload_size is the last member, and the
  // commas show that nothing stands between the others.
  EXPECT_NE(Encode(g).find("\"revision\":4,\"transfer_id\":\"t\",\"confirmation_token\":\"c\",\"offset\":5,"
                           "\"payload_size\":6}"),
            std::string::npos);
}

TEST(RecordEncode, ResponseResultAndError) {
  Response ok;
  ok.RequestID = kID;
  ok.Operation = std::string(kOperationPutStatus);
  ok.Status = std::string(kStatusOK);
  // Offset 0 is deliberate: a result has to write it, unlike a request.
  ok.Result = v1::Result{.GenerationID = "g", .Offset = 0, .State = "staging"};
  EXPECT_EQ(Encode(ok),
            "{\"schema\":\"tavrel.vozuv/v1\",\"request_id\":\"fedcba98-7654-4321-8fed-cba987654321\","
            "\"operation\":\"PUT_STATUS\",\"status\":\"ok\",\"result\":{\"generation_id\":\"g\",\"offset\":0,"
            "\"state\":\"staging\"}}");

  // Gives every member a value other than zero, so that none is dropped and the full key order
  // becomes visible. Designated initializers must keep the order in which the struct declares its
  // members.
  v1::Result full{.GenerationID = "g",
                  .TransferID = "t",
                  .Offset = 1,
                  .State = "local",
                  .Revision = 2,
                  .ExpectedSize = 3,
                  .SHA256 = "s",
                  .Identity = Identity{"r", "p", "g", 3, "s"},
                  .PayloadSize = 4,
                  .ExpiresAt = "2026-01-01T00:00:00Z"};
  EXPECT_EQ(Encode(full),
            "{\"generation_id\":\"g\",\"transfer_id\":\"t\",\"offset\":1,\"state\":\"local\",\"revision\":2,"
            "\"expected_size\":3,\"sha256\":\"s\",\"identity\":{\"logical_repo_id\":\"r\",\"logical_path\":\"p\","
            "\"generation_id\":\"g\",\"expected_size\":3,\"sha256\":\"s\"},\"payload_size\":4,"
            "\"expires_at\":\"2026-01-01T00:00:00Z\"}");

  // The details go in as offset, b and are expected as b, offset: their keys come out sorted,
  // independent of the order of insertion.
  ErrorBody e{"VOZUV-2003", "vozuv.offset_conflict", "offset conflicts", {{"offset", "10"}, {"b", "x"}}};
  EXPECT_EQ(Encode(e),
            "{\"code\":\"VOZUV-2003\",\"key\":\"vozuv.offset_conflict\",\"message\":\"offset conflicts\","
            "\"details\":{\"b\":\"x\",\"offset\":\"10\"}}");
  // Once the map is empty, the "details" key has to vanish too, not turn into {}.
  e.Details.clear();
  EXPECT_EQ(Encode(e), "{\"code\":\"VOZUV-2003\",\"key\":\"vozuv.offset_conflict\",\"message\":\"offset conflicts\"}");
}

// Puts rest straight after the status member, so a piece must bring its own leading comma, and an
// empty rest adds nothing. Nothing is escaped, which lets a case inject any members it likes.
std::string response(std::string_view status, std::string_view rest) {
  return "{\"schema\":\"tavrel.vozuv/v1\",\"request_id\":\"" + std::string(kID) +
         "\",\"operation\":\"PUT_WINDOW\",\"status\":\"" + std::string(status) + "\"" + std::string(rest) + "}";
}

// Both pieces begin with a comma for response() and can be joined, which is how the cases with
// result and error together are made.
constexpr const char* kResult = ",\"result\":{\"generation_id\":\"g\",\"offset\":5,\"state\":\"staging\"}";
constexpr const char* kError =
    ",\"error\":{\"code\":\"VOZUV-2003\",\"key\":\"vozuv.offset_conflict\",\"message\":\"m\"}";

// Most rows break one rule. Where a row breaks two, the earlier check must win: the body with the
// v0 schema also lacks a result, and the one with the upper-case request_id has no status. The
// rows with unknown keys cover the top level, result, identity and error, since each of these
// objects is read by its own strict reader.
TEST(ParseResponse, Rules) {
  const struct {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted; otherwise contained in the error
  } cases[] = {
      {"ok", response("ok", kResult), ""},
      {"continue", response("continue", kResult), ""},
      {"error", response("error", kError), ""},
      {"trailing white space", response("ok", kResult) + " \n\t\r", ""},
      {"second value", response("ok", kResult) + " {}", "trailing JSON value"},
      {"trailing garbage", response("ok", kResult) + "x", "trailing JSON value"},
      {"unknown key", response("ok", std::string(kResult) + ",\"extra\":1"), "unknown member \"extra\""},
      {"unknown result key", response("ok", ",\"result\":{\"offset\":1,\"more\":2}"), "unknown member \"more\""},
      {"unknown identity key", response("ok", ",\"result\":{\"identity\":{\"logical_path\":\"a\",\"x\":1}}"),
       "unknown member \"x\""},
      {"unknown error key",
       response("error", ",\"error\":{\"code\":\"c\",\"key\":\"k\",\"message\":\"m\",\"hint\":\"h\"}"),
       "unknown member \"hint\""},
      {"details must be text",
       response("error", ",\"error\":{\"code\":\"c\",\"key\":\"k\",\"message\":\"m\",\"details\":{\"offset\":3}}"),
       "details member \"offset\" must be a string"},
      {"wrong type", response("ok", ",\"result\":{\"offset\":\"5\"}"), "must be an integer"},
      {"not an object", "[1]", "not an object"},
      {"syntax error first", "{\"schema\": x} {}", "invalid character"},
      {"schema", "{\"schema\":\"tavrel.vozuv/v0\",\"request_id\":\"" + std::string(kID) + "\",\"status\":\"ok\"}",
       "unsupported Vozuv schema \"tavrel.vozuv/v0\""},
      {"request id", "{\"schema\":\"tavrel.vozuv/v1\",\"request_id\":\"FEDCBA98-7654-4321-8FED-CBA987654321\"}",
       "request_id must be a canonical UUID"},
      {"continue with error too", response("continue", std::string(kResult) + kError),
       "successful Vozuv response must carry only result"},
      {"ok without result", response("ok", ""), "successful Vozuv response must carry only result"},
      {"ok with null result", response("ok", ",\"result\":null"), "successful Vozuv response must carry only result"},
      {"error with empty key", response("error", ",\"error\":{\"code\":\"VOZUV-2003\",\"key\":\"\",\"message\":\"m\"}"),
       "failed Vozuv response must carry only error"},
      {"error with result", response("error", std::string(kError) + kResult),
       "failed Vozuv response must carry only error"},
      {"other status", response("done", kResult), "invalid Vozuv response status"},
  };
  for (const auto& c : cases) {
    auto got = ParseResponse(c.body);
    // An empty error text marks a row that must be accepted.
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else {
      // Only a part of the message is compared, because the errors of the JSON layer carry wording
      // beyond what these rules fix.
      EXPECT_THAT(got, testing::FailsContaining(c.error)) << c.name;
    }
  }
  // The second value follows without white space here, and the complete message is compared.
  EXPECT_EQ(base::ErrorText(ParseResponse(response("ok", kResult) + "{}")), "trailing JSON value");
}

TEST(ParseResponse, KeepsEveryField) {
  Response want;
  want.RequestID = kID;
  want.Operation = std::string(kOperationGetDiscover);
  want.Status = std::string(kStatusOK);
  // TransferID, ExpectedSize, SHA256 and PayloadSize stay unset on purpose: Encode drops them, and
  // the decoder must bring them back as zero. Offset 0 takes the other way and travels as a
  // written member.
  want.Result = v1::Result{.GenerationID = "g",
                           .Offset = 0,
                           .State = "ready",
                           .Revision = 9,
                           .Identity = Identity{"r", "a/b", "g", 12, kDigest},
                           .ExpiresAt = "later"};
  auto got = ParseResponse(Encode(want));
  ASSERT_THAT(got, IsOk());
  // Equality covers the whole record, including the optional error that has to stay unset.
  EXPECT_EQ(*got, want);

  Response err;
  err.RequestID = kID;
  err.Operation = std::string(kOperationPutWindow);
  err.Status = std::string(kStatusError);
  // An error response carries no result, otherwise ParseResponse would refuse it. The offset in
  // the details is text, as the decoder demands.
  err.Error = ErrorBody{"VOZUV-2003", "vozuv.offset_conflict", "m", {{"offset", "4096"}}};
  auto back = ParseResponse(Encode(err));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, err);
}

TEST(ParseRequest, StrictAndTypesOnly) {
  Request r;
  r.RequestID = kID;
  r.Operation = std::string(kOperationGetWindow);
  // Together with the lines below, this fills every field of the request, so that a member
  // forgotten on either side breaks the comparison.
  r.Identity = {"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "a/b", "11111111-2222-4333-8444-555555555555", 10, kDigest};
  r.Revision = 3;
  r.TransferID = "t";
  r.ConfirmationToken = "c";
  r.Offset = 2;
  r.PayloadSize = 8;
  auto back = ParseRequest(Encode(r));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, r);

  // The rules are the server's next step: a request that breaks them still
  // decodes, so that the answer can echo its identifier.
  auto broken = ParseRequest("{\"schema\":\"other\",\"request_id\":\"x\",\"operation\":\"NOPE\"}");
  // Schema, request_id and operation are all wrong, and the identity is missing, yet decoding
  // succeeds because the types fit.
  ASSERT_THAT(broken, IsOk());
  EXPECT_EQ(broken->Schema, "other");
  EXPECT_EQ(broken->RequestID, "x");

  // The trailing value is refused even though the request before it is complete.
  EXPECT_THAT(ParseRequest(Encode(r) + "{}"), testing::FailsWith("trailing JSON value"));
  // A misspelt or newer member fails at the top level, and the next check shows the same inside
  // the identity.
  EXPECT_THAT(ParseRequest("{\"schema\":\"tavrel.vozuv/v1\",\"window\":1}"),
              testing::FailsContaining("unknown member \"window\""));
  EXPECT_THAT(ParseRequest("{\"identity\":{\"logical_path\":\"a\",\"size\":1}}"),
              testing::FailsContaining("unknown member \"size\""));
  // A fraction is refused, not rounded to 1 or 2.
  EXPECT_THAT(ParseRequest("{\"offset\":1.5}"), testing::FailsContaining("must be an integer"));
}

}  // namespace
}  // namespace tavrel::vozuv::v1
