// share_tickets.hpp: the public share, upload channel, quarantine and shelf
// tickets of "tavrel control-v1", and the public-links state of "tavrel
// reservation-v1", over the model of share_model.hpp.
//
// Only clients of the realm that owns a repository (the realm of the client
// that owns it) manage its shares and channels; another client that may use
// the repository is refused with "public_share.forbidden" /
// "upload_channel.forbidden", and one that may not even read it is told
// that it is not hosted here ("public_share.rejected" /
// "upload_channel.rejected" with the detail "repository <id> is not hosted
// here"), as the other tickets answer. Quarantine and shelves belong to the
// realm of the caller. Other refusals are "public_share.rejected" or
// "upload_channel.rejected" with a detail naming the rule:
//   "slug <slug> is taken" (by a share or channel of the realm that is not
//   deleted), "public share <id> is not known" (also one of another realm,
//   or deleted), "public share <id> is revoked" (an update), "public share
//   <id> belongs to repository <id>" (an update naming another one),
//   "repository <id> has 1024 public shares", "realm has 4096 public
//   shares", and the same for upload channels; "upload <id> is not in
//   quarantine"; "the client belongs to no realm".
//
// LIST_PUBLIC_SHARES answers the shares of the repository that are not
// deleted, oldest first; with include_invitations, their invitation
// messages and can_manage_invitations. A mutation answers the realm alias,
// the slug and the new state; with include_state, the state receipt: the
// realm, the repository, its display name and the share as the public-links
// state lists it (none after a delete). A revocation or deletion sent again
// for a share already in that state answers the same state. No invitation
// is delivered (recipient_deliveries is never set). Upload channel
// mutations answer the upload repository (made with the channel: its
// address is the one the client reached this server at) and the realm's
// quarantine address.
//
// Every answer is journalled before its change is made, like every ticket
// (control.hpp); the change is the whole new record, so making it again
// changes nothing more.
//
// The public-links state ("tavrel.public-links-state/v1") answers the
// shares of the caller's realm that are not deleted and whose repository
// is still hosted: bound to this server's identifier for the client
// (ServerIDFor, as the batches answer), the client and its realm; based on
// the request's known map; complete; the version of every share
// (publicstate::itemVersion, the very function the installation checks
// with) and, as changes, every share whose version the known map does not
// list.
#pragma once

#include <string>
#include <string_view>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::server {

// The most shares a repository lists and a realm's public-links state holds.
inline constexpr size_t kMaxSharesPerRepository = 1024;
inline constexpr size_t kMaxSharesPerRealm = 4096;
inline constexpr size_t kMaxChannelsPerRepository = 1024;

bool IsShareTicket(std::string_view type);
bool IsShareEffect(std::string_view kind);

// What a share ticket is answered with: a refusal (its catalogue key and
// detail) or the result record's JSON, and the change it stands for.
struct ShareDecision {
  std::string refusal_key;
  std::string refusal_detail;
  std::string result;
  JournalEffect effect;
};

// Decides a validated ticket of one of the share types from client_id,
// who reached this server at local_address. Under the settings' compat
// "no-invitations", a listing that names include_invitations fails with
// kUnknownInvitationsField (share_model.hpp), so that nothing is answered.
// Caller holds the lock.
[[nodiscard]] base::Result<ShareDecision> DecideShareTicket(const State& state, const std::string& client_id,
                                                            const control::v1::Ticket& t, base::WallTime now,
                                                            std::string_view local_address);

// Makes the change of a share effect: a share or channel record put whole
// (with the upload repository of a new channel, owned by effect.ClientID,
// whose view is published again), or an upload hidden. Caller holds the
// lock.
[[nodiscard]] base::Status ApplyShareEffect(const State& state, const JournalEffect& effect, base::WallTime now);

// Holds the answer of a ticket of type while the pause file that configure
// --share-pause set for that type exists (share_model.hpp). Called without
// the state's lock.
void PauseShareAnswer(const State& state, std::string_view type);

// Whether a reservation request names the public-links state schema.
bool IsPublicLinksRequest(std::string_view request);

// The public-links state answer (one line) to request for the active client
// client_id. A request that is not one (unknown members, a bad known map)
// fails with the decoder's or the record's text; under the settings' compat
// "no-public-links" it fails with "reservation request schema mismatch".
[[nodiscard]] base::Result<std::string> AnswerPublicLinksState(const State& state, const std::string& client_id,
                                                               std::string_view request);

}  // namespace tavrel::server
