// path_assignments.hpp: which realm owns a file of a hosted repository, as
// an administrator assigned it (assign-path, unassign-path), and the
// authoritative path ownership the reservation command answers from it.
//
// path-assignments.json in the state folder (0600, replaced whole under the
// state's lock) lists the assignments: a hosted repository's identifier, a
// canonical repository path (relative, lexically clean, as lock rows spell
// it) and the owning realm's canonical UUID. A path is assigned once per
// repository; assigning it again moves it to the new realm.
//
// The snapshot of a repository is taken at one revision: one entry per
// assigned path that is a file at that revision, kind "file", owned by the
// assigned realm. Its object is the node that lives at the path: created in
// the oldest revision of the path's history that still names this path (a
// copy from elsewhere, or an add after a deletion, starts a new object),
// its first committer that revision's author, and its identifier the
// SHA-256 of the repository's Subversion UUID, the path and that revision,
// so it stays the same for as long as the object lives there. An assigned
// path that is missing or a folder at the revision is left out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/pathownership/pathownership.hpp"

namespace tavrel::server {

struct PathAssignment {
  std::string RepoID;   // canonical UUID of a hosted repository
  std::string Path;     // canonical repository path
  std::string RealmID;  // canonical UUID
  friend bool operator==(const PathAssignment&, const PathAssignment&) = default;
};

// Every assignment, ordered by repository and path; a missing file reads as
// none.
[[nodiscard]] base::Result<std::vector<PathAssignment>> ReadPathAssignments(const State& state);

// The assigned paths of one repository, path -> realm.
std::map<std::string, std::string> AssignmentsOf(const std::vector<PathAssignment>& all, std::string_view repo_id);

// Assigns path of the hosted repository repo (its identifier or its name) to
// realm_id, under the state's lock. Errors: "repository %q is not hosted
// here", "path %q is not a canonical repository path", "realm id %q is not
// a UUID".
[[nodiscard]] base::Status AssignPath(const State& state, std::string_view repo, std::string_view path,
                                      std::string_view realm_id);

// Drops the assignment of path; repo is a hosted repository (identifier or
// name) or the identifier of one that is gone. Error: "path %q of
// repository %s is not assigned".
[[nodiscard]] base::Status UnassignPath(const State& state, std::string_view repo, std::string_view path);

// The ownership snapshot of repo at revision, from its assigned paths.
[[nodiscard]] base::Result<pathownership::Snapshot> OwnershipSnapshot(
    const State& state, const RepositoryRecord& repo, int64_t revision,
    const std::map<std::string, std::string>& assigned);

}  // namespace tavrel::server
