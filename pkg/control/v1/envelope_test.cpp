// envelope_test.cpp: building tickets, the envelope checks of tickets and
// results, byte limits and the derived passport cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/control/v1/test_support.hpp"

namespace tavrel::control::v1 {
namespace {

using testsupport::kOp;
using testsupport::kRepo;
using testsupport::kReq;
using testsupport::MakeResult;
using testsupport::MakeTicket;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Exercises the control messages from the outside: tickets and results are built or parsed, then
// checked against the refusal text a caller would see. The refusal tests start from a valid
// message and spoil one part of it, so the expected text shows which rule answered and, where two
// parts are bad, which rule runs first. The size tests compare encoded lengths with the limit of
// each message type, and the last test follows a preparation ticket through
// NewPassportCancellation and back out of the payload. At reads the parsed time without testing
// for failure, so it must be given well-formed RFC 3339 text.
base::WallTime At(const char* text) { return base::ParseRFC3339(text)->time; }

TEST(NewTicket, BuildsTheEnvelope) {
  // The client identifier has white space at both ends and the time has an offset and trailing
  // zeros, so one call shows what NewTicket normalises before it stores anything.
  auto t =
      NewTicket(kOp, kReq, kStoragePreflight, "  client-1\t", StoragePreflightPayload{.ContentBytes = 10, .Paths = 2},
                At("2026-03-01T12:30:45.120000000+02:00"));
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->ClientID, "client-1");
  // 12:30:45.12 at +02:00 is 10:30:45.12 in UTC, and the zeros after .12 are dropped.
  EXPECT_EQ(t->CreatedAt, "2026-03-01T10:30:45.12Z");
  // Comparing the whole text pins the member names, their order and the compact form, none of
  // which a comparison of single members would catch.
  EXPECT_EQ(*MarshalTicket(*t),
            std::string(R"({"schema":"tavrel.control/v1","operation_id":")") + kOp + R"(","request_id":")" + kReq +
                R"(","type":"STORAGE_PREFLIGHT","client_id":"client-1",)"
                R"("created_at":"2026-03-01T10:30:45.12Z","payload":{"content_bytes":10,"paths":2}})");
  // A time on a whole second is written with no fraction at all, and a payload without members
  // still becomes an object rather than an empty text.
  t = NewTicket(kOp, kReq, kMobilePairing, "c", EmptyPayload{}, At("2026-03-01T10:30:45Z"));
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->CreatedAt, "2026-03-01T10:30:45Z");
  EXPECT_EQ(t->Payload, "{}");

  // The stored ticket reads back as the same ticket.
  auto back = ParseTicket(*MarshalTicket(*t));
  // The assertion ends the test on failure, which keeps the dereference below from touching a
  // result that holds no ticket.
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*MarshalTicket(*back), *MarshalTicket(*t));
}

TEST(NewTicket, WritesIdentifiersInCanonicalForm) {
  // One identifier comes in braces and the other as 32 digits without hyphens, both in upper case.
  // Each must be stored in the one spelling that kOp and kReq use.
  auto t = NewTicket("{0B7C1F5E-2D7A-4C55-9A41-3F3C1E2D9B10}", "6F1D2C3B4A594E8D8C7B6A5F4E3D2C1B", kMobilePairing, "c",
                     EmptyPayload{}, At("2026-03-01T10:30:45Z"));
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->OperationID, kOp);
  EXPECT_EQ(t->RequestID, kReq);
}

TEST(NewTicket, Refusals) {
  const auto now = At("2026-03-01T10:30:45Z");
  // The refusal joins the name of the member to the cause reported by the UUID parser, so a caller
  // can tell which identifier was bad.
  EXPECT_THAT(NewTicket("op", kReq, kMobilePairing, "c", EmptyPayload{}, now),
              FailsWith("operation_id must be UUID: invalid UUID \"op\""));
  EXPECT_THAT(NewTicket(kOp, kReq, kMobilePairing, "   ", EmptyPayload{}, now), FailsWith("client_id is required"));
  EXPECT_THAT(NewTicket(kOp, kReq, "grant_access", "c", EmptyPayload{}, now),
              FailsWith("unsupported ticket type \"grant_access\""));
  // Access is left at its default. The refusal shows that NewTicket applies the rules of the
  // payload too, and not just those of the envelope.
  EXPECT_THAT(
      NewTicket(kOp, kReq, kGrantAccess, "c", GrantAccessPayload{.RepoID = kRepo, .RecipientRealmID = kRepo}, now),
      FailsWith("GRANT_ACCESS payload.access must be r or rw"));
}

