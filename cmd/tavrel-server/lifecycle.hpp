// lifecycle.hpp: what the server keeps of a repository past its deletion,
// the rebuild of a repository from a dump, and the recovery archives that
// the account _tavrel-recovery downloads.
//
// Deleted repositories. A deletion moves the repository folder out of the
// served root to deleted/<repo id>/repository, beside deleted.json (name,
// owner, the client that deleted it, retain_until). It is kept until
// retain_until, kDeletedRetention after the deletion, which the deletion's
// answer carries; SweepExpired removes it then. Every control and recovery
// session sweeps first.
//
// Dump loads. The source is the repository's own dump, or, for a
// repository whose youngest tree is the one file kArchiveFileName at its
// root (the carrier that a creation from an archive committed), the dump
// in that file. The source's revisions (the last keep_last_revisions of
// them when given) are dumped with `svnadmin dump -r LOW:HIGH` and loaded
// with `svnadmin load` into a fresh repository under loads/<new uuid>,
// which `svnadmin setuuid` gives the new UUID. Staging happens before the
// answer; the swap into the served root (one renameat2 RENAME_EXCHANGE, so
// the name always leads to a whole repository) is the answer's change.
//
// Recovery. A preparation dumps the repository (still hosted, or kept
// after its deletion) into recovery/<operation id>/<archive id>.svndump and
// writes the manifest it answers with (manifest.json, the exact bytes that
// "list" answers) and recovery.json (the client, the recovery public key,
// the retention). It is staged under recovery/.staging-<operation id>
// before the answer and renamed into place as the answer's change. The
// account _tavrel-recovery accepts a key while a recovery installed for it
// is within its download window; "tavrel recovery-v1" reads one line:
//   "list <operation id>": the manifest, exit 0;
//   "get <operation id> <archive id>": the archive's bytes, exit 0;
// and answers only for the operations of the key the session logged in
// with: any other operation, archive or line is refused as "recovery
// operation is unknown" (exit 1), whether it exists or not. A recovery
// past its download window is refused, and removed once its administrator
// grace (kRecoveryAdminGrace later) ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::server {

inline constexpr std::chrono::hours kDeletedRetention{30 * 24};
inline constexpr std::chrono::hours kRecoveryAdminGrace{7 * 24};
inline constexpr std::string_view kArchiveFileName = "tavrel-archive.svndump";
inline constexpr std::string_view kRecoveryAccount = "_tavrel-recovery";
inline constexpr std::string_view kRecoveryCommand = "tavrel recovery-v1";

// deleted/<repo id>/deleted.json.
struct DeletedRepository {
  std::string RepoID;
  std::string Name;
  std::string Owner;      // empty when nobody owned it
  std::string DeletedBy;  // the client that deleted it
  std::string RetainUntil;
  base::WallTime retain_until{};
};

// Moves the hosted repository rec out of the served root into the deleted
// area with its record; done again, it only finds it there. Caller holds
// the lock and takes rec out of the registry afterwards.
[[nodiscard]] base::Status RetainDeletedRepository(const State& state, const RepositoryRecord& rec,
                                                   std::string_view deleted_by, std::string_view retain_until);
// The kept repository repo_id (canonical), or nothing when none is kept or
// its retention has ended.
[[nodiscard]] base::Result<std::optional<DeletedRepository>> FindDeletedRepository(const State& state,
                                                                                   std::string_view repo_id,
                                                                                   base::WallTime now);
std::filesystem::path DeletedRepositoryFolder(const State& state, std::string_view repo_id);
// Removes the kept repositories whose retention has ended and the recovery
// archives whose administrator grace has ended. Caller holds the lock.
[[nodiscard]] base::Status SweepExpired(const State& state, base::WallTime now);

// What a staged dump load answers with.
struct StagedLoad {
  std::string OldUUID;
  std::string SourceRevisionRange;  // "LOW:HIGH" of the source's revisions
  std::map<std::string, std::string> ToolVersions;
};
// Stages the rebuild of the hosted repository repo under new_uuid (see
// above); whatever an earlier attempt left for the same UUID is replaced.
// Nothing is left behind on failure. Caller holds the lock.
[[nodiscard]] base::Result<StagedLoad> StageDumpLoad(const State& state, const RepositoryRecord& repo,
                                                     std::optional<int64_t> keep_last, std::string_view new_uuid);
// Swaps the staged load of new_uuid in for repository repo_id; a repository
// that already carries new_uuid is only cleaned up after. Error: "staged
// load of repository %s is missing" when neither holds. Caller holds the
// lock.
[[nodiscard]] base::Status SwapLoadedRepository(const State& state, std::string_view repo_id,
                                                std::string_view new_uuid);

// One repository a recovery keeps a dump of.
struct RecoveryRepository {
  std::string RepoID;  // canonical
  std::filesystem::path Repository;
};
// What a recovery is made of: one repository for a deletion, every
// repository of the realm for a realm's removal.
struct RecoverySource {
  std::string OperationID;  // canonical
  std::string ClientID;
  std::string PublicKey;  // "ssh-ed25519 <base64>"
  std::vector<RecoveryRepository> Repositories;
  control::v1::RealmRecoveryManifest Manifest;  // everything but the archives
};
// Whether a recovery of operation_id (canonical) is installed.
[[nodiscard]] base::Result<bool> RecoveryInstalled(const State& state, std::string_view operation_id);
// Dumps the source repositories into the staging of its operation and
// answers the manifest with one archive each, in the order given. Caller
// holds the lock.
[[nodiscard]] base::Result<control::v1::RealmRecoveryManifest> StageRecovery(const State& state, RecoverySource src);
// Renames the staged recovery of operation_id into place; an installed one
// stays as it is. Caller holds the lock.
[[nodiscard]] base::Status InstallRecovery(const State& state, std::string_view operation_id);

// Whether public_key may log in to the recovery account at now.
[[nodiscard]] bool RecoveryKeyAccepted(const State& state, std::string_view public_key, base::WallTime now);
// Serves one "tavrel recovery-v1" session of the key public_key. Returns
// the exit status.
int ServeRecovery(const State& state, std::string_view public_key, sshserver::Streams& io,
                  const std::shared_ptr<base::Clock>& clock);

}  // namespace tavrel::server
