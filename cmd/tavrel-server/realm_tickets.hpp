// realm_tickets.hpp: the control tickets a realm sends about itself, its
// grants, its repositories' editing policy and lock-release requests, over
// the realm model (realm_model.hpp).
//
// The realm of a ticket is the sending client's realm; a client without a
// realm is refused ("auth.failed"). The owner realm of a repository is the
// realm of the client that owns it; a repository that nobody owns has none,
// so only an administrator changes it.
//
// Tickets (control.hpp journals each answer before its change):
//   CLAIM_REALM_ALIAS {alias}: the canonical alias (realmalias::Normalize)
//     becomes the realm's, replacing its earlier one, unless another realm
//     holds it: "realm.alias_rejected". The views of the realm's clients and
//     of the other sides of its lock-release requests carry it.
//   RESOLVE_OWNER_LABELS {owner_ids}: the alias of every named realm that
//     has one, keyed by the identifier as sent; others are left out.
//   LIST_GRANT_RECIPIENTS {repo_id?}: without a repository, every listed
//     realm with an alias but the caller's, by alias. With one (which the
//     caller's realm must own, else "realm.grants_forbidden"), those realms
//     and every realm holding a grant of it, listed or not, each with the
//     grant's access and state.
//   SET_REALM_DIRECTORY_VISIBILITY {visibility}: the realm's visibility.
//   GET_REALM_PUBLIC_BRANDING, SET_REALM_PUBLIC_BRANDING {branding}: the
//     realm's branding; never set, the default (canonical) branding.
//   GRANT_ACCESS {repo_id, recipient_realm_id, access}, REVOKE_ACCESS
//     {repo_id, recipient_realm_id}: only the owner realm of the repository
//     ("realm.grants_forbidden"), never to itself and only to a realm one of
//     this server's clients belongs to ("realm.grant_rejected"). Every active
//     client of the recipient realm, also one enrolled later, then uses the
//     repository as granted, through svnserve and in its view; a revoke ends
//     that and answers "revoked" also when there was nothing to revoke.
//   GET_GUI_BLOB, SET_GUI_BLOB {expected, data}: the realm's interface blob.
//     A write whose expected is the current version (empty: none yet) is
//     stored under a fresh UUID; any other is not, and is answered with the
//     current blob and conflict true.
//   SET_REPOSITORY_EDITING_POLICY {repo_id, policy}: only the owner realm
//     of a repository the client may use ("repo.editing_policy_forbidden");
//     "free" and "" answer the empty policy (repo_admin.hpp makes the change).
//   REQUEST_LOCK_RELEASE {repo_id, path, observed_lock_id}: the repository's
//     Subversion lock on path must carry that token ("lock_release.stale")
//     and belong to another client of this server (svnserve takes a client's
//     locks under its identifier; "lock_release.request_failed"). Records a
//     "pending" request that ends kLockReleaseLifetime later; the same
//     client asking again about the same lock gets the pending request.
//   ACCEPT_LOCK_RELEASE, DISMISS_LOCK_RELEASE {request_id}: only the holder
//     the request is addressed to ("lock_release.decision_failed"); a pending
//     request becomes "accepted" or "dismissed", one already in that state is
//     answered as it is, any other is "lock_release.not_pending". Accepting
//     records the holder's answer; the holder's installation releases its
//     lock itself, so a passport is never broken under it.
// A pending request whose lock went or changed becomes "lock_gone", one past
// its expiry "expired" (SweepLockReleaseRequests); requests that ended are
// forgotten kLockReleaseRetention after their expiry. Both clients see each
// request in their views while they may use its repository.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/passport_tickets.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

inline constexpr std::chrono::hours kLockReleaseLifetime{24};
inline constexpr std::chrono::hours kLockReleaseRetention{24};

// The realm of a repository's owner; empty for one nobody owns.
std::string OwnerRealm(const Registry& reg, const RepositoryRecord& repo);

bool IsRealmTicket(std::string_view type);
bool IsRealmEffect(std::string_view kind);

// What a realm ticket is answered with has the passport tickets' shape: a
// refusal (its catalogue key and detail) or the result record's JSON, and
// the change it stands for.
using RealmDecision = PassportDecision;

// Caller holds the lock and validated the ticket of client_id.
[[nodiscard]] base::Result<RealmDecision> DecideRealmTicket(const State& state, const std::string& client_id,
                                                            const control::v1::Ticket& t, base::WallTime now);

// Makes the change of a realm effect and publishes the views it changes;
// doing it again changes nothing more. An alias another realm took in the
// meantime stays that realm's. Caller holds the lock.
[[nodiscard]] base::Status ApplyRealmEffect(const State& state, const JournalEffect& effect, base::WallTime now);

// Ends the pending lock-release requests whose lock is gone or whose time
// ran out, forgets the ended ones past their retention, and publishes the
// views this changes. A lock that cannot be read now is looked at again by
// the next sweep. Caller holds the lock.
[[nodiscard]] base::Status SweepLockReleaseRequests(const State& state, base::WallTime now);

// Revokes every grant of repo_id to a realm (its deletion); the active
// clients of those realms, whose views must drop it. Caller holds the lock.
[[nodiscard]] base::Result<std::vector<std::string>> WithdrawRealmGrants(const State& state, std::string_view repo_id);

}  // namespace tavrel::server