TEST(TicketValidation, EnvelopeInOrder) {
  // A null want marks a ticket that must be accepted; otherwise it is the expected refusal.
  struct Case {
    Ticket t;
    const char* want;
  };
  // Each call makes a fresh valid ticket, lets the case change it by reference and returns it by
  // value, so no case sees the change of another.
  auto with = [](auto change) {
    Ticket t = MakeTicket(std::string(kMobilePairing), "{}");
    change(t);
    return t;
  };
  // Among the accepted tickets, a payload of null passes for a type whose payload is empty, and
  // created_at may carry an offset and a fraction. The UTC form that NewTicket writes is therefore
  // not demanded of a ticket made elsewhere.
  const Case cases[] = {
      {with([](Ticket&) {}), nullptr},
      {with([](Ticket& t) { t.Payload = "null"; }), nullptr},
      {with([](Ticket& t) { t.CreatedAt = "2026-03-01T12:00:00.5+02:00"; }), nullptr},
      {with([](Ticket& t) { t.Schema = "tavrel.control/v2"; }), "unsupported control schema \"tavrel.control/v2\""},
      {with([](Ticket& t) {
         // Both identifiers are bad here and the answer names operation_id, which fixes the order
         // of the two checks.
         t.OperationID = "x";
         t.RequestID = "y";
       }),
       "operation_id must be UUID: invalid UUID \"x\""},
      {with([](Ticket& t) { t.RequestID = "y"; }), "request_id must be UUID: invalid UUID \"y\""},
      {with([](Ticket& t) { t.ClientID = " \t"; }), "client_id is required"},
      {with([](Ticket& t) { t.CreatedAt = "2026-03-01 10:00:00"; }),
       "invalid created_at: parse time \"2026-03-01 10:00:00\": not in the form 2006-01-02T15:04:05Z07:00"},
      {with([](Ticket& t) { t.Type = "NO_SUCH"; }), "unsupported ticket type \"NO_SUCH\""},
      {with([](Ticket& t) { t.Payload = ""; }), "MOBILE_PAIRING payload: payload is required"},
      {with([](Ticket& t) { t.Payload = "{} {}"; }), "MOBILE_PAIRING payload: multiple JSON values"},
      {with([](Ticket& t) { t.Payload = R"({"a":1})"; }), "MOBILE_PAIRING payload: json: unknown field \"a\""},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(Validate(c.t), IsOk()) << c.t.Payload;
    } else {
      EXPECT_THAT(Validate(c.t), FailsWith(c.want)) << c.t.Payload;
    }
  }
}

