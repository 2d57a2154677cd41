// passport.hpp: the control tickets behind edit passports.
//
// The server fences every acquisition, renewal, expiry and takeover of an
// edit passport. The passport manager builds each ticket and stores it before
// sending, so it can resend it unchanged; these operations send it, check
// that the answer is the answer to that ticket, and turn a refusal into a
// catalogue fault. Transport failures (ErrIdentityRefused and the interrupted
// transports included) pass through unchanged, so the manager can tell an
// unreachable server (keep the intent, try again) from an answered refusal.
//
// A null exchanger means there is no transport: every operation then fails
// with the fault "passport.replacement_unavailable".
#pragma once

#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::controlclient {

// Sends a PREPARE_PASSPORT_REPLACEMENT ticket: the server reserves the
// replacement of an observed lock. An "ok" receipt must name the payload's
// repository, path and observed lock ("passport preparation receipt does not
// match requested token/path"). A refusal with one of the preparation keys
// ("passport.preparation_aborted", "passport.replacement_denied",
// "passport.replacement_stale") comes back as a preparationFailure around the
// fault; another catalogue pair as its bare fault; an unknown pair as
// "passport preparation failed: <code>: <message>".
[[nodiscard]] base::Status PreparePassportReplacement(const base::Context& ctx, Exchanger* exchanger,
                                                      const v1::Ticket& ticket);

// Withdraws one earlier preparation with the cancellation derived from it
// (always the same cancellation for the same preparation). The receipt must
// name the preparation's operation and request identifiers ("cancellation
// receipt does not match preparation"). A refusal is the bare catalogue
// fault, or "passport cancellation failed: <code>: <message>".
[[nodiscard]] base::Status CancelPassportPreparation(const base::Context& ctx, Exchanger* exchanger,
                                                     const v1::Ticket& preparation);

// Sends an ARM_PASSPORT_ACQUISITION, SETTLE_PASSPORT_ACQUISITION or
// EXPIRE_PASSPORT_PATH ticket. The receipt must repeat the payload's
// repository, path and comment ("acquisition receipt mismatch"). A refusal
// is the bare catalogue fault, or "passport acquisition failed: <code>:
// <message>".
[[nodiscard]] base::Status PassportExecution(const base::Context& ctx, Exchanger* exchanger, const v1::Ticket& ticket);

namespace detail {

// The server's refusal of one preparation ticket, kept as an error payload
// around the catalogue fault: the error's text is the fault's text and its
// one cause is the fault, so a caller that looks only for faults finds it.
struct preparationFailure {
  // The refused ticket's JSON text, as it was sent (without the newline).
  std::string request;
  errcat::Key key;
};

}  // namespace detail

// The common test: err holds a preparationFailure whose request is, byte for
// byte, the encoding of ticket and whose key is one of keys.
bool MatchesPreparationFailure(const base::Error& err, const v1::Ticket& ticket, const std::vector<errcat::Key>& keys);

// The server closed an interrupted preparation of exactly this ticket.
bool IsAbortedPreparation(const base::Error& err, const v1::Ticket& ticket);
// The server denied, or found stale, the preparation of exactly this ticket.
bool IsRefusedPreparation(const base::Error& err, const v1::Ticket& ticket);
}  // namespace tavrel::controlclient
