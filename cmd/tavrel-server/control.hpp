// control.hpp: the server side of "tavrel control-v1".
//
// One ticket line in, one result line out. Each answered ticket is journalled
// under its operation and request identifiers before the change it stands for
// is made, so a ticket sent again after a lost answer gets the very bytes of
// the first answer (and an interrupted change is finished), while the same
// identifiers with another ticket body get an error result.
//
// Tickets served and their answers:
//   STORAGE_PREFLIGHT: ok with available_bytes, the free bytes of the file
//     system of the repositories root, and required_bytes, content_bytes
//     plus kRepositoryOverheadBytes; nothing is reserved, so no
//     reservation_expires_at. "STORAGE_UNAVAILABLE" with the message "<n>
//     bytes are required and <m> are available" (details available_bytes
//     and required_bytes) when the content does not fit.
//   CREATE_REPOSITORY: ok with the new repository's repo_id and its repo_url
//     "svn+ssh://_tavrel-client@HOST/NAME", HOST being the address the
//     client reached this server at (no port: the client's tunnel has it);
//     the repository is made after the answer is journalled, under the
//     journalled identifier, and the sending client owns it: it uses it
//     read-write (its view is published again, client_view.hpp) and may
//     delete it. A name that breaks ValidateRepositoryName:
//     "PROTO-0001" / "proto.invalid_payload" (detail: the rule's text); a
//     name already taken: "REPOSITORY_EXISTS" with the message "repository
//     <name quoted> already exists".
//   INITIAL_COMMIT: ok with acknowledged true when the repository is hosted,
//     the client may use it, and it has the reported revision;
//     "REPOSITORY_NOT_FOUND" ("repository <id> is not hosted here") or
//     "REVISION_NOT_FOUND" ("revision <r> is above the youngest revision
//     <y> of <id>") otherwise. Nothing changes.
//   CLIENT_DEACTIVATE: ok with the service revision after the deactivation;
//     from then on every command of the sending client's key is refused
//     with kDetachedClientRefusal (ServeDetachedControl), except this very
//     ticket sent again, whose answer was lost on the way.
//   DELETE_REPOSITORY: ok naming the repository and its retain_until,
//     kDeletedRetention from now; the repository leaves the views of the
//     clients that could use it and is kept out of their reach until then
//     (lifecycle.hpp); "REPO-2024" / "repo.delete_failed" (detail: the
//     reason) for a repository this server does not host or the client may
//     not use; "REPO-2011" / "repo.delete_forbidden" for one the client may
//     use but not delete. Its owner deletes a repository; one that nobody
//     owns, a client that may write it.
//   LOAD_REPOSITORY_DUMP: ok with the old and the new UUID, the source's
//     revision range ("LOW:HIGH") and the svnadmin version; whoever may
//     delete the repository may rebuild it from its dump, which is staged
//     before the answer and swapped in as its change (lifecycle.hpp).
//     apply_current_ignore_policy changes nothing: this server keeps no
//     ignore policy, and no ignore_policy_version is answered.
//     "REPO-2014" / "repo.load_dump_failed" (detail: the reason) for a
//     repository not hosted or not usable, or a dump that does not load
//     (the repository stays as it was); "REPO-2013" /
//     "repo.load_dump_forbidden" for one the client may not delete.
//   PREPARE_REPOSITORY_RECOVERY: ok with the recovery manifest of one
//     archive, a dump of the repository, for the realm of the client,
//     downloadable until the retention of the kept repository (or
//     kDeletedRetention from now for one still hosted) by the account
//     _tavrel-recovery with the payload's key (lifecycle.hpp). For a hosted
//     repository the client may delete, or a kept one it owned or deleted;
//     "REPO-2011" / "repo.delete_forbidden" for a hosted one it may not
//     delete; "RECOVERY-0001" / "recovery.unavailable" (detail: the reason)
//     for anything else, for a client without a realm, and for an
//     operation whose recovery is already prepared.
//   MOBILE_PAIRING: ok with a fresh random token for pairing a phone and its
//     expires_at, kMobilePairingLifetime from now (RFC 3339, UTC). Only
//     the journalled answer keeps the token, so the same identifiers get
//     the same token again.
//   ARM_PASSPORT_ACQUISITION, SETTLE_PASSPORT_ACQUISITION,
//     EXPIRE_PASSPORT_PATH, PREPARE_PASSPORT_REPLACEMENT and
//     CANCEL_PASSPORT_PREPARATION: the fence of edit-passport locks
//     (passport_tickets.hpp). A settlement carries the identifiers of its
//     arming and is journalled beside it, not in conflict with it.
//   CLAIM_REALM_ALIAS, RESOLVE_OWNER_LABELS, LIST_GRANT_RECIPIENTS,
//     SET_REALM_DIRECTORY_VISIBILITY, GET/SET_REALM_PUBLIC_BRANDING,
//     GRANT_ACCESS, REVOKE_ACCESS, GET/SET_GUI_BLOB,
//     SET_REPOSITORY_EDITING_POLICY and REQUEST/DISMISS/ACCEPT_LOCK_RELEASE:
//     the realm's own services (realm_tickets.hpp); every session first
//     ends the lock-release requests whose lock went or whose time ran out.
//   LIST_PUBLIC_SHARES, CREATE/UPDATE/REVOKE/DELETE_PUBLIC_SHARE,
//     LIST_UPLOAD_CHANNELS, CREATE/UPDATE/REVOKE/DELETE_UPLOAD_CHANNEL,
//     LIST_QUARANTINE, HIDE_QUARANTINE, FETCH_QUARANTINE and LIST_SHELF:
//     the realm's public shares, upload channels, quarantine and shelves
//     (share_tickets.hpp); configure --share-pause holds the answers of one
//     type before they are written.
//   REALM_REMOVE_REQUEST and REALM_REMOVE_CONFIRM: the removal of the
//     sending client's realm (removal_tickets.hpp); a wrong code is answered
//     without being journalled, and a confirmation's code is journalled only
//     as its hash.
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
// creation time of a resent ticket is not part of its body. Every session
// first removes the kept repositories and recovery archives whose time has
// ended (SweepExpired).
//
// Without an answer (exit status 1, a message on the error stream): a ticket
// above its byte limit ("control ticket exceeds limit"), no ticket, a line
// that is not a ticket, identifiers or a type a result could not echo, or a
// fault of the server itself (a CREATE_REPOSITORY without the address the
// client reached, a journalled change that cannot be made, archives of a
// recovery that cannot be made), or the control fault that configure
// --control-fault set for the ticket's type, which stops a new answer's
// change right after the journal; nothing of such a ticket is journalled,
// or the journalled answer waits for its change, made when the ticket
// comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/tavrel-server/state.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"