TEST(ResultValidation, EnvelopeAndStatus) {
  const std::string deact = std::string(kClientDeactivate);
  struct Case {
    // The cases are JSON text rather than Result values because they go through ParseResult, which
    // covers decoding as well as the rules.
    std::string json;
    const char* want;
  };
  // The head of the document is fixed and the closing brace is added here, so a tail holds just
  // the members from status onwards. Text appended after the call, as in the case with a second
  // "{}", lies outside the object.
  auto doc = [](std::string tail) {
    return std::string(R"({"schema":"tavrel.control/v1","operation_id":")") + kOp + R"(","request_id":")" + kReq +
           R"(","type":"CLIENT_DEACTIVATE",)" + tail + "}";
  };
  // For an error, a result of null counts as absent, but {} counts as a success payload and is
  // refused. An error code of one space is as good as none, and the status is compared with its
  // case, so "OK" is not "ok".
  const Case cases[] = {
      {doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":4})"), nullptr},
      {doc(R"("status":"error","completed_at":"2026-03-01T10:00:00Z","error":{"code":"E1","message":"no"})"), nullptr},
      {doc(R"("status":"error","completed_at":"2026-03-01T10:00:00Z","result":null,)"
           R"("error":{"code":"E1","message":"no","details":{"k":"v"}})"),
       nullptr},
      {doc(R"("status":"error","completed_at":"2026-03-01T10:00:00Z","result":{},"error":{"code":"E1","message":"no"})"),
       "error result cannot contain success payload"},
      {doc(R"("status":"error","completed_at":"2026-03-01T10:00:00Z","error":{"code":" ","message":"no"})"),
       "error result requires error code and message"},
      {doc(R"("status":"error","completed_at":"2026-03-01T10:00:00Z")"),
       "error result requires error code and message"},
      {doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":4},)"
           R"("error":{"code":"E1","message":"no"})"),
       "successful result cannot contain error"},
      {doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z")"), "CLIENT_DEACTIVATE result: payload is required"},
      {doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":0})"),
       "CLIENT_DEACTIVATE result service revision must be positive"},
      {doc(R"("status":"OK","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":4})"),
       "unsupported result status \"OK\""},
      {doc(R"("status":"ok","completed_at":"yesterday","result":{"service_revision":4})"),
       "invalid completed_at: parse time \"yesterday\": not in the form 2006-01-02T15:04:05Z07:00"},
      {doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":4},"extra":1)"),
       "json: unknown field \"extra\""},
      {doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":4})") + "{}",
       "multiple JSON values"},
      {"", "payload is required"},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THAT(ParseResult(c.json), IsOk()) << c.json;
    } else {
      EXPECT_THAT(ParseResult(c.json), FailsWith(c.want)) << c.json;
    }
  }
  // The helper doc fixes the type and the schema, so these two refusals are tested on a Result
  // changed in memory and passed to Validate directly.
  Result r = MakeResult(deact, "ok", R"({"service_revision":4})");
  r.Type = "client_deactivate";
  EXPECT_THAT(Validate(r), FailsWith("unsupported ticket type \"client_deactivate\""));
  r = MakeResult(deact, "ok", R"({"service_revision":4})");
  // An empty schema is refused like a foreign one; no default is filled in.
  r.Schema = "";
  EXPECT_THAT(Validate(r), FailsWith("unsupported control schema \"\""));

  auto parsed =
      ParseResult(doc(R"("status":"ok","completed_at":"2026-03-01T10:00:00Z","result":{"service_revision":4})"));
  ASSERT_THAT(parsed, IsOk());
  ClientDeactivateResult rec;
  // Reading a result takes two steps: ParseResult checks the document and keeps the inner record
  // as JSON, and DecodeResultPayload turns that into the typed record.
  ASSERT_THAT(DecodeResultPayload(parsed->Result, rec), IsOk());
  EXPECT_EQ(rec.ServiceRevision, 4);
}

