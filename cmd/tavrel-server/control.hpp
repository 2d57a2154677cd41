// control.hpp: the server side of "tavrel control-v1".
//
// One ticket line in, one result line out. Each answered ticket is journalled
// under its operation and request identifiers before the change it stands for
// is made, so a ticket sent again after a lost answer gets the very bytes of
// the first answer (and an interrupted change is finished), while the same
// identifiers with another ticket body get an error result.
//
// Tickets served and their answers:
//   CLIENT_DEACTIVATE: ok with the service revision after the deactivation;
//     the sending client's key is refused from then on.
//   DELETE_REPOSITORY: ok naming the repository, which is removed;
//     "REPO-2024" / "repo.delete_failed" (detail: the reason) for a
//     repository this server does not host.
//   PREPARE_REPOSITORY_RECOVERY: "RECOVERY-0001" / "recovery.unavailable":
//     this server keeps no recovery archives.
//   every other type: "UNSUPPORTED_TICKET_TYPE" with the message "ticket type
//     <TYPE> is not served by this server".
// Refusals common to all types:
//   a payload that fails its rules: "PROTO-0001" / "proto.invalid_payload",
//     an envelope that does (schema, client_id, created_at): "PROTO-0001" /
//     "proto.invalid_envelope" (detail: the rule's text);
//   a ticket naming another client than the key that sent it: "AUTH-4102" /
//     "auth.failed";
//   identifiers already used by another ticket: "REQUEST_CONFLICT" with the
//     message "operation and request identifiers belong to another ticket"
//     (never journalled: the first ticket keeps its answer).
// Codes with a catalogue entry carry its message key as the message. The
// creation time of a resent ticket is not part of its body.
//
// Without an answer (exit status 1, a message on the error stream): a ticket
// above its byte limit ("control ticket exceeds limit"), no ticket, a line
// that is not a ticket, or identifiers or a type a result could not echo.
#pragma once

#include <memory>
#include <string>

#include "cmd/tavrel-server/state.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::server {

inline constexpr std::string_view kRequestConflictCode = "REQUEST_CONFLICT";
inline constexpr std::string_view kUnsupportedTypeCode = "UNSUPPORTED_TICKET_TYPE";

// Serves one control session of the active client client_id. Returns the
// exit status.
int ServeControl(const State& state, const std::string& client_id, sshserver::Streams& io,
                 const std::shared_ptr<base::Clock>& clock);

}  // namespace tavrel::server
