/*
 * Runs the three ticket operations and the refusal predicates against a ScriptedExchanger, which
 * plays back scripted answers and records the tickets it was given. Small builders produce
 * tickets, payloads and receipts for one repository and path, so a row can spoil a single field
 * and leave the rest matching. Most tests are tables that give each row a fresh exchanger, so no
 * script or recorded ticket leaks into the next row. The recorded tickets prove what was sent, or
 * that an operation failed before any exchange.
 */
#include "pkg/controlclient/passport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::controlclient {
namespace {

using detail::preparationFailure;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using testing::kClient;
using testing::kRepo;
using testing::ScriptedExchanger;

// Used both in the preparation payload and as the receipt's default, so the two agree unless a
// test passes another token.
constexpr const char* kLock = "opaquelocktoken:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Fixed instants instead of the clock. At(1) is one second after At(0), enough to change a
// ticket's encoded creation time.
base::WallTime At(int second) { return base::WallTime(std::chrono::seconds(1'772'000'000 + second)); }

// The operation identifier is random and the request identifier is a name-based UUID of it plus
// ":passport". One operation thus leads to one request identifier, while two calls give two
// distinct tickets.
v1::Ticket PassportTicket(std::string_view type, std::string payload, base::WallTime at = At(0)) {
  const std::string op = base::Uuid::NewRandom().String();
  const std::string req = base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), op + ":passport").String();
  auto t = v1::NewTicketRaw(op, req, type, kClient, std::move(payload), at);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. After
  // a failure the test goes on with an empty ticket, and value_or avoids reading a missing value.
  EXPECT_THAT(t, IsOk());
  return t.value_or(v1::Ticket{});
}

// The raw literals stop and resume inside the JSON quotes, so the repository and the lock land
// between them. Repository, path and observed lock are the three fields a receipt must repeat.
std::string PreparationPayload() {
  return std::string(R"({"repo_id":")") + kRepo + R"(","path":"docs/plan.odt","observed_lock_id":")" + kLock +
         R"(","passport_id":"3c2b1a09-8f7e-4d6c-9b5a-493827160504","instance_uid":"7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8","mode":"renew"})";
}
v1::Ticket Preparation(base::WallTime at = At(0)) {
  return PassportTicket(v1::kPreparePassportReplacement, PreparationPayload(), at);
}
// Only the lock can be varied, which lets a row build a receipt that is valid but belongs to
// another lock.
std::string PreparationReceipt(std::string_view lock = kLock) {
  return std::string(R"({"repo_id":")") + kRepo + R"(","path":"docs/plan.odt","observed_lock_id":")" +
         std::string(lock) + R"(","state":"prepared"})";
}

// The comment goes in unescaped, so it must hold no quote or backslash. An empty comment leaves
// the member out instead of writing an empty string.
std::string ExecutionPayload(std::string_view comment) {
  std::string json = std::string(R"({"repo_id":")") + kRepo + R"(","path":"docs/plan.odt")";
  if (!comment.empty()) json += R"(,"comment":")" + std::string(comment) + "\"";
  return json + "}";
}
// The state has to suit the ticket's type: "armed" is accepted for an arm ticket, while "closed"
// is rejected there but accepted for a settle ticket.
std::string ExecutionReceipt(std::string_view comment, std::string_view state) {
  std::string json = std::string(R"({"repo_id":")") + kRepo + R"(","path":"docs/plan.odt")";
  if (!comment.empty()) json += R"(,"comment":")" + std::string(comment) + "\"";
  return json + R"(,"state":")" + std::string(state) + "\"}";
}

// Returns null when the error carries no fault. The key is pointed to inside the fault, not
// copied, so the error must be kept while the key is read.
const errcat::Key* FaultKey(const base::Error& err) {
  const errcat::Fault* f = errcat::Find(err);
  return f == nullptr ? nullptr : &f->Spec.Key;
}

// Answers with the ticket's echo spoiled.
ScriptedExchanger::Step WrongRequest(std::string result_json) {
  // The step owns its JSON, since it runs after WrongRequest has returned.
  return [json = std::move(result_json)](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
    v1::Result r = testing::OkResult(t, json);
    // A fresh UUID is still well formed, so the result passes its own validation and only the
    // comparison with the ticket can reject it.
    r.RequestID = base::Uuid::NewRandom().String();
    return r;
  };
}

