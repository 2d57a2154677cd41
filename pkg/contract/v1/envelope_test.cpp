/*
 * Pins the wire behaviour of the contract's requests, responses, error bodies and events, mostly
 * by comparing exact JSON text. Requests are built, validated, encoded and decoded; responses and
 * events are encoded and read back, so a change of key order, escaping or omission rule shows up
 * as a byte difference. Decoding and validation are separate steps here: a line can decode well
 * and still be refused by Validate. The tests share no mutable state, and each starts from values
 * it builds itself.
 */
#include "pkg/contract/v1/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::contract::v1 {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Baseline that passes Validate even with repo_id and payload empty, so a test can spoil one
// member and know that any refusal comes from that change.
Request Valid() {
  return Request{.protocol = std::string(kProtocol),
                 .request_id = "r1",
                 .client_id = "tavrelctl",
                 .command = "repo.status",
                 .repo_id = "",
                 .payload = ""};
}

// Each case mutates a fresh valid request and checks which complaint comes back. Protocol is
// compared exactly, with no trimming or case folding, while the other required members are refused
// when they hold only whitespace.
TEST(RequestValidate, FirstFailingCheckWins) {
  struct Case {
    const char* name;
    void (*mutate)(Request&);
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](Request&) {}, ""},
      {"version two", [](Request& r) { r.protocol = "tavrel.contract/v2"; },
       "unsupported protocol: tavrel.contract/v2"},
      {"protocol not trimmed", [](Request& r) { r.protocol = " tavrel.contract/v1"; },
       "unsupported protocol:  tavrel.contract/v1"},
      {"protocol case", [](Request& r) { r.protocol = "TAVREL.contract/v1"; }, "unsupported protocol: TAVREL"},
      {"blank request id beats the rest",
       [](Request& r) {
         // Three members are blank at once, yet only request_id is reported, which fixes its check
         // ahead of those for client_id and command.
         r.request_id = "   ";
         r.client_id = "";
         r.command = "";
       },
       "missing request_id"},
      {"blank client id", [](Request& r) { r.client_id = "\t\n"; }, "missing client_id"},
      {"blank command", [](Request& r) { r.command = " "; }, "missing command"},
      {"padded command passes", [](Request& r) { r.command = " repo.status "; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Valid();
    c.mutate(r);
    // Taken after the mutation, so the comparison below proves that Validate leaves the command's
    // padding alone: " repo.status " passes and must still have both spaces afterwards.
    std::string before = r.command;
    if (std::string(c.want).empty()) {
      EXPECT_THAT(r.Validate(), IsOk());
    } else {
      EXPECT_THAT(r.Validate(), FailsContaining(c.want));
    }
    EXPECT_EQ(r.command, before);
  }
  // Kept out of the table because a substring match on "unsupported protocol: " would accept any
  // protocol name after it. Exact equality shows that nothing follows the colon and space.
  Request empty_protocol = Valid();
  empty_protocol.protocol = "";
  ASSERT_FALSE(empty_protocol.Validate());
  EXPECT_EQ(empty_protocol.Validate().error().Message(), "unsupported protocol: ");
}

TEST(RequestCodec, WritesKeysInOrderWithNullPayloadAndRoundTrips) {
  Request r = Valid();
  // The two empty members are treated differently: repo_id loses its key, while payload stays as
  // an explicit null.
  EXPECT_EQ(EncodeRequest(r),
            R"({"protocol":"tavrel.contract/v1","request_id":"r1","client_id":"tavrelctl","command":"repo.status",)"
            R"("payload":null})");
  r.repo_id = "repo-1";
  r.payload = R"({ "limit" : 5, "x": "<a>" })";
  std::string line = EncodeRequest(r);
  EXPECT_EQ(line,
            R"({"protocol":"tavrel.contract/v1","request_id":"r1","client_id":"tavrelctl","command":"repo.status",)"
            R"("repo_id":"repo-1","payload":{"limit":5,"x":"\u003ca\u003e"}})");
  auto back = DecodeRequest(line);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->repo_id, "repo-1");
  // The decoded payload is still raw JSON text, so its escapes remain as written; string members
  // such as client_id come back unescaped.
  EXPECT_EQ(back->payload, R"({"limit":5,"x":"\u003ca\u003e"})");
}