TEST(ByteLimits, PerType) {
  struct Case {
    std::string_view type;
    size_t ticket, result;
  };
  // The two directions are limited separately: revoking a share has a default-sized ticket but a
  // large receipt. A type that is not known gets the default both ways instead of a failure.
  const Case cases[] = {
      {kCreatePublicShare, MaxShareTicketBytes, MaxShareReceiptBytes},
      {kUpdatePublicShare, MaxShareTicketBytes, MaxShareReceiptBytes},
      {kRevokePublicShare, DefaultMessageBytes, MaxShareReceiptBytes},
      {kDeletePublicShare, DefaultMessageBytes, DefaultMessageBytes},
      {kListPublicShares, DefaultMessageBytes, MaxShareListBytes},
      {kListGrantRecipients, DefaultMessageBytes, MaxGrantRecipientsResultBytes},
      {kListQuarantine, DefaultMessageBytes, MaxQuarantineListBytes},
      {kListShelf, DefaultMessageBytes, MaxShelfListBytes},
      {kListUploadChannels, DefaultMessageBytes, MaxUploadChannelListBytes},
      {kFetchQuarantine, DefaultMessageBytes, MaxQuarantineFetchBytes},
      {kHideQuarantine, DefaultMessageBytes, DefaultMessageBytes},
      {kCreateUploadChannel, DefaultMessageBytes, DefaultMessageBytes},
      {kStoragePreflight, DefaultMessageBytes, DefaultMessageBytes},
      {"NO_SUCH", DefaultMessageBytes, DefaultMessageBytes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicketByteLimit(c.type), c.ticket) << c.type;
    EXPECT_EQ(ResultByteLimit(c.type), c.result) << c.type;
  }
  // The table above compares the functions with the same constants they may return, so it would
  // follow a changed constant unnoticed. The literals here hold the values still: 65,536 is 64
  // KiB, 25,165,824 is 24 MiB and 94,371,840 is 90 MiB.
  EXPECT_EQ(DefaultMessageBytes, 65536u);
  EXPECT_EQ(MaxShareTicketBytes, 2097152u);
  EXPECT_EQ(MaxShareReceiptBytes, 4194304u);
  EXPECT_EQ(MaxShareListBytes, 16777216u);
  EXPECT_EQ(MaxGrantRecipientsResultBytes, 262144u);
  EXPECT_EQ(MaxQuarantineListBytes, 25165824u);
  EXPECT_EQ(MaxShelfListBytes, 33554432u);
  EXPECT_EQ(MaxUploadChannelListBytes, 100663296u);
  EXPECT_EQ(MaxQuarantineFetchBytes, 94371840u);
  // The overall cap must be no smaller than the limit of each listed type, or a result allowed by
  // its type could still be over the cap.
  for (std::string_view type : TicketTypes()) EXPECT_LE(ResultByteLimit(type), MaxResultBytes) << type;
  EXPECT_EQ(ErrTicketTooLarge().Message(), "control ticket exceeds limit");
  EXPECT_EQ(ErrResultTooLarge().Message(), "repository control result exceeds limit");

  // A STORAGE_PREFLIGHT ticket padded to exactly 65,535 bytes fits with its
  // newline; white space inside the payload counts as sent.
  Ticket t = MakeTicket(std::string(kStoragePreflight), R"({"content_bytes":1,"paths":1})");
  const size_t base_size = MarshalTicket(t)->size();
  // Guards the unsigned subtraction below: at a base size of 65,535 the padding is zero, and any
  // larger base would wrap round to a huge length.
  ASSERT_LT(base_size, DefaultMessageBytes);
  // The encoder writes the payload compactly, so padding goes into a text
  // member of the envelope instead: the client identifier.
  t.ClientID += std::string(DefaultMessageBytes - 1 - base_size, 'x');
  ASSERT_THAT(Validate(t), IsOk());
  // The message is now 65,535 bytes, and the newline brings it to exactly 65,536, which is still
  // within the limit.
  EXPECT_EQ(MarshalTicket(t)->size() + 1, TicketByteLimit(t.Type));
  t.ClientID += "x";
  // One more letter adds one byte, which makes 65,537 with the newline and crosses the limit.
  EXPECT_GT(MarshalTicket(t)->size() + 1, TicketByteLimit(t.Type));
}

// The envelope of an "ok" answer around a result record of n bytes, at its
// longest: identifiers and completion time as long as the rules allow.
size_t EnvelopeBytes(std::string_view type, size_t n) {
  Result r = MakeResult(type, "ok", "{}");
  // The prefix adds 9 characters to the usual 36, giving 45 for each identifier.
  r.OperationID = "urn:uuid:" + std::string(kOp);
  r.RequestID = "urn:uuid:" + std::string(kReq);
  r.CompletedAt = "2026-03-01T10:00:01.123456789+14:00";
  // The record in r is the two-byte "{}", so those bytes are taken off and n is counted in their
  // place. No record of n bytes has to be built.
  return Marshal(r)->size() - 2 + n;
}

// Gives the encoded length, with escapes and member names included, which is what the limits
// count.
template <class T>
size_t Bytes(const T& record) {
  return Marshal(record)->size();
}