TEST(PreparePassportReplacement, AnswersBecomeSuccessOrPreciseErrors) {
  struct Case {
    std::string name;
    std::function<void(ScriptedExchanger&)> script;
    std::string error;  // empty: success
    // No value means that the error must contain no catalogue fault.
    std::optional<std::string> key;
  };
  // LOCK-2101 and passport.replacement_stale are both known, but stale belongs to LOCK-2102, so
  // that row expects plain text and no key. The passport.replacement_uncertain row expects a fault
  // that still counts as neither refused nor aborted.
  const std::vector<Case> cases = {
      {"matching receipt", [](auto& x) { x.ThenOk(PreparationReceipt()); }, "", std::nullopt},
      {"receipt for another lock", [](auto& x) { x.ThenOk(PreparationReceipt("opaquelocktoken:other")); },
       "passport preparation receipt does not match requested token/path", std::nullopt},
      {"answer to another request", [](auto& x) { x.Then(WrongRequest(PreparationReceipt())); },
       "passport preparation response mismatch", std::nullopt},
      {"invalid receipt", [](auto& x) { x.ThenOk(R"({"repo_id":"x"})"); }, "repo_id must be UUID", std::nullopt},
      {"uncatalogued refusal", [](auto& x) { x.ThenError("LOCK-9999", "passport.who_knows"); },
       "passport preparation failed: LOCK-9999: passport.who_knows", std::nullopt},
      {"code and key that do not pair", [](auto& x) { x.ThenError("LOCK-2101", "passport.replacement_stale"); },
       "passport preparation failed: LOCK-2101: passport.replacement_stale", std::nullopt},
      {"catalogued refusal outside the preparation keys",
       [](auto& x) { x.ThenError("LOCK-2103", "passport.replacement_uncertain"); },
       "[LOCK-2103] passport.replacement_uncertain", "passport.replacement_uncertain"},
      {"denied", [](auto& x) { x.ThenError("LOCK-2101", "passport.replacement_denied"); },
       "[LOCK-2101] passport.replacement_denied", "passport.replacement_denied"},
      {"stale", [](auto& x) { x.ThenError("LOCK-2102", "passport.replacement_stale"); },
       "[LOCK-2102] passport.replacement_stale", "passport.replacement_stale"},
      {"aborted", [](auto& x) { x.ThenError("LOCK-2107", "passport.preparation_aborted"); },
       "[LOCK-2107] passport.preparation_aborted", "passport.preparation_aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const v1::Ticket ticket = Preparation();
    ScriptedExchanger x;
    c.script(x);
    auto st = PreparePassportReplacement(base::Context::Background(), &x, ticket);
    // Exactly one exchange, so nothing is retried. ASSERT also protects the index on the next
    // line.
    ASSERT_EQ(x.Tickets().size(), 1u);
    // Comparing the encoded text covers the whole ticket, not just its identifiers.
    EXPECT_EQ(v1::MarshalTicket(x.Tickets()[0]).value(), v1::MarshalTicket(ticket).value());
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk());
      // The checks below read st.error(), which exists only on failure.
      continue;
    }
    // A substring test, because text from the receipt's validation may have more around it. Rows
    // with a key get an exact comparison below.
    ASSERT_THAT(st, FailsContaining(c.error));
    const errcat::Key* key = FaultKey(st.error());
    if (c.key) {
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->str(), *c.key);
      // The wrapped refusals must read exactly like the bare fault, for example "[LOCK-2101]
      // passport.replacement_denied".
      EXPECT_EQ(st.error().Message(), c.error);
    } else {
      EXPECT_EQ(key, nullptr);
    }
    // An optional without a value is unequal to any string, so rows without a key make both flags
    // false.
    const bool refused = c.key == "passport.replacement_denied" || c.key == "passport.replacement_stale";
    const bool aborted = c.key == "passport.preparation_aborted";
    EXPECT_EQ(IsRefusedPreparation(st.error(), ticket), refused);
    EXPECT_EQ(IsAbortedPreparation(st.error(), ticket), aborted);
    // The payload must be there for the three preparation keys and absent for everything else, the
    // bare passport.replacement_uncertain fault included.
    EXPECT_EQ(base::As<preparationFailure>(st.error()) != nullptr, refused || aborted);
  }
}

