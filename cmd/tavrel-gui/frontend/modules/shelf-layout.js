// Where the folders of one server go: shelves under their live parent,
// unparented shelves, quarantine, folders deleted on the server, and the
// rest by ownership.
const isLive = (repo) => !repo.server_deleted && !repo.purpose;

export function splitGroups(repos) {
  const live = new Map(repos.filter(isLive).map((r) => [r.id, r]));
  const groups = { owned: [], guest: [], shelves: [], quarantine: [], other: [], deleted: [], remote: [] };
  const shelvesOf = new Map();
  for (const repo of repos) {
    if (repo.server_deleted) groups.deleted.push(repo);
    else if (repo.purpose === 'upload_shelf') {
      if (repo.parent_repo_id && live.has(repo.parent_repo_id)) {
        if (!shelvesOf.has(repo.parent_repo_id)) shelvesOf.set(repo.parent_repo_id, []);
        shelvesOf.get(repo.parent_repo_id).push(repo);
      } else groups.shelves.push(repo);
    } else if (repo.purpose === 'upload_trash') groups.quarantine.push(repo);
    else if (repo.attached || repo.local_provisioning) {
      if (repo.ownership === 'owned') groups.owned.push(repo);
      else if (repo.ownership === 'guest') groups.guest.push(repo);
      else groups.other.push(repo);
    } else groups.remote.push(repo);
  }
  return { groups, shelvesOf };
}

export const groupOrder = Object.freeze([
  ['owned', 'repo.groupOwned'],
  ['guest', 'repo.groupGuest'],
  ['shelves', 'repo.groupShelves'],
  ['quarantine', 'repo.groupQuarantine'],
  ['other', 'repo.groupOther'],
  ['deleted', 'repo.groupDeleted'],
  ['remote', 'repo.groupRemote'],
]);

// Groups whose folders fold by age.
export const agedGroups = new Set(['owned', 'guest', 'other']);