TEST(RequestCodec, TheClientsLineEscapesMarkupCharactersEverywhere) {
  Request r = Valid();
  r.client_id = "a<b";
  r.command = "c>d";
  r.repo_id = "e&f";
  r.payload = R"({"<k>":"x & y","n":1})";
  // RequestLine ends its text with a newline, and DecodeRequest below must accept the line with
  // that newline still on it. Markup characters are escaped in the payload's keys as well as in
  // its values.
  std::string line = RequestLine(r);
  EXPECT_EQ(line, R"({"protocol":"tavrel.contract/v1","request_id":"r1","client_id":"a\u003cb","command":"c\u003ed",)"
                  R"("repo_id":"e\u0026f","payload":{"\u003ck\u003e":"x \u0026 y","n":1}})"
                  "\n");
  auto back = DecodeRequest(line);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->client_id, "a<b");
  EXPECT_EQ(back->command, "c>d");
  EXPECT_EQ(back->repo_id, "e&f");
}

TEST(RequestCodec, DecodesLenientlyButRefusesWrongShapes) {
  // Unknown members are ignored, a null member counts as absent, and the
  // payload keeps the bytes it arrived with.
  auto r =
      DecodeRequest(R"({"protocol":"tavrel.contract/v1","request_id":"a","client_id":null,"command":"x","extra":[1,2],)"
                    R"("payload":{"n":1.50}})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->client_id, "");
  // The trailing zero matters: passing the number through a double and printing it again would
  // give 1.5.
  EXPECT_EQ(r->payload, R"({"n":1.50})");

  // A bare null decodes to a request with empty members instead of failing, so it is Validate that
  // turns it away, at the protocol check.
  auto null_line = DecodeRequest("null");
  ASSERT_THAT(null_line, IsOk());
  EXPECT_THAT(null_line->Validate(), FailsWith("unsupported protocol: "));
  EXPECT_EQ(null_line->request_id, "");

  // Escapes and bytes that are not UTF-8 read as the decoder reads them.
  auto escaped = DecodeRequest("{\"command\":\"repo.\\u0073tatus\",\"repo_id\":\"r\xff\"}");
  ASSERT_THAT(escaped, IsOk());
  EXPECT_EQ(escaped->command, "repo.status");
  // The lone byte 0xff is replaced by U+FFFD, whose UTF-8 form is ef bf bd, and decoding goes on.
  EXPECT_EQ(escaped->repo_id, "r\xef\xbf\xbd");

  auto null_payload = DecodeRequest(R"({"payload":null})");
  ASSERT_THAT(null_payload, IsOk());
  // Null and absent payloads both read as empty text, which matches the encoder writing an empty
  // payload as null.
  EXPECT_EQ(null_payload->payload, "");

  struct Case {
    const char* line;
    const char* want;
  };
  const Case bad[] = {
      {R"({"protocol":"tavrel.contract/v1"} {"protocol":"x"})", "trailing data"},
      {R"({"protocol":1})", "\"protocol\" must be a string"},
      {R"({"request_id":true})", "\"request_id\" must be a string"},
      {"[1,2]", "json: cannot decode array"},
      {"42", "json: cannot decode number"},
      {"{not json", "json: "},
      {"", "json: unexpected end of JSON input"},
      // A member named twice would let the last one win.
      {R"({"command":"system.hello","command":"system.shutdown"})", "json: duplicate member \"command\""},
      {R"({"payload":null,"payload":{"a":1}})", "json: duplicate member \"payload\""},
      {R"({"command":"x","payload":{"to":[{"a":1,"a":2}]}})", "json: duplicate member \"a\""},
      // The first wrong member is named as a reader of the whole object
      // names it, whatever the order of the line.
      {R"({"command":2,"protocol":1})", "\"protocol\" must be a string"},
      {R"({"payload":{"b":1,"b":2},"command":"x","command":"y"})", "json: duplicate member \"b\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(DecodeRequest(c.line), FailsContaining(c.want));
  }
  // The line is well-formed JSON of 16 bytes, so only the limit of 8 given as second argument can
  // make it fail.
  EXPECT_THAT(DecodeRequest(R"({"protocol":"x"})", 8), FailsContaining("exceeds"));
}

TEST(ResponseCodec, OkAndErrorForms) {
  // An empty result drops the key altogether, unlike a request's payload. The error form below
  // still writes request_id when it is empty.
  EXPECT_EQ(EncodeResponse(OkResponse("r1")), R"({"protocol":"tavrel.contract/v1","request_id":"r1","status":"ok"})");
  EXPECT_EQ(EncodeResponse(OkResponse("r1", R"({"streaming": true})")),
            R"({"protocol":"tavrel.contract/v1","request_id":"r1","status":"ok","result":{"streaming":true}})");
  std::string line = EncodeResponse(ErrorResponse("", ParseErrorBody("json: bad")));
  EXPECT_EQ(line,
            R"({"protocol":"tavrel.contract/v1","request_id":"","status":"error","error":{"code":"PROTO-0001",)"
            R"("severity":"ERROR","hint":"NONE","message_key":"proto.parse_error","details":{"detail":"json: bad"}}})");
  auto back = DecodeResponse(line);
  ASSERT_THAT(back, IsOk());
  // Must hold before error is dereferenced on the next line.
  ASSERT_TRUE(back->error.has_value());
  EXPECT_EQ(*back->error, ParseErrorBody("json: bad"));
  EXPECT_EQ(back->result, "");
  // A body without details has no details key at all.
  EXPECT_EQ(EncodeResponse(ErrorResponse("q", MissingRepoIDBody())),
            R"({"protocol":"tavrel.contract/v1","request_id":"q","status":"error","error":{"code":"PROTO-0004",)"
            R"("severity":"ERROR","hint":"NONE","message_key":"proto.missing_repo_id"}})");
}

// A record's own encoding goes out as it is: the same bytes as the answer
// that reads and writes its result again, markup characters, non-ASCII
// text, large numbers and empty members included.
TEST(ResponseCodec, AMarshalledResultIsCarriedAsItIs) {
  SystemStatusResult r;
  r.State = "running <&> \"quoted\" za\u017c\u00f3\u0142\u0107 \u2028";
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would turn it
  // into 9007199254740992.
  r.UptimeSec = 9007199254740993;
  r.Repos = -1;
  // PrivateBytes is 2^64 - 1, beyond the signed 64-bit range, so it survives only if unsigned
  // numbers are kept unsigned.
  r.MemorySafety = MemorySafetyStatus{.Phase = "ok",
                                      .PrivateBytes = 18446744073709551615u,
                                      .PhysicalBytes = 0,
                                      .MeasuredAt = "2026-12-29T12:00:00Z",
                                      .LastRestartAt = ""};
  r.Recoveries = std::vector<RecoveryStatus>{RecoveryStatus{.OperationID = "op\t1",
                                                            .ServerID = "s",
                                                            .ServerName = "",
                                                            .KitPath = "/home/u/kit <1>.tkr",
                                                            .AdminContact = "a&b",
                                                            .ArchiveCount = 2,
                                                            .DownloadUntil = "x",
                                                            .AdminGraceUntil = "y"}};
  const std::string text = Marshal(r);
  // OkEncodedResponse takes the text as already encoded, while OkResponse accepts loosely spaced
  // JSON. For Marshal's output both must give identical bytes, so Marshal has to produce compact,
  // escaped text itself.
  EXPECT_EQ(EncodeResponse(OkEncodedResponse("r1", text)), EncodeResponse(OkResponse("r1", text)));
  auto back = DecodeResponse(EncodeResponse(OkEncodedResponse("r1", text)));
  ASSERT_THAT(back, IsOk());
  // Equal bytes alone would not reveal a member that Marshal lost or altered, so the result is
  // also read into a fresh record and compared with the original.
  auto again = Unmarshal<SystemStatusResult>(back->result);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, r);
}

TEST(ErrorBodies, EnvelopeRefusalsCarryTheirCatalogueEntries) {
  struct Case {
    ErrorBody body;
    ErrorBody want;
  };
  // The first three bodies share the code PROTO-0001 and differ by message_key. An unknown command
  // is quoted back with its padding, an empty repo id leaves details empty, and the quiescing body
  // does not carry the text of the error it was given.
  const Case cases[] = {
      {ParseErrorBody("d"), {"PROTO-0001", "ERROR", "NONE", "proto.parse_error", {{"detail", "d"}}}},
      {InvalidEnvelopeBody("missing command"),
       {"PROTO-0001", "ERROR", "NONE", "proto.invalid_envelope", {{"detail", "missing command"}}}},
      {InvalidPayloadBody({{"detail", "x"}}),
       {"PROTO-0001", "ERROR", "NONE", "proto.invalid_payload", {{"detail", "x"}}}},
      {UnknownCommandBody(" repo.status "),
       {"PROTO-0003", "ERROR", "NONE", "proto.unknown_command", {{"command", " repo.status "}}}},
      {MissingRepoIDBody(), {"PROTO-0004", "ERROR", "NONE", "proto.missing_repo_id", {}}},
      {RepoNotFoundBody("r9"), {"PROTO-0005", "ERROR", "NONE", "proto.repo_not_found", {{"repo_id", "r9"}}}},
      {RepoNotFoundBody(""), {"PROTO-0005", "ERROR", "NONE", "proto.repo_not_found", {}}},
      {QuiescingBody(base::Error::New("operation admission is closed")),
       {"SYSTEM-0002", "WARN", "RETRY_BACKOFF", "system.quiescing", {}}},
  };
  for (const auto& c : cases) {
    // Both repo_not_found cases print the same trace, so tell them apart by their details in the
    // failure output.
    SCOPED_TRACE(c.want.message_key);
    EXPECT_EQ(c.body, c.want);
  }
}

TEST(Events, IdentifierFormAndOmittedMembers) {
  // The sequence is written as 16 lower-case hex digits padded with zeros: 42 is 0x2a. With a
  // fixed width, identifiers of non-negative sequences sort as text in numeric order.
  EXPECT_EQ(EventID(42), "000000000000002a");
  EXPECT_EQ(EventID(1), "0000000000000001");
  EXPECT_EQ(EventID(0x7fffffffffffffff), "7fffffffffffffff");

  // The 999 milliseconds show that the timestamp is cut to whole seconds, not rounded: the text
  // ends in :20Z, not :21Z.
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(999)));
  Event ev = NewEvent("", 0, "activity.changed", "", std::nullopt, clock);
  EXPECT_EQ(ev.protocol, kProtocol);
  // The event was made with an empty id and sequence 0. Both are filled in afterwards and must be
  // set together, since the id is derived from the sequence.
  ev.sequence = 42;
  ev.event_id = EventID(42);
  // With no repo id and no payload, both keys are left out; an absent event payload is not written
  // as null.
  EXPECT_EQ(EncodeEvent(ev), R"({"protocol":"tavrel.contract/v1","event_id":"000000000000002a","sequence":42,)"
                             R"("timestamp":"2023-11-14T22:13:20Z","type":"activity.changed"})");

  // old_state comes before new_state, the reverse of alphabetical order, so the check below also
  // proves that members keep their insertion order.
  base::json::Value payload = {{"old_state", "active"}, {"new_state", "offline"}};
  Event with = NewEvent("", 0, "repo.state_changed", "r1", payload, clock);
  auto back = DecodeEvent(EncodeEvent(with));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->repo_id, "r1");
  EXPECT_EQ(back->payload, R"({"old_state":"active","new_state":"offline"})");
  EXPECT_EQ(back->timestamp, "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace tavrel::contract::v1