TEST(PreparePassportReplacement, RefusalBelongsToExactlyTheRefusedTicket) {
  const v1::Ticket ticket = Preparation(At(0));
  ScriptedExchanger x;
  x.ThenError("LOCK-2101", "passport.replacement_denied");
  auto st = PreparePassportReplacement(base::Context::Background(), &x, ticket);
  ASSERT_FALSE(st);
  // A caller may add context before it asks, so the predicates must find the payload below the
  // wrapping.
  const base::Error err = base::Wrap(st.error(), "renew passport");
  EXPECT_TRUE(IsRefusedPreparation(err, ticket));

  // The same preparation written down a second later, or with its operation
  // identifier in another spelling, is another request.
  v1::Ticket later = ticket;
  // Both identifiers stay the same here. Only the creation time differs, and that is enough,
  // because the whole encoding is compared.
  later.CreatedAt = base::FormatRFC3339(At(1));
  EXPECT_FALSE(IsRefusedPreparation(err, later));
  v1::Ticket upper = ticket;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper.OperationID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(IsRefusedPreparation(err, upper));
  // The request matches in both calls, so the list of keys alone decides between true and false.
  EXPECT_TRUE(MatchesPreparationFailure(err, ticket, {"passport.replacement_denied"}));
  EXPECT_FALSE(MatchesPreparationFailure(err, ticket, {"passport.replacement_stale"}));
  // A ticket that cannot be encoded matches nothing.
  v1::Ticket broken = ticket;
  // An unclosed brace is not valid JSON, so encoding the ticket fails and the predicate returns
  // false before it looks at the error.
  broken.Payload = "{";
  EXPECT_FALSE(MatchesPreparationFailure(err, broken, {"passport.replacement_denied"}));
}

// A transport failure must stay distinguishable from a server's answer in all three operations,
// whichever kind of failure it is.
TEST(PassportOperations, TransportFailuresPassThroughUnchanged) {
  const v1::Ticket prep = Preparation();
  const v1::Ticket arm = PassportTicket(v1::kArmPassportAcquisition, ExecutionPayload("tavrel-passport arm"));
  const std::vector<base::Error> failures = {testing::ConnectRefused(), testing::IdentityRefused(),
                                             testing::HostKeyChanged()};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.Message());
    // One signature for the three operations lets each failure run through each of them: three
    // failures and three operations make nine exchanges. The cancellation is derived from the same
    // preparation ticket.
    const std::vector<std::function<base::Status(Exchanger*)>> ops = {
        [&](Exchanger* x) { return PreparePassportReplacement(base::Context::Background(), x, prep); },
        [&](Exchanger* x) { return CancelPassportPreparation(base::Context::Background(), x, prep); },
        [&](Exchanger* x) { return PassportExecution(base::Context::Background(), x, arm); },
    };
    for (const auto& op : ops) {
      ScriptedExchanger x;
      x.ThenFail(failure);
      auto st = op(&x);
      ASSERT_FALSE(st);
      // The text alone would not prove this: the error has to come back as the one the exchanger
      // gave, with no context added.
      EXPECT_TRUE(st.error().SameAs(failure));
      // Without a fault, a caller that looks for catalogue faults can't take the lost connection
      // for a refusal.
      EXPECT_EQ(errcat::Find(st.error()), nullptr);
    }
  }
}

