/*
 * Sends passport tickets and turns each answer into success or an error. The three operations
 * share one path: check the ticket locally, exchange it once through Send, require the result to
 * echo it, then compare the decoded receipt with the request or translate the error body. A
 * preparation refused with one of three keys is also wrapped together with the encoded ticket, and
 * the predicates at the end compare that text with a ticket encoded afresh. No state is kept
 * between calls, so the returned error carries what the predicates need.
 */
#include "pkg/controlclient/passport.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "pkg/base/format.hpp"

namespace tavrel::controlclient {

namespace {

using base::Errorf;
using base::Fail;
using base::Status;

// Raised here when there is no exchanger. The three keys below are only compared with faults that
// the server's answer named.
const errcat::Key kUnavailable{"passport.replacement_unavailable"};
const errcat::Key kAborted{"passport.preparation_aborted"};
const errcat::Key kDenied{"passport.replacement_denied"};
const errcat::Key kStale{"passport.replacement_stale"};

base::Error Unavailable() { return errcat::New(kUnavailable).Err(); }

// Validate sees the result alone and can't tell which ticket it answers, so all three fields are
// compared here.
bool Echoes(const v1::Result& r, const v1::Ticket& t) {
  return r.OperationID == t.OperationID && r.RequestID == t.RequestID && r.Type == t.Type;
}

// The server's error body as this installation words it: the catalogue
// fault of its code and message key when the catalogue has that pair, else
// a plain error in the operation's words.
base::Error MapErrorBody(const v1::Result& r, std::string_view words) {
  // Callers come here only after Send has validated the result and its status was not kStatusOK.
  // The dereference relies on an error body being present then.
  const v1::ErrorBody& body = *r.Error;
  const errcat::Code code(body.Code);
  const errcat::Key key(body.Message);
  // Code and key must belong together. LOCK-2101 with passport.replacement_stale is no pair, so it
  // becomes plain text without a fault.
  if (errcat::ByPair(code, key) != nullptr) return errcat::Of(code, key).Err();
  return Errorf("%s: %s: %s", words, body.Code, body.Message);
}

// Exchange, then the result's own validation.
base::Result<v1::Result> Send(const base::Context& ctx, Exchanger& exchanger, const v1::Ticket& ticket) {
  // An exchange failure returns from here unwrapped, which is how callers still recognise a
  // transport error.
  auto result = TAVREL_TRY(exchanger.Exchange(ctx, ticket));
  TAVREL_TRY(v1::Validate(result));
  return result;
}

bool IsExecutionType(std::string_view type) {
  return type == v1::kArmPassportAcquisition || type == v1::kSettlePassportAcquisition ||
         type == v1::kExpirePassportPath;
}

}  // namespace

Status PreparePassportReplacement(const base::Context& ctx, Exchanger* exchanger, const v1::Ticket& ticket) {
  // Tested before the ticket is validated, so without a transport even an invalid ticket reports
  // the unavailable fault.
  if (exchanger == nullptr) return Fail(Unavailable());
  TAVREL_TRY(v1::Validate(ticket));
  if (ticket.Type != v1::kPreparePassportReplacement) return Fail("not a passport preparation ticket");
  v1::PreparePassportReplacementPayload payload;
  // Decoded before sending: the receipt is measured against these fields, and a payload that can't
  // be decoded fails with nothing sent.
  TAVREL_TRY(v1::DecodePayload(ticket.Payload, payload));
  auto result = TAVREL_TRY(Send(ctx, *exchanger, ticket));
  if (!Echoes(result, ticket)) return Fail("passport preparation response mismatch");
  if (result.Status == v1::kStatusOK) {
    v1::PreparePassportReplacementResult receipt;
    TAVREL_TRY(v1::DecodeResultPayload(result.Result, receipt));
    if (receipt.RepoID != payload.RepoID || receipt.Path != payload.Path ||
        receipt.ObservedLockID != payload.ObservedLockID) {
      return Fail("passport preparation receipt does not match requested token/path");
    }
    return base::Ok();
  }
  base::Error refusal = MapErrorBody(result, "passport preparation failed");
  const errcat::Fault* fault = errcat::Find(refusal);
  if (fault != nullptr) {
    const errcat::Key& key = fault->Spec.Key;
    // Other catalogue faults, such as passport.replacement_uncertain, skip the wrapping and
    // satisfy neither predicate below.
    if (key == kAborted || key == kDenied || key == kStale) {
      std::string request = TAVREL_TRY(v1::MarshalTicket(ticket));
      std::string text = refusal.Message();
      // The refusal is passed on as the cause, so errcat::Find still reaches the fault. key refers
      // into that fault and is copied into the payload.
      return Fail(
          base::Error::WithPayload(detail::preparationFailure{std::move(request), key}, std::move(text), {refusal}));
    }
  }
  return Fail(refusal);
}

Status CancelPassportPreparation(const base::Context& ctx, Exchanger* exchanger, const v1::Ticket& preparation) {
  // Derived before the null check, so an invalid preparation reports its own error here even
  // without a transport.
  auto cancellation = TAVREL_TRY(v1::NewPassportCancellation(preparation));
  if (exchanger == nullptr) return Fail(Unavailable());
  auto result = TAVREL_TRY(Send(ctx, *exchanger, cancellation));
  // The echo is checked against the cancellation that was sent, the receipt below against the
  // preparation it withdraws.
  if (!Echoes(result, cancellation)) return Fail("cancellation response mismatch");
  if (result.Status == v1::kStatusOK) {
    v1::CancelPassportPreparationResult receipt;
    TAVREL_TRY(v1::DecodeResultPayload(result.Result, receipt));
    if (receipt.PreparationOperationID != preparation.OperationID ||
        receipt.PreparationRequestID != preparation.RequestID) {
      return Fail("cancellation receipt does not match preparation");
    }
    return base::Ok();
  }
  // Not wrapped in a preparationFailure, so even passport.replacement_denied here does not count
  // as a refused preparation.
  return Fail(MapErrorBody(result, "passport cancellation failed"));
}

Status PassportExecution(const base::Context& ctx, Exchanger* exchanger, const v1::Ticket& ticket) {
  if (exchanger == nullptr) return Fail(Unavailable());
  // The type is tested before Validate, so a ticket of another type gets this message even if it
  // is invalid in other ways as well.
  if (!IsExecutionType(ticket.Type)) return Fail("not an acquisition ticket");
  TAVREL_TRY(v1::Validate(ticket));
  v1::PassportExecutionPayload payload;
  TAVREL_TRY(v1::DecodePayload(ticket.Payload, payload));
  auto result = TAVREL_TRY(Send(ctx, *exchanger, ticket));
  if (!Echoes(result, ticket)) return Fail("acquisition response mismatch");
  if (result.Status == v1::kStatusOK) {
    v1::PassportExecutionResult receipt;
    TAVREL_TRY(v1::DecodeResultPayload(result.Result, receipt));
    // Comment takes part too: an answer for "tavrel-passport p2" does not settle a ticket that
    // carries "tavrel-passport p1".
    if (receipt.RepoID != payload.RepoID || receipt.Path != payload.Path || receipt.Comment != payload.Comment) {
      return Fail("acquisition receipt mismatch");
    }
    return base::Ok();
  }
  return Fail(MapErrorBody(result, "passport acquisition failed"));
}

bool MatchesPreparationFailure(const base::Error& err, const v1::Ticket& ticket, const std::vector<errcat::Key>& keys) {
  auto request = v1::MarshalTicket(ticket);
  if (!request) return false;
  // As also finds the payload under added context, for example after base::Wrap.
  const detail::preparationFailure* failure = base::As<detail::preparationFailure>(err);
  if (failure == nullptr || failure->request != *request) return false;
  return std::find(keys.begin(), keys.end(), failure->key) != keys.end();
}

bool IsAbortedPreparation(const base::Error& err, const v1::Ticket& ticket) {
  return MatchesPreparationFailure(err, ticket, {kAborted});
}

// Denied and stale get one answer; an aborted preparation is kept apart, and a missing transport
// matches neither predicate.
bool IsRefusedPreparation(const base::Error& err, const v1::Ticket& ticket) {
  return MatchesPreparationFailure(err, ticket, {kDenied, kStale});
}

}  // namespace tavrel::controlclient
