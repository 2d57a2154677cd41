// repo_admin.hpp: what an administrator decides about a hosted repository
// beyond who may use it: its editing policy, and its deletion.
//
// The editing policy is kept in the registry (RepositoryRecord) and named in
// the view of every client that may use the repository ("editing_policy");
// each change is a new view generation for each of them, and setting the
// policy a repository already has changes no view.
//
// A deletion by an administrator takes the repository out of every view and
// keeps it aside until its retention ends, as a deletion by a client does
// (lifecycle.hpp). Each client that could use it at that moment is told
// "deleted" by the reservation command from then on (reservation_worker.hpp),
// even after the retention ended: withdrawals.json in the state folder
// (0600, replaced whole under the state's lock) lists the repository's
// identifier and name with those clients. The list is written before the
// repository leaves the registry, so an interrupted deletion done again
// finishes it and loses no client; a deletion of a repository that is
// already withdrawn changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::server {

inline constexpr std::string_view kEditingPolicyLockRequired = "lock_required";
// What the command line says for the policy without passports.
inline constexpr std::string_view kEditingPolicyNone = "none";

// A repository an administrator deleted, and the clients that could use it
// then (canonical identifiers, sorted).
struct Withdrawal {
  std::string RepoID;
  std::string Name;
  std::vector<std::string> Clients;
  friend bool operator==(const Withdrawal&, const Withdrawal&) = default;
};

// Sets the editing policy of the hosted repository repo (its identifier or
// its name): "lock_required", or "none" (also "") for none, and publishes
// the views of the clients that may use it. Errors: "editing policy %q is
// not lock_required or none", "repository %q is not hosted here", and those
// of the publication.
[[nodiscard]] base::Status SetEditingPolicy(const State& state, std::string_view repo, std::string_view policy,
                                            base::WallTime now);
// The same for a caller that holds the lock (the policy ticket's change).
[[nodiscard]] base::Status ApplyEditingPolicy(const State& state, std::string_view repo, std::string_view policy,
                                              base::WallTime now);

// Deletes the hosted repository repo (its identifier or its name) as an
// administrator (see above). A repository already withdrawn, named by its
// identifier or by the name it had, succeeds without a change. Error:
// "repository %q is not hosted here", and those of the steps.
[[nodiscard]] base::Status DeleteHostedRepository(const State& state, std::string_view repo, base::WallTime now);

// Every withdrawal; a missing file reads as none.
[[nodiscard]] base::Result<std::vector<Withdrawal>> ReadWithdrawals(const State& state);

// Whether an administrator deleted repo_id while client_id could use it
// (both canonical).
[[nodiscard]] base::Result<bool> WithdrawnFrom(const State& state, std::string_view client_id,
                                               std::string_view repo_id);

}  // namespace tavrel::server
