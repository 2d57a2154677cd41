// removal_tickets.hpp: the removal of a realm, REALM_REMOVE_REQUEST and
// REALM_REMOVE_CONFIRM.
//
// A request from an active client of a realm records the removal in
// realm-removals/<operation id>.json with the SHA-256 of a fresh one-time
// code (never the code), the recovery public key it carries and its
// expiry, kRemovalCodeLifetime from now, and sends the code to the
// notification address (the mail command, or the outbox folder; as an
// enrolment code). It answers the realm's active clients, the repositories
// its clients own, the grants of those repositories to other realms and
// clients, and the administrator contact. The record becomes confirmable as
// the answer's change.
//
// A confirmation of that operation by the same client with the right code
// dumps every repository the realm owns into one recovery (lifecycle.hpp:
// one archive each with its SHA-256 and size, downloadable by the account
// _tavrel-recovery with the request's key until kDeletedRetention from now)
// and answers "completed" with the manifest; erasure_max_days is
// kErasureMaxDays when the request asked for erasure. Its change installs
// the recovery, deletes those repositories (their grants end and the views
// of the clients that could use them are published), and deactivates every
// client of the realm: their keys are refused from then on, except the
// confirmation itself sent again, whose answer was lost on the way.
//
// Refusals (plain codes): "REALM_REMOVE_UNAVAILABLE" for a client without a
// realm; "REALM_REMOVE_UNKNOWN" for an operation with no pending request of
// this client; "REALM_REMOVE_EXPIRED" once the request expired or took
// kMaxRemovalCodeAttempts wrong codes; "REALM_REMOVE_CODE_INVALID" for a
// wrong code. A refused confirmation is answered but not journalled, so that
// the next code for the same operation comes under the same identifiers.
// The code of a confirmation is journalled only as its hash
// (JournalPayload).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/tavrel-server/passport_tickets.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

inline constexpr std::chrono::hours kRemovalCodeLifetime{1};
inline constexpr int kMaxRemovalCodeAttempts = 5;
inline constexpr int64_t kErasureMaxDays = 30;
inline constexpr std::string_view kRemovalAdminContact = "administrator@localhost";
inline constexpr std::string_view kRemovalCodePurpose =
    "Enter this code when Tavrel asks for it to confirm that your realm and its repositories are removed from "
    "this server:";

bool IsRemovalTicket(std::string_view type);
bool IsRemovalEffect(std::string_view kind);

struct RemovalDecision {
  std::string refusal_code;  // a plain code, or a catalogue key when refusal_key is set
  std::string refusal_message;
  std::string refusal_key;  // a catalogue key ("proto.invalid_payload")
  std::string refusal_detail;
  std::string result;
  JournalEffect effect;
  // False for an answer that must not stand for the identifiers: a wrong code.
  bool journal = true;
};

// Caller holds the lock and validated the ticket of client_id.
[[nodiscard]] base::Result<RemovalDecision> DecideRemovalTicket(const State& state, const std::string& client_id,
                                                                const control::v1::Ticket& t, base::WallTime now);

// Makes the change of a removal effect; doing it again changes nothing
// more. Caller holds the lock.
[[nodiscard]] base::Status ApplyRemovalEffect(const State& state, const JournalEffect& effect, base::WallTime now);

// The payload a ticket is journalled and compared with: a confirmation's
// code replaced by its hash, every other payload as it is.
std::string JournalPayload(const control::v1::Ticket& t);

}  // namespace tavrel::server