TEST(PassportOperations, NoTransportAndWrongTicketsFailBeforeAnyTraffic) {
  const v1::Ticket prep = Preparation();
  const v1::Ticket arm = PassportTicket(v1::kArmPassportAcquisition, ExecutionPayload("tavrel-passport arm"));
  v1::Ticket invalid_prep = prep;
  // Each invalid ticket has one field spoiled and keeps its type and payload, so the type checks
  // pass and validation is what stops it.
  invalid_prep.ClientID = "";
  v1::Ticket invalid_arm = arm;
  invalid_arm.Schema = "other";
  const auto bg = base::Context::Background();

  struct Case {
    std::string name;
    std::function<base::Status(Exchanger*)> op;
    // When false, the operation gets a null exchanger.
    bool with_transport;
    std::string error;
  };
  // The rows fix the order of the local checks. An invalid preparation or execution without a
  // transport reports the missing transport, because that is tested first. An invalid cancellation
  // reports "client_id is required" instead, because the cancellation is derived before the
  // exchanger is looked at.
  const std::vector<Case> cases = {
      {"preparation without transport", [&](Exchanger* x) { return PreparePassportReplacement(bg, x, prep); }, false,
       "[LOCK-2104] passport.replacement_unavailable"},
      {"invalid preparation without transport",
       [&](Exchanger* x) { return PreparePassportReplacement(bg, x, invalid_prep); }, false,
       "[LOCK-2104] passport.replacement_unavailable"},
      {"execution without transport", [&](Exchanger* x) { return PassportExecution(bg, x, arm); }, false,
       "[LOCK-2104] passport.replacement_unavailable"},
      {"invalid execution without transport", [&](Exchanger* x) { return PassportExecution(bg, x, invalid_arm); },
       false, "[LOCK-2104] passport.replacement_unavailable"},
      {"cancellation without transport", [&](Exchanger* x) { return CancelPassportPreparation(bg, x, prep); }, false,
       "[LOCK-2104] passport.replacement_unavailable"},
      {"invalid cancellation without transport",
       [&](Exchanger* x) { return CancelPassportPreparation(bg, x, invalid_prep); }, false, "client_id is required"},
      {"acquisition ticket as preparation", [&](Exchanger* x) { return PreparePassportReplacement(bg, x, arm); }, true,
       "not a passport preparation ticket"},
      {"preparation ticket as acquisition", [&](Exchanger* x) { return PassportExecution(bg, x, prep); }, true,
       "not an acquisition ticket"},
      {"acquisition ticket as cancelled preparation",
       [&](Exchanger* x) { return CancelPassportPreparation(bg, x, arm); }, true, ""},
      {"invalid preparation", [&](Exchanger* x) { return PreparePassportReplacement(bg, x, invalid_prep); }, true,
       "client_id is required"},
      {"invalid execution", [&](Exchanger* x) { return PassportExecution(bg, x, invalid_arm); }, true,
       "unsupported control schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchanger x;
    auto st = c.op(c.with_transport ? &x : nullptr);
    ASSERT_FALSE(st);
    // Unlike in the other tables, an empty text does not mean success here: the operation has
    // already been required to fail, and its wording is left open.
    if (!c.error.empty()) {
      EXPECT_THAT(st, FailsContaining(c.error));
    }
    // This matters for the rows with a transport. With a null exchanger the record is empty in any
    // case.
    EXPECT_TRUE(x.Tickets().empty());
  }
}

TEST(CancelPassportPreparation, SendsTheDerivedCancellationAndChecksItsReceipt) {
  const v1::Ticket prep = Preparation();
  // The operation derives its own cancellation from the same preparation. Comparing the two
  // encodings below works only because the derivation gives the same ticket each time.
  const v1::Ticket cancellation = v1::NewPassportCancellation(prep).value();
  // Both identifiers are parameters, so a row can spoil one and keep the other.
  const auto receipt = [&](std::string_view op, std::string_view req) {
    return R"({"preparation_operation_id":")" + std::string(op) + R"(","preparation_request_id":")" + std::string(req) +
           R"(","state":"canceled"})";
  };
  struct Case {
    std::string name;
    std::function<void(ScriptedExchanger&)> script;
    std::string error;
  };
  // The second row keeps the operation identifier and changes only the request identifier, so a
  // check of the operation alone would let it pass. In the third row the receipt is right but the
  // result's echo is wrong, so the echo check must catch it.
  const std::vector<Case> cases = {
      {"matching receipt", [&](auto& x) { x.ThenOk(receipt(prep.OperationID, prep.RequestID)); }, ""},
      {"receipt for another request of the operation",
       [&](auto& x) { x.ThenOk(receipt(prep.OperationID, base::Uuid::NewRandom().String())); },
       "cancellation receipt does not match preparation"},
      {"answer to another request", [&](auto& x) { x.Then(WrongRequest(receipt(prep.OperationID, prep.RequestID))); },
       "cancellation response mismatch"},
      {"catalogued refusal", [](auto& x) { x.ThenError("LOCK-2101", "passport.replacement_denied"); },
       "[LOCK-2101] passport.replacement_denied"},
      {"uncatalogued refusal", [](auto& x) { x.ThenError("LOCK-9999", "nope"); },
       "passport cancellation failed: LOCK-9999: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchanger x;
    c.script(x);
    auto st = CancelPassportPreparation(base::Context::Background(), &x, prep);
    ASSERT_EQ(x.Tickets().size(), 1u);
    // What goes out is the cancellation, not the preparation it was derived from.
    EXPECT_EQ(v1::MarshalTicket(x.Tickets()[0]).value(), v1::MarshalTicket(cancellation).value());
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk());
      continue;
    }
    ASSERT_THAT(st, FailsWith(c.error));
    // A refused cancellation is never mistaken for a refused preparation.
    EXPECT_FALSE(IsRefusedPreparation(st.error(), prep));
    EXPECT_FALSE(IsAbortedPreparation(st.error(), prep));
    // The passport.replacement_denied row is the telling one: the same key in answer to a
    // preparation would produce this payload.
    EXPECT_EQ(base::As<preparationFailure>(st.error()), nullptr);
  }
}

