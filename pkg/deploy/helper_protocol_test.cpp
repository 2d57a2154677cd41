// The deploy endpoint's records: the strict reading of one request, the
// field rules in their order, and the response both sides read.
#include "pkg/deploy/helper_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

constexpr char kOp[] = "7a1b2c3d-0000-4000-8000-000000000001";
constexpr char kReq[] = "7a1b2c3d-0000-4000-8000-000000000002";

HelperRequest ValidRequest() {
  return HelperRequest{std::string(kHelperSchema), kOp, kReq, "client-1", std::string(kActionGenerateIdentity)};
}

TEST(HelperRequestTest, EncodesInKeyOrderAndReadsBack) {
  const std::string text = EncodeHelperRequest(ValidRequest());
  EXPECT_EQ(text,
            "{\"schema\":\"tavrel.deploy-helper/v1\",\"operation_id\":\"7a1b2c3d-0000-4000-8000-000000000001\","
            "\"request_id\":\"7a1b2c3d-0000-4000-8000-000000000002\",\"client_id\":\"client-1\","
            "\"action\":\"generate_identity\"}");
  auto back = DecodeHelperRequest(text + "\n  \r\n");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->OperationID, kOp);
  EXPECT_EQ(back->ClientID, "client-1");
  EXPECT_EQ(back->Action, "generate_identity");
}

TEST(HelperRequestTest, DecodingRefusals) {
  const std::string good = EncodeHelperRequest(ValidRequest());
  std::string extra = good;
  extra.insert(extra.size() - 1, ",\"extra\":1");
  HelperRequest with_braces = ValidRequest();
  with_braces.ClientID = "a}b{\"c";  // brackets inside strings do not end the object
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {extra, "unknown member \"extra\""},
      {good + good, "helper request contains trailing JSON"},
      {good + " 5", "helper request contains trailing JSON"},
      {good + " }", "decode trailing helper input: json: "},
      {good.substr(0, good.size() - 1), "json: unexpected end of JSON input"},
      {"", "json: unexpected end of JSON input"},
      {"[1]", "value is not an object"},
      {EncodeHelperRequest(with_braces) + "x", "decode trailing helper input: json: invalid character 'x'"},
      {std::string(kMaxHelperRequestBytes + 1, ' '), "helper request exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(DecodeHelperRequest(c.input), FailsContaining(c.error)) << c.input.substr(0, 200);
  }
  auto ok = DecodeHelperRequest(EncodeHelperRequest(with_braces));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->ClientID, "a}b{\"c");
}

TEST(HelperRequestTest, ValidationRulesInOrder) {
  const struct {
    const char* name;
    void (*edit)(HelperRequest&);
    std::string op, client;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](HelperRequest&) {}, "", "", ""},
      {"bound and matching", [](HelperRequest&) {}, kOp, "client-1", ""},
      {"braced and urn forms",
       [](HelperRequest& r) {
         r.OperationID = "{7a1b2c3d-0000-4000-8000-000000000001}";
         r.RequestID = "urn:uuid:7a1b2c3d-0000-4000-8000-000000000002";
       },
       "", "", ""},
      {"bare hex form", [](HelperRequest& r) { r.RequestID = "7a1b2c3d000040008000000000000002"; }, "", "", ""},
      {"prove action", [](HelperRequest& r) { r.Action = "prove_service_access"; }, "", "", ""},
      {"schema first",
       [](HelperRequest& r) {
         r.Schema = "v0";
         r.OperationID = "x";
       },
       "", "", "unsupported helper schema \"v0\""},
      {"operation",
       [](HelperRequest& r) {
         r.OperationID = "nope";
         r.ClientID = "";
       },
       "", "", "operation_id must be UUID: invalid UUID \"nope\""},
      {"operation bound", [](HelperRequest&) {}, "7a1b2c3d-0000-4000-8000-0000000000ff", "",
       "operation_id does not match active tunnel"},
      {"client required",
       [](HelperRequest& r) {
         r.ClientID = "";
         r.RequestID = "x";
       },
       "", "", "client_id is required"},
      {"client bound", [](HelperRequest&) {}, kOp, "client-2", "client_id does not match active tunnel"},
      {"request",
       [](HelperRequest& r) {
         r.RequestID = "";
         r.Action = "x";
       },
       "", "", "request_id must be UUID: invalid UUID \"\""},
      {"action", [](HelperRequest& r) { r.Action = "reboot\n"; }, "", "", "unsupported helper action \"reboot\\n\""},
  };
  for (const auto& c : cases) {
    HelperRequest r = ValidRequest();
    c.edit(r);
    auto st = ValidateHelperRequest(r, c.op, c.client);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      EXPECT_THAT(st, FailsWith(c.error)) << c.name;
    }
  }
}

TEST(HelperResponseTest, EncodesOnlyTheMembersOfItsStatus) {
  HelperResponse ok{std::string(kHelperSchema), kOp, kReq, "ok", true, "ssh-ed25519 AAAA", "SHA256:abc", ""};
  EXPECT_EQ(EncodeHelperResponse(ok),
            "{\"schema\":\"tavrel.deploy-helper/v1\",\"operation_id\":\"7a1b2c3d-0000-4000-8000-000000000001\","
            "\"request_id\":\"7a1b2c3d-0000-4000-8000-000000000002\",\"status\":\"ok\","
            "\"identity\":{\"public_key\":\"ssh-ed25519 AAAA\",\"fingerprint\":\"SHA256:abc\"}}\n");
  HelperResponse err{std::string(kHelperSchema), "", "", "error", false, "", "", "client_id is required"};
  EXPECT_EQ(EncodeHelperResponse(err),
            "{\"schema\":\"tavrel.deploy-helper/v1\",\"operation_id\":\"\",\"request_id\":\"\",\"status\":\"error\","
            "\"error\":\"client_id is required\"}\n");
  HelperResponse plain{std::string(kHelperSchema), kOp, kReq, "ok", false, "", "", ""};
  EXPECT_EQ(EncodeHelperResponse(plain).find("identity"), std::string::npos);

  for (const HelperResponse& r : {ok, err, plain}) {
    auto back = DecodeHelperResponse(EncodeHelperResponse(r));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->Status, r.Status);
    EXPECT_EQ(back->HasIdentity, r.HasIdentity);
    EXPECT_EQ(back->PublicKey, r.PublicKey);
    EXPECT_EQ(back->Fingerprint, r.Fingerprint);
    EXPECT_EQ(back->Error, r.Error);
    EXPECT_EQ(back->OperationID, r.OperationID);
  }
}

TEST(HelperResponseTest, WorkerRefusesMalformedResponses) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"{\"schema\":\"other\",\"operation_id\":\"\",\"request_id\":\"\",\"status\":\"ok\"}",
       "unsupported helper schema \"other\""},
      {"{\"schema\":\"tavrel.deploy-helper/v1\",\"operation_id\":\"\",\"request_id\":\"\",\"status\":\"maybe\"}",
       "unsupported helper status \"maybe\""},
      {"{\"schema\":\"tavrel.deploy-helper/v1\",\"operation_id\":\"\",\"request_id\":\"\",\"status\":\"error\"}",
       "error status without error"},
      {"{\"schema\":\"tavrel.deploy-helper/v1\",\"operation_id\":\"\",\"request_id\":\"\",\"status\":\"ok\","
       "\"more\":true}",
       "unknown member \"more\""},
      {"not json", "decode helper response: json: "},
  };
  for (const auto& c : cases) EXPECT_THAT(DecodeHelperResponse(c.input), FailsContaining(c.error)) << c.input;
}

}  // namespace
}  // namespace tavrel::deploy