// The largest answers the result rules let through, built from the most
// every member may hold, fit the limits of their types.
TEST(ByteLimits, TheLargestValidAnswersFit) {
  const std::string name(255, '<');  // written as 1,530 bytes
  const std::string time = "2026-03-01T10:00:01.123456789+14:00";
  const int64_t big = 9223372036854775807;
  // Each '&' is escaped to six bytes like the '<' above, so this text takes 12,000 bytes when
  // written.
  const std::string message(2000, '&');

  // Grant recipients: built whole and accepted.
  ListGrantRecipientsResult grants;
  for (int i = 0; i < 1024; ++i) {
    grants.Recipients.push_back({base::Uuid::NewRandom().String(), std::string(32, 'a'), "rw", "active"});
  }
  const std::string grants_json = *Marshal(grants);
  // Acceptance is asserted before any size is compared, because the length of a list that the
  // rules refuse would prove nothing about the limit.
  ASSERT_THAT(Validate(MakeResult(kListGrantRecipients, "ok", grants_json)), IsOk());
  EXPECT_LE(EnvelopeBytes(kListGrantRecipients, grants_json.size()), ResultByteLimit(kListGrantRecipients));
  // The list is also larger than the default, which shows that this type needs a limit of its own.
  EXPECT_GT(grants_json.size(), DefaultMessageBytes);

  // The others item by item: one largest item, counted as often as allowed.
  const QuarantineItem item{kRepo, name, big, name, time, big};
  const QuarantinePurged purged{kRepo, name, time};
  // The exact sizes guard the estimate: a member added to or dropped from either record stops the
  // test here, and the largest values above must then be looked at again.
  ASSERT_EQ(Bytes(item), 3264u);
  ASSERT_EQ(Bytes(purged), 1651u);
  ListQuarantineResult one_each{{item}, {purged}, message};
  ASSERT_THAT(Validate(MakeResult(kListQuarantine, "ok", *Marshal(one_each))), IsOk());
  // The record already holds one entry of each kind, so 4,095 more of each are added, every one
  // with its comma. That is 4,095 times 3,265 plus 4,095 times 1,652, or 20,135,115 bytes on top
  // of the first record.
  const size_t quarantine = Bytes(one_each) + 4095 * (Bytes(item) + 1) + 4095 * (Bytes(purged) + 1);
  EXPECT_LE(EnvelopeBytes(kListQuarantine, quarantine), ResultByteLimit(kListQuarantine));

  const ShelfItem shelf_item{kRepo, std::string(4096, 'p'), name, big, std::string(64, 'f'), big, time};
  const ListShelfResult shelf_one{kRepo, {shelf_item}};
  ASSERT_THAT(Validate(MakeResult(kListShelf, "ok", *Marshal(shelf_one))), IsOk());
  // Counted the same way, with 4,095 further entries and a comma for each.
  const size_t shelf = Bytes(shelf_one) + 4095 * (Bytes(shelf_item) + 1);
  EXPECT_LE(EnvelopeBytes(kListShelf, shelf), ResultByteLimit(kListShelf));

  UploadChannelSummary channel;
  channel.InvitationMessage = message;
  channel.ChannelID = kOp;
  channel.AuthorityRepoID = kRepo;
  channel.UploadRepoID = kReq;
  channel.Alias = std::string(32, 'a');
  channel.Slug = std::string(64, 's');
  channel.Kind = name;
  channel.State = "revoked";
  for (int i = 0; i < 256; ++i) {
    // The number keeps the addresses distinct and takes four characters with its sign, as in
    // "000@", so 250 letters fill each address up to 254.
    std::string mail = base::Sprintf("%03d@", i);
    channel.Recipients.push_back(mail + std::string(254 - mail.size(), 'm'));
  }
  channel.RequireOTP = true;
  channel.CollisionPolicy = "deny";
  channel.UpdatedAt = time;
  ASSERT_EQ(Bytes(channel), 79770u);
  ListUploadChannelsResult channels{true, {channel}, std::string(32, 'q'), std::string(64, 'q'), message};
  ASSERT_THAT(Validate(MakeResult(kListUploadChannels, "ok", *Marshal(channels))), IsOk());
  // The first channel is inside the record already. The other 1,023 take 79,771 bytes each with
  // the comma, 81,605,733 in all.
  const size_t listing = Bytes(channels) + 1023 * (Bytes(channel) + 1);
  EXPECT_LE(EnvelopeBytes(kListUploadChannels, listing), ResultByteLimit(kListUploadChannels));

  // A payload of 64 MiB is 89,478,488 bytes of base64; three bytes stand in
  // for it here and are counted at the full length.
  const FetchQuarantineResult fetch{kRepo, name, "abc", big};
  ASSERT_THAT(Validate(MakeResult(kFetchQuarantine, "ok", *Marshal(fetch))), IsOk());
  // The three bytes "abc" are written as four base64 characters. Those four are removed and the
  // full encoded length is put in their place.
  const size_t fetched = Bytes(fetch) - 4 + 89478488;
  EXPECT_LE(EnvelopeBytes(kFetchQuarantine, fetched), ResultByteLimit(kFetchQuarantine));
}