TEST(PassportExecution, ReceiptsMustRepeatWhatWasAsked) {
  struct Case {
    std::string name;
    // A view is enough, as the rows use only the v1 type constants, which outlive the table.
    std::string_view type;
    std::string payload;
    std::function<void(ScriptedExchanger&)> script;
    std::string error;
  };
  // The expiry row shows that a payload without a comment is matched by a receipt without one. In
  // the "wrong state" row, repository, path and comment all agree, yet "closed" is refused for an
  // arm ticket before the receipt comparison is reached.
  const std::vector<Case> cases = {
      {"armed", v1::kArmPassportAcquisition, ExecutionPayload("tavrel-passport p1"),
       [](auto& x) { x.ThenOk(ExecutionReceipt("tavrel-passport p1", "armed")); }, ""},
      {"settled", v1::kSettlePassportAcquisition, ExecutionPayload("tavrel-passport p1"),
       [](auto& x) { x.ThenOk(ExecutionReceipt("tavrel-passport p1", "closed")); }, ""},
      {"expiry without comment", v1::kExpirePassportPath, ExecutionPayload(""),
       [](auto& x) { x.ThenOk(ExecutionReceipt("", "checked")); }, ""},
      {"another comment", v1::kArmPassportAcquisition, ExecutionPayload("tavrel-passport p1"),
       [](auto& x) { x.ThenOk(ExecutionReceipt("tavrel-passport p2", "armed")); }, "acquisition receipt mismatch"},
      {"answer to another request", v1::kSettlePassportAcquisition, ExecutionPayload("tavrel-passport p1"),
       [](auto& x) { x.Then(WrongRequest(ExecutionReceipt("tavrel-passport p1", "closed"))); },
       "acquisition response mismatch"},
      {"receipt in the wrong state", v1::kArmPassportAcquisition, ExecutionPayload("tavrel-passport p1"),
       [](auto& x) { x.ThenOk(ExecutionReceipt("tavrel-passport p1", "closed")); },
       "invalid acquisition receipt state"},
      {"catalogued refusal", v1::kExpirePassportPath, ExecutionPayload(""),
       [](auto& x) { x.ThenError("LOCK-2106", "passport.path_owner_unavailable"); },
       "[LOCK-2106] passport.path_owner_unavailable"},
      {"uncatalogued refusal", v1::kArmPassportAcquisition, ExecutionPayload("tavrel-passport p1"),
       [](auto& x) { x.ThenError("LOCK-0001", "lock.somewhere"); },
       "passport acquisition failed: LOCK-0001: lock.somewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop because type and payload differ by row. The receipts name no operation
    // or request identifier, so the random ones do no harm.
    const v1::Ticket ticket = PassportTicket(c.type, c.payload);
    ScriptedExchanger x;
    c.script(x);
    auto st = PassportExecution(base::Context::Background(), &x, ticket);
    // Refused and mismatched answers must also cost exactly one exchange.
    ASSERT_EQ(x.Tickets().size(), 1u);
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, FailsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace tavrel::controlclient