namespace tavrel::server {

inline constexpr std::string_view kRequestConflictCode = "REQUEST_CONFLICT";
inline constexpr std::string_view kUnsupportedTypeCode = "UNSUPPORTED_TICKET_TYPE";
inline constexpr std::string_view kStorageUnavailableCode = "STORAGE_UNAVAILABLE";
inline constexpr std::string_view kRepositoryExistsCode = "REPOSITORY_EXISTS";
inline constexpr std::string_view kRepositoryNotFoundCode = "REPOSITORY_NOT_FOUND";
inline constexpr std::string_view kRevisionNotFoundCode = "REVISION_NOT_FOUND";

// How long a phone has to use a pairing token.
inline constexpr std::chrono::minutes kMobilePairingLifetime{10};

// What a repository takes beside its content: a fresh FSFS repository is
// about 160 KiB on disk, and every revision adds its own small files; 1 MiB
// covers both for an initial import.
inline constexpr int64_t kRepositoryOverheadBytes = 1 << 20;

// The URL of repository name for a client that reached this server at
// local_address ("host:port", "[host]:port" for IPv6): the host without
// the port, IPv6 in brackets (its zone escaped as "%25"), an IPv4 address
// a dual-stack socket reported in the mapped form as plain IPv4. Empty when
// the address has no host.
std::string RepositoryURL(std::string_view local_address, std::string_view name);

// The answer line of a refusal with the catalogue entry key to a ticket of
// type with these identifiers, completed at now.
[[nodiscard]] base::Result<std::string> CatalogueRefusalAnswer(std::string_view operation_id,
                                                               std::string_view request_id, std::string_view type,
                                                               std::string_view key, base::WallTime now);

// What a deactivated client is told, whatever it asks: the installation
// reads it as this server having detached it.
inline constexpr std::string_view kDetachedClientRefusal = "proof does not match one live staged or active client";

// Serves one control session of the deactivated client client_id: its own
// CLIENT_DEACTIVATE ticket sent again gets the journalled answer, so an
// installation whose answer was lost finishes its detachment; anything else
// is refused with exactly kDetachedClientRefusal on the error stream and
// exit status 1, and nothing changes either way. The same holds for the
// REALM_REMOVE_CONFIRM that deactivated it with its realm.
int ServeDetachedControl(const State& state, const std::string& client_id, sshserver::Streams& io);

// Serves one control session of the active client client_id, who reached
// this server at local_address (sshserver::Peer::local_address), which is
// recorded for the client's view. Returns the exit status.
int ServeControl(const State& state, const std::string& client_id, sshserver::Streams& io,
                 const std::shared_ptr<base::Clock>& clock, std::string_view local_address = {});

}  // namespace tavrel::server