TEST(PassportCancellation, IsDerivedAndStable) {
  PreparePassportReplacementPayload prep{.RepoID = kRepo,
                                         .Path = "docs/plan.dwg",
                                         .ObservedLockID = "opaquelocktoken:abc",
                                         .PassportID = kOp,
                                         .InstanceUID = kReq,
                                         .Mode = "renew"};
  auto preparation =
      NewTicket(kOp, kReq, kPreparePassportReplacement, "client-1", prep, At("2026-03-01T10:00:00.250Z"));
  ASSERT_THAT(preparation, IsOk());
  auto cancel = NewPassportCancellation(*preparation);
  ASSERT_THAT(cancel, IsOk());
  EXPECT_EQ(cancel->Type, kCancelPassportPreparation);
  EXPECT_EQ(cancel->ClientID, "client-1");
  // The cancellation takes its time from the preparation and not from the clock, which is one
  // reason why deriving it again gives the same ticket.
  EXPECT_EQ(cancel->CreatedAt, "2026-03-01T10:00:00.25Z");
  // The expected identifiers are worked out here from the prefix and the original. The operation
  // and the request use different prefixes, so they would differ even if the originals were equal.
  EXPECT_EQ(
      cancel->OperationID,
      base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), std::string("tavrel.cancel-passport.operation/") + kOp).String());
  EXPECT_EQ(
      cancel->RequestID,
      base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), std::string("tavrel.cancel-passport.request/") + kReq).String());
  EXPECT_THAT(Validate(*cancel), IsOk());
  auto again = NewPassportCancellation(*preparation);
  ASSERT_THAT(again, IsOk());
  // Comparing the encoded tickets covers the payload as well as the identifiers, so nothing random
  // can have entered either call.
  EXPECT_EQ(*MarshalTicket(*again), *MarshalTicket(*cancel));

  // The payload carries the whole preparation ticket.
  CancelPassportPreparationPayload payload;
  ASSERT_THAT(DecodePayload(cancel->Payload, payload), IsOk());
  EXPECT_EQ(*MarshalTicket(payload.Preparation), *MarshalTicket(*preparation));

  // A preparation stored with another spelling of its identifiers derives
  // the same cancellation.
  Ticket spelled = *preparation;
  spelled.OperationID = "{0B7C1F5E-2D7A-4C55-9A41-3F3C1E2D9B10}";
  auto same = NewPassportCancellation(spelled);
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->OperationID, cancel->OperationID);

  Ticket changed = *cancel;
  changed.ClientID = "client-2";
  // The embedded preparation still names client-1, so a cancellation sent under another client no
  // longer matches it.
  EXPECT_THAT(Validate(changed), FailsWith("cancellation actor or operation mismatch"));

  // This ticket is valid in itself and also concerns a passport, so the refusal that follows can
  // come just from its type.
  auto arm = NewTicket(kOp, kReq, kArmPassportAcquisition, "client-1",
                       PassportExecutionPayload{.RepoID = kRepo, .Path = "docs/plan.dwg", .Comment = "tavrel passport"},
                       At("2026-03-01T10:00:00Z"));
  ASSERT_THAT(arm, IsOk());
  EXPECT_THAT(NewPassportCancellation(*arm), FailsWith("cancellation requires an original preparation"));

  Ticket broken = *preparation;
  broken.Payload = R"({"repo_id":"x"})";
  // The embedded payload lacks its other members too, but repo_id is checked first and its refusal
  // is passed on without a prefix.
  EXPECT_THAT(NewPassportCancellation(broken), FailsWith("repo_id must be UUID: invalid UUID \"x\""));
}

}  // namespace
}  // namespace tavrel::control::v1
