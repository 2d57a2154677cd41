// realm_model.hpp: what this server keeps about each realm beyond its
// clients: realms.json in the state folder (0600, replaced whole under the
// state's lock).
//
// Per realm:
//   - its alias: the canonical form of realmalias::Normalize, unique among
//     the realms of this server; empty until the realm claims one;
//   - its directory visibility, "hidden" or "listed"; a realm that never set
//     it is hidden, so that nobody finds a realm in the directory (the
//     grant-recipient list) before it chose to be found;
//   - its public branding (realmbranding, canonical); none kept is the
//     default branding;
//   - the desktop interface blob (guiblob): a version, a fresh UUID with
//     every write, and the data.
// Realm-wide, the grants of a repository to a recipient realm (access "r"
// or "rw", state "active" or "revoked": a revoked grant is kept so that the
// owner sees whom it revoked), and the lock-release requests between two
// clients (realm_tickets.hpp).
//
// The model is read with the registry (Registry::Realms), so the one access
// rule (Registry::AccessOf) gives every active client of a recipient realm
// what its realm was granted, whenever the client enrolled; svnserve's authz
// and the client views follow from that rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::server {

class State;

inline constexpr std::string_view kVisibilityHidden = "hidden";
inline constexpr std::string_view kVisibilityListed = "listed";
inline constexpr std::string_view kGrantActive = "active";
inline constexpr std::string_view kGrantRevoked = "revoked";

struct RealmEntry {
  std::string RealmID;     // canonical UUID
  std::string Alias;       // canonical alias, or empty
  std::string Visibility;  // kVisibilityHidden, kVisibilityListed, or empty (hidden)
  realmbranding::Branding Branding;
  std::string GUIVersion;  // canonical UUID of the blob's latest write, or empty
  std::string GUIData;
};

struct RealmGrant {
  std::string RepoID;   // canonical UUID
  std::string RealmID;  // the recipient realm, canonical UUID
  std::string Access;   // "r" or "rw" while active, empty once revoked
  std::string State;    // kGrantActive or kGrantRevoked
};

// A request that the holder of a Subversion lock release it. Times are RFC
// 3339 in UTC.
struct LockReleaseRecord {
  std::string RequestID;  // canonical UUID
  std::string RepoID;     // canonical UUID
  std::string Path;       // repository-relative
  std::string ObservedLockID;
  std::string RequesterClientID;
  std::string RequesterRealmID;
  std::string HolderClientID;
  std::string HolderRealmID;
  // "pending", "accepted", "dismissed", "expired" or "lock_gone".
  std::string State;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ExpiresAt;
};

struct RealmModel {
  std::vector<RealmEntry> Realms;
  std::vector<RealmGrant> Grants;
  std::vector<LockReleaseRecord> LockReleases;

  const RealmEntry* FindRealm(std::string_view realm_id) const;
  // The realm's entry, added (with nothing set) when it has none.
  RealmEntry& EnsureRealm(std::string_view realm_id);
  // The realm holding this canonical alias, or null.
  const RealmEntry* FindAlias(std::string_view alias) const;
  // The realm's alias, empty when it has none.
  std::string AliasOf(std::string_view realm_id) const;
  const RealmGrant* FindGrant(std::string_view repo_id, std::string_view realm_id) const;
  // The access an active grant of repo_id gives realm_id, else empty.
  std::string_view GrantedAccess(std::string_view realm_id, std::string_view repo_id) const;
  const LockReleaseRecord* FindLockRelease(std::string_view request_id) const;
  LockReleaseRecord* FindLockRelease(std::string_view request_id);
};

// The visibility a realm has: its own, or hidden.
std::string_view VisibilityOf(const RealmEntry* realm);

// The model; a missing file reads as the empty model. Errors name the file.
[[nodiscard]] base::Result<RealmModel> ReadRealmModel(const State& state);
// Writes the model, then svnserve's rules, which follow its grants. Caller
// holds the lock.
[[nodiscard]] base::Status WriteRealmModel(const State& state, const RealmModel& model);

// The JSON texts of a realm entry, a grant and a lock-release record, as
// the journal keeps them for a change still to be made, and their strict
// reading.
[[nodiscard]] base::Result<std::string> EncodeRealmEntry(const RealmEntry& e);
[[nodiscard]] base::Result<RealmEntry> DecodeRealmEntry(std::string_view text);
[[nodiscard]] base::Result<std::string> EncodeRealmGrant(const RealmGrant& g);
[[nodiscard]] base::Result<RealmGrant> DecodeRealmGrant(std::string_view text);
[[nodiscard]] base::Result<std::string> EncodeLockRelease(const LockReleaseRecord& r);
[[nodiscard]] base::Result<LockReleaseRecord> DecodeLockRelease(std::string_view text);

}  // namespace tavrel::server
